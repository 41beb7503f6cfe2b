#include "agent/groups/web/phpfpm/phpfpm.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/host/systemd/systemd.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::phpfpm {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr std::string_view kHead =
    "; Managed by vestrion-agent. Do not edit by hand.\n"
    "; uid: 20001  version: 8.3\n"
    "[u20001]\n"
    "user = alice\n"
    "group = alice\n"
    "listen = /run/php/php8.3-fpm-u20001.sock\n"
    "listen.owner = alice\n"
    "listen.group = alice\n"
    "listen.mode = 0600\n"
    "\n";
constexpr std::string_view kTail =
    "\n"
    "php_admin_value[open_basedir] = /home/u20001:/usr/share/php\n"
    "php_admin_value[sys_temp_dir] = /home/u20001/.php/tmp\n"
    "php_admin_value[upload_tmp_dir] = /home/u20001/.php/uploads\n"
    "php_value[session.save_path] = /home/u20001/.php/sessions\n"
    "php_value[session.gc_probability] = 1\n"
    "php_admin_flag[log_errors] = on\n"
    "php_admin_value[error_log] = /home/u20001/logs/php-error.log\n"
    "php_admin_value[opcache.validate_permission] = 1\n"
    "php_admin_value[opcache.restrict_api] = /usr/share/php\n";

TEST(RenderPoolTest, GoldenTexts) {
  struct Case {
    std::string Name;
    int64_t MaxChildren;
    int64_t Warm;
    Lines Extensions;
    std::string PM;
    std::string ExtensionLines;
  };
  const std::string ondemand = "pm = ondemand\npm.max_children = 3\npm.process_idle_timeout = 30s\n";
  const std::vector<Case> cases = {
      {"no warm workers", 3, 0, {}, ondemand, ""},
      {"negative warm workers", 3, -2, {}, ondemand, ""},
      {"one warm worker",
       3,
       1,
       {},
       "pm = dynamic\npm.max_children = 3\npm.start_servers = 1\npm.min_spare_servers = 1\n"
       "pm.max_spare_servers = 3\n",
       ""},
      {"more warm workers than children",
       3,
       10,
       {},
       "pm = dynamic\npm.max_children = 3\npm.start_servers = 3\npm.min_spare_servers = 3\n"
       "pm.max_spare_servers = 3\n",
       ""},
      {"extensions in order, empty entries dropped",
       3,
       0,
       {"redis.so", "", "intl.so"},
       ondemand,
       "\n; ---- vestrion-extensions ----\n"
       "php_admin_value[extension] = redis.so\nphp_admin_value[extension] = intl.so\n"},
      {"only empty entries keep the marker", 3, 0, {""}, ondemand, "\n; ---- vestrion-extensions ----\n"},
  };
  for (const auto& c : cases) {
    const Pool pool{.UID = 20001,
                    .Username = "alice",
                    .Version = "8.3",
                    .MaxChildren = c.MaxChildren,
                    .WarmWorkers = c.Warm,
                    .Extensions = c.Extensions};
    EXPECT_EQ(RenderPool(pool, "/run/php/php8.3-fpm-u20001.sock"),
              std::string(kHead) + c.PM + std::string(kTail) + c.ExtensionLines)
        << c.Name;
  }
}

