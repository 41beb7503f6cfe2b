// The database routes' table: which guard each route sits behind.
#include "panel/internal/api/databases/routes.h"

#include "panel/internal/api/databases/internal.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/repos.h"
#include "pkg/pmatoken/pmatoken.h"

namespace vestrion::api::databases {

// Gathers what the handlers need into one DatabaseRoutes, then binds each method and path to a
// handler inside its guard. An empty PMASignonDir falls back to pmatoken::kDir, so the handlers
// find a directory in SignonDir without a check of their own.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  store::Repos& repos = deps.Repos;
  const DatabaseRoutes d{
      .Accounts = repos.Accounts,
      .Packages = repos.Packages,
      .Databases = repos.Databases,
      .Work = repos.Work,
      .Audit = repos.Settings,
      .Agent = deps.Agent,
      .Worker = deps.Worker,
      .Key = deps.BackupKey,
      .SignonDir = deps.PMASignonDir.empty() ? std::string(pmatoken::kDir) : deps.PMASignonDir,
      .PanelHostname = deps.PanelHostname,
      .AgentCallTimeout = deps.AgentCallTimeout,
      .StartDBWatcher = deps.StartDBWatcher,
      .Log = deps.Log};
  // This guard asks only for a session. Whether the caller may touch the account in question is
  // left to the handler, as MongoAccount does with OwnAccountOrAdmin, so a new handler under
  // session must make that check itself.
  const auto session = [&](Handler fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  // The session guard is the outer one, so the role guard runs only for a request that already has
  // a session.
  const auto admin = [&](Handler fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, fn)));
  };

  mux.Handle("POST /api/mariadb/install", admin(InstallMariaDB));
  mux.Handle("POST /api/accounts/{id}/dbuser", session(CreateDBUser));
  mux.Handle("GET /api/accounts/{id}/dbuser", session(GetDBUser));
  mux.Handle("PATCH /api/accounts/{id}/dbuser/password", session(SetDBUserPassword));
  mux.Handle("GET /api/databases", session(ListDatabases));
  mux.Handle("POST /api/databases", session(CreateDatabase));
  mux.Handle("GET /api/databases/{id}", session(GetDatabase));
  mux.Handle("DELETE /api/databases/{id}", session(DeleteDatabase));

  mux.Handle("GET /api/dbusers", session(ListDBUsers));
  mux.Handle("POST /api/dbusers", session(CreateDBUserNamed));
  mux.Handle("GET /api/dbusers/{id}", session(GetDBUserByID));
  mux.Handle("PATCH /api/dbusers/{id}/password", session(SetDBUserNamedPassword));
  mux.Handle("POST /api/dbusers/{id}/phpmyadmin-signon", session(PhpMyAdminSignon));
  mux.Handle("DELETE /api/dbusers/{id}", session(DeleteDBUserByID));
  mux.Handle("GET /api/databases/{id}/grants", session(ListDatabaseGrants));
  mux.Handle("POST /api/databases/{id}/grants", session(CreateDatabaseGrant));
  // The path names both ends of the grant, the database as {id} and the user as {userId}, so the
  // request needs no grant id.
  mux.Handle("DELETE /api/databases/{id}/grants/{userId}", session(DeleteDatabaseGrant));
  mux.Handle("POST /api/dbwizard", session(DBWizard));

  mux.Handle("GET /api/phpmyadmin/status", session(PhpMyAdminStatus));
  mux.Handle("POST /api/phpmyadmin/install", admin(InstallPhpMyAdmin));

  // The watcher routes take the account as {accountId}, not {id}; AccountIDParam reads it under
  // exactly that name, so the two must change together.
  mux.Handle("GET /api/dbwatcher/config/{accountId}", admin(GetWatcherConfig));
  mux.Handle("PATCH /api/dbwatcher/config/{accountId}", admin(UpdateWatcherConfig));
  mux.Handle("GET /api/dbwatcher/kills", admin(ListWatcherKills));

  mux.Handle("GET /api/mongodb/status", session(MongoDBStatus));
  mux.Handle("POST /api/mongodb/install", admin(InstallMongoDB));
  mux.Handle("POST /api/accounts/{id}/mongodb", session(CreateMongoDB));
  mux.Handle("DELETE /api/accounts/{id}/mongodb", session(DeleteMongoDB));
}

}  // namespace vestrion::api::databases
