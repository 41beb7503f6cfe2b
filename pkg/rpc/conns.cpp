#include "pkg/rpc/conns.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "pkg/base/error.h"

namespace vestrion::rpc {

base::Result<void> AcceptUntil(const base::Context& stop, base::UniqueFd& listener, Connections& conns,
                               const base::Logger& log, const AcceptNames& names,
                               const std::function<void(base::UniqueFd)>& serve) {
  // The stop wakes the accept loop through a pipe.
  std::array<int, 2> wake{};
  if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Errorf("%s: listen: %w", names.Prefix, base::SysError(errno));
  }
  const base::UniqueFd wake_r(wake[0]);
  const base::UniqueFd wake_w(wake[1]);
  const auto on_stop = stop.OnCancel([&] { (void)!::write(wake_w.get(), "x", 1); });

  while (!stop.Done()) {
    std::array<pollfd, 2> fds{{{listener.get(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}}};
    int timeout_ms = -1;
    if (auto rem = stop.Remaining()) {
      timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count()) + 1;
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      log.Warn(names.Event, {{"err", base::SysError(errno)}});
      continue;
    }
    if (fds[1].revents != 0 || stop.Done()) break;
    if (fds[0].revents == 0) continue;
    base::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      if (errno != EAGAIN && errno != EINTR) log.Warn(names.Event, {{"err", base::SysError(errno)}});
      continue;
    }
    conns.Started();
    try {
      std::thread([serve, &conns, fd = std::move(fd)]() mutable {
        serve(std::move(fd));
        conns.Finished();
      }).detach();
    } catch (const std::system_error& e) {
      conns.Finished();
      log.Warn(names.Event,
               {{"err", base::FromException(base::Format("%s: start connection", names.Prefix), e)}});
    }
  }
  listener.reset();
  return {};
}

}  // namespace vestrion::rpc
