/*
 * Sends requests to the account routes as an administrator, a reseller, a customer or nobody, and
 * checks each effect where it lands: the answer, the account row, the queued job, the audit entry
 * and the wake of the worker. The fixture builds the same tree of accounts and packages before
 * each test, and requests then run against that store. A counting waker takes the worker's place,
 * so queued jobs stay pending and their payloads can be read; the last test swaps in a real worker
 * on a fake agent. Cases in a table share the state that earlier cases left behind, so their order
 * can matter.
 */
#include "panel/internal/store/accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "panel/internal/api/accounts/records.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/security.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::accounts {
namespace {

using apitest::ErrorOf;

// The limits of the fixture's packages, 1 GiB of disk unless a test asks for more. The shifts
// start from int64_t because a size such as 8 << 30 does not fit in an int. Some tests rely on the
// numbers themselves: the disk pool test adds 1 GiB and 8 GiB against 4 GiB, and the limits test
// expects two warm workers in the retune job.
types::Limits HostingLimits(int64_t disk_bytes = int64_t{1} << 30) {
  types::Limits l;
  l.CPUQuotaPercent = 50;
  l.MemoryMaxBytes = int64_t{256} << 20;
  l.TasksMax = 64;
  l.DiskQuotaBytes = disk_bytes;
  l.InodeQuota = 10000;
  l.FPMWarmWorkers = 2;
  return l;
}

// Counts wakes and runs nothing, so a job stays as the handler queued it. The count also shows
// that a refused or rolled back request woke nobody. It is atomic because the concurrent creation
// test sends requests from eight threads.
class CountingWaker final : public jobs::Waker {
 public:
  void Wake() override { ++Wakes; }
  std::atomic<int> Wakes{0};
};

// The answer to a creation as a client reads it. The member names are spelled out here, apart from
// the handler's own CreateAccountResponse, so the tests hold the JSON names fixed on their own.
struct CreateAnswer {
  types::Account Account;
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("account", &CreateAnswer::Account),
                              Field("job_id", &CreateAnswer::JobID));
  }
};

// The answer of the limits and delete routes, which return the job's id and no account. For a
// change of limits that is the limits job, not the retune job queued after it.
struct JobAnswer {
  int64_t JobID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("job_id", &JobAnswer::JobID));
  }
};

std::string CreateBody(const std::string& username, int64_t package_id,
                       const std::string& password = "pw-123456") {
  return base::Format(R"({"username":%q,"email":"%s@example.test","package_id":%d,"password":%q})", username,
                      username, package_id, password);
}

// A tree of accounts: an administrator, two resellers with a customer each (the first
// also a customer's customer), and a user outside any reseller.
class AccountsTest : public apitest::APITest {
 protected:
  // The order of creation is part of what the tests expect. An administrator's listing shows the
  // accounts in this order, and loner comes last so that it holds the highest uid, which makes the
  // next account's uid loner's plus one. The accounts start active and on a package of zero
  // limits.
  void SetUp() override {
    APITest::SetUp();
    // Set before any request, because the routes take the worker from the deps when they are
    // registered.
    deps_->Worker = &waker_;
    admin_ = MakeAccount("root", types::kRoleAdmin);
    res1_ = MakeAccount("res1", types::kRoleReseller);
    res2_ = MakeAccount("res2", types::kRoleReseller);
    cust1_ = MakeAccount("cust1", types::kRoleUser, res1_.ID);
    // Two levels below res1 on purpose: the reseller must reach it through cust1, while cust1, a
    // plain user, must not reach it although it is the parent.
    sub1_ = MakeAccount("sub1", types::kRoleUser, cust1_.ID);
    cust2_ = MakeAccount("cust2", types::kRoleUser, res2_.ID);
    loner_ = MakeAccount("loner");
    // One package without an owner, two owned by res1 and one by res2. A reseller may use only
    // those it owns, so each reseller has both a foreign and an unowned package to be refused
    // with.
    sys_pkg_ = Packages().CreatePackage(ctx_, "sys", std::nullopt, HostingLimits()).value();
    res1_pkg_ = Packages().CreatePackage(ctx_, "res1-small", res1_.ID, HostingLimits()).value();
    res1_big_ = Packages().CreatePackage(ctx_, "res1-big", res1_.ID, HostingLimits(int64_t{8} << 30)).value();
    res2_pkg_ = Packages().CreatePackage(ctx_, "res2-small", res2_.ID, HostingLimits()).value();
  }

  static std::string Path(int64_t id, std::string_view rest = "") {
    return "/api/accounts/" + std::to_string(id) + std::string(rest);
  }

  // Returns the usernames in the order of the answer, so comparing the result checks the order as
  // well as the members. A body that does not decode gives an empty list.
  std::vector<std::string> ListNames(const std::string& token, const std::string& query = "") {
    auto w = Do("GET", "/api/accounts" + query, token);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    std::vector<std::string> names;
    for (const auto& a : base::json::Unmarshal<std::vector<types::Account>>(w.Body()).value_or(
             std::vector<types::Account>{})) {
      names.push_back(a.Username);
    }
    return names;
  }

  // The store lists the newest job first; the reversal lets a test index jobs in the order the
  // handler queued them, so queued[0] is the first. At most 100 jobs come back, far more than a
  // test here queues for one account.
  std::vector<store::Job> JobsOf(int64_t account_id) {
    auto listed = jobs().ListJobs(ctx_, {}, account_id, 100).value();
    std::reverse(listed.begin(), listed.end());  // oldest first
    return listed;
  }

