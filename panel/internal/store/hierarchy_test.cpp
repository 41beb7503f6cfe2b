/*
 * Runs the hierarchy repository against a real database file and checks what it returns and what
 * rows it leaves behind. The tests build a small tree of accounts with the fixture's helpers, call
 * the repository, then read back through the other repositories or with plain SQL, so a wrong
 * write cannot hide behind a matching read. SQL is also used to write states directly, such as
 * parent loops and unreadable times. The pool tests share one arithmetic: the packages of the
 * direct children plus the candidate must not pass the reseller's maximum. Most helpers report a
 * failure and return a default, so a test goes on after a failed step.
 */
#include "panel/internal/store/hierarchy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/sessions.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

// The one is widened before the shift, so products such as 1000 * kGiB are computed in 64 bits; in
// a 32-bit int they would overflow.
constexpr int64_t kGiB = int64_t{1} << 30;

// The fixture numbers its packages, children and sessions from 1, giving p1, c1 and sess1. A test
// can therefore call the helpers repeatedly without a name clash, as long as its own accounts
// avoid the c-number pattern.
class HierarchyTest : public testing::StoreTest {
 protected:
  // Package makes a package with the three pooled limits set.
  int64_t Package(int64_t disk, int64_t memory = 64 << 20, int64_t cpu = 10) {
    types::Limits limits;
    limits.CPUQuotaPercent = cpu;
    limits.MemoryMaxBytes = memory;
    // Tasks and inodes are not among the sums that the pool tests compare, so fixed values do for
    // them.
    limits.TasksMax = 10;
    limits.DiskQuotaBytes = disk;
    limits.InodeQuota = 1000;
    auto id = Packages().CreatePackage(ctx_, "p" + std::to_string(++packages_), std::nullopt, limits);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  types::Limits LimitsOf(int64_t package_id) {
    auto p = Packages().GetPackage(ctx_, package_id);
    EXPECT_TRUE(p) << p.error().Message();
    return p.value_or(types::Package{}).Limits;
  }

  // The account is made first and moved to the wanted state in a second step. A failed state
  // change is only reported, and the id is still returned.
  int64_t Child(int64_t parent, int64_t package_id,
                const types::AccountState& state = types::kAccountStateActive) {
    const int64_t id = MakeAccount("c" + std::to_string(++children_), package_id, parent).ID;
    EXPECT_TRUE(Accounts().SetAccountState(ctx_, id, state));
    return id;
  }

  // An impersonation is started within a session, so those tests need a stored one. All three
  // times come from a single clock reading, and the one-hour expiry keeps the session valid for
  // the length of a test.
  std::string NewSession(int64_t account_id) {
    const std::string id = "sess" + std::to_string(++sessions_);
    const base::Time now = base::Time::Now();
    auto r = Sessions().CreateSession(ctx_, {.ID = id,
                                             .AccountID = account_id,
                                             .CreatedAt = now,
                                             .LastSeenAt = now,
                                             .ExpiresAt = now.Add(std::chrono::hours(1))});
    EXPECT_TRUE(r) << r.error().Message();
    return id;
  }

  int packages_ = 0;
  int children_ = 0;
  int sessions_ = 0;
};

// The tree is admin, then reseller, then user and sub side by side, with grandchild under sub. The
// stranger has no parent and must not show up below anyone.
TEST_F(HierarchyTest, WalksTheTreeAtEveryDepth) {
  const int64_t pkg = MakePackage();
  const int64_t admin = MakeAccount("admin", pkg, std::nullopt, types::kRoleAdmin).ID;
  const int64_t reseller = MakeAccount("res", pkg, admin, types::kRoleReseller).ID;
  const int64_t user = MakeAccount("user", pkg, reseller).ID;
  const int64_t sub = MakeAccount("sub", pkg, reseller, types::kRoleReseller).ID;
  const int64_t grandchild = MakeAccount("grand", pkg, sub).ID;
  const int64_t stranger = MakeAccount("stranger", pkg).ID;

  // A multiset ignores the order of the ids but keeps duplicates, so an account visited twice by
  // the walk would fail the comparison where a plain set would hide it.
  const auto below = [&](int64_t id) {
    auto ids = Hierarchy().Descendants(ctx_, id);
    EXPECT_TRUE(ids) << ids.error().Message();
    const auto v = ids.value_or(std::vector<int64_t>{});
    return std::multiset<int64_t>(v.begin(), v.end());
  };
  EXPECT_EQ(below(admin), (std::multiset<int64_t>{reseller, user, sub, grandchild}));
  EXPECT_EQ(below(reseller), (std::multiset<int64_t>{user, sub, grandchild}));
  EXPECT_EQ(below(user), std::multiset<int64_t>{});

  // The table covers an account against itself, both directions of a link and a separate tree. Id
  // 999 belongs to no account and must give false, not an error.
  const struct {
    int64_t Ancestor, ID;
    bool Want;
  } cases[] = {
      {reseller, reseller, true}, {reseller, grandchild, true}, {admin, grandchild, true},
      {reseller, admin, false},   {reseller, stranger, false},  {user, grandchild, false},
      {stranger, stranger, true}, {reseller, 999, false},
  };
  for (const auto& c : cases) {
    auto got = Hierarchy().IsDescendant(ctx_, c.Ancestor, c.ID);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.Ancestor << " above " << c.ID;
  }

  // A parent loop written straight into the file must not make the walk endless.
  Exec(DB(), "UPDATE accounts SET parent_id = " + std::to_string(grandchild) +
                 " WHERE id = " + std::to_string(sub));
  // Now sub hangs below grandchild while grandchild hangs below sub. The walk from sub finds
  // grandchild, then sub itself, and stops when it meets grandchild again. Inside a loop the
  // starting id is thus part of its own descendants, once.
  EXPECT_EQ(below(sub), (std::multiset<int64_t>{grandchild, sub}));
}

// The reseller's listing in one statement gives the rows of the two reads it replaced (the
// descendants' ids, then the accounts by id list), in their order: breadth first, children
// by id.
TEST_F(HierarchyTest, SubtreeListingMatchesTheTwoStepRead) {
  const int64_t pkg = MakePackage();
  struct Case {
    std::string Name;
    // A parent has to stand before its children, because its id is looked up with at(), which
    // throws for a name not created yet.
    std::vector<std::pair<std::string, std::string>> Accounts;  // created in order: name, parent
    std::string Root;
    std::vector<std::string> Want;
  };
  // In "breadth before depth", bb is created before aa and ab but is listed last: accounts on one
  // level follow the order of their parents, and a comes before b. In "four levels", w is created
  // last yet precedes y and z, since it sits directly under the root.
  const std::vector<Case> cases = {
      {"childless", {{"u", ""}}, "u", {"u"}},
      {"flat", {{"r", ""}, {"a", "r"}, {"b", "r"}, {"c", "r"}}, "r", {"r", "a", "b", "c"}},
      {"breadth before depth",
       {{"r", ""}, {"a", "r"}, {"b", "r"}, {"bb", "b"}, {"aa", "a"}, {"ab", "a"}, {"c", "r"}},
       "r",
       {"r", "a", "b", "c", "aa", "ab", "bb"}},
      {"inner root", {{"r", ""}, {"a", "r"}, {"b", "r"}, {"bb", "b"}, {"aa", "a"}}, "b", {"b", "bb"}},
      {"neighbour interleaved",
       {{"r", ""}, {"s", ""}, {"r1", "r"}, {"s1", "s"}, {"r2", "r"}, {"r1a", "r1"}, {"s1a", "s1"}},
       "r",
       {"r", "r1", "r2", "r1a"}},
      {"four levels",
       {{"r", ""}, {"x", "r"}, {"y", "x"}, {"z", "y"}, {"w", "r"}},
       "r",
       {"r", "x", "w", "y", "z"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    // The cases share one database and reuse short names such as r and a, so each gets its own
    // prefix. The prefix is cut off again before the names are compared.
    const std::string prefix = "t" + std::to_string(i) + "-";
    std::map<std::string, int64_t> ids;
    for (const auto& [name, parent] : c.Accounts) {
      const auto parent_id = parent.empty() ? std::nullopt : std::optional<int64_t>(ids.at(parent));
      ids[name] = MakeAccount(prefix + name, pkg, parent_id).ID;
    }
    const int64_t root = ids.at(c.Root);

    auto got = Hierarchy().ListSubtreeAccounts(ctx_, root);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> names;
    for (const types::Account& acc : *got) names.push_back(acc.Username.substr(prefix.size()));
    EXPECT_EQ(names, c.Want);

    auto below = Hierarchy().Descendants(ctx_, root);
    ASSERT_TRUE(below) << below.error().Message();
    // The two-step scope puts the root first because Descendants leaves it out. The final
    // comparison is on whole account rows in order, so a column filled differently by the single
    // statement fails as well.
    std::vector<int64_t> scope{root};
    scope.insert(scope.end(), below->begin(), below->end());
    auto two_step = Accounts().GetAccounts(ctx_, scope);
    ASSERT_TRUE(two_step) << two_step.error().Message();
    EXPECT_EQ(*got, *two_step);
  }
}

TEST_F(HierarchyTest, SubtreeListingEndsOnAParentLoop) {
  const int64_t pkg = MakePackage();
  const int64_t top = MakeAccount("top", pkg).ID;
  const int64_t mid = MakeAccount("mid", pkg, top).ID;
  const int64_t low = MakeAccount("low", pkg, mid).ID;
  // Written straight into the file: the tree cannot make one.
  Exec(DB(), "UPDATE accounts SET parent_id = " + std::to_string(low) + " WHERE id = " + std::to_string(top));
  // The loop is top, mid, low and back to top. Starting at mid, the listing takes low, then top,
  // and drops mid at its second visit. The root therefore appears once here, although Descendants
  // would report it again inside a loop.
  auto got = Hierarchy().ListSubtreeAccounts(ctx_, mid);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<int64_t> ids;
  for (const types::Account& acc : *got) ids.push_back(acc.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{mid, low, top}));
}

TEST_F(HierarchyTest, PoolLimitsUpsert) {
  const int64_t reseller = MakeAccount("res", MakePackage(), std::nullopt, types::kRoleReseller).ID;
  auto none = Hierarchy().GetResellerLimits(ctx_, reseller);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, types::ResellerLimits{});

  const types::ResellerLimits first{
      .MaxUsers = 3, .MaxDiskQuotaBytes = 10, .MaxMemoryMaxBytes = 20, .MaxCPUQuotaPercent = 30};
  // Each field differs from the first set, so a column that the update forgot would keep its old
  // value and show. The -1 and 0 must come back as stored, not rewritten to a common form of "no
  // limit".
  const types::ResellerLimits second{
      .MaxUsers = -1, .MaxDiskQuotaBytes = 0, .MaxMemoryMaxBytes = 5, .MaxCPUQuotaPercent = 7};
  ASSERT_TRUE(Hierarchy().SetResellerLimits(ctx_, reseller, first));
  EXPECT_EQ(Hierarchy().GetResellerLimits(ctx_, reseller).value_or(types::ResellerLimits{}), first);
  ASSERT_TRUE(Hierarchy().SetResellerLimits(ctx_, reseller, second));
  EXPECT_EQ(Hierarchy().GetResellerLimits(ctx_, reseller).value_or(types::ResellerLimits{}), second);
  // The second call has to replace the row rather than add one.
  EXPECT_EQ(Count("reseller_limits"), 1);

  // No account has id 999, so the foreign key refuses the row, and the message names the step that
  // failed.
  auto unknown = Hierarchy().SetResellerLimits(ctx_, 999, first);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "store: set reseller limits: FOREIGN KEY constraint failed");
}

