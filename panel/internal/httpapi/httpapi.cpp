#include "panel/internal/httpapi/httpapi.h"

#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/middleware/middleware.h"

namespace vestrion::httpapi {

httpserver::Handler Handler(const Deps& deps) {
  auto mux = std::make_shared<httpserver::ServeMux>();
  const Deps d = deps;
  registerHealthRoutes(*mux, d);
  if (d.Auth != nullptr) d.Auth->RegisterRoutes(*mux);
  if (d.Accounts != nullptr && d.Auth != nullptr) {
    registerPackageRoutes(*mux, d);
    registerAccountRoutes(*mux, d);
    registerJobRoutes(*mux, d);
    registerMetricsRoutes(*mux, d);
    if (d.Agent != nullptr) registerObjectCacheRoutes(*mux, d);
    registerHierarchyRoutes(*mux, d);
    registerHostRoutes(*mux, d);
    registerAPIKeyRoutes(*mux, d);
    registerSitePagesRoutes(*mux, d);
  }
  if (!d.UIFS.empty()) mux->Handle("GET /", spaHandler(d.UIFS));
  return [mux](httpserver::ResponseWriter& w, httpserver::Request& r) { mux->ServeHTTP(w, r); };
}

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
    for (const auto& [name, value] : fields.Fields()) w.Header().Set(name, value);
    next(w, r);
  };
}

base::Result<embed::FS> LoadUIFS(std::span<const embed::File> files) {
  const embed::FS fs(files);
  if (!fs.Read("index.html")) return base::Errorf("ui: the embedded web UI has no index.html");
  return fs;
}

bool decodeJSONBytes(httpserver::ResponseWriter& w, httpserver::Request& r, std::string& body) {
  if (!middleware::RequireJSONBody(w, r)) return false;
  auto read = r.ReadBody(httpserver::kMaxJSONBody);
  if (!read) {
    if (read.error().Is(httpserver::ErrBodyTooLarge)) {
      WriteJSONError(w, 413, "too_large", "request body too large");
    } else {
      WriteJSONError(w, 400, "bad_request", "invalid json body");
    }
    return false;
  }
  body = std::move(*read);
  return true;
}

}  // namespace vestrion::httpapi
