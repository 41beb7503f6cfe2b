// The JSON codecs of the backup messages, compiled once for every user of messages_backup.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_backup.h"

VESTRION_RPC_BACKUP_RECORDS(VESTRION_JSON_INSTANTIATE)