// What the agent asks systemd for: one master per version for every account's pool, with the
// library that has each worker placed in its account's slice, on a configuration that
// includes the accounts' pools.
TEST(RenderMasterTest, TheMasterRunsWithThePlacementLibraryOnEveryAccountsPool) {
  EXPECT_EQ(
      RenderMasterUnit("8.3", "/usr/sbin", "/etc/php/8.3/fpm/vestrion-fpm.conf",
                       {.Library = "/opt/vestrion/vestrion-fpm-place.so", .Socket = "/run/vestrion/p.sock"}),
      "# Managed by vestrion-agent. Do not edit by hand.\n"
      "# PHP 8.3 of the hosting accounts: one master holds every account's pool. Each worker is\n"
      "# placed in its account's slice before it serves: the placement library asks the agent.\n"
      "[Unit]\n"
      "Description=PHP 8.3 FastCGI of the hosting accounts\n"
      "After=network.target vestrion-agent.service\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "Environment=LD_PRELOAD=/opt/vestrion/vestrion-fpm-place.so\n"
      "Environment=VESTRION_FPM_PLACE=/run/vestrion/p.sock\n"
      "ExecStart=/usr/sbin/php-fpm8.3 --nodaemonize --fpm-config /etc/php/8.3/fpm/vestrion-fpm.conf\n"
      "ExecReload=/bin/kill -USR2 $MAINPID\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
  EXPECT_EQ(RenderMasterConfig("8.3", "/etc/php/8.3/fpm/accounts"),
            "; Managed by vestrion-agent. Do not edit by hand.\n"
            "[global]\n"
            "error_log = syslog\n"
            "syslog.ident = vestrion-php8.3-fpm\n"
            "process_control_timeout = 10s\n"
            "include = /etc/php/8.3/fpm/accounts/*.conf\n");
  EXPECT_EQ(MasterUnitName("8.3"), "vestrion-php8.3-fpm.service");
}

// EarlierForm is a pool as agents wrote it before sites were served as their accounts: its
// socket open to the web server's user, /tmp within reach, no directories of its own.
std::string EarlierForm(const std::string& current, const std::string& username) {
  std::string out;
  for (size_t at = 0; at < current.size();) {
    const size_t nl = current.find('\n', at);
    std::string line = current.substr(at, nl - at + 1);
    at = nl + 1;
    if (line.starts_with("php_admin_value[sys_temp_dir]") ||
        line.starts_with("php_admin_value[upload_tmp_dir]") || line.starts_with("php_value[session.")) {
      continue;
    }
    if (line == "listen.owner = " + username + "\n") line = "listen.owner = www-data\n";
    if (line == "listen.group = " + username + "\n") line = "listen.group = www-data\n";
    if (line == "listen.mode = 0600\n") line = "listen.mode = 0660\n";
    if (line.starts_with("php_admin_value[open_basedir]")) line.insert(line.find(":/usr/share/php"), ":/tmp");
    out += line;
  }
  return out;
}

// OwnMasterForm is a pool as agents wrote it when each account had a master of its own: the
// master's settings first, the pool listening on the socket its socket unit handed over.
std::string OwnMasterForm(std::string text) {
  const size_t section = text.find("\n[u") + 1;
  text.insert(section, "[global]\nerror_log = syslog\nsyslog.ident = php8.3-fpm-u20001\n\n");
  const size_t listen = text.find("\nlisten = ");
  const size_t end = text.find('\n', listen + 1);
  text.insert(end, ".activated");
  return text;
}

constexpr std::string_view kOverrides =
    "; ---- vestrion-overrides-start (do not edit; managed by panel) ----\n"
    "php_value[memory_limit] = 256M\n"
    "; ---- vestrion-overrides-end ----";

// A pool RenderPool wrote, in this form or an earlier one (on a master of the account's own, or
// with its socket open to the web server), with its override block or without, reads back as what it was
// rendered from.
TEST(ParsePoolTest, ReadsBackWhatRenderPoolWrote) {
  const std::vector<Pool> pools = {
      {.UID = 20001, .Username = "alice", .Version = "8.3", .MaxChildren = 3},
      {.UID = 20001, .Username = "alice", .Version = "8.3", .MaxChildren = 3, .WarmWorkers = 2},
      {.UID = 20001,
       .Username = "alice",
       .Version = "8.3",
       .MaxChildren = 5,
       .WarmWorkers = 1,
       .Extensions = {"redis.so", "intl.so"}},
  };
  for (const Pool& pool : pools) {
    const std::string text = RenderPool(pool, "/run/php/php8.3-fpm-u20001.sock");
    for (const std::string& form :
         {text, OwnMasterForm(text), OwnMasterForm(EarlierForm(text, "alice")), EarlierForm(text, "alice")}) {
      EXPECT_EQ(ParsePool(form, 20001, "8.3"), pool) << form;
      EXPECT_EQ(ParsePool(WithOverrideBlock(form, kOverrides), 20001, "8.3"), pool) << form;
    }
  }
  const std::string text = RenderPool(pools.back(), "/run/php/php8.3-fpm-u20001.sock");
  const std::vector<std::pair<std::string, std::optional<Pool>>> others = {
      {"another uid's path", ParsePool(text, 20002, "8.3")},
      {"another version's path", ParsePool(text, 20001, "8.2")},
      {"not the agent's", ParsePool(text.substr(text.find('\n') + 1), 20001, "8.3")},
      {"another process manager",
       ParsePool(std::string(text).replace(text.find("pm = dynamic"), 12, "pm = static"), 20001, "8.3")},
      {"empty", ParsePool("", 20001, "8.3")},
  };
  for (const auto& [name, got] : others) EXPECT_FALSE(got) << name;
}

TEST(ValidateVersionTest, OnlySupportedVersions) {
  for (std::string_view v : {"8.1", "8.2", "8.3", "8.4"}) EXPECT_FALSE(ValidateVersion(v)) << v;
  for (std::string_view v : {"8.0", "", "8.3 ", "7.4"}) EXPECT_TRUE(ValidateVersion(v)) << v;
  EXPECT_EQ(ValidateVersion("8.0").Message(),
            "phpfpm: unsupported PHP version \"8.0\" (supported: 8.1, 8.2, 8.3, 8.4)");
}

class PHPFPMManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("place.so"), "")); }

  std::string Path(std::string_view v = "8.3", uint32_t uid = 20001) const { return mgr_.PoolPath(uid, v); }
  std::string Shared(std::string_view v = "8.3", uint32_t uid = 20001) const {
    return mgr_.SharedPoolPath(uid, v);
  }
  std::string MasterConf(std::string_view v = "8.3") const { return mgr_.MasterConfigPath(v); }
  std::string Test(std::string_view v = "8.3") const {
    return base::Format("php-fpm%s -t --fpm-config %s", v, MasterConf(v));
  }
  static std::string Master(std::string_view v = "8.3") { return MasterUnitName(v); }
  // Lines gives the calls that start with prefix.
  Lines Matching(std::string_view prefix) const {
    Lines out;
    for (const std::string& l : runner_.CallLines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Since gives the calls after the first n.
  Lines Since(size_t n) const {
    const Lines all = runner_.CallLines();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
  }
  void Enabled() { runner_.On("systemctl is-enabled", {.Out = "enabled\n"}); }
  void Running() { runner_.On("systemctl is-active", {.Out = "active\n"}); }
  void WriteUnitTemplate(std::string_view v) {
    ASSERT_TRUE(base::MkdirAll(fs::path(mgr_.UnitPath(v)).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(mgr_.UnitPath(v), "[Service]\n"));
    ASSERT_TRUE(base::WriteFileAtomic(mgr_.SocketUnitPath(v), "[Socket]\n"));
  }
  void Plant(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(fs::path(path).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, text));
  }
  std::string Read(const std::string& p) const { return base::ReadFile(p).value_or("(none)"); }
  static Pool Alice(int64_t warm = 0) {
    return Pool{.UID = 20001, .Username = "alice", .Version = "8.3", .WarmWorkers = warm};
  }
  static Pool Bob() { return Pool{.UID = 20002, .Username = "bob", .Version = "8.3"}; }
  // Host is a pool of a user the host has: a change of another pool sweeps those whose user is
  // gone.
  static std::optional<Pool> Host(const char* name, std::string_view version = "8.3") {
    const struct passwd* pw = ::getpwnam(name);
    if (pw == nullptr || ::getgrnam(name) == nullptr) return std::nullopt;
    return Pool{.UID = pw->pw_uid, .Username = name, .Version = std::string(version)};
  }
  static std::string Rendered(Pool pool) {
    if (pool.MaxChildren == 0) pool.MaxChildren = 3;
    return RenderPool(pool, base::Format("/run/php/php%s-fpm-u%d.sock", pool.Version, pool.UID));
  }
  void WriteOsRelease(std::string_view id) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("os-release"), base::Format("NAME=x\nID=%s\n", id)));
  }
  Options Opts() const {
    return {.PoolRoot = dir_.Join("etc/php"),
            .RunDir = "/run/php",
            .UnitDir = dir_.Join("units"),
            .OSRelease = dir_.Join("os-release"),
            .Place = {.Library = dir_.Join("place.so"), .Socket = "/run/vestrion/fpm-place.sock"},
            .BatchWindow = std::chrono::milliseconds(1),
            .ReloadInterval = std::chrono::milliseconds(0)};
  }

  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  std::mutex systemctl_lock_;
  systemd::Manager systemd_{runner_, systemctl_lock_};
  std::mutex stopped_mu_;
  Lines stopped_;  // the accounts' PHP that was ended: "<uid> <version>"
  Manager mgr_{runner_, systemd_, Opts(),
               Workers{.Ready = [this]() -> base::Result<void> {
                         std::lock_guard lock(stopped_mu_);
                         ++readied_;
                         return {};
                       },
                       .Stop = [this](const base::Context&, uint32_t uid,
                                      std::string_view version) -> base::Result<void> {
                         std::lock_guard lock(stopped_mu_);
                         stopped_.push_back(base::Format("%d %s", uid, version));
                         return {};
                       }}};
  int readied_ = 0;  // how often the placement was made sure of
  base::Context ctx_;
};

// A pool is written, the master's whole configuration tested, and the master started (enabled,
// so that it comes back after a boot) or, when it runs, reloaded; an unchanged pool costs
// neither, and a master that stopped is started again by the next change.
TEST_F(PHPFPMManagerTest, ApplyWritesTestsAndReloadsOnlyOnChange) {
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  EXPECT_EQ(Read(Path()), Rendered(Alice()));
  EXPECT_EQ(Path(), dir_.Join("etc/php/8.3/fpm/accounts/u20001.conf"));
  EXPECT_EQ(fs::status(Path()).permissions(), fs::perms(0644));
  EXPECT_EQ(Read(mgr_.MasterUnitPath("8.3")),
            RenderMasterUnit("8.3", "/usr/sbin", MasterConf(), mgr_.Settings().Place));
  EXPECT_EQ(Read(MasterConf()), RenderMasterConfig("8.3", dir_.Join("etc/php/8.3/fpm/accounts")));
  EXPECT_EQ(runner_.CallLines(), (Lines{"systemctl daemon-reload", Test(), "systemctl is-active " + Master(),
                                        "systemctl enable --now " + Master()}));
  EXPECT_EQ(readied_, 1) << "the placement answers before the master starts";

  // Unchanged, with the master stopped: started again, nothing tested.
  size_t before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  EXPECT_EQ(Since(before), (Lines{"systemctl is-active " + Master(), "systemctl is-active " + Master(),
                                  "systemctl enable --now " + Master()}));

  Running();
  before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  EXPECT_EQ(Since(before), (Lines{"systemctl is-active " + Master()})) << "a running master is left alone";

  before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice(1)));
  EXPECT_EQ(Since(before),
            (Lines{Test(), "systemctl is-active " + Master(), "systemctl reload " + Master()}));
  EXPECT_NE(Read(Path()).find("pm = dynamic\n"), std::string::npos);
  EXPECT_EQ(Matching("systemctl daemon-reload").size(), 1U) << "the unit is written once";
}

// A master whose unit changed (another placement socket, say) is restarted: a reload keeps the
// environment it was started with.
TEST_F(PHPFPMManagerTest, AChangedUnitRestartsTheMaster) {
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  Running();
  Options opts = Opts();
  opts.Place.Socket = "/run/vestrion/elsewhere.sock";
  Manager other(runner_, systemd_, opts);
  const size_t before = runner_.CallLines().size();
  ASSERT_TRUE(other.Apply(ctx_, Alice(1)));
  EXPECT_EQ(Since(before), (Lines{"systemctl daemon-reload", Test(), "systemctl is-active " + Master(),
                                  "systemctl restart " + Master()}));
  EXPECT_NE(Read(other.MasterUnitPath("8.3")).find("VESTRION_FPM_PLACE=/run/vestrion/elsewhere.sock\n"),
            std::string::npos);
}

