// The program's start-up and exit statuses, run as a subprocess.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/tenantsocket.h"

extern char** environ;

namespace vestrion {
namespace {

using std::chrono::milliseconds;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_.Join("node.yaml"), "node_type: main\n");
    // A configured server IP keeps the start-up off the public-IP echo service.
    WriteText(dir_.Join("config.yaml"),
              "panel_db_path: " + dir_.Join("panel.db") + "\nserver_ip: 192.0.2.1\n");
    ASSERT_EQ(::mkdir(dir_.Join("varlib").c_str(), 0755), 0);
  }

  // Isolated tells whether the program can run with the test's own /var/lib (root, a
  // private mount namespace), where it keeps the files whose paths no setting changes.
  static bool Isolated() {
    static const bool kOK = [] {
      if (::geteuid() != 0) return false;
      base::ExecRunner runner;
      auto r = runner.Run(base::Context(), {.Argv = {"unshare", "-m", "--propagation", "private", "true"}});
      return r && r->Success();
    }();
    return kOK;
  }

  // PanelArgv is the command line that starts the program with args: inside its own mount
  // namespace over the test's /var/lib where that is possible, so that no test writes the
  // host's panel files; otherwise (not root) the program cannot write them anyway. as, when
  // given, is the command the program runs under (setpriv and its options).
  std::vector<std::string> PanelArgv(const std::vector<std::string>& args,
                                     const std::vector<std::string>& as = {}) const {
    std::vector<std::string> argv;
    if (Isolated()) {
      argv = {"unshare",
              "-m",
              "--propagation",
              "private",
              "sh",
              "-c",
              "mount --bind \"$0\" /var/lib && exec \"$@\"",
              dir_.Join("varlib")};
    }
    argv.insert(argv.end(), as.begin(), as.end());
    argv.emplace_back(VESTRION_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  base::CommandResult Run(std::vector<std::string> args, std::vector<std::string> env = {},
                          const std::vector<std::string>& as = {}) {
    base::Command cmd{.Argv = PanelArgv(args, as), .Env = std::move(env)};
    base::ExecRunner runner;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
    auto r = runner.Run(ctx, cmd);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::CommandResult{};
  }

  std::vector<std::string> Files() const {
    return {"-node-config", dir_.Join("node.yaml"), "-panel-config", dir_.Join("config.yaml")};
  }

  testutil::TempDir dir_;
};

// A free loopback port: bound and released; the program binds it again at once.
uint16_t FreePort(base::UniqueFd* keep = nullptr) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len);
  if (keep != nullptr) {
    ::listen(fd.get(), 1);
    *keep = std::move(fd);
  }
  return ntohs(sin.sin_port);
}

