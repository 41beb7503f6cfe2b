/*
 * Sends requests to the security routes and checks the answer together with what it leaves behind:
 * the stored switches, the calls a fake agent received and the audit log. The fixture prepares an
 * administrator session, a tenant and canned agent successes; a test then replaces a reply with a
 * failure, or writes to the store directly, to reach its case. Store and audit log are read
 * through the repositories and not through the routes, so a correct answer over a wrong stored
 * state still fails.
 */
#include "panel/internal/store/security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::security {
namespace {

using apitest::ErrorOf;

// Shared ground for the tests below. The tenant starts without domains, with its WAF switch on and
// nothing stored for the engine mode or the malware settings, and several tests rely on those
// defaults.
class SecurityRoutesTest : public apitest::APITest {
 protected:
  // The base SetUp runs first because the agent, accounts and sessions made here come from that
  // base.
  void SetUp() override {
    APITest::SetUp();
    agent_ = &UseAgent();
    // Success is the default for the two calls that change the host. A test that wants a failure
    // calls Fail for the same method, which takes the place of the reply set here.
    agent_->Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
    agent_->Reply("WAFSetMode", rpc::WAFSetModeResp{});
    admin_ = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
    tenant_ = MakeAccount("tenant");
  }

  // Creates a primary domain of the tenant and then moves it to the given state in a second step,
  // since the create call takes no state. Names must differ within a test.
  int64_t Domain(const std::string& name, const types::DomainState& state) {
    const int64_t id = domains()
                           .CreateDomain(ctx_, {.AccountID = tenant_.ID,
                                                .Name = name,
                                                .Type = types::kDomainTypePrimary,
                                                .DocRoot = "/home/tenant/" + name,
                                                .PHPVersion = "8.3"})
                           .value();
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns an id.
    EXPECT_TRUE(domains().SetDomainState(ctx_, id, state));
    return id;
  }

  std::string WAFPath(int64_t id) { return "/api/accounts/" + std::to_string(id) + "/waf"; }

  // Entries come newest first: EngineMode reads index 0 to find the mode it set last. The value()
  // call means a failed listing breaks the test instead of passing for an empty log.
  std::vector<store::AuditEntry> AuditOf(std::string_view action) {
    return hierarchy().ListAudit(ctx_, std::nullopt, action, "", 10, 0).value();
  }

  // Not owned: it points at the fake that UseAgent returned in SetUp.
  agenttest::FakeAgent* agent_ = nullptr;
  std::string admin_;
  types::Account tenant_;
};

// Runs four callers against six routes, 24 requests in all, and then checks that none of them had
// an effect.
TEST_F(SecurityRoutesTest, OnlyAnAdministratorReachesThem) {
  const types::Account reseller = MakeAccount("res", types::kRoleReseller);
  const types::Account op = MakeAccount("op", types::kRoleAdmin);
  // The session is opened for an administrator and then switched to act as the tenant. Its 403
  // shows that the impersonated account's role decides, not the role of the person behind the
  // session.
  const std::string impersonating = SessionFor(op.ID);
  Impersonate(impersonating, op.ID, tenant_.ID);
  // The account route names the tenant's own account, so the plain user is refused even for
  // itself.
  const std::pair<std::string, std::string> routes[] = {
      {"PUT", WAFPath(tenant_.ID)},
      {"GET", "/api/security/waf"},
      {"PUT", "/api/security/waf"},
      {"GET", "/api/security/crowdsec/decisions"},
      {"GET", "/api/security/malware-automation"},
      {"PUT", "/api/security/malware-automation"},
  };
  struct Caller {
    std::string Name;
    std::string Token;
    int Status;
    std::string Code;
  };
  const Caller callers[] = {
      {"no session", "", 401, "unauthenticated"},
      {"user", SessionFor(tenant_.ID), 403, "forbidden"},
      {"reseller", SessionFor(reseller.ID), 403, "forbidden"},
      {"admin impersonating a user", impersonating, 403, "forbidden"},
  };
  for (const auto& [method, path] : routes) {
    for (const Caller& c : callers) {
      // One body holds the members of the three PUT routes together. Its mode and auto_clean
      // differ from the defaults, On and false, so a request that got through would show up in the
      // checks after the loop.
      auto w = Do(method, path, c.Token, R"({"enabled":true,"mode":"Off","auto_clean":true})");
      EXPECT_EQ(w.Code(), c.Status) << method << " " << path << " as " << c.Name;
      EXPECT_EQ(ErrorOf(w).Code, c.Code) << method << " " << path << " as " << c.Name;
    }
  }
  EXPECT_TRUE(agent_->Requests().empty());
  EXPECT_TRUE(security().GetAccountWAFEnabled(ctx_, tenant_.ID).value());
  EXPECT_FALSE(security().GetSecurityBool(ctx_, store::kSettingMalwareAutoClean, false));
}

// Turns the switch off and on again and follows it to the agent. Of three domains the two active
// ones are sent, and the provisioning one is passed over.
TEST_F(SecurityRoutesTest, AccountSwitchReappliesOnlyActiveDomains) {
  Domain("a.test", types::kDomainStateActive);
  Domain("provisioning.test", types::kDomainStateProvisioning);
  Domain("b.test", types::kDomainStateActive);

  auto w = Do("PUT", WAFPath(tenant_.ID), admin_, "{}");  // no member: off
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"enabled":false,"domains_reapplied":true})"
                      "\n");
  EXPECT_FALSE(security().GetAccountWAFEnabled(ctx_, tenant_.ID).value());
  const auto sent = agent_->Requests("CreateDomainConfig");
  ASSERT_EQ(sent.size(), 2U);
  // The last call is for b.test, created after a.test. WAFDisabled is the switch inverted: enabled
  // false is sent as true, and the second PUT below sends false.
  const auto last = agent_->LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig").value();
  EXPECT_EQ(last.Domain, "b.test");
  EXPECT_TRUE(last.WAFDisabled);
  const auto audit = AuditOf("waf.account");
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit[0].Target, "account:" + std::to_string(tenant_.ID));
  EXPECT_EQ(audit[0].Result, "ok");

  w = Do("PUT", WAFPath(tenant_.ID), admin_, R"({"enabled":true})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_FALSE(agent_->LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig").value().WAFDisabled);
}

