#include "agent/main/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vestrion::agent {
namespace {

// A signal handler can reach nothing but globals; it only writes the signal's number into
// this pipe (async-signal-safe), and the waiter thread does the rest.
std::atomic<int> g_signal_pipe{-1};

void OnSignal(int sig) {
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  const char byte = static_cast<char>(sig);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

StopOnSignal::StopOnSignal(base::CancelFunc cancel) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
  g_signal_pipe.store(write_.get());
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  waiter_ = std::thread([fd = read_.get(), cancel] {
    char byte = 0;
    ssize_t n = 0;
    while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    // A byte is a signal; end of file is the destructor letting the thread go.
    if (n == 1) cancel();
  });
}

StopOnSignal::~StopOnSignal() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  g_signal_pipe.store(-1);
  write_.reset();
  waiter_.join();
}

}  // namespace vestrion::agent
