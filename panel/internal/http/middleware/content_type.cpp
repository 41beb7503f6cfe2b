/*
 * Compares only the media type before the first semicolon, trimmed and lowercased; without a
 * semicolon, the whole text counts.
 */
#include "panel/internal/http/middleware/middleware.h"
#include "pkg/base/strings.h"

namespace vestrion::middleware {

bool IsJSONContentType(std::string_view content_type) {
  const std::string_view media_type = base::Trim(content_type.substr(0, content_type.find(';')));
  return base::AsciiLower(media_type) == "application/json";
}

}  // namespace vestrion::middleware
