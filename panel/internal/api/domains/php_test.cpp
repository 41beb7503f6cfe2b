/*
 * Runs the domain PHP version, page cache, purge and cache plugin routes in process, with a test
 * store behind them and a fake agent in the host's place. A test prepares the store, sets the
 * agent's replies, sends a request, then checks the answer against the stored domain, the queued
 * jobs, the audit log and the request the agent received. Version changes only leave a job behind,
 * so their tests read its payload, and one test runs a real worker to see a job fail. Cache, purge
 * and plugin calls reach the agent during the request and can be checked at once. The steps of one
 * test often build on the state left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "panel/internal/api/domains/records.h"
#include "panel/internal/api/domains/routes.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/security.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/crypto.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::domains {
namespace {

using apitest::ErrorOf;

// The version job's payload as these tests read it: the domain's id beside the agent request. Req
// stays raw JSON, so one type serves whatever request is inside and ReqOf decodes it in a second
// step.
struct PHPJobPayload {
  int64_t DomainID = 0;
  base::json::RawJson Req;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain_id", &PHPJobPayload::DomainID),
                              Field("req", &PHPJobPayload::Req));
  }
};

// An administrator, a reseller with its customer alice, and bob outside it; alice's package
// allows the page cache and runs warm workers.
class DomainPHPTest : public apitest::APITest {
 protected:
  // The base SetUp comes first because deps_ and the store are used right after it. No agent is
  // attached here: a test that needs one calls UseAgent, and the 503 test relies on there being
  // none.
  void SetUp() override {
    APITest::SetUp();
    deps_->PanelListenAddr = ":8443";
    admin_ = MakeAccount("root", types::kRoleAdmin);
    res_ = MakeAccount("res", types::kRoleReseller);
    alice_ = MakeAccount("alice", types::kRoleUser, res_.ID);
    bob_ = MakeAccount("bob");
    alice_token_ = SessionFor(alice_.ID);
    SetPlan(/*page_cache=*/true);
    site_ = Seed(alice_, "alice.test", "8.2");
  }

  // Replaces the package's limits as a whole, so a test can call it midway to take the page cache
  // away from accounts that already exist. The 3 warm workers are set on each call because the
  // expected agent requests carry that number.
  void SetPlan(bool page_cache) {
    types::Limits l;
    l.PageCacheAllowed = page_cache;
    l.FPMWarmWorkers = 3;
    ASSERT_TRUE(Packages().UpdatePackage(ctx_, package_id_, "basic", l));
  }

  // Writes straight to the store, past the API, so seeding queues no job and calls no agent; tests
  // that count jobs or agent requests start from nothing. The state is set in a second step
  // because NewDomain is given none here. If creation fails the test is marked failed and 0 comes
  // back.
  int64_t Seed(const types::Account& acc, const std::string& name, const std::string& php,
               const types::DomainState& state = types::kDomainStateActive) {
    auto id = domains().CreateDomain(ctx_, store::NewDomain{.AccountID = acc.ID,
                                                            .Name = name,
                                                            .Type = types::kDomainTypeAddon,
                                                            .DocRoot = "/home/" + acc.Username + "/" + name,
                                                            .PHPVersion = php});
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(domains().SetDomainState(ctx_, id.value_or(0), state));
    return id.value_or(0);
  }

  // The rest brings its own leading "/": id 7 with "/php" gives /api/domains/7/php, and an empty
  // rest gives the domain itself.
  static std::string Path(int64_t id, std::string_view rest) {
    return "/api/domains/" + std::to_string(id) + std::string(rest);
  }

  // Purge posts to the session-less purge route with the header as given (none when empty).
  httpserver::ResponseRecorder PurgeByToken(const std::string& header,
                                            const std::string& body = R"({"all":true})") {
    httpserver::TestRequestOptions opts = WithJSON(body);
    if (!header.empty()) opts.Header.Set("X-Vestrion-Purge-Token", header);
    // The handler is built on first use and then kept for later calls in the same test. The
    // request goes to it directly, with no session, so the header is its only credential.
    if (!handler_) handler_ = api::Handler(*deps_);
    auto r = httpserver::NewTestRequest("POST", "/api/cache/purge", std::move(opts));
    httpserver::ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // The store lists the newest job first; reversed, back() is the job the last request queued. At
  // most 100 jobs are read.
  std::vector<store::Job> JobsOf(int64_t account_id) {
    auto listed = jobs().ListJobs(ctx_, {}, account_id, 100).value();
    std::reverse(listed.begin(), listed.end());
    return listed;
  }

  // Decodes twice: the payload first, then the raw text of its req field as Req. The caller must
  // name the type that fits the job's kind.
  template <typename Req>
  static Req ReqOf(const store::Job& job) {
    return base::json::Unmarshal<Req>(base::json::Unmarshal<PHPJobPayload>(job.Payload).value().Req.Text)
        .value();
  }

  // Gives each entry as "action detail", oldest first, by walking the store's newest-first list
  // backwards. A test can then compare the whole history, or take back() for the latest change.
  std::vector<std::string> AuditOf(int64_t domain_id) {
    auto entries =
        hierarchy().ListAudit(ctx_, std::nullopt, "", "domain:" + std::to_string(domain_id), 100, 0).value();
    std::vector<std::string> out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back(it->Action + " " + it->Detail);
    return out;
  }

  types::Account admin_, res_, alice_, bob_;
  std::string alice_token_;
  // Alice's active domain on PHP 8.2, the one most requests here are aimed at.
  int64_t site_ = 0;
};

