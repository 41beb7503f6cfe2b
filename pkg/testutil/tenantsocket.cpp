#include "pkg/testutil/tenantsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "pkg/base/format.h"
#include "pkg/base/parseint.h"

namespace vestrion::testutil {
namespace {

// How long a connection gets to send its first bytes.
constexpr int kFirstBytesMillis = 1000;
constexpr size_t kMaxBytes = 4096;

// Address is a parsed target, ready for bind(2) in the child, which may not allocate.
struct Address {
  sockaddr_storage Storage{};
  socklen_t Len = 0;
  int Family = AF_UNSPEC;
};

base::Result<Address> ParseTarget(std::string_view target) {
  Address a;
  if (target.starts_with('/')) {
    auto* un = reinterpret_cast<sockaddr_un*>(&a.Storage);
    if (target.size() >= sizeof(un->sun_path)) return base::Errorf("socket path %q is too long", target);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, target.data(), target.size());
    a.Len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
    a.Family = AF_UNIX;
    return a;
  }
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return base::Errorf("address %q has no port", target);
  const auto port = base::ParseInt<uint16_t>(target.substr(colon + 1));
  if (!port) return base::Errorf("address %q: bad port", target);
  std::string host(target.substr(0, colon));
  if (host.starts_with('[') && host.ends_with(']')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.Storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) != 1)
      return base::Errorf("address %q: bad IPv6 host", target);
    a.Len = sizeof(sockaddr_in6);
    a.Family = AF_INET6;
    return a;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&a.Storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(*port);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1)
    return base::Errorf("address %q: bad host", target);
  a.Len = sizeof(sockaddr_in);
  a.Family = AF_INET;
  return a;
}

// Outcome is what the child sends back: the errno of the step that failed, or 0 with the
// listening socket alongside.
struct Outcome {
  int Errno = 0;
  const char* Step = "";  // a literal of this program, as valid in the parent
};

// Reply sends the outcome, with the listening socket when there is one, and ends the child.
[[noreturn]] void Reply(int reply, const Outcome& out, int fd) {
  Outcome copy = out;
  iovec iov{.iov_base = &copy, .iov_len = sizeof(copy)};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  }
  (void)::sendmsg(reply, &msg, MSG_NOSIGNAL);
  ::_exit(0);
}

[[noreturn]] void Fail(int reply, const char* step) {
  Reply(reply, {.Errno = errno, .Step = step}, -1);
}

// BecomeAndListen runs in the forked child, where only async-signal-safe calls may be made.
// The raw system calls change the identity of this one thread: glibc's wrappers would try to
// reach the threads of the parent, which the child does not have.
[[noreturn]] void BecomeAndListen(int reply, uint32_t uid, const Address& a) {
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) Fail(reply, "setgroups");
  if (::syscall(SYS_setresgid, uid, uid, uid) != 0) Fail(reply, "setresgid");
  if (::syscall(SYS_setresuid, uid, uid, uid) != 0) Fail(reply, "setresuid");
  const int fd = ::socket(a.Family, SOCK_STREAM, 0);
  if (fd < 0) Fail(reply, "socket");
  // As a hostile process would: a port in TIME_WAIT is taken too.
  const int one = 1;
  if (a.Family != AF_UNIX) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.Storage), a.Len) != 0) Fail(reply, "bind");
  if (::listen(fd, 64) != 0) Fail(reply, "listen");
  Reply(reply, {}, fd);
}

// ReceiveOutcome reads the child's answer and, on success, the socket it passed.
base::Result<base::UniqueFd> ReceiveOutcome(int from, std::string_view target, uint32_t uid) {
  Outcome out;
  iovec iov{.iov_base = &out, .iov_len = sizeof(out)};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(from, &msg, MSG_CMSG_CLOEXEC);
  if (n != static_cast<ssize_t>(sizeof(out))) return base::Errorf("tenant socket: no answer from the child");
  if (out.Errno != 0)
    return base::Errorf("%s %s as uid %d: %w", out.Step, target, uid, base::SysError(out.Errno));
  const cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  if (cm == nullptr || cm->cmsg_type != SCM_RIGHTS) return base::Errorf("tenant socket: no socket passed");
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cm), sizeof(int));
  base::UniqueFd held(fd);
  if (::fcntl(held.get(), F_SETFL, ::fcntl(held.get(), F_GETFL) | O_NONBLOCK) != 0)
    return base::Errorf("tenant socket: non-blocking: %w", base::SysError(errno));
  return held;
}

// FirstBytes gives what the connection sends within a short wait.
std::string FirstBytes(int conn) {
  std::string got;
  std::array<char, kMaxBytes> buf{};
  while (got.size() < kMaxBytes) {
    pollfd p{.fd = conn, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, kFirstBytesMillis) <= 0) break;
    const ssize_t n = ::recv(conn, buf.data(), buf.size() - got.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

}  // namespace

base::Result<TenantSocket> TenantSocket::Bind(uint32_t uid, std::string_view target) {
  auto address = ParseTarget(target);
  if (!address) return address.error();
  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair.data()) != 0)
    return base::Errorf("tenant socket: socketpair: %w", base::SysError(errno));
  base::UniqueFd ours(pair[0]);
  base::UniqueFd theirs(pair[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return base::Errorf("tenant socket: fork: %w", base::SysError(errno));
  if (pid == 0) BecomeAndListen(theirs.get(), uid, *address);
  theirs.reset();
  auto held = ReceiveOutcome(ours.get(), target, uid);
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  if (!held) return held.error();
  return TenantSocket(std::move(*held), address->Family == AF_UNIX ? std::string(target) : std::string());
}

TenantSocket::~TenantSocket() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

std::string TenantSocket::Received() {
  std::string out;
  for (;;) {
    const base::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) break;
    out += base::Format("connection: %q\n", FirstBytes(conn.get()));
  }
  return out;
}

}  // namespace vestrion::testutil
