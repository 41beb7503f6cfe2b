// The JSON codecs of the PHPIni group's records, compiled once for every user of messages_phpini.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_phpini.h"

VESTRION_RPC_PHPINI_RECORDS(VESTRION_JSON_INSTANTIATE)