// Sends every route through every kind of caller. A stranger, and the reseller in its own name,
// get the same 404 and message as for a domain that does not exist, so the answer does not tell
// them that it does.
TEST_F(DomainPHPTest, OnlyTheOwnAccountAndAdministratorsReachADomain) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  agent.Reply("PurgePageCache", rpc::PurgePageCacheResp{.Purged = 2});
  agent.Reply("WriteWPCachePlugin", rpc::WriteWPCachePluginResp{.Path = "/x/vestrion-cache.php"});
  const std::string admin = SessionFor(admin_.ID);
  const std::string res = SessionFor(res_.ID);
  const std::string res_as_alice = SessionFor(res_.ID);
  // The reseller holds two sessions, and only this one acts as alice. The same person is thus
  // refused with one token and let in with the other, which shows that the session's acting
  // account decides.
  Impersonate(res_as_alice, res_.ID, alice_.ID);
  const std::string bob = SessionFor(bob_.ID);
  struct Route {
    std::string Method;
    std::string Rest;
    std::string Body;
    int OK;
  };
  // The version change answers 202 because it only queues a job; the other four finish their agent
  // call within the request and answer 200.
  const std::vector<Route> routes = {
      {"PATCH", "/php", R"({"php_version":"8.3"})", 202},
      {"PATCH", "/cache", R"({"enabled":false,"ttl_seconds":0})", 200},
      {"POST", "/purge-cache", "", 200},
      {"POST", "/cache/wp-plugin", "", 200},
      {"DELETE", "/cache/wp-plugin", "", 200},
  };
  struct Case {
    std::string Name;
    std::string Token;
    std::string Path;
    int Status;
    std::string Code;
    std::string Message;
  };
  for (const Route& route : routes) {
    const std::vector<Case> cases = {
        {"no session", "", Path(site_, route.Rest), 401, "unauthenticated", ""},
        {"a bad id", alice_token_, "/api/domains/x" + route.Rest, 400, "bad_request",
         "id must be an integer"},
        {"a missing domain", alice_token_, Path(site_ + 100, route.Rest), 404, "not_found",
         "domain not found"},
        {"another account", bob, Path(site_, route.Rest), 404, "not_found", "domain not found"},
        {"the account's reseller", res, Path(site_, route.Rest), 404, "not_found", "domain not found"},
        {"the account's reseller acting as it", res_as_alice, Path(site_, route.Rest), route.OK, "<none>",
         ""},
        {"the account itself", alice_token_, Path(site_, route.Rest), route.OK, "<none>", ""},
        {"an administrator", admin, Path(site_, route.Rest), route.OK, "<none>", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(route.Method + " " + route.Rest + ": " + c.Name);
      const auto w = Do(route.Method, c.Path, c.Token, route.Body);
      EXPECT_EQ(w.Code(), c.Status) << w.Body();
      EXPECT_EQ(ErrorOf(w).Code, c.Code);
      if (!c.Message.empty()) {
        EXPECT_EQ(ErrorOf(w).Message, c.Message);
      }
    }
  }
}

