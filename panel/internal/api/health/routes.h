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

// IsLiveness tells the liveness probe's requests, which are answered from memory.
bool IsLiveness(const httpserver::Request& r);

}  // namespace vestrion::api::health
