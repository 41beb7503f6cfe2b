// The MariaDB server's install, the account's primary database user and its databases. The
// user and the databases are made and dropped on the host by jobs; their rows say how far
// that got.
#include <span>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/databases/internal.h"
#include "panel/internal/api/databases/records.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds_databases.h"
#include "panel/internal/services/packagelimits/packagelimits.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"
#include "pkg/rpc/messages_databases.h"

namespace vestrion::api::databases {
namespace {

// DatabaseOf reads the database the path names; another account's database is as missing
// as none.
base::Result<store::MariaDBDatabase> DatabaseOf(const DatabaseRoutes& d, httpserver::Request& r) {
  // The owner is known only from the row, so the database is read before the ownership check.
  // Callers get a row that is already cleared for this request and need no check of their own.
  const auto id = PathID(r);
  if (!id) return id.error();
  auto db = d.Databases.GetMariaDBDatabase(r.Context(), *id);
  if (!db) return handler::NotFoundAs(db.error(), "database not found");
  if (!OwnAccountOrAdmin(r, db->AccountID)) return handler::APIError(404, "not_found", "database not found");
  return db;
}

// AccountFor loads the account a user route acts on: 404 "account not found" when missing.
base::Result<types::Account> AccountFor(const DatabaseRoutes& d, httpserver::Request& r, int64_t id) {
  // For routes whose path names the account. CreateDatabase takes the account from the body
  // instead and loads it itself, because there a missing account is a bad request (400), not a
  // missing resource.
  auto acc = d.Accounts.GetAccount(r.Context(), id);
  if (!acc) return handler::NotFoundAs(acc.error(), "account not found");
  return acc;
}

}  // namespace

// The package comes from the account and the usage from the database rows; packagelimits compares
// the two and words the refusal. A package that can't be read, even one that isn't found, is
// answered 500, since the caller never named it.
base::Result<void> CheckDatabaseLimit(const DatabaseRoutes& d, const base::Context& ctx,
                                      const types::Account& acc) {
  auto pkg = d.Packages.GetPackage(ctx, acc.PackageID);
  if (!pkg) return Internal(pkg.error());
  auto room = packagelimits::DatabaseRoom(ctx, d.Databases, pkg->Limits, acc.ID);
  if (!room) return Internal(room.error());
  if (room->Full()) return handler::APIError(403, "limit_exceeded", room->Refusal());
  return {};
}

base::Result<handler::Answer> InstallMariaDB(const DatabaseRoutes& d, httpserver::Request& r) {
  // Checked before the deadlines are extended, so a panel without an agent answers at once.
  if (d.Agent == nullptr) return NoAgent();
  // The server's packages install within the request: minutes, not the usual 30 s.
  r.ExtendDeadlines(d.AgentCallTimeout);
  auto res = d.Agent->InstallMariaDB(r.Context(), rpc::InstallMariaDBReq{});
  if (!res) return AgentError(res.error(), 500, "install_failed");
  Audit(d.Audit, r, "mariadb.install", "mariadb", "ok", "");
  // The watcher starts on the DSN now, unless one runs already; the DSN itself is not answered.
  const bool persisted = !res->WatcherDSN.empty();
  // The order of the operands matters: an empty DSN never reaches the watcher, and an empty
  // StartDBWatcher is never called, which would throw. With a DSN but no watcher started, the
  // answer has WatcherDSNPersisted true and RestartRequired true; with no DSN both are false.
  const bool watching = persisted && d.StartDBWatcher && d.StartDBWatcher(res->WatcherDSN);
  return handler::JSON(200, InstallMariaDBResponse{.AlreadyInstalled = res->AlreadyInstalled,
                                                   .WatcherDSNPersisted = persisted,
                                                   .RestartRequired = persisted && !watching});
}

// Records the account's primary user and queues the job that makes it on the host, hence 202. One
// generated password goes three ways: into the job's request, sealed into the row, and into the
// answer.
base::Result<handler::Answer> CreateDBUser(const DatabaseRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  // The path id is the account's own id, so ownership can be settled before anything is read.
  if (!OwnAccountOrAdmin(r, *id)) return Forbidden();
  auto acc = AccountFor(d, r, *id);
  if (!acc) return acc.error();
  if (acc->State != types::kAccountStateActive) {
    return handler::APIError(400, "bad_account", "account is not active");
  }
  // Success is the conflict here: a row that is found means 409, whatever state it is in. Only
  // ErrNotFound lets the request go on; another store error must not pass for "no user yet".
  if (auto existing = d.Databases.GetMariaDBUser(r.Context(), acc->ID); existing) {
    return handler::APIError(409, "user_exists", "mariadb user already exists for this account");
  } else if (!existing.error().Is(store::ErrNotFound)) {
    return Internal(existing.error());
  }
  auto password = GenerateHexPassword();
  if (!password) return Internal(password.error());
  auto pkg = d.Packages.GetPackage(r.Context(), acc->PackageID);
  if (!pkg) return Internal(pkg.error());
  // The same limits go into the row and into the host request, so both state the same connections
  // and queries per hour. The resource group travels in the request only.
  const UserLimits limits = LimitsOf(pkg->Limits);
  // Derived from the UID, so UID 1001 gives "u1001". The request carries only the UID; the name is
  // for the row and the job.
  const std::string username = base::Format("u%d", acc->UID);
  const rpc::CreateDBUserReq req{.UID = acc->UID,
                                 .Password = *password,
                                 .MaxUserConnections = limits.MaxConnections,
                                 .MaxQueriesPerHour = limits.MaxQueriesPerHour,
                                 .ResourceGroup = limits.ResourceGroup};
  struct Queued {
    int64_t UserID = 0;
    int64_t JobID = 0;
  };
  // The row and its job are written in one transaction: a user row without a job would never be
  // completed on the host. The job needs the row's new id, so the insert comes first.
  auto queued = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<Queued> {
    auto user_id = store::InsertMariaDBUser(conn, {.AccountID = acc->ID,
                                                   .Username = username,
                                                   .Suffix = "",
                                                   .MaxConn = limits.MaxConnections,
                                                   .MaxQPH = limits.MaxQueriesPerHour});
    if (!user_id) return user_id.error();
    auto job =
        jobs::Enqueue<jobs::DBUserCreate>(conn, {.MariaDBUserID = *user_id, .Req = req}, acc->ID, username);
    if (!job) return job.error();
    return Queued{.UserID = *user_id, .JobID = *job};
  });
  if (!queued) return Internal(queued.error());
  // Woken only after InTx has returned, so that the worker can find the queued job.
  WakeWorker(d);
  // Kept like a named user's, so that the primary user can sign on to phpMyAdmin too.
  StoreDBUserPasswordEnc(d, r.Context(), queued->UserID, *password);
  // Read back so that the answer shows the row as stored, not as assembled here.
  auto user = d.Databases.GetMariaDBUserByID(r.Context(), queued->UserID);
  if (!user) return Internal(user.error());
  Audit(d.Audit, r, "db.user_create", AccountTarget(acc->ID), "ok", "");
  return handler::JSON(202,
                       CreateDBUserResponse{.User = *user, .Password = *password, .JobID = queued->JobID});
}

