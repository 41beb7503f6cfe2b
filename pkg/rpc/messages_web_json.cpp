// The JSON codecs of the Web group's records, compiled once for every user of messages_web.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_web.h"

VESTRION_RPC_WEB_RECORDS(VESTRION_JSON_INSTANTIATE)
