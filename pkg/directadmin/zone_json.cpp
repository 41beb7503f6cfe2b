// The JSON form of a zone record, which the conversion stores as "dns/<zone>.json".
#include "pkg/archive/manifest.h"
#include "pkg/base/json_codec.h"

VESTRION_JSON_INSTANTIATE(vestrion::archive::DNSZoneRef)