TEST_F(DomainPHPTest, VersionAndCacheChangesNeedAnActiveDomain) {
  // With an agent attached, a plan that allows the cache and valid bodies, the domain's state is
  // the only thing left to refuse these requests.
  UseAgent();
  for (const types::DomainState& state :
       {types::kDomainStateProvisioning, types::kDomainStateFailed, types::kDomainStateDeleting}) {
    ASSERT_TRUE(domains().SetDomainState(ctx_, site_, state));
    for (const auto& [rest, body] : std::vector<std::pair<std::string, std::string>>{
             {"/php", R"({"php_version":"8.3"})"}, {"/cache", R"({"enabled":true,"ttl_seconds":60})"}}) {
      SCOPED_TRACE(state.str() + " " + rest);
      const auto w = Do("PATCH", Path(site_, rest), alice_token_, body);
      EXPECT_EQ(w.Code(), 409) << w.Body();
      EXPECT_EQ(ErrorOf(w).Code, "not_active");
      EXPECT_EQ(ErrorOf(w).Message, "domain is not active");
    }
  }
  // After six refusals the version, the cache flag and the job list must be as the fixture left
  // them: a refused change may not be stored halfway.
  const types::Domain kept = domains().GetDomain(ctx_, site_).value();
  EXPECT_EQ(kept.PHPVersion, "8.2");
  EXPECT_FALSE(kept.CacheEnabled);
  EXPECT_TRUE(JobsOf(alice_.ID).empty());
}

