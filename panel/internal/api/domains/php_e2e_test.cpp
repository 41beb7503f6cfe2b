// End to end, as root: a domain's page cache through the panel's routes, the job worker and
// the agent's web group served on a unix socket, on real nginx, Apache and PHP-FPM in the web
// test sandbox. The cache switched on through the API caches at the edge; the WordPress
// plugin's token purges it through the session-less route; a suspended account's site stays
// suspended through a cache change and comes back with its cache when the suspension ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

#include "agent/groups/web/nginx/nginx.h"
#include "agent/groups/web/servers.h"
#include "agent/server/rpc/rpc.h"
#include "agent/testing/webtest/webtest.h"
#include "panel/internal/api/domains/records.h"
#include "panel/internal/api/domains/routes.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "panel/internal/testing/apitest/e2e_testing.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::domains {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPHP = "8.2";

struct Servers {
  std::unique_ptr<agent::webtest::Sandbox> Sandbox;
  std::vector<std::unique_ptr<agent::webtest::Service>> Services;  // after the sandbox: stopped first
};

class DomainCacheE2ETest : public apitest::APITest {
 protected:
  static void SetUpTestSuite() {
    if (auto why = apitest::WebStackUnavailable(); !why.empty()) {
      skip_ = why;
      return;
    }
    auto box = agent::webtest::Sandbox::Enter();
    if (!box) {
      skip_ = box.error().Message();
      return;
    }
    servers_ = std::make_unique<Servers>();
    servers_->Sandbox = std::move(*box);
    broken_ = Start();
  }

  static void TearDownTestSuite() { servers_.reset(); }

  // Start brings up the servers with the stand-in systemctl first on the runners' PATH; it
  // gives what failed, or empty.
  static std::string Start() {
    if (auto why = apitest::StartWebStack(servers_->Services, kPHP); !why.empty()) return why;
    return {};
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
    APITest::SetUp();
    auto account = agent::webtest::Account::Make(*servers_->Sandbox);
    ASSERT_TRUE(account) << account.error().Message();
    host_account_ = std::move(*account);

    web_ = std::make_unique<agent::web::Stack>(runner_, systemctl_lock_, base::Logger::Discard());
    web_->Prepare();  // the suspended page
    web_->Register(dispatcher_);
    std::tie(worker_stop_, worker_cancel_) = base::WithCancel(base::Context::Background());
    const std::string started = agent_.Start(dispatcher_, sockets_.Join("agent.sock"));
    ASSERT_TRUE(started.empty()) << started;
    deps_->Agent = &agent_.Client();

    ASSERT_TRUE(
        settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(host_account_->uid() - 1)));
    account_ = MakeAccount(host_account_->name());
    ASSERT_EQ(account_.UID, host_account_->uid());
    types::Limits limits;
    limits.PageCacheAllowed = true;
    ASSERT_TRUE(Packages().UpdatePackage(ctx_, package_id_, "basic", limits));
    token_ = SessionFor(account_.ID);
    admin_token_ = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
    worker_ = std::make_unique<jobs::Worker>(jobs(), jobs::PanelKinds({.Agent = *deps_->Agent}),
                                             base::Logger::Discard(),
                                             jobs::Config{.IdleInterval = std::chrono::hours(1)});
    deps_->Worker = worker_.get();
    worker_thread_ = std::jthread([this] { (void)worker_->Run(worker_stop_); });
  }

  void TearDown() override {
    worker_cancel_();
    if (worker_thread_.joinable()) worker_thread_.join();
    agent_.Stop();
    APITest::TearDown();
  }

  bool JobsDone() {
    return apitest::Eventually([&] {
      const auto all = jobs().ListJobs(ctx_, {}, account_.ID, 100).value_or(std::vector<store::Job>{});
      return std::all_of(all.begin(), all.end(),
                         [](const store::Job& j) { return j.State == store::kJobStateDone; });
    });
  }

  // AddDomain makes the account's PHP domain name through the API and waits for its jobs.
  void AddDomain(const std::string& name, types::Domain& dom) {
    auto w = Do("POST", "/api/domains", token_,
                base::Format(R"({"name":%q,"type":"addon","account_id":%d,"php_version":%q})", name,
                             account_.ID, kPHP));
    ASSERT_EQ(w.Code(), 202) << w.Body();
    dom = base::json::Unmarshal<CreateDomainResponse>(w.Body()).value().Domain;
    ASSERT_TRUE(JobsDone());
  }

  // Get asks nginx for the page once the answer satisfies ready (a reload may still be
  // under way); the answer as it came last otherwise.
  static std::string Get(const std::string& host, const std::function<bool(const std::string&)>& ready) {
    auto got = agent::webtest::AwaitHttp(ready, 80, host, "/index.php");
    return got ? *got : "ERR " + got.error().Message();
  }

  // PurgeByToken posts the plugin's purge with the token in its header.
  httpserver::ResponseRecorder PurgeByToken(const std::string& token) {
    httpserver::TestRequestOptions opts = WithJSON(R"({"all":true})");
    opts.Header.Set("X-Vestrion-Purge-Token", token);
    if (!handler_) handler_ = api::Handler(*deps_);
    auto r = httpserver::NewTestRequest("POST", "/api/cache/purge", std::move(opts));
    httpserver::ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  static inline std::unique_ptr<Servers> servers_;
  static inline std::string skip_;
  static inline std::string broken_;

  testutil::TempDir sockets_;
  std::unique_ptr<agent::webtest::Account> host_account_;
  base::ExecRunner runner_{{"LC_ALL=C"}};
  std::mutex systemctl_lock_;  // the web group serialises its systemctl calls on it
  std::unique_ptr<agent::web::Stack> web_;
  agent::Dispatcher dispatcher_{std::nullopt};
  apitest::AgentOnSocket agent_;
  base::Context worker_stop_;
  base::CancelFunc worker_cancel_;
  std::unique_ptr<jobs::Worker> worker_;
  std::jthread worker_thread_;
  types::Account account_;
  std::string token_;
  std::string admin_token_;
};

