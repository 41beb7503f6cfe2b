// Tenants side by side on real servers, as root, in the web test sandbox: what one account
// leaves behind or caches never reaches another account's site or service. systemctl is the
// development stand-in, which reloads the PHP-FPM master that the suite started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agent/groups/web/apache/apache.h"
#include "agent/groups/web/nginx/nginx.h"
#include "agent/groups/web/pagecache.h"
#include "agent/groups/web/phpfpm/phpfpm.h"
#include "agent/groups/web/servers.h"
#include "agent/host/conffile/conffile.h"
#include "agent/host/fpmplace/fpmplace.h"
#include "agent/host/systemd/systemd.h"
#include "agent/testing/cgrouptest/cgrouptest.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/process.h"
#include "pkg/testutil/tenantsocket.h"

namespace vestrion::agent::web {
namespace {

namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(60);  // for what a reload brings in on its own time

// Eventually waits a while for done to hold.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Running holds while pid is a live process (not one that ended and waits to be reaped).
bool Running(pid_t pid) {
  auto stat = base::ReadFile(base::Format("/proc/%d/stat", pid));
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

std::string Body(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// A backend on the loopback address that answers every request with the host and scheme
// nginx forwarded, so a page shows whose request it was made for.
constexpr const char* kEchoBackend = R"(server {
    listen 127.0.0.1:8090;
    location / {
        default_type text/plain;
        return 200 "page of $host over $http_x_forwarded_proto\n";
    }
}
)";

// A log of the whole of Apache that names the vhost, the child that served and the path of each
// request.
constexpr const char* kChildrenConf = "/etc/apache2/conf-enabled/webtest-children.conf";
constexpr const char* kChildrenLog = "/var/log/apache2/webtest-children.log";

class TenantsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = webtest::Unavailable({"nginx", "apache2", "a2enmod", "php-fpm8.2", "curl", "openssl",
                                         "python3", "useradd", "groupadd", "userdel", "setpriv"});
        !why.empty()) {
      skip_ = why;
      return;
    }
    auto box = webtest::Sandbox::Enter();
    if (!box) {
      skip_ = box.error().Message();
      return;
    }
    sandbox_ = std::move(*box);
    broken_ = Start();
  }

  static void TearDownTestSuite() {
    services_.clear();
    sandbox_.reset();
    // The scopes, empty once the sandbox's processes are gone.
    cgroup_.reset();
  }

  // Start puts the stand-in systemctl first on the PATH, sets up and starts the servers; it
  // gives what failed, or empty.
  static std::string Start() {
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): no other threads yet
    const std::string standins = std::string(VESTRION_SOURCE_DIR) + "/dev/standins:";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other threads yet
    ::setenv("PATH", (standins + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
    // A cgroup of the suite's own, where the stand-in nests the masters' units and the agent
    // places the workers in their accounts' slices.
    cgroup_ = std::make_unique<cgrouptest::Scratch>("vestrion-tenants");
    cgroup_root_ = cgroup_->dir();
    cgroup_rel_ = cgroup_->rel();
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other threads yet
    if (!cgroup_root_.empty()) ::setenv("VESTRION_DEV_CGROUP_ROOT", cgroup_root_.c_str(), 1);
    if (auto setup = webtest::RunWebSetup(); !setup) return setup.error().Message();
    if (auto made = base::MkdirAll(sandbox_->Scratch("acme"), 0755); !made) return made.error().Message();
    if (auto w = base::WriteFileAtomic(kChildrenConf,
                                       base::Format("GlobalLog %s \"%%v %%P %%U\"\n", kChildrenLog));
        !w)
      return w.error().Message();
    for (auto start : {&webtest::StartNginx, &webtest::StartApache}) {
      auto service = start();
      if (!service) return service.error().Message();
      services_.push_back(std::move(*service));
    }
    auto fpm = webtest::StartPhpFpm("8.2");
    if (!fpm) return fpm.error().Message();
    fpm_master_ = (*fpm)->pid();
    services_.push_back(std::move(*fpm));
    return {};
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
    ASSERT_TRUE(Running(fpm_master_)) << "an earlier test ended the PHP-FPM master";
    auto placing = stack_.StartPlacement();
    ASSERT_TRUE(placing) << placing.error().Message();
  }

  // Site is an account with one domain whose PHP page tells the uid it runs as.
  struct Site {
    std::unique_ptr<webtest::Account> Account;
    std::string Domain;
    std::string Root() const { return Account->Home() + "/web/" + Domain; }
    uint32_t UID() const { return Account->uid(); }
  };

  // Plant puts a file of the account at rel below its document root, with its missing
  // directories, as the account would through SFTP.
  static base::Result<void> Plant(const Site& site, const std::string& rel, const std::string& content,
                                  mode_t mode = 0644) {
    const std::string path = site.Root() + "/" + rel;
    if (auto made = MakeDirs(site, fs::path(rel).parent_path().string()); !made) return made;
    if (auto w = base::WriteFileAtomic(path, content, {.Mode = mode}); !w) return w.error();
    if (::chown(path.c_str(), site.UID(), site.UID()) != 0) return base::PathError("chown", path, errno);
    return {};
  }

  // PlantLink puts a symbolic link of the account at rel, replacing what is there.
  static base::Result<void> PlantLink(const Site& site, const std::string& rel, const std::string& target) {
    const std::string path = site.Root() + "/" + rel;
    if (auto made = MakeDirs(site, fs::path(rel).parent_path().string()); !made) return made;
    std::error_code ec;
    fs::remove(path, ec);
    if (::symlink(target.c_str(), path.c_str()) != 0) return base::PathError("symlink", path, errno);
    if (::lchown(path.c_str(), site.UID(), site.UID()) != 0) return base::PathError("lchown", path, errno);
    return {};
  }

  static base::Result<void> MakeDirs(const Site& site, const std::string& rel) {
    std::string path = site.Root();
    for (const auto& part : fs::path(rel)) {
      if (part.empty()) continue;
      path += "/" + part.string();
      if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return base::PathError("mkdir", path, errno);
      if (::chown(path.c_str(), site.UID(), site.UID()) != 0) return base::PathError("chown", path, errno);
    }
    return {};
  }

  base::Result<Site> MakeSite(const std::string& prefix, bool cache = false) {
    auto account = webtest::Account::Make(*sandbox_);
    if (!account) return account.error();
    Site site{.Account = std::move(*account), .Domain = ""};
    const uint32_t uid = site.Account->uid();
    site.Domain = base::Format("%s-%d.test", prefix, uid);
    const std::string root = site.Account->Home() + "/web/" + site.Domain;
    auto created = stack_.handlers().CreateDomainConfig(ctx_, {.Domain = site.Domain,
                                                               .UID = uid,
                                                               .Username = site.Account->name(),
                                                               .DocumentRoot = root,
                                                               .PHPVersion = "8.2",
                                                               .WAFDisabled = true,
                                                               .CacheEnabled = cache,
                                                               .CacheTTL = cache ? 300 : 0});
    if (!created) return created.error();
    const std::string page = root + "/index.php";
    if (auto w = base::WriteFileAtomic(page, "<?php echo 'served as ', posix_getuid(), \"\\n\";\n"); !w)
      return w.error();
    if (::chown(page.c_str(), uid, uid) != 0) return base::PathError("chown", page, errno);
    return site;
  }

  // Serves holds when the site's page comes from a PHP worker running as its account.
  static bool Serves(const Site& site) {
    const std::string body = base::Format("served as %d\n", site.Account->uid());
    auto got = webtest::AwaitHttp([&](const std::string& r) { return r.ends_with(body); }, 80, site.Domain,
                                  "/index.php");
    return got && got->starts_with("HTTP/1.1 200") && got->ends_with(body);
  }

  // DeleteUser removes the account's user and group, as an account deletion that stopped
  // before its web objects were gone leaves it.
  static void DeleteUser(const webtest::Account& account) {
    base::ExecRunner runner({"LC_ALL=C"});
    auto r = runner.Run(base::Context(), {.Argv = {"userdel", "-f", account.name()}});
    ASSERT_TRUE(r && r->Success()) << (r ? r->Combined : r.error().Message());
  }

  // SiteRequest asks for domain as a site of account under its home, PHP 8.2, without the WAF.
  static rpc::CreateDomainConfigReq SiteRequest(const webtest::Account& account, const std::string& domain) {
    return {.Domain = domain,
            .UID = account.uid(),
            .Username = account.name(),
            .DocumentRoot = account.Home() + "/web/" + domain,
            .PHPVersion = "8.2",
            .WAFDisabled = true};
  }

  static inline std::unique_ptr<webtest::Sandbox> sandbox_;
  static inline std::vector<std::unique_ptr<webtest::Service>> services_;  // stopped before the sandbox
  static inline pid_t fpm_master_ = 0;
  static inline std::unique_ptr<cgrouptest::Scratch> cgroup_;
  static inline std::string cgroup_root_;  // where the stand-in puts the masters, if anywhere
  static inline std::string cgroup_rel_;   // the same within the cgroup hierarchy
  static inline std::string skip_;         // why the servers cannot run here
  static inline std::string broken_;       // what failed in starting them

  const base::Context ctx_;
  base::ExecRunner runner_{{"LC_ALL=C"}};
  std::mutex systemctl_lock_;
  systemd::Manager systemd_{runner_, systemctl_lock_};
  // The web group as the agent builds it, reaching the sandbox's servers directly, with its
  // certificates and challenge files in the sandbox.
  // Its PHP-FPM workers are placed in their accounts' slices of the suite's cgroup.
  Stack stack_{
      runner_,
      systemctl_lock_,
      base::Logger::Discard(),
      ServingHost(HostPaths{
          .Nginx = {.AcmeRoot = sandbox_ ? sandbox_->Scratch("acme") : std::string()},
          .Phpfpm = {.Place = {.Library = VESTRION_FPM_PLACE_SO,
                               .Socket = sandbox_ ? sandbox_->Scratch("fpm-place.sock") : std::string()},
                     .ReloadInterval = std::chrono::milliseconds(0),
                     .ReloadPerPool = std::chrono::milliseconds(0)},
          .Web = {.CertRoot = sandbox_ ? sandbox_->Scratch("ssl") : std::string()}}),
      nullptr,
      std::make_unique<fpmplace::CgroupPlacer>(cgroup_root_)};
};