TEST_F(DomainPHPTest, PHPVersionChangeStoresAndQueuesTheMove) {
  // An extension set on the account must turn up in each queued request below, so the job carries
  // account settings as well as the domain's own.
  ASSERT_TRUE(account_settings().SetAccountPHPExtensions(ctx_, alice_.ID, std::vector<std::string>{"intl"}));
  const std::string root = "/home/alice/alice.test";

  // An unknown version, an empty one and a missing field all get the same answer, which lists the
  // supported versions. A body that is not JSON is told apart as bad_request.
  for (const char* body : {R"({"php_version":"9.1"})", R"({"php_version":""})", R"({})"}) {
    const auto w = Do("PATCH", Path(site_, "/php"), alice_token_, body);
    EXPECT_EQ(w.Code(), 400) << body;
    EXPECT_EQ(ErrorOf(w).Code, "bad_php_version");
    EXPECT_EQ(ErrorOf(w).Message, "unsupported php_version; supported: 8.1, 8.2, 8.3, 8.4");
  }
  EXPECT_EQ(ErrorOf(Do("PATCH", Path(site_, "/php"), alice_token_, "{")).Code, "bad_request");

  // The old pool goes unless another live domain of the account still runs on it.
  const int64_t other = Seed(alice_, "other.test", "8.2");
  struct Case {
    std::string Name;
    std::function<void()> Arrange;
    std::string From;
    std::string To;
    bool RemoveOldPool;
  };
  // The cases run in this order on the same domain, each From being the version the case before it
  // stored. Going 8.2 to 8.3 keeps the old pool, since other.test still runs 8.2; going back
  // leaves nobody on 8.3, so that pool goes. In the third case other.test is on 8.2 but being
  // deleted and no longer counts. In the last, no other domain is on 8.4, so the flag is true even
  // though both versions are equal.
  const std::vector<Case> cases = {
      {"another active domain stays on the old version", [] {}, "8.2", "8.3", false},
      {"no other domain runs the old version", [] {}, "8.3", "8.2", true},
      {"the other domain on the old version is being deleted",
       [&] { ASSERT_TRUE(domains().SetDomainState(ctx_, other, types::kDomainStateDeleting)); }, "8.2", "8.4",
       true},
      {"the same version again re-applies it", [] {}, "8.4", "8.4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Arrange();
    const auto w =
        Do("PATCH", Path(site_, "/php"), alice_token_, base::Format(R"({"php_version":%q})", c.To));
    ASSERT_EQ(w.Code(), 202) << w.Body();
    const auto jobs_now = JobsOf(alice_.ID);
    // The newest job must be the one named in the answer; comparing the ids proves that the
    // payload checked below belongs to this request.
    const store::Job& job = jobs_now.back();
    EXPECT_EQ(w.Body(), base::Format("{\"job_id\":%d}\n", job.ID));
    EXPECT_EQ(job.Kind, jobs::kKindDomainPHPVersion);
    EXPECT_EQ(base::json::Unmarshal<PHPJobPayload>(job.Payload)->DomainID, site_);
    EXPECT_EQ(ReqOf<rpc::SetPHPVersionReq>(job), (rpc::SetPHPVersionReq{.Domain = "alice.test",
                                                                        .UID = alice_.UID,
                                                                        .Username = "alice",
                                                                        .OldVersion = c.From,
                                                                        .NewVersion = c.To,
                                                                        .DocumentRoot = root,
                                                                        .RemoveOldPool = c.RemoveOldPool,
                                                                        .Extensions = {"intl"},
                                                                        .FPMWarmWorkers = 3}));
    EXPECT_EQ(domains().GetDomain(ctx_, site_)->PHPVersion, c.To) << "stored before the job runs";
    EXPECT_EQ(AuditOf(site_).back(), "domain.php_version " + c.From + " -> " + c.To);
  }
}

// A switch the host cannot make (its version missing there) leaves the version that runs in
// the store: the page shows it, and a cache change made after it builds the site on it. The
// job keeps the agent's code for the page's sentence.
TEST_F(DomainPHPTest, AFailedSwitchLeavesTheRunningVersionStored) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2", "8.4"}, .PHPDefault = "8.4"});
  agent.Fail("SetPHPVersion", "php_not_installed", "set_php_version: install php8.4: not installable");
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  // A real worker, unlike in the other tests here, because what happens to the stored version when
  // the job fails is the point. The short idle interval keeps the wait for the queued job small.
  jobs::Worker worker(jobs(), jobs::PanelKinds({.Agent = *deps_->Agent}), base::Logger::Discard(),
                      jobs::Config{.IdleInterval = std::chrono::milliseconds(20), .Concurrency = 1});
  deps_->Worker = &worker;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&worker, ctx = ctx] { (void)worker.Run(ctx); });
  // Declared after the thread, so it is destroyed before it: the context is cancelled first, then
  // the jthread joins, then the worker goes. Run watches this context and not the thread's own
  // stop token, so without the cancel a failed ASSERT would return early and hang in the join.
  struct StopOnExit {
    base::CancelFunc Cancel;
    ~StopOnExit() { Cancel(); }
  } const stop_on_exit{cancel};

  auto w = Do("PATCH", Path(site_, "/php"), alice_token_, R"({"php_version":"8.4"})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  // The type is borrowed from the delete route, because its JobID field reads the same job_id this
  // answer holds.
  const int64_t job_id = base::json::Unmarshal<DeleteDomainResponse>(w.Body()).value().JobID;
  store::Job job;
  // Polls up to 1000 times with 10 ms between, so about ten seconds at worst. A job that never
  // fails ends the loop too, and the ASSERT after it then prints the job's result.
  for (int i = 0; i < 1000 && job.State != store::kJobStateFailed; ++i) {
    job = jobs().GetJob(ctx_, job_id).value();
    if (job.State != store::kJobStateFailed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(job.State, store::kJobStateFailed) << job.Result;
  EXPECT_EQ(job.ErrorCode, "php_not_installed");
  w = Do("GET", Path(site_, ""), alice_token_);
  const auto dom = base::json::Unmarshal<types::Domain>(w.Body()).value();
  // The request itself stored 8.4 before the job ran, so reading 8.2 here shows that the failure
  // put the former version back.
  EXPECT_EQ(dom.PHPVersion, "8.2") << "the version the site runs";
  EXPECT_EQ(
      dom.LastJob,
      (types::JobOutcome{
          .ID = job_id, .Kind = "domain.php_version", .State = "failed", .ErrorCode = "php_not_installed"}));

  w = Do("PATCH", Path(site_, "/cache"), alice_token_, R"({"enabled":true,"ttl_seconds":60})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(agent.LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig")->PHPVersion, "8.2");
}

TEST_F(DomainPHPTest, CacheSettingsGoToTheHostWithTheDomainsWholeState) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  // The firewall setting and the extension list are given values that must show in the agent's
  // request. A cache change sends the whole configuration, so a field left out would silently undo
  // that setting on the host.
  ASSERT_TRUE(security().SetAccountWAFEnabled(ctx_, alice_.ID, false));
  ASSERT_TRUE(account_settings().SetAccountPHPExtensions(ctx_, alice_.ID, std::vector<std::string>{"intl"}));

  // Only negative values are refused; a ttl of 0 passes this check and is used further down.
  auto w = Do("PATCH", Path(site_, "/cache"), alice_token_, R"({"enabled":true,"ttl_seconds":-1})");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Message, "ttl_seconds must be >= 0");

  w = Do("PATCH", Path(site_, "/cache"), alice_token_, R"({"enabled":true,"ttl_seconds":300})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"cache_enabled\":true,\"cache_ttl_seconds\":300}\n");
  // The whole request is compared, so a field that is wrongly set fails as well as one that is
  // missing. WAFDisabled is the reverse of the account's setting: enabled false gives true.
  EXPECT_EQ(agent.LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig").value(),
            (rpc::CreateDomainConfigReq{.Domain = "alice.test",
                                        .UID = alice_.UID,
                                        .Username = "alice",
                                        .DocumentRoot = "/home/alice/alice.test",
                                        .PHPVersion = "8.2",
                                        .Extensions = {"intl"},
                                        .WAFDisabled = true,
                                        .CacheEnabled = true,
                                        .CacheTTL = 300,
                                        .FPMWarmWorkers = 3}));
  types::Domain stored = domains().GetDomain(ctx_, site_).value();
  EXPECT_TRUE(stored.CacheEnabled);
  EXPECT_EQ(stored.CacheTTLSeconds, 300);
  EXPECT_EQ(AuditOf(site_).back(), "domain.cache enabled=true ttl=300");

  // A plan without the cache refuses turning it on, never turning it off.
  SetPlan(false);
  w = Do("PATCH", Path(site_, "/cache"), alice_token_, R"({"enabled":true,"ttl_seconds":0})");
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(ErrorOf(w).Code, "limit_exceeded");
  EXPECT_EQ(ErrorOf(w).Message, "page cache is not available on this plan");
  // The refused request leaves the flag as the earlier successful change set it; losing the plan's
  // permission does not switch a stored cache off by itself.
  EXPECT_TRUE(domains().GetDomain(ctx_, site_)->CacheEnabled);
  w = Do("PATCH", Path(site_, "/cache"), alice_token_, R"({"enabled":false,"ttl_seconds":0})");
  EXPECT_EQ(w.Code(), 200) << w.Body();
  EXPECT_FALSE(agent.LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig")->CacheEnabled);

  // A host that fails keeps the stored settings, which the next re-application carries.
  SetPlan(true);
  agent.Fail("CreateDomainConfig", "handler_error", "create_domain_config: nginx: test failed");
  w = Do("PATCH", Path(site_, "/cache"), alice_token_, R"({"enabled":true,"ttl_seconds":60})");
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "agent_failed");
  EXPECT_NE(ErrorOf(w).Message.find("nginx: test failed"), std::string::npos) << ErrorOf(w).Message;
  // The settings are kept although the agent failed and the caller got a 502, so the store can be
  // ahead of the host until the configuration is applied again.
  stored = domains().GetDomain(ctx_, site_).value();
  EXPECT_TRUE(stored.CacheEnabled);
  EXPECT_EQ(stored.CacheTTLSeconds, 60);
}

