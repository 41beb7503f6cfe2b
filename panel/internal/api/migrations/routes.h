// routes.h: the foreign source servers and the migration runs from them. DirectAdmin sources
// and runs (/api/da/servers, /api/da/migrations) are for administrators and resellers, each
// reseller seeing only its own; WHM sources and runs (/api/whm/...) are for administrators.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/migrations/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::migrations {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::migrations