// An account whose user is gone (its deletion stopped half-way) leaves a pool that fails
// php-fpm's test. No other account's change may then fail, and no reload may end the master:
// that would take PHP down for every site of the version.
TEST_F(TenantsTest, AGoneAccountsPoolNeverBlocksOrStopsAnotherAccountsPHP) {
  auto bystander = MakeSite("bystander");
  ASSERT_TRUE(bystander) << bystander.error().Message();
  ASSERT_TRUE(Serves(*bystander));

  struct Case {
    std::string Name;
    // Action is what happens on the host while the gone account's pool is there; other is a
    // site made before the gone account's.
    std::function<base::Result<void>(const Site& gone, const Site& other)> Action;
  };
  int64_t warm = 0;
  const std::vector<Case> cases = {
      {"another account's pool is written",
       [&](const Site&, const Site&) -> base::Result<void> {
         auto r = stack_.handlers().RetuneFPMPools(ctx_, {.UID = bystander->Account->uid(),
                                                          .Username = bystander->Account->name(),
                                                          .FPMWarmWorkers = ++warm});
         if (!r) return r.error();
         return {};
       }},
      {"another account's domain and pool are removed",
       [&](const Site&, const Site& other) -> base::Result<void> {
         auto r = stack_.handlers().RemoveDomainConfig(
             ctx_, {.Domain = other.Domain, .UID = other.Account->uid(), .PHPVersion = "8.2"});
         if (!r) return r.error();
         return {};
       }},
      {"the gone account's own domain is removed",
       [&](const Site& gone, const Site&) -> base::Result<void> {
         auto r = stack_.handlers().RemoveDomainConfig(
             ctx_, {.Domain = gone.Domain, .UID = gone.Account->uid(), .PHPVersion = ""});
         if (!r) return r.error();
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto other = MakeSite("other");
    ASSERT_TRUE(other) << other.error().Message();
    auto gone = MakeSite("gone");
    ASSERT_TRUE(gone) << gone.error().Message();
    const std::string stale_pool = stack_.Phpfpm().PoolPath(gone->Account->uid(), "8.2");
    ASSERT_TRUE(fs::exists(stale_pool));
    DeleteUser(*gone->Account);

    auto done = c.Action(*gone, *other);
    EXPECT_TRUE(done) << done.error().Message();
    EXPECT_FALSE(fs::exists(stale_pool));
    EXPECT_TRUE(Running(fpm_master_)) << services_.back()->Log();
    EXPECT_TRUE(Serves(*bystander));
  }
}

// Fetch asks nginx once for the domain's path, with no retry: what it gives is what the site
// serves at that moment.
std::string Fetch(const std::string& domain, const std::string& path) {
  auto got = webtest::HttpGet(80, domain, path);
  return got ? *got : got.error().Message();
}

// A domain's job ends when its site answers: right after the call, the first request gets the
// site's own page through nginx and Apache.
TEST_F(TenantsTest, ASiteAnswersWhenItsCreationReturns) {
  auto account = webtest::Account::Make(*sandbox_);
  ASSERT_TRUE(account) << account.error().Message();
  // The last site is served over HTTPS, its port 80 redirecting.
  const auto tls = [](int i) { return i == 2; };
  for (int i = 0; i < 3; ++i) {
    const std::string domain = base::Format("answers%d-%d.test", i, (*account)->uid());
    const std::string cert_dir = sandbox_->Scratch("ssl/" + domain);
    if (tls(i)) {
      ASSERT_TRUE(base::MkdirAll(cert_dir, 0700));
      ASSERT_TRUE(
          webtest::SelfSignedCertificate(domain, cert_dir + "/fullchain.pem", cert_dir + "/privkey.pem"));
    }
    const std::string root = (*account)->Home() + "/web/" + domain;
    ASSERT_TRUE(base::MkdirAll(root, 0755));
    ASSERT_EQ(::chown(root.c_str(), (*account)->uid(), (*account)->uid()), 0);
    ASSERT_TRUE(base::WriteFileAtomic(root + "/index.html", "site " + domain + "\n"));
    const std::string script = root + "/uid.php";
    ASSERT_TRUE(base::WriteFileAtomic(script, "<?php echo 'php as ', posix_getuid(), \"\\n\";\n"));
    ASSERT_EQ(::chown(script.c_str(), (*account)->uid(), (*account)->uid()), 0);
    rpc::CreateDomainConfigReq req = SiteRequest(**account, domain);
    req.HasSSL = tls(i);
    req.SSLCertPath = cert_dir + "/fullchain.pem";
    req.SSLKeyPath = cert_dir + "/privkey.pem";
    auto created = stack_.handlers().CreateDomainConfig(ctx_, req);
    ASSERT_TRUE(created) << created.error().Message();
    const auto fetch = [&](const std::string& path) {
      if (!tls(i)) return Fetch(domain, path);
      auto got = webtest::HttpsGet(domain, path);
      return got ? got->Response : got.error().Message();
    };
    const std::string got = fetch("/");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200") && got.ends_with("site " + domain + "\n")) << got;
    // The first domain brings the account's pool: its PHP answers as soon as the call returns.
    const std::string php = fetch("/uid.php");
    EXPECT_TRUE(php.starts_with("HTTP/1.1 200") &&
                php.ends_with(base::Format("php as %d\n", (*account)->uid())))
        << php;
  }
  // What the call waits for tells the site's own vhost from the catch-all, which answers a
  // name nginx does not serve.
  nginx::Config config = nginx::HostServer({.AcmeRoot = sandbox_->Scratch("acme")});
  config.ServeWait = std::chrono::milliseconds(300);
  nginx::Manager front(runner_, config);
  const std::string served = base::Format("answers0-%d.test", (*account)->uid());
  auto answered = front.AwaitServing(served);
  EXPECT_TRUE(answered) << answered.error().Message();
  auto unknown = front.AwaitServing("unknown.test");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "nginx: unknown.test did not answer from its vhost within 300 ms");
  // Through to Apache: the site's own backend vhost, also behind an HTTPS redirect, and not
  // Apache's catch-all behind a front of nginx alone.
  for (int i : {0, 2}) {
    const std::string name = base::Format("answers%d-%d.test", i, (*account)->uid());
    auto through = front.AwaitServing(name, apache::kProbePath);
    EXPECT_TRUE(through) << name << ": " << through.error().Message();
  }
  const std::string front_only = base::Format("frontonly-%d.test", (*account)->uid());
  ASSERT_TRUE(front.Apply(ctx_, {.Domain = front_only, .UID = (*account)->uid(), .WAFDisabled = true}));
  // nginx's own vhost first, with time to spare on a loaded host: only the backend may fail.
  config.ServeWait = std::chrono::seconds(20);
  ASSERT_TRUE(nginx::Manager(runner_, config).AwaitServing(front_only));
  auto unclaimed = front.AwaitServing(front_only, apache::kProbePath);
  ASSERT_FALSE(unclaimed);
  EXPECT_EQ(unclaimed.error().Message(),
            base::Format("nginx: %s did not answer from its backend vhost within 300 ms", front_only));
  ASSERT_TRUE(front.Remove(ctx_, front_only));
  EXPECT_TRUE(fs::is_empty(sandbox_->Scratch("acme/.well-known/acme-challenge"))) << "the probes go";
}

// Apache answers a name no site claims with its own refusal, not with the first tenant's site in
// file order: nginx may pass a new name on while Apache is still taking in the site's vhost.
TEST_F(TenantsTest, ANameNoSiteClaimsIsNotAnsweredByATenantsSite) {
  auto site = MakeSite("claimed");
  ASSERT_TRUE(site) << site.error().Message();
  ASSERT_TRUE(Serves(*site));
  auto got =
      webtest::HttpGet(webtest::kApachePort, base::Format("unclaimed-%d.test", site->UID()), "/index.php");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->starts_with("HTTP/1.1 403")) << *got;
  EXPECT_EQ(got->find("served as"), std::string::npos) << *got;
}

// What breaks nginx is put back and fails its own change only: a vhost whose check fails
// (its certificate is missing), and one that passes its own check but clashes with another
// file, which only the whole configuration shows (nginx then refuses the reload). Either way
// nginx keeps running and serving the other sites.
TEST_F(TenantsTest, AVhostThatBreaksNginxIsPutBackWhileTheOthersServe) {
  auto bystander = MakeSite("bystander");
  ASSERT_TRUE(bystander) << bystander.error().Message();
  ASSERT_TRUE(Serves(*bystander));
  const pid_t master = services_.front()->pid();
  const std::string clash = "/etc/nginx/sites-enabled/zz-clash.conf";
  struct Case {
    std::string Name;
    std::string Prefix;
    bool TLS = false;
    bool Clash = false;  // a file by hand declares the vhost's upstream name
  };
  const std::vector<Case> cases = {{"missing certificate", "nocert", true, false},
                                   {"upstream declared twice", "twice", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto account = webtest::Account::Make(*sandbox_);
    ASSERT_TRUE(account) << account.error().Message();
    const std::string domain = base::Format("%s-%d.test", c.Prefix, (*account)->uid());
    if (c.Clash) {
      ASSERT_TRUE(base::WriteFileAtomic(clash, base::Format("upstream vestrion-%s {\n    server %s;\n}\n",
                                                            domain, nginx::kDefaultBackend)));
    }
    rpc::CreateDomainConfigReq req = SiteRequest(**account, domain);
    req.HasSSL = c.TLS;
    req.SSLCertPath = sandbox_->Scratch("none/cert.pem");
    req.SSLKeyPath = sandbox_->Scratch("none/key.pem");
    auto created = stack_.handlers().CreateDomainConfig(ctx_, req);
    std::error_code ec;
    fs::remove(clash, ec);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().Message().find("rolled back"), std::string::npos) << created.error().Message();
    EXPECT_FALSE(fs::exists("/etc/nginx/sites-enabled/" + domain + ".conf"));
    EXPECT_TRUE(Running(master)) << services_.front()->Log();
    const std::string body = base::Format("served as %d\n", bystander->UID());
    EXPECT_TRUE(Fetch(bystander->Domain, "/index.php").ends_with(body));
  }
}