bool Has(const std::string& answer, std::string_view text) {
  return answer.find(text) != std::string::npos;
}

TEST_F(DomainCacheE2ETest, CacheIsPurgedByThePluginsTokenAndSurvivesASuspension) {
  const std::string name = base::Format("cache-u%d.example", account_.UID);
  types::Domain dom;
  ASSERT_NO_FATAL_FAILURE(AddDomain(name, dom));
  // Each answer of PHP differs, so a cached one shows itself by repeating.
  const std::string page = dom.DocRoot + "/index.php";
  ASSERT_TRUE(base::WriteFileAtomic(page, "<?php echo 'fresh ', hrtime(true), \"\\n\";\n"));
  ASSERT_EQ(::chown(page.c_str(), account_.UID, account_.UID), 0);
  const auto fresh = [](const std::string& r) { return r.starts_with("HTTP/1.1 200") && Has(r, "fresh "); };

  auto w = Do("PATCH", "/api/domains/" + std::to_string(dom.ID) + "/cache", token_,
              R"({"enabled":true,"ttl_seconds":300})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const std::string miss =
      Get(name, [&](const std::string& r) { return fresh(r) && Has(r, "X-Cache-Status: MISS"); });
  ASSERT_TRUE(Has(miss, "X-Cache-Status: MISS")) << miss;
  const std::string hit = Get(name, [&](const std::string& r) { return Has(r, "X-Cache-Status: HIT"); });
  ASSERT_TRUE(Has(hit, "X-Cache-Status: HIT")) << hit;
  const std::string cached_file =
      agent::nginx::CachePath(agent::nginx::kCacheDir, agent::nginx::CacheKey("http", name, "/index.php"));
  EXPECT_TRUE(fs::exists(cached_file));

  // The plugin carries the token; the panel's purge route takes it and the file goes.
  w = Do("POST", "/api/domains/" + std::to_string(dom.ID) + "/cache/wp-plugin", token_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto plugin = base::json::Unmarshal<WPCachePluginResponse>(w.Body()).value();
  const std::string text = base::ReadFile(plugin.Path).value_or("");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("'([0-9a-f]{64})'"))) << text;
  w = PurgeByToken(m[1].str());
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"purged\":1}\n");
  EXPECT_FALSE(fs::exists(cached_file));
  EXPECT_TRUE(Has(Get(name, fresh), "X-Cache-Status: MISS"));

  // Suspended, the site shows the suspended page; a cache change does not bring it back.
  w = Do("POST", "/api/accounts/" + std::to_string(account_.ID) + "/suspend", admin_token_);
  ASSERT_TRUE(w.Code() == 200 || w.Code() == 202) << w.Body();  // no database group here: 202
  const auto suspended = [](const std::string& r) { return r.starts_with("HTTP/1.1 503"); };
  const std::string down = Get(name, suspended);
  ASSERT_TRUE(suspended(down)) << down;
  w = Do("PATCH", "/api/domains/" + std::to_string(dom.ID) + "/cache", admin_token_,
         R"({"enabled":true,"ttl_seconds":60})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const std::string still = Get(name, suspended);
  EXPECT_TRUE(suspended(still)) << still;
  EXPECT_FALSE(Has(still, "fresh ")) << still;

  // Lifted, the site comes back with its page cache.
  w = Do("POST", "/api/accounts/" + std::to_string(account_.ID) + "/unsuspend", admin_token_);
  ASSERT_TRUE(w.Code() == 200 || w.Code() == 202) << w.Body();
  const std::string back = Get(name, fresh);
  EXPECT_TRUE(fresh(back)) << back;
  EXPECT_TRUE(Has(back, "X-Cache-Status:")) << "the cache is on again\n" << back;
}

