/*
 * Turns a Manifest into indented JSON and back through the base JSON codec; an error in
 * marshalling or parsing goes to the caller.
 */
#include "pkg/archive/manifest.h"
#include "pkg/base/json_codec.h"

VESTRION_ARCHIVE_RECORDS(VESTRION_JSON_INSTANTIATE)

namespace vestrion::archive {

base::Result<std::string> MarshalManifest(const Manifest& m) {
  auto compact = base::json::Marshal(m);
  if (!compact) return compact.error();
  return base::json::Indent(*compact);
}

base::Result<Manifest> UnmarshalManifest(std::string_view text) {
  return base::json::Unmarshal<Manifest>(text);
}

}  // namespace vestrion::archive
