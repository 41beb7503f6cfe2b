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
    "[global]\n"
    "error_log = syslog\n"
    "syslog.ident = php8.3-fpm-u20001\n"
    "\n"
    "[u20001]\n"
    "user = alice\n"
    "group = alice\n"
    "listen = /run/php/php8.3-fpm-u20001.sock.activated\n"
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

// What the agent asks systemd for: each account's master of a version runs as an instance of the
// version's template, in the account's slice, on the account's own configuration, started by
// its socket unit, which it inherits the socket of under the key its pool listens on.
TEST(RenderUnitTest, TheMasterRunsInTheAccountsSliceOnItsSocketUnitsSocket) {
  EXPECT_EQ(RenderUnit("8.3", "/usr/sbin", "/etc/php/8.3/fpm/accounts", "/run/php"),
            "# Managed by vestrion-agent. Do not edit by hand.\n"
            "# PHP 8.3 of hosting account %i: a master of its own for the account's pool, in the\n"
            "# account's slice, so that the account's limits hold for its PHP and for all it starts.\n"
            "# Its socket unit starts it on the first request; it is not enabled itself.\n"
            "[Unit]\n"
            "Description=PHP 8.3 FastCGI of hosting account %i\n"
            "Requires=vestrion-php8.3-fpm@%i.socket\n"
            "After=vestrion-php8.3-fpm@%i.socket network.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "Slice=user-%i.slice\n"
            "Environment=FPM_SOCKETS=/run/php/php8.3-fpm-u%i.sock.activated=3\n"
            "ExecStart=/usr/sbin/php-fpm8.3 --nodaemonize --fpm-config /etc/php/8.3/fpm/accounts/u%i.conf\n"
            "ExecReload=/bin/kill -USR2 $MAINPID\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(RenderSocketUnit("8.3", "/run/php"),
            "# Managed by vestrion-agent. Do not edit by hand.\n"
            "# The PHP 8.3 socket of hosting account %i, held while the account's master does not run;\n"
            "# the first connection starts it. A drop-in of each instance names the socket's owner.\n"
            "[Unit]\n"
            "Description=PHP 8.3 FastCGI socket of hosting account %i\n"
            "\n"
            "[Socket]\n"
            "ListenStream=/run/php/php8.3-fpm-u%i.sock\n"
            "SocketMode=0600\n"
            "RemoveOnStop=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=sockets.target\n");
  EXPECT_EQ(
      RenderSocketOwner("alice", "alice", "0600"),
      "# Managed by vestrion-agent. Do not edit by hand.\n[Socket]\nSocketUser=alice\nSocketGroup=alice\n"
      "SocketMode=0600\n");
  EXPECT_EQ(UnitName(20001, "8.3"), "vestrion-php8.3-fpm@20001.service");
  EXPECT_EQ(SocketUnitName(20001, "8.3"), "vestrion-php8.3-fpm@20001.socket");
  EXPECT_EQ(ListenKey("/run/php/php8.3-fpm-u20001.sock"), "/run/php/php8.3-fpm-u20001.sock.activated");
}

// A pool of the shared master keeps every byte, its override block included, behind the settings
// of a master of its own.
TEST(WithMasterTest, TheMastersSettingsGoBeforeThePoolsSection) {
  const std::string shared =
      "; Managed by vestrion-agent. Do not edit by hand.\n; uid: 20001  version: 8.3\n[u20001]\nuser = "
      "alice\n"
      "\n; ---- vestrion-overrides-start (do not edit; managed by panel) ----\nphp_value[memory_limit] = "
      "256M\n"
      "; ---- vestrion-overrides-end ----";
  const std::string moved = WithMaster(shared, 20001, "8.3");
  EXPECT_EQ(moved,
            "; Managed by vestrion-agent. Do not edit by hand.\n; uid: 20001  version: 8.3\n[global]\n"
            "error_log = syslog\nsyslog.ident = php8.3-fpm-u20001\n\n[u20001]\nuser = alice\n"
            "\n; ---- vestrion-overrides-start (do not edit; managed by panel) ----\nphp_value[memory_limit] "
            "= 256M\n"
            "; ---- vestrion-overrides-end ----");
  EXPECT_EQ(OverrideBlock(moved), OverrideBlock(shared));
  EXPECT_EQ(WithMaster("[u20001]\nuser = alice\n", 20001, "8.3"),
            "[global]\nerror_log = syslog\nsyslog.ident = php8.3-fpm-u20001\n\n[u20001]\nuser = alice\n");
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

// WithoutMaster is a pool's text as the version's shared master had it: no settings of a
// master of its own.
std::string WithoutMaster(std::string text) {
  const size_t master = text.find("[global]\n");
  return text.erase(master, text.find("\n[u", master) + 1 - master);
}

constexpr std::string_view kOverrides =
    "; ---- vestrion-overrides-start (do not edit; managed by panel) ----\n"
    "php_value[memory_limit] = 256M\n"
    "; ---- vestrion-overrides-end ----";

// A pool RenderPool wrote, in this form or the earlier one, on a master of its own or the
// shared one, with its override block or without, reads back as what it was rendered from.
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
         {text, EarlierForm(text, "alice"), WithoutMaster(EarlierForm(text, "alice"))}) {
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
  std::string Path(std::string_view v = "8.3", uint32_t uid = 20001) const { return mgr_.PoolPath(uid, v); }
  std::string Shared(std::string_view v = "8.3", uint32_t uid = 20001) const {
    return mgr_.SharedPoolPath(uid, v);
  }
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
  // Owner puts the drop-in of the account's socket as a pool with these settings has it.
  void Owner(std::string_view owner, std::string_view mode, uint32_t uid = 20001) {
    const std::string path = mgr_.SocketOwnerPath(uid, "8.3");
    ASSERT_TRUE(base::MkdirAll(fs::path(path).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, RenderSocketOwner(owner, owner, mode)));
  }
  void WriteUnitTemplate(std::string_view v) {
    ASSERT_TRUE(base::MkdirAll(fs::path(mgr_.UnitPath(v)).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(mgr_.UnitPath(v), "[Service]\n"));
  }
  std::string Read(const std::string& p) const { return *base::ReadFile(p); }
  Pool Alice(int64_t warm = 0) const {
    return Pool{.UID = 20001, .Username = "alice", .Version = "8.3", .WarmWorkers = warm};
  }
  void WriteOsRelease(std::string_view id) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("os-release"), base::Format("NAME=x\nID=%s\n", id)));
  }

  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  std::mutex systemctl_lock_;
  systemd::Manager systemd_{runner_, systemctl_lock_};
  Manager mgr_{runner_, systemd_,
               Options{.PoolRoot = dir_.Join("etc/php"),
                       .RunDir = "/run/php",
                       .UnitDir = dir_.Join("units"),
                       .OSRelease = dir_.Join("os-release")}};
  base::Context ctx_;
};

