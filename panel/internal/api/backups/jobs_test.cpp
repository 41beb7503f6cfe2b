// The job routes: defaults and merges as stored, starting a job by hand through the
// scheduler, and the lists' empty answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "panel/internal/api/backups/backups_testing.h"
#include "panel/internal/store/timetext.h"
#include "pkg/base/json_codec.h"
#include "pkg/testutil/manual_clock.h"

namespace vestrion::api::backups {
namespace {

using testing::BackupsTest;

// These tests send administrator requests through the real routes and then read the store, so they
// check the stored row as well as the answer. The fixture makes one local destination before each
// test, and the request bodies and jobs made here refer to it. A scheduler double records the job
// IDs it is asked to trigger. Tests that swap a dependency also clear the handler before the next
// request, so that the request is served with the new one.
class BackupJobsTest : public BackupsTest {
 protected:
  // The base set-up has to come first, because making the destination needs what it prepares.
  void SetUp() override {
    BackupsTest::SetUp();
    dest_ = Destination("d", "local", "/srv/r");
  }
  // The extra members are pasted in after destination_id, so they must start with a comma or be
  // empty: a call with ,"enabled":true gives a body ending in that member and the closing brace.
  std::string Body(const std::string& members) {
    return R"({"name":"n","component":"files","destination_id":)" + std::to_string(dest_) + members + "}";
  }
  int64_t dest_ = 0;
};

TEST_F(BackupJobsTest, CreateFillsDefaultsUpdateTakesWhatIsSent) {
  auto w = Send("POST", "/api/backups/jobs", admin_token_, Body(""));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  auto answered = base::json::Unmarshal<store::BackupJob>(w.Body());
  ASSERT_TRUE(answered);
  // The row is read back by the answered ID, which proves both that the answer names the new job
  // and that the defaults were stored, not just echoed.
  auto job = backups().GetBackupJob(ctx_, answered->ID);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ScheduleKind, "daily");
  EXPECT_EQ(job->ScheduleHHMM, "03:00");
  EXPECT_EQ(job->AccountFilter, "{}");
  // In order: last, daily, weekly, monthly, yearly. Only the middle three have a default other
  // than 0.
  EXPECT_EQ(std::vector<int64_t>(
                {job->KeepLast, job->KeepDaily, job->KeepWeekly, job->KeepMonthly, job->KeepYearly}),
            std::vector<int64_t>({0, 7, 4, 6, 0}));
  EXPECT_FALSE(job->Enabled) << "a body without enabled creates a disabled job";
  EXPECT_TRUE(answered->NextRunAt.Valid) << "a new job's first run is its schedule's next time";

