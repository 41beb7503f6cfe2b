// The mail-node routes, for administrators: pair the panel with a dedicated mail node by its
// address and the PIN from its console (POST /api/nodes/pair), list every pairing
// (GET /api/nodes), unpair one (POST /api/nodes/{id}/unpair) and probe one
// (POST /api/nodes/{id}/probe). While a node is in force, mailbox work goes to it.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/nodes/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::nodes {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::nodes
