/*
 * Exercises an account's PHP extension endpoints through HTTP requests, with a fake agent standing
 * in for the host. Domains are created in chosen states because the active ones decide which PHP
 * versions a save renders. The tests then program the agent's answers, send a request and compare
 * the reply with the stored set and the recorded agent calls. State carries over within a test: a
 * failed or refused save matters for what the next request finds stored, and agent requests add
 * up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "panel/internal/api/phpsettings/records.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::api::phpsettings {
namespace {

using apitest::ErrorOf;

// Starts each test with the account anna, a session for it and an agent that accepts
// SetPHPExtensions. ListPHPModules gets no answer here; a save passes the host-wide check both
// when that call fails and when it reports no extension as loaded everywhere, so only tests about
// host modules program it.
class PHPExtTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // The agent comes before any request: Register adds no extension routes when its Deps hold no
    // agent.
    agent_ = &UseAgent();
    agent_->Reply("SetPHPExtensions", rpc::SetPHPExtensionsResp{.Loaded = {"redis"}});
    anna_ = MakeAccount("anna");
    token_ = SessionFor(anna_.ID);
  }
  // An id of 0 stands for anna, so an account numbered 0 cannot be addressed with this helper.
  std::string URL(int64_t id = 0) {
    return "/api/accounts/" + std::to_string(id == 0 ? anna_.ID : id) + "/php-extensions";
  }
  // Creates the domain and then moves it to the wanted state in a second step, since the
  // new-domain record filled here carries no state. A failed ASSERT leaves only this helper, not
  // the test that called it.
  void AddDomain(const std::string& name, const std::string& php, const types::DomainState& state) {
    auto id = domains().CreateDomain(ctx_, store::NewDomain{.AccountID = anna_.ID,
                                                            .Name = name,
                                                            .Type = types::kDomainTypeAddon,
                                                            .DocRoot = "/home/anna/" + name,
                                                            .PHPVersion = php});
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(domains().SetDomainState(ctx_, *id, state));
  }

  // Borrowed from UseAgent; the fixture never deletes it.
  agenttest::FakeAgent* agent_ = nullptr;
  types::Account anna_;
  std::string token_;
};

// Pins the size and both ends of the catalogue, so adding or reordering entries there means
// changing this test. The shared-object name must not show up in the JSON.
TEST_F(PHPExtTest, CatalogueIsServedWhole) {
  auto w = Do("GET", "/api/php/extensions", token_);
  ASSERT_EQ(w.Code(), 200);
  const auto rows = base::json::Unmarshal<std::vector<types::PHPExtension>>(w.Body()).value();
  // Stops the test on a wrong size, since front() and back() on an empty vector are undefined.
  ASSERT_EQ(rows.size(), 72U);
  EXPECT_EQ(rows.front().Name, "opcache");
  EXPECT_EQ(rows.back().Name, "yaconf");
  EXPECT_EQ(w.Body().find("so_name"), std::string::npos);
}

TEST_F(PHPExtTest, SetStoresThenRendersEveryActiveVersion) {
  AddDomain("a.test", "8.2", types::kDomainStateActive);
  AddDomain("b.test", "8.2", types::kDomainStateActive);
  AddDomain("c.test", "8.3", types::kDomainStateActive);
  AddDomain("d.test", "8.1", types::kDomainStateProvisioning);
  auto w = Do("PUT", URL(), token_, R"({"extensions":["redis","redis"]})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto got = base::json::Unmarshal<SetPHPExtensionsAnswer>(w.Body()).value();
  // The answer echoes the request with its duplicate, while the store, read further down, gives
  // redis once.
  EXPECT_EQ(got.Extensions, (std::vector<std::string>{"redis", "redis"}));
  ASSERT_EQ(got.Loaded.size(), 2U);
  EXPECT_TRUE(got.Loaded.contains("8.2") && got.Loaded.contains("8.3"));
  EXPECT_EQ(agent_->Requests("SetPHPExtensions").size(), 2U);
  EXPECT_EQ(account_settings().ListAccountPHPExtensions(ctx_, anna_.ID).value(),
            (std::vector<std::string>{"redis"}));
  const auto audit = hierarchy().ListAudit(ctx_, std::nullopt, "php.extensions", "", 10, 0).value();
  ASSERT_EQ(audit.size(), 1U);
  // The audit line counts the names in the request, hence 2 although one extension is stored.
  EXPECT_EQ(audit[0].Detail, "set 2 extensions across 2 version(s)");
}

TEST_F(PHPExtTest, RefusalsAndFailures) {
  // Catalogue names are case-sensitive, and the refusal comes before the account's domains are
  // even listed.
  auto w = Do("PUT", URL(), token_, R"({"extensions":["Redis"]})");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "bad_extension");
  EXPECT_EQ(ErrorOf(w).Message, R"(php extension "Redis" not in catalog)");

  // Needed from here on: without an active domain there is no version to render, the agent is not
  // called and the save would answer 200.
  AddDomain("a.test", "8.2", types::kDomainStateActive);
  // The agent's text may carry a package manager's output: the answer is a sentence, never it.
  struct Case {
    std::string Name;
    // What the fake agent fails with; the handler searches it for a chosen package but must not
    // pass it on.
    std::string AgentText;
    std::string WantCode;
    std::string WantMessage;
  };
  // FailedInstall looks for "apt-get install <package>:" for each chosen name. With intl on 8.2
  // that is "apt-get install php8.2-intl:", so the first text matches; the second has no install
  // in it, and php8.2-evil in the third belongs to neither intl nor redis. The colon keeps a
  // package name from matching a longer one that starts with it.
  const std::vector<Case> cases = {
      {"a package the host could not install",
       "set_php_extensions: phpext: apt-get install php8.2-intl: exit status 100 (E: Unable to locate "
       "package "
       "php8.2-intl)",
       "install_failed", "The package php8.2-intl could not be installed on this server."},
      {"any other failure",
       "set_php_extensions: apply: phpfpm: php-fpm8.2 -t: exit status 78 (ERROR: bad pool)", "agent_error",
       "The server could not load the extensions for PHP 8.2."},
      {"a package name that is not of the chosen ones",
       "set_php_extensions: phpext: apt-get install php8.2-evil: exit status 100 (E: x)", "agent_error",
       "The server could not load the extensions for PHP 8.2."},
  };
  for (const auto& c : cases) {
    // Takes the place of the success reply from SetUp, and of the previous case's failure.
    agent_->Fail("SetPHPExtensions", "handler_error", c.AgentText);
    w = Do("PUT", URL(), token_, R"({"extensions":["intl","redis"]})");
    EXPECT_EQ(w.Code(), 502) << c.Name;
    EXPECT_EQ(ErrorOf(w).Code, c.WantCode) << c.Name;
    EXPECT_EQ(ErrorOf(w).Message, c.WantMessage) << c.Name;
    // Each agent text above contains "exit status", so this one search detects a leak in every
    // case.
    EXPECT_EQ(w.Body().find("exit status"), std::string::npos) << c.Name << ": " << w.Body();
  }
  // The first case went back to the empty former set. The second stored intl and redis and, not
  // being an install failure, left them there; the third did the same.
  w = Do("GET", URL(), token_);
  EXPECT_EQ(base::json::Unmarshal<AccountPHPExtensions>(w.Body()).value().Extensions,
            (std::vector<std::string>{"intl", "redis"}))
      << "the stored set stays";
}

// A package the host cannot install would fail every later rebuild of the account's sites
// (an unsuspension among them): the choice is not kept, and a version that already took it
// gets the former set back.
TEST_F(PHPExtTest, AnExtensionTheHostCannotInstallIsNotKept) {
  // Versions are rendered in the sorted order of a std::set, so 8.2 has taken the new set by the
  // time 8.3 fails. That gives PutBack a pool to restore.
  AddDomain("a.test", "8.2", types::kDomainStateActive);
  AddDomain("b.test", "8.3", types::kDomainStateActive);
  // Written straight to the store, so the agent's call record stays empty until the PUT.
  ASSERT_TRUE(account_settings().SetAccountPHPExtensions(ctx_, anna_.ID, std::vector<std::string>{"redis"}));
  agent_->On("SetPHPExtensions", [](const rpc::Request& req) {
    const auto params = base::json::Unmarshal<rpc::SetPHPExtensionsReq>(req.Params.Text).value();
    const bool apcu = std::ranges::find(params.Extensions, "apcu") != params.Extensions.end();
    // Fails on this one pairing only, so 8.2 accepts apcu and the later save without apcu passes
    // on both versions.
    if (params.PHPVersion == "8.3" && apcu)
      return agenttest::Answer::Fail("handler_error",
                                     "set_php_extensions: phpext: apt-get install php8.3-apcu: exit status "
                                     "100 (E: Unable to locate package php8.3-apcu)");
    return agenttest::Answer::Result(rpc::SetPHPExtensionsResp{.Loaded = {"redis.so"}});
  });

  auto w = Do("PUT", URL(), token_, R"({"extensions":["apcu","redis"]})");
  ASSERT_EQ(w.Code(), 502) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "install_failed");
  EXPECT_EQ(ErrorOf(w).Message, "The package php8.3-apcu could not be installed on this server.");
  EXPECT_EQ(account_settings().ListAccountPHPExtensions(ctx_, anna_.ID).value(),
            (std::vector<std::string>{"redis"}));
  std::vector<std::string> calls;
  for (const auto& req : agent_->Requests("SetPHPExtensions")) {
    const auto params = base::json::Unmarshal<rpc::SetPHPExtensionsReq>(req.Params.Text).value();
    calls.push_back(params.PHPVersion + " " + base::Join(params.Extensions, ","));
  }
  // The third call is PutBack's. 8.3 gets none, because a version joins the rendered list only
  // after its agent call succeeds.
  EXPECT_EQ(calls, (std::vector<std::string>{"8.2 apcu,redis", "8.3 apcu,redis", "8.2 redis"}));

  // Without it the same save goes through and is kept.
  w = Do("PUT", URL(), token_, R"({"extensions":["intl","redis"]})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(account_settings().ListAccountPHPExtensions(ctx_, anna_.ID).value(),
            (std::vector<std::string>{"intl", "redis"}));
}

// Reading is tolerant: a version whose modules cannot be listed is left out of Host and the
// request still answers 200.
TEST_F(PHPExtTest, ReadShowsWhatEachActiveVersionHasOnTheHost) {
  AddDomain("a.test", "8.2", types::kDomainStateActive);
  AddDomain("b.test", "8.3", types::kDomainStateActive);
  AddDomain("c.test", "8.1", types::kDomainStateFailed);
  agent_->On("ListPHPModules", [](const rpc::Request& req) {
    if (req.Params.Text.find("8.3") != std::string::npos)
      return agenttest::Answer::Fail("handler_error",
                                     "list_php_modules: open /etc/php/8.3: permission denied");
    return agenttest::Answer::Result(rpc::ListPHPModulesResp{.Installed = {"opcache", "intl", "mbstring"},
                                                             .Everywhere = {"opcache", "mbstring"}});
  });
  auto w = Do("GET", URL(), token_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto got = base::json::Unmarshal<AccountPHPExtensions>(w.Body()).value();
  ASSERT_EQ(got.Host.size(), 1U) << "8.3 could not be read and 8.1 serves no site: " << w.Body();
  EXPECT_EQ(got.Host.at("8.2").Installed, (std::vector<std::string>{"opcache", "intl", "mbstring"}));
  EXPECT_EQ(got.Host.at("8.2").Everywhere, (std::vector<std::string>{"opcache", "mbstring"}));
  // Modules present on the host do not count as the account's choice, and nothing was stored for
  // anna.
  EXPECT_TRUE(got.Extensions.empty());
}

// An extension every site on the version loads is the server's: an account's choice of it is
// refused before anything is stored or reaches the host, so no other account's sites gain or
// lose it; a version the host cannot tell about refuses nothing.
TEST_F(PHPExtTest, AChoiceOfAHostWideExtensionIsRefused) {
  AddDomain("a.test", "8.2", types::kDomainStateActive);
  // A known former set, so that a refused save can be seen to have changed nothing.
  ASSERT_TRUE(account_settings().SetAccountPHPExtensions(ctx_, anna_.ID, std::vector<std::string>{"redis"}));
  AddDomain("b.test", "8.3", types::kDomainStateActive);
  // intl is the server's on both versions; mbstring on 8.2 alone, so a choice for 8.3's sites.
  agent_->On("ListPHPModules", [](const rpc::Request& req) {
    const bool v83 = req.Params.Text.find("8.3") != std::string::npos;
    return agenttest::Answer::Result(
        rpc::ListPHPModulesResp{.Installed = {"opcache", "intl", "mbstring", "redis"},
                                .Everywhere = v83 ? std::vector<std::string>{"opcache", "intl"}
                                                  : std::vector<std::string>{"opcache", "intl", "mbstring"}});
  });
  const auto stored = [&] { return account_settings().ListAccountPHPExtensions(ctx_, anna_.ID).value(); };
  // The check starts from the chosen names and drops those that some version does not load
  // everywhere. For intl and redis, 8.2 drops redis, which is installed but not loaded for every
  // site, and 8.3 keeps intl, so intl is the one named.
  for (const std::string body : {R"({"extensions":["intl","redis"]})", R"({"extensions":["intl"]})"}) {
    auto w = Do("PUT", URL(), token_, body);
    EXPECT_EQ(w.Code(), 409) << body << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, "host_wide_extension");
    EXPECT_EQ(ErrorOf(w).Message,
              "The extension intl is loaded for every site on this server (PHP 8.2, 8.3); it cannot be "
              "switched on or off for one account.");
    EXPECT_TRUE(agent_->Requests("SetPHPExtensions").empty()) << body;
    EXPECT_EQ(stored(), (std::vector<std::string>{"redis"})) << body;
  }
  // mbstring survives 8.2 but is dropped by 8.3, which leaves nothing to refuse.
  auto w = Do("PUT", URL(), token_, R"({"extensions":["mbstring","redis"]})");
  EXPECT_EQ(w.Code(), 200) << w.Body();
  // The refused saves sent no such call, so both belong to this save.
  EXPECT_EQ(agent_->Requests("SetPHPExtensions").size(), 2U) << "one per version";

  // One version that cannot be read ends the whole check without a refusal, so intl, answered with
  // 409 above, now goes through.
  agent_->Fail("ListPHPModules", "handler_error", "list_php_modules: open /etc/php/8.2: permission denied");
  w = Do("PUT", URL(), token_, R"({"extensions":["intl","redis"]})");
  EXPECT_EQ(w.Code(), 200) << w.Body();
}

// A reseller reaches the accounts below it, while an unrelated account gets 403 for both reading
// and writing.
TEST_F(PHPExtTest, OnlyOwnSubtreeReaches) {
  const types::Account reseller = MakeAccount("res", types::kRoleReseller);
  const types::Account cust = MakeAccount("cust", types::kRoleUser, reseller.ID);
  // The customer has no domains, so this save touches the store alone; an empty list is a valid
  // choice.
  EXPECT_EQ(Do("PUT", URL(cust.ID), SessionFor(reseller.ID), R"({"extensions":[]})").Code(), 200);
  const std::string bob = SessionFor(MakeAccount("bob").ID);
  EXPECT_EQ(Do("PUT", URL(), bob, R"({"extensions":["redis"]})").Code(), 403);
  EXPECT_EQ(Do("GET", URL(), bob).Code(), 403);
  // The scope check runs before the body is decoded, so bob's PUT left no trace in the store.
  EXPECT_TRUE(account_settings().ListAccountPHPExtensions(ctx_, anna_.ID).value().empty());
}

}  // namespace
}  // namespace vestrion::api::phpsettings
