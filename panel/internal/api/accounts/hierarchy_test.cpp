/*
 * Sends requests to the reseller, impersonation and audit routes and compares the answers with
 * what the store holds afterwards. Requests go through Do with a session token from SessionFor;
 * state that a route does not reveal is read, or planted, straight through the repositories. SetUp
 * builds one small account tree that the tests share as their starting point, and the expected
 * counts and refusals depend on its shape. Refusals are listed in case tables whose rows run in
 * order, so an earlier request can decide what a later one meets. Impersonation changes the
 * session behind a token and not the token itself, so the state of a token matters from step to
 * step.
 */
#include "panel/internal/store/hierarchy.h"

#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/testing/apitest/api_testing.h"

namespace vestrion::api::accounts {
namespace {

using apitest::ErrorOf;

// Decodes the usage answer. A member may share the name of its class only while the class declares
// no constructor, so adding one here would stop it compiling.
struct Usage {
  types::ResellerLimits Limits;
  types::ResellerUsage Usage;
  static constexpr auto JsonFields() {
    using base::json::Field;
    // A name before :: is looked up as a type, so &Usage::Usage finds the member although both are
    // called the same.
    return base::json::Fields(Field("limits", &Usage::Limits), Field("usage", &Usage::Usage));
  }
};

// The keys are spelled out here and not taken from ImpersonateStartResponse, so a renamed key on
// the server shows up as a failed check.
struct StartAnswer {
  int64_t ImpersonationID = 0;
  types::Account Target;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("impersonation_id", &StartAnswer::ImpersonationID),
                              Field("target", &StartAnswer::Target));
  }
};

// One type for both forms of the status answer: the inactive form carries only "active", which
// leaves the two accounts empty. The started_at key has no field here; the round trip test looks
// for it in the raw body.
struct StatusAnswer {
  bool Active = false;
  std::optional<types::Account> Operator;
  std::optional<types::Account> Target;
  std::string Reason;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("active", &StatusAnswer::Active),
                              Field("operator", &StatusAnswer::Operator),
                              Field("target", &StatusAnswer::Target), Field("reason", &StatusAnswer::Reason));
  }
};

// An administrator, two resellers with customers (the first customer with one of its own)
// and a user outside any reseller.
class HierarchyTest : public apitest::APITest {
 protected:
  // The base fixture is set up first because the accounts are made through it, and parents come
  // before children because a child is given its parent's ID. The result is res1 > cust1 > sub1
  // and res2 > cust2, with both administrators outside these trees.
  void SetUp() override {
    APITest::SetUp();
    admin_ = MakeAccount("root", types::kRoleAdmin);
    admin2_ = MakeAccount("root2", types::kRoleAdmin);
    res1_ = MakeAccount("res1", types::kRoleReseller);
    res2_ = MakeAccount("res2", types::kRoleReseller);
    cust1_ = MakeAccount("cust1", types::kRoleUser, res1_.ID);
    sub1_ = MakeAccount("sub1", types::kRoleUser, cust1_.ID);
    cust2_ = MakeAccount("cust2", types::kRoleUser, res2_.ID);
  }

  static std::string Limits(int64_t id) { return "/api/resellers/" + std::to_string(id) + "/limits"; }
  static std::string UsagePath(int64_t id) { return "/api/resellers/" + std::to_string(id) + "/usage"; }
  // The reason is written by %q as a quoted string. Left out by the caller, it is still sent, as
  // an empty one.
  static std::string StartBody(int64_t target, const std::string& reason = "") {
    return base::Format(R"({"target_account_id":%d,"reason":%q})", target, reason);
  }

  // Copies taken when the accounts were made; a later change in the store does not show in them,
  // so the tests use their IDs and read the state anew.
  types::Account admin_, admin2_, res1_, res2_, cust1_, sub1_, cust2_;
};

