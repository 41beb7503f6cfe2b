#include "pkg/rpc/conns.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "pkg/base/error.h"

namespace vestrion::rpc {
namespace {

// How long the accept loop rests when the process is out of descriptors, memory or threads:
// long enough not to spin, short enough that a freed descriptor is soon used.
constexpr int kStarvedPauseMs = 50;

bool OutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Starvation logs one warning when accepting starts failing for want of resources and one
// line when it works again, however many attempts fail in between.
class Starvation {
 public:
  Starvation(const base::Logger& log, const AcceptNames& names) : log_(log), names_(names) {}
  void Failed(const base::Error& err) {
    if (failures_++ == 0) log_.Warn(names_.Event, {{"err", err}, {"retry_ms", kStarvedPauseMs}});
  }
  void Recovered() {
    if (failures_ == 0) return;
    log_.Info(std::string(names_.Event) + " resumed", {{"failed_attempts", failures_}});
    failures_ = 0;
  }

 private:
  const base::Logger& log_;
  const AcceptNames& names_;
  int64_t failures_ = 0;
};

}  // namespace

base::Result<void> AcceptUntil(const base::Context& stop, base::UniqueFd& listener, Connections& conns,
                               const base::Logger& log, const AcceptNames& names, const Admit& admit) {
  // The stop wakes the accept loop through a pipe.
  std::array<int, 2> wake{};
  if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Errorf("%s: listen: %w", names.Prefix, base::SysError(errno));
  }
  const base::UniqueFd wake_r(wake[0]);
  const base::UniqueFd wake_w(wake[1]);
  const auto on_stop = stop.OnCancel([&] { (void)!::write(wake_w.get(), "x", 1); });

  Starvation starved(log, names);
  bool resting = false;  // the last attempt lacked resources: wait before the next
  while (!stop.Done()) {
    std::array<pollfd, 2> fds{{{listener.get(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}}};
    int timeout_ms = -1;
    if (auto rem = stop.Remaining()) {
      timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count()) + 1;
    }
    if (resting) {
      // Only the stop is watched: the listener stays readable while the backlog waits.
      fds[0].fd = -1;
      timeout_ms = timeout_ms < 0 ? kStarvedPauseMs : std::min(timeout_ms, kStarvedPauseMs);
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) {
      log.Warn(names.Event, {{"err", base::SysError(errno)}});
      continue;
    }
    if (fds[1].revents != 0 || stop.Done()) break;
    if (!resting && fds[0].revents == 0) continue;
    resting = false;
    base::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      const int err = errno;
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;
      if (OutOfResources(err)) {
        starved.Failed(base::SysError(err));
        resting = true;
      } else {
        log.Warn(names.Event, {{"err", base::SysError(err)}});
      }
      continue;
    }
    // Said before the connection is served, so the line comes before anything its work logs.
    starved.Recovered();
    std::move_only_function<void()> work = admit(std::move(fd));
    if (!work) continue;
    conns.Started();
    try {
      std::thread([work = std::move(work), &conns]() mutable {
        work();
        work = nullptr;  // what the work holds goes before the server may end
        conns.Finished();
      }).detach();
    } catch (const std::system_error& e) {
      // The work, and with it the connection, went with the thread that did not start.
      conns.Finished();
      starved.Failed(base::FromException(base::Format("%s: start connection", names.Prefix), e));
      resting = true;
    }
  }
  listener.reset();
  return {};
}

Admit AdmitAll(std::function<void(base::UniqueFd)> serve) {
  return [serve = std::move(serve)](base::UniqueFd fd) -> std::move_only_function<void()> {
    return [serve, fd = std::move(fd)]() mutable { serve(std::move(fd)); };
  };
}

}  // namespace vestrion::rpc