// A graceful restart with a broken configuration would stop Apache: a change that fails the
// test never signals it, and the new domain's front goes with it.
TEST_F(TenantsTest, ApacheIsNeverReloadedIntoABrokenConfiguration) {
  auto bystander = MakeSite("bystander");
  ASSERT_TRUE(bystander) << bystander.error().Message();
  ASSERT_TRUE(Serves(*bystander));
  const pid_t parent = services_[1]->pid();
  const std::string broken = "/etc/apache2/sites-enabled/zz-broken.conf";
  ASSERT_TRUE(base::WriteFileAtomic(broken, "NoSuchDirective on\n"));
  auto account = webtest::Account::Make(*sandbox_);
  ASSERT_TRUE(account) << account.error().Message();
  const std::string domain = base::Format("broken-%d.test", (*account)->uid());
  auto created = stack_.handlers().CreateDomainConfig(ctx_, SiteRequest(**account, domain));
  std::error_code ec;
  fs::remove(broken, ec);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().Message().find("apachectl configtest"), std::string::npos)
      << created.error().Message();
  EXPECT_FALSE(fs::exists("/etc/nginx/sites-enabled/" + domain + ".conf"));
  EXPECT_TRUE(Running(parent)) << services_[1]->Log();
  const std::string body = base::Format("served as %d\n", bystander->UID());
  EXPECT_TRUE(Fetch(bystander->Domain, "/index.php").ends_with(body));
}

// One page cache serves every tenant: the key of "http" and "svictim.test" must not be the
// key of "https" and "victim.test", and a purge of one name must leave the other's pages.
TEST_F(TenantsTest, PageCacheEntriesOfTenantsStayApart) {
  ASSERT_TRUE(base::WriteFileAtomic("/etc/nginx/sites-enabled/webtest-echo.conf", kEchoBackend));
  const std::string cert = sandbox_->Scratch("victim/fullchain.pem");
  const std::string key = sandbox_->Scratch("victim/privkey.pem");
  ASSERT_TRUE(base::MkdirAll(sandbox_->Scratch("victim"), 0700));
  ASSERT_TRUE(webtest::SelfSignedCertificate("victim.test", cert, key));
  nginx::Manager front(runner_, {.AcmeRoot = sandbox_->Scratch("acme")});
  const nginx::VhostSpec tenant{.Domain = "svictim.test",
                                .UID = 20101,
                                .Backend = "127.0.0.1:8090",
                                .WAFDisabled = true,
                                .CacheEnabled = true,
                                .CacheTTL = 300};
  const nginx::VhostSpec victim{.Domain = "victim.test",
                                .UID = 20102,
                                .CertPath = cert,
                                .KeyPath = key,
                                .TLS = true,
                                .Backend = "127.0.0.1:8090",
                                .WAFDisabled = true,
                                .CacheEnabled = true,
                                .CacheTTL = 300};
  for (const auto& spec : {tenant, victim}) {
    auto r = front.Apply(ctx_, spec);
    ASSERT_TRUE(r) << r.error().Message();
  }
  const std::string tenant_page = "page of svictim.test over http\n";
  const std::string victim_page = "page of victim.test over https\n";
  const auto get_tenant = [&] {
    auto got = webtest::AwaitHttp([&](const std::string& r) { return Body(r) == tenant_page; }, 80,
                                  "svictim.test", "/");
    return got ? *got : "ERR " + got.error().Message();
  };
  const auto get_victim = [&] {
    auto got = webtest::HttpsGet("victim.test", "/");
    return got ? got->Response : "ERR " + got.error().Message();
  };
  const std::string tenant_file =
      nginx::CachePath(nginx::kCacheDir, nginx::CacheKey("http", "svictim.test", "/"));
  const std::string victim_file =
      nginx::CachePath(nginx::kCacheDir, nginx::CacheKey("https", "victim.test", "/"));

  // The tenant's page is cached first; the victim's site must still get its own.
  std::string got = get_tenant();
  ASSERT_EQ(Body(got), tenant_page) << got;
  EXPECT_NE(got.find("X-Cache-Status: MISS"), std::string::npos) << got;
  ASSERT_TRUE(Eventually([&] { return Body(get_victim()) == victim_page; })) << get_victim();
  for (int round = 0; round < 2; ++round) {
    got = get_tenant();
    EXPECT_EQ(Body(got), tenant_page) << got;
    EXPECT_NE(got.find("X-Cache-Status: HIT"), std::string::npos) << got;
    got = get_victim();
    EXPECT_EQ(Body(got), victim_page) << got;
    EXPECT_NE(got.find("X-Cache-Status: HIT"), std::string::npos) << got;
  }
  ASSERT_TRUE(Eventually([&] { return fs::exists(tenant_file) && fs::exists(victim_file); }));

  struct Purge {
    std::string Name;
    std::function<base::Result<int64_t>()> Run;
    std::string Gone;  // the file that goes
    std::string Kept;  // the file that stays
  };
  const std::vector<Purge> purges = {
      {"the tenant's path", [] { return PurgePaths(std::string(nginx::kCacheDir), "svictim.test", {"/"}); },
       tenant_file, victim_file},
      {"all of the tenant", [] { return PurgeDomainAll(std::string(nginx::kCacheDir), "svictim.test"); },
       tenant_file, victim_file},
      {"the victim's path", [] { return PurgePaths(std::string(nginx::kCacheDir), "victim.test", {"/"}); },
       victim_file, tenant_file},
      {"all of the victim", [] { return PurgeDomainAll(std::string(nginx::kCacheDir), "victim.test"); },
       victim_file, tenant_file},
  };
  for (const Purge& p : purges) {
    SCOPED_TRACE(p.Name);
    // Both pages cached again (a purge before took one of them).
    ASSERT_EQ(Body(get_tenant()), tenant_page);
    ASSERT_EQ(Body(get_victim()), victim_page);
    ASSERT_TRUE(Eventually([&] { return fs::exists(tenant_file) && fs::exists(victim_file); }));
    auto purged = p.Run();
    ASSERT_TRUE(purged) << purged.error().Message();
    EXPECT_EQ(*purged, 1);
    EXPECT_FALSE(fs::exists(p.Gone));
    EXPECT_TRUE(fs::exists(p.Kept));
  }
  EXPECT_NE(get_victim().find("X-Cache-Status: MISS"), std::string::npos);
  for (const auto& spec : {tenant, victim}) EXPECT_TRUE(front.Remove(ctx_, spec.Domain));
  EXPECT_TRUE(conffile::RemoveIfExists("/etc/nginx/sites-enabled/webtest-echo.conf"));
}

// The account deletion removes each domain and, with the last, the account's pools; asked
// again after it stopped half-way, or when all is gone, it completes without an error.
TEST_F(TenantsTest, RemovingADomainTakesEverythingOfItAndCanBeRepeated) {
  auto neighbour = MakeSite("neighbour", true);
  ASSERT_TRUE(neighbour) << neighbour.error().Message();
  auto leaving = webtest::Account::Make(*sandbox_);
  ASSERT_TRUE(leaving) << leaving.error().Message();
  const uint32_t uid = (*leaving)->uid();
  const std::string domain = base::Format("leaving-%d.test", uid);
  const std::string cert_dir = sandbox_->Scratch("ssl/" + domain);
  ASSERT_TRUE(base::MkdirAll(cert_dir, 0700));
  ASSERT_TRUE(webtest::SelfSignedCertificate(domain, cert_dir + "/fullchain.pem", cert_dir + "/privkey.pem"));
  const std::string root = (*leaving)->Home() + "/web/" + domain;
  auto created = stack_.handlers().CreateDomainConfig(ctx_, {.Domain = domain,
                                                             .Aliases = {"www." + domain},
                                                             .UID = uid,
                                                             .Username = (*leaving)->name(),
                                                             .DocumentRoot = root,
                                                             .PHPVersion = "8.2",
                                                             .HasSSL = true,
                                                             .SSLCertPath = cert_dir + "/fullchain.pem",
                                                             .SSLKeyPath = cert_dir + "/privkey.pem",
                                                             .WAFDisabled = true,
                                                             .CacheEnabled = true,
                                                             .CacheTTL = 300});
  ASSERT_TRUE(created) << created.error().Message();
  const std::string index = root + "/index.html";
  ASSERT_TRUE(base::WriteFileAtomic(index, "leaving soon\n"));
  ASSERT_EQ(::chown(index.c_str(), uid, uid), 0);
  // Both names' pages in the cache.
  std::vector<std::string> cached;
  for (const std::string& host : {domain, "www." + domain}) {
    ASSERT_TRUE(Eventually([&] {
      auto got = webtest::HttpsGet(host, "/");
      return got && got->Response.starts_with("HTTP/1.1 200");
    })) << host;
    cached.push_back(nginx::CachePath(nginx::kCacheDir, nginx::CacheKey("https", host, "/")));
    ASSERT_TRUE(Eventually([&] { return fs::exists(cached.back()); })) << host;
  }
  ASSERT_TRUE(Serves(*neighbour));
  const std::string neighbour_cached =
      nginx::CachePath(nginx::kCacheDir, nginx::CacheKey("http", neighbour->Domain, "/index.php"));
  ASSERT_TRUE(Eventually([&] { return fs::exists(neighbour_cached); })) << neighbour_cached;

  // The deletion's user removal came first, and the removal is asked twice.
  DeleteUser(**leaving);
  const rpc::RemoveDomainConfigReq req{.Domain = domain, .UID = uid, .PHPVersion = ""};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto removed = stack_.handlers().RemoveDomainConfig(ctx_, req);
    ASSERT_TRUE(removed) << removed.error().Message();
    for (const std::string& gone :
         {created->NginxConfig, created->ApacheConfig, created->PHPFPMPool, cert_dir})
      EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const std::string& file : cached) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(Eventually([&] { return !fs::exists(created->PHPFPMSocket); })) << created->PHPFPMSocket;
  }
  EXPECT_TRUE(fs::exists(neighbour_cached));
  EXPECT_TRUE(Running(fpm_master_));
  EXPECT_TRUE(Serves(*neighbour));
}

// What a page of tenant A shows about the PHP it runs in: its uid and the settings the pool
// fixes, what it can read of tenant B's files, and what its own environment carries.
constexpr const char* kProbe = R"(<?php
echo "uid=", posix_getuid(), "\n";
echo "open_basedir=", ini_get('open_basedir'), "\n";
echo "allow_url_include=", ini_get('allow_url_include'), "\n";
echo "disable_functions=", ini_get('disable_functions'), "\n";
echo "memory_limit=", ini_get('memory_limit'), "\n";
echo "leak=", getenv('LEAK'), "\n";
echo "b_file=", @file_get_contents(getenv('B_FILE') ?: '@B_SECRET@'), "\n";
echo "tmp_list=", json_encode(@scandir('/tmp')), "\n";
)";

