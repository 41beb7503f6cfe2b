// The JSON codecs of the Core group's records, compiled once for every user of messages_core.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_core.h"

VESTRION_RPC_CORE_RECORDS(VESTRION_JSON_INSTANTIATE)
