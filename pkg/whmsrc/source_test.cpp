// The WHM source against a loopback sshd with a stand-in pkgacct and the fake WHM API:
// probe, the pkgacct stream and the transport choice.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/sshexec/sshtest/sshtest.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"
#include "pkg/whmsrc/whmsrc.h"
#include "pkg/whmsrc/whmtest/fakewhm.h"

namespace vestrion::whmsrc {
namespace {

namespace fb = foreignbackup;

// The stand-in pkgacct prints the fixture of the user named last; an unknown user fails.
constexpr const char* kSetup =
    "mkdir -p /usr/local/bin /home/fixtures\n"
    "cat > /usr/local/bin/pkgacct <<'EOF'\n"
    "#!/bin/sh\n"
    "for last; do :; done\n"
    "echo \"pkgacct args: $#:$1|$2|$3|$4\" >&2\n"
    "f=\"/home/fixtures/$last.tar.gz\"\n"
    "[ -f \"$f\" ] || { echo \"no account $last\" >&2; exit 4; }\n"
    "exec cat \"$f\"\n"
    "EOF\n"
    "chmod 755 /usr/local/bin/pkgacct\n";

// The suite shares one sshd and one fixture, while each test gets its own fake WHM server.
// SetUpTestSuite only records why it could not finish, in skip_ or failure_; SetUp then turns that
// into a skip or a failure of each test.
class WHMSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = sshexec::sshtest::WhyNotRunnable();
    if (!skip_.empty()) return;
    auto s = sshexec::sshtest::Server::Start(kSetup);
    if (!s) {
      failure_ = s.error().Message();
      return;
    }
    server_ = std::move(*s);
    auto fixture =
        fb::Build(fb::Cpanel(fb::CpmovePrefix("bob"), {fb::File("homedir/public_html/index.html", "hi"),
                                                       fb::Filler("mysql/bob_wp.sql", 3 << 20)}),
                  fb::Compression::kGzip);
    if (!fixture) {
      failure_ = fixture.error().Message();
      return;
    }
    // The bytes are kept in memory as well as written to the server, so that tests can compare the
    // stream with exactly what pkgacct prints.
    fixture_ = *fixture;
    if (auto ok = base::WriteFileAtomic(server_->Dir() + "/home/fixtures/bob.tar.gz", fixture_); !ok)
      failure_ = ok.error().Message();
  }
  static void TearDownTestSuite() {
    // The log is printed only when a test of the suite has failed, and must be read before the
    // reset below destroys the server.
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (server_ && suite != nullptr && suite->failed_test_count() > 0)
      std::fprintf(stderr, "sshd log:\n%s\n", server_->Log().c_str());
    server_.reset();
  }
  // A skip or a failed assertion here keeps the test body from running, so the tests can use
  // server_ and fake_ without checking them.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_ && failure_.empty()) << failure_;
    auto f = whmtest::FakeWHM::Start("root", "TOKEN123");
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
  }

  // No TLS fingerprint is pinned, so the client accepts the fake server's certificate and captures
  // its fingerprint.
  std::unique_ptr<WHMClient> Client() const {
    auto c = std::make_unique<WHMClient>();
    c->Hostname = dasrc::datest::kHost;
    c->Net = fake_->Reach();
    c->Port = fake_->Port();
    c->User = "root";
    c->Token = "TOKEN123";
    return c;
  }
  // An empty pin means capture mode: any host key is accepted and its fingerprint recorded.
  static std::unique_ptr<SSHClient> SSH(std::string pin = "") {
    auto c = std::make_unique<SSHClient>();
    c->Hostname = sshexec::sshtest::kHost;
    c->Dialer = server_->Reach();
    c->Port = server_->Port();
    c->User = sshexec::sshtest::kUser;
    c->PrivateKeyPEM = server_->KeyOpenSSH();
    c->PinnedHostKeyFP = std::move(pin);
    c->PkgacctPath = "/usr/local/bin/pkgacct";
    return c;
  }
  // 43 characters is the length of a SHA-256 digest in unpadded base64 (256 bits / 6, rounded up),
  // so this pin has the right form and differs from the real one only in value.
  static std::string WrongPin() { return "SHA256:" + std::string(43, 'A'); }

  // Reads until a zero-length read, which marks the end. It does not close the stream, so the
  // caller still has to call Close to learn the exit status.
  static base::Result<std::string> ReadAll(archive::ByteSource& s) {
    std::string out;
    std::array<char, 65536> buf{};
    for (;;) {
      auto n = s.Read(buf);
      if (!n) return n.error();
      if (*n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

  inline static std::unique_ptr<sshexec::sshtest::Server> server_;
  inline static std::string fixture_;
  inline static std::string skip_;
  inline static std::string failure_;
  std::unique_ptr<whmtest::FakeWHM> fake_;
  base::Context ctx_;
};

TEST_F(WHMSourceTest, ProbeReportsBothTransports) {
  Source src{.WHM = Client(), .SSH = SSH(server_->HostKeyFP()), .PreferredTransport = "ssh"};
  auto p = src.Probe(ctx_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->WHMVersion, "11.110.0.15");
  EXPECT_EQ(p->WHMTLSFingerprint, fake_->Fingerprint());
  EXPECT_EQ(p->SSHWhoami, "vrmig");
  EXPECT_EQ(p->SSHPkgacctPath, "/usr/local/bin/pkgacct");
  EXPECT_EQ(p->SSHHostFingerprint, server_->HostKeyFP());
  // This fixes the JSON form: the member names, their order, and that empty values are written
  // out, not dropped.
  EXPECT_EQ(
      *base::json::Marshal(ProbeResult{.WHMVersion = "1"}),
      R"({"WHMVersion":"1","WHMTLSFingerprint":"","SSHWhoami":"","SSHPkgacctPath":"","SSHHostFingerprint":""})");
}

TEST_F(WHMSourceTest, InjectedDialerReachesTheServer) {
  auto c = SSH(server_->HostKeyFP());
  // The address is from a range reserved for documentation and port 2222 is made up too. The probe
  // can therefore only succeed if the connection goes through the injected dialer, which notes
  // what it was asked for and connects to the real port on loopback.
  c->Hostname = "192.0.2.99";
  std::string asked;
  const uint16_t port = server_->Port();
  c->Dialer = [&asked, port](const base::Context&, std::string_view network,
                             std::string_view address) -> base::Result<base::UniqueFd> {
    asked = std::string(network) + " " + std::string(address);
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)  // NOLINT
      return base::New("connect failed");
    return fd;
  };
  c->Port = 2222;
  auto p = c->Probe(ctx_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Whoami, "vrmig");
  EXPECT_EQ(asked, "tcp 192.0.2.99:2222");
}

// A host key mismatch does not fail the whole probe. The SSH answers stay empty, while the
// fingerprint of the key actually presented is returned so that it can be shown.
TEST_F(WHMSourceTest, ProbeWithAChangedHostKeyShowsTheNewKey) {
  Source src{.WHM = Client(), .SSH = SSH(WrongPin())};
  auto p = src.Probe(ctx_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->SSHWhoami, "");
  EXPECT_EQ(p->SSHPkgacctPath, "");
  EXPECT_EQ(p->SSHHostFingerprint, server_->HostKeyFP());
}

TEST_F(WHMSourceTest, ProbeWithoutPkgacctFails) {
  ASSERT_TRUE(server_->Sh("mv /usr/local/bin/pkgacct /usr/local/pkgacct.away"));
  auto c = SSH();
  auto p = c->Probe(ctx_);
  // The script is put back before the result is checked: a failed ASSERT leaves the test at once,
  // and the other tests use the same server.
  ASSERT_TRUE(server_->Sh("mv /usr/local/pkgacct.away /usr/local/bin/pkgacct"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            "ssh: pkgacct not found on remote — verify cPanel is installed at /scripts/pkgacct");
  // The key exchange comes before the remote command, so the fingerprint is known even though the
  // probe failed.
  EXPECT_EQ(c->CapturedHostKeyFP(), server_->HostKeyFP());
}

TEST_F(WHMSourceTest, StreamsTheAccountOverSSH) {
  Source src{.WHM = Client(), .SSH = SSH()};
  auto s = src.StreamArchive(ctx_, "bob");
  ASSERT_TRUE(s) << s.error().Message();
  auto got = ReadAll(**s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == fixture_) << got->size() << " bytes, want " << fixture_.size();
  EXPECT_TRUE((*s)->Close());
  // A second Close must succeed as well, since Close acts only once.
  EXPECT_TRUE((*s)->Close());
}

TEST_F(WHMSourceTest, UserNameReachesPkgacctAsOneArgument) {
  auto c = SSH();
  // Inside single quotes a quote is written as '\'': close, an escaped quote, reopen. The "--"
  // ends the options, so a name that starts with a dash is not read as one.
  EXPECT_EQ(c->Command("o'brien"), "'/usr/local/bin/pkgacct' -s --default -- 'o'\\''brien'");
  auto s = c->StreamPkgacct(ctx_, "o'brien; touch /tmp/x");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(ReadAll(**s));
  auto closed = (*s)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(
      closed.error().Message(),
      "ssh: pkgacct exited: remote command exited with status 4: pkgacct args: 4:-s|--default|--|o'brien; "
      "touch /tmp/x\nno account o'brien; touch /tmp/x\n");
  EXPECT_EQ(base::ErrorOf(c->StreamPkgacct(ctx_, "")).Message(), "ssh: user required");
}

TEST_F(WHMSourceTest, TransportChoice) {
  const std::string notImplemented =
      "whmapi: streaming pkgacct via WHM JSON-API is not implemented in v3 — configure SSH credentials on "
      "the WHM "
      "server registration to use the streaming transport";
  // whm and ssh say which clients the Source gets. With sshWorks false the SSH client has a wrong
  // pin, so its handshake fails. The "whm_api" and "SSH" cases have a working SSH client and must
  // still not use it, which shows that the comparison is case-sensitive.
  const struct {
    std::string name;
    bool whm, ssh, sshWorks;
    std::string transport;
    std::string wantErr;  // empty: the SSH stream
  } cases[] = {
      {"ssh preferred", true, true, true, "ssh", ""},
      {"empty means ssh", false, true, true, "", ""},
      {"whm_api skips a working SSH", true, true, true, "whm_api", notImplemented},
      {"upper-case SSH is another value", true, true, true, "SSH", notImplemented},
      {"SSH failure with a WHM client", true, true, false, "ssh", notImplemented},
      {"SSH failure without a WHM client", false, true, false, "ssh",
       "ssh streamer failed and no WHM-API fallback: ssh: handshake: ssh: host-key fingerprint mismatch"},
      {"neither", false, false, false, "", "whmsrc: no transport available"},
  };
  for (const auto& c : cases) {
    Source src{.WHM = c.whm ? Client() : nullptr,
               .SSH = c.ssh ? SSH(c.sshWorks ? "" : WrongPin()) : nullptr,
               .PreferredTransport = c.transport};
    auto s = src.StreamArchive(ctx_, "bob");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
      auto got = ReadAll(**s);
      EXPECT_TRUE(got && *got == fixture_) << c.name;
      EXPECT_TRUE((*s)->Close()) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      // Only the start is compared, so a case can leave out the variable end of a message.
      EXPECT_TRUE(s.error().Message().starts_with(c.wantErr)) << c.name << ": " << s.error().Message();
    }
  }
}

// A working SSH client does not make up for a missing WHM client here: probing and both listings
// need the API, and each says so in its own words.
TEST_F(WHMSourceTest, WithoutAWHMClient) {
  Source src{.SSH = SSH()};
  EXPECT_EQ(base::ErrorOf(src.Probe(ctx_)).Message(), "whmsrc: WHM client is required");
  EXPECT_EQ(base::ErrorOf(src.ListAccounts(ctx_)).Message(),
            "whmsrc: WHM client required for account enumeration");
  EXPECT_EQ(base::ErrorOf(src.ListPackages(ctx_)).Message(),
            "whmsrc: WHM client required for package enumeration");
  // The 401 shows how the messages nest: the client's "whmapi: version: HTTP 401: no" follows the
  // source's "whm probe: ". The cause attached for a refused token does not change the text.
  fake_->SetAnswer("version", 401, "no");
  Source bad{.WHM = Client()};
  EXPECT_EQ(base::ErrorOf(bad.Probe(ctx_)).Message(), "whm probe: whmapi: version: HTTP 401: no");
}

}  // namespace
}  // namespace vestrion::whmsrc
