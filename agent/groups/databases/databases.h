// The database handler group: MariaDB users, databases and grants of hosting accounts, the
// installations of MariaDB, phpMyAdmin and MongoDB, and MongoDB users. The handlers check
// their requests and form the account-bound names (u<uid> for an account's own user and its
// MongoDB database, u<uid>_<name> for its MariaDB databases); the managers do the work.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/groups/databases/mariadb/mariadb.h"
#include "agent/groups/databases/mongodb/mongodb.h"
#include "agent/groups/databases/phpmyadmin/phpmyadmin.h"
#include "agent/groups/group.h"
#include "agent/host/systemd/systemd.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_databases.h"

namespace vestrion::agent::databases {

struct Deps {
  base::Logger Logger;
  mariadb::Admin& MariaDB;
  phpmyadmin::Admin& PhpMyAdmin;
  mongodb::Admin& MongoDB;
};

class Handlers final : public AccountData {
 public:
  using Group = rpc::group::Databases;

  explicit Handlers(Deps deps)
      : logger_(std::move(deps.Logger)),
        mariadb_(deps.MariaDB),
        pma_(deps.PhpMyAdmin),
        mongo_(deps.MongoDB) {}

  // Register adds the group's methods. The handlers must outlive the dispatcher's use.
  void Register(Dispatcher& dispatcher);

  // RemoveAccountData drops the account's MariaDB users and databases and its MongoDB user
  // and database, and removes its users' phpMyAdmin sign-on tokens.
  base::Result<void> RemoveAccountData(const base::Context& ctx, uint32_t uid) override;

  base::Result<rpc::InstallMariaDBResp> InstallMariaDB(const base::Context& ctx,
                                                       const rpc::InstallMariaDBReq& req);
  base::Result<rpc::CreateDBUserResp> CreateDBUser(const base::Context& ctx, const rpc::CreateDBUserReq& req);
  base::Result<rpc::SetDBUserPasswordResp> SetDBUserPassword(const base::Context& ctx,
                                                             const rpc::SetDBUserPasswordReq& req);
  base::Result<rpc::SetDBUserLimitsResp> SetDBUserLimits(const base::Context& ctx,
                                                         const rpc::SetDBUserLimitsReq& req);
  base::Result<rpc::DropDBUserResp> DropDBUser(const base::Context& ctx, const rpc::DropDBUserReq& req);
  // SetDBUserLocked locks or unlocks every MariaDB user of the account: its own and the
  // further ones it made. Locking ends their open sessions too.
  base::Result<rpc::SetDBUserLockedResp> SetDBUserLocked(const base::Context& ctx,
                                                         const rpc::SetDBUserLockedReq& req);
  base::Result<rpc::CreateDatabaseResp> CreateDatabase(const base::Context& ctx,
                                                       const rpc::CreateDatabaseReq& req);
  base::Result<rpc::DropDatabaseResp> DropDatabase(const base::Context& ctx, const rpc::DropDatabaseReq& req);
  base::Result<rpc::ListUserDatabasesResp> ListUserDatabases(const base::Context& ctx,
                                                             const rpc::ListUserDatabasesReq& req);
  base::Result<rpc::DBStatusResp> DBStatus(const base::Context& ctx, const rpc::DBStatusReq& req);
  base::Result<rpc::CreateDBUserNamedResp> CreateDBUserNamed(const base::Context& ctx,
                                                             const rpc::CreateDBUserNamedReq& req);
  base::Result<rpc::DropDBUserNamedResp> DropDBUserNamed(const base::Context& ctx,
                                                         const rpc::DropDBUserNamedReq& req);
  base::Result<rpc::SetDBUserNamedPasswordResp> SetDBUserNamedPassword(
      const base::Context& ctx, const rpc::SetDBUserNamedPasswordReq& req);
  base::Result<rpc::GrantDBPrivilegesResp> GrantDBPrivileges(const base::Context& ctx,
                                                             const rpc::GrantDBPrivilegesReq& req);
  base::Result<rpc::RevokeDBPrivilegesResp> RevokeDBPrivileges(const base::Context& ctx,
                                                               const rpc::RevokeDBPrivilegesReq& req);
  base::Result<rpc::InstallPhpMyAdminResp> InstallPhpMyAdmin(const base::Context& ctx,
                                                             const rpc::InstallPhpMyAdminReq& req);
  base::Result<rpc::RemovePhpMyAdminResp> RemovePhpMyAdmin(const base::Context& ctx,
                                                           const rpc::RemovePhpMyAdminReq& req);
  base::Result<rpc::PhpMyAdminStatusResp> PhpMyAdminStatus(const base::Context& ctx,
                                                           const rpc::PhpMyAdminStatusReq& req);
  base::Result<rpc::InstallMongoDBResp> InstallMongoDB(const base::Context& ctx,
                                                       const rpc::InstallMongoDBReq& req);
  base::Result<rpc::CreateMongoDBResp> CreateMongoDB(const base::Context& ctx,
                                                     const rpc::CreateMongoDBReq& req);
  base::Result<rpc::DropMongoDBResp> DropMongoDB(const base::Context& ctx, const rpc::DropMongoDBReq& req);
  base::Result<rpc::SetMongoPasswordResp> SetMongoPassword(const base::Context& ctx,
                                                           const rpc::SetMongoPasswordReq& req);
  base::Result<rpc::MongoStatusResp> MongoStatus(const base::Context& ctx, const rpc::MongoStatusReq& req);

 private:
  base::Logger logger_;
  mariadb::Admin& mariadb_;
  phpmyadmin::Admin& pma_;
  mongodb::Admin& mongo_;
};

// Names of an account: its own user ("u20000"), which is also its MongoDB database, and the
// prefix of its databases and further users ("u20000_").
std::string AccountUser(uint32_t uid);
mariadb::AccountNames AccountNamesOf(uint32_t uid);

// Stack owns the group as the agent's main routine builds it: the managers on the host's
// paths and the handlers over them.
class Stack final : public HandlerGroup {
 public:
  Stack(base::Runner& runner, systemd::Manager& systemd, base::Logger logger);

  void Register(Dispatcher& dispatcher) override { handlers_.Register(dispatcher); }
  // Start moves a phpMyAdmin that an earlier version installed onto its own pool and user.
  void Start(const base::Context& ctx) override;
  // Data is what the accounts group removes with an account.
  AccountData& Data() { return handlers_; }

 private:
  base::Logger logger_;
  mariadb::Manager mariadb_;
  phpmyadmin::Manager pma_;
  mongodb::Manager mongo_;
  Handlers handlers_;  // last: it holds references to the managers
};

// NewGroup builds the group for the main routine's list, on the host's real paths.
std::unique_ptr<Stack> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::databases