  CountingWaker waker_;
  // Copies taken when the accounts were made. A request does not update them, so a test that wants
  // the present state or package reads the row again by its id.
  types::Account admin_, res1_, res2_, cust1_, sub1_, cust2_, loner_;
  int64_t sys_pkg_ = 0, res1_pkg_ = 0, res1_big_ = 0, res2_pkg_ = 0;
};

// One table covers the two ways an account out of reach is answered. Reads give 404, exactly as
// for an id that does not exist, so a caller cannot tell that the account is there; writes give
// 403. A plain user's write is stopped earlier, by the role guard, hence the different message.
// The cases run in order on one store: sub1 is suspended by its reseller, released by the
// administrator and then deleted.
TEST_F(AccountsTest, RoleAndScopeOfEveryRoute) {
  struct Case {
    std::string Who;
    std::string Token;
    std::string Method;
    std::string Target;
    std::string Body;
    int Status;
    std::string Message;  // checked when not empty
  };
  const std::string admin = SessionFor(admin_.ID);
  const std::string res1 = SessionFor(res1_.ID);
  const std::string cust1 = SessionFor(cust1_.ID);
  const std::vector<Case> cases = {
      // Reads: out of reach reads as missing.
      {"admin get", admin, "GET", Path(cust2_.ID), "", 200, ""},
      {"reseller get own subtree", res1, "GET", Path(sub1_.ID), "", 200, ""},
      {"reseller get other subtree", res1, "GET", Path(cust2_.ID), "", 404, "account not found"},
      {"user get self", cust1, "GET", Path(cust1_.ID), "", 200, ""},
      {"user get other", cust1, "GET", Path(cust2_.ID), "", 404, "account not found"},
      {"user get its own child", cust1, "GET", Path(sub1_.ID), "", 404, "account not found"},
      {"no session get", "", "GET", Path(cust1_.ID), "", 401, "login required"},
      {"admin status", admin, "GET", Path(cust2_.ID, "/status"), "", 200, ""},
      {"reseller status other", res1, "GET", Path(cust2_.ID, "/status"), "", 404, "account not found"},
      {"user status self", cust1, "GET", Path(cust1_.ID, "/status"), "", 200, ""},
      {"user status other", cust1, "GET", Path(loner_.ID, "/status"), "", 404, "account not found"},
      {"id not a number", admin, "GET", "/api/accounts/abc", "", 400, "id must be an integer"},
      {"missing account", admin, "GET", Path(99999), "", 404, "account not found"},
      // Writes: a user never passes the role guard; a reseller outside its tree is refused.
      {"user create", cust1, "POST", "/api/accounts", CreateBody("x1", sys_pkg_), 403, "insufficient role"},
      {"no session create", "", "POST", "/api/accounts", CreateBody("x1", sys_pkg_), 401, "login required"},
      {"admin patch", admin, "PATCH", Path(cust2_.ID), "{}", 202, ""},
      {"reseller patch own", res1, "PATCH", Path(cust1_.ID), "{}", 202, ""},
      {"reseller patch other", res1, "PATCH", Path(cust2_.ID), "{}", 403,
       "you do not have access to this resource"},
      {"user patch self", cust1, "PATCH", Path(cust1_.ID), "{}", 403, "insufficient role"},
      {"reseller delete other", res1, "DELETE", Path(cust2_.ID), "", 403,
       "you do not have access to this resource"},
      {"user delete self", cust1, "DELETE", Path(cust1_.ID), "", 403, "insufficient role"},
      {"reseller suspend other", res1, "POST", Path(cust2_.ID, "/suspend"), "", 403,
       "you do not have access to this resource"},
      {"user suspend self", cust1, "POST", Path(cust1_.ID, "/suspend"), "", 403, "insufficient role"},
      {"reseller unsuspend other", res1, "POST", Path(loner_.ID, "/unsuspend"), "", 403,
       "you do not have access to this resource"},
      {"reseller suspend own", res1, "POST", Path(sub1_.ID, "/suspend"), "", 200, ""},
      {"admin unsuspend", admin, "POST", Path(sub1_.ID, "/unsuspend"), "", 200, ""},
      {"reseller delete own", res1, "DELETE", Path(sub1_.ID), "", 202, ""},
      {"admin delete", admin, "DELETE", Path(cust2_.ID), "", 202, ""},
  };
  for (const Case& c : cases) {
    const auto w = Do(c.Method, c.Target, c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Who << ": " << w.Body();
    if (!c.Message.empty()) {
      EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Who;
    }
  }
  // cust1 is the target of the user's refused delete and suspend. The one accepted write on it is
  // the reseller's PATCH, which queues jobs but leaves the state alone, so anything but active
  // means that a refusal took effect.
  EXPECT_EQ(accounts().GetAccount(ctx_, cust1_.ID)->State, types::kAccountStateActive)
      << "refusals change nothing";
}

// The username filter narrows the caller's scope and never widens it: res1 asking for cust2 gets
// an empty list, not an error. For a reseller the handler reads the subtree first and then drops
// the names that differ.
TEST_F(AccountsTest, ListFollowsTheScope) {
  EXPECT_EQ(ListNames(SessionFor(admin_.ID)),
            (std::vector<std::string>{"root", "res1", "res2", "cust1", "sub1", "cust2", "loner"}));
  EXPECT_EQ(ListNames(SessionFor(res1_.ID)), (std::vector<std::string>{"res1", "cust1", "sub1"}));
  EXPECT_EQ(ListNames(SessionFor(cust2_.ID)), (std::vector<std::string>{"cust2"}));
  EXPECT_EQ(ListNames(SessionFor(admin_.ID), "?username=cust2"), (std::vector<std::string>{"cust2"}));
  EXPECT_EQ(ListNames(SessionFor(res1_.ID), "?username=cust2"), std::vector<std::string>{})
      << "a name outside the reseller's tree";
  EXPECT_EQ(ListNames(SessionFor(res1_.ID), "?username=sub1"), (std::vector<std::string>{"sub1"}));
  // No match must read as an empty JSON array, with the newline that ends a JSON answer. The two
  // requests take different roads: the administrator's filter is applied by the store, the
  // reseller's by the handler after it has read the subtree, and both must compare names exactly.
  EXPECT_EQ(Do("GET", "/api/accounts?username=nobody", SessionFor(admin_.ID)).Body(), "[]\n");
  EXPECT_EQ(Do("GET", "/api/accounts?username=CUST2", SessionFor(res2_.ID)).Body(), "[]\n") << "exact match";
}

// Whole listings are kept between requests: every write, this process's or another's,
// shows in the next one, and a kept listing reads exactly as a fresh one.
TEST_F(AccountsTest, AListingShowsEveryWriteBeforeIt) {
  const std::string admin = SessionFor(admin_.ID);
  const std::string res1 = SessionFor(res1_.ID);
  // No account changes between these two requests, so the second can be served from the text the
  // first one left. The header fields are compared too, since a kept answer must not differ from a
  // fresh one in anything the client sees.
  const auto first = Do("GET", "/api/accounts", admin);
  const auto again = Do("GET", "/api/accounts", admin);
  EXPECT_EQ(again.Body(), first.Body());
  EXPECT_EQ(again.Sent().Fields(), first.Sent().Fields());
  // This request also leaves a kept listing for the reseller's scope, which is separate from the
  // administrator's. Without it the first step could not catch a stale reseller listing.
  ASSERT_EQ(ListNames(res1), (std::vector<std::string>{"res1", "cust1", "sub1"}));

  // Another process writes through a connection of its own.
  store::sqlite::Database other(store().DB().path());
  // ASSERT_TRUE returns from the function it stands in, which must return void. Here that is the
  // lambda alone, so after a failed write the test goes on and still compares the listings.
  const auto other_writes = [&](const std::string& sql) { ASSERT_TRUE(other.Exec(ctx_, sql)) << sql; };
  struct Step {
    std::string What;
    std::function<void()> Write;
    std::vector<std::string> AdminSees;
    std::vector<std::string> Res1Sees;
  };
  // Each step builds on the rows the one before it left. The administrator sees creation order,
  // but the reseller's subtree comes level by level: new1, a direct child of res1, stands before
  // sub1, a grandchild that is older. In the last step res1 stops being a reseller, so its scope
  // shrinks to itself although its children still name it as their parent.
  const std::vector<Step> steps = {
      {"created through the API",
       [&] { ASSERT_EQ(Do("POST", "/api/accounts", res1, CreateBody("new1", res1_pkg_)).Code(), 202); },
       {"root", "res1", "res2", "cust1", "sub1", "cust2", "loner", "new1"},
       {"res1", "cust1", "new1", "sub1"}},
      {"renamed by another process",
       [&] { other_writes("UPDATE accounts SET username = 'renamed' WHERE username = 'cust1'"); },
       {"root", "res1", "res2", "renamed", "sub1", "cust2", "loner", "new1"},
       {"res1", "renamed", "new1", "sub1"}},
      {"moved below the reseller by another process",
       [&] {
         other_writes(base::Format("UPDATE accounts SET parent_id = %d WHERE username = 'loner'", res1_.ID));
       },
       {"root", "res1", "res2", "renamed", "sub1", "cust2", "loner", "new1"},
       {"res1", "renamed", "loner", "new1", "sub1"}},
      {"deleted by another process",
       [&] { other_writes("DELETE FROM accounts WHERE username = 'loner'"); },
       {"root", "res1", "res2", "renamed", "sub1", "cust2", "new1"},
       {"res1", "renamed", "new1", "sub1"}},
      {"the reseller made a user",
       [&] { other_writes("UPDATE accounts SET role = 'user' WHERE username = 'res1'"); },
       {"root", "res1", "res2", "renamed", "sub1", "cust2", "new1"},
       {"res1"}},
  };
  // Both listings are requested after each write, so each later step starts with kept texts that
  // its own write must make out of date.
  for (const Step& step : steps) {
    step.Write();
    EXPECT_EQ(ListNames(admin), step.AdminSees) << step.What;
    EXPECT_EQ(ListNames(res1), step.Res1Sees) << step.What;
  }
}

// The cases follow the order of the handler's checks: JSON, username, password, package id, the
// package itself, its owner, the pool. A body with several faults therefore reports the earliest;
// {"username":"alice"} lacks both password and package but is told about the password. res1
// already has cust1, so a limit of one user leaves its pool full.
TEST_F(AccountsTest, CreateRefusals) {
  ASSERT_TRUE(hierarchy().SetResellerLimits(ctx_, res1_.ID, types::ResellerLimits{.MaxUsers = 1}));
  const std::string admin = SessionFor(admin_.ID);
  const std::string res1 = SessionFor(res1_.ID);
  const std::string res2 = SessionFor(res2_.ID);
  struct Case {
    std::string Name;
    std::string Token;
    std::string Body;
    int Status;
    std::string Code;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"not json", admin, "username=x", 400, "bad_request", "invalid json body"},
      {"wrong type", admin, R"({"username":"abc","package_id":"1"})", 400, "bad_request",
       "invalid json body"},
      {"no username", admin, R"({"password":"x","package_id":1})", 400, "bad_username",
       "username is required"},
      {"capital letter", admin, CreateBody("Alice", sys_pkg_), 400, "bad_username",
       R"(username "Alice" must match ^[a-z][a-z0-9_]{0,15}$)"},
      {"password before package", admin, R"({"username":"alice"})", 400, "bad_request",
       "password is required"},
      {"no package", admin, R"({"username":"alice","password":"x"})", 400, "bad_request",
       "package_id is required"},
      {"unknown package", admin, CreateBody("alice", 424242), 400, "bad_package", "package not found"},
      {"reseller with a system package", res2, CreateBody("alice", sys_pkg_), 403, "bad_package",
       "package not available to this reseller"},
      {"reseller with another's package", res2, CreateBody("alice", res1_pkg_), 403, "bad_package",
       "package not available to this reseller"},
      {"taken name", admin, CreateBody("cust1", sys_pkg_), 409, "username_exists", "username already taken"},
      {"full pool", res1, CreateBody("alice", res1_pkg_), 409, "allocation_exceeded",
       "store: reseller allocation exceeded: max_users 1 reached"},
  };
  const auto accounts_before = accounts().ListAccounts(ctx_, {}).value().size();
  for (const Case& c : cases) {
    const auto w = Do("POST", "/api/accounts", c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
  }
  // The taken name is the case that gets furthest: it passes all the checks and is refused by the
  // insert inside the transaction. Unchanged rows, no jobs and no wakes show that nothing of it or
  // of the earlier refusals was kept.
  EXPECT_EQ(accounts().ListAccounts(ctx_, {}).value().size(), accounts_before);
  EXPECT_TRUE(jobs().ListJobs(ctx_, {}, std::nullopt, 10).value().empty());
  EXPECT_EQ(waker_.Wakes, 0);
}

TEST_F(AccountsTest, CreateQueuesTheProvisioningJob) {
  auto w = Do("POST", "/api/accounts", SessionFor(res1_.ID), CreateBody("alice", res1_pkg_, "s3cret-pass"));
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const CreateAnswer got = base::json::Unmarshal<CreateAnswer>(w.Body()).value();
  const types::Account& acc = got.Account;
  EXPECT_EQ(acc.Username, "alice");
  EXPECT_EQ(acc.Role, types::kRoleUser);
  EXPECT_EQ(acc.State, types::kAccountStateProvisioning);
  EXPECT_EQ(acc.ParentID, res1_.ID);
  EXPECT_EQ(acc.PackageID, res1_pkg_);
  EXPECT_EQ(acc.Email, "alice@example.test");
  EXPECT_EQ(acc.UID, loner_.UID + 1) << "one above the highest uid in use";
  EXPECT_GE(acc.UID, 20000U);

  const store::Job job = jobs().GetJob(ctx_, got.JobID).value();
  EXPECT_EQ(job.Kind, jobs::kKindAccountCreate);
  EXPECT_EQ(job.AccountID, acc.ID);
  EXPECT_EQ(job.State, store::kJobStatePending);
  // The job carries the agent's request itself, with the uid given to the new row and the limits
  // of the named package as they are at this moment. The host step needs nothing more from the
  // panel's tables.
  EXPECT_EQ(base::json::Unmarshal<rpc::CreateAccountReq>(job.Payload).value(),
            (rpc::CreateAccountReq{.Username = "alice", .UID = acc.UID, .Limits = HostingLimits()}));
  // Searches the raw text, because a decoded request would not tell a member that was left out
  // from one that was sent empty.
  EXPECT_EQ(job.Payload.find("shell"), std::string::npos);
  EXPECT_EQ(waker_.Wakes, 1);

  const auto stored = accounts().GetAccountForAuth(ctx_, "alice").value();
  EXPECT_TRUE(auth::VerifyPassword(stored.PasswordHash, "s3cret-pass")) << "stored only as its hash";
  // The entry is filed under res1, who made the request, while its target names the account that
  // was created.
  const auto entries = hierarchy().ListAudit(ctx_, res1_.ID, "account.create", "", 10, 0).value();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].Target, "account:" + std::to_string(acc.ID));
  EXPECT_EQ(entries[0].Result, "ok");

  // An administrator may use any package and makes a top-level account.
  w = Do("POST", "/api/accounts", SessionFor(admin_.ID), CreateBody("bob", res2_pkg_));
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const CreateAnswer bob = base::json::Unmarshal<CreateAnswer>(w.Body()).value();
  // The package belongs to res2, yet the account gets no parent: the parent comes from the caller
  // being a reseller, not from who owns the package. An absent parent is left out of the JSON
  // altogether, which the search of the raw body checks.
  EXPECT_FALSE(bob.Account.ParentID);
  EXPECT_EQ(w.Body().find("parent_id"), std::string::npos);
  EXPECT_EQ(bob.Account.UID, acc.UID + 1);
}

