// PHP-FPM of hosting accounts. Every account runs PHP in one pool per PHP version, as its
// own user, on a socket of its own; all of the account's domains on that version share it.
// Each pool has a master of its own: an instance of the version's unit template, which the
// manager writes, in the account's user slice, so that the account's CPU, memory and task
// limits hold for its PHP workers and for every program they start, and stopping the pool ends
// them all. The pool's socket is a socket unit of its own, held by systemd: the master starts on
// the socket's first connection and inherits it, and a master that has had no workers for a
// while is stopped (StopIdleMasters), so an account without visitors costs no process. The
// pool's file is that master's whole configuration; a change is written only when
// its text differs, tested with the version's php-fpm and rolled back when the test fails, and
// only then is the master reloaded. The version's shared master keeps the host's own pools
// (pool.d); an account pool found there, from before pools had masters of their own, is moved
// onto its own master. Before a change the pools that can no longer run are swept: one that
// listens on the same socket, and an account pool of this agent whose user or group is gone (an
// account deletion that did not finish), which would otherwise fail its master on every start,
// or, in pool.d, every other pool's change.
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

#include "agent/host/systemd/systemd.h"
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
  friend bool operator==(const Pool&, const Pool&) = default;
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

// RenderPool gives the pool file's text (no override block): the master's own settings, then
// the pool's section. The pool listens on ListenKey(socket_path), which its master finds
// among the sockets it inherits.
std::string RenderPool(const Pool& pool, std::string_view socket_path);

// ListenKey is the address a pool's master is told to listen on: the socket unit's socket,
// which it inherits, under a name of its own. php-fpm removes the path it listens on when it
// exits; under another name the socket unit's path stays for the next connection.
std::string ListenKey(std::string_view socket_path);

// ParsePool reads back the pool that RenderPool wrote into text, in the current form or an
// earlier one, for the account uid and version of the file's path; nothing for any other text.
std::optional<Pool> ParsePool(std::string_view text, uint32_t uid, std::string_view version);

// WithMaster gives an account pool's text from the version's shared master (pool.d) with the
// settings of a master of its own put before its section.
std::string WithMaster(std::string_view shared_pool, uint32_t uid, std::string_view version);

// UnitName is the unit of the account's master for version: "vestrion-php<version>-fpm@<uid>.service".
std::string UnitName(uint32_t uid, std::string_view version);

// SocketUnitName is the unit of the account's socket of version:
// "vestrion-php<version>-fpm@<uid>.socket".
std::string SocketUnitName(uint32_t uid, std::string_view version);

// RenderUnit gives the text of the version's unit template, whose instance (the account's uid)
// runs the master of config_dir/u<uid>.conf in the account's slice, on the socket of its socket
// unit in run_dir.
std::string RenderUnit(std::string_view version, std::string_view program_dir, std::string_view config_dir,
                       std::string_view run_dir);

// RenderSocketUnit gives the text of the version's socket unit template, whose instance holds
// the account's socket in run_dir and starts the account's master on its first connection.
std::string RenderSocketUnit(std::string_view version, std::string_view run_dir);

// RenderSocketOwner gives the drop-in of an account's socket unit that gives the socket the
// owner, group and mode its pool sets (the account's own, 0600: only the account's own Apache
// may open it).
std::string RenderSocketOwner(std::string_view owner, std::string_view group, std::string_view mode);

// OverrideBlock returns the override block in content (start marker to end marker, without
// a trailing line feed), or empty when content holds none.
std::string_view OverrideBlock(std::string_view content);

// WithOverrideBlock places block at the end of a rendered pool text (one section), after an
// empty line, as the override settings write it; an empty block leaves the text as it is.
std::string WithOverrideBlock(std::string_view rendered, std::string_view block);

