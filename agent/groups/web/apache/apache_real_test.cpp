// The rendered vhosts under the real Apache: "apachectl configtest" and "apachectl graceful"
// as the agent runs them, against the host's Apache configuration with the project's web
// set-up applied, in a sandbox (see agent/testing/webtest).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agent/groups/web/apache/apache.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::apache {
namespace {

namespace fs = std::filesystem;

class ApacheRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = webtest::Unavailable({"apache2", "apachectl", "a2enmod"}); !why.empty())
      GTEST_SKIP() << why;
    auto box = webtest::Sandbox::Enter();
    if (!box) GTEST_SKIP() << box.error().Message();
    sandbox_ = std::move(*box);
    auto setup = webtest::RunWebSetup();
    ASSERT_TRUE(setup) << setup.error().Message();
    auto started = webtest::StartApache();
    ASSERT_TRUE(started) << started.error().Message();
    apache_ = std::move(*started);
  }

  static Vhost Site(std::string domain, std::string root) {
    return {.Domain = std::move(domain),
            .UID = 20001,
            .Username = "u20001",
            .DocumentRoot = std::move(root),
            .PoolSocket = "/run/php/php8.3-fpm-u20001.sock",
            .PHPVersion = "8.3"};
  }

  std::unique_ptr<webtest::Sandbox> sandbox_;
  std::unique_ptr<webtest::Service> apache_;
  base::ExecRunner runner_{{"LC_ALL=C"}};
  const base::Context ctx_;
};

// Document roots with blanks and quotes used to be written unquoted, which broke the whole
// Apache configuration; quoted and escaped, they pass and name the right directory.
TEST_F(ApacheRealTest, DocumentRootsWithBlanksAndQuotesPassTheRealTest) {
  const std::string odd = sandbox_->Scratch("my \"best\" site >\\x");
  ASSERT_TRUE(base::MkdirAll(odd, 0755));

  // What the unquoted form gave for a blank: the configuration test fails.
  std::string unquoted = *Render(Site("example.com", "/srv/my site"), "/var/log/apache2/users/u20001");
  for (size_t at; (at = unquoted.find("\"/srv/my site\"")) != std::string::npos;) {
    unquoted.replace(at, 14, "/srv/my site");
  }
  ASSERT_TRUE(base::MkdirAll("/var/log/apache2/users/u20001", 0755));
  ASSERT_TRUE(base::WriteFileAtomic("/etc/apache2/sites-enabled/example.com.conf", unquoted));
  Manager m(runner_, {});
  EXPECT_FALSE(m.TestConfig(ctx_));
  ASSERT_TRUE(base::WriteFileAtomic("/etc/apache2/sites-enabled/example.com.conf", ""));

  struct Case {
    std::string Name;
    std::function<base::Result<void>()> Apply;
  };
  const std::vector<Case> cases = {
      {"blank", [&] { return m.Apply(ctx_, Site("example.com", "/srv/my site")); }},
      {"quotes, backslash and >", [&] { return m.Apply(ctx_, Site("example.org", odd)); }},
      {"aliases",
       [&] {
         Vhost v = Site("example.net", "/srv/plain");
         v.Aliases = {"www.example.net", "*.example.net"};
         return m.Apply(ctx_, v);
       }},
      {"suspended",
       [&] {
         return m.ApplySuspended(
             ctx_, {.Domain = "example.org", .Aliases = {"www.example.org"}, .Username = "u20001"});
       }},
  };
  for (const Case& c : cases) {
    auto r = c.Apply();
    EXPECT_TRUE(r) << c.Name << ": " << r.error().Message();
  }
  EXPECT_TRUE(m.Remove(ctx_, "example.org"));
}

TEST_F(ApacheRealTest, AVhostThatFailsTheTestIsRolledBack) {
  Manager m(runner_, {});
  ASSERT_TRUE(m.Apply(ctx_, Site("example.com", "/srv/a")));
  const std::string path = m.VhostPath("example.com");
  const std::string before = *base::ReadFile(path);

  // Another site's broken file fails the test of the whole configuration.
  ASSERT_TRUE(base::WriteFileAtomic("/etc/apache2/sites-enabled/zz-broken.conf", "BogusDirective on\n"));
  auto r = m.Apply(ctx_, Site("example.com", "/srv/b"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("apache: configtest failed after writing " + path +
                                              ": apache: apachectl configtest: exit status 1 ("))
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("BogusDirective"), std::string::npos) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(path), before);

  ASSERT_FALSE(m.Apply(ctx_, Site("example.org", "/srv/c")));
  EXPECT_FALSE(fs::exists(m.VhostPath("example.org")));

  ASSERT_TRUE(fs::remove("/etc/apache2/sites-enabled/zz-broken.conf"));
  auto next = m.Apply(ctx_, Site("example.com", "/srv/b"));
  EXPECT_TRUE(next) << next.error().Message();
}