// The usage counts direct children in every state but 'deleting', suspended or not, and
// sums their packages; grandchildren are charged to their own parent.
TEST_F(HierarchyTest, UsageSumsDirectChildrenOutsideDeletion) {
  const int64_t reseller = MakeAccount("res", MakePackage(), std::nullopt, types::kRoleReseller).ID;
  const int64_t small = Package(1 * kGiB, 100 << 20, 25);
  const int64_t large = Package(4 * kGiB, 200 << 20, 50);
  Child(reseller, small, types::kAccountStateActive);
  const int64_t failed = Child(reseller, large, types::kAccountStateFailed);
  Child(reseller, large, types::kAccountStateProvisioning);
  Child(reseller, large, types::kAccountStateDeleting);
  // Suspension is set apart from the state, so this child is both failed and suspended and must
  // still count.
  ASSERT_TRUE(Accounts().SetAccountSuspended(ctx_, failed, true));
  Child(failed, large);  // a grandchild

  auto usage = Hierarchy().ResellerUsage(ctx_, reseller);
  ASSERT_TRUE(usage) << usage.error().Message();
  // Three children count: one small and two large. Disk is 1 + 4 + 4 = 9 GiB, memory 100 + 200 +
  // 200 = 500 MiB and cpu 25 + 50 + 50 = 125. The deleting child or the grandchild would each add
  // another 4 GiB.
  EXPECT_EQ(
      *usage,
      (types::ResellerUsage{
          .Users = 3, .DiskQuotaBytes = 9 * kGiB, .MemoryMaxBytes = 500 << 20, .CPUQuotaPercent = 125}));
  // The fallback holds one user, so a failed read cannot pass for the expected zeros of an unknown
  // reseller.
  EXPECT_EQ(Hierarchy().ResellerUsage(ctx_, 999).value_or(types::ResellerUsage{.Users = 1}),
            types::ResellerUsage{});
}

