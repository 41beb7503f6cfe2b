// The agent's administration of the local MariaDB server: the package and service, the
// resource groups, hosting accounts' users, databases and grants, and the slow-query
// watcher's account with its DSN file. Every statement goes over one root connection, one
// after another.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/groups/databases/mariadb/conn.h"
#include "agent/host/systemd/systemd.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::mariadb {

// The account operations fail with an error that matches this when the server is neither
// reachable nor meant to run on this host (its service is not enabled): no account can have
// anything there.
inline const base::Error ErrNotInService =
    base::Sentinel("mariadb: the server is not in service on this host");

// The resource groups account users are placed in, by name; "" places a user in none.
inline constexpr std::string_view kResourceGroups[] = {"rg_high", "rg_normal", "rg_low"};

struct Paths {
  std::string Socket = "/run/mysqld/mysqld.sock";
  std::string WatcherDSN = "/etc/vestrion/mariadb-watcher.dsn";
  // The group that may read the DSN file: the panel's service group.
  std::string WatcherDSNGroup = "vestrion";
  std::string Service = "mariadb";
  std::string Package = "mariadb-server";
};

// Limits of a user: its connections, its statements per hour, its resource group.
struct Limits {
  int64_t MaxUserConnections = 0;
  int64_t MaxQueriesPerHour = 0;
  std::string ResourceGroup;
};

struct Status {
  bool Installed = false;
  bool Running = false;
  std::string Version;  // empty when the server could not be asked
};

// AccountNames are the names of one hosting account on the server: its own user, and the
// prefix of its databases and of its further users ("u20000" and "u20000_").
struct AccountNames {
  std::string User;
  std::string Prefix;
};

// AccountUser is the hosting account's own user on the server, "u<uid>" at localhost: the
// one its primary database user is made as, and the owner of its stored objects.
std::string AccountUser(uint32_t uid);
// AccountNamesOf gives the names of the hosting account uid.
AccountNames AccountNamesOf(uint32_t uid);

// Admin is what the database handlers ask of the server; tests pass a fake.
class Admin {
 public:
  virtual ~Admin() = default;

  // EnsureInstalled installs and starts the server when its package is missing, then
  // creates the resource groups; it answers whether the package was there before.
  virtual base::Result<bool> EnsureInstalled(const base::Context& ctx) = 0;
  // EnsureWatcherUser gives the watcher's DSN: the DSN file's, or a new account's after
  // writing the file.
  virtual base::Result<std::string> EnsureWatcherUser(const base::Context& ctx) = 0;
  virtual Status GetStatus(const base::Context& ctx) = 0;

  virtual base::Result<void> CreateUser(const base::Context& ctx, const std::string& name,
                                        const std::string& password, const Limits& limits) = 0;
  virtual base::Result<void> SetUserPassword(const base::Context& ctx, const std::string& name,
                                             const std::string& password) = 0;
  virtual base::Result<void> SetUserLimits(const base::Context& ctx, const std::string& name,
                                           const Limits& limits) = 0;
  virtual base::Result<void> DropUser(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<void> CreateDatabase(const base::Context& ctx, const std::string& db,
                                            const std::string& owner) = 0;
  virtual base::Result<void> DropDatabase(const base::Context& ctx, const std::string& db) = 0;
  // ListDatabases gives the names that begin with prefix, compared literally, in name order.
  virtual base::Result<std::vector<std::string>> ListDatabases(const base::Context& ctx,
                                                               const std::string& prefix) = 0;
  // GrantPrivileges makes privileges (a comma-separated list, or empty for all) the user's
  // whole set on the database.
  virtual base::Result<void> GrantPrivileges(const base::Context& ctx, const std::string& user,
                                             const std::string& db, const std::string& privileges) = 0;
  virtual base::Result<void> RevokePrivileges(const base::Context& ctx, const std::string& user,
                                              const std::string& db) = 0;

  // SetAccountLocked locks (or unlocks) every user of the account, its own and the further
  // ones; locking also ends their open sessions. It answers how many users it changed.
  virtual base::Result<int> SetAccountLocked(const base::Context& ctx, const AccountNames& account,
                                             bool locked) = 0;
  // RemoveAccount drops every database and user of the account, ending the users' sessions.
  virtual base::Result<void> RemoveAccount(const base::Context& ctx, const AccountNames& account) = 0;
};

class Manager final : public Admin {
 public:
  // runner runs dpkg, apt-get and systemctl's queries (with LC_ALL=C in production);
  // systemd enables the service under the process-wide systemctl lock.
  Manager(base::Runner& runner, systemd::Manager& systemd, Paths paths = {});