// The proxy key by which nginx's requests prove the visitor's address: the same in nginx's and
// Apache's file, which only root reads, and kept when the set-up runs again (with Apache
// running) or finds one of the files gone; a key nginx and Apache disagreed on would leave
// every visitor's address untrusted.
TEST_F(ApacheRealTest, TheProxyKeyIsTheSameOnBothSidesAndKept) {
  const auto keys = [] {
    const std::vector<std::string> files = {"/etc/nginx/vestrion-proxy-key.conf",
                                            "/etc/apache2/vestrion-proxy-key.conf"};
    std::vector<std::string> out;
    for (const std::string& file : files) {
      struct stat st {};
      EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 07777, 0600U) << file;
      EXPECT_EQ(st.st_uid, 0U) << file;
      const std::string text = base::ReadFile(file).value_or("");
      const std::vector<std::string_view> words = base::Fields(text);
      out.emplace_back(words.empty() ? std::string_view() : words.back());
    }
    return out;
  };
  const std::vector<std::string> first = keys();
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(first[0], first[1] + ";");
  EXPECT_GE(first[1].size(), 32U);

  ASSERT_TRUE(webtest::RunWebSetup());
  EXPECT_EQ(keys(), first) << "a second run changed the key";
  ASSERT_TRUE(fs::remove("/etc/nginx/vestrion-proxy-key.conf"));
  ASSERT_TRUE(webtest::RunWebSetup());
  EXPECT_EQ(keys(), first) << "a file made again has a key of its own";
  Manager m(runner_, HostServer({}));
  EXPECT_TRUE(m.Running(ctx_)) << apache_->Log();
}

// Setting gives the number after a directive of the children's file the set-up wrote, or -1.
int Setting(const std::string& directive) {
  const std::string text = base::ReadFile("/etc/apache2/conf-available/vestrion-children.conf").value_or("");
  const std::vector<std::string_view> words = base::Fields(text);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == directive) return std::stoi(std::string(words[i + 1]));
  }
  return -1;
}

// ChildrenOf counts the processes whose parent is pid.
int ChildrenOf(pid_t pid) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = base::ReadFile(entry.path().string() + "/stat").value_or("");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const std::vector<std::string_view> words = base::Fields(std::string_view(stat).substr(close + 1));
    if (words.size() > 2 && words[2] == std::to_string(pid)) ++n;
  }
  return n;
}

// Apache forks a few children a core, not hundreds, at each start and graceful restart, so a
// small host carries it and a restart inside a domain's job is quick; its ceiling follows the
// host's memory, or the administrator's setting.
TEST_F(ApacheRealTest, ChildrenFollowTheHostsSize) {
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(cpus), &cpus), 0);
  const int cores = CPU_COUNT(&cpus);
  const int spare = std::clamp(4 * cores, 8, 64);
  EXPECT_EQ(Setting("StartServers"), spare);
  EXPECT_EQ(Setting("MinSpareServers"), spare);
  EXPECT_EQ(Setting("MaxSpareServers"), std::clamp(16 * cores, 32, 256));
  EXPECT_GE(Setting("MaxRequestWorkers"), 64);
  EXPECT_LE(Setting("MaxRequestWorkers"), 1024);
  EXPECT_EQ(Setting("ServerLimit"), Setting("MaxRequestWorkers"));
  EXPECT_LE(ChildrenOf(apache_->pid()), Setting("MaxSpareServers")) << apache_->Log();

  ASSERT_TRUE(webtest::RunWebSetup({"VESTRION_APACHE_MAX_CHILDREN=12"}));
  EXPECT_EQ(Setting("MaxRequestWorkers"), 12);
  EXPECT_EQ(Setting("MaxSpareServers"), 12);
  EXPECT_LE(Setting("MinSpareServers"), 12);
  Manager m(runner_, HostServer({}));
  EXPECT_TRUE(m.TestConfig(ctx_));
  EXPECT_TRUE(m.Reload(ctx_)) << apache_->Log();

  auto refused = webtest::RunWebSetup({"VESTRION_APACHE_MAX_CHILDREN=many"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("VESTRION_APACHE_MAX_CHILDREN must be a number"),
            std::string::npos)
      << refused.error().Message();
}

}  // namespace
}  // namespace vestrion::agent::apache
