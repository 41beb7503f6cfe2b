// Named database users, grants and the database wizard, made on the host within the request
// and recorded after; and phpMyAdmin sign-on as one of an account's database users.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/databases/internal.h"
#include "panel/internal/api/databases/records.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/crypto.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"
#include "pkg/pmatoken/pmatoken.h"
#include "pkg/rpc/messages_databases.h"
#include "pkg/types/validate.h"

namespace vestrion::api::databases {
namespace {

constexpr std::string_view kAllPrivileges = "ALL";

std::string UserTarget(int64_t id) {
  return base::Format("dbuser:%d", id);
}

// ValidSuffix: a lower-case letter, then at most 47 lower-case letters, digits or
// underscores; the rule of database names.
bool ValidSuffix(std::string_view suffix) {
  return !types::ValidateDBName(suffix);
}

base::Error UserNotFound() {
  return handler::APIError(404, "not_found", "db user not found");
}

// UserOf reads the user the path's "id" names; another account's user is as missing as none.
base::Result<store::MariaDBUser> UserOf(const DatabaseRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto user = d.Databases.GetMariaDBUserByID(r.Context(), *id);
  if (!user || !OwnAccountOrAdmin(r, user->AccountID)) return UserNotFound();
  return user;
}

// DatabaseOf reads the database the path's "id" names; any failure reads as missing.
base::Result<store::MariaDBDatabase> ReachableDatabase(const DatabaseRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto db = d.Databases.GetMariaDBDatabase(r.Context(), *id);
  if (!db || !OwnAccountOrAdmin(r, db->AccountID)) {
    return handler::APIError(404, "not_found", "database not found");
  }
  return db;
}

// ActiveAccount loads an account for a host step: anything but an active account is
// 400 "bad_account".
base::Result<types::Account> ActiveAccount(const DatabaseRoutes& d, const base::Context& ctx, int64_t id) {
  auto acc = d.Accounts.GetAccount(ctx, id);
  if (!acc || acc->State != types::kAccountStateActive) {
    return handler::APIError(400, "bad_account", "account is not active");
  }
  return acc;
}

base::Result<UserLimits> PackageLimits(const DatabaseRoutes& d, const base::Context& ctx,
                                       const types::Account& acc) {
  auto pkg = d.Packages.GetPackage(ctx, acc.PackageID);
  if (!pkg) return Internal(pkg.error());
  return LimitsOf(pkg->Limits);
}

// The undo steps drop only what the store does not hold: a name it holds belongs to a user
// or database someone registered, whatever this request did.
void DropUserUnlessRegistered(const DatabaseRoutes& d, const base::Context& ctx,
                              const std::string& username) {
  if (d.Databases.GetMariaDBUserByUsername(ctx, username)) return;
  if (auto dropped = d.Agent->DropDBUserNamed(ctx, rpc::DropDBUserNamedReq{.Username = username}); !dropped) {
    d.Log.Warn("undo: drop db user", {{"user", username}, {"err", dropped.error()}});
  }
}

void DropDatabaseUnlessRegistered(const DatabaseRoutes& d, const base::Context& ctx,
                                  const types::Account& acc, const std::string& short_name,
                                  const std::string& full_name) {
  if (d.Databases.GetMariaDBDatabaseByName(ctx, acc.ID, full_name)) return;
  if (auto dropped = d.Agent->DropDatabase(ctx, rpc::DropDatabaseReq{.UID = acc.UID, .Name = short_name});
      !dropped) {
    d.Log.Warn("undo: drop database", {{"database", full_name}, {"err", dropped.error()}});
  }
}

// Undo takes back, newest first, what a request made on the host and in the store, unless the
// request ends whole: no login, database or row is left that the other steps did not finish.
// The steps run on a context of their own: a client that went away must not leave the parts.
class Undo {
 public:
  using Step = std::function<void(const base::Context& ctx)>;
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (kept_) return;
    const auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUndoTime);
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)(ctx);
    cancel();
  }
  void Add(Step step) { steps_.push_back(std::move(step)); }
  void Keep() { kept_ = true; }

 private:
  static constexpr auto kUndoTime = std::chrono::minutes(2);
  std::vector<Step> steps_;
  bool kept_ = false;
};

