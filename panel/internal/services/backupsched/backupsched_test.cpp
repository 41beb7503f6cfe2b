// The backup scheduler against a real store and a fake agent: schedules, runs and their
// settling, the items, retention and the panel-metadata snapshot, restores, and the pool.
#include "panel/internal/services/backupsched/backupsched.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/store_testing.h"
#include "panel/internal/store/tx.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_backups.h"
#include "pkg/testutil/manual_clock.h"

namespace vestrion::backupsched {
namespace {

using Strings = std::vector<std::string>;

// At is an instant of December 2026 in UTC; the 14th is a Monday.
base::Time At(int day, int hour, int minute, int second = 0) {
  // The offset is counted in seconds from midnight of 1 December, so At(15, 3, 0) is 14 * 86400 +
  // 3 * 3600 = 1220400 seconds after it. The sum has no range checks: hour 24 would simply land on
  // the next day.
  return base::Time::FromUnix(base::ParseRFC3339("2026-12-01T00:00:00Z").value().Unix() + (day - 1) * 86400 +
                              hour * 3600 + minute * 60 + second);
}

// The next run lies strictly after now: a daily 03:00 job asked at exactly 03:00 on the 14th gets
// the 15th. Were it to get the same instant back, a tick at that instant would find the job due
// again.
TEST(BackupSchedTest, NextRun) {
  struct Case {
    std::string Kind, HHMM;
    int64_t DOW;
    base::Time Now, Want;
  };
  // DOW counts from Sunday as 0, so 1 is Monday the 21st and 0 is Sunday the 20th when asked on
  // Saturday the 19th. An hourly job ignores HHMM and takes the next full hour, across midnight
  // too. A manual job gets 876000 hours, about a hundred years, which keeps it out of the ticks. A
  // kind that is not known, here "monthly", falls back to 24 hours from now and does not look at
  // HHMM.
  const std::vector<Case> cases = {
      {"daily", "03:00", 0, At(14, 2, 59, 30), At(14, 3, 0)},
      {"daily", "03:00", 0, At(14, 3, 0), At(15, 3, 0)},
      {"daily", "03:00", 0, At(14, 10, 0), At(15, 3, 0)},
      {"weekly", "09:00", 1, At(14, 8, 0), At(14, 9, 0)},   // Monday before the hour
      {"weekly", "09:00", 1, At(14, 10, 0), At(21, 9, 0)},  // Monday after it
      {"weekly", "09:00", 1, At(19, 12, 0), At(21, 9, 0)},  // Saturday: two days later
      {"weekly", "09:00", 0, At(19, 12, 0), At(20, 9, 0)},
      {"hourly", "", 0, At(14, 10, 15, 42), At(14, 11, 0)},
      {"hourly", "", 0, At(14, 23, 0), At(15, 0, 0)},
      {"manual", "03:00", 0, At(14, 10, 0), At(14, 10, 0).Add(std::chrono::hours(876000))},
      {"monthly", "03:00", 0, At(14, 10, 0), At(15, 10, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind + " " + c.HHMM + " " + base::FormatRFC3339(c.Now));
    // Both instants are compared as RFC 3339 text, so that a mismatch prints as two readable
    // dates.
    EXPECT_EQ(base::FormatRFC3339(NextRun(c.Now, c.Kind, c.HHMM, c.DOW)), base::FormatRFC3339(c.Want));
  }
}

// Hour and minute are mended separately. An hour out of range becomes 3 and a minute out of range
// becomes 0, so "24:00" gives 3:00, "-1:30" gives 3:30 and "12:60" gives 12:00. Text that cannot
// be read leaves zeros instead: "x:10" gives 0:00, since reading stops before the minute is
// reached, and "7 :10" keeps the 7 but loses the 10 to the space before the colon.
TEST(BackupSchedTest, ParseScheduleHHMM) {
  const std::vector<std::pair<std::string, ScheduleTime>> cases = {
      {"03:00", {3, 0}}, {"24:00", {3, 0}},  {"12:60", {12, 0}},        {"9", {9, 0}},
      {"", {0, 0}},      {"-1:30", {3, 30}}, {" 7: 5", {7, 5}},         {"23:59", {23, 59}},
      {"x:10", {0, 0}},  {"7 :10", {7, 0}},  {"99999999999:1", {3, 1}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseScheduleHHMM(text), want);
  }
}

// Zero is kept for a context without a deadline. A part of a second counts as a whole one, so
// 3599.5 seconds become 3600 and 400 milliseconds become 1. A deadline already past also gives 1:
// a 0 there would read as no limit at all.
TEST(BackupSchedTest, TimeoutSeconds) {
  EXPECT_EQ(TimeoutSeconds(base::Context()), 0);
  auto [long_ctx, c1] = base::WithTimeout(base::Context(), std::chrono::milliseconds(3599500));
  EXPECT_EQ(TimeoutSeconds(long_ctx), 3600);
  auto [short_ctx, c2] = base::WithTimeout(base::Context(), std::chrono::milliseconds(400));
  EXPECT_EQ(TimeoutSeconds(short_ctx), 1);
  auto [gone_ctx, c3] = base::WithTimeout(base::Context(), std::chrono::nanoseconds(0));
  EXPECT_EQ(TimeoutSeconds(gone_ctx), 1);
}

// The kind decides which credentials become variables. An empty SFTP password is left out, while
// an empty S3 secret is passed on as an empty variable, and a local repository gets none even if
// its credentials hold S3 keys. The repository password travels in its own field and is empty when
// the credentials lack it.
TEST(BackupSchedTest, BuildRepoWire) {
  struct Case {
    std::string Name, Kind;
    Credentials Creds;
    std::map<std::string, std::string> WantEnv;
  };
  const std::vector<Case> cases = {
      {"sftp empty password",
       "sftp",
       {{"repo_password", "p"}, {"password", ""}, {"known_host", "h ssh-ed25519 AAA"}},
       {{"VESTRION_SFTP_KNOWN_HOST", "h ssh-ed25519 AAA"}}},
      {"sftp password", "sftp", {{"password", "s"}}, {{"VESTRION_SFTP_PASSWORD", "s"}}},
      {"s3 without region",
       "s3",
       {{"aws_access_key_id", "k"}, {"aws_secret_access_key", ""}},
       {{"AWS_ACCESS_KEY_ID", "k"}, {"AWS_SECRET_ACCESS_KEY", ""}}},
      {"local", "local", {{"repo_password", "p"}, {"password", "s"}, {"aws_access_key_id", "k"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto wire =
        BuildRepoWire(c.Creds, store::BackupDestination{.Kind = c.Kind, .RepoURL = "/srv/repo"});
    EXPECT_EQ(wire.URL, "/srv/repo");
    EXPECT_EQ(wire.Password, c.Creds.contains("repo_password") ? c.Creds.at("repo_password") : "");
    EXPECT_EQ(wire.Env, c.WantEnv);
  }
  // No variables: the request carries no "env" member at all.
  EXPECT_EQ(base::json::Marshal(BuildRepoWire({}, {.Kind = "local", .RepoURL = "/r"})).value(),
            R"({"url":"/r","password":""})");
}

// The account tag is made from the UID with a "u" before it, not from the account's ID, which has
// a tag of its own: UID 20005 and ID 12 give "account=u20005" and "account_id=12". The comparison
// is of ordered lists, so a changed order fails as well.
TEST(BackupSchedTest, ItemTagsInOrder) {
  EXPECT_EQ(ItemTags({.AccountID = 12, .UID = 20005, .Component = "files", .JobName = "nightly"}),
            (Strings{"account=u20005", "account_id=12", "component=files", "job=nightly"}));
}

// Tests here drive the scheduler in one of two ways: directly, by calling Tick, Trigger, RunItem
// and Finished on their own thread, or through a real worker from BackupLane on a second thread.
// The store is real, the agent answers what a test has set up, and time moves only when a test
// moves clock_.
class BackupSchedulerTest : public store::testing::StoreTest {
 protected:
  // The order matters: the repositories need the database that StoreTest::SetUp opens, the key is
  // filled before the decryptor is built from it, and the scheduler comes last because MakeDeps
  // reads the repositories, the decryptor and the clients.
  void SetUp() override {
    StoreTest::SetUp();
    accounts_.emplace(DB());
    backups_.emplace(DB());
    work_.emplace(DB());
    key_.Key.fill(7);
    decryptor_ = std::make_unique<KeyDecryptor>(key_);
    // Two connections make up the scheduler's pool. The tests that end with IdleAgents() equal to
    // 2 check against this number that each borrowed connection was given back.
    for (int i = 0; i < 2; ++i) {
      auto client = agentclient::DialWithCallTimeout(agent_.socket_path(), std::chrono::seconds(10));
      ASSERT_TRUE(client) << client.error().Message();
      clients_.push_back(std::move(*client));
    }
    // A Reply stands as the method's answer until it is replaced, while an answer given with
    // Enqueue is used up by one call. Tests build on that: they queue a single failure and let the
    // next call fall back to these successes.
    agent_.Reply("ResticInit", rpc::ResticInitResp{});
    agent_.Reply("ResticBackup", rpc::ResticBackupResp{.SnapshotID = "1a2b3c4d"});
    agent_.Reply("ResticForget", rpc::ResticForgetResp{});
    agent_.Reply("ResticRestore", rpc::ResticRestoreResp{});
    agent_.Reply("WipeAccountHome", rpc::WipeAccountHomeResp{});
    agent_.Reply("RestoreDatabases", rpc::RestoreDatabasesResp{.DatabasesRestored = 1, .TablesRestored = 2});
    sched_ = std::make_unique<Scheduler>(MakeDeps());
  }
  void TearDown() override {
    // The scheduler goes first, since it holds plain pointers to the clients that are closed next.
    sched_.reset();
    for (auto& c : clients_) (void)c->Close();
  }

  // This can be called again for a scheduler with other settings, as the tests with one connection
  // and with a short time limit do. The result points into the fixture and its callbacks capture
  // it, so a scheduler built from it must not outlive the test.
  Deps MakeDeps() {
    std::vector<agentclient::Interface*> agents;
    for (auto& c : clients_) agents.push_back(c.get());
    return Deps{.Backups = *backups_,
                .Accounts = *accounts_,
                .Work = *work_,
                .DecryptDest = decryptor_.get(),
                .Log = base::Logger(sink_),
                .Agents = agents,
                .StageMeta = [this](const base::Context&,
                                    std::vector<std::string>& passed_over) -> base::Result<std::string> {
                  // staging_ counts the stages that exist right now, this one included. Two that
                  // overlap would bring it to 2, and max_staging_ keeps that peak for the test
                  // that forbids it.
                  const int now = ++staging_;
                  max_staging_ = std::max(max_staging_.load(), now);
                  if (stage_fails_) {
                    // A stage that failed takes its own count back, because there is nothing left
                    // for CleanupMeta to remove. That way staging_ returns to 0 only if the stages
                    // that were made have been cleaned up.
                    --staging_;
                    return base::New("VACUUM INTO: disk full");
                  }
                  if (stage_denied_) {
                    --staging_;
                    // The path error is wrapped with %w, so its EACCES can still be found under
                    // the added text. This is what separates a stage the panel may not write from
                    // one that failed for another reason, such as the full disk above.
                    return base::Errorf(
                        "dr: mkdir stage: %w",
                        base::PathError("mkdir", "/var/lib/vestrion/backup-stage/panel-meta", EACCES));
                  }
                  // The left-out entries are handed over only together with a stage that was made;
                  // the two failing branches return before it.
                  passed_over = stage_passes_over_;
                  return std::string("/var/lib/vestrion/backup-stage/panel-meta");
                },
                .CleanupMeta = [this]() -> base::Result<void> {
                  --staging_;
                  ++cleanups_;
                  return {};
                },
                .HomeExists = [this](uint32_t uid) { return !homeless_.contains(uid); },
                .Clock = &clock_};
  }

  // The package is made on first use and shared by the accounts that follow. A new account is
  // still provisioning and would be left out of the runs, so it is set active here, and then read
  // again so that the caller gets the stored state and not the one from before the change.
  types::Account Active(const std::string& name) {
    if (package_ == 0) package_ = MakePackage();
    const auto made = MakeAccount(name, package_);
    EXPECT_TRUE(accounts_->SetAccountState(ctx_, made.ID, types::kAccountStateActive));
    return accounts_->GetAccount(ctx_, made.ID).value();
  }
  // The credentials are encrypted with key_, the key the scheduler's decryptor was built from, so
  // "s3cret" comes out again as the repository password in the agent's requests. With meta left
  // on, a retention item for this destination also makes a panel-metadata snapshot, which sends
  // one more ResticBackup; tests that count or compare those turn it off.
  int64_t Dest(const std::string& name, std::string kind = "local", bool meta = true, bool recred = false) {
    store::BackupDestination d{.Name = name,
                               .Kind = std::move(kind),
                               .RepoURL = "/srv/restic/" + name,
                               .EncCredentials = key_.Encrypt(R"({"repo_password":"s3cret"})").value(),
                               .MetaEnabled = meta,
                               .RequiresRecredential = recred};
    EXPECT_TRUE(backups_->InsertBackupDestination(ctx_, d));
    return d.ID;
  }
  // The job is stored without a next run time, which makes it due on the first tick whatever its
  // schedule says. The insert fills in the job's ID, so the returned copy can be used for lookups.
  store::BackupJob Job(int64_t dest, std::string component = "files", std::string kind = "daily",
                       std::string filter = "{}") {
    store::BackupJob job{.Name = "nightly",
                         .DestinationID = dest,
                         .Component = std::move(component),
                         .ScheduleKind = std::move(kind),
                         .ScheduleHHMM = "03:00",
                         .KeepLast = 3,
                         .KeepDaily = 7,
                         .AccountFilter = std::move(filter),
                         .Enabled = true};
    EXPECT_TRUE(backups_->InsertBackupJob(ctx_, job));
    return job;
  }
  // BackupLane is a job worker on the backup lane that hands its runs to the scheduler.
  std::unique_ptr<jobs::Worker> BackupLane(store::JobRepo& repo) {
    // Two items may run at once, one for each connection of the pool, so tests must not count on
    // the order in which items end. The short idle and retry pauses keep retries from slowing the
    // tests. The worker takes sched_ as a plain pointer: a test that replaces the scheduler has to
    // do so before it calls this, and the job repository must live longer than the worker.
    auto lane = std::make_unique<jobs::Worker>(
        repo, jobs::PanelKinds({.Agent = *clients_[0], .Backup = sched_.get(), .Log = base::Logger(sink_)}),
        base::Logger(sink_),
        jobs::Config{.IdleInterval = std::chrono::milliseconds(10),
                     .Concurrency = 2,
                     .Lane = std::string(jobs::kBackupLane),
                     .RetryBackoff = std::chrono::milliseconds(1)});
    lane->SetBackupRunner(sched_.get());
    return lane;
  }
  // Rows come back sorted by ID, which is the order they were queued in, so back() is the newest.
  // Jobs that are already done are listed too; the lane test relies on that to see its retention
  // job finish.
  std::vector<store::Job> Queued(std::string_view kind) {
    const std::vector<std::string> kinds = {std::string(kind)};
    auto jobs = Jobs().ListJobs(ctx_, kinds, std::nullopt, 100).value();
    std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return jobs;
  }
  // The items of all jobs in the database are returned, so a test with several backup jobs has to
  // pick out its own by JobID.
  std::vector<jobs::BackupItem> Items() {
    std::vector<jobs::BackupItem> out;
    for (const auto& j : Queued(jobs::kKindResticBackup))
      out.push_back(base::json::Unmarshal<jobs::BackupItem>(j.Payload).value());
    return out;
  }
  // The newest run comes first: index 0 is the latest run and back() the oldest.
  std::vector<store::BackupJobRun> Runs(int64_t job_id) {
    return backups_->ListBackupJobRuns(ctx_, job_id, 0).value();
  }
  // All lines since the start of the test are searched and none are dropped, so a text that an
  // earlier step logged still matches later.
  bool Logged(std::string_view text) {
    const auto lines = sink_->Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
  // This wraps a payload as a job row without storing it, which lets RunItem and Timeout be called
  // with no queue or worker behind them.
  store::Job AsJob(std::string_view kind, const auto& payload) {
    return store::Job{.ID = 1, .Kind = std::string(kind), .Payload = base::json::Marshal(payload).value()};
  }

  agenttest::FakeAgent agent_;
  std::vector<std::unique_ptr<agentclient::Client>> clients_;
  std::optional<store::AccountRepo> accounts_;
  std::optional<store::BackupRepo> backups_;
  std::optional<store::UnitOfWork> work_;
  backupkey::Material key_;
  std::unique_ptr<KeyDecryptor> decryptor_;
  // The clock starts on Monday the 14th at 10:00, past the 03:00 that Job uses, so the next daily
  // run falls on the 15th.
  testutil::ManualClock clock_{At(14, 10, 0)};
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::unique_ptr<Scheduler> sched_;
  int64_t package_ = 0;
  // The counters and switches are atomic because the scheduler may call the stage from worker
  // threads. The two plain containers below are not, so a test fills them before it starts a
  // thread.
  std::atomic<int> staging_{0};
  std::atomic<int> max_staging_{0};
  std::atomic<int> cleanups_{0};
  std::atomic<bool> stage_fails_{false};
  std::atomic<bool> stage_denied_{false};
  std::vector<std::string> stage_passes_over_;  // what the stage leaves out as not readable
  std::set<uint32_t> homeless_;                 // uids whose home is not on the host
};

// The job has no next run time yet, so the first tick opens a run at once at 10:00 and only then
// sets the next one to 03:00 on the 15th. One item is queued for each active account.
TEST_F(BackupSchedulerTest, NewDailyJobRunsAtOnceThenAtItsTime) {
  const auto a = Active("alpha");
  const auto b = Active("beta");
  MakeAccount("gamma", MakePackage("other"));  // still provisioning: left out
  const int64_t dest = Dest("d1");
  const auto job = Job(dest);

  sched_->Tick(ctx_);
  const auto runs = Runs(job.ID);
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].State, "running");
  EXPECT_EQ(runs[0].AccountsTotal, 2);
  const auto items = Items();
  ASSERT_EQ(items.size(), 2U);
  // FirstRun is true because the account has no snapshot of this component at this destination
  // yet. It decides the item's time limit later: five hours and not one.
  EXPECT_EQ(items[0], (jobs::BackupItem{.JobID = job.ID,
                                        .RunID = runs[0].ID,
                                        .DestID = dest,
                                        .AccountID = a.ID,
                                        .UID = a.UID,
                                        .Username = "alpha",
                                        .Component = "files",
                                        .JobName = "nightly",
                                        .FirstRun = true}));
  EXPECT_EQ(items[1].AccountID, b.ID);
  const auto rows = Queued(jobs::kKindResticBackup);
  EXPECT_EQ(rows[0].Lane, "backup");
  EXPECT_EQ(rows[0].ResourceKey, "dest:" + std::to_string(dest));
  EXPECT_EQ(rows[0].MaxAttempts, 2);
  EXPECT_EQ(rows[0].AccountID, a.ID);
  // The repository is initialised once when the run is opened, not once per account.
  EXPECT_EQ(agent_.Requests("ResticInit").size(), 1U);
  EXPECT_EQ(sched_->IdleAgents(), 2U);

  const auto stored = backups_->GetBackupJob(ctx_, job.ID).value();
  EXPECT_EQ(stored.NextRunAt.String, base::FormatStoreTime(At(15, 3, 0)));
  EXPECT_EQ(stored.LastRunAt.String, base::FormatStoreTime(At(14, 10, 0)));

  // Not due again until 03:00 the next day.
  clock_.Set(At(15, 2, 59));
  sched_->Tick(ctx_);
  EXPECT_EQ(Runs(job.ID).size(), 1U);
}

// A new manual job has no next run time either, so the first tick runs it once. After that its
// next run lies 876000 hours ahead, far beyond the 8760 hours the clock is moved here.
TEST_F(BackupSchedulerTest, ManualJobRunsOnceThenOnlyWhenTriggered) {
  Active("alpha");
  const auto job = Job(Dest("d1"), "files", "manual");
  sched_->Tick(ctx_);
  ASSERT_EQ(Runs(job.ID).size(), 1U);
  clock_.Advance(std::chrono::hours(24 * 365));
  sched_->Tick(ctx_);
  EXPECT_EQ(Runs(job.ID).size(), 1U);
}

// A tick takes at most 32 due jobs. Those are moved on to the next day, so the second tick, at the
// same instant, finds just the 8 that are left. With a single account each job adds one item, so
// items count jobs here.
TEST_F(BackupSchedulerTest, FortyDueJobsTakeTwoTicks) {
  Active("alpha");
  const int64_t dest = Dest("d1");
  for (int i = 0; i < 40; ++i) Job(dest);
  sched_->Tick(ctx_);
  EXPECT_EQ(Items().size(), 32U);
  sched_->Tick(ctx_);
  EXPECT_EQ(Items().size(), 40U);
}

TEST_F(BackupSchedulerTest, AccountSelection) {
  const auto a = Active("alpha");
  const auto b = Active("beta");
  const auto c = Active("gamma");
  ASSERT_TRUE(backups_->SetAccountComponentOverride(ctx_, b.ID, "files", false));
  struct Case {
    std::string Filter, Component;
    std::vector<int64_t> Want;
  };
  // An empty, blank or missing include list means all accounts. Otherwise the list narrows the
  // choice: the result stays in account order and not in the order of the filter, and 999, which
  // no account has, is passed over. An override that switches a component off wins over an include
  // that names the account.
  const std::vector<Case> cases = {
      {"{}", "files", {a.ID, c.ID}},
      {"  ", "files", {a.ID, c.ID}},
      {R"({"include": []})", "files", {a.ID, c.ID}},
      {base::Format(R"({"include": [%d, %d, 999]})", c.ID, a.ID), "files", {a.ID, c.ID}},
      {base::Format(R"({"include": [%d]})", b.ID), "files", {}},
      {"{}", "databases", {a.ID, b.ID, c.ID}},  // the override is for files only
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Filter + " " + k.Component);
    // The case's position in the table, found by subtracting addresses, gives each destination a
    // name of its own, "d-0" to "d-5".
    const auto job = Job(Dest("d-" + std::to_string(&k - cases.data())), k.Component, "daily", k.Filter);
    ASSERT_TRUE(sched_->Trigger(ctx_, job.ID));
    std::vector<int64_t> got;
    for (const auto& item : Items())
      if (item.JobID == job.ID) got.push_back(item.AccountID);
    EXPECT_EQ(got, k.Want);
    // No run is opened when nobody was selected, since no item would ever finish it.
    EXPECT_EQ(Runs(job.ID).size(), k.Want.empty() ? 0U : 1U);
    // Every enqueue moves the job on, also one that found nobody.
    EXPECT_TRUE(backups_->GetBackupJob(ctx_, job.ID).value().NextRunAt.Valid);
  }
}

// Three jobs fail at three different points before anything is queued: a filter that is not JSON,
// a disabled destination, and credentials that cannot be decrypted. Each must still get its next
// run time. Without it the job would stay due and be tried and logged again on every tick.
TEST_F(BackupSchedulerTest, SkippedRunsStillMoveTheJobOn) {
  Active("alpha");
  const auto bad_filter = Job(Dest("d1"), "files", "daily", "not json");
  const int64_t off = Dest("d2");
  auto dest = backups_->GetBackupDestination(ctx_, off).value();
  dest.Disabled = true;
  ASSERT_TRUE(backups_->UpdateBackupDestination(ctx_, dest));
  const auto disabled_dest = Job(off);
  // This row is built by hand because Dest would encrypt its credentials properly; three loose
  // bytes are no valid ciphertext for the key.
  store::BackupDestination unreadable{
      .Name = "d3", .Kind = "local", .RepoURL = "/r", .EncCredentials = {1, 2, 3}};
  ASSERT_TRUE(backups_->InsertBackupDestination(ctx_, unreadable));
  const auto bad_creds = Job(unreadable.ID);

  sched_->Tick(ctx_);
  EXPECT_TRUE(Items().empty());
  EXPECT_TRUE(Logged("select accounts"));
  EXPECT_TRUE(Logged("destination disabled, skipping"));
  EXPECT_TRUE(Logged("decrypt creds"));
  for (const auto& job : {bad_filter, disabled_dest, bad_creds}) {
    EXPECT_EQ(backups_->GetBackupJob(ctx_, job.ID).value().NextRunAt.String,
              base::FormatStoreTime(At(15, 3, 0)));
  }
}

// No item has finished, so the first run is still running when the second trigger comes. That
// trigger succeeds all the same: a skipped run is logged and is not an error to the caller.
TEST_F(BackupSchedulerTest, TriggerWhileARunIsInFlightOpensNone) {
  Active("alpha");
  const auto job = Job(Dest("d1"));
  ASSERT_TRUE(sched_->Trigger(ctx_, job.ID));
  ASSERT_TRUE(sched_->Trigger(ctx_, job.ID));
  EXPECT_EQ(Runs(job.ID).size(), 1U);
  EXPECT_TRUE(Logged("previous run still in flight, skipping"));
}

// The two refusals differ in kind. A disabled job gives an error that callers can test for with
// Is, and an unknown ID gives the store's error with the ID put before it.
TEST_F(BackupSchedulerTest, TriggerOfADisabledOrUnknownJob) {
  Active("alpha");
  auto job = Job(Dest("d1"));
  job.Enabled = false;
  ASSERT_TRUE(backups_->UpdateBackupJob(ctx_, job));
  auto off = sched_->Trigger(ctx_, job.ID);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Is(kJobDisabled));
  EXPECT_TRUE(Runs(job.ID).empty());
  auto unknown = sched_->Trigger(ctx_, 4242);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("backupsched: get job 4242: "))
      << unknown.error().Message();
}

TEST_F(BackupSchedulerTest, RunsSettleOnTheLastItem) {
  struct Case {
    std::string Name;
    std::vector<bool> Outcomes;
    std::string State;
    size_t Forgets;
  };
  // Retention follows a run in which at least one account was saved. The retention jobs add up
  // over the cases: 1 after the mixed run, still 1 after the failed one, 2 after the last.
  const std::vector<Case> cases = {
      {"mixed", {true, false, true}, "partial", 1},
      {"all failed", {false, false, false}, "failed", 0},
      {"all ok", {true, true, true}, "success", 1},
  };
  Active("alpha");
  Active("beta");
  Active("gamma");
  size_t forgets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto job = Job(Dest(c.Name));
    ASSERT_TRUE(sched_->Trigger(ctx_, job.ID));
    std::vector<store::Job> mine;
    for (const auto& row : Queued(jobs::kKindResticBackup))
      if (base::json::Unmarshal<jobs::BackupItem>(row.Payload).value().JobID == job.ID) mine.push_back(row);
    ASSERT_EQ(mine.size(), 3U);
    for (size_t i = 0; i < 3; ++i) {
      // The state is read before each result is handed in, so this shows that the first two
      // results leave the run open and the third settles it, whatever the mix of outcomes.
      EXPECT_EQ(Runs(job.ID)[0].State, "running");
      sched_->Finished(ctx_, mine[i], c.Outcomes[i]);
    }
    const auto run = Runs(job.ID)[0];
    EXPECT_EQ(run.State, c.State);
    EXPECT_TRUE(run.FinishedAt.Valid);
    forgets += c.Forgets;
    const auto queued = Queued(jobs::kKindResticForget);
    ASSERT_EQ(queued.size(), forgets);
    // Without a new retention job the newest one in the queue belongs to an earlier case, so there
    // is nothing here to compare.
    if (c.Forgets == 0) continue;
    const auto forget = base::json::Unmarshal<jobs::ForgetItem>(queued.back().Payload).value();
    EXPECT_EQ(forget, (jobs::ForgetItem{.RunID = run.ID,
                                        .DestID = job.DestinationID,
                                        .Component = "files",
                                        .JobName = "nightly",
                                        .KeepLast = 3,
                                        .KeepDaily = 7}));
    EXPECT_EQ(queued.back().Lane, "backup");
    // A retention job gets one attempt where a backup item gets two, and it names no account
    // because it works on the repository as a whole.
    EXPECT_EQ(queued.back().MaxAttempts, 1);
    EXPECT_FALSE(queued.back().AccountID.has_value());
  }
}

TEST_F(BackupSchedulerTest, ARunWhoseItemsAllFailedToQueueSettlesAtOnce) {
  Active("alpha");
  Active("beta");
  const auto job = Job(Dest("d1"));
  // The database trigger aborts just the inserts of backup items, so the run itself is stored but
  // none of its items are. No item will ever report back, so the scheduler has to count both
  // accounts as failed and settle the run itself.
  store::testing::Exec(DB(),
                       "CREATE TRIGGER no_items BEFORE INSERT ON jobs WHEN NEW.kind = 'restic.backup' "
                       "BEGIN SELECT RAISE(ABORT, 'queue full'); END;");
  ASSERT_TRUE(sched_->Trigger(ctx_, job.ID));
  auto runs = Runs(job.ID);
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].State, "failed");
  EXPECT_EQ(runs[0].AccountsFailed, 2);
  EXPECT_TRUE(Logged("enqueue backup item"));
  // The job is not held up by it: the next trigger opens a new run.
  store::testing::Exec(DB(), "DROP TRIGGER no_items;");
  // Had the first run been left open, this trigger would be skipped as still in flight and the
  // count would stay at 1.
  ASSERT_TRUE(sched_->Trigger(ctx_, job.ID));
  EXPECT_EQ(Runs(job.ID).size(), 2U);
}

