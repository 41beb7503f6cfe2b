// The DirectAdmin source against a loopback sshd whose namespace holds a stand-in
// DirectAdmin tree (user.conf files and backup_user.sh), and the fake DirectAdmin API:
// probe, the built-in backup script, BackupCommand and the transport choice.
#include <gtest/gtest.h>

#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/dasrc/dasrc.h"
#include "pkg/dasrc/datest/fakeda.h"
#include "pkg/sshexec/sshtest/sshtest.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"

namespace vestrion::dasrc {
namespace {

namespace fb = foreignbackup;

// bob belongs to the reseller "resel", carol has no creator (so "admin"), dave's backup
// program makes nothing. The stand-in writes the fixture where DirectAdmin would.
constexpr const char* kSetup =
    "DA=/usr/local/directadmin\n"
    "mkdir -p $DA/scripts $DA/data/users/bob $DA/data/users/carol $DA/data/users/dave /home/fixtures\n"
    "printf 'username=bob\\ncreator=resel\\ncreator=other\\n' > $DA/data/users/bob/user.conf\n"
    "printf 'username=carol\\n' > $DA/data/users/carol/user.conf\n"
    "printf 'username=dave\\ncreator=resel\\n' > $DA/data/users/dave/user.conf\n"
    "mkdir -p /home/resel /home/admin; chown 20451 /home/resel /home/admin\n"
    "cat > $DA/scripts/backup_user.sh <<'EOF'\n"
    "#!/bin/sh\n"
    "u=\"$1\"\n"
    "r=$(sed -n 's/^creator=//p' /usr/local/directadmin/data/users/$u/user.conf | head -n 1)\n"
    "echo \"backing up $u for ${r:-admin}\"\n"
    "[ -f /home/fixtures/$u.tar.zst ] || exit 0\n"
    "cp /home/fixtures/$u.tar.zst /home/${r:-admin}/user_backups/user.${r:-admin}.$u.tar.zst\n"
    "EOF\n"
    "chmod 755 $DA/scripts/backup_user.sh\n";

// One sshd with its backup fixtures is shared by the suite, while each test gets a fake API server
// of its own. What a test changes in the sshd's file tree is therefore seen by the tests after it
// and must be put back.
class DASourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = sshexec::sshtest::WhyNotRunnable();
    // A machine that cannot run the sshd skips the tests; an error after this point goes to
    // failure_ and fails them in SetUp.
    if (!skip_.empty()) return;
    auto s = sshexec::sshtest::Server::Start(kSetup);
    if (!s) {
      failure_ = s.error().Message();
      return;
    }
    server_ = std::move(*s);
    for (const char* user : {"bob", "carol"}) {
      auto fixture = fb::Build({fb::File("backup/user.conf", base::Format("username=%s\n", user)),
                                fb::Filler("domains/example.com/public_html/big.bin", 2 << 20)},
                               fb::Compression::kZstd);
      if (!fixture) {
        failure_ = fixture.error().Message();
        return;
      }
      fixtures_[user] = *fixture;
      // Dir is the server's root as the test process sees it, so the remote script finds this file
      // as /home/fixtures/bob.tar.zst.
      if (auto ok = base::WriteFileAtomic(server_->Dir() + base::Format("/home/fixtures/%s.tar.zst", user),
                                          *fixture);
          !ok)
        failure_ = ok.error().Message();
    }
  }
  static void TearDownTestSuite() {
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (server_ && suite != nullptr && suite->failed_test_count() > 0)
      std::fprintf(stderr, "sshd log:\n%s\n", server_->Log().c_str());
    server_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // A test body does not run after a fatal failure in SetUp, so the tests use server_ and fake_
    // without checking them.
    ASSERT_TRUE(server_ && failure_.empty()) << failure_;
    auto f = datest::FakeDirectAdmin::Start("admin", "KEY");
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
    fake_->SetUsers({"bob", "carol"});
    fake_->SetBackup("resel", "bob", "api-backup-of-bob");
  }

