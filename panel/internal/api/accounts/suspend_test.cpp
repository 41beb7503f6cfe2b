/*
 * Posts to the suspend and unsuspend routes and checks three things: the answer, the flag left in
 * the store and the requests that reached the agent. The fixture builds a small account tree, and
 * each test adds the domains, cron jobs or fake agent it needs before it toggles. Without an agent
 * only the flags are in play; with a fake one, the tests decide per method whether it answers,
 * fails or is unknown. Replies have to be set before the toggle, since the route talks to the
 * agent within the request. Tests that suspend and then lift rely on the fake agent keeping its
 * requests across both calls.
 */
#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::accounts {
namespace {

using apitest::ErrorOf;

// Decodes the answer's JSON. The last three fields are optional so that a test can tell a field
// left out from one sent as false or empty: a complete outcome carries only "suspended" and
// "affected".
struct SuspendAnswer {
  bool Suspended = false;
  int64_t Affected = 0;
  std::optional<std::string> Warning;
  std::optional<bool> AgentUnreachable;
  std::optional<std::vector<std::string>> SitesNotRestored;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("suspended", &SuspendAnswer::Suspended),
                              Field("affected", &SuspendAnswer::Affected),
                              Field("warning", &SuspendAnswer::Warning),
                              Field("agent_unreachable", &SuspendAnswer::AgentUnreachable),
                              Field("sites_not_restored", &SuspendAnswer::SitesNotRestored));
  }
};

// A reseller with two active customers and a failed one, each customer with a domain.
class SuspendTest : public apitest::APITest {
 protected:
  // The reseller is made before its customers because they take its ID as their parent. other_
  // gets no parent here, which puts it outside the reseller's tree for the scope and cascade
  // checks.
  void SetUp() override {
    APITest::SetUp();
    admin_ = MakeAccount("root", types::kRoleAdmin);
    res_ = MakeAccount("res", types::kRoleReseller);
    cust1_ = MakeAccount("cust1", types::kRoleUser, res_.ID);
    cust2_ = MakeAccount("cust2", types::kRoleUser, res_.ID);
    broken_ = MakeAccount("broken", types::kRoleUser, res_.ID);
    // The state is changed after creation and by ID, so broken_ itself keeps the values it was
    // created with; the tests use only its ID.
    ASSERT_TRUE(accounts().SetAccountState(ctx_, broken_.ID, types::kAccountStateFailed));
    other_ = MakeAccount("other");
  }

  // Creates the domain and then moves it to the wanted state in a second store call. The document
  // root follows from the UID and the name, e.g. UID 1001 and "live.example" give
  // "/home/u1001/live.example", so a test can rebuild the path it expects in an agent request.
  // Returns the ID for later certificate or cache changes.
  int64_t AddDomain(const types::Account& acc, const std::string& name, const types::DomainState& state) {
    const int64_t id =
        domains()
            .CreateDomain(ctx_, store::NewDomain{.AccountID = acc.ID,
                                                 .Name = name,
                                                 .Type = types::kDomainTypePrimary,
                                                 .DocRoot = "/home/u" + std::to_string(acc.UID) + "/" + name,
                                                 .PHPVersion = "8.3"})
            .value();
    EXPECT_TRUE(domains().SetDomainState(ctx_, id, state));
    return id;
  }

  // Returns the answer unchecked, so refusals and partial outcomes can go through it as well. ID 7
  // with suspend set posts to "/api/accounts/7/suspend".
  httpserver::ResponseRecorder Toggle(const std::string& token, int64_t id, bool suspend) {
    return Do("POST", "/api/accounts/" + std::to_string(id) + (suspend ? "/suspend" : "/unsuspend"), token);
  }

  // Reads the account from the store each time, because the fixture's members are copies from
  // SetUp that do not follow a toggle.
  bool Suspended(int64_t id) { return accounts().GetAccount(ctx_, id).value().Suspended; }