// Without the placement library the workers would serve outside their accounts' slices: the
// master is not started, and the change says why.
TEST_F(PHPFPMManagerTest, NoMasterRunsWithoutThePlacementLibrary) {
  ASSERT_TRUE(fs::remove(dir_.Join("place.so")));
  auto r = mgr_.Apply(ctx_, Alice());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "phpfpm: the worker placement library " + dir_.Join("place.so") +
                                     " is missing: PHP 8.3 not started");
  EXPECT_TRUE(Matching("systemctl enable").empty());
  EXPECT_TRUE(Matching("systemctl reload").empty());
}

// Changes of many accounts meet in one batch: one test and one start of each version's master.
TEST_F(PHPFPMManagerTest, ApplyAllTestsAndReloadsEachVersionOnce) {
  const std::vector<Pool> pools = {Alice(),
                                   Bob(),
                                   {.UID = 20003, .Username = "carol", .Version = "8.2"},
                                   {.UID = 20004, .Username = "dave", .Version = "7.4"}};
  const std::vector<base::Result<void>> got = mgr_.ApplyAll(ctx_, pools);
  ASSERT_EQ(got.size(), 4U);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(got[i]) << got[i].error().Message();
  ASSERT_FALSE(got[3]);
  EXPECT_NE(got[3].error().Message().find("unsupported PHP version \"7.4\""), std::string::npos);
  for (const Pool& p : {pools[0], pools[1], pools[2]}) EXPECT_EQ(Read(Path(p.Version, p.UID)), Rendered(p));
  EXPECT_EQ(Matching("php-fpm"), (Lines{Test("8.2"), Test("8.3")}));
  EXPECT_EQ(Matching("systemctl enable"),
            (Lines{"systemctl enable --now " + Master("8.2"), "systemctl enable --now " + Master("8.3")}));
}

// FilesRunner answers php-fpm's test from the pool files: it fails while any of them holds
// "user = mallory", as the real one fails on a user that does not exist.
class FilesRunner final : public base::Runner {
 public:
  explicit FilesRunner(std::string dir) : dir_(std::move(dir)) {}
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    if (cmd.Argv.size() > 1 && cmd.Argv[1] == "-t") {
      std::error_code ec;
      for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (base::ReadFile(it->path().string()).value_or("").find("\nuser = mallory\n") != std::string::npos)
          return base::CommandResult{.Combined = "ERROR: cannot get uid for user 'mallory'", .ExitCode = 78};
      }
    }
    return Fake.Run(ctx, cmd);
  }
  testutil::FakeRunner Fake;

 private:
  std::string dir_;
};

// One bad pool in a batch fails its own change alone: its file is put back (a new one removed),
// and the others' go through with one reload.
TEST_F(PHPFPMManagerTest, ABadPoolFailsOnlyItsOwnChange) {
  const std::optional<Pool> daemon = Host("daemon");
  const std::optional<Pool> bin = Host("bin");
  const std::optional<Pool> sys = Host("sys");
  if (!daemon || !bin || !sys) GTEST_SKIP() << "needs the users daemon, bin and sys";
  FilesRunner runner(fs::path(Path()).parent_path().string());
  std::mutex lock;
  systemd::Manager sd(runner, lock);
  Manager m(runner, sd, Opts());
  Plant(Path("8.3", sys->UID), Rendered(*sys));
  Pool mallory = *sys;
  mallory.Username = "mallory";
  Pool new_mallory = mallory;
  new_mallory.UID = 20006;
  const std::vector<base::Result<void>> got = m.ApplyAll(ctx_, {*daemon, mallory, *bin, new_mallory});
  EXPECT_TRUE(got[0]);
  EXPECT_TRUE(got[2]);
  for (size_t i : {1, 3}) {
    ASSERT_FALSE(got[i]);
    EXPECT_NE(got[i].error().Message().find(", rolled back: phpfpm: php-fpm8.3 -t: exit status 78 (ERROR: "
                                            "cannot get uid for user 'mallory')"),
              std::string::npos)
        << got[i].error().Message();
  }
  EXPECT_EQ(Read(Path("8.3", sys->UID)), Rendered(*sys)) << "the previous pool is back";
  EXPECT_FALSE(fs::exists(Path("8.3", 20006))) << "a new bad pool is removed";
  EXPECT_EQ(Read(Path("8.3", daemon->UID)), Rendered(*daemon));
  EXPECT_EQ(Read(Path("8.3", bin->UID)), Rendered(*bin));
  std::vector<std::string> starts;
  for (const std::string& l : runner.Fake.CallLines()) {
    if (l.starts_with("systemctl enable") || l.starts_with("systemctl reload")) starts.push_back(l);
  }
  EXPECT_EQ(starts, (Lines{"systemctl enable --now " + Master()}));
}

TEST_F(PHPFPMManagerTest, ReRenderKeepsTheOverrideBlock) {
  const std::string block =
      "; ---- vestrion-overrides-start (do not edit; managed by panel) ----\n"
      "; last applied: 2026-01-02T03:04:05Z\n"
      "php_value[memory_limit] = 256M\n"
      "; ---- vestrion-overrides-end ----";
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  // As the override settings splice it: after one empty line at the end of the section.
  const std::string spliced = Read(Path()) + "\n" + block;
  ASSERT_TRUE(base::WriteFileAtomic(Path(), spliced));
  const size_t tests = Matching("php-fpm8.3 -t").size();

  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  EXPECT_EQ(Read(Path()), spliced) << "same parameters: the file matches, block included";
  EXPECT_EQ(Matching("php-fpm8.3 -t").size(), tests);

  Pool with_ext = Alice(1);
  with_ext.Extensions = {"redis.so"};
  ASSERT_TRUE(mgr_.Apply(ctx_, with_ext));
  const std::string now = Read(Path());
  EXPECT_NE(now.find("pm = dynamic\n"), std::string::npos);
  EXPECT_TRUE(now.ends_with("php_admin_value[extension] = redis.so\n\n" + block)) << now;
  EXPECT_EQ(OverrideBlock(now), block);
}

// EditPool changes the file through the batch: tested, put back on a failed test, reloaded.
TEST_F(PHPFPMManagerTest, EditPoolGoesThroughTheTestAndTheReload) {
  EXPECT_EQ(mgr_.EditPool(ctx_, 20001, "8.3", [](std::string_view t) { return std::string(t); }).value(),
            std::nullopt)
      << "no pool: nothing written";
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  Running();
  const std::string before_text = Read(Path());
  size_t before = runner_.CallLines().size();
  auto same = mgr_.EditPool(ctx_, 20001, "8.3", [](std::string_view t) { return std::string(t); });
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, std::optional<bool>(false));
  EXPECT_EQ(Since(before), Lines{});

  const auto add = [](std::string_view t) { return std::string(t) + "php_value[memory_limit] = 64M\n"; };
  auto changed = mgr_.EditPool(ctx_, 20001, "8.3", add);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, std::optional<bool>(true));
  EXPECT_EQ(Since(before),
            (Lines{Test(), "systemctl is-active " + Master(), "systemctl reload " + Master()}));

  runner_.On("php-fpm8.3 -t", {.Err = "ERROR: bad value\n", .ExitCode = 78});
  ASSERT_TRUE(base::WriteFileAtomic(Path(), before_text));
  auto failed = mgr_.EditPool(ctx_, 20001, "8.3", add);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Read(Path()), before_text);
}

