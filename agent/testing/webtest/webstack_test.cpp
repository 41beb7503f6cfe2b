// The whole serving chain on real servers: a request to nginx on port 80 goes through the
// front vhost to Apache on 127.0.0.1:880 and through the backend vhost to PHP-FPM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

// The chain's own test site runs on the distribution's pool, so its vhost is served as that
// pool's user: Apache serves each vhost as its account and opens only what that user may.
uint32_t WebServersUID() {
  const struct passwd* www = ::getpwnam("www-data");
  return www != nullptr ? www->pw_uid : 33;
}

// The servers run once for the suite; each test serves its own site.
class WebStackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = webtest::Unavailable({"nginx", "apache2", "a2enmod", "php-fpm8.2", "curl"});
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

  // Start sets the servers up and starts them; it gives what failed, or empty.
  static std::string Start() {
    if (auto setup = webtest::RunWebSetup(); !setup) return setup.error().Message();
    for (auto start : {&webtest::StartNginx, &webtest::StartApache}) {
      auto service = start();
      if (!service) return service.error().Message();
      services_.push_back(std::move(*service));
    }
    auto fpm = webtest::StartPhpFpm("8.2");
    if (!fpm) return fpm.error().Message();
    services_.push_back(std::move(*fpm));
    return {};
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
  }

  // A document root the panel allows, one per site: blanks and quotes in the path.
  static std::string MakeSite(const std::string& domain) {
    const std::string root = sandbox_->Scratch(domain + " \"odd\" site");
    EXPECT_TRUE(base::MkdirAll(root, 0755));
    EXPECT_TRUE(base::WriteFileAtomic(root + "/index.php", "<?php echo 'hello from ', PHP_SAPI, \"\\n\";\n"));
    return root;
  }

  static inline std::unique_ptr<webtest::Sandbox> sandbox_;
  static inline std::vector<std::unique_ptr<webtest::Service>> services_;  // stopped first
  static inline std::string skip_;                                         // why the servers cannot run here
  static inline std::string broken_;                                       // what failed in starting them

  base::ExecRunner runner_{{"LC_ALL=C"}};
  const base::Context ctx_;
};

TEST_F(WebStackTest, ServesPHPThroughBothVhostsAndCachesAtTheEdge) {
  const std::string root = MakeSite("site.test");
  apache::Manager backend(runner_, {});
  auto applied = backend.Apply(ctx_, {.Domain = "site.test",
                                      .Aliases = {"www.site.test"},
                                      .UID = WebServersUID(),
                                      .Username = "u20001",
                                      .DocumentRoot = root,
                                      .PoolSocket = "/run/php/php8.2-fpm.sock",
                                      .PHPVersion = "8.2"});
  ASSERT_TRUE(applied) << applied.error().Message();

  // As the agent reaches the running server: a change is done once its reload is in force, so
  // no request after it meets a worker on the earlier configuration.
  nginx::Manager front(runner_, nginx::HostServer({.AcmeRoot = sandbox_->Scratch("acme")}));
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
  const std::string root = MakeSite("suspended.test");
  apache::Manager backend(runner_, {});
  ASSERT_TRUE(apache::Manager::EnsureSitePagesDir());
  ASSERT_TRUE(apache::Manager::WriteSitePagesFile(std::string(apache::kSitePagesDir) + "/suspended.html",
                                                  "<h1>suspended</h1>\n"));
  ASSERT_TRUE(backend.Apply(ctx_, {.Domain = "suspended.test",
                                   .UID = WebServersUID(),
                                   .Username = "u20001",
                                   .DocumentRoot = root,
                                   .PoolSocket = "/run/php/php8.2-fpm.sock"}));
  nginx::Manager front(runner_, nginx::HostServer({.AcmeRoot = sandbox_->Scratch("acme")}));
  ASSERT_TRUE(front.Apply(ctx_, {.Domain = "suspended.test", .UID = 20001, .WAFDisabled = true}));
  auto live = webtest::AwaitHttp(Ok, 80, "suspended.test", "/index.php");
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_TRUE(live->starts_with("HTTP/1.1 200")) << *live;

  auto suspended = backend.ApplySuspended(ctx_, {.Domain = "suspended.test", .Username = "u20001"});
  ASSERT_TRUE(suspended) << suspended.error().Message();
  for (const char* path : {"/index.php", "/anything/else"}) {
    auto got = webtest::AwaitHttp(Unavailable, 80, "suspended.test", path);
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

// HoldsMarker holds when a file in dir holds marker.
bool HoldsMarker(const std::string& dir, const std::string& marker) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto text = base::ReadFile(entry.path().string());
    if (text && text->find(marker) != std::string::npos) return true;
  }
  return false;
}

