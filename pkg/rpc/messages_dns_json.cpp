// The JSON codecs of the DNS group's records, compiled once for every user of messages_dns.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_dns.h"

VESTRION_RPC_DNS_RECORDS(VESTRION_JSON_INSTANTIATE)
