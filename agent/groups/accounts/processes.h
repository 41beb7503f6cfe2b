// Ending every process of a hosting account, wherever it was started.
#pragma once

#include <cstdint>

#include "pkg/base/result.h"

namespace vestrion::agent::accounts {

// EndProcessesOf kills every process that runs as uid (its real or saved uid), wherever it
// was started: the account's shells and cron jobs in its cage, its SSH and SFTP sessions,
// what its PHP left running. The signal goes out as uid itself to every process uid may
// signal, which the kernel delivers in one walk of the process list: a process forking at
// that moment leaves no child behind. Uids below the hosting range are refused.
base::Result<void> EndProcessesOf(uint32_t uid);

}  // namespace vestrion::agent::accounts
