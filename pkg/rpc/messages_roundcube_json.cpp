// The JSON codecs of the Roundcube group's records, compiled once for every user of messages_roundcube.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_roundcube.h"

VESTRION_RPC_ROUNDCUBE_RECORDS(VESTRION_JSON_INSTANTIATE)
