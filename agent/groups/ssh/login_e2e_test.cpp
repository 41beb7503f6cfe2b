// A password login of a hosting account through a real sshd on a loopback port: the jail's
// drop-in and wrapper (their helper paths pointed into a temporary install), the managed PAM
// block running the password helper, the password-check daemon reading a panel database, and
// then an SFTP session in the account's private root, or a shell session that the cage-enter
// helper relays to the agent's stream server. The shell starts through the development
// stand-in of systemd-run, which runs it as the account without the cage's sandbox. sshd runs
// once for the binary, in a private mount namespace whose /etc/pam.d, /var/log and
// /run/vestrion are the test's, so no host file changes. Skips itself when not root or
// without sshd or /run/vestrion.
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
#include <utmp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "agent/groups/ssh/group.h"
#include "agent/groups/ssh/jail.h"
#include "agent/server/authd/authd.h"
#include "agent/server/stream/stream.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/passhash/passhash.h"
#include "pkg/testutil/eventually.h"
#include "pkg/testutil/hostcover.h"
#include "pkg/testutil/manual_clock.h"
#include "pkg/testutil/process.h"
#include "pkg/testutil/tempdir.h"

extern char** environ;

namespace vestrion::agent::ssh {
namespace {

constexpr const char* kSSHD = "/usr/sbin/sshd";
constexpr const char* kPassword = "correct horse 42";

base::CommandResult Must(const std::vector<std::string>& argv) {
  base::ExecRunner runner;
  auto run = base::RunAccountTool(runner, base::Context(), {.Argv = argv});
  EXPECT_TRUE(run && run->Success()) << base::Join(argv, " ") << ": " << (run ? run->Combined : "");
  return run ? *run : base::CommandResult{};
}

std::string Replace(std::string text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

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

bool Accepts(uint16_t port) {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr*
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// LastlogEntry: the host's lastlog record of uid, as bytes (empty past the file's end).
std::string LastlogEntry(uid_t uid) {
  const base::UniqueFd fd(::open("/var/log/lastlog", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string entry(sizeof(struct lastlog), '\0');
  const ssize_t n =
      ::pread(fd.get(), entry.data(), entry.size(), static_cast<off_t>(uid) * sizeof(struct lastlog));
  entry.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return entry;
}

// HostRecordsOf names the host's login record files that hold a record of user: the test's sshd
// writes its records into the covered /var/log, so any found here leaked out. Whole-file stamps
// cannot tell that apart from logins of other processes on a shared host (a failed login by
// anyone rewrites btmp).
std::vector<std::string> HostRecordsOf(const std::string& user, uid_t uid,
                                       const std::string& lastlog_before) {
  std::vector<std::string> found;
  for (const char* path : {"/var/log/wtmp", "/var/log/btmp"}) {
    const std::string data = base::ReadFile(path).value_or("");
    for (size_t at = 0; at + sizeof(utmp) <= data.size(); at += sizeof(utmp)) {
      utmp record{};
      std::memcpy(&record, data.data() + at, sizeof record);
      if (std::string_view(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user)) == user) {
        found.emplace_back(path);
        break;
      }
    }
  }
  if (LastlogEntry(uid) != lastlog_before) found.emplace_back("/var/log/lastlog");
  return found;
}

struct Environment {
  testutil::TempDir Dir;
  testutil::HostCover Cover{Dir.Join("host")};
  uid_t UID = 0;
  std::string User;
  std::string LastlogBefore;  // the host's lastlog record of UID before sshd ran
  std::string Home;
  std::string PAMService;
  uint16_t Port = 0;
  pid_t SSHDPid = 0;
  // The password-check daemon's rate limits run on it: each test starts with the full
  // allowance of tries, whichever tests ran before it in the process.
  testutil::ManualClock Clock{base::Time::FromUnix(1'800'000'000)};
  std::unique_ptr<authd::Server> Authd;
  base::Context Stop;
  base::CancelFunc Cancel;
  std::vector<std::thread> Threads;  // the password-check daemon and the stream server

  std::string Run() const { return Dir.Join("run"); }
  // Stands at /var/lib/vestrion in sshd's namespace, so the SFTP helper reads its panel.db.
  std::string VarLib() const { return Dir.Join("varlib"); }
  std::string PanelDB() const { return Dir.Join("varlib/panel.db"); }
  std::string Key() const { return Dir.Join("client_key"); }
  std::string SSHDLog() const { return base::ReadFile(Dir.Join("sshd.log")).value_or(""); }
};

class LoginE2ETest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    if (::access(kSSHD, X_OK) != 0 || ::access("/usr/bin/sftp", X_OK) != 0) {
      skip_ = "no OpenSSH";
      return;
    }
    // The cage-enter helper dials a fixed path there, which sshd's namespace points elsewhere.
    if (!std::filesystem::is_directory("/run/vestrion") ||
        !std::filesystem::is_directory("/var/lib/vestrion")) {
      skip_ = "no /run/vestrion or /var/lib/vestrion to bind over: run scripts/setup-host";
      return;
    }
    env_ = std::make_unique<Environment>();
    // The shell goes through the stand-in systemd-run, with its state in the test's directory.
    // No other thread runs yet.
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    const std::string standins = std::string(VESTRION_SOURCE_DIR) + "/dev/standins:";
    // NOLINTBEGIN(concurrency-mt-unsafe)
    ::setenv("PATH", (standins + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
    ::setenv("VESTRION_DEV_STATE_DIR", env_->Dir.Join("standin").c_str(), 1);
    // NOLINTEND(concurrency-mt-unsafe)
    broken_ = SetUpEnvironment();
  }

  static void TearDownTestSuite() {
    if (!env_) return;
    if (env_->SSHDPid > 0) testutil::StopChild(env_->SSHDPid);
    env_->Cancel();  // does nothing before the daemons started
    for (auto& t : env_->Threads) t.join();
    if (env_->UID != 0) {
      EXPECT_EQ(HostRecordsOf(env_->User, env_->UID, env_->LastlogBefore), std::vector<std::string>{})
          << "host login records written";
    }
    if (!env_->User.empty()) {
      base::ExecRunner runner;
      (void)runner.Run(base::Context(), {.Argv = {"userdel", env_->User}});
      (void)runner.Run(base::Context(), {.Argv = {"groupdel", env_->User}});
      std::error_code ec;
      std::filesystem::remove_all(env_->Home, ec);
    }
    const std::vector<std::string> changed = env_->Cover.Changed();
    EXPECT_EQ(changed, std::vector<std::string>{}) << "host files written";

    env_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
    env_->Clock.Advance(std::chrono::hours(1));
  }

  // SetUpEnvironment gives what failed, or empty.
  static std::string SetUpEnvironment() {
    Environment& e = *env_;
    if (::chmod(e.Dir.path().c_str(), 0755) != 0) return "chmod the test directory";
    // sshd's PAM service file, its login records and the helpers' run directory are the test's.
    for (const auto& [dir, watch] :
         {std::pair<std::string, std::vector<std::string>>{"/etc/pam.d", {"/etc/pam.d/sshd"}},
          {"/var/log", {}}}) {
      if (auto covered = e.Cover.Cover(dir, watch); !covered) return covered.error().Message();
    }
    if (auto made = base::MkdirAll(e.Run(), 0755); !made) return made.error().Message();
    if (auto made = base::MkdirAll(e.VarLib(), 0755); !made) return made.error().Message();
    for (const auto& step : {&MakeAccount, &InstallJail, &StartDaemons, &StartSSHD}) {
      if (std::string failed = step(e); !failed.empty()) return failed;
    }
    return {};
  }

  // A hosting account as the agent provisions one: its own group, a member of the hosting
  // group, home /home/u<uid> owned by it and the web servers' group with mode 0710, a locked
  // password, shell bash.
  static std::string MakeAccount(Environment& e) {
    base::ExecRunner runner;
    const auto ran = [&runner](const std::vector<std::string>& argv) {
      auto run = base::RunAccountTool(runner, base::Context(), {.Argv = argv});
      return run && run->Success();
    };
    const std::string hosting(kHostingGroup);
    if (!ran({"getent", "group", hosting})) Must({"groupadd", "--system", hosting});
    // Another test may take the id between the look-up and the shadow tools, which then
    // refuse it; the next free one is tried.
    auto uid = static_cast<uid_t>(29000 + ::getpid() % 400);
    for (int attempt = 0; attempt < 20 && e.UID == 0; ++attempt, ++uid) {
      while (::getpwuid(uid) != nullptr || ::getgrgid(uid) != nullptr) ++uid;
      const std::string id = std::to_string(uid);
      const std::string user = base::Format("vlogin%d", uid);
      if (!ran({"groupadd", "-g", id, user})) continue;
      if (!ran({"useradd", "-u", id, "-g", id, "-G", hosting, "-M", "-d", base::Format("/home/u%d", uid),
                "-s", "/bin/bash", "-c", "vestrion-managed", user})) {
        (void)ran({"groupdel", user});
        continue;
      }
      e.UID = uid;
      e.User = user;
      e.LastlogBefore = LastlogEntry(uid);
    }
    if (e.UID == 0) return "no account could be made";
    e.Home = base::Format("/home/u%d", e.UID);
    e.PAMService = base::Format("vestrion-e2e-sshd-%d", e.UID);
    const group* web = ::getgrnam("www-data");
    if (web == nullptr) return "no group www-data";
    if (::mkdir(e.Home.c_str(), 0710) != 0 || ::chown(e.Home.c_str(), e.UID, web->gr_gid) != 0 ||
        ::chmod(e.Home.c_str(), 0710) != 0)
      return "make the home " + e.Home;
    if (!base::WriteFileAtomic(e.Home + "/hello.txt", "from the home\n",
                               {.Mode = 0644, .UID = e.UID, .GID = e.UID}))
      return "write hello.txt";

    // The account's key for the key logins.
    Must({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", e.Key()});
    const std::string ssh_dir = e.Home + "/.ssh";
    if (::mkdir(ssh_dir.c_str(), 0700) != 0 || ::chown(ssh_dir.c_str(), e.UID, e.UID) != 0)
      return "make " + ssh_dir;
    if (!base::WriteFileAtomic(ssh_dir + "/authorized_keys", base::ReadFile(e.Key() + ".pub").value_or(""),
                               {.Mode = 0600, .UID = e.UID, .GID = e.UID}))
      return "write authorized_keys";

    sqlite3* db = nullptr;
    if (sqlite3_open(e.PanelDB().c_str(), &db) != SQLITE_OK) return "open the panel database";
    const std::string sql = base::Format(
        "CREATE TABLE accounts (username TEXT NOT NULL UNIQUE, uid INTEGER NOT NULL, role TEXT NOT NULL, "
        "password_hash TEXT NOT NULL, suspended INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO accounts VALUES ('%s', %d, 'user', '%s', 0);",
        e.User, e.UID, *passhash::Hash(kPassword));
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK ? "" : "fill the panel database";
  }

  // The built-in drop-in and wrapper with their helper paths pointing into the temporary
  // install; the helpers themselves as the installation puts them (SFTP helper setuid root).
  static std::string InstallJail(Environment& e) {
    const std::string opt = e.Dir.Join("opt");
    if (!base::MkdirAll(opt, 0755)) return "mkdir " + opt;
    std::filesystem::copy_file(VESTRION_SFTP_CHROOT_BIN, opt + "/vestrion-sftp-chroot");
    if (::chmod((opt + "/vestrion-sftp-chroot").c_str(), 04755) != 0) return "chmod the SFTP helper";
    std::filesystem::copy_file(VESTRION_CAGE_ENTER_BIN, opt + "/vestrion-cage-enter");
    std::filesystem::copy_file(VESTRION_PAM_AUTH_BIN, opt + "/vestrion-pam-auth.bin");
    // pam_exec runs the helper in PAM's environment, so the socket comes in here.
    if (!base::WriteFileAtomic(opt + "/vestrion-pam-auth",
                               "#!/bin/sh\nVESTRION_AUTHD_SOCKET=" + e.Dir.Join("authd.sock") + " exec " +
                                   opt + "/vestrion-pam-auth.bin\n",
                               {.Mode = 0755}))
      return "write the password helper's script";
    const std::string wrapper = e.Dir.Join("vestrion-ssh-jail");
    if (!WriteIfDiffers(wrapper, Replace(std::string(WrapperText()), "/opt/vestrion", opt), 0755))
      return "write the wrapper";
    if (!WriteIfDiffers(e.Dir.Join("sshd_config.d/10-vestrion.conf"),
                        Replace(std::string(DropInText()), kWrapperPath, wrapper), 0644))
      return "write the drop-in";
    // The service's stack: the managed block, then nothing else admits.
    const std::string pam = Replace(std::string(PAMBlock()), "/opt/vestrion", opt) +
                            "auth requisite pam_deny.so\naccount required pam_permit.so\n"
                            "session required pam_permit.so\npassword requisite pam_deny.so\n";
    if (!base::WriteFileAtomic(e.Cover.Inside("/etc/pam.d/" + e.PAMService), pam, {.Mode = 0644}))
      return "write the PAM service";
    return {};
  }

  // StartDaemons starts the password-check daemon and the agent's stream server, whose socket
  // sshd's namespace sees at the fixed path.
  static std::string StartDaemons(Environment& e) {
    e.Authd = std::make_unique<authd::Server>(
        authd::Config{.SocketPath = e.Dir.Join("authd.sock"), .DBPath = e.PanelDB(), .Clock = &e.Clock});
    std::tie(e.Stop, e.Cancel) = base::WithCancel(base::Context::Background());
    e.Threads.emplace_back([&e] { EXPECT_TRUE(e.Authd->Run(e.Stop)); });
    const std::string stream_socket = e.Run() + "/agent-stream.sock";
    e.Threads.emplace_back([&e, stream_socket] {
      auto served = stream::ServeStream(
          e.Stop,
          {.SocketPath = stream_socket, .Logger = base::Logger::Discard(), .AccountsDB = e.PanelDB()});
      EXPECT_TRUE(served) << served.error().Message();
    });
    const bool up = testutil::Eventually([&] {
      return ::access(e.Dir.Join("authd.sock").c_str(), F_OK) == 0 &&
             ::access(stream_socket.c_str(), F_OK) == 0;
    });
    return up ? "" : "the daemons' sockets did not appear";
  }

  static std::string StartSSHD(Environment& e) {
    if (!base::MkdirAll("/run/sshd", 0755)) return "mkdir /run/sshd";
    Must({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", e.Dir.Join("hostkey")});
    e.Port = FreeLoopbackPort();
    if (e.Port == 0) return "no free port";
    if (!base::WriteFileAtomic(
            e.Dir.Join("sshd_config"),
            base::Format("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nPidFile %s\nUsePAM yes\n"
                         "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                         "Subsystem sftp /usr/lib/openssh/sftp-server\nInclude %s/*.conf\n",
                         e.Port, e.Dir.Join("hostkey"), e.Dir.Join("sshd.pid"), e.Dir.Join("sshd_config.d"))))
      return "write sshd_config";
    // sshd names its PAM service after the name it runs under.
    const std::string sshd_link = e.Dir.Join(e.PAMService);
    if (::symlink(kSSHD, sshd_link.c_str()) != 0) return "link sshd";
    const std::string script =
        "mount --bind \"$2\" /run/vestrion && mount --bind \"$3\" /var/lib/vestrion && " + e.Cover.Prelude() +
        "exec \"$0\" -D -e -f \"$1\"";
    std::vector<std::string> argv = {
        "unshare", "--mount", "--propagation",           "private", "sh",      "-c",
        script,    sshd_link, e.Dir.Join("sshd_config"), e.Run(),   e.VarLib()};
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, e.Dir.Join("sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int spawned = ::posix_spawnp(&e.SSHDPid, "unshare", &fa, nullptr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) return "spawn sshd";
    return testutil::Eventually([&] { return Accepts(e.Port); }) ? ""
                                                                 : "sshd does not accept: " + e.SSHDLog();
  }

  // Client runs program (sftp or ssh) as the given login with the password from an askpass
  // script, with input on its standard input.
  static base::CommandResult Client(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& login, const std::string& password,
                                    const std::string& input) {
    const Environment& e = *env_;
    const std::string askpass = e.Dir.Join("askpass-" + std::to_string(++askpass_n_));
    EXPECT_TRUE(base::WriteFileAtomic(askpass, "#!/bin/sh\necho '" + password + "'\n", {.Mode = 0700}));
    // Batch mode would forbid the password prompt; ssh keeps the first value it is given.
    std::vector<std::string> argv = {program, "-o", "BatchMode=no"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* option :
         {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "PreferredAuthentications=password",
          "PubkeyAuthentication=no", "NumberOfPasswordPrompts=1"}) {
      argv.insert(argv.end(), {"-o", option});
    }
    argv.push_back(login + "@127.0.0.1");
    base::ExecRunner runner;
    auto run = runner.Run(base::Context(), {.Argv = argv,
                                            .Env = {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force",
                                                    "DISPLAY=:0", "HOME=" + e.Dir.path()},
                                            .StdinData = input});
    EXPECT_TRUE(run);
    return run ? *run : base::CommandResult{};
  }

  // KeyClient runs program as the given login with the account's key only.
  static base::CommandResult KeyClient(const std::string& program, const std::vector<std::string>& args,
                                       const std::string& login, const std::string& input) {
    const Environment& e = *env_;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* option :
         {"BatchMode=yes", "StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null",
          "PreferredAuthentications=publickey", "PasswordAuthentication=no", "IdentitiesOnly=yes"}) {
      argv.insert(argv.end(), {"-o", option});
    }
    argv.insert(argv.end(), {"-i", e.Key(), login + "@127.0.0.1"});
    base::ExecRunner runner;
    auto run =
        runner.Run(base::Context(), {.Argv = argv, .Env = {"HOME=" + e.Dir.path()}, .StdinData = input});
    EXPECT_TRUE(run);
    return run ? *run : base::CommandResult{};
  }

  static void SetSuspended(bool suspended) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(env_->PanelDB().c_str(), &db), SQLITE_OK);
    const std::string sql = base::Format("UPDATE accounts SET suspended = %d;", suspended ? 1 : 0);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  static base::CommandResult SFTP(const std::string& login, const std::string& password,
                                  const std::string& batch) {
    return Client("sftp", {"-b", "-", "-P", std::to_string(env_->Port)}, login, password, batch);
  }
  // Shell logs in without asking for a terminal, so sshd runs the session on pipes and the
  // shell's terminal is the one the agent opens.
  static base::CommandResult Shell(const std::string& login, const std::string& password,
                                   const std::string& input) {
    return Client("ssh", {"-T", "-p", std::to_string(env_->Port)}, login, password, input);
  }

  static inline std::unique_ptr<Environment> env_;
  static inline std::string skip_;
  static inline std::string broken_;
  static inline int askpass_n_ = 0;
};

TEST_F(LoginE2ETest, PanelPasswordOpensSFTPInThePrivateRoot) {
  const Environment& e = *env_;
  const base::CommandResult ok = SFTP(e.User, kPassword, "pwd\nls -1\nls -1 /\nput /etc/hostname up.txt\n");
  ASSERT_EQ(ok.ExitCode, 0) << ok.Combined << e.SSHDLog();
  EXPECT_NE(ok.StdoutData.find("Remote working directory: /home\n"), std::string::npos) << ok.StdoutData;
  EXPECT_NE(ok.StdoutData.find("hello.txt"), std::string::npos) << ok.StdoutData;
  EXPECT_EQ(ok.StdoutData.find("\nroot\n"), std::string::npos) << ok.StdoutData;
  struct stat st {};
  ASSERT_EQ(::stat((e.Home + "/up.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, e.UID);

  const base::CommandResult wrong = SFTP(e.User, "wrong password", "pwd\n");
  EXPECT_NE(wrong.ExitCode, 0);
  EXPECT_EQ(wrong.StdoutData.find("Remote working directory"), std::string::npos);
}

TEST_F(LoginE2ETest, PanelPasswordOpensAShellInTheCage) {
  const Environment& e = *env_;
  const auto started = std::chrono::steady_clock::now();
  const base::CommandResult ok =
      Shell(e.User, kPassword, "echo marker-$((6*7)) in $PWD as $(id -u)\ncat hello.txt\nexit 7\n");
  EXPECT_EQ(ok.ExitCode, 7) << ok.Combined << e.SSHDLog();
  EXPECT_NE(ok.StdoutData.find(base::Format("marker-42 in %s as %d\r\n", e.Home, e.UID)), std::string::npos)
      << ok.StdoutData;
  EXPECT_NE(ok.StdoutData.find("from the home\r\n"), std::string::npos) << ok.StdoutData;
  std::cout << "ssh login to the shell's exit: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     started)
                   .count()
            << " ms\n";

  const base::CommandResult wrong = Shell(e.User, "wrong password", "echo marker-$((6*7))\n");
  EXPECT_EQ(wrong.ExitCode, 255);
  EXPECT_EQ(wrong.StdoutData.find("marker-42"), std::string::npos);
}

// A suspended account comes in by no road, as a tenant would try them: the panel password
// and its own key (shell, SFTP); unsuspended, the key's roads open again.
TEST_F(LoginE2ETest, SuspendedAccountOpensNoSessionUntilUnsuspended) {
  const Environment& e = *env_;
  const std::string port = std::to_string(e.Port);
  const auto key_shell = [&] {
    return KeyClient("ssh", {"-T", "-p", port}, e.User, "echo marker-$((6*7))\nexit\n");
  };
  const auto key_sftp = [&] { return KeyClient("sftp", {"-b", "-", "-P", port}, e.User, "pwd\n"); };

  SetSuspended(true);
  struct Cleanup {
    ~Cleanup() { SetSuspended(false); }
  } const unsuspend_at_end;
  // The password is refused at login, before a shell or SFTP is chosen.
  const base::CommandResult pw_shell = Shell(e.User, kPassword, "echo marker-$((6*7))\n");
  EXPECT_EQ(pw_shell.ExitCode, 255) << pw_shell.Combined;
  EXPECT_EQ(pw_shell.StdoutData.find("marker-42"), std::string::npos);

  const base::CommandResult shell = key_shell();
  EXPECT_NE(shell.ExitCode, 0);
  EXPECT_EQ(shell.StdoutData.find("marker-42"), std::string::npos) << shell.StdoutData;
  EXPECT_NE(shell.StderrData.find("agent error: account suspended"), std::string::npos) << shell.Combined;
  const base::CommandResult sftp = key_sftp();
  EXPECT_NE(sftp.ExitCode, 0);
  EXPECT_EQ(sftp.StdoutData.find("Remote working directory"), std::string::npos) << sftp.StdoutData;

  SetSuspended(false);
  const base::CommandResult shell_back = key_shell();
  EXPECT_NE(shell_back.StdoutData.find("marker-42"), std::string::npos) << shell_back.Combined << e.SSHDLog();
  const base::CommandResult sftp_back = key_sftp();
  EXPECT_EQ(sftp_back.ExitCode, 0) << sftp_back.Combined;
  EXPECT_NE(sftp_back.StdoutData.find("Remote working directory: /home\n"), std::string::npos)
      << sftp_back.StdoutData;
}

}  // namespace
}  // namespace vestrion::agent::ssh
