// The transient systemd service that runs an account's shell: its unit name, the sandbox it
// runs in and the systemd-run commands that start it, on a terminal for an interactive session
// or without one for a command line (a cron job). Both run in one and the same cage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::cage {

// The program through which an account's SSH sessions, and with "-c" its command lines (cron
// jobs), enter its cage from outside: it asks the agent's stream socket for them.
inline constexpr std::string_view kEnterProgram = "/opt/vestrion/vestrion-cage-enter";

// SpawnProperties are the unit properties of an account's shell: an empty read-only root
// with selected system paths bound read-only, the account's own passwd and group files
// from the skeleton, its home read-write, what its sites reach of the host's services
// (ServiceBinds), and no capabilities.
std::vector<std::string> SpawnProperties(uint32_t uid);

// Where the host's services keep what an account's sites reach.
struct ServicePaths {
  std::string PHPRoot = "/etc/php";
  std::string DatabaseRunDir = "/run/mysqld";
  std::string CacheRunRoot = "/run/vestrion/redis";  // the object caches' (u<uid>/redis.sock)
};

// ServiceBinds are the read-only bindings that give a shell or a job what the account's own
// sites already reach: the command-line configuration and modules of each installed PHP
// version, the database server's socket directory (also at /var/run/mysqld, where PHP looks
// by default) and the account's own object cache. Nothing that names or reaches another
// account: no pool configuration, no other account's cache. A service that is not there
// (no database server, no cache enabled) is left out when the shell starts.
std::vector<std::string> ServiceBinds(uint32_t uid, const ServicePaths& paths = {});

// TransientUnitName is "vestrion-shell-<uid>-<random>", fresh on every call, so two shells
// of one account never share a unit.
std::string TransientUnitName(uint32_t uid);

// LoginName is the user database's name for uid, or "u<uid>" when it has none.
std::string LoginName(uint32_t uid);

// SpawnCommand is the systemd-run command that starts the account's login shell in its
// user slice, bridged to the caller's terminal, living until the shell ends. The terminal
// size is set on the terminal by whoever starts the command. uid 0 is refused.
base::Result<base::Command> SpawnCommand(uint32_t uid);

// JobCommand is the systemd-run command that runs script with the account's bash in the same
// cage, slice and environment as its shell, but without a terminal: the service's standard
// input, output and error are those of systemd-run, which lives until the script ends. uid 0
// is refused.
base::Result<base::Command> JobCommand(uint32_t uid, std::string_view script);

}  // namespace vestrion::agent::cage
