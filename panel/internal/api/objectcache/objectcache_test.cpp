/*
 * Drives the object cache routes through HTTP-style requests against real repos and a fake agent.
 * The fixture sets up a reseller, its customer on a package with the cache, and an account on a
 * package without it. The tests then check the answers together with what reached the agent, the
 * stored record and the audit trail, so a change in the order of the handler's steps shows up
 * here.
 */
#include <gtest/gtest.h>

#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/security.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::objectcache {
namespace {

using apitest::ErrorOf;

class ObjectCacheTest : public apitest::APITest {
 protected:
  // The base SetUp runs first, because the accounts, packages and fake agent used below come from
  // it. The reseller is made before the customer, which needs its id as parent.
  void SetUp() override {
    APITest::SetUp();
    agent_ = &UseAgent();
    // The canned socket path is what the switch-on test expects back from the PUT and from the
    // later GET.
    agent_->Reply("SetObjectCache", rpc::SetObjectCacheResp{.SocketPath = "/run/redis-cache/20001.sock"});
    types::Limits with_cache;
    with_cache.ObjectCacheAllowed = true;
    const int64_t pkg = Packages().CreatePackage(ctx_, "cached", std::nullopt, with_cache).value();
    res_ = MakeAccount("res", types::kRoleReseller);
    cust_ = MakeAccount("cust", types::kRoleUser, res_.ID);
    // The move changes the stored row by id; cust_ remains the copy taken at creation, so its
    // PackageID is not the new package.
    ASSERT_TRUE(hierarchy().ChangeAccountPackage(ctx_, cust_.ID, pkg, std::nullopt));
    // Stays on the package MakeAccount gives it, which must not include the cache for the plan
    // test to hold.
    plain_ = MakeAccount("plain");
  }

  std::string Path(int64_t id) { return "/api/accounts/" + std::to_string(id) + "/object-cache"; }

  agenttest::FakeAgent* agent_ = nullptr;
  types::Account res_, cust_, plain_;
};

TEST_F(ObjectCacheTest, SwitchOnAndRead) {
  const std::string token = SessionFor(cust_.ID);
  EXPECT_EQ(Do("GET", Path(cust_.ID), token).Body(), R"({"allowed":true,"enabled":false,"socket":""})"
                                                     "\n");
  auto w = Do("PUT", Path(cust_.ID), token, R"({"enabled":true})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"enabled":true,"socket":"/run/redis-cache/20001.sock"})"
                      "\n");
  // The agent must get the UID and username from the account row, since the request carries only
  // the id and the switch.
  const auto sent = agent_->LastParams<rpc::SetObjectCacheReq>("SetObjectCache").value();
  EXPECT_EQ(sent, (rpc::SetObjectCacheReq{.UID = cust_.UID, .Username = "cust", .Enabled = true}));
  EXPECT_EQ(Do("GET", Path(cust_.ID), SessionFor(res_.ID)).Body(),
            R"({"allowed":true,"enabled":true,"socket":"/run/redis-cache/20001.sock"})"
            "\n")
      << "the reseller reads its customer's cache";

  const auto entries = hierarchy().ListAudit(ctx_, cust_.ID, "account.object_cache", "", 10, 0).value();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].Detail, "true");
}

// The plan is consulted only for switching on, so an account that lost the cache can still turn it
// off.
TEST_F(ObjectCacheTest, PlanRefusesOnlySwitchingOn) {
  const std::string token = SessionFor(plain_.ID);
  auto w = Do("PUT", Path(plain_.ID), token, R"({"enabled":true})");
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(ErrorOf(w).Code, "limit_exceeded");
  // The refusal has to come before the agent call; a 403 alone would not prove the host was left
  // untouched.
  EXPECT_TRUE(agent_->Requests("SetObjectCache").empty());

  // The missing field keeps its default of false, so the handler skips the plan check and calls
  // the agent.
  w = Do("PUT", Path(plain_.ID), token, "{}");
  EXPECT_EQ(w.Code(), 200) << "an empty body switches off: " << w.Body();
  EXPECT_FALSE(agent_->LastParams<rpc::SetObjectCacheReq>("SetObjectCache").value().Enabled);
}

// The customer's plan allows the cache, so the request gets as far as the agent and fails there.
TEST_F(ObjectCacheTest, AgentFailureLeavesTheRecord) {
  agent_->Fail("SetObjectCache", "handler_error", "redis: unit failed");
  auto w = Do("PUT", Path(cust_.ID), SessionFor(cust_.ID), R"({"enabled":true})");
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "agent_failed");
  // The record is written only after the agent succeeds, so it still holds the state from before
  // the request.
  EXPECT_FALSE(security().GetAccountObjectCache(ctx_, cust_.ID).value().Enabled);
}

TEST_F(ObjectCacheTest, Refusals) {
  const std::string admin = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
  const std::string user = SessionFor(plain_.ID);
  struct Case {
    std::string Name;
    std::string Method;
    std::string Path;
    std::string Token;
    std::string Body;
    int Status;
    std::string Code;
  };
  // The admin token passes the scope check, which lets the unknown id reach the lookups: GET
  // answers not_found, PUT no_account. The body that is not JSON is sent to the user's own account
  // for the same reason, and gives 400 because decoding comes before the plan check.
  const std::vector<Case> cases = {
      {"other account", "GET", Path(cust_.ID), user, "", 403, "forbidden"},
      {"other account, set", "PUT", Path(cust_.ID), user, "{}", 403, "forbidden"},
      {"unknown account", "GET", Path(9999), admin, "", 404, "not_found"},
      {"unknown account, set", "PUT", Path(9999), admin, "{}", 404, "no_account"},
      {"id of letters", "GET", "/api/accounts/abc/object-cache", admin, "", 400, "bad_request"},
      {"not json", "PUT", Path(plain_.ID), user, "on", 400, "bad_request"},
      {"no session", "GET", Path(plain_.ID), "", "", 401, "unauthenticated"},
  };
  for (const Case& c : cases) {
    const auto w = Do(c.Method, c.Path, c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
  }
}

}  // namespace
}  // namespace vestrion::api::objectcache
