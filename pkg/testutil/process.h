// Children that tests start (servers on loopback) and stop again.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace vestrion::testutil {

// Exited reaps pid when it has ended; false while it runs.
bool Exited(pid_t pid);

// StopChild asks pid to end with SIGTERM, waits up to grace, then kills and reaps it.
void StopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace vestrion::testutil
