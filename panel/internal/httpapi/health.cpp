// Health probes for load balancers and service managers.
#include <map>

#include "panel/internal/httpapi/routes.h"
#include "panel/internal/store/store.h"
#include "pkg/base/json_codec.h"

namespace vestrion::httpapi {
namespace {

// The readiness probe never waits longer than this for the store.
constexpr auto kReadinessTimeout = std::chrono::seconds(5);

// Liveness never touches the store, so a database outage fails only the readiness probe and this
// one goes on answering 200.
void handleLiveness(httpserver::ResponseWriter& w, httpserver::Request& /*r*/) {
  WriteJSON(w, 200, std::map<std::string, std::string>{{"status", "ok"}});
}

void handleReadiness(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  using Body = std::map<std::string, std::string>;
  // A null store is answered before the ping, which would otherwise dereference it.
  if (d.Store == nullptr) {
    WriteJSON(w, 503, Body{{"db", "unavailable"}, {"status", "not_ready"}});
    return;
  }
  // The deadline is derived from the request's own context, so the ping also ends if that context
  // ends first.
  auto [ctx, cancel] = base::WithTimeout(r.Context(), kReadinessTimeout);
  if (auto ping = d.Store->Ping(ctx); !ping) {
    WriteJSON(w, 503, Body{{"db", ping.error().Message()}, {"status", "not_ready"}});
    return;
  }
  WriteJSON(w, 200, Body{{"db", "ok"}, {"status", "ok"}});
}

}  // namespace

void registerHealthRoutes(httpserver::ServeMux& mux, const Deps& d) {
  mux.Handle("GET /healthz", handleLiveness);
  // The handler keeps its own copy of d, but the store behind the pointer must outlive the mux.
  mux.Handle("GET /readyz",
             [d](httpserver::ResponseWriter& w, httpserver::Request& r) { handleReadiness(d, w, r); });
}

}  // namespace vestrion::httpapi