TEST_F(DomainPHPTest, ASuspendedAccountsSiteStaysSuspended) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, alice_.ID, true));
  // A suspended account signs in no more; an administrator changes its domain.
  const std::string admin = SessionFor(admin_.ID);

  ASSERT_EQ(Do("PATCH", Path(site_, "/cache"), admin, R"({"enabled":true,"ttl_seconds":30})").Code(), 200);
  // Suspended has to travel with both kinds of request, the direct one here and the queued one
  // below; without it, a change to a suspended account's domain would rebuild the site as a live
  // one.
  const auto sent = agent.LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig").value();
  EXPECT_TRUE(sent.Suspended);
  EXPECT_TRUE(sent.CacheEnabled);

  ASSERT_EQ(Do("PATCH", Path(site_, "/php"), admin, R"({"php_version":"8.4"})").Code(), 202);
  // An administrator made the change, yet the job is listed under alice: it is filed under the
  // domain's account, not the caller's.
  EXPECT_TRUE(ReqOf<rpc::SetPHPVersionReq>(JobsOf(alice_.ID).back()).Suspended);
}

TEST_F(DomainPHPTest, PurgeTakesPathsOrEverything) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("PurgePageCache", rpc::PurgePageCacheResp{.Purged = 7});
  struct Case {
    std::string Name;
    std::string Body;
    rpc::PurgePageCacheReq Want;
    std::string Detail;
  };
  // Anything that names no path means everything: no body, an empty list with all set to false,
  // even text that is not JSON. When both are given, all is true and the paths are still passed on
  // and counted, hence "all=true paths=2". The 7 is the fake agent's fixed reply.
  const std::vector<Case> cases = {
      {"no body", "", {.Domain = "alice.test", .All = true}, "all=true paths=0 purged=7"},
      {"nothing asked",
       R"({"all":false,"paths":[]})",
       {.Domain = "alice.test", .All = true},
       "all=true paths=0 purged=7"},
      {"not JSON", "purge please", {.Domain = "alice.test", .All = true}, "all=true paths=0 purged=7"},
      {"one path",
       R"({"paths":["/a"]})",
       {.Domain = "alice.test", .Paths = {"/a"}},
       "all=false paths=1 purged=7"},
      {"paths and all",
       R"({"paths":["/a","/b?x=1"],"all":true})",
       {.Domain = "alice.test", .Paths = {"/a", "/b?x=1"}, .All = true},
       "all=true paths=2 purged=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto w = Do("POST", Path(site_, "/purge-cache"), alice_token_, c.Body);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_EQ(w.Body(), "{\"purged\":7}\n");
    EXPECT_EQ(agent.LastParams<rpc::PurgePageCacheReq>("PurgePageCache").value(), c.Want);
    EXPECT_EQ(AuditOf(site_).back(), "domain.cache_purge " + c.Detail);
  }
  // Neither the state nor the cache flag stops a purge.
  ASSERT_TRUE(domains().SetDomainState(ctx_, site_, types::kDomainStateFailed));
  // The domain is now failed and its cache was never switched on in this test, so both conditions
  // are covered by this one request.
  EXPECT_EQ(Do("POST", Path(site_, "/purge-cache"), alice_token_).Code(), 200);

  agent.Fail("PurgePageCache", "handler_error", "purge_page_cache: remove x: EIO");
  const auto w = Do("POST", Path(site_, "/purge-cache"), alice_token_);
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "agent_failed");
}

