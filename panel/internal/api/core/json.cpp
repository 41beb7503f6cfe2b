/*
 * Checks the content type before reading, so a wrong one is refused with the body unread, then
 * turns a read failure into 413 for an oversized body and the common 400 for the rest.
 */
#include "panel/internal/api/core/json.h"

#include <utility>

#include "panel/internal/http/handler/handler.h"

namespace vestrion::api {

base::Error BadJSONBody() {
  return handler::APIError(400, "bad_request", "invalid json body");
}

base::Result<std::string> ReadJSONBody(httpserver::Request& r) {
  if (auto json = handler::RequireJSONBody(r); !json) return json.error();
  auto read = r.ReadBody(httpserver::kMaxJSONBody);
  if (!read) {
    if (read.error().Is(httpserver::ErrBodyTooLarge)) {
      return handler::APIError(413, "too_large", "request body too large");
    }
    return BadJSONBody();
  }
  // Moves the text out of the result, which spares a copy of the body.
  return std::move(*read);
}

}  // namespace vestrion::api
