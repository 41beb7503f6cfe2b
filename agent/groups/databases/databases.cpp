/*
 * Turns requests to the agent into calls on the MariaDB, phpMyAdmin and MongoDB managers. The
 * dispatcher hands a decoded request to its registered handler, which typically refuses missing
 * fields, derives names from the uid, calls one manager, wraps a failure with the operation's name
 * and builds the answer. Handlers keep no results between calls; they share just the logger and
 * the manager references. Account deletion enters by RemoveAccountData instead, which works
 * through all three managers and gathers their errors. Stack builds the managers before the
 * handlers that refer to them, and its Start runs the phpMyAdmin repair.
 */
#include "agent/groups/databases/databases.h"

#include "pkg/base/format.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::databases {
namespace {

// Shared by CreateDBUser, SetDBUserLimits and CreateDBUserNamed, so that the three fill the limits
// alike. The two counts have the same type and sit side by side: swapped at a call they would
// still compile, so keep connections first and queries second.
mariadb::Limits LimitsOf(int64_t connections, int64_t queries, const std::string& group) {
  return {.MaxUserConnections = connections, .MaxQueriesPerHour = queries, .ResourceGroup = group};
}

}  // namespace

// Forwards to the MariaDB manager's rule, so that one place decides how an account's user is
// called. The MongoDB handlers take their user and database name from here too; a change of the
// rule therefore moves both servers' names.
std::string AccountUser(uint32_t uid) {
  return mariadb::AccountUser(uid);
}

// Gives the account's own user together with the prefix of its further names, for the handlers
// that act on all an account has: locking, listing and removal.
mariadb::AccountNames AccountNamesOf(uint32_t uid) {
  return mariadb::AccountNamesOf(uid);
}

void Handlers::Register(Dispatcher& d) {
  // In the order of the methods' table; the operation names the answer to params that do not
  // decode, as each error text here does.
  d.Register<&Handlers::InstallMariaDB>(*this, IgnoreParams{});
  // The string has to stay equal to the prefix the handler writes in its own errors. A caller then
  // sees the same operation name whether the params failed to decode or the handler refused them.
  d.Register<&Handlers::CreateDBUser>(*this, "create_db_user");
  d.Register<&Handlers::SetDBUserPassword>(*this, "set_db_user_password");
  d.Register<&Handlers::SetDBUserLimits>(*this, "set_db_user_limits");
  d.Register<&Handlers::DropDBUser>(*this, "drop_db_user");
  d.Register<&Handlers::SetDBUserLocked>(*this, "set_db_user_locked");
  d.Register<&Handlers::CreateDatabase>(*this, "create_database");
  d.Register<&Handlers::DropDatabase>(*this, "drop_database");
  d.Register<&Handlers::ListUserDatabases>(*this, "list_user_databases");
  // IgnoreParams goes with the handlers that leave their request unread. One that starts to use a
  // field of its request needs an operation name here instead.
  d.Register<&Handlers::DBStatus>(*this, IgnoreParams{});
  d.Register<&Handlers::CreateDBUserNamed>(*this, "create_db_user_named");
  d.Register<&Handlers::DropDBUserNamed>(*this, "drop_db_user_named");
  d.Register<&Handlers::SetDBUserNamedPassword>(*this, "set_db_user_named_password");
  d.Register<&Handlers::GrantDBPrivileges>(*this, "grant_db_privileges");
  d.Register<&Handlers::RevokeDBPrivileges>(*this, "revoke_db_privileges");
  d.Register<&Handlers::InstallPhpMyAdmin>(*this, "install_phpmyadmin");
  d.Register<&Handlers::RemovePhpMyAdmin>(*this, IgnoreParams{});
  d.Register<&Handlers::PhpMyAdminStatus>(*this, IgnoreParams{});
  d.Register<&Handlers::InstallMongoDB>(*this, IgnoreParams{});
  d.Register<&Handlers::CreateMongoDB>(*this, "create_mongodb");
  d.Register<&Handlers::DropMongoDB>(*this, "drop_mongodb");
  d.Register<&Handlers::SetMongoPassword>(*this, "set_mongo_password");
  d.Register<&Handlers::MongoStatus>(*this, IgnoreParams{});
}

