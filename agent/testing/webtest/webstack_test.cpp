// The whole serving chain on real servers: a request to nginx on port 80 goes through the
// front vhost to Apache on 127.0.0.1:8080 and through the backend vhost to PHP-FPM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/groups/web/apache/apache.h"
#include "agent/groups/web/nginx/nginx.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/runner.h"

namespace vestrion::agent {
namespace {

namespace fs = std::filesystem;

bool Ok(const std::string& response) {
  return response.starts_with("HTTP/1.1 200");
}
bool Unavailable(const std::string& response) {
  return response.starts_with("HTTP/1.1 503");
}

constexpr const char* kModSecurityModule = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";

class WebStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = webtest::Unavailable({"nginx", "apache2", "a2enmod", "php-fpm8.2", "curl"});
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto box = webtest::Sandbox::Enter();
    if (!box) GTEST_SKIP() << box.error().Message();
    sandbox_ = std::move(*box);
    auto setup = webtest::RunWebSetup();
    ASSERT_TRUE(setup) << setup.error().Message();
    for (auto start : {&webtest::StartNginx, &webtest::StartApache}) {
      auto service = start();
      ASSERT_TRUE(service) << service.error().Message();
      services_.push_back(std::move(*service));
    }
    auto fpm = webtest::StartPhpFpm("8.2");
    ASSERT_TRUE(fpm) << fpm.error().Message();
    services_.push_back(std::move(*fpm));
  }

  // A document root the panel allows: blanks and quotes in the path.
  std::string MakeSite() {
    const std::string root = sandbox_->Scratch("my \"odd\" site");
    EXPECT_TRUE(base::MkdirAll(root, 0755));
    EXPECT_TRUE(base::WriteFileAtomic(root + "/index.php", "<?php echo 'hello from ', PHP_SAPI, \"\\n\";\n"));
    return root;
  }

  std::unique_ptr<webtest::Sandbox> sandbox_;
  std::vector<std::unique_ptr<webtest::Service>> services_;  // after the sandbox: stopped first
  base::ExecRunner runner_{{"LC_ALL=C"}};
  const base::Context ctx_;
};

