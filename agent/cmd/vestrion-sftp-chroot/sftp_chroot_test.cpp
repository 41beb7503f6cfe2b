// The SFTP helper as sshd's wrapper runs it: installed set-user-id root in a temporary
// directory, started with a throw-away account's real uid.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/host/hostuser/hostuser.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion {
namespace {

base::CommandResult Must(const std::vector<std::string>& argv) {
  base::ExecRunner runner;
  auto run = base::RunAccountTool(runner, base::Context(), {.Argv = argv});
  EXPECT_TRUE(run && run->Success()) << base::Join(argv, " ") << ": " << (run ? run->Combined : "");
  return run ? *run : base::CommandResult{};
}

// EnsureHostingGroup makes the hosting group where the host has none yet, as the agent's SSH
// jail does on a host.
void EnsureHostingGroup() {
  base::ExecRunner runner;
  auto has = runner.Run(base::Context(), {.Argv = {"getent", "group", "vestrion-users"}});
  if (!has || !has->Success()) Must({"groupadd", "--system", "vestrion-users"});
}

// ThrowAwayUser is a Linux user with its own group (gid = uid) and /home/u<uid>, removed again.
// Each test takes its uid from a range of its own, since tests run side by side.
class ThrowAwayUser {
 public:
  explicit ThrowAwayUser(uid_t first) {
    for (uid_t u = first; u < first + 500; ++u) {
      if (::getpwuid(u) == nullptr && ::getgrgid(u) == nullptr) {
        uid_ = u;
        break;
      }
    }
    name_ = base::Format("vsftpt%d", uid_);
    home_ = base::Format("/home/u%d", uid_);
    Must({"groupadd", "-g", std::to_string(uid_), name_});
    Must({"useradd", "-u", std::to_string(uid_), "-g", std::to_string(uid_), "-M", "-d", home_, "-s",
          "/usr/sbin/nologin", "-c", "Shop Inc", name_});
  }
  ~ThrowAwayUser() {
    Must({"userdel", name_});
    base::ExecRunner runner;
    (void)runner.Run(base::Context(), {.Argv = {"groupdel", name_}});
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    std::filesystem::remove_all(base::Format("/run/vestrion/sftp/u%d", uid_), ec);
  }
  ThrowAwayUser(const ThrowAwayUser&) = delete;
  ThrowAwayUser& operator=(const ThrowAwayUser&) = delete;

  void JoinHostingGroup() {
    EnsureHostingGroup();
    Must({"usermod", "-aG", "vestrion-users", name_});
  }
  // MakeHome makes the home as the agent does: the account's, entered by the web servers' group.
  void MakeHome() {
    const group* web = ::getgrnam("www-data");
    ASSERT_NE(web, nullptr);
    ASSERT_EQ(::mkdir(home_.c_str(), 0710), 0);
    ASSERT_EQ(::chown(home_.c_str(), uid_, web->gr_gid), 0);
    ASSERT_EQ(::chmod(home_.c_str(), 0710), 0);
  }

  uid_t uid() const { return uid_; }
  const std::string& home() const { return home_; }

 private:
  uid_t uid_ = 0;
  std::string name_;
  std::string home_;
};

class SFTPChrootTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id program";
    // The sessions see a panel database of the test's over this directory.
    if (!std::filesystem::is_directory(std::filesystem::path(agent::hostuser::kPanelDB).parent_path()))
      GTEST_SKIP() << "no " << agent::hostuser::kPanelDB << " directory to bind over: run scripts/setup-host";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    std::filesystem::copy_file(VESTRION_SFTP_CHROOT_BIN, setuid_bin_);
    ASSERT_EQ(::chown(setuid_bin_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(setuid_bin_.c_str(), 04755), 0);
    EnsureHostingGroup();
  }

  // RunAs starts program with the real uid (and gid) of an account.
  base::CommandResult RunAs(uid_t uid, const std::string& program, std::vector<std::string> argv = {},
                            std::string stdin_data = "") {
    base::ExecRunner runner;
    argv.insert(argv.begin(), program);
    auto run = runner.Run(base::Context(),
                          {.Argv = argv, .StdinData = std::move(stdin_data), .UID = uid, .GID = uid});
    EXPECT_TRUE(run);
    return run ? *run : base::CommandResult{};
  }

