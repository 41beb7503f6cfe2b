// The transient systemd service that runs an account's interactive shell: its unit name,
// the sandbox it runs in and the systemd-run command that starts it on a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::cage {

// SpawnProperties are the unit properties of an account's shell: an empty read-only root
// with selected system paths bound read-only, the account's own passwd and group files
// from the skeleton, its home read-write, and no capabilities.
std::vector<std::string> SpawnProperties(uint32_t uid);

// TransientUnitName is "vestrion-shell-<uid>-<random>", fresh on every call, so two shells
// of one account never share a unit.
std::string TransientUnitName(uint32_t uid);

// LoginName is the user database's name for uid, or "u<uid>" when it has none.
std::string LoginName(uint32_t uid);

// SpawnCommand is the systemd-run command that starts the account's login shell in its
// user slice, bridged to the caller's terminal, living until the shell ends. The terminal
// size is set on the terminal by whoever starts the command. uid 0 is refused.
base::Result<base::Command> SpawnCommand(uint32_t uid);

}  // namespace vestrion::agent::cage