TEST_F(WebStackTest, ServesPHPThroughBothVhostsAndCachesAtTheEdge) {
  const std::string root = MakeSite();
  apache::Manager backend(runner_, {});
  auto applied = backend.Apply(ctx_, {.Domain = "site.test",
                                      .Aliases = {"www.site.test"},
                                      .UID = 20001,
                                      .Username = "u20001",
                                      .DocumentRoot = root,
                                      .PoolSocket = "/run/php/php8.2-fpm.sock",
                                      .PHPVersion = "8.2"});
  ASSERT_TRUE(applied) << applied.error().Message();

  nginx::Manager front(runner_, {.AcmeRoot = sandbox_->Scratch("acme")});
  applied = front.Apply(ctx_, {.Domain = "site.test",
                               .Aliases = {"www.site.test"},
                               .UID = 20001,
                               .DocumentRoot = root,
                               .WAFDisabled = !fs::exists(kModSecurityModule),
                               .CacheEnabled = true,
                               .CacheTTL = 60});
  ASSERT_TRUE(applied) << applied.error().Message();

  auto first = webtest::AwaitHttp(Ok, 80, "www.site.test", "/index.php?p=1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->starts_with("HTTP/1.1 200")) << *first;
  EXPECT_NE(first->find("hello from fpm-fcgi"), std::string::npos) << *first;
  EXPECT_NE(first->find("X-Cache-Status: MISS"), std::string::npos) << *first;

  auto second = webtest::HttpGet(80, "www.site.test", "/index.php?p=1");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(second->find("X-Cache-Status: HIT"), std::string::npos) << *second;
  // The purge finds the cached response by the key and the zone's levels.
  EXPECT_TRUE(fs::exists(nginx::CachePath(nginx::kCacheDir, "http://www.site.test/index.php?p=1")));

  auto signed_in =
      webtest::HttpGet(80, "www.site.test", "/index.php?p=1", {"Cookie: wordpress_logged_in_1=x"});
  ASSERT_TRUE(signed_in) << signed_in.error().Message();
  EXPECT_NE(signed_in->find("X-Cache-Status: BYPASS"), std::string::npos) << *signed_in;

  // ACME challenges come from the challenge directory, not from the backend.
  ASSERT_TRUE(base::MkdirAll(sandbox_->Scratch("acme/.well-known/acme-challenge"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(sandbox_->Scratch("acme/.well-known/acme-challenge/tok"), "tok.thumb"));
  auto challenge = webtest::HttpGet(80, "site.test", "/.well-known/acme-challenge/tok");
  ASSERT_TRUE(challenge) << challenge.error().Message();
  EXPECT_TRUE(challenge->starts_with("HTTP/1.1 200")) << *challenge;
  EXPECT_TRUE(challenge->ends_with("tok.thumb")) << *challenge;
}

TEST_F(WebStackTest, SuspendedVhostAnswersWithTheSuspensionPage) {
  if (!fs::is_directory("/etc/vestrion")) GTEST_SKIP() << "/etc/vestrion is missing (run scripts/setup-host)";
  const std::string root = MakeSite();
  apache::Manager backend(runner_, {});
  ASSERT_TRUE(apache::Manager::EnsureSitePagesDir());
  ASSERT_TRUE(apache::Manager::WriteSitePagesFile(std::string(apache::kSitePagesDir) + "/suspended.html",
                                                  "<h1>suspended</h1>\n"));
  ASSERT_TRUE(backend.Apply(ctx_, {.Domain = "site.test",
                                   .Username = "u20001",
                                   .DocumentRoot = root,
                                   .PoolSocket = "/run/php/php8.2-fpm.sock"}));
  nginx::Manager front(runner_, {.AcmeRoot = sandbox_->Scratch("acme")});
  ASSERT_TRUE(front.Apply(ctx_, {.Domain = "site.test", .UID = 20001, .WAFDisabled = true}));
  auto live = webtest::AwaitHttp(Ok, 80, "site.test", "/index.php");
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_TRUE(live->starts_with("HTTP/1.1 200")) << *live;

  auto suspended = backend.ApplySuspended(ctx_, {.Domain = "site.test", .Username = "u20001"});
  ASSERT_TRUE(suspended) << suspended.error().Message();
  for (const char* path : {"/index.php", "/anything/else"}) {
    auto got = webtest::AwaitHttp(Unavailable, 80, "site.test", path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->starts_with("HTTP/1.1 503")) << path << "\n" << *got;
    EXPECT_TRUE(got->ends_with("<h1>suspended</h1>\n")) << path << "\n" << *got;
  }
}

// A server that puts itself in the background (as "apachectl graceful" does when it finds no
// server) must not outlive the test that started it.
TEST(SandboxTest, ServersInTheBackgroundDoNotOutliveIt) {
  if (auto why = webtest::Unavailable({"nginx"}); !why.empty()) GTEST_SKIP() << why;
  pid_t master = 0;
  {
    auto box = webtest::Sandbox::Enter();
    if (!box) GTEST_SKIP() << box.error().Message();
    ASSERT_TRUE(webtest::RunWebSetup());
    base::ExecRunner runner;
    auto run = runner.Run(base::Context(), {.Argv = {"nginx"}});  // daemonizes
    ASSERT_TRUE(run && run->Success()) << (run ? run->Combined : run.error().Message());
    auto pid = base::ReadFile("/run/nginx.pid");
    ASSERT_TRUE(pid) << pid.error().Message();
    master = static_cast<pid_t>(std::stol(*pid));
    ASSERT_EQ(::kill(master, 0), 0);
  }
  EXPECT_NE(::kill(master, 0), 0) << "nginx " << master << " outlived the sandbox";
}

}  // namespace
}  // namespace vestrion::agent