  // PanelDB writes a panel database with one account row in a directory of its own, which
  // RunWithPanelDB shows the program at the panel's path.
  std::string PanelDB(uid_t uid, bool suspended) {
    const std::string dir = dir_.Join("varlib");
    EXPECT_TRUE(base::MkdirAll(dir, 0755));
    const std::string sql = base::Format(
        "DROP TABLE IF EXISTS accounts; CREATE TABLE accounts (username TEXT, uid INTEGER UNIQUE, "
        "suspended INTEGER NOT NULL); INSERT INTO accounts VALUES ('shop', %d, %d);",
        uid, suspended ? 1 : 0);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir + "/panel.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return dir;
  }

  // RunWithPanelDB is RunAs in a mount namespace of its own, where db_dir stands at the
  // directory of the panel's database.
  base::CommandResult RunWithPanelDB(const std::string& db_dir, uid_t uid, std::vector<std::string> argv,
                                     std::string stdin_data) {
    const std::string parent(std::filesystem::path(agent::hostuser::kPanelDB).parent_path());
    std::vector<std::string> wrapped = {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        "u=\"$3\"; mount --bind \"$1\" \"$2\" && shift 3 && "
        "exec setpriv --reuid=\"$u\" --regid=\"$u\" --clear-groups -- \"$0\" \"$@\"",
        argv.front(),
        db_dir,
        parent,
        std::to_string(uid)};
    wrapped.insert(wrapped.end(), argv.begin() + 1, argv.end());
    base::ExecRunner runner;
    auto run = runner.Run(base::Context(), {.Argv = wrapped, .StdinData = std::move(stdin_data)});
    EXPECT_TRUE(run);
    return run ? *run : base::CommandResult{};
  }

  testutil::TempDir dir_;
  std::string setuid_bin_ = dir_.Join("vestrion-sftp-chroot");
};

TEST_F(SFTPChrootTest, RefusesCallersThatAreNoHostingAccount) {
  const base::CommandResult low = RunAs(19999, setuid_bin_);
  EXPECT_EQ(low.ExitCode, 1);
  EXPECT_EQ(low.StderrData, "vestrion-sftp-chroot: refusing: real uid 19999 below hosting range 20000\n");

  // Not installed set-user-id: the program runs with the account's own rights.
  const std::string plain_bin = dir_.Join("plain");
  std::filesystem::copy_file(VESTRION_SFTP_CHROOT_BIN, plain_bin);
  ASSERT_EQ(::chmod(plain_bin.c_str(), 0755), 0);
  const base::CommandResult plain = RunAs(29998, plain_bin);
  EXPECT_EQ(plain.ExitCode, 1);
  EXPECT_EQ(plain.StderrData,
            "vestrion-sftp-chroot: refusing: not running with root privilege (euid 29998); helper must be "
            "setuid-root\n");

  ThrowAwayUser user(28000);
  const uid_t uid = user.uid();
  if (::getpwuid(29997) == nullptr) {
    const base::CommandResult unknown = RunAs(29997, setuid_bin_);
    EXPECT_TRUE(
        unknown.StderrData.starts_with("vestrion-sftp-chroot: uid 29997 does not resolve to a user: "))
        << unknown.StderrData;
  }
  const base::CommandResult outsider = RunAs(uid, setuid_bin_);
  EXPECT_EQ(outsider.ExitCode, 1);
  EXPECT_EQ(outsider.StderrData,
            base::Format("vestrion-sftp-chroot: uid %d is not a member of vestrion-users\n", uid));

  user.JoinHostingGroup();
  const base::CommandResult homeless = RunAs(uid, setuid_bin_);
  EXPECT_EQ(homeless.ExitCode, 1);
  EXPECT_EQ(homeless.StderrData,
            base::Format("vestrion-sftp-chroot: home /home/u%d missing or not a directory\n", uid));
}