// A plugin written when the panel listened on 127.0.0.1:8090 posts its purges there. The
// panel's start writes it again for the panel's address, with a new token: the former one,
// which a process listening on the former address may have received, purges nothing.
TEST_F(DomainCacheE2ETest, AnEarlierPluginFollowsThePanelsAddress) {
  const std::string name = base::Format("plugin-u%d.example", account_.UID);
  types::Domain dom;
  ASSERT_NO_FATAL_FAILURE(AddDomain(name, dom));
  auto w = Do("POST", "/api/domains/" + std::to_string(dom.ID) + "/cache/wp-plugin", token_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const std::string path = base::json::Unmarshal<WPCachePluginResponse>(w.Body()).value().Path;
  // The plugin as the earlier panel wrote it, and the panel's store as it left it.
  const std::string former_token(64, 'a');
  const std::string earlier =
      std::regex_replace(std::regex_replace(base::ReadFile(path).value_or(""), std::regex("'http://[^']*'"),
                                            "'http://127.0.0.1:8090'"),
                         std::regex("'[0-9a-f]{64}'"), "'" + former_token + "'");
  ASSERT_NE(earlier.find("define('VESTRION_CACHE_PANEL_URL', 'http://127.0.0.1:8090');"), std::string::npos);
  ASSERT_TRUE(base::WriteFileAtomic(path, earlier, {.Mode = 0640}));
  ASSERT_EQ(::chown(path.c_str(), account_.UID, account_.UID), 0);
  ASSERT_TRUE(domains().SetDomainPurgeTokenHash(ctx_, dom.ID, base::Sha256Hex(former_token)));
  ASSERT_EQ(settings().GetSetting(ctx_, kSettingWPCachePluginURL).error(), store::ErrNotFound);

  const DomainRoutes d = DomainRoutesOf(*deps_);
  auto written = FollowPanelURL(d, ctx_);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(*written, 1);
  const std::string text = base::ReadFile(path).value_or("");
  EXPECT_EQ(text.find("8090"), std::string::npos) << text;
  EXPECT_NE(text.find("define('VESTRION_CACHE_PANEL_URL', '" + d.PanelURL + "');"), std::string::npos)
      << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("'([0-9a-f]{64})'"))) << text;
  EXPECT_EQ(PurgeByToken(former_token).Code(), 401);
  EXPECT_EQ(PurgeByToken(m[1].str()).Code(), 200);
  EXPECT_EQ(settings().GetSetting(ctx_, kSettingWPCachePluginURL).value_or(""), d.PanelURL);
  // The next start finds the plugins where the panel is and writes nothing.
  EXPECT_EQ(FollowPanelURL(d, ctx_).value_or(-1), 0);
  EXPECT_EQ(base::ReadFile(path).value_or(""), text);
}

}  // namespace
}  // namespace vestrion::api::domains
