// A password login of a hosting account through a real sshd on a loopback port: the jail's
// drop-in and wrapper (their helper paths pointed into a temporary install), the managed PAM
// block running the password helper, the password-check daemon reading a panel database, and
// an SFTP session in the account's private root. Skips itself when not root or without sshd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/authd/authd.h"
#include "agent/ssh/jail.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/passhash/passhash.h"
#include "pkg/testutil/process.h"
#include "pkg/testutil/tempdir.h"

// posix_spawn takes the child's environment as an explicit argument, and StartSSHD passes this
// one, so sshd inherits the test's own.
extern char** environ;

namespace vestrion::agent::ssh {
namespace {

constexpr const char* kSSHD = "/usr/sbin/sshd";
// MakeAccount stores only the hash of this, and the test types it through an askpass script that
// wraps it in single quotes, so it must not contain a single quote itself.
constexpr const char* kPassword = "correct horse 42";

// A failed command is recorded with its combined output but does not stop the caller. A command
// that could not be run at all yields an empty result.
base::CommandResult Must(const std::vector<std::string>& argv) {
  base::ExecRunner runner;
  auto run = runner.Run(base::Context(), {.Argv = argv});
  EXPECT_TRUE(run && run->Success()) << base::Join(argv, " ") << ": " << (run ? run->Combined : "");
  return run ? *run : base::CommandResult{};
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not matched again: replacing "a" by "ba" in "aXa" goes on at index 2 and ends as "baXba". The
// searched text must not be empty, since an empty match is found at every position and the loop
// would not end.
std::string Replace(std::string text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Binds to port 0 so that the kernel picks a port, then reads the choice back. The socket closes
// on return, which leaves the port for sshd to bind; 0 means that a socket call failed.
uint16_t FreeLoopbackPort() {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr*
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  return ntohs(addr.sin_port);
}

// One TCP connect, closed again at once: it shows that something listens on the port, without
// speaking SSH.
bool Accepts(uint16_t port) {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr*
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The steps of SetUp build on each other: the account supplies the uid and the panel database, the
// jail files name the authd socket, and sshd includes the drop-in and uses the PAM service written
// before it. TearDown stops the processes first and then removes what lies outside the temporary
// directory.
class LoginE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::access(kSSHD, X_OK) != 0 || ::access("/usr/bin/sftp", X_OK) != 0) GTEST_SKIP() << "no OpenSSH";
    // Processes that do not run as root must be able to pass through this directory to the wrapper
    // and helpers below it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // The number has to be free both as a uid and as a gid, because MakeAccount creates a group
    // with the same number. If 29000 is a user and 29001 only a group, 29002 is taken; with none
    // free, uid_ stays 0 and the assertion below stops the setup.
    for (uid_t u = 29000; u < 29500; ++u) {
      if (::getpwuid(u) == nullptr && ::getgrgid(u) == nullptr) {
        uid_ = u;
        break;
      }
    }
    ASSERT_NE(uid_, 0U);
    // Uid 29002 gives vlogin29002, /home/u29002 and vestrion-e2e-sshd-29002. The names are set
    // before anything is created, so TearDown can clean up after a setup that stopped halfway.
    user_ = base::Format("vlogin%d", uid_);
    home_ = base::Format("/home/u%d", uid_);
    pam_service_ = base::Format("vestrion-e2e-sshd-%d", uid_);
    MakeAccount();
    InstallJail();
    StartAuthd();
    StartSSHD();
  }

  // This also runs after a skipped or failed SetUp, so each part first checks whether there is
  // something to undo.
  void TearDown() override {
    if (sshd_pid_ > 0) testutil::StopChild(sshd_pid_);
    // StartAuthd stores cancel_ before it starts the thread, so a joinable thread always has one.
    // The join is required: destroying a std::thread that is still joinable ends the whole
    // process.
    if (authd_thread_.joinable()) {
      cancel_();
      authd_thread_.join();
    }
    // An empty name means that SetUp ended before it chose an account, so there are no paths to
    // remove either.
    if (user_.empty()) return;
    // The results are ignored because the account may never have been created, and userdel may
    // already have removed the group of the same name.
    base::ExecRunner runner;
    (void)runner.Run(base::Context(), {.Argv = {"userdel", user_}});
    (void)runner.Run(base::Context(), {.Argv = {"groupdel", user_}});
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    std::filesystem::remove_all(base::Format("/run/vestrion/sftp/u%d", uid_), ec);
    std::filesystem::remove("/etc/pam.d/" + pam_service_, ec);
  }

  // A hosting account as the agent provisions one: its own group, a member of the hosting
  // group, home /home/u<uid> owned by it with mode 0701, a locked password, shell bash.
  void MakeAccount() {
    base::ExecRunner runner;
    auto has = runner.Run(base::Context(), {.Argv = {"getent", "group", "vestrion-users"}});
    if (!has || !has->Success()) Must({"groupadd", "--system", "vestrion-users"});
    // The group comes first, since useradd -g needs an existing one.
    Must({"groupadd", "-g", std::to_string(uid_), user_});
    // With -M no home is made, so that the mkdir below sets its mode. No password is given, which
    // leaves the system account locked: a password login can succeed only through the panel's
    // hash.
    Must({"useradd", "-u", std::to_string(uid_), "-g", std::to_string(uid_), "-G", "vestrion-users", "-M",
          "-d", home_, "-s", "/bin/bash", "-c", "vestrion-managed", user_});
    ASSERT_EQ(::mkdir(home_.c_str(), 0701), 0);
    ASSERT_EQ(::chown(home_.c_str(), uid_, uid_), 0);
    ASSERT_TRUE(base::WriteFileAtomic(home_ + "/hello.txt", "from the home\n",
                                      {.Mode = 0644, .UID = uid_, .GID = uid_}));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.Join("panel.db").c_str(), &db), SQLITE_OK);
    // The row carries the same name and uid as the system account, and suspended is 0.
    const std::string sql = base::Format(
        "CREATE TABLE accounts (username TEXT NOT NULL UNIQUE, uid INTEGER NOT NULL, role TEXT NOT NULL, "
        "password_hash TEXT NOT NULL, suspended INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO accounts VALUES ('%s', %d, 'user', '%s', 0);",
        user_, uid_, *passhash::Hash(kPassword));
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // The built-in drop-in and wrapper with their helper paths pointing into the temporary
  // install; the helpers themselves as the installation puts them (SFTP helper setuid root).
  void InstallJail() {
    // This directory takes the place of /opt/vestrion in the wrapper and the PAM block, whose
    // texts are rewritten to it below.
    const std::string opt = dir_.Join("opt");
    ASSERT_TRUE(base::MkdirAll(opt, 0755));
    std::filesystem::copy_file(VESTRION_SFTP_CHROOT_BIN, opt + "/vestrion-sftp-chroot");
    // The test runs as root and so owns the copy, which makes the setuid bit mean root.
    ASSERT_EQ(::chmod((opt + "/vestrion-sftp-chroot").c_str(), 04755), 0);
    std::filesystem::copy_file(VESTRION_PAM_AUTH_BIN, opt + "/vestrion-pam-auth.bin");
    // pam_exec runs the helper in PAM's environment, so the socket comes in here.
    ASSERT_TRUE(base::WriteFileAtomic(opt + "/vestrion-pam-auth",
                                      "#!/bin/sh\nVESTRION_AUTHD_SOCKET=" + dir_.Join("authd.sock") +
                                          " exec " + opt + "/vestrion-pam-auth.bin\n",
                                      {.Mode = 0755}));
    const std::string wrapper = dir_.Join("vestrion-ssh-jail");
    ASSERT_TRUE(WriteIfDiffers(wrapper, Replace(std::string(WrapperText()), "/opt/vestrion", opt), 0755));
    ASSERT_TRUE(WriteIfDiffers(dir_.Join("sshd_config.d/10-vestrion.conf"),
                               Replace(std::string(DropInText()), kWrapperPath, wrapper), 0644));
    // The service's stack: the managed block, then nothing else admits.
    const std::string pam = Replace(std::string(PAMBlock()), "/opt/vestrion", opt) +
                            "auth requisite pam_deny.so\naccount required pam_permit.so\n"
                            "session required pam_permit.so\npassword requisite pam_deny.so\n";
    // PAM looks services up by name in /etc/pam.d, so this file cannot live in the temporary
    // directory; TearDown removes it.
    ASSERT_TRUE(base::WriteFileAtomic("/etc/pam.d/" + pam_service_, pam, {.Mode = 0644}));
  }

