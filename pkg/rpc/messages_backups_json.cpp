// The JSON codecs of the Backups group's records, compiled once for every user of messages_backups.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_backups.h"

VESTRION_RPC_BACKUPS_RECORDS(VESTRION_JSON_INSTANTIATE)