  types::Account admin_, res_, cust1_, cust2_, broken_, other_;
};

// Covers the checks that ToggleSuspend makes before it writes anything: scope (403), own account
// (400), existence (404), state (409). Their order decides which session a case needs: the missing
// account is asked for as administrator, so that the scope check lets the request through to the
// lookup.
TEST_F(SuspendTest, Refusals) {
  const std::string admin = SessionFor(admin_.ID);
  const std::string res = SessionFor(res_.ID);
  const std::string impersonating = SessionFor(admin_.ID);
  // The administrator's session now acts as the reseller. Its refusal on res_ shows that "own
  // account" means the account being acted as, not the one that logged in.
  Impersonate(impersonating, admin_.ID, res_.ID);
  struct Case {
    std::string Name;
    std::string Token;
    int64_t ID;
    bool Suspend;
    int Status;
    std::string Code;
  };
  const std::vector<Case> cases = {
      {"own account", res, res_.ID, true, 400, "self_suspend"},
      {"own account, unsuspend", res, res_.ID, false, 400, "self_suspend"},
      {"impersonated account", impersonating, res_.ID, true, 400, "self_suspend"},
      {"outside the tree", res, other_.ID, true, 403, "forbidden"},
      {"failed account", admin, broken_.ID, false, 409, "account_not_active"},
      {"missing account", admin, 424242, true, 404, "not_found"},
  };
  for (const Case& c : cases) {
    const auto w = Toggle(c.Token, c.ID, c.Suspend);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
  }
  EXPECT_EQ(ErrorOf(Toggle(res, res_.ID, true)).Message, "you cannot suspend your own account");
  // A second state besides failed: the route takes active accounts only, so one still being
  // provisioned is refused too.
  ASSERT_TRUE(accounts().SetAccountState(ctx_, cust1_.ID, types::kAccountStateProvisioning));
  EXPECT_EQ(ErrorOf(Toggle(admin, cust1_.ID, false)).Message,
            "account is not active; cannot toggle suspension");
  // A refusal returns before the first SetAccountSuspended, so no account may carry the flag after
  // all these requests.
  const auto all = accounts().ListAccounts(ctx_, {}).value();
  for (const auto& acc : all) EXPECT_FALSE(acc.Suspended) << acc.Username;
}

// Follows CollectTargets through a reseller: res_, cust1_ and cust2_ make the 3 affected, while
// broken_ is dropped for its state and other_ was never below the reseller.
TEST_F(SuspendTest, ResellerCascadesToItsActiveAccounts) {
  // Without an agent client only the flags change.
  const std::string admin = SessionFor(admin_.ID);
  // The administrator has to ask, since the reseller would be refused with self_suspend.
  auto w = Toggle(admin, res_.ID, true);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // The whole body is compared, so a warning or any other extra field in a complete outcome would
  // fail here.
  EXPECT_EQ(w.Body(), "{\"suspended\":true,\"affected\":3}\n");
  EXPECT_TRUE(Suspended(res_.ID));
  EXPECT_TRUE(Suspended(cust1_.ID));
  EXPECT_TRUE(Suspended(cust2_.ID));
  EXPECT_FALSE(Suspended(broken_.ID)) << "a failed account keeps its flag";
  EXPECT_FALSE(Suspended(other_.ID));

  w = Toggle(admin, res_.ID, false);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"suspended\":false,\"affected\":3}\n");
  EXPECT_FALSE(Suspended(cust2_.ID));

  const auto entries =
      hierarchy().ListAudit(ctx_, admin_.ID, "", "account:" + std::to_string(res_.ID), 10, 0).value();
  // Two requests leave two entries, although each changed three accounts: the audit is written
  // once per request, under the account that was asked for. The newest entry comes first.
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].Action, "account.unsuspend");
  EXPECT_EQ(entries[1].Action, "account.suspend");
  EXPECT_EQ(entries[1].Result, "ok");
}

