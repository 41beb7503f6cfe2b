// The JSON codecs of the Files group's records, compiled once for every user of messages_files.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_files.h"

VESTRION_RPC_FILES_RECORDS(VESTRION_JSON_INSTANTIATE)