// A path is one of the domain's own pages: without its leading "/" it would run on into
// another host's cache key ("alice.test" and ".au/" make alice.test.au's home page).
TEST_F(DomainPHPTest, APurgePathThatIsNotARequestPathIsRefused) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("WriteWPCachePlugin", rpc::WriteWPCachePluginResp{.Path = "/x"});
  agent.Reply("PurgePageCache", rpc::PurgePageCacheResp{.Purged = 1});
  ASSERT_EQ(Do("POST", Path(site_, "/cache/wp-plugin"), alice_token_).Code(), 200);
  // The token is read from what the agent was sent, since the route's answer does not contain it.
  const std::string token = agent.LastParams<rpc::WriteWPCachePluginReq>("WriteWPCachePlugin").value().Token;
  // One wrong path refuses the whole request, whether a good path stands before it or all is true
  // as well.
  const std::vector<std::string> bodies = {
      R"({"paths":[".au/"]})",
      R"({"paths":["/a",".au/index.php"]})",
      R"({"paths":["@other.test/"],"all":true})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // Both ways in are tried with each body, the signed-in route and the token route, because the
    // rule has to hold on both.
    for (const bool by_token : {false, true}) {
      const auto w =
          by_token ? PurgeByToken(token, body) : Do("POST", Path(site_, "/purge-cache"), alice_token_, body);
      EXPECT_EQ(w.Code(), 400) << w.Body();
      EXPECT_EQ(ErrorOf(w).Message, "paths must begin with \"/\"");
    }
  }
  // The check comes before the agent call, so not even the valid "/a" of a refused list was
  // purged. An empty path, by contrast, does not cause a refusal, as the next request shows.
  EXPECT_TRUE(agent.Requests("PurgePageCache").empty());
  EXPECT_EQ(Do("POST", Path(site_, "/purge-cache"), alice_token_, R"({"paths":["/a",""]})").Code(), 200);
}

