/*
 * Turns SIGINT and SIGTERM into the cancellation of a context. Start blocks both signals, opens
 * one descriptor that delivers them and another that ends the wait, then starts a thread on Watch,
 * which cancels the context when it reads a signal. The destructor wakes that thread through the
 * second descriptor, joins it, and then puts the old signal mask back.
 */
#include "panel/cmd/vestrion/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vestrion::panel {

base::Result<std::unique_ptr<SignalContext>> SignalContext::Start() {
  std::unique_ptr<SignalContext> s(new SignalContext());  // NOLINT: private constructor
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &mask, &s->old_mask_); rc != 0) {
    return base::Wrap(base::SysError(rc), "block signals");
  }
  s->signal_fd_ = base::UniqueFd(::signalfd(-1, &mask, SFD_CLOEXEC));
  s->stop_fd_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!s->signal_fd_ || !s->stop_fd_) {
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &s->old_mask_, nullptr);
    return base::Wrap(base::SysError(err), "signalfd");
  }
  std::tie(s->ctx_, s->cancel_) = base::WithCancel(base::Context::Background());
  s->thread_ = std::thread([p = s.get()] { p->Watch(); });
  return s;
}

void SignalContext::Watch() const {
  while (true) {
    std::array<pollfd, 2> fds{pollfd{signal_fd_.get(), POLLIN, 0}, pollfd{stop_fd_.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is looked at first, so a signal that arrives together with it no longer cancels the
    // context.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) cancel_();
    }
  }
}

SignalContext::~SignalContext() {
  const uint64_t one = 1;
  (void)!::write(stop_fd_.get(), &one, sizeof one);
  // Watch uses the descriptors and cancel_ through a plain pointer, so it must have returned
  // before the fields are destroyed.
  thread_.join();
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace vestrion::panel