// The two steps weigh differently: a failed installation ends the call with an error, a failed
// watcher account leaves WatcherDSN at its default and still answers with success. The watcher
// step also runs when the server was already there, so a repeated call can deliver a DSN that an
// earlier one could not.
base::Result<rpc::InstallMariaDBResp> Handlers::InstallMariaDB(const base::Context& ctx,
                                                               const rpc::InstallMariaDBReq& /*req*/) {
  auto already = mariadb_.EnsureInstalled(ctx);
  if (!already) return base::Errorf("install_mariadb: %w", already.error());
  rpc::InstallMariaDBResp resp{.AlreadyInstalled = *already};
  // Without the watcher's account the server still serves; the panel reports the missing DSN.
  if (auto dsn = mariadb_.EnsureWatcherUser(ctx); dsn) {
    resp.WatcherDSN = std::move(*dsn);
  } else {
    logger_.Warn("ensure watcher user", {{"err", dsn.error()}});
  }
  logger_.Info("mariadb install", {{"already_installed", resp.AlreadyInstalled}});
  return resp;
}

base::Result<rpc::CreateDBUserResp> Handlers::CreateDBUser(const base::Context& ctx,
                                                           const rpc::CreateDBUserReq& req) {
  // A uid of 0 counts as missing, here and in the other handlers that take a uid, so no request
  // leads to names such as u0. The check comes before the manager is called, so a refused request
  // changes nothing on the server.
  if (req.UID == 0 || req.Password.empty()) return base::New("create_db_user: uid and password are required");
  // Kept in a variable because the manager, the log and the answer must all carry the same name;
  // for uid 20000 that is u20000.
  const std::string user = AccountUser(req.UID);
  if (auto r =
          mariadb_.CreateUser(ctx, user, req.Password,
                              LimitsOf(req.MaxUserConnections, req.MaxQueriesPerHour, req.ResourceGroup));
      !r) {
    return base::Errorf("create_db_user: %w", r.error());
  }
  // Logged once the manager has succeeded, with the name and uid but without the password.
  logger_.Info("db user created", {{"username", user}, {"uid", req.UID}});
  return rpc::CreateDBUserResp{.Username = user};
}

base::Result<rpc::SetDBUserPasswordResp> Handlers::SetDBUserPassword(const base::Context& ctx,
                                                                     const rpc::SetDBUserPasswordReq& req) {
  if (req.UID == 0 || req.Password.empty())
    return base::New("set_db_user_password: uid and password are required");
  if (auto r = mariadb_.SetUserPassword(ctx, AccountUser(req.UID), req.Password); !r)
    return base::Errorf("set_db_user_password: %w", r.error());
  return rpc::SetDBUserPasswordResp{};
}

base::Result<rpc::SetDBUserLimitsResp> Handlers::SetDBUserLimits(const base::Context& ctx,
                                                                 const rpc::SetDBUserLimitsReq& req) {
  if (req.UID == 0) return base::New("set_db_user_limits: uid is required");
  // All three limits go to the manager as they came, zeros included. Nothing here fills an unset
  // one from what the user has now, so a caller that changes one limit has to send the others as
  // well.
  if (auto r =
          mariadb_.SetUserLimits(ctx, AccountUser(req.UID),
                                 LimitsOf(req.MaxUserConnections, req.MaxQueriesPerHour, req.ResourceGroup));
      !r) {
    return base::Errorf("set_db_user_limits: %w", r.error());
  }
  return rpc::SetDBUserLimitsResp{};
}

