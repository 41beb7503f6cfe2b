/*
 * Checks the backup repository against a real SQLite store: job definitions and their schedule,
 * run counters, snapshot pointers, per-account overrides and restore runs. The fixture creates an
 * account and a destination, and the tests hang their jobs, runs and snapshots from those two ids.
 * Rows go in through the repository, while raw SQL sets states and times that the tests need to
 * control exactly, or reads a column back directly. Several tests spell out ids such as 1 or 55,
 * so they rely on starting from empty tables and on the order of their inserts.
 */
#include "panel/internal/store/backups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

// Holds the two parent ids that the backup rows refer to. Job, Run and DueNames return values, so
// they report failures with EXPECT, because gtest's ASSERT macros need a function that returns
// void.
class BackupsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first because the inserts below go through its helpers.
    StoreTest::SetUp();
    account_ = MakeAccount("owner", MakePackage()).ID;
    BackupDestination d{
        .Name = "offsite", .Kind = "local", .RepoURL = "/srv/restic", .EncCredentials = {1, 2}};
    // The insert writes the new id into d, which the next line keeps. A fatal failure here makes
    // gtest skip the test body, so no test runs with destination 0.
    ASSERT_TRUE(Backups().InsertBackupDestination(ctx_, d));
    destination_ = d.ID;
  }

  // Inserts a daily job and returns the record with the ID that the insert filled in. The run
  // times stay unset, so an enabled job made here is due at once.
  BackupJob Job(const std::string& name, bool enabled = true) {
    BackupJob job{.Name = name,
                  .DestinationID = destination_,
                  .Component = "files",
                  .ScheduleKind = "daily",
                  .ScheduleHHMM = "03:00",
                  .KeepDaily = 7,
                  .AccountFilter = "{}",
                  .Enabled = enabled};
    auto r = Backups().InsertBackupJob(ctx_, job);
    EXPECT_TRUE(r) << r.error().Message();
    return job;
  }

  // Starts a run that expects the given total of items and returns its id, or 0 with a recorded
  // failure when the insert fails.
  int64_t Run(int64_t job_id, int64_t total) {
    auto id = Backups().InsertBackupJobRun(ctx_, job_id, total);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // Sorts the names so that expectations do not depend on the order in which jobs are returned. A
  // failed call records a failure and gives an empty list.
  std::vector<std::string> DueNames(base::Time now, int64_t limit = 32) {
    auto due = Backups().ClaimDueBackupJobs(ctx_, now, limit);
    EXPECT_TRUE(due) << due.error().Message();
    std::vector<std::string> names;
    for (const BackupJob& j : due.value_or(std::vector<BackupJob>{})) names.push_back(j.Name);
    std::sort(names.begin(), names.end());
    return names;
  }

  int64_t account_ = 0;
  int64_t destination_ = 0;
};

// A whole second, so the expected texts below carry no fraction.
const base::Time kNow = base::Time::FromUnix(1714558830);  // 2024-05-01T10:20:30Z