// Eight creations race for the places left under a limit of four. cust2 holds one, so three must
// succeed and five must be refused. Several threads can pass the handler's early pool check at
// once; what keeps the count right is the second check, made inside the insert's transaction.
TEST_F(AccountsTest, ConcurrentCreationsNeverOverfillAPool) {
  ASSERT_TRUE(hierarchy().SetResellerLimits(ctx_, res2_.ID, types::ResellerLimits{.MaxUsers = 4}));
  const std::string token = SessionFor(res2_.ID);  // cust2 already holds one place
  (void)Do("GET", "/api/accounts", token);         // builds the handler before the threads share it
  constexpr int kCreators = 8;
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::jthread> creators;
  for (int i = 0; i < kCreators; ++i) {
    creators.emplace_back([&, i] {
      // Each thread has a username of its own, so a refusal cannot come from a taken name. The
      // index is captured by value because the loop goes on changing i while the threads run.
      const auto w = Do("POST", "/api/accounts", token, CreateBody("racer" + std::to_string(i), res2_pkg_));
      if (w.Code() == 202) ++accepted;
      // Counts just the refusal that is wanted. Any other failure, such as a 500, adds to neither
      // counter, and the expected totals of three and five are then missed.
      if (w.Code() == 409 && ErrorOf(w).Code == "allocation_exceeded") ++refused;
    });
  }
  // Destroying a jthread joins it, so past this line all the requests have ended and the counters
  // are final.
  creators.clear();
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(refused, kCreators - 3);
  EXPECT_EQ(hierarchy().ResellerUsage(ctx_, res2_.ID)->Users, 4);
}