// CollectTargets looks for descendants only when the role is reseller or administrator, so for a
// plain user the list stays at the account itself even when another account has it as parent.
TEST_F(SuspendTest, AUserIsSuspendedAlone) {
  // Accounts below a user are not its to suspend.
  const types::Account below = MakeAccount("below", types::kRoleUser, cust1_.ID);
  const auto w = Toggle(SessionFor(res_.ID), cust1_.ID, true);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"suspended\":true,\"affected\":1}\n");
  EXPECT_FALSE(Suspended(below.ID));
}

// Checks the exact requests of a suspension and of the lifting that follows, including that sites
// are rebuilt from what is stored at the time of the lifting and not from what held before.
TEST_F(SuspendTest, HostRequests) {
  agenttest::FakeAgent& agent = UseAgent();
  // The mail reload and the crontab push get no reply here. The fake agent then answers
  // unknown_method, which those steps tolerate, so both toggles still end with 200.
  // SetWebSuspended and CreateDomainConfig have no such tolerance and need a reply.
  agent.Reply("SetWebSuspended", rpc::SetWebSuspendedResp{});
  agent.Reply("SetDBUserLocked", rpc::SetDBUserLockedResp{});
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  agent.Reply("EndAccountProcesses", rpc::EndAccountProcessesResp{});
  const int64_t live = AddDomain(cust1_, "live.example", types::kDomainStateActive);
  // A domain that is not active must show up neither in the suspension's list nor among the
  // rebuilt sites.
  AddDomain(cust1_, "pending.example", types::kDomainStateProvisioning);
  const int64_t secure = AddDomain(cust1_, "secure.example", types::kDomainStateActive);
  ASSERT_TRUE(certificates().EnsureSSLCertificate(ctx_, live));  // a row without paths: no TLS
  ASSERT_TRUE(certificates().EnsureSSLCertificate(ctx_, secure));
  ASSERT_TRUE(certificates().SetSSLIssued(
      ctx_, secure,
      store::IssuedCertificate{
          .Issuer = "test", .CertPath = "/ssl/s/fullchain.pem", .KeyPath = "/ssl/s/privkey.pem"}));
  const std::string token = SessionFor(res_.ID);
  const std::string root = "/home/u" + std::to_string(cust1_.UID) + "/";

  ASSERT_EQ(Toggle(token, cust1_.ID, true).Code(), 200);
  // The request is compared as a whole: the two active domains with their document roots, in the
  // order they were added, and no pending.example.
  EXPECT_EQ(agent.LastParams<rpc::SetWebSuspendedReq>("SetWebSuspended").value(),
            (rpc::SetWebSuspendedReq{.UID = cust1_.UID,
                                     .Suspended = true,
                                     .Username = "cust1",
                                     .Domains = {{"live.example", root + "live.example"},
                                                 {"secure.example", root + "secure.example"}}}));
  EXPECT_EQ(agent.LastParams<rpc::SetDBUserLockedReq>("SetDBUserLocked").value(),
            (rpc::SetDBUserLockedReq{.UID = cust1_.UID, .Locked = true}));
  // Vhost configurations are sent only when a suspension is lifted.
  EXPECT_TRUE(agent.Requests("CreateDomainConfig").empty());
  // What the account runs ends with the suspension, after the steps that stop new starts.
  EXPECT_EQ(agent.LastParams<rpc::EndAccountProcessesReq>("EndAccountProcesses").value(),
            (rpc::EndAccountProcessesReq{.UID = cust1_.UID}));
  const auto methods = agent.Requests();
  // back() on an empty list is undefined, so this has to stop the test first.
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.back().Method, "EndAccountProcesses");

  // What other changes stored while the account was suspended comes back with its sites.
  ASSERT_TRUE(domains().SetDomainCache(ctx_, live, true, 120));
  ASSERT_TRUE(security().SetAccountWAFEnabled(ctx_, cust1_.ID, false));
  ASSERT_TRUE(account_settings().SetAccountPHPExtensions(ctx_, cust1_.ID, std::vector<std::string>{"intl"}));
  // The warm worker count is a package limit, so it reaches the sites through the account's
  // package; both configurations below must carry the 2.
  types::Limits warm;
  warm.FPMWarmWorkers = 2;
  ASSERT_TRUE(Packages().UpdatePackage(ctx_, package_id_, "basic", warm));

  ASSERT_EQ(Toggle(token, cust1_.ID, false).Code(), 200);
  // The fake agent still holds the requests of the suspension, so a count of one means that the
  // lifting added none.
  EXPECT_EQ(agent.Requests("EndAccountProcesses").size(), 1U) << "unsuspending ends nothing";
  const auto web = agent.LastParams<rpc::SetWebSuspendedReq>("SetWebSuspended").value();
  EXPECT_FALSE(web.Suspended);
  EXPECT_TRUE(web.Domains.empty()) << "unsuspending sends no domains";
  EXPECT_FALSE(agent.LastParams<rpc::SetDBUserLockedReq>("SetDBUserLocked")->Locked);
  const auto configs = agent.Requests("CreateDomainConfig");
  ASSERT_EQ(configs.size(), 2U) << "only the active domains come back";
  // Has no TLS fields, as its certificate row holds no paths, but has the cache, which was
  // switched on for this domain alone. Fields not named here must have their defaults, because
  // whole requests are compared.
  EXPECT_EQ(base::json::Unmarshal<rpc::CreateDomainConfigReq>(configs[0].Params.Text).value(),
            (rpc::CreateDomainConfigReq{.Domain = "live.example",
                                        .UID = cust1_.UID,
                                        .Username = "cust1",
                                        .DocumentRoot = root + "live.example",
                                        .PHPVersion = "8.3",
                                        .Extensions = {"intl"},
                                        .WAFDisabled = true,
                                        .CacheEnabled = true,
                                        .CacheTTL = 120,
                                        .FPMWarmWorkers = 2}));
  // The counterpart: certificate paths are present and the cache is off. The extensions, the WAF
  // switch and the warm workers match the other site because they are set for the account or its
  // package, not per domain.
  EXPECT_EQ(base::json::Unmarshal<rpc::CreateDomainConfigReq>(configs[1].Params.Text).value(),
            (rpc::CreateDomainConfigReq{.Domain = "secure.example",
                                        .UID = cust1_.UID,
                                        .Username = "cust1",
                                        .DocumentRoot = root + "secure.example",
                                        .PHPVersion = "8.3",
                                        .HasSSL = true,
                                        .SSLCertPath = "/ssl/s/fullchain.pem",
                                        .SSLKeyPath = "/ssl/s/privkey.pem",
                                        .Extensions = {"intl"},
                                        .WAFDisabled = true,
                                        .FPMWarmWorkers = 2}));
}

