// The SSH transport against a loopback sshd: host-key capture and pinning, key forms,
// quoting into the remote shell, streams and their close, and the handshake bound.
#include "pkg/sshexec/sshexec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <map>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/sshexec/sshtest/sshtest.h"

namespace vestrion::sshexec {
namespace {

TEST(ShellQuoteTest, MakesOneWord) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"bob", "'bob'"},
      {"o'brien", "'o'\\''brien'"},
      {"", "''"},
      {"a b;rm -rf /", "'a b;rm -rf /'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

TEST(AddressTest, DefaultPortAndIPv6Brackets) {
  EXPECT_EQ(Address("da.example", 0), "da.example:22");
  EXPECT_EQ(Address("192.0.2.7", 2200), "192.0.2.7:2200");
  EXPECT_EQ(Address("2001:db8::1", 0), "[2001:db8::1]:22");
}

TEST(BoundedBufferTest, KeepsTheLastBytes) {
  boundedBuffer b(8);
  EXPECT_EQ(b.Write("abcdef"), 6U);
  EXPECT_EQ(b.Write("ghij"), 4U);
  EXPECT_EQ(b.String(), "cdefghij");
  EXPECT_EQ(b.Write("0123456789xy"), 12U);
  EXPECT_EQ(b.String(), "456789xy");
}

class SSHTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = sshtest::WhyNotRunnable();
    if (!skip_.empty()) return;
    auto s = sshtest::Server::Start();
    if (!s) {
      failure_ = s.error().Message();
      return;
    }
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() {
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (server_ && suite != nullptr && suite->failed_test_count() > 0)
      std::fprintf(stderr, "sshd log:\n%s\n", server_->Log().c_str());
    server_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_) << failure_;
  }

  // Spec names the server by a public test address, which passes the address check, and lands
  // the connection on its loopback port.
  DialSpec Spec() const {
    return DialSpec{.Hostname = sshtest::kHost,
                    .Port = server_->Port(),
                    .User = sshtest::kUser,
                    .PrivateKeyPEM = server_->KeyOpenSSH(),
                    .Dial = server_->Reach()};
  }

  // Output runs command and gives its combined output.
  static base::Result<std::string> Output(const DialSpec& spec, const std::string& command) {
    std::string captured;
    auto conn = Connect(base::Context::Background(), spec, captured);
    if (!conn) return conn.error();
    std::string out;
    if (auto ok = RunCombined(**conn, command, out); !ok) return ok.error();
    return out;
  }