base::Result<rpc::DropDBUserResp> Handlers::DropDBUser(const base::Context& ctx,
                                                       const rpc::DropDBUserReq& req) {
  if (req.UID == 0) return base::New("drop_db_user: uid is required");
  // Names the account's own user alone, such as u20000. Its further users, such as u20000_app, go
  // one by one through DropDBUserNamed or together with the account through RemoveAccountData.
  if (auto r = mariadb_.DropUser(ctx, AccountUser(req.UID)); !r)
    return base::Errorf("drop_db_user: %w", r.error());
  logger_.Info("db user dropped", {{"uid", req.UID}});
  return rpc::DropDBUserResp{};
}

base::Result<rpc::SetDBUserLockedResp> Handlers::SetDBUserLocked(const base::Context& ctx,
                                                                 const rpc::SetDBUserLockedReq& req) {
  if (req.UID == 0) return base::New("set_db_user_locked: uid is required");
  // Takes the user and the prefix rather than AccountUser alone: with just the own user locked,
  // the account could still log in through a further one. The result is the number of users, used
  // for the log.
  auto users = mariadb_.SetAccountLocked(ctx, AccountNamesOf(req.UID), req.Locked);
  if (!users && !users.error().Is(mariadb::ErrNotInService))
    return base::Errorf("set_db_user_locked: %w", users.error());
  // A host that runs no MariaDB holds no user of the account: nothing to lock.
  logger_.Info("db user locked", {{"uid", req.UID}, {"locked", req.Locked}, {"users", users.value_or(0)}});
  // The answer does not tell a host without MariaDB from one where users were locked; the log
  // does, with a count of 0 for the former.
  return rpc::SetDBUserLockedResp{};
}

base::Result<rpc::CreateDatabaseResp> Handlers::CreateDatabase(const base::Context& ctx,
                                                               const rpc::CreateDatabaseReq& req) {
  if (req.UID == 0 || req.Name.empty()) return base::New("create_database: uid and name are required");
  // Checks the short name as sent, before the prefix is put on, so the rules and any error text
  // apply to what the caller typed and not to the full name.
  if (base::Error e = types::ValidateDBName(req.Name)) return base::Errorf("create_database: %w", e);
  // For uid 20000 and name blog this gives u20000_blog. The part up to the underscore has to agree
  // with the Prefix of AccountNamesOf: listing and account removal find databases by that prefix
  // and would miss one named otherwise.
  const std::string full = base::Format("u%d_%s", req.UID, req.Name);
  // The account's own user goes along with the name, so that the manager knows whom the new
  // database belongs to. The grants of named users are a separate call, GrantDBPrivileges.
  if (auto r = mariadb_.CreateDatabase(ctx, full, AccountUser(req.UID)); !r)
    return base::Errorf("create_database: %w", r.error());
  logger_.Info("database created", {{"name", full}, {"uid", req.UID}});
  return rpc::CreateDatabaseResp{.FullName = full};
}

base::Result<rpc::DropDatabaseResp> Handlers::DropDatabase(const base::Context& ctx,
                                                           const rpc::DropDatabaseReq& req) {
  if (req.UID == 0 || req.Name.empty()) return base::New("drop_database: uid and name are required");
  // Built as in CreateDatabase, so the request carries the short name and not the FullName that
  // CreateDatabase returned. Sending u20000_blog with uid 20000 would address u20000_u20000_blog.
  const std::string full = base::Format("u%d_%s", req.UID, req.Name);
  if (auto r = mariadb_.DropDatabase(ctx, full); !r) return base::Errorf("drop_database: %w", r.error());
  logger_.Info("database dropped", {{"name", full}, {"uid", req.UID}});
  return rpc::DropDatabaseResp{};
}

base::Result<rpc::ListUserDatabasesResp> Handlers::ListUserDatabases(const base::Context& ctx,
                                                                     const rpc::ListUserDatabasesReq& req) {
  if (req.UID == 0) return base::New("list_user_databases: uid is required");
  // The prefix ends in an underscore, which keeps accounts with longer uids out: for uid 2000 it
  // is u2000_, and u20000_blog does not start with that.
  auto names = mariadb_.ListDatabases(ctx, AccountNamesOf(req.UID).Prefix);
  if (!names) return base::Errorf("list_user_databases: %w", names.error());
  return rpc::ListUserDatabasesResp{.Databases = std::move(*names)};
}