// A suspended account's cron jobs do not run: its crontab is emptied, and comes back whole
// (the active jobs only) once the suspension is lifted.
TEST_F(SuspendTest, CrontabIsEmptiedWhileSuspended) {
  agenttest::FakeAgent& agent = UseAgent();
  // Only the web step and the crontab push are given replies. The database, mail and process steps
  // meet unknown_method and are skipped, and with no domains there is no site to rebuild.
  agent.Reply("SetWebSuspended", rpc::SetWebSuspendedResp{});
  agent.Reply("CronApply", rpc::CronApplyResp{});
  const auto active = account_settings().CreateCron(
      ctx_, {.AccountID = cust1_.ID, .Schedule = "@daily", .Command = "php run.php"});
  ASSERT_TRUE(active);
  // The disabled job shows that lifting a suspension restores the active jobs and does not switch
  // on others.
  ASSERT_TRUE(account_settings().CreateCron(
      ctx_, {.AccountID = cust1_.ID, .Schedule = "@hourly", .Command = "true", .State = "disabled"}));
  const std::string token = SessionFor(res_.ID);

  ASSERT_EQ(Toggle(token, cust1_.ID, true).Code(), 200);
  auto pushed = agent.LastParams<rpc::CronApplyReq>("CronApply");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, (rpc::CronApplyReq{.UID = cust1_.UID, .Username = "cust1"})) << "no entries: no crontab";

  ASSERT_EQ(Toggle(token, cust1_.ID, false).Code(), 200);
  // LastParams gives the newest push, so this reads the one made by the lifting.
  pushed = agent.LastParams<rpc::CronApplyReq>("CronApply");
  ASSERT_TRUE(pushed);
  ASSERT_EQ(pushed->Entries.size(), 1U);
  EXPECT_EQ(pushed->Entries[0].ID, *active);
  EXPECT_EQ(pushed->Entries[0].Command, "php run.php");
}