// The maxima are tested in the order users, disk, memory, cpu, and the first one passed is the one
// reported. Cases that break several at once pin this order, which decides the message a caller
// sees.
TEST_F(HierarchyTest, AllocationCheckOrderAndMessages) {
  struct ChildSpec {
    int64_t Disk, Memory, CPU;
    types::AccountState State = types::kAccountStateActive;
  };
  struct Case {
    std::string Name;
    // Absent and all zeros are kept apart because they are different stored states, a missing row
    // and a row of zeros, though both must admit anything.
    std::optional<types::ResellerLimits> Pool;  // absent: no pool row
    std::vector<ChildSpec> Children;
    int64_t Disk, Memory, CPU;  // of the new account's package
    std::string Want;           // empty: fits
  };
  const int64_t mem = 64 << 20;
  // A pool may be filled exactly: 6 + 4 GiB fits in 10 GiB, one byte more does not, and cpu 60 +
  // 41 = 101 passes 100. In the overflow case the child holds the 64-bit maximum less one and the
  // candidate asks for the maximum; a plain signed sum would overflow, so the check must still
  // refuse without relying on it.
  const std::vector<Case> cases = {
      {"no pool row admits anything", std::nullopt, {{kGiB, mem, 10}}, 1000 * kGiB, 1000 * kGiB, 10000, ""},
      {"zero pool admits anything",
       types::ResellerLimits{},
       {{kGiB, mem, 10}},
       1000 * kGiB,
       1000 * kGiB,
       10000,
       ""},
      {"user pool full",
       types::ResellerLimits{.MaxUsers = 3},
       {{kGiB, mem, 10, types::kAccountStateActive},
        {kGiB, mem, 10, types::kAccountStateFailed},
        {kGiB, mem, 10, types::kAccountStateProvisioning}},
       kGiB,
       mem,
       10,
       "store: reseller allocation exceeded: max_users 3 reached"},
      {"a deleting child frees its place",
       types::ResellerLimits{.MaxUsers = 3},
       {{kGiB, mem, 10, types::kAccountStateActive},
        {kGiB, mem, 10, types::kAccountStateFailed},
        {kGiB, mem, 10, types::kAccountStateDeleting}},
       kGiB,
       mem,
       10,
       ""},
      {"disk pool reached exactly",
       types::ResellerLimits{.MaxDiskQuotaBytes = 10 * kGiB},
       {{6 * kGiB, mem, 10}},
       4 * kGiB,
       mem,
       10,
       ""},
      {"disk pool passed by one byte",
       types::ResellerLimits{.MaxDiskQuotaBytes = 10 * kGiB},
       {{6 * kGiB, mem, 10}},
       4 * kGiB + 1,
       mem,
       10,
       "store: reseller allocation exceeded: disk pool 10737418240 exceeded"},
      {"memory pool",
       types::ResellerLimits{.MaxMemoryMaxBytes = 3 * mem},
       {{kGiB, 2 * mem, 10}},
       kGiB,
       mem + 1,
       10,
       "store: reseller allocation exceeded: memory pool 201326592 exceeded"},
      {"cpu pool",
       types::ResellerLimits{.MaxCPUQuotaPercent = 100},
       {{kGiB, mem, 60}},
       kGiB,
       mem,
       41,
       "store: reseller allocation exceeded: cpu pool 100 exceeded"},
      {"users are checked before memory",
       types::ResellerLimits{.MaxUsers = 1, .MaxMemoryMaxBytes = mem},
       {{kGiB, mem, 10}},
       kGiB,
       mem,
       10,
       "store: reseller allocation exceeded: max_users 1 reached"},
      {"disk before memory before cpu",
       types::ResellerLimits{.MaxDiskQuotaBytes = kGiB, .MaxMemoryMaxBytes = mem, .MaxCPUQuotaPercent = 10},
       {{kGiB, mem, 10}},
       kGiB,
       mem,
       10,
       "store: reseller allocation exceeded: disk pool 1073741824 exceeded"},
      {"negative maxima are no limit",
       types::ResellerLimits{
           .MaxUsers = -1, .MaxDiskQuotaBytes = -1, .MaxMemoryMaxBytes = -1, .MaxCPUQuotaPercent = -1},
       {{kGiB, mem, 10}},
       kGiB,
       mem,
       10,
       ""},
      {"sums do not overflow",
       types::ResellerLimits{.MaxDiskQuotaBytes = std::numeric_limits<int64_t>::max()},
       {{std::numeric_limits<int64_t>::max() - 1, mem, 10}},
       std::numeric_limits<int64_t>::max(),
       mem,
       10,
       "store: reseller allocation exceeded: disk pool 9223372036854775807 exceeded"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    // A fresh reseller for each case keeps the children and pool row of one case out of the sums
    // of the next.
    const int64_t reseller = MakeAccount("res" + std::to_string(i), MakePackage("rp" + std::to_string(i)),
                                         std::nullopt, types::kRoleReseller)
                                 .ID;
    if (c.Pool) {
      ASSERT_TRUE(Hierarchy().SetResellerLimits(ctx_, reseller, *c.Pool));
    }
    for (const auto& ch : c.Children) Child(reseller, Package(ch.Disk, ch.Memory, ch.CPU), ch.State);
    types::Limits limits;
    limits.DiskQuotaBytes = c.Disk;
    limits.MemoryMaxBytes = c.Memory;
    limits.CPUQuotaPercent = c.CPU;
    // The candidate exists only as limits: no package or account is made for it, since the check
    // needs just the numbers and writes nothing.
    auto r = Hierarchy().CheckAllocation(ctx_, reseller, limits);
    if (c.Want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    // The sentinel is tested apart from the text, since callers can branch on it while the message
    // carries the varying maximum.
    EXPECT_TRUE(r.error().Is(ErrAllocationExceeded));
    EXPECT_EQ(r.error().Message(), c.Want);
  }
}

TEST_F(HierarchyTest, CreateAccountInPoolChecksAndInsertsTogether) {
  const int64_t reseller = MakeAccount("res", MakePackage(), std::nullopt, types::kRoleReseller).ID;
  const int64_t pkg = Package(2 * kGiB);
  // With 2 GiB a head, accounts a and b use 4 of the 5 GiB, and c would bring the sum to 6.
  ASSERT_TRUE(Hierarchy().SetResellerLimits(ctx_, reseller, {.MaxDiskQuotaBytes = 5 * kGiB}));
  const auto create = [&](const std::string& name, int64_t package_id) {
    return Hierarchy().CreateAccountInPool(ctx_, reseller,
                                           {.Username = name,
                                            .Role = types::kRoleUser,
                                            .PackageID = package_id,
                                            .PasswordHash = "h",
                                            .ParentID = reseller});
  };
  auto a = create("a", pkg);
  ASSERT_TRUE(a) << a.error().Message();
  // Account b takes 20002 after this one, so the 20003 given to e at the end shows that none of
  // the three refusals in between used up a uid.
  EXPECT_EQ(a->UID, 20001U);
  EXPECT_EQ(Accounts().GetAccount(ctx_, a->ID).value_or(types::Account{}).ParentID, reseller);
  ASSERT_TRUE(create("b", pkg));

  auto full = create("c", pkg);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrAllocationExceeded));
  EXPECT_EQ(full.error().Message(), "store: reseller allocation exceeded: disk pool 5368709120 exceeded");
  EXPECT_TRUE(Accounts().GetAccountByUsername(ctx_, "c").error().Is(ErrNotFound));

  auto unknown = create("d", 999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ErrNotFound);
  // The smaller package matters: 4 + 1 GiB fills the pool exactly and passes the check, so the
  // refusal can only come from the name already taken.
  auto taken = create("a", Package(kGiB));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), ErrUsernameExists);
  // Refusals hand out no uid.
  EXPECT_EQ(MakeAccount("e", pkg).UID, 20003U);
}