// WizardFailure answers a failed step in a sentence; the cause, which may hold the database
// server's own text, goes to the panel log only.
base::Error WizardFailure(const DatabaseRoutes& d, const types::Account& acc, std::string_view code,
                          std::string sentence, const base::Error& cause) {
  d.Log.Warn("dbwizard: step failed", {{"account", acc.ID}, {"code", code}, {"err", cause}});
  return handler::APIError(500, code, std::move(sentence));
}

// RefuseTakenNames refuses names the panel holds already: the host would take them as they
// are (its creations are idempotent) and grant an existing user the new database.
base::Result<void> RefuseTakenNames(const DatabaseRoutes& d, const base::Context& ctx,
                                    const types::Account& acc, const std::string& username,
                                    const std::string& db_name) {
  if (d.Databases.GetMariaDBUserByUsername(ctx, username)) {
    return handler::APIError(
        409, "user_taken",
        base::Format("The database user %s exists already; choose another name.", username));
  }
  if (d.Databases.GetMariaDBDatabaseByName(ctx, acc.ID, db_name)) {
    return handler::APIError(409, "database_taken",
                             base::Format("The database %s exists already; choose another name.", db_name));
  }
  return {};
}

// PrimaryUser is what the wizard found of the account's primary user.
struct PrimaryUser {
  std::optional<store::MariaDBUser> Row;  // absent: the account has none yet
  bool OnHost() const { return Row && Row->State == "active"; }
};

base::Result<PrimaryUser> FindPrimaryUser(const DatabaseRoutes& d, const base::Context& ctx,
                                          const types::Account& acc) {
  auto row = d.Databases.GetMariaDBUser(ctx, acc.ID);
  if (row) {
    if (row->State == "provisioning" || row->State == "deleting") {
      return handler::APIError(
          409, "primary_user_pending",
          "The account's own database user is still being set up; try again in a minute.");
    }
    return PrimaryUser{.Row = std::move(*row)};
  }
  if (!row.error().Is(store::ErrNotFound)) return Internal(row.error());
  return PrimaryUser{};
}

// EnsurePrimaryUser makes the account's primary user on the host where it is missing (none
// registered, or one whose creation failed): every database of the account is granted to it,
// and the host refuses a grant to a user it does not have. It answers the new password, or
// nothing when the user was there.
base::Result<std::optional<std::string>> EnsurePrimaryUser(const DatabaseRoutes& d, const base::Context& ctx,
                                                           const types::Account& acc,
                                                           const UserLimits& limits,
                                                           const PrimaryUser& primary, Undo& undo) {
  if (primary.OnHost()) return std::optional<std::string>();
  auto password = GenerateHexPassword();
  if (!password) return Internal(password.error());
  if (!primary.Row) {
    // Added before the call: a creation that fails half-way leaves its login to take back.
    undo.Add([&d, &acc](const base::Context& undo_ctx) {
      if (d.Databases.GetMariaDBUser(undo_ctx, acc.ID)) return;
      if (auto dropped = d.Agent->DropDBUser(undo_ctx, rpc::DropDBUserReq{.UID = acc.UID}); !dropped)
        d.Log.Warn("undo: drop primary db user", {{"account", acc.ID}, {"err", dropped.error()}});
    });
  }
  if (auto made =
          d.Agent->CreateDBUser(ctx, rpc::CreateDBUserReq{.UID = acc.UID,
                                                          .Password = *password,
                                                          .MaxUserConnections = limits.MaxConnections,
                                                          .MaxQueriesPerHour = limits.MaxQueriesPerHour,
                                                          .ResourceGroup = limits.ResourceGroup});
      !made) {
    return WizardFailure(d, acc, "create_primary_failed",
                         "The account's own database user could not be created on this server.",
                         made.error());
  }
  // The host keeps the password of a login it had already; the kept one must be in force.
  if (auto set =
          d.Agent->SetDBUserPassword(ctx, rpc::SetDBUserPasswordReq{.UID = acc.UID, .Password = *password});
      !set) {
    return WizardFailure(d, acc, "create_primary_failed",
                         "The account's own database user could not be created on this server.", set.error());
  }
  return std::optional<std::string>(std::move(*password));
}