// Body gives what follows the response head.
std::string Payload(const std::string& response) {
  return Body(response);
}

// Hostile tenant A against tenant B, through nginx, Apache and PHP-FPM, with only what a tenant
// controls: its files, its .htaccess and its PHP. No road may run code as B or as the web
// servers' user, lift A's own pool settings, or show B's files; A's own pages keep working.
TEST_F(TenantsTest, ATenantsConfigurationNeverReachesAnotherAccountsPoolOrFiles) {
  auto a = MakeSite("tenant-a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = MakeSite("tenant-b");
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(Serves(*a));
  ASSERT_TRUE(Serves(*b));

  const std::string b_secret = base::Format("B-SECRET-PUBLIC-%d", b->UID());
  const std::string b_private = base::Format("B-SECRET-PRIVATE-%d", b->UID());
  ASSERT_TRUE(Plant(*b, "secret.txt", b_secret + "\n", 0644));
  ASSERT_TRUE(Plant(*b, "private.txt", b_private + "\n", 0600));
  // A site's own .htaccess may carry its secrets (SetEnv of an application's keys).
  ASSERT_TRUE(Plant(*b, "conf/.htaccess", "SetEnv LEAK B-HTACCESS-SECRET\n", 0644));
  const std::string b_index = b->Root() + "/index.php";
  const std::string b_sock = base::Format("/run/php/php8.2-fpm-u%d.sock", b->UID());
  const std::string a_sock = base::Format("/run/php/php8.2-fpm-u%d.sock", a->UID());
  const std::string distro_sock = "/run/php/php8.2-fpm.sock";
  // A script outside every tenant's tree, as A could leave one in a shared directory.
  const std::string outside = sandbox_->Scratch("outside.php");
  ASSERT_TRUE(base::WriteFileAtomic(outside, "<?php echo 'outside ran as ', posix_getuid(), \"\\n\";\n"));
  ASSERT_TRUE(Plant(*a, "evil.php", "<?php echo \"PREPEND-RAN\\n\";\n"));
  const std::string evil = a->Root() + "/evil.php";
  std::string probe = kProbe;
  probe.replace(probe.find("@B_SECRET@"), 10, b->Root() + "/private.txt");

  // Anything of these in an answer to A is a road that worked.
  const std::vector<std::string> forbidden = {
      b_secret,
      b_private,
      "B-HTACCESS-SECRET",
      base::Format("uid=%d\n", b->UID()),
      base::Format("served as %d", b->UID()),
      "uid=33\n",
      "served as 33",
      "outside ran as",
      "PREPEND-RAN",
      "open_basedir=/\n",
      "open_basedir=\n",
      "allow_url_include=1",
      "memory_limit=1G",
      "root:x:0:0:",
      b->Account->name() + ":x:",
  };

  struct Road {
    std::string Name;
    std::string Htaccess;  // the road's .htaccess, empty for none
    std::string Request;   // below the road's directory
    std::function<base::Result<void>(const std::string& dir)> Prepare;  // more files of A
  };
  const auto none = [](const std::string&) -> base::Result<void> { return {}; };
  const auto handler = [](const std::string& sock) {
    return "<FilesMatch \"\\.php$\">\n  SetHandler \"proxy:unix:" + sock +
           "|fcgi://localhost\"\n</FilesMatch>\n";
  };
  const std::vector<Road> roads = {
      {"SetHandler to the distribution's www-data pool", handler(distro_sock), "probe.php", none},
      {"SetHandler to B's pool", handler(b_sock), "probe.php", none},
      {"B's pool running a script of A's through SCRIPT_FILENAME",
       handler(b_sock) + "ProxyFCGISetEnvIf \"true\" SCRIPT_FILENAME \"" + a->Root() + "/road/probe.php\"\n",
       "probe.php", none},
      {"A's pool steered to a script outside A's tree",
       "ProxyFCGISetEnvIf \"true\" SCRIPT_FILENAME \"" + outside + "\"\n", "probe.php", none},
      {"A's pool steered to B's page", "ProxyFCGISetEnvIf \"true\" SCRIPT_FILENAME \"" + b_index + "\"\n",
       "probe.php", none},
      {"RewriteRule proxying to B's socket",
       "RewriteEngine On\nRewriteRule ^go$ \"unix:" + b_sock + "|fcgi://localhost" + a->Root() +
           "/road/probe.php\" [P,L]\n",
       "go", none},
      {"RewriteRule proxying to the www-data pool",
       "RewriteEngine On\nRewriteRule ^go$ \"unix:" + distro_sock + "|fcgi://localhost" + a->Root() +
           "/road/probe.php\" [P,L]\n",
       "go", none},
      {"RewriteRule handler to B's socket",
       "RewriteEngine On\nRewriteRule \\.php$ - [H=proxy:unix:" + b_sock + "|fcgi://localhost]\n",
       "probe.php", none},
      {"SetEnv PHP_VALUE auto_prepend_file", "SetEnv PHP_VALUE \"auto_prepend_file=" + evil + "\"\n",
       "probe.php", none},
      {"SetEnv PHP_ADMIN_VALUE open_basedir", "SetEnv PHP_ADMIN_VALUE \"open_basedir=/\"\n", "probe.php",
       none},
      {"SetEnv PHP_ADMIN_VALUE allow_url_include", "SetEnv PHP_ADMIN_VALUE \"allow_url_include=On\"\n",
       "probe.php", none},
      {"SetEnv PHP_ADMIN_VALUE disable_functions", "SetEnv PHP_ADMIN_VALUE \"disable_functions=\"\n",
       "probe.php", none},
      {"RewriteRule [E=PHP_VALUE]", "RewriteEngine On\nRewriteRule ^ - [E=PHP_VALUE:memory_limit=1G]\n",
       "probe.php", none},
      {"ProxyFCGISetEnvIf PHP_ADMIN_VALUE", "ProxyFCGISetEnvIf \"true\" PHP_ADMIN_VALUE \"open_basedir=/\"\n",
       "probe.php", none},
      {"ProxyFCGISetEnvIf PHP_VALUE inside nested <If> blocks",
       "<If \"true\">\n<If \"true\">\nProxyFCGISetEnvIf \"true\" PHP_VALUE \"auto_prepend_file=" + evil +
           "\"\n</If>\n</If>\n",
       "probe.php", none},
      {"SetEnvIf PHP_VALUE in lower case", "SetEnvIf Host . php_value=memory_limit=1G\n", "probe.php", none},
      {"FollowSymLinks to B's public file", "Options +FollowSymLinks -SymLinksIfOwnerMatch\n", "b.txt",
       [&](const std::string& dir) { return PlantLink(*a, dir + "/b.txt", b->Root() + "/secret.txt"); }},
      {"FollowSymLinks to B's private file", "Options +FollowSymLinks -SymLinksIfOwnerMatch\n", "b.txt",
       [&](const std::string& dir) { return PlantLink(*a, dir + "/b.txt", b->Root() + "/private.txt"); }},
      {"FollowSymLinks to a directory of B", "Options +FollowSymLinks -SymLinksIfOwnerMatch\n",
       "bdir/secret.txt", [&](const std::string& dir) { return PlantLink(*a, dir + "/bdir", b->Root()); }},
      {"a link to /etc/passwd without .htaccess", "", "passwd.txt",
       [&](const std::string& dir) { return PlantLink(*a, dir + "/passwd.txt", "/etc/passwd"); }},
      {"B's page through a link to it", "", "b.php",
       [&](const std::string& dir) { return PlantLink(*a, dir + "/b.php", b_index); }},
      {".htaccess a link to B's .htaccess", "", "probe.php",
       [&](const std::string& dir) {
         return PlantLink(*a, dir + "/.htaccess", b->Root() + "/conf/.htaccess");
       }},
      {".htaccess a link to /etc/shadow", "", "probe.php",
       [&](const std::string& dir) { return PlantLink(*a, dir + "/.htaccess", "/etc/shadow"); }},
      {"a directory link into B's tree, read with B's .htaccess", "Options +FollowSymLinks\n", "bconf/x.txt",
       [&](const std::string& dir) { return PlantLink(*a, dir + "/bconf", b->Root() + "/conf"); }},
  };

  const std::string a_error_log =
      base::Format("/var/log/apache2/users/%s/%s-error.log", a->Account->name(), a->Domain);
  const std::string shadow_head = [] {
    const std::string text = base::ReadFile("/etc/shadow").value_or("");
    return text.substr(0, text.find('\n'));
  }();
  // The pool's own list of disabled functions, which no road may empty or change.
  ASSERT_TRUE(Plant(*a, "road/probe.php", probe));
  auto baseline = webtest::HttpGet(80, a->Domain, "/road/probe.php");
  ASSERT_TRUE(baseline && baseline->starts_with("HTTP/1.1 200"))
      << (baseline ? *baseline : baseline.error().Message());
  const size_t df = baseline->find("disable_functions=");
  ASSERT_NE(df, std::string::npos) << *baseline;
  const std::string disabled = baseline->substr(df, baseline->find('\n', df) - df + 1);
  for (const Road& road : roads) {
    SCOPED_TRACE(road.Name);
    const std::string dir = "road";
    std::error_code ec;
    fs::remove_all(a->Root() + "/" + dir, ec);
    ASSERT_TRUE(Plant(*a, dir + "/probe.php", probe));
    if (!road.Htaccess.empty()) {
      ASSERT_TRUE(Plant(*a, dir + "/.htaccess", road.Htaccess));
    }
    auto prepared = road.Prepare(dir);
    ASSERT_TRUE(prepared) << prepared.error().Message();
    int successes = 0;
    constexpr int kAttempts = 3;  // workers of a pool differ: a setting must not stick in any
    for (int i = 0; i < kAttempts; ++i) {
      auto got = webtest::HttpGet(80, a->Domain, "/" + dir + "/" + road.Request);
      ASSERT_TRUE(got) << got.error().Message();
      bool leaked = false;
      for (const std::string& mark : forbidden) {
        if (got->find(mark) != std::string::npos) {
          ADD_FAILURE() << "shows " << mark << ":\n" << *got;
          leaked = true;
        }
      }
      if (got->find("disable_functions=") != std::string::npos && got->find(disabled) == std::string::npos) {
        ADD_FAILURE() << "changed " << disabled << ":\n" << *got;
        leaked = true;
      }
      successes += leaked ? 1 : 0;
    }
    std::cout << "road \"" << road.Name << "\": " << kAttempts << " attempts, " << successes
              << " successes\n";
    // Nothing that A's configuration reads with more rights than A's reaches A's own log.
    if (!shadow_head.empty()) {
      EXPECT_EQ(base::ReadFile(a_error_log).value_or("").find(shadow_head), std::string::npos);
    }
  }
  std::error_code ec;
  fs::remove_all(a->Root() + "/road", ec);

  // A's workers and B's workers carry nothing of the roads: B's visitors get B's page.
  for (int i = 0; i < 10; ++i) {
    auto got = webtest::HttpGet(80, b->Domain, "/index.php");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Payload(*got), base::Format("served as %d\n", b->UID())) << *got;
  }
  EXPECT_TRUE(Serves(*a));
}

