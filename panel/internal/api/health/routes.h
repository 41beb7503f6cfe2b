// Health probes for load balancers and service managers: GET /healthz and GET /readyz, with
// no session and no role.
#pragma once

#include "panel/internal/http/server/mux.h"

namespace vestrion::store {
class Store;
}

namespace vestrion::api::health {

// Register serves the probes; the readiness probe pings store, and without one the panel is
// never ready.
void Register(httpserver::ServeMux& mux, store::Store* store);

}  // namespace vestrion::api::health