// RecordPrimaryUser registers the primary user the wizard made, or marks the failed one
// active now that the host has it; the password is kept for sign-on.
base::Result<std::optional<store::MariaDBUser>> RecordPrimaryUser(
    const DatabaseRoutes& d, const base::Context& ctx, const types::Account& acc, const UserLimits& limits,
    const PrimaryUser& primary, const std::string& password, Undo& undo) {
  int64_t id = 0;
  if (primary.Row) {
    id = primary.Row->ID;
  } else {
    auto made = d.Databases.CreateMariaDBUserSuffixed(ctx, {.AccountID = acc.ID,
                                                            .Username = base::Format("u%d", acc.UID),
                                                            .Suffix = "",
                                                            .MaxConn = limits.MaxConnections,
                                                            .MaxQPH = limits.MaxQueriesPerHour});
    if (!made) return made.error();
    id = *made;
    undo.Add([&d, id](const base::Context& undo_ctx) { (void)d.Databases.DeleteMariaDBUser(undo_ctx, id); });
  }
  if (auto set = d.Databases.SetMariaDBUserState(ctx, id, "active"); !set) return set.error();
  StoreDBUserPasswordEnc(d, ctx, id, password);
  auto row = d.Databases.GetMariaDBUserByID(ctx, id);
  if (!row) return row.error();
  return std::optional<store::MariaDBUser>(std::move(*row));
}

// DatabaseOnHost tells whether the account's database exists on the host already (left
// there by something the panel does not list): a failed wizard must not drop its data.
bool DatabaseOnHost(const DatabaseRoutes& d, const base::Context& ctx, const types::Account& acc,
                    const std::string& db_name) {
  auto names = d.Agent->ListUserDatabases(ctx, rpc::ListUserDatabasesReq{.UID = acc.UID});
  if (!names) return true;  // unknown: kept rather than dropped
  return std::ranges::find(names->Databases, db_name) != names->Databases.end();
}

// ShownAsSuspended reads a suspended account's users as "suspended": their logins are locked
// on the host for as long, whatever their own row says. Lifting the suspension unlocks them.
base::Result<void> ShownAsSuspended(const DatabaseRoutes& d, const base::Context& ctx, int64_t account_id,
                                    std::span<store::MariaDBUser> users) {
  if (users.empty()) return {};
  auto acc = d.Accounts.GetAccount(ctx, account_id);
  if (!acc) return acc.error();
  if (!acc->Suspended) return {};
  for (store::MariaDBUser& user : users) {
    if (user.State == "active") user.State = "suspended";
  }
  return {};
}

}  // namespace

base::Result<handler::Answer> ListDBUsers(const DatabaseRoutes& d, httpserver::Request& r) {
  const std::string account = r.Query("account_id");
  if (account.empty()) return handler::APIError(400, "bad_request", "account_id is required");
  const auto id = base::ParseInt<int64_t>(account, base::PlusSign::kAllowed);
  if (!id) return handler::APIError(400, "bad_request", "account_id must be an integer");
  if (!OwnAccountOrAdmin(r, *id)) return Forbidden();
  auto users = d.Databases.ListMariaDBUsers(r.Context(), *id);
  if (!users) return Internal(users.error());
  if (auto shown = ShownAsSuspended(d, r.Context(), *id, *users); !shown) return Internal(shown.error());
  return handler::JSON(200, *users);
}

base::Result<handler::Answer> GetDBUserByID(const DatabaseRoutes& d, httpserver::Request& r) {
  auto user = UserOf(d, r);
  if (!user) return user.error();
  if (auto shown = ShownAsSuspended(d, r.Context(), user->AccountID, std::span(&*user, 1)); !shown)
    return Internal(shown.error());
  return handler::JSON(200, *user);
}