  // An update takes the counts and the switch as sent: absent is 0 and off.
  ASSERT_TRUE(backups().UpdateBackupJob(ctx_, [&] {
    // The switch and weekday are first set to values other than their zero, or the update's reset
    // of them to off and 0 could not be seen.
    auto j = *job;
    j.Enabled = true;
    j.ScheduleDOW = 3;
    return j;
  }()));
  w = Send("PUT", "/api/backups/jobs/" + std::to_string(job->ID), admin_token_, R"({"name":"x"})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  job = backups().GetBackupJob(ctx_, job->ID);
  EXPECT_EQ(job->Name, "x");
  // Component and destination were not sent and must survive, whereas KeepDaily, also not sent,
  // drops from 7 to 0.
  EXPECT_EQ(job->Component, "files");
  EXPECT_EQ(job->DestinationID, dest_);
  EXPECT_EQ(job->ScheduleDOW, 0);
  EXPECT_EQ(job->KeepDaily, 0);
  EXPECT_FALSE(job->Enabled);
}

TEST_F(BackupJobsTest, Refusals) {
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string code;
  };
  // The cases stop at different depths: the first fails to decode, the second fails the handler's
  // own check, and the unknown component and schedule pass both and are refused by the store,
  // hence 500 and "db". The path ID "abc" reads as 0, which matches no job.
  const std::vector<Case> cases = {
      {"not json", "POST", "/api/backups/jobs", "[", 400, "bad_request"},
      {"no component", "POST", "/api/backups/jobs", R"({"name":"n","destination_id":1})", 400, "missing"},
      {"unknown component", "POST", "/api/backups/jobs",
       R"({"name":"n","component":"logs","destination_id":)" + std::to_string(dest_) + "}", 500, "db"},
      {"unknown schedule", "POST", "/api/backups/jobs", Body(R"(,"schedule_kind":"monthly")"), 500, "db"},
      {"update unknown", "PUT", "/api/backups/jobs/abc", "{}", 404, "not_found"},
      {"run unknown", "POST", "/api/backups/jobs/abc/run", "", 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Send(c.method, c.path, admin_token_, c.body);
    EXPECT_EQ(w.Code(), c.status) << w.Body();
    EXPECT_EQ(apitest::ErrorOf(w).Code, c.code);
  }
  // Delete answers the same for an ID that is no number and for one that no job has.
  EXPECT_EQ(Send("DELETE", "/api/backups/jobs/abc", admin_token_, "").Code(), 204);
  EXPECT_EQ(Send("DELETE", "/api/backups/jobs/4242", admin_token_, "").Code(), 204);
}

// A job made through the form waits for its schedule's next time (a daily job made 40 s after
// its hour runs the next day), while Run now starts it at once.
TEST_F(BackupJobsTest, ANewJobFirstRunsAtItsScheduleNextTime) {
  struct Case {
    std::string name, schedule;
    base::Time made;
    std::string first_run;
  };
  // 1797562840 is Friday 2026-12-18 at 03:00:40 UTC and 1797562760 is 80 seconds earlier, at
  // 02:59:20. So 03:00 has just passed in the first case and is still to come in the second. The
  // weekly case sends no weekday, which reads as 0, Sunday, and lands on the 20th.
  const std::vector<Case> cases = {
      {"daily, made 40 s after its time", R"("schedule_kind":"daily","schedule_hhmm":"03:00")",
       base::Time::FromUnix(1797562840), "2026-12-19T03:00:00Z"},
      {"daily, made before its time", R"("schedule_kind":"daily","schedule_hhmm":"03:00")",
       base::Time::FromUnix(1797562760), "2026-12-18T03:00:00Z"},
      {"weekly on Sunday, made on a Friday", R"("schedule_kind":"weekly","schedule_hhmm":"03:00")",
       base::Time::FromUnix(1797562840), "2026-12-20T03:00:00Z"},
      {"hourly", R"("schedule_kind":"hourly")", base::Time::FromUnix(1797562840), "2026-12-18T04:00:00Z"},
  };
  auto clock = std::make_shared<testutil::ManualClock>(base::Time{});
  deps_->Clock = clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->Set(c.made);
    // Clearing the handler makes the next request use the dependencies as they are now, with the
    // manual clock among them.
    handler_ = nullptr;
    auto w = Send("POST", "/api/backups/jobs", admin_token_, Body("," + c.schedule + R"(,"enabled":true)"));
    ASSERT_EQ(w.Code(), 201) << w.Body();
    const int64_t id = base::json::Unmarshal<store::BackupJob>(w.Body())->ID;
    auto job = backups().GetBackupJob(ctx_, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->NextRunAt, (store::NullString{.String = c.first_run, .Valid = true}));

    // This asks the store for the jobs due at a given time, as a scheduler would, and looks for
    // this case's job among them. The call claims what it returns, so the early check, which must
    // find nothing, comes before the one at the due time.
    const auto due_at = [&](base::Time t) {
      auto due = backups().ClaimDueBackupJobs(ctx_, t, 100);
      EXPECT_TRUE(due);
      return std::ranges::any_of(due.value_or(std::vector<store::BackupJob>{}),
                                 [&](const store::BackupJob& j) { return j.ID == id; });
    };
    // Thirty seconds after creation is still too early in every case; the closest is the second,
    // where 02:59:50 is ten seconds short of 03:00.
    EXPECT_FALSE(due_at(c.made.Add(std::chrono::seconds(30)))) << "due before its time";
    auto first = store::ParseTime(c.first_run);
    ASSERT_TRUE(first);
    // A job counts as due at the exact second of its next run, not only after it.
    EXPECT_TRUE(due_at(*first));

    // The record is emptied so that the comparison below sees only this case's trigger.
    scheduler_.triggered.clear();
    w = Send("POST", "/api/backups/jobs/" + std::to_string(id) + "/run", admin_token_, "");
    EXPECT_EQ(w.Code(), 202) << w.Body();
    EXPECT_EQ(scheduler_.triggered, std::vector<int64_t>{id}) << "Run now starts at once";
    // The job is removed so that it cannot turn up in the next case's claims.
    ASSERT_TRUE(backups().DeleteBackupJob(ctx_, id));
  }
}

TEST_F(BackupJobsTest, RunNow) {
  const int64_t on = Job(dest_, true);
  const int64_t off = Job(dest_, false);
  auto w = Send("POST", "/api/backups/jobs/" + std::to_string(on) + "/run", admin_token_, "");
  ASSERT_EQ(w.Code(), 202) << w.Body();
  EXPECT_EQ(base::json::Unmarshal<RunStarted>(w.Body())->PollURL,
            "/api/backups/jobs/" + std::to_string(on) + "/runs");
  EXPECT_EQ(scheduler_.triggered, std::vector<int64_t>{on});

  // A disabled job is refused at once rather than answered "started" and dropped.
  w = Send("POST", "/api/backups/jobs/" + std::to_string(off) + "/run", admin_token_, "");
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(apitest::ErrorOf(w).Code, "job_disabled");
  // The count is still 1 from the enabled job, so the refused request never reached the scheduler.
  EXPECT_EQ(scheduler_.triggered.size(), 1U);

  deps_->BackupScheduler = nullptr;
  handler_ = nullptr;
  // The enabled job is used here because the handler checks the switch before the scheduler; the
  // disabled one would get 409 again and never show the 503.
  w = Send("POST", "/api/backups/jobs/" + std::to_string(on) + "/run", admin_token_, "");
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(apitest::ErrorOf(w).Code, "no_scheduler");
}

TEST_F(BackupJobsTest, EmptyListsAreNull) {
  // An empty list is answered as JSON null, not as [], so clients have to accept null for both
  // jobs and runs.
  EXPECT_EQ(Text(Send("GET", "/api/backups/jobs", admin_token_, "")), "null");
  const int64_t job = Job(dest_);
  EXPECT_EQ(Text(Send("GET", "/api/backups/jobs/" + std::to_string(job) + "/runs", admin_token_, "")),
            "null");
  ASSERT_TRUE(backups().InsertBackupJobRun(ctx_, job, 2));
  auto runs = base::json::Unmarshal<std::vector<store::BackupJobRun>>(
      Send("GET", "/api/backups/jobs/" + std::to_string(job) + "/runs", admin_token_, "").Body());
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1U);
  EXPECT_EQ((*runs)[0].AccountsTotal, 2);
}