  std::unique_ptr<DAClient> Client() const {
    auto c = std::make_unique<DAClient>();
    c->Hostname = datest::kHost;
    c->Net = fake_->Reach();
    c->Port = fake_->Port();
    c->User = "admin";
    c->LoginKey = "KEY";
    return c;
  }
  // With no pin the client accepts the key it is shown; a pin must match the server's key for the
  // connection to succeed.
  static std::unique_ptr<SSHClient> SSH(std::string pin = "") {
    auto c = std::make_unique<SSHClient>();
    c->Hostname = sshexec::sshtest::kHost;
    c->Dialer = server_->Reach();
    c->Port = server_->Port();
    c->User = sshexec::sshtest::kUser;
    c->PrivateKeyPEM = server_->KeyPEM();
    c->PinnedHostKeyFP = std::move(pin);
    return c;
  }
  // An unpadded base64 SHA-256 digest has 43 characters (256 bits at 6 per character, rounded up),
  // so this pin has the right form and fails by not matching.
  static std::string WrongPin() { return "SHA256:" + std::string(43, 'A'); }

  // A read of zero bytes is the end of the stream. The exit status is not checked here, so a test
  // that cares about it must call Close itself.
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
  // An empty answer means that no file is left or that the directory does not exist; a failure of
  // the shell call gives other text, so it cannot pass for an empty directory.
  static std::string Backups(const std::string& owner) {
    return server_->Sh(base::Format("ls -A /home/%s/user_backups 2>/dev/null || true", owner))
        .value_or("ls failed");
  }

  inline static std::unique_ptr<sshexec::sshtest::Server> server_;
  inline static std::map<std::string, std::string> fixtures_;
  inline static std::string skip_;
  inline static std::string failure_;
  std::unique_ptr<datest::FakeDirectAdmin> fake_;
  base::Context ctx_;
};

TEST_F(DASourceTest, ProbeReportsBothTransports) {
  Source src{.API = Client(), .SSH = SSH(server_->HostKeyFP())};
  auto p = src.Probe(ctx_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->APIVersion, "DirectAdmin (2 users visible)");
  EXPECT_EQ(p->APITLSFingerprint, fake_->Fingerprint());
  EXPECT_EQ(p->SSHWhoami, "vrmig");
  EXPECT_EQ(p->SSHBackupScript, "/usr/local/directadmin/scripts/backup_user.sh");
  EXPECT_EQ(p->SSHHostFingerprint, server_->HostKeyFP());
}

TEST_F(DASourceTest, ProbeWithAChangedHostKeyOrNoBackupProgram) {
  Source changed{.API = Client(), .SSH = SSH(WrongPin())};
  auto p = changed.Probe(ctx_);
  // The wrong pin breaks only the SSH half: the probe succeeds, the login name stays empty and the
  // key the server showed is reported.
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->SSHWhoami, "");
  EXPECT_EQ(p->SSHHostFingerprint, server_->HostKeyFP());

  ASSERT_TRUE(server_->Sh("mv /usr/local/directadmin/scripts/backup_user.sh /usr/local/away.sh"));
  auto missing = SSH()->Probe(ctx_);
  // Put back before the probe's result is asserted, since a failed ASSERT leaves the test and
  // later tests would find no backup program.
  ASSERT_TRUE(server_->Sh("mv /usr/local/away.sh /usr/local/directadmin/scripts/backup_user.sh"));
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->Whoami, "vrmig");
  EXPECT_EQ(missing->BackupScript, "");

  Source noAPI{.SSH = SSH()};
  EXPECT_EQ(base::ErrorOf(noAPI.Probe(ctx_)).Message(), "dasrc: API client is required");
  EXPECT_EQ(base::ErrorOf(noAPI.ListAccounts(ctx_)).Message(),
            "dasrc: API client required for account enumeration");
  EXPECT_EQ(base::ErrorOf(noAPI.ListPackages(ctx_)).Message(),
            "dasrc: API client required for package enumeration");
  Source badKey{.API = Client()};
  badKey.API->LoginKey = "wrong";
  EXPECT_TRUE(base::ErrorOf(badKey.Probe(ctx_))
                  .Message()
                  .starts_with("api probe: daapi: /CMD_API_SHOW_USERS: HTTP 401"));
}