base::Result<handler::Answer> CreateDBUserNamed(const DatabaseRoutes& d, httpserver::Request& r) {
  if (auto denied = DenyAdminTenantCreate(r); !denied) return denied.error();
  auto body = DecodeJSON<CreateDBUserNamedBody>(r);
  if (!body) return body.error();
  if (!OwnAccountOrAdmin(r, body->AccountID)) return Forbidden();
  if (!ValidSuffix(body->Suffix)) {
    return handler::APIError(400, "bad_suffix",
                             "suffix must start with a lowercase letter and contain only lowercase letters, "
                             "digits, underscores (max 48 chars)");
  }
  if (body->Password.empty()) return handler::APIError(400, "bad_password", "password is required");
  auto acc = ActiveAccount(d, r.Context(), body->AccountID);
  if (!acc) return acc.error();
  auto limits = PackageLimits(d, r.Context(), *acc);
  if (!limits) return limits.error();
  if (d.Agent == nullptr) return NoAgent();
  const std::string username = base::Format("u%d_%s", acc->UID, body->Suffix);
  if (auto made = d.Agent->CreateDBUserNamed(
          r.Context(), rpc::CreateDBUserNamedReq{.Username = username,
                                                 .Password = body->Password,
                                                 .MaxUserConnections = limits->MaxConnections,
                                                 .MaxQueriesPerHour = limits->MaxQueriesPerHour,
                                                 .ResourceGroup = limits->ResourceGroup});
      !made) {
    return AgentError(made.error(), 500, "create_failed");
  }
  auto id = d.Databases.CreateMariaDBUserSuffixed(r.Context(), {.AccountID = acc->ID,
                                                                .Username = username,
                                                                .Suffix = body->Suffix,
                                                                .MaxConn = limits->MaxConnections,
                                                                .MaxQPH = limits->MaxQueriesPerHour});
  if (!id) {
    DropUserUnlessRegistered(d, r.Context(), username);
    return Internal(id.error());
  }
  (void)d.Databases.SetMariaDBUserState(r.Context(), *id, "active");
  StoreDBUserPasswordEnc(d, r.Context(), *id, body->Password);
  auto user = d.Databases.GetMariaDBUserByID(r.Context(), *id);
  if (!user) return Internal(user.error());
  Audit(d.Audit, r, "dbuser.create", UserTarget(*id), "ok", username);
  return handler::JSON(201, CreateDBUserNamedResponse{.User = *user});
}

base::Result<handler::Answer> SetDBUserNamedPassword(const DatabaseRoutes& d, httpserver::Request& r) {
  auto user = UserOf(d, r);
  if (!user) return user.error();
  auto body = DecodeJSON<PasswordBody>(r);
  if (!body) return body.error();
  if (body->Password.empty()) return handler::APIError(400, "bad_password", "password is required");
  if (d.Agent == nullptr) return NoAgent();
  if (auto set = d.Agent->SetDBUserNamedPassword(
          r.Context(),
          rpc::SetDBUserNamedPasswordReq{.Username = user->Username, .Password = body->Password});
      !set) {
    return AgentError(set.error());
  }
  StoreDBUserPasswordEnc(d, r.Context(), user->ID, body->Password);
  Audit(d.Audit, r, "dbuser.password", UserTarget(user->ID), "ok", "");
  return handler::JSON(200, StatusOK{});
}

base::Result<handler::Answer> DeleteDBUserByID(const DatabaseRoutes& d, httpserver::Request& r) {
  auto user = UserOf(d, r);
  if (!user) return user.error();
  if (user->Suffix.empty()) {
    return handler::APIError(409, "primary_user", "refusing to delete the account's primary DB user");
  }
  if (d.Agent == nullptr) return NoAgent();
  if (auto dropped =
          d.Agent->DropDBUserNamed(r.Context(), rpc::DropDBUserNamedReq{.Username = user->Username});
      !dropped) {
    return AgentError(dropped.error());
  }
  if (auto deleted = d.Databases.DeleteMariaDBUser(r.Context(), user->ID); !deleted) {
    return Internal(deleted.error());
  }
  Audit(d.Audit, r, "dbuser.delete", UserTarget(user->ID), "ok", user->Username);
  return handler::JSON(200, StatusOK{});
}