// The pool is summed from the packages recorded on the account rows, not from what the host has
// applied: small1 counts with its 1 GiB although its job has not run. Adding big1 would make 0 + 1
// + 8 = 9 GiB against 4 GiB, which is 4294967296 bytes in the message.
TEST_F(AccountsTest, DiskPoolCountsThePackages) {
  ASSERT_TRUE(hierarchy().SetResellerLimits(ctx_, res1_.ID,
                                            types::ResellerLimits{.MaxDiskQuotaBytes = int64_t{4} << 30}));
  const std::string token = SessionFor(res1_.ID);
  // cust1 holds the fixture's package of zero bytes; 1 GiB then 8 GiB against 4 GiB.
  ASSERT_EQ(Do("POST", "/api/accounts", token, CreateBody("small1", res1_pkg_)).Code(), 202);
  const auto w = Do("POST", "/api/accounts", token, CreateBody("big1", res1_big_));
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Message, "store: reseller allocation exceeded: disk pool 4294967296 exceeded");
}

// A change of limits queues two jobs, the limits first and the PHP-FPM retune second, so the
// indexes below go up in pairs: 0 and 1 for the empty object, 2 and 3 for the named package. cust1
// starts on the package of zero limits, hence the zeros in the first pair.
TEST_F(AccountsTest, ChangingLimits) {
  const std::vector<std::string> exts = {"redis", "intl"};
  ASSERT_TRUE(account_settings().SetAccountPHPExtensions(ctx_, cust1_.ID, exts));
  const std::string res1 = SessionFor(res1_.ID);

  // An empty object re-applies the current package: two jobs, the first one answered.
  auto w = Do("PATCH", Path(cust1_.ID), res1, "{}");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const int64_t first = base::json::Unmarshal<JobAnswer>(w.Body()).value().JobID;
  auto queued = JobsOf(cust1_.ID);
  ASSERT_EQ(queued.size(), 2U);
  EXPECT_EQ(queued[0].ID, first);
  EXPECT_EQ(queued[0].Kind, jobs::kKindAccountSetLimits);
  EXPECT_EQ(queued[1].Kind, jobs::kKindAccountFPMRetune);
  EXPECT_EQ(base::json::Unmarshal<rpc::SetLimitsReq>(queued[0].Payload).value(),
            (rpc::SetLimitsReq{.UID = cust1_.UID, .Limits = types::Limits{}}));
  // Compared as text, which fixes the member names and their order too. The extensions were stored
  // as redis, intl and come back as intl, redis.
  EXPECT_EQ(
      queued[1].Payload,
      base::Format(R"({"uid":%d,"username":"cust1","fpm_warm_workers":0,"extensions":["intl","redis"]})",
                   cust1_.UID));

  // A named package is applied and recorded.
  w = Do("PATCH", Path(cust1_.ID), res1, base::Format(R"({"package_id":%d})", res1_pkg_));
  ASSERT_EQ(w.Code(), 202) << w.Body();
  EXPECT_EQ(accounts().GetAccount(ctx_, cust1_.ID)->PackageID, res1_pkg_);
  queued = JobsOf(cust1_.ID);
  ASSERT_EQ(queued.size(), 4U);
  EXPECT_EQ(base::json::Unmarshal<rpc::SetLimitsReq>(queued[2].Payload)->Limits, HostingLimits());
  EXPECT_EQ(base::json::Unmarshal<rpc::RetuneFPMPoolsReq>(queued[3].Payload)->FPMWarmWorkers, 2);

  struct Case {
    std::string Name;
    std::string Token;
    std::string Body;
    int Status;
    std::string Code;
    std::string Message;
  };
  // An empty body is not the same as an empty object: the first is not JSON and is refused, the
  // second means the current package. The package must exist before its owner is looked at, so an
  // unknown id gives 400 and a foreign one 403.
  const std::vector<Case> refusals = {
      {"empty body", res1, "", 400, "bad_request", "invalid json body"},
      {"unknown package", res1, R"({"package_id":424242})", 400, "bad_package", "package not found"},
      {"system package", res1, base::Format(R"({"package_id":%d})", sys_pkg_), 403, "bad_package",
       "package not available to this reseller"},
      {"another reseller's package", res1, base::Format(R"({"package_id":%d})", res2_pkg_), 403,
       "bad_package", "package not available to this reseller"},
  };
  for (const Case& c : refusals) {
    w = Do("PATCH", Path(cust1_.ID), c.Token, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
  }
  EXPECT_EQ(JobsOf(cust1_.ID).size(), 4U) << "refusals queue nothing";
  EXPECT_EQ(accounts().GetAccount(ctx_, cust1_.ID)->PackageID, res1_pkg_);
  // One entry for each of the two accepted requests; the refusals return before the handler writes
  // its entry.
  EXPECT_EQ(hierarchy().ListAudit(ctx_, res1_.ID, "account.set_limits", "", 10, 0)->size(), 2U);
}

TEST_F(AccountsTest, ALargerPackageMustFitTheResellersPool) {
  // Written straight through the store, with no pool given, so the starting package is not held to
  // any limit. This brings cust1 to 1 GiB without queueing a job.
  ASSERT_TRUE(hierarchy().ChangeAccountPackage(ctx_, cust1_.ID, res1_pkg_, std::nullopt));
  ASSERT_TRUE(hierarchy().SetResellerLimits(ctx_, res1_.ID,
                                            types::ResellerLimits{.MaxDiskQuotaBytes = int64_t{4} << 30}));
  const std::string big = base::Format(R"({"package_id":%d})", res1_big_);

  // Moving to the 8 GiB package goes through ChangeAccountPackage, which checks the pool as it
  // records the package. A refusal there must leave the old package on the row, and the handler
  // returns before it queues anything.
  auto w = Do("PATCH", Path(cust1_.ID), SessionFor(res1_.ID), big);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "allocation_exceeded");
  EXPECT_EQ(ErrorOf(w).Message, "store: reseller allocation exceeded: disk pool 4294967296 exceeded");
  EXPECT_EQ(accounts().GetAccount(ctx_, cust1_.ID)->PackageID, res1_pkg_);
  EXPECT_TRUE(JobsOf(cust1_.ID).empty());

  // The same package again is checked as well: what it sends to the host must fit the
  // pool. An administrator is not held to the pool.
  ASSERT_TRUE(hierarchy().SetResellerLimits(ctx_, res1_.ID, types::ResellerLimits{.MaxDiskQuotaBytes = 1}));
  // With "{}" the package stays the same, so the handler takes its other branch and asks
  // CheckReallocation. A pool of one byte makes even the unchanged 1 GiB too large.
  w = Do("PATCH", Path(cust1_.ID), SessionFor(res1_.ID), "{}");
  EXPECT_EQ(w.Code(), 409) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "allocation_exceeded");
  EXPECT_TRUE(JobsOf(cust1_.ID).empty());
  // For an administrator the handler passes no pool, which skips both checks. The same two
  // requests that res1 was refused now go through, under the same one-byte limit.
  EXPECT_EQ(Do("PATCH", Path(cust1_.ID), SessionFor(admin_.ID), "{}").Code(), 202);
  w = Do("PATCH", Path(cust1_.ID), SessionFor(admin_.ID), big);
  EXPECT_EQ(w.Code(), 202) << w.Body();
  EXPECT_EQ(accounts().GetAccount(ctx_, cust1_.ID)->PackageID, res1_big_);
}

