// Tenants side by side on real servers, as root, in the web test sandbox: what one account
// leaves behind or caches never reaches another account's site or service. systemctl is the
// development stand-in, which reloads the PHP-FPM master that the suite started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/groups/web/nginx/nginx.h"
#include "agent/groups/web/pagecache.h"
#include "agent/groups/web/servers.h"
#include "agent/host/conffile/conffile.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"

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

class TenantsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = webtest::Unavailable({"nginx", "apache2", "a2enmod", "php-fpm8.2", "curl", "openssl",
                                         "python3", "useradd", "groupadd", "userdel"});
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
  }

  // Start puts the stand-in systemctl first on the PATH, sets up and starts the servers; it
  // gives what failed, or empty.
  static std::string Start() {
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): no other threads yet
    const std::string standins = std::string(VESTRION_SOURCE_DIR) + "/dev/standins:";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other threads yet
    ::setenv("PATH", (standins + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
    if (auto setup = webtest::RunWebSetup(); !setup) return setup.error().Message();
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
  }

  // Site is an account with one domain whose PHP page tells the uid it runs as.
  struct Site {
    std::unique_ptr<webtest::Account> Account;
    std::string Domain;
  };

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

  static inline std::unique_ptr<webtest::Sandbox> sandbox_;
  static inline std::vector<std::unique_ptr<webtest::Service>> services_;  // stopped before the sandbox
  static inline pid_t fpm_master_ = 0;
  static inline std::string skip_;    // why the servers cannot run here
  static inline std::string broken_;  // what failed in starting them

  const base::Context ctx_;
  base::ExecRunner runner_{{"LC_ALL=C"}};
  std::mutex systemctl_lock_;
  // The web group as the agent builds it, with its certificates in the sandbox.
  Stack stack_{runner_, systemctl_lock_, base::Logger::Discard(),
               HostPaths{.Web = {.CertRoot = sandbox_ ? sandbox_->Scratch("ssl") : std::string()}}};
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
    const std::string stale_pool = base::Format("/etc/php/8.2/fpm/pool.d/u%d.conf", gone->Account->uid());
    ASSERT_TRUE(fs::exists(stale_pool));
    DeleteUser(*gone->Account);

    auto done = c.Action(*gone, *other);
    EXPECT_TRUE(done) << done.error().Message();
    EXPECT_FALSE(fs::exists(stale_pool));
    EXPECT_TRUE(Running(fpm_master_)) << services_.back()->Log();
    EXPECT_TRUE(Serves(*bystander));
  }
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

}  // namespace
}  // namespace vestrion::agent::web
