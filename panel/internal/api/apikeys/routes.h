// The API key routes: GET, POST /api/api-keys and DELETE /api/api-keys/{id} for resellers and
// administrators; and the keyed API under /api/v1 that those keys open (v1.cpp).
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/apikeys/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::apikeys {

// Register serves the key routes and the keyed API.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

// The keyed API under /api/v1: every route behind the shared limiter, an API key of a
// reseller or administrator and the reseller role, in that order. Its routes serve the
// handlers of the account, domain, job, package and sign-on groups.
void RegisterV1Routes(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::apikeys