base::Result<rpc::DBStatusResp> Handlers::DBStatus(const base::Context& ctx,
                                                   const rpc::DBStatusReq& /*req*/) {
  // GetStatus gives a plain value and not a Result, so this handler has no error of its own to
  // return; what can be told about the server is in the three fields. PhpMyAdminStatus and
  // MongoStatus work the same way.
  mariadb::Status s = mariadb_.GetStatus(ctx);
  return rpc::DBStatusResp{.Installed = s.Installed, .Running = s.Running, .Version = std::move(s.Version)};
}

base::Result<rpc::CreateDBUserNamedResp> Handlers::CreateDBUserNamed(const base::Context& ctx,
                                                                     const rpc::CreateDBUserNamedReq& req) {
  if (req.Username.empty() || req.Password.empty())
    return base::New("create_db_user_named: username and password are required");
  // The username goes to the manager as sent; no uid is in play and no prefix is added. The caller
  // has to send the full name, such as u20000_app, or the account-wide operations will not find
  // the user by its prefix.
  if (auto r =
          mariadb_.CreateUser(ctx, req.Username, req.Password,
                              LimitsOf(req.MaxUserConnections, req.MaxQueriesPerHour, req.ResourceGroup));
      !r) {
    return base::Errorf("create_db_user_named: %w", r.error());
  }
  logger_.Info("db user created (named)", {{"username", req.Username}});
  return rpc::CreateDBUserNamedResp{};
}

base::Result<rpc::DropDBUserNamedResp> Handlers::DropDBUserNamed(const base::Context& ctx,
                                                                 const rpc::DropDBUserNamedReq& req) {
  if (req.Username.empty()) return base::New("drop_db_user_named: username is required");
  if (auto r = mariadb_.DropUser(ctx, req.Username); !r)
    return base::Errorf("drop_db_user_named: %w", r.error());
  logger_.Info("db user dropped (named)", {{"username", req.Username}});
  return rpc::DropDBUserNamedResp{};
}

base::Result<rpc::SetDBUserNamedPasswordResp> Handlers::SetDBUserNamedPassword(
    const base::Context& ctx, const rpc::SetDBUserNamedPasswordReq& req) {
  if (req.Username.empty() || req.Password.empty())
    return base::New("set_db_user_named_password: username and password are required");
  // The same manager call as in SetDBUserPassword, with the name from the request in place of the
  // derived one; a change in SetUserPassword reaches both.
  if (auto r = mariadb_.SetUserPassword(ctx, req.Username, req.Password); !r)
    return base::Errorf("set_db_user_named_password: %w", r.error());
  return rpc::SetDBUserNamedPasswordResp{};
}

base::Result<rpc::GrantDBPrivilegesResp> Handlers::GrantDBPrivileges(const base::Context& ctx,
                                                                     const rpc::GrantDBPrivilegesReq& req) {
  if (req.Username.empty() || req.DBName.empty())
    return base::New("grant_db_privileges: username and db_name are required");
  // Both names are full ones: the database is u20000_blog, as CreateDatabase returned it, and not
  // blog. The privileges are passed on as one string, for example "SELECT, INSERT".
  if (auto r = mariadb_.GrantPrivileges(ctx, req.Username, req.DBName, req.Privileges); !r)
    return base::Errorf("grant_db_privileges: %w", r.error());
  logger_.Info("db grant issued",
               {{"username", req.Username}, {"db", req.DBName}, {"privs", req.Privileges}});
  return rpc::GrantDBPrivilegesResp{};
}

base::Result<rpc::RevokeDBPrivilegesResp> Handlers::RevokeDBPrivileges(
    const base::Context& ctx, const rpc::RevokeDBPrivilegesReq& req) {
  if (req.Username.empty() || req.DBName.empty())
    return base::New("revoke_db_privileges: username and db_name are required");
  // No privilege list goes along, so a request cannot ask for a part of a grant to be taken back.
  if (auto r = mariadb_.RevokePrivileges(ctx, req.Username, req.DBName); !r)
    return base::Errorf("revoke_db_privileges: %w", r.error());
  logger_.Info("db grant revoked", {{"username", req.Username}, {"db", req.DBName}});
  return rpc::RevokeDBPrivilegesResp{};
}

