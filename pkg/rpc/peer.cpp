/*
 * Asks the kernel who holds the other end of a socket, once fstat and two socket options have
 * shown that the descriptor is a unix stream socket. A failed system call carries its errno as the
 * cause, while a descriptor of the wrong kind gets a text that names what it is.
 */
#include "pkg/rpc/peer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

namespace vestrion::rpc {

namespace {

// SocketKind names what fd is when it is not a unix stream socket, for the error text.
std::string SocketKind(int domain, int type) {
  // A value outside the known ones is shown as its number, so the error text still identifies the
  // socket.
  const std::string family = domain == AF_INET    ? "AF_INET"
                             : domain == AF_INET6 ? "AF_INET6"
                             : domain == AF_UNIX  ? "AF_UNIX"
                                                  : base::Format("family %d", domain);
  const std::string kind = type == SOCK_STREAM      ? "stream"
                           : type == SOCK_DGRAM     ? "datagram"
                           : type == SOCK_SEQPACKET ? "seqpacket"
                                                    : base::Format("type %d", type);
  return family + " " + kind + " socket";
}

}  // namespace

// The descriptor is only inspected; it stays open and remains the caller's.
base::Result<uint32_t> PeerUID(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errorf("rpc: raw conn: %w", base::SysError(errno));
  if (!S_ISSOCK(st.st_mode))
    return base::Errorf("rpc: peer-uid requires a Unix conn, got %s", "non-socket descriptor");
  int domain = 0;
  int type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    return base::Errorf("rpc: control: %w", base::SysError(errno));
  }
  // getsockopt writes the length it used back into len, so len is set anew before each call.
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return base::Errorf("rpc: control: %w", base::SysError(errno));
  }
  if (domain != AF_UNIX || type != SOCK_STREAM) {
    return base::Errorf("rpc: peer-uid requires a Unix conn, got %s", SocketKind(domain, type));
  }
  ucred cred{};
  len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Errorf("rpc: SO_PEERCRED: %w", base::SysError(errno));
  }
  return static_cast<uint32_t>(cred.uid);
}

}  // namespace vestrion::rpc
