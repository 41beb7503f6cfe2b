// The usage history routes: GET /api/metrics/accounts/{id} and GET /api/metrics/pool, for any
// session within its reach.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/metrics/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::metrics {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::metrics