base::Result<rpc::InstallPhpMyAdminResp> Handlers::InstallPhpMyAdmin(const base::Context& ctx,
                                                                     const rpc::InstallPhpMyAdminReq& req) {
  // The state before the installation, which runs whether or not the package was there.
  const bool before = pma_.IsInstalled(ctx).Present;
  // Has to stay after the IsInstalled call above. With the two swapped, a first installation would
  // also be reported as already installed.
  auto url = pma_.Install(ctx, req.ServerHostname);
  if (!url) return base::Errorf("install_phpmyadmin: %w", url.error());
  logger_.Info("phpmyadmin installed", {{"already_installed", before}});
  return rpc::InstallPhpMyAdminResp{.AlreadyInstalled = before, .URL = std::move(*url)};
}

base::Result<rpc::RemovePhpMyAdminResp> Handlers::RemovePhpMyAdmin(const base::Context& ctx,
                                                                   const rpc::RemovePhpMyAdminReq& /*req*/) {
  if (auto r = pma_.Remove(ctx); !r) return base::Errorf("remove_phpmyadmin: %w", r.error());
  logger_.Info("phpmyadmin removed");
  return rpc::RemovePhpMyAdminResp{};
}

base::Result<rpc::PhpMyAdminStatusResp> Handlers::PhpMyAdminStatus(const base::Context& ctx,
                                                                   const rpc::PhpMyAdminStatusReq& /*req*/) {
  phpmyadmin::Installed s = pma_.IsInstalled(ctx);
  return rpc::PhpMyAdminStatusResp{.Installed = s.Present, .URL = std::move(s.URLPath)};
}

base::Result<rpc::InstallMongoDBResp> Handlers::InstallMongoDB(const base::Context& ctx,
                                                               const rpc::InstallMongoDBReq& /*req*/) {
  auto already = mongo_.Install(ctx);
  if (!already) return base::Errorf("install_mongodb: %w", already.error());
  logger_.Info("mongodb install", {{"already_installed", *already}});
  return rpc::InstallMongoDBResp{.AlreadyInstalled = *already};
}

base::Result<rpc::CreateMongoDBResp> Handlers::CreateMongoDB(const base::Context& ctx,
                                                             const rpc::CreateMongoDBReq& req) {
  if (req.UID == 0 || req.Password.empty()) return base::New("create_mongodb: uid and password are required");
  // One name serves twice: for uid 20000 both the MongoDB user and its database are u20000. The
  // manager calls here and below therefore take it as the user first and as the database last.
  const std::string name = AccountUser(req.UID);
  if (auto r = mongo_.CreateUser(ctx, name, req.Password, name); !r)
    return base::Errorf("create_mongodb: %w", r.error());
  logger_.Info("mongodb user created", {{"username", name}, {"db", name}});
  // Returns the name in both fields, so the caller need not know that they are equal. There is no
  // separate step for the database: MongoDB creates one when data is first stored in it.
  return rpc::CreateMongoDBResp{.DBName = name, .Username = name};
}

base::Result<rpc::DropMongoDBResp> Handlers::DropMongoDB(const base::Context& ctx,
                                                         const rpc::DropMongoDBReq& req) {
  if (req.UID == 0) return base::New("drop_mongodb: uid is required");
  const std::string name = AccountUser(req.UID);
  // Goes through DropUser, while the deletion of an account uses the manager's RemoveAccount. A
  // change to one of these paths does not reach the other.
  if (auto r = mongo_.DropUser(ctx, name, name); !r) return base::Errorf("drop_mongodb: %w", r.error());
  logger_.Info("mongodb user dropped", {{"uid", req.UID}});
  return rpc::DropMongoDBResp{};
}

