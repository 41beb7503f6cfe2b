// A cron job of account A as the agent writes it into A's crontab and as cron runs it, beside
// account B on the same host: the job, like A's SSH session, sees neither B's name, B's files in
// /tmp nor B's processes, and still reads A's own home. The jobs and the sessions go through
// vestrion-cage-enter to the agent's stream server, which starts them with the cage's real
// systemd-run command lines; the development stand-in of systemd-run builds the file-system
// view that their properties describe (VESTRION_DEV_SANDBOX=1), as systemd would. Runs as
// root, in the web test sandbox's private mount namespace: /run and /home are the test's own
// there and /etc/php a copy, so the database socket and the object caches the cage is given are
// the test's stand-ins, never the host's. A and B are throw-away users.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/groups/cron/cron.h"
#include "agent/groups/web/redis/redis.h"
#include "agent/host/cage/cage.h"
#include "agent/host/cage/shell.h"
#include "agent/server/stream/stream.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/eventually.h"
#include "pkg/testutil/tempdir.h"

extern char** environ;

namespace vestrion::agent::cron {
namespace {

using std::chrono_literals::operator""s;

base::Result<void> Run(const std::vector<std::string>& argv) {
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = base::RunAccountTool(runner, base::Context(), {.Argv = argv});
  if (!r) return r.error();
  if (base::Error err = r->ExitErr()) return base::CommandError(argv[0], err, r->Combined);
  return {};
}

// Tenant is a throw-away hosting account: a user and group of one id, a home of its own.
class Tenant {
 public:
  static base::Result<std::unique_ptr<Tenant>> Make(char tag) {
    const std::string name = base::Format("vcage%d", ::getpid() % 10000) + tag;
    base::Error last;
    for (uint32_t uid = 29400 + static_cast<uint32_t>(::getpid() % 500), attempt = 0; attempt < 20;
         ++attempt, ++uid) {
      while (::getpwuid(uid) != nullptr || ::getgrgid(uid) != nullptr) ++uid;
      const std::string id = std::to_string(uid);
      if (auto g = Run({"groupadd", "-g", id, name}); !g) {
        last = g.error();
        continue;
      }
      if (auto u = Run({"useradd", "-M", "-u", id, "-g", id, "-d", base::Format("/home/u%d", uid), "-s",
                        "/bin/bash", "-c", "vestrion cage test", name});
          !u) {
        last = u.error();
        (void)Run({"groupdel", name});
        continue;
      }
      std::unique_ptr<Tenant> t(new Tenant(name, uid));
      std::error_code ec;
      std::filesystem::remove_all(t->Home(), ec);
      if (auto made = base::MkdirAll(t->Home(), 0700); !made) return made.error();
      if (::chown(t->Home().c_str(), uid, uid) != 0) return base::SysError(errno);
      return t;
    }
    return base::Errorf("add user %s: %w", name, last);
  }
  Tenant(const Tenant&) = delete;
  Tenant& operator=(const Tenant&) = delete;
  ~Tenant() {
    (void)Run({"userdel", name_});
    (void)Run({"groupdel", name_});
    std::error_code ec;
    std::filesystem::remove_all(Home(), ec);
  }
  const std::string& name() const { return name_; }
  uint32_t uid() const { return uid_; }
  std::string Home() const { return base::Format("/home/u%d", uid_); }

 private:
  Tenant(std::string name, uint32_t uid) : name_(std::move(name)), uid_(uid) {}
  std::string name_;
  uint32_t uid_;
};

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n')) {
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  if (!text.empty()) out.push_back(text);
  return out;
}

// AfterFields is what follows the first n blank-separated fields of line.
std::string_view AfterFields(std::string_view line, int n) {
  for (int i = 0; i < n; ++i) {
    line.remove_prefix(std::min(line.find(' '), line.size()));
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  }
  return line;
}

// Seen is what one run of the probe printed, by section.
using Seen = std::map<std::string, std::string>;

// Plain drops a terminal's carriage returns and control sequences (ESC [ ... final byte).
std::string Plain(std::string_view output) {
  std::string out;
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r') continue;
    if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      i += 2;
      while (i < output.size() && (output[i] < 0x40 || output[i] > 0x7e)) ++i;
      continue;
    }
    out += output[i];
  }
  return out;
}

