// Disaster recovery, /api/dr: whether this panel may be rebuilt from a backup destination, what
// a repository holds, the start of a recovery (or a dry run) and its progress. Administrators
// only; registered only while the panel has its backup key and an agent.
#pragma once

#include "panel/internal/api/api.h"
#include "panel/internal/api/dr/records.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::api::dr {

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

}  // namespace vestrion::api::dr