TEST_F(BackupSchedulerTest, RunSettlesStuckRunsAtStart) {
  Active("alpha");
  const auto job = Job(Dest("d1"));
  // The run expects one account and has one success counted, yet nothing has settled it. This is
  // the state left behind when the panel stops between counting the last item and closing the run.
  const int64_t run = backups_->InsertBackupJobRun(ctx_, job.ID, 1).value();
  ASSERT_TRUE(backups_->BumpRunProgress(ctx_, run, true));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread loop([&] { sched_->Run(ctx); });
  while (!Logged("finalized stuck backup runs")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The log line is the sign that the settling at the start is done. Cancelling then ends the
  // loop, and the results are read only after the join, when no other thread writes any more.
  cancel();
  loop.join();
  EXPECT_EQ(Runs(job.ID).back().State, "success");  // the newest first: the tick's new run leads
  EXPECT_TRUE(Logged("backup scheduler stopped"));
}

TEST_F(BackupSchedulerTest, ItemsSendTheirComponent) {
  const auto a = Active("alpha");
  const int64_t dest = Dest("d1");
  jobs::BackupItem item{.JobID = 1,
                        .RunID = 0,
                        .DestID = dest,
                        .AccountID = a.ID,
                        .UID = a.UID,
                        .Username = a.Username,
                        .JobName = "nightly"};
  const auto job = Job(dest);
  item.JobID = job.ID;
  // The run is stored for real because the snapshots saved below carry its ID.
  item.RunID = backups_->InsertBackupJobRun(ctx_, job.ID, 3).value();
  const std::string home = "/home/u" + std::to_string(a.UID);

  item.Component = "files";
  auto [deadline_ctx, release] = base::WithTimeout(ctx_, std::chrono::minutes(10));
  ASSERT_TRUE(sched_->RunItem(deadline_ctx, AsJob(jobs::kKindResticBackup, item)));
  auto sent = agent_.LastParams<rpc::ResticBackupReq>("ResticBackup").value();
  EXPECT_EQ(sent.SrcPath, home);
  // Maildir is left out of the files component because the mail component saves it on its own;
  // without this mail would be stored twice.
  EXPECT_EQ(sent.Excludes, (Strings{".cache", "backups", "Maildir"}));
  EXPECT_EQ(sent.Tags, ItemTags(item));
  EXPECT_EQ(sent.Repo.Password, "s3cret");
  // Ten minutes are sent as about 600 seconds. The upper bound of 601 leaves room for rounding up,
  // the lower one for a slow machine. The mail item below runs without a deadline and therefore
  // sends 0.
  EXPECT_GT(sent.TimeoutSeconds, 500);
  EXPECT_LE(sent.TimeoutSeconds, 601);

  item.Component = "mail";
  ASSERT_TRUE(sched_->RunItem(ctx_, AsJob(jobs::kKindResticBackup, item)));
  sent = agent_.LastParams<rpc::ResticBackupReq>("ResticBackup").value();
  EXPECT_EQ(sent.SrcPath, home + "/Maildir");
  EXPECT_TRUE(sent.Excludes.empty());
  EXPECT_EQ(sent.TimeoutSeconds, 0);

  auto snaps = backups_->ListBackupSnapshotsForAccount(ctx_, a.ID, 0).value();
  ASSERT_EQ(snaps.size(), 2U);
  EXPECT_EQ(snaps[0].ResticSnapshotID, "1a2b3c4d");
  EXPECT_EQ(snaps[0].JobRunID, item.RunID);

  // An account without databases: success, no snapshot, and the next item is a first run again.
  agent_.Reply("BackupDatabases", rpc::BackupDatabasesResp{});
  // The agent answers without a snapshot ID, and an empty ID is not stored. HasPriorSnapshot
  // therefore stays false, so the next databases item still gets the longer time limit of a first
  // run.
  item.Component = "databases";
  ASSERT_TRUE(sched_->RunItem(ctx_, AsJob(jobs::kKindResticBackup, item)));
  EXPECT_EQ(agent_.LastParams<rpc::BackupDatabasesReq>("BackupDatabases").value().UID, a.UID);
  EXPECT_EQ(backups_->ListBackupSnapshotsForAccount(ctx_, a.ID, 0).value().size(), 2U);
  EXPECT_FALSE(backups_->HasPriorSnapshot(ctx_, a.ID, "databases", dest).value());
  EXPECT_EQ(sched_->IdleAgents(), 2U);

  // A job of another kind that lands on this lane is refused by name and not treated as a backup.
  auto odd = sched_->RunItem(ctx_, store::Job{.Kind = "restic.prune"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "backupsched: unexpected backup-lane kind \"restic.prune\"");
}

// The agent's own text has to survive in the error, since it is what explains the failure, and the
// connection has to return on this path too. If it stayed out, two such failures would leave the
// pool empty and later items waiting.
TEST_F(BackupSchedulerTest, AgentFailuresComeBackUnchangedAndTheConnectionReturns) {
  const auto a = Active("alpha");
  const int64_t dest = Dest("d1");
  agent_.Fail("ResticBackup", "handler_error", "restic: repository locked");
  const jobs::BackupItem item{.DestID = dest, .AccountID = a.ID, .UID = a.UID, .Component = "files"};
  auto r = sched_->RunItem(ctx_, AsJob(jobs::kKindResticBackup, item));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("restic: repository locked"), std::string::npos);
  EXPECT_EQ(sched_->IdleAgents(), 2U);
}

TEST_F(BackupSchedulerTest, ADeletedAccountsQueuedItemDoesNotRun) {
  const auto a = Active("alpha");
  const auto job = Job(Dest("d1"));
  ASSERT_TRUE(sched_->Trigger(ctx_, job.ID));
  // The row is copied out before the account is deleted, so RunItem gets an item that names an
  // account which is gone. It must look the account up again and not trust the UID in the payload.
  const auto row = Queued(jobs::kKindResticBackup).at(0);
  ASSERT_TRUE(accounts_->DeleteAccount(ctx_, a.ID));
  auto r = sched_->RunItem(ctx_, row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(agent_.Requests("ResticBackup").empty());
  // Failing, it still settles the run.
  sched_->Finished(ctx_, row, false);
  // The run waits for one result per item. If the failed item were not counted, the run would stay
  // open and the job's later triggers would be skipped.
  EXPECT_EQ(Runs(job.ID)[0].State, "failed");
}

// A first run copies the whole tree, while later ones send just what changed, so it gets five
// hours against one.
TEST_F(BackupSchedulerTest, TimeoutsByKind) {
  EXPECT_EQ(sched_->Timeout(AsJob(jobs::kKindResticBackup, jobs::BackupItem{.FirstRun = true})),
            std::chrono::hours(5));
  EXPECT_EQ(sched_->Timeout(AsJob(jobs::kKindResticBackup, jobs::BackupItem{})), std::chrono::hours(1));
  EXPECT_EQ(sched_->Timeout(AsJob(jobs::kKindResticForget, jobs::ForgetItem{})), std::chrono::hours(1));
}

TEST_F(BackupSchedulerTest, RetentionThenPanelMeta) {
  struct Case {
    std::string Name;
    int64_t KeepLast;
    bool Meta, Recred, ForgetFails;
    bool WantForget, WantMeta;
  };
  // With KeepLast and KeepDaily both 0 there is no retention policy, so no forget is sent, but the
  // metadata snapshot is still made. The snapshot is skipped when the destination has it switched
  // off, when it needs new credentials, and when the forget failed; in that last case the item
  // fails as well.
  const std::vector<Case> cases = {
      {"keeps", 3, true, false, false, true, true},
      {"keeps nothing", 0, true, false, false, false, true},
      {"needs credentials", 3, true, true, false, true, false},
      {"meta off", 3, false, false, false, true, false},
      {"forget fails", 3, true, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int64_t dest = Dest(c.Name, "local", c.Meta, c.Recred);
    // The agent's record of requests grows over the whole table, so each case compares with the
    // counts taken just before it.
    const size_t forgets = agent_.Requests("ResticForget").size();
    const size_t backups = agent_.Requests("ResticBackup").size();
    if (c.ForgetFails) agent_.Enqueue("ResticForget", agenttest::Answer::Fail("handler_error", "locked"));
    const jobs::ForgetItem item{
        .DestID = dest, .Component = "mail", .JobName = "nightly", .KeepLast = c.KeepLast};
    EXPECT_EQ(static_cast<bool>(sched_->RunItem(ctx_, AsJob(jobs::kKindResticForget, item))), !c.ForgetFails);
    EXPECT_EQ(agent_.Requests("ResticForget").size(), forgets + (c.WantForget ? 1 : 0));
    if (c.WantForget) {
      const auto sent = agent_.LastParams<rpc::ResticForgetReq>("ResticForget").value();
      // The component is the one tag sent, though the item also names its job. Retention therefore
      // covers the component's snapshots at this destination whichever job made them.
      EXPECT_EQ(sent.Tags, Strings{"component=mail"});
      EXPECT_EQ(sent.KeepLast, c.KeepLast);
    }
    EXPECT_EQ(agent_.Requests("ResticBackup").size(), backups + (c.WantMeta ? 1 : 0));
    const auto stored = backups_->GetBackupDestination(ctx_, dest).value();
    // The stamp is the only trace of a metadata snapshot in the store, so it must be set exactly
    // in the cases where one was made.
    EXPECT_EQ(!stored.LastMetaAt.String.empty(), c.WantMeta);
    if (c.WantMeta) {
      const auto sent = agent_.LastParams<rpc::ResticBackupReq>("ResticBackup").value();
      EXPECT_EQ(sent.SrcPath, "/var/lib/vestrion/backup-stage/panel-meta");
      // These tags name no account and no component, so a forget filtered by "component=mail" does
      // not match the panel's own snapshots.
      EXPECT_EQ(sent.Tags, (Strings{"panel_meta=1", "job=nightly"}));
      EXPECT_EQ(sent.TimeoutSeconds, 0);
      EXPECT_TRUE(sent.Excludes.empty());
    }
    EXPECT_EQ(staging_.load(), 0);  // every staging was cleaned up
    EXPECT_EQ(sched_->IdleAgents(), 2U);
  }
}

// After retention an account's list holds what the repository holds: the pointers of the
// snapshots it removed go (a pointer may keep restic's short id), those of other components and
// destinations stay, and without the repository's own list nothing goes.
TEST_F(BackupSchedulerTest, RetentionDropsThePointersOfRemovedSnapshots) {
  struct Case {
    std::string Name;
    bool ForgetFails, ListFails;
    Strings WantKept;
  };
  // The second case is the subtle one: a forget can remove snapshots and then fail while pruning.
  // The repository is listed even so and the stale pointer goes, although the item reports the
  // failure. In the third case there is no list to go by, and a pointer kept too long is better
  // than one dropped for a snapshot that still exists.
  const std::vector<Case> cases = {
      {"forget removed the older run", false, false, {"kept1234", "mail0001", "other001"}},
      {"forget failed after removing", true, false, {"kept1234", "mail0001", "other001"}},
      {"repository not listed", false, true, {"gone5678", "kept1234", "mail0001", "other001"}},
  };
  const auto acc = Active("alpha");
  const int64_t dest = Dest("d1", "local", /*meta=*/false);
  const int64_t elsewhere = Dest("d2", "local", /*meta=*/false);
  const auto job = Job(dest, "files");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int64_t run = backups_->InsertBackupJobRun(ctx_, job.ID, 1).value();
    // Spelling out std::tuple in the first entry fixes the type of the list, so the others can be
    // plain braces. Of the four rows just the first two match the item's destination and
    // component.
    for (auto [at, component, id] : {std::tuple{dest, "files", "gone5678"},
                                     {dest, "files", "kept1234"},
                                     {dest, "mail", "mail0001"},
                                     {elsewhere, "files", "other001"}}) {
      store::BackupSnapshot row{.AccountID = acc.ID,
                                .JobRunID = run,
                                .DestinationID = at,
                                .Component = component,
                                .ResticSnapshotID = id};
      ASSERT_TRUE(backups_->InsertBackupSnapshot(ctx_, row));
    }
    if (c.ForgetFails)
      agent_.Enqueue("ResticForget", agenttest::Answer::Fail("handler_error", "prune: locked"));
    if (c.ListFails) {
      agent_.Fail("ResticSnapshots", "handler_error", "repository is locked");
    } else {
      // The list holds one snapshot, under its long and its short ID. "kept1234" is matched by the
      // short one and "gone5678" by neither. The mail pointer is missing from this list as well,
      // so the clean-up has to look at pointers of its own component only.
      agent_.Reply("ResticSnapshots", rpc::ResticSnapshotsResp{
                                          .Snapshots = {{.ID = "kept1234deadbeef", .ShortID = "kept1234"}}});
    }
    const jobs::ForgetItem item{.DestID = dest, .Component = "files", .JobName = "nightly", .KeepDaily = 7};
    // Meta is off for this destination and KeepDaily is set, so the item comes down to the forget
    // and the listing after it.
    EXPECT_EQ(static_cast<bool>(sched_->RunItem(ctx_, AsJob(jobs::kKindResticForget, item))), !c.ForgetFails);
    if (!c.ListFails)
      EXPECT_EQ(agent_.LastParams<rpc::ResticSnapshotsReq>("ResticSnapshots").value().Tags,
                Strings{"component=files"});

    Strings kept;
    const auto snaps = backups_->ListBackupSnapshotsForAccount(ctx_, acc.ID, 0).value();
    for (const auto& snap : snaps) kept.push_back(snap.ResticSnapshotID);
    std::ranges::sort(kept);
    EXPECT_EQ(kept, c.WantKept);
    // The pointer of the removed snapshot can still be looked up in just the case where the
    // listing failed; otherwise a restore could be asked for a snapshot that no longer exists.
    EXPECT_EQ(backups_->GetBackupSnapshotByResticID(ctx_, "gone5678").has_value(), c.ListFails);
    EXPECT_EQ(sched_->IdleAgents(), 2U);
    // Each case inserts the same four IDs again, so the rows are cleared to keep one case's
    // pointers out of the next.
    ASSERT_TRUE(DB().Exec(ctx_, "DELETE FROM backup_snapshots"));
  }
}

TEST_F(BackupSchedulerTest, PanelMetaFailuresLeaveNoStampAndNoStage) {
  const int64_t dest = Dest("d1");
  agent_.Enqueue("ResticBackup", agenttest::Answer::Fail("handler_error", "restic: no space"));
  // With both keep values at 0 no forget is sent, so the item goes straight to the metadata
  // snapshot.
  const jobs::ForgetItem item{.DestID = dest, .Component = "files", .JobName = "nightly"};
  ASSERT_TRUE(sched_->RunItem(ctx_, AsJob(jobs::kKindResticForget, item)));  // the forget itself succeeds
  EXPECT_EQ(backups_->GetBackupDestination(ctx_, dest).value().LastMetaAt.String, "");
  // The stage was made before restic failed, so it has to be cleaned up on this path as well. A
  // failed snapshot does not fail the item: it shows in the log and in the missing stamp.
  EXPECT_EQ(cleanups_.load(), 1);
  EXPECT_TRUE(Logged("panel-meta backup failed"));

  stage_fails_ = true;
  ASSERT_TRUE(sched_->RunItem(ctx_, AsJob(jobs::kKindResticForget, item)));
  EXPECT_TRUE(Logged("panel-meta stage failed"));
  // The count is still 1 from the first half: without a stage there is nothing to send, so restic
  // is not called.
  EXPECT_EQ(agent_.Requests("ResticBackup").size(), 1U);
}

TEST_F(BackupSchedulerTest, PanelMetaSnapshotsOfTwoDestinationsNeverStageAtOnce) {
  const int64_t d1 = Dest("d1");
  const int64_t d2 = Dest("d2");
  // The snapshot's backup waits until the other forget has had time to reach its staging.
  agent_.On("ResticBackup", [](const rpc::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return agenttest::Answer::Result(rpc::ResticBackupResp{.SnapshotID = "feedbeef"});
  });
  // Each forget has a connection of its own, so the pool does not hold them apart. Both stage into
  // the same directory, and an overlap would let one clean up or overwrite what the other is still
  // sending.
  std::vector<std::thread> forgets;
  for (const int64_t dest : {d1, d2}) {
    forgets.emplace_back([&, dest] {
      const jobs::ForgetItem item{.DestID = dest, .Component = "files", .JobName = "nightly"};
      EXPECT_TRUE(sched_->RunItem(ctx_, AsJob(jobs::kKindResticForget, item)));
    });
  }
  for (auto& t : forgets) t.join();
  // A peak of 1 with two clean-ups means that both stages were made, one after the other.
  EXPECT_EQ(max_staging_.load(), 1);
  EXPECT_EQ(cleanups_.load(), 2);
  EXPECT_FALSE(backups_->GetBackupDestination(ctx_, d1).value().LastMetaAt.String.empty());
  EXPECT_FALSE(backups_->GetBackupDestination(ctx_, d2).value().LastMetaAt.String.empty());
}

// Restores start from a pointer in the store, so this fixture adds an account, a destination and a
// run for such pointers to belong to.
class RestoreTest : public BackupSchedulerTest {
 protected:
  void SetUp() override {
    BackupSchedulerTest::SetUp();
    acc_ = Active("alpha");
    dest_ = Dest("d1");
    const auto job = Job(dest_);
    run_ = backups_->InsertBackupJobRun(ctx_, job.ID, 3).value();
  }
  // Only the pointer row is stored. The fake agent never looks for the snapshot, so any ID will
  // do, as long as lookups within a test can tell them apart.
  std::string Snapshot(const std::string& component, const std::string& id) {
    store::BackupSnapshot s{.AccountID = acc_.ID,
                            .JobRunID = run_,
                            .DestinationID = dest_,
                            .Component = component,
                            .ResticSnapshotID = id};
    EXPECT_TRUE(backups_->InsertBackupSnapshot(ctx_, s));
    return id;
  }
  types::Account acc_;
  int64_t dest_ = 0;
  int64_t run_ = 0;
};

TEST_F(RestoreTest, FilesAndMailGoBackIntoTheAccountsHome) {
  struct Case {
    std::string Component, Mode;
    bool WantWipe;
  };
  // The home is wiped just for files in "wipe" mode. A mail restore asked for with "wipe" leaves
  // it alone, since Maildir is a part of the home and the wipe would take the account's other
  // files with it. An empty mode is accepted and comes back as it was given.
  const std::vector<Case> cases = {
      {"files", "wipe", true}, {"files", "overwrite", false}, {"mail", "wipe", false}, {"mail", "", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Component + " " + c.Mode);
    const std::string id = Snapshot(c.Component, "abcdef0" + std::to_string(n++));
    const size_t wipes = agent_.Requests("WipeAccountHome").size();
    const Strings includes = {"/home/u" + std::to_string(acc_.UID) + "/public_html"};
    auto r = sched_->Restore(ctx_, id, {.Includes = includes, .Mode = c.Mode});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Component, c.Component);
    EXPECT_EQ(r->Mode, c.Mode);
    EXPECT_EQ(r->Includes, includes);
    EXPECT_EQ(agent_.Requests("WipeAccountHome").size(), wipes + (c.WantWipe ? 1 : 0));
    const auto sent = agent_.LastParams<rpc::ResticRestoreReq>("ResticRestore").value();
    EXPECT_EQ(sent.UID, acc_.UID);
    // The target is the root because the snapshot holds full paths: /home/u<uid>/public_html goes
    // back to where it was. A target inside the home would nest the whole path below it.
    EXPECT_EQ(sent.TargetDir, "/");
    EXPECT_EQ(sent.SnapshotID, id);
    EXPECT_EQ(sent.Includes, includes);
    EXPECT_EQ(sched_->IdleAgents(), 2U);
  }
  // The wipe and the restore are one account's: the wipe names the same uid.
  EXPECT_EQ(agent_.LastParams<rpc::WipeAccountHomeReq>("WipeAccountHome").value().UID, acc_.UID);
}

// Mode "wipe" is given on purpose: for databases it must not touch the home, and the restore goes
// through RestoreDatabases alone, with both filters passed on unchanged.
TEST_F(RestoreTest, DatabasesTakeTheFilters) {
  const std::string id = Snapshot("databases", "d00dfeed");
  auto r = sched_->Restore(ctx_, id,
                           {.OnlyDatabases = {"alpha_wp"}, .OnlyTables = {"alpha_wp.posts"}, .Mode = "wipe"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Component, "databases");
  const auto sent = agent_.LastParams<rpc::RestoreDatabasesReq>("RestoreDatabases").value();
  EXPECT_EQ(sent.UID, acc_.UID);
  EXPECT_EQ(sent.SnapshotID, id);
  EXPECT_EQ(sent.OnlyDatabases, Strings{"alpha_wp"});
  EXPECT_EQ(sent.OnlyTables, Strings{"alpha_wp.posts"});
  EXPECT_FALSE(sent.CreateMissing) << "a database the account deleted is not made again";
  EXPECT_TRUE(agent_.Requests("WipeAccountHome").empty());
  EXPECT_TRUE(agent_.Requests("ResticRestore").empty());
}

// A database that did not come back is never a success: with others back the restore is
// partial and names it, with none back it fails.
TEST_F(RestoreTest, DatabasesLeftBehindAreNeverASuccess) {
  const std::string id = Snapshot("databases", "d00dbeef");
  // One database is back and one is not, so the call succeeds, and the caller learns of the loss
  // from DatabasesFailed and not from an error.
  agent_.Enqueue("RestoreDatabases",
                 agenttest::Answer::Result(rpc::RestoreDatabasesResp{
                     .DatabasesRestored = 1, .Failed = {{"u9_b", "definitions: denied"}}}));
  auto partial = sched_->Restore(ctx_, id, {});
  ASSERT_TRUE(partial) << partial.error().Message();
  EXPECT_EQ(partial->DatabasesFailed, (std::map<std::string, std::string>{{"u9_b", "definitions: denied"}}));
  EXPECT_TRUE(Logged("restore partial"));

  // With the same failure but none restored, the call itself fails, and its text joins the
  // database's name and the reason.
  agent_.Enqueue(
      "RestoreDatabases",
      agenttest::Answer::Result(rpc::RestoreDatabasesResp{.Failed = {{"u9_b", "definitions: denied"}}}));
  auto none = sched_->Restore(ctx_, id, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "databases not restored: u9_b: definitions: denied");
  EXPECT_EQ(sched_->IdleAgents(), 2U);
}

TEST_F(RestoreTest, FailuresBorrowNothingOrGiveItBack) {
  const std::string files = Snapshot("files", "cafe0001");
  // A failed wipe restores nothing.
  agent_.Enqueue("WipeAccountHome", agenttest::Answer::Fail("handler_error", "wipe: busy"));
  auto wiped = sched_->Restore(ctx_, files, {.Mode = "wipe"});
  ASSERT_FALSE(wiped);
  EXPECT_TRUE(wiped.error().Message().starts_with("wipe before restore: ")) << wiped.error().Message();
  // The order is wipe, then restore. If the wipe fails, the restore must stop there, or old and
  // new files would end up mixed in a home that was meant to be emptied first.
  EXPECT_TRUE(agent_.Requests("ResticRestore").empty());
  EXPECT_EQ(sched_->IdleAgents(), 2U);

  // No mode is given this time, so no wipe comes before and the failure is the restore's own.
  agent_.Enqueue("ResticRestore",
                 agenttest::Answer::Fail("handler_error", "restic restore: include outside"));
  auto failed = sched_->Restore(ctx_, files, {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("restic restore: include outside"), std::string::npos);
  EXPECT_TRUE(Logged("restore failed"));
  EXPECT_EQ(sched_->IdleAgents(), 2U);

  auto empty = sched_->Restore(ctx_, "", {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrSnapshotIDRequired));
  // Requests of all methods are counted, so the equal count below shows that an unknown ID is
  // turned away in the store before the agent is asked for anything.
  const size_t before = agent_.Requests().size();
  auto unknown = sched_->Restore(ctx_, "deadbeef", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("backupsched: lookup snapshot deadbeef: "))
      << unknown.error().Message();
  EXPECT_EQ(agent_.Requests().size(), before);
  EXPECT_EQ(sched_->IdleAgents(), 2U);
}

TEST_F(RestoreTest, ASnapshotGoesBackOnlyIntoItsOwnersHome) {
  const auto other = Active("mallory");
  // The snapshot belongs to the second account, while the destination and the run are the
  // fixture's own, so the owner can come from the snapshot's account alone.
  store::BackupSnapshot theirs{.AccountID = other.ID,
                               .JobRunID = run_,
                               .DestinationID = dest_,
                               .Component = "files",
                               .ResticSnapshotID = "b0b0b0b0"};
  ASSERT_TRUE(backups_->InsertBackupSnapshot(ctx_, theirs));
  // Whatever paths the restore names, the agent is told the snapshot owner's uid, and with
  // it puts back only what lies below that home.
  const Strings victims = {"/home/u" + std::to_string(acc_.UID) + "/public_html"};
  ASSERT_TRUE(sched_->Restore(ctx_, "b0b0b0b0", {.Includes = victims, .Mode = "wipe"}));
  EXPECT_EQ(agent_.LastParams<rpc::ResticRestoreReq>("ResticRestore").value().UID, other.UID);
  EXPECT_EQ(agent_.LastParams<rpc::WipeAccountHomeReq>("WipeAccountHome").value().UID, other.UID);
}

TEST_F(BackupSchedulerTest, BorrowingWaitsForAConnectionAndGivesUpWithItsContext) {
  // A scheduler of one connection, lent out to a restore that the agent holds.
  Deps deps = MakeDeps();
  // Shrinking the list to one pointer gives a pool where a single running item is enough to make
  // the next one wait.
  deps.Agents.resize(1);
  Scheduler one(std::move(deps));
  const auto a = Active("alpha");
  const int64_t dest = Dest("d1");
  std::atomic<bool> release{false};
  agent_.On("ResticBackup", [&](const rpc::Request&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return agenttest::Answer::Result(rpc::ResticBackupResp{.SnapshotID = "0badc0de"});
  });
  const jobs::BackupItem item{.DestID = dest, .AccountID = a.ID, .UID = a.UID, .Component = "files"};
  // The holder needs a thread of its own, because RunItem does not return until the agent answers,
  // and the handler above waits for release.
  std::thread holder([&] { EXPECT_TRUE(one.RunItem(ctx_, AsJob(jobs::kKindResticBackup, item))); });
  agent_.WaitForRequests(1);
  while (one.IdleAgents() != 0) std::this_thread::yield();
  // A second borrower waits for the connection only as long as its context lasts.
  auto [ending, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto gave_up = one.RunItem(ending, AsJob(jobs::kKindResticBackup, item));
  ASSERT_FALSE(gave_up);
  // The count is still 1: the second item gave up after 300 milliseconds while waiting for the
  // connection, so its backup never reached the agent.
  EXPECT_EQ(agent_.Requests("ResticBackup").size(), 1U);
  // The handler has to be let go before the join, or the holder would never end. The connection is
  // then back in the pool of one.
  release = true;
  holder.join();
  EXPECT_EQ(one.IdleAgents(), 1U);
}

TEST_F(BackupSchedulerTest, ARunThroughTheBackupLane) {
  const auto a = Active("alpha");
  const auto b = Active("beta");
  const int64_t dest = Dest("d1");
  const auto job = Job(dest, "files");
  // The queued failure goes to whichever item asks first, and with two workers that may be either.
  // The checks below therefore look at both accounts and at the totals, not at who failed.
  agent_.Enqueue("ResticBackup", agenttest::Answer::Fail("handler_error", "restic: permission denied"));
  store::JobRepo job_repo(DB());
  const auto lane = BackupLane(job_repo);
  ASSERT_TRUE(sched_->Trigger(ctx_, job.ID));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread loop([&] { (void)lane->Run(ctx); });
  // The wait is for the retention job to be done and not just for the run to settle, because the
  // forget request and the metadata stamp checked below come from that last step.
  const auto settled = [&] {
    const auto forgets = Queued(jobs::kKindResticForget);
    return !forgets.empty() && forgets[0].State == store::kJobStateDone;
  };
  while (!settled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  loop.join();
  // One item failed its first attempt and succeeded on its second: every account is saved.
  const auto run = Runs(job.ID).at(0);
  // The first attempt's failure leaves no mark on the run: an item is counted when its attempts
  // are over, and backup items have two.
  EXPECT_EQ(run.State, "success");
  EXPECT_EQ(run.AccountsSucceeded, 2);
  for (const auto& acc : {a, b}) EXPECT_TRUE(backups_->HasPriorSnapshot(ctx_, acc.ID, "files", dest).value());
  EXPECT_EQ(agent_.LastParams<rpc::ResticForgetReq>("ResticForget").value().Tags, Strings{"component=files"});
  EXPECT_FALSE(backups_->GetBackupDestination(ctx_, dest).value().LastMetaAt.String.empty());
  EXPECT_EQ(sched_->IdleAgents(), 2U);
}

// Only hosting accounts whose home is on the host are taken: an administrator, and an account
// whose user was never made here, would only fail the run.
TEST_F(BackupSchedulerTest, RunsTakeOnlyAccountsWithAHome) {
  // Active has to come first, since it makes the package that the MakeAccount calls below use.
  const auto customer = Active("customer");
  const auto reseller_acc = MakeAccount("resellr", package_, std::nullopt, types::kRoleReseller);
  ASSERT_TRUE(accounts_->SetAccountState(ctx_, reseller_acc.ID, types::kAccountStateActive));
  const auto reseller = accounts_->GetAccount(ctx_, reseller_acc.ID).value();
  const auto homeless = Active("homeless");
  // The home is taken away by UID after the account was made active, so its state alone would
  // still let it into the run.
  homeless_.insert(homeless.UID);
  const auto admin_acc = MakeAccount("rootadm", package_, std::nullopt, types::kRoleAdmin);
  ASSERT_TRUE(accounts_->SetAccountState(ctx_, admin_acc.ID, types::kAccountStateActive));

  for (const std::string component : {"files", "databases"}) {
    SCOPED_TRACE(component);
    const auto job = Job(Dest("d-" + component), component);
    ASSERT_TRUE(sched_->Trigger(ctx_, job.ID));
    std::vector<int64_t> got;
    for (const auto& item : Items())
      if (item.JobID == job.ID) got.push_back(item.AccountID);
    // The customer and the reseller are taken; the administrator and the account without a home
    // are not. They are left out before the run is opened, so the total is 2 and they do not count
    // as failures.
    EXPECT_EQ(got, (std::vector<int64_t>{customer.ID, reseller.ID}));
    EXPECT_EQ(Runs(job.ID).at(0).AccountsTotal, 2);
  }
  EXPECT_TRUE(Logged("accounts without a home left out"));
}

// A run's failed accounts are kept with the code and text of their failure; the worker hands
// them over, and the run reads "partial" when some were saved.
TEST_F(BackupSchedulerTest, APartialRunNamesItsFailedAccountsAndWhy) {
  const auto a = Active("alpha");
  const auto b = Active("beta");
  const auto c = Active("gamma");
  const int64_t dest = Dest("d1");
  const auto job = Job(dest, "files");
  const std::string beta_home = base::Format("/home/u%d", b.UID);
  // The answer depends on the path asked for and not on the order of calls, since two workers may
  // send the items in any order.
  agent_.On("ResticBackup", [&](const rpc::Request& req) {
    const auto sent = base::json::Unmarshal<rpc::ResticBackupReq>(req.Params.Text).value();
    if (sent.SrcPath == beta_home)
      return agenttest::Answer::Fail(
          "restic_wrong_password", "restic snapshots: exit status 1: Fatal: wrong password or no key found");
    return agenttest::Answer::Result(rpc::ResticBackupResp{.SnapshotID = "c0ffee00", .SizeBytes = 123456});
  });
  store::JobRepo job_repo(DB());
  const auto lane = BackupLane(job_repo);
  ASSERT_TRUE(sched_->Trigger(ctx_, job.ID));
  // gamma's home goes before its item runs: it fails in words, not as restic's missing path.
  homeless_.insert(c.UID);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread loop([&] { (void)lane->Run(ctx); });
  while (Runs(job.ID).at(0).State == "running") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  loop.join();

  const auto run = Runs(job.ID).at(0);
  EXPECT_EQ(run.State, "partial");
  // Alpha is the one saved. Beta and gamma count once each, however many attempts their items had.
  EXPECT_EQ(run.AccountsSucceeded, 1);
  EXPECT_EQ(run.AccountsFailed, 2);
  const auto failures = backups_->ListRunAccountFailures(ctx_, run.ID).value();
  ASSERT_EQ(failures.size(), 2U);
  EXPECT_EQ(failures[0].AccountID, b.ID);
  EXPECT_EQ(failures[0].Username, "beta");
  // The agent's code is kept as it came, while gamma's comes from the scheduler itself, which
  // looks for the home again when the item runs and not just when the run is opened.
  EXPECT_EQ(failures[0].ErrorCode, "restic_wrong_password");
  EXPECT_NE(failures[0].Error.find("wrong password or no key found"), std::string::npos) << failures[0].Error;
  EXPECT_EQ(failures[1].AccountID, c.ID);
  EXPECT_EQ(failures[1].ErrorCode, kFailureNoHome);
  EXPECT_NE(failures[1].Error.find("has no home"), std::string::npos) << failures[1].Error;
  // The saved account's snapshot has the size restic counted.
  const auto saved = backups_->ListBackupSnapshotsForAccount(ctx_, a.ID, 0).value();
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0].SizeBytes, 123456);
}

// An account whose backup runs past its time limit ends its own part of the run alone: the
// others are saved, and the run names the account in words. It is not tried again, though
// attempts are left: the same tree would hold the lane as long once more.
TEST_F(BackupSchedulerTest, AnAccountPastItsTimeLimitIsNamedAndTheOthersGoOn) {
  auto deps = MakeDeps();
  // No account has a snapshot yet, so the limit for first runs is the one that applies, and half a
  // second keeps the test short. It must still be long enough for the two accounts that answer at
  // once.
  deps.FirstRunTimeout = std::chrono::milliseconds(500);
  deps.MaxAttempts = 3;
  // The new scheduler takes its place before BackupLane is called, because the worker keeps the
  // pointer it is given there.
  sched_ = std::make_unique<Scheduler>(std::move(deps));
  const auto a = Active("alpha");
  const auto b = Active("beta");
  const auto c = Active("gamma");
  const auto job = Job(Dest("d1"), "files");
  const std::string beta_home = base::Format("/home/u%d", b.UID);
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  agent_.On("ResticBackup", [&](const rpc::Request& req) {
    const auto sent = base::json::Unmarshal<rpc::ResticBackupReq>(req.Params.Text).value();
    if (sent.SrcPath != beta_home)
      return agenttest::Answer::Result(rpc::ResticBackupResp{.SnapshotID = "c0ffee00"});
    // A backup held by its account's files: it ends only when its time is up.
    ++held;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // By the time this answer is sent the item has already run out of time, so its text must not
    // show up in the recorded failure.
    return agenttest::Answer::Fail("handler_error", "restic backup: context deadline exceeded");
  });
  store::JobRepo job_repo(DB());
  const auto lane = BackupLane(job_repo);
  ASSERT_TRUE(sched_->Trigger(ctx_, job.ID));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread loop([&] { (void)lane->Run(ctx); });
  while (Runs(job.ID).at(0).State == "running") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The run has settled while the agent's handler is still waiting. It has to be released before
  // the test ends, since it reads variables that live on this stack.
  release = true;
  cancel();
  loop.join();

  const auto run = Runs(job.ID).at(0);
  // Beta's backup reached the agent once although three attempts were allowed, so a timeout ends
  // the item for good.
  EXPECT_EQ(held, 1);
  EXPECT_EQ(run.State, "partial");
  EXPECT_EQ(run.AccountsSucceeded, 2);
  EXPECT_EQ(run.Error, "backup of account beta ran past its time limit");
  const auto failures = backups_->ListRunAccountFailures(ctx_, run.ID).value();
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].AccountID, b.ID);
  EXPECT_EQ(failures[0].ErrorCode, kFailureTimedOut);
  EXPECT_EQ(failures[0].Error, "backup of account beta ran past its time limit");
  for (const auto& saved : {a, c})
    EXPECT_EQ(backups_->ListBackupSnapshotsForAccount(ctx_, saved.ID, 0).value().size(), 1U)
        << saved.Username;
}

// An account that never had mail has no mail directory: its mail item has nothing to save and
// is done, so a mail run over accounts with and without mail succeeds and retention follows.
// A files item whose source is missing still fails: a home has always something to save.
TEST_F(BackupSchedulerTest, AnAccountWithoutMailIsDoneNotFailed) {
  const auto a = Active("alpha");
  const auto b = Active("beta");
  const auto c = Active("gamma");
  const std::string beta_home = base::Format("/home/u%d", b.UID);
  agent_.On("ResticBackup", [&](const rpc::Request& req) {
    const auto sent = base::json::Unmarshal<rpc::ResticBackupReq>(req.Params.Text).value();
    // The prefix covers both of beta's sources, the home itself and the Maildir below it, so the
    // same answer reaches the mail run and the files run, and the component alone makes the
    // difference.
    if (sent.SrcPath.starts_with(beta_home))
      return agenttest::Answer::Fail(
          "restic_source_missing",
          "restic backup: exit status 1: Fatal: all target directories/files do not exist");
    return agenttest::Answer::Result(rpc::ResticBackupResp{.SnapshotID = "c0ffee00"});
  });
  store::JobRepo job_repo(DB());
  const auto lane = BackupLane(job_repo);
  const auto run_job = [&](std::string component) {
    // Each call makes its own destination and a manual job, and hands back the settled run for the
    // checks below.
    const auto job = Job(Dest("d-" + component), component, "manual");
    const size_t forgets = Queued(jobs::kKindResticForget).size();
    EXPECT_TRUE(sched_->Trigger(ctx_, job.ID));
    auto [ctx, cancel] = base::WithCancel(ctx_);
    std::thread loop([&] { (void)lane->Run(ctx); });
    // The run ends before its retention is queued: the lane stops only once both are done.
    const auto ended = [&] {
      const std::string state = Runs(job.ID).at(0).State;
      // A failed run queues no retention, so waiting for one would never end. For the other
      // outcomes the count has to rise above the one taken before the trigger, as the second call
      // still sees the retention job of the first.
      return state != "running" && (state == "failed" || Queued(jobs::kKindResticForget).size() > forgets);
    };
    while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
    loop.join();
    return Runs(job.ID).at(0);
  };

  const auto mail = run_job("mail");
  EXPECT_EQ(mail.State, "success");
  // Beta counts as succeeded although nothing was saved for it. The snapshot counts below show the
  // difference: one each for alpha and gamma, none for beta.
  EXPECT_EQ(mail.AccountsSucceeded, 3);
  EXPECT_EQ(mail.AccountsFailed, 0);
  EXPECT_TRUE(backups_->ListRunAccountFailures(ctx_, mail.ID).value().empty());
  EXPECT_EQ(Queued(jobs::kKindResticForget).size(), 1U) << "retention follows a run that succeeded";
  for (const auto& [acc, saved] : {std::pair{a, 1U}, {b, 0U}, {c, 1U}})
    EXPECT_EQ(backups_->ListBackupSnapshotsForAccount(ctx_, acc.ID, 0).value().size(), saved) << acc.Username;

  // The same agent answer is a failure here. Alpha and gamma are saved, so the run is partial and
  // names beta with the agent's code.
  const auto files = run_job("files");
  EXPECT_EQ(files.State, "partial");
  const auto failures = backups_->ListRunAccountFailures(ctx_, files.ID).value();
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].AccountID, b.ID);
  EXPECT_EQ(failures[0].ErrorCode, "restic_source_missing");
}

