// The agent's stop signal: SIGINT or SIGTERM cancels the stop context.
#pragma once

#include <csignal>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"

namespace vestrion::agent {

// StopOnSignal catches SIGINT and SIGTERM and cancels on the first of them. The signal mask
// stays as it is, so the programs the agent starts still receive both signals. Only one may
// exist at a time; destroying it restores the previous handling.
class StopOnSignal {
 public:
  explicit StopOnSignal(base::CancelFunc cancel);
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;
  ~StopOnSignal();

 private:
  base::UniqueFd read_;
  base::UniqueFd write_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread waiter_;
};

}  // namespace vestrion::agent
