/*
 * Drives the disaster-recovery routes through the panel's handler, with a fake agent standing in
 * for the backup host. The fixture gives the agent a small repository and a restore that fails, so
 * a started recovery ends before any swap. The route table is built by the first request, so a
 * test that changes deps_ must do so before it. The last test runs two starts at once and holds
 * the first inside its restore.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "panel/internal/api/dr/routes.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_backups.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::dr {
namespace {

using apitest::ErrorOf;

// Complete for a probe, but it has neither confirm_replace_db nor dry_run, so the same body serves
// as the start that must be refused.
const std::string kProbe =
    R"({"kind":"local","repo_url":"/srv/repo","credentials":{"repo_password":"pw-secret"}})";

// The hour sets the order in time: Snap("m3", 3, ...) is stamped 1767225600 + 3 * 3600 =
// 1767236400, two hours after "m1".
rpc::ResticSnapshotWire Snap(const std::string& id, int hour, std::vector<std::string> tags) {
  return {.ID = id,
          .ShortID = id,
          .Time = base::Time::FromUnix(1767225600 + hour * 3600),
          .Hostname = "old",
          .Tags = std::move(tags)};
}

// Starts each test with an administrator's session and no hosting accounts; the "root" account
// made here does not count as one.
class DRRoutesTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    agent_ = &UseAgent();
    key_.Key.fill(3);
    deps_->BackupKey = &key_;
    deps_->PanelDBPath = dir_.Join("panel.db");  // never the host's
    deps_->DRStageDir = dir_.Join("stage");
    // Makes the test fail if a recovery gets as far as asking the process to exit.
    deps_->ProcessExit = [] { ADD_FAILURE() << "no test run swaps"; };
    admin_ = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
    // Answers by the request's tags, as Probe sends one query with a tag and one without.
    agent_->On("ResticSnapshots", [](const rpc::Request& r) {
      auto req = base::json::Unmarshal<rpc::ResticSnapshotsReq>(r.Params.Text).value();
      rpc::ResticSnapshotsResp out;
      if (!req.Tags.empty()) {
        out.Snapshots = {Snap("m1", 1, {"panel_meta=1", "job=n"}), Snap("m3", 3, {"panel_meta=1", "job=n"})};
      } else {
        // Account 7 and the component "files" each appear twice, and the bare "account_id=" has no
        // value, so that merging and skipping both show in the probe's answer.
        out.Snapshots = {Snap("m1", 1, {"panel_meta=1"}), Snap("f", 1, {"account_id=7", "component=files"}),
                         Snap("d", 1, {"account_id=7", "component=databases"}),
                         Snap("g", 1, {"account_id=9", "component=files", "account_id="})};
      }
      return agenttest::Answer::Result(out);
    });
    // The default for each test; the concurrency test replaces it with a restore that waits.
    agent_->Fail("ResticRestore", "handler_error", "repository locked");
  }

  testutil::TempDir dir_;
  backupkey::Material key_;
  agenttest::FakeAgent* agent_ = nullptr;
  std::string admin_;
};

TEST_F(DRRoutesTest, AdministratorsOnly) {
  const std::string tenant = SessionFor(MakeAccount("tenant", types::kRoleReseller).ID);
  const struct {
    std::string method, path, body;
  } routes[] = {{"GET", "/api/dr/eligibility", ""},
                {"POST", "/api/dr/probe", kProbe},
                {"POST", "/api/dr/start", kProbe},
                {"GET", "/api/dr/status", ""}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    EXPECT_EQ(Do(route.method, route.path, "", route.body).Code(), 401);
    EXPECT_EQ(Do(route.method, route.path, tenant, route.body).Code(), 403);
  }
  // The guards turned every request away before a handler could reach the agent.
  EXPECT_TRUE(agent_->Requests().empty());
}

TEST_F(DRRoutesTest, NoRoutesWithoutBackupKey) {
  // This still takes effect after SetUp because no request has built the route table yet.
  deps_->BackupKey = nullptr;
  EXPECT_EQ(Do("GET", "/api/dr/eligibility", admin_).Code(), 404);
}

TEST_F(DRRoutesTest, EligibilityAndProbe) {
  auto w = Do("GET", "/api/dr/eligibility", admin_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"eligible":true,"account_count":0,"prior_dr_succeeded":false})"
                      "\n");

  w = Do("POST", "/api/dr/probe", admin_, kProbe);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto probe = base::json::Unmarshal<DRProbe>(w.Body());
  ASSERT_TRUE(probe) << w.Body();
  EXPECT_EQ(probe->PanelMetaSnapshots.size(), 2U);
  // The tags name 7, 7, 9 and an empty id, which makes two accounts.
  EXPECT_EQ(probe->AccountsInRepo, 2);
  // Sorted by the set they are collected in, though the agent lists "files" first.
  EXPECT_EQ(probe->ComponentsPresent, (std::vector<std::string>{"databases", "files"}));
  ASSERT_TRUE(probe->LatestMeta);
  EXPECT_EQ(probe->LatestMeta->ID, "m3");
  // The snapshots must lie in the past of the running clock; value_or(0) makes a missing age fail
  // as well.
  EXPECT_GT(probe->RPOSeconds.value_or(0), 0);
  auto sent = agent_->LastParams<rpc::ResticSnapshotsReq>("ResticSnapshots");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Repo.Password, "pw-secret");

  const struct {
    std::string body;
    int code;
    std::string err;
  } refusals[] = {
      {R"({"kind":"local","repo_url":"/srv/repo","credentials":{}})", 400, "missing"},
      {R"({"kind":"","repo_url":"/srv/repo","credentials":{"repo_password":"x"}})", 400, "missing"},
      {R"({"kind":"local","credentials":{"repo_password":1}})", 400, "bad_request"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    w = Do("POST", "/api/dr/probe", admin_, c.body);
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(ErrorOf(w).Code, c.err);
  }

  agent_->Fail("ResticSnapshots", "handler_error", "wrong password");
  w = Do("POST", "/api/dr/probe", admin_, kProbe);
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "probe_failed");

  // This comes last because the account makes the panel ineligible for good. The agent is still
  // set to fail, so the probe's 409 instead of 502 shows that eligibility is checked before the
  // agent is asked.
  MakeAccount("tenant");
  w = Do("GET", "/api/dr/eligibility", admin_);
  EXPECT_EQ(w.Body(), R"({"eligible":false,"account_count":1,"prior_dr_succeeded":false})"
                      "\n");
  w = Do("POST", "/api/dr/probe", admin_, kProbe);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "ineligible");
}

TEST_F(DRRoutesTest, StartNeedsConfirmationUnlessDryAndReportsItsRun) {
  auto w = Do("POST", "/api/dr/start", admin_, kProbe);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Message, "confirm_replace_db must be true (typed RESTORE in the wizard)");
  // The refused start left no run behind, so there is no latest one to report.
  EXPECT_EQ(Do("GET", "/api/dr/status", admin_).Code(), 404);

  w = Do(
      "POST", "/api/dr/start", admin_,
      R"({"kind":"local","repo_url":"/srv/repo","credentials":{"repo_password":"pw-secret"},"dry_run":true})");
  // A dry run also goes through the agent's restore, and its failure comes back on the start
  // request itself.
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(ErrorOf(w).Code, "dr_failed");
  EXPECT_EQ(ErrorOf(w).Message, "restic restore: handler_error: repository locked");

  w = Do("GET", "/api/dr/status", admin_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // The request named no snapshot, so "m3" shows that the later of the two panel snapshots was
  // chosen and recorded.
  EXPECT_NE(w.Body().find(R"("state":"failed","dry_run":true,"snapshot_id":"m3","destination_kind":"local")"),
            std::string::npos)
      << w.Body();
  EXPECT_NE(w.Body().find(R"("destination_id":null)"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find(R"("accounts":null,"counts":{"Total":0)"), std::string::npos) << w.Body();
  EXPECT_EQ(w.Body().find("pw-secret"), std::string::npos) << "credentials are never kept nor answered";
  // The dry run above is the only run and has id 1, so id 2 is not found.
  EXPECT_EQ(Do("GET", "/api/dr/status?id=1", admin_).Code(), 200);
  EXPECT_EQ(Do("GET", "/api/dr/status?id=2", admin_).Code(), 404);
  w = Do("GET", "/api/dr/status?id=x1", admin_);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "bad_id");
}

TEST_F(DRRoutesTest, OneRecoveryAtATimeAndAClientThatLeavesDoesNotStopIt) {
  std::promise<void> release;
  // A shared_future can be copied into the agent's callback, which a plain future can't, and
  // waited on there.
  std::shared_future<void> released = release.get_future().share();
  agent_->On("ResticRestore", [released](const rpc::Request&) {
    released.wait();
    return agenttest::Answer::Fail("handler_error", "stopped");
  });
  const std::string body =
      R"({"kind":"local","repo_url":"/srv/repo","credentials":{"repo_password":"pw"},"confirm_replace_db":true})";
  ASSERT_EQ(Do("GET", "/api/dr/eligibility", admin_).Code(), 200);  // builds the route table
  // The first request's client goes away while its restore runs.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread gets its own copy of the context but refers to the other locals, so it must be
  // joined before they go out of scope.
  std::thread first([&, ctx = ctx] {
    httpserver::TestRequestOptions opts = WithCookie(admin_, body);
    opts.Ctx = ctx;
    auto r = httpserver::NewTestRequest("POST", "/api/dr/start", std::move(opts));
    httpserver::ResponseRecorder w;
    // Calls the handler directly, since this request needs a context that the test can cancel.
    handler_(w, r);
    EXPECT_EQ(ErrorOf(w).Message, "restic restore: handler_error: stopped") << w.Body();
  });
  agent_->WaitForRequests(2);  // the snapshots, then the restore that waits
  // The checks while the thread runs are EXPECTs: an ASSERT would return with the thread still
  // joinable, and its destructor would end the process.
  auto w = Do("POST", "/api/dr/start", admin_, body);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "dr_running");
  // The cancel precedes the release so that the client is already gone when the restore returns.
  // The first request must then report the agent's "stopped" and not a cancelled context.
  cancel();
  release.set_value();
  first.join();
}

}  // namespace
}  // namespace vestrion::api::dr
