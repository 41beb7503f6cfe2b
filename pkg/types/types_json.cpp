// The JSON codecs of the shared records, compiled once for every user of types.h.
#include "pkg/base/json_codec.h"
#include "pkg/types/types.h"

VESTRION_TYPES_RECORDS(VESTRION_JSON_INSTANTIATE)