// What the sandbox's programs write into a spool (a crontab, a session, a queued message)
// stays in the sandbox: the host's directories, opened before entering, never get it, and the
// sandbox's have the host's owners and modes, without which cron and Postfix refuse them.
TEST(SandboxTest, SpoolWritesStayInTheSandbox) {
  struct Spool {
    std::string Path;
    base::UniqueFd Host;
    struct stat HostStat {};
    // The host's directory, as this process reaches it from inside the sandbox too.
    std::string HostPath() const { return "/proc/self/fd/" + std::to_string(Host.get()); }
  };
  std::vector<Spool> spools;
  for (const char* path : {"/var/spool/cron/crontabs", "/var/spool/postfix/maildrop", "/var/lib/postfix",
                           "/var/mail", "/var/lib/php/sessions"}) {
    Spool s{.Path = path, .Host = base::UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
    if (!s.Host || ::fstat(s.Host.get(), &s.HostStat) != 0) continue;
    spools.push_back(std::move(s));
  }
  if (spools.empty()) GTEST_SKIP() << "none of the spools is on this host";
  auto box = webtest::Sandbox::Enter();
  if (!box) GTEST_SKIP() << box.error().Message();

  const std::string name = "webtest-spool-" + std::to_string(::getpid());
  for (const Spool& s : spools) {
    SCOPED_TRACE(s.Path);
    struct stat inside {};
    ASSERT_EQ(::stat(s.Path.c_str(), &inside), 0);
    EXPECT_FALSE(inside.st_dev == s.HostStat.st_dev && inside.st_ino == s.HostStat.st_ino)
        << "the host's own directory";
    EXPECT_EQ(inside.st_uid, s.HostStat.st_uid);
    EXPECT_EQ(inside.st_gid, s.HostStat.st_gid);
    EXPECT_EQ(inside.st_mode, s.HostStat.st_mode);
    ASSERT_TRUE(base::WriteFileAtomic(s.Path + "/" + name, "written in the sandbox\n"));
    EXPECT_TRUE(fs::exists(s.Path + "/" + name));
    EXPECT_FALSE(fs::exists(s.HostPath() + "/" + name)) << "the host's directory got the file";
  }

  // A cron job's output is mailed through sendmail, which drops it into the queue.
  if (!fs::exists("/usr/sbin/sendmail")) return;
  const auto maildrop = std::ranges::find(spools, std::string("/var/spool/postfix/maildrop"), &Spool::Path);
  ASSERT_NE(maildrop, spools.end()) << "sendmail is installed without Postfix's maildrop";
  const std::string marker = name + "-mail";
  base::ExecRunner runner({"LC_ALL=C"});
  auto sent = runner.Run(base::Context(), {.Argv = {"/usr/sbin/sendmail", "-i", "root"},
                                           .StdinData = "Subject: " + marker + "\n\nfrom a cron job\n"});
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_TRUE(sent->Success()) << sent->Combined;
  EXPECT_TRUE(HoldsMarker(maildrop->Path, marker)) << "the message is not in the sandbox's queue";
  EXPECT_FALSE(HoldsMarker(maildrop->HostPath(), marker)) << "the message reached the host's queue";
}

}  // namespace
}  // namespace vestrion::agent
