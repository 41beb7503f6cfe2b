// PHP-FPM of hosting accounts. Every account runs PHP in one pool per PHP version, as its
// own user, on a socket of its own; all of the account's domains on that version share it.
// One master per version (vestrion-php<version>-fpm.service, which the manager writes) holds
// every account's pool, each starting its workers on demand, so that an account without visitors
// costs a pool's entry and no process, and a visitor's first request costs a fork of a master
// that is already running. Each worker is placed in its account's slice before it serves: the
// master runs with a library that, at the worker's change to the account's user, asks the
// agent to place it (fpmplace), so the account's CPU, memory and task limits hold for its PHP
// and for everything it starts, and stopping the account's PHP ends it all. Pool changes of
// a version are batched: the batch's files are written, the master's whole configuration
// tested once (a failing file is put back, its change alone fails) and the master reloaded once.
// The version's distribution master keeps the host's own pools (pool.d); an account pool found
// there, and the masters of the accounts' own that an earlier agent ran, are moved onto the
// accounts' master. Before a change the pools that can no longer run are swept: one that
// listens on the same socket, and an account pool of this agent whose user or group is gone (an
// account deletion that did not finish), which would otherwise fail every change of the version.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/conffile/batch.h"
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

// RenderPool gives the pool file's text (no override block): the pool's section, listening on
// socket_path.
std::string RenderPool(const Pool& pool, std::string_view socket_path);

// ParsePool reads back the pool that RenderPool wrote into text, in the current form or an
// earlier one, for the account uid and version of the file's path; nothing for any other text.
std::optional<Pool> ParsePool(std::string_view text, uint32_t uid, std::string_view version);

// MasterUnitName is the unit of the version's master of the accounts' pools:
// "vestrion-php<version>-fpm.service".
std::string MasterUnitName(std::string_view version);

// Placement is how the master's workers reach the agent that places them in their accounts'
// slices: the library the master runs with (an installation puts it beside the agent's program)
// and the agent's socket. Without a library no worker is placed (a manager that starts no real
// master).
struct Placement {
  std::string Library;
  std::string Socket = "/run/vestrion/fpm-place.sock";
};

// RenderMasterUnit gives the text of the version's master unit, which runs php-fpm of
// program_dir on master_config with the placement library.
std::string RenderMasterUnit(std::string_view version, std::string_view program_dir,
                             std::string_view master_config, const Placement& placement);

// RenderMasterConfig gives the master's configuration: its own settings, and every pool file
// of accounts_dir.
std::string RenderMasterConfig(std::string_view version, std::string_view accounts_dir);

// OverrideBlock returns the override block in content (start marker to end marker, without
// a trailing line feed), or empty when content holds none.
std::string_view OverrideBlock(std::string_view content);

// WithOverrideBlock places block at the end of a rendered pool text (one section), after an
// empty line, as the override settings write it; an empty block leaves the text as it is.
std::string WithOverrideBlock(std::string_view rendered, std::string_view block);

// Workers is how the manager reaches the placement of the masters' workers.
struct Workers {
  // Ready makes sure the placement answers; it is called before a master starts or reloads.
  std::function<base::Result<void>()> Ready;
  // Stop ends every process of an account's PHP of a version: its workers and all they started.
  std::function<base::Result<void>(const base::Context&, uint32_t uid, std::string_view version)> Stop;
};

struct Options {
  std::string PoolRoot = "/etc/php";
  std::string RunDir = "/run/php";
  std::string UnitDir = "/etc/systemd/system";  // where the masters' units go
  std::string ProgramDir = "/usr/sbin";         // where each version's php-fpm is
  std::string OSRelease = "/etc/os-release";    // tells whether the host runs Ubuntu
  base::Logger Logger = base::Logger::Discard();
  // How long AwaitSocket waits for a pool's socket; zero: it does not wait (a host whose
  // php-fpm is not the one this manager's reloads reach).
  std::chrono::milliseconds SocketWait{0};
  Placement Place;
  // How long a batch's first change waits for others.
  std::chrono::milliseconds BatchWindow{50};
  // The least time between two reloads of a master that a batch sends: a reload holds every
  // account's PHP of the version until the master runs again, so one account's run of changes
  // must not keep the others waiting; the changes meanwhile share the next reload.
  std::chrono::milliseconds ReloadInterval{std::chrono::seconds(2)};
  // A reload also holds that PHP while the master reads every pool again, about 2.5 ms a pool
  // on a small VPS (2.5 s at 1,000 accounts): reloads come at least this much per pool of the
  // version apart, so that they hold it about a tenth of the time at most, whoever sends the
  // changes (0: ReloadInterval alone).
  std::chrono::milliseconds ReloadPerPool{25};
};