// Re-applying the account's own package sends the package's current limits to the host,
// so a reseller's re-application is checked against its pool like a change of package.
TEST_F(AccountsTest, ReapplyingAPackageMustFitTheResellersPool) {
  ASSERT_TRUE(hierarchy().ChangeAccountPackage(ctx_, cust1_.ID, res1_pkg_, std::nullopt));
  ASSERT_TRUE(hierarchy().SetResellerLimits(
      ctx_, res1_.ID,
      types::ResellerLimits{.MaxDiskQuotaBytes = int64_t{4} << 30, .MaxCPUQuotaPercent = 400}));
  const std::string res1 = SessionFor(res1_.ID);
  ASSERT_EQ(Do("PATCH", Path(cust1_.ID), res1, "{}").Code(), 202) << "the package as it is fits";

  // A package stored larger than the pool admits (as rows written before the package route
  // checked the pool can be) is not sent to the host.
  types::Limits huge = HostingLimits(int64_t{1} << 40);
  // Both figures are over the pool, 1 TiB against 4 GiB of disk and 800 against 400 percent of
  // CPU. The answer names the disk, so the expected message depends on the disk being reported
  // first.
  huge.CPUQuotaPercent = 800;
  ASSERT_TRUE(Packages().UpdatePackage(ctx_, res1_pkg_, "res1-small", huge));
  // The accepted request above has already queued its jobs, so the check is that this number does
  // not grow, not that it is zero.
  const size_t queued = JobsOf(cust1_.ID).size();
  const auto w = Do("PATCH", Path(cust1_.ID), res1, "{}");
  EXPECT_EQ(w.Code(), 409) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "allocation_exceeded");
  EXPECT_EQ(ErrorOf(w).Message, "store: reseller allocation exceeded: disk pool 4294967296 exceeded");
  EXPECT_EQ(JobsOf(cust1_.ID).size(), queued) << "nothing reaches the host";
}

