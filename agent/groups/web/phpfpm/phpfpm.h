// PHP-FPM of hosting accounts. Every account runs PHP in one pool per PHP version, as its
// own user, on a socket of its own; all of the account's domains on that version share it.
// A pool change is written only when its text differs, tested with the version's php-fpm
// and rolled back when the test fails, so that one bad pool never stops the version's
// service for every account; only then is the service reloaded. The test covers every pool
// of the version, so before it the pools that can no longer run are swept: one that listens
// on the same socket, and an account pool of this agent whose user or group is gone (an
// account deletion that did not finish), which would otherwise fail every other account's
// change and end the master on a reload.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::phpfpm {

// SupportedVersions are the PHP versions served, oldest first; loops follow this order.
std::span<const std::string_view> SupportedVersions();

// ValidateVersion is the empty error for a supported version.
base::Error ValidateVersion(std::string_view version);

// ErrNotInstalled marks a version that is not installed and could not be installed either:
// nothing of it runs on the host until an administrator installs its packages.
inline const base::Error ErrNotInstalled = base::Sentinel("phpfpm: PHP version not installed");

// kBaseModules are enabled for every SAPI when a version is installed, so every pool loads them.
inline constexpr std::array<std::string_view, 9> kBaseModules = {
    "mysqli", "mysqlnd", "pdo_mysql", "mbstring", "curl", "gd", "xml", "zip", "opcache"};

// The php.ini override block that the account's settings keep inside its pool files. A pool
// re-render carries it over, at the end of the pool's section.
inline constexpr std::string_view kOverridesStart =
    "; ---- vestrion-overrides-start (do not edit; managed by panel) ----";
inline constexpr std::string_view kOverridesEnd = "; ---- vestrion-overrides-end ----";

// Pool is what one account's pool for one version is rendered from.
struct Pool {
  uint32_t UID = 0;
  std::string Username;
  std::string Version;
  int64_t MaxChildren = 0;              // 0: three
  int64_t WarmWorkers = 0;              // 0 or below: processes start on demand
  std::vector<std::string> Extensions;  // shared objects the pool loads, in order
};

// The directory in the account's home (kPHPDirsMode, the account's) that holds the pool's
// temporary files, uploads and sessions, each in a directory of its own and the same mode.
inline constexpr std::string_view kPHPDirsName = ".php";
inline constexpr uint32_t kPHPDirsMode = 0700;

struct PHPDirs {
  std::string Temp;
  std::string Uploads;
  std::string Sessions;
};

// PHPDirsOf gives the pool's directories below the account's home.
PHPDirs PHPDirsOf(std::string_view home);

// RenderPool gives the pool file's text (no override block).
std::string RenderPool(const Pool& pool, std::string_view socket_path);

// OverrideBlock returns the override block in content (start marker to end marker, without
// a trailing line feed), or empty when content holds none.
std::string_view OverrideBlock(std::string_view content);

// WithOverrideBlock places block at the end of a rendered pool text (one section), after an
// empty line, as the override settings write it; an empty block leaves the text as it is.
std::string WithOverrideBlock(std::string_view rendered, std::string_view block);

struct Options {
  std::string PoolRoot = "/etc/php";
  std::string RunDir = "/run/php";
  std::string OSRelease = "/etc/os-release";  // tells whether the host runs Ubuntu
  base::Logger Logger = base::Logger::Discard();
  // How long AwaitSocket waits for a pool's socket; zero: it does not wait (a host whose
  // php-fpm is not the one this manager's reloads reach).
  std::chrono::milliseconds SocketWait{0};
};

class Manager {
 public:
  // runner runs apt, dpkg, php, php-fpm and systemctl (with LC_ALL=C in production).
  explicit Manager(base::Runner& runner, Options opts = {});

  const std::string& PoolRoot() const { return opts_.PoolRoot; }
  const std::string& RunDir() const { return opts_.RunDir; }
  std::string PoolPath(uint32_t uid, std::string_view version) const;
  std::string SocketPath(uint32_t uid, std::string_view version) const;

  // AwaitSocket waits until the pool's socket is there: the master makes it only once it has
  // read every pool again after a reload, and the site's first PHP request needs it.
  base::Result<void> AwaitSocket(uint32_t uid, std::string_view version) const;
  // Apply renders the pool and puts it in place: written only when it differs, tested,
  // rolled back on a failed test, and reloaded after a real change.
  base::Result<void> Apply(const base::Context& ctx, const Pool& pool);
  // Remove deletes the pool file of the version (a missing one included), sweeps, tests and
  // reloads; a failed test leaves the file removed and sends no reload. For a version that is
  // not installed, the file's removal is all there is: no service of it runs.
  base::Result<void> Remove(const base::Context& ctx, uint32_t uid, std::string_view version);
  // RemoveAllPools removes every existing pool of the account; all are tried, the
  // failures are joined one per line.
  base::Result<void> RemoveAllPools(const base::Context& ctx, uint32_t uid);
  // ListPoolVersions gives the versions for which the account has a pool file.
  std::vector<std::string> ListPoolVersions(uint32_t uid) const;

  // IsInstalled asks the package database once per version; the answer is kept until this
  // manager's own installation of the version runs.
  base::Result<bool> IsInstalled(const base::Context& ctx, std::string_view version);
  // InstalledVersions are the supported versions whose FPM package is installed, oldest first.
  std::vector<std::string> InstalledVersions(const base::Context& ctx);
  // EnsureInstalled installs a missing version; a failure to do so matches ErrNotInstalled.
  base::Result<void> EnsureInstalled(const base::Context& ctx, std::string_view version);
  // Install installs and enables the version's base packages within 240 seconds.
  base::Result<void> Install(const base::Context& ctx, std::string_view version);
  // VerifyExtensionLoaded checks that the version's "cli" or "fpm" program lists extension.
  base::Result<void> VerifyExtensionLoaded(const base::Context& ctx, std::string_view version,
                                           std::string_view sapi, std::string_view extension);

  // EditPool rewrites the account's existing pool file of version to edit(old content), under
  // the lock of every pool change, so a re-render never interleaves with it. A changed file is
  // tested, put back when the test fails, and only then the version reloaded. nullopt when the
  // account has no pool file of the version (nothing is written); else whether it changed.
  base::Result<std::optional<bool>> EditPool(const base::Context& ctx, uint32_t uid, std::string_view version,
                                             const std::function<std::string(std::string_view)>& edit);

  // TestConfig checks the version's whole FPM configuration with its pools.
  base::Result<void> TestConfig(const base::Context& ctx, std::string_view version);

 private:
  base::Result<void> SweepStalePools(const std::string& dir, const std::string& own,
                                     const std::string& socket);
  base::Result<void> EnsurePackageSource(const base::Context& ctx, std::string_view version);
  base::Result<void> Reload(const base::Context& ctx, std::string_view version);
  bool OnUbuntu() const;
  // Forget drops the kept answer of IsInstalled for version.
  void Forget(std::string_view version);

  base::Runner& runner_;
  Options opts_;
  // Held across sweep, write, test, rollback and reload of one pool change: a reload must never
  // meet another change's pool between its write and its test, which a master would exit on.
  std::mutex mu_;
  std::mutex installed_mu_;
  std::map<std::string, bool, std::less<>> installed_;  // version: whether its FPM is installed
};

}  // namespace vestrion::agent::phpfpm