// Whatever else listens on the pool's socket would keep it from the accounts' master: beside the
// pool (in this form or the earlier one), and on the distribution master, which lets the socket
// go once it is reloaded without it.
TEST_F(PHPFPMManagerTest, ApplySweepsPoolsThatListenOnTheSameSocket) {
  const std::string own = fs::path(Path()).parent_path().string();
  const std::string shared = fs::path(Shared()).parent_path().string();
  for (const std::string& dir : {own, shared}) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    const std::map<std::string, std::string> files = {
        {"old-copy.conf", "[x]\nlisten = /run/php/php8.3-fpm-u20001.sock\n"},
        {"activated-copy.conf", "[x]\nlisten = /run/php/php8.3-fpm-u20001.sock.activated\n"},
        {"longer-uid.conf", "[y]\nlisten = /run/php/php8.3-fpm-u200011.sock\n"},
        {"old-copy.conf.bak", "[z]\nlisten = /run/php/php8.3-fpm-u20001.sock\n"},
        {"www.conf", "[www]\nlisten = /run/php/php8.3-fpm.sock\n"},
    };
    for (const auto& [name, text] : files) ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name, text));

    ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
    EXPECT_FALSE(fs::exists(dir + "/old-copy.conf"));
    EXPECT_FALSE(fs::exists(dir + "/activated-copy.conf"));
    for (const char* kept : {"longer-uid.conf", "old-copy.conf.bak", "www.conf"})
      EXPECT_TRUE(fs::exists(dir + "/" + kept)) << kept;
    EXPECT_TRUE(fs::exists(Path()));
    ASSERT_TRUE(fs::remove(Path()));
    for (const char* kept : {"longer-uid.conf", "www.conf"}) ASSERT_TRUE(fs::remove(dir + "/" + kept));
  }
  EXPECT_EQ(Matching("systemctl reload-or-restart php8.3-fpm.service").size(), 1U)
      << "the distribution master is reloaded once it no longer has the socket";
}

// An account's pool from the distribution master goes onto the accounts' master, its override
// block with it; the distribution master is tested and reloaded without it first, so that the
// socket is free.
TEST_F(PHPFPMManagerTest, ApplyMovesThePoolOffTheSharedMaster) {
  const std::string old_pool =
      "; Managed by vestrion-agent. Do not edit by hand.\n; uid: 20001  version: 8.3\n[u20001]\nuser = "
      "alice\nlisten = /run/php/php8.3-fpm-u20001.sock\n\n" +
      std::string(kOverrides);
  Plant(Shared(), old_pool);
  EXPECT_EQ(mgr_.ListPoolVersions(20001), (Lines{"8.3"}));

  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  EXPECT_FALSE(fs::exists(Shared()));
  EXPECT_EQ(OverrideBlock(Read(Path())), kOverrides);
  EXPECT_EQ(runner_.CallLines(),
            (Lines{"systemctl daemon-reload",
                   "php-fpm8.3 -t --fpm-config " + dir_.Join("etc/php/8.3/fpm/php-fpm.conf"),
                   "systemctl reload-or-restart php8.3-fpm.service", Test(),
                   "systemctl is-active " + Master(), "systemctl enable --now " + Master()}));
}

// A pool's going reloads the master, which ends the pool's workers, and ends whatever the
// account's PHP started; the last pool's going stops the master, which cannot run without one.
TEST_F(PHPFPMManagerTest, RemoveReloadsTheMasterAndEndsTheAccountsPHP) {
  const std::optional<Pool> daemon = Host("daemon");
  const std::optional<Pool> bin = Host("bin");
  if (!daemon || !bin) GTEST_SKIP() << "needs the users daemon and bin";
  for (const Pool& p : {*daemon, *bin}) ASSERT_TRUE(mgr_.Apply(ctx_, p));
  Running();
  Enabled();
  size_t before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Remove(ctx_, daemon->UID, "8.3"));
  EXPECT_FALSE(fs::exists(Path("8.3", daemon->UID)));
  EXPECT_EQ(Since(before), (Lines{"systemctl is-active " + Master(), "systemctl reload " + Master()}))
      << "a removal needs no test";
  EXPECT_EQ(stopped_, (Lines{base::Format("%d 8.3", daemon->UID)}));

  before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Remove(ctx_, bin->UID, "8.3"));
  EXPECT_EQ(Since(before), (Lines{"systemctl stop " + Master(), "systemctl is-enabled " + Master(),
                                  "systemctl disable " + Master()}));
  EXPECT_EQ(stopped_, (Lines{base::Format("%d 8.3", daemon->UID), base::Format("%d 8.3", bin->UID)}));
  EXPECT_TRUE(mgr_.ListPoolVersions(bin->UID).empty());

  // Removing a pool that is not there succeeds and still ends what the account's PHP left.
  before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Remove(ctx_, 20001, "8.2"));
  EXPECT_EQ(Since(before), Lines{});
  EXPECT_EQ(stopped_.back(), "20001 8.2");
  EXPECT_FALSE(mgr_.Remove(ctx_, 20001, "7.4"));
}

TEST_F(PHPFPMManagerTest, RemoveAllPoolsTriesEveryVersionAndJoinsFailures) {
  for (std::string_view v : {"8.1", "8.3"}) Plant(Path(v), "[u20001]\n");
  EXPECT_EQ(mgr_.ListPoolVersions(20001), (Lines{"8.1", "8.3"}));
  runner_.On("systemctl stop " + Master("8.1"), {.Err = "timed out", .ExitCode = 1});

  auto r = mgr_.RemoveAllPools(ctx_, 20001);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "phpfpm: systemd: systemctl [stop vestrion-php8.1-fpm.service]: exit status 1 (timed out)");
  EXPECT_FALSE(fs::exists(Path("8.1")));
  EXPECT_FALSE(fs::exists(Path("8.3")));
  EXPECT_EQ(stopped_, (Lines{"20001 8.1", "20001 8.3"}));
  EXPECT_TRUE(mgr_.ListPoolVersions(20001).empty());
}

// A pool on the distribution master is removed as it always was: swept, tested, reloaded; and
// that master's failures are joined to the rest.
TEST_F(PHPFPMManagerTest, RemoveAllPoolsOfTheSharedMaster) {
  for (std::string_view v : {"8.1", "8.3"}) Plant(Shared(v), "[u20001]\n");
  EXPECT_EQ(mgr_.ListPoolVersions(20001), (Lines{"8.1", "8.3"}));
  runner_.On("systemctl reload-or-restart php8.1-fpm.service", {.Err = "no unit", .ExitCode = 5});

  auto r = mgr_.RemoveAllPools(ctx_, 20001);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "phpfpm: systemctl reload-or-restart php8.1-fpm.service: exit status 5 (no unit)");
  EXPECT_FALSE(fs::exists(Shared("8.1")));
  EXPECT_FALSE(fs::exists(Shared("8.3")));
  EXPECT_EQ(
      runner_.CallLines(),
      (Lines{"php-fpm8.1 -t --fpm-config " + dir_.Join("etc/php/8.1/fpm/php-fpm.conf"),
             "systemctl reload-or-restart php8.1-fpm.service",
             // A failure asks whether the version is there at all.
             "dpkg -s php8.1-fpm", "php-fpm8.3 -t --fpm-config " + dir_.Join("etc/php/8.3/fpm/php-fpm.conf"),
             "systemctl reload-or-restart php8.3-fpm.service"}));
  EXPECT_TRUE(mgr_.ListPoolVersions(20001).empty());
}

// A reload makes the distribution master re-read every pool, and a master that meets a bad one
// exits: a removal never reloads a set of pools that fails the test.
TEST_F(PHPFPMManagerTest, RemoveTestsBeforeItReloads) {
  Plant(Shared(), "[u20001]\n");
  runner_.On("php-fpm8.3 -t",
             {.Err = "ERROR: [pool admin] cannot get uid for user 'gone'\n", .ExitCode = 78});
  auto r = mgr_.Remove(ctx_, 20001, "8.3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "phpfpm: test failed after removing " + Shared() +
                                     ", not reloaded: phpfpm: php-fpm8.3 -t: exit status 78 (ERROR: [pool "
                                     "admin] cannot get uid for user 'gone')");
  EXPECT_FALSE(fs::exists(Shared())) << "the pool stays removed";
  for (const std::string& line : runner_.CallLines()) EXPECT_FALSE(line.starts_with("systemctl")) << line;
}