  static std::string ReadAll(CommandStream& s) {
    std::string out;
    std::array<char, 65536> buf{};
    for (;;) {
      auto n = s.Read(buf);
      if (!n || *n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

  // RemoteProcesses lists what the login user runs on the server right now.
  static std::string RemoteProcesses() {
    return server_->Sh(base::Format("ps -o pid=,args= -u %d || true", sshtest::kUID)).value_or("ps failed");
  }

  inline static std::unique_ptr<sshtest::Server> server_;
  inline static std::string skip_;
  inline static std::string failure_;
};

TEST_F(SSHTest, HostKeyIsCapturedAndPinned) {
  const std::string fp = server_->HostKeyFP();
  std::string lower = fp;
  for (char& c : lower) c = base::AsciiLower(c);
  const struct {
    std::string name, pin;
    bool ok;
  } cases[] = {
      {"capture mode", "", true},
      {"exact pin", fp, true},
      {"pin differing in case only", lower, true},
      {"other key's pin", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
  };
  for (const auto& c : cases) {
    DialSpec spec = Spec();
    spec.PinnedHostKeyFP = c.pin;
    std::string captured;
    auto conn = Connect(base::Context::Background(), spec, captured);
    EXPECT_EQ(captured, fp) << c.name;
    EXPECT_EQ(conn.has_value(), c.ok) << c.name << ": " << base::ErrorOf(conn).Message();
    if (!c.ok && !conn) {
      EXPECT_EQ(
          conn.error().Message(),
          base::Format("ssh: handshake: ssh: host-key fingerprint mismatch (got %s, want %s) — re-pin from "
                       "the panel UI to accept",
                       fp, c.pin));
    }
  }
}

TEST_F(SSHTest, KeyFormsAndRefusedLogins) {
  const struct {
    std::string name, key, wantErr;
  } cases[] = {
      {"OpenSSH form", server_->KeyOpenSSH(), ""},
      {"PEM form", server_->KeyPEM(), ""},
      {"key the server does not know", server_->StrangerKey(), "ssh: handshake: "},
      {"no key", "", "ssh: private key required"},
      {"not a key", "-----BEGIN OPENSSH PRIVATE KEY-----\nnope\n-----END OPENSSH PRIVATE KEY-----\n",
       "ssh: parse key: "},
  };
  for (const auto& c : cases) {
    DialSpec spec = Spec();
    spec.PrivateKeyPEM = c.key;
    auto out = Output(spec, "whoami; echo second");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
      EXPECT_EQ(*out, "vrmig\nsecond\n") << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_TRUE(out.error().Message().starts_with(c.wantErr)) << c.name << ": " << out.error().Message();
    }
  }
  // A refused login still reports the key the server showed.
  DialSpec spec = Spec();
  spec.PrivateKeyPEM = server_->StrangerKey();
  std::string captured;
  EXPECT_FALSE(Connect(base::Context::Background(), spec, captured));
  EXPECT_EQ(captured, server_->HostKeyFP());
}

TEST_F(SSHTest, MissingFieldsAndUnreachableHosts) {
  std::string captured;
  DialSpec spec = Spec();
  spec.User = "";
  EXPECT_EQ(base::ErrorOf(Connect(base::Context::Background(), spec, captured)).Message(),
            "ssh: hostname + user required");
  spec = Spec();
  const base::UniqueFd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
  ASSERT_EQ(::bind(closed.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(closed.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  spec.Port = ntohs(addr.sin_port);  // bound, not listening: refused
  spec.Dial = [port = spec.Port](const base::Context&, std::string_view, std::string_view) {
    return sshtest::DialLoopback(static_cast<uint16_t>(port));
  };
  auto conn = Connect(base::Context::Background(), spec, captured);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(
      conn.error().Message().starts_with(base::Format("ssh: dial %s:%d: ", sshtest::kHost, spec.Port)))
      << conn.error().Message();
  EXPECT_EQ(captured, "");
}

// A source's host name that leads into the host or the internal network is refused before
// anything is dialled; a public one is dialled at the address it resolved to, looked up once.
TEST_F(SSHTest, InternalHostsAreRefusedAndTheVettedAddressIsDialled) {
  const std::map<std::string, std::vector<std::string>> names = {{"loopback.test", {"127.0.0.1"}},
                                                                 {"private.test", {"10.9.8.7"}},
                                                                 {"metadata.test", {"169.254.169.254"}},
                                                                 {"v6-loopback.test", {"::1"}},
                                                                 {"ula.test", {"fd00::7"}},
                                                                 {"public.test", {"203.0.113.40"}},
                                                                 {"public-v6.test", {"2001:db8::40"}}};
  int lookups = 0;
  std::vector<std::string> dialled;
  DialSpec spec = Spec();
  spec.Port = 2200;
  spec.Resolve = [&](const std::string& host) -> base::Result<std::vector<std::string>> {
    ++lookups;
    return names.at(host);
  };
  spec.Dial = [&](const base::Context& ctx, std::string_view network, std::string_view address) {
    dialled.push_back(std::string(address));
    return server_->Reach()(ctx, network, address);
  };
  const std::vector<std::pair<std::string, std::string>> refused = {{"loopback.test", "127.0.0.1"},
                                                                    {"private.test", "10.9.8.7"},
                                                                    {"metadata.test", "169.254.169.254"},
                                                                    {"v6-loopback.test", "::1"},
                                                                    {"ula.test", "fd00::7"}};
  for (const auto& [host, addr] : refused) {
    spec.Hostname = host;
    std::string captured;
    auto conn = Connect(base::Context::Background(), spec, captured);
    ASSERT_FALSE(conn) << host;
    EXPECT_EQ(conn.error().Message(),
              base::Format("ssh: dial %s:2200: refusing to connect to private/link-local %s (%s)", host, host,
                           addr));
  }
  EXPECT_TRUE(dialled.empty());
  for (const std::string host : {"public.test", "public-v6.test"}) {
    spec.Hostname = host;
    lookups = 0;
    auto out = Output(spec, "whoami");
    ASSERT_TRUE(out) << host << ": " << out.error().Message();
    EXPECT_EQ(*out, "vrmig\n");
    EXPECT_EQ(lookups, 1) << host;
  }
  EXPECT_EQ(dialled, (std::vector<std::string>{"203.0.113.40:2200", "[2001:db8::40]:2200"}));
}

TEST_F(SSHTest, DialerMakesTheConnection) {
  DialSpec spec = Spec();
  spec.Hostname = "2001:db8::7";
  spec.Port = 0;
  std::string seen;
  const uint16_t port = server_->Port();
  spec.Dial = [&seen, port](const base::Context&, std::string_view network,
                            std::string_view address) -> base::Result<base::UniqueFd> {
    seen = std::string(network) + " " + std::string(address);
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)  // NOLINT
      return base::New("connect failed");
    return fd;
  };
  auto out = Output(spec, "whoami");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "vrmig\n");
  EXPECT_EQ(seen, "tcp [2001:db8::7]:22");
}

TEST_F(SSHTest, QuotedWordsReachTheRemoteShellUnchanged) {
  const std::string words[] = {"o'brien", "$(touch /tmp/pwned)", "a b\tc",
                               "`id`;id", "line\nbreak",         "\\'\"*?"};
  for (const auto& w : words) {
    auto out = Output(Spec(), "printf %s " + ShellQuote(w));
    ASSERT_TRUE(out) << w << ": " << out.error().Message();
    EXPECT_EQ(*out, w);
  }
}

TEST_F(SSHTest, HandshakeIsBounded) {
  // A peer that accepts the connection and never speaks.
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  DialSpec spec = Spec();
  spec.Port = ntohs(addr.sin_port);
  spec.Dial = [port = spec.Port](const base::Context&, std::string_view, std::string_view) {
    return sshtest::DialLoopback(static_cast<uint16_t>(port));
  };
  spec.HandshakeLimit = std::chrono::milliseconds(300);
  std::string captured;
  auto conn = Connect(base::Context::Background(), spec, captured);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with("ssh: handshake: ")) << conn.error().Message();
  EXPECT_EQ(captured, "");
}

TEST_F(SSHTest, StreamGivesOutputAndFailureWithStderrTail) {
  std::string captured;
  auto conn = Connect(base::Context::Background(), Spec(), captured);
  ASSERT_TRUE(conn) << conn.error().Message();
  // 70000 bytes of standard error around a megabyte of output, then a failure status.
  auto s = CommandStream::Start(std::move(*conn),
                                "head -c 40000 /dev/zero | tr '\\0' a >&2; head -c 1048576 /dev/zero; printf "
                                "'b%.0s' $(seq 30000) >&2; exit 3",
                                "start test");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(ReadAll(**s).size(), 1048576U);
  auto closed = (*s)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "remote command exited with status 3");
  const std::string err = (*s)->Stderr();
  ASSERT_EQ(err.size(), 65536U);
  EXPECT_EQ(err, std::string(35536, 'a') + std::string(30000, 'b'));
  EXPECT_TRUE((*s)->Close());
}

TEST_F(SSHTest, CloseOfAFinishedButUnreadCommandReportsItsStatus) {
  std::string captured;
  auto conn = Connect(base::Context::Background(), Spec(), captured);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto s = CommandStream::Start(std::move(*conn), "head -c 100000 /dev/zero; echo broken >&2; exit 5",
                                "start test");
  ASSERT_TRUE(s) << s.error().Message();
  std::array<char, 10> buf{};
  ASSERT_TRUE((*s)->Read(buf));
  auto closed = (*s)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "remote command exited with status 5");
  EXPECT_EQ((*s)->Stderr(), "broken\n");
}

TEST_F(SSHTest, CloseOfAnUnreadStreamEndsTheRemoteCommand) {
  // One command still writing (its pipe closes under it), one silent (the signal stops it).
  const struct {
    std::string command, marker;
  } cases[] = {{"exec cat /dev/zero", "cat /dev/zero"}, {"exec sleep 3600", "sleep 3600"}};
  for (const auto& c : cases) {
    std::string captured;
    auto conn = Connect(base::Context::Background(), Spec(), captured);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto s = CommandStream::Start(std::move(*conn), c.command, "start test");
    ASSERT_TRUE(s) << s.error().Message();
    for (int i = 0; i < 100 && RemoteProcesses().find(c.marker) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(RemoteProcesses().find(c.marker), std::string::npos) << RemoteProcesses();
    EXPECT_TRUE((*s)->Close()) << c.command;
    for (int i = 0; i < 200 && RemoteProcesses().find(c.marker) != std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(RemoteProcesses().find(c.marker), std::string::npos) << c.command << ": " << RemoteProcesses();
  }
}

TEST_F(SSHTest, EmptyOutputAndRepeatedClose) {
  std::string captured;
  auto conn = Connect(base::Context::Background(), Spec(), captured);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto s = CommandStream::Start(std::move(*conn), "exit 0", "start test");
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadAll(**s), "");
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());
  EXPECT_FALSE((*s)->Read(std::span<char>()));
}

}  // namespace
}  // namespace vestrion::sshexec