// The account row and the job that carries it out are written together: when the job
// cannot be queued, neither is, and the account is not left waiting for a job that never
// comes.
TEST_F(AccountsTest, AnAccountChangeAndItsJobAreOneWrite) {
  // The trigger fails only inserts into jobs, so the account row is written or marked first and
  // the failure comes after it, within the same transaction. In SQLite, RAISE(ABORT) undoes the
  // failing statement but not the earlier ones, so the row is restored only if the unit of work
  // rolls back.
  ASSERT_TRUE(store().DB().Exec(ctx_,
                                "CREATE TRIGGER jobs_down BEFORE INSERT ON jobs "
                                "BEGIN SELECT RAISE(ABORT, 'jobs down'); END"));
  struct Case {
    std::string Name;
    std::string Token;
    std::string Method;
    std::string Target;
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"administrator creates", SessionFor(admin_.ID), "POST", "/api/accounts",
       CreateBody("alice", sys_pkg_)},
      {"reseller creates in its pool", SessionFor(res1_.ID), "POST", "/api/accounts",
       CreateBody("bob", res1_pkg_)},
      {"delete", SessionFor(res1_.ID), "DELETE", Path(cust1_.ID), ""},
  };
  // Whole rows are compared, not their number, because the delete case adds or removes no row:
  // what must be undone there is the state "deleting".
  const auto before = accounts().ListAccounts(ctx_, {}).value();
  for (const Case& c : cases) {
    const auto w = Do(c.Method, c.Target, c.Token, c.Body);
    EXPECT_EQ(w.Code(), 500) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, "internal") << c.Name;
    EXPECT_NE(ErrorOf(w).Message.find("jobs down"), std::string::npos) << c.Name << ": " << w.Body();
    EXPECT_EQ(accounts().ListAccounts(ctx_, {}).value(), before)
        << c.Name << ": the account rows are as they were";
  }
  // Waking the worker and writing the audit entry come after the transaction has succeeded, so a
  // failed one must leave neither behind.
  EXPECT_EQ(waker_.Wakes, 0);
  EXPECT_TRUE(hierarchy().ListAudit(ctx_, std::nullopt, "", "", 10, 0)->empty());

  // Once jobs can be queued again, the same requests go through.
  ASSERT_TRUE(store().DB().Exec(ctx_, "DROP TRIGGER jobs_down"));
  // That alice and bob can be created now also proves the rollback: a row left over from the first
  // round would answer 409 for a taken name.
  for (const Case& c : cases) EXPECT_EQ(Do(c.Method, c.Target, c.Token, c.Body).Code(), 202) << c.Name;
  EXPECT_EQ(accounts().GetAccount(ctx_, cust1_.ID)->State, types::kAccountStateDeleting);
  EXPECT_EQ(accounts().GetAccountByUsername(ctx_, "bob")->State, types::kAccountStateProvisioning);
}