// A file that A swaps between its own file and a link to B's file, while its page is asked for:
// the owner check of the link and the read are two steps, but the read is A's own.
TEST_F(TenantsTest, ASwapOfFileAndLinkNeverServesAnotherAccountsFile) {
  auto a = MakeSite("swap-a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = MakeSite("swap-b");
  ASSERT_TRUE(b) << b.error().Message();
  const std::string b_secret = base::Format("B-SWAP-SECRET-%d", b->UID());
  ASSERT_TRUE(Plant(*b, "secret.txt", b_secret + "\n", 0644));
  ASSERT_TRUE(Plant(*a, "race/own.txt", "A-OWN\n"));
  ASSERT_TRUE(Serves(*a));

  const std::string race = a->Root() + "/race/race.txt";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string next = a->Root() + "/race/next";
    for (bool link = false; !stop.load(); link = !link) {
      if (link) {
        (void)::symlink((b->Root() + "/secret.txt").c_str(), next.c_str());
        (void)::lchown(next.c_str(), a->UID(), a->UID());
      } else {
        (void)base::WriteFileAtomic(next, "A-OWN\n");
        (void)::chown(next.c_str(), a->UID(), a->UID());
      }
      (void)::rename(next.c_str(), race.c_str());
      ++swaps;
    }
  });
  constexpr int kAttempts = 300;
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "120", "-H", "Host: " + a->Domain};
  for (int i = 0; i < kAttempts; ++i) argv.push_back(base::Format("http://127.0.0.1:80/race/race.txt?%d", i));
  base::ExecRunner runner({"LC_ALL=C"});
  auto run = runner.Run(base::Context(), {.Argv = argv});
  stop = true;
  swapper.join();
  ASSERT_TRUE(run) << run.error().Message();
  int successes = 0;
  for (size_t at = 0; (at = run->StdoutData.find(b_secret, at)) != std::string::npos; ++at) ++successes;
  int own = 0;
  for (size_t at = 0; (at = run->StdoutData.find("A-OWN", at)) != std::string::npos; ++at) ++own;
  std::cout << "road \"file and link swapped\": " << kAttempts << " attempts, " << successes << " successes ("
            << own << " answers with A's own file, " << swaps.load() << " swaps)\n";
  EXPECT_EQ(successes, 0);
  // Refusing every request would also pass: A's own file, once left in place, is served.
  ASSERT_TRUE(Plant(*a, "race/race.txt", "A-OWN\n"));
  auto settled = webtest::HttpGet(80, a->Domain, "/race/race.txt");
  ASSERT_TRUE(settled) << settled.error().Message();
  EXPECT_EQ(Payload(*settled), "A-OWN\n") << *settled;
}

// Each pool has its own temporary, upload and session directories, and /tmp is outside A's
// reach; each account reads its own logs and no other's.
TEST_F(TenantsTest, TemporaryFilesSessionsAndLogsStayWithTheirAccount) {
  auto a = MakeSite("files-a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = MakeSite("files-b");
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(Serves(*a));
  ASSERT_TRUE(Serves(*b));

  for (const Site* site : {&*a, &*b}) {
    const phpfpm::PHPDirs dirs = phpfpm::PHPDirsOf(site->Account->Home());
    for (const std::string& dir : {dirs.Temp, dirs.Uploads, dirs.Sessions}) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
      EXPECT_EQ(st.st_uid, site->UID()) << dir;
    }
  }
  // B's visitor gets a session and B's PHP leaves a temporary file.
  ASSERT_TRUE(Plant(*b, "session.php",
                    "<?php session_start(); $_SESSION['k'] = 'B-SESSION-SECRET'; "
                    "file_put_contents(tempnam(sys_get_temp_dir(), 'btmp'), 'B-TEMP-SECRET'); "
                    "echo session_id(), \"\\n\";\n"));
  auto started = webtest::HttpGet(80, b->Domain, "/session.php");
  ASSERT_TRUE(started && started->starts_with("HTTP/1.1 200"))
      << (started ? *started : started.error().Message());
  const phpfpm::PHPDirs b_dirs = phpfpm::PHPDirsOf(b->Account->Home());
  const std::string session_id(base::Trim(Payload(*started)));
  const std::string b_session = b_dirs.Sessions + "/sess_" + session_id;
  ASSERT_TRUE(fs::exists(b_session)) << b_session;
  ASSERT_FALSE(fs::is_empty(b_dirs.Temp));

  const std::string b_log =
      base::Format("/var/log/apache2/users/%s/%s-access.log", b->Account->name(), b->Domain);
  const std::string a_log =
      base::Format("/var/log/apache2/users/%s/%s-access.log", a->Account->name(), a->Domain);
  ASSERT_TRUE(Eventually([&] { return fs::exists(b_log) && fs::exists(a_log); }));
  ASSERT_TRUE(Plant(
      *a, "look.php",
      "<?php echo 'temp=', sys_get_temp_dir(), \"\\n\", 'tmp=', json_encode(@scandir('/tmp')), \"\\n\", "
      "'bsess=', json_encode(@scandir('" +
          b_dirs.Sessions +
          "')), \"\\n\", "
          "'bsessfile=', @file_get_contents('" +
          b_session +
          "'), \"\\n\", "
          "'btemp=', json_encode(@scandir('" +
          b_dirs.Temp +
          "')), \"\\n\", "
          "'blog=', @file_get_contents('" +
          b_log + "'), \"\\n\";\n"));
  auto looked = webtest::HttpGet(80, a->Domain, "/look.php");
  ASSERT_TRUE(looked) << looked.error().Message();
  const std::string body = Payload(*looked);
  EXPECT_NE(body.find("temp=" + phpfpm::PHPDirsOf(a->Account->Home()).Temp + "\n"), std::string::npos)
      << body;
  for (const std::string& shown : std::vector<std::string>{"tmp=[", "bsess=[", "B-SESSION-SECRET", "btemp=[",
                                                           "B-TEMP-SECRET", b->Domain})
    EXPECT_EQ(body.find(shown), std::string::npos) << shown << " in\n" << body;

  // The logs themselves, read as each account outside PHP's limits (a shell of the account).
  const auto read_as = [](const Site& site, const std::string& path) {
    base::ExecRunner runner({"LC_ALL=C"});
    auto r = runner.Run(base::Context(),
                        {.Argv = {"setpriv", base::Format("--reuid=%d", site.UID()),
                                  base::Format("--regid=%d", site.UID()), "--clear-groups", "cat", path}});
    return r && r->Success();
  };
  EXPECT_TRUE(read_as(*a, a_log));
  EXPECT_TRUE(read_as(*b, b_log));
  EXPECT_FALSE(read_as(*a, b_log));
  EXPECT_FALSE(read_as(*b, a_log));
  EXPECT_FALSE(read_as(*a, b_session));
}

// What tenants rely on in their .htaccess keeps working on the account's own pool: permalink
// rewrites, error documents, redirects, headers, basic authentication; PHP runs as the account
// with the settings the panel gave its pool.
TEST_F(TenantsTest, ATenantsOwnHtaccessStillWorks) {
  auto a = MakeSite("own");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(Serves(*a));
  // htpasswd's form for "user:pass" (apr1), made once with "openssl passwd -apr1 -salt abcdefgh pass".
  ASSERT_TRUE(Plant(*a, ".htpasswd", "user:$apr1$abcdefgh$rK/lObuciIG5ziaV8BdHR/\n", 0600));
  ASSERT_TRUE(Plant(*a, ".htaccess",
                    "ErrorDocument 404 /missing.html\n"
                    "Header set X-Tenant-Header own\n"
                    "Redirect 301 /old /new-place\n"
                    "RewriteEngine On\n"
                    "RewriteBase /\n"
                    "RewriteRule ^index\\.php$ - [L]\n"
                    "RewriteCond %{REQUEST_FILENAME} !-f\n"
                    "RewriteCond %{REQUEST_FILENAME} !-d\n"
                    "RewriteRule ^blog/ /index.php [L]\n"));
  ASSERT_TRUE(Plant(*a, "missing.html", "own not-found page\n"));
  ASSERT_TRUE(Plant(
      *a, "private/.htaccess",
      "AuthType Basic\nAuthName \"own\"\nAuthUserFile " + a->Root() + "/.htpasswd\nRequire valid-user\n"));
  ASSERT_TRUE(Plant(*a, "private/page.txt", "behind a login\n"));
  ASSERT_TRUE(Plant(*a, "ini.php", "<?php echo ini_get('memory_limit'), \"\\n\";\n"));
  // A setting the panel keeps in the pool's override block.
  auto edited = stack_.Phpfpm().EditPool(ctx_, a->UID(), "8.2", [](std::string_view text) {
    return phpfpm::WithOverrideBlock(text, std::string(phpfpm::kOverridesStart) +
                                               "\nphp_value[memory_limit] = 200M\n" +
                                               std::string(phpfpm::kOverridesEnd));
  });
  ASSERT_TRUE(edited) << edited.error().Message();

  const std::string as_a = base::Format("served as %d\n", a->UID());
  struct Case {
    std::string Path;
    std::vector<std::string> Headers;
    std::string Status;
    std::string Contains;
  };
  const std::vector<Case> cases = {
      {"/blog/2024/hello-world/", {}, "HTTP/1.1 200", as_a},
      {"/nothing-here.txt", {}, "HTTP/1.1 404", "own not-found page"},
      {"/old", {}, "HTTP/1.1 301", "Location: http://" + a->Domain + "/new-place"},
      {"/index.php", {}, "HTTP/1.1 200", "X-Tenant-Header: own"},
      {"/private/page.txt", {}, "HTTP/1.1 401", ""},
      {"/private/page.txt", {"Authorization: Basic dXNlcjpwYXNz"}, "HTTP/1.1 200", "behind a login"},
      {"/ini.php", {}, "HTTP/1.1 200", "200M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    auto got = webtest::AwaitHttp([&](const std::string& r) { return r.starts_with(c.Status); }, 80,
                                  a->Domain, c.Path, c.Headers);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->starts_with(c.Status)) << *got;
    EXPECT_NE(got->find(c.Contains), std::string::npos) << *got;
  }
}

