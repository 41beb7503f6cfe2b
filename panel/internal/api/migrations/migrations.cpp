// The group's registration: one record for the source-server and the run routes.
#include "panel/internal/api/migrations/internal.h"
#include "panel/internal/api/migrations/routes.h"
#include "panel/internal/store/repos.h"

namespace vestrion::api::migrations {

// Both halves get the same record, so the server and the run handlers work on the same
// repositories, key and sources.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  // The record lives only until Register returns, so a handler that runs later needs its own copy.
  // The repositories it refers to must outlive the routes.
  const MigrationRoutes d{.Foreign = deps.Repos.Foreign,
                          .Packages = deps.Repos.Packages,
                          .Hierarchy = deps.Repos.Hierarchy,
                          .Work = deps.Repos.Work,
                          .Audit = deps.Repos.Settings,
                          .Key = deps.BackupKey,
                          .Remote = deps.MigrationSources,
                          .Worker = deps.Worker,
                          .Clock = deps.Clock.get(),
                          .Log = deps.Log};
  RegisterServers(mux, guards, d);
  RegisterRuns(mux, guards, d);
}

}  // namespace vestrion::api::migrations