TEST_F(MainTest, ExitStatuses) {
  base::UniqueFd busy;
  const std::string busy_addr = "127.0.0.1:" + std::to_string(FreePort(&busy));
  struct Case {
    std::string Name;
    std::string Config;  // config.yaml text; empty: as SetUp wrote it
    std::vector<std::string> Args;
    int Status;
    std::string Log;  // text the output must hold
  };
  const std::string db = "panel_db_path: " + dir_.Join("panel.db") + "\nserver_ip: 192.0.2.1\n";
  const std::vector<Case> cases = {
      {"unknown flag", "", {"-no-such-flag"}, 2, "flag provided but not defined"},
      {"version", "", {"-version"}, 0, "-snapshot-"},
      {"help", "", {"-h"}, 0, "path to node.yaml"},
      {"missing node.yaml", "", {"-node-config", "/nonexistent/node.yaml"}, 2, "load node config"},
      {"empty agent socket", db + "agent_socket_path:\n", {}, 2, "dial agent socket"},
      {"store cannot open", "panel_db_path: /nonexistent/dir/panel.db\n", {}, 2, "open panel db"},
      {"address in use", db, {"-listen", busy_addr}, 1, "address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Config.empty()) WriteText(dir_.Join("config.yaml"), c.Config);
    std::vector<std::string> args = c.Args;
    if (c.Name != "version" && c.Name != "help" && c.Name != "unknown flag") {
      auto files = Files();
      if (c.Name == "missing node.yaml") files.erase(files.begin(), files.begin() + 2);
      args.insert(args.begin(), files.begin(), files.end());
    }
    const auto r = Run(args);
    EXPECT_EQ(r.ExitCode, c.Status) << r.Combined;
    EXPECT_NE(r.Combined.find(c.Log), std::string::npos) << r.Combined;
  }
}

TEST_F(MainTest, VersionReadsNoFile) {
  const auto r =
      Run({"-version"}, {"VESTRION_NODE_CONFIG=/nonexistent", "VESTRION_PANEL_CONFIG=/nonexistent"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(r.StdoutData.starts_with("0.0.1-snapshot-")) << r.StdoutData;
  EXPECT_TRUE(r.StderrData.empty()) << r.StderrData;
}

// Get sends one request and returns the raw answer, or "" when nothing listens yet.
std::string Get(uint16_t port, const std::string& path) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return "";
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  if (!base::WriteAll(fd.get(), req)) return "";
  return base::ReadAll(fd.get()).value_or("");
}

// Serving is a started program that answers /healthz; Stop ends it by SIGTERM and gives
// its exit status.
class Serving {
 public:
  Serving(std::vector<std::string> args, const std::string& log, uint16_t port) : port_(port) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 300 && health_.empty(); ++i) {
      health_ = Get(port_, "/healthz");
      if (health_.empty()) std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ~Serving() {
    if (pid_ > 0) (void)Stop();
  }
  const std::string& health() const { return health_; }
  pid_t pid() const { return pid_; }
  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  std::string health_;
};

TEST_F(MainTest, ServesUntilSignalled) {
  const uint16_t port = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = Files();
  args.push_back("-listen");
  args.push_back(listen);
  const std::string log = dir_.Join("stderr.log");
  Serving panel(PanelArgv(args), log, port);
  const std::string health = panel.health();
  EXPECT_NE(health.find("HTTP/1.1 200 OK"), std::string::npos) << health;
  EXPECT_NE(health.find("{\"status\":\"ok\"}"), std::string::npos) << health;
  EXPECT_NE(health.find("X-Frame-Options: DENY"), std::string::npos) << health;
  const std::string ready = Get(port, "/readyz");
  EXPECT_NE(ready.find("{\"db\":\"ok\",\"status\":\"ok\"}"), std::string::npos) << ready;
  const std::string ui = Get(port, "/accounts/7");
  EXPECT_NE(ui.find("<title>Vestrion</title>"), std::string::npos) << ui;

  EXPECT_EQ(panel.Stop(), 0);
  const std::string out = base::ReadFile(log).value_or("");
  EXPECT_NE(out.find("\"msg\":\"vestrion listening\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"addr\":\"" + listen + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"node_type\":\"main\""), std::string::npos) << out;
  // A port above 1023 is one any local process may take: the log says so.
  EXPECT_NE(out.find("is a port any local process may bind"), std::string::npos) << out;
}

// Sql runs statements on a database file with the sqlite3 tool and gives what they print.
std::string Sql(const std::string& db, const std::string& statements) {
  base::ExecRunner runner;
  auto r = runner.Run(base::Context(), {.Argv = {"sqlite3", db, statements}});
  EXPECT_TRUE(r && r->Success()) << (r ? r->Combined : r.error().Message());
  return r ? r->StdoutData : "";
}

// The malware automation switches of config.yaml are stored at start where none is; a
// choice stored since stays. The metrics ticker runs for as long as the program serves.
TEST_F(MainTest, StartSeedsMalwareAutomationAndRunsTheMetricsTicker) {
  WriteText(dir_.Join("config.yaml"), "panel_db_path: " + dir_.Join("panel.db") +
                                          "\nserver_ip: 192.0.2.1\nmalware_auto_clean: true\n"
                                          "malware_auto_suspend: false\n");
  const std::string security_db = dir_.Join("security.db");
  const std::string settings =
      "SELECT group_concat(k || '=' || v, ' ') FROM (SELECT * FROM security_settings WHERE k LIKE "
      "'malware_auto_%' ORDER BY k)";
  const auto serve_once = [&] {
    const uint16_t port = FreePort();
    std::vector<std::string> args = Files();
    args.insert(args.end(), {"-listen", "127.0.0.1:" + std::to_string(port)});
    const std::string log = dir_.Join("seed.log");
    Serving panel(PanelArgv(args), log, port);
    EXPECT_NE(panel.health().find("HTTP/1.1 200 OK"), std::string::npos) << base::ReadFile(log).value_or("");
    EXPECT_EQ(panel.Stop(), 0);
    return base::ReadFile(log).value_or("");
  };

  const std::string out = serve_once();
  EXPECT_NE(out.find("\"msg\":\"metricsticker started\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"msg\":\"metricsticker stopped\""), std::string::npos) << out;
  EXPECT_EQ(Sql(security_db, settings),
            "malware_auto_clean=true malware_auto_quarantine=true malware_auto_suspend=false\n");

  // The administrator turned cleaning off; an emptied value counts as none.
  Sql(security_db,
      "UPDATE security_settings SET v = 'false' WHERE k = 'malware_auto_clean'; "
      "UPDATE security_settings SET v = '' WHERE k = 'malware_auto_quarantine';");
  serve_once();
  EXPECT_EQ(Sql(security_db, settings),
            "malware_auto_clean=false malware_auto_quarantine=true malware_auto_suspend=false\n");
}

TEST_F(MainTest, BackupKeyIsLoadedOrCreatedAtStart) {
  if (!Isolated()) GTEST_SKIP() << "needs root and a private mount namespace for its own /var/lib";
  const std::string key_dir = dir_.Join("varlib/vestrion");
  const std::string key = key_dir + "/backup.key";
  struct Case {
    std::string Name;
    std::optional<std::string> Content;  // the key file before the start; nullopt: none
    bool Loads;
  };
  const std::vector<Case> cases = {
      {"none yet: created", std::nullopt, true},
      {"the one made before: read", std::nullopt, true},
      {"damaged: the panel serves without it", std::string("not a key!\n"), false},
  };
  std::string first_key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Content) WriteText(key, *c.Content);
    const uint16_t port = FreePort();
    std::vector<std::string> args = Files();
    args.insert(args.end(), {"-listen", "127.0.0.1:" + std::to_string(port)});
    const std::string log = dir_.Join("key.log");
    Serving panel(PanelArgv(args), log, port);
    EXPECT_NE(panel.health().find("HTTP/1.1 200 OK"), std::string::npos) << base::ReadFile(log).value_or("");
    EXPECT_EQ(panel.Stop(), 0);
    const std::string out = base::ReadFile(log).value_or("");
    const bool warned = out.find("backups DISABLED: backup key could not be loaded") != std::string::npos;
    EXPECT_EQ(warned, !c.Loads) << out;
    if (!c.Loads) {
      EXPECT_NE(out.find("backupkey: decode /var/lib/vestrion/backup.key"), std::string::npos) << out;
      EXPECT_EQ(base::ReadFile(key).value_or(""), *c.Content);  // reported, never replaced
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(st.st_size, 45);
    ASSERT_EQ(::stat(key_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    const std::string text = base::ReadFile(key).value_or("");
    if (first_key.empty()) first_key = text;
    EXPECT_EQ(text, first_key);
  }
}

// HoldsBindCapability tells whether any of the process's capability sets holds
// CAP_NET_BIND_SERVICE, from its status file.
bool HoldsBindCapability(pid_t pid) {
  const std::string status = base::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  constexpr uint64_t kBind = uint64_t{1} << 10;  // CAP_NET_BIND_SERVICE
  for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
    const size_t at = status.find(set);
    if (at == std::string::npos) return true;  // unreadable: not shown to be gone
    const std::string_view hex = base::Trim(std::string_view(status).substr(at + 7, 17));
    uint64_t bits = 0;
    const auto [stop, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
    if (ec != std::errc() || (bits & kBind) != 0) return true;
  }
  return false;
}

// The panel's default address is below 1024, where no account's process can bind, so none
// takes it while the panel restarts; one that holds the former default, 127.0.0.1:8090, gets
// nothing while the panel starts and serves. Started as the panel user with
// CAP_NET_BIND_SERVICE (as scripts/dev-run and a service unit give it), the panel lets the
// capability go once it listens; started without, it says what it needs.
TEST_F(MainTest, TheDefaultAddressIsOneNoAccountCanTake) {
  if (!Isolated()) GTEST_SKIP() << "needs root and a private mount namespace for its own /var/lib";
  constexpr uint32_t kTenant = 28901;
  constexpr uint32_t kPanelUser = 28902;
  auto former = testutil::TenantSocket::Bind(kTenant, "127.0.0.1:8090");
  ASSERT_TRUE(former) << former.error().Message();
  auto taken = testutil::TenantSocket::Bind(kTenant, "127.0.0.1:890");
  ASSERT_FALSE(taken) << "an account took the panel's address";
  EXPECT_EQ(base::ErrnoOf(taken.error()), EACCES) << taken.error().Message();

  base::ExecRunner runner;
  auto owned =
      runner.Run(base::Context(), {.Argv = {"chown", "-R", std::to_string(kPanelUser), dir_.path()}});
  ASSERT_TRUE(owned && owned->Success()) << (owned ? owned->Combined : owned.error().Message());
  const std::string id = std::to_string(kPanelUser);
  const std::vector<std::string> as_panel = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  std::vector<std::string> with_capability = as_panel;
  with_capability.insert(with_capability.end(),
                         {"--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"});

  const std::string log = dir_.Join("default.log");
  {
    Serving panel(PanelArgv(Files(), with_capability), log, 890);
    EXPECT_NE(panel.health().find("HTTP/1.1 200 OK"), std::string::npos) << base::ReadFile(log).value_or("");
    EXPECT_FALSE(HoldsBindCapability(panel.pid()))
        << base::ReadFile("/proc/" + std::to_string(panel.pid()) + "/status").value_or("");
    EXPECT_EQ(panel.Stop(), 0);
  }
  const std::string out = base::ReadFile(log).value_or("");
  EXPECT_NE(out.find("\"addr\":\"127.0.0.1:890\""), std::string::npos) << out;
  EXPECT_EQ(out.find("any local process may bind"), std::string::npos) << out;
  EXPECT_EQ(former->Received(), "");

  const auto refused = Run(Files(), {}, as_panel);
  EXPECT_EQ(refused.ExitCode, 1) << refused.Combined;
  EXPECT_NE(refused.Combined.find("permission denied"), std::string::npos) << refused.Combined;
  EXPECT_NE(refused.Combined.find("needs CAP_NET_BIND_SERVICE"), std::string::npos) << refused.Combined;
}

}  // namespace
}  // namespace vestrion
