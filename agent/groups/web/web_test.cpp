/*
 * Tests of the web handlers against real managers for nginx, Apache, PHP-FPM, PHP extensions and
 * Redis, which write under a temporary directory while their commands go to fake runners. A test
 * queues the replies a command shall meet, sends a request to the handlers, then compares the
 * files left on disk, the recorded command lines and the exact error text. PHP's and Redis's
 * commands land in one runner and the two web servers' in another, so each list can be checked by
 * itself. Replies must be queued before the request that meets them. The tests need root, because
 * files are handed to a hosting account's uid.
 */
#include "agent/groups/web/web.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/groups/web/sitepages.h"
#include "agent/groups/web/wpplugin.h"
#include "agent/host/conffile/conffile.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/envelope.h"
#include "pkg/sitepages/sitepages.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::web {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
constexpr uint32_t kUID = 20001;

// Holds one set of managers and the handlers over them, made anew for each test. Members are built
// in the order they stand, so the runners and the systemctl lock must come before the managers,
// and the managers before web_, which is given them. They are destroyed in reverse, so the
// directory goes last.
class WebTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test's body from running, so the bodies can count on
  // root, on the account's home and on the default page being there.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "document roots are made as the account: needs root";
    // The account reaches its home from the root of the file system, as on a host.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // Mode 0701 lets other users pass through the home without listing it. Root makes the
    // directory, so it has to be handed to the account afterwards.
    ASSERT_TRUE(base::MkdirAll(Home(), 0701));
    ASSERT_EQ(::chown(Home().c_str(), kUID, kUID), 0);
    ASSERT_TRUE(base::MkdirAll(dir_.Join("site-pages"), 0755));
    // The text is the test's own, so a new document root that holds it shows that the page came
    // from this directory.
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("site-pages/default_index.html"), "<h1>Coming soon</h1>"));
  }
  std::string Home() const { return dir_.Join("home/u20001"); }
  std::string Pool(std::string_view v) const { return fpm_.PoolPath(kUID, v); }
  // PlantPool gives the account a pool of version v, and the host the version's unit template.
  void PlantPool(std::string_view v) {
    // The planted pool holds nothing but its section header. Whatever other line a test later
    // finds in the file, such as pm = ondemand, was therefore written by the handler.
    ASSERT_TRUE(base::MkdirAll(fs::path(Pool(v)).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(Pool(v), "[u20001]\n"));
    ASSERT_TRUE(base::MkdirAll(fs::path(fpm_.UnitPath(v)).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(fpm_.UnitPath(v), "[Service]\n"));
  }
  // Returns a new request on each call, so a test can change its copy freely. The values are
  // picked to show up in the results: 600 as the cache's lifetime in the front vhost, 2 warm
  // workers as pm.start_servers = 2 in the pool, redis as the pool's extension line.
  rpc::CreateDomainConfigReq Create() const {
    return rpc::CreateDomainConfigReq{.Domain = "example.com",
                                      .Aliases = {"www.example.com", "*.example.com"},
                                      .UID = kUID,
                                      .Username = "alice",
                                      .DocumentRoot = Home() + "/public_html/example.com",
                                      .PHPVersion = "8.3",
                                      .HasSSL = true,
                                      .SSLCertPath = "/ssl/fullchain.pem",
                                      .SSLKeyPath = "/ssl/privkey.pem",
                                      .Extensions = {"redis"},
                                      .WAFDisabled = true,
                                      .CacheEnabled = true,
                                      .CacheTTL = 600,
                                      .FPMWarmWorkers = 2};
  }

  // The vhost files of a domain as nginx and Apache hold them; nothing when there is none.
  std::optional<std::string> Front(std::string_view domain) const {
    // An absent vhost compares equal to std::nullopt, which is how the tests say that no file was
    // left or written.
    return FileText(nginx_.VhostPath(domain));
  }
  std::optional<std::string> Backend(std::string_view domain) const {
    return FileText(apache_.VhostPath(domain));
  }
  // The texts the managers write for what the handlers asked of them.
  // A front as the handlers write it: a site's (Apache behind it) with the backend's probe path.
  std::string FrontOf(nginx::VhostSpec spec) const {
    // An empty Backend stands for a site behind Apache and gets the probe path; the panel's vhost
    // names its backend and gets none. The expected text comes from the same Render the manager
    // has, so a comparison shows which settings the handler passed on, not whether nginx's syntax
    // is right.
    if (spec.Backend.empty()) spec.ProbePath = std::string(apache::kProbePath);
    return nginx::Render(spec, nginx_.AcmeRoot());
  }
  std::string BackendOf(const apache::Vhost& vhost) const {
    // The result is taken without a look at its error, so vhost has to be one that Render accepts.
    return *apache::Render(vhost, apache_.UserLogDir(vhost.Username));
  }
  std::string SuspendedOf(const std::string& domain, const std::string& username) const {
    // The expected text is rendered with no aliases, also where the request that led to it names
    // some, as the suspended create does with its two.
    return apache::RenderSuspended({.Domain = domain, .Aliases = {}, .Username = username},
                                   apache_.UserLogDir(username));
  }
  static std::optional<std::string> FileText(const std::string& path) {
    auto text = base::ReadFile(path);
    // Any failed read gives nullopt, not just a file that does not exist.
    if (!text) return std::nullopt;
    return *text;
  }
  // Count gives how many times the servers' runner ran line.
  int64_t Count(const std::string& line) const { return std::ranges::count(servers_.CallLines(), line); }

  testutil::TempDir dir_;
  testutil::FakeRunner runner_;
  std::mutex systemctl_lock_;
  systemd::Manager systemd_{runner_, systemctl_lock_};
  // Shares runner_ with the systemd manager, so package checks, configuration tests and systemctl
  // calls form one list whose order can be compared. RunDir is a plain system path: the tests
  // expect it as text in answers and vhosts and open no socket there.
  phpfpm::Manager fpm_{runner_,
                       systemd_,
                       {.PoolRoot = dir_.Join("etc/php"),
                        .RunDir = "/run/php",
                        .UnitDir = dir_.Join("units"),
                        .ReloadInterval = std::chrono::milliseconds(0)}};
  phpext::Manager ext_{runner_};
  // nginx and Apache have a runner of their own, so that runner_ shows PHP's and Redis's calls.
  testutil::FakeRunner servers_;
  // Without a BatchWindow and a MainConfig this manager runs the plain nginx -t and nginx -s
  // reload that the tests look for. The test of domains created together builds its own manager
  // with both settings and sees another form of the check.
  nginx::Manager nginx_{servers_, {.SitesDir = dir_.Join("nginx"), .AcmeRoot = dir_.Join("acme")}};
  apache::Manager apache_{servers_,
                          {.SitesDir = dir_.Join("apache"),
                           .LogDir = dir_.Join("logs"),
                           .PortsFile = dir_.Join("apache-ports.conf"),
                           .HostConfFile = dir_.Join("apache-vestrion.conf")}};
  // The program is sh, which any such host has, and the object cache test accordingly expects no
  // install command before the systemctl calls.
  redis::Manager redis_{
      runner_, systemd_, {.ConfRoot = dir_.Join("redis"), .RunRoot = "/run/vestrion/redis", .Program = "sh"}};
  // OwnWrites is left unset here; the test about the file-write watcher builds handlers of its own
  // with a registry.
  Handlers web_{Deps{.Logger = base::Logger::Discard(),
                     .Nginx = nginx_,
                     .Apache = apache_,
                     .Phpfpm = fpm_,
                     .Phpext = ext_,
                     .Redis = redis_,
                     .Locations = {.HomeRoot = dir_.Join("home"),
                                   .SitePagesDir = dir_.Join("site-pages"),
                                   .PageCacheDir = dir_.Join("pagecache"),
                                   .CertRoot = dir_.Join("ssl"),
                                   .PanelFrontKeyFile = dir_.Join("panel-front.conf")}}};
  base::Context ctx_;
};

// Follows one request through all it leaves behind: the document root with its page, the pool,
// Apache's vhost and nginx's vhost. It then sends the same request again to see what a rebuild
// without changes spares.
TEST_F(WebTest, CreateDomainConfigBuildsTheWholeChainInOrder) {
  auto resp = web_.CreateDomainConfig(ctx_, Create());
  ASSERT_TRUE(resp) << resp.error().Message();
  // The whole answer is compared, so a path that goes missing or a field filled by mistake fails
  // as well.
  EXPECT_EQ(*resp, (rpc::CreateDomainConfigResp{.NginxConfig = dir_.Join("nginx/example.com.conf"),
                                                .ApacheConfig = dir_.Join("apache/example.com.conf"),
                                                .PHPFPMPool = Pool("8.3"),
                                                .PHPFPMSocket = "/run/php/php8.3-fpm-u20001.sock"}));

  const std::string root = Home() + "/public_html/example.com";
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link in place of the directory would not pass
  // on the strength of its target's owner.
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUID);
  EXPECT_EQ(*base::ReadFile(root + "/index.html"), "<h1>Coming soon</h1>");
  ASSERT_EQ(::lstat((root + "/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUID);

  const std::string pool = *base::ReadFile(Pool("8.3"));
  EXPECT_NE(pool.find("user = alice\n"), std::string::npos);
  EXPECT_NE(pool.find("pm.start_servers = 2\n"), std::string::npos);
  EXPECT_NE(pool.find("php_admin_value[extension] = redis.so\n"), std::string::npos);
  // The order matters: packages are looked up before anything relies on them, redis is switched
  // off for FPM as a whole because the pool loads it itself, units are read anew, and the
  // configuration is tested before the master is touched. The fake answers is-active with empty
  // output, which does not count as running, so the master is enabled and started instead of
  // reloaded.
  EXPECT_EQ(runner_.CallLines(),
            (Lines{"dpkg -s php8.3-fpm", "dpkg -s php8.3-redis", "phpdismod -v 8.3 -s fpm redis",
                   "systemctl daemon-reload", "php-fpm8.3 -t --fpm-config " + fpm_.MasterConfigPath("8.3"),
                   "systemctl is-active vestrion-php8.3-fpm.service",
                   "systemctl enable --now vestrion-php8.3-fpm.service"}));

  EXPECT_EQ(Backend("example.com"), BackendOf({.Domain = "example.com",
                                               .Aliases = {"www.example.com", "*.example.com"},
                                               .UID = kUID,
                                               .Username = "alice",
                                               .DocumentRoot = root,
                                               .PoolSocket = "/run/php/php8.3-fpm-u20001.sock",
                                               .PHPVersion = "8.3"}));
  // An empty Backend means Apache here. The certificate, the firewall switch and the cache
  // settings belong to the front alone; Apache's vhost above carries the pool's socket and the PHP
  // version instead.
  EXPECT_EQ(Front("example.com"), FrontOf({.Domain = "example.com",
                                           .Aliases = {"www.example.com", "*.example.com"},
                                           .UID = kUID,
                                           .DocumentRoot = root,
                                           .CertPath = "/ssl/fullchain.pem",
                                           .KeyPath = "/ssl/privkey.pem",
                                           .TLS = true,
                                           .Backend = "",
                                           .WAFDisabled = true,
                                           .CacheEnabled = true,
                                           .CacheTTL = 600}));
  // Apache and nginx change side by side, each tested before its reload.
  Lines apache_calls;
  Lines nginx_calls;
  // Splitting the calls keeps each server's own order and drops how the two interleave, which can
  // differ from run to run. Whatever is not apachectl goes to nginx's list, so a stray command
  // fails that comparison.
  for (const std::string& line : servers_.CallLines())
    (line.starts_with("apachectl") ? apache_calls : nginx_calls).push_back(line);
  EXPECT_EQ(apache_calls, (Lines{"apachectl configtest", "apachectl graceful"}));
  EXPECT_EQ(nginx_calls, (Lines{"nginx -t", "nginx -s reload"}));

  // The same request again: the pool is unchanged, so its master is neither tested nor reloaded.
  runner_.On("systemctl is-active", {.Out = "active\n"});
  // The master now counts as running, so a needless change would show as a reload. Only calls from
  // this index on belong to the second request; the first one's test and start are in the list
  // before it.
  const size_t calls = runner_.CallLines().size();
  ASSERT_TRUE(web_.CreateDomainConfig(ctx_, Create()));
  // The loop forbids three kinds of command and leaves others open, since a rebuild may still look
  // up packages.
  for (size_t i = calls; i < runner_.CallLines().size(); ++i) {
    EXPECT_FALSE(runner_.CallLines()[i].starts_with("php-fpm8.3 -t")) << runner_.CallLines()[i];
    EXPECT_FALSE(runner_.CallLines()[i].starts_with("systemctl reload")) << runner_.CallLines()[i];
    EXPECT_FALSE(runner_.CallLines()[i].starts_with("systemctl enable")) << runner_.CallLines()[i];
  }
}

// An extension chosen before the host lost its package must not keep the site down on its
// next rebuild (an unsuspension, a new domain); the account's own choice of it still fails.
TEST_F(WebTest, ASiteIsBuiltWithoutAnExtensionTheHostCannotInstall) {
  // The package is neither installed nor installable: the lookup fails, and so does the attempt to
  // install it. Both replies stand for the rest of the test, so the account's own choice further
  // down meets them too.
  runner_.On("dpkg -s php8.3-apcu", {.ExitCode = 1});
  runner_.On("apt-get install -y php8.3-apcu", {.Err = "E: Unable to locate package\n", .ExitCode = 100});
  auto req = Create();
  // The extension that fails comes first, so redis in the pool shows that the rest of the list is
  // still worked through after a failure.
  req.Extensions = {"apcu", "redis"};
  auto resp = web_.CreateDomainConfig(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  const std::string pool = *base::ReadFile(Pool("8.3"));
  EXPECT_NE(pool.find("php_admin_value[extension] = redis.so\n"), std::string::npos) << pool;
  EXPECT_EQ(pool.find("apcu"), std::string::npos) << pool;

  // The pool exists by now, which this call requires; without it the request would end at the pool
  // check and never reach the package. The error carries the command an administrator can run.
  auto chosen = web_.SetPHPExtensions(
      ctx_, rpc::SetPHPExtensionsReq{
                .UID = kUID, .Username = "alice", .PHPVersion = "8.3", .Extensions = {"apcu"}});
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().Message().find("apt-get install php8.3-apcu"), std::string::npos)
      << chosen.error().Message();
}

// The default page goes only where there is nothing yet. app.php makes this root a filled one, so
// no index.html appears beside it, while the directory itself passes from root to the account,
// user and group both.
TEST_F(WebTest, CreateDomainConfigLeavesAFilledRootAloneAndGivesItToTheAccount) {
  const std::string root = Home() + "/site";
  ASSERT_TRUE(base::MkdirAll(root, 0755));  // made by root earlier
  ASSERT_TRUE(base::WriteFileAtomic(root + "/app.php", "<?php"));
  auto req = Create();
  req.DocumentRoot = root;
  ASSERT_TRUE(web_.CreateDomainConfig(ctx_, req));
  EXPECT_FALSE(fs::exists(root + "/index.html"));
  struct stat st {};
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUID);
  EXPECT_EQ(st.st_gid, kUID);
}

TEST_F(WebTest, CreateDomainConfigRefusesBadRequestsBeforeTouchingAnything) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("outside"), 0755));
  // The link stays in place for every case. Create's document root lies below public_html, so a
  // handler that followed it would make the site's directory in outside, beyond the account's
  // home.
  ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), (Home() + "/public_html").c_str()), 0);
  struct Case {
    std::string Name;
    std::function<void(rpc::CreateDomainConfigReq&)> Change;
    std::string Want;
  };
  // Want is the start of the message; it is cut short where the rest comes from the domain check.
  // The alias case puts a valid name first, so each alias has to be checked. The case of the other
  // account begins with the home's own path and leaves it through dot-dot, which a plain
  // comparison of prefixes would let pass.
  const std::vector<Case> cases = {
      {"no domain", [](auto& r) { r.Domain.clear(); },
       "create_domain_config: domain, uid, and username are required"},
      {"no uid", [](auto& r) { r.UID = 0; }, "create_domain_config: domain, uid, and username are required"},
      {"no username", [](auto& r) { r.Username.clear(); },
       "create_domain_config: domain, uid, and username are required"},
      {"upper case", [](auto& r) { r.Domain = "Example.com"; }, "create_domain_config: "},
      {"bad alias",
       [](auto& r) {
         r.Aliases = {"ok.example.com", "bad alias"};
       },
       "create_domain_config: alias: "},
      {"old php", [](auto& r) { r.PHPVersion = "7.4"; },
       "create_domain_config: phpfpm: unsupported PHP version \"7.4\" (supported: 8.1, 8.2, 8.3, 8.4)"},
      {"root through a planted link", [](auto&) {},
       "create_domain_config: mkdir docroot: document root " + Home() +
           "/public_html/example.com: " + Home() + "/public_html is a symbolic link"},
      {"root outside the home", [this](auto& r) { r.DocumentRoot = dir_.Join("outside/site"); },
       "create_domain_config: mkdir docroot: document root \"" + dir_.Join("outside/site") +
           "\" is not inside " + Home()},
      {"root of another account", [this](auto& r) { r.DocumentRoot = Home() + "/../u20002/www"; },
       "create_domain_config: mkdir docroot: document root " + Home() +
           "/../u20002/www leaves the account's home"},
  };
  for (const auto& c : cases) {
    auto req = Create();
    c.Change(req);
    auto resp = web_.CreateDomainConfig(ctx_, req);
    ASSERT_FALSE(resp) << c.Name;
    // rfind with position 0 can match at the start only, so 0 means that the message begins with
    // Want.
    EXPECT_EQ(resp.error().Message().rfind(c.Want, 0), 0U) << c.Name << ": " << resp.error().Message();
  }
  // Looked at after all cases together: no command ran, neither server's directory was made, and
  // nothing came to lie behind the link. The checks thus come before the first write.
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_TRUE(servers_.Calls().empty());
  EXPECT_FALSE(fs::exists(dir_.Join("apache")));
  EXPECT_FALSE(fs::exists(dir_.Join("nginx")));
  EXPECT_TRUE(fs::is_empty(dir_.Join("outside")));
}

