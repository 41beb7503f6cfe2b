// The database routes: /api/mariadb, /api/databases, /api/accounts/{id}/dbuser, /api/dbusers,
// /api/dbwizard, /api/phpmyadmin, /api/dbwatcher, /api/mongodb and
// /api/accounts/{id}/mongodb. Every route needs a session; the installs and the watcher's
// settings an administrator.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/databases/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::databases {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::databases