// A run is listed with the accounts that failed in it, each with the code the page words and
// the failure's text; a run without failures lists none.
TEST_F(BackupJobsTest, RunsNameTheirFailedAccountsAndWhy) {
  const int64_t job = Job(dest_);
  const int64_t partial = backups().InsertBackupJobRun(ctx_, job, 3).value();
  const struct {
    int64_t account;
    std::string user, state, code, text;
  } outcomes[] = {
      {11, "alice", "succeeded", "", ""},
      {12, "bob", "failed", "backup_no_home", "backupsched: account 12 has no home on this host"},
      {13, "carol", "failed", "restic_wrong_password", "restic backup: exit status 1: Fatal: wrong password"},
  };
  // Each outcome is both recorded as a row and counted on the run, because the route reads the
  // counts from the run and the failures from the rows.
  for (const auto& o : outcomes) {
    ASSERT_TRUE(backups().RecordRunAccount(ctx_, {.RunID = partial,
                                                  .AccountID = o.account,
                                                  .Username = o.user,
                                                  .State = o.state,
                                                  .ErrorCode = o.code,
                                                  .Error = o.text}));
    ASSERT_TRUE(backups().BumpRunProgress(ctx_, partial, o.state == "succeeded"));
  }
  // The numbers are the total, the succeeded and the failed: 3 = 1 + 2. The failed count must be
  // above 0, or the route would not look the failures up.
  ASSERT_TRUE(backups().FinishBackupJobRun(ctx_, partial, "partial", 3, 1, 2, ""));
  const int64_t clean = backups().InsertBackupJobRun(ctx_, job, 1).value();
  ASSERT_TRUE(backups().FinishBackupJobRun(ctx_, clean, "success", 1, 1, 0, ""));

  auto w = Send("GET", "/api/backups/jobs/" + std::to_string(job) + "/runs", admin_token_, "");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto runs = base::json::Unmarshal<std::vector<RunView>>(w.Body());
  ASSERT_TRUE(runs) << w.Body();
  ASSERT_EQ(runs->size(), 2U);
  // The runs are told apart by ID, so the test does not depend on the order in which they are
  // listed.
  const RunView& with_failures = (*runs)[0].ID == partial ? (*runs)[0] : (*runs)[1];
  const RunView& without = (*runs)[0].ID == partial ? (*runs)[1] : (*runs)[0];
  EXPECT_EQ(with_failures.State, "partial");
  ASSERT_EQ(with_failures.Failures.size(), 2U);
  EXPECT_EQ(with_failures.Failures[0].Username, "bob");
  EXPECT_EQ(with_failures.Failures[0].ErrorCode, "backup_no_home");
  EXPECT_EQ(with_failures.Failures[1].Username, "carol");
  EXPECT_EQ(with_failures.Failures[1].ErrorCode, "restic_wrong_password");
  EXPECT_NE(with_failures.Failures[1].Error.find("wrong password"), std::string::npos);
  EXPECT_TRUE(without.Failures.empty());
}

}  // namespace
}  // namespace vestrion::api::backups