struct Options {
  std::string PoolRoot = "/etc/php";
  std::string RunDir = "/run/php";
  std::string UnitDir = "/etc/systemd/system";  // where the masters' unit templates go
  std::string ProgramDir = "/usr/sbin";         // where each version's php-fpm is
  std::string OSRelease = "/etc/os-release";    // tells whether the host runs Ubuntu
  base::Logger Logger = base::Logger::Discard();
  // How long AwaitSocket waits for a pool's socket; zero: it does not wait (a host whose
  // php-fpm is not the one this manager's reloads reach).
  std::chrono::milliseconds SocketWait{0};
  // How long an account's master runs without a worker before StopIdleMasters stops it; zero:
  // masters are never stopped for being idle.
  std::chrono::seconds IdleStop{std::chrono::minutes(10)};
  std::string ProcRoot = "/proc";  // where the masters and their workers are found
  uint32_t MasterUID = 0;          // the user the masters run as
};

class Manager {
 public:
  // runner runs apt, dpkg, php, php-fpm and the reloads and starts of systemctl (with LC_ALL=C
  // in production); systemd reloads systemd and enables, stops and disables the masters.
  Manager(base::Runner& runner, systemd::Manager& systemd, Options opts = {});

  const std::string& PoolRoot() const { return opts_.PoolRoot; }
  const std::string& RunDir() const { return opts_.RunDir; }
  // PoolPath is the account's pool of version, its master's configuration.
  std::string PoolPath(uint32_t uid, std::string_view version) const;
  // SharedPoolPath is where the version's shared master had the account's pool.
  std::string SharedPoolPath(uint32_t uid, std::string_view version) const;
  std::string SocketPath(uint32_t uid, std::string_view version) const;
  std::string UnitPath(std::string_view version) const;
  std::string SocketUnitPath(std::string_view version) const;
  // SocketOwnerPath is the drop-in of the account's socket unit that names its owner.
  std::string SocketOwnerPath(uint32_t uid, std::string_view version) const;

  // AwaitSocket waits until the pool's socket is there: the master makes it only once it has
  // read every pool again after a reload, and the site's first PHP request needs it.
  base::Result<void> AwaitSocket(uint32_t uid, std::string_view version) const;
  // AwaitSocketGone waits, as long as AwaitSocket, until the shared master has let go of the
  // pool's socket: its reload runs on after systemctl returns, and a master of the account's
  // own started before that finds the socket taken.
  void AwaitSocketGone(uint32_t uid, std::string_view version) const;
  // Apply renders the pool and puts it in place: written only when it differs, tested,
  // rolled back on a failed test, and its running master reloaded after a real change
  // (stopped when the address it listens on changed, which a reload keeps: the next request
  // starts it). The pool's socket unit is enabled, and started when it does not run; a master
  // of the earlier form, which made its socket itself, is stopped and disabled first. The
  // account's pool on the shared master, if any, goes before that, so that the socket is free
  // for its own.
  base::Result<void> Apply(const base::Context& ctx, const Pool& pool);
  // Remove stops and disables the account's master and socket of the version, which ends
  // whatever its PHP started, and deletes its pool file (a missing one included). An account pool on the
  // shared master is removed as before pools had masters of their own: swept, tested and reloaded; a failed
  // test leaves the file removed and sends no reload, and for a version that is not installed the file's
  // removal is all there is.
  base::Result<void> Remove(const base::Context& ctx, uint32_t uid, std::string_view version);
  // RemoveAllPools removes every existing pool of the account; all are tried, the
  // failures are joined one per line.
  base::Result<void> RemoveAllPools(const base::Context& ctx, uint32_t uid);
  // ListPoolVersions gives the versions for which the account has a pool file, its own
  // master's or the shared one's.
  std::vector<std::string> ListPoolVersions(uint32_t uid) const;
  // MoveSharedPools puts every account pool that the shared masters still run onto a master of
  // its own, a version at a time: one test and reload of the shared master, one start of the
  // new masters. A version whose shared master fails its test without them keeps them. What
  // could not be moved stays where it was and is logged.
  void MoveSharedPools(const base::Context& ctx);
  // OutdatedPools reads back the pools of the accounts' own masters whose files RenderPool
  // would now write otherwise (those of an earlier form), of the versions installed, by
  // version and uid. A file that is not an account pool of this agent is left out.
  std::vector<Pool> OutdatedPools(const base::Context& ctx);