// The success comes first because the table below needs it: its last row sends the same body again
// and relies on "newres" being stored by then.
TEST_F(HierarchyTest, CreateReseller) {
  const std::string admin = SessionFor(admin_.ID);
  // Sends two of the four maxima, one of them -1, so that the stored pool shows both a value kept
  // as sent and the zeros of the absent keys.
  const std::string body =
      base::Format(R"({"username":"newres","email":"n@example.test","password":"pw-123456","package_id":%d,)"
                   R"("limits":{"max_users":5,"max_disk_quota_bytes":-1}})",
                   package_id_);
  auto w = Do("POST", "/api/resellers", admin, body);
  ASSERT_EQ(w.Code(), 201) << w.Body();
  const auto acc = base::json::Unmarshal<types::Account>(w.Body()).value();
  EXPECT_EQ(acc.Role, types::kRoleReseller);
  EXPECT_EQ(acc.State, types::kAccountStateActive);
  // The creating administrator does not become the parent; a reseller stands at the top of its own
  // tree.
  EXPECT_FALSE(acc.ParentID);
  // Compares the whole record: the memory and processor maxima, absent from the body, have to be
  // stored as 0, and -1 has to stay -1 and not become 0.
  EXPECT_EQ(hierarchy().GetResellerLimits(ctx_, acc.ID).value(),
            (types::ResellerLimits{.MaxUsers = 5, .MaxDiskQuotaBytes = -1}));
  EXPECT_TRUE(jobs().ListJobs(ctx_, {}, std::nullopt, 10)->empty()) << "nothing is made on the host";
  EXPECT_TRUE(service().Login(ctx_, "newres", "pw-123456", "", "192.0.2.1", "test")) << "it logs in at once";
  const auto entries = hierarchy().ListAudit(ctx_, admin_.ID, "reseller.create", "", 10, 0).value();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].Target, "account:" + std::to_string(acc.ID));

  // A second session of the same administrator. Only this one acts as res1, so the admin token
  // keeps its role for the other rows of the table.
  const std::string impersonating = SessionFor(admin_.ID);
  Impersonate(impersonating, admin_.ID, res1_.ID);
  struct Case {
    std::string Name;
    std::string Token;
    std::string Body;
    int Status;
    std::string Code;
    std::string Message;
  };
  // The two role rows send a body whose name is already taken and still expect 403 and not 409, so
  // the role is checked before the name. Of the package rows, the one without package_id is
  // "required" while 424242 is "not found". The other faulty bodies each have one fault, which
  // fixes the message to expect.
  const std::vector<Case> cases = {
      {"reseller", SessionFor(res1_.ID), body, 403, "forbidden", "insufficient role"},
      {"administrator as a reseller", impersonating, body, 403, "forbidden", "insufficient role"},
      {"not json", admin, "{", 400, "bad_request", "invalid json body"},
      {"bad name", admin, R"({"username":"9res","password":"x","package_id":1})", 400, "bad_username",
       R"(username "9res" must match ^[a-z][a-z0-9_]{0,15}$)"},
      {"no password", admin, R"({"username":"res9","package_id":1})", 400, "bad_request",
       "password is required"},
      {"no package", admin, R"({"username":"res9","password":"x"})", 400, "bad_request",
       "package_id is required"},
      {"unknown package", admin, R"({"username":"res9","password":"x","package_id":424242})", 400,
       "bad_package", "package not found"},
      {"taken name", admin, body, 409, "username_exists", "username already taken"},
  };
  // The checks are EXPECT and not ASSERT, so a failing row is reported by its name and the
  // remaining rows still run.
  for (const Case& c : cases) {
    w = Do("POST", "/api/resellers", c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
  }
}