TEST_F(PHPFPMManagerTest, ApplyWritesTestsAndReloadsOnlyOnChange) {
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  EXPECT_EQ(Read(Path()), RenderPool({.UID = 20001, .Username = "alice", .Version = "8.3", .MaxChildren = 3},
                                     "/run/php/php8.3-fpm-u20001.sock"));
  EXPECT_EQ(Path(), dir_.Join("etc/php/8.3/fpm/accounts/u20001.conf"));
  EXPECT_EQ(fs::status(Path()).permissions(), fs::perms(0644));
  EXPECT_EQ(Read(mgr_.UnitPath("8.3")),
            RenderUnit("8.3", "/usr/sbin", dir_.Join("etc/php/8.3/fpm/accounts"), "/run/php"));
  EXPECT_EQ(Read(mgr_.SocketUnitPath("8.3")), RenderSocketUnit("8.3", "/run/php"));
  EXPECT_EQ(mgr_.SocketOwnerPath(20001, "8.3"),
            dir_.Join("units/vestrion-php8.3-fpm@20001.socket.d/owner.conf"));
  EXPECT_EQ(Read(mgr_.SocketOwnerPath(20001, "8.3")), RenderSocketOwner("alice", "alice", "0600"));
  // A new pool's socket is enabled and made; its master starts on the first request and reads
  // its configuration then.
  const std::string unit = "vestrion-php8.3-fpm@20001.service";
  const std::string socket = "vestrion-php8.3-fpm@20001.socket";
  const Lines state = {"systemctl is-enabled " + socket, "systemctl is-active " + socket,
                       "systemctl is-active " + unit};
  const auto with_state = [&](Lines tail) {
    Lines out = state;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  Lines want = {"systemctl daemon-reload"};
  std::ranges::copy(with_state({"php-fpm8.3 -t --fpm-config " + Path(), "systemctl daemon-reload",
                                "systemctl is-enabled " + unit, "systemctl enable --now " + socket}),
                    std::back_inserter(want));
  EXPECT_EQ(runner_.CallLines(), want);

  // Unchanged: neither tested nor reloaded, and a socket that was stopped is made again.
  Enabled();
  size_t before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  EXPECT_EQ(Since(before), with_state({"systemctl start " + socket}));

  // Changed: tested, and the running master reloaded.
  Running();
  before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice(1)));
  EXPECT_EQ(Since(before),
            with_state({"php-fpm8.3 -t --fpm-config " + Path(), "systemctl try-reload-or-restart " + unit}));
  EXPECT_NE(Read(Path()).find("pm = dynamic\n"), std::string::npos);

  before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice(1)));
  EXPECT_EQ(Since(before), state) << "a running master of an unchanged pool is left alone";
  EXPECT_EQ(Matching("systemctl daemon-reload").size(), 2U) << "the templates and the owner are written once";
}

// A socket keeps the owner and mode it was made with: a pool whose socket changes owner or mode
// (one of the earlier form) has its socket made anew, its master stopped first (the next
// request starts it); other changes reload a running master.
TEST_F(PHPFPMManagerTest, ANewSocketOwnerMakesTheSocketAnew) {
  ASSERT_TRUE(base::MkdirAll(fs::path(Path()).parent_path().string(), 0755));
  const std::string current =
      RenderPool({.UID = 20001, .Username = "alice", .Version = "8.3", .MaxChildren = 3},
                 "/run/php/php8.3-fpm-u20001.sock");
  ASSERT_TRUE(base::WriteFileAtomic(Path(), EarlierForm(current, "alice")));
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice(1)));  // the templates, written once
  ASSERT_TRUE(base::WriteFileAtomic(Path(), EarlierForm(current, "alice")));
  Owner("www-data", "0660");
  Enabled();
  Running();
  const std::string unit = UnitName(20001, "8.3");
  const std::string socket = SocketUnitName(20001, "8.3");
  size_t before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  EXPECT_EQ(Read(Path()), current);
  EXPECT_EQ(Read(mgr_.SocketOwnerPath(20001, "8.3")), RenderSocketOwner("alice", "alice", "0600"));
  EXPECT_EQ(Since(before),
            (Lines{"systemctl is-enabled " + socket, "systemctl is-active " + socket,
                   "systemctl is-active " + unit, "php-fpm8.3 -t --fpm-config " + Path(),
                   "systemctl daemon-reload", "systemctl stop " + unit, "systemctl restart " + socket}));

  before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice(1)));
  EXPECT_EQ(Since(before).back(), "systemctl try-reload-or-restart " + unit);
}

