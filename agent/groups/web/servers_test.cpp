#include "agent/groups/web/servers.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::web {
namespace {

// The stack hands each request's fields to the right manager: the vhost files carry them.
TEST(StackTest, CreateDomainConfigReachesTheRealManagers) {
  if (::geteuid() != 0) GTEST_SKIP() << "document roots are made as the account: needs root";
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the account reaches its home
  const std::string home = dir.Join("home/u20001");
  ASSERT_TRUE(base::MkdirAll(home, 0701));
  ASSERT_EQ(::chown(home.c_str(), 20001, 20001), 0);
  testutil::FakeRunner runner;
  std::mutex systemctl_lock;
  Stack stack(
      runner, systemctl_lock, base::Logger::Discard(),
      HostPaths{.Nginx = {.SitesDir = dir.Join("nginx"), .AcmeRoot = dir.Join("acme")},
                .Apache = {.SitesDir = dir.Join("apache"), .LogDir = dir.Join("logs")},
                .Phpfpm = {.PoolRoot = dir.Join("php"), .RunDir = "/run/php", .UnitDir = dir.Join("units")},
                .Web = {.HomeRoot = dir.Join("home"), .SitePagesDir = dir.Join("pages")}});

  auto resp = stack.handlers().CreateDomainConfig(
      base::Context(), rpc::CreateDomainConfigReq{.Domain = "example.com",
                                                  .Aliases = {"www.example.com"},
                                                  .UID = 20001,
                                                  .Username = "alice",
                                                  .DocumentRoot = home + "/public_html",
                                                  .PHPVersion = "8.3",
                                                  .HasSSL = true,
                                                  .SSLCertPath = "/ssl/fullchain.pem",
                                                  .SSLKeyPath = "/ssl/privkey.pem"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->NginxConfig, dir.Join("nginx/example.com.conf"));
  EXPECT_EQ(resp->ApacheConfig, dir.Join("apache/example.com.conf"));

  const std::string front = *base::ReadFile(resp->NginxConfig);
  EXPECT_NE(front.find("ssl_certificate     /ssl/fullchain.pem;"), std::string::npos) << front;
  EXPECT_NE(front.find("proxy_pass http://vestrion-example.com;"), std::string::npos) << front;
  EXPECT_NE(front.find("server 127.0.0.1:880;"), std::string::npos) << front;
  EXPECT_NE(front.find("www.example.com"), std::string::npos) << front;
  const std::string backend = *base::ReadFile(resp->ApacheConfig);
  EXPECT_NE(backend.find("proxy:unix:/run/php/php8.3-fpm-u20001.sock|fcgi://localhost"), std::string::npos)
      << backend;
  EXPECT_NE(backend.find(home + "/public_html"), std::string::npos) << backend;

  const auto lines = runner.CallLines();
  for (const char* want : {"nginx -t", "apachectl configtest"}) {
    EXPECT_NE(std::ranges::find(lines, std::string(want)), lines.end()) << want;
  }
}

// The agent's start moves an account pool that the distribution's master still runs onto the
// accounts' master.
TEST(StackTest, StartMovesTheSharedMastersAccountPools) {
  const struct passwd* www = ::getpwnam("www-data");
  const struct group* www_group = www == nullptr ? nullptr : ::getgrgid(www->pw_gid);
  if (www_group == nullptr) GTEST_SKIP() << "needs the www-data user";
  const uint32_t uid = www->pw_uid;
  const std::string group = www_group->gr_name;
  testutil::TempDir dir;
  testutil::FakeRunner runner;
  std::mutex systemctl_lock;
  Stack stack(runner, systemctl_lock, base::Logger::Discard(),
              HostPaths{.Phpfpm = {.PoolRoot = dir.Join("php"), .UnitDir = dir.Join("units")},
                        .Web = {.SitePagesDir = dir.Join("pages")}});
  const std::string shared = stack.Phpfpm().SharedPoolPath(uid, "8.2");
  ASSERT_TRUE(base::MkdirAll(dir.Join("php/8.2/fpm/pool.d"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      shared,
      base::Format("; Managed by vestrion-agent. Do not edit by hand.\n; uid: %d  version: 8.2\n[u%d]\n"
                   "user = www-data\ngroup = %s\nlisten = /run/php/php8.2-fpm-u%d.sock\n",
                   uid, uid, group, uid)));

  stack.Start(base::Context());
  EXPECT_FALSE(base::ReadFile(shared)) << "still on the shared master";
  EXPECT_TRUE(base::ReadFile(stack.Phpfpm().PoolPath(uid, "8.2")));
  const auto lines = runner.CallLines();
  EXPECT_NE(std::ranges::find(lines, "systemctl enable --now " + phpfpm::MasterUnitName("8.2")), lines.end());
}

}  // namespace
}  // namespace vestrion::agent::web
