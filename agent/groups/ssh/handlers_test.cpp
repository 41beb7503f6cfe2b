/*
 * Drives the SSH handlers through a real dispatcher, with JSON parameters in and JSON text out,
 * over a temporary directory tree. Programs such as sshd and systemctl are replaced by a fake
 * runner, while key files are really written, with real owners and modes, so the fixture must run
 * as root. The tests cover key writing and its confinement to the home, request errors, jail
 * installation and status, and the order of the start-up steps. That last test calls AutoInstall
 * directly, on its own thread, so nothing has to be awaited.
 */
#include "agent/groups/ssh/handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::ssh {
namespace {

// The same number is spelled out in the fixture's home path and in the JSON that SetKeys builds;
// change them together.
constexpr uint32_t kUID = 20123;

struct Owned {
  mode_t Mode = 0;
  uid_t UID = 0;
};
// lstat describes a link itself, not its target. On failure the result is mode 0 and uid 0, which
// cannot pass for the expected 0600 or 0700 owned by kUID.
Owned StatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600.
  return {st.st_mode & 07777, st.st_uid};
}

class SSHHandlersTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the account walks to its home
    ASSERT_TRUE(base::MkdirAll(home_, 0701));
    ASSERT_EQ(::chown(home_.c_str(), kUID, kUID), 0) << "needs root";
    handlers_.Register(d_);
  }

  rpc::Response Call(const std::string& method, const std::string& params) {
    return d_.Dispatch(base::Context(),
                       rpc::Request{.Method = method, .Params = base::json::RawJson{params}});
  }
  // body is pasted into the JSON unescaped, so callers must pass text that is already valid inside
  // a JSON string.
  std::string SetKeys(const std::string& body) {
    const rpc::Response r = Call("SetAuthorizedKeys", R"({"uid":20123,"body":")" + body + R"("})");
    return r.Error ? "error: " + r.Error->Message : r.Result.Text;
  }

  // Declaration order matters: the paths need dir_, systemd_ refers to runner_ and lock_, and
  // handlers_ refers to runner_ and systemd_. Destruction runs in reverse, so the dispatcher goes
  // before the handlers registered in it.
  testutil::TempDir dir_;
  std::string home_ = dir_.Join("home/u20123");
  testutil::FakeRunner runner_;
  std::mutex lock_;
  systemd::Manager systemd_{runner_, lock_};
  Handlers handlers_{Deps{.Logger = base::Logger::Discard(),
                          .Runner = runner_,
                          .Systemd = systemd_,
                          .Paths = {.DropIn = dir_.Join("sshd_config.d/10-vestrion.conf"),
                                    .Wrapper = dir_.Join("sbin/vestrion-ssh-jail"),
                                    .PAM = dir_.Join("pam.d/sshd"),
                                    .PrivSepDir = dir_.Join("run/sshd")},
                          .HomeRoot = dir_.Join("home")}};
  Dispatcher d_{std::nullopt};
};

TEST_F(SSHHandlersTest, AuthorizedKeysAreWrittenAsTheAccount) {
  const std::string body(120, 'k');
  EXPECT_EQ(SetKeys(body), R"({"bytes":120})");
  const Owned file = StatOf(home_ + "/.ssh/authorized_keys");
  EXPECT_EQ(file.Mode, 0600U);
  // The test itself runs as root, so this owner shows that the file was not simply left as root's.
  EXPECT_EQ(file.UID, kUID);
  const Owned dir = StatOf(home_ + "/.ssh");
  EXPECT_EQ(dir.Mode, 0700U);
  EXPECT_EQ(dir.UID, kUID);
  EXPECT_EQ(*base::ReadFile(home_ + "/.ssh/authorized_keys"), body);

  // An empty body removes the file, also when it is already gone.
  EXPECT_EQ(SetKeys(""), R"({"bytes":0})");
  EXPECT_NE(::access((home_ + "/.ssh/authorized_keys").c_str(), F_OK), 0);
  EXPECT_EQ(SetKeys(""), R"({"bytes":0})");
}

TEST_F(SSHHandlersTest, ExistingSSHDirGetsMode0700) {
  ASSERT_EQ(::mkdir((home_ + "/.ssh").c_str(), 0755), 0);
  ASSERT_EQ(::chown((home_ + "/.ssh").c_str(), kUID, kUID), 0);
  // mkdir's mode is cut by the umask; under 077 the directory would already be 0700 and the test
  // would prove nothing.
  ASSERT_EQ(::chmod((home_ + "/.ssh").c_str(), 0755), 0);
  // The C++ literal holds a backslash and an n, which JSON decodes to one newline: 18 characters
  // of key text plus 1 make 19 bytes.
  EXPECT_EQ(SetKeys("ssh-ed25519 AAAA x\\n"), R"({"bytes":19})");
  EXPECT_EQ(StatOf(home_ + "/.ssh").Mode, 0700U);
}