// The delete route does not look at the account's present state. A second request marks the row
// "deleting" again and queues one more job with the same payload, so a deletion whose first job
// failed can be asked for again.
TEST_F(AccountsTest, DeleteMayRepeat) {
  const std::string token = SessionFor(res1_.ID);
  std::vector<int64_t> answered;
  for (int i = 0; i < 2; ++i) {
    const auto w = Do("DELETE", Path(cust1_.ID), token);
    ASSERT_EQ(w.Code(), 202) << w.Body();
    answered.push_back(base::json::Unmarshal<JobAnswer>(w.Body()).value().JobID);
  }
  EXPECT_EQ(accounts().GetAccount(ctx_, cust1_.ID)->State, types::kAccountStateDeleting);
  const auto queued = JobsOf(cust1_.ID);
  ASSERT_EQ(queued.size(), 2U);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(queued[i].ID, answered[i]);
    EXPECT_EQ(queued[i].Kind, jobs::kKindAccountDelete);
    EXPECT_EQ(queued[i].Payload, base::Format(R"({"uid":%d,"purge":true})", cust1_.UID));
  }
  EXPECT_EQ(waker_.Wakes, 2);
  EXPECT_EQ(hierarchy()
                .ListAudit(ctx_, res1_.ID, "account.delete", "account:" + std::to_string(cust1_.ID), 10, 0)
                ->size(),
            2U);
  EXPECT_EQ(Do("DELETE", Path(cust2_.ID), SessionFor(cust2_.ID)).Code(), 403)
      << "a user cannot delete itself";
  EXPECT_EQ(Do("DELETE", Path(cust1_.ID), SessionFor(cust1_.ID)).Code(), 401)
      << "an account being deleted is signed out";
}