// A master of the earlier form made its socket itself and is enabled on its own: it is stopped
// and disabled, and its socket unit enabled and made in its place at once; the next request
// starts the master on it. A master of the socket form that listens elsewhere than its pool now
// says is stopped, not reloaded, which would keep the address.
TEST_F(PHPFPMManagerTest, AMasterOfTheEarlierFormMovesToItsSocketUnit) {
  const std::string unit = UnitName(20001, "8.3");
  const std::string socket = SocketUnitName(20001, "8.3");
  ASSERT_TRUE(base::MkdirAll(fs::path(Path()).parent_path().string(), 0755));
  std::string earlier = RenderPool({.UID = 20001, .Username = "alice", .Version = "8.3", .MaxChildren = 3},
                                   "/run/php/php8.3-fpm-u20001.sock");
  earlier.replace(earlier.find(".sock.activated\n"), 16, ".sock\n");
  ASSERT_TRUE(base::WriteFileAtomic(Path(), earlier));
  runner_.On("systemctl is-enabled " + unit, {.Out = "enabled\n"});
  runner_.On("systemctl is-active " + unit, {.Out = "active\n"});
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  EXPECT_NE(Read(Path()).find("\nlisten = /run/php/php8.3-fpm-u20001.sock.activated\n"), std::string::npos);
  EXPECT_EQ(runner_.CallLines(), (Lines{"systemctl daemon-reload", "systemctl is-enabled " + socket,
                                        "systemctl is-active " + socket, "systemctl is-active " + unit,
                                        "php-fpm8.3 -t --fpm-config " + Path(), "systemctl daemon-reload",
                                        "systemctl stop " + unit, "systemctl is-enabled " + unit,
                                        "systemctl disable " + unit, "systemctl enable --now " + socket}));

  ASSERT_TRUE(base::WriteFileAtomic(Path(), earlier));
  runner_.On("systemctl is-enabled " + socket, {.Out = "enabled\n"});
  runner_.On("systemctl is-active " + socket, {.Out = "active\n"});
  const size_t before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  EXPECT_EQ(Since(before), (Lines{"systemctl is-enabled " + socket, "systemctl is-active " + socket,
                                  "systemctl is-active " + unit, "php-fpm8.3 -t --fpm-config " + Path(),
                                  "systemctl stop " + unit}));
}

TEST_F(PHPFPMManagerTest, FailedTestRestoresThePreviousPoolAndSkipsTheReload) {
  runner_.On("php-fpm8.3 -t",
             {.Err = "ERROR: [pool u20001] cannot get uid for user 'alice'\n", .ExitCode = 78});

  // A new pool that fails is removed again.
  auto r = mgr_.Apply(ctx_, Alice());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "phpfpm: test failed after writing " + Path() +
                                     ", rolled back: phpfpm: php-fpm8.3 -t: exit status 78 (ERROR: [pool "
                                     "u20001] cannot get uid for user 'alice')");
  EXPECT_FALSE(fs::exists(Path()));

  // An existing pool gets its previous bytes back.
  const std::string previous = "; hand-made\n[u20001]\nuser = alice\n";
  ASSERT_TRUE(base::WriteFileAtomic(Path(), previous));
  ASSERT_FALSE(mgr_.Apply(ctx_, Alice(2)));
  EXPECT_EQ(Read(Path()), previous);

  for (const std::string& line : runner_.CallLines()) {
    EXPECT_FALSE(line.starts_with("systemctl reload") || line.starts_with("systemctl enable") ||
                 line.starts_with("systemctl start"))
        << line;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(Path()).parent_path()), fs::directory_iterator()),
            1)
      << "no temporary left behind";
}

TEST_F(PHPFPMManagerTest, AFailingMasterKeepsTheNewPool) {
  struct Case {
    std::string Name;
    bool Enabled;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"a new socket that cannot be made", false,
       "phpfpm: systemd: systemctl [enable --now vestrion-php8.3-fpm@20001.socket]: exit status 1 (Job "
       "failed)"},
      {"a reload that fails", true,
       "phpfpm: systemctl try-reload-or-restart vestrion-php8.3-fpm@20001.service: exit status 1 (Job "
       "failed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempDir dir;
    testutil::FakeRunner runner;
    if (c.Enabled) {
      runner.On("systemctl is-enabled", {.Out = "enabled\n"});
      runner.On("systemctl is-active", {.Out = "active\n"});
    }
    runner.On("systemctl enable", {.Err = "Job failed\n", .ExitCode = 1});
    runner.On("systemctl try-reload-or-restart", {.Err = "Job failed\n", .ExitCode = 1});
    std::mutex lock;
    systemd::Manager sd(runner, lock);
    Manager m(runner, sd, {.PoolRoot = dir.Join("php"), .UnitDir = dir.Join("units")});
    if (c.Enabled) {
      ASSERT_TRUE(base::MkdirAll(fs::path(m.PoolPath(20001, "8.3")).parent_path().string(), 0755));
      // An older pool on the same socket: the running master is reloaded for the change.
      const std::string owner = m.SocketOwnerPath(20001, "8.3");
      ASSERT_TRUE(base::MkdirAll(fs::path(owner).parent_path().string(), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(owner, RenderSocketOwner("alice", "alice", "0600")));
      ASSERT_TRUE(base::WriteFileAtomic(
          m.PoolPath(20001, "8.3"),
          RenderPool(
              {.UID = 20001, .Username = "alice", .Version = "8.3", .MaxChildren = 3, .WarmWorkers = 1},
              "/run/php/php8.3-fpm-u20001.sock")));
    }
    auto r = m.Apply(ctx_, Alice());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.Want);
    EXPECT_EQ(Read(m.PoolPath(20001, "8.3")),
              RenderPool({.UID = 20001, .Username = "alice", .Version = "8.3", .MaxChildren = 3},
                         "/run/php/php8.3-fpm-u20001.sock"));
  }
}