base::Result<handler::Answer> GetDBUser(const DatabaseRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  const auto missing = [] {
    return handler::APIError(404, "not_found", "mariadb user not found for this account");
  };
  // A foreign account gets the same 404 as an account without a user, so the answer doesn't tell
  // the two apart. The routes that change the user answer 403 instead.
  if (!OwnAccountOrAdmin(r, *id)) return missing();
  auto user = d.Databases.GetMariaDBUser(r.Context(), *id);
  if (!user) return user.error().Is(store::ErrNotFound) ? missing() : Internal(user.error());
  return handler::JSON(200, *user);
}

// Unlike creation, this calls the agent within the request and queues no job, so a 200 means the
// agent has accepted the new password.
base::Result<handler::Answer> SetDBUserPassword(const DatabaseRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  if (!OwnAccountOrAdmin(r, *id)) return Forbidden();
  auto body = DecodeJSON<PasswordBody>(r);
  if (!body) return body.error();
  std::string password = body->Password;
  // An empty password asks for a generated one of 32 hexadecimal characters; a given one is passed
  // on as it is.
  if (password.empty()) {
    auto generated = GenerateHexPassword();
    if (!generated) return Internal(generated.error());
    password = std::move(*generated);
  }
  auto acc = AccountFor(d, r, *id);
  if (!acc) return acc.error();
  // The agent needs only the UID, but the row proves that the account has a primary user and gives
  // the id under which the password is sealed.
  auto user = d.Databases.GetMariaDBUser(r.Context(), acc->ID);
  if (!user) {
    if (user.error().Is(store::ErrNotFound)) {
      return handler::APIError(404, "not_found", "mariadb user not found for this account");
    }
    return Internal(user.error());
  }
  if (d.Agent == nullptr) return NoAgent();
  if (auto set = d.Agent->SetDBUserPassword(r.Context(),
                                            rpc::SetDBUserPasswordReq{.UID = acc->UID, .Password = password});
      !set) {
    return AgentError(set.error());
  }
  // Sealed only after the agent has succeeded. In the other order, a failed call would leave a
  // stored password that the host doesn't accept, and sign-on would break.
  StoreDBUserPasswordEnc(d, r.Context(), user->ID, password);
  Audit(d.Audit, r, "db.user_password", AccountTarget(acc->ID), "ok", "");
  // The password is answered in either case, because a generated one is otherwise unknown to the
  // caller.
  return handler::JSON(200, PasswordResponse{.Password = password});
}

