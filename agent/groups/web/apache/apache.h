// Apache backend vhosts: one file per domain in the sites directory (the normal and the
// suspended vhost share it), rendered whole, written only when it differs, checked with
// "apachectl configtest", put back when the check fails, then reloaded gracefully: on a host
// whose server the manager reaches directly (HostServer) by signalling the parent, since
// "apachectl graceful" would test the whole configuration again. The test always comes first:
// a parent that reads a broken configuration on a graceful restart stops.
//
//   apache::Manager backend(runner, {.SitesDir = apache::kSitesDir, .LogDir = apache::kLogDir});
//   auto r = backend.Apply(ctx, {.Domain = d, .Username = "u20001", .DocumentRoot = root, ...});
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::conffile {
class Batch;
struct Change;
}  // namespace vestrion::agent::conffile

namespace vestrion::agent::apache {

inline constexpr std::string_view kSitesDir = "/etc/apache2/sites-enabled";
inline constexpr std::string_view kModsDir = "/etc/apache2/mods-enabled";
// The modules of Apache's own pages (status and information), which answer "local" requests:
// every request comes from nginx on the loopback address, so they would show every tenant's
// requests and the server's configuration to anyone.
inline constexpr std::array<std::string_view, 2> kServerPageModules = {"status", "info"};
inline constexpr std::string_view kLogDir = "/var/log/apache2/users";
// An account's log directory below kLogDir: root's, with the account's group.
inline constexpr mode_t kLogDirMode = 0750;
// The system's site pages; the suspended vhost serves this directory.
inline constexpr std::string_view kSitePagesDir = "/etc/vestrion/site-pages";
// The one address every backend vhost listens on; nginx forwards every site's requests here.
// A port below 1024, which only root binds: on an unprivileged one (8080 before) an account's
// process could take it while Apache restarts and receive every site's traffic.
inline constexpr std::string_view kListen = "127.0.0.1:880";
// Where earlier installs had Apache listen; the host's web set-up and the agent's start move
// Apache and the vhosts off it.
inline constexpr std::string_view kFormerListen = "127.0.0.1:8080";
// The files of the host's web set-up that name Apache's address: its Listen line, and the
// catch-all vhost that answers every name no site claims.
inline constexpr std::string_view kPortsFile = "/etc/apache2/ports.conf";
inline constexpr std::string_view kHostConfFile = "/etc/apache2/conf-available/vestrion.conf";
// Below this path a vhost serves Config::ProbeDir: the sign, asked through nginx, that Apache
// serves the site from its own vhost rather than from the catch-all or an earlier generation.
inline constexpr std::string_view kProbePath = "/.well-known/vestrion-probe/";

// Vhost describes one domain's backend vhost.
struct Vhost {
  std::string Domain;
  std::vector<std::string> Aliases;
  uint32_t UID = 0;  // the account the site is served as; its gid is the same number
  std::string Username;
  std::string DocumentRoot;
  std::string PoolSocket;  // the account's PHP-FPM socket for the domain's version
  std::string PHPVersion;  // not in the text
  friend bool operator==(const Vhost&, const Vhost&) = default;
};

// Suspended describes the vhost that answers every request of a domain with 503.
struct Suspended {
  std::string Domain;
  std::vector<std::string> Aliases;
  std::string Username;  // selects the account's log directory
  uint32_t UID = 0;      // the group of that directory
};

inline constexpr std::string_view kPidFile = "/run/apache2/apache2.pid";

struct Config {
  std::string SitesDir = std::string(kSitesDir);
  std::string ModsDir = std::string(kModsDir);  // where a module is enabled by its "<name>.load"
  std::string LogDir = std::string(kLogDir);
  // How long a change waits for others to share its test and reload.
  std::chrono::milliseconds BatchWindow{50};
  // PidFile names the parent to signal (SIGUSR1, a graceful restart); empty: "apachectl
  // graceful". ReloadWait bounds the wait for its new children.
  std::string PidFile;
  std::chrono::milliseconds ReloadWait{30000};
  // ProbeDir, when set, is served below kProbePath by every site vhost (not the suspended one).
  std::string ProbeDir;
  // PortsFile and HostConfFile are the host's kPortsFile and kHostConfFile; empty: the agent
  // leaves Apache's address as it finds it.
  std::string PortsFile;
  std::string HostConfFile;
};

// HostServer gives config with the host's running Apache filled in.
Config HostServer(Config config);

// Render and RenderSuspended give the vhost texts; log_dir is the account's log directory.
// A document root with a control character cannot be written into the configuration and
// fails, as does uid 0. The site is served as its account (mpm-itk), which reads only its own
// .htaccess files, and no request hands PHP ini settings to the pool.
// probe_dir, when set, is served below kProbePath.
base::Result<std::string> Render(const Vhost& vhost, std::string_view log_dir,
                                 std::string_view probe_dir = {});
std::string RenderSuspended(const Suspended& vhost, std::string_view log_dir);

// QuotePath gives path as one double-quoted configuration word: backslashes and double
// quotes escaped, so that blanks, quotes and ">" stay part of the path.
std::string QuotePath(std::string_view path);

// ParseVhost reads back the site vhost that Render wrote into text, in the current form or an
// earlier one; nothing for any other text, a suspended vhost among them. A form without
// AssignUserID gives the uid (and the PHP version) of its pool socket's name.
std::optional<Vhost> ParseVhost(std::string_view text);

class Manager {
 public:
  // runner runs apachectl (with LC_ALL=C in production) and must outlive the manager.
  Manager(base::Runner& runner, Config config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Apply checks the aliases, makes the account's log directory, renders and writes the
  // domain's vhost and, when the file changed, tests (restoring the previous file on
  // failure) and reloads. Changes that arrive together share one test and one reload (see
  // conffile::Batch); a change that fails the test is put back and fails alone.
  base::Result<void> Apply(const base::Context& ctx, const Vhost& vhost);
  // ApplyAll applies the vhosts as one batch and gives their results in order.
  std::vector<base::Result<void>> ApplyAll(const base::Context& ctx, const std::vector<Vhost>& vhosts);
  // OutdatedVhosts reads back the site vhosts of SitesDir whose files Render would now write
  // otherwise: those of an earlier form. A file that is not a site vhost of this agent, or
  // not named after its domain, is left out.
  std::vector<Vhost> OutdatedVhosts() const;
  // ApplySuspended does the same with the suspended vhost.
  base::Result<void> ApplySuspended(const base::Context& ctx, const Suspended& vhost);
  // ApplySuspendedAll applies the suspended vhosts as one batch and gives their results in order.
  std::vector<base::Result<void>> ApplySuspendedAll(const base::Context& ctx,
                                                    const std::vector<Suspended>& vhosts);
  // Remove deletes the domain's vhost (a missing one is fine) and reloads, without a test.
  base::Result<void> Remove(const base::Context& ctx, std::string_view domain);

  // TestConfig runs "apachectl configtest"; Reload restarts gracefully (see Config::PidFile),
  // outside the batch of changes.
  base::Result<void> TestConfig(const base::Context& ctx);
  base::Result<void> Reload(const base::Context& ctx);
  // Running reports whether the parent is running; without a pid file, whether the test passes.
  bool Running(const base::Context& ctx);
  // TurnOffServerPages disables each module of kServerPageModules that is enabled ("a2dismod")
  // and, when one was, tests the configuration and reloads a running server; it reports
  // whether it disabled any. The agent does this at every start, so that a host set up before,
  // or one whose administrator enabled them again, does not keep them.
  base::Result<bool> TurnOffServerPages(const base::Context& ctx);

  // EnsureSitePagesDir makes the site-pages directory (0755, with parents).
  static base::Result<void> EnsureSitePagesDir();
  // WriteSitePagesFile writes a site page (0644) when its content differs; it makes the
  // parent directory first and reports whether it wrote.
  static base::Result<bool> WriteSitePagesFile(const std::string& path, std::string_view content);

  // VhostPath is SitesDir/<domain>.conf; UserLogDir is LogDir/<username>.
  std::string VhostPath(std::string_view domain) const;
  std::string UserLogDir(std::string_view username) const;
  const std::string& SitesDir() const { return config_.SitesDir; }
  const std::string& LogDir() const { return config_.LogDir; }
  const std::string& ProbeDir() const { return config_.ProbeDir; }
  const std::string& PortsFile() const { return config_.PortsFile; }
  const std::string& HostConfFile() const { return config_.HostConfFile; }

 private:
  // Change is the batch's change that writes text to the domain's vhost; what names the text
  // in the two failure texts.
  conffile::Change VhostChange(std::string_view domain, std::string text, std::string_view what) const;
  // SiteChange and SuspendedChange check and prepare the vhost's change.
  base::Result<conffile::Change> SiteChange(const Vhost& vhost) const;
  base::Result<conffile::Change> SuspendedChange(const Suspended& vhost) const;
  // CommitAll commits the changes change_of makes of items as one batch; an item without a
  // change gets its error.
  template <typename Item, typename ChangeOf>
  std::vector<base::Result<void>> CommitAll(const std::vector<Item>& items, ChangeOf change_of);

  base::Runner& runner_;
  const Config config_;
  std::unique_ptr<conffile::Batch> batch_;  // writes, tests, puts back and reloads the vhosts
};

}  // namespace vestrion::agent::apache
