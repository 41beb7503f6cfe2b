// Named database users, grants and the database wizard, made on the host within the request
// and recorded after; and phpMyAdmin sign-on as one of an account's database users.
#include <utility>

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
  if (!user || !OwnSubtreeOrAdmin(d.Hierarchy, r, user->AccountID)) return UserNotFound();
  return user;
}

// DatabaseOf reads the database the path's "id" names; any failure reads as missing.
base::Result<store::MariaDBDatabase> ReachableDatabase(const DatabaseRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto db = d.Databases.GetMariaDBDatabase(r.Context(), *id);
  if (!db || !OwnSubtreeOrAdmin(d.Hierarchy, r, db->AccountID)) {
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

}  // namespace

base::Result<handler::Answer> ListDBUsers(const DatabaseRoutes& d, httpserver::Request& r) {
  const std::string account = r.Query("account_id");
  if (account.empty()) return handler::APIError(400, "bad_request", "account_id is required");
  const auto id = base::ParseInt<int64_t>(account, base::PlusSign::kAllowed);
  if (!id) return handler::APIError(400, "bad_request", "account_id must be an integer");
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, *id)) return Forbidden();
  auto users = d.Databases.ListMariaDBUsers(r.Context(), *id);
  if (!users) return Internal(users.error());
  return handler::JSON(200, *users);
}

base::Result<handler::Answer> GetDBUserByID(const DatabaseRoutes& d, httpserver::Request& r) {
  auto user = UserOf(d, r);
  if (!user) return user.error();
  return handler::JSON(200, *user);
}

base::Result<handler::Answer> CreateDBUserNamed(const DatabaseRoutes& d, httpserver::Request& r) {
  if (auto denied = DenyAdminTenantCreate(r); !denied) return denied.error();
  auto body = DecodeJSON<CreateDBUserNamedBody>(r);
  if (!body) return body.error();
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, body->AccountID)) return Forbidden();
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
  if (!OwnSubtreeOrAdmin(d.Hierarchy, r, body->AccountID)) return Forbidden();
  if (!ValidSuffix(body->UserSuffix)) return handler::APIError(400, "bad_user_suffix", "invalid user suffix");
  if (base::Error bad = types::ValidateDBName(body->DBSuffix)) {
    return handler::APIError(400, "bad_db_suffix", bad.Message());
  }
  if (body->Password.empty()) return handler::APIError(400, "bad_password", "password is required");
  const std::string privileges = body->Privileges.empty() ? std::string(kAllPrivileges) : body->Privileges;
  auto acc = ActiveAccount(d, r.Context(), body->AccountID);
  if (!acc) return acc.error();
  auto limits = PackageLimits(d, r.Context(), *acc);
  if (!limits) return limits.error();
  // The wizard makes a database like any other: the package's limit holds before the host
  // is touched.
  if (auto within = CheckDatabaseLimit(d, r.Context(), *acc); !within) return within.error();
  if (d.Agent == nullptr) return NoAgent();

  const base::Context& ctx = r.Context();
  const std::string username = base::Format("u%d_%s", acc->UID, body->UserSuffix);
  const std::string db_name = base::Format("u%d_%s", acc->UID, body->DBSuffix);
  if (auto made = d.Agent->CreateDBUserNamed(
          ctx, rpc::CreateDBUserNamedReq{.Username = username,
                                         .Password = body->Password,
                                         .MaxUserConnections = limits->MaxConnections,
                                         .MaxQueriesPerHour = limits->MaxQueriesPerHour,
                                         .ResourceGroup = limits->ResourceGroup});
      !made) {
    return AgentError(made.error(), 500, "create_user_failed");
  }
  if (auto made =
          d.Agent->CreateDatabase(ctx, rpc::CreateDatabaseReq{.UID = acc->UID, .Name = body->DBSuffix});
      !made) {
    DropUserUnlessRegistered(d, ctx, username);
    return AgentError(made.error(), 500, "create_db_failed");
  }
  if (auto granted = d.Agent->GrantDBPrivileges(
          ctx, rpc::GrantDBPrivilegesReq{.Username = username, .DBName = db_name, .Privileges = privileges});
      !granted) {
    DropDatabaseUnlessRegistered(d, ctx, *acc, body->DBSuffix, db_name);
    DropUserUnlessRegistered(d, ctx, username);
    return AgentError(granted.error(), 500, "grant_failed");
  }

  auto user_id = d.Databases.CreateMariaDBUserSuffixed(ctx, {.AccountID = acc->ID,
                                                             .Username = username,
                                                             .Suffix = body->UserSuffix,
                                                             .MaxConn = limits->MaxConnections,
                                                             .MaxQPH = limits->MaxQueriesPerHour});
  if (!user_id) return Internal(user_id.error());
  (void)d.Databases.SetMariaDBUserState(ctx, *user_id, "active");
  StoreDBUserPasswordEnc(d, ctx, *user_id, body->Password);
  auto db_id = d.Databases.CreateMariaDBDatabase(ctx, acc->ID, db_name, body->DBSuffix);
  if (!db_id) return Internal(db_id.error());
  (void)d.Databases.SetMariaDBDatabaseState(ctx, *db_id, "active");
  (void)d.Databases.UpsertMariaDBGrant(ctx, *db_id, *user_id, privileges);

  auto user = d.Databases.GetMariaDBUserByID(ctx, *user_id);
  if (!user) return Internal(user.error());
  auto db = d.Databases.GetMariaDBDatabase(ctx, *db_id);
  if (!db) return Internal(db.error());
  DBWizardResponse resp{.User = std::move(*user), .Database = std::move(*db)};
  if (auto grant = d.Databases.GetMariaDBGrant(ctx, *db_id, *user_id)) resp.Grant = std::move(*grant);
  Audit(d.Audit, r, "dbwizard", AccountTarget(acc->ID), "ok",
        base::Format("user=%s db=%s privs=%s", username, db_name, privileges));
  return handler::JSON(201, resp);
}

base::Result<handler::Answer> PhpMyAdminSignon(const DatabaseRoutes& d, httpserver::Request& r) {
  auto user = UserOf(d, r);
  if (!user) return user.error();
  if (d.Key == nullptr) return handler::APIError(503, "no_key", "sso unavailable: no panel key");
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