// An agent that serves no databases has no database logins to lock: the suspension is whole,
// with no warning about them; a database step that fails on a host that has them still warns.
TEST_F(SuspendTest, TheDatabaseStepIsSkippedWhereTheAgentHasNoDatabases) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("SetWebSuspended", rpc::SetWebSuspendedResp{});
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});  // SetDBUserLocked: unknown_method
  const std::string token = SessionFor(res_.ID);
  auto w = Toggle(token, cust1_.ID, true);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_FALSE(base::json::Unmarshal<SuspendAnswer>(w.Body()).value().Warning);
  ASSERT_EQ(Toggle(token, cust1_.ID, false).Code(), 200);

  // The method is now served but fails. Its code is handler_error and not unknown_method, so
  // NotServed is false and the error is kept.
  agent.Fail("SetDBUserLocked", "handler_error", "mariadb is not running");
  w = Toggle(token, cust1_.ID, true);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const auto warning = base::json::Unmarshal<SuspendAnswer>(w.Body()).value().Warning;
  ASSERT_TRUE(warning);
  // The text is built in layers: the fixed prefix, the username "cust1", the step ": agent: ",
  // then the agent's code and message.
  EXPECT_EQ(*warning, "partial enforcement: cust1: agent: handler_error: mariadb is not running");
}

// With nothing listening on the socket, every agent step of every target fails. The accounts are
// still all flagged and counted, and the answer is 202 instead of an error.
TEST_F(SuspendTest, UnreachableAgentIsAPartialOutcome) {
  UseAgentAt(dir_.Join("nobody-listens.sock"));
  const auto w = Toggle(SessionFor(admin_.ID), res_.ID, true);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const SuspendAnswer got = base::json::Unmarshal<SuspendAnswer>(w.Body()).value();
  EXPECT_TRUE(got.Suspended);
  EXPECT_EQ(got.Affected, 3);
  ASSERT_TRUE(got.Warning);
  EXPECT_TRUE(got.Warning->starts_with("partial enforcement: res: agent: ")) << *got.Warning;
  // Failures are joined by "; " in target order, the reseller first. Each account's own steps fail
  // alike, and JoinDistinct folds equal texts into one, which leaves room for the next account.
  EXPECT_NE(got.Warning->find("; cust1: agent: "), std::string::npos) << *got.Warning;
  // The flag is stored before the agent is asked and is not rolled back when the agent fails.
  EXPECT_TRUE(Suspended(res_.ID) && Suspended(cust1_.ID) && Suspended(cust2_.ID)) << "the flags stay set";
  EXPECT_EQ(got.AgentUnreachable, true) << "the page says to start the agent";

  const auto entries = hierarchy().ListAudit(ctx_, admin_.ID, "account.suspend", "", 10, 0).value();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].Result, "error");
  // The audit detail is the joined text without the prefix that the answer puts before it.
  EXPECT_EQ("partial enforcement: " + entries[0].Detail, *got.Warning);
}

