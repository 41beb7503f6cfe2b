// End to end, as root: the real vestrion-agent (stand-ins first on its PATH, nft in a private
// network namespace) and the real vestrion (as the panel user) on temporary sockets, files
// and a free port. The first administrator comes from vestrionctl; everything else goes over
// HTTP: log in, make a package and an account, follow the job, and delete the account again.
// The agent's start-up install of the SSH jail lands in private copies and a private /run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "agent/groups/ssh/jail_cover.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/store.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"
#include "pkg/base/runner.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/types/types.h"

// POSIX leaves this declaration to the program; Environment walks the array up to its null entry.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vestrion::panel {
namespace {

namespace fs = std::filesystem;

const std::string kSource = VESTRION_SOURCE_DIR;
constexpr const char* kPanelUser = "vestrion";

base::Result<base::CommandResult> RunCommand(base::Command cmd) {
  base::ExecRunner runner;
  return runner.Run(base::Context(), std::move(cmd));
}

// An id must be unused as a user and as a group, so a leftover group alone rules it out.
bool UidFree(uint32_t id) {
  return ::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr;
}

// Child is a started program; it is stopped (TERM) when still running at destruction.
class Child {
 public:
  Child() = default;
  // Copies would share one pid, and both would signal and reap it.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { (void)Stop(); }

  // Start runs argv (looked up on PATH) with env, standard error appended to log, as
  // uid/gid when given.
  base::Result<void> Start(std::vector<std::string> argv, std::vector<std::string> env,
                           const std::string& log, std::optional<std::pair<uid_t, gid_t>> as = std::nullopt) {
    // The path and both pointer arrays are made before the fork, since allocating memory in the
    // child is not async-signal-safe. The pointers lead into argv and env, which are taken by
    // value and so stay alive until exec.
    const auto path = base::LookPath(argv.front());
    if (!path) return path.error();
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return base::Errorf("fork: %w", base::SysError(errno));
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      // The copy made by dup2 does not carry close-on-exec, so standard error survives execve
      // while fd itself closes. When the log cannot be opened, the child keeps the test's standard
      // error.
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
      // The user id changes last: once it is no longer root's, the process may not change its
      // groups. Status 126 means this step failed, 127 that execve did.
      if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->second) != 0 || ::setuid(as->first) != 0)) {
        ::_exit(126);
      }
      ::execve(path->c_str(), c_argv.data(), c_env.data());
      ::_exit(127);
    }
    // Success means only that the fork worked. A child that fails before or at execve shows up
    // later, when Running answers false or Stop gives 126 or 127.
    pid_ = pid;
    return {};
  }

  // Asking also reaps a program that has ended and keeps its status, so a later Stop still reports
  // how it went.
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    // A reaped pid may be given to another process, so it is forgotten here and Stop can no longer
    // signal it.
    pid_ = 0;
    status_ = st;
    return false;
  }

  // Stop ends the program with TERM and returns its exit status (-1 after a signal).
  int Stop() {
    // The wait has no time limit and no KILL follows, so a program that ignores TERM holds up the
    // test. With no program running, the stored status is answered again; for a Child never
    // started that is 0.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
      pid_ = 0;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int status_ = 0;
};

// Headers begins with the status line and ends before the blank line. Status is 0 when the three
// characters in its place are not a number.
struct HTTPAnswer {
  int Status = 0;
  std::string Headers;
  std::string Body;
};