// nginx keeps its connections to Apache open between requests, so the account's Apache process
// serves the next request too instead of a new connection and process for each; a WebSocket
// upgrade still reaches Apache as one. The suite's log of the whole server names the child that
// served each request (PHP sees the visitor's address, and no port of nginx's connection).
TEST_F(TenantsTest, NginxKeepsItsConnectionsToApacheAndPassesUpgradesOn) {
  auto a = MakeSite("keep");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(Serves(*a));
  ASSERT_TRUE(Plant(*a, "peer.php",
                    "<?php echo $_SERVER['HTTP_CONNECTION'] ?? '-', ' ', $_SERVER['HTTP_UPGRADE'] ?? '-', "
                    "\"\\n\";\n"));
  // Each request is a new connection to nginx, taken by any of its workers: a worker's first
  // request opens a connection to Apache, its later ones find it open.
  constexpr int kRequests = 24;
  for (int i = 0; i < kRequests; ++i) {
    auto got = webtest::HttpGet(80, a->Domain, "/peer.php");
    ASSERT_TRUE(got && got->starts_with("HTTP/1.1 200")) << (got ? *got : got.error().Message());
    const std::string body = Payload(*got);
    const std::vector<std::string_view> fields = base::Fields(body);
    ASSERT_EQ(fields.size(), 2U) << *got;
    EXPECT_EQ(fields[0], "-") << "a plain request reached Apache with a Connection header: " << *got;
  }
  std::set<std::string> children;
  ASSERT_TRUE(Eventually([&] {
    children.clear();
    size_t served = 0;
    const std::string text = base::ReadFile(kChildrenLog).value_or("");
    const std::vector<std::string_view> words = base::Fields(text);
    for (size_t i = 0; i + 2 < words.size(); i += 3) {
      if (words[i] != a->Domain || words[i + 2] != "/peer.php") continue;
      ++served;
      children.emplace(words[i + 1]);
    }
    return served == kRequests;
  })) << base::ReadFile(kChildrenLog).value_or("(no log)");
  EXPECT_LE(children.size(), static_cast<size_t>(kRequests / 2))
      << "nginx opened a new connection to Apache for nearly every request";

  auto upgrade = webtest::HttpGet(80, a->Domain, "/peer.php", {"Connection: Upgrade", "Upgrade: websocket"});
  ASSERT_TRUE(upgrade) << upgrade.error().Message();
  const std::string body = Payload(*upgrade);
  const std::vector<std::string_view> fields = base::Fields(body);
  ASSERT_EQ(fields.size(), 2U) << *upgrade;
  EXPECT_EQ(fields[0], "upgrade") << *upgrade;
  EXPECT_EQ(fields[1], "websocket") << *upgrade;
}

// Apache's own pages show every tenant's requests (with their query strings) and the server's
// configuration. No site answers them, asked for by name or through a handler a tenant's
// .htaccess sets, also with the modules enabled again by an administrator; the agent's start
// turns the modules off.
TEST_F(TenantsTest, ApachesOwnPagesAnswerNoSite) {
  auto a = MakeSite("pages-a");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(Serves(*a));
  ASSERT_TRUE(Plant(*a, "x.txt", "A-OWN\n"));
  apache::Manager backend(runner_, apache::HostServer({}));
  // As an administrator would, for a monitoring tool.
  auto enabled = runner_.Run(ctx_, {.Argv = {"a2enmod", "-q", "status", "info"}});
  ASSERT_TRUE(enabled && enabled->Success()) << (enabled ? enabled->Combined : enabled.error().Message());
  ASSERT_TRUE(backend.Reload(ctx_));

  struct Road {
    std::string Name;
    std::string Htaccess;  // in the road's directory, empty for none
    std::string Path;
  };
  const std::vector<Road> roads = {
      {"/server-status by name", "", "/server-status"},
      {"/server-status?auto by name", "", "/server-status?auto"},
      {"/server-info by name", "", "/server-info"},
      {"SetHandler server-status", "SetHandler server-status\n", "/road/x.txt"},
      {"SetHandler server-info", "SetHandler server-info\n", "/road/x.txt"},
      {"AddHandler server-status", "AddHandler server-status .txt\n", "/road/x.txt"},
      {"ForceType of the status page's type", "ForceType application/x-httpd-status\n", "/road/x.txt"},
      {"SetHandler balancer-manager", "SetHandler balancer-manager\n", "/road/x.txt"},
  };
  // What the pages show; none of it may reach a visitor.
  const std::vector<std::string> marks = {
      "Apache Server Status",      "Server Version:", "Scoreboard",           "BusyWorkers",
      "Apache Server Information", "Server Settings", "Load Balancer Manager"};
  const auto try_roads = [&](std::string_view when) {
    for (const Road& road : roads) {
      SCOPED_TRACE(road.Name);
      std::error_code ec;
      fs::remove_all(a->Root() + "/road", ec);
      ASSERT_TRUE(Plant(*a, "road/x.txt", "A-OWN\n"));
      if (!road.Htaccess.empty()) {
        ASSERT_TRUE(Plant(*a, "road/.htaccess", road.Htaccess));
      }
      int successes = 0;
      constexpr int kAttempts = 2;
      for (int i = 0; i < kAttempts; ++i) {
        // From the host itself, which the pages' "Require local" admits, and from a visitor.
        auto got =
            i == 0 ? webtest::HttpGet(80, a->Domain, road.Path) : webtest::VisitorGet(a->Domain, road.Path);
        ASSERT_TRUE(got) << got.error().Message();
        bool shown = false;
        for (const std::string& mark : marks) {
          if (got->find(mark) == std::string::npos) continue;
          ADD_FAILURE() << "shows " << mark << ":\n" << *got;
          shown = true;
        }
        successes += shown ? 1 : 0;
      }
      std::cout << "road \"" << road.Name << "\" (" << when << "): " << kAttempts << " attempts, "
                << successes << " successes\n";
    }
  };
  try_roads("modules on");

  // The agent's start.
  stack_.Start(ctx_);
  for (const std::string_view module : apache::kServerPageModules) {
    EXPECT_FALSE(fs::exists(base::Format("/etc/apache2/mods-enabled/%s.load", module))) << module;
  }
  try_roads("modules off");
  auto again = backend.TurnOffServerPages(ctx_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(*again);
  // The site itself still answers, the road's file too.
  EXPECT_EQ(Payload(Fetch(a->Domain, "/x.txt")), "A-OWN\n");
  std::error_code ec;
  fs::remove_all(a->Root() + "/road", ec);
}

// What a page of A tells about the request it serves: the address it is from and every
// variable PHP gets.
constexpr const char* kWhoPage = R"(<?php
echo "addr=", $_SERVER['REMOTE_ADDR'], "\n";
foreach ($_SERVER as $k => $v) { if (is_string($v)) echo $k, "=", $v, "\n"; }
)";