// An account pool whose user is gone (a deletion left it behind) fails php-fpm's test for
// the whole version: every other account's pool change would be rolled back, and a reload
// would end the master. Whatever another account changes sweeps such pools first, from the
// accounts' master and from the distribution one.
TEST_F(PHPFPMManagerTest, PoolsWhoseAccountIsGoneAreSweptBeforeTheTest) {
  const struct passwd* www = ::getpwnam("www-data");
  if (www == nullptr) GTEST_SKIP() << "needs the www-data user";
  const std::string www_pool = base::Format("u%d.conf", www->pw_uid);
  const std::string gone = base::Format("vestrion-gone-%d", ::getpid());
  const auto managed = [](uint32_t uid, const std::string& user, const std::string& group) {
    return base::Format(
        "; Managed by vestrion-agent. Do not edit by hand.\n; uid: %d  version: 8.3\n[u%d]\n"
        "user = %s\ngroup = %s\nlisten = /run/php/php8.3-fpm-u%d.sock\n",
        uid, uid, user, group, uid);
  };
  struct File {
    std::string Name;
    std::string Text;
    bool Swept;
  };
  const std::vector<File> files = {
      {"u20002.conf", managed(20002, gone, gone), true},                // user and group gone
      {"u20003.conf", managed(20003, "www-data", "www-data"), true},    // the name is another uid's now
      {"u0.conf", managed(0, "root", gone), true},                      // group gone
      {www_pool, managed(www->pw_uid, "www-data", "www-data"), false},  // a live account
      {"admin.conf", "[admin]\nuser = " + gone + "\ngroup = " + gone + "\n", false},    // not the agent's
      {"u20004.conf", "[u20004]\nuser = " + gone + "\ngroup = " + gone + "\n", false},  // hand-made
  };
  for (const std::string dir : {"accounts", "pool.d"}) {
    SCOPED_TRACE(dir);
    testutil::TempDir root;
    testutil::FakeRunner runner;
    std::mutex lock;
    systemd::Manager sd(runner, lock);
    Options opts = Opts();
    opts.PoolRoot = root.Join("php");
    Manager m(runner, sd, opts);
    const std::string pool_dir = root.Join("php/8.3/fpm/" + dir);
    ASSERT_TRUE(base::MkdirAll(pool_dir, 0755));
    for (const File& f : files) ASSERT_TRUE(base::WriteFileAtomic(pool_dir + "/" + f.Name, f.Text));
    ASSERT_TRUE(base::MkdirAll(fs::path(m.SharedPoolPath(20001, "8.3")).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(m.SharedPoolPath(20001, "8.3"), managed(20001, "alice", "alice")));
    auto r = m.Apply(ctx_, Alice());
    ASSERT_TRUE(r) << r.error().Message();
    for (const File& f : files) EXPECT_EQ(fs::exists(pool_dir + "/" + f.Name), !f.Swept) << f.Name;
  }
}

// At the agent's start every account pool the distribution masters still run moves onto the
// accounts' master, a version at a time: one test and one reload of each master. The pools of
// accounts that are gone are swept, not moved.
TEST_F(PHPFPMManagerTest, MoveSharedPoolsPutsThePoolsOnTheAccountsMaster) {
  std::vector<Pool> pools;
  for (const char* name : {"www-data", "daemon"}) {
    const struct passwd* pw = ::getpwnam(name);
    if (pw == nullptr || ::getgrnam(name) == nullptr) GTEST_SKIP() << "needs the user and group " << name;
    pools.push_back({.UID = pw->pw_uid, .Username = name, .Version = "8.2", .MaxChildren = 3});
  }
  std::ranges::sort(pools, {}, &Pool::UID);
  const std::string gone = base::Format("vestrion-gone-%d", ::getpid());
  const std::string dir = fs::path(Shared("8.2")).parent_path().string();
  for (const Pool& p : pools)
    Plant(Shared("8.2", p.UID), WithOverrideBlock(EarlierForm(Rendered(p), p.Username), kOverrides));
  Plant(dir + "/u20002.conf", Rendered({.UID = 20002, .Username = gone, .Version = "8.2"}));
  Plant(dir + "/www.conf", "[www]\nuser = www-data\nlisten = /run/php/php8.2-fpm.sock\n");

  mgr_.MoveSharedPools(ctx_);
  for (const Pool& p : pools) {
    EXPECT_FALSE(fs::exists(Shared("8.2", p.UID))) << p.Username;
    EXPECT_EQ(Read(Path("8.2", p.UID)), WithOverrideBlock(Rendered(p), kOverrides));
  }
  EXPECT_FALSE(fs::exists(dir + "/u20002.conf"));
  EXPECT_FALSE(fs::exists(Path("8.2", 20002)));
  EXPECT_TRUE(fs::exists(dir + "/www.conf"));
  EXPECT_EQ(runner_.CallLines(),
            (Lines{"php-fpm8.2 -t --fpm-config " + dir_.Join("etc/php/8.2/fpm/php-fpm.conf"),
                   "systemctl reload-or-restart php8.2-fpm.service", "systemctl daemon-reload", Test("8.2"),
                   "systemctl is-active " + Master("8.2"), "systemctl enable --now " + Master("8.2")}));

  // Nothing left to move: nothing is run.
  const size_t before = runner_.CallLines().size();
  mgr_.MoveSharedPools(ctx_);
  EXPECT_EQ(runner_.CallLines().size(), before);
}

// When the distribution master fails its test without the account pools, it keeps them: nothing
// is moved, and no master is reloaded or started.
TEST_F(PHPFPMManagerTest, MoveSharedPoolsPutsEverythingBackWhenTheSharedMasterFails) {
  const struct passwd* www = ::getpwnam("www-data");
  if (www == nullptr) GTEST_SKIP() << "needs the www-data user";
  const std::string pool = Rendered({.UID = www->pw_uid, .Username = "www-data", .Version = "8.2"});
  Plant(Shared("8.2", www->pw_uid), pool);
  runner_.On("php-fpm8.2 -t --fpm-config " + dir_.Join("etc/php/8.2/fpm/php-fpm.conf"),
             {.Err = "ERROR: [pool admin] cannot get uid\n", .ExitCode = 78});

  mgr_.MoveSharedPools(ctx_);
  EXPECT_EQ(Read(Shared("8.2", www->pw_uid)), pool);
  EXPECT_FALSE(fs::exists(Path("8.2", www->pw_uid)));
  EXPECT_TRUE(Matching("systemctl reload").empty());
  EXPECT_TRUE(Matching("systemctl enable").empty());
}

// The masters of the accounts' own that an earlier agent ran are stopped and disabled with their
// sockets, and their units go; their pools then read as outdated, and once applied the accounts'
// master serves them.
TEST_F(PHPFPMManagerTest, RetireAccountMastersStopsTheEarlierFormsMasters) {
  std::vector<Pool> pools;
  for (const char* name : {"daemon", "bin"}) {
    const struct passwd* pw = ::getpwnam(name);
    if (pw == nullptr || ::getgrnam(name) == nullptr) GTEST_SKIP() << "needs the user and group " << name;
    pools.push_back({.UID = pw->pw_uid, .Username = name, .Version = "8.3", .MaxChildren = 3});
  }
  std::ranges::sort(pools, {}, &Pool::UID);
  WriteUnitTemplate("8.3");
  for (const Pool& p : pools) {
    Plant(Path("8.3", p.UID), WithOverrideBlock(OwnMasterForm(Rendered(p)), kOverrides));
    Plant(mgr_.SocketOwnerPath(p.UID, "8.3"), "[Socket]\nSocketUser=x\n");
  }
  Enabled();
  mgr_.RetireAccountMasters(ctx_);
  Lines want;
  for (const Pool& p : pools) {
    const std::string unit = base::Format("vestrion-php8.3-fpm@%d.service", p.UID);
    const std::string socket = base::Format("vestrion-php8.3-fpm@%d.socket", p.UID);
    for (const std::string& l :
         {"systemctl stop " + unit, "systemctl stop " + socket, "systemctl is-enabled " + socket,
          "systemctl disable " + socket, "systemctl is-enabled " + unit, "systemctl disable " + unit})
      want.push_back(l);
    EXPECT_FALSE(fs::exists(fs::path(mgr_.SocketOwnerPath(p.UID, "8.3")).parent_path()));
  }
  want.emplace_back("systemctl daemon-reload");
  EXPECT_EQ(runner_.CallLines(), want);
  EXPECT_FALSE(fs::exists(mgr_.UnitPath("8.3")));
  EXPECT_FALSE(fs::exists(mgr_.SocketUnitPath("8.3")));

  runner_.On("dpkg -s", {});
  EXPECT_EQ(mgr_.OutdatedPools(ctx_), pools);
  const std::vector<base::Result<void>> applied = mgr_.ApplyAll(ctx_, pools);
  for (const auto& r : applied) EXPECT_TRUE(r);
  for (const Pool& p : pools) EXPECT_EQ(Read(Path("8.3", p.UID)), WithOverrideBlock(Rendered(p), kOverrides));
  EXPECT_TRUE(mgr_.OutdatedPools(ctx_).empty());
  EXPECT_EQ(Matching("php-fpm8.3 -t").size(), 1U);
}

// The pools of an earlier form are found by their text, those of a version not installed left
// alone; once applied, a second look finds none.
TEST_F(PHPFPMManagerTest, OutdatedPoolsAreThoseOfAnEarlierForm) {
  // Users the host has, each with its group: a pool of a user that is gone would be swept.
  std::map<std::string, uint32_t> uids;
  for (const char* name : {"daemon", "bin", "sys", "www-data"}) {
    const struct passwd* pw = ::getpwnam(name);
    if (pw == nullptr || ::getgrnam(name) == nullptr) GTEST_SKIP() << "needs the user and group " << name;
    uids[name] = pw->pw_uid;
  }
  const auto plant = [&](const Pool& pool, std::string_view block, bool earlier) {
    const std::string text = RenderPool(pool, mgr_.SocketPath(pool.UID, pool.Version));
    Plant(Path(pool.Version, pool.UID),
          WithOverrideBlock(earlier ? EarlierForm(text, pool.Username) : text, block));
  };
  const Pool first{
      .UID = uids["daemon"], .Username = "daemon", .Version = "8.2", .MaxChildren = 3, .WarmWorkers = 2};
  const Pool second{
      .UID = uids["bin"], .Username = "bin", .Version = "8.3", .MaxChildren = 3, .Extensions = {"redis.so"}};
  const Pool current{.UID = uids["www-data"], .Username = "www-data", .Version = "8.3", .MaxChildren = 3};
  const Pool not_installed{.UID = uids["sys"], .Username = "sys", .Version = "8.4", .MaxChildren = 3};
  plant(first, kOverrides, true);
  plant(second, "", true);
  plant(current, kOverrides, false);
  plant(not_installed, "", true);
  ASSERT_TRUE(base::WriteFileAtomic(Path("8.3", 20005), "; hand-made\n[u20005]\n"));
  runner_.On("dpkg -s php8.4-fpm", {.ExitCode = 1});

  EXPECT_EQ(mgr_.OutdatedPools(ctx_), (std::vector<Pool>{first, second}));
  EXPECT_EQ(Matching("dpkg -s"), (Lines{"dpkg -s php8.2-fpm", "dpkg -s php8.3-fpm", "dpkg -s php8.4-fpm"}));
  for (const Pool& pool : {first, second}) ASSERT_TRUE(mgr_.Apply(ctx_, pool)) << pool.Username;
  EXPECT_EQ(Read(Path("8.2", first.UID)),
            WithOverrideBlock(RenderPool(first, mgr_.SocketPath(first.UID, "8.2")), kOverrides));
  const size_t before = runner_.CallLines().size();
  EXPECT_TRUE(mgr_.OutdatedPools(ctx_).empty());
  EXPECT_EQ(Since(before), Lines{}) << "the installed versions are known";
}

// At the agent's start a version's master that has pools runs; one without pools stays off.
TEST_F(PHPFPMManagerTest, EnsureMastersStartsTheMastersThatHavePools) {
  runner_.On("dpkg -s php8.2-fpm", {});
  runner_.On("dpkg -s php8.3-fpm", {});
  runner_.On("dpkg -s", {.ExitCode = 1});
  Plant(Path("8.3"), Rendered(Alice()));
  mgr_.EnsureMasters(ctx_);
  EXPECT_EQ(Matching("systemctl enable"), (Lines{"systemctl enable --now " + Master("8.3")}));
  EXPECT_TRUE(Matching("php-fpm").empty()) << "a start needs no test";

  // Running on its unit: left alone; running on a unit an earlier agent wrote: restarted.
  Running();
  size_t before = runner_.CallLines().size();
  mgr_.EnsureMasters(ctx_);
  EXPECT_EQ(Since(before), (Lines{"systemctl is-active " + Master("8.3")}));
  ASSERT_TRUE(base::WriteFileAtomic(mgr_.MasterUnitPath("8.3"), "[Service]\nExecStart=/bin/true\n"));
  before = runner_.CallLines().size();
  mgr_.EnsureMasters(ctx_);
  EXPECT_EQ(Since(before), (Lines{"systemctl daemon-reload", "systemctl is-active " + Master("8.3"),
                                  "systemctl restart " + Master("8.3")}));
}

class GateRunner final : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Context&, const base::Command& cmd) override {
    std::unique_lock lock(mu_);
    const bool test = cmd.Argv.size() > 1 && cmd.Argv[1] == "-t";
    if (test) {
      ++inside_;
      max_inside_ = std::max(max_inside_, inside_);
      ++tests_;
      cv_.notify_all();
      if (tests_ == 1) cv_.wait(lock, [&] { return released_; });
      --inside_;
    }
    return base::CommandResult{};
  }
  void WaitTests(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tests_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int max_inside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int max_inside_ = 0;
  int tests_ = 0;
  bool released_ = false;
};