TEST_F(DomainPHPTest, ThePluginsTokenPurgesItsDomainUntilReplacedOrRemoved) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("WriteWPCachePlugin",
              rpc::WriteWPCachePluginResp{.Path = "/home/alice/alice.test/mu/vestrion-cache.php"});
  agent.Reply("PurgePageCache", rpc::PurgePageCacheResp{.Purged = 4});
  // Installs the plugin, checks the answer and what the agent was sent, and returns the token for
  // later purges. It uses EXPECT throughout because ASSERT cannot be used in a function that
  // returns a value.
  const auto install = [&] {
    const auto w = Do("POST", Path(site_, "/cache/wp-plugin"), alice_token_);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    EXPECT_EQ(w.Body(), "{\"installed\":true,\"path\":\"/home/alice/alice.test/mu/vestrion-cache.php\"}\n");
    const auto sent = agent.LastParams<rpc::WriteWPCachePluginReq>("WriteWPCachePlugin").value();
    EXPECT_EQ(sent.UID, alice_.UID);
    EXPECT_EQ(sent.DocumentRoot, "/home/alice/alice.test");
    EXPECT_EQ(sent.PanelURL, "http://127.0.0.1:8443");
    EXPECT_FALSE(sent.Remove);
    EXPECT_EQ(sent.Token.size(), 64U);
    EXPECT_EQ(sent.Token.find_first_not_of("0123456789abcdef"), std::string::npos) << sent.Token;
    EXPECT_EQ(w.Body().find(sent.Token), std::string::npos) << "the token is never shown";
    return sent.Token;
  };
  const std::string first = install();

  auto w = PurgeByToken(first);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"purged\":4}\n");
  EXPECT_EQ(agent.LastParams<rpc::PurgePageCacheReq>("PurgePageCache").value(),
            (rpc::PurgePageCacheReq{.Domain = "alice.test", .All = true}));
  EXPECT_EQ(PurgeByToken("  " + first + "\t").Code(), 200) << "surrounding blanks are trimmed";

  struct Refusal {
    std::string Name;
    std::string Header;
    std::string Message;
  };
  // A second install replaces the first token, so it must come before the table below, which
  // expects the first one to be refused.
  const std::string second = install();
  EXPECT_NE(second, first);
  // The store holds a token's SHA-256 digest, not the token. Sending the digest fails because it
  // is hashed once more and then matches nothing, so reading the store does not give a usable
  // token.
  const std::vector<Refusal> refusals = {
      {"no header", "", "purge token required"},
      {"blanks only", "   ", "purge token required"},
      {"a token replaced by a new install", first, "invalid purge token"},
      {"the digest itself", base::Sha256Hex(second), "invalid purge token"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.Name);
    w = PurgeByToken(c.Header);
    EXPECT_EQ(w.Code(), 401) << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, "unauthenticated");
    EXPECT_EQ(ErrorOf(w).Message, c.Message);
  }
  EXPECT_EQ(PurgeByToken(second).Code(), 200);

  // A removal the host refuses keeps the token working; one it carries out ends it.
  agent.Fail("WriteWPCachePlugin", "handler_error", "write_wp_cache_plugin: remove: EACCES");
  w = Do("DELETE", Path(site_, "/cache/wp-plugin"), alice_token_);
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "agent_failed");
  // The stored digest is dropped only after the agent has removed the file. Otherwise a plugin
  // still in place would be left with a token that no longer works.
  EXPECT_EQ(PurgeByToken(second).Code(), 200);

  agent.Reply("WriteWPCachePlugin", rpc::WriteWPCachePluginResp{.Path = "/gone"});
  w = Do("DELETE", Path(site_, "/cache/wp-plugin"), alice_token_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"installed\":false}\n");
  // A removal sends only the owner, the document root and the flag; token and panel address stay
  // empty.
  EXPECT_EQ(agent.LastParams<rpc::WriteWPCachePluginReq>("WriteWPCachePlugin").value(),
            (rpc::WriteWPCachePluginReq{
                .UID = alice_.UID, .DocumentRoot = "/home/alice/alice.test", .Remove = true}));
  EXPECT_EQ(ErrorOf(PurgeByToken(second)).Message, "invalid purge token");

  // The removal the host refused is missing from the list as well: just the two installs and the
  // completed removal were recorded.
  EXPECT_EQ(AuditOf(site_),
            (std::vector<std::string>{"domain.wp_cache_plugin installed", "domain.wp_cache_plugin installed",
                                      "domain.wp_cache_plugin removed"}))
      << "the token purges write no audit entry";
}