// A panel-metadata snapshot that fails is kept on its destination, in a code the pages word,
// until one succeeds: a stage the panel cannot write is the usual cause.
TEST_F(BackupSchedulerTest, APanelMetaFailureIsKeptOnTheDestinationUntilOneSucceeds) {
  const int64_t dest = Dest("d1");
  const jobs::ForgetItem item{.DestID = dest, .Component = "files", .JobName = "nightly"};
  struct Case {
    std::string Name;
    std::function<void()> Arrange;
    std::string Code;
    std::string Text;
  };
  // The cases build on each other and must run in this order: each one switches off the fault of
  // the case before it and sets its own. The last fault is a queued answer that its case uses up,
  // so afterwards nothing stands in the way of a snapshot.
  const std::vector<Case> cases = {
      {"stage not writable", [&] { stage_denied_ = true; }, std::string(kFailureMetaStageDenied),
       "permission denied"},
      {"stage failed",
       [&] {
         stage_denied_ = false;
         stage_fails_ = true;
       },
       std::string(kFailureMetaStage), "disk full"},
      {"restic failed",
       [&] {
         stage_fails_ = false;
         agent_.Enqueue("ResticBackup",
                        agenttest::Answer::Fail("restic_unreachable", "restic backup: no route"));
       },
       "restic_unreachable", "no route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Arrange();
    ASSERT_TRUE(sched_->RunItem(ctx_, AsJob(jobs::kKindResticForget, item))) << "the forget itself succeeds";
    const auto stored = backups_->GetBackupDestination(ctx_, dest).value();
    EXPECT_EQ(stored.MetaErrorCode, c.Code);
    // The code is for the pages to word and the text keeps the cause. Restic's failure keeps the
    // agent's code, while the two stage failures get codes of the scheduler.
    EXPECT_NE(stored.MetaError.find(c.Text), std::string::npos) << stored.MetaError;
    EXPECT_FALSE(stored.MetaErrorAt.empty());
    EXPECT_TRUE(stored.LastMetaAt.String.empty());
  }
  // The first success sets the stamp and clears code and text together, so an old failure does not
  // stay on show beside a good snapshot.
  ASSERT_TRUE(sched_->RunItem(ctx_, AsJob(jobs::kKindResticForget, item)));
  const auto stored = backups_->GetBackupDestination(ctx_, dest).value();
  EXPECT_FALSE(stored.LastMetaAt.String.empty());
  EXPECT_EQ(stored.MetaErrorCode, "");
  EXPECT_EQ(stored.MetaError, "");
}

// A panel-metadata snapshot made without entries the panel could not read says so: the entries
// are logged and named on the destination, beside the snapshot's time.
TEST_F(BackupSchedulerTest, APanelMetaSnapshotNamesTheEntriesItLeftOut) {
  const int64_t dest = Dest("d1");
  const jobs::ForgetItem item{.DestID = dest, .Component = "files", .JobName = "nightly"};
  // The stage succeeds but reports two entries it could not read. That makes a third outcome
  // between success and failure: the stamp is set, and the error fields are filled as well, with
  // the entries joined by commas.
  stage_passes_over_ = {"agent/restores", "secrets/mail.key"};
  ASSERT_TRUE(sched_->RunItem(ctx_, AsJob(jobs::kKindResticForget, item)));
  const auto stored = backups_->GetBackupDestination(ctx_, dest).value();
  EXPECT_FALSE(stored.LastMetaAt.String.empty()) << "the snapshot was made";
  EXPECT_EQ(stored.MetaErrorCode, kFailureMetaPassedOver);
  EXPECT_EQ(stored.MetaError, "left out, not readable: agent/restores, secrets/mail.key");
  EXPECT_TRUE(Logged("panel-meta left out entries it cannot read"));
  EXPECT_TRUE(Logged("secrets/mail.key"));
}

}  // namespace
}  // namespace vestrion::backupsched