// A reload makes the master read every pool: it must never come while another account's new
// pool waits for its test (the master exits on a bad one), so a change that arrives during a
// test is written only after it, into the next batch.
TEST_F(PHPFPMManagerTest, PoolChangesDoNotInterleave) {
  GateRunner runner;
  std::mutex lock;
  systemd::Manager sd(runner, lock);
  Manager m(runner, sd, Opts());
  std::thread first([&] { EXPECT_TRUE(m.Apply(ctx_, Alice())); });
  runner.WaitTests(1);  // the first change is inside its test
  std::thread second([&] { EXPECT_TRUE(m.Apply(ctx_, Bob())); });
  // The second change must wait for the batch; give it the chance to run ahead wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(Path("8.3", 20002))) << "a pool was written while another was being tested";
  runner.Release();
  first.join();
  second.join();
  EXPECT_EQ(runner.max_inside(), 1);
  EXPECT_TRUE(fs::exists(Path("8.3", 20002)));
}

// ReloadClock keeps when each reload (or restart) of a master was sent.
class ReloadClock final : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    if (cmd.Argv.size() > 1 && (cmd.Argv[1] == "reload" || cmd.Argv[1] == "restart")) {
      std::lock_guard lock(mu_);
      reloads_.push_back(std::chrono::steady_clock::now());
    }
    return Fake.Run(ctx, cmd);
  }
  std::vector<std::chrono::steady_clock::time_point> Reloads() {
    std::lock_guard lock(mu_);
    return reloads_;
  }
  testutil::FakeRunner Fake;

 private:
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> reloads_;
};

// Every account's PHP of the version waits while its master reads the pools again, longer the
// more pools it has: however fast one account sends its changes, reloads come further apart
// as the pools grow, and the changes between them wait for the next one.
TEST_F(PHPFPMManagerTest, ReloadsComeFurtherApartTheMorePoolsTheMasterReads) {
  ReloadClock runner;
  runner.Fake.On("systemctl is-active", {.Out = "active\n"});
  std::mutex lock;
  systemd::Manager sd(runner, lock);
  Options opts = Opts();
  opts.ReloadPerPool = std::chrono::milliseconds(100);
  Manager m(runner, sd, opts);
  // Pools of users the host has: a change sweeps those whose user is gone.
  std::optional<Pool> daemon = Host("daemon");
  const std::optional<Pool> bin = Host("bin");
  if (!daemon || !bin) GTEST_SKIP() << "the host has no users daemon and bin with their groups";
  ASSERT_TRUE(m.Apply(ctx_, *daemon));
  ASSERT_TRUE(m.Apply(ctx_, *bin));
  daemon->WarmWorkers = 1;
  ASSERT_TRUE(m.Apply(ctx_, *daemon));
  const auto reloads = runner.Reloads();
  ASSERT_EQ(reloads.size(), 3U);
  // One pool when the second reload was due, two at the third.
  EXPECT_GE(reloads[1] - reloads[0], std::chrono::milliseconds(100));
  EXPECT_GE(reloads[2] - reloads[1], std::chrono::milliseconds(200));
}