TEST_F(PHPFPMManagerTest, ReRenderKeepsTheOverrideBlock) {
  const std::string block =
      "; ---- vestrion-overrides-start (do not edit; managed by panel) ----\n"
      "; last applied: 2026-01-02T03:04:05Z\n"
      "php_value[memory_limit] = 256M\n"
      "; ---- vestrion-overrides-end ----\n";
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  // As the override settings splice it: after one empty line at the end of the section.
  const std::string spliced = Read(Path()) + "\n" + block.substr(0, block.size() - 1);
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
  EXPECT_TRUE(now.ends_with("php_admin_value[extension] = redis.so\n\n" + block.substr(0, block.size() - 1)))
      << now;
  EXPECT_EQ(OverrideBlock(now), block.substr(0, block.size() - 1));
}

// Whatever else listens on the pool's socket would keep it from the pool's master: beside the
// pool, and on the shared master, which lets the socket go once it is reloaded without it.
TEST_F(PHPFPMManagerTest, ApplySweepsPoolsThatListenOnTheSameSocket) {
  const std::string own = fs::path(Path()).parent_path().string();
  const std::string shared = fs::path(Shared()).parent_path().string();
  for (const std::string& dir : {own, shared}) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    const std::map<std::string, std::string> files = {
        {"old-copy.conf", "[x]\nlisten = /run/php/php8.3-fpm-u20001.sock\n"},
        {"longer-uid.conf", "[y]\nlisten = /run/php/php8.3-fpm-u200011.sock\n"},
        {"old-copy.conf.bak", "[z]\nlisten = /run/php/php8.3-fpm-u20001.sock\n"},
        {"www.conf", "[www]\nlisten = /run/php/php8.3-fpm.sock\n"},
    };
    for (const auto& [name, text] : files) ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name, text));

    ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
    EXPECT_FALSE(fs::exists(dir + "/old-copy.conf"));
    for (const char* kept : {"longer-uid.conf", "old-copy.conf.bak", "www.conf"})
      EXPECT_TRUE(fs::exists(dir + "/" + kept)) << kept;
    EXPECT_TRUE(fs::exists(Path()));
    ASSERT_TRUE(fs::remove(Path()));
  }
  EXPECT_EQ(Matching("systemctl reload-or-restart php8.3-fpm.service").size(), 1U)
      << "the shared master is reloaded once it no longer has the socket";
}