// Having nothing to reapply counts as full success: 200 and not the 202 of a partial outcome, with
// no call to the agent.
TEST_F(SecurityRoutesTest, AccountWithoutDomainsAnswers200) {
  auto w = Do("PUT", WAFPath(tenant_.ID), admin_, R"({"enabled":false})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_TRUE(agent_->Requests("CreateDomainConfig").empty());
}

// A partial outcome keeps the new switch, warns with the failures cut at 512 bytes, and is
// an "error" entry of the audit log (which refuses any other result) with the same text.
TEST_F(SecurityRoutesTest, FailedDomainsAnswer202WithACutWarning) {
  // Six failures of at least 160 bytes each make about 1000 bytes once joined, far enough past 512
  // that the cut must happen.
  for (int i = 0; i < 6; ++i) Domain("site" + std::to_string(i) + ".test", types::kDomainStateActive);
  agent_->Fail("CreateDomainConfig", "handler_error", "nginx -t: " + std::string(150, 'x'));

  auto w = Do("PUT", WAFPath(tenant_.ID), admin_, R"({"enabled":false})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  // Both flags default to true, the opposite of what is expected, so a member absent from the
  // answer fails the checks instead of passing by default.
  struct Answer {
    bool Enabled = true;
    bool DomainsReapplied = true;
    std::string Warning;
    static constexpr auto JsonFields() {
      using base::json::Field;
      return base::json::Fields(Field("enabled", &Answer::Enabled),
                                Field("domains_reapplied", &Answer::DomainsReapplied),
                                Field("warning", &Answer::Warning));
    }
  };
  const Answer answer = base::json::Unmarshal<Answer>(w.Body()).value();
  EXPECT_FALSE(answer.Enabled);
  EXPECT_FALSE(answer.DomainsReapplied);
  const std::string prefix = "partial enforcement: ";
  ASSERT_TRUE(answer.Warning.starts_with(prefix + "site0.test: ")) << answer.Warning;
  // The prefix lies outside the limit: the joined failures alone are cut, and this same text
  // without the prefix is what the audit entry must hold.
  const std::string joined = answer.Warning.substr(prefix.size());
  // The ellipsis is added after the cut and not counted in it: 512 bytes plus its 3 bytes in UTF-8
  // gives 515.
  EXPECT_EQ(joined.size(), 512U + std::string_view("…").size());
  EXPECT_TRUE(joined.ends_with("…"));
  // Failures are joined with a semicolon, and a second domain being present shows that the first
  // failure does not stop the loop.
  EXPECT_NE(joined.find("; site1.test: "), std::string::npos);
  EXPECT_FALSE(security().GetAccountWAFEnabled(ctx_, tenant_.ID).value()) << "the switch is not rolled back";

  const auto audit = AuditOf("waf.account");
  ASSERT_EQ(audit.size(), 1U) << "the entry is written";
  EXPECT_EQ(audit[0].Result, "error");
  EXPECT_EQ(audit[0].Detail, joined);
}

TEST_F(SecurityRoutesTest, AFailedDomainListingIsAWarning) {
  // Renaming the table makes the domain listing fail while the account itself can still be read
  // and written, which isolates the step between storing the switch and reapplying it.
  ASSERT_TRUE(store().DB().Exec(ctx_, "ALTER TABLE domains RENAME TO domains_elsewhere"));
  auto w = Do("PUT", WAFPath(tenant_.ID), admin_, R"({"enabled":false})");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  EXPECT_NE(w.Body().find(R"("warning":"partial enforcement: list domains: )"), std::string::npos)
      << w.Body();
  EXPECT_FALSE(security().GetAccountWAFEnabled(ctx_, tenant_.ID).value());
}

// Pairs each kind of bad request with its status and code: ids that are zero, negative or not a
// number, bodies that do not decode, and an account that does not exist.
TEST_F(SecurityRoutesTest, AccountSwitchRefusals) {
  struct Case {
    std::string Path;
    std::string Body;
    int Status;
    std::string Code;
  };
  const Case cases[] = {
      {"/api/accounts/0/waf", "{}", 400, "bad_id"},
      {"/api/accounts/-3/waf", "{}", 400, "bad_id"},
      {"/api/accounts/abc/waf", "{}", 400, "bad_id"},
      {WAFPath(tenant_.ID), R"({"enabled":"yes"})", 400, "bad_request"},
      {WAFPath(tenant_.ID), "not json", 400, "bad_request"},
      {WAFPath(99999), "{}", 404, "no_account"},
  };
  for (const Case& c : cases) {
    auto w = Do("PUT", c.Path, admin_, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Path << " " << c.Body << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Path << " " << c.Body;
  }
  // An absent member means off, so a bad body wrongly treated as an empty one would have turned
  // the tenant's switch off.
  EXPECT_TRUE(security().GetAccountWAFEnabled(ctx_, tenant_.ID).value());
}

// The cases run in order against one store, and each row's Stored is the mode left after it. The
// three refused rows therefore still expect DetectionOnly from the first row.
TEST_F(SecurityRoutesTest, EngineMode) {
  EXPECT_EQ(Do("GET", "/api/security/waf", admin_).Body(), R"({"mode":"On"})"
                                                           "\n")
      << "nothing stored reads as On";
  struct Case {
    std::string Mode;
    int Status;
    std::string Stored;
  };
  // Modes are matched exactly, including case: "on" and "OFF" are refused just like the empty
  // string.
  const Case cases[] = {
      {"DetectionOnly", 200, "DetectionOnly"}, {"on", 400, "DetectionOnly"}, {"", 400, "DetectionOnly"},
      {"OFF", 400, "DetectionOnly"},           {"Off", 200, "Off"},          {"On", 200, "On"},
  };
  for (const Case& c : cases) {
    auto w = Do("PUT", "/api/security/waf", admin_, R"({"mode":")" + c.Mode + R"("})");
    EXPECT_EQ(w.Code(), c.Status) << c.Mode << ": " << w.Body();
    if (c.Status == 400) {
      EXPECT_EQ(ErrorOf(w).Code, "bad_mode");
      EXPECT_EQ(ErrorOf(w).Message, "mode must be On, DetectionOnly, or Off");
    }
    EXPECT_EQ(Do("GET", "/api/security/waf", admin_).Body(), R"({"mode":")" + c.Stored +
                                                                 R"("})"
                                                                 "\n")
        << c.Mode;
  }
  // Six requests, three of them accepted, so three agent calls and three audit entries.
  EXPECT_EQ(agent_->Requests("WAFSetMode").size(), 3U) << "refused modes never reach the host";
  EXPECT_EQ(AuditOf("waf.mode").size(), 3U);
  EXPECT_EQ(AuditOf("waf.mode")[0].Detail, "On");
}

// The agent is asked before the mode is stored, so a refusal by the host leaves the panel
// reporting the mode that was in force. Here Off fails and DetectionOnly remains.
TEST_F(SecurityRoutesTest, AgentFailureKeepsTheStoredMode) {
  ASSERT_TRUE(Do("PUT", "/api/security/waf", admin_, R"({"mode":"DetectionOnly"})").Code() == 200);
  agent_->Fail("WAFSetMode", "handler_error", "nginx -t failed; restored");
  auto w = Do("PUT", "/api/security/waf", admin_, R"({"mode":"Off"})");
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "agent_failed");
  // Unlike the CrowdSec listing, this route passes the agent's reason on to the administrator.
  EXPECT_NE(ErrorOf(w).Message.find("nginx -t failed"), std::string::npos);
  EXPECT_EQ(Do("GET", "/api/security/waf", admin_).Body(), R"({"mode":"DetectionOnly"})"
                                                           "\n");
}

