// The collision policy against a real store: every policy on a free and a taken name, the
// rename search, and an overwrite that must reach only accounts the importer manages.
#include "panel/internal/services/importflow/collision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::importflow {
namespace {

// Runs the policy against real repositories, with the snapshot and the delete replaced by
// recorders so that a test can see which account ids they were given.
class CollisionTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base class has to go first: it opens the store that DB() returns. The repositories are
    // optionals because they cannot be built before that.
    StoreTest::SetUp();
    accounts_.emplace(DB());
    hierarchy_.emplace(DB());
    package_ = MakePackage();
  }

  // Parent places the account below a reseller, which is what the hierarchy check looks at;
  // without one it stands alone.
  int64_t Make(const std::string& name, std::optional<int64_t> parent = std::nullopt,
               const types::Role& role = types::kRoleUser) {
    return MakeAccount(name, package_, parent, role).ID;
  }

  // Every lookup error counts as absent, not only a missing row.
  bool Exists(const std::string& name) {
    return static_cast<bool>(accounts_->GetAccountByUsername(ctx_, name));
  }

  // Deps whose snapshot and delete record what they were asked; delete removes the row.
  CollisionDeps Deps() {
    // The callbacks capture the fixture and append to its vectors, so the records add up over
    // several calls until a test clears them.
    return CollisionDeps{
        .Accounts = &*accounts_,
        .Hierarchy = &*hierarchy_,
        .Snapshot = [this](const base::Context&, int64_t id) -> base::Result<std::string> {
          snapshots_.push_back(id);
          return std::string("/stage/pre-overwrite/snap.vra");
        },
        .Delete = [this](const base::Context& ctx, const types::Account& acc) -> base::Result<void> {
          deleted_.push_back(acc.ID);
          return accounts_->DeleteAccount(ctx, acc.ID);
        }};
  }

  std::optional<store::AccountRepo> accounts_;  // over the store SetUp opens
  std::optional<store::HierarchyRepo> hierarchy_;
  int64_t package_ = 0;
  std::vector<int64_t> snapshots_;
  std::vector<int64_t> deleted_;
  // The id does not matter for an administrator, since the role alone settles what it may replace.
  const CollisionOwner admin_{.ID = 1, .Role = types::kRoleAdmin};
};

TEST_F(CollisionTest, PoliciesOnAFreeAndATakenName) {
  Make("alice");
  struct Case {
    std::string Name, Policy, WantName, WantOutcome, WantErr;
  };
  // Policies are compared exactly, so a capital letter or a leading space makes them unknown. No
  // case changes the store, since a rename only proposes a name, so their order is free.
  const std::vector<Case> cases = {
      {"bob", "bogus", "bob", "proceed", ""},  // a free name is not checked against the policy
      {"bob", "overwrite", "bob", "proceed", ""},
      {"alice", "", "alice", "skipped", ""},
      {"alice", "skip", "alice", "skipped", ""},
      {"alice", "fail", "alice", "failed", "username \"alice\" already exists; collision policy=fail"},
      {"alice", "Skip", "", "", "unknown collision policy \"Skip\""},
      {"alice", " skip", "", "", "unknown collision policy \" skip\""},
      {"alice", "rename", "alice2", "proceed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name + "/" + c.Policy);
    const Collision got = ResolveCollision(ctx_, Deps(), c.Name, c.Policy, admin_);
    EXPECT_EQ(got.Username, c.WantName);
    EXPECT_EQ(got.Outcome, c.WantOutcome);
    EXPECT_EQ(got.Err ? got.Err.Message() : "", c.WantErr);
  }
  EXPECT_TRUE(Exists("alice"));
  EXPECT_TRUE(deleted_.empty());
}

TEST_F(CollisionTest, RenameTakesTheFirstFreeNumberAndStopsAtAnInvalidOne) {
  Make("alice");
  Make("alice2");
  // Suffix 2 is taken, so the search moves on to 3.
  EXPECT_EQ(ResolveCollision(ctx_, Deps(), "alice", "rename", admin_).Username, "alice3");

  const std::string stem = "abcdefghijklmno";  // 15 characters: "...10" would be 17
  Make(stem);
  // Takes all the one-digit suffixes, which still give valid names of 16 characters, so the search
  // has to reach 10.
  for (int n = 2; n <= 9; ++n) Make(stem + std::to_string(n));
  const Collision got = ResolveCollision(ctx_, Deps(), stem, "rename", admin_);
  // An empty outcome, not "failed": the search broke off without a decision.
  EXPECT_EQ(got.Outcome, "");
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err.Message().starts_with("rename: candidate \"abcdefghijklmno10\" invalid: "))
      << got.Err.Message();
}

TEST_F(CollisionTest, RenameGivesUpAfterFiftyTakenNames) {
  Make("bob");
  // Exactly the 50 names the search tries. Even "bob51" is short enough to be valid, so the limit
  // on attempts ends the search and not the name check.
  for (int n = 2; n <= 51; ++n) Make("bob" + std::to_string(n));
  const Collision got = ResolveCollision(ctx_, Deps(), "bob", "rename", admin_);
  EXPECT_EQ(got.Outcome, "");
  EXPECT_EQ(got.Err.Message(), "rename: no free name after 50 attempts starting at bob");
}

TEST_F(CollisionTest, OverwriteSnapshotsThenDeletesThroughTheDeleter) {
  const int64_t id = Make("alice");
  const Collision got = ResolveCollision(ctx_, Deps(), "alice", "overwrite", admin_);
  EXPECT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Outcome, "overwrote");
  EXPECT_EQ(got.Username, "alice");
  EXPECT_EQ(got.SnapshotPath, "/stage/pre-overwrite/snap.vra");
  // A single entry in each list shows that both callbacks were called once, with the id of the
  // account that held the name.
  EXPECT_EQ(snapshots_, std::vector<int64_t>{id});
  EXPECT_EQ(deleted_, std::vector<int64_t>{id});
  EXPECT_FALSE(Exists("alice"));
}

