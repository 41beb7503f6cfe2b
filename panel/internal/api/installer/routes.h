// routes.h: the application installer, /api/installer/..., for any session on the accounts it
// owns (an administrator on every account).
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/installer/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::installer {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::installer
