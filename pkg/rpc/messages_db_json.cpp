// The JSON codecs of the db messages, compiled once for every user of messages_db.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_db.h"

VESTRION_RPC_DB_RECORDS(VESTRION_JSON_INSTANTIATE)
