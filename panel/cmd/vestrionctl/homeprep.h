// The home preparation engine: brings /home to XFS with project quotas (nothing to do, an
// fstab patch with a live remount or a reboot, or a loop-mounted XFS image) and gives the
// homes of existing accounts their projects. Every host program runs through the runner;
// the host's paths are parameters so that a scratch tree can stand in for them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::quota {
class Manager;
}  // namespace vestrion::agent::quota

namespace vestrion::vestrionctl {

// HostPaths are the host files and directories the tool reads and changes.
struct HostPaths {
  std::string Home = "/home";
  std::string Fstab = "/etc/fstab";
  std::string StateDir = "/var/lib/vestrion";  // loop image, pre-loop backup, sentinel, lock
  std::string Projects = "/etc/projects";
  std::string Projid = "/etc/projid";

  std::string DefaultImage() const { return StateDir + "/home.img"; }
  std::string PreLoopDir() const { return StateDir + "/home.pre-loop"; }
  std::string Sentinel() const { return StateDir + "/quota-bootstrap.pending"; }
  std::string LockFile() const { return StateDir + "/hostprep.lock"; }
};

inline const base::Error ErrNotSafe = base::Sentinel("hostprep: not safe to auto-fix; rerun interactively");
inline const base::Error ErrRebootRequired =
    base::Sentinel("hostprep: reboot required for XFS to apply pquota");
// ErrBusy: another run of prepare-home or tag-existing-projects holds the lock.
inline const base::Error ErrBusy = base::Sentinel("hostprep: another run is in progress");

inline constexpr uint64_t kDefaultLoopSize = 5368709120;  // 5 GiB

struct PrepareOptions {
  bool AutoSafeOnly = false;
  bool Loop = false;
  uint64_t LoopSize = kDefaultLoopSize;
  std::string LoopPath;
  bool MoveExisting = false;
};

struct PrepareResult {
  std::string Outcome;  // "noop", "fstab-edit-remounted", "needs-reboot", "loop-mounted"
  std::string Message;
};

// LimitsLookup gives the disk quota in bytes and the inode quota of the account with uid.
using LimitsLookup = std::function<base::Result<std::pair<int64_t, int64_t>>(uint32_t uid)>;

struct TagReport {
  std::vector<uint32_t> Tagged;
  std::vector<base::Error> Errors;
};

// HomePrep carries out the fixes on one host.
class HomePrep {
 public:
  HomePrep(base::Runner& runner, agent::quota::Manager& quota, HostPaths paths)
      : runner_(runner), quota_(quota), paths_(std::move(paths)) {}

  base::Result<PrepareResult> Prepare(const base::Context& ctx, const PrepareOptions& opts);
  base::Result<bool> EnsureFstabPquota() const;
  base::Result<bool> AppendLoopFstabLine(const std::string& image) const;
  base::Result<void> RemountHomePquota(const base::Context& ctx);
  base::Result<void> CreateLoopHome(const base::Context& ctx, std::string image, uint64_t size, bool migrate);
  TagReport TagExistingProjects(const base::Context& ctx, const LimitsLookup& limits);
  base::Result<void> WritePendingSentinel() const;
  base::Result<void> ClearPendingSentinel() const;
  // Lock holds the run lock until the descriptor closes; ErrBusy when another run has it.
  base::Result<base::UniqueFd> Lock() const;

  const HostPaths& paths() const { return paths_; }

 private:
  // Run runs a host program; a non-zero exit is an error "<what>: <exit> (<stderr>)".
  base::Result<void> Run(const base::Context& ctx, std::vector<std::string> argv, std::string_view what);
  base::Result<void> CheckFreeSpace(const std::string& dir, uint64_t size) const;
  base::Result<void> EnsureImage(const base::Context& ctx, const std::string& image, uint64_t size);
  base::Result<void> MigrateHome(const base::Context& ctx, const std::string& image);
  bool HomeHasContent() const;

  base::Runner& runner_;
  agent::quota::Manager& quota_;
  HostPaths paths_;
};

// PatchFstabBytes adds pquota to every XFS line for /home that lacks a project-quota option
// and reports whether a line changed.
std::pair<std::string, bool> PatchFstabBytes(std::string_view text);
// PatchFstabLine patches one line (without its line feed).
std::pair<std::string, bool> PatchFstabLine(std::string_view line);
// TokeniseStarts gives the [start, end) offsets of every run of characters other than blank
// and tab.
std::vector<std::pair<size_t, size_t>> TokeniseStarts(std::string_view line);

}  // namespace vestrion::vestrionctl