TEST_F(BackupsTest, JobsRoundTripAndWriteFieldNamesInJSON) {
  BackupJob job = Job("nightly");
  EXPECT_EQ(job.ID, 1);
  // The insert fills in only the ID of these two: the creation time must be read back from the
  // store.
  EXPECT_TRUE(job.CreatedAt.IsZero());
  auto got = Backups().GetBackupJob(ctx_, job.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->KeepDaily, 7);
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(got->LastRunAt, NullString{});
  EXPECT_EQ(got->NextRunAt, NullString{});
  // The stored times come from the clock, so both are replaced with a fixed one before the exact
  // JSON is compared.
  got->CreatedAt = got->UpdatedAt = kNow;
  // The full text pins the field names, their order, and the form of an unset run time: an object
  // with String and Valid, not null.
  EXPECT_EQ(
      base::json::Marshal(*got).value_or(""),
      R"({"ID":1,"Name":"nightly","DestinationID":1,"Component":"files","ScheduleKind":"daily",)"
      R"("ScheduleHHMM":"03:00","ScheduleDOW":0,"KeepLast":0,"KeepDaily":7,"KeepWeekly":0,"KeepMonthly":0,)"
      R"("KeepYearly":0,"AccountFilter":"{}","Enabled":true,"LastRunAt":{"String":"","Valid":false},)"
      R"("NextRunAt":{"String":"","Valid":false},"CreatedAt":"2024-05-01T10:20:30Z",)"
      R"("UpdatedAt":"2024-05-01T10:20:30Z"})");
  // Is is used instead of equality, so the error may carry more text around ErrNotFound.
  EXPECT_TRUE(Backups().GetBackupJob(ctx_, 99).error().Is(ErrNotFound));

  // An update rewrites the definition but keeps the run times.
  ASSERT_TRUE(Backups().UpdateBackupJobRunTimes(ctx_, job.ID, kNow, kNow.Add(std::chrono::hours(24))));
  // This record is still the one from the insert, with empty run times. Had the update written
  // them too, the times set above would be lost and the two NullString checks below would fail.
  job.ScheduleKind = "weekly";
  job.ScheduleDOW = 6;
  job.Enabled = false;
  ASSERT_TRUE(Backups().UpdateBackupJob(ctx_, job));
  got = Backups().GetBackupJob(ctx_, job.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ScheduleKind, "weekly");
  EXPECT_EQ(got->ScheduleDOW, 6);
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->LastRunAt, (NullString{.String = "2024-05-01T10:20:30Z", .Valid = true}));
  EXPECT_EQ(got->NextRunAt, (NullString{.String = "2024-05-02T10:20:30Z", .Valid = true}));

  // The table's own CHECK constraint refuses the unknown component. The message must begin with
  // SQLite's text, so no prefix may be put before it.
  job.Component = "everything";
  auto bad = Backups().UpdateBackupJob(ctx_, job);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("CHECK constraint failed")) << bad.error().Message();
}

// Covers an unset next run (fresh), one a minute ahead (later), one a minute behind (past) and a
// disabled job. At kNow only fresh and past are due.
TEST_F(BackupsTest, DueJobsAreEnabledJobsWithoutAFutureRun) {
  const BackupJob fresh = Job("fresh");
  Job("disabled", false);
  const BackupJob later = Job("later");
  const BackupJob past = Job("past");
  ASSERT_TRUE(Backups().UpdateBackupJobRunTimes(ctx_, later.ID, kNow, kNow.Add(std::chrono::minutes(1))));
  ASSERT_TRUE(Backups().UpdateBackupJobRunTimes(ctx_, past.ID, kNow, kNow.Add(std::chrono::minutes(-1))));
  // A disabled job is never due, even when its time has passed.
  Exec(DB(), "UPDATE backup_jobs SET next_run_at = '2000-01-01T00:00:00Z' WHERE name = 'disabled'");

  EXPECT_EQ(DueNames(kNow), (std::vector<std::string>{"fresh", "past"}));
  // The bound is inclusive: the next run of later is 10:21:30, exactly the time asked about, and
  // it is already due.
  EXPECT_EQ(DueNames(kNow.Add(std::chrono::minutes(1))),
            (std::vector<std::string>{"fresh", "later", "past"}));
  // Nothing is marked: the same jobs stay due until the scheduler moves them.
  EXPECT_EQ(DueNames(kNow), (std::vector<std::string>{"fresh", "past"}));
  // Moving the next run an hour ahead is what takes fresh off the due list.
  ASSERT_TRUE(Backups().UpdateBackupJobRunTimes(ctx_, fresh.ID, kNow, kNow.Add(std::chrono::hours(1))));
  EXPECT_EQ(DueNames(kNow), (std::vector<std::string>{"past"}));
}

// None of the 40 jobs has a next run, so all are due and only the limit decides how many come
// back: 32 with the helper's default, 40 when 100 are allowed.
TEST_F(BackupsTest, DueJobsAreCappedByTheLimit) {
  for (int i = 0; i < 40; ++i) Job("job" + std::to_string(i));
  EXPECT_EQ(DueNames(kNow).size(), 32U);
  EXPECT_EQ(DueNames(kNow, 100).size(), 40U);
}