TEST_F(HierarchyTest, PoolLimitsAndUsage) {
  const std::string admin = SessionFor(admin_.ID);
  // Sends only two of the four maxima; the answer has to list all four, with 0 for the two left
  // out.
  auto w = Do("PUT", Limits(res1_.ID), admin, R"({"max_users":-1,"max_cpu_quota_percent":300})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // Compared as text, so the key order and the closing newline are checked along with the values.
  EXPECT_EQ(w.Body(),
            "{\"max_users\":-1,\"max_disk_quota_bytes\":0,\"max_memory_max_bytes\":0,\"max_cpu_quota_"
            "percent\":300}\n");
  EXPECT_EQ(Do("GET", Limits(res1_.ID), SessionFor(res1_.ID)).Body(), w.Body());
  EXPECT_EQ(hierarchy().ListAudit(ctx_, admin_.ID, "reseller.limits", "", 10, 0)->size(), 1U);

  types::Limits pkg;
  pkg.CPUQuotaPercent = 40;
  pkg.DiskQuotaBytes = 1000;
  // The package belongs to res1 and carries round figures, so each customer on it adds exactly
  // 1000 bytes and 40 percent to the usage.
  const int64_t pkg_id = Packages().CreatePackage(ctx_, "r1", res1_.ID, pkg).value();
  const types::Account live = MakeAccount("live", types::kRoleUser, res1_.ID);
  const types::Account going = MakeAccount("going", types::kRoleUser, res1_.ID);
  ASSERT_TRUE(hierarchy().ChangeAccountPackage(ctx_, live.ID, pkg_id, std::nullopt));
  ASSERT_TRUE(hierarchy().ChangeAccountPackage(ctx_, going.ID, pkg_id, std::nullopt));
  // Marked only after it got the package, so it would count if its state were ignored: the sum
  // would then be 3 users, 2000 bytes and 80 percent and not 2, 1000 and 40. cust1 adds a user but
  // nothing to the quotas.
  ASSERT_TRUE(accounts().SetAccountState(ctx_, going.ID, types::kAccountStateDeleting));
  w = Do("GET", UsagePath(res1_.ID), SessionFor(res1_.ID));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const Usage got = base::json::Unmarshal<Usage>(w.Body()).value();
  EXPECT_EQ(got.Limits.MaxCPUQuotaPercent, 300);
  // cust1 and live count; going is being deleted and sub1 sits one level further down.
  EXPECT_EQ(got.Usage, (types::ResellerUsage{.Users = 2, .DiskQuotaBytes = 1000, .CPUQuotaPercent = 40}));

  struct Case {
    std::string Name;
    std::string Token;
    std::string Method;
    std::string Target;
    std::string Body;
    int Status;
    std::string Message;
  };
  // Two different 403 answers are told apart by their message. "insufficient role" comes from the
  // role guard, which refuses a user even on its own account and a reseller that sets its own
  // pool. "you do not have access to this resource" comes from the tree check, which a reseller
  // meets outside its own accounts.
  const std::vector<Case> cases = {
      {"reseller reads a customer's limits", SessionFor(res1_.ID), "GET", Limits(cust1_.ID), "", 200, ""},
      {"reseller reads another reseller", SessionFor(res1_.ID), "GET", Limits(res2_.ID), "", 403,
       "you do not have access to this resource"},
      {"reseller reads another's usage", SessionFor(res1_.ID), "GET", UsagePath(cust2_.ID), "", 403,
       "you do not have access to this resource"},
      {"user reads its own limits", SessionFor(cust1_.ID), "GET", Limits(cust1_.ID), "", 403,
       "insufficient role"},
      {"reseller sets its pool", SessionFor(res1_.ID), "PUT", Limits(res1_.ID), "{}", 403,
       "insufficient role"},
      {"pool of no account", admin, "PUT", Limits(424242), "{}", 404, "reseller not found"},
      {"pool not json", admin, "PUT", Limits(res1_.ID), "[", 400, "invalid json body"},
      {"id not a number", admin, "GET", "/api/resellers/x/usage", "", 400, "id must be an integer"},
  };
  for (const Case& c : cases) {
    w = Do(c.Method, c.Target, c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    // An empty Message marks a row that succeeds, where the body is no error to decode.
    if (!c.Message.empty()) {
      EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
    }
  }
  EXPECT_EQ(
      Do("GET", Limits(cust1_.ID), admin).Body(),
      "{\"max_users\":0,\"max_disk_quota_bytes\":0,\"max_memory_max_bytes\":0,\"max_cpu_quota_percent\":0}\n")
      << "an account without a pool reads as zeros";
}

// A pool belongs to a reseller that exists, and its maxima are counts: 0 and -1 leave the
// pool unlimited, anything below is refused, on creation as on change. A refusal stores
// nothing.
TEST_F(HierarchyTest, PoolLimitRefusals) {
  const std::string admin = SessionFor(admin_.ID);
  // Stored through the repository and not the route, which gives the refusals a pool they could
  // spoil and leaves the audit log without a "reseller.limits" entry. The checks after the loop
  // need both.
  ASSERT_TRUE(hierarchy().SetResellerLimits(ctx_, res1_.ID, types::ResellerLimits{.MaxUsers = 3}));
  struct Case {
    std::string Name;
    int64_t ID;
    std::string Body;
    int Status;
    std::string Code;
    std::string Message;
  };
  // The rows for cust1 and the administrator send a valid maximum, so only the kind of account can
  // be the reason for the refusal. Each row with a negative number has one bad key. -2 is the
  // first value below the bound of -1, and -9223372036854775808 is the smallest an int64_t can
  // hold, which must be refused like the others.
  const std::vector<Case> cases = {
      {"no account has the id", 424242, "{}", 404, "not_found", "reseller not found"},
      {"a hosting account", cust1_.ID, R"({"max_users":2})", 400, "not_reseller",
       "account is not a reseller"},
      {"an administrator", admin_.ID, R"({"max_users":2})", 400, "not_reseller", "account is not a reseller"},
      {"negative users", res1_.ID, R"({"max_users":-2})", 400, "bad_limits", "max_users must be >= -1"},
      {"negative disk", res1_.ID, R"({"max_disk_quota_bytes":-4096})", 400, "bad_limits",
       "max_disk_quota_bytes must be >= -1"},
      {"negative memory", res1_.ID, R"({"max_memory_max_bytes":-9223372036854775808})", 400, "bad_limits",
       "max_memory_max_bytes must be >= -1"},
      {"negative processors", res1_.ID, R"({"max_cpu_quota_percent":-100})", 400, "bad_limits",
       "max_cpu_quota_percent must be >= -1"},
  };
  for (const Case& c : cases) {
    const auto w = Do("PUT", Limits(c.ID), admin, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
    // A pool for id 424242 has no account row to belong to. The answer has to be the route's own
    // 404 and must not pass on the wording of a database constraint.
    EXPECT_EQ(w.Body().find("FOREIGN KEY"), std::string::npos) << c.Name;
  }
  // The pool still has the 3 users set above, so no refused row wrote over it. cust1 has gained no
  // pool, and the refusals left no audit entry.
  EXPECT_EQ(hierarchy().GetResellerLimits(ctx_, res1_.ID).value(), types::ResellerLimits{.MaxUsers = 3});
  EXPECT_EQ(hierarchy().GetResellerLimits(ctx_, cust1_.ID).value(), types::ResellerLimits{});
  EXPECT_TRUE(hierarchy().ListAudit(ctx_, admin_.ID, "reseller.limits", "", 10, 0)->empty());

  // A new reseller with a negative maximum is refused before anything is stored.
  const auto w = Do("POST", "/api/resellers", admin,
                    base::Format(R"({"username":"newres","password":"pw-123456","package_id":%d,)"
                                 R"("limits":{"max_cpu_quota_percent":-5}})",
                                 package_id_));
  EXPECT_EQ(w.Code(), 400) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "bad_limits");
  EXPECT_EQ(ErrorOf(w).Message, "max_cpu_quota_percent must be >= -1");
  EXPECT_FALSE(accounts().GetAccountByUsername(ctx_, "newres"));
}

// One token is used throughout. Start and stop change whom that session acts as, so the same
// request gets different answers along the way.
TEST_F(HierarchyTest, ImpersonationRoundTrip) {
  const std::string token = SessionFor(admin_.ID);
  EXPECT_EQ(Do("GET", "/api/impersonate/status", token).Body(), "{\"active\":false}\n");

  auto w = Do("POST", "/api/impersonate/start", token, StartBody(res1_.ID, "ticket 42"));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const StartAnswer first = base::json::Unmarshal<StartAnswer>(w.Body()).value();
  EXPECT_EQ(first.Target.ID, res1_.ID);
  // The session now acts as the reseller.
  EXPECT_EQ(Do("GET", "/api/accounts/" + std::to_string(cust2_.ID), token).Code(), 404);
  w = Do("GET", "/api/impersonate/status", token);
  const StatusAnswer status = base::json::Unmarshal<StatusAnswer>(w.Body()).value();
  EXPECT_TRUE(status.Active);
  EXPECT_EQ(status.Operator->ID, admin_.ID);
  EXPECT_EQ(status.Target->ID, res1_.ID);
  EXPECT_EQ(status.Reason, "ticket 42");
  // The time differs from run to run, so only the presence of a quoted value is checked.
  EXPECT_NE(w.Body().find("\"started_at\":\""), std::string::npos);

  // Acting as a reseller, the administrator moves straight on to a customer.
  w = Do("POST", "/api/impersonate/start", token, StartBody(cust2_.ID));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // A user target passes no role guard but stop and status.
  EXPECT_EQ(ErrorOf(Do("POST", "/api/impersonate/start", token, StartBody(res2_.ID))).Message,
            "insufficient role");
  EXPECT_EQ(Do("GET", "/api/impersonate/history", token).Code(), 403);
  EXPECT_EQ(Do("GET", "/api/audit", token).Code(), 403);
  EXPECT_EQ(Do("GET", "/api/impersonate/status", token).Code(), 200);
  // The second round finds nothing to stop and gets the same answer, so a client may repeat the
  // call. It still writes an audit entry, which is counted below.
  for (int i = 0; i < 2; ++i) {
    w = Do("POST", "/api/impersonate/stop", token);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "{\"status\":\"ended\"}\n");
  }
  EXPECT_EQ(Do("GET", "/api/impersonate/status", token).Body(), "{\"active\":false}\n");

  // The newest row comes first: rows[0] is the move to cust2, rows[1] the start as res1. The
  // refused start towards res2 has left no row.
  const auto rows = hierarchy().ListImpersonations(ctx_, admin_.ID, std::nullopt, 0).value();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].TargetID, cust2_.ID);
  EXPECT_TRUE(rows[0].EndedAt);
  EXPECT_TRUE(rows[1].EndedAt) << "the second start ended the first";

  // Refused while the session acted as cust2, the history is open again to the same token now that
  // it is the administrator's own.
  w = Do("GET", "/api/impersonate/history", token);
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body().find("SessionID"), std::string::npos) << "the session id stays inside";
  EXPECT_EQ(base::json::Unmarshal<std::vector<store::Impersonation>>(w.Body())->size(), 2U);

  // Start and stop in the audit log: the actor is the operator, the stop names whom it left.
  const auto entries = hierarchy().ListAudit(ctx_, admin_.ID, "", "", 10, 0).value();
  // Two starts and two stops, newest first. The refused start is not logged, and the move from
  // res1 to cust2 adds only its start, although it also ended the first impersonation.
  ASSERT_EQ(entries.size(), 4U);
  EXPECT_EQ(entries[0].Action, "impersonate.stop");
  EXPECT_EQ(entries[0].Target, "account:" + std::to_string(admin_.ID)) << "nothing left to stop";
  EXPECT_EQ(entries[1].Action, "impersonate.stop");
  EXPECT_EQ(entries[1].Target, "account:" + std::to_string(cust2_.ID));
  // The detail names the account the session acted as when the request came in, here the one it
  // was leaving.
  EXPECT_EQ(entries[1].Detail, "as account:" + std::to_string(cust2_.ID));
  EXPECT_EQ(entries[2].Action, "impersonate.start");
  EXPECT_EQ(entries[2].Detail, "as account:" + std::to_string(res1_.ID)) << "started while acting as res1";
  EXPECT_EQ(entries[3].Action, "impersonate.start");
  // The session acted as nobody else at the first start, so the detail is just the reason that was
  // sent.
  EXPECT_EQ(entries[3].Detail, "ticket 42");
}