// Two stores on one file stand for the panel and the administrator's tool. However the
// creations interleave, the pool's user limit is never passed.
TEST_F(HierarchyTest, ConcurrentCreationsNeverOverfillThePool) {
  // A second store on the same path has its own database object, so the limit must be kept by the
  // transaction in the file and not by a lock inside one store.
  auto second = Store::Open(ctx_, Path());
  ASSERT_TRUE(second) << second.error().Message();
  const int64_t pkg = MakePackage();
  const int64_t reseller = MakeAccount("res", pkg, std::nullopt, types::kRoleReseller).ID;
  constexpr int64_t kMaxUsers = 5;
  ASSERT_TRUE(Hierarchy().SetResellerLimits(ctx_, reseller, {.MaxUsers = kMaxUsers}));
  std::atomic<int> created = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The repository holds just a pointer to its database, so a copy per thread is cheap. Even
    // threads use the fixture's store and odd ones the second, which makes both compete for the
    // same pool.
    HierarchyRepo s((t % 2 == 0 ? store() : **second).DB());
    // The thread number and the repository are captured by value because both go out of scope when
    // the loop moves on. The lambda is mutable because the repository's methods are not const.
    threads.emplace_back([&, t, s]() mutable {
      for (int i = 0; i < 4; ++i) {
        // Thread and attempt number make each name unique, as in u3_1, so a full pool is the sole
        // refusal expected. Any other error fails the test.
        auto acc = s.CreateAccountInPool(base::Context(), reseller,
                                         {.Username = "u" + std::to_string(t) + "_" + std::to_string(i),
                                          .Role = types::kRoleUser,
                                          .PackageID = pkg,
                                          .PasswordHash = "h",
                                          .ParentID = reseller});
        if (acc) {
          ++created;
        } else if (acc.error().Is(ErrAllocationExceeded)) {
          ++refused;
        } else {
          ADD_FAILURE() << acc.error().Message();
        }
      }
    });
  }
  // The counters are final only after the joins, and destroying a thread that is still joinable
  // would terminate the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), kMaxUsers);
  // Eight threads make four attempts each, 32 in all: 5 succeed and 27 are refused.
  EXPECT_EQ(refused.load(), 32 - kMaxUsers);
  EXPECT_EQ(QueryText(DB(), "SELECT count(*) FROM accounts WHERE parent_id = " + std::to_string(reseller)),
            std::to_string(kMaxUsers));
}