// Bumps a run one item at a time, then from several threads over two stores, and finally closes
// both runs.
TEST_F(BackupsTest, RunProgressCountsEveryItem) {
  const BackupJob job = Job("nightly");
  const int64_t run = Run(job.ID, 3);
  // The fallback is the opposite of the expected value, so a failed query cannot pass for the
  // right answer. The check after both runs finish uses true for the same reason.
  EXPECT_TRUE(Backups().JobHasInFlightRun(ctx_, job.ID).value_or(false));
  RunProgress last;
  for (int i = 0; i < 3; ++i) {
    auto p = Backups().BumpRunProgress(ctx_, run, true);
    ASSERT_TRUE(p) << p.error().Message();
    last = *p;
  }
  EXPECT_EQ(last, (RunProgress{.Succeeded = 3, .Failed = 0, .Total = 3}));
  auto failed = Backups().BumpRunProgress(ctx_, run, false);
  ASSERT_TRUE(failed) << failed.error().Message();
  // The fourth bump goes past the total of 3: counters are neither capped at the total nor refused
  // beyond it.
  EXPECT_EQ(*failed, (RunProgress{.Succeeded = 3, .Failed = 1, .Total = 3}));
  auto missing = Backups().BumpRunProgress(ctx_, 99, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrNotFound);

  // Counts stay exact when items finish at once in two processes on the same file.
  const int64_t busy = Run(job.ID, 100);
  // A second Store opened on the same path stands in for the other process.
  auto second = Store::Open(ctx_, Path());
  ASSERT_TRUE(second) << second.error().Message();
  std::vector<std::thread> threads;
  // Threads 0 and 2 use the fixture's store, 1 and 3 the second one. Only thread 3 reports
  // failures, so 3 x 25 = 75 items succeed and 25 fail.
  for (int t = 0; t < 4; ++t) {
    BackupRepo s((t % 2 == 0 ? store() : **second).DB());
    // The repository is captured by copy because s ends with each pass of the loop, while the
    // thread may still be running. Results are dropped here, since a lost bump shows up in the
    // final counts.
    threads.emplace_back([s, busy, t]() mutable {
      for (int i = 0; i < 25; ++i) (void)s.BumpRunProgress(base::Context(), busy, t != 3);
    });
  }
  // The threads must end before the counts are read and before the second store is destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(
      QueryText(DB(), "SELECT accounts_succeeded || '/' || accounts_failed FROM backup_job_runs WHERE id = " +
                          std::to_string(busy)),
      "75/25");

  ASSERT_TRUE(Backups().FinishBackupJobRun(ctx_, run, "partial", 4, 3, 1, "one account failed"));
  ASSERT_TRUE(Backups().FinishBackupJobRun(ctx_, busy, "partial", 100, 75, 25, ""));
  // Both runs belong to this job, so it is free only once each of them has been finished.
  EXPECT_FALSE(Backups().JobHasInFlightRun(ctx_, job.ID).value_or(true));
  EXPECT_TRUE(Backups().FinishBackupJobRun(ctx_, 99, "failed", 0, 0, 0, ""));  // missing row: no error
}

// Sets counters directly on running rows and checks which of them FinalizeStuckRuns closes, and
// with what state.
TEST_F(BackupsTest, StuckRunsCloseOnlyWhenEveryItemFinished) {
  const BackupJob job = Job("nightly");
  // The counters of one run and the state expected after the sweep.
  struct Case {
    int64_t Total, Succeeded, Failed;
    std::string Want;
  };
  // A run closes when Succeeded + Failed reaches a Total above zero. 1 + 1 of 2 is partial, 2 + 0
  // success and 0 + 2 failed; 1 of 2 stays running, and so does a total of 0, although 0 items of
  // 0 are done.
  const Case cases[] = {
      {2, 1, 1, "partial"}, {2, 2, 0, "success"}, {2, 0, 2, "failed"},
      {2, 1, 0, "running"}, {0, 0, 0, "running"},
  };
  for (const Case& c : cases) {
    // Runs are inserted in table order, so case i gets id i + 1, which the lookups below depend
    // on.
    const int64_t run = Run(job.ID, c.Total);
    Exec(DB(), "UPDATE backup_job_runs SET accounts_succeeded = " + std::to_string(c.Succeeded) +
                   ", accounts_failed = " + std::to_string(c.Failed) + " WHERE id = " + std::to_string(run));
  }
  // A run that is not running is left alone even when its counts are complete.
  const int64_t done = Run(job.ID, 1);
  ASSERT_TRUE(Backups().FinishBackupJobRun(ctx_, done, "failed", 1, 1, 0, "stopped"));

  // Only the first three cases are closed. The fallback -1 can never be a count of rows, so an
  // error cannot match.
  EXPECT_EQ(Backups().FinalizeStuckRuns(ctx_).value_or(-1), 3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string where = " FROM backup_job_runs WHERE id = " + std::to_string(i + 1);
    EXPECT_EQ(QueryText(DB(), "SELECT state" + where), cases[i].Want) << i;
    // SQLite gives 1 for a true IS NULL: a run left running must have no finish time, and a closed
    // one must have it.
    EXPECT_EQ(QueryText(DB(), "SELECT finished_at IS NULL" + where), cases[i].Want == "running" ? "1" : "0")
        << i;
  }
  EXPECT_EQ(QueryText(DB(), "SELECT state FROM backup_job_runs WHERE id = " + std::to_string(done)),
            "failed");
  // A second sweep finds nothing more to close, so repeating it is harmless.
  EXPECT_EQ(Backups().FinalizeStuckRuns(ctx_).value_or(-1), 0);
  // A running run whose counts never reach its total stays in flight.
  EXPECT_TRUE(Backups().JobHasInFlightRun(ctx_, job.ID).value_or(false));
}

