// phpMyAdmin, reached only through the panel's sign-on: the package on the host's default
// PHP-FPM version, run by a pool and a user of its own that hosting accounts cannot reach, a
// configuration drop-in that puts its server entry into sign-on authentication, the hand-off
// script that turns a one-time token file into a phpMyAdmin session, the token directory, and
// the nginx locations that the panel's own host includes.
#pragma once

#include <mutex>
#include <string>

#include "agent/host/servicepool/servicepool.h"
#include "agent/host/systemd/systemd.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/pmatoken/pmatoken.h"

namespace vestrion::agent::phpmyadmin {

struct Paths {
  std::string NginxSnippet = "/etc/nginx/snippets/phpmyadmin.conf";
  std::string PhpMyAdminPath = "/usr/share/phpmyadmin";
  std::string ConfigIncludeDir = "/etc/phpmyadmin";
  std::string SignonScript = "/usr/share/vestrion/pma-signon.php";
  std::string TokenDir = std::string(pmatoken::kDir);
  std::string MariaDBSocket = "/run/mysqld/mysqld.sock";
  std::string PanelUser = "vestrion";  // writes the tokens
  // phpMyAdmin's own user, which runs its pool: the only one besides root and the panel to
  // read the drop-in (the secret) and the tokens (a database user's password).
  std::string ServiceUser = "vestrion-pma";
  // Its state, its user's alone: phpMyAdmin's cache (a shared /tmp would let any local user
  // plant the templates it runs), uploads and sessions (which hold the signed-on password).
  std::string ServiceHome = "/var/lib/vestrion/phpmyadmin";
  // The PHP version whose FPM serves phpMyAdmin; empty: the distribution's default.
  std::string PHPVersion;
  servicepool::Paths Pools;
};

// Render is what Install writes, for the golden tests.
struct Render {
  static std::string Config(const Paths& paths, const std::string& secret);
  static std::string NginxSnippet(const Paths& paths, const std::string& fpm_socket);
  static std::string SignonScript(const Paths& paths);
};

struct Installed {
  bool Present = false;
  std::string URLPath;  // "/phpmyadmin" when present
};

// Admin is what the database handlers ask of phpMyAdmin; tests pass a fake.
class Admin {
 public:
  virtual ~Admin() = default;
  // Install installs or repairs everything and answers phpMyAdmin's address on host
  // ("localhost" when empty).
  virtual base::Result<std::string> Install(const base::Context& ctx, const std::string& host) = 0;
  // Remove takes phpMyAdmin off the web: the nginx locations go, the rest stays.
  virtual base::Result<void> Remove(const base::Context& ctx) = 0;
  // IsInstalled: the package with the sign-on that Install sets up (locations, hand-off
  // script, token directory); the package alone does not count.
  virtual Installed IsInstalled(const base::Context& ctx) = 0;
  // RemoveTokensOf removes the sign-on tokens of the users that match, and every stale one.
  virtual base::Result<int> RemoveTokensOf(const std::function<bool(std::string_view user)>& match) = 0;
};

class Manager final : public Admin {
 public:
  // runner runs dpkg, apt, systemctl's reloads and nginx (with LC_ALL=C in production);
  // systemd enables PHP-FPM under the process-wide systemctl lock.
  Manager(base::Runner& runner, systemd::Manager& systemd, Paths paths = {});

  base::Result<std::string> Install(const base::Context& ctx, const std::string& host) override;
  base::Result<void> Remove(const base::Context& ctx) override;
  Installed IsInstalled(const base::Context& ctx) override;
  base::Result<int> RemoveTokensOf(const std::function<bool(std::string_view user)>& match) override;
  // Repair installs phpMyAdmin again where an earlier version left it on the web servers'
  // shared pool (its locations name another socket than its own pool's), or where its pool
  // admits another user than nginx's of now; it answers whether it did. Where phpMyAdmin was
  // never installed it does nothing.
  base::Result<bool> Repair(const base::Context& ctx);

 private:
  base::Result<void> EnsurePackage(const base::Context& ctx, const std::vector<std::string>& packages);
  base::Result<std::string> PHPVersion(const base::Context& ctx);
  servicepool::Spec PoolSpec(const std::string& version) const;
  base::Result<void> WriteConfig(gid_t service_group);
  base::Result<void> EnsureSignonDir(gid_t service_group);
  void ReloadServers(const base::Context& ctx, const std::string& version);

  base::Runner& runner_;
  systemd::Manager& systemd_;
  const Paths paths_;
  servicepool::Manager pools_;
  std::mutex mu_;  // serialises Install and Remove
};

// SecretOf reads the blowfish secret of an earlier drop-in; "" when it holds none.
std::string SecretOf(std::string_view config);
// DefaultPHPVersion reads "apt-cache depends php-fpm": the version of the distribution's
// PHP-FPM ("8.2" on Debian 12).
base::Result<std::string> DefaultPHPVersion(std::string_view apt_cache_depends);

}  // namespace vestrion::agent::phpmyadmin
