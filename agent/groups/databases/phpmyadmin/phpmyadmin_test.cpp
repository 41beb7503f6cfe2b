// The phpMyAdmin manager's files against golden copies, and its installation with a
// scripted runner in a temporary root.
#include "agent/groups/databases/phpmyadmin/phpmyadmin.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::phpmyadmin {
namespace {

namespace fs = std::filesystem;

const std::string kTestdata = VESTRION_PMA_TESTDATA;
// The scripted answer to "apt-cache depends php-fpm". DefaultPHPVersion takes 8.2 from it, and
// that is why the package, unit and pool paths expected below name 8.2.
constexpr std::string_view kDepends = "php-fpm\n  Depends: php8.2-fpm\n";

std::string Parent(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// A golden file that cannot be read yields a marker with its name, so the comparison fails and
// shows which file is absent instead of matching an empty text.
std::string Golden(const std::string& name) {
  return base::ReadFile(kTestdata + "/" + name).value_or("<missing " + name + ">");
}

TEST(RenderTest, GoldenFiles) {
  const Paths paths;
  // The secret is passed in, so the render is the same on every run; Install is where a new one is
  // generated.
  EXPECT_EQ(Render::Config(paths, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"),
            Golden("config.golden"));
  EXPECT_EQ(Render::NginxSnippet(paths, "/run/php/vestrion-phpmyadmin.sock"), Golden("nginx-snippet.golden"));
  EXPECT_EQ(Render::SignonScript(paths), Golden("pma-signon.php.golden"));
}

TEST(RenderTest, SnippetRootAndQuotedPaths) {
  struct Case {
    std::string Path;
    std::string Root;
  };
  for (const Case& c : std::vector<Case>{{"/srv/www/phpmyadmin", "/srv/www"}, {"/opt/pma", "/opt/pma"}}) {
    const std::string snippet = Render::NginxSnippet({.PhpMyAdminPath = c.Path}, "/run/php/x.sock");
    EXPECT_NE(snippet.find("\n    root " + c.Root + ";\n"), std::string::npos) << c.Path << "\n" << snippet;
  }
  // A path with a quote stays one PHP literal.
  EXPECT_NE(Render::SignonScript({.TokenDir = R"(/var/it's\here)"}).find(R"($dir = '/var/it\'s\\here';)"),
            std::string::npos);
}

TEST(TextRulesTest, SecretOfAnEarlierDropIn) {
  EXPECT_EQ(SecretOf(Golden("config.golden")),
            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  // The last assignment wins, as it does when PHP runs the file.
  EXPECT_EQ(SecretOf("$cfg['blowfish_secret'] = 'a';\n$cfg['blowfish_secret'] = 'b';\n"), "b");
  // An empty secret reads the same as no secret, which is what makes Install generate one.
  EXPECT_EQ(SecretOf("$cfg['blowfish_secret'] = '';\n"), "");
  EXPECT_EQ(SecretOf(""), "");
}

TEST(TextRulesTest, DefaultPHPVersion) {
  EXPECT_EQ(DefaultPHPVersion(kDepends).value_or(""), "8.2");
  EXPECT_EQ(DefaultPHPVersion("php-fpm\n  Depends: php8.3-fpm\n").value_or(""), "8.3");
  // Refused rather than guessed: no dependency at all, a dependency that is not an FPM package,
  // and a version without its minor part.
  EXPECT_FALSE(DefaultPHPVersion("php-fpm\n"));
  EXPECT_FALSE(DefaultPHPVersion("  Depends: php8.2-common\n"));
  EXPECT_FALSE(DefaultPHPVersion("  Depends: php8-fpm\n"));
}

// Runs the manager against a temporary root with scripted commands. Files, owners and modes are
// real, so the tests need root, while apt, dpkg, systemctl and nginx are only recorded. A command
// without a scripted answer succeeds, so by default dpkg reports the packages as installed.
class PhpMyAdminInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "gives phpMyAdmin's files to its user: needs root";
    // An existing user stands for phpMyAdmin's.
    const passwd* service = ::getpwnam(paths_.ServiceUser.c_str());
    if (service == nullptr) GTEST_SKIP() << "no user " << paths_.ServiceUser;
    // Copied because getpwnam answers with a pointer to storage that its next call may overwrite,
    // and the first install test looks up the panel's user too. Only the numeric ids are used from
    // the copy.
    service_ = *service;
    // The scripted apt unpacks nothing, so the directories and the main configuration file that
    // the package would bring are made here.
    ASSERT_TRUE(base::MkdirAll(paths_.PhpMyAdminPath, 0755));
    ASSERT_TRUE(base::MkdirAll(paths_.ConfigIncludeDir, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(paths_.ConfigIncludeDir + "/config.inc.php", "<?php\n"));
    runner_.On("apt-cache depends php-fpm", {.Out = std::string(kDepends)});
  }
  std::string DropIn() const { return paths_.ConfigIncludeDir + "/conf.d/10-vestrion.inc.php"; }
  // Uses lstat, so a symbolic link is not followed. The mask keeps the setgid bit that the token
  // directory needs, and a missing path gives 0, which matches none of the expected modes.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // The order of the members matters, as they are initialised from top to bottom: the paths are
  // joined onto this directory, and the manager takes the runner, the systemd manager and the
  // paths.
  testutil::TempDir dir_;
  Paths paths_{.NginxSnippet = dir_.Join("etc/nginx/snippets/phpmyadmin.conf"),
               .PhpMyAdminPath = dir_.Join("usr/share/phpmyadmin"),
               .ConfigIncludeDir = dir_.Join("etc/phpmyadmin"),
               .SignonScript = dir_.Join("usr/share/vestrion/pma-signon.php"),
               .TokenDir = dir_.Join("var/lib/vestrion/pma-signon"),
               .ServiceUser = "daemon",
               .ServiceHome = dir_.Join("var/lib/vestrion/phpmyadmin"),
               .Pools = {.PoolRoot = dir_.Join("etc/php"),
                         .RunDir = dir_.Join("run/php"),
                         .NginxConf = dir_.Join("etc/nginx/nginx.conf")}};
  passwd service_{};
  testutil::FakeRunner runner_;
  std::mutex systemctl_lock_;
  // Shares runner_, so its systemctl calls land in the same list as the manager's own. A test that
  // builds another Manager with a runner of its own still sends the enabling of PHP-FPM here, not
  // to that runner.
  systemd::Manager systemd_{runner_, systemctl_lock_};
  Manager manager_{runner_, systemd_, paths_};
  base::Context ctx_;
};

TEST_F(PhpMyAdminInstallTest, FirstInstallOnTheDefaultPHPVersion) {
  // Matches by prefix, so both phpmyadmin and php8.2-fpm count as not installed and both go
  // through apt-get.
  runner_.On("dpkg -s", {.ExitCode = 1});
  auto url = manager_.Install(ctx_, "");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, "https://localhost/phpmyadmin");
  // The order is part of the check. The version read from apt-cache names the FPM package, its
  // configuration and its unit, so it comes before them; the FPM configuration is tested before
  // the service is enabled and reloaded, and nginx is reloaded last.
  const std::vector<std::string> want = {
      "dpkg -s phpmyadmin",
      "apt-get install -y --no-install-recommends phpmyadmin dbconfig-no-thanks",
      "apt-cache depends php-fpm",
      "dpkg -s php8.2-fpm",
      "apt-get install -y --no-install-recommends php8.2-fpm",
      "php-fpm8.2 -t --fpm-config " + dir_.Join("etc/php/8.2/fpm/php-fpm.conf"),
      "systemctl enable --now php8.2-fpm",
      "systemctl reload php8.2-fpm",
      "nginx -s reload",
  };
  EXPECT_EQ(runner_.CallLines(), want);
  // Call 1 is the first apt-get. Without this variable debconf could stop to ask a question that
  // nobody is there to answer.
  EXPECT_EQ(runner_.Calls()[1].Env, std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"});

  // The secret differs on every first install, so it is read back from the drop-in and rendered
  // again: the file must be exactly Config's text around 64 characters.
  const std::string secret = SecretOf(base::ReadFile(DropIn()).value_or(""));
  EXPECT_EQ(secret.size(), 64U);
  EXPECT_EQ(base::ReadFile(DropIn()).value_or(""), Render::Config(paths_, secret));
  EXPECT_EQ(Mode(DropIn()), 0640U);
  EXPECT_EQ(base::ReadFile(paths_.SignonScript).value_or(""), Render::SignonScript(paths_));
  EXPECT_EQ(Mode(paths_.SignonScript), 0644U);
  // nginx reaches phpMyAdmin on its own pool, which runs as its own user.
  const std::string socket = dir_.Join("run/php/vestrion-phpmyadmin.sock");
  EXPECT_EQ(base::ReadFile(paths_.NginxSnippet).value_or(""), Render::NginxSnippet(paths_, socket));
  const std::string pool =
      base::ReadFile(dir_.Join("etc/php/8.2/fpm/pool.d/vestrion-phpmyadmin.conf")).value_or("");
  EXPECT_NE(pool.find("\nuser = daemon\n"), std::string::npos) << pool;
  EXPECT_NE(pool.find("\nlisten = " + socket + "\n"), std::string::npos) << pool;
  // The setgid bit gives a new file the directory's group, so a token written by the panel's user
  // belongs to phpMyAdmin's group and its pool can read it.
  EXPECT_EQ(Mode(paths_.TokenDir), 02770U);
  EXPECT_EQ(fs::read_symlink(paths_.PhpMyAdminPath + "/config.inc.php"),
            fs::path(paths_.ConfigIncludeDir + "/config.inc.php"));
  // The secret and the tokens are for phpMyAdmin's group alone; its state for its user alone.
  struct Owned {
    std::string Path;
    uid_t UID;
    gid_t GID;
    mode_t Mode;
  };
  const passwd* panel = ::getpwnam(paths_.PanelUser.c_str());
  std::vector<Owned> owned = {
      {DropIn(), 0, service_.pw_gid, 0640},
      {paths_.ServiceHome, service_.pw_uid, service_.pw_gid, 0700},
      {paths_.ServiceHome + "/tmp", service_.pw_uid, service_.pw_gid, 0700},
      {paths_.ServiceHome + "/sessions", service_.pw_uid, service_.pw_gid, 0700},
  };
  // The test host may lack the panel's user; then the token directory's owner and group go
  // unchecked, but its mode was already compared above.
  if (panel != nullptr) owned.push_back({paths_.TokenDir, panel->pw_uid, service_.pw_gid, 02770});
  for (const Owned& o : owned) {
    struct stat st {};
    ASSERT_EQ(::stat(o.Path.c_str(), &st), 0) << o.Path;
    EXPECT_EQ(st.st_uid, o.UID) << o.Path;
    EXPECT_EQ(st.st_gid, o.GID) << o.Path;
    EXPECT_EQ(st.st_mode & 07777, o.Mode) << o.Path;
  }
}

TEST_F(PhpMyAdminInstallTest, RepeatedInstallKeepsTheSecretAndRunsNoApt) {
  ASSERT_TRUE(manager_.Install(ctx_, "panel.example.com"));
  const std::string first = base::ReadFile(DropIn()).value_or("");
  // A fresh runner records the second install alone, apart from the calls of the first.
  testutil::FakeRunner again_runner;
  again_runner.On("apt-cache depends php-fpm", {.Out = std::string(kDepends)});
  Manager again(again_runner, systemd_, paths_);
  auto url = again.Install(ctx_, "panel.example.com");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, "https://panel.example.com/phpmyadmin");
  EXPECT_EQ(base::ReadFile(DropIn()).value_or(""), first);
  for (const std::string& line : again_runner.CallLines()) EXPECT_FALSE(line.starts_with("apt-get")) << line;
  const auto lines = again_runner.CallLines();
  // A repeat that changes nothing still ends with both reloads.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"systemctl reload php8.2-fpm", "nginx -s reload"}));

  // A drop-in whose secret is empty gets a new one.
  ASSERT_TRUE(base::WriteFileAtomic(DropIn(), "<?php\n$cfg['blowfish_secret'] = '';\n"));
  ASSERT_TRUE(again.Install(ctx_, ""));
  const std::string renewed = SecretOf(base::ReadFile(DropIn()).value_or(""));
  EXPECT_EQ(renewed.size(), 64U);
  EXPECT_NE(renewed, SecretOf(first));
}

TEST_F(PhpMyAdminInstallTest, APackageThatWillNotInstallStopsIt) {
  runner_.On("dpkg -s", {.ExitCode = 1});
  // The message expected below is built from this: the command, its exit status and the error
  // output without its line feed.
  runner_.On("apt-get install", {.Err = "E: Unable to locate package phpmyadmin\n", .ExitCode = 100});
  auto url = manager_.Install(ctx_, "");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Message(),
            "phpmyadmin: apt-get install: exit status 100 (E: Unable to locate package phpmyadmin)");
  // The package comes before any configuration is written, so a failed apt-get leaves no drop-in
  // behind.
  EXPECT_FALSE(fs::exists(DropIn()));
}

TEST_F(PhpMyAdminInstallTest, RemoveTakesOnlyTheLocations) {
  ASSERT_TRUE(manager_.Install(ctx_, ""));
  testutil::FakeRunner remove_runner;
  Manager remover(remove_runner, systemd_, paths_);
  ASSERT_TRUE(remover.Remove(ctx_));
  EXPECT_FALSE(fs::exists(paths_.NginxSnippet));
  EXPECT_TRUE(fs::exists(DropIn()));
  EXPECT_TRUE(fs::exists(paths_.SignonScript));
  EXPECT_TRUE(remover.Remove(ctx_)) << "no snippet: still fine";
  // The second Remove finds no snippet and reloads nginx all the same, hence two reloads; PHP-FPM
  // and apt are not touched.
  EXPECT_EQ(remove_runner.CallLines(), (std::vector<std::string>{"nginx -s reload", "nginx -s reload"}));
}

// An earlier version served phpMyAdmin from the web servers' shared pool, or nginx's user
// changed since the install: the agent's start installs again; a host without phpMyAdmin, or
// with it in place, is left alone.
TEST_F(PhpMyAdminInstallTest, RepairMovesAnEarlierInstallOntoItsOwnPool) {
  const std::string own_socket = dir_.Join("run/php/vestrion-phpmyadmin.sock");
  const std::string pool = dir_.Join("etc/php/8.2/fpm/pool.d/vestrion-phpmyadmin.conf");
  struct Case {
    std::string Name;
    std::function<void()> Before;
    bool Repaired;
  };
  // The cases share one root and must run in this order, as each starts from what the one before
  // left. "in place" holds only because the shared-pool case has just been repaired, and the last
  // case then changes nginx's user under that working install.
  const std::vector<Case> cases = {
      {"never installed", [] {}, false},
      {"on the shared pool",
       [&] {
         ASSERT_TRUE(base::MkdirAll(Parent(paths_.NginxSnippet), 0755));
         ASSERT_TRUE(base::WriteFileAtomic(paths_.NginxSnippet,
                                           Render::NginxSnippet(paths_, "/run/php/php8.2-fpm.sock")));
       },
       true},
      {"in place", [] {}, false},
      {"nginx's user changed",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(paths_.Pools.NginxConf, "user front;\n")); }, true},
  };
  ASSERT_TRUE(base::MkdirAll(Parent(paths_.Pools.NginxConf), 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Before();
    testutil::FakeRunner runner;
    runner.On("apt-cache depends php-fpm", {.Out = std::string(kDepends)});
    Manager manager(runner, systemd_, paths_);
    auto repaired = manager.Repair(ctx_);
    ASSERT_TRUE(repaired) << repaired.error().Message();
    EXPECT_EQ(*repaired, c.Repaired);
    // A check that finds nothing to do runs at most one command; a real install runs several.
    EXPECT_EQ(runner.CallLines().size() > 1, c.Repaired) << "only a repair installs";
    if (c.Name == "never installed") {
      EXPECT_FALSE(fs::exists(paths_.NginxSnippet));
      continue;
    }
    EXPECT_EQ(base::ReadFile(paths_.NginxSnippet).value_or(""), Render::NginxSnippet(paths_, own_socket));
  }
  EXPECT_NE(base::ReadFile(pool).value_or("").find("\nlisten.owner = front\n"), std::string::npos);
}

