// The JSON codecs of the WAF group's records, compiled once for every user of messages_waf.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_waf.h"

VESTRION_RPC_WAF_RECORDS(VESTRION_JSON_INSTANTIATE)
