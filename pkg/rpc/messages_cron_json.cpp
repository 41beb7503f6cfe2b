// The JSON codecs of the Cron group's records, compiled once for every user of messages_cron.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_cron.h"

VESTRION_RPC_CRON_RECORDS(VESTRION_JSON_INSTANTIATE)
