/*
 * Exercises connections and the peer lookup on real kernel sockets made in the process, so no
 * listener or socket file is needed. The lookup is tried on one stream pair and on four
 * descriptors it must refuse. One connection then passes through timeout, end of stream, broken
 * pipe and closed, in that order, and several error texts are compared word for word.
 */
#include "pkg/rpc/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "pkg/rpc/peer.h"

namespace vestrion::rpc {
namespace {

TEST(PeerUIDTest, ReadsThePeerOfAUnixStreamSocket) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
  const base::UniqueFd a(fds[0]);
  const base::UniqueFd b(fds[1]);
  auto uid = PeerUID(a.get());
  ASSERT_TRUE(uid) << uid.error().Message();
  // Both ends were made by this process, so the peer's credentials are its own.
  EXPECT_EQ(*uid, ::getuid());
}

TEST(PeerUIDTest, RefusesOtherDescriptors) {
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe(pipe_fds.data()), 0);
  const base::UniqueFd r(pipe_fds[0]);
  const base::UniqueFd w(pipe_fds[1]);
  const base::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::array<int, 2> dgram{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, dgram.data()), 0);
  const base::UniqueFd d0(dgram[0]);
  const base::UniqueFd d1(dgram[1]);

  EXPECT_EQ(PeerUID(r.get()).error().Message(),
            "rpc: peer-uid requires a Unix conn, got non-socket descriptor");
  EXPECT_EQ(PeerUID(udp.get()).error().Message(),
            "rpc: peer-uid requires a Unix conn, got AF_INET datagram socket");
  EXPECT_EQ(PeerUID(d0.get()).error().Message(),
            "rpc: peer-uid requires a Unix conn, got AF_UNIX datagram socket");
  // -1 already fails in fstat, before the socket checks, hence the different prefix.
  EXPECT_TRUE(PeerUID(-1).error().Message().starts_with("rpc: raw conn: "));
}

TEST(ConnTest, DeadlinesAndClosedConnections) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
  Conn conn{base::UniqueFd(fds[0]), "/run/test.sock"};
  base::UniqueFd peer(fds[1]);

  std::array<char, 8> buf{};
  // A deadline equal to the current time already counts as expired, so the read fails without
  // waiting.
  conn.SetReadDeadline(Conn::Clock::now());
  auto timed_out = conn.Read(buf);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), "read unix /run/test.sock: i/o timeout");
  ASSERT_NE(timed_out.error().As<NetError>(), nullptr);
  EXPECT_TRUE(timed_out.error().As<NetError>()->Timeout());
  EXPECT_TRUE(timed_out.error().Is(base::ErrDeadlineExceeded));

  // Without clearing the deadline, the next read would time out again instead of reaching the end
  // of the stream.
  conn.SetReadDeadline(std::nullopt);
  peer.reset();
  EXPECT_EQ(conn.Read(buf).error(), base::ErrEOF);
  auto broken = conn.Write("x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "write unix /run/test.sock: broken pipe");
  EXPECT_FALSE(broken.error().As<NetError>()->Timeout());

  ASSERT_TRUE(conn.Close());
  EXPECT_TRUE(conn.Read(buf).error().Is(ErrNetClosed));
  EXPECT_TRUE(conn.Close().error().Is(ErrNetClosed));
}

}  // namespace
}  // namespace vestrion::rpc