base::Result<handler::Answer> ListDatabases(const DatabaseRoutes& d, httpserver::Request& r) {
  const auto scope = OwnScopeFromQuery(r, "account_id must be an integer");
  if (!scope) return scope.error();
  // The scope decides which of the two queries runs: the one limited to a set of account ids, or
  // the one over all accounts.
  auto dbs = ListInScope<store::MariaDBDatabase>(
      *scope,
      [&](std::span<const int64_t> ids) {
        return d.Databases.ListMariaDBDatabasesOfAccounts(r.Context(), ids);
      },
      [&] { return d.Databases.ListAllMariaDBDatabases(r.Context()); });
  if (!dbs) return Internal(dbs.error());
  return handler::JSON(200, *dbs);
}

base::Result<handler::Answer> CreateDatabase(const DatabaseRoutes& d, httpserver::Request& r) {
  if (auto denied = DenyAdminTenantCreate(r); !denied) return denied.error();
  auto body = DecodeJSON<CreateDatabaseBody>(r);
  if (!body) return body.error();
  if (!OwnAccountOrAdmin(r, body->AccountID)) return Forbidden();
  if (body->AccountID == 0) return handler::APIError(400, "bad_request", "account_id is required");
  if (body->ShortName.empty()) return handler::APIError(400, "bad_request", "short_name is required");
  auto acc = d.Accounts.GetAccount(r.Context(), body->AccountID);
  if (!acc) {
    // The account is named in the body, so a missing one is 400 "bad_account" rather than 404.
    if (acc.error().Is(store::ErrNotFound)) return handler::APIError(400, "bad_account", "account not found");
    return Internal(acc.error());
  }
  if (acc->State != types::kAccountStateActive) {
    return handler::APIError(400, "bad_account", "account is not active");
  }
  if (auto within = CheckDatabaseLimit(d, r.Context(), *acc); !within) return within.error();
  // The full name carries the UID as a prefix: UID 1001 and short name "shop" give "u1001_shop".
  // The row keeps both names, while the host request sends the UID and the short name.
  const std::string name = base::Format("u%d_%s", acc->UID, body->ShortName);
  const rpc::CreateDatabaseReq req{.UID = acc->UID, .Name = body->ShortName};
  struct Queued {
    int64_t DatabaseID = 0;
    int64_t JobID = 0;
  };
  // As with the user, the row and the job stand or fall together, and the job carries the row's id
  // so that it can be traced back to it.
  auto queued = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<Queued> {
    auto db_id = store::InsertMariaDBDatabase(conn, acc->ID, name, body->ShortName);
    if (!db_id) return db_id.error();
    auto job = jobs::Enqueue<jobs::DBCreate>(conn, {.DatabaseID = *db_id, .Req = req}, acc->ID, name);
    if (!job) return job.error();
    return Queued{.DatabaseID = *db_id, .JobID = *job};
  });
  if (!queued) return Internal(queued.error());
  WakeWorker(d);
  auto db = d.Databases.GetMariaDBDatabase(r.Context(), queued->DatabaseID);
  if (!db) return Internal(db.error());
  Audit(d.Audit, r, "db.create", DatabaseTarget(db->ID), "ok", "");
  return handler::JSON(202, CreateDatabaseResponse{.Database = *db, .JobID = queued->JobID});
}

base::Result<handler::Answer> GetDatabase(const DatabaseRoutes& d, httpserver::Request& r) {
  auto db = DatabaseOf(d, r);
  if (!db) return db.error();
  return handler::JSON(200, *db);
}

// Only marks the row and queues the drop; the row itself isn't removed here. Since rows in every
// state count towards the package limit, a database being deleted still takes up a place while its
// row exists.
base::Result<handler::Answer> DeleteDatabase(const DatabaseRoutes& d, httpserver::Request& r) {
  auto db = DatabaseOf(d, r);
  if (!db) return db.error();
  if (auto marked = d.Databases.SetMariaDBDatabaseState(r.Context(), db->ID, "deleting"); !marked) {
    return Internal(marked.error());
  }
  // The drop request needs the owner's UID. The id comes from the database row, not from the
  // caller, so a failed lookup is answered 500 and not 404.
  auto acc = d.Accounts.GetAccount(r.Context(), db->AccountID);
  if (!acc) return Internal(acc.error());
  const rpc::DropDatabaseReq req{.UID = acc->UID, .Name = db->ShortName};
  // The id of the queued job is the transaction's result and is what the caller gets back.
  auto job = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
    return jobs::Enqueue<jobs::DBDelete>(conn, {.DatabaseID = db->ID, .Req = req}, acc->ID, db->Name);
  });
  if (!job) return Internal(job.error());
  WakeWorker(d);
  Audit(d.Audit, r, "db.delete", DatabaseTarget(db->ID), "ok", "");
  return handler::JSON(202, JobResponse{.JobID = *job});
}

}  // namespace vestrion::api::databases
