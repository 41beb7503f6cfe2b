// Spam policy, sender lists and the optional components' installs, against the fake agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/internal/api/mail/routes.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::mail {
namespace {

using apitest::ErrorOf;

// Sends requests through the mail spam and component routes and compares the answer with what
// reached the database, the audit log and a scripted agent. The fixture holds an administrator and
// two tenants, each tenant with one mail domain, and starts the agent with canned successes, so a
// test scripts only the behaviour it is about. Do carries a request under the acting account's
// session; Entries, LastAudit and the agent's recorded requests then show the effects. Recorded
// requests and scripted replies last through a test, so the order of its steps matters.
class SpamTest : public apitest::APITest {
 protected:
  // The base fixture goes first because the accounts, domains and agent below are built on it.
  // Without the two canned replies, tests that add an entry or install Rspamd would have no
  // scripted success to build on.
  void SetUp() override {
    APITest::SetUp();
    admin_ = MakeAccount("root", types::kRoleAdmin);
    alice_ = MakeAccount("alice");
    bob_ = MakeAccount("bob");
    alice_domain_ = MailDomain(alice_.ID, "alice.test");
    bob_domain_ = MailDomain(bob_.ID, "bob.test");
    agent_ = &UseAgent();
    agent_->Reply("RenderRspamdMaps", rpc::RenderRspamdMapsResp{});
    agent_->Reply("InstallRspamd", rpc::InstallRspamdResp{});
  }

  // Writes through the repository instead of the API, so creating the domains adds nothing to the
  // agent's recorded requests. A failure marks the test failed and yields 0 instead of stopping
  // it.
  int64_t MailDomain(int64_t account, const std::string& name) {
    auto id = repos_->Mail.CreateMailDomain(ctx_, account, name);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  httpserver::ResponseRecorder AddEntry(const types::Account& who, int64_t domain, const std::string& kind,
                                        const std::string& pattern) {
    // The format string has no quotes around the two values: %q supplies them, so a caller passes
    // kind and pattern as plain text.
    return Do("POST", base::Format("/api/mail/domains/%d/spam/lists", domain), SessionFor(who.ID),
              base::Format(R"({"kind":%q,"pattern":%q})", kind, pattern));
  }

  // Reads the table directly, so a test sees what was stored even when the route answered with an
  // error. A failed read fails the test and gives an empty vector.
  std::vector<store::SpamListEntry> Entries(int64_t domain) {
    auto list = repos_->Mail.ListSpamListEntries(ctx_, domain);
    EXPECT_TRUE(list);
    return list.value_or(std::vector<store::SpamListEntry>{});
  }

  // Asks for a single row of the action and takes it as the latest. The policy test depends on
  // that order: it reads "reject" and then "off" from the same action after two updates.
  store::AuditEntry LastAudit(const std::string& action) {
    auto rows = repos_->Hierarchy.ListAudit(ctx_, std::nullopt, action, "", 1, 0);
    EXPECT_TRUE(rows && !rows->empty()) << action;
    return rows && !rows->empty() ? rows->front() : store::AuditEntry{};
  }

  types::Account admin_, alice_, bob_;
  int64_t alice_domain_ = 0;
  int64_t bob_domain_ = 0;
  // Borrowed from the base fixture, which hands the fake out by reference; nothing here frees it.
  agenttest::FakeAgent* agent_ = nullptr;
};

// Domain 999 is not one the fixture creates, so a 400 instead of a 404 shows that the body was
// refused before the domain was looked up.
TEST_F(SpamTest, BodiesAreCheckedInOrderBeforeTheDomainIsRead) {
  struct Case {
    std::string Method, Path, Body;
    std::string Code, Message;
  };
  const std::string unknown = "/api/mail/domains/999";
  const std::vector<Case> cases = {
      {"PUT", unknown + "/spam", "{", "bad_request", "invalid json body"},
      {"PUT", unknown + "/spam", R"({"mode":"Tag"})", "bad_mode", "mode must be one of: off, tag, reject"},
      {"PUT", unknown + "/spam", R"({"mode":"x","threshold_spam":-1})", "bad_mode", ""},
      {"PUT", unknown + "/spam", R"({"mode":"tag","threshold_spam":-1,"threshold_reject":9})",
       "bad_threshold", "thresholds must be non-negative"},
      {"PUT", unknown + "/spam", R"({"mode":"tag","threshold_spam":8,"threshold_reject":7})", "bad_threshold",
       "threshold_reject must be >= threshold_spam"},
      {"POST", unknown + "/spam/lists", R"({"kind":"greylist","pattern":""})", "bad_kind",
       "kind must be whitelist or blacklist"},
      {"POST", unknown + "/spam/lists", R"({"kind":"whitelist","pattern":""})", "bad_pattern",
       "pattern is required, max 256 chars"},
      {"POST", unknown + "/spam/lists",
       R"({"kind":"whitelist","pattern":")" + std::string(257, 'a') + R"("})", "bad_pattern",
       "pattern is required, max 256 chars"},
      {"POST", unknown + "/spam/lists", R"({"kind":"blacklist","pattern":"a@x.test\n@evil.test"})",
       "bad_pattern", "pattern must not contain control characters"},
      {"POST", unknown + "/spam/lists", R"({"kind":"blacklist","pattern":"a\u0000b"})", "bad_pattern", ""},
      {"GET", "/api/mail/domains/x/spam", "", "bad_request", "id must be an integer"},
  };
  const std::string token = SessionFor(alice_.ID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path + " " + c.Body);
    auto w = Do(c.Method, c.Path, token, c.Body);
    EXPECT_EQ(w.Code(), 400) << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code);
    // An empty Message in a case means that the code alone is compared.
    if (!c.Message.empty()) {
      EXPECT_EQ(ErrorOf(w).Message, c.Message);
    }
  }
  // A refused entry must not reach the agent either; a push here would mean that a handler acted
  // before it finished checking.
  EXPECT_TRUE(agent_->Requests("RenderRspamdMaps").empty());
}