TEST_F(DASourceTest, BuiltinScriptStreamsTheBackupAndRemovesIt) {
  // bob's file lists creator=resel before creator=other and the first one counts; carol's has no
  // creator line, so admin is the owner.
  const struct { std::string user, owner; } cases[] = {{"bob", "resel"}, {"carol", "admin"}};
  for (const auto& c : cases) {
    Source src{.SSH = SSH(server_->HostKeyFP())};
    auto s = src.StreamArchive(ctx_, c.user);
    ASSERT_TRUE(s) << c.user << ": " << s.error().Message();
    auto got = ReadAll(**s);
    ASSERT_TRUE(got) << got.error().Message();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not the binary content.
    EXPECT_TRUE(*got == fixtures_[c.user]) << c.user << ": " << got->size() << " bytes";
    EXPECT_TRUE((*s)->Close()) << c.user;
    // The script removes its file after sending it, so once Close succeeds the owner's directory
    // is empty.
    EXPECT_EQ(Backups(c.owner), "") << c.user;
  }
  // The backup program's own output goes to standard error.
  auto s = SSH()->StreamBackup(ctx_, "bob");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(ReadAll(**s));
  // This line would corrupt the archive if the script let it into standard output.
  EXPECT_EQ((*s)->Stderr(), "backing up bob for resel\n");
  EXPECT_TRUE((*s)->Close());
}

TEST_F(DASourceTest, BuiltinScriptFailures) {
  // Status 2 is the script's exit for a missing user.conf and status 3 for a run that left no
  // file. With ../bob the path resolves to data/bob/user.conf, which does not exist, so it ends
  // like an unknown user.
  const struct {
    std::string user, wantErr;
  } cases[] = {
      {"nobody",
       "ssh: backup exited: remote command exited with status 2: dasrc: user.conf for nobody not found at "
       "/usr/local/directadmin/data/users/nobody/user.conf\n"},
      {"dave",
       "ssh: backup exited: remote command exited with status 3: backing up dave for resel\ndasrc: "
       "backup_user.sh "
       "produced no output under /home/resel/user_backups\n"},
      {"../bob",
       "ssh: backup exited: remote command exited with status 2: dasrc: user.conf for ../bob not found"},
  };
  for (const auto& c : cases) {
    auto s = SSH()->StreamBackup(ctx_, c.user);
    // The command starts and its output ends normally, with no bytes; Close is the first call that
    // can tell a failed backup from an empty one.
    ASSERT_TRUE(s) << c.user << ": " << s.error().Message();
    auto got = ReadAll(**s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "") << c.user;
    auto closed = (*s)->Close();
    ASSERT_FALSE(closed) << c.user;
    EXPECT_TRUE(closed.error().Message().starts_with(c.wantErr))
        << c.user << ": " << closed.error().Message();
  }
  EXPECT_EQ(base::ErrorOf(SSH()->StreamBackup(ctx_, "")).Message(), "ssh: user required");
}

