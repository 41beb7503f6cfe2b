// MeasurePeakRSS runs a function in a child process of its own and reports how far it raised
// that process's peak resident size: a count a memory bound can be asserted on, apart from
// whatever the test process touched before.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>

namespace vestrion::testutil {

// Under AddressSanitizer freed memory waits in the sanitizer's quarantine: a peak then measures
// the sanitizer, and bounds on it are not asserted.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPeakRSSMeasuresTheSanitizer = true;
#else
inline constexpr bool kPeakRSSMeasuresTheSanitizer = false;
#endif

struct PeakRSS {
  int64_t Before = 0;  // the child's peak resident bytes as fn began
  int64_t After = 0;   // and as it returned
  bool Ok = false;     // fn answered true and the child reported back
  int64_t Growth() const { return After - Before; }
};

inline int64_t PeakRSSBytes() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;  // the kernel counts KiB
}

inline PeakRSS MeasurePeakRSS(const std::function<bool()>& fn) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::array<int64_t, 3> report{PeakRSSBytes(), 0, 0};
    report[2] = fn() ? 1 : 0;
    report[1] = PeakRSSBytes();
    const bool sent = ::write(fds[1], report.data(), sizeof report) == static_cast<ssize_t>(sizeof report);
    ::_exit(sent ? 0 : 1);  // no exit handlers: they belong to the test process
  }
  ::close(fds[1]);
  std::array<int64_t, 3> report{};
  ssize_t got = 0;
  while ((got = ::read(fds[0], report.data(), sizeof report)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof report) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return PeakRSS{.Before = report[0], .After = report[1], .Ok = report[2] == 1};
}

}  // namespace vestrion::testutil
