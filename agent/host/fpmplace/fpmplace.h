// Placement of PHP-FPM workers in their account's cgroup. One master per PHP version holds the
// pools of every account; each worker it forks asks here (through the vestrion-fpm-place
// shim, over a unix socket) to be moved into the account's scope
// "vestrion-php<version>-fpm-<uid>.scope" in "user-<uid>.slice" before it drops root, so
// that the account's limits hold for the worker and everything it starts, and stopping the
// scope ends all of it. A worker that is not placed exits instead of serving.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/systemd/systemd.h"
#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::fpmplace {

// ScopeName is the unit of an account's PHP-FPM workers of one version.
std::string ScopeName(uint32_t uid, std::string_view version);
// SliceName is the account's slice, where the scope lives.
std::string SliceName(uint32_t uid);

// Cgroup2Mount is a mount of a cgroup v2 hierarchy: where it is mounted, and the hierarchy's
// directory it shows there ("" for the hierarchy's root).
struct Cgroup2Mount {
  std::string Point;
  std::string Root;
};

// Cgroup2Mounts gives the cgroup v2 mounts that proc's "self/mountinfo" lists, in its order.
std::vector<Cgroup2Mount> Cgroup2Mounts(const std::string& proc = "/proc");

// Placer moves processes into an account's PHP scope and ends them again.
class Placer {
 public:
  virtual ~Placer() = default;
  // Place moves pid into uid's scope of version and fails unless the kernel then shows it
  // there.
  virtual base::Result<void> Place(const base::Context& ctx, uint32_t uid, std::string_view version,
                                   pid_t pid) = 0;
  // Stop ends every process in uid's scope of version: the workers and whatever they started.
  virtual base::Result<void> Stop(const base::Context& ctx, uint32_t uid, std::string_view version) = 0;
};

// SystemdPlacer keeps the scopes as transient units of systemd's.
class SystemdPlacer final : public Placer {
 public:
  // runner runs busctl; systemd stops the scopes. proc is where the processes' cgroups are
  // read (tests give a directory of their own).
  SystemdPlacer(base::Runner& runner, systemd::Manager& systemd, std::string proc = "/proc")
      : runner_(runner), systemd_(systemd), proc_(std::move(proc)) {}

  base::Result<void> Place(const base::Context& ctx, uint32_t uid, std::string_view version,
                           pid_t pid) override;
  base::Result<void> Stop(const base::Context& ctx, uint32_t uid, std::string_view version) override;

 private:
  base::Result<void> PlaceLocked(const base::Context& ctx, uint32_t uid, const std::string& scope, pid_t pid);
  base::Result<base::CommandResult> Busctl(const base::Context& ctx, std::vector<std::string> args);
  std::mutex& ScopeLock(const std::string& scope);

  base::Runner& runner_;
  systemd::Manager& systemd_;
  const std::string proc_;
  std::mutex locks_mu_;  // guards scope_locks_
  // One lock per scope serialises its creation, attachments and stop; never removed (one per
  // account and PHP version).
  std::map<std::string, std::mutex, std::less<>> scope_locks_;
};

// CgroupPlacer keeps the scopes as directories of a cgroup v2 hierarchy, for hosts whose
// PID 1 is not systemd: <root>/user.slice/user-<uid>.slice/<scope>, where the development
// stand-in of systemctl nests the units. With an empty root Place and Stop do nothing: a host
// without a cgroup hierarchy keeps no account apart here.
class CgroupPlacer final : public Placer {
 public:
  explicit CgroupPlacer(std::string root, std::string proc = "/proc");

  base::Result<void> Place(const base::Context& ctx, uint32_t uid, std::string_view version,
                           pid_t pid) override;
  base::Result<void> Stop(const base::Context& ctx, uint32_t uid, std::string_view version) override;

  // ScopeDir is the directory of uid's scope of version.
  std::string ScopeDir(uint32_t uid, std::string_view version) const;

 private:
  const std::string root_;
  const std::string proc_;
  std::mutex mu_;  // serialises the changes of the tree under root_
};

// ErrTaken marks a socket another server answers on: the workers are placed there already.
inline const base::Error ErrTaken = base::Sentinel("another process places the workers there");

// Server answers the shim: one line "place <uid>" in, "ok" or "err <reason>" out. Every check
// rests on what the kernel says of the peer, never on what it claims: it must be root, and its
// parent must run one of the masters (whose program gives the PHP version); the account must
// have a pool of that version; only then is the peer placed.
class Server {
 public:
  struct Options {
    std::string SocketPath;
    // Master program -> PHP version ("/usr/sbin/php-fpm8.2" -> "8.2").
    std::map<std::string, std::string, std::less<>> Masters;
    base::Logger Logger = base::Logger::Discard();
    // How long a client may take to send its line.
    std::chrono::milliseconds ReadTimeout = std::chrono::seconds(5);
    // Connections served at once; more wait in the socket's backlog.
    int MaxConnections = 16;
  };

  using HasPool = std::function<bool(uint32_t uid, std::string_view version)>;

  // placer must outlive the server; has_pool is asked from the connection threads, several
  // at once.
  Server(Options opts, Placer& placer, HasPool has_pool);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Start listens (a stale socket file is removed first, one another server answers on is left
  // to it: ErrTaken; the new one is root's, mode 0600)
  // and serves on a thread of its own until Stop; it fails while the server runs.
  base::Result<void> Start();
  // Stop ends the listener and the connections in progress and waits for them.
  void Stop();

 private:
  struct State;
  // Request is a placement the checks let through.
  struct Request {
    uint32_t UID = 0;
    std::string Version;
    pid_t PID = 0;
  };
  void Serve(State& s, base::UniqueFd fd);
  // Check gives the placement that the request line of the peer on fd may have, or why not.
  base::Result<Request> Check(int fd, std::string_view line) const;

  Options opts_;
  Placer& placer_;
  HasPool has_pool_;
  std::unique_ptr<State> state_;  // the running listener; null when stopped
};

}  // namespace vestrion::agent::fpmplace