TEST_F(HierarchyTest, ImpersonationRefusals) {
  struct Case {
    std::string Name;
    int64_t OperatorID;
    std::string Body;
    int Status;
    std::string Message;
  };
  // The reach of a reseller goes down the whole tree: res1 may act as sub1, which sits below
  // cust1, although its usage counts direct customers only. Its own account gives 400 and not 403,
  // and an absent target is told apart from an unknown one. The last two rows are accepted and are
  // what the checks after the loop count.
  const std::vector<Case> cases = {
      {"reseller, outside its tree", res1_.ID, StartBody(cust2_.ID), 403,
       "you do not have access to this resource"},
      {"reseller, an administrator", res1_.ID, StartBody(admin_.ID), 403,
       "you do not have access to this resource"},
      {"reseller, itself", res1_.ID, StartBody(res1_.ID), 400, "cannot impersonate self"},
      {"user", cust1_.ID, StartBody(sub1_.ID), 403, "insufficient role"},
      {"no target", admin_.ID, "{}", 400, "target_account_id is required"},
      {"missing target", admin_.ID, StartBody(424242), 404, "target account not found"},
      {"not json", admin_.ID, "]", 400, "invalid json body"},
      {"reseller, two levels down", res1_.ID, StartBody(sub1_.ID), 200, ""},
      {"administrator, another administrator", admin_.ID, StartBody(admin2_.ID), 200, ""},
  };
  for (const Case& c : cases) {
    // Each row gets a new session. An accepted start changes whom its session acts as, so a shared
    // token would give later rows the wrong operator.
    const auto w = Do("POST", "/api/impersonate/start", SessionFor(c.OperatorID), c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    if (!c.Message.empty()) {
      EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
    }
  }
  // Only the two accepted rows are stored, one by res1 and one by the administrator.
  EXPECT_EQ(hierarchy().ListImpersonations(ctx_, std::nullopt, std::nullopt, 0)->size(), 2U);
  // A reseller's history holds its own impersonations only.
  const auto w = Do("GET", "/api/impersonate/history", SessionFor(res1_.ID));
  const auto rows = base::json::Unmarshal<std::vector<store::Impersonation>>(w.Body()).value();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].TargetID, sub1_.ID);
  // With nothing to show the answer is an empty array and not null.
  EXPECT_EQ(Do("GET", "/api/impersonate/history", SessionFor(res2_.ID)).Body(), "[]\n");
}

