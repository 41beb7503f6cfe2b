// Ending every process of a hosting account, wherever it was started.
#pragma once

#include <chrono>
#include <cstdint>

#include "pkg/base/result.h"

namespace vestrion::agent::accounts {

// How long EndProcessesOf goes on signalling before it reports what is left.
inline constexpr std::chrono::seconds kEndProcessesWithin{30};

// EndProcessesOf kills every process that runs as uid (its real or saved uid), wherever it
// was started: the account's shells and cron jobs in its cage, its SSH and SFTP sessions,
// what its PHP left running. The agent does it itself, as root, through a pidfd per process:
// no process of the account's takes part, so none the account may signal (or stop) can hold
// the call up. Each pass over the process list sends SIGKILL to every live process of uid,
// and passes repeat until one finds none, so a process that forked while a pass went by is
// caught by the next. Processes still alive after kEndProcessesWithin fail the call. Uids
// below the hosting range are refused.
base::Result<void> EndProcessesOf(uint32_t uid);

}  // namespace vestrion::agent::accounts