const Lines kInstallTail = {
    "apt-get install -y php8.3-fpm php8.3-cli php8.3-common php8.3-mysql php8.3-curl php8.3-gd "
    "php8.3-mbstring php8.3-xml php8.3-zip",
    "phpenmod -v 8.3 -s ALL mysqli mysqlnd pdo_mysql mbstring curl gd xml zip opcache",
    "php8.3 -m",
    "php-fpm8.3 -m",
};

Lines Concat(Lines head, const Lines& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(PHPFPMManagerTest, InstallRunsTheDistributionSteps) {
  struct Case {
    std::string Name;
    std::string Distro;
    bool PPAPresent;
    Lines Want;
  };
  const std::string ppa_check =
      "sh -c ls /etc/apt/sources.list.d/ondrej-ubuntu-php-*.list >/dev/null 2>&1 || ls "
      "/etc/apt/sources.list.d/ondrej-ubuntu-php-*.sources >/dev/null 2>&1";
  const std::vector<Case> cases = {
      {"debian uses its own sources", "debian", false, Concat({"apt-cache show php8.3-fpm"}, kInstallTail)},
      {"ubuntu with the PPA", "ubuntu", true, Concat({ppa_check}, kInstallTail)},
      {"ubuntu adds the PPA", "\"ubuntu\"", false,
       Concat({ppa_check, "apt-get install -y software-properties-common ca-certificates",
               "add-apt-repository -y ppa:ondrej/php", "apt-get update"},
              kInstallTail)},
  };
  for (const auto& c : cases) {
    testutil::FakeRunner runner;
    for (const char* p : {"php8.3 -m", "php-fpm8.3 -m"})
      runner.On(p, {.Out = "[PHP Modules]\ncurl\n mysqli \n"});
    if (!c.PPAPresent) runner.On("sh -c", {.ExitCode = 2});
    WriteOsRelease(c.Distro);
    Manager mgr(runner, systemd_, {.PoolRoot = dir_.Join("etc/php"), .OSRelease = dir_.Join("os-release")});
    auto r = mgr.Install(ctx_, "8.3");
    ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
    EXPECT_EQ(runner.CallLines(), c.Want) << c.Name;
  }
}

TEST_F(PHPFPMManagerTest, InstallReportsAVersionTheDistributionLacks) {
  WriteOsRelease("debian");
  runner_.On("apt-cache show", {.Err = "E: No packages found", .ExitCode = 100});
  auto r = mgr_.Install(ctx_, "8.4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "phpfpm: PHP 8.4 is not installable on this distribution (no package php8.4-fpm)");
  EXPECT_EQ(runner_.CallLines(), (Lines{"apt-cache show php8.4-fpm"})) << "no PPA, no apt-get";
}

TEST_F(PHPFPMManagerTest, InstallFailures) {
  struct Case {
    std::string Name;
    std::string Prefix;
    testutil::FakeRunner::Reply Reply;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"apt",
       "apt-get install -y php8.3-fpm",
       {.Err = " E: broken \n", .ExitCode = 100},
       "phpfpm: apt-get install php8.3: exit status 100 (E: broken)"},
      {"phpenmod",
       "phpenmod",
       {.Err = "no such module", .ExitCode = 1},
       "phpfpm: phpenmod php8.3: exit status 1 (no such module)"},
      {"cli lacks mysqli",
       "php8.3 -m",
       {.Out = "curl\nmysqlnd\n"},
       "phpfpm: extension \"mysqli\" not loaded for php8.3 cli SAPI"},
      {"fpm fails",
       "php-fpm8.3 -m",
       {.Err = "boom", .ExitCode = 1},
       "phpfpm: php-fpm8.3 -m failed: exit status 1 (boom)"},
  };
  WriteOsRelease("debian");
  for (const auto& c : cases) {
    testutil::FakeRunner runner;
    runner.On(c.Prefix, c.Reply);
    for (const char* p : {"php8.3 -m", "php-fpm8.3 -m"}) runner.On(p, {.Out = "mysqli\n"});
    Manager mgr(runner, systemd_, {.PoolRoot = dir_.Join("etc/php"), .OSRelease = dir_.Join("os-release")});
    auto r = mgr.Install(ctx_, "8.3");
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Message(), c.Want) << c.Name;
  }
  EXPECT_EQ(mgr_.VerifyExtensionLoaded(ctx_, "8.3", "cgi", "mysqli").error().Message(),
            "phpfpm: unsupported sapi \"cgi\" for verify");
}

TEST_F(PHPFPMManagerTest, EnsureInstalledAsksDpkgFirst) {
  ASSERT_TRUE(mgr_.EnsureInstalled(ctx_, "8.2"));
  EXPECT_EQ(runner_.CallLines(), (Lines{"dpkg -s php8.2-fpm"}));

  testutil::FakeRunner missing;
  missing.On("dpkg", {.ExitCode = 1});
  missing.On("apt-cache", {.ExitCode = 100});
  Manager mgr(missing, systemd_, {.PoolRoot = dir_.Join("etc/php"), .OSRelease = dir_.Join("none")});
  auto r = mgr.EnsureInstalled(ctx_, "8.2");
  ASSERT_FALSE(r);
  EXPECT_EQ(missing.CallLines(), (Lines{"dpkg -s php8.2-fpm", "apt-cache show php8.2-fpm"}));
  EXPECT_FALSE(mgr_.IsInstalled(ctx_, "5.6"));
}

// A site made for a version the host never had leaves, at most, a pool file: its removal
// needs no php-fpm of that version and no service, which the host has not got.
TEST_F(PHPFPMManagerTest, RemovingAPoolOfAVersionNotInstalledNeedsNoService) {
  runner_.On("dpkg -s php8.3-fpm", {.ExitCode = 1});
  runner_.On("php-fpm8.3", {.Err = "not found", .ExitCode = 127});
  runner_.On("systemctl reload-or-restart php8.3-fpm.service",
             {.Err = "Unit php8.3-fpm.service not found.", .ExitCode = 5});
  for (const std::string& path : {Path(), Shared()}) {
    ASSERT_TRUE(base::MkdirAll(fs::path(path).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, "[u20001]\n"));
  }
  for (int round = 0; round < 2; ++round) {
    auto r = mgr_.Remove(ctx_, 20001, "8.3");
    EXPECT_TRUE(r) << "round " << round << ": " << r.error().Message();
    EXPECT_FALSE(fs::exists(Path()));
    EXPECT_FALSE(fs::exists(Shared()));
  }
  // An installed version whose shared master fails its test still fails the removal.
  runner_.On("php-fpm8.2", {.Err = "broken", .ExitCode = 78});
  ASSERT_TRUE(base::MkdirAll(fs::path(Shared("8.2")).parent_path().string(), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(Shared("8.2"), "[u20001]\n"));
  EXPECT_FALSE(mgr_.Remove(ctx_, 20001, "8.2"));
}

TEST_F(PHPFPMManagerTest, InstalledVersionsAndAVersionThatCannotBeInstalled) {
  WriteOsRelease("debian");
  runner_.On("dpkg -s php8.2-fpm", {});
  runner_.On("dpkg -s php8.4-fpm", {});
  runner_.On("dpkg -s", {.ExitCode = 1});
  runner_.On("apt-cache show", {.Err = "E: No packages found", .ExitCode = 100});
  EXPECT_EQ(mgr_.InstalledVersions(ctx_), (Lines{"8.2", "8.4"}));
  auto r = mgr_.EnsureInstalled(ctx_, "8.3");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotInstalled));
  EXPECT_EQ(r.error().Message(),
            "phpfpm: PHP 8.3 is not installable on this distribution (no package php8.3-fpm)");
  EXPECT_TRUE(mgr_.EnsureInstalled(ctx_, "8.2"));
}