TEST_F(SpamTest, PolicyDefaultsStoresAndAcceptsEqualThresholds) {
  const std::string token = SessionFor(alice_.ID);
  const std::string path = base::Format("/api/mail/domains/%d/spam", alice_domain_);
  auto fresh = Do("GET", path, token);
  ASSERT_EQ(fresh.Code(), 200) << fresh.Body();
  // A body that fails to decode becomes a default SpamConfig, which differs from the expected one
  // in its domain, so the comparison fails instead of reading a missing value. The thresholds 6
  // and 15 are what a domain shows before its first PUT.
  EXPECT_EQ(base::json::Unmarshal<store::SpamConfig>(fresh.Body()).value_or(store::SpamConfig{}),
            (store::SpamConfig{
                .DomainID = alice_domain_, .Mode = "tag", .ThresholdSpam = 6, .ThresholdReject = 15}));

  struct Case {
    std::string Body;
    store::SpamConfig Want;
  };
  // Thresholds left out of the body are stored as 0 and 0, not as the 6 and 15 of an untouched
  // domain, and they pass because 0 >= 0. The pair 7.5 and 7.5 marks the boundary of the
  // comparison and shows that fractions survive storage.
  const std::vector<Case> cases = {
      {R"({"mode":"reject"})", {alice_domain_, "reject", 0, 0}},
      {R"({"mode":"off","threshold_spam":7.5,"threshold_reject":7.5})", {alice_domain_, "off", 7.5, 7.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    auto put = Do("PUT", path, token, c.Body);
    ASSERT_EQ(put.Code(), 200) << put.Body();
    // Reading the row back proves that the update was stored, which the PUT answer alone would
    // not.
    EXPECT_EQ(repos_->Mail.GetSpamConfig(ctx_, alice_domain_).value_or(store::SpamConfig{}), c.Want);
    EXPECT_EQ(LastAudit("mail.spam_config").Detail, c.Want.Mode);
  }
}

TEST_F(SpamTest, ListsArePushedWholeAndEmptyListsAsNull) {
  ASSERT_EQ(AddEntry(alice_, alice_domain_, "whitelist", "@friend.test").Code(), 201);
  auto black = AddEntry(alice_, alice_domain_, "blacklist", "spam@friend.test");
  ASSERT_EQ(black.Code(), 201) << black.Body();
  // The second push must carry the whitelist entry from the first call as well: the agent receives
  // the domain's complete lists, not the one entry that changed.
  auto sent = agent_->LastParams<rpc::RenderRspamdMapsReq>("RenderRspamdMaps");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent,
            (rpc::RenderRspamdMapsReq{
                .Domain = "alice.test", .Whitelist = {"@friend.test"}, .Blacklist = {"spam@friend.test"}}));

  // The same pattern may stand once in each list.
  EXPECT_EQ(AddEntry(alice_, alice_domain_, "whitelist", "spam@friend.test").Code(), 201);
  auto twice = AddEntry(alice_, alice_domain_, "blacklist", "spam@friend.test");
  EXPECT_EQ(twice.Code(), 409);
  EXPECT_EQ(ErrorOf(twice).Message, "pattern already in list");

  // The id comes from the creation answer, so this also checks that the route returns the stored
  // entry in a decodable form.
  const int64_t black_id =
      base::json::Unmarshal<store::SpamListEntry>(black.Body()).value_or(store::SpamListEntry{}).ID;
  auto gone = Do("DELETE", base::Format("/api/mail/spam/lists/%d", black_id), SessionFor(alice_.ID));
  ASSERT_EQ(gone.Code(), 204) << gone.Body();
  // The deleted entry was the only one in the blacklist, so this push has nothing to send for it.
  // A std::vector has no null state, so the raw text is searched to tell null from [].
  const std::string wire = agent_->Requests("RenderRspamdMaps").back().Params.Text;
  EXPECT_NE(wire.find(R"("blacklist":null)"), std::string::npos) << wire;

  auto listed =
      Do("GET", base::Format("/api/mail/domains/%d/spam/lists", alice_domain_), SessionFor(alice_.ID));
  ASSERT_EQ(listed.Code(), 200);
  auto entries = base::json::Unmarshal<std::vector<store::SpamListEntry>>(listed.Body());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[0].Pattern, "@friend.test");
  // Towards the browser an empty list is [], unlike the null sent to the agent. Comparing two
  // characters leaves out whatever follows the array, such as a closing newline.
  auto empty = Do("GET", base::Format("/api/mail/domains/%d/spam/lists", bob_domain_), SessionFor(bob_.ID));
  EXPECT_EQ(empty.Body().substr(0, 2), "[]");
}

