// Who may install crontabs (scripts/setup-cron) on a host of the test's own: the web test
// sandbox's private mount namespace gives the cron daemon's spool as an empty copy of its layout,
// and /etc is a layer over the host's that takes the writes (users and groups included), so the
// host's crontabs and user database stay as they are. A hosting account's own "crontab -" is
// refused, as is its write into the spool by path, while the agent's install goes on working
// and an administrator's user keeps its place in /etc/cron.allow.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/groups/cron/cron.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::cron {
namespace {

// EtcLayer lays a writable layer over /etc, taken down when it goes out of scope.
class EtcLayer {
 public:
  explicit EtcLayer(const testutil::TempDir& dir) {
    for (const char* sub : {"upper", "work"}) (void)base::MkdirAll(dir.Join(sub), 0755);
    const std::string options =
        "lowerdir=/etc,upperdir=" + dir.Join("upper") + ",workdir=" + dir.Join("work");
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
      error_ = base::Format("overlay on /etc: %s", std::strerror(errno));
  }
  EtcLayer(const EtcLayer&) = delete;
  EtcLayer& operator=(const EtcLayer&) = delete;
  ~EtcLayer() {
    if (error_.empty()) ::umount2("/etc", MNT_DETACH);
  }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

base::CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "") {
  base::ExecRunner runner({"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  auto r = runner.Run(base::Context(), {.Argv = argv, .StdinData = input});
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::CommandResult{.ExitCode = -1};
}

// As runs argv as user, with the user's groups, as a tenant's PHP or SSH session would.
base::CommandResult As(const std::string& user, std::vector<std::string> argv,
                       const std::string& input = "") {
  argv.insert(argv.begin(), {"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"});
  return RunCommand(argv, input);
}

// UserTool runs useradd or groupadd, again while another test's holds the user database's lock.
base::CommandResult UserTool(const std::vector<std::string>& argv) {
  base::ExecRunner runner({"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  auto r = base::RunAccountTool(runner, base::Context(), {.Argv = argv});
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::CommandResult{.ExitCode = -1};
}

std::string StatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  const group* g = ::getgrgid(st.st_gid);
  return base::Format("%d %s %o", st.st_uid, g != nullptr ? g->gr_name : "?", st.st_mode & 07777);
}

class SetupCronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = webtest::Unavailable({"setpriv", "useradd", "groupadd", "getent", "crontab"});
        !why.empty())
      GTEST_SKIP() << why;
    if (::getgrnam("crontab") == nullptr) GTEST_SKIP() << "no group crontab (Debian's cron is not installed)";
    auto box = webtest::Sandbox::Enter();
    if (!box) GTEST_SKIP() << box.error().Message();
    sandbox_ = std::move(*box);
    struct stat st {};
    if (::stat(kSpool, &st) != 0) GTEST_SKIP() << "no cron spool " << kSpool;
    etc_ = std::make_unique<EtcLayer>(dir_);
    ASSERT_TRUE(etc_->error().empty()) << etc_->error();
    // The accounts the host holds: a hosting account, and a user of the administrator's own.
    if (::getgrnam("vestrion-users") == nullptr) {
      ASSERT_EQ(UserTool({"groupadd", "--system", "vestrion-users"}).ExitCode, 0);
    }
    tenant_ = base::Format("vcrt%d", ::getpid() % 100000);
    admin_ = base::Format("vcra%d", ::getpid() % 100000);
    const base::CommandResult tenant =
        UserTool({"useradd", "-M", "-U", "-G", "vestrion-users", "-s", "/bin/sh", tenant_});
    ASSERT_EQ(tenant.ExitCode, 0) << tenant.Combined;
    const base::CommandResult admin = UserTool({"useradd", "-M", "-U", "-s", "/bin/sh", admin_});
    ASSERT_EQ(admin.ExitCode, 0) << admin.Combined;
    tenant_uid_ = ::getpwnam(tenant_.c_str())->pw_uid;
  }

  // SetupCron runs the step; its output, or the failure.
  static std::string SetupCron() {
    const base::CommandResult r =
        RunCommand({"sh", std::string(VESTRION_SOURCE_DIR) + "/scripts/setup-cron"});
    if (r.ExitCode != 0) return "failed: " + r.Combined;
    return r.Combined;
  }

  std::string CrontabOf(const std::string& user) const { return std::string(kSpool) + "/" + user; }

  static constexpr const char* kSpool = "/var/spool/cron/crontabs";
  testutil::TempDir dir_;
  std::unique_ptr<webtest::Sandbox> sandbox_;
  std::unique_ptr<EtcLayer> etc_;  // after the sandbox: taken down first
  std::string tenant_;
  std::string admin_;
  uid_t tenant_uid_ = 0;
};

// The road this closes: a hosting account's PHP or SSH session runs "crontab -" with a shell
// of its choosing, and cron runs the job on the host, outside the account's cage.
TEST_F(SetupCronTest, OnlyTheAgentInstallsAHostingAccountsCrontab) {
  // Before the step, as Debian leaves a host: every user may install a crontab.
  ASSERT_EQ(::unlink("/etc/cron.allow") == 0 || errno == ENOENT, true);
  const std::string uncaged = "SHELL=/bin/bash\n* * * * * cat /etc/passwd\n";
  const base::CommandResult before = As(tenant_, {"crontab", "-"}, uncaged);
  ASSERT_EQ(before.ExitCode, 0) << "the road is open before the step: " << before.Combined;
  ASSERT_EQ(::unlink(CrontabOf(tenant_).c_str()), 0);

  // The administrator listed the hosting account along with a user of its own.
  ASSERT_TRUE(base::WriteFileAtomic("/etc/cron.allow", "# backups\n" + admin_ + "\n" + tenant_ + "\n"));
  const std::string first = SetupCron();
  ASSERT_FALSE(first.starts_with("failed")) << first;
  EXPECT_EQ(base::ReadFile("/etc/cron.allow").value_or(""), "# backups\n" + admin_ + "\nroot\n");
  EXPECT_EQ(StatOf("/etc/cron.allow"), "0 root 644");

  struct Attempt {
    std::string Name;
    std::vector<std::string> Argv;
  };
  const std::vector<Attempt> attempts = {
      {"crontab from the account's session", {"crontab", "-"}},
      {"crontab -u naming itself", {"crontab", "-u", tenant_, "-"}},
      {"a write into the spool by path", {"sh", "-c", "cat > " + CrontabOf(tenant_)}},
  };
  for (const Attempt& a : attempts) {
    const base::CommandResult r = As(tenant_, a.Argv, uncaged);
    EXPECT_NE(r.ExitCode, 0) << a.Name << ": " << r.Combined;
    EXPECT_EQ(StatOf(CrontabOf(tenant_)), "missing") << a.Name;
  }

  // The agent's install still works, and the account's crontab, though it owns the file (cron
  // runs only a crontab owned by the user it is named after), stays out of its reach.
  Manager agent;
  ASSERT_TRUE(agent.Apply(tenant_uid_, tenant_, {{.ID = 1, .Schedule = "*/5 * * * *", .Command = "php -v"}}));
  EXPECT_EQ(StatOf(CrontabOf(tenant_)), base::Format("%d crontab 600", tenant_uid_));
  for (const Attempt& a : attempts) {
    const base::CommandResult r = As(tenant_, a.Argv, uncaged);
    EXPECT_NE(r.ExitCode, 0) << a.Name << " over the agent's crontab: " << r.Combined;
  }
  const base::CommandResult read = As(tenant_, {"cat", CrontabOf(tenant_)});
  EXPECT_NE(read.ExitCode, 0) << read.Combined;
  EXPECT_EQ(*agent.Read(tenant_), Render({{.ID = 1, .Schedule = "*/5 * * * *", .Command = "php -v"}}));

  // The administrator's user keeps its crontab.
  const base::CommandResult admin = As(admin_, {"crontab", "-"}, "@daily true\n");
  EXPECT_EQ(admin.ExitCode, 0) << admin.Combined;
  EXPECT_EQ(StatOf(CrontabOf(admin_)), base::Format("%d crontab 600", ::getpwnam(admin_.c_str())->pw_uid));

  // Again: nothing more to do.
  const std::string second = SetupCron();
  EXPECT_EQ(second, "");
  EXPECT_EQ(base::ReadFile("/etc/cron.allow").value_or(""), "# backups\n" + admin_ + "\nroot\n");
}

// A spool that others may pass would hand each account its own crontab file: the step puts
// Debian's mode back. A host without the file gets root alone.
TEST_F(SetupCronTest, TheSpoolIsClosedAgainAndRootIsListed) {
  ASSERT_EQ(::unlink("/etc/cron.allow") == 0 || errno == ENOENT, true);
  ASSERT_EQ(::chmod(kSpool, 01733), 0);
  const std::string out = SetupCron();
  ASSERT_FALSE(out.starts_with("failed")) << out;
  EXPECT_EQ(StatOf(kSpool), "0 crontab 1730");
  EXPECT_EQ(base::ReadFile("/etc/cron.allow").value_or(""), "root\n");
  const base::CommandResult r = As(tenant_, {"crontab", "-"}, "* * * * * true\n");
  EXPECT_NE(r.ExitCode, 0) << r.Combined;
}

}  // namespace
}  // namespace vestrion::agent::cron