TEST_F(HierarchyTest, AuditLogScope) {
  // Entries by three actors: the reseller (also while impersonating its customer), the
  // customer, and another reseller.
  const std::string res1 = SessionFor(res1_.ID);
  // Start and stop leave two entries with res1 as the actor and cust1 as the target; the counts
  // below build on them.
  ASSERT_EQ(Do("POST", "/api/impersonate/start", res1, StartBody(cust1_.ID, "help")).Code(), 200);
  ASSERT_EQ(Do("POST", "/api/impersonate/stop", res1).Code(), 200);
  for (int i = 0; i < 3; ++i) {
    // Written straight to the log, so the action names are known and no request adds entries of
    // its own. With the two above and the one for res2 the log holds 2 + 3 + 1 = 6.
    ASSERT_TRUE(settings().LogAudit(
        ctx_, store::AuditEntry{.ActorAccountID = cust1_.ID, .Action = "x.cust", .Result = "ok"}));
  }
  ASSERT_TRUE(settings().LogAudit(
      ctx_, store::AuditEntry{.ActorAccountID = res2_.ID, .Action = "x.res2", .Result = "ok"}));

  // Returns the action names in the order of the answer. It uses EXPECT because ASSERT needs a
  // function that returns nothing; a body that cannot be decoded gives an empty list, which then
  // fails the caller's comparison.
  const auto actions = [&](const std::string& token, const std::string& query) {
    const auto w = Do("GET", "/api/audit" + query, token);
    EXPECT_EQ(w.Code(), 200) << query << ": " << w.Body();
    std::vector<std::string> out;
    for (const auto& e : base::json::Unmarshal<std::vector<store::AuditEntry>>(w.Body()).value_or(
             std::vector<store::AuditEntry>{}))
      out.push_back(e.Action);
    return out;
  };
  // Without actor_id a reseller gets its own entries only, newest first. Those of its customer
  // have to be asked for by id.
  EXPECT_EQ(actions(res1, ""), (std::vector<std::string>{"impersonate.stop", "impersonate.start"}));
  EXPECT_EQ(actions(res1, "?actor_id=" + std::to_string(cust1_.ID) + "&limit=2"),
            (std::vector<std::string>{"x.cust", "x.cust"}));
  // Skips the two entries of the page before and gets the one left of three.
  EXPECT_EQ(actions(res1, "?actor_id=" + std::to_string(cust1_.ID) + "&limit=2&offset=2"),
            (std::vector<std::string>{"x.cust"}));
  // An actor outside the tree is refused outright; an empty list would look as if res2 had done
  // nothing.
  auto w = Do("GET", "/api/audit?actor_id=" + std::to_string(res2_.ID), res1);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(ErrorOf(w).Message, "you do not have access to this resource");

  const std::string admin = SessionFor(admin_.ID);
  EXPECT_EQ(actions(admin, "?actor_id=abc").size(), 6U) << "a bad actor_id is ignored";
  EXPECT_EQ(actions(admin, "?action=x.res2"), (std::vector<std::string>{"x.res2"}));
  // The start and the stop both name cust1 as their target; the entries cust1 wrote itself have no
  // target and do not match.
  EXPECT_EQ(actions(admin, "?target=account:" + std::to_string(cust1_.ID)).size(), 2U);
  EXPECT_EQ(Do("GET", "/api/audit?action=none", admin).Body(), "[]\n");

  // Entries without an actor, enough to take the log past 100, so that a page of 100 can be told
  // from the whole log.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(settings().LogAudit(ctx_, store::AuditEntry{.Action = "bulk", .Result = "ok"}));
  }
  // A limit that is too large is not cut down to the highest one allowed but replaced by 100, as a
  // negative one is. 500 is accepted and returns the whole log, 6 + 120 = 126.
  EXPECT_EQ(actions(admin, "?limit=1000").size(), 100U);
  EXPECT_EQ(actions(admin, "?limit=-5").size(), 100U);
  EXPECT_EQ(actions(admin, "?limit=500").size(), 126U);
}

}  // namespace
}  // namespace vestrion::api::accounts
