// GET and PUT /api/accounts/{id}/object-cache: an account's object cache, for any session on
// an account within its reach.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/objectcache/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::objectcache {

// Register serves the routes above when Deps has an agent.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::objectcache