// A whole SFTP session through the helper: confined to the private root, working in the home,
// writing as the account.
TEST_F(SFTPChrootTest, ServesSFTPInsideThePrivateRoot) {
  if (::access("/usr/bin/sftp", X_OK) != 0 || ::access("/usr/lib/openssh/sftp-server", X_OK) != 0)
    GTEST_SKIP() << "the OpenSSH SFTP programs are not installed";
  ThrowAwayUser user(28500);
  user.JoinHostingGroup();
  user.MakeHome();
  const std::string upload = dir_.Join("upload.txt");
  ASSERT_TRUE(base::WriteFileAtomic(upload, "hello from sftp\n", {.Mode = 0644}));

  const std::string batch = "pwd\nls -1 /\nls -1 /etc\nput " + upload + " uploaded.txt\n";
  const base::CommandResult s = RunWithPanelDB(PanelDB(user.uid(), false), user.uid(),
                                               {"/usr/bin/sftp", "-b", "-", "-D", setuid_bin_}, batch);
  ASSERT_EQ(s.ExitCode, 0) << s.Combined;
  EXPECT_NE(s.StdoutData.find("Remote working directory: /home\n"), std::string::npos) << s.StdoutData;
  for (const char* name : {"bin", "dev", "etc", "home", "lib", "usr"})
    EXPECT_NE(s.StdoutData.find(std::string("\n/") + name + "\n"), std::string::npos) << name << s.StdoutData;
  // The host's own secrets and other homes are not in the root.
  EXPECT_EQ(s.StdoutData.find("shadow"), std::string::npos) << s.StdoutData;
  EXPECT_EQ(s.StdoutData.find("\n/root\n"), std::string::npos) << s.StdoutData;
  EXPECT_NE(
      s.StdoutData.find("ls -1 /etc\n/etc/alternatives\n/etc/group\n/etc/ld.so.cache\n/etc/nsswitch.conf\n"
                        "/etc/passwd\nsftp>"),
      std::string::npos)
      << s.StdoutData;

  struct stat st {};
  ASSERT_EQ(::stat((user.home() + "/uploaded.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  EXPECT_EQ(*base::ReadFile(user.home() + "/uploaded.txt"), "hello from sftp\n");

  // The name-service files left in the root.
  const std::string root = base::Format("/run/vestrion/sftp/u%d", user.uid());
  EXPECT_EQ(*base::ReadFile(root + "/etc/passwd"),
            base::Format("vsftpt%d:x:%d:%d:Shop Inc:/home:/usr/sbin/nologin\n", user.uid(), user.uid(),
                         user.uid()));
  EXPECT_EQ(*base::ReadFile(root + "/etc/group"), base::Format("vsftpt%d:x:%d:\n", user.uid(), user.uid()));
  // The mounts belonged to the session's namespace: the host sees an empty mount point.
  EXPECT_TRUE(std::filesystem::is_empty(root + "/home"));
}

// A suspended account gets no SFTP session, whatever let it into sshd; unsuspended, it does.
TEST_F(SFTPChrootTest, SuspendedAccountIsRefusedUntilUnsuspended) {
  if (::access("/usr/bin/sftp", X_OK) != 0 || ::access("/usr/lib/openssh/sftp-server", X_OK) != 0)
    GTEST_SKIP() << "the OpenSSH SFTP programs are not installed";
  ThrowAwayUser user(27500);
  user.JoinHostingGroup();
  user.MakeHome();
  const std::vector<std::string> sftp = {"/usr/bin/sftp", "-b", "-", "-D", setuid_bin_};

  const base::CommandResult refused = RunWithPanelDB(PanelDB(user.uid(), true), user.uid(), sftp, "pwd\n");
  EXPECT_NE(refused.ExitCode, 0);
  EXPECT_NE(refused.StderrData.find(base::Format(
                "vestrion-sftp-chroot: refusing: the account of uid %d is suspended\n", user.uid())),
            std::string::npos)
      << refused.StderrData;
  EXPECT_EQ(refused.StdoutData.find("Remote working directory"), std::string::npos) << refused.StdoutData;

  const base::CommandResult restored = RunWithPanelDB(PanelDB(user.uid(), false), user.uid(), sftp, "pwd\n");
  EXPECT_EQ(restored.ExitCode, 0) << restored.Combined;
  EXPECT_NE(restored.StdoutData.find("Remote working directory: /home\n"), std::string::npos)
      << restored.StdoutData;

  // No readable panel database: refused rather than guessed.
  ASSERT_TRUE(base::MkdirAll(dir_.Join("empty"), 0755));
  const base::CommandResult unknown = RunWithPanelDB(dir_.Join("empty"), user.uid(), sftp, "pwd\n");
  EXPECT_NE(unknown.StderrData.find(base::Format(
                "vestrion-sftp-chroot: refusing: account status of uid %d unavailable: ", user.uid())),
            std::string::npos)
      << unknown.StderrData;
}

}  // namespace
}  // namespace vestrion
