// The JSON codecs of the Metrics group's records, compiled once for every user of messages_metrics.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_metrics.h"

VESTRION_RPC_METRICS_RECORDS(VESTRION_JSON_INSTANTIATE)