// A lifting whose host agent answers but cannot set up a site again names the site, which
// stays off, and does not read as an agent out of reach; one that goes through names nothing.
TEST_F(SuspendTest, ALiftingNamesTheSitesItCouldNotSetUpAgain) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("SetWebSuspended", rpc::SetWebSuspendedResp{});
  agent.Reply("SetDBUserLocked", rpc::SetDBUserLockedResp{});
  agent.Reply("ReloadMailMaps", rpc::ReloadMailMapsResp{});
  agent.Reply("CronApply", rpc::CronApplyResp{});
  // Decides by the request's text, so one site fails while the other succeeds within the same
  // lifting.
  agent.On("CreateDomainConfig", [](const rpc::Request& req) {
    if (req.Params.Text.find("broken.example") != std::string::npos)
      return agenttest::Answer::Fail("handler_error", "create_domain_config: nginx: nginx -t: exit status 1");
    return agenttest::Answer::Result(rpc::CreateDomainConfigResp{});
  });
  AddDomain(cust1_, "fine.example", types::kDomainStateActive);
  AddDomain(cust1_, "broken.example", types::kDomainStateActive);
  // Sets the flag straight in the store, so the agent sees only the lifting.
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, cust1_.ID, true));

  auto w = Toggle(SessionFor(admin_.ID), cust1_.ID, false);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  auto got = base::json::Unmarshal<SuspendAnswer>(w.Body()).value();
  EXPECT_EQ(got.SitesNotRestored, (std::vector<std::string>{"broken.example"}));
  // Tests whether the optional holds a value, so it passes only if the field is missing from the
  // answer; a field sent as false would fail.
  EXPECT_FALSE(got.AgentUnreachable) << w.Body();
  EXPECT_FALSE(Suspended(cust1_.ID)) << "the flag is lifted; the warning says what is still off";

  // Takes the place of the handler above, so both sites now succeed.
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  // The partial lifting cleared the flag all the same, so it has to be set again before the next
  // one.
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, cust1_.ID, true));
  w = Toggle(SessionFor(admin_.ID), cust1_.ID, false);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  got = base::json::Unmarshal<SuspendAnswer>(w.Body()).value();
  EXPECT_FALSE(got.SitesNotRestored || got.Warning || got.AgentUnreachable) << w.Body();
}

// Many failing accounts overflow the warning, which must shorten the text but not the work.
TEST_F(SuspendTest, WarningIsBounded) {
  UseAgentAt(dir_.Join("nobody-listens.sock"));
  for (int i = 0; i < 40; ++i) MakeAccount("many" + std::to_string(i), types::kRoleUser, res_.ID);
  const auto w = Toggle(SessionFor(admin_.ID), res_.ID, true);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const SuspendAnswer got = base::json::Unmarshal<SuspendAnswer>(w.Body()).value();
  // The 40 accounts made here plus res_, cust1_ and cust2_; broken_ is not active and does not
  // count.
  EXPECT_EQ(got.Affected, 43);
  ASSERT_TRUE(got.Warning);
  const std::string prefix = "partial enforcement: ";
  // The limit applies to the joined failures alone; prefix and ellipsis come on top: 21 + 512 + 3
  // = 536 bytes, as "…" takes three bytes in UTF-8. The size is exact because the cut falls in
  // plain ASCII; inside a longer character AppendFailure would back off and leave fewer bytes.
  EXPECT_EQ(got.Warning->size(), prefix.size() + 512 + std::string_view("…").size());
  EXPECT_TRUE(got.Warning->ends_with("…"));
  // By the time this account is reached the warning is full, so its failure is not named, yet its
  // flag must be set: the loop over the targets does not stop when the text does.
  EXPECT_TRUE(Suspended(accounts().GetAccountByUsername(ctx_, "many39")->ID))
      << "every account is still handled";
}

}  // namespace
}  // namespace vestrion::api::accounts