// Domains created together (a bulk import, the panel's job workers) cost each server one check
// and one reload; nginx checks the new vhosts on their own, never the whole configuration.
TEST_F(WebTest, DomainsCreatedTogetherCostEachServerOneTestAndOneReload) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("nginx.conf"),
                                    "http {\n    include " + dir_.Join("front") + "/*;\n}\n"));
  // These managers have their own runner, so that its list holds the batch's commands and nothing
  // else.
  testutil::FakeRunner servers;
  constexpr auto kWindow = std::chrono::seconds(2);  // every caller gets in
  nginx::Manager front(servers, {.SitesDir = dir_.Join("front"),
                                 .AcmeRoot = dir_.Join("acme"),
                                 .BatchWindow = kWindow,
                                 .MainConfig = dir_.Join("nginx.conf")});
  apache::Manager backend(
      servers, {.SitesDir = dir_.Join("backend"), .LogDir = dir_.Join("logs"), .BatchWindow = kWindow});
  Handlers web(Deps{.Logger = base::Logger::Discard(),
                    .Nginx = front,
                    .Apache = backend,
                    .Phpfpm = fpm_,
                    .Phpext = ext_,
                    .Redis = redis_,
                    .Locations = {.HomeRoot = dir_.Join("home"), .SitePagesDir = dir_.Join("site-pages")}});
  constexpr int kDomains = 6;
  {
    // The block's end destroys the threads, and a jthread joins when destroyed. The call list is
    // read after that, when no caller can still add to it.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kDomains; ++i) {
      // i is captured by value because the loop goes on changing it while the thread runs. The
      // rest is captured by reference and outlives the threads, which are joined before the
      // enclosing names go.
      callers.emplace_back([&, i] {
        rpc::CreateDomainConfigReq req = Create();
        req.Domain = base::Format("site%d.example", i);
        req.Aliases = {};
        req.DocumentRoot = Home() + "/public_html/" + req.Domain;
        auto r = web.CreateDomainConfig(ctx_, req);
        EXPECT_TRUE(r) << req.Domain << ": " << r.error().Message();
      });
    }
  }
  const Lines calls = servers.CallLines();
  const auto count = [&](std::string_view prefix) {
    return std::ranges::count_if(calls, [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("apachectl configtest"), 1) << base::Join(calls, ", ");
  EXPECT_EQ(count("apachectl graceful"), 1) << base::Join(calls, ", ");
  EXPECT_EQ(count("nginx -t -q -c "), 1) << base::Join(calls, ", ");
  EXPECT_EQ(count("nginx -s reload"), 1) << base::Join(calls, ", ");
  // Six requests, four commands. The total also rules out a plain nginx -t over the whole
  // configuration, which the count for the longer form above would not notice.
  EXPECT_EQ(calls.size(), 4U) << base::Join(calls, ", ");
}

TEST_F(WebTest, CreateDomainConfigStopsAtTheFirstFailingManager) {
  // The reply stands for the whole test, so Apache refuses every configuration from here on. Each
  // layer adds its part to the message: the handler's name, the server, the file written, then the
  // command with its exit status and error output.
  servers_.On("apachectl configtest", {.Err = "boom", .ExitCode = 1});
  auto resp = web_.CreateDomainConfig(ctx_, Create());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "create_domain_config: apache: apache: configtest failed after writing " +
                                        apache_.VhostPath("example.com") +
                                        ": apache: apachectl configtest: exit status 1 (boom)");
  EXPECT_TRUE(fs::exists(Pool("8.3"))) << "the pool written beside stays";
  EXPECT_EQ(Front("example.com"), std::nullopt)
      << "a new front without its backend would hand the name to another site: it goes again";
  EXPECT_EQ(Count("apachectl graceful"), 0) << "Apache is never reloaded after a failed test";

  // The package database is asked once per version: 8.3 was found above, 8.4 is missing.
  runner_.On("dpkg -s php8.4-fpm", {.ExitCode = 1});
  runner_.On("apt-cache show", {.ExitCode = 100});
  // Apache would still fail, but the message is about the PHP install, so the request ends before
  // it gets to the web servers. The two replies above mean that the package is not installed and
  // that the package database does not offer it either.
  rpc::CreateDomainConfigReq newer = Create();
  newer.PHPVersion = "8.4";
  resp = web_.CreateDomainConfig(ctx_, newer);
  ASSERT_FALSE(resp);
  EXPECT_EQ(
      resp.error().Message(),
      "create_domain_config: install php8.4: phpfpm: PHP 8.4 is not installable on this distribution (no "
      "package php8.4-fpm)");
  // The panel tells the version the host lacks apart by the answer's code.
  const auto* coded = resp.error().As<rpc::AnswerCode>();
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, rpc::kCodePHPNotInstalled);
  // A version switch must give the same code by its own path. The old version needs no pool for
  // this; it merely has to be a supported one.
  auto switched = web_.SetPHPVersion(
      ctx_,
      {.Domain = "example.com", .UID = kUID, .Username = "alice", .OldVersion = "8.2", .NewVersion = "8.4"});
  ASSERT_FALSE(switched);
  ASSERT_NE(switched.error().As<rpc::AnswerCode>(), nullptr);
  EXPECT_EQ(switched.error().As<rpc::AnswerCode>()->Code, rpc::kCodePHPNotInstalled);
}