// The package database is asked once per version; the manager's own installation of a
// version asks again, whatever came of it.
TEST_F(PHPFPMManagerTest, InstalledVersionsAreReadOnceAndAgainAfterAnInstallation) {
  WriteOsRelease("debian");
  runner_.On("dpkg -s php8.2-fpm", {});
  runner_.On("dpkg -s", {.ExitCode = 1});
  EXPECT_EQ(mgr_.InstalledVersions(ctx_), (Lines{"8.2"}));
  EXPECT_EQ(mgr_.InstalledVersions(ctx_), (Lines{"8.2"}));
  EXPECT_TRUE(mgr_.EnsureInstalled(ctx_, "8.2"));
  const auto dpkg = [&] {
    return std::ranges::count_if(runner_.CallLines(),
                                 [](const std::string& l) { return l.starts_with("dpkg"); });
  };
  EXPECT_EQ(dpkg(), 4) << "one query per supported version";

  runner_.Once("dpkg -s php8.3-fpm", {});  // the installation below puts it there
  runner_.On("php8.3 -m", {.Out = "mysqli\n"});
  runner_.On("php-fpm8.3 -m", {.Out = "mysqli\n"});
  ASSERT_TRUE(mgr_.EnsureInstalled(ctx_, "8.3")) << "cached as missing: installed";
  EXPECT_EQ(mgr_.InstalledVersions(ctx_), (Lines{"8.2", "8.3"}));
  EXPECT_EQ(dpkg(), 5) << "only the installed version is asked again";
}

// RealFPMRunner runs php-fpm for real and answers everything else from a fake, so the pool
// test of the real binary reloads nothing on the host.
class RealFPMRunner final : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    if (!cmd.Argv.empty() && cmd.Argv[0].starts_with("php-fpm")) return Real.Run(ctx, cmd);
    return Fake.Run(ctx, cmd);
  }
  base::ExecRunner Real{{"LC_ALL=C"}};
  testutil::FakeRunner Fake;
};

// RealOptions are a manager's paths in dir, with the host's php-fpm 8.2 and a distribution
// master of its own there.
Options RealOptions(const testutil::TempDir& dir) {
  const std::string fpm = dir.Join("php/8.2/fpm");
  EXPECT_TRUE(base::MkdirAll(fpm + "/pool.d", 0755));
  EXPECT_TRUE(base::WriteFileAtomic(fpm + "/php-fpm.conf", base::Format("[global]\npid = %s/fpm.pid\n"
                                                                        "error_log = %s/fpm.log\n"
                                                                        "include = %s/pool.d/*.conf\n",
                                                                        dir.path(), dir.path(), fpm)));
  EXPECT_TRUE(base::WriteFileAtomic(dir.Join("place.so"), ""));
  return {.PoolRoot = dir.Join("php"),
          .RunDir = dir.path(),
          .UnitDir = dir.Join("units"),
          .Place = {.Library = dir.Join("place.so")},
          .BatchWindow = std::chrono::milliseconds(1),
          .ReloadInterval = std::chrono::milliseconds(0)};
}

TEST(RealFPMTest, BadPoolIsRolledBackBeforeAnyReload) {
  if (!base::LookPath("php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  testutil::TempDir dir;
  RealFPMRunner runner;
  std::mutex lock;
  systemd::Manager sd(runner, lock);
  Manager mgr(runner, sd, RealOptions(dir));
  base::Context ctx;

  Pool good{.UID = 20001, .Username = "www-data", .Version = "8.2", .WarmWorkers = 1};
  auto applied = mgr.Apply(ctx, good);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(runner.Fake.CallLines(),
            (Lines{"systemctl daemon-reload", "systemctl is-active vestrion-php8.2-fpm.service",
                   "systemctl enable --now vestrion-php8.2-fpm.service"}));
  const std::string accepted = *base::ReadFile(mgr.PoolPath(20001, "8.2"));

  Pool bad = good;
  bad.Username = "vestrion-no-such-user";
  auto r = mgr.Apply(ctx, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("rolled back: phpfpm: php-fpm8.2 -t: exit status 78"), std::string::npos)
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("cannot get uid for user 'vestrion-no-such-user'"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(*base::ReadFile(mgr.PoolPath(20001, "8.2")), accepted);
  EXPECT_EQ(runner.Fake.CallLines().size(), 3U) << "no reload after the failed test";
  EXPECT_TRUE(mgr.TestMaster(ctx, "8.2")) << "the master's configuration is good again";
}

// With the real php-fpm: a pool that the distribution master still has of an account whose
// user was deleted fails that master's test, and another account's change goes through all
// the same.
TEST(RealFPMTest, AGoneAccountsPoolDoesNotBlockAnotherAccount) {
  if (!base::LookPath("php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  if (::getpwnam("www-data") == nullptr) GTEST_SKIP() << "needs the www-data user";
  testutil::TempDir dir;
  RealFPMRunner runner;
  std::mutex lock;
  systemd::Manager sd(runner, lock);
  Manager mgr(runner, sd, RealOptions(dir));
  base::Context ctx;
  const std::string fpm = dir.Join("php/8.2/fpm");
  // What a deleted account leaves: its pool, as the agent rendered it for the distribution
  // master, and one as it renders it now.
  const std::string gone = base::Format("vestrion-gone-%d", ::getpid());
  for (const std::string& path : {mgr.SharedPoolPath(20009, "8.2"), mgr.PoolPath(20008, "8.2")}) {
    const uint32_t uid = path == mgr.PoolPath(20008, "8.2") ? 20008 : 20009;
    ASSERT_TRUE(base::MkdirAll(fs::path(path).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(
        path,
        base::Format("; Managed by vestrion-agent. Do not edit by hand.\n; uid: %d  version: 8.2\n[u%d]\n"
                     "user = %s\ngroup = %s\nlisten = %s\npm = ondemand\npm.max_children = 3\n",
                     uid, uid, gone, gone, mgr.SocketPath(uid, "8.2"))));
  }
  // The host's own pool, which the distribution master keeps.
  ASSERT_TRUE(
      base::WriteFileAtomic(fpm + "/pool.d/www.conf",
                            base::Format("[www]\nuser = www-data\ngroup = www-data\nlisten = %s/www.sock\n"
                                         "pm = ondemand\npm.max_children = 1\n",
                                         dir.path())));
  auto before = mgr.TestConfig(ctx, "8.2");
  ASSERT_FALSE(before) << "the stale pool must fail the real test for this case to mean anything";
  EXPECT_NE(before.error().Message().find(gone), std::string::npos) << before.error().Message();

  const uint32_t www = ::getpwnam("www-data")->pw_uid;
  ASSERT_TRUE(base::WriteFileAtomic(mgr.SharedPoolPath(www, "8.2"),
                                    base::Format("[u%d]\nuser = www-data\ngroup = www-data\nlisten = %s\n"
                                                 "pm = ondemand\npm.max_children = 3\n",
                                                 www, mgr.SocketPath(www, "8.2"))));
  auto applied = mgr.Apply(ctx, {.UID = www, .Username = "www-data", .Version = "8.2"});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_FALSE(fs::exists(mgr.SharedPoolPath(20009, "8.2")));
  EXPECT_FALSE(fs::exists(mgr.PoolPath(20008, "8.2")));
  EXPECT_FALSE(fs::exists(mgr.SharedPoolPath(www, "8.2")));
  EXPECT_TRUE(mgr.TestConfig(ctx, "8.2"));
  EXPECT_TRUE(mgr.TestMaster(ctx, "8.2"));
  EXPECT_EQ(runner.Fake.CallLines(),
            (Lines{"systemctl daemon-reload", "systemctl reload-or-restart php8.2-fpm.service",
                   "systemctl is-active vestrion-php8.2-fpm.service",
                   "systemctl enable --now vestrion-php8.2-fpm.service"}));
}

}  // namespace
}  // namespace vestrion::agent::phpfpm
