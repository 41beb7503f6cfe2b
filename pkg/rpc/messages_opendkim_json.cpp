// The JSON codecs of the OpenDKIM group's records, compiled once for every user of messages_opendkim.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_opendkim.h"

VESTRION_RPC_OPENDKIM_RECORDS(VESTRION_JSON_INSTANTIATE)
