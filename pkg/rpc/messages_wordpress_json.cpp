// The JSON codecs of the WordPress group's records, compiled once for every user of messages_wordpress.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_wordpress.h"

VESTRION_RPC_WORDPRESS_RECORDS(VESTRION_JSON_INSTANTIATE)