TEST_F(DASourceTest, BackupCommandGetsTheQuotedUser) {
  auto c = SSH();
  // Both placeholders are replaced, and printf repeats its format for the second argument, which
  // gives two copies with a bar after each.
  c->BackupCommand = "printf '%s|' {user} {user}";
  EXPECT_EQ(c->Command("o'brien"), "printf '%s|' 'o'\\''brien' 'o'\\''brien'");
  EXPECT_TRUE(c->Command("x").starts_with("printf"));
  EXPECT_TRUE(SSH()->Command("bob").starts_with("sh -c 'set -eu\n"));
  EXPECT_TRUE(SSH()->Command("bob").ends_with("' -- 'bob'"));
  // The text $(id) must come back as written; if the quoting failed, the remote shell would put
  // the output of id there.
  auto s = c->StreamBackup(ctx_, "o'brien $(id)");
  ASSERT_TRUE(s) << s.error().Message();
  auto got = ReadAll(**s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "o'brien $(id)|o'brien $(id)|");
  EXPECT_TRUE((*s)->Close());
}

TEST_F(DASourceTest, TransportChoice) {
  // The SSH fixture and the API backup differ in content, so the bytes read tell which transport
  // served the case. An empty wantErr means that a stream is expected.
  const struct {
    std::string name;
    bool api, ssh, sshWorks;
    std::string transport;
    std::string want;     // the stream's content
    std::string wantErr;  // or its error
  } cases[] = {
      {"ssh first", true, true, true, "ssh", fixtures_["bob"], ""},
      {"empty means ssh", false, true, true, "", fixtures_["bob"], ""},
      {"da_api skips a working SSH", true, true, true, "da_api", "api-backup-of-bob", ""},
      {"upper-case SSH is another value", true, true, true, "SSH", "api-backup-of-bob", ""},
      {"SSH failure falls back to the API", true, true, false, "ssh", "api-backup-of-bob", ""},
      {"SSH failure without an API", false, true, false, "ssh", "",
       "ssh streamer failed and no API fallback: ssh: handshake: ssh: host-key fingerprint mismatch"},
      {"neither", false, false, false, "", "", "dasrc: no transport available"},
  };
  for (const auto& c : cases) {
    fake_->SetBackup("resel", "bob", "api-backup-of-bob");
    // WrongPin makes the SSH client fail while it connects, which is the kind of failure
    // StreamArchive answers with the API.
    Source src{.API = c.api ? Client() : nullptr,
               .SSH = c.ssh ? SSH(c.sshWorks ? "" : WrongPin()) : nullptr,
               .PreferredTransport = c.transport,
               .Creator = "resel",
               .Scope = "reseller"};
    auto s = src.StreamArchive(ctx_, "bob");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().Message().starts_with(c.wantErr)) << c.name << ": " << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    auto got = ReadAll(**s);
    ASSERT_TRUE(got) << c.name;
    EXPECT_TRUE(*got == c.want) << c.name << ": " << got->size() << " bytes";
    EXPECT_TRUE((*s)->Close()) << c.name;
    // The API path deletes the server's copy once read.
    EXPECT_FALSE(fake_->HasFile("/home/resel/user_backups/user.resel.bob.tar.gz")) << c.name;
  }
  // The API backup was asked for with the source's scope.
  bool sawScope = false;
  // The Scope of the source travels as the form field type; one such request is enough, since
  // cases served by SSH make none.
  for (const auto& r : fake_->Requests())
    if (r.Path == "/CMD_API_USER_BACKUP") sawScope = sawScope || r.First("type") == "reseller";
  EXPECT_TRUE(sawScope);
}

TEST_F(DASourceTest, ProbeResultJSONKeys) {
  // The keys are the field names as spelled, and empty fields are written out rather than left
  // out.
  EXPECT_EQ(
      *base::json::Marshal(ProbeResult{.APIVersion = "v"}),
      R"({"APIVersion":"v","APITLSFingerprint":"","SSHWhoami":"","SSHBackupScript":"","SSHHostFingerprint":""})");
  EXPECT_EQ(*base::json::Marshal(RemoteAccount{.User = "bob", .Suspend = 1}),
            R"({"User":"bob","Domain":"","Email":"","Plan":"","Owner":"","Suspend":1})");
}

}  // namespace
}  // namespace vestrion::dasrc