base::Result<rpc::SetMongoPasswordResp> Handlers::SetMongoPassword(const base::Context& ctx,
                                                                   const rpc::SetMongoPasswordReq& req) {
  if (req.UID == 0 || req.Password.empty())
    return base::New("set_mongo_password: uid and password are required");
  const std::string name = AccountUser(req.UID);
  if (auto r = mongo_.SetPassword(ctx, name, req.Password, name); !r)
    return base::Errorf("set_mongo_password: %w", r.error());
  return rpc::SetMongoPasswordResp{};
}

base::Result<rpc::MongoStatusResp> Handlers::MongoStatus(const base::Context& ctx,
                                                         const rpc::MongoStatusReq& /*req*/) {
  mongodb::Status s = mongo_.GetStatus(ctx);
  return rpc::MongoStatusResp{
      .Installed = s.Installed, .Running = s.Running, .Version = std::move(s.Version)};
}

// Succeeds only if no step left an error behind; otherwise the caller gets all of them joined. A
// MariaDB that is not in service is no error, because such a host has nothing of the account to
// remove.
base::Result<void> Handlers::RemoveAccountData(const base::Context& ctx, uint32_t uid) {
  const mariadb::AccountNames names = AccountNamesOf(uid);
  std::vector<base::Error> errs;
  // Every step runs whatever the others did, so that a repeated deletion finishes the rest.
  if (auto r = mariadb_.RemoveAccount(ctx, names); !r && !r.error().Is(mariadb::ErrNotInService))
    errs.push_back(base::Errorf("remove databases: %w", r.error()));
  // Unlike the MariaDB step, this one exempts no error: whatever the MongoDB manager returns
  // counts against the deletion.
  if (auto r = mongo_.RemoveAccount(ctx, names.User, names.User); !r)
    errs.push_back(base::Errorf("remove databases: %w", r.error()));
  // A token of the account's would sign its user on until it expires; the stale ones go too.
  auto tokens = pma_.RemoveTokensOf(
      [&](std::string_view user) { return user == names.User || user.starts_with(names.Prefix); });
  // The test above needs both halves. For uid 2000 the comparison takes u2000 and the prefix takes
  // u2000_app, while u20000 matches neither, so another account's tokens stay.
  if (!tokens) errs.push_back(base::Errorf("remove databases: %w", tokens.error()));
  // Written after failures too; errs above 0 marks a deletion that has to be repeated.
  logger_.Info("account databases removed", {{"uid", uid}, {"errs", errs.size()}});
  // With nothing collected the joined error is empty and tests false, and the call ends in success
  // below.
  if (base::Error err = base::Join(errs)) return err;
  return {};
}

// Members are initialized in the order the class declares them, so the managers exist when
// handlers_ binds its references. The logger is copied into logger_ first and moved into Deps
// last; moving it earlier would leave logger_ with a moved-from one.
Stack::Stack(base::Runner& runner, systemd::Manager& systemd, base::Logger logger)
    : logger_(logger),
      mariadb_(runner, systemd),
      pma_(runner, systemd),
      mongo_(runner, systemd),
      handlers_(
          Deps{.Logger = std::move(logger), .MariaDB = mariadb_, .PhpMyAdmin = pma_, .MongoDB = mongo_}) {}

// Returns nothing, so a failed repair is a warning in the log and does not keep the agent from
// starting. When there was nothing to move, the result is false and no line is written.
void Stack::Start(const base::Context& ctx) {
  auto repaired = pma_.Repair(ctx);
  if (!repaired) {
    logger_.Warn("phpmyadmin: moving phpMyAdmin onto its own pool failed", {{"err", repaired.error()}});
  } else if (*repaired) {
    logger_.Info("phpmyadmin: phpMyAdmin runs on its own pool");
  }
}

// Returns the Stack itself and not its base class, so that the caller can still reach Data() for
// the removal of accounts.
std::unique_ptr<Stack> NewGroup(const NodeDeps& deps) {
  return std::make_unique<Stack>(deps.Runner, deps.Systemd, deps.Logger);
}

}  // namespace vestrion::agent::databases