// Covers a filled list, an empty one and a failing agent. All three answer 200, and the
// unavailable member appears only in the last, which is how a client tells no decisions from no
// answer.
TEST_F(SecurityRoutesTest, CrowdSecDecisions) {
  agent_->Reply("CrowdSecDecisions",
                rpc::CrowdSecDecisionsResp{.Decisions = {{.ID = 7,
                                                          .Source = "203.0.113.9",
                                                          .Scenario = "crowdsecurity/ssh-bf",
                                                          .Action = "ban",
                                                          .Duration = "3h59m",
                                                          .Origin = "crowdsec"}}});
  auto w = Do("GET", "/api/security/crowdsec/decisions", admin_);
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), R"({"decisions":[{"id":7,"source":"203.0.113.9","scenario":"crowdsecurity/ssh-bf",)"
                      R"("action":"ban","duration":"3h59m","origin":"crowdsec"}]})"
                      "\n");
  // The request carries no limit, so the 200 comes from the route.
  EXPECT_EQ(agent_->LastParams<rpc::CrowdSecDecisionsReq>("CrowdSecDecisions").value().Limit, 200);

  // An empty list must be written as [] and not as null or left out.
  agent_->Reply("CrowdSecDecisions", rpc::CrowdSecDecisionsResp{});
  EXPECT_EQ(Do("GET", "/api/security/crowdsec/decisions", admin_).Body(), R"({"decisions":[]})"
                                                                          "\n");

  agent_->Fail("CrowdSecDecisions", "handler_error", "cscli: executable file not found in $PATH");
  w = Do("GET", "/api/security/crowdsec/decisions", admin_);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), R"({"decisions":[],"unavailable":true})"
                      "\n")
      << "the agent's error text is not passed on";
}