TEST_F(SpamTest, AFailedPushKeepsTheChangeAnswers502AndAuditsPartial) {
  // The scripted failure stays in force for the rest of the test, so it meets the deletion below
  // as well as this addition.
  agent_->Fail("RenderRspamdMaps", "handler_error", "maps: disk full");
  auto added = AddEntry(alice_, alice_domain_, "whitelist", "@friend.test");
  EXPECT_EQ(added.Code(), 502);
  EXPECT_EQ(ErrorOf(added).Code, "backend_push_failed");
  EXPECT_TRUE(ErrorOf(added).Message.starts_with("DB updated but mail node rejected lists: "))
      << added.Body();
  // The row is not rolled back when the push fails: the database keeps the new state, and the 502
  // tells the caller that the mail node lags behind it.
  EXPECT_EQ(Entries(alice_domain_).size(), 1U);
  const store::AuditEntry add = LastAudit("mail.spam_list_add");
  EXPECT_EQ(add.Result, "partial");
  EXPECT_EQ(add.Target, base::Format("domain:%d", alice_domain_));
  // The detail starts with kind and pattern and then gives the push error, so the audit row alone
  // tells which change did not reach the node.
  EXPECT_TRUE(add.Detail.starts_with("whitelist:@friend.test (backend push failed: ")) << add.Detail;

  auto gone = Do("DELETE", base::Format("/api/mail/spam/lists/%d", Entries(alice_domain_)[0].ID),
                 SessionFor(alice_.ID));
  EXPECT_EQ(gone.Code(), 502);
  // Deletion follows the same rule as addition: the row is gone although the answer is 502.
  EXPECT_TRUE(Entries(alice_domain_).empty());
  EXPECT_EQ(LastAudit("mail.spam_list_delete").Result, "partial");
}

