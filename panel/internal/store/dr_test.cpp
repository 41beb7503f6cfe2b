/*
 * Exercises the disaster-recovery store against a test database, through the repository methods
 * and through raw SQL beside them. The fixture inserts runs through the repository but writes
 * account rows and reads single columns by SQL, so a fault in the read methods cannot hide one in
 * the writes. The tests cover default values, the start and end stamps, the choice of the latest
 * run, the counts by state and the rule that a dry run does not count as a success. To show
 * whether a stamp moved, they first overwrite it with an old fixed time.
 */
#include "panel/internal/store/dr.h"

#include <gtest/gtest.h>

#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

// Adds shortcuts for runs and account rows to the shared store fixture, which supplies the
// database, the context and the repositories used here.
class DRTest : public testing::StoreTest {
 protected:
  // The run is taken by value, so the returned copy carries the ID, State and StartedAt that
  // InsertDRRun filled in. The check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  DRRun Insert(DRRun run = {}) {
    if (run.SnapshotID.empty()) run.SnapshotID = "meta1";
    auto r = DR().InsertDRRun(ctx_, run);
    EXPECT_TRUE(r) << r.error().Message();
    return run;
  }

  // AddAccount stages an account row as disaster recovery writes it itself.
  void AddAccount(int64_t run_id, int64_t account_id, const std::string& state = "pending") {
    // The error and both time columns are not named, so they take the table's defaults. The
    // username is derived from the id: account 7 becomes "u7".
    Exec(DB(), "INSERT INTO dr_run_accounts (run_id, account_id, username, state) VALUES (" +
                   std::to_string(run_id) + ", " + std::to_string(account_id) + ", 'u" +
                   std::to_string(account_id) + "', '" + state + "')");
  }

  // The second argument is whatever follows FROM. Calls here pass a bare table name and rely on
  // that table holding a single row at that moment; the first argument may be an expression that
  // joins two columns.
  std::string Column(const std::string& column, const std::string& where) {
    return QueryText(DB(), "SELECT " + column + " FROM " + where);
  }
};

TEST_F(DRTest, InsertDefaultsToStagingAndReportsItsStart) {
  DRRun run = Insert({.DryRun = true, .DestinationKind = "s3", .DestinationURL = "s3:https://x.test/repo"});
  EXPECT_EQ(run.ID, 1);
  EXPECT_EQ(run.State, kDRRunStaging);
  EXPECT_FALSE(run.StartedAt.IsZero());
  // Compares the caller's struct with the stored text, which shows that both come from the same
  // reading of the clock.
  EXPECT_EQ(FormatTime(run.StartedAt), Column("started_at", "dr_runs"));

  auto got = DR().GetDRRun(ctx_, run.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, kDRRunStaging);
  EXPECT_TRUE(got->DryRun);
  EXPECT_EQ(got->StartedAt, run.StartedAt);
  EXPECT_EQ(got->DestinationID, NullInt64{});
  // An unfinished run holds an empty string and not NULL, hence Valid is true.
  EXPECT_EQ(got->FinishedAt, (NullString{.String = "", .Valid = true}));
  // A fixed time makes the JSON below predictable: 1714558830 is 2024-05-01T10:20:30Z.
  got->StartedAt = base::Time::FromUnix(1714558830);
  EXPECT_EQ(base::json::Marshal(*got).value_or(""),
            R"({"ID":1,"State":"staging","DryRun":true,"SnapshotID":"meta1","DestinationKind":"s3",)"
            R"("DestinationURL":"s3:https://x.test/repo","DestinationID":{"Int64":0,"Valid":false},)"
            R"("StartedAt":"2024-05-01T10:20:30Z","FinishedAt":{"String":"","Valid":true},"Error":""})");

  // The counterpart of the run above: a given state is kept instead of "staging", and a set
  // destination id comes back as set.
  const DRRun swapping = Insert({.State = kDRRunSwapping, .DestinationID = {.Int64 = 4, .Valid = true}});
  EXPECT_EQ(DR().GetDRRun(ctx_, swapping.ID)->DestinationID, (NullInt64{.Int64 = 4, .Valid = true}));
  EXPECT_TRUE(DR().GetDRRun(ctx_, 99).error().Is(ErrNotFound));
}