TEST_F(BackupsTest, RunsListNewestFirstWithADefaultLimit) {
  const BackupJob job = Job("nightly");
  // Five more than the default limit of 50, so that the cut is visible.
  for (int i = 0; i < 55; ++i) Run(job.ID, 1);
  // Runs inserted in a quick loop can share a creation second. Run n is moved to n minutes after
  // 2024-01-01, which makes run 55, at 00:55, the newest beyond doubt.
  Exec(DB(),
       "UPDATE backup_job_runs SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', '2024-01-01', id || ' "
       "minutes')");
  // A limit of 0 asks for the default, not for an empty list.
  auto runs = Backups().ListBackupJobRuns(ctx_, job.ID, 0);
  ASSERT_TRUE(runs) << runs.error().Message();
  ASSERT_EQ(runs->size(), 50U);
  const BackupJobRun& newest = runs->front();
  EXPECT_EQ(newest.ID, 55);
  EXPECT_EQ(newest.State, "running");
  EXPECT_TRUE(newest.StartedAt.Valid);
  EXPECT_EQ(newest.FinishedAt, NullString{});
  EXPECT_EQ(Backups().ListBackupJobRuns(ctx_, job.ID, 5)->size(), 5U);
  // An unknown job gives an empty list, not an error.
  EXPECT_TRUE(Backups().ListBackupJobRuns(ctx_, 99, 5)->empty());
}

// Follows snapshot pointers from insert through lookup and listing to their removal with the job.
TEST_F(BackupsTest, SnapshotPointers) {
  const BackupJob job = Job("nightly");
  const int64_t run = Run(job.ID, 1);
  EXPECT_FALSE(Backups().HasPriorSnapshot(ctx_, account_, "files", destination_).value_or(true));
  // 205 rows exceed the default list limit of 200. SizeBytes repeats the number in the name, so
  // the lookup of snap7 can be told from its neighbours by its size of 7.
  for (int i = 0; i < 205; ++i) {
    BackupSnapshot s{.AccountID = account_,
                     .JobRunID = run,
                     .DestinationID = destination_,
                     .Component = "files",
                     .ResticSnapshotID = "snap" + std::to_string(i),
                     .SizeBytes = i};
    ASSERT_TRUE(Backups().InsertBackupSnapshot(ctx_, s));
    ASSERT_EQ(s.ID, i + 1);
  }
  EXPECT_TRUE(Backups().HasPriorSnapshot(ctx_, account_, "files", destination_).value_or(false));
  // The component is part of the question: snapshots of files do not count as earlier ones for
  // mail.
  EXPECT_FALSE(Backups().HasPriorSnapshot(ctx_, account_, "mail", destination_).value_or(true));

  auto snap = Backups().GetBackupSnapshotByResticID(ctx_, "snap7");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->SizeBytes, 7);
  EXPECT_EQ(snap->JobRunID, run);
  auto missing = Backups().GetBackupSnapshotByResticID(ctx_, "nope");
  ASSERT_FALSE(missing);
  // This lookup reports ErrNoRows, which does not match ErrNotFound, unlike GetBackupJob above.
  // Callers have to test for the right one.
  EXPECT_EQ(missing.error(), ErrNoRows);
  EXPECT_FALSE(missing.error().Is(ErrNotFound));

  // Spaces the rows a minute apart by id, so snap204, with id 205, is the newest at 03:25.
  Exec(DB(),
       "UPDATE backup_snapshots SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', '2024-01-01', id || ' "
       "minutes')");
  struct Case {
    int64_t Limit;
    size_t Want;
  };
  // Zero and negative limits fall back to 200. A limit of 500 returns all 205 rows, so the default
  // is not also a ceiling at 200.
  for (const Case c : {Case{0, 200}, Case{-5, 200}, Case{10, 10}, Case{500, 205}}) {
    auto list = Backups().ListBackupSnapshotsForAccount(ctx_, account_, c.Limit);
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->size(), c.Want) << c.Limit;
    EXPECT_EQ(list->front().ResticSnapshotID, "snap204");
  }
  // Deleting the job takes its runs and their pointers.
  ASSERT_TRUE(Backups().DeleteBackupJob(ctx_, job.ID));
  // Deleting a job that is already gone succeeds.
  ASSERT_TRUE(Backups().DeleteBackupJob(ctx_, job.ID));
  EXPECT_EQ(Count("backup_snapshots"), 0);
}