TEST_F(SpamTest, ATenantReachesNoOtherTenantsPolicyOrLists) {
  ASSERT_EQ(AddEntry(alice_, alice_domain_, "whitelist", "@friend.test").Code(), 201);
  const int64_t entry = Entries(alice_domain_)[0].ID;
  // The count is taken after Alice's own addition has pushed, so a later difference could come
  // only from Bob's requests.
  const size_t pushes = agent_->Requests("RenderRspamdMaps").size();
  const std::string bob = SessionFor(bob_.ID);
  struct Case {
    std::string Method, Path, Body, Message;
  };
  const std::string dom = base::Format("/api/mail/domains/%d", alice_domain_);
  // Bob gets 404, not 403, and the same words for Alice's real entry as for id 99999, so the
  // answer does not reveal whether an entry exists.
  const std::vector<Case> cases = {
      {"GET", dom + "/spam", "", "domain not found"},
      {"PUT", dom + "/spam", R"({"mode":"off"})", "domain not found"},
      {"GET", dom + "/spam/lists", "", "domain not found"},
      {"POST", dom + "/spam/lists", R"({"kind":"whitelist","pattern":"@bob.test"})", "domain not found"},
      {"DELETE", base::Format("/api/mail/spam/lists/%d", entry), "", "entry not found"},
      {"DELETE", "/api/mail/spam/lists/99999", "", "entry not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path);
    auto w = Do(c.Method, c.Path, bob, c.Body);
    EXPECT_EQ(w.Code(), 404) << w.Body();
    EXPECT_EQ(ErrorOf(w).Message, c.Message);
  }
  EXPECT_EQ(Entries(alice_domain_).size(), 1U);
  // Bob's PUT asked for "off"; the default "tag" shows that it changed nothing before it was
  // refused.
  EXPECT_EQ(repos_->Mail.GetSpamConfig(ctx_, alice_domain_)->Mode, "tag");
  EXPECT_EQ(agent_->Requests("RenderRspamdMaps").size(), pushes);
  // An administrator reaches every domain.
  EXPECT_EQ(Do("GET", dom + "/spam", SessionFor(admin_.ID)).Code(), 200);
}

TEST_F(SpamTest, RspamdInstallPushesEveryDomainAndNamesTheOnesThatFailed) {
  // The entry is added through the repository, which pushes nothing, so the two requests counted
  // below both come from the install: one for alice.test and one for bob.test, although Bob's
  // lists are empty.
  ASSERT_TRUE(repos_->Mail.AddSpamListEntry(ctx_, alice_domain_, "blacklist", "x@y.test"));
  auto ok = Do("POST", "/api/mail/rspamd/install", SessionFor(admin_.ID));
  ASSERT_EQ(ok.Code(), 200) << ok.Body();
  EXPECT_EQ(ok.Body(), "{\"status\":\"installed\"}\n");
  EXPECT_EQ(agent_->Requests("RenderRspamdMaps").size(), 2U);
  EXPECT_EQ(LastAudit("mail.rspamd_install").Result, "ok");

  // This handler replaces the canned success and picks its answer by looking for the domain name
  // in the raw parameters, so one domain fails while the other succeeds.
  agent_->On("RenderRspamdMaps", [](const rpc::Request& req) {
    if (req.Params.Text.find("bob.test") != std::string::npos) {
      return agenttest::Answer::Fail("handler_error", "write map failed");
    }
    return agenttest::Answer::Result(rpc::RenderRspamdMapsResp{});
  });
  auto warned = Do("POST", "/api/mail/rspamd/install", SessionFor(admin_.ID));
  // Failed list pushes do not undo the install: the status stays 200 and the body carries the
  // warning.
  ASSERT_EQ(warned.Code(), 200) << warned.Body();
  auto status = base::json::Unmarshal<InstallStatusResponse>(warned.Body());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "installed_with_warnings");
  EXPECT_NE(status->Warning.find("bob.test"), std::string::npos) << status->Warning;
  EXPECT_EQ(status->Warning.find("alice.test"), std::string::npos) << status->Warning;
  const store::AuditEntry audit = LastAudit("mail.rspamd_install");
  EXPECT_EQ(audit.Result, "partial");
  // The audit row repeats the warning word for word, so the log names the same domains as the
  // answer.
  EXPECT_EQ(audit.Detail, status->Warning);
}

