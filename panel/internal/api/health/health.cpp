// Health probes for load balancers and service managers.
#include <map>

#include "panel/internal/api/health/routes.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/store/store.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api::health {
namespace {

using Body = std::map<std::string, std::string>;

struct HealthRoutes {
  store::Store* Store = nullptr;  // pinged by the readiness probe; empty: not ready
  // The liveness answer never changes: encoded once, every probe shares it.
  handler::Answer Alive = handler::JSON(200, Body{{"status", "ok"}});
};

// The readiness probe never waits longer than this for the store.
constexpr auto kReadinessTimeout = std::chrono::seconds(5);

base::Result<handler::Answer> HandleLiveness(const HealthRoutes& d, httpserver::Request& /*r*/) {
  return d.Alive;
}

base::Result<handler::Answer> HandleReadiness(const HealthRoutes& d, httpserver::Request& r) {
  if (d.Store == nullptr) return handler::JSON(503, Body{{"db", "unavailable"}, {"status", "not_ready"}});
  auto [ctx, cancel] = base::WithTimeout(r.Context(), kReadinessTimeout);
  if (auto ping = d.Store->Ping(ctx); !ping) {
    return handler::JSON(503, Body{{"db", ping.error().Message()}, {"status", "not_ready"}});
  }
  return handler::JSON(200, Body{{"db", "ok"}, {"status", "ok"}});
}

}  // namespace

bool IsLiveness(const httpserver::Request& r) {
  return r.Path() == "/healthz" && (r.Method() == "GET" || r.Method() == "HEAD");
}

void Register(httpserver::ServeMux& mux, store::Store* store) {
  const HealthRoutes d{.Store = store};
  mux.Handle("GET /healthz", handler::Serve(d, HandleLiveness));
  mux.Handle("GET /readyz", handler::Serve(d, HandleReadiness));
}

}  // namespace vestrion::api::health
