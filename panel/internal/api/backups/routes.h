// routes.h: the scheduled backup routes: backup destinations and their test, backup jobs and
// their runs (administrators), an account's snapshots, their contents and restores, and its
// per-component overrides. They exist only while the panel holds its backup key.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/backups/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::backups {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::backups
