// Waiting in tests for what happens on its own time (a socket that appears, a server that
// accepts, a reload that takes effect): a condition polled until it holds, never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vestrion::testutil {

// kReadyLimit is how long a test waits for readiness: generous, for a loaded machine with two
// cores; a condition that holds early costs only its own time.
inline constexpr std::chrono::seconds kReadyLimit{60};

// Eventually polls done every poll until it holds or limit has passed, and gives whether it held.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kReadyLimit,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace vestrion::testutil