// An override has three states: absent, false and true. Absent must stay distinct from false, so
// that callers can tell "not set" from "switched off".
TEST_F(BackupsTest, OverridesArePresentOnlyWhileSet) {
  using Override = std::optional<bool>;
  // A failed read comes back as true, so it cannot pass for the absent override expected next.
  auto get = [&] {
    return Backups().GetAccountComponentEnabled(ctx_, account_, "mail").value_or(Override(true));
  };
  EXPECT_EQ(get(), Override());
  ASSERT_TRUE(Backups().SetAccountComponentOverride(ctx_, account_, "mail", false));
  EXPECT_EQ(get(), Override(false));
  ASSERT_TRUE(Backups().SetAccountComponentOverride(ctx_, account_, "mail", true));
  EXPECT_EQ(get(), Override(true));
  // Setting mail leaves files of the same account without an override.
  EXPECT_EQ(Backups().GetAccountComponentEnabled(ctx_, account_, "files").value_or(Override(true)),
            Override());
  // Passing nullopt removes the override instead of storing a third value.
  ASSERT_TRUE(Backups().SetAccountComponentOverride(ctx_, account_, "mail", std::nullopt));
  EXPECT_EQ(get(), Override());
  ASSERT_TRUE(
      Backups().SetAccountComponentOverride(ctx_, account_, "mail", std::nullopt));  // nothing to delete

  // The literal 1 is the fixture's account. The stored 7 is neither 0 nor 1 and must read as
  // false; the empty fallback keeps a failed read from matching.
  Exec(DB(), "INSERT INTO backup_account_overrides VALUES (1, 'files', 7, 't')");
  EXPECT_EQ(Backups().GetAccountComponentEnabled(ctx_, account_, "files").value_or(Override()),
            Override(false));
  // Overrides go with their account, in contrast to the restore runs in the next test.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, account_));
  EXPECT_EQ(Count("backup_account_overrides"), 0);
}

// Restore runs remain listed under the account's id after the account itself is deleted.
TEST_F(BackupsTest, RestoreRunsOutliveTheirAccount) {
  auto id = Backups().InsertBackupRestoreRun(ctx_, {.AccountID = account_,
                                                    .SnapshotID = "abc",
                                                    .Component = "files",
                                                    .Mode = "overwrite",
                                                    .InitiatedBy = "admin",
                                                    .InitiatorIP = "192.0.2.1"});
  ASSERT_TRUE(id) << id.error().Message();
  auto list = Backups().ListBackupRestoreRunsForAccount(ctx_, account_, 0);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1U);
  BackupRestoreRun running = list->front();
  EXPECT_EQ(running.State, "running");
  // A new run starts at the moment it is recorded, so both columns hold the same text.
  EXPECT_EQ(running.StartedAt, running.CreatedAt);
  EXPECT_EQ(running.FinishedAt, NullString{});
  // Here the times are plain strings, replaced by a fixed one so that the JSON below can be
  // compared exactly.
  running.StartedAt = running.CreatedAt = "2024-05-01T10:20:30Z";
  EXPECT_EQ(
      base::json::Marshal(running).value_or(""),
      R"({"ID":1,"AccountID":1,"SnapshotID":"abc","Component":"files","Mode":"overwrite","State":"running",)"
      R"("StartedAt":"2024-05-01T10:20:30Z","FinishedAt":{"String":"","Valid":false},"Error":"",)"
      R"("InitiatedBy":"admin","InitiatorIP":"192.0.2.1","CreatedAt":"2024-05-01T10:20:30Z"})");

  ASSERT_TRUE(Backups().FinishBackupRestoreRun(ctx_, *id, "failed", "restic: exit status 1"));
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, account_));
  list = Backups().ListBackupRestoreRunsForAccount(ctx_, account_, 0);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1U);
  EXPECT_EQ(list->front().State, "failed");
  EXPECT_EQ(list->front().Error, "restic: exit status 1");
  EXPECT_TRUE(list->front().FinishedAt.Valid);

  // With the first run this makes 25 rows: the default limit shows 20, and a limit of 30 shows
  // them all. The account is already deleted, so these inserts also show that a run needs no live
  // account.
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(
        Backups().InsertBackupRestoreRun(ctx_, {.AccountID = account_, .SnapshotID = "s", .Mode = "merge"}));
  }
  EXPECT_EQ(Backups().ListBackupRestoreRunsForAccount(ctx_, account_, 0)->size(), 20U);
  EXPECT_EQ(Backups().ListBackupRestoreRunsForAccount(ctx_, account_, 30)->size(), 25U);
}