  // StopIdleMasters stops the accounts' masters of this manager's pools that have had no
  // worker since IdleStop before now (never their sockets: the next request starts them
  // again). A master is idle from the first call that sees it without workers; the caller
  // calls it periodically, more often than IdleStop.
  void StopIdleMasters(const base::Context& ctx, std::chrono::steady_clock::time_point now);
  const Options& Settings() const { return opts_; }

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
  // tested, put back when the test fails, and only then its master reloaded. nullopt when the
  // account has no pool file of the version (nothing is written); else whether it changed.
  base::Result<std::optional<bool>> EditPool(const base::Context& ctx, uint32_t uid, std::string_view version,
                                             const std::function<std::string(std::string_view)>& edit);

  // TestConfig checks the version's shared FPM configuration with its pools.
  base::Result<void> TestConfig(const base::Context& ctx, std::string_view version);
  // TestPool checks the configuration of the account's master of version.
  base::Result<void> TestPool(const base::Context& ctx, uint32_t uid, std::string_view version);

 private:
  // SweepStalePools removes the pool files in dir (but own) that listen on socket, and the
  // account pools of users that are gone; it gives the paths removed.
  base::Result<std::vector<std::string>> SweepStalePools(const std::string& dir, const std::string& own,
                                                         const std::string& socket);
  // SweepAccountPools sweeps the directory of the accounts' own masters and stops and disables
  // the masters of the pools it removed.
  void SweepAccountPools(const base::Context& ctx, uint32_t uid, std::string_view version);
  // FreeSharedSocket sweeps the shared master's pools of whatever listens on the account's
  // socket (its own pool there among them), then tests and reloads that master.
  base::Result<void> FreeSharedSocket(const base::Context& ctx, uint32_t uid, std::string_view version);
  // RemoveShared removes the account's pool from the shared master.
  base::Result<void> RemoveShared(const base::Context& ctx, uint32_t uid, std::string_view version);
  // EnsureUnit writes the version's unit templates when they differ, and reloads systemd then.
  base::Result<void> EnsureUnit(const base::Context& ctx, std::string_view version);
  // EnsureSocketOwner writes the drop-in that gives the account's socket its owner, group and
  // mode, and reloads systemd when it changed.
  base::Result<void> EnsureSocketOwner(const base::Context& ctx, uint32_t uid, std::string_view version,
                                       std::string_view drop_in);
  // State is what systemd had of the account's units before a change.
  struct State {
    bool SocketEnabled = false;
    bool SocketActive = false;
    bool Running = false;  // the master
  };
  State StateOf(const base::Context& ctx, uint32_t uid, std::string_view version);
  // StartSocket enables and starts the account's socket unit; a master of the earlier form
  // (no socket unit) is stopped and disabled first, and a socket whose owner changed is made
  // anew.
  base::Result<void> StartSocket(const base::Context& ctx, uint32_t uid, std::string_view version,
                                 const State& before, bool owner_changed);
  base::Result<void> StopMaster(const base::Context& ctx, uint32_t uid, std::string_view version);
  base::Result<void> MoveShared(const base::Context& ctx, std::string_view version);
  base::Result<void> EnsurePackageSource(const base::Context& ctx, std::string_view version);
  base::Result<void> Reload(const base::Context& ctx, std::string_view version);
  // ReloadPool reloads the account's master when it runs; one that does not reads its pool
  // when its socket starts it.
  base::Result<void> ReloadPool(const base::Context& ctx, uint32_t uid, std::string_view version);
  base::Result<void> Systemctl(const base::Context& ctx, std::string_view verb, const std::string& unit);
  base::Result<void> RunTest(const base::Context& ctx, std::string_view version, const std::string& conf);
  bool OnUbuntu() const;
  // Forget drops the kept answer of IsInstalled for version.
  void Forget(std::string_view version);

  base::Runner& runner_;
  systemd::Manager& systemd_;
  Options opts_;
  // Held across sweep, write, test, rollback and reload of one pool change: a reload of the
  // shared master must never meet another change's pool between its write and its test, which
  // the master would exit on, and a master is never started and stopped at once.
  std::mutex mu_;
  std::mutex installed_mu_;
  std::map<std::string, bool, std::less<>> installed_;  // version: whether its FPM is installed
  std::mutex idle_mu_;
  // The masters seen without workers, by unit, since when.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> idle_since_;
};

}  // namespace vestrion::agent::phpfpm