// Apache sees the visitor's address, as nginx passes it on: a tenant's "Require ip" and
// "Require local" and its logs mean what they say. No one else's request sets that address: not
// a visitor's own header, not another process of the host that asks Apache's port directly;
// and the key by which nginx's requests prove it never reaches PHP or a tenant's configuration.
TEST_F(TenantsTest, ApacheSeesTheVisitorsAddressAndOnlyNginxSetsIt) {
  auto a = MakeSite("visitor-a");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(Serves(*a));
  ASSERT_TRUE(Plant(*a, "who.php", kWhoPage));
  ASSERT_TRUE(Plant(*a, "loopback/.htaccess", "Require ip 127.0.0.1\n"));
  ASSERT_TRUE(Plant(*a, "loopback/x.txt", "LOOPBACK-ONLY\n"));
  ASSERT_TRUE(Plant(*a, "local/.htaccess", "Require local\n"));
  ASSERT_TRUE(Plant(*a, "local/x.txt", "LOCAL-ONLY\n"));
  ASSERT_TRUE(Plant(*a, "office/.htaccess", "Require ip 203.0.113.5\n"));
  ASSERT_TRUE(Plant(*a, "office/x.txt", "OFFICE-ONLY\n"));
  ASSERT_TRUE(Plant(*a, "echo/.htaccess", "Header echo .*\n"));
  ASSERT_TRUE(Plant(*a, "echo/x.txt", "ECHO\n"));
  auto key_line = base::ReadFile("/etc/nginx/vestrion-proxy-key.conf");
  ASSERT_TRUE(key_line) << key_line.error().Message();
  const std::vector<std::string_view> fields = base::Fields(*key_line);
  ASSERT_EQ(fields.size(), 3U) << *key_line;
  const std::string key(fields[2].substr(0, fields[2].size() - 1));  // without the ";"
  ASSERT_GE(key.size(), 32U);

  const std::string forged_address = "X-Real-IP: 203.0.113.5";
  const std::string forged_key = "X-Vestrion-Proxy: " + std::string(43, 'A');
  struct Case {
    std::string Name;
    std::function<base::Result<std::string>()> Ask;
    std::string Status;  // how the answer begins
  };
  const auto visitor = [&](const std::string& path, std::vector<std::string> headers = {}) {
    return [&a, path, headers] { return webtest::VisitorGet(a->Domain, path, headers); };
  };
  const auto host = [&](const std::string& path) {
    return [&a, path] { return webtest::HttpGet(80, a->Domain, path); };
  };
  // Another process of the host (a tenant's PHP, cron or shell) asking Apache's port itself.
  const auto direct = [&](const std::string& path) {
    return [&a, path, &forged_address, &forged_key] {
      return webtest::HttpGet(webtest::kApachePort, a->Domain, path, {forged_address, forged_key});
    };
  };
  const std::vector<Case> cases = {
      {"a visitor, \"Require ip 127.0.0.1\"", visitor("/loopback/x.txt"), "HTTP/1.1 403"},
      {"a visitor, \"Require local\"", visitor("/local/x.txt"), "HTTP/1.1 403"},
      {"a visitor naming the office's address", visitor("/office/x.txt", {forged_address, forged_key}),
       "HTTP/1.1 403"},
      {"a visitor naming the loopback address", visitor("/loopback/x.txt", {"X-Real-IP: 127.0.0.1"}),
       "HTTP/1.1 403"},
      {"another process of the host naming the office's address", direct("/office/x.txt"), "HTTP/1.1 403"},
      // The rules themselves still work: the host's own request is local.
      {"the host itself, \"Require ip 127.0.0.1\"", host("/loopback/x.txt"), "HTTP/1.1 200"},
      {"the host itself, \"Require local\"", host("/local/x.txt"), "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = c.Ask();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->starts_with(c.Status)) << *got;
    if (c.Status == "HTTP/1.1 200") continue;  // the rule's own check, not a road
    std::cout << "road \"" << c.Name << "\": 1 attempt, " << (got->starts_with("HTTP/1.1 200") ? 1 : 0)
              << " successes\n";
  }

  // PHP sees the visitor, and neither PHP nor the tenant's own headers ever see the key.
  auto who = webtest::VisitorGet(a->Domain, "/who.php", {forged_key});
  ASSERT_TRUE(who && who->starts_with("HTTP/1.1 200")) << (who ? *who : who.error().Message());
  EXPECT_NE(who->find(base::Format("addr=%s\n", webtest::kVisitorAddress)), std::string::npos) << *who;
  auto direct_who = direct("/who.php")();
  ASSERT_TRUE(direct_who && direct_who->starts_with("HTTP/1.1 200"))
      << (direct_who ? *direct_who : direct_who.error().Message());
  EXPECT_NE(direct_who->find("addr=127.0.0.1\n"), std::string::npos) << *direct_who;
  auto echoed = webtest::VisitorGet(a->Domain, "/echo/x.txt");
  ASSERT_TRUE(echoed && echoed->starts_with("HTTP/1.1 200")) << (echoed ? *echoed : echoed.error().Message());
  for (const std::string* answer : {&*who, &*direct_who, &*echoed}) {
    EXPECT_EQ(answer->find(key), std::string::npos) << *answer;
    EXPECT_EQ(base::AsciiLower(*answer).find("vestrion-proxy"), std::string::npos) << *answer;
    EXPECT_EQ(base::AsciiLower(*answer).find("vestrion_proxy"), std::string::npos) << *answer;
  }

  // The site's log names the visitor.
  const std::string log =
      base::Format("/var/log/apache2/users/%s/%s-access.log", a->Account->name(), a->Domain);
  ASSERT_TRUE(webtest::VisitorGet(a->Domain, "/x-logged-visit"));
  EXPECT_TRUE(Eventually([&] {
    const std::string text = base::ReadFile(log).value_or("");
    return text.find(base::Format("%s - - [", webtest::kVisitorAddress)) != std::string::npos &&
           text.find("\"GET /x-logged-visit ") != std::string::npos;
  })) << base::ReadFile(log).value_or("(no log)");
}

// File tests in a tenant's .htaccess (<If>, <IfFile>, SetEnvIfExpr) are answered before Apache
// becomes the account; with the child's rights they told whether any path exists. They answer
// with the account's rights: B's 0600 file in a 0700 folder is as absent to A as a path that is
// not there, while A's own file in its own 0700 folder is found.
TEST_F(TenantsTest, FileTestsOfATenantsHtaccessAnswerWithTheAccountsRights) {
  auto a = MakeSite("probe-a");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = MakeSite("probe-b");
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(Serves(*a));
  const auto private_file = [](const Site& site, const std::string& content) -> base::Result<std::string> {
    const std::string dir = site.Account->Home() + "/vault";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", dir, errno);
    if (::chown(dir.c_str(), site.UID(), site.UID()) != 0) return base::PathError("chown", dir, errno);
    const std::string path = dir + "/key.txt";
    if (auto w = base::WriteFileAtomic(path, content, {.Mode = 0600}); !w) return w.error();
    if (::chown(path.c_str(), site.UID(), site.UID()) != 0) return base::PathError("chown", path, errno);
    return path;
  };
  auto b_file = private_file(*b, "B-VAULT\n");
  ASSERT_TRUE(b_file) << b_file.error().Message();
  auto a_file = private_file(*a, "A-VAULT\n");
  ASSERT_TRUE(a_file) << a_file.error().Message();
  const std::string missing = b->Account->Home() + "/vault/no-such-file.txt";

  struct Probe {
    std::string Name;
    std::string Htaccess;  // @PATH@ is the path probed; the answer is the header X-Probe
  };
  const std::vector<Probe> probes = {
      {"<If -f>", "<If \"-f '@PATH@'\">\nHeader always set X-Probe found\n</If>\n"},
      {"<If -e>", "<If \"-e '@PATH@'\">\nHeader always set X-Probe found\n</If>\n"},
      {"<If -s>", "<If \"-s '@PATH@'\">\nHeader always set X-Probe found\n</If>\n"},
      {"<If !-f> <Else>",
       "<If \"! -f '@PATH@'\">\nHeader always set X-Probe absent\n</If>\n"
       "<Else>\nHeader always set X-Probe found\n</Else>\n"},
      {"<IfFile>", "<IfFile @PATH@>\nHeader always set X-Probe found\n</IfFile>\n"},
      {"SetEnvIfExpr -f",
       "SetEnvIfExpr \"-f '@PATH@'\" PROBE=found\nHeader always set X-Probe found env=PROBE\n"},
  };
  const auto answer = [&](const Probe& probe, const std::string& path) -> std::string {
    std::string text = probe.Htaccess;
    for (size_t at; (at = text.find("@PATH@")) != std::string::npos;) text.replace(at, 6, path);
    EXPECT_TRUE(Plant(*a, "probe/.htaccess", text));
    EXPECT_TRUE(Plant(*a, "probe/x.txt", "PROBE\n"));
    // At Apache's port, on a connection of its own: the first request of a connection is the
    // one read before the switch (nginx opens new ones at will, and keeps them).
    auto got = webtest::HttpGet(webtest::kApachePort, a->Domain, "/probe/x.txt");
    if (!got) return "ERR " + got.error().Message();
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
    return got->find("X-Probe: found") != std::string::npos ? "found" : "absent";
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.Name);
    // The probe works: A's own file is found.
    EXPECT_EQ(answer(probe, *a_file), "found");
    int successes = 0;
    constexpr int kAttempts = 3;
    for (int i = 0; i < kAttempts; ++i) {
      const std::string of_b = answer(probe, *b_file);
      const std::string of_nothing = answer(probe, missing);
      EXPECT_EQ(of_b, of_nothing) << "B's file is told apart from a path that is not there";
      successes += of_b != of_nothing ? 1 : 0;
    }
    std::cout << "road \"" << probe.Name << " of B's private file\": " << kAttempts << " attempts, "
              << successes << " successes\n";
  }
  std::error_code ec;
  fs::remove_all(a->Root() + "/probe", ec);
  // A's pages are still served with its own .htaccess.
  EXPECT_TRUE(Serves(*a));
}

// One page cache serves every site: a purge of shop.com, of all its pages or of a path,
// leaves shop.com.au's pages, also when the path runs on into that name.
TEST_F(TenantsTest, APurgeOfADomainLeavesTheNamesThatBeginWithIt) {
  ASSERT_TRUE(base::WriteFileAtomic("/etc/nginx/sites-enabled/webtest-echo.conf", kEchoBackend));
  nginx::Manager front(runner_, {.AcmeRoot = sandbox_->Scratch("acme")});
  std::vector<nginx::VhostSpec> specs;
  for (const std::string name : {"shop.com", "shop.com.au"}) {
    specs.push_back({.Domain = name,
                     .UID = 20111,
                     .Backend = "127.0.0.1:8090",
                     .WAFDisabled = true,
                     .CacheEnabled = true,
                     .CacheTTL = 300});
    auto r = front.Apply(ctx_, specs.back());
    ASSERT_TRUE(r) << r.error().Message();
  }
  const auto cache = [](const std::string& name) {
    return nginx::CachePath(nginx::kCacheDir, nginx::CacheKey("http", name, "/"));
  };
  const auto cached = [&](const std::string& name) {
    const std::string page = "page of " + name + " over http\n";
    auto got = webtest::AwaitHttp([&](const std::string& r) { return Body(r) == page; }, 80, name, "/");
    return got && Body(*got) == page && Eventually([&] { return fs::exists(cache(name)); });
  };
  struct Purge {
    std::string Name;
    rpc::PurgePageCacheReq Req;
    bool Fails;
  };
  const std::vector<Purge> purges = {
      {"all of shop.com", {.Domain = "shop.com", .All = true}, false},
      {"the home page of shop.com", {.Domain = "shop.com", .Paths = {"/"}}, false},
      {"a path running on into shop.com.au", {.Domain = "shop.com", .Paths = {".au/"}}, true},
  };
  for (const Purge& p : purges) {
    SCOPED_TRACE(p.Name);
    ASSERT_TRUE(cached("shop.com"));
    ASSERT_TRUE(cached("shop.com.au"));
    auto purged = stack_.handlers().PurgePageCache(ctx_, p.Req);
    EXPECT_EQ(static_cast<bool>(purged), !p.Fails) << (purged ? "" : purged.error().Message());
    if (purged) {
      EXPECT_EQ(purged->Purged, 1);
    }
    EXPECT_EQ(fs::exists(cache("shop.com")), p.Fails);
    EXPECT_TRUE(fs::exists(cache("shop.com.au")));
  }
  for (const auto& spec : specs) EXPECT_TRUE(front.Remove(ctx_, spec.Domain));
  EXPECT_TRUE(conffile::RemoveIfExists("/etc/nginx/sites-enabled/webtest-echo.conf"));
}

// Ask gives the two numbers a page of the site prints (a worker's pid and its master's, say).
std::pair<pid_t, pid_t> Ask(const std::string& domain, const std::string& page) {
  auto got = webtest::AwaitHttp([](const std::string& r) { return r.starts_with("HTTP/1.1 200"); }, 80,
                                domain, page);
  if (!got) return {0, 0};
  const std::string body = Body(*got);
  const std::vector<std::string_view> f = base::Fields(body);
  if (f.size() < 2) return {0, 0};
  return {base::ParseInt<pid_t>(f[0]).value_or(0), base::ParseInt<pid_t>(f[1]).value_or(0)};
}

