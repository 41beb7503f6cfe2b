/*
 * Moves a PHP-FPM worker into the cgroup scope of its account and PHP version, or ends that scope,
 * either by asking systemd through busctl or by writing to a cgroup v2 hierarchy directly. Both
 * ways build the slice and scope names from uid and version alike. After a move both read the
 * worker's cgroup from proc and report success when it shows the wanted place; a CgroupPlacer with
 * an empty root skips the work and succeeds. Placing and stopping exclude each other through
 * locks, one per scope for systemd and one for the whole CgroupPlacer.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agent/host/fpmplace/fpmplace.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::fpmplace {
namespace {

// StartTransientUnit answers before its job has run: the move of the pid may come a moment later.
constexpr auto kVerifyWithin = std::chrono::seconds(2);
// Within 2 s this gives about 100 looks.
constexpr auto kVerifyStep = std::chrono::milliseconds(20);
// A stop kills and looks again this many times before it gives up on an emptying scope.
constexpr int kStopRounds = 250;
// 250 rounds of 20 ms let a stop take about 5 s.
constexpr auto kStopStep = std::chrono::milliseconds(20);

// CgroupLine is pid's place in the cgroup v2 hierarchy (after "0::"), as the kernel shows it.
base::Result<std::string> CgroupLine(const std::string& proc, pid_t pid) {
  // A host that also mounts v1 hierarchies lists them in the same file, on lines such as
  // "4:memory:/x", so the v2 line has to be searched for. "0::/a/b" gives "/a/b".
  auto text = base::ReadFile(base::Format("%s/%d/cgroup", proc, pid));
  if (!text) return text.error();
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return base::Errorf("pid %d has no cgroup v2 line", pid);
}

// HierarchyPath is where dir, a directory of a mounted cgroup v2 hierarchy, lies within it, as
// /proc/<pid>/cgroup names it.
base::Result<std::string> HierarchyPath(const std::string& proc, const std::string& dir) {
  // Example: for a mount at /sys/fs/cgroup that shows the subtree /box, /sys/fs/cgroup/user.slice
  // becomes /box/user.slice. The directory need not exist, as the work is done on the text of the
  // path.
  const Cgroup2Mount* best = nullptr;
  const std::vector<Cgroup2Mount> mounts = Cgroup2Mounts(proc);
  for (const Cgroup2Mount& m : mounts) {
    // The check for a slash keeps /sys/fs/cgroup2 from counting as below /sys/fs/cgroup.
    const bool below =
        dir == m.Point || (dir.starts_with(m.Point) && (m.Point == "/" || dir[m.Point.size()] == '/'));
    // The longest mount point is the one that really holds dir. On a tie the later mount wins,
    // since it covers the earlier one.
    if (below && (best == nullptr || m.Point.size() >= best->Point.size())) best = &m;
  }
  if (best == nullptr) return base::Errorf("%s is on no cgroup2 mount", dir);
  return best->Root + (best->Point == "/" ? dir : dir.substr(best->Point.size()));
}

base::Result<void> WriteTo(const std::string& path, std::string_view data) {
  // Opened without O_CREAT: the kernel provides these control files, so a missing one must be an
  // error.
  const base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  if (auto w = base::WriteAll(fd.get(), data); !w) return base::Wrap(w.error(), "write %s", path);
  return {};
}

}  // namespace

// An unreadable mountinfo gives an empty list, which HierarchyPath then reports as dir being on no
// cgroup2 mount.
std::vector<Cgroup2Mount> Cgroup2Mounts(const std::string& proc) {
  std::vector<Cgroup2Mount> out;
  auto info = base::ReadFile(proc + "/self/mountinfo");
  if (!info) return out;
  std::string_view rest = *info;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The number of optional fields before the " - " varies, so the filesystem type is found from
    // the separator and not by counting from the start.
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = base::Fields(line.substr(0, dash));
    const std::vector<std::string_view> fs = base::Fields(line.substr(dash + 3));
    if (fields.size() < 5 || fs.empty() || fs[0] != "cgroup2") continue;
    // Fields 3 and 4, counted from 0, are the root within the filesystem and the mount point. A
    // root of "/" is kept as "", so that joining a path to it gives no double slash.
    out.push_back({.Point = std::string(fields[4]), .Root = fields[3] == "/" ? "" : std::string(fields[3])});
  }
  return out;
}

// Uid 1000 with version 8.2 gives "vestrion-php8.2-fpm-1000.scope". Workers of one account under
// different PHP versions thus have separate scopes.
std::string ScopeName(uint32_t uid, std::string_view version) {
  return base::Format("vestrion-php%s-fpm-%d.scope", version, uid);
}

std::string SliceName(uint32_t uid) {
  return base::Format("user-%d.slice", uid);
}

// --- SystemdPlacer ---------------------------------------------------------------------------

std::mutex& SystemdPlacer::ScopeLock(const std::string& scope) {
  // locks_mu_ covers just the lookup, which adds a missing entry. The caller locks the returned
  // mutex after locks_mu_ is free again, so an entry must not be erased while it may be in use.
  const std::lock_guard lock(locks_mu_);
  return scope_locks_[scope];
}

// An error means that the command could not be run. A call that systemd turns down comes back as a
// result without Success, and PlaceLocked goes by that difference.
base::Result<base::CommandResult> SystemdPlacer::Busctl(const base::Context& ctx,
                                                        std::vector<std::string> args) {
  std::vector<std::string> argv = {"busctl", "call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runner_.Run(ctx, {.Argv = std::move(argv)});
}

// The caller holds the scope's lock, which keeps this placer's other placements and stops of the
// scope out between the calls. Other makers of the scope are caught by the "already exists" case.
base::Result<void> SystemdPlacer::PlaceLocked(const base::Context& ctx, uint32_t uid,
                                              const std::string& scope, pid_t pid) {
  const std::string pid_text = std::to_string(pid);
  auto attach = [&] { return Busctl(ctx, {"AttachProcessesToUnit", "ssau", scope, "/", "1", pid_text}); };
  auto attached = attach();
  if (!attached) return attached.error();
  // The reason for a failed attach is not looked at: the start is tried next, and its error is the
  // one reported.
  if (attached->Success()) return {};
  // No such scope yet (its last worker ended, or this is the account's first): make it with pid.
  auto started = Busctl(ctx, {"StartTransientUnit", "ssa(sv)a(sa(sv))", scope, "fail", "3", "Slice", "s",
                              SliceName(uid), "PIDs", "au", "1", pid_text, "Description", "s",
                              base::Format("PHP-FPM workers of uid %d", uid), "0"});
  if (!started) return started.error();
  if (started->Success()) return {};
  // Another master's worker may have made it in the meantime.
  if (started->StderrData.find("already exists") == std::string::npos) {
    return base::CommandError("busctl StartTransientUnit " + scope, started->ExitErr(), started->StderrData);
  }
  // There is no third try: if the scope is gone again by now, the placement fails.
  attached = attach();
  if (!attached) return attached.error();
  if (!attached->Success()) {
    return base::CommandError("busctl AttachProcessesToUnit " + scope, attached->ExitErr(),
                              attached->StderrData);
  }
  return {};
}

base::Result<void> SystemdPlacer::Place(const base::Context& ctx, uint32_t uid, std::string_view version,
                                        pid_t pid) {
  const std::string scope = ScopeName(uid, version);
  {
    // Held for the calls to systemd alone. The wait below may last 2 s and would otherwise hold up
    // other workers of the scope.
    const std::lock_guard lock(ScopeLock(scope));
    if (auto placed = PlaceLocked(ctx, uid, scope, pid); !placed) {
      return base::Wrap(placed.error(), "fpmplace: place pid %d in %s", pid, scope);
    }
  }
  // Just the end of the path is compared, as what precedes the slice is systemd's choice. The
  // leading slash makes the slice's name match whole.
  const std::string want = "/" + SliceName(uid) + "/" + scope;
  const auto give_up = std::chrono::steady_clock::now() + kVerifyWithin;
  for (;;) {
    auto line = CgroupLine(proc_, pid);
    // A process that has ended has no cgroup file left, so this fails at once instead of waiting
    // out the time.
    if (!line) return base::Wrap(line.error(), "fpmplace: place pid %d in %s", pid, scope);
    if (line->ends_with(want)) return {};
    // Gives up at the placer's own limit or when ctx ends, whichever is first, and reports the
    // last place seen.
    if (std::chrono::steady_clock::now() >= give_up || ctx.Wait(kVerifyStep)) {
      return base::Errorf("fpmplace: place pid %d in %s: it is in %q", pid, scope, *line);
    }
  }
}

base::Result<void> SystemdPlacer::Stop(const base::Context& ctx, uint32_t uid, std::string_view version) {
  const std::string scope = ScopeName(uid, version);
  // Under the same lock as PlaceLocked, so no worker is attached by this placer while the scope is
  // being stopped.
  const std::lock_guard lock(ScopeLock(scope));
  if (auto stopped = systemd_.StopLoaded(ctx, scope); !stopped) {
    return base::Wrap(stopped.error(), "fpmplace: stop %s", scope);
  }
  return {};
}

// --- CgroupPlacer ----------------------------------------------------------------------------

namespace {

// Mount points are matched as text and ScopeDir adds its own slash, so "/a/b/" must become "/a/b".
// An empty path stays empty, which is what turns the placer off.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

}  // namespace

CgroupPlacer::CgroupPlacer(std::string root, std::string proc)
    : root_(WithoutTrailingSlash(std::move(root))), proc_(std::move(proc)) {}

std::string CgroupPlacer::ScopeDir(uint32_t uid, std::string_view version) const {
  return base::Format("%s/user.slice/%s/%s", root_, SliceName(uid), ScopeName(uid, version));
}

base::Result<void> CgroupPlacer::Place(const base::Context&, uint32_t uid, std::string_view version,
                                       pid_t pid) {
  if (root_.empty()) return {};
  const std::string dir = ScopeDir(uid, version);
  auto fail = [&](const base::Error& err) {
    return base::Wrap(err, "fpmplace: place pid %d in %s", pid, dir);
  };
  // Worked out before anything is made, so a root that is on no cgroup2 mount fails without
  // leaving directories there.
  auto within = HierarchyPath(proc_, dir);
  if (!within) return fail(within.error());
  {
    // Without the lock a Stop could remove the still empty scope between the mkdir and the write.
    const std::lock_guard lock(mu_);
    if (auto made = base::MkdirAll(dir, 0755); !made) return fail(made.error());
    if (auto moved = WriteTo(dir + "/cgroup.procs", std::to_string(pid)); !moved) return fail(moved.error());
  }
  auto line = CgroupLine(proc_, pid);
  if (!line) return fail(line.error());
  // Here the full path is known, so it must match exactly, where SystemdPlacer compares just the
  // end.
  if (*line != *within) return fail(base::Errorf("it is in %q", *line));
  return {};
}

base::Result<void> CgroupPlacer::Stop(const base::Context& ctx, uint32_t uid, std::string_view version) {
  if (root_.empty()) return {};
  const std::string dir = ScopeDir(uid, version);
  auto fail = [&](const base::Error& err) { return base::Wrap(err, "fpmplace: stop %s", dir); };
  // Held until the scope is gone or the rounds run out, so placements of other accounts wait as
  // well.
  const std::lock_guard lock(mu_);
  // cgroup.kill (Linux 5.14) also catches what forks meanwhile; without it each listed
  // process is killed until none is left.
  const bool has_kill = ::access((dir + "/cgroup.kill").c_str(), F_OK) == 0;
  // A round lists the processes, then either removes the empty directory or kills what is left,
  // and looks again after a pause.
  for (int round = 0; round < kStopRounds; ++round) {
    auto procs = base::ReadFile(dir + "/cgroup.procs");
    // A scope that does not exist counts as stopped, so Stop may be repeated.
    if (!procs && procs.error().Is(base::ErrNotExist)) return {};
    if (!procs) return fail(procs.error());
    const std::vector<std::string_view> pids = base::Fields(*procs);
    if (pids.empty()) {
      if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return {};
      // A process still on its way out keeps the directory busy a moment after the list empties.
      if (errno != EBUSY) return fail(base::PathError("rmdir", dir, errno));
    } else if (has_kill) {
      // One write kills the whole cgroup, including any cgroups below it.
      if (auto killed = WriteTo(dir + "/cgroup.kill", "1"); !killed) return fail(killed.error());
    } else {
      for (const std::string_view p : pids) {
        // The kernel lists 0 for a process outside the reader's pid namespace, and kill with 0
        // would hit the agent's own process group.
        if (auto pid = base::ParseInt<pid_t>(p); pid && *pid > 0) ::kill(*pid, SIGKILL);
      }
    }
    // Gives killed processes time to leave the list. When ctx ends, the stop fails even if a kill
    // has already been sent.
    if (ctx.Wait(kStopStep)) return fail(ctx.Err());
  }
  return fail(base::New("processes remain"));
}

}  // namespace vestrion::agent::fpmplace