TEST_F(HierarchyTest, PackageChangeCountsTheNewPackageInPlaceOfTheOld) {
  const int64_t reseller = MakeAccount("res", MakePackage(), std::nullopt, types::kRoleReseller).ID;
  const int64_t four = Package(4 * kGiB);
  const int64_t six = Package(6 * kGiB);
  const int64_t seven = Package(7 * kGiB);
  const int64_t a = Child(reseller, four);
  Child(reseller, four);
  // The user pool is full, which a package change does not touch.
  ASSERT_TRUE(Hierarchy().SetResellerLimits(ctx_, reseller, {.MaxUsers = 2, .MaxDiskQuotaBytes = 10 * kGiB}));
  const auto package_of = [&](int64_t id) {
    return Accounts().GetAccount(ctx_, id).value_or(types::Account{}).PackageID;
  };

  // The two children use 4 + 4 GiB. Replacing one share gives 8 - 4 + 6 = 10, which fills the pool
  // exactly; adding the new package on top of the old would give 14 and be refused.
  ASSERT_TRUE(Hierarchy().ChangeAccountPackage(ctx_, a, six, reseller));
  EXPECT_EQ(package_of(a), six);
  // Here the sum is 10 - 6 + 7 = 11 GiB, past the pool, and the account must keep its former
  // package.
  auto over = Hierarchy().ChangeAccountPackage(ctx_, a, seven, reseller);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrAllocationExceeded));
  EXPECT_EQ(over.error().Message(), "store: reseller allocation exceeded: disk pool 10737418240 exceeded");
  EXPECT_EQ(package_of(a), six);
  // Without a pool to honour (an administrator's change) any package goes.
  ASSERT_TRUE(Hierarchy().ChangeAccountPackage(ctx_, a, seven, std::nullopt));
  EXPECT_EQ(package_of(a), seven);

  EXPECT_EQ(Hierarchy().ChangeAccountPackage(ctx_, 999, four, std::nullopt).error(), ErrNotFound);
  // The pool already stands at 11 of 10 GiB after the unchecked change, yet an unknown package
  // must be answered as not found, not as an exceeded allocation.
  EXPECT_EQ(Hierarchy().ChangeAccountPackage(ctx_, a, 999, reseller).error(), ErrNotFound);
}