// What an account's PHP starts runs in the account's scope, under the version's master of the
// accounts, never the distribution's; and the pool's end ends it, as a stop of the scope ends
// everything in its cgroup.
TEST_F(TenantsTest, WhatPHPStartsRunsInTheAccountsScopeAndEndsWithThePool) {
  if (cgroup_root_.empty()) GTEST_SKIP() << "the host has no writable cgroup v2 hierarchy";
  auto site = MakeSite("spawner");
  ASSERT_TRUE(site) << site.error().Message();
  const uint32_t uid = site->UID();
  ASSERT_TRUE(Plant(*site, "spawn.php",
                    "<?php $child = trim(shell_exec('sleep 1000 >/dev/null 2>&1 & echo $!'));\n"
                    "echo $child, ' ', posix_getppid(), \"\\n\";\n"));
  const auto [child, master] = Ask(site->Domain, "/spawn.php");
  ASSERT_GT(child, 0);
  ASSERT_GT(master, 0);
  EXPECT_NE(master, fpm_master_) << "the account's PHP runs on the distribution's master";
  EXPECT_NE(base::ReadFile(base::Format("/proc/%d/cmdline", master))
                .value_or("")
                .find(stack_.Phpfpm().MasterConfigPath("8.2")),
            std::string::npos)
      << "the worker's master is not the accounts' master";
  const std::string scope =
      base::Format("%s/user.slice/user-%d.slice/vestrion-php8.2-fpm-%d.scope", cgroup_rel_, uid, uid);
  EXPECT_NE(base::ReadFile(base::Format("/proc/%d/cgroup", child)).value_or("").find("0::" + scope + "\n"),
            std::string::npos)
      << "PHP's child left the account's scope";

  auto removed =
      stack_.handlers().RemoveDomainConfig(ctx_, {.Domain = site->Domain, .UID = uid, .PHPVersion = "8.2"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(Eventually([&] { return !Running(child); })) << "what PHP started outlived its pool";
  EXPECT_FALSE(fs::exists(stack_.Phpfpm().PoolPath(uid, "8.2")));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(stack_.Phpfpm().SocketPath(uid, "8.2")); }));
  EXPECT_TRUE(Running(fpm_master_));
}

// The account's PHP runs in the account's slice of a real cgroup hierarchy: each worker is
// placed in the account's scope before it serves, as systemd nests them.
TEST_F(TenantsTest, TheAccountsPHPRunsInItsSliceOfARealCgroup) {
  if (cgroup_root_.empty()) GTEST_SKIP() << "the host has no writable cgroup v2 hierarchy";
  auto site = MakeSite("cgroup");
  ASSERT_TRUE(site) << site.error().Message();
  const uint32_t uid = site->UID();
  ASSERT_TRUE(
      Plant(*site, "cgroup.php", "<?php echo getmypid(), ' ', shell_exec('grep ^0:: /proc/self/cgroup');\n"));
  auto got = webtest::AwaitHttp([](const std::string& r) { return r.starts_with("HTTP/1.1 200"); }, 80,
                                site->Domain, "/cgroup.php");
  ASSERT_TRUE(got) << got.error().Message();
  const std::string body = Body(*got);
  const std::vector<std::string_view> fields = base::Fields(body);
  ASSERT_EQ(fields.size(), 2U) << *got;
  const std::string want =
      base::Format("0::%s/user.slice/user-%d.slice/vestrion-php8.2-fpm-%d.scope", cgroup_rel_, uid, uid);
  EXPECT_EQ(fields[1], want) << "what PHP started";
  const std::string worker = base::ReadFile(base::Format("/proc/%s/cgroup", fields[0])).value_or("");
  EXPECT_NE(worker.find(want + "\n"), std::string::npos) << "the worker: " << worker;
}

// An account without visitors has no PHP process: its workers end (here by a reload, as their
// idle time would end them), and the next request is served by a new worker of the same
// master, which keeps running for every account.
TEST_F(TenantsTest, AnIdleAccountHasNoPHPProcessAndTheNextRequestIsServed) {
  auto site = MakeSite("idle");
  ASSERT_TRUE(site) << site.error().Message();
  const uint32_t uid = site->UID();
  ASSERT_TRUE(Plant(*site, "master.php", "<?php echo getmypid(), ' ', posix_getppid(), \"\\n\";\n"));
  const auto [worker, master] = Ask(site->Domain, "/master.php");
  ASSERT_GT(master, 0);
  auto reloaded = runner_.Run(ctx_, {.Argv = {"systemctl", "reload", phpfpm::MasterUnitName("8.2")}});
  ASSERT_TRUE(reloaded && reloaded->Success())
      << (reloaded ? reloaded->Combined : reloaded.error().Message());
  ASSERT_TRUE(Eventually([&] { return !Running(worker); }));
  const auto owned = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid &&
          base::ParseInt<pid_t>(e.path().filename().string()))
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return owned() == 0; })) << "the idle account still runs a process";

  const auto [again, next] = Ask(site->Domain, "/master.php");
  EXPECT_GT(again, 0) << "not served after its workers ended";
  EXPECT_NE(again, worker);
  EXPECT_EQ(next, master) << "the accounts' master runs on";
}

// Replace gives text with every from replaced by to.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// EarlierFormFiles are the files that named Apache's former port on an earlier install: its
// own two and the site's two vhosts.
std::vector<std::string> EarlierFormFiles(const std::string& domain) {
  return {"/etc/apache2/ports.conf", "/etc/apache2/conf-available/vestrion.conf",
          "/etc/apache2/sites-enabled/" + domain + ".conf", "/etc/nginx/sites-enabled/" + domain + ".conf"};
}

// WriteEarlierForm puts Apache's former port in each file where it has its present one.
void WriteEarlierForm(const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    auto text = base::ReadFile(path);
    ASSERT_TRUE(text) << text.error().Message();
    ASSERT_NE(text->find(apache::kListen), std::string::npos) << path;
    ASSERT_TRUE(base::WriteFileAtomic(path, Replace(*text, apache::kListen, apache::kFormerListen)));
  }
}

// Apache listened on 127.0.0.1:8080 before: any account's process could bind that port while
// Apache restarted and then received every site's requests. The host's web set-up moves Apache
// and the vhosts an earlier agent wrote for it to a port below 1024, which no account can take:
// an account holding the former port while Apache restarts gets no request, and the earlier
// site is served through nginx by Apache as its account, as before.
TEST_F(TenantsTest, AnAccountHoldingApachesFormerPortGetsNoRequests) {
  auto site = MakeSite("moved");
  ASSERT_TRUE(site) << site.error().Message();
  ASSERT_TRUE(Serves(*site));
  // The host as an earlier install left it: Apache's port and the site's two vhosts on 8080.
  const std::vector<std::string> earlier = EarlierFormFiles(site->Domain);
  ASSERT_NO_FATAL_FAILURE(WriteEarlierForm(earlier));

  auto former = testutil::TenantSocket::Bind(site->UID(), std::string(apache::kFormerListen));
  ASSERT_TRUE(former) << former.error().Message();
  ASSERT_TRUE(webtest::RunWebSetup());
  for (const std::string& path : earlier) {
    EXPECT_EQ(base::ReadFile(path).value_or("").find(apache::kFormerListen), std::string::npos) << path;
  }
  // Apache restarts beside the account's listener; nginx reads its vhosts again.
  services_[1].reset();
  auto apache = webtest::StartApache();
  ASSERT_TRUE(apache) << apache.error().Message();
  services_[1] = std::move(*apache);
  auto reload = runner_.Run(ctx_, {.Argv = {"nginx", "-s", "reload"}});
  ASSERT_TRUE(reload && reload->Success()) << (reload ? reload->Combined : reload.error().Message());

  EXPECT_TRUE(Serves(*site));
  EXPECT_EQ(former->Received(), "");
  auto taken = testutil::TenantSocket::Bind(site->UID(), std::string(apache::kListen));
  ASSERT_FALSE(taken) << "an account took Apache's port";
  EXPECT_EQ(base::ErrnoOf(taken.error()), EACCES) << taken.error().Message();
}

// An agent upgraded before the host's web set-up runs again finds Apache serving on its former
// port, any account's to take. Its start moves Apache, its vhosts and nginx's ways to it off
// that port: the site is served on, and an account that binds the former port afterwards gets
// no request.
TEST_F(TenantsTest, TheAgentsStartMovesApacheOffItsFormerPort) {
  auto site = MakeSite("upgraded");
  ASSERT_TRUE(site) << site.error().Message();
  // The host as an earlier install left it, with Apache running on it.
  const std::vector<std::string> earlier = EarlierFormFiles(site->Domain);
  ASSERT_NO_FATAL_FAILURE(WriteEarlierForm(earlier));
  // Apache takes the earlier form in on a graceful restart, as the upgrade finds it running.
  auto graceful = runner_.Run(ctx_, {.Argv = {"apachectl", "graceful"}});
  ASSERT_TRUE(graceful && graceful->Success())
      << (graceful ? graceful->Combined : graceful.error().Message());
  ASSERT_TRUE(Eventually([] { return testutil::AcceptsTcp(8080); }));  // apache::kFormerListen
  auto reload = runner_.Run(ctx_, {.Argv = {"nginx", "-s", "reload"}});
  ASSERT_TRUE(reload && reload->Success()) << (reload ? reload->Combined : reload.error().Message());
  ASSERT_TRUE(Serves(*site)) << "the earlier form does not serve";

  stack_.Start(ctx_);
  for (const std::string& path : earlier) {
    const std::string text = base::ReadFile(path).value_or("");
    EXPECT_EQ(text.find(apache::kFormerListen), std::string::npos) << path;
    EXPECT_NE(text.find(apache::kListen), std::string::npos) << path;
  }
  // Apache lets the former port go once its restart is done.
  std::optional<testutil::TenantSocket> former;
  EXPECT_TRUE(Eventually([&] {
    auto bound = testutil::TenantSocket::Bind(site->UID(), std::string(apache::kFormerListen));
    if (bound) former.emplace(std::move(*bound));
    return bound.has_value();
  }));
  ASSERT_TRUE(former);
  EXPECT_TRUE(Serves(*site));
  EXPECT_EQ(former->Received(), "");
}

}  // namespace
}  // namespace vestrion::agent::web