  base::Result<bool> EnsureInstalled(const base::Context& ctx) override;
  base::Result<std::string> EnsureWatcherUser(const base::Context& ctx) override;
  Status GetStatus(const base::Context& ctx) override;

  base::Result<void> CreateUser(const base::Context& ctx, const std::string& name,
                                const std::string& password, const Limits& limits) override;
  base::Result<void> SetUserPassword(const base::Context& ctx, const std::string& name,
                                     const std::string& password) override;
  base::Result<void> SetUserLimits(const base::Context& ctx, const std::string& name,
                                   const Limits& limits) override;
  base::Result<void> DropUser(const base::Context& ctx, const std::string& name) override;
  base::Result<void> CreateDatabase(const base::Context& ctx, const std::string& db,
                                    const std::string& owner) override;
  base::Result<void> DropDatabase(const base::Context& ctx, const std::string& db) override;
  base::Result<std::vector<std::string>> ListDatabases(const base::Context& ctx,
                                                       const std::string& prefix) override;
  base::Result<void> GrantPrivileges(const base::Context& ctx, const std::string& user, const std::string& db,
                                     const std::string& privileges) override;
  base::Result<void> RevokePrivileges(const base::Context& ctx, const std::string& user,
                                      const std::string& db) override;
  base::Result<int> SetAccountLocked(const base::Context& ctx, const AccountNames& account,
                                     bool locked) override;
  base::Result<void> RemoveAccount(const base::Context& ctx, const AccountNames& account) override;

  // EnsureResourceGroups creates or replaces the three groups; a server without resource
  // groups is no error.
  base::Result<void> EnsureResourceGroups(const base::Context& ctx);

 private:
  base::Result<void> SetLimitsLocked(const base::Context& ctx, const std::string& name, const Limits& limits);
  base::Result<std::string> CreateWatcherUserLocked(const base::Context& ctx, const std::string& password);
  // AccountUsersLocked lists the account's users at localhost; ErrNotInService when the
  // server cannot be reached and is not meant to run.
  base::Result<std::vector<std::string>> AccountUsersLocked(const base::Context& ctx,
                                                            const AccountNames& account);
  base::Result<void> EndSessionsLocked(const base::Context& ctx, const std::vector<std::string>& users);
  // Account is "`name`@'localhost'".
  static std::string Account(std::string_view name);
  std::string WatcherDSN(std::string_view password) const;

  base::Runner& runner_;
  systemd::Manager& systemd_;
  const Paths paths_;
  std::mutex mu_;  // serialises every operation's statements, and the use of conn_
  Conn conn_;
};

// QuoteIdentifier writes name between backticks, a backtick inside doubled.
std::string QuoteIdentifier(std::string_view name);
// QuoteGrantDatabase quotes a database name for the ON clause of GRANT and REVOKE, where "_"
// and "%" would otherwise match any character: they, and the backslash, are escaped.
std::string QuoteGrantDatabase(std::string_view name);
// QuoteGrantPrefix quotes, for the same clause, the databases whose names begin with prefix.
std::string QuoteGrantPrefix(std::string_view prefix);
// BuildPrivilegeClause turns a privilege text into the clause of a GRANT: "ALL PRIVILEGES"
// for an empty text, "ALL" or "ALL PRIVILEGES"; else the listed privileges of the allow-list.
base::Result<std::string> BuildPrivilegeClause(std::string_view privileges);
// ValidateResourceGroup accepts "" and the names of kResourceGroups only: the name enters
// the statement unquoted.
base::Error ValidateResourceGroup(std::string_view group);
// IsUnsupportedSyntax tells whether a server error means the statement's feature is missing.
bool IsUnsupportedSyntax(const base::Error& err);
// IsNoSuchGrant tells whether a revocation failed only because there was nothing to revoke.
bool IsNoSuchGrant(const base::Error& err);

struct ServerVersion {
  int Major = 0;
  int Minor = 0;
  bool MariaDB = false;
};
// ParseServerVersion reads "10.11.6-MariaDB-..." and "8.0.36"; nullopt when the numbers
// cannot be read (the MariaDB flag is then lost too, which reads as the oldest server).
std::optional<ServerVersion> ParseServerVersion(std::string_view text);
// ConnectionAdminGrant is the privilege that lets the watcher end other users' statements on
// the server: "CONNECTION ADMIN" on MariaDB 10.5 and later, "CONNECTION_ADMIN" on MySQL 8 and
// later, else "SUPER".
std::string ConnectionAdminGrant(std::string_view version_text);

}  // namespace vestrion::agent::mariadb