TEST_F(HierarchyTest, StartingAnImpersonationEndsThePriorOne) {
  const int64_t pkg = MakePackage();
  const int64_t op = MakeAccount("op", pkg, std::nullopt, types::kRoleAdmin).ID;
  const int64_t t1 = MakeAccount("t1", pkg).ID;
  const int64_t t2 = MakeAccount("t2", pkg).ID;
  const std::string sess = NewSession(op);

  auto none = Hierarchy().ActiveImpersonation(ctx_, sess);
  // The result has two layers: the outer tells whether the read worked, the inner whether an
  // impersonation is active.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, std::nullopt);

  auto first = Hierarchy().StartImpersonation(ctx_, sess, op, t1, "ticket 1");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Hierarchy().StartImpersonation(ctx_, sess, op, t2, "ticket 2");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(QueryText(DB(), "SELECT count(*) FROM impersonations WHERE ended_at IS NULL"), "1");
  // The stored texts are compared, so the first row's end and the second row's start must be the
  // very same instant, leaving neither a gap nor an overlap in the history.
  EXPECT_EQ(QueryText(DB(), "SELECT ended_at FROM impersonations WHERE id = " + std::to_string(*first)),
            QueryText(DB(), "SELECT started_at FROM impersonations WHERE id = " + std::to_string(*second)));

  auto active = Hierarchy().ActiveImpersonation(ctx_, sess);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->ID, *second);
  EXPECT_EQ((*active)->TargetID, t2);
  EXPECT_EQ((*active)->Reason, "ticket 2");
  EXPECT_EQ((*active)->EndedAt, std::nullopt);

  // A failed start stores nothing and leaves the running impersonation alone.
  auto bad = Hierarchy().StartImpersonation(ctx_, sess, op, 999, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "store: insert impersonation: FOREIGN KEY constraint failed");
  // The outer fallback covers a failed read and the inner one an absent impersonation. Both end in
  // id 0, which cannot equal the second row's id, so a lost impersonation fails here.
  EXPECT_EQ(Hierarchy().ActiveImpersonation(ctx_, sess).value_or(std::nullopt).value_or(Impersonation{}).ID,
            *second);

  ASSERT_TRUE(Hierarchy().EndImpersonation(ctx_, sess));
  // The fallback is a present impersonation, so a failed read differs from the expected absence
  // instead of looking like it.
  EXPECT_EQ(Hierarchy().ActiveImpersonation(ctx_, sess).value_or(Impersonation{}), std::nullopt);
  ASSERT_TRUE(Hierarchy().EndImpersonation(ctx_, sess));  // nothing active: no error
  ASSERT_TRUE(Hierarchy().EndImpersonation(ctx_, "no such session"));

  // Ending the session ends its history.
  ASSERT_TRUE(Sessions().DeleteSession(ctx_, sess));
  EXPECT_EQ(Count("impersonations"), 0);
}