// An overwrite never takes the name from an account the importer does not manage: it acts as
// "fail" and leaves the account, its snapshot and its host side alone.
TEST_F(CollisionTest, OverwriteReachesOnlyManagedHostingAccounts) {
  // Two resellers with one customer each, so that "custa" lies within the reach of "resa" and
  // "custb" outside it.
  const int64_t r1 = Make("resa", std::nullopt, types::kRoleReseller);
  const int64_t r2 = Make("resb", std::nullopt, types::kRoleReseller);
  Make("custa", r1);
  Make("custb", r2);
  Make("boss", std::nullopt, types::kRoleAdmin);
  const CollisionOwner reseller{.ID = r1, .Role = types::kRoleReseller};
  // Has the id of "resa", which does stand above "custa", but a plain user's role, so the refusal
  // can only come from the role.
  const CollisionOwner user{.ID = r1, .Role = types::kRoleUser};
  struct Case {
    std::string Name;
    CollisionOwner Owner;
    std::string WantOutcome;
  };
  // The two overwrites that succeed come last, because they delete customers the refused cases
  // need to find.
  const std::vector<Case> cases = {
      {"custb", reseller, "failed"},  // another reseller's customer
      {"resb", admin_, "failed"},     // a reseller, even for an administrator
      {"boss", admin_, "failed"},     // an administrator
      {"resa", reseller, "failed"},   // the importer itself
      {"custa", user, "failed"},      // a role that manages no one
      {"custa", reseller, "overwrote"}, {"custb", admin_, "overwrote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name + " by " + std::string(c.Owner.Role.str()));
    // The records would otherwise carry over, and a refused case has to show that neither callback
    // ran.
    deleted_.clear();
    snapshots_.clear();
    const Collision got = ResolveCollision(ctx_, Deps(), c.Name, "overwrite", c.Owner);
    EXPECT_EQ(got.Outcome, c.WantOutcome) << (got.Err ? got.Err.Message() : "");
    if (c.WantOutcome == "failed") {
      EXPECT_EQ(got.Err.Message(),
                "username \"" + c.Name +
                    "\" already exists; overwrite refused: not an account this import may replace");
      EXPECT_TRUE(snapshots_.empty());
      EXPECT_TRUE(deleted_.empty());
      EXPECT_TRUE(Exists(c.Name));
    } else {
      EXPECT_FALSE(Exists(c.Name));
    }
  }
}

TEST_F(CollisionTest, OverwriteFailuresKeepTheAccount) {
  // One account serves every case, since none of them may remove it.
  Make("alice");
  // Takes any arguments, so the same failure can stand in for the snapshot and the delete.
  const auto fails = [](auto...) -> base::Error { return base::Errorf("disk full"); };
  struct Case {
    std::string Label;
    CollisionDeps Deps;
    std::string WantErr;
    std::string WantSnapshot;
    bool WantDeleted = false;
  };
  // Each variant starts from working callbacks and changes one, so the failure can be traced to
  // that step.
  CollisionDeps no_snapshotter = Deps();
  no_snapshotter.Snapshot = nullptr;
  CollisionDeps no_deleter = Deps();
  no_deleter.Delete = nullptr;
  CollisionDeps snapshot_fails = Deps();
  snapshot_fails.Snapshot = [&](const base::Context&, int64_t) -> base::Result<std::string> {
    return fails();
  };
  CollisionDeps delete_fails = Deps();
  delete_fails.Delete = [&](const base::Context&, const types::Account&) -> base::Result<void> {
    return fails();
  };
  CollisionDeps delete_leaves_row = Deps();
  // Reports success without touching the row, which only the lookup after the delete can notice.
  delete_leaves_row.Delete = [](const base::Context&, const types::Account&) -> base::Result<void> {
    return {};
  };
  const std::vector<Case> cases = {
      {"no snapshotter", no_snapshotter,
       "overwrite policy refused: no snapshotter configured (would have destroyed without backup)", ""},
      {"no deleter", no_deleter,
       "overwrite policy refused: no snapshotter configured (would have destroyed without backup)", ""},
      {"snapshot fails", snapshot_fails, "pre-overwrite snapshot of alice: disk full", ""},
      {"delete fails", delete_fails, "delete colliding account alice: disk full",
       "/stage/pre-overwrite/snap.vra"},
      {"delete leaves the row", delete_leaves_row,
       "delete colliding account alice: the account is still there", "/stage/pre-overwrite/snap.vra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    const Collision got = ResolveCollision(ctx_, c.Deps, "alice", "overwrite", admin_);
    EXPECT_EQ(got.Outcome, "failed");
    EXPECT_EQ(got.Err ? got.Err.Message() : "", c.WantErr);
    // Empty when the run stopped before or at the snapshot; once one was taken, its path is
    // returned even though the overwrite failed.
    EXPECT_EQ(got.SnapshotPath, c.WantSnapshot);
    EXPECT_TRUE(Exists("alice"));
  }
}

TEST_F(CollisionTest, NoStoreReachesNoDecision) {
  // Default dependencies have a null account repository, which is reported before the name or the
  // policy is looked at.
  const Collision got = ResolveCollision(ctx_, CollisionDeps{}, "alice", "skip", admin_);
  EXPECT_EQ(got.Outcome, "");
  EXPECT_EQ(got.Err.Message(), "collisions: nil store");
}

}  // namespace
}  // namespace vestrion::importflow