// Stored ids may be shortened, so a full id must find the row whose stored id begins it. The match
// works in that direction only.
TEST_F(BackupsTest, SnapshotsFoundByTheShortIDTheyKeep) {
  const int64_t run = Run(Job("nightly").ID, 2);
  // The order matters: 1a2b3c4d5e6f goes in after its own prefix 1a2b3c4d, which makes it the
  // newer of the two rows that begin 1a2b3c4d5e6f7a8b9c.
  for (const std::string id : {"1a2b3c4d", "1a2b3c4d5e6f", "9f8e"}) {
    BackupSnapshot s{.AccountID = account_,
                     .JobRunID = run,
                     .DestinationID = destination_,
                     .Component = "files",
                     .ResticSnapshotID = id};
    ASSERT_TRUE(Backups().InsertBackupSnapshot(ctx_, s));
  }
  struct Case {
    std::string Asked, Want;  // "": none
  };
  // The last case shows that a percent sign in the asked id is not taken as a LIKE wildcard.
  const std::vector<Case> cases = {
      {"1a2b3c4d", "1a2b3c4d"},
      {"1a2b3c4d5e6f", "1a2b3c4d5e6f"},        // the exact row wins over the prefix
      {"1a2b3c4d00000000", "1a2b3c4d"},        // a whole id begun by a stored short one
      {"1a2b3c4d5e6f7a8b9c", "1a2b3c4d5e6f"},  // the newest of the rows that begin it
      {"1a2b3c", ""},                          // a shorter id names nothing
      {"9f8e0000", ""},                        // too short a stored id matches only itself
      {"%", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Asked);
    auto got = Backups().GetBackupSnapshotByResticID(ctx_, c.Asked);
    if (c.Want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ErrNoRows);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ResticSnapshotID, c.Want);
  }
}

// One run is left running and one is finished, so the sweep must change exactly one row and keep
// the other's state and empty error.
TEST_F(BackupsTest, RestoreRunsInterruptedByARestartEndFailed) {
  const auto running =
      Backups().InsertBackupRestoreRun(ctx_, {.AccountID = account_, .SnapshotID = "a"}).value();
  const auto done =
      Backups().InsertBackupRestoreRun(ctx_, {.AccountID = account_, .SnapshotID = "b"}).value();
  ASSERT_TRUE(Backups().FinishBackupRestoreRun(ctx_, done, "ok", ""));
  EXPECT_EQ(Backups().FailInterruptedRestoreRuns(ctx_, "interrupted by a restart").value_or(-1), 1);
  const auto runs = Backups().ListBackupRestoreRunsForAccount(ctx_, account_, 0).value();
  ASSERT_EQ(runs.size(), 2U);
  // Rows are told apart by ID, so the check does not depend on list order.
  for (const auto& r : runs) {
    SCOPED_TRACE(r.SnapshotID);
    EXPECT_TRUE(r.FinishedAt.Valid);
    EXPECT_EQ(r.State, r.ID == running ? "failed" : "ok");
    EXPECT_EQ(r.Error, r.ID == running ? "interrupted by a restart" : "");
  }
  // No run is in flight any more, so a repeated sweep changes nothing.
  EXPECT_EQ(Backups().FailInterruptedRestoreRuns(ctx_, "again").value_or(-1), 0);
}

}  // namespace
}  // namespace vestrion::store