TEST_F(HierarchyTest, ImpersonationHistoryFiltersAndJSON) {
  const int64_t pkg = MakePackage();
  const int64_t admin = MakeAccount("admin", pkg, std::nullopt, types::kRoleAdmin).ID;
  const int64_t reseller = MakeAccount("res", pkg, std::nullopt, types::kRoleReseller).ID;
  const int64_t t1 = MakeAccount("t1", pkg).ID;
  const int64_t t2 = MakeAccount("t2", pkg).ID;
  const std::string s1 = NewSession(admin);
  const std::string s2 = NewSession(reseller);
  std::vector<int64_t> ids;
  // The four starts alternate between two sessions. The third start ends the first and the fourth
  // ends the second, so the history holds both ended and active rows.
  for (const auto& [sess, op, target] : {std::tuple{s1, admin, t1}, std::tuple{s2, reseller, t1},
                                         std::tuple{s1, admin, t2}, std::tuple{s2, reseller, t2}}) {
    ids.push_back(Hierarchy().StartImpersonation(ctx_, sess, op, target, "r").value_or(0));
  }
  const auto list = [&](std::optional<int64_t> op, std::optional<int64_t> target, int64_t limit) {
    std::vector<int64_t> out;
    auto l = Hierarchy().ListImpersonations(ctx_, op, target, limit);
    EXPECT_TRUE(l) << l.error().Message();
    for (const auto& imp : l.value_or(std::vector<Impersonation>{})) out.push_back(imp.ID);
    return out;
  };
  using V = std::vector<int64_t>;
  EXPECT_EQ(list(std::nullopt, std::nullopt, 0), (V{ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(list(std::nullopt, std::nullopt, 2), (V{ids[3], ids[2]}));
  EXPECT_EQ(list(reseller, std::nullopt, 100), (V{ids[3], ids[1]}));
  EXPECT_EQ(list(std::nullopt, t1, -5), (V{ids[1], ids[0]}));
  EXPECT_EQ(list(admin, t2, 100), (V{ids[2]}));
  // Account t1 was only ever a target, so filtering on it as operator must find nothing; mixed-up
  // filters would show here.
  EXPECT_EQ(list(t1, std::nullopt, 100), V{});

  // Fixed times make the JSON predictable. This row has a fraction of a second and no end, the
  // next has whole seconds and an end, which covers both forms of each field. Though it starts
  // half a second later, this row is still expected second.
  Exec(DB(), "UPDATE impersonations SET started_at = '2024-05-01T10:20:30.5Z', ended_at = NULL WHERE id = " +
                 std::to_string(ids[0]));
  Exec(DB(),
       "UPDATE impersonations SET started_at = '2024-05-01T10:20:30Z', ended_at = '2024-05-01T11:00:00Z' "
       "WHERE id = " +
           std::to_string(ids[1]));
  auto all = Hierarchy().ListImpersonations(ctx_, std::nullopt, t1, 0);
  ASSERT_TRUE(all) << all.error().Message();
  auto json = base::json::Marshal(*all);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(*json, base::Format(R"([{"ID":%d,"OperatorID":%d,"TargetID":%d,"Reason":"r",)"
                                R"("StartedAt":"2024-05-01T10:20:30Z","EndedAt":"2024-05-01T11:00:00Z"},)"
                                R"({"ID":%d,"OperatorID":%d,"TargetID":%d,"Reason":"r",)"
                                R"("StartedAt":"2024-05-01T10:20:30.5Z","EndedAt":null}])",
                                ids[1], reseller, t1, ids[0], admin, t1));

  // An empty end reads as still running; an unreadable time ends the listing.
  Exec(DB(), "UPDATE impersonations SET ended_at = '' WHERE id = " + std::to_string(ids[1]));
  EXPECT_EQ(Hierarchy()
                .ListImpersonations(ctx_, reseller, t1, 0)
                .value_or(std::vector<Impersonation>{{}})
                .at(0)
                .EndedAt,
            std::nullopt);
  Exec(DB(), "UPDATE impersonations SET ended_at = 'later' WHERE id = " + std::to_string(ids[1]));
  // One unreadable row among four fails the whole listing; it is neither skipped nor returned with
  // a made-up time.
  auto broken = Hierarchy().ListImpersonations(ctx_, std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "store: parse time \"later\"");
}

TEST_F(HierarchyTest, AuditPagesAndFilters) {
  const int64_t actor = MakeAccount("admin", MakePackage(), std::nullopt, types::kRoleAdmin).ID;
  // 600 entries: every third by the actor, actions alternating, targets by the tens.
  Exec(DB(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO audit_log (ts, actor_account_id, actor_ip, action, target, result, detail) "
       "SELECT '2024-05-01T10:00:00Z', CASE WHEN i % 3 = 0 THEN " +
           std::to_string(actor) +
           " END, '192.0.2.1', CASE WHEN i % 2 = 0 THEN 'domain.create' ELSE 'account.create' END, "
           "'t:' || (i / 10), 'ok', '' FROM n");
  const auto page = [&](std::optional<int64_t> who, std::string_view action, std::string_view target,
                        int64_t limit, int64_t offset) {
    auto l = Hierarchy().ListAudit(ctx_, who, action, target, limit, offset);
    EXPECT_TRUE(l) << l.error().Message();
    return l.value_or(std::vector<AuditEntry>{});
  };
  // Limits 0, 501 and -3 fall back to 100, while 500 is still honoured. Ids run from 1 to 600 and
  // the newest comes first, so offset 100 starts at 500, and offset 590 leaves just the last ten,
  // starting at 10.
  const struct {
    int64_t Limit, Offset;
    size_t Size;
    int64_t FirstID;
  } pages[] = {
      {0, 0, 100, 600}, {501, 0, 100, 600},   {-3, 0, 100, 600}, {500, 0, 500, 600},
      {1, 0, 1, 600},   {100, 100, 100, 500}, {10, -7, 10, 600}, {100, 590, 10, 10},
  };
  for (const auto& p : pages) {
    const auto got = page(std::nullopt, "", "", p.Limit, p.Offset);
    // The size is asserted first because front() on an empty page would be undefined.
    ASSERT_EQ(got.size(), p.Size) << p.Limit << "/" << p.Offset;
    EXPECT_EQ(got.front().ID, p.FirstID) << p.Limit << "/" << p.Offset;
    EXPECT_TRUE(
        std::is_sorted(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.ID > y.ID; }));
  }
  // Every third of 600 entries is the actor's, which gives 200. Half of those have an even number
  // and so the domain action, which gives 100.
  EXPECT_EQ(page(actor, "", "", 500, 0).size(), 200U);
  EXPECT_EQ(page(actor, "domain.create", "", 500, 0).size(), 100U);
  // Integer division puts entries 30 to 39 under t:3, and of these only 30 and 36 are divisible by
  // both 2 and 3. The target must match whole: a prefix match would also bring in t:30, with
  // entries 300 and 306.
  const auto both = page(actor, "domain.create", "t:3", 500, 0);
  ASSERT_EQ(both.size(), 2U);
  EXPECT_EQ(both[0].ID, 36);
  EXPECT_EQ(both[1].ID, 30);
  EXPECT_TRUE(page(std::nullopt, "nothing.matches", "", 10, 0).empty());

  // Target t:0 holds entries 1 to 9, so skipping the newest leaves 8. It is even, hence the domain
  // action, and not divisible by 3, hence an actor of null in the JSON.
  auto json = base::json::Marshal(page(std::nullopt, "", "t:0", 1, 1));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"([{"ID":8,"TS":"2024-05-01T10:00:00Z","ActorAccountID":null,"ActorIP":"192.0.2.1",)"
                   R"("Action":"domain.create","Target":"t:0","Result":"ok","Detail":""}])");
}

}  // namespace
}  // namespace vestrion::store
