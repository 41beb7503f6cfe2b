/*
 * Tests creation, state changes, progress, listing, settling and resuming of migration runs
 * against a store with its constraints in force. The fixture prepares the package, accounts and
 * source servers that runs refer to, and the tests then work mostly on the DirectAdmin family,
 * with one pass over WHM to show that it behaves alike. Checks go through the repository where it
 * exposes the value and through raw SQL where exact stored text matters. Later tests also use the
 * connection-level functions, which have to run inside a transaction opened by InTx.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/foreign.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

// Fixture whose helpers fill in valid references, so each test spells out only the values it is
// about.
class ForeignMigrationsTest : public testing::StoreTest {
 protected:
  // Order matters: the base class sets up first, the package must exist before the accounts that
  // use it, and the servers before any run that points at them.
  void SetUp() override {
    StoreTest::SetUp();
    package_ = MakePackage();
    admin_ = MakeAccount("admin", package_, std::nullopt, types::kRoleAdmin).ID;
    reseller_ = MakeAccount("res", package_, std::nullopt, types::kRoleReseller).ID;
    auto whm = Foreign().CreateWHMServer(ctx_, {.Label = "whm", .Hostname = "whm.test"});
    auto da = Foreign().CreateDAServer(ctx_, {.Label = "da", .Hostname = "da.test"});
    // A fatal failure here makes the framework skip the test body, so no test runs with zero ids.
    ASSERT_TRUE(whm && da);
    whm_ = *whm;
    da_ = *da;
  }

  // User names are distinct, as the unique pair of run and source user demands. Sizes and
  // passwords follow the index, which lets a test recognise an item: item 7 has size 7 and
  // password bytes 7, 0, 255. The zero byte would cut the value short if it were handled as text.
  // Beyond 255 the first byte wraps, so item 300 starts with 44.
  std::vector<MigrationItemInsert> Items(int n) const {
    std::vector<MigrationItemInsert> items;
    for (int i = 0; i < n; ++i) {
      const std::string user = "user" + std::to_string(i);
      items.push_back({.SourceUser = user,
                       .SourceDomain = user + ".test",
                       .SourceSizeBytes = i,
                       .TargetUsername = user,
                       .TargetPasswordEnc = {static_cast<uint8_t>(i), 0, 0xff},
                       .TargetPackageID = package_});
    }
    return items;
  }

  // With the defaults the run has no owner, no policy and a concurrency of 0, so it also exercises
  // the fallbacks in CreateRun.
  base::Result<CreatedMigration> CreateDA(std::vector<MigrationItemInsert> items, int64_t concurrency = 0,
                                          std::optional<int64_t> owner = std::nullopt) {
    return Foreign().CreateDAMigration(ctx_, {.ServerID = da_,
                                              .Concurrency = concurrency,
                                              .InitiatedBy = admin_,
                                              .OwnerAccountID = owner,
                                              .Items = std::move(items)});
  }

  // Runs and items are summed so that a single zero proves neither table kept a row.
  int64_t RunRows() { return Count("da_migrations") + Count("da_migration_items"); }

  int64_t package_ = 0;
  int64_t admin_ = 0;
  int64_t reseller_ = 0;
  int64_t whm_ = 0;
  int64_t da_ = 0;
};

// Uses 1000 items, the largest accepted run, so this is also the upper boundary case for the size
// check.
TEST_F(ForeignMigrationsTest, CreationStoresEveryItemInOrder) {
  auto run = CreateDA(Items(1000));
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->ItemIDs.size(), 1000U);
  EXPECT_TRUE(std::is_sorted(run->ItemIDs.begin(), run->ItemIDs.end()));
  auto got = Foreign().GetDAMigration(ctx_, run->ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, types::kMigrationStateQueued);
  // No policy was given, so this is the default being stored.
  EXPECT_EQ(got->CollisionPolicy, types::kCollisionPolicySkip);
  EXPECT_EQ(got->TotalItems, 1000);
  EXPECT_EQ(got->DefaultPackageID, std::nullopt);
  EXPECT_EQ(got->OwnerAccountID, std::nullopt);
  // Both times come from one clock reading during creation, which is why exact equality can be
  // expected here and for the item below.
  EXPECT_EQ(got->CreatedAt, got->UpdatedAt);

  // Position 7 in the returned ids must lead to the eighth input item, which ties the id order to
  // the input order.
  auto item = Foreign().GetDAMigrationItem(ctx_, run->ItemIDs[7]);
  ASSERT_TRUE(item) << item.error().Message();
  EXPECT_EQ(item->Item.SourceUser, "user7");
  EXPECT_EQ(item->Item.MigrationID, run->ID);
  EXPECT_EQ(item->Item.State, types::kMigrationItemStateQueued);
  EXPECT_EQ(item->TargetPasswordEnc, (std::vector<uint8_t>{7, 0, 0xff}));
  EXPECT_EQ(item->Item.CreatedAt, got->CreatedAt);
  EXPECT_TRUE(item->Item.StartedAt.IsZero());
  EXPECT_EQ(item->Item.AccountID, std::nullopt);
  // The fallback of -1 turns a failed query into a plain mismatch, as no real count is negative.
  EXPECT_EQ(Foreign().CountQueuedDAItems(ctx_, run->ID).value_or(-1), 1000);
  EXPECT_TRUE(Foreign().GetDAMigrationItem(ctx_, 999999).error().Is(ErrNotFound));
  EXPECT_TRUE(Foreign().GetDAMigration(ctx_, 99).error().Is(ErrNotFound));
}

// Each case fails at a different depth: before the database is touched, on the run insert, or on a
// later item when rows have already been written.
TEST_F(ForeignMigrationsTest, RefusedCreationsLeaveNothingBehind) {
  auto dup_items = Items(3);
  // The third item now repeats the first, so the run and two items are already inserted when the
  // unique constraint fires.
  dup_items[2].SourceUser = "user0";
  auto bad_package = Items(2);
  // Only the second item is wrong, so the error must name user1 and the valid first item must
  // vanish too.
  bad_package[1].TargetPackageID = 999;
  struct Case {
    const char* Name;
    base::Result<CreatedMigration> Result;
    std::string Want;
  };
  // The creations run while this array is being built, so all five attempts are over before the
  // first check below.
  const Case cases[] = {
      {"empty", CreateDA({}), "store: empty migration"},
      {"too many", CreateDA(Items(1001)), "store: too many items (1001 > 1000)"},
      {"duplicate source user", CreateDA(dup_items),
       "store: insert migration item user0: UNIQUE constraint failed: da_migration_items.migration_id, "
       "da_migration_items.source_user"},
      {"unknown package", CreateDA(bad_package),
       "store: insert migration item user1: FOREIGN KEY constraint failed"},
      {"unknown owner", CreateDA(Items(1), 0, 999), "store: insert migration: FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.Result) << c.Name;
    EXPECT_EQ(c.Result.error().Message(), c.Want) << c.Name;
  }
  // Checked after all cases together: a partial run left by any one of them would show up here.
  EXPECT_EQ(RunRows(), 0);
}

TEST_F(ForeignMigrationsTest, ConcurrencyIsKeptWithinBounds) {
  struct Case {
    int64_t Given, Want;
  };
  // Covers both sides of each limit: zero and negative values take the default 2, 1 and 16 pass
  // unchanged, and 50 is cut to 16.
  for (const Case c : {Case{0, 2}, Case{-3, 2}, Case{1, 1}, Case{5, 5}, Case{16, 16}, Case{50, 16}}) {
    auto run = CreateDA(Items(1), c.Given);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(Foreign().GetDAMigration(ctx_, run->ID)->Concurrency, c.Want) << c.Given;
  }
}

// Follows one item through its states and reads the stamps as raw text, because the parsed fields
// would show an unparsable value and a missing one alike as zero.
TEST_F(ForeignMigrationsTest, ItemStatesStampStartAndEnd) {
  auto run = CreateDA(Items(1));
  ASSERT_TRUE(run) << run.error().Message();
  const int64_t item = run->ItemIDs[0];
  // Begins at FROM so that each check can put its own column expression in front.
  const std::string where = " FROM da_migration_items WHERE id = " + std::to_string(item);
  ASSERT_TRUE(Foreign().SetDAItemState(ctx_, item, types::kMigrationItemStateFetching, "fetching backup"));
  EXPECT_FALSE(QueryText(DB(), "SELECT started_at" + where).empty());
  EXPECT_EQ(QueryText(DB(), "SELECT finished_at" + where), "");
  // Entering "fetching" again moves the start; other states keep both stamps.
  Exec(DB(), "UPDATE da_migration_items SET started_at = '2024-01-01T00:00:00Z'");
  ASSERT_TRUE(Foreign().SetDAItemState(ctx_, item, types::kMigrationItemStateFetching, "retry"));
  // The start was set to a fixed old time first, so the comparison does not depend on two clock
  // readings differing.
  EXPECT_NE(QueryText(DB(), "SELECT started_at" + where), "2024-01-01T00:00:00Z");
  for (const types::MigrationItemState& state :
       {types::kMigrationItemStateDone, types::kMigrationItemStateFailed,
        types::kMigrationItemStateSkipped}) {
    // Clearing the stamp in each round makes every end state prove that it sets the time itself,
    // instead of passing on the value left by the one before.
    Exec(DB(), "UPDATE da_migration_items SET finished_at = ''");
    ASSERT_TRUE(Foreign().SetDAItemState(ctx_, item, state, ""));
    EXPECT_FALSE(QueryText(DB(), "SELECT finished_at" + where).empty()) << state.str();
  }
  // Short markers instead of times make any overwrite visible. Neither "queued" nor "converting"
  // may touch them.
  Exec(DB(), "UPDATE da_migration_items SET started_at = 's', finished_at = 'f'");
  ASSERT_TRUE(Foreign().SetDAItemState(ctx_, item, types::kMigrationItemStateQueued, ""));
  ASSERT_TRUE(Foreign().SetDAItemState(ctx_, item, types::kMigrationItemStateConverting, "converting"));
  // Reads as start and end joined to "sf", then the state, then the log. The log is the one from
  // the last call, since each change replaces it.
  EXPECT_EQ(QueryText(DB(), "SELECT started_at || finished_at || '|' || state || '|' || log" + where),
            "sf|converting|converting");
  // Stored times that do not parse read as zero, without failing the read.
  auto row = Foreign().GetDAMigrationItem(ctx_, item);
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_TRUE(row->Item.StartedAt.IsZero());

  // A state change on a missing item is an error, in contrast to the account and byte updates
  // tested below.
  EXPECT_EQ(Foreign().SetDAItemState(ctx_, 99, types::kMigrationItemStateDone, "").error(), ErrNotFound);
  // The state type accepts any text, so the constraint in the table is what stops an unknown
  // state.
  auto bad = Foreign().SetDAItemState(ctx_, item, types::MigrationItemState("lost"), "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("store: set item state: CHECK constraint failed"));
}

TEST_F(ForeignMigrationsTest, ItemProgressAndRunCounters) {
  auto run = CreateDA(Items(2));
  ASSERT_TRUE(run) << run.error().Message();
  const int64_t account = MakeAccount("user0", package_).ID;
  ASSERT_TRUE(Foreign().SetDAItemAccountID(ctx_, run->ItemIDs[0], account));
  // One gibibyte, 1073741824, still fits the int literal and is far above any small counter value.
  ASSERT_TRUE(Foreign().SetDAItemBytesFetched(ctx_, run->ItemIDs[0], 1 << 30));
  ASSERT_TRUE(Foreign().SetDAItemAccountID(ctx_, 99, account));  // missing item: no error
  ASSERT_TRUE(Foreign().SetDAItemBytesFetched(ctx_, 99, 1));
  // Moving the first item out of "queued" is what brings the queued count below from 2 to 1;
  // linking an account and recording bytes do not change the state.
  ASSERT_TRUE(Foreign().SetDAItemState(ctx_, run->ItemIDs[0], types::kMigrationItemStateRestoring, ""));
  auto items = Foreign().ListDAMigrationItems(ctx_, run->ID);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2U);
  EXPECT_EQ(items->front().Item.AccountID, account);
  EXPECT_EQ(items->front().Item.BytesFetched, 1 << 30);
  EXPECT_EQ(Foreign().CountQueuedDAItems(ctx_, run->ID).value_or(-1), 1);

  // The counters add up over the calls: done is 1 + 0 + 0 = 1 and failed is 0 + 2 - 1 = 1. The
  // call for run 99 must not reach this run.
  ASSERT_TRUE(Foreign().IncrementDAMigrationCounters(ctx_, run->ID, 1, 0));
  ASSERT_TRUE(Foreign().IncrementDAMigrationCounters(ctx_, run->ID, 0, 2));
  ASSERT_TRUE(Foreign().IncrementDAMigrationCounters(ctx_, run->ID, 0, -1));  // a retried item
  ASSERT_TRUE(Foreign().IncrementDAMigrationCounters(ctx_, 99, 1, 1));        // missing run: no error
  auto got = Foreign().GetDAMigration(ctx_, run->ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->DoneItems, 1);
  EXPECT_EQ(got->FailedItems, 1);

  // The account an item created may go; the item stays without it.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, account));
  // The link is cleared by the deletion itself; no store call on the item is made in between.
  EXPECT_EQ(Foreign().GetDAMigrationItem(ctx_, run->ItemIDs[0])->Item.AccountID, std::nullopt);
  // The run state setter reports a missing run, although the counter update for the same id did
  // not.
  EXPECT_EQ(Foreign().SetDAMigrationState(ctx_, 99, types::kMigrationStateRunning).error(), ErrNotFound);
}

// The expected ids are written as 1, 2 and 3, which relies on a fresh database and on the creation
// order of the three runs below.
TEST_F(ForeignMigrationsTest, ListingsFilterByStateAndOwner) {
  auto admin_run = CreateDA(Items(1));
  auto owned = CreateDA(Items(1), 0, reseller_);
  auto owned_done = CreateDA(Items(1), 0, reseller_);
  ASSERT_TRUE(admin_run && owned && owned_done);
  ASSERT_TRUE(Foreign().SetDAMigrationState(ctx_, admin_run->ID, types::kMigrationStateDone));
  ASSERT_TRUE(Foreign().SetDAMigrationState(ctx_, owned_done->ID, types::kMigrationStateDone));

  // Uses EXPECT because a fatal ASSERT cannot be used in a lambda that returns a value. A failed
  // listing is recorded and then compared as an empty list.
  auto ids = [](const base::Result<std::vector<types::DAMigration>>& runs) {
    EXPECT_TRUE(runs) << runs.error().Message();
    std::vector<int64_t> out;
    for (const types::DAMigration& m : runs.value_or(std::vector<types::DAMigration>{})) out.push_back(m.ID);
    return out;
  };
  EXPECT_EQ(ids(Foreign().ListDAMigrations(ctx_, "")), (std::vector<int64_t>{3, 2, 1}));
  EXPECT_EQ(ids(Foreign().ListDAMigrations(ctx_, "done")), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(ids(Foreign().ListDAMigrationsForOwner(ctx_, reseller_, "")), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(ids(Foreign().ListDAMigrationsForOwner(ctx_, reseller_, "queued")), (std::vector<int64_t>{2}));
  // The admin started all three runs but owns none of them, so initiated_by must not count as
  // ownership.
  EXPECT_EQ(ids(Foreign().ListDAMigrationsForOwner(ctx_, admin_, "")), std::vector<int64_t>{});
  EXPECT_EQ(Foreign().GetDAMigration(ctx_, owned->ID)->OwnerAccountID, reseller_);

  // Deleting the owner deletes its runs with their items.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, reseller_));
  EXPECT_EQ(ids(Foreign().ListDAMigrations(ctx_, "")), (std::vector<int64_t>{1}));
  // Three runs had one item each; only the item of the run without an owner remains.
  EXPECT_EQ(Count("da_migration_items"), 1);
}

// Sets the fields the other tests leave at their defaults: an explicit policy, a default package
// and a concurrency above the limit.
TEST_F(ForeignMigrationsTest, WHMFamilyIsTheSameWithoutOwners) {
  auto items = Items(2);
  auto run = Foreign().CreateWHMMigration(ctx_, {.ServerID = whm_,
                                                 .CollisionPolicy = types::kCollisionPolicyRename,
                                                 .DefaultPackageID = package_,
                                                 .Concurrency = 99,
                                                 .InitiatedBy = admin_,
                                                 .Items = items});
  ASSERT_TRUE(run) << run.error().Message();
  auto got = Foreign().GetWHMMigration(ctx_, run->ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ServerID, whm_);
  EXPECT_EQ(got->CollisionPolicy, types::kCollisionPolicyRename);
  EXPECT_EQ(got->DefaultPackageID, package_);
  EXPECT_EQ(got->Concurrency, 16);
  EXPECT_EQ(got->TotalItems, 2);

  // The second item is changed and the first stays queued, so the checks below also show that an
  // update reaches only its own item.
  ASSERT_TRUE(Foreign().SetWHMItemState(ctx_, run->ItemIDs[1], types::kMigrationItemStateSkipped, "exists"));
  ASSERT_TRUE(Foreign().SetWHMItemAccountID(ctx_, run->ItemIDs[0], admin_));
  ASSERT_TRUE(Foreign().SetWHMItemBytesFetched(ctx_, run->ItemIDs[0], 42));
  ASSERT_TRUE(Foreign().IncrementWHMMigrationCounters(ctx_, run->ID, 0, 1));
  ASSERT_TRUE(Foreign().SetWHMMigrationState(ctx_, run->ID, types::kMigrationStateRunning));
  auto list = Foreign().ListWHMMigrationItems(ctx_, run->ID);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[0].Item.BytesFetched, 42);
  EXPECT_EQ((*list)[0].Item.AccountID, admin_);
  EXPECT_EQ((*list)[1].Item.State, types::kMigrationItemStateSkipped);
  EXPECT_EQ((*list)[1].Item.Log, "exists");
  EXPECT_FALSE((*list)[1].Item.FinishedAt.IsZero());
  // The first item still counts as queued although it has an account and fetched bytes, because
  // only its state decides.
  EXPECT_EQ(Foreign().CountQueuedWHMItems(ctx_, run->ID).value_or(-1), 1);
  auto runs = Foreign().ListWHMMigrations(ctx_, "running");
  ASSERT_TRUE(runs) << runs.error().Message();
  ASSERT_EQ(runs->size(), 1U);
  EXPECT_EQ(runs->front().FailedItems, 1);
  EXPECT_TRUE(Foreign().ListWHMMigrations(ctx_, "done")->empty());

  // Reuses the same items in a second run. That is allowed, as source users need to be unique only
  // within one run, so the policy is the sole reason for refusal.
  auto policy = Foreign().CreateWHMMigration(ctx_, {.ServerID = whm_,
                                                    .CollisionPolicy = types::CollisionPolicy("merge"),
                                                    .InitiatedBy = admin_,
                                                    .Items = items});
  ASSERT_FALSE(policy);
  // Only the start of the message is compared, which leaves out the constraint text that follows.
  EXPECT_TRUE(policy.error().Message().starts_with("store: insert migration: CHECK constraint failed"));
}

// A run is settled "done" once none of its items is queued or in work, whatever became of
// them; a paused, cancelled or finished run keeps its state.
TEST_F(ForeignMigrationsTest, SettlingWaitsForEveryOpenItem) {
  struct Case {
    std::string RunState;
    std::string OtherItem;
    bool Settled;
  };
  // The first two rows settle a run from "queued" and "running" with failed and skipped items. The
  // next group is held back by one open item. The last three have no open item and are held back
  // by the run state.
  const std::vector<Case> cases = {
      {"queued", "failed", true},      {"running", "skipped", true},   {"running", "done", true},
      {"running", "queued", false},    {"running", "fetching", false}, {"queued", "converting", false},
      {"running", "restoring", false}, {"paused", "failed", false},    {"cancelled", "failed", false},
      {"failed", "failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.RunState + "/" + c.OtherItem);
    auto run = CreateDA(Items(2));
    ASSERT_TRUE(run) << run.error().Message();
    ForeignRepo foreign = Foreign();  // the repository a reference below points into
    auto& da = foreign.DA();
    ASSERT_TRUE(da.SetMigrationState(ctx_, run->ID, types::MigrationState(c.RunState)));
    ASSERT_TRUE(da.SetItemState(ctx_, run->ItemIDs[1], types::MigrationItemState(c.OtherItem), ""));
    // The first item ends with its account, linked and counted in one unit of work.
    const int64_t account = MakeAccount("mig" + std::to_string(run->ID), package_).ID;
    ASSERT_TRUE(InTx(DB(), ctx_, [&](sqlite::Conn& conn) -> base::Result<void> {
      // Read on the same connection before linking, to show that the item starts without an
      // account.
      auto linked = ItemAccountID<SourceKind::kDA>(conn, run->ItemIDs[0]);
      if (!linked) return linked.error();
      EXPECT_FALSE(*linked);
      if (auto r = FinishItemWithAccount<SourceKind::kDA>(conn, run->ItemIDs[0], account, "ok"); !r) return r;
      // Returning an error at any step keeps InTx from committing, so an item is not left finished
      // without being counted.
      return CountItemDone<SourceKind::kDA>(conn, run->ID);
    }));
    // Called after the commit, so it sees the first item as done. With "running/fetching" it
    // returns false because the second item is still open, and with "paused/failed" because a
    // paused run is not to be settled.
    auto settled = da.SettleMigration(ctx_, run->ID);
    ASSERT_TRUE(settled) << settled.error().Message();
    EXPECT_EQ(*settled, c.Settled);
    const auto got = da.GetMigration(ctx_, run->ID);
    // A refusal must also leave the run state exactly as it was, not just return false.
    EXPECT_EQ(got->State.str(), c.Settled ? "done" : c.RunState);
    // The finished item is counted even when the run is paused or cancelled, since counting does
    // not look at the run state.
    EXPECT_EQ(got->DoneItems, 1);
    const auto item = da.GetMigrationItem(ctx_, run->ItemIDs[0]);
    EXPECT_EQ(item->Item.State, types::kMigrationItemStateDone);
    EXPECT_EQ(item->Item.AccountID, account);
    EXPECT_FALSE(item->Item.FinishedAt.IsZero());
    // Finds the item from the account side. Each round has its own account, so exactly one item
    // may appear.
    const auto mine = da.ListItemsOfAccount(ctx_, account);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), 1U);
    EXPECT_EQ(mine->front().Item.ID, run->ItemIDs[0]);
  }
}

// An item is deferred only while its run is paused or cancelled, and a resume hands each
// deferred item back once.
TEST_F(ForeignMigrationsTest, ResumeAnswersTheItemsDeferredWhilePaused) {
  auto run = CreateDA(Items(3));
  ASSERT_TRUE(run) << run.error().Message();
  ForeignRepo foreign = Foreign();
  auto& da = foreign.DA();
  // ResumeMigration takes a connection, so it is wrapped in a transaction here the way a caller
  // would combine it with other steps.
  const auto resume = [&](int64_t id) {
    return InTx(DB(), ctx_, [&](sqlite::Conn& conn) { return ResumeMigration<SourceKind::kDA>(conn, id); });
  };
  struct Case {
    std::string RunState;
    int64_t Item;
    bool Deferred;
  };
  // The first item is refused twice while the run is queued or running, then accepted once it is
  // paused. The last row shows that an unknown item is answered with false, not an error, and
  // leaves the run paused for the resume.
  for (const Case& c : std::vector<Case>{{"queued", run->ItemIDs[0], false},
                                         {"running", run->ItemIDs[0], false},
                                         {"paused", run->ItemIDs[0], true},
                                         {"cancelled", run->ItemIDs[2], true},
                                         {"paused", 999999, false}}) {
    ASSERT_TRUE(da.SetMigrationState(ctx_, run->ID, types::MigrationState(c.RunState)));
    auto deferred = da.DeferItem(ctx_, c.Item);
    ASSERT_TRUE(deferred) << deferred.error().Message();
    EXPECT_EQ(*deferred, c.Deferred) << c.RunState << " " << c.Item;
  }
  auto back = resume(run->ID);
  ASSERT_TRUE(back) << back.error().Message();
  // Items 0 and 2 come back in id order. Item 1 was never deferred and must not be listed.
  EXPECT_EQ(*back, (std::vector<int64_t>{run->ItemIDs[0], run->ItemIDs[2]}));
  EXPECT_EQ(da.GetMigration(ctx_, run->ID)->State, types::kMigrationStateRunning);
  // The run is now running and nothing is deferred any more, so a second resume succeeds with an
  // empty list.
  back = resume(run->ID);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, std::vector<int64_t>{}) << "each once";
  // An unknown run is an error, which keeps it distinct from a known run with nothing to hand
  // back.
  auto missing = resume(999999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

}  // namespace
}  // namespace vestrion::store
