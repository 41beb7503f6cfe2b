// The SSH routes: /api/accounts/{id}/ssh-keys for any session on its own account
// (administrators on any); /api/ssh/status for any session, /api/ssh/install for administrators.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/sshkeys/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::sshkeys {

// Register serves the routes above when Deps has an agent.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::sshkeys
