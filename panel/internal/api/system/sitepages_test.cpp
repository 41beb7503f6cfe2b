/*
 * Sends requests to the site-page and quota-status routes with a fake agent behind them, and
 * checks both what the API answers and what the agent was sent. Each test first installs the agent
 * it needs, then calls Do with a session token; SetUp leaves an administrator's token in admin_
 * for this. The site-page tests look at one PUT from two sides: Read shows what was stored, the
 * agent's recorded request shows what was pushed. The quota tests match the body as text, so the
 * spelling of null and the field order count there.
 */
#include "pkg/sitepages/sitepages.h"

#include <gtest/gtest.h>

#include "panel/internal/store/hierarchy.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::system {
namespace {

using apitest::ErrorOf;

// The first two members are the pages as the API reports them, the last two the built-in texts it
// sends along.
struct Pages {
  std::string SuspendedHTML;
  std::string DefaultIndexHTML;
  std::string SuspendedDefault;
  std::string DefaultIndexDefault;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("suspended_html", &Pages::SuspendedHTML),
                              Field("default_index_html", &Pages::DefaultIndexHTML),
                              Field("suspended_default", &Pages::SuspendedDefault),
                              Field("default_index_default", &Pages::DefaultIndexDefault));
  }
};

class SystemTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    admin_ = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
  }

  // A wrong status fails the test but does not stop it, and a body that cannot be parsed gives
  // empty pages. An expectation of "" therefore needs one on a non-empty page beside it to prove
  // that the body was read.
  Pages Read() {
    auto w = Do("GET", "/api/system/site-pages", admin_);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return base::json::Unmarshal<Pages>(w.Body()).value_or(Pages{});
  }

  std::string admin_;
};

TEST_F(SystemTest, SitePagesStoreAsGivenAndPushBuiltinsForEmptyOnes) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("WriteSitePages", rpc::WriteSitePagesResp{});
  // Before any PUT the built-in texts are reported as the current pages. This is a different state
  // from a page saved as empty, which has to read back as "".
  Pages fresh = Read();
  EXPECT_EQ(fresh.SuspendedHTML, sitepages::kBuiltInSuspendedPage);
  EXPECT_EQ(fresh.DefaultIndexHTML, sitepages::kBuiltInDefaultIndexPage);
  EXPECT_EQ(fresh.SuspendedDefault, sitepages::kBuiltInSuspendedPage);
  EXPECT_EQ(fresh.DefaultIndexDefault, sitepages::kBuiltInDefaultIndexPage);

  // The two members part ways here: the empty page is stored as "" but pushed as the built-in
  // text, while the other is stored and pushed unchanged.
  auto w = Do("PUT", "/api/system/site-pages", admin_,
              R"({"suspended_html":"","default_index_html":"<p>hi</p>"})");
  ASSERT_EQ(w.Code(), 204) << w.Body();
  const Pages after = Read();
  EXPECT_EQ(after.SuspendedHTML, "") << "an empty page is kept empty";
  EXPECT_EQ(after.DefaultIndexHTML, "<p>hi</p>");
  const auto sent = agent.LastParams<rpc::WriteSitePagesReq>("WriteSitePages").value();
  EXPECT_EQ(sent.SuspendedHTML, sitepages::kBuiltInSuspendedPage);
  EXPECT_EQ(sent.DefaultIndexHTML, "<p>hi</p>");
  // Counted before the malformed PUT below, so it pins one entry for one successful update.
  EXPECT_EQ(hierarchy().ListAudit(ctx_, std::nullopt, "system.site_pages.update", "", 10, 0).value().size(),
            1U);

  // The request count stays at 1 from the earlier PUT and the stored page is unchanged, so a body
  // that does not parse is turned down before anything is stored or pushed.
  w = Do("PUT", "/api/system/site-pages", admin_, "<html>");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Message, "invalid json body");
  EXPECT_EQ(agent.Requests("WriteSitePages").size(), 1U) << "no agent call for a bad body";
  EXPECT_EQ(Read().DefaultIndexHTML, "<p>hi</p>");
}

TEST_F(SystemTest, SitePagesStayStoredWhenTheAgentFails) {
  // The 502 reports the failed push only and undoes nothing: the new text is already stored, and a
  // later GET returns it.
  UseAgent().Fail("WriteSitePages", "handler_error", "disk full");
  auto w = Do("PUT", "/api/system/site-pages", admin_, R"({"suspended_html":"<b>closed</b>"})");
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "agent_unreachable");
  EXPECT_EQ(Read().SuspendedHTML, "<b>closed</b>");
  EXPECT_EQ(Read().DefaultIndexHTML, "") << "a missing member counts as empty";
}

TEST_F(SystemTest, QuotaStatusPassesTheInspectionOn) {
  // The loop-backed flag is not set here, yet the body must show it as false: a field at its
  // default is written out, not left out.
  UseAgent().Reply("HostQuotaInspect",
                   rpc::HostQuotaInspectResp{.PQuotaActive = true,
                                             .FSType = "xfs",
                                             .MountSource = "/dev/vdb",
                                             .IsSeparateMount = true,
                                             .UntaggedUIDs = {20001},
                                             .Hint = "tag 1 home",
                                             .UnsafeSettings = {"fs.protected_hardlinks is 0"}});
  auto w = Do("GET", "/api/host/quota-status", admin_);
  ASSERT_EQ(w.Code(), 200);
  // Comparing the whole string also pins the field order and the newline after the object.
  EXPECT_EQ(w.Body(),
            R"({"pquota_active":true,"fstype":"xfs","mount_source":"/dev/vdb","is_separate_mount":true,)"
            R"("loop_backed":false,"untagged_uids":[20001],"hint":"tag 1 home",)"
            R"("unsafe_settings":["fs.protected_hardlinks is 0"]})"
            "\n");
}

TEST_F(SystemTest, QuotaStatusTurnsAnUnreachableAgentIntoAHint) {
  // Nothing listens at this path, so the inspection fails, yet the route answers 200 and carries
  // the failure in the hint. Only the start of the hint is matched because the error text follows
  // it. The UID list is null in this case, not [].
  UseAgentAt(dir_.Join("no-agent.sock"));
  auto w = Do("GET", "/api/host/quota-status", admin_);
  ASSERT_EQ(w.Code(), 200);
  EXPECT_NE(w.Body().find(R"("pquota_active":false)"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find(R"("untagged_uids":null)"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find(R"("hint":"could not inspect /home: )"), std::string::npos) << w.Body();
}

TEST_F(SystemTest, AdministratorsOnly) {
  UseAgent();
  const std::string user = SessionFor(MakeAccount("alice").ID);
  const std::string res = SessionFor(MakeAccount("res", types::kRoleReseller).ID);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/system/site-pages"},
                                                        {"PUT", "/api/system/site-pages"},
                                                        {"GET", "/api/host/quota-status"}}) {
    // The body is valid JSON, so the PUT cannot be refused for its content instead of the caller's
    // role. A signed-in caller without the role gets 403, an empty token 401.
    EXPECT_EQ(Do(method, path, user, "{}").Code(), 403) << method << " " << path;
    EXPECT_EQ(ErrorOf(Do(method, path, res, "{}")).Message, "insufficient role") << method << " " << path;
    EXPECT_EQ(Do(method, path, "", "{}").Code(), 401) << method << " " << path;
  }
  // Three callers on three routes make nine refusals, and none of them may have led to an agent
  // call.
  EXPECT_TRUE(agent_->Requests().empty());
}

}  // namespace
}  // namespace vestrion::api::system
