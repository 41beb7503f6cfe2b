#include "pkg/rpc/net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vestrion::rpc {

namespace {

using Clock = Conn::Clock;

// The send buffer a connection asks for: a whole frame of the largest payload.
constexpr int kSendBuffer = 4 << 20;

bool Expired(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

base::Error ConnectCause(int code) {
  return base::Errorf("connect: %w", base::SysError(code));
}

// FillAddr builds the socket address of path; false when the path does not fit.
bool FillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

bool NetError::Matches(const base::Error& target) const {
  return timeout_ && target == base::ErrDeadlineExceeded;
}

base::Error MakeNetError(std::string_view op, std::string_view addr, const base::Error& cause) {
  std::string text = base::Format("%s unix %s: %s", op, addr, cause.Message());
  return base::Error::WithCauses(std::move(text), {cause},
                                 std::make_shared<NetError>(std::string(op), cause.Is(ErrTimeout)));
}

Conn::Conn(base::UniqueFd fd, std::string addr) : fd_(std::move(fd)), addr_(std::move(addr)) {
  if (fd_) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    // A frame of a file's transfer unit then goes out in one write instead of a few hundred
    // kilobytes per wake-up of its reader; the system's bound on the size still holds.
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  }
}

base::Error Conn::WaitReady(short events, std::optional<Clock::time_point> deadline,
                            std::string_view op) const {
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return MakeNetError(op, addr_, ErrTimeout);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    pollfd p{.fd = fd_.get(), .events = events, .revents = 0};
    const int n = ::ppoll(&p, 1, timeout, nullptr);
    if (n > 0) return {};  // ready, or an error condition that the next call reports
    if (n == 0) continue;  // the loop head turns an expired deadline into a timeout
    if (errno == EINTR) continue;
    return MakeNetError(op, addr_, base::SysError(errno));
  }
}

base::Result<size_t> Conn::Read(std::span<char> buf) {
  if (!fd_) return MakeNetError("read", addr_, ErrNetClosed);
  if (buf.empty()) return size_t{0};
  for (;;) {
    // An expired deadline fails the read even when bytes are waiting.
    if (Expired(read_deadline_)) return MakeNetError("read", addr_, ErrTimeout);
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::ErrEOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return MakeNetError("read", addr_, base::SysError(errno));
    if (base::Error e = WaitReady(POLLIN, read_deadline_, "read")) return e;
  }
}

base::Result<void> Conn::Write(std::string_view data) {
  if (!fd_) return MakeNetError("write", addr_, ErrNetClosed);
  while (!data.empty()) {
    if (Expired(write_deadline_)) return MakeNetError("write", addr_, ErrTimeout);
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return MakeNetError("write", addr_, base::SysError(errno));
    if (base::Error e = WaitReady(POLLOUT, write_deadline_, "write")) return e;
  }
  return {};
}

bool Conn::PeerHungUp() const {
  pollfd p{.fd = fd_.get(), .events = POLLRDHUP, .revents = 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Conn::Shutdown() {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

base::Result<void> Conn::Close() {
  if (!fd_) return MakeNetError("close", addr_, ErrNetClosed);
  if (::close(fd_.release()) != 0 && errno != EINTR) {
    return MakeNetError("close", addr_, base::SysError(errno));
  }
  return {};
}

base::Result<std::unique_ptr<Conn>> DialUnix(const base::Context& ctx, const std::string& path,
                                             std::chrono::nanoseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto fail = [&](const base::Error& cause) { return MakeNetError("dial", path, cause); };

  sockaddr_un addr{};
  if (!FillAddr(path, addr)) return fail(ConnectCause(EINVAL));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(base::Errorf("socket: %w", base::SysError(errno)));

  for (;;) {
    if (ctx.Err() == base::ErrCanceled) return fail(base::ErrCanceled);
    if (Clock::now() >= deadline) return fail(ErrTimeout);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr*
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN) return fail(ConnectCause(code));
    // A full accept backlog: a unix socket offers no readiness event for it, so try again
    // shortly, still bounded by the deadline and the context.
    const auto left = deadline - Clock::now();
    ctx.Wait(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
  }
  return std::make_unique<Conn>(std::move(fd), path);
}

base::Result<base::UniqueFd> ListenUnix(const std::string& path, int backlog) {
  auto fail = [&](std::string_view step, int code) {
    return MakeNetError("listen", path, base::Errorf("%s: %w", step, base::SysError(code)));
  };
  sockaddr_un addr{};
  if (!FillAddr(path, addr)) return fail("bind", EINVAL);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket", errno);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr*
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail("bind", errno);
  if (::listen(fd.get(), backlog) != 0) return fail("listen", errno);
  return fd;
}

}  // namespace vestrion::rpc