class Manager {
 public:
  // runner runs apt, dpkg, php, php-fpm and the reloads and starts of systemctl (with LC_ALL=C
  // in production); systemd reloads systemd and enables, stops and disables the masters;
  // workers is the placement of the masters' workers (none: nothing is asked of it, and a
  // pool's going ends no more than its workers).
  Manager(base::Runner& runner, systemd::Manager& systemd, Options opts = {}, Workers workers = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& PoolRoot() const { return opts_.PoolRoot; }
  const std::string& RunDir() const { return opts_.RunDir; }
  // PoolPath is the account's pool of version, which the version's master includes.
  std::string PoolPath(uint32_t uid, std::string_view version) const;
  // SharedPoolPath is where the version's distribution master had the account's pool.
  std::string SharedPoolPath(uint32_t uid, std::string_view version) const;
  std::string SocketPath(uint32_t uid, std::string_view version) const;
  std::string MasterUnitPath(std::string_view version) const;
  std::string MasterConfigPath(std::string_view version) const;
  // The earlier form's unit templates, one master and one socket unit per account.
  std::string UnitPath(std::string_view version) const;
  std::string SocketUnitPath(std::string_view version) const;
  std::string SocketOwnerPath(uint32_t uid, std::string_view version) const;
  // HasPool tells whether the account has a pool of version on the accounts' master.
  bool HasPool(uint32_t uid, std::string_view version) const;

  // AwaitSocket waits until the pool's socket is there: the master makes it only once it has
  // read every pool again after a reload, and the site's first PHP request needs it.
  base::Result<void> AwaitSocket(uint32_t uid, std::string_view version) const;
  // AwaitSocketGone waits, as long as AwaitSocket, until the distribution master has let go of
  // the pool's socket: its reload runs on after systemctl returns.
  void AwaitSocketGone(uint32_t uid, std::string_view version) const;
  // Apply renders the pool and puts it in place through the version's batch: written only
  // when it differs, tested with the master's whole configuration, put back on a failed test,
  // and the master reloaded (started when it does not run). The account's pool on the
  // distribution master, or a master of its own of the earlier form, goes first, so that the
  // socket is free for the accounts' master.
  base::Result<void> Apply(const base::Context& ctx, const Pool& pool);
  // ApplyAll applies pools together: one test and one reload per version. The results follow
  // the pools' order.
  std::vector<base::Result<void>> ApplyAll(const base::Context& ctx, const std::vector<Pool>& pools);
  // Remove deletes the account's pool file of the version (a missing one included), reloads the
  // master (stops it after its last pool), and ends whatever the account's PHP started. An
  // account pool on the distribution master is removed as before: swept, tested and reloaded;
  // a failed test leaves the file removed and sends no reload, and for a version that is not
  // installed the file's removal is all there is.
  base::Result<void> Remove(const base::Context& ctx, uint32_t uid, std::string_view version);
  // RemoveAllPools removes every existing pool of the account; all are tried, the
  // failures are joined one per line.
  base::Result<void> RemoveAllPools(const base::Context& ctx, uint32_t uid);
  // ListPoolVersions gives the versions for which the account has a pool file, on the accounts'
  // master or the distribution's.
  std::vector<std::string> ListPoolVersions(uint32_t uid) const;
  // MoveSharedPools puts every account pool that the distribution masters still run onto the
  // accounts' master, a version at a time: one test and reload of each master. A version whose
  // distribution master fails its test without them keeps them. What could not be moved stays
  // where it was and is logged.
  void MoveSharedPools(const base::Context& ctx);
  // RetireAccountMasters stops and disables the masters of the accounts' own and their socket
  // units that an earlier agent ran, and removes their units; their pools are then of an
  // earlier form (OutdatedPools), and the accounts' master serves them once they are applied.
  void RetireAccountMasters(const base::Context& ctx);
  // EnsureMasters starts the master of every installed version that has pools and does not run,
  // and restarts one whose unit it wrote anew.
  void EnsureMasters(const base::Context& ctx);
  // OutdatedPools reads back the accounts' pools whose files RenderPool would now write
  // otherwise (those of an earlier form), of the versions installed. A file that is not an
  // account pool of this agent is left out.
  std::vector<Pool> OutdatedPools(const base::Context& ctx);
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
  // the account's lock of pool changes, so a re-render never interleaves with it. A changed
  // file is tested, put back when the test fails, and only then the master reloaded. nullopt
  // when the account has no pool file of the version (nothing is written); else whether it
  // changed.
  base::Result<std::optional<bool>> EditPool(const base::Context& ctx, uint32_t uid, std::string_view version,
                                             const std::function<std::string(std::string_view)>& edit);

  // TestConfig checks the version's distribution FPM configuration with its pools.
  base::Result<void> TestConfig(const base::Context& ctx, std::string_view version);
  // TestMaster checks the configuration of the accounts' master of version with every pool.
  base::Result<void> TestMaster(const base::Context& ctx, std::string_view version);
  // TestPool checks the account's pool of version on its own.
  base::Result<void> TestPool(const base::Context& ctx, uint32_t uid, std::string_view version);

 private:
  // SweepStalePools removes the pool files in dir (but own) that listen on socket, and the
  // account pools of users that are gone; it gives the paths removed.
  base::Result<std::vector<std::string>> SweepStalePools(const std::string& dir, const std::string& own,
                                                         const std::string& socket);
  void SweepAccountPools(uint32_t uid, std::string_view version);
  // FreeSharedSocket sweeps the distribution master's pools of whatever listens on the
  // account's socket (its own pool there among them), then tests and reloads that master.
  base::Result<void> FreeSharedSocket(const base::Context& ctx, uint32_t uid, std::string_view version);
  base::Result<void> RemoveShared(const base::Context& ctx, uint32_t uid, std::string_view version);
  // Prepare makes the socket of the account's pool of version free for the accounts' master.
  base::Result<void> Prepare(const base::Context& ctx, uint32_t uid, std::string_view version);
  // RenderFor gives the text the account's pool file is to hold, carrying its override block.
  std::string RenderFor(const Pool& pool) const;
  // StopAccountMaster stops and disables an earlier agent's master of the account's own and
  // its socket unit.
  base::Result<void> StopAccountMaster(const base::Context& ctx, uint32_t uid, std::string_view version);
  // EnsureMasterFiles writes the version's master unit and configuration when they differ
  // (reloading systemd then); it tells whether the unit changed.
  base::Result<bool> EnsureMasterFiles(const base::Context& ctx, std::string_view version);
  // ReloadMaster brings the version's master to its pool files: reloaded when it runs
  // (restarted when its unit changed), started when it does not, stopped without pools.
  base::Result<void> ReloadMaster(const base::Context& ctx, std::string_view version);
  bool HasPools(std::string_view version) const { return PoolCount(version) > 0; }
  int PoolCount(std::string_view version) const;
  // PacedReload waits out the reload interval, or the time per pool when that is longer,
  // since the version's last paced reload, then reloads its master.
  base::Result<void> PacedReload(std::string_view version);
  // ApplyRendered commits texts, rendered by RenderFor, as the pools' files, one batch per
  // version; the caller holds every pool lock.
  std::vector<base::Result<void>> ApplyRendered(const base::Context& ctx, const std::vector<Pool>& pools,
                                                std::vector<std::string> texts);
  conffile::Batch& BatchOf(std::string_view version);
  std::mutex& PoolLock(uint32_t uid) { return pool_locks_[uid % pool_locks_.size()]; }
  base::Result<void> EnsurePackageSource(const base::Context& ctx, std::string_view version);
  base::Result<void> Reload(const base::Context& ctx, std::string_view version);
  base::Result<void> Systemctl(const base::Context& ctx, std::string_view verb, const std::string& unit);
  base::Result<void> RunTest(const base::Context& ctx, std::string_view version, const std::string& conf);
  bool OnUbuntu() const;
  // Forget drops the kept answer of IsInstalled for version.
  void Forget(std::string_view version);

  base::Runner& runner_;
  systemd::Manager& systemd_;
  Options opts_;
  Workers workers_;
  // One lock per share of the accounts, held from reading a pool file to its change's result:
  // a re-render and an edit of the same pool never interleave, while changes of different
  // accounts meet in one batch.
  std::array<std::mutex, 64> pool_locks_;
  // Held by the sweeps and by the distribution masters' changes, which touch other pools' files.
  std::mutex shared_mu_;
  std::mutex master_mu_;  // one reload, start or stop of a master at a time
  std::mutex installed_mu_;
  std::map<std::string, bool, std::less<>> installed_;  // version: whether its FPM is installed
  std::mutex paced_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> reloaded_at_;  // by version
  // The versions whose master unit changed while it ran: the next reload restarts it instead.
  std::map<std::string, bool, std::less<>> unit_changed_;
  // One batch per supported version, last: their workers use the members above.
  std::map<std::string, std::unique_ptr<conffile::Batch>, std::less<>> batches_;
};

}  // namespace vestrion::agent::phpfpm