// Follows three switches from their defaults through stored values to partial updates. The order
// matters, since each step builds on what the previous one stored.
TEST_F(SecurityRoutesTest, MalwareAutomation) {
  const std::string path = "/api/security/malware-automation";
  EXPECT_EQ(Do("GET", path, admin_).Body(),
            R"({"auto_quarantine":true,"auto_clean":false,"auto_suspend":true})"
            "\n");
  // Written straight to the store, which leaves no audit entry, so the later check for an empty
  // log speaks for the PUT requests alone.
  ASSERT_TRUE(security().SetSecuritySetting(ctx_, store::kSettingMalwareAutoClean, "1"));
  // This switch defaults to true, so reading false proves that an unknown stored text counts as
  // false and does not fall back to the default.
  ASSERT_TRUE(security().SetSecuritySetting(ctx_, store::kSettingMalwareAutoSuspend, "yes"));
  const std::string stored = R"({"auto_quarantine":true,"auto_clean":true,"auto_suspend":false})"
                             "\n";
  EXPECT_EQ(Do("GET", path, admin_).Body(), stored) << R"("1" reads true, "yes" false)";

  // An absent member and an explicit null mean the same: leave the setting alone and write no
  // audit entry.
  for (const std::string body : {"{}", R"({"auto_quarantine":null,"auto_clean":null,"auto_suspend":null})"}) {
    auto w = Do("PUT", path, admin_, body);
    EXPECT_EQ(w.Code(), 200) << body;
    EXPECT_EQ(w.Body(), stored) << body << " changes nothing";
  }
  EXPECT_TRUE(AuditOf("malware.auto_clean").empty());

  // Names two of the three switches. The one left out keeps its value and gets no audit entry.
  auto w = Do("PUT", path, admin_, R"({"auto_clean":false,"auto_suspend":true})");
  EXPECT_EQ(w.Body(), R"({"auto_quarantine":true,"auto_clean":false,"auto_suspend":true})"
                      "\n");
  // The route writes the word "false", replacing the "1" stored above.
  EXPECT_EQ(security().GetSecuritySetting(ctx_, store::kSettingMalwareAutoClean, "").value(), "false");
  EXPECT_TRUE(AuditOf("malware.auto_quarantine").empty());
  ASSERT_EQ(AuditOf("malware.auto_suspend").size(), 1U);
  EXPECT_EQ(AuditOf("malware.auto_suspend")[0].Detail, "true");
  EXPECT_EQ(AuditOf("malware.auto_clean")[0].Target, "global");

  // The text "yes" is tolerated when read from the store but is not a JSON boolean, so the request
  // is refused.
  w = Do("PUT", path, admin_, R"({"auto_clean":"yes"})");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "bad_request");
}

}  // namespace
}  // namespace vestrion::api::security