  void StartAuthd() {
    server_ = std::make_unique<authd::Server>(
        authd::Config{.SocketPath = dir_.Join("authd.sock"), .DBPath = dir_.Join("panel.db")});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The context is captured by value because the local one is gone once this method returns,
    // while the thread runs until cancel_ is called.
    authd_thread_ = std::thread([this, ctx] { EXPECT_TRUE(server_->Run(ctx)); });
    // Waits up to 500 times 10 ms, about 5 seconds, for the socket file to appear.
    for (int i = 0; i < 500 && ::access(dir_.Join("authd.sock").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void StartSSHD() {
    ASSERT_TRUE(base::MkdirAll("/run/sshd", 0755));
    Must({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_.Join("hostkey")});
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    // Password login is off globally, and sshd keeps the first global value it reads. A password
    // is therefore accepted only if a Match block in the included drop-in turns it on.
    ASSERT_TRUE(base::WriteFileAtomic(
        dir_.Join("sshd_config"),
        base::Format("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nPidFile %s\nUsePAM yes\n"
                     "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                     "Subsystem sftp /usr/lib/openssh/sftp-server\nInclude %s/*.conf\n",
                     port_, dir_.Join("hostkey"), dir_.Join("sshd.pid"), dir_.Join("sshd_config.d"))));
    // sshd names its PAM service after the name it runs under.
    const std::string sshd_link = dir_.Join(pam_service_);
    ASSERT_EQ(::symlink(kSSHD, sshd_link.c_str()), 0);
    // With -D sshd stays in the foreground, so the spawned pid is the daemon that TearDown stops;
    // -e sends its log to stderr, which goes to sshd.log below.
    std::vector<std::string> argv = {sshd_link, "-D", "-e", "-f", dir_.Join("sshd_config")};
    std::vector<char*> c_argv;
    // The pointers refer into the strings of argv, which must stay unchanged until the spawn.
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, dir_.Join("sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    ASSERT_EQ(::posix_spawn(&sshd_pid_, sshd_link.c_str(), &fa, nullptr, c_argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 500 && !Accepts(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Accepts(port_)) << *base::ReadFile(dir_.Join("sshd.log"));
  }

  // SFTP runs an SFTP batch as the given login with the password from an askpass script.
  base::CommandResult SFTP(const std::string& login, const std::string& password, const std::string& batch) {
    // The counter gives each call its own script, so two logins in one test do not share a
    // password file.
    const std::string askpass = dir_.Join("askpass-" + std::to_string(++askpass_n_));
    EXPECT_TRUE(base::WriteFileAtomic(askpass, "#!/bin/sh\necho '" + password + "'\n", {.Mode = 0700}));
    base::ExecRunner runner;
    auto run = runner.Run(
        base::Context(),
        // Batch mode would forbid the password prompt; ssh keeps the first value it is given.
        {.Argv = {"sftp", "-o", "BatchMode=no", "-b", "-", "-P", std::to_string(port_), "-o",
                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                  "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-o",
                  "NumberOfPasswordPrompts=1", login + "@127.0.0.1"},
         .Env = {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0", "HOME=" + dir_.path()},
         .StdinData = batch});
    // Only the launch is checked here. The exit code is left to the caller, since a refused login
    // is an expected outcome too.
    EXPECT_TRUE(run);
    return run ? *run : base::CommandResult{};
  }

  // Declared first and so destroyed last, after the server and the thread object that use paths in
  // it.
  testutil::TempDir dir_;
  uid_t uid_ = 0;
  std::string user_;
  std::string home_;
  std::string pam_service_;
  uint16_t port_ = 0;
  pid_t sshd_pid_ = 0;
  int askpass_n_ = 0;
  std::unique_ptr<authd::Server> server_;
  base::CancelFunc cancel_;
  std::thread authd_thread_;
};

// An sftp batch stops at the first of these commands that fails, so exit code 0 also covers the
// upload.
TEST_F(LoginE2ETest, PanelPasswordOpensSFTPInThePrivateRoot) {
  const base::CommandResult ok = SFTP(user_, kPassword, "pwd\nls -1\nls -1 /\nput /etc/hostname up.txt\n");
  ASSERT_EQ(ok.ExitCode, 0) << ok.Combined << *base::ReadFile(dir_.Join("sshd.log"));
  // The session sees its home as /home, not as the host's /home/u<uid>, which shows that it runs
  // inside the private root.
  EXPECT_NE(ok.StdoutData.find("Remote working directory: /home\n"), std::string::npos) << ok.StdoutData;
  EXPECT_NE(ok.StdoutData.find("hello.txt"), std::string::npos) << ok.StdoutData;
  EXPECT_EQ(ok.StdoutData.find("\nroot\n"), std::string::npos) << ok.StdoutData;
  struct stat st {};
  // Looking from the host shows that the upload reached the real home, and the owner shows that
  // the session wrote as the account and not as root.
  ASSERT_EQ(::stat((home_ + "/up.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);

  // Same account and same server, so the password alone makes the difference; the missing pwd
  // output shows that no session was opened.
  const base::CommandResult wrong = SFTP(user_, "wrong password", "pwd\n");
  EXPECT_NE(wrong.ExitCode, 0);
  EXPECT_EQ(wrong.StdoutData.find("Remote working directory"), std::string::npos);
}

}  // namespace
}  // namespace vestrion::agent::ssh
