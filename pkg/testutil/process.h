// Children that tests start (servers on loopback), wait for and stop again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace vestrion::testutil {

// The error of AwaitReady when the child ended before it was ready; the child is reaped.
inline const base::Error ErrChildEnded = base::Sentinel("ended at start");

// Spawn starts argv, looked up on PATH, in the background: standard input from /dev/null,
// standard output and error appended to log.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log);

// AwaitReady polls ready until it holds; it fails with ErrChildEnded when pid ends first,
// and with a time-out when limit passes.
base::Result<void> AwaitReady(pid_t pid, const std::function<bool()>& ready, std::chrono::milliseconds limit);

// AcceptsTcp holds when 127.0.0.1:port accepts a TCP connection.
bool AcceptsTcp(uint16_t port);

// Exited reaps pid when it has ended; false while it runs.
bool Exited(pid_t pid);

// StopChild asks pid to end with SIGTERM, waits up to grace, then kills and reaps it.
void StopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace vestrion::testutil
