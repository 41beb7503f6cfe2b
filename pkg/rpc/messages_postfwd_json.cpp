// The JSON codecs of the Postfwd group's records, compiled once for every user of messages_postfwd.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_postfwd.h"

VESTRION_RPC_POSTFWD_RECORDS(VESTRION_JSON_INSTANTIATE)