TEST_F(DRTest, RunStateStampsTheEndOnlyForEndStates) {
  const DRRun run = Insert();
  ASSERT_TRUE(DR().UpdateDRRunState(ctx_, run.ID, kDRRunRestoring, ""));
  EXPECT_EQ(Column("finished_at", "dr_runs"), "");
  EXPECT_EQ(Column("state", "dr_runs"), "restoring");
  ASSERT_TRUE(DR().UpdateDRRunState(ctx_, run.ID, kDRRunFailed, "restic: wrong password"));
  const std::string finished = Column("finished_at", "dr_runs");
  EXPECT_TRUE(ParseTime(finished)) << finished;
  EXPECT_FALSE(finished.empty());
  EXPECT_EQ(Column("error", "dr_runs"), "restic: wrong password");
  // A second end moves the stamp; a later state other than an end keeps it, and clears the error.
  Exec(DB(), "UPDATE dr_runs SET finished_at = '2024-01-01T00:00:00Z'");
  // With the old stamp planted, the check does not depend on the clock moving on between two calls
  // that may fall within one second.
  ASSERT_TRUE(DR().UpdateDRRunState(ctx_, run.ID, kDRRunFailed, "again"));
  EXPECT_NE(Column("finished_at", "dr_runs"), "2024-01-01T00:00:00Z");
  Exec(DB(), "UPDATE dr_runs SET finished_at = '2024-01-01T00:00:00Z'");
  ASSERT_TRUE(DR().UpdateDRRunState(ctx_, run.ID, kDRRunRestoring, ""));
  // Nothing after the bar means the error text was cleared, while the planted stamp before it was
  // kept.
  EXPECT_EQ(Column("finished_at || '|' || error", "dr_runs"), "2024-01-01T00:00:00Z|");
  // A missing row is no error; a state outside the five is the database's.
  EXPECT_TRUE(DR().UpdateDRRunState(ctx_, 99, kDRRunSucceeded, ""));
  // The store does not check state names itself. The message starts with SQLite's own words, so
  // the error came back without a prefix.
  auto bad = DR().UpdateDRRunState(ctx_, run.ID, DRRunState("paused"), "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("CHECK constraint failed")) << bad.error().Message();
}

TEST_F(DRTest, LatestRuns) {
  EXPECT_TRUE(DR().LatestDRRun(ctx_).error().Is(ErrNotFound));
  EXPECT_TRUE(DR().LatestDRRunByState(ctx_, kDRRunSwapping).error().Is(ErrNotFound));
  const DRRun a = Insert({.State = kDRRunSwapping});
  const DRRun b = Insert({.State = kDRRunSwapping});
  const DRRun c = Insert({.State = kDRRunFailed});
  // The failed run c is the newest overall, but the search by state passes over it and picks b,
  // the newer of the two swapping runs.
  EXPECT_EQ(DR().LatestDRRun(ctx_)->ID, c.ID);
  EXPECT_EQ(DR().LatestDRRunByState(ctx_, kDRRunSwapping)->ID, b.ID);
  EXPECT_NE(a.ID, b.ID);
  EXPECT_TRUE(DR().LatestDRRunByState(ctx_, kDRRunSucceeded).error().Is(ErrNotFound));
}

TEST_F(DRTest, AccountRowsKeepTheirFirstStartAndCountByState) {
  const DRRun run = Insert({.State = kDRRunRestoring});
  AddAccount(run.ID, 7);
  ASSERT_TRUE(DR().UpdateDRRunAccountState(ctx_, run.ID, 7, kDRAccountCreating, ""));
  const std::string started = Column("started_at", "dr_run_accounts");
  ASSERT_FALSE(started.empty());
  // A planted start would be replaced if the next update stamped it again, so the comparison after
  // "restoring" proves that the first start is kept.
  Exec(DB(), "UPDATE dr_run_accounts SET started_at = '2024-01-01T00:00:00Z'");
  ASSERT_TRUE(DR().UpdateDRRunAccountState(ctx_, run.ID, 7, kDRAccountRestoring, ""));
  EXPECT_EQ(Column("started_at || '|' || finished_at", "dr_run_accounts"), "2024-01-01T00:00:00Z|");
  // Error text and success can go together: the row keeps the note about a partial result although
  // its state is "succeeded".
  ASSERT_TRUE(DR().UpdateDRRunAccountState(ctx_, run.ID, 7, kDRAccountSucceeded, "domains: 1 of 3 rebuilt"));
  EXPECT_TRUE(DR().UpdateDRRunAccountState(ctx_, run.ID, 99, kDRAccountFailed, "x"));  // no row: no error

  auto list = DR().ListDRRunAccounts(ctx_, run.ID);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1U);
  const DRRunAccount& acc = list->front();
  EXPECT_EQ(acc.State, kDRAccountSucceeded);
  EXPECT_EQ(acc.Username, "u7");
  EXPECT_EQ(acc.Error, "domains: 1 of 3 rebuilt");
  EXPECT_EQ(acc.StartedAt, (NullString{.String = "2024-01-01T00:00:00Z", .Valid = true}));
  EXPECT_TRUE(acc.FinishedAt.Valid);
  EXPECT_FALSE(acc.FinishedAt.String.empty());

  // A second run shows that counting and listing are limited to one run, since account 7 of the
  // first run must not appear in its numbers.
  const DRRun other = Insert();
  // One account for each of the six states. The three in the middle, 11 to 13, fold into
  // InProgress, which gives 1 + 3 + 1 + 1 = 6.
  for (const auto& [id, state] : {std::pair{10, "pending"},
                                  {11, "creating"},
                                  {12, "restoring"},
                                  {13, "finalizing"},
                                  {14, "succeeded"},
                                  {15, "failed"}}) {
    AddAccount(other.ID, id, state);
  }
  auto counts = DR().CountDRRunAccounts(ctx_, other.ID);
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts,
            (DRRunAccountCounts{.Total = 6, .Pending = 1, .InProgress = 3, .Succeeded = 1, .Failed = 1}));
  EXPECT_EQ(base::json::Marshal(*counts).value_or(""),
            R"({"Total":6,"Pending":1,"InProgress":3,"Succeeded":1,"Failed":1})");
  // The fallback has Total -1, so a failed query cannot pass for the zeros expected of an unknown
  // run.
  EXPECT_EQ(DR().CountDRRunAccounts(ctx_, 99).value_or(DRRunAccountCounts{.Total = -1}),
            DRRunAccountCounts{});
  auto ordered = DR().ListDRRunAccounts(ctx_, other.ID);
  ASSERT_TRUE(ordered) << ordered.error().Message();
  EXPECT_EQ(ordered->front().AccountID, 10);
  EXPECT_EQ(ordered->back().AccountID, 15);
  EXPECT_TRUE(DR().ListDRRunAccounts(ctx_, 99)->empty());
}