base::Result<handler::Answer> ListDatabaseGrants(const DatabaseRoutes& d, httpserver::Request& r) {
  auto db = ReachableDatabase(d, r);
  if (!db) return db.error();
  auto grants = d.Databases.ListGrantsForDatabase(r.Context(), db->ID);
  if (!grants) return Internal(grants.error());
  return handler::JSON(200, *grants);
}

base::Result<handler::Answer> CreateDatabaseGrant(const DatabaseRoutes& d, httpserver::Request& r) {
  if (auto denied = DenyAdminTenantCreate(r); !denied) return denied.error();
  auto db = ReachableDatabase(d, r);
  if (!db) return db.error();
  auto body = DecodeJSON<CreateGrantBody>(r);
  if (!body) return body.error();
  auto user = d.Databases.GetMariaDBUserByID(r.Context(), body->DBUserID);
  if (!user) return handler::APIError(400, "bad_user", "db user not found");
  if (user->AccountID != db->AccountID) {
    return handler::APIError(400, "cross_account",
                             "cannot grant a DB user on a database belonging to a different account");
  }
  const std::string privileges = body->Privileges.empty() ? std::string(kAllPrivileges) : body->Privileges;
  if (d.Agent == nullptr) return NoAgent();
  if (auto granted =
          d.Agent->GrantDBPrivileges(r.Context(), rpc::GrantDBPrivilegesReq{.Username = user->Username,
                                                                            .DBName = db->Name,
                                                                            .Privileges = privileges});
      !granted) {
    return AgentError(granted.error());
  }
  if (auto kept = d.Databases.UpsertMariaDBGrant(r.Context(), db->ID, user->ID, privileges); !kept) {
    return Internal(kept.error());
  }
  auto grant = d.Databases.GetMariaDBGrant(r.Context(), db->ID, user->ID);
  if (!grant) return Internal(grant.error());
  Audit(d.Audit, r, "db.grant", DatabaseTarget(db->ID), "ok",
        base::Format("user=%s privs=%s", user->Username, privileges));
  return handler::JSON(201, *grant);
}

base::Result<handler::Answer> DeleteDatabaseGrant(const DatabaseRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  const auto user_id = PathInt64(r, "userId");
  if (!user_id) return user_id.error();
  auto db = ReachableDatabase(d, r);
  if (!db) return db.error();
  auto user = d.Databases.GetMariaDBUserByID(r.Context(), *user_id);
  if (!user || user->AccountID != db->AccountID) return UserNotFound();
  if (d.Agent == nullptr) return NoAgent();
  if (auto revoked = d.Agent->RevokeDBPrivileges(
          r.Context(), rpc::RevokeDBPrivilegesReq{.Username = user->Username, .DBName = db->Name});
      !revoked) {
    return AgentError(revoked.error());
  }
  if (auto deleted = d.Databases.DeleteMariaDBGrant(r.Context(), db->ID, user->ID); !deleted) {
    return Internal(deleted.error());
  }
  Audit(d.Audit, r, "db.revoke", DatabaseTarget(db->ID), "ok", base::Format("user=%s", user->Username));
  return handler::JSON(200, StatusOK{});
}