// An account's pool from before pools had masters of their own goes from the shared master to
// its own, its override block with it; the shared master is tested and reloaded without it first,
// so that the socket is free.
TEST_F(PHPFPMManagerTest, ApplyMovesThePoolOffTheSharedMaster) {
  const std::string block =
      "; ---- vestrion-overrides-start (do not edit; managed by panel) ----\n"
      "php_value[memory_limit] = 256M\n"
      "; ---- vestrion-overrides-end ----";
  const std::string old_pool =
      "; Managed by vestrion-agent. Do not edit by hand.\n; uid: 20001  version: 8.3\n[u20001]\nuser = "
      "alice\n"
      "listen = /run/php/php8.3-fpm-u20001.sock\n\n" +
      block;
  ASSERT_TRUE(base::MkdirAll(fs::path(Shared()).parent_path().string(), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(Shared(), old_pool));
  EXPECT_EQ(mgr_.ListPoolVersions(20001), (Lines{"8.3"}));

  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  EXPECT_FALSE(fs::exists(Shared()));
  EXPECT_EQ(OverrideBlock(Read(Path())), block);
  EXPECT_EQ(runner_.CallLines(),
            (Lines{"systemctl daemon-reload", "systemctl is-enabled vestrion-php8.3-fpm@20001.socket",
                   "systemctl is-active vestrion-php8.3-fpm@20001.socket",
                   "systemctl is-active vestrion-php8.3-fpm@20001.service",
                   "php-fpm8.3 -t --fpm-config " + Path(), "systemctl daemon-reload",
                   "php-fpm8.3 -t --fpm-config " + dir_.Join("etc/php/8.3/fpm/php-fpm.conf"),
                   "systemctl reload-or-restart php8.3-fpm.service",
                   "systemctl is-enabled vestrion-php8.3-fpm@20001.service",
                   "systemctl enable --now vestrion-php8.3-fpm@20001.socket"}));
}

// Stopping a pool ends its master, and with it every process the account's PHP started; then
// the pool's file goes.
TEST_F(PHPFPMManagerTest, RemoveStopsAndDisablesTheMaster) {
  Enabled();
  ASSERT_TRUE(mgr_.Apply(ctx_, Alice()));
  ASSERT_TRUE(fs::exists(mgr_.SocketOwnerPath(20001, "8.3")));
  const size_t before = runner_.CallLines().size();
  ASSERT_TRUE(mgr_.Remove(ctx_, 20001, "8.3"));
  EXPECT_EQ(Since(before), (Lines{"systemctl stop vestrion-php8.3-fpm@20001.service",
                                  "systemctl stop vestrion-php8.3-fpm@20001.socket",
                                  "systemctl is-enabled vestrion-php8.3-fpm@20001.socket",
                                  "systemctl disable vestrion-php8.3-fpm@20001.socket",
                                  "systemctl is-enabled vestrion-php8.3-fpm@20001.service",
                                  "systemctl disable vestrion-php8.3-fpm@20001.service"}));
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_FALSE(fs::exists(fs::path(mgr_.SocketOwnerPath(20001, "8.3")).parent_path()));
  EXPECT_TRUE(mgr_.ListPoolVersions(20001).empty());
}

TEST_F(PHPFPMManagerTest, RemoveAllPoolsTriesEveryVersionAndJoinsFailures) {
  for (std::string_view v : {"8.1", "8.3"}) {
    ASSERT_TRUE(base::MkdirAll(fs::path(Path(v)).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(Path(v), "[u20001]\n"));
    WriteUnitTemplate(v);
  }
  EXPECT_EQ(mgr_.ListPoolVersions(20001), (Lines{"8.1", "8.3"}));
  runner_.On("systemctl stop vestrion-php8.1-fpm@20001.service", {.Err = "timed out", .ExitCode = 1});
  Enabled();

  auto r = mgr_.RemoveAllPools(ctx_, 20001);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "phpfpm: systemd: systemctl [stop vestrion-php8.1-fpm@20001.service]: exit status 1 (timed out)");
  EXPECT_FALSE(fs::exists(Path("8.1")));
  EXPECT_FALSE(fs::exists(Path("8.3")));
  EXPECT_EQ(runner_.CallLines(), (Lines{"systemctl stop vestrion-php8.1-fpm@20001.service",
                                        "systemctl stop vestrion-php8.3-fpm@20001.service",
                                        "systemctl stop vestrion-php8.3-fpm@20001.socket",
                                        "systemctl is-enabled vestrion-php8.3-fpm@20001.socket",
                                        "systemctl disable vestrion-php8.3-fpm@20001.socket",
                                        "systemctl is-enabled vestrion-php8.3-fpm@20001.service",
                                        "systemctl disable vestrion-php8.3-fpm@20001.service"}));
  EXPECT_TRUE(mgr_.ListPoolVersions(20001).empty());

  // Removing a pool that is not there succeeds, and a version's master that was never made
  // is not asked for.
  ASSERT_TRUE(mgr_.Remove(ctx_, 20001, "8.2"));
  EXPECT_EQ(runner_.CallLines().size(), 7U);
  EXPECT_FALSE(mgr_.Remove(ctx_, 20001, "7.4"));
}

// A pool on the shared master is removed as it always was: swept, tested, reloaded; and the
// shared master's failures are joined to the rest.
TEST_F(PHPFPMManagerTest, RemoveAllPoolsOfTheSharedMaster) {
  for (std::string_view v : {"8.1", "8.3"}) {
    ASSERT_TRUE(base::MkdirAll(fs::path(Shared(v)).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(Shared(v), "[u20001]\n"));
  }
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

// A reload makes the master re-read every pool, and a master that meets a bad one exits:
// a removal never reloads a set of pools that fails the test.
TEST_F(PHPFPMManagerTest, RemoveTestsBeforeItReloads) {
  ASSERT_TRUE(base::MkdirAll(fs::path(Shared()).parent_path().string(), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(Shared(), "[u20001]\n"));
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
// would end the master. Whatever another account changes sweeps such pools first.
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
  struct Trigger {
    std::string Name;
    std::function<base::Result<void>(Manager&)> Run;
  };
  // Each of these runs the shared master's test: another account's pool leaving it, and a
  // pool of its own going.
  const std::vector<Trigger> triggers = {
      {"another account's pool moved off", [&](Manager& m) { return m.Apply(ctx_, Alice()); }},
      {"another account's pool removed", [&](Manager& m) { return m.Remove(ctx_, 20001, "8.3"); }},
  };
  for (const Trigger& t : triggers) {
    SCOPED_TRACE(t.Name);
    testutil::TempDir dir;
    testutil::FakeRunner runner;
    std::mutex lock;
    systemd::Manager sd(runner, lock);
    Manager m(runner, sd, {.PoolRoot = dir.Join("php"), .RunDir = "/run/php", .UnitDir = dir.Join("units")});
    const std::string pool_dir = dir.Join("php/8.3/fpm/pool.d");
    ASSERT_TRUE(base::MkdirAll(pool_dir, 0755));
    for (const File& f : files) ASSERT_TRUE(base::WriteFileAtomic(pool_dir + "/" + f.Name, f.Text));
    ASSERT_TRUE(base::WriteFileAtomic(m.SharedPoolPath(20001, "8.3"), managed(20001, "alice", "alice")));
    auto r = t.Run(m);
    ASSERT_TRUE(r) << r.error().Message();
    for (const File& f : files) EXPECT_EQ(fs::exists(pool_dir + "/" + f.Name), !f.Swept) << f.Name;
    Lines tests;
    for (const std::string& l : runner.CallLines()) {
      if (l.starts_with("php-fpm8.3 -t")) tests.push_back(l);
    }
    // The test passes on the real php-fpm only without the stale pools (RealFPMTest).
    EXPECT_NE(std::ranges::find(tests, "php-fpm8.3 -t --fpm-config " + dir.Join("php/8.3/fpm/php-fpm.conf")),
              tests.end())
        << "the shared master is tested";
  }
}

// At the agent's start every account pool the shared masters still run moves onto a master of
// its own, a version at a time: one test and one reload of the shared master, one start of the
// new masters. The pools of accounts that are gone are swept, not moved.
TEST_F(PHPFPMManagerTest, MoveSharedPoolsPutsEachPoolOnAMasterOfItsOwn) {
  struct User {
    std::string Name;
    std::string Group;
    uint32_t UID = 0;
  };
  std::vector<User> users;
  for (const char* name : {"www-data", "nobody"}) {
    const struct passwd* pw = ::getpwnam(name);
    const struct group* gr = pw == nullptr ? nullptr : ::getgrgid(pw->pw_gid);
    if (gr == nullptr) GTEST_SKIP() << "needs the www-data and nobody users";
    users.push_back({.Name = name, .Group = gr->gr_name, .UID = pw->pw_uid});
  }
  std::ranges::sort(users, {}, &User::UID);
  const auto managed = [](uint32_t uid, const std::string& user, const std::string& group) {
    return base::Format(
        "; Managed by vestrion-agent. Do not edit by hand.\n; uid: %d  version: 8.2\n[u%d]\n"
        "user = %s\ngroup = %s\nlisten = /run/php/php8.2-fpm-u%d.sock\n",
        uid, uid, user, group, uid);
  };
  const std::string gone = base::Format("vestrion-gone-%d", ::getpid());
  const std::string dir = fs::path(Shared("8.2")).parent_path().string();
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  const std::map<std::string, std::string> files = {
      {base::Format("u%d.conf", users[0].UID), managed(users[0].UID, users[0].Name, users[0].Group)},
      {base::Format("u%d.conf", users[1].UID), managed(users[1].UID, users[1].Name, users[1].Group)},
      {"u20002.conf", managed(20002, gone, gone)},
      {"www.conf", "[www]\nuser = www-data\nlisten = /run/php/php8.2-fpm.sock\n"},
  };
  for (const auto& [name, text] : files) ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name, text));

  mgr_.MoveSharedPools(ctx_);
  for (const User& u : users) {
    EXPECT_FALSE(fs::exists(Shared("8.2", u.UID))) << u.Name;
    // Its master listens on the socket it inherits, which keeps its owner: the pool's user.
    std::string moved = WithMaster(files.at(base::Format("u%d.conf", u.UID)), u.UID, "8.2");
    const std::string socket = base::Format("/run/php/php8.2-fpm-u%d.sock", u.UID);
    moved.replace(moved.find(socket), socket.size(), ListenKey(socket));
    EXPECT_EQ(base::ReadFile(Path("8.2", u.UID)).value_or("(none)"), moved);
    EXPECT_EQ(base::ReadFile(mgr_.SocketOwnerPath(u.UID, "8.2")).value_or("(none)"),
              RenderSocketOwner(u.Name, u.Group, "0660"));
  }
  EXPECT_FALSE(fs::exists(dir + "/u20002.conf"));
  EXPECT_FALSE(fs::exists(Path("8.2", 20002)));
  EXPECT_TRUE(fs::exists(dir + "/www.conf"));
  EXPECT_EQ(runner_.CallLines(),
            (Lines{"systemctl daemon-reload", "php-fpm8.2 -t --fpm-config " + Path("8.2", users[0].UID),
                   "php-fpm8.2 -t --fpm-config " + Path("8.2", users[1].UID),
                   "php-fpm8.2 -t --fpm-config " + dir_.Join("etc/php/8.2/fpm/php-fpm.conf"),
                   "systemctl reload-or-restart php8.2-fpm.service", "systemctl daemon-reload",
                   "systemctl enable --now " + SocketUnitName(users[0].UID, "8.2") + " " +
                       SocketUnitName(users[1].UID, "8.2")}));

  // Nothing left to move: nothing is run.
  const size_t before = runner_.CallLines().size();
  mgr_.MoveSharedPools(ctx_);
  EXPECT_EQ(runner_.CallLines().size(), before);
}

// The pools of an earlier form on the accounts' own masters are found by their text, those of
// a version not installed left alone; once applied, a second look finds none.
TEST_F(PHPFPMManagerTest, OutdatedPoolsAreThoseOfAnEarlierForm) {
  // Users the host has, each with its group: a pool of a user that is gone would be swept.
  std::map<std::string, uint32_t> uids;
  for (const char* name : {"daemon", "bin", "sys", "www-data"}) {
    const struct passwd* pw = ::getpwnam(name);
    if (pw == nullptr || ::getgrnam(name) == nullptr) GTEST_SKIP() << "needs the user and group " << name;
    uids[name] = pw->pw_uid;
  }
  const auto plant = [&](const Pool& pool, std::string_view block, bool earlier) {
    ASSERT_TRUE(base::MkdirAll(fs::path(Path(pool.Version, pool.UID)).parent_path().string(), 0755));
    const std::string text = RenderPool(pool, mgr_.SocketPath(pool.UID, pool.Version));
    ASSERT_TRUE(
        base::WriteFileAtomic(Path(pool.Version, pool.UID),
                              WithOverrideBlock(earlier ? EarlierForm(text, pool.Username) : text, block)));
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

// When the shared master fails its test without the account pools, it keeps them: nothing is
// moved, no master started, and the shared master is not reloaded.
TEST_F(PHPFPMManagerTest, MoveSharedPoolsPutsEverythingBackWhenTheSharedMasterFails) {
  const struct passwd* www = ::getpwnam("www-data");
  if (www == nullptr) GTEST_SKIP() << "needs the www-data user";
  const std::string pool = base::Format(
      "; Managed by vestrion-agent. Do not edit by hand.\n; uid: %d  version: 8.2\n[u%d]\n"
      "user = www-data\ngroup = www-data\nlisten = /run/php/php8.2-fpm-u%d.sock\n",
      www->pw_uid, www->pw_uid, www->pw_uid);
  ASSERT_TRUE(base::MkdirAll(fs::path(Shared("8.2")).parent_path().string(), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(Shared("8.2", www->pw_uid), pool));
  runner_.On("php-fpm8.2 -t --fpm-config " + dir_.Join("etc/php/8.2/fpm/php-fpm.conf"),
             {.Err = "ERROR: [pool admin] cannot get uid\n", .ExitCode = 78});

  mgr_.MoveSharedPools(ctx_);
  EXPECT_EQ(base::ReadFile(Shared("8.2", www->pw_uid)).value_or("(none)"), pool);
  EXPECT_FALSE(fs::exists(Path("8.2", www->pw_uid)));
  EXPECT_TRUE(Matching("systemctl reload").empty());
  EXPECT_TRUE(Matching("systemctl enable").empty());
}

// An account's master that has had no worker for the idle time is stopped, and only its master:
// its socket stays and starts it again on the next request. A master with workers, a master of
// the earlier form (no socket unit to start it again) and the masters of other configurations
// run on; a master's idle time starts again after it had workers.
TEST_F(PHPFPMManagerTest, StopIdleMastersStopsTheMastersWithoutWorkersForTheIdleTime) {
  const std::string proc = dir_.Join("proc");
  const auto plant = [&](int pid, int parent, const std::string& title) {
    const std::string d = base::Format("%s/%d", proc, pid);
    ASSERT_TRUE(base::MkdirAll(d, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(d + "/stat",
                                      base::Format("%d (php-fpm: a) b) S %d %d 0 0\n", pid, parent, pid)));
    std::string cmdline = title;
    cmdline += std::string(6, '\0');  // php-fpm pads its title
    ASSERT_TRUE(base::WriteFileAtomic(d + "/cmdline", cmdline));
  };
  const auto master = [&](uint32_t uid) { return "php-fpm: master process (" + Path("8.3", uid) + ")"; };
  const auto owned_by = [&](int pid, uid_t uid) {
    ASSERT_EQ(::chown(base::Format("%s/%d", proc, pid).c_str(), uid, uid), 0);
  };
  const auto gone = [&](int pid) { fs::remove_all(base::Format("%s/%d", proc, pid)); };
  plant(100, 1, master(20001));                                             // idle
  plant(200, 1, master(20002));                                             // busy
  plant(201, 200, "php-fpm: pool u20002");                                  //  its worker
  plant(300, 1, master(20003));                                             // idle, earlier form
  plant(400, 1, "php-fpm: master process (/etc/php/8.3/fpm/u20004.conf)");  // another configuration
  plant(500, 1, "php-fpm: master process (" + dir_.Join("etc/php/8.3/fpm/php-fpm.conf") + ")");
  // A master that has not named itself yet (it has just started, or re-executed on a reload),
  // and a test of a pool, which is no master.
  plant(600, 1, "/usr/sbin/php-fpm8.3 --nodaemonize --fpm-config " + Path("8.3", 20005));
  plant(700, 1, "php-fpm8.3 -t --fpm-config " + Path("8.3", 20006));
  // An account's process that calls itself a master of another account's pool (as root only,
  // who can give it to another user).
  if (::geteuid() == 0) {
    plant(800, 1, master(20007));
    owned_by(800, 20007);
  }
  for (uint32_t uid : {20001, 20002, 20005, 20006, 20007})
    runner_.On(base::Format("systemctl is-active vestrion-php8.3-fpm@%d.socket", uid), {.Out = "active\n"});
  testutil::FakeRunner& runner = runner_;
  Manager m(runner_, systemd_,
            {.PoolRoot = dir_.Join("etc/php"),
             .IdleStop = std::chrono::minutes(10),
             .ProcRoot = proc,
             .MasterUID = ::geteuid()});
  const auto stops = [&] {
    Lines out;
    for (const std::string& l : runner.CallLines()) {
      if (l.starts_with("systemctl stop")) out.push_back(l);
    }
    return out;
  };
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  m.StopIdleMasters(ctx_, t0);
  m.StopIdleMasters(ctx_, t0 + std::chrono::minutes(9));
  EXPECT_EQ(stops(), Lines{});
  gone(201);  // u20002's worker ends: idle from now on
  m.StopIdleMasters(ctx_, t0 + std::chrono::minutes(10));
  EXPECT_EQ(stops(), (Lines{"systemctl stop vestrion-php8.3-fpm@20001.service",
                            "systemctl stop vestrion-php8.3-fpm@20005.service"}));
  EXPECT_EQ(Matching("systemctl is-active"), (Lines{"systemctl is-active vestrion-php8.3-fpm@20001.socket",
                                                    "systemctl is-active vestrion-php8.3-fpm@20003.socket",
                                                    "systemctl is-active vestrion-php8.3-fpm@20005.socket"}));
  gone(100);
  gone(600);
  // u20002 gets a worker again before its idle time is up, and loses it: its time starts anew.
  m.StopIdleMasters(ctx_, t0 + std::chrono::minutes(15));
  plant(202, 200, "php-fpm: pool u20002");
  m.StopIdleMasters(ctx_, t0 + std::chrono::minutes(16));
  gone(202);
  m.StopIdleMasters(ctx_, t0 + std::chrono::minutes(17));
  m.StopIdleMasters(ctx_, t0 + std::chrono::minutes(26));
  EXPECT_EQ(stops().size(), 2U);
  m.StopIdleMasters(ctx_, t0 + std::chrono::minutes(27));
  EXPECT_EQ(stops(), (Lines{"systemctl stop vestrion-php8.3-fpm@20001.service",
                            "systemctl stop vestrion-php8.3-fpm@20005.service",
                            "systemctl stop vestrion-php8.3-fpm@20002.service"}));

  // No idle time: none is ever stopped.
  Manager never(runner_, systemd_,
                {.PoolRoot = dir_.Join("etc/php"), .IdleStop = std::chrono::seconds(0), .ProcRoot = proc});
  never.StopIdleMasters(ctx_, t0);
  never.StopIdleMasters(ctx_, t0 + std::chrono::hours(100));
  EXPECT_EQ(stops().size(), 3U);
}

// GateRunner holds the first "php-fpm -t" until released and records how many calls were
// inside the runner at once.
class GateRunner final : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Context&, const base::Command& cmd) override {
    std::unique_lock lock(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    ++calls_;
    cv_.notify_all();
    if (cmd.Argv.size() > 1 && cmd.Argv[1] == "-t" && ++tests_ == 1)
      cv_.wait(lock, [&] { return released_; });
    --inside_;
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
  int calls_ = 0;
  int tests_ = 0;
  bool released_ = false;
};

// A reload of the shared master makes it read every pool: it must never come while another
// account's new pool waits for its test (the master exits on a bad one), and a master must not
// be started and stopped at once, so pool changes do not interleave.
TEST_F(PHPFPMManagerTest, PoolChangesDoNotInterleave) {
  GateRunner runner;
  std::mutex lock;
  systemd::Manager sd(runner, lock);
  Manager m(runner, sd,
            {.PoolRoot = dir_.Join("etc/php"), .RunDir = "/run/php", .UnitDir = dir_.Join("units")});
  std::thread first([&] { EXPECT_TRUE(m.Apply(ctx_, Alice())); });
  runner.WaitTests(1);  // the first change is inside its test
  std::thread second(
      [&] { EXPECT_TRUE(m.Apply(ctx_, {.UID = 20002, .Username = "bob", .Version = "8.3"})); });
  // The second change must wait for the lock; give it the chance to run ahead wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(Path("8.3", 20002))) << "a pool was written while another was being tested";
  runner.Release();
  first.join();
  second.join();
  EXPECT_EQ(runner.max_inside(), 1);
  EXPECT_TRUE(fs::exists(Path("8.3", 20002)));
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

TEST(RealFPMTest, BadPoolIsRolledBackBeforeAnyReload) {
  if (!base::LookPath("php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  testutil::TempDir dir;
  const std::string fpm = dir.Join("php/8.2/fpm");
  ASSERT_TRUE(base::MkdirAll(fpm + "/pool.d", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(fpm + "/php-fpm.conf", base::Format("[global]\npid = %s/fpm.pid\n"
                                                                        "error_log = %s/fpm.log\n"
                                                                        "include = %s/pool.d/*.conf\n",
                                                                        dir.path(), dir.path(), fpm)));
  RealFPMRunner runner;
  std::mutex lock;
  systemd::Manager sd(runner, lock);
  Manager mgr(runner, sd, {.PoolRoot = dir.Join("php"), .RunDir = dir.path(), .UnitDir = dir.Join("units")});
  base::Context ctx;

  Pool good{.UID = 20001, .Username = "www-data", .Version = "8.2", .WarmWorkers = 1};
  auto applied = mgr.Apply(ctx, good);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(runner.Fake.CallLines(),
            (Lines{"systemctl daemon-reload", "systemctl is-enabled vestrion-php8.2-fpm@20001.socket",
                   "systemctl is-active vestrion-php8.2-fpm@20001.socket",
                   "systemctl is-active vestrion-php8.2-fpm@20001.service", "systemctl daemon-reload",
                   "systemctl is-enabled vestrion-php8.2-fpm@20001.service",
                   "systemctl enable --now vestrion-php8.2-fpm@20001.socket"}));
  const std::string owner = *base::ReadFile(mgr.SocketOwnerPath(20001, "8.2"));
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
  EXPECT_EQ(runner.Fake.CallLines().size(), 10U) << "no reload after the failed test";
  EXPECT_EQ(*base::ReadFile(mgr.SocketOwnerPath(20001, "8.2")), owner) << "the socket keeps its owner";
  EXPECT_EQ(runner.Fake.CallLines().back(), "systemctl is-active vestrion-php8.2-fpm@20001.service");
  EXPECT_TRUE(mgr.TestPool(ctx, 20001, "8.2")) << "the master's configuration is good again";
}

// With the real php-fpm: a pool that the shared master still has of an account whose user was
// deleted fails that master's test, and another account's change goes through all the same.
TEST(RealFPMTest, AGoneAccountsPoolDoesNotBlockAnotherAccount) {
  if (!base::LookPath("php-fpm8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  if (::getpwnam("www-data") == nullptr) GTEST_SKIP() << "needs the www-data user";
  testutil::TempDir dir;
  const std::string fpm = dir.Join("php/8.2/fpm");
  ASSERT_TRUE(base::MkdirAll(fpm + "/pool.d", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(fpm + "/php-fpm.conf", base::Format("[global]\npid = %s/fpm.pid\n"
                                                                        "error_log = %s/fpm.log\n"
                                                                        "include = %s/pool.d/*.conf\n",
                                                                        dir.path(), dir.path(), fpm)));
  RealFPMRunner runner;
  std::mutex lock;
  systemd::Manager sd(runner, lock);
  Manager mgr(runner, sd, {.PoolRoot = dir.Join("php"), .RunDir = dir.path(), .UnitDir = dir.Join("units")});
  base::Context ctx;
  // What a deleted account leaves: its pool, as the agent rendered it for the shared master.
  const std::string gone = base::Format("vestrion-gone-%d", ::getpid());
  const std::string stale = base::Format(
      "; Managed by vestrion-agent. Do not edit by hand.\n; uid: 20009  version: 8.2\n[u20009]\nuser = %s\n"
      "group = %s\nlisten = %s\npm = ondemand\npm.max_children = 3\n",
      gone, gone, mgr.SocketPath(20009, "8.2"));
  ASSERT_TRUE(base::WriteFileAtomic(mgr.SharedPoolPath(20009, "8.2"), stale));
  // The host's own pool, which the shared master keeps.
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
  EXPECT_FALSE(fs::exists(mgr.SharedPoolPath(www, "8.2")));
  EXPECT_TRUE(mgr.TestConfig(ctx, "8.2"));
  EXPECT_TRUE(mgr.TestPool(ctx, www, "8.2"));
  EXPECT_EQ(runner.Fake.CallLines(),
            (Lines{"systemctl daemon-reload",
                   base::Format("systemctl is-enabled vestrion-php8.2-fpm@%d.socket", www),
                   base::Format("systemctl is-active vestrion-php8.2-fpm@%d.socket", www),
                   base::Format("systemctl is-active vestrion-php8.2-fpm@%d.service", www),
                   "systemctl daemon-reload", "systemctl reload-or-restart php8.2-fpm.service",
                   base::Format("systemctl is-enabled vestrion-php8.2-fpm@%d.service", www),
                   base::Format("systemctl enable --now vestrion-php8.2-fpm@%d.socket", www)}));
}

}  // namespace
}  // namespace vestrion::agent::phpfpm
