// SignalContext: a context cancelled by the first SIGINT or SIGTERM. While it lives the
// two signals are blocked and read by a thread of its own, so they never interrupt
// other threads and a second signal does nothing.
#pragma once

#include <csignal>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::panel {

class SignalContext {
 public:
  // Start must run before any other thread is made, so that all inherit the mask.
  static base::Result<std::unique_ptr<SignalContext>> Start();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // Cancel ends the context as a signal would.
  void Cancel() const { cancel_(); }

 private:
  SignalContext() = default;
  void Watch() const;

  base::Context ctx_;
  base::CancelFunc cancel_;
  sigset_t old_mask_{};
  base::UniqueFd signal_fd_;
  base::UniqueFd stop_fd_;
  std::thread thread_;
};

}  // namespace vestrion::panel