// The installed plugins are written again, each with a new token, whenever the panel's address
// is not the one they were last written for; the address is kept only once all of them follow.
TEST_F(DomainPHPTest, InstalledPluginsFollowThePanelsAddress) {
  agenttest::FakeAgent& agent = UseAgent();
  Seed(alice_, "plain.test", "8.2");  // a domain without a plugin
  // A stored digest is what marks a domain as having a plugin, so no file or install is needed.
  // The token may be any text here, as only its digest is compared.
  ASSERT_TRUE(domains().SetDomainPurgeTokenHash(ctx_, site_, base::Sha256Hex("former")));
  const DomainRoutes d = DomainRoutesOf(*deps_);
  ASSERT_EQ(d.PanelURL, "http://127.0.0.1:8443");
  const auto writes = [&] { return static_cast<int64_t>(agent.Requests("WriteWPCachePlugin").size()); };

  // A failed write makes the whole call fail and leaves the address unset, so the next call tries
  // again. This also leaves the setting absent, which the first case below needs.
  agent.Fail("WriteWPCachePlugin", "handler_error", "write_wp_cache_plugin: write: EACCES");
  EXPECT_FALSE(FollowPanelURL(d, ctx_));
  EXPECT_EQ(settings().GetSetting(ctx_, kSettingWPCachePluginURL).error(), store::ErrNotFound);

  struct Case {
    std::string Name;
    std::optional<std::string> Kept;  // the address the plugins were written for; none: never kept
    int64_t Written;
  };
  // The cases run in order and share the setting and the token. The first finds no address and
  // writes one plugin, the second puts back a former address and causes another write, and the
  // third matches the panel's address and writes nothing.
  const std::vector<Case> cases = {
      {"written before the panel kept the address", std::nullopt, 1},
      {"written for the former address", "http://127.0.0.1:8090", 1},
      {"written for the panel's address", "http://127.0.0.1:8443", 0},
  };
  agent.Reply("WriteWPCachePlugin", rpc::WriteWPCachePluginResp{.Path = "/x/vestrion-cache.php"});
  agent.Reply("PurgePageCache", rpc::PurgePageCacheResp{.Purged = 1});
  std::string token = "former";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Kept) {
      ASSERT_TRUE(settings().SetSetting(ctx_, kSettingWPCachePluginURL, *c.Kept));
    }
    // The agent's request count grows over the whole test and includes the failed write above, so
    // each case compares only the difference.
    const int64_t before = writes();
    auto written = FollowPanelURL(d, ctx_);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(*written, c.Written);
    EXPECT_EQ(writes() - before, c.Written) << "the domain without a plugin gets none";
    EXPECT_EQ(settings().GetSetting(ctx_, kSettingWPCachePluginURL).value_or(""), d.PanelURL);
    if (c.Written == 0) {
      // Nothing was written, so the token from the case before must still purge: an unchanged
      // address may not replace tokens.
      EXPECT_EQ(PurgeByToken(token).Code(), 200);
      continue;
    }
    const auto sent = agent.LastParams<rpc::WriteWPCachePluginReq>("WriteWPCachePlugin").value();
    EXPECT_EQ(sent.UID, alice_.UID);
    EXPECT_EQ(sent.DocumentRoot, "/home/alice/alice.test");
    EXPECT_EQ(sent.PanelURL, d.PanelURL);
    EXPECT_NE(sent.Token, token);
    EXPECT_EQ(ErrorOf(PurgeByToken(token)).Message, "invalid purge token") << "the former token ends";
    EXPECT_EQ(PurgeByToken(sent.Token).Code(), 200);
    // The next case has to start from the token that is valid now, either to see it end or to see
    // it kept.
    token = sent.Token;
  }
}

// UseAgent is not called, so each route that needs the host during the request has to answer
// no_agent. One body serves all four routes, and it switches the cache off, which no plan refuses.
TEST_F(DomainPHPTest, WithoutAnAgentTheHostCallsAnswer503) {
  const std::vector<std::pair<std::string, std::string>> routes = {{"PATCH", "/cache"},
                                                                   {"POST", "/purge-cache"},
                                                                   {"POST", "/cache/wp-plugin"},
                                                                   {"DELETE", "/cache/wp-plugin"}};
  for (const auto& [method, rest] : routes) {
    SCOPED_TRACE(method + " " + rest);
    const auto w = Do(method, Path(site_, rest), alice_token_, R"({"enabled":false,"ttl_seconds":0})");
    EXPECT_EQ(w.Code(), 503) << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, "no_agent");
  }
  // The version change only queues a job.
  EXPECT_EQ(Do("PATCH", Path(site_, "/php"), alice_token_, R"({"php_version":"8.3"})").Code(), 202);
}

TEST(PanelLoopbackURLTest, FillsTheHostAndTheDefault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "http://127.0.0.1:890"},
      {"  ", "http://127.0.0.1:890"},
      {":9000", "http://127.0.0.1:9000"},
      {" 127.0.0.1:8090 ", "http://127.0.0.1:8090"},
      {"0.0.0.0:8090", "http://0.0.0.0:8090"},
      {"[::1]:8090", "http://[::1]:8090"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(PanelLoopbackURL(addr), want) << "'" << addr << "'";
}

}  // namespace
}  // namespace vestrion::api::domains