TEST_F(DRTest, EligibilityCounts) {
  // The fallback of -1 keeps a database error from looking like a count of zero.
  EXPECT_EQ(DR().CountHostingAccounts(ctx_).value_or(-1), 0);
  const int64_t pkg = MakePackage();
  // An administrator leaves the count at 0, so a panel with only its own administrator still has
  // no hosting accounts.
  MakeAccount("root", pkg, std::nullopt, types::kRoleAdmin);
  EXPECT_EQ(DR().CountHostingAccounts(ctx_).value_or(-1), 0);
  const int64_t reseller = MakeAccount("res", pkg, std::nullopt, types::kRoleReseller).ID;
  MakeAccount("user", pkg, reseller);
  EXPECT_EQ(DR().CountHostingAccounts(ctx_).value_or(-1), 2);

  // The fallback is the opposite of the expected answer, so an error fails the check instead of
  // satisfying it.
  EXPECT_FALSE(DR().HasSucceededDRRun(ctx_).value_or(true));
  const DRRun run = Insert();
  ASSERT_TRUE(DR().UpdateDRRunState(ctx_, run.ID, kDRRunFailed, "x"));
  EXPECT_FALSE(DR().HasSucceededDRRun(ctx_).value_or(true));
  // The same run goes from failed to succeeded. The store accepts this, as it does not compare the
  // new state with the old one.
  ASSERT_TRUE(DR().UpdateDRRunState(ctx_, run.ID, kDRRunSucceeded, ""));
  EXPECT_TRUE(DR().HasSucceededDRRun(ctx_).value_or(false));
}

// A dry run swaps nothing, so its success leaves the panel as empty as it was.
TEST_F(DRTest, SucceededDryRunDoesNotCount) {
  // Apart from DryRun this is the same path as a real success, so the flag alone accounts for the
  // different answer.
  const DRRun dry = Insert({.DryRun = true});
  ASSERT_TRUE(DR().UpdateDRRunState(ctx_, dry.ID, kDRRunSucceeded, "dry_run"));
  EXPECT_FALSE(DR().HasSucceededDRRun(ctx_).value_or(true));
}

}  // namespace
}  // namespace vestrion::store
