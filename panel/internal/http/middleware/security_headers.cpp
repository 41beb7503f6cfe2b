/*
 * Wraps a handler so that a fixed set of protective browser headers is on the answer before the
 * handler runs. The set is built once, at wrapping time, and copied onto each answer.
 */
#include <utility>

#include "panel/internal/http/middleware/middleware.h"

namespace vestrion::middleware {

httpserver::Headers SecurityHeaderFields() {
  httpserver::Headers h;
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
  h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()");
  h.Set("Content-Security-Policy",
        "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; font-src 'self'; connect-src 'self' wss:; frame-ancestors 'none'; "
        "object-src 'none'; base-uri 'self'; form-action 'self'");
  return h;
}

httpserver::Handler SecurityHeaders(httpserver::Handler next) {
  return [fields = SecurityHeaderFields(), next = std::move(next)](httpserver::ResponseWriter& w,
                                                                   httpserver::Request& r) {
    // Set ahead of next, because headers have to be in place before the handler sends its status;
    // it can still replace one.
    for (const auto& [name, value] : fields.Fields()) w.Header().Set(name, value);
    next(w, r);
  };
}

}  // namespace vestrion::middleware
