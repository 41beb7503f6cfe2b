// The hosting group: sshd treats its members as hosting accounts (jailed sessions, panel
// password), and the stream socket opens shells only for them. The SSH jail creates it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::ssh {

inline constexpr std::string_view kHostingGroup = "vestrion-users";

// AddUserToGroup adds user to the hosting group with usermod (runner keeps the agent's
// environment as it is).
base::Result<void> AddUserToGroup(const base::Context& ctx, base::Runner& runner, const std::string& user);

}  // namespace vestrion::agent::ssh
