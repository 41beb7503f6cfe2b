// GET /api/host/quota-status: whether /home is ready for per-account disk quotas, for
// administrators.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/host/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::host {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::host