base::Result<handler::Answer> DBWizard(const DatabaseRoutes& d, httpserver::Request& r) {
  if (auto denied = DenyAdminTenantCreate(r); !denied) return denied.error();
  auto body = DecodeJSON<DBWizardBody>(r);
  if (!body) return body.error();
  if (!OwnAccountOrAdmin(r, body->AccountID)) return Forbidden();
  if (!ValidSuffix(body->UserSuffix)) return handler::APIError(400, "bad_user_suffix", "invalid user suffix");
  if (base::Error bad = types::ValidateDBName(body->DBSuffix)) {
    return handler::APIError(400, "bad_db_suffix", bad.Message());
  }
  if (body->Password.empty()) return handler::APIError(400, "bad_password", "password is required");
  const std::string privileges = body->Privileges.empty() ? std::string(kAllPrivileges) : body->Privileges;
  const base::Context& ctx = r.Context();
  const auto acc = ActiveAccount(d, ctx, body->AccountID);
  if (!acc) return acc.error();
  const auto limits = PackageLimits(d, ctx, *acc);
  if (!limits) return limits.error();
  // The wizard makes a database like any other: the package's limit holds before the host
  // is touched.
  if (auto within = CheckDatabaseLimit(d, ctx, *acc); !within) return within.error();
  const std::string username = base::Format("u%d_%s", acc->UID, body->UserSuffix);
  const std::string db_name = base::Format("u%d_%s", acc->UID, body->DBSuffix);
  if (auto free = RefuseTakenNames(d, ctx, *acc, username, db_name); !free) return free.error();
  const auto primary = FindPrimaryUser(d, ctx, *acc);
  if (!primary) return primary.error();
  if (d.Agent == nullptr) return NoAgent();

  Undo undo;
  const auto primary_password = EnsurePrimaryUser(d, ctx, *acc, *limits, *primary, undo);
  if (!primary_password) return primary_password.error();

  undo.Add([&](const base::Context& undo_ctx) { DropUserUnlessRegistered(d, undo_ctx, username); });
  if (auto made = d.Agent->CreateDBUserNamed(
          ctx, rpc::CreateDBUserNamedReq{.Username = username,
                                         .Password = body->Password,
                                         .MaxUserConnections = limits->MaxConnections,
                                         .MaxQueriesPerHour = limits->MaxQueriesPerHour,
                                         .ResourceGroup = limits->ResourceGroup});
      !made) {
    return WizardFailure(d, *acc, "create_user_failed",
                         base::Format("The database user %s could not be created on this server.", username),
                         made.error());
  }
  // A login of that name left on the host from before keeps its old password through the
  // creation; the person was just told this one.
  if (auto set = d.Agent->SetDBUserNamedPassword(
          ctx, rpc::SetDBUserNamedPasswordReq{.Username = username, .Password = body->Password});
      !set) {
    return WizardFailure(d, *acc, "create_user_failed",
                         base::Format("The database user %s could not be created on this server.", username),
                         set.error());
  }
  // The host's creation grants the database to the primary user and may fail after making it.
  if (!DatabaseOnHost(d, ctx, *acc, db_name)) {
    undo.Add([&](const base::Context& undo_ctx) {
      DropDatabaseUnlessRegistered(d, undo_ctx, *acc, body->DBSuffix, db_name);
    });
  }
  if (auto made =
          d.Agent->CreateDatabase(ctx, rpc::CreateDatabaseReq{.UID = acc->UID, .Name = body->DBSuffix});
      !made) {
    return WizardFailure(d, *acc, "create_db_failed",
                         base::Format("The database %s could not be created on this server.", db_name),
                         made.error());
  }
  if (auto granted = d.Agent->GrantDBPrivileges(
          ctx, rpc::GrantDBPrivilegesReq{.Username = username, .DBName = db_name, .Privileges = privileges});
      !granted) {
    return WizardFailure(
        d, *acc, "grant_failed",
        base::Format("The privileges of %s on %s could not be granted on this server.", username, db_name),
        granted.error());
  }

  // The rows go in the order the host got its parts; any failure takes back rows and host parts.
  const auto not_recorded = [&](const base::Error& err) {
    return WizardFailure(d, *acc, "internal",
                         "The panel could not record the new database; nothing was kept.", err);
  };
  DBWizardResponse resp;
  if (*primary_password) {
    auto made = RecordPrimaryUser(d, ctx, *acc, *limits, *primary, **primary_password, undo);
    if (!made) return not_recorded(made.error());
    resp.PrimaryUser = std::move(*made);
  }
  auto user_id = d.Databases.CreateMariaDBUserSuffixed(ctx, {.AccountID = acc->ID,
                                                             .Username = username,
                                                             .Suffix = body->UserSuffix,
                                                             .MaxConn = limits->MaxConnections,
                                                             .MaxQPH = limits->MaxQueriesPerHour});
  if (!user_id) return not_recorded(user_id.error());
  undo.Add([&d, id = *user_id](const base::Context& undo_ctx) {
    (void)d.Databases.DeleteMariaDBUser(undo_ctx, id);
  });
  if (auto set = d.Databases.SetMariaDBUserState(ctx, *user_id, "active"); !set)
    return not_recorded(set.error());
  auto db_id = d.Databases.CreateMariaDBDatabase(ctx, acc->ID, db_name, body->DBSuffix);
  if (!db_id) return not_recorded(db_id.error());
  undo.Add([&d, id = *db_id](const base::Context& undo_ctx) {
    (void)d.Databases.DeleteMariaDBDatabase(undo_ctx, id);
  });
  if (auto set = d.Databases.SetMariaDBDatabaseState(ctx, *db_id, "active"); !set) {
    return not_recorded(set.error());
  }
  if (auto kept = d.Databases.UpsertMariaDBGrant(ctx, *db_id, *user_id, privileges); !kept) {
    return not_recorded(kept.error());
  }
  auto user = d.Databases.GetMariaDBUserByID(ctx, *user_id);
  if (!user) return not_recorded(user.error());
  auto db = d.Databases.GetMariaDBDatabase(ctx, *db_id);
  if (!db) return not_recorded(db.error());
  undo.Keep();
  StoreDBUserPasswordEnc(d, ctx, *user_id, body->Password);
  resp.User = std::move(*user);
  resp.Database = std::move(*db);
  if (auto grant = d.Databases.GetMariaDBGrant(ctx, *db_id, *user_id)) resp.Grant = std::move(*grant);
  Audit(d.Audit, r, "dbwizard", AccountTarget(acc->ID), "ok",
        base::Format("user=%s db=%s privs=%s", username, db_name, privileges));
  return handler::JSON(201, resp);
}