TEST_F(AccountsTest, StatusAsksTheHostOnlyAboutActiveAccounts) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("CageStatus", rpc::CageStatusResp{.SkeletonOK = true, .PasswdOK = true, .CagedActive = true});
  agent.Reply("QuotaStatus", rpc::QuotaStatusResp{.BlocksUsed = 10, .BlocksHard = 100, .InodesHard = 5});
  // The firewall flag is stored and the malware watch is not, so the expected body shows one
  // stored value and one default, which is true.
  ASSERT_TRUE(security().SetAccountWAFEnabled(ctx_, cust1_.ID, false));
  const std::string token = SessionFor(cust1_.ID);

  auto w = Do("GET", Path(cust1_.ID, "/status"), token);
  ASSERT_EQ(w.Code(), 200);
  // The whole body is compared, so a member that should be absent would show: suspended_by is left
  // out for an account that is not suspended. Figures the fake agent was not given, such as
  // inodes_used, appear as zero or false.
  EXPECT_EQ(
      w.Body(),
      base::Format(R"({"account":%s,"waf_enabled":false,"malware_watch_enabled":true,)"
                   R"("cage":{"skeleton_ok":true,"passwd_ok":true,"slice_active":false,"caged_active":true,)"
                   R"("quota_applied":false},)"
                   R"("quota":{"blocks_used":10,"blocks_hard":100,"inodes_used":0,"inodes_hard":5}})"
                   "\n",
                   base::json::Marshal(accounts().GetAccount(ctx_, cust1_.ID).value()).value()));
  EXPECT_EQ(agent.LastParams<rpc::CageStatusReq>("CageStatus")->UID, cust1_.UID);

  // The two host reads are independent. When the quota fails, the cage read before it stays in the
  // answer.
  agent.Fail("QuotaStatus", "handler_error", "quota: not mounted");
  w = Do("GET", Path(cust1_.ID, "/status"), token);
  EXPECT_NE(w.Body().find(R"("cage":)"), std::string::npos);
  EXPECT_EQ(w.Body().find(R"("quota":)"), std::string::npos) << "a failed read leaves its member out";

  ASSERT_TRUE(accounts().SetAccountState(ctx_, cust1_.ID, types::kAccountStateProvisioning));
  // Counts the agent's requests so far. An absent member alone could also come from a failed read;
  // an unchanged count shows that no question was sent.
  const size_t asked = agent.Requests().size();
  w = Do("GET", Path(cust1_.ID, "/status"), token);
  EXPECT_EQ(w.Body().find(R"("cage":)"), std::string::npos);
  EXPECT_EQ(agent.Requests().size(), asked) << "a provisioning account is not asked about";
}

// The overview says who suspended an account: its staff, or a malware scan's finding.
TEST_F(AccountsTest, StatusSaysWhoSuspended) {
  const std::string admin = SessionFor(admin_.ID);
  // The three cases rewrite the same account in turn. The first stores a cause with Suspended
  // false and expects no name, since the handler asks for the cause only when the account is
  // suspended.
  const struct {
    std::string Name;
    bool Suspended;
    std::string_view Cause;
    std::string Want;
  } cases[] = {
      {"not suspended", false, store::kSuspendedByStaff, ""},
      {"by staff", true, store::kSuspendedByStaff, "staff"},
      {"by a malware scan", true, store::kSuspendedForMalware, "malware_scan"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, cust1_.ID, c.Suspended, c.Cause));
    auto w = Do("GET", Path(cust1_.ID, "/status"), admin);
    ASSERT_EQ(w.Code(), 200) << c.Name << ": " << w.Body();
    EXPECT_EQ(base::json::Unmarshal<AccountStatusView>(w.Body()).value().SuspendedBy, c.Want) << c.Name;
  }
}

// The road inside the panel: the handler queues, the worker (woken, on the fake agent)
// provisions and the account turns active.
TEST_F(AccountsTest, WorkerProvisionsWhatTheHandlerQueued) {
  agenttest::FakeAgent& agent = UseAgent();
  agent.Reply("CreateAccount", rpc::CreateAccountResp{.UID = 20010, .HomeDir = "/home/u20010"});
  jobs::Worker worker(jobs(), jobs::PanelKinds({.Agent = *deps_->Agent}), base::Logger(),
                      jobs::Config{.IdleInterval = std::chrono::hours(1), .Concurrency = 1});
  // Replaces the counting waker before the first request, so that the handler wakes this worker.
  deps_->Worker = &worker;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread's function takes no stop token, so the stop request a jthread makes on destruction
  // would not end Run; cancelling the context is what does. Without that, the join at the end of
  // the test would wait for good.
  std::jthread run([&worker, ctx = ctx] { (void)worker.Run(ctx); });
  struct StopOnExit {
    base::CancelFunc Cancel;
    ~StopOnExit() { Cancel(); }
  } const stop_on_exit{cancel};  // before run joins, however the test ends

  const auto w = Do("POST", "/api/accounts", SessionFor(admin_.ID), CreateBody("carol", sys_pkg_));
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const CreateAnswer got = base::json::Unmarshal<CreateAnswer>(w.Body()).value();
  // Only the wake can start the job: the idle poll is an hour away.
  store::Job job;
  types::AccountState state;
  // Waits up to 1000 times 10 ms, about ten seconds. The job and the account are read one after
  // the other, so the loop asks for both the finished job and a state past provisioning. A failed
  // job ends the wait at once, and its result is then printed by the check below.
  for (int i = 0; i < 1000; ++i) {
    job = jobs().GetJob(ctx_, got.JobID).value();
    state = accounts().GetAccount(ctx_, got.Account.ID)->State;
    if (job.State == store::kJobStateFailed) break;
    if (job.State == store::kJobStateDone && state != types::kAccountStateProvisioning) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(job.State, store::kJobStateDone) << job.Result;
  EXPECT_EQ(state, types::kAccountStateActive);
  // The agent must be asked for the uid stored on the account row. The uid in the fake reply is a
  // fixed number and plays no part in this check.
  EXPECT_EQ(agent.LastParams<rpc::CreateAccountReq>("CreateAccount")->UID, got.Account.UID);
}

}  // namespace
}  // namespace vestrion::api::accounts
