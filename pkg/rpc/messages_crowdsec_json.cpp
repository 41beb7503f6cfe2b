// The JSON codecs of the CrowdSec group's records, compiled once for every user of messages_crowdsec.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_crowdsec.h"

VESTRION_RPC_CROWDSEC_RECORDS(VESTRION_JSON_INSTANTIATE)