base::Result<handler::Answer> PhpMyAdminSignon(const DatabaseRoutes& d, httpserver::Request& r) {
  auto user = UserOf(d, r);
  if (!user) return user.error();
  if (d.Key == nullptr) return handler::APIError(503, "no_key", "sso unavailable: no panel key");
  // The sign-on is served by the panel's own vhost alone: without one its address leads nowhere,
  // so no password is put into a token that nobody could spend.
  if (d.PanelHostname.empty())
    return handler::APIError(
        409, "no_panel_hostname",
        "phpMyAdmin opens only under the panel's own host name, and panel_hostname is not set");
  auto sealed = d.Databases.GetMariaDBUserPasswordEnc(r.Context(), user->ID);
  if (!sealed || sealed->empty()) {
    return handler::APIError(409, "no_password",
                             "no stored credential \u2014 set this DB user's password first to enable single "
                             "sign-on");
  }
  auto raw = base::Base64Decode(*sealed);
  if (!raw) return handler::APIError(500, "decode", "stored credential is corrupt");
  auto password = d.Key->Decrypt(*raw);
  if (!password) return handler::APIError(500, "decrypt", "could not decrypt credential");
  // Write also clears tokens nobody presented in time, so no password outlives its token.
  auto token = pmatoken::Write(d.SignonDir, user->Username, base::AsText(*password));
  if (!token) {
    d.Log.Warn("phpmyadmin sign-on: token not written", {{"err", token.error()}});
    return handler::APIError(503, "signon_write", "phpMyAdmin is not installed on this server");
  }
  Audit(d.Audit, r, "dbuser.phpmyadmin_signon", UserTarget(user->ID), "ok", user->Username);
  return handler::JSON(200, SignonResponse{.URL = "/phpmyadmin-sso?t=" + *token});
}

}  // namespace vestrion::api::databases
