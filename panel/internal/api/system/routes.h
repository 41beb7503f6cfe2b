// The system settings routes: GET and PUT /api/system/site-pages, for administrators.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/system/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::system {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::system