// The package alone opens nothing: a host whose own packages brought phpMyAdmin, but where
// it was never installed with its sign-on, reads as not installed until Install made it.
TEST_F(PhpMyAdminInstallTest, IsInstalledOnlyWithItsSignOn) {
  // The package's directory exists and dpkg answers success, so only the sign-on parts are
  // missing.
  Installed package_only = manager_.IsInstalled(ctx_);
  EXPECT_FALSE(package_only.Present);
  EXPECT_EQ(package_only.URLPath, "");

  ASSERT_TRUE(manager_.Install(ctx_, ""));
  EXPECT_TRUE(fs::is_directory(paths_.TokenDir)) << "the install makes the sign-on directory";
  Installed yes = manager_.IsInstalled(ctx_);
  EXPECT_TRUE(yes.Present);
  EXPECT_EQ(yes.URLPath, "/phpmyadmin");

  // Each part the sign-on needs, gone, makes it not installed; the package gone too.
  for (const std::string& part : {paths_.TokenDir, paths_.SignonScript, paths_.NginxSnippet}) {
    // Installing again in each round restores the part removed before, so exactly one is missing
    // when IsInstalled is asked.
    ASSERT_TRUE(manager_.Install(ctx_, ""));
    fs::remove_all(part);
    EXPECT_FALSE(manager_.IsInstalled(ctx_).Present) << part;
  }
  ASSERT_TRUE(manager_.Install(ctx_, ""));
  // Nothing on disk changes here; dpkg's answer alone turns the result.
  runner_.On("dpkg -s phpmyadmin", {.ExitCode = 1});
  Installed no = manager_.IsInstalled(ctx_);
  EXPECT_FALSE(no.Present);
  EXPECT_EQ(no.URLPath, "");
}

// An install that cannot make the sign-on directory fails: every sign-on would fail after it.
TEST_F(PhpMyAdminInstallTest, AnInstallWithoutItsSignOnDirectoryFails) {
  // A file where the directory belongs.
  ASSERT_TRUE(base::MkdirAll(dir_.Join("var/lib/vestrion"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(paths_.TokenDir, "not a directory"));
  auto url = manager_.Install(ctx_, "");
  ASSERT_FALSE(url);
  // Checks the wording too, so a failure in some other step does not pass for this one.
  EXPECT_NE(url.error().Message().find("sign-on directory"), std::string::npos) << url.error().Message();
  EXPECT_FALSE(manager_.IsInstalled(ctx_).Present);
}

}  // namespace
}  // namespace vestrion::agent::phpmyadmin
