// Per-account Redis object caches: one server per account, reachable only through a unix
// socket that only the account's processes may use, run by an instance of the host's
// "vestrion-redis@.service" template named by the account's uid. The configuration file
// and the unit's state are the whole record; the server keeps nothing on disk.
//
//   redis::Manager caches(runner, systemd, {});
//   auto socket = caches.Enable(ctx, 20001, 0);  // 64 MiB
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/host/systemd/systemd.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::redis {

inline constexpr std::string_view kConfRoot = "/etc/vestrion/redis";
inline constexpr std::string_view kRunRoot = "/run/vestrion/redis";
// The memory limit of a cache whose request names none.
inline constexpr int64_t kDefaultMaxMemory = 64LL << 20;

struct Options {
  std::string ConfRoot = std::string(kConfRoot);
  std::string RunRoot = std::string(kRunRoot);
  std::string Program = "redis-server";  // looked up on PATH; installed when missing
};

// RenderConfig gives the configuration text of uid's server; a limit below 1 stands for
// kDefaultMaxMemory.
std::string RenderConfig(std::string_view run_root, uint32_t uid, int64_t max_memory_bytes);

// UnitName is "vestrion-redis@<uid>.service".
std::string UnitName(uint32_t uid);

class Manager {
 public:
  // runner runs apt-get and "systemctl restart" (with LC_ALL=C in production); systemd
  // enables, stops and disables the units. Both must outlive the manager.
  Manager(base::Runner& runner, systemd::Manager& systemd, Options opts)
      : runner_(runner), systemd_(systemd), opts_(std::move(opts)) {}

  // Enable installs Redis when missing, writes uid's configuration when it changed, enables
  // and starts the unit and restarts it (which empties the cache), and gives the socket.
  base::Result<std::string> Enable(const base::Context& ctx, uint32_t uid, int64_t max_memory_bytes);
  // Disable stops and disables the unit (failures ignored: there may be none) and removes
  // the configuration.
  base::Result<void> Disable(const base::Context& ctx, uint32_t uid);

  std::string ConfPath(uint32_t uid) const;
  std::string SocketPath(uint32_t uid) const;

 private:
  base::Result<void> EnsureInstalled(const base::Context& ctx);

  base::Runner& runner_;
  systemd::Manager& systemd_;
  const Options opts_;
};

}  // namespace vestrion::agent::redis