TEST_F(SpamTest, InstallsAreForAdministratorsAndPassTheAgentsAnswerOn) {
  agent_->Reply("InstallRoundcube",
                rpc::InstallRoundcubeResp{.URL = "https://mail.test/webmail/", .Installed = true});
  agent_->Reply("InstallOpenDKIM", rpc::InstallOpenDKIMResp{});
  agent_->Reply("RoundcubeStatus", rpc::RoundcubeStatusResp{.Installed = false});
  agent_->Reply("RspamdStatus", rpc::RspamdStatusResp{.Installed = true, .Active = true});
  // The agent's request must carry this configured name as its ServerHostname, which is checked
  // after the install.
  deps_->MailHostname = "mail.test";
  for (const std::string path :
       {"/api/mail/roundcube/install", "/api/mail/opendkim/install", "/api/mail/rspamd/install"}) {
    EXPECT_EQ(Do("POST", path, SessionFor(alice_.ID)).Code(), 403) << path;
  }
  // The 403 has to come before the agent is called, or a tenant's request could start an install.
  EXPECT_TRUE(agent_->Requests("InstallRoundcube").empty());

  auto rc = Do("POST", "/api/mail/roundcube/install", SessionFor(admin_.ID));
  EXPECT_EQ(rc.Body(), "{\"url\":\"https://mail.test/webmail/\",\"installed\":true}\n");
  EXPECT_EQ(agent_->LastParams<rpc::InstallRoundcubeReq>("InstallRoundcube")->ServerHostname, "mail.test");
  EXPECT_EQ(LastAudit("mail.roundcube_install").Detail, "https://mail.test/webmail/");
  EXPECT_EQ(Do("POST", "/api/mail/opendkim/install", SessionFor(admin_.ID)).Body(),
            "{\"status\":\"installed\"}\n");
  // The status routes answer a tenant's session too; the administrator rule covers the installs.
  EXPECT_EQ(Do("GET", "/api/mail/roundcube/status", SessionFor(alice_.ID)).Body(), "{\"installed\":false}\n");
  EXPECT_EQ(Do("GET", "/api/mail/rspamd/status", SessionFor(alice_.ID)).Body(),
            "{\"installed\":true,\"active\":true}\n");

  // This failure takes the place of the success scripted earlier for the same method. The agent's
  // own text must survive in the answer, because it tells the administrator what went wrong.
  agent_->Fail("InstallOpenDKIM", "handler_error", "apt-get failed");
  auto failed = Do("POST", "/api/mail/opendkim/install", SessionFor(admin_.ID));
  EXPECT_EQ(failed.Code(), 500);
  EXPECT_EQ(ErrorOf(failed).Code, "install_failed");
  EXPECT_NE(ErrorOf(failed).Message.find("apt-get failed"), std::string::npos);
}

}  // namespace
}  // namespace vestrion::api::mail