// Sections splits output at the lines "=[name]=" that the probe prints; the echo of the typed
// probe (never a line of its own) is no section.
Seen Sections(std::string_view terminal_output) {
  const std::string output = Plain(terminal_output);
  Seen seen;
  std::string* current = nullptr;
  for (std::string_view line : Lines(output)) {
    if (line.size() > 4 && line.starts_with("=[") && line.ends_with("]=")) {
      current = &seen[std::string(line.substr(2, line.size() - 4))];
      continue;
    }
    if (current != nullptr) *current += std::string(line) + "\n";
  }
  return seen;
}

// Probe is one shell line (a cron command cannot hold a line feed, nor a percent sign, which
// cron turns into one) that prints what the account sees of the host.
std::string Probe() {
  return "echo '=[''passwd]='; cat /etc/passwd; "
         "echo '=[''tmp]='; ls -1a /tmp; cat /tmp/*-secret-* 2>/dev/null; "
         "echo '=[''procs]='; cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' ' '; echo; "
         "echo '=[''uids]='; cat /proc/[0-9]*/status 2>/dev/null | awk '$1 == \"Uid:\" {print $2}' | sort "
         "-u; "
         "echo '=[''own]='; cat $HOME/own.txt; echo mine > /tmp/own-tmp && cat /tmp/own-tmp; "
         "echo '=[''end]='";
}

class CronCageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/setpriv", "/usr/sbin/useradd"}) {
      if (::access(tool, X_OK) != 0) {
        skip_ = std::string("no ") + tool;
        return;
      }
    }
    // Before any thread: the sandbox's namespaces are the process's.
    auto box = webtest::Sandbox::Enter();
    if (!box) {
      skip_ = box.error().Message();
      return;
    }
    env_ = std::make_unique<Env>();
    env_->Box = std::move(*box);
    broken_ = env_->SetUp();
  }
  static void TearDownTestSuite() { env_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
  }

  struct Env {
    std::unique_ptr<webtest::Sandbox> Box;  // first: goes last
    testutil::TempDir Dir;
    std::unique_ptr<Tenant> A;
    std::unique_ptr<Tenant> B;
    std::string BSecret;  // the content of B's file in the host's /tmp
    std::string BSecretPath;
    std::string BMarker;  // the name B's process runs under
    pid_t BProcess = 0;
    std::pair<base::Context, base::CancelFunc> Stop = base::WithCancel(base::Context::Background());
    std::thread Server;
    // The services the accounts' sites reach, in the sandbox's /run: the database server's
    // socket, which answers each connection by closing it, and each account's object cache.
    std::vector<base::UniqueFd> Listeners;
    std::thread Database;

    std::string Skel() const { return Dir.Join("skel"); }
    std::string RunDir() const { return Dir.Join("run"); }
    std::string Bin() const { return Dir.Join("vestrion-cage-enter"); }

    std::string SetUp();
    std::string StartServices();
    ~Env();
  };

  // InCage runs argv in a private mount namespace in which the cage's entry program stands at
  // its installed path and the agent's stream socket at its fixed one, then as uid with its
  // groups and the environment env only, with input on its standard input.
  static base::CommandResult AsAccount(const Tenant& t, const std::vector<std::string>& env,
                                       const std::vector<std::string>& argv, const std::string& input) {
    const std::string prelude = base::Format(
        "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/vestrion && mount --bind %s /run/vestrion && "
        "mount -t tmpfs -o mode=0755 tmpfs /opt && mkdir /opt/vestrion && cp %s %s && chmod 0755 %s && "
        "exec setpriv --reuid=%d --regid=%d --init-groups env -i \"$@\"",
        env_->RunDir(), env_->Bin(), cage::kEnterProgram, cage::kEnterProgram, t.uid(), t.uid());
    std::vector<std::string> full = {"unshare", "--mount", "--propagation", "private",
                                     "sh",      "-c",      prelude,         "sh"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), argv.begin(), argv.end());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    base::ExecRunner runner;
    auto r =
        runner.Run(ctx, {.Argv = full, .Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, .StdinData = input});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::CommandResult{};
  }

  // CronEnvironment is what cron gives a job of t's crontab: its defaults, then the crontab's
  // own settings.
  static std::vector<std::string> CronEnvironment(const Tenant& t, const std::string& crontab) {
    std::map<std::string, std::string> env = {
        {"SHELL", "/bin/sh"}, {"PATH", "/usr/bin:/bin"}, {"HOME", t.Home()}, {"LOGNAME", t.name()}};
    for (std::string_view line : Lines(crontab)) {
      const size_t eq = line.find('=');
      if (line.empty() || line.front() == '#' || eq == std::string_view::npos || line.find(' ') < eq)
        continue;
      std::string value(base::Trim(line.substr(eq + 1)));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      env[std::string(base::Trim(line.substr(0, eq)))] = value;
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

  // CronJob runs the crontab's only job as cron does: "$SHELL -c <command>", the command being
  // the job line after its five schedule fields.
  static base::CommandResult CronJob(const Tenant& t, const std::string& crontab) {
    std::string command;
    for (std::string_view line : Lines(crontab)) {
      if (line.empty() || line.front() == '#' || line.find('=') < line.find(' ')) continue;
      command = std::string(AfterFields(line, line.front() == '@' ? 1 : 5));
    }
    const std::vector<std::string> env = CronEnvironment(t, crontab);
    std::string shell;
    for (const auto& kv : env) {
      if (kv.starts_with("SHELL=")) shell = kv.substr(6);
    }
    return AsAccount(t, env, {shell, "-c", command}, "");
  }

  static base::CommandResult SSHSession(const Tenant& t, const std::string& typed) {
    return AsAccount(t, {}, {std::string(cage::kEnterProgram)}, typed + "\nexit\n");
  }

  static inline std::unique_ptr<Env> env_;
  static inline std::string skip_;
  static inline std::string broken_;
};

std::string CronCageTest::Env::SetUp() {
  auto a = Tenant::Make('a');
  if (!a) return a.error().Message();
  A = std::move(*a);
  auto b = Tenant::Make('b');
  if (!b) return b.error().Message();
  B = std::move(*b);
  if (!base::WriteFileAtomic(A->Home() + "/own.txt", "from A's home\n",
                             {.Mode = 0600, .UID = A->uid(), .GID = A->uid()}))
    return "write A's file";

  // What the agent keeps of each account's cage.
  if (!cage::Ensure(Skel())) return "make the cage skeleton";
  for (const Tenant* t : {A.get(), B.get()}) {
    if (!cage::WritePasswd(Skel(),
                           {.Username = t->name(), .UID = t->uid(), .GID = t->uid(), .Home = t->Home()}))
      return "write the cage files of " + t->name();
  }

  // B's traces on the host: a file in /tmp, a process with a name of its own.
  BSecret = base::Format("B-TMP-SECRET-%d", ::getpid());
  BSecretPath = base::Format("/tmp/vestrion-%d-secret-%d", B->uid(), ::getpid());
  if (!base::WriteFileAtomic(BSecretPath, BSecret + "\n", {.Mode = 0644, .UID = B->uid(), .GID = B->uid()}))
    return "write B's file";
  BMarker = base::Format("vestrion-b-marker-%d", ::getpid());
  std::vector<std::string> argv = {"setpriv",
                                   "--reuid=" + std::to_string(B->uid()),
                                   "--regid=" + std::to_string(B->uid()),
                                   "--clear-groups",
                                   "bash",
                                   "-c",
                                   "exec -a " + BMarker + " sleep 1000"};
  std::vector<char*> c_argv;
  for (auto& s : argv) c_argv.push_back(s.data());
  c_argv.push_back(nullptr);
  if (::posix_spawnp(&BProcess, "setpriv", nullptr, nullptr, c_argv.data(), environ) != 0)
    return "start B's process";

  if (std::string why = StartServices(); !why.empty()) return why;

  // The cage-enter program, readable by every account; the stream server with the cage's
  // command lines, run by the stand-in that applies their sandbox.
  if (::chmod(Dir.path().c_str(), 0755) != 0) return "chmod the test directory";
  if (!base::WriteFileAtomic(Bin(), *base::ReadFile(VESTRION_CAGE_ENTER_BIN), {.Mode = 0755}))
    return "copy cage-enter";
  if (!base::MkdirAll(RunDir(), 0755)) return "make the run directory";
  const std::string state = Dir.Join("standin");
  const std::string skel = Skel();
  const auto in_test = [state, skel](base::Result<base::Command> cmd) -> base::Result<base::Command> {
    if (!cmd) return cmd;
    cmd->Argv[0] = std::string(VESTRION_SOURCE_DIR) + "/dev/standins/systemd-run";
    for (std::string& arg : cmd->Argv) {
      for (size_t at = arg.find(cage::kDefaultRoot); at != std::string::npos;
           at = arg.find(cage::kDefaultRoot))
        arg.replace(at, cage::kDefaultRoot.size(), skel);
    }
    cmd->Env = {"VESTRION_DEV_STATE_DIR=" + state, "VESTRION_DEV_SANDBOX=1"};
    return cmd;
  };
  Server = std::thread([this, in_test] {
    auto served = stream::ServeStream(
        Stop.first,
        {.SocketPath = RunDir() + "/agent-stream.sock",
         .AllowedUID = 999,
         .Logger = base::Logger::Discard(),
         .Command = [in_test](uint32_t uid) { return in_test(cage::SpawnCommand(uid)); },
         .Job = [in_test](uint32_t uid,
                          std::string_view script) { return in_test(cage::JobCommand(uid, script)); },
         .IsSuspended = [](uint32_t) -> base::Result<bool> { return false; }});
    EXPECT_TRUE(served) << served.error().Message();
  });
  const bool up =
      testutil::Eventually([&] { return std::filesystem::exists(RunDir() + "/agent-stream.sock"); });
  return up ? "" : "the stream server's socket did not appear";
}

// Listen makes a unix socket at path, owned by uid, listening.
base::Result<base::UniqueFd> Listen(const std::string& path, uid_t uid) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::SysError(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return base::Errorf("socket path %s too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  (void)::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd.get(), 16) != 0 || ::chown(path.c_str(), uid, uid) != 0)
    return base::Errorf("listen on %s: %w", path, base::SysError(errno));
  return fd;
}

std::string CronCageTest::Env::StartServices() {
  // The sandbox's /run is its own: nothing here is the host's.
  if (!base::MkdirAll("/run/mysqld", 0755)) return "make /run/mysqld";
  auto db = Listen("/run/mysqld/mysqld.sock", 0);
  if (!db) return db.error().Message();
  if (::chmod("/run/mysqld/mysqld.sock", 0777) != 0) return "chmod the database socket";
  Database = std::thread([fd = db->get()] {
    for (;;) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      ::close(conn);
    }
  });
  Listeners.push_back(std::move(*db));
  for (const Tenant* t : {A.get(), B.get()}) {
    const std::string dir = base::Format("%s/u%d", redis::kRunRoot, t->uid());
    if (!base::MkdirAll(dir, 0700) || ::chown(dir.c_str(), t->uid(), t->uid()) != 0) return "make " + dir;
    auto cache = Listen(dir + "/redis.sock", t->uid());
    if (!cache) return cache.error().Message();
    Listeners.push_back(std::move(*cache));
  }
  // B's pool in the sandbox's copy of PHP's settings: it names B and its paths.
  if (std::filesystem::is_directory("/etc/php")) {
    for (const auto& version : std::filesystem::directory_iterator("/etc/php")) {
      const std::string pools = version.path().string() + "/fpm/pool.d";
      if (!std::filesystem::is_directory(pools)) continue;
      if (!base::WriteFileAtomic(pools + "/" + B->name() + ".conf",
                                 base::Format("[%s]\nuser = %s\n", B->name(), B->name())))
        return "write B's pool";
    }
  }
  return "";
}

CronCageTest::Env::~Env() {
  Stop.second();
  if (Server.joinable()) Server.join();
  if (!Listeners.empty()) ::shutdown(Listeners.front().get(), SHUT_RDWR);
  if (Database.joinable()) Database.join();
  if (BProcess > 0) {
    ::kill(BProcess, SIGKILL);
    ::waitpid(BProcess, nullptr, 0);
  }
  if (!BSecretPath.empty()) ::unlink(BSecretPath.c_str());
}

// The road this closes: a crontab whose shell is a plain shell (the crontab before, or one
// the account would write itself) runs its jobs on the host as the account.
TEST_F(CronCageTest, AnUncagedJobSeesTheOtherAccount) {
  const Env& e = *env_;
  const base::CommandResult plain = AsAccount(
      *e.A, {"HOME=" + e.A->Home()},
      {"/bin/bash", "-c", "echo '=[''passwd]='; cat /etc/passwd; echo '=[''tmp]='; cat " + e.BSecretPath},
      "");
  const Seen seen = Sections(plain.StdoutData);
  ASSERT_TRUE(seen.contains("tmp")) << plain.Combined;
  EXPECT_NE(seen.at("passwd").find(e.B->name() + ":"), std::string::npos);
  EXPECT_NE(seen.at("tmp").find(e.BSecret), std::string::npos);
}

TEST_F(CronCageTest, AJobSeesWhatTheSSHSessionSeesAndNothingOfTheOtherAccount) {
  const Env& e = *env_;
  const std::string crontab = Render({{.ID = 1, .Schedule = "* * * * *", .Command = Probe()}});
  const base::CommandResult job = CronJob(*e.A, crontab);
  EXPECT_EQ(job.ExitCode, 0) << job.Combined;
  EXPECT_EQ(job.StderrData, "");
  const base::CommandResult ssh = SSHSession(*e.A, Probe());
  EXPECT_EQ(ssh.ExitCode, 0) << ssh.Combined;
  const Seen by_cron = Sections(job.StdoutData);
  const Seen by_ssh = Sections(ssh.StdoutData);
  for (const char* section : {"passwd", "tmp", "procs", "uids", "own", "end"}) {
    ASSERT_TRUE(by_cron.contains(section)) << section << ":\n" << job.Combined;
    ASSERT_TRUE(by_ssh.contains(section)) << section << ":\n" << ssh.Combined;
  }

  const std::string a_uid = std::to_string(e.A->uid());
  for (const auto& [road, seen] : {std::pair{"cron job", &by_cron}, std::pair{"ssh session", &by_ssh}}) {
    const std::string& passwd = seen->at("passwd");
    EXPECT_EQ(passwd, base::Format("root:x:0:0:root:/root:/bin/bash\n%s:x:%d:%d::%s:/bin/bash\n", e.A->name(),
                                   e.A->uid(), e.A->uid(), e.A->Home()))
        << road;
    EXPECT_EQ(passwd.find(e.B->name()), std::string::npos) << road;
    EXPECT_EQ(seen->at("tmp"), ".\n..\n") << road << ": a /tmp of its own";
    EXPECT_EQ(seen->at("procs").find(e.BMarker), std::string::npos) << road << ": " << seen->at("procs");
    EXPECT_EQ(seen->at("uids"), a_uid + "\n") << road << ": only the account's own processes";
    EXPECT_EQ(seen->at("own"), "from A's home\nmine\n") << road;
  }
  // The cage is one: the job sees what the session sees.
  for (const char* section : {"passwd", "tmp", "uids", "own"}) {
    EXPECT_EQ(by_cron.at(section), by_ssh.at(section)) << section;
  }
}

// The account's own crontab is out of reach from its SSH session: the cage holds no spool,
// and crontab keeps no privilege there.
TEST_F(CronCageTest, TheSSHSessionCannotWriteACrontab) {
  const Env& e = *env_;
  const base::CommandResult ssh =
      SSHSession(*e.A, "echo '* * * * * cat /etc/passwd' | crontab -; rc=$?; echo \"=[\"\"rc]=\"; echo $rc");
  const Seen seen = Sections(ssh.StdoutData);
  ASSERT_TRUE(seen.contains("rc")) << ssh.Combined;
  EXPECT_NE(seen.at("rc"), "0\n") << ssh.Combined;
  struct stat st {};
  EXPECT_NE(::stat(("/var/spool/cron/crontabs/" + e.A->name()).c_str(), &st), 0)
      << "a crontab reached the host";
}

// What cron mails is what the job printed: its output and errors reach cron, and its status.
TEST_F(CronCageTest, TheJobsOutputAndStatusReachCron) {
  const Env& e = *env_;
  const std::string crontab =
      Render({{.ID = 2, .Schedule = "@hourly", .Command = "echo out-$((6*7)); echo err >&2; exit 3"}});
  const base::CommandResult job = CronJob(*e.A, crontab);
  EXPECT_EQ(job.ExitCode, 3) << job.Combined;
  EXPECT_EQ(job.StdoutData, "out-42\nerr\n");

  if (::access("/usr/bin/php8.2", X_OK) == 0) {
    const base::CommandResult php = CronJob(
        *e.A,
        Render(
            {{.ID = 3, .Schedule = "@daily", .Command = "php -r 'echo PHP_VERSION;'", .PHPVersion = "8.2"}}));
    EXPECT_EQ(php.ExitCode, 0) << php.Combined;
    EXPECT_TRUE(php.StdoutData.starts_with("8.2.")) << php.Combined;
  }
}

// ServicesProbe is one shell line (no percent sign, no line feed) in which PHP, as a site's
// script or WordPress's cron would, reports its database modules, whether it reaches the
// database server through its default socket, the account's own object cache and B's, and what
// it can see of the caches and of PHP's pools.
std::string ServicesProbe(const Tenant& own, const Tenant& other) {
  const std::string cache = std::string(redis::kRunRoot) + "/u";
  return base::Format(
      "php -r '"
      "echo \"=[php]=\\n\"; "
      "foreach ([\"mysqli\", \"pdo_mysql\"] as $m) echo $m, \"=\", extension_loaded($m) ? \"loaded\" : "
      "\"missing\", \"\\n\"; "
      "try { @mysqli_connect(\"localhost\", \"u\", \"p\"); echo \"mysqli=connected\\n\"; } "
      "catch (Throwable $e) { echo \"mysqli=\", $e->getCode() == 2002 ? \"no server\" : \"server reached\", "
      "\"\\n\"; } "
      "foreach ([\"/run/mysqld/mysqld.sock\", \"/var/run/mysqld/mysqld.sock\", \"%s%d/redis.sock\", "
      "\"%s%d/redis.sock\"] as $p) "
      "echo $p, \"=\", @stream_socket_client(\"unix://\" . $p, $n, $t, 5) ? \"open\" : \"refused\", "
      "\"\\n\"; "
      "echo \"caches=\", implode(\",\", @scandir(\"%s\") ?: []), \"\\n\"; "
      "echo \"pools=\", implode(\",\", glob(\"/etc/php/*/fpm/pool.d/*\") ?: []), \"\\n\"; "
      "echo \"fpm=\", implode(\",\", glob(\"/etc/php/*/fpm\") ?: []), \"\\n\";"
      "'; echo \"=[\"\"end]=\"",
      cache, own.uid(), cache, other.uid(), redis::kRunRoot);
}

// What WordPress's cron and a site's own scripts need, a job has, and a shell likewise: PHP's
// modules, the database server's socket where PHP looks for it, the account's own object cache;
// B's cache and the pools' settings (which name every account) stay out of reach.
TEST_F(CronCageTest, AJobReachesTheAccountsDatabaseAndCacheAndNothingOfTheOther) {
  if (::access("/usr/bin/php", X_OK) != 0) GTEST_SKIP() << "no PHP command line";
  const Env& e = *env_;
  const std::string probe = ServicesProbe(*e.A, *e.B);
  const base::CommandResult job = CronJob(*e.A, Render({{.ID = 4, .Schedule = "@hourly", .Command = probe}}));
  EXPECT_EQ(job.ExitCode, 0) << job.Combined;
  const base::CommandResult ssh = SSHSession(*e.A, probe);
  const std::string cache = std::string(redis::kRunRoot) + "/u";
  const std::string want = base::Format(
      "mysqli=loaded\npdo_mysql=loaded\n"
      "mysqli=server reached\n"
      "/run/mysqld/mysqld.sock=open\n/var/run/mysqld/mysqld.sock=open\n"
      "%s%d/redis.sock=open\n%s%d/redis.sock=refused\n"
      "caches=.,..,u%d\npools=\nfpm=\n",
      cache, e.A->uid(), cache, e.B->uid(), e.A->uid());
  for (const auto& [road, run] : {std::pair{"cron job", &job}, std::pair{"ssh session", &ssh}}) {
    const Seen seen = Sections(run->StdoutData);
    ASSERT_TRUE(seen.contains("php") && seen.contains("end")) << road << ":\n" << run->Combined;
    EXPECT_EQ(seen.at("php"), want) << road << ":\n" << run->Combined;
  }
  // B's cache is there: the cage leaves it out.
  ASSERT_TRUE(std::filesystem::exists(base::Format("%s/u%d/redis.sock", redis::kRunRoot, e.B->uid())));
}

}  // namespace
}  // namespace vestrion::agent::cron
