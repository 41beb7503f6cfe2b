// The JSON codecs of the Databases group's records, compiled once for every user of messages_databases.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_databases.h"

VESTRION_RPC_DATABASES_RECORDS(VESTRION_JSON_INSTANTIATE)
