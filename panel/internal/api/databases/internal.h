// What the database handlers share: their record of dependencies, the shared rules of the
// MariaDB routes (generated passwords, resource groups, sealed passwords) and the handlers
// that Register wires.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/http.h"
#include "panel/internal/services/packagelimits/packagelimits.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::store {
class AccountRepo;
class PackageRepo;
class DatabaseRepo;
class SettingsRepo;
class UnitOfWork;
}  // namespace vestrion::store
namespace vestrion::agentclient {
class Interface;
}
namespace vestrion::jobs {
class Waker;
}
namespace vestrion::backupkey {
struct Material;
}

namespace vestrion::api::databases {

// DatabaseRoutes is what the database handlers use, and nothing more.
struct DatabaseRoutes {
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;
  store::DatabaseRepo& Databases;
  store::UnitOfWork& Work;  // a row with the host job that completes it
  store::SettingsRepo& Audit;
  agentclient::Interface* Agent = nullptr;  // empty: the routes that call the host answer 503
  jobs::Waker* Worker = nullptr;
  const backupkey::Material* Key = nullptr;  // seals the passwords kept for sign-on
  std::string SignonDir;                     // where sign-on tokens are written
  std::string PanelHostname;                 // the vhost that serves the sign-on; empty: none
  base::Duration AgentCallTimeout{};         // how long an install may keep its request open
  std::function<bool(const std::string& dsn)> StartDBWatcher;  // empty: started at the next start
  base::Logger Log;
};

// GenerateHexPassword is 32 lower-case hexadecimal characters from 16 secure random bytes.
base::Result<std::string> GenerateHexPassword();
// ResourceGroupForLimits is the MariaDB resource group of a package's hourly query limit.
inline std::string ResourceGroupForLimits(int64_t max_db_queries_per_hour) {
  return packagelimits::DBResourceGroup(max_db_queries_per_hour);
}

// UserLimits is what a new MariaDB user of an account gets from its package.
using UserLimits = packagelimits::DBUserLimits;
inline UserLimits LimitsOf(const types::Limits& limits) {
  return packagelimits::DBUserLimitsOf(limits);
}

// StoreDBUserPasswordEnc keeps the password sealed in the user's row for sign-on; without a
// key it keeps nothing. Its failures change no answer: the user then signs on only after
// its password is set again.
void StoreDBUserPasswordEnc(const DatabaseRoutes& d, const base::Context& ctx, int64_t user_id,
                            std::string_view password);

// CheckDatabaseLimit refuses (403 "limit_exceeded") a new database once the account holds as
// many as its package allows; rows in every state count.
base::Result<void> CheckDatabaseLimit(const DatabaseRoutes& d, const base::Context& ctx,
                                      const types::Account& acc);

// DatabaseTarget names a database as the target of an audit entry: "database:<id>".
std::string DatabaseTarget(int64_t id);

// NoAgent is 503 "no_agent" "agent not connected".
base::Error NoAgent();
// AgentError answers a failed agent call as status and code with the agent's own text.
base::Error AgentError(const base::Error& err, int status = 500, std::string_view code = "agent_error");
// Internal answers err as 500 "internal" with its text, whatever sentinel it wraps.
base::Error Internal(const base::Error& err);

using Handler = base::Result<handler::Answer> (*)(const DatabaseRoutes&, httpserver::Request&);

// MariaDB databases and the account's primary user.
base::Result<handler::Answer> InstallMariaDB(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> CreateDBUser(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> GetDBUser(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> SetDBUserPassword(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> ListDatabases(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> CreateDatabase(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> GetDatabase(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DeleteDatabase(const DatabaseRoutes& d, httpserver::Request& r);

// Named users, grants and the wizard.
base::Result<handler::Answer> ListDBUsers(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> CreateDBUserNamed(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> GetDBUserByID(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> SetDBUserNamedPassword(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DeleteDBUserByID(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> ListDatabaseGrants(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> CreateDatabaseGrant(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DeleteDatabaseGrant(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DBWizard(const DatabaseRoutes& d, httpserver::Request& r);

// phpMyAdmin.
base::Result<handler::Answer> PhpMyAdminStatus(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> InstallPhpMyAdmin(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> PhpMyAdminSignon(const DatabaseRoutes& d, httpserver::Request& r);

// The slow-query watcher's settings.
base::Result<handler::Answer> GetWatcherConfig(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> UpdateWatcherConfig(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> ListWatcherKills(const DatabaseRoutes& d, httpserver::Request& r);

// MongoDB.
base::Result<handler::Answer> MongoDBStatus(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> InstallMongoDB(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> CreateMongoDB(const DatabaseRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> DeleteMongoDB(const DatabaseRoutes& d, httpserver::Request& r);

}  // namespace vestrion::api::databases
