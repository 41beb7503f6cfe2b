// The JSON codecs of the Rspamd group's records, compiled once for every user of messages_rspamd.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_rspamd.h"

VESTRION_RPC_RSPAMD_RECORDS(VESTRION_JSON_INSTANTIATE)
