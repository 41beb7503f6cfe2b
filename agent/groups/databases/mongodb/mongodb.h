// The agent's MongoDB: the 8.0 server from MongoDB's own package source (on Ubuntu), with
// access control on and an administrator of the agent's own, and one user owning one
// database per hosting account. Everything goes through the mongo shell as root; a password
// reaches a shell only through its environment, never its argument list, which every local
// user can read.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/systemd/systemd.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::mongodb {

// The agent's administrator on the server, and the variables through which the shell reads
// its password and a user's.
inline constexpr std::string_view kAdminUser = "vestrion_admin";
inline constexpr std::string_view kAdminPasswordEnv = "VESTRION_MONGO_ADMIN_PASSWORD";
inline constexpr std::string_view kPasswordEnv = "VESTRION_MONGO_PASSWORD";

struct Paths {
  std::string OSRelease = "/etc/os-release";
  std::string Keyring = "/usr/share/keyrings/mongodb-server-8.0.gpg";
  std::string SourceList = "/etc/apt/sources.list.d/mongodb-org-8.0.list";
  std::string KeyURL = "https://www.mongodb.org/static/pgp/server-8.0.asc";
  std::string RepositoryURL = "https://repo.mongodb.org/apt/ubuntu";
  std::string ServerConfig = "/etc/mongod.conf";
  // The administrator's password, readable by root alone.
  std::string AdminPassword = "/etc/vestrion/mongodb-admin.password";
};

struct Status {
  bool Installed = false;
  bool Running = false;
  std::string Version;
};

// Admin is what the database handlers ask of MongoDB; tests pass a fake.
class Admin {
 public:
  virtual ~Admin() = default;
  // Install answers whether the package was there before.
  virtual base::Result<bool> Install(const base::Context& ctx) = 0;
  virtual base::Result<void> CreateUser(const base::Context& ctx, const std::string& user,
                                        const std::string& password, const std::string& db) = 0;
  virtual base::Result<void> DropUser(const base::Context& ctx, const std::string& user,
                                      const std::string& db) = 0;
  virtual base::Result<void> SetPassword(const base::Context& ctx, const std::string& user,
                                         const std::string& password, const std::string& db) = 0;
  virtual Status GetStatus(const base::Context& ctx) = 0;
  // RemoveAccount drops the account's user and database; on a host where the agent never set
  // MongoDB up, no account can have any, and nothing is done.
  virtual base::Result<void> RemoveAccount(const base::Context& ctx, const std::string& user,
                                           const std::string& db) = 0;
};

class Manager final : public Admin {
 public:
  // runner runs the package tools, curl, gpg, systemctl's queries and the shell (with
  // LC_ALL=C in production); systemd enables and restarts the service under the
  // process-wide systemctl lock.
  Manager(base::Runner& runner, systemd::Manager& systemd, Paths paths = {});

  base::Result<bool> Install(const base::Context& ctx) override;
  base::Result<void> CreateUser(const base::Context& ctx, const std::string& user,
                                const std::string& password, const std::string& db) override;
  base::Result<void> DropUser(const base::Context& ctx, const std::string& user,
                              const std::string& db) override;
  base::Result<void> SetPassword(const base::Context& ctx, const std::string& user,
                                 const std::string& password, const std::string& db) override;
  Status GetStatus(const base::Context& ctx) override;
  base::Result<void> RemoveAccount(const base::Context& ctx, const std::string& user,
                                   const std::string& db) override;

 private:
  // Shell runs a script as the agent's administrator, with env added to the shell's
  // environment for this call.
  base::Result<base::CommandResult> Shell(const base::Context& ctx, const std::string& script,
                                          std::vector<std::string> env = {});
  base::Result<void> AddPackageSource(const base::Context& ctx);
  // EnsureAccessControl makes the administrator (while the server still admits it without a
  // login), keeps its password and turns access control on.
  base::Result<void> EnsureAccessControl(const base::Context& ctx);
  base::Result<void> DropUserLocked(const base::Context& ctx, const std::string& user, const std::string& db);

  base::Runner& runner_;
  systemd::Manager& systemd_;
  const Paths paths_;
  std::mutex mu_;  // serialises installs and changes; status reads take no lock
};

// UbuntuCodename reads os-release text: the release's code name for MongoDB's package
// source ("jammy" for an Ubuntu it does not know), or an error naming the distribution when
// it is not Ubuntu: MongoDB publishes no Debian packages for this source.
base::Result<std::string> UbuntuCodename(std::string_view os_release);
// EnableAuthorization gives the server configuration text with access control turned on.
base::Result<std::string> EnableAuthorization(std::string_view config);
// ScriptString writes text as a double-quoted script literal.
std::string ScriptString(std::string_view text);

}  // namespace vestrion::agent::mongodb