// Request sends one HTTP/1.1 request to 127.0.0.1:port and reads the answer to the end.
base::Result<HTTPAnswer> Request(int port, const std::string& method, const std::string& path,
                                 const std::string& cookie = "", const std::string& body = "") {
  // Each request has a connection of its own. It asks for "Connection: close", so that the
  // server's close is the end that ReadAll waits for.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::Errorf("socket: %w", base::SysError(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Errorf("connect: %w", base::SysError(errno));
  }
  std::string req =
      base::Format("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n", method, path, port);
  // Callers pass the bare token, as Login returns it; the cookie's name is added here.
  if (!cookie.empty()) req += "Cookie: vestrion_session=" + cookie + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += base::Format("Content-Length: %d\r\n\r\n", body.size()) + body;
  if (auto w = base::WriteAll(fd.get(), req); !w) return w.error();
  auto raw = base::ReadAll(fd.get());
  if (!raw) return raw.error();
  // In "HTTP/1.1 200 OK" the code starts at offset 9, so an answer needs at least 9 + 3 = 12 bytes
  // to hold it. The body is what follows the four bytes of the blank line, taken as sent.
  const size_t end = raw->find("\r\n\r\n");
  if (end == std::string::npos || raw->size() < 12) return base::Errorf("malformed answer %q", *raw);
  return HTTPAnswer{.Status = base::ParseInt<int>(std::string_view(*raw).substr(9, 3)).value_or(0),
                    .Headers = raw->substr(0, end),
                    .Body = raw->substr(end + 4)};
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket closes on return so that the panel can bind the port itself; 0 means that no port was
// found.
int FreePort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// The part of a job's JSON that the test reads. An empty State means that no readable answer has
// come yet.
struct JobView {
  std::string State;
  std::string Result;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("state", &JobView::State), Field("result", &JobView::Result));
  }
};

// The answer to creating an account: the account with its uid already assigned, and the job that
// makes it on the host.
struct CreateAnswer {
  types::Account Account;
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("account", &CreateAnswer::Account),
                              Field("job_id", &CreateAnswer::JobID));
  }
};

struct JobAnswer {
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("job_id", &JobAnswer::JobID));
  }
};