// The account controls its home: a ".ssh" link, or a ".ssh" it may not write, must not let
// the agent write elsewhere or as root.
TEST_F(SSHHandlersTest, KeysStayInsideTheHome) {
  const std::string outside = dir_.Join("outside");
  ASSERT_TRUE(base::MkdirAll(outside, 0777));
  ASSERT_EQ(::symlink(outside.c_str(), (home_ + "/.ssh").c_str()), 0);
  const std::string linked = SetKeys("ssh-ed25519 AAAA x");
  // The link takes the name .ssh without being accepted as the directory, so the request ends
  // before a key file is created on either side.
  EXPECT_TRUE(linked.starts_with("error: ssh.set_keys: mkdir .ssh: ")) << linked;
  EXPECT_NE(::access((outside + "/authorized_keys").c_str(), F_OK), 0);

  ASSERT_EQ(::unlink((home_ + "/.ssh").c_str()), 0);
  ASSERT_EQ(::mkdir((home_ + "/.ssh").c_str(), 0755), 0);  // root's
  const std::string foreign = SetKeys("ssh-ed25519 AAAA x");
  // Only a directory's owner or root may change its mode, so this failure shows the step running
  // with the account's rights.
  EXPECT_TRUE(foreign.starts_with("error: ssh.set_keys: chmod .ssh: ")) << foreign;
  EXPECT_NE(::access((home_ + "/.ssh/authorized_keys").c_str(), F_OK), 0);
}

TEST_F(SSHHandlersTest, RequestErrors) {
  struct Case {
    std::string Method;
    std::string Params;
    std::string MessagePrefix;
  };
  // The uid 0 case gets as far as the handler's own check. A uid of the wrong type and empty
  // parameters fail while being decoded, under the prefix given at registration. Uid 20999 is well
  // formed but has no home here.
  const std::vector<Case> cases = {
      {"SetAuthorizedKeys", R"({"uid":0,"body":"x"})", "ssh.set_keys: uid required"},
      {"SetAuthorizedKeys", R"({"uid":"x"})", "ssh.set_keys: bad params: "},
      {"SetAuthorizedKeys", R"({"uid":20999,"body":"x"})",
       "ssh.set_keys: fsops: open home " + dir_.Join("home/u20999")},
      {"InstallSSHJail", "", "ssh.install: bad params: "},
      {"SSHStatus", "", "ssh.status: bad params: "},
  };
  for (const auto& c : cases) {
    const rpc::Response r = Call(c.Method, c.Params);
    ASSERT_TRUE(r.Error) << c.Method << " " << c.Params;
    EXPECT_TRUE(r.Error->Message.starts_with(c.MessagePrefix)) << r.Error->Message;
  }
}

TEST_F(SSHHandlersTest, InstallAndStatus) {
  // Status asks for ssh.service first and falls back to sshd.service, so one inactive unit still
  // gives sshd_active true.
  runner_.On("systemctl is-active ssh.service", {.Out = "inactive\n", .ExitCode = 3});
  runner_.On("systemctl is-active sshd.service", {.Out = "active\n"});
  const rpc::Response before = Call("SSHStatus", "{}");
  EXPECT_EQ(before.Result.Text,
            R"({"installed":false,"snippet_present":false,"wrapper_present":false,"sshd_active":true})");

  // The group lookup, "sshd -t" and the reload have no scripted answers; the fake runner lets them
  // succeed.
  const rpc::Response installed = Call("InstallSSHJail", "{}");
  ASSERT_FALSE(installed.Error) << installed.Error->Message;
  EXPECT_EQ(installed.Result.Text, R"({"already_installed":false,"snippet_path":")" +
                                       dir_.Join("sshd_config.d/10-vestrion.conf") + R"(","wrapper_path":")" +
                                       dir_.Join("sbin/vestrion-ssh-jail") + R"("})");
  const rpc::Response after = Call("SSHStatus", "{}");
  EXPECT_EQ(after.Result.Text,
            R"({"installed":true,"snippet_present":true,"wrapper_present":true,"sshd_active":true})");
  EXPECT_FALSE(base::ReadFile(dir_.Join("pam.d/sshd"))) << "the method leaves PAM alone";
}

TEST_F(SSHHandlersTest, AutoInstallStopsBeforePAMWhenTheJailFails) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("pam.d"), 0755));
  // The PAM file has to exist beforehand, because the hook's installation fails on a file it
  // cannot read.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("pam.d/sshd"), "@include common-auth\n"));
  // Only the first check of sshd's configuration fails. That run removes the drop-in again and
  // stops; the second run writes it anew, passes the check and goes on to PAM.
  runner_.Once("sshd -t", {.Err = "bad", .ExitCode = 255});
  handlers_.AutoInstall(base::Context());
  EXPECT_EQ(*base::ReadFile(dir_.Join("pam.d/sshd")), "@include common-auth\n");

  handlers_.AutoInstall(base::Context());
  // The file had no markers, so the managed block goes in front of the first line and the old text
  // follows unchanged.
  EXPECT_EQ(*base::ReadFile(dir_.Join("pam.d/sshd")), std::string(PAMBlock()) + "@include common-auth\n");
}

}  // namespace
}  // namespace vestrion::agent::ssh