// A removal goes on after a failed step and reports the failures together, so a broken server does
// not leave the account's pools behind. An empty PHPVersion stands for all versions, a given one
// for that version alone.
TEST_F(WebTest, RemoveDomainConfigTriesEveryStep) {
  PlantPool("8.1");
  PlantPool("8.3");
  servers_.Once("nginx -t", {.Err = "busy", .ExitCode = 1});
  auto resp = web_.RemoveDomainConfig(ctx_, {.Domain = "example.com", .UID = kUID, .PHPVersion = ""});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "nginx: test failed after removing example.com: nginx -t: exit status 1 (busy)");
  // The two servers change side by side, so their calls come in either order.
  Lines changed = servers_.CallLines();
  // Sorting makes the comparison independent of which server came first. The list also shows that
  // Apache is reloaded after a removal without a configtest, and that nginx is not reloaded once
  // its test has failed.
  std::ranges::sort(changed);
  EXPECT_EQ(changed, (Lines{"apachectl graceful", "nginx -t"})) << "Apache's vhost goes all the same";
  EXPECT_FALSE(fs::exists(Pool("8.1")));
  EXPECT_FALSE(fs::exists(Pool("8.3")));

  servers_.Once("apachectl graceful", {.Err = "busy", .ExitCode = 1});
  PlantPool("8.2");
  PlantPool("8.4");
  // The unit named here is the account's own for version 8.2. Its failed stop is reported after
  // Apache's failure, on a second line, and the pool file goes nevertheless.
  runner_.On("systemctl stop vestrion-php8.2-fpm@20001.service", {.Err = "down", .ExitCode = 1});
  resp = web_.RemoveDomainConfig(ctx_, {.Domain = "example.com", .UID = kUID, .PHPVersion = "8.2"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "apache: reload after removing " + apache_.VhostPath("example.com") +
                ": apache: apachectl graceful: exit status 1 (busy)\nphpfpm: systemd: systemctl [stop "
                "vestrion-php8.2-fpm@20001.service]: exit status 1 (down)");
  EXPECT_FALSE(fs::exists(Pool("8.2")));
  EXPECT_TRUE(fs::exists(Pool("8.4"))) << "only the named version";

  // The one-shot failures are used up and the standing one concerns 8.2, so the same request for
  // 8.4 now succeeds.
  EXPECT_TRUE(web_.RemoveDomainConfig(ctx_, {.Domain = "example.com", .UID = kUID, .PHPVersion = "8.4"}));

  // The name becomes a path: it must be a domain name.
  const size_t calls = servers_.Calls().size();
  auto bad = web_.RemoveDomainConfig(ctx_, {.Domain = "../../../etc/passwd", .UID = kUID, .PHPVersion = ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("remove_domain_config: ", 0), 0U) << bad.error().Message();
  EXPECT_EQ(servers_.Calls().size(), calls);
  EXPECT_EQ(web_.RemoveDomainConfig(ctx_, {.Domain = "", .UID = kUID, .PHPVersion = ""}).error().Message(),
            "remove_domain_config: domain and uid are required");
}

// A domain's removal takes its certificate and the cached pages of every name its vhost
// served: the next owner of a name gets neither. Asked again, when everything is gone, it
// succeeds, so a deletion that stopped half-way completes.
TEST_F(WebTest, RemoveDomainConfigTakesCertificatesAndCachedPagesAndCanBeRepeated) {
  // The vhost has to be there first: the request names example.com alone, and the aliases whose
  // cached pages must go are known from the vhost.
  ASSERT_TRUE(nginx_.Apply(ctx_, {.Domain = "example.com", .Aliases = {"www.example.com", "*.example.com"}}));
  for (const char* d : {"ssl/example.com", "ssl/example.org", "ssl/autohost/panel.example.com"}) {
    ASSERT_TRUE(base::MkdirAll(dir_.Join(d), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join(d) + "/fullchain.pem", "cert"));
  }
  const std::string cache = dir_.Join("pagecache");
  // Writes a cache entry where nginx would look for the key, with the KEY line that such a file
  // holds, and returns its path. The checks are EXPECTs because an ASSERT cannot be used in a
  // function that returns a value.
  const auto plant = [&cache](const std::string& key) {
    const std::string path = nginx::CachePath(cache, key);
    EXPECT_TRUE(base::MkdirAll(fs::path(path).parent_path().string(), 0700));
    EXPECT_TRUE(base::WriteFileAtomic(path, "\x05\nKEY: " + key + "\n\r\nbody"));
    return path;
  };
  const std::vector<std::string> gone = {plant("http://example.com/"), plant("https://www.example.com/a"),
                                         plant("https://shop.example.com/")};
  // myexample.com ends in example.com without being a name below it. A match by suffix that
  // forgets the dot would take its page as well.
  const std::vector<std::string> kept = {plant("https://example.org/"), plant("https://myexample.com/")};
  PlantPool("8.3");

  const rpc::RemoveDomainConfigReq req{.Domain = "example.com", .UID = kUID, .PHPVersion = ""};
  // On the second round the vhost, certificate, pool and pages are already gone, and the request
  // must still succeed.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = web_.RemoveDomainConfig(ctx_, req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(fs::exists(dir_.Join("ssl/example.com")));
    EXPECT_FALSE(fs::exists(Pool("8.3")));
    for (const std::string& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(fs::exists(dir_.Join("ssl/example.org/fullchain.pem")));
  EXPECT_TRUE(fs::exists(dir_.Join("ssl/autohost/panel.example.com/fullchain.pem")));
  for (const std::string& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// Pinned keeps a file from being removed, even by root, while it lives: the immutable
// attribute, where the file system has it.
class Pinned {
 public:
  // path_ is declared before pinned_ and so is initialised first, which SetImmutable depends on. A
  // file system without the attribute is no error here; it leaves ok() false and the test is
  // skipped.
  explicit Pinned(std::string path) : path_(std::move(path)), pinned_(SetImmutable(true)) {}
  ~Pinned() {
    // The attribute must come off again, or the temporary directory could not be deleted. It is
    // cleared only if this object set it.
    if (pinned_) SetImmutable(false);
  }
  // A copy would clear the attribute when it is destroyed, while the first object still counts on
  // it.
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  bool ok() const { return pinned_; }

 private:
  // Reads the flags first and changes the one bit, so the file's other attributes stay as they
  // are. The file is opened for reading because an immutable file cannot be opened for writing,
  // not even to lift the attribute.
  bool SetImmutable(bool on) const {
    const base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Must stay above pinned_, whose initialiser opens this path.
  std::string path_;
  bool pinned_;
};

// While a vhost names the certificate files, they stay: without them nginx's test would fail
// for every site of the host.
TEST_F(WebTest, RemoveDomainConfigKeepsTheCertificateOfAVhostThatStays) {
  ASSERT_TRUE(nginx_.Apply(ctx_, {.Domain = "example.com", .Aliases = {"www.example.com"}}));
  ASSERT_TRUE(base::MkdirAll(dir_.Join("ssl/example.com"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("ssl/example.com/fullchain.pem"), "cert"));
  // The pin comes after Apply, since an immutable file can be neither replaced nor removed. It
  // ends with the test's body, before the fixture deletes the directory.
  const Pinned vhost(nginx_.VhostPath("example.com"));
  if (!vhost.ok()) GTEST_SKIP() << "the file system cannot keep a file from its removal";

  // The removal of the vhost file fails with the system's own error. The handler has to see that
  // failure before it decides about the certificate, which the vhost may still name.
  auto r = web_.RemoveDomainConfig(ctx_, {.Domain = "example.com", .UID = kUID, .PHPVersion = ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "nginx: remove " + nginx_.VhostPath("example.com") + ": operation not permitted");
  EXPECT_TRUE(fs::exists(dir_.Join("ssl/example.com/fullchain.pem")));
}

// An account's removal takes all its pools, whichever versions its domains used last, and
// asked again finds nothing left to do.
TEST_F(WebTest, RemoveAccountPoolsTakesEveryVersionAndCanBeRepeated) {
  PlantPool("8.1");
  PlantPool("8.4");
  // Lies in the directory PlantPool has just made for 8.1, next to the account's own pool, so a
  // removal by directory would take it too.
  const std::string other = fpm_.PoolPath(kUID + 1, "8.1");
  ASSERT_TRUE(base::WriteFileAtomic(other, "[u20002]\n"));
  auto first = web_.RemoveAccountPools(ctx_, {.UID = kUID});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Versions, (Lines{"8.1", "8.4"}));
  EXPECT_TRUE(fpm_.ListPoolVersions(kUID).empty());
  EXPECT_TRUE(fs::exists(other)) << "another account's pool";

  // With no pool left, the second request must not add a single command: it answers with an empty
  // list of versions.
  const size_t calls = runner_.CallLines().size();
  auto again = web_.RemoveAccountPools(ctx_, {.UID = kUID});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Versions.empty());
  EXPECT_EQ(runner_.CallLines().size(), calls) << "nothing to test or reload";
  EXPECT_EQ(web_.RemoveAccountPools(ctx_, {.UID = 0}).error().Message(),
            "remove_account_pools: uid is required");
}

TEST_F(WebTest, RemoveDomainConfigKeepsPoolsOtherDomainsUse) {
  // KeepPool outranks the version: with it set both pools stay, whether a version is named or not.
  // Without it, 8.2 takes one pool and the empty version takes both.
  struct Case {
    std::string Name;
    std::string Version;
    bool KeepPool;
    std::vector<std::string> Left;  // the pools still there afterwards
  };
  const std::vector<Case> cases = {
      {"kept pool of the version", "8.2", true, {"8.2", "8.3"}},
      {"kept pools without a version", "", true, {"8.2", "8.3"}},
      {"removed pool of the version", "8.2", false, {"8.3"}},
      {"removed pools without a version", "", false, {}},
  };
  // Each round plants both pools and both vhosts again, because the round before may have removed
  // them. The servers' directories are made by hand, as no manager has written to them yet.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PlantPool("8.2");
    PlantPool("8.3");
    ASSERT_TRUE(base::MkdirAll(dir_.Join("nginx"), 0755));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("apache"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(nginx_.VhostPath("example.com"), "server {}\n"));
    ASSERT_TRUE(base::WriteFileAtomic(apache_.VhostPath("example.com"), "<VirtualHost>\n"));
    ASSERT_TRUE(web_.RemoveDomainConfig(
        ctx_, {.Domain = "example.com", .UID = kUID, .PHPVersion = c.Version, .KeepPool = c.KeepPool}));
    EXPECT_EQ(Front("example.com"), std::nullopt) << "the vhosts go either way";
    EXPECT_EQ(Backend("example.com"), std::nullopt);
    std::vector<std::string> left;
    // Walks the versions in the order in which Left lists them, so the two vectors can be compared
    // directly.
    for (const std::string v : {"8.2", "8.3"}) {
      if (fs::exists(Pool(v))) left.push_back(v);
    }
    EXPECT_EQ(left, c.Left);
  }
}

// A switch writes the new pool, points Apache's vhost at the new socket and, when asked, removes
// the old pool. nginx's vhost is not written: it forwards to Apache whatever the version.
TEST_F(WebTest, SetPHPVersionMovesThePoolAndTheBackend) {
  PlantPool("8.1");
  rpc::SetPHPVersionReq req{.Domain = "example.com",
                            .UID = kUID,
                            .Username = "alice",
                            .OldVersion = "8.1",
                            .NewVersion = "8.3",
                            .DocumentRoot = Home() + "/www",
                            .RemoveOldPool = true,
                            .Extensions = {},
                            .FPMWarmWorkers = 0};
  auto resp = web_.SetPHPVersion(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->PHPFPMSocket, "/run/php/php8.3-fpm-u20001.sock");
  EXPECT_FALSE(fs::exists(Pool("8.1")));
  EXPECT_TRUE(fs::exists(Pool("8.3")));
  EXPECT_EQ(Backend("example.com"), BackendOf({.Domain = "example.com",
                                               .Aliases = {},
                                               .UID = kUID,
                                               .Username = "alice",
                                               .DocumentRoot = Home() + "/www",
                                               .PoolSocket = "/run/php/php8.3-fpm-u20001.sock",
                                               .PHPVersion = "8.3"}));
  EXPECT_EQ(Front("example.com"), std::nullopt);

  // Same version with removal asked: the pool stays.
  req.OldVersion = "8.3";
  // Old and new are both 8.3 now and RemoveOldPool is still set. Taken literally, the removal
  // would delete the pool the site runs on.
  ASSERT_TRUE(web_.SetPHPVersion(ctx_, req));
  EXPECT_TRUE(fs::exists(Pool("8.3")));

  // Both versions are checked, the old one as well, because it names a pool to remove. The prefix
  // old or new tells which one was refused.
  req.OldVersion = "";
  EXPECT_EQ(web_.SetPHPVersion(ctx_, req).error().Message(),
            "set_php_version: old: phpfpm: unsupported PHP version \"\" (supported: 8.1, 8.2, 8.3, 8.4)");
  req.OldVersion = "8.3";
  req.NewVersion = "9.0";
  EXPECT_EQ(web_.SetPHPVersion(ctx_, req).error().Message(),
            "set_php_version: new: phpfpm: unsupported PHP version \"9.0\" (supported: 8.1, 8.2, 8.3, 8.4)");
}

// While an account is suspended its domains can still be created and switched. The vhosts get
// written, with the suspended page in Apache's, but no pool is made and no PHP command runs, and
// the answer leaves pool and socket empty.
TEST_F(WebTest, ASuspendedAccountsDomainKeepsTheSuspendedPageAndGetsNoPool) {
  rpc::CreateDomainConfigReq create = Create();
  create.Suspended = true;
  auto made = web_.CreateDomainConfig(ctx_, create);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, (rpc::CreateDomainConfigResp{.NginxConfig = dir_.Join("nginx/example.com.conf"),
                                                .ApacheConfig = dir_.Join("apache/example.com.conf")}));
  EXPECT_EQ(Backend("example.com"), SuspendedOf("example.com", "alice"))
      << "no backend that hands requests to PHP";
  EXPECT_FALSE(fs::exists(Pool("8.3")));
  EXPECT_TRUE(runner_.Calls().empty()) << "nothing installed or reloaded for PHP";
  // The front vhost carries the domain's settings, ready for the suspension to be lifted.
  EXPECT_EQ(Front("example.com"), FrontOf({.Domain = "example.com",
                                           .Aliases = {"www.example.com", "*.example.com"},
                                           .UID = kUID,
                                           .CertPath = "/ssl/fullchain.pem",
                                           .KeyPath = "/ssl/privkey.pem",
                                           .TLS = true,
                                           .WAFDisabled = true,
                                           .CacheEnabled = true,
                                           .CacheTTL = 600}));

  // Apache's vhost is taken away first, so that the file found after the switch can only be the
  // one the switch wrote.
  ASSERT_TRUE(conffile::RemoveIfExists(apache_.VhostPath("example.com")));

  // The switch from 8.3 to 8.4 succeeds without a pool for either version, since RemoveOldPool
  // finds nothing and Suspended keeps the new one from being made.
  auto moved = web_.SetPHPVersion(ctx_, {.Domain = "example.com",
                                         .UID = kUID,
                                         .Username = "alice",
                                         .OldVersion = "8.3",
                                         .NewVersion = "8.4",
                                         .DocumentRoot = Home() + "/www",
                                         .RemoveOldPool = true,
                                         .Suspended = true});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(Backend("example.com"), SuspendedOf("example.com", "alice"));
  EXPECT_FALSE(fs::exists(Pool("8.4")));

  // Once more without the file, so that the create has to write it and meets Apache's refusal. The
  // words writing suspended tell this failure from that of a live vhost.
  ASSERT_TRUE(conffile::RemoveIfExists(apache_.VhostPath("example.com")));
  servers_.On("apachectl configtest", {.Err = "bad", .ExitCode = 1});
  EXPECT_EQ(web_.CreateDomainConfig(ctx_, create).error().Message(),
            "create_domain_config: apache: apache: configtest failed after writing suspended " +
                apache_.VhostPath("example.com") + ": apache: apachectl configtest: exit status 1 (bad)");
}

// Extensions belong to a pool that is already there; the handler does not make one for them. The
// check comes first, so a request for an unused version runs no command at all.
TEST_F(WebTest, SetPHPExtensionsNeedsAnExistingPool) {
  rpc::SetPHPExtensionsReq req{
      .UID = kUID, .Username = "alice", .PHPVersion = "8.3", .Extensions = {"intl", "x"}};
  auto missing = web_.SetPHPExtensions(ctx_, req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "set_php_extensions: pool not found at " + Pool("8.3") +
                                           " \u2014 create a domain on this version first");
  EXPECT_TRUE(runner_.Calls().empty());

  PlantPool("8.3");
  // The name x is dropped without an error, and the answer lists just what the pool will load. The
  // request has no number of warm workers, and the pool comes out as ondemand.
  auto resp = web_.SetPHPExtensions(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Loaded, (Lines{"intl.so"}));
  const std::string pool = *base::ReadFile(Pool("8.3"));
  EXPECT_NE(pool.find("pm = ondemand\n"), std::string::npos);
  EXPECT_NE(pool.find("php_admin_value[extension] = intl.so\n"), std::string::npos);
}

// An extension the FPM SAPI loads for every pool is the host's: one account's choice of it
// neither switches it off for FPM (which would take it from every other account's pools) nor
// names it twice in its own pool; another account's pool stays as it was.
TEST_F(WebTest, ExtensionsEveryPoolLoadsStayTheHosts) {
  const std::string php = dir_.Join("etc/php/8.3");
  ASSERT_TRUE(base::MkdirAll(php + "/mods-available", 0755));
  ASSERT_TRUE(base::MkdirAll(php + "/fpm/conf.d", 0755));
  for (const std::string name : {"intl", "redis"})
    ASSERT_TRUE(
        base::WriteFileAtomic(php + "/mods-available/" + name + ".ini", "extension=" + name + ".so\n"));
  // The link is relative to fpm/conf.d: two levels up lies etc/php/8.3, and mods-available is
  // below that. intl is thereby loaded for every pool, while redis is merely available and has no
  // link.
  ASSERT_EQ(::symlink("../../mods-available/intl.ini", (php + "/fpm/conf.d/20-intl.ini").c_str()), 0);
  PlantPool("8.3");
  const std::string other = fpm_.PoolPath(kUID + 1, "8.3");
  ASSERT_TRUE(base::WriteFileAtomic(other, "[u20002]\nuser = bob\n"));

  const std::vector<std::string> chosen = {"intl", "redis"};
  // Checks one request by the commands added since calls_before and by the files afterwards. An
  // ASSERT in here leaves just the lambda, so the test goes on after a failed check.
  const auto check = [&](const char* what, const base::Error& err, size_t calls_before) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(err) << err.Message();
    const Lines all = runner_.CallLines();
    const Lines calls(all.begin() + static_cast<std::ptrdiff_t>(calls_before), all.end());
    // No command at all may name intl: not a package lookup, not an install and above all not a
    // phpdismod, which would take the module from every pool of the version.
    for (const auto& line : calls) EXPECT_EQ(line.find("intl"), std::string::npos) << line;
    EXPECT_EQ(std::ranges::count(calls, "phpdismod -v 8.3 -s fpm redis"), 1)
        << "a module of the account's own is still switched off for FPM";
    const std::string pool = *base::ReadFile(Pool("8.3"));
    EXPECT_EQ(pool.find("intl.so"), std::string::npos) << pool;
    EXPECT_NE(pool.find("php_admin_value[extension] = redis.so\n"), std::string::npos) << pool;
    EXPECT_EQ(base::ReadFile(other).value_or(""), "[u20002]\nuser = bob\n");
    EXPECT_TRUE(base::ReadFile(php + "/fpm/conf.d/20-intl.ini")) << "every pool still loads intl";
  };
  size_t before = runner_.CallLines().size();
  auto set = web_.SetPHPExtensions(
      ctx_, {.UID = kUID, .Username = "alice", .PHPVersion = "8.3", .Extensions = chosen});
  // A successful answer is turned into an empty error, which counts as false. Since the lambda
  // cannot stop the test, the answer is looked into only if there is one.
  check("set", set ? base::Error() : set.error(), before);
  if (set) {
    EXPECT_EQ(set->Loaded, (Lines{"redis.so"}));
  }
  before = runner_.CallLines().size();
  // One warm worker makes the pool dynamic where it was ondemand, so this request really writes
  // the file again and the choice of extensions is applied by a second path.
  auto retuned = web_.RetuneFPMPools(
      ctx_, {.UID = kUID, .Username = "alice", .FPMWarmWorkers = 1, .Extensions = chosen});
  check("retune", retuned ? base::Error() : retuned.error(), before);
}

// The fake's plain success for dpkg -s counts as installed, so InstallPHP stops after that one
// lookup.
TEST_F(WebTest, InstallPHPAndWebStatus) {
  auto installed = web_.InstallPHP(ctx_, {.Version = "8.2"});
  ASSERT_TRUE(installed);
  EXPECT_TRUE(installed->AlreadyInstalled);
  EXPECT_EQ(runner_.CallLines(), (Lines{"dpkg -s php8.2-fpm"}));
  EXPECT_EQ(web_.InstallPHP(ctx_, {.Version = "5.6"}).error().Message(),
            "install_php: phpfpm: unsupported PHP version \"5.6\" (supported: 8.1, 8.2, 8.3, 8.4)");

  PlantPool("8.3");
  servers_.On("nginx -t", {.Err = "bad", .ExitCode = 1});
  auto status = web_.WebStatus(ctx_, {.UID = kUID, .PHPVersion = "8.3"});
  ASSERT_TRUE(status);
  // A server is reported active by its configuration test here: nginx's fails and Apache's gets
  // the fake's default success. The pool planted for 8.3 accounts for phpfpm_active.
  EXPECT_EQ(*base::json::Marshal(*status),
            R"({"nginx_active":false,"apache_active":true,"phpfpm_active":true,)"
            R"("php_versions":["8.1","8.2","8.3","8.4"],"php_default":"8.4"})");
  // The installed versions are read once, not on every status.
  const size_t calls = runner_.CallLines().size();
  // From here on the package database would report 8.2 alone. The next status still lists four
  // versions, so it gives what was read before.
  runner_.On("dpkg -s php8.2-fpm", {});
  runner_.On("dpkg -s", {.ExitCode = 1});
  // Without a uid there is no pool to ask about, and phpfpm_active is left out of the answer
  // instead of being false. The request adds no PHP command.
  status = web_.WebStatus(ctx_, {.UID = 0, .PHPVersion = "8.3"});
  EXPECT_EQ(*base::json::Marshal(*status),
            R"({"nginx_active":false,"apache_active":true,"php_versions":["8.1","8.2","8.3","8.4"],)"
            R"("php_default":"8.4"})");
  EXPECT_EQ(runner_.CallLines().size(), calls);
}

// Rewrites the pools an account has and makes none for other versions: with 8.1 and 8.4 planted,
// the answer names those two.
TEST_F(WebTest, RetuneFPMPoolsRendersEveryExistingPool) {
  auto none =
      web_.RetuneFPMPools(ctx_, {.UID = kUID, .Username = "alice", .FPMWarmWorkers = 1, .Extensions = {}});
  ASSERT_TRUE(none);
  // An empty list of versions is written as null, not as an empty array, and a reader of the
  // answer has to accept that.
  EXPECT_EQ(*base::json::Marshal(*none), R"({"versions":null})");
  EXPECT_TRUE(runner_.Calls().empty()) << "nothing written for an account without pools";

  PlantPool("8.1");
  PlantPool("8.4");
  auto resp = web_.RetuneFPMPools(
      ctx_, {.UID = kUID, .Username = "alice", .FPMWarmWorkers = 1, .Extensions = {"apcu"}});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Versions, (Lines{"8.1", "8.4"}));
  for (const char* v : {"8.1", "8.4"}) {
    const std::string pool = *base::ReadFile(Pool(v));
    EXPECT_NE(pool.find("pm = dynamic\n"), std::string::npos) << v;
    EXPECT_NE(pool.find("php_admin_value[extension] = apcu.so\n"), std::string::npos) << v;
  }

  // Versions are worked through in ascending order, so 8.1 is already written with 2 workers when
  // 8.4 fails its test. Nothing undoes it; the message names the version at which the request
  // stopped.
  runner_.On("php-fpm8.4 -t", {.Err = "ERROR: bad", .ExitCode = 78});
  auto failed =
      web_.RetuneFPMPools(ctx_, {.UID = kUID, .Username = "alice", .FPMWarmWorkers = 2, .Extensions = {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().Message().rfind("retune_fpm_pools: apply php8.4: phpfpm: test failed after writing ", 0),
      0U)
      << failed.error().Message();
  EXPECT_NE(base::ReadFile(Pool("8.1"))->find("pm.start_servers = 2\n"), std::string::npos)
      << "versions applied before the failure stay applied";
  EXPECT_EQ(web_.RetuneFPMPools(ctx_, {.UID = kUID, .Username = "", .FPMWarmWorkers = 0, .Extensions = {}})
                .error()
                .Message(),
            "retune_fpm_pools: uid and username are required");
}

// EarlierForm is a text with the lines that begin with one of drop taken out and each
// (from, to) line of swap replaced: a file as an earlier agent wrote it.
std::string EarlierForm(const std::string& text, const Lines& drop,
                        const std::vector<std::pair<std::string, std::string>>& swap) {
  // Goes through the text line by line and ends every line it keeps with a newline, so a text
  // without a final one gains it.
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    // For a last line without a newline nl is npos, and the length nl - at is then larger than
    // what is left, so substr takes the rest. at is then set to the end, which stops the loop.
    std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    // drop goes by how a line begins, so the value behind a setting does not matter; swap below
    // needs the whole line to match.
    if (std::ranges::any_of(drop, [&](const std::string& d) { return line.starts_with(d); })) continue;
    for (const auto& [from, to] : swap) {
      // The pairs are tried one after the other on the same line, so a replacement that equals a
      // later pair's from would be replaced again. None of the pairs in use does.
      if (line == from) line = to;
    }
    out += line + "\n";
  }
  return out;
}

// A host whose vhost and pool an earlier agent wrote, the vhost served as Apache's own user and
// the pool open to it: the start brings both to the current form, the vhost first. While
// Apache refuses the vhost's new form, its pool stays as it was (the vhost could not open the
// new one); a vhost written that Apache has yet to read takes its pool along. Once nothing of
// an earlier form is left, a start writes, tests and reloads nothing.
TEST_F(WebTest, StartBringsVhostsAndPoolsOfAnEarlierFormToTheCurrentOne) {
  // The current forms come from the handler itself, and the earlier ones are derived from them, so
  // the test follows when the rendered text changes elsewhere.
  ASSERT_TRUE(web_.CreateDomainConfig(ctx_, Create()));
  const std::string vhost = *Backend("example.com");
  const std::string pool = *base::ReadFile(Pool("8.3"));
  const std::string old_vhost = EarlierForm(vhost, {"    AssignUserID ", "    VestrionTenant "}, {});
  const std::string old_pool =
      EarlierForm(pool, {"php_admin_value[sys_temp_dir]", "php_admin_value[upload_tmp_dir]"},
                  {{"listen.owner = alice", "listen.owner = www-data"},
                   {"listen.group = alice", "listen.group = www-data"},
                   {"listen.mode = 0600", "listen.mode = 0660"}});
  // Should the renderer reword the lines that are taken out or swapped, EarlierForm would change
  // nothing and the test would prove nothing. These two checks make that visible.
  ASSERT_NE(old_vhost, vhost);
  ASSERT_NE(old_pool, pool);
  ASSERT_TRUE(base::WriteFileAtomic(apache_.VhostPath("example.com"), old_vhost));
  ASSERT_TRUE(base::WriteFileAtomic(Pool("8.3"), old_pool));
  // The account's PHP directories go as well, so that their presence later shows that the upgrade
  // makes them and not merely the pool that names them.
  std::filesystem::remove_all(Home() + "/.php");
  const size_t servers_before = servers_.CallLines().size();
  const size_t php_before = runner_.CallLines().size();
  // Gives the calls recorded from index before on. The indexes are kept from before the first
  // start, so the lists below grow over the first two starts.
  const auto since = [](const testutil::FakeRunner& r, size_t before) {
    const Lines all = r.CallLines();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };

  // The refusal is queued once: the first start meets it, the second does not. After the failed
  // test the earlier vhost is back in place and Apache is not reloaded.
  servers_.Once("apachectl configtest", {.Err = "AH00526: Invalid command 'AssignUserID'\n", .ExitCode = 1});
  web_.UpgradeEarlierForms(ctx_);
  EXPECT_EQ(*Backend("example.com"), old_vhost);
  EXPECT_EQ(*base::ReadFile(Pool("8.3")), old_pool) << "kept for the vhost of the earlier form";
  EXPECT_EQ(since(servers_, servers_before), Lines{"apachectl configtest"});
  EXPECT_EQ(since(runner_, php_before), Lines{}) << "the pool's master was neither tested nor reloaded";

  // Apache's reload fails (it does not run yet): the vhost is written, and its pool follows.
  servers_.Once("apachectl graceful", {.Err = "no pid\n", .ExitCode = 1});
  // A failed reload does not take the vhost back, as its test has passed. The pool may therefore
  // change too: Apache will find both in the new form when it next reads its files.
  web_.UpgradeEarlierForms(ctx_);
  EXPECT_EQ(*Backend("example.com"), vhost);
  EXPECT_EQ(*base::ReadFile(Pool("8.3")), pool);
  for (const char* dir : {"/.php/tmp", "/.php/uploads", "/.php/sessions"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((Home() + dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_uid, kUID) << dir;
    EXPECT_EQ(st.st_mode & 07777, phpfpm::kPHPDirsMode) << dir;
  }
  // The first configtest is the refused start's, the second and the graceful are this start's.
  EXPECT_EQ(since(servers_, servers_before),
            (Lines{"apachectl configtest", "apachectl configtest", "apachectl graceful"}));
  // The accounts' master: one test of its whole configuration, and its start (the fake's master
  // does not run).
  const std::string master = phpfpm::MasterUnitName("8.3");
  // No package lookup and no daemon-reload this time: the version is in use and its unit is
  // written, so just the pool's text has to be tested and brought into service.
  EXPECT_EQ(since(runner_, php_before),
            (Lines{"php-fpm8.3 -t --fpm-config " + fpm_.MasterConfigPath("8.3"),
                   "systemctl is-active " + master, "systemctl enable --now " + master}));

  const size_t servers_after = servers_.CallLines().size();
  const size_t php_after = runner_.CallLines().size();
  // The failed reload is not tried again either: with both files in the current form, a start has
  // nothing to do.
  web_.UpgradeEarlierForms(ctx_);
  EXPECT_EQ(since(servers_, servers_after), Lines{});
  EXPECT_EQ(since(runner_, php_after), Lines{});
}

// Former replaces every naming of Apache's address in text by its former one.
std::string Former(std::string text) {
  // After each replacement the search goes on behind the inserted address, by that address's own
  // length. The two may differ in length, and the new text must not be searched again.
  for (size_t at = text.find(apache::kListen); at != std::string::npos;
       at = text.find(apache::kListen, at + apache::kFormerListen.size()))
    text.replace(at, apache::kListen.size(), apache::kFormerListen);
  return text;
}

// An agent upgraded before the host's web set-up ran again finds Apache, its vhosts and nginx's
// ways to it on the former port. Its start moves them all, or, when a server's test fails,
// none: Apache keeps listening where the vhosts and nginx look for it.
TEST_F(WebTest, StartMovesApacheOffItsFormerPortWithNginxOrNotAtAll) {
  ASSERT_TRUE(web_.CreateDomainConfig(ctx_, Create()));
  const std::string parked = dir_.Join("apache/parked.test.conf");
  // Each file that names Apache's address, with its current text. The two host files are written
  // by the test in a short form, and parked.test is a suspended site of another account that has a
  // vhost in Apache but none in nginx.
  const std::map<std::string, std::string> current = {
      {apache_.PortsFile(), "Listen 127.0.0.1:880\n"},
      {apache_.HostConfFile(), "<VirtualHost 127.0.0.1:880>\n    ServerName unclaimed.vestrion.invalid\n"},
      {apache_.VhostPath("example.com"), *Backend("example.com")},
      {parked, SuspendedOf("parked.test", "bob")},
      {nginx_.VhostPath("example.com"), *Front("example.com")},
  };
  // Makes sure that every text does name the address; otherwise the former and the current text
  // would be the same and the comparison below would say nothing.
  for (const auto& [path, text] : current) ASSERT_NE(Former(text), text) << path;
  // An administrator's own file on the port is not the agent's to move.
  const std::string own = dir_.Join("nginx/own.conf");
  const std::string own_text = "upstream own {\n    server 127.0.0.1:8080;\n}\n";

  struct Case {
    std::string Name;
    std::string Fails;  // the command whose failure the move meets; empty: none
    bool Moved;
    Lines Calls;
  };
  // The order matters for the check after the loop, which needs the files moved: the case that
  // moves them has to be the last. When nginx refuses, Apache's test has already passed, yet its
  // files go back too, and neither server is reloaded.
  const std::vector<Case> cases = {
      {"Apache's test fails", "apachectl configtest", false, {"apachectl configtest"}},
      {"nginx's test fails", "nginx -t", false, {"apachectl configtest", "nginx -t"}},
      // Running asks each server's test where there is no pid file; nginx reloads first.
      {"both pass",
       "",
       true,
       {"apachectl configtest", "nginx -t", "nginx -t", "nginx -s reload", "apachectl configtest",
        "apachectl graceful"}},
  };
  for (const Case& c : cases) {
    // Puts all files back on the former address, so that every case starts from the same host.
    for (const auto& [path, text] : current) ASSERT_TRUE(base::WriteFileAtomic(path, Former(text)));
    ASSERT_TRUE(base::WriteFileAtomic(own, own_text));
    if (!c.Fails.empty()) servers_.Once(c.Fails, {.Err = "test failed\n", .ExitCode = 1});
    const size_t before = servers_.CallLines().size();

    web_.UpgradeEarlierForms(ctx_);
    for (const auto& [path, text] : current) {
      // All or nothing is checked file by file: one file on the other address than the rest would
      // fail here.
      EXPECT_EQ(*FileText(path), c.Moved ? text : Former(text)) << c.Name << ": " << path;
    }
    EXPECT_EQ(*FileText(own), own_text) << c.Name;
    const Lines all = servers_.CallLines();
    EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.Calls) << c.Name;
  }
  // Once moved, a start finds nothing to move.
  const size_t before = servers_.CallLines().size();
  // Here no file is put back before the start, so it meets what the last case left. It runs no
  // command, not even a test.
  web_.UpgradeEarlierForms(ctx_);
  EXPECT_EQ(servers_.CallLines().size(), before);
}

TEST_F(WebTest, RegistersTheMethodsWithTheirParamErrors) {
  Dispatcher d(std::nullopt);
  web_.Register(d);
  EXPECT_EQ(d.Methods(), (Lines{"CreateDomainConfig", "InstallPHP", "ListPHPModules", "PurgePageCache",
                                "RemoveAccountPools", "RemoveDomainConfig", "RetuneFPMPools",
                                "SetObjectCache", "SetPHPExtensions", "SetPHPVersion", "SetWebSuspended",
                                "WebStatus", "WritePanelAutohost", "WriteSitePages", "WriteWPCachePlugin"}));
  // The second value is the prefix the method's errors carry. It lets the panel's log show which
  // call failed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CreateDomainConfig", "create_domain_config"},  {"SetWebSuspended", "set_web_suspended"},
      {"WritePanelAutohost", "write_panel_autohost"},  {"WriteSitePages", "write_site_pages"},
      {"PurgePageCache", "purge_page_cache"},          {"SetObjectCache", "set_object_cache"},
      {"WriteWPCachePlugin", "write_wp_cache_plugin"}, {"RemoveAccountPools", "remove_account_pools"},
  };
  for (const auto& [method, prefix] : cases) {
    // The parameter is valid JSON but a string where an object is needed, so the request fails
    // while it is decoded and the handler's own checks are not reached.
    const rpc::Response resp =
        d.Dispatch(ctx_, rpc::Request{.ID = 1, .Method = method, .Params = {R"("x")"}});
    ASSERT_TRUE(resp.Error) << method;
    EXPECT_EQ(resp.Error->Message.rfind(prefix + ": bad params: ", 0), 0U) << resp.Error->Message;
  }
}

TEST_F(WebTest, SetWebSuspendedSuspendsEveryDomainItCanAndRemovesThePools) {
  PlantPool("8.1");
  PlantPool("8.3");
  // Cached pages of the suspended domains go; another site's stay.
  const std::string cache = dir_.Join("pagecache");
  const auto plant = [&cache](const std::string& key) {
    const std::string path = nginx::CachePath(cache, key);
    EXPECT_TRUE(base::MkdirAll(fs::path(path).parent_path().string(), 0700));
    EXPECT_TRUE(base::WriteFileAtomic(path, "\x05\nKEY: " + key + "\n\r\nbody"));
    return path;
  };
  const std::vector<std::string> gone = {plant("http://a.example/"), plant("https://b.example/shop?p=2")};
  const std::string kept = plant("https://other.example/");
  // The domains go as one batch: its test fails, the test without them passes, with
  // a.example alone it fails again, with b.example it passes (one-shot replies are used
  // last queued first).
  servers_.Once("apachectl configtest", {.Err = "bad", .ExitCode = 1});  // a.example's
  servers_.Once("apachectl configtest", {});
  servers_.Once("apachectl configtest", {.Err = "bad", .ExitCode = 1});  // the batch's
  // The domain without a name is passed over: four configtests are the batch, the state without
  // it, a.example and b.example. The first three take the queued replies and the last gets the
  // fake's default success. One refused domain does not fail the request.
  auto resp = web_.SetWebSuspended(ctx_, {.UID = kUID,
                                          .Suspended = true,
                                          .Username = "alice",
                                          .Domains = {{.Name = "a.example", .DocumentRoot = "/x"},
                                                      {.Name = "", .DocumentRoot = "/y"},
                                                      {.Name = "b.example", .DocumentRoot = "/z"}}});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(Count("apachectl configtest"), 4) << "both domains tried";
  EXPECT_EQ(Count("apachectl graceful"), 1) << "one reload for the batch";
  // a.example had no vhost before, so taking its refused one back leaves no file.
  EXPECT_EQ(Backend("a.example"), std::nullopt);
  EXPECT_EQ(Backend("b.example"), SuspendedOf("b.example", "alice"));
  EXPECT_FALSE(fs::exists(Pool("8.1")));
  EXPECT_FALSE(fs::exists(Pool("8.3")));
  EXPECT_EQ(Count("nginx -t"), 0) << "the front vhosts keep forwarding to Apache";
  // The pages of a.example go as well, although Apache refused its vhost: a suspended site must
  // not live on in the cache.
  for (const std::string& path : gone) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(kept));

  // Again, for an account that has no pools left.
  EXPECT_TRUE(
      web_.SetWebSuspended(ctx_, {.UID = kUID, .Suspended = true, .Username = "alice", .Domains = {}}));
}

// The uid is asked for in both directions. With a uid and Suspended false the request succeeds and
// does nothing; the sites come back when their configuration is created again.
TEST_F(WebTest, SetWebSuspendedWithoutSuspensionOrUIDChangesNothing) {
  PlantPool("8.3");
  struct Case {
    uint32_t UID;
    bool Suspended;
    std::string WantErr;
  };
  const std::vector<Case> cases = {
      {0, false, "set_web_suspended: uid is required"},
      {0, true, "set_web_suspended: uid is required"},
      {kUID, false, ""},
  };
  for (const auto& c : cases) {
    auto resp = web_.SetWebSuspended(
        ctx_,
        {.UID = c.UID, .Suspended = c.Suspended, .Username = "alice", .Domains = {{.Name = "a.example"}}});
    EXPECT_EQ(resp ? "" : resp.error().Message(), c.WantErr);
  }
  EXPECT_TRUE(servers_.Calls().empty());
  EXPECT_FALSE(fs::exists(dir_.Join("apache")));
  EXPECT_TRUE(fs::exists(Pool("8.3")));
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(WebTest, WritePanelAutohost) {
  struct Case {
    std::string Name;
    rpc::WritePanelAutohostReq Req;
    std::string WantErr;
  };
  // Where WantErr is empty the reason comes from the check of the name, and the loop compares just
  // the handler's prefix.
  const std::vector<Case> bad = {
      {"no host name", {.Hostname = ""}, "write_panel_autohost: hostname is required"},
      {"capital letter", {.Hostname = "Panel.example.com"}, ""},
      {"path", {.Hostname = "../etc/passwd"}, ""},
      {"tls without key",
       {.Hostname = "panel.example.com", .HasSSL = true, .SSLCertPath = "/c.pem"},
       "write_panel_autohost: ssl_cert_path and ssl_key_path required when has_ssl=true"},
  };
  for (const auto& c : bad) {
    auto resp = web_.WritePanelAutohost(ctx_, c.Req);
    ASSERT_FALSE(resp) << c.Name;
    if (!c.WantErr.empty()) {
      EXPECT_EQ(resp.error().Message(), c.WantErr) << c.Name;
    }
    EXPECT_TRUE(resp.error().Message().starts_with("write_panel_autohost: ")) << resp.error().Message();
  }
  // None of the refused requests got as far as making nginx's directory.
  EXPECT_FALSE(fs::exists(dir_.Join("nginx")));

  auto plain = web_.WritePanelAutohost(ctx_, {.Hostname = "panel.example.com"});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->NginxConfig, dir_.Join("nginx/panel.example.com.conf"));
  EXPECT_EQ(
      Front("panel.example.com"),
      FrontOf({.Domain = "panel.example.com",
               .UID = 0,
               .TLS = false,
               .Backend = "127.0.0.1:880",
               .WAFDisabled = true,
               .CacheEnabled = false,
               .Includes = {"/etc/nginx/snippets/phpmyadmin*.conf", "/etc/nginx/snippets/roundcube*.conf"}}));
  auto tls = web_.WritePanelAutohost(ctx_, {.Hostname = "panel.example.com",
                                            .HasSSL = true,
                                            .SSLCertPath = "/ssl/f.pem",
                                            .SSLKeyPath = "/ssl/k.pem",
                                            .BackendAddr = "127.0.0.1:8090"});
  ASSERT_TRUE(tls) << tls.error().Message();
  EXPECT_EQ(
      Front("panel.example.com"),
      FrontOf({.Domain = "panel.example.com",
               .UID = 0,
               .CertPath = "/ssl/f.pem",
               .KeyPath = "/ssl/k.pem",
               .TLS = true,
               .Backend = "127.0.0.1:8090",
               .WAFDisabled = true,
               .CacheEnabled = false,
               .Includes = {"/etc/nginx/snippets/phpmyadmin*.conf", "/etc/nginx/snippets/roundcube*.conf"}}));

  // A request states the whole vhost: this one has no certificate, so the TLS of the call before
  // is gone again, and the mail host's name is added as an alias.
  auto mail =
      web_.WritePanelAutohost(ctx_, {.Hostname = "panel.example.com", .MailHostname = "mail.example.com"});
  ASSERT_TRUE(mail) << mail.error().Message();
  EXPECT_EQ(
      Front("panel.example.com"),
      FrontOf({.Domain = "panel.example.com",
               .Aliases = {"mail.example.com"},
               .UID = 0,
               .TLS = false,
               .Backend = "127.0.0.1:880",
               .WAFDisabled = true,
               .CacheEnabled = false,
               .Includes = {"/etc/nginx/snippets/phpmyadmin*.conf", "/etc/nginx/snippets/roundcube*.conf"}}));
  // A space and a semicolon would end the server_name line and start another directive, so the
  // mail host has to pass as a host name too.
  auto bad_mail =
      web_.WritePanelAutohost(ctx_, {.Hostname = "panel.example.com", .MailHostname = "mail host;"});
  ASSERT_FALSE(bad_mail);
  EXPECT_NE(bad_mail.error().Message().find("write_panel_autohost: mail_hostname: "), std::string::npos);

  servers_.On("nginx -t", {.Err = "bad", .ExitCode = 1});
  // The request drops the mail alias that the vhost on disk still has, so there is a change for
  // nginx to refuse and an earlier text to go back to.
  auto failed = web_.WritePanelAutohost(ctx_, {.Hostname = "panel.example.com"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().Message(),
      "write_panel_autohost: nginx: test failed after writing panel.example.com, rolled back: nginx -t: exit "
      "status 1 (bad)");
}

// The panel believes X-Real-IP only with its front key, which its vhost sends from a file no
// hosting account can read (the vhost itself, as every site file, is readable by all).
TEST_F(WebTest, PanelVhostSendsTheFrontKeyFromARootOnlyFile) {
  // 43 characters are accepted, while 31 and 129 are refused further down, so the length is
  // bounded at both ends.
  const std::string key(43, 'k');
  const std::string file = dir_.Join("panel-front.conf");
  auto written = web_.WritePanelAutohost(ctx_, {.Hostname = "panel.example.com", .FrontKey = key});
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(FileText(file), "proxy_set_header X-Vestrion-Front " + key + ";\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::optional<std::string> vhost = Front("panel.example.com");
  ASSERT_TRUE(vhost);
  EXPECT_EQ(vhost->find(key), std::string::npos) << "the key stays out of the vhost";
  // Inside the proxy location: a server-level header would not reach a location with its own.
  const size_t location = vhost->find("    location / {");
  const size_t include = vhost->find("        include " + file + ";");
  ASSERT_NE(include, std::string::npos) << *vhost;
  // Position stands in for nesting here: the include has to come after the location's opening line
  // and before the first closing brace that follows.
  EXPECT_GT(include, location);
  EXPECT_LT(include, vhost->find("    }", location));

  // The same key again changes nothing; a new one behind the same vhost is tested and loaded.
  const int64_t reloads = Count("nginx -s reload");
  ASSERT_TRUE(web_.WritePanelAutohost(ctx_, {.Hostname = "panel.example.com", .FrontKey = key}));
  EXPECT_EQ(Count("nginx -s reload"), reloads);
  const std::string next(43, 'n');
  // The vhost names the file and not the key, so its text is the same as before. The reload
  // therefore has to come from the change in the key file.
  ASSERT_TRUE(web_.WritePanelAutohost(ctx_, {.Hostname = "panel.example.com", .FrontKey = next}));
  EXPECT_EQ(FileText(file), "proxy_set_header X-Vestrion-Front " + next + ";\n");
  EXPECT_EQ(Count("nginx -s reload"), reloads + 1);

  // A key that could carry nginx syntax is refused before anything is written.
  for (const std::string& bad : {std::string(31, 'k'), std::string(129, 'k'), std::string(40, 'k') + "\";x",
                                 std::string(40, 'k') + " ;\n"}) {
    // The four keys are one too short, one too long and two of good length with a quote,
    // semicolon, space or newline, which could end the directive the key is written into.
    auto refused = web_.WritePanelAutohost(ctx_, {.Hostname = "panel.example.com", .FrontKey = bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().Message().find("front_key"), std::string::npos);
  }
  // The last accepted key is still in place, so a refused request does not cut the panel off from
  // its vhost.
  EXPECT_EQ(FileText(file), "proxy_set_header X-Vestrion-Front " + next + ";\n");
}

// The directory does not exist at first, and the start makes it with both built-in pages. A page
// that is already there is left alone, which is what lets an administrator's text last.
TEST_F(WebTest, SitePagesAreWrittenAtStartOnlyWhenMissing) {
  const std::string dir = dir_.Join("fresh-pages");
  Handlers fresh{Deps{.Logger = base::Logger::Discard(),
                      .Nginx = nginx_,
                      .Apache = apache_,
                      .Phpfpm = fpm_,
                      .Phpext = ext_,
                      .Redis = redis_,
                      .Locations = {.HomeRoot = dir_.Join("home"), .SitePagesDir = dir}}};
  fresh.EnsureDefaultSitePages();
  EXPECT_EQ(*base::ReadFile(dir + "/suspended.html"), sitepages::kBuiltInSuspendedPage);
  EXPECT_EQ(*base::ReadFile(dir + "/default_index.html"), sitepages::kBuiltInDefaultIndexPage);

  // The administrator's page, set through the panel, survives the next start.
  auto resp = fresh.WriteSitePages(ctx_, {.SuspendedHTML = "<p>gone fishing</p>", .DefaultIndexHTML = ""});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*resp, (rpc::WriteSitePagesResp{.SuspendedPath = dir + "/suspended.html",
                                            .DefaultIndexPath = dir + "/default_index.html"}));
  fresh.EnsureDefaultSitePages();
  EXPECT_EQ(*base::ReadFile(dir + "/suspended.html"), "<p>gone fishing</p>");
  EXPECT_EQ(*base::ReadFile(dir + "/default_index.html"), sitepages::kBuiltInDefaultIndexPage);

  struct stat st {};
  ASSERT_EQ(::stat((dir + "/suspended.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  EXPECT_NE(sitepages::kBuiltInSuspendedPage.find("This site is temporarily unavailable"),
            std::string_view::npos);
  EXPECT_NE(sitepages::kBuiltInDefaultIndexPage.find("Your website is live"), std::string_view::npos);
}

// With both texts empty the answer still gives the paths where the pages would be, though no file
// stands there.
TEST_F(WebTest, WriteSitePagesWithNothingMakesTheDirectoryOnly) {
  const std::string dir = dir_.Join("empty-pages");
  Handlers h{Deps{.Logger = base::Logger::Discard(),
                  .Nginx = nginx_,
                  .Apache = apache_,
                  .Phpfpm = fpm_,
                  .Phpext = ext_,
                  .Redis = redis_,
                  .Locations = {.HomeRoot = dir_.Join("home"), .SitePagesDir = dir}}};
  auto resp = h.WriteSitePages(ctx_, {});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->SuspendedPath, dir + "/suspended.html");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(WebTest, PurgePageCacheByPathsOrAll) {
  const std::string cache = dir_.Join("pagecache");
  // Returns nothing, so that ASSERT can be used in it.
  auto plant = [&cache](const std::string& key) {
    const std::string path = nginx::CachePath(cache, key);
    ASSERT_TRUE(base::MkdirAll(fs::path(path).parent_path().string(), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(path, "\x05\nKEY: " + key + "\n\r\nbody"));
  };
  EXPECT_EQ(web_.PurgePageCache(ctx_, {.Domain = "", .Paths = {"/"}, .All = false}).error().Message(),
            "purge_page_cache: domain is required");
  plant("http://example.com/");
  plant("https://example.com/");
  plant("https://example.com/a?b=1");
  plant("https://other.example/");
  // The empty path counts as the site's root, whose page is cached once under http and once under
  // https, so 2 entries go. /missing has no entry and adds nothing to the count.
  auto by_path =
      web_.PurgePageCache(ctx_, {.Domain = "example.com", .Paths = {"", "/missing"}, .All = false});
  ASSERT_TRUE(by_path) << by_path.error().Message();
  EXPECT_EQ(by_path->Purged, 2);
  // With all set the paths are ignored.
  auto all = web_.PurgePageCache(ctx_, {.Domain = "example.com", .Paths = {"/nothing"}, .All = true});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->Purged, 1);
  EXPECT_TRUE(fs::exists(nginx::CachePath(cache, "https://other.example/")));
}

TEST_F(WebTest, SetObjectCacheTurnsTheAccountsRedisOnAndOff) {
  // Switching off needs the uid as much as switching on does, since the uid names the unit and the
  // configuration file.
  for (const bool enabled : {true, false}) {
    auto resp =
        web_.SetObjectCache(ctx_, {.UID = 0, .Username = "alice", .Enabled = enabled, .MaxMemoryBytes = 0});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), "set_object_cache: uid is required");
  }
  EXPECT_TRUE(runner_.Calls().empty()) << "nothing installed or started for uid 0";

  // A limit of 0 asks for the default, which is 67108864 bytes, that is 64 times 1024 times 1024
  // or 64 MiB.
  auto on =
      web_.SetObjectCache(ctx_, {.UID = kUID, .Username = "alice", .Enabled = true, .MaxMemoryBytes = 0});
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(on->SocketPath, "/run/vestrion/redis/u20001/redis.sock");
  EXPECT_NE(base::ReadFile(dir_.Join("redis/u20001.conf"))->find("maxmemory 67108864\n"), std::string::npos);

  // Switching off removes the configuration and answers with an empty path, so a caller cannot go
  // on using a socket that nobody serves.
  auto off =
      web_.SetObjectCache(ctx_, {.UID = kUID, .Username = "alice", .Enabled = false, .MaxMemoryBytes = 0});
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->SocketPath, "");
  EXPECT_FALSE(fs::exists(dir_.Join("redis/u20001.conf")));
  // enable --now leaves a unit that already runs as it is, so the restart is what makes it read a
  // changed configuration.
  EXPECT_EQ(runner_.CallLines(), (Lines{"systemctl enable --now vestrion-redis@20001.service",
                                        "systemctl restart vestrion-redis@20001.service",
                                        "systemctl stop vestrion-redis@20001.service",
                                        "systemctl disable vestrion-redis@20001.service"}));

  runner_.On("systemctl restart", {.Err = "Job failed.", .ExitCode = 1});
  auto failed =
      web_.SetObjectCache(ctx_, {.UID = kUID, .Username = "alice", .Enabled = true, .MaxMemoryBytes = 0});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "set_object_cache: redis: restart vestrion-redis@20001.service: exit status 1 (Job failed.)");
}

// Follows the plugin through its life: written into a new site, written again over files that
// belong to root, removed, and removed where it never was.
TEST_F(WebTest, WriteWPCachePluginWritesTheAccountsFileInsideItsSite) {
  const std::string root = Home() + "/public_html";
  ASSERT_TRUE(base::MkdirAll(root, 0755));
  // The directory was made by root, so it is handed over to stand for a site that the account
  // owns.
  ASSERT_EQ(::chown(root.c_str(), kUID, kUID), 0);
  const rpc::WriteWPCachePluginReq req{.UID = kUID,
                                       .DocumentRoot = root,
                                       .PanelURL = "https://panel.example",
                                       .Token = "s3cret",
                                       .Remove = false};
  auto resp = web_.WriteWPCachePlugin(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  const std::string path = root + "/wp-content/mu-plugins/vestrion-cache.php";
  EXPECT_EQ(resp->Path, path);
  EXPECT_EQ(*base::ReadFile(path), RenderWPCachePlugin("https://panel.example", "s3cret"));
  struct Want {
    std::string Path;
    mode_t Mode;
  };
  // The token is for the account's PHP alone.
  for (const Want& w :
       {Want{path, 0640}, Want{root + "/wp-content/mu-plugins", 0755}, Want{root + "/wp-content", 0755}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(w.Path.c_str(), &st), 0) << w.Path;
    EXPECT_EQ(st.st_uid, kUID) << w.Path;
    EXPECT_EQ(st.st_gid, kUID) << w.Path;
    // The write bits of group and others are masked on both sides, so the result does not depend
    // on the umask of the test run: 0775 and 0755 both pass for a directory.
    EXPECT_EQ(st.st_mode & 07777 & ~0022U, w.Mode & ~0022U) << w.Path;
  }
  // The file is compared in full, without the mask: 0640, so others cannot read the token in it.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Directories and a file that root left there become the account's and are replaced.
  ASSERT_EQ(::chown((root + "/wp-content").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((root + "/wp-content/mu-plugins").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  // A new token replaces the file whole.
  auto again = web_.WriteWPCachePlugin(
      ctx_, {.UID = kUID, .DocumentRoot = root, .PanelURL = "https://p2", .Token = "t2", .Remove = false});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*base::ReadFile(path), RenderWPCachePlugin("https://p2", "t2"));
  for (const std::string& p : {path, root + "/wp-content/mu-plugins", root + "/wp-content"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUID) << p;
  }

  // A removal needs neither token nor address, which a write does.
  auto removed = web_.WriteWPCachePlugin(
      ctx_, {.UID = kUID, .DocumentRoot = root, .PanelURL = "", .Token = "", .Remove = true});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(root + "/wp-content/mu-plugins")) << "the directories stay";
  // Removing again, and from a site that never had the plugin.
  EXPECT_TRUE(web_.WriteWPCachePlugin(
      ctx_, {.UID = kUID, .DocumentRoot = root, .PanelURL = "", .Token = "", .Remove = true}));
  ASSERT_TRUE(base::MkdirAll(Home() + "/bare", 0755));
  // The answer gives the path the plugin would have, and the missing directories are no error.
  auto bare = web_.WriteWPCachePlugin(
      ctx_, {.UID = kUID, .DocumentRoot = Home() + "/bare", .PanelURL = "", .Token = "", .Remove = true});
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->Path, Home() + "/bare/wp-content/mu-plugins/vestrion-cache.php");
}

// The default page and the cache plugin are the agent's own text: the file-write watcher hears
// of them, by path and content, and passes over exactly those files.
TEST_F(WebTest, TemplateWritesIntoHomesAreNotedForTheWatcher) {
  // Declared before the handlers, which keep its address, and so destroyed after them.
  ownwrites::Registry own;
  Handlers noted{Deps{.Logger = base::Logger::Discard(),
                      .Nginx = nginx_,
                      .Apache = apache_,
                      .Phpfpm = fpm_,
                      .Phpext = ext_,
                      .Redis = redis_,
                      .Locations = {.HomeRoot = dir_.Join("home"),
                                    .SitePagesDir = dir_.Join("site-pages"),
                                    .PageCacheDir = dir_.Join("pagecache"),
                                    .CertRoot = dir_.Join("ssl"),
                                    .PanelFrontKeyFile = dir_.Join("panel-front.conf")},
                      .OwnWrites = &own}};
  ASSERT_TRUE(noted.CreateDomainConfig(ctx_, Create()));
  const std::string root = Home() + "/public_html/example.com";
  ASSERT_TRUE(noted.WriteWPCachePlugin(
      ctx_, {.UID = kUID, .DocumentRoot = root, .PanelURL = "https://p", .Token = "t", .Remove = false}));
  for (const std::string& path : {root + "/index.html", root + "/wp-content/mu-plugins/vestrion-cache.php"}) {
    // The file is opened because a claim goes by its content as well as by its path.
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << path;
    EXPECT_TRUE(own.Claim(path, fd.get())) << path;
  }
  // Both notes were taken by their claims. An empty registry also shows that no other file was
  // noted along the way.
  EXPECT_EQ(own.Size(), 0U);
}

// Covers links and roots outside the home for writing, and the link for removing too, as the
// handler acts with root's rights in a tree whose entries the account can replace at will.
TEST_F(WebTest, WriteWPCachePluginNeverWritesThroughALinkOrOutsideTheHome) {
  const std::string outside = dir_.Join("outside");
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  const std::string root = Home() + "/site";
  ASSERT_TRUE(base::MkdirAll(root + "/wp-content", 0755));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/wp-content/mu-plugins").c_str()), 0);
  const std::string victim = outside + "/vestrion-cache.php";
  // The file bears the plugin's own name, so a write or a removal that followed the link would hit
  // exactly this one.
  ASSERT_TRUE(base::WriteFileAtomic(victim, "root's file"));

  struct Case {
    std::string Name;
    rpc::WriteWPCachePluginReq Req;
    std::string WantPrefix;
  };
  // The dot-dot case climbs from home/u20001 to the temporary directory and down into outside,
  // although its path begins with the account's home. The cases without a uid, token or address
  // fail on the request alone, before any directory is looked at.
  const std::vector<Case> cases = {
      {"mu-plugins is a link",
       {.UID = kUID, .DocumentRoot = root, .PanelURL = "https://p", .Token = "t", .Remove = false},
       "write_wp_cache_plugin: mkdir: "},
      {"remove through the link",
       {.UID = kUID, .DocumentRoot = root, .PanelURL = "", .Token = "", .Remove = true},
       "write_wp_cache_plugin: remove: "},
      {"root outside the home",
       {.UID = kUID, .DocumentRoot = outside, .PanelURL = "https://p", .Token = "t", .Remove = false},
       "write_wp_cache_plugin: mkdir: "},
      {"out by dot-dot",
       {.UID = kUID,
        .DocumentRoot = Home() + "/../../outside",
        .PanelURL = "https://p",
        .Token = "t",
        .Remove = false},
       "write_wp_cache_plugin: mkdir: "},
      {"no uid",
       {.UID = 0, .DocumentRoot = root, .PanelURL = "https://p", .Token = "t", .Remove = false},
       "write_wp_cache_plugin: uid and document_root are required"},
      {"no token",
       {.UID = kUID, .DocumentRoot = root, .PanelURL = "https://p", .Token = "", .Remove = false},
       "write_wp_cache_plugin: token and panel_url are required"},
      {"no panel url",
       {.UID = kUID, .DocumentRoot = root, .PanelURL = "", .Token = "t", .Remove = false},
       "write_wp_cache_plugin: token and panel_url are required"},
  };
  for (const auto& c : cases) {
    auto resp = web_.WriteWPCachePlugin(ctx_, c.Req);
    ASSERT_FALSE(resp) << c.Name;
    EXPECT_TRUE(resp.error().Message().starts_with(c.WantPrefix)) << c.Name << ": " << resp.error().Message();
  }
  EXPECT_EQ(*base::ReadFile(victim), "root's file");
  // One entry, the planted file, means that no wp-content directory was made there either.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vestrion::agent::web