// The test calls StartAgent, CreateAdmin and StartPanel in that order on what SetUp prepared. The
// database must exist before the administrator is added, and node.yaml, written by StartAgent, is
// read by the panel too.
class RoadE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "end-to-end test needs root (useradd, network namespace, panel user)";
    for (const char* tool : {"useradd", "userdel", "unshare", "setpriv", "nft", "python3"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (!base::LookPath("sshd"))
      GTEST_SKIP()
          << "sshd is not installed: the agent's start-up install of the SSH jail tests its drop-in with it";
    const passwd* panel = ::getpwnam(kPanelUser);
    if (panel == nullptr)
      GTEST_SKIP() << "no panel user " << kPanelUser << " on this host: run scripts/setup-host";
    // Copied at once, because getpwnam returns static storage that the next lookup may overwrite.
    panel_ = {panel->pw_uid, panel->pw_gid};

    // The panel runs as another user and must pass through this directory to reach its
    // configuration, its database and the sockets.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    auto covered = agent::ssh::CoverJail(cover_);  // the agent's SSH jail stays in the test
    ASSERT_TRUE(covered) << covered.error().Message();
    auto unit = agent::ssh::WriteSSHUnit(dir_.Join("units"));
    ASSERT_TRUE(unit) << unit.error().Message();
    // Noted before the agent starts; the test's last check compares against it to see that the
    // agent kept to its private /run.
    run_sshd_existed_ = fs::exists(agent::ssh::kPrivSepDir);
    fs::create_directories(dir_.Join("run"));
    fs::create_directories(dir_.Join("standins"));
    fs::create_directories(dir_.Join("panel"));
    // Noted so that TearDown removes these files only when they were not there before.
    projects_existed_ = fs::exists("/etc/projects");
    projid_existed_ = fs::exists("/etc/projid");

    // Names and uids of their own, apart from the agent's end-to-end test and real users:
    // the store hands out uids above the high-water mark set below.
    const int tag = ::getpid() % 10000;
    username_ = "vtroad" + std::to_string(tag);
    admin_ = "vtradm" + std::to_string(tag);
    // The start lies between 27000 and 28596: pid 12345 gives tag 2345, then 27000 + 345 * 4 =
    // 28380. The loop below moves up by four until the next three ids are all free.
    base_uid_ = 27000 + static_cast<uint32_t>(tag % 400) * 4;
    while (!UidFree(base_uid_ + 1) || !UidFree(base_uid_ + 2) || !UidFree(base_uid_ + 3)) base_uid_ += 4;
    ASSERT_EQ(::getpwnam(username_.c_str()), nullptr) << username_ << " exists already";
    // The administrator takes the first uid above the mark and the hosting account the second, so
    // a mark of 28380 means /home/u28382.
    ASSERT_FALSE(fs::exists(Home(base_uid_ + 2))) << Home(base_uid_ + 2) << " exists already";
    {
      // Opening the store here creates the database, so that the high-water mark is in place
      // before vestrionctl and the panel assign any uid. It is closed again before the files
      // change owner.
      auto st = store::Store::Open(base::Context(), DB());
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE(store::SettingsRepo((*st)->DB())
                      .SetSetting(base::Context(), store::kUIDHighWaterKey, std::to_string(base_uid_)));
      ASSERT_TRUE((*st)->Close());
    }
    // Root made these files, and the panel user must be able to write them. The iterator yields
    // what is inside the directory but not the directory itself, which gets its own chown below.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.Join("panel"))) {
      ASSERT_EQ(::chown(entry.path().c_str(), panel_.first, panel_.second), 0) << entry.path();
    }
    ASSERT_EQ(::chown(dir_.Join("panel").c_str(), panel_.first, panel_.second), 0);
    ASSERT_EQ(::chmod(dir_.Join("panel").c_str(), 0700), 0);
  }

  // GoogleTest calls this after a skip or a failed SetUp too, so the steps allow for programs
  // never started, an empty username_ and a zero account_uid_. Both programs stop first, so that
  // neither is still working on the account while its remains are removed.
  void TearDown() override {
    (void)panel_proc_.Stop();
    (void)agent_proc_.Stop();
    // After a full run the account is gone already; this is for a run that broke off between
    // creating and deleting it.
    if (!username_.empty() && ::getpwnam(username_.c_str()) != nullptr) {
      (void)RunCommand({.Argv = {"userdel", "-f", username_}});
    }
    // The uid is known only once the panel has answered the creation. These paths lie outside the
    // temporary directory, which therefore does not take them along.
    if (account_uid_ != 0) {
      const std::string uid = std::to_string(account_uid_);
      fs::remove_all(Home(account_uid_));
      fs::remove_all("/etc/systemd/system/user-" + uid + ".slice.d");
      fs::remove("/var/lib/vestrion/cage/skel/etc/passwd-" + uid);
    }
    // Only the first element names std::pair: the list's type is deduced from it, and the second
    // element is converted to that.
    for (const auto& [path, existed] :
         {std::pair{"/etc/projects", projects_existed_}, {"/etc/projid", projid_existed_}}) {
      // A file with content is left alone even when it is new, since its entries may belong to
      // something else.
      if (!existed && fs::exists(path) && fs::is_empty(path)) fs::remove(path);
    }
  }

  static std::string Home(uint32_t uid) { return "/home/u" + std::to_string(uid); }
  std::string DB() const { return dir_.Join("panel/panel.db"); }
  // An unreadable log gives empty text, so that a failure message can be put together at any
  // stage.
  std::string Log(const std::string& name) const {
    auto l = base::ReadFile(dir_.Join(name));
    return l ? *l : std::string();
  }
  std::string Logs() const { return "agent log:\n" + Log("agent.log") + "\npanel log:\n" + Log("panel.log"); }

  static std::vector<std::string> Environment(const std::string& path_prefix,
                                              std::vector<std::string> extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("PATH=")) continue;
      env.emplace_back(*e);
    }
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    env.push_back("PATH=" + path_prefix + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
  }

  void StartAgent() {
    // The panel is started with this same file, so StartAgent has to come before StartPanel.
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("node.yaml"), "node_type: main\n"));
    const std::string socket = dir_.Join("run/agent.sock");
    // The "sh" after the script becomes $0, so $1 is the nft file, $2 the agent and $6 the panel
    // user. The new network namespace keeps the nft rules off the host, while the sockets stay
    // reachable because they are found by path. The final exec puts the agent in the shell's
    // place, under the pid that Child signals and waits for.
    auto started = agent_proc_.Start(
        {"unshare", "-n", "-m", "sh", "-c",
         cover_.Prelude() + agent::ssh::PrivateRunPrelude() +
             "nft -f \"$1\" && exec \"$2\" -node-config \"$3\" -socket \"$4\" "
             "-stream-socket \"$5\" -panel-user \"$6\" -authd-socket ''",
         "sh", kSource + "/deploy/nftables/vestrion-acct.nft", VESTRION_AGENT_BIN, dir_.Join("node.yaml"),
         socket, dir_.Join("run/stream.sock"), kPanelUser},
        Environment(kSource + "/dev/standins:",
                    {"VESTRION_DEV_STATE_DIR=" + dir_.Join("standins"),
                     "VESTRION_DEV_UNIT_PATH=" + kSource + "/deploy/systemd:" + dir_.Join("units")}),
        dir_.Join("agent.log"));
    ASSERT_TRUE(started) << started.error().Message();
    // Waits up to 600 * 50 ms = 30 s for the socket file, the sign that the agent is up, and gives
    // up at once when the agent has ended.
    for (int i = 0; i < 600 && !fs::exists(socket); ++i) {
      ASSERT_TRUE(agent_proc_.Running()) << "the agent stopped: " << Log("agent.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(socket)) << Log("agent.log");
  }

  // Runs as the panel user, so that whatever the tool writes beside the database still belongs to
  // the panel. The password goes through the environment, not the argument list.
  void CreateAdmin() {
    auto made =
        RunCommand({.Argv = {VESTRIONCTL_BIN, "admin", "create", "--username=" + admin_, "--db=" + DB()},
                    .Env = {"VESTRION_ADMIN_PASS=" + admin_password_},
                    .UID = panel_.first,
                    .GID = panel_.second});
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_TRUE(made->Success()) << made->Combined;
    EXPECT_NE(made->StdoutData.find("admin account created"), std::string::npos) << made->Combined;
  }

  void StartPanel() {
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    // The socket paths must match those StartAgent passed to the agent.
    ASSERT_TRUE(base::WriteFileAtomic(
        dir_.Join("config.yaml"),
        base::Format("listen_addr: 127.0.0.1:%d\npanel_db_path: %s\nagent_socket_path: %s\n"
                     "agent_stream_socket_path: %s\nserver_ip: 192.0.2.1\n",
                     port_, DB(), dir_.Join("run/agent.sock"), dir_.Join("run/stream.sock"))));
    // Root wrote the file and the panel reads it as its own user.
    ASSERT_EQ(::chmod(dir_.Join("config.yaml").c_str(), 0644), 0);
    // The panel keeps files whose paths no setting changes (the backup key) under
    // /var/lib/vestrion: it runs in a mount namespace of its own over the test's /var/lib.
    const std::string var_lib = dir_.Join("varlib");
    ASSERT_TRUE(base::MkdirAll(var_lib + "/vestrion", 0700));
    ASSERT_EQ(::chown((var_lib + "/vestrion").c_str(), panel_.first, panel_.second), 0);
    // Here $0 is the directory to mount, so $1 and $2 are the panel's uid and gid and $3 its
    // binary. The mount needs root, so setpriv changes the user after it, and Start is not given
    // one. Private propagation keeps the mount from reaching the host.
    auto started = panel_proc_.Start(
        {"unshare", "-m", "--propagation", "private", "sh", "-c",
         "mount --bind \"$0\" /var/lib && exec setpriv --reuid=\"$1\" --regid=\"$2\" --clear-groups \"$3\" "
         "-node-config \"$4\" -panel-config \"$5\"",
         var_lib, std::to_string(panel_.first), std::to_string(panel_.second), VESTRION_BIN,
         dir_.Join("node.yaml"), dir_.Join("config.yaml")},
        Environment("", {}), dir_.Join("panel.log"));
    ASSERT_TRUE(started) << started.error().Message();
    for (int i = 0; i < 600; ++i) {
      ASSERT_TRUE(panel_proc_.Running()) << "the panel stopped: " << Log("panel.log");
      // Until the panel listens, connecting fails; that counts as not ready yet and is tried
      // again.
      if (auto h = Request(port_, "GET", "/healthz"); h && h->Status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the panel does not answer /healthz: " << Log("panel.log");
  }

  // Login answers the session cookie's token.
  std::string Login() {
    auto w = Request(port_, "POST", "/api/auth/login", "",
                     base::Format(R"({"username":%q,"password":%q})", admin_, admin_password_));
    EXPECT_TRUE(w) << w.error().Message();
    // EXPECT_TRUE does not leave the function, so this return keeps an error from being read as an
    // answer.
    if (!w) return "";
    EXPECT_EQ(w->Status, 200) << w->Body;
    const std::string marker = "vestrion_session=";
    const size_t at = w->Headers.find(marker);
    if (at == std::string::npos) return "";
    // "vestrion_session=abc; Path=/" yields "abc". When the cookie ends the last header there is
    // no delimiter; end is then npos, and substr stops at the end of the text.
    const size_t end = w->Headers.find_first_of(";\r", at);
    return w->Headers.substr(at + marker.size(), end - at - marker.size());
  }

  // WaitJob follows a job until it ends; the final state and result.
  JobView WaitJob(const std::string& token, int64_t id) {
    JobView job;
    // Allows 1200 * 50 ms, a minute or a little more. On a timeout the last state seen is
    // returned, so callers must check for "done" themselves. A failed request keeps the earlier
    // view.
    for (int i = 0; i < 1200; ++i) {
      auto w = Request(port_, "GET", "/api/jobs/" + std::to_string(id), token);
      if (w && w->Status == 200) job = base::json::Unmarshal<JobView>(w->Body).value_or(JobView{});
      if (job.State == "done" || job.State == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return job;
  }

  // WaitAccount reads the account until until() holds for the answer or time runs out: the
  // worker marks a job done just before it applies the job's effect on the account row.
  HTTPAnswer WaitAccount(const std::string& token, int64_t id,
                         const std::function<bool(const HTTPAnswer&)>& until) {
    // After 100 tries, about five seconds, the last answer is returned even if until never held,
    // so callers check the result again.
    HTTPAnswer last;
    for (int i = 0; i < 100; ++i) {
      auto w = Request(port_, "GET", "/api/accounts/" + std::to_string(id), token);
      if (w) last = *w;
      if (w && until(*w)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  }

  // Declared first because cover_ is built from its path, and so destroyed last, after the
  // programs using its files have been stopped.
  testutil::TempDir dir_;
  testutil::HostCover cover_{dir_.Join("host")};
  std::pair<uid_t, gid_t> panel_{};
  std::string username_;
  std::string admin_;
  std::string admin_password_ = "road-test-password-1";
  // The uid high-water mark written to the store; the uids the test expects are counted from it.
  uint32_t base_uid_ = 0;
  // Stays 0 until the panel has answered the creation, which tells TearDown that there is nothing
  // to remove.
  uint32_t account_uid_ = 0;
  int port_ = 0;
  bool projects_existed_ = false;
  bool projid_existed_ = false;
  bool run_sshd_existed_ = false;
  // Members go in reverse order, so the panel is stopped before the agent it calls, as in
  // TearDown.
  Child agent_proc_;
  Child panel_proc_;
};

TEST_F(RoadE2ETest, CreateAndDeleteAHostingAccount) {
  StartAgent();
  // A failed ASSERT inside a helper returns only from that helper, so the test has to check before
  // it goes on.
  if (HasFatalFailure()) return;
  CreateAdmin();
  if (HasFatalFailure()) return;
  StartPanel();
  if (HasFatalFailure()) return;
  const std::string token = Login();
  ASSERT_FALSE(token.empty()) << Logs();

  auto w = Request(port_, "POST", "/api/packages", token,
                   R"({"name":"road","limits":{"cpu_quota_percent":100,"memory_max_bytes":268435456,)"
                   R"("tasks_max":100,"disk_quota_bytes":1073741824,"inode_quota":50000}})");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Status, 201) << w->Body;
  const int64_t package_id = base::json::Unmarshal<types::Package>(w->Body).value().ID;

  w = Request(
      port_, "POST", "/api/accounts", token,
      base::Format(R"({"username":%q,"package_id":%d,"password":"account-pass-1"})", username_, package_id));
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Status, 202) << w->Body;
  const CreateAnswer created = base::json::Unmarshal<CreateAnswer>(w->Body).value();
  // Kept before any further check, so that TearDown can clean up if one of them ends the test.
  account_uid_ = created.Account.UID;
  EXPECT_EQ(account_uid_, base_uid_ + 2) << "one above the administrator's";
  EXPECT_EQ(created.Account.State, types::kAccountStateProvisioning);

  JobView job = WaitJob(token, created.JobID);
  ASSERT_EQ(job.State, "done") << job.Result << "\n" << Logs();
  // Any state other than provisioning ends the wait, so an account that went wrong fails the check
  // below at once and not after the full wait.
  const HTTPAnswer shown = WaitAccount(token, created.Account.ID, [](const HTTPAnswer& a) {
    auto acc = base::json::Unmarshal<types::Account>(a.Body);
    return acc && acc->State != types::kAccountStateProvisioning;
  });
  EXPECT_EQ(base::json::Unmarshal<types::Account>(shown.Body).value().State, types::kAccountStateActive);

  // From here the host itself is asked, not the panel: the user and the home directory must really
  // exist.
  const passwd* pw = ::getpwnam(username_.c_str());
  ASSERT_NE(pw, nullptr) << Logs();
  EXPECT_EQ(pw->pw_uid, account_uid_);
  EXPECT_GE(pw->pw_uid, 20000U);
  EXPECT_EQ(std::string(pw->pw_dir), Home(account_uid_));
  struct stat st {};
  ASSERT_EQ(::stat(Home(account_uid_).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type and keeps the permission and set-id bits. With 0710 the group may
  // pass through the directory but not list it, and others may do neither.
  EXPECT_EQ(st.st_mode & 07777, 0710U) << "only the account and the web servers enter";
  EXPECT_EQ(st.st_uid, account_uid_);
  const group* web = ::getgrnam("www-data");
  ASSERT_NE(web, nullptr);
  // The home's group is the web server's, which is what lets it through under 0710.
  EXPECT_EQ(st.st_gid, web->gr_gid);

  // Deletion is queued as well: 202 means accepted, and the user and home are gone only once the
  // job is done.
  w = Request(port_, "DELETE", "/api/accounts/" + std::to_string(created.Account.ID), token);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->Status, 202) << w->Body;
  job = WaitJob(token, base::json::Unmarshal<JobAnswer>(w->Body).value().JobID);
  ASSERT_EQ(job.State, "done") << job.Result << "\n" << Logs();
  EXPECT_EQ(::getpwnam(username_.c_str()), nullptr);
  EXPECT_FALSE(fs::exists(Home(account_uid_)));
  const HTTPAnswer gone =
      WaitAccount(token, created.Account.ID, [](const HTTPAnswer& a) { return a.Status == 404; });
  EXPECT_EQ(gone.Status, 404) << "the row goes with the host account";

  // Status 0 shows that the panel ended its serving on TERM without an error. It goes before the
  // agent, which it may still call.
  EXPECT_EQ(panel_proc_.Stop(), 0) << Log("panel.log");
  // Comes before the agent's stop, which could cut the jail's install short. It gets a function,
  // not a text, so that the log can be read afresh.
  EXPECT_EQ(agent::ssh::AwaitJailTask([this] { return Log("agent.log"); }), "") << Log("agent.log");
  EXPECT_EQ(agent_proc_.Stop(), 0) << Log("agent.log");
  // Checked once both programs have ended, when neither can write to the host any more.
  EXPECT_EQ(cover_.Changed(), std::vector<std::string>{}) << "host files written";
  EXPECT_EQ(fs::exists(agent::ssh::kPrivSepDir), run_sshd_existed_) << "the host's /run changed";
}

}  // namespace
}  // namespace vestrion::panel
