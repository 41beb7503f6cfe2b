// routes.h: the portable archive routes: builds of an account's archive, their download,
// restore and deletion, uploads into an account, inspection, and import as a new account
// from an upload or a URL. They exist only while the panel holds its backup key.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/archives/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::archives {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::archives
