/*
 * Exercises the recovery of a lost panel from a snapshot of its state, from the checks before a
 * run to the restart that queues the account restores. The fixture builds a live panel and a
 * staged copy of an old one, and a fake agent answers the snapshot listing and copies that stage
 * into the directory a restore names. A start then goes through the service against these, and the
 * tests read the outcome from the database rows and the files on disk. A real run replaces the
 * file behind the live store, so its results are read by opening the live path again after the
 * exit callback has fired. The resume step works on that reopened database.
 */
#include "panel/internal/services/dr/dr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/panelmeta/panelmeta.h"
#include "panel/internal/store/dr.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"
#include "panel/internal/store/timetext.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/json.h"
#include "pkg/rpc/messages_backups.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::dr {
namespace {

namespace fs = std::filesystem;
using store::sqlite::Database;

const base::Context kCtx;

// A failing ASSERT returns from this helper only, so the calling test records the failure and
// still runs on.
void Exec(Database& db, const std::string& sql) {
  auto ok = db.Exec(kCtx, sql);
  ASSERT_TRUE(ok) << sql << ": " << ok.error().Message();
}

// ASSERT needs a void function, hence EXPECT here. The -1 after a failed query can equal no row
// count, so the caller's comparison fails too.
int64_t Count(Database& db, const std::string& sql) {
  auto n = db.QueryRow(
      kCtx, [](const store::sqlite::Stmt& s) -> base::Result<int64_t> { return s.Int64(0); }, sql);
  EXPECT_TRUE(n) << sql << ": " << n.error().Message();
  return n ? *n : -1;
}

std::string Text(Database& db, const std::string& sql) {
  auto t = db.QueryRow(
      kCtx, [](const store::sqlite::Stmt& s) -> base::Result<std::string> { return s.Text(0); }, sql);
  EXPECT_TRUE(t) << sql << ": " << t.error().Message();
  return t ? *t : "";
}

// Has to come before AddAccount, which takes the smallest package id; with no package that
// subquery yields NULL.
void AddPackage(Database& db) {
  Exec(db,
       "INSERT INTO packages (name, cpu_quota_percent, memory_max_bytes, tasks_max, disk_quota_bytes, "
       "inode_quota, created_at, updated_at) VALUES ('basic', 100, 1, 1, 1, 1, '2026-01-01T00:00:00Z', "
       "'2026-01-01T00:00:00Z')");
}

void AddAccount(Database& db, const std::string& name, const std::string& role, int uid) {
  Exec(db, base::Format("INSERT INTO accounts (username, uid, role, package_id, email, password_hash, state, "
                        "created_at, updated_at) VALUES (%q, %d, %q, (SELECT MIN(id) FROM packages), "
                        "'%s@old.test', 'hash-%s', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                        name, uid, role, name, name));
}

// Pads the id with 56 zeros, so an eight-character id such as "aaaa1111" becomes a full one of 64
// characters while ShortID stays as given. The hour only orders the snapshots: hours 1 and 3 lie
// 7200 seconds apart.
rpc::ResticSnapshotWire Snap(const std::string& id, int hour) {
  return {.ID = id + std::string(56, '0'),
          .ShortID = id,
          .Time = base::Time::FromUnix(1767225600 + hour * 3600),
          .Hostname = "old",
          .Tags = {"panel_meta=1"},
          .Paths = {"/var/lib/vestrion/backup-stage/panel-meta"}};
}

// RecoveryTest has a fresh panel (its state directory, store and key) and, staged as the old
// server's panel snapshot, the state of a lost panel with accounts and two destinations.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing has written a key at this path yet, so Load has to supply one. It is the key that
    // must later decrypt the credentials a real run stores.
    auto key = backupkey::Load(dir_.Join("new/backup.key"));
    ASSERT_TRUE(key) << key.error().Message();
    key_ = *key;
    auto live = store::Store::Open(kCtx, LivePath());
    ASSERT_TRUE(live) << live.error().Message();
    live_ = std::move(*live);
    AddPackage(live_->DB());
    AddAccount(live_->DB(), "newadmin", "admin", 1000);
    AddAccount(live_->DB(), "second", "admin", 1001);
    // Both panels have an account "newadmin", and AddAccount would give both the same hash. The
    // prefix "live-" shows which side a hash in the merged database came from.
    Exec(live_->DB(), "UPDATE accounts SET password_hash = 'live-' || username");
    MakeOldPanel();

    auto client = agentclient::DialWithCallTimeout(agent_.socket_path(), std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    // The later of the two is bbbb2222, which a request without a snapshot id must pick; aaaa1111
    // is only reached by asking for it.
    agent_.Reply("ResticSnapshots",
                 rpc::ResticSnapshotsResp{.Snapshots = {Snap("aaaa1111", 1), Snap("bbbb2222", 3)}});
    // The agent restores the snapshot's absolute path below the target directory.
    agent_.On("ResticRestore", [this](const rpc::Request& r) {
      auto req = base::json::Unmarshal<rpc::ResticRestoreReq>(r.Params.Text);
      if (!req) return agenttest::Answer::Fail("bad", req.error().Message());
      // The two paths are joined as strings on purpose: the / operator of std::filesystem drops
      // its left side when the right side is absolute, and the copy would then leave the target
      // directory.
      auto ok = panelmeta::MirrorTree(old_stage_, req->TargetDir + std::string(panelmeta::kDefaultStageDir),
                                      nullptr);
      if (!ok) return agenttest::Answer::Fail("handler_error", ok.error().Message());
      return agenttest::Answer::Result(rpc::ResticRestoreResp{});
    });
  }

  // MakeOldPanel stages the lost panel as its scheduler would have.
  void MakeOldPanel() {
    const std::string root = dir_.Join("old");
    ASSERT_TRUE(base::MkdirAll(root, 0700));
    auto old = store::Store::Open(kCtx, root + "/panel.db");
    ASSERT_TRUE(old) << old.error().Message();
    Database& db = (*old)->DB();
    AddPackage(db);
    // The insertion order fixes the ids the tests rely on: oldadmin 1, alice 2, bob 3, newadmin 4.
    // The uids start at 20000, far from the live administrators' 1000 and 1001.
    AddAccount(db, "oldadmin", "admin", 20000);
    AddAccount(db, "alice", "user", 20001);
    AddAccount(db, "bob", "reseller", 20002);
    AddAccount(db, "newadmin", "user", 20003);  // the name of this panel's administrator
    // "nightly" has the kind and URL that Request sends, so it is the destination a run reads
    // from; "offsite" matches nothing. Both hold one placeholder byte as credentials, so readable
    // ones found later must have been written by the run.
    Exec(db,
         "INSERT INTO backup_destinations (name, kind, repo_url, enc_credentials, created_at, updated_at) "
         "VALUES ('nightly', 'local', '/srv/repo', X'00', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
         "('offsite', 's3', 's3:host/bucket', X'00', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    // This table exists in the old metrics database only, which makes it proof that the file was
    // carried over.
    Exec((*old)->MetricsDB(), "CREATE TABLE old_marker (x INTEGER)");
    ASSERT_TRUE(base::MkdirAll(root + "/ssl/a", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(root + "/ssl/a/fullchain.pem", "OLD PEM", {.Mode = 0600}));
    // A recognisable key, so the test of a real run can tell that it did not replace the live one.
    ASSERT_TRUE(base::WriteFileAtomic(root + "/backup.key", "old key\n", {.Mode = 0600}));
    old_stage_ = dir_.Join("old-stage");
    // Staging takes the open database handle, so it has to happen before the store is closed; the
    // metrics file is copied only after the close.
    auto staged = panelmeta::StageMetaAt(kCtx, db, root, old_stage_);
    ASSERT_TRUE(staged) << staged.error().Message();
    ASSERT_TRUE((*old)->Close());
    // The metrics database as the snapshot holds it (closed, so complete on disk).
    ASSERT_TRUE(panelmeta::CopyFile(root + "/metrics.db", old_stage_ + "/metrics.db", 0600));
    // A write-ahead log or shared-memory file left beside the fresh copy would not belong to it,
    // and SQLite could read the two together. Removing a file that does not exist just returns
    // false.
    fs::remove(old_stage_ + "/metrics.db-wal");
    fs::remove(old_stage_ + "/metrics.db-shm");
  }

  std::string LivePath() const { return dir_.Join("new/panel.db"); }

  // Exit fulfils a promise instead of ending the test process, and the zero delay lets it fire at
  // once. A promise can be set only once, so a test can let at most one real run reach its exit.
  Deps MakeDeps() {
    return {.Store = live_.get(),
            .Agent = client_.get(),
            .BackupKey = &key_,
            .PanelDBPath = LivePath(),
            .StageDir = dir_.Join("stage"),
            .Exit = [this] { exited_.set_value(); },
            .ExitDelay = std::chrono::milliseconds(0)};
  }

  // With no snapshot id the service chooses the latest one. The password is a distinctive text
  // that the tests search for in dr_runs.
  StartRequest Request(bool dry_run, std::string snapshot = "") {
    return {.Kind = "local",
            .RepoURL = "/srv/repo",
            .Creds = {{"repo_password", "s3cret-pass"}},
            .SnapshotID = std::move(snapshot),
            .DryRun = dry_run};
  }

  // Members are destroyed in reverse order, so the directory outlives the store whose files lie in
  // it, and the client goes before the agent it is connected to.
  testutil::TempDir dir_;
  backupkey::Material key_;
  std::unique_ptr<store::Store> live_;
  agenttest::FakeAgent agent_;
  std::unique_ptr<agentclient::Client> client_;
  std::string old_stage_;
  std::promise<void> exited_;
};

// A user or reseller account, or a real run that succeeded, rules a recovery out. An
// administrator, a failed run and a dry run leave it open.
TEST(EligibilityTest, AccountsAndRealRuns) {
  struct Case {
    std::string name;
    std::string role;  // an account of this role, or none
    std::string run;   // a run in this state, or none
    bool dry = false;
    bool eligible;
  } cases[] = {
      {"empty", "", "", false, true},
      {"administrator only", "admin", "", false, true},
      {"user", "user", "", false, false},
      {"reseller", "reseller", "", false, false},
      {"failed run", "", "failed", false, true},
      {"succeeded dry run", "", "succeeded", true, true},
      {"succeeded real run", "", "succeeded", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own in-memory database, so no account or run carries over to the next.
    auto st = store::Store::Open(kCtx, ":memory:");
    ASSERT_TRUE(st);
    Database& db = (*st)->DB();
    AddPackage(db);
    if (!c.role.empty()) AddAccount(db, "someone", c.role, 20000);
    if (!c.run.empty()) {
      Exec(db, base::Format("INSERT INTO dr_runs (state, dry_run, started_at) VALUES (%q, %d, 'x')", c.run,
                            c.dry ? 1 : 0));
    }
    EXPECT_EQ(Eligible(kCtx, db), c.eligible);
  }
}

// "b" and "c" share hour 3, the latest. The first listed must win, so a later snapshot replaces
// the current choice only when it is strictly newer.
TEST(SnapshotTest, LatestOfEqualTimesIsTheFirstListed) {
  const std::vector<rpc::ResticSnapshotWire> list = {Snap("a", 1), Snap("b", 3), Snap("c", 3), Snap("d", 2)};
  EXPECT_EQ(LatestSnapshot(list).ShortID, "b");
}

TEST(RepoWireTest, KindsPassOnlyTheirOwnVariables) {
  const Credentials creds = {{"repo_password", "p"},        {"aws_access_key_id", "k"},
                             {"aws_secret_access_key", ""}, {"known_host", "h ssh"},
                             {"password", "sftp-pass"},     {"LD_PRELOAD", "x"}};
  // An empty credential is passed on as an empty variable, not dropped. Keys that do not belong to
  // the kind, LD_PRELOAD among them, must not reach the environment.
  EXPECT_EQ(RepoWire("s3", "s3:b", creds).Env,
            (std::map<std::string, std::string>{{"AWS_ACCESS_KEY_ID", "k"}, {"AWS_SECRET_ACCESS_KEY", ""}}));
  // Of the sftp credentials only the host key becomes a variable; the "password" entry stays out
  // of the environment.
  EXPECT_EQ(RepoWire("sftp", "sftp:h:/r", creds).Env,
            (std::map<std::string, std::string>{{"VESTRION_SFTP_KNOWN_HOST", "h ssh"}}));
  EXPECT_TRUE(RepoWire("local", "/r", creds).Env.empty());
  EXPECT_EQ(RepoWire("local", "/r", creds).Password, "p");
}

// These starts are turned down before a run is recorded, so they answer run id 0 and dr_runs stays
// empty. A restore that fails later does have a row and an id.
TEST_F(RecoveryTest, RefusalsBeforeARunLeaveNoRow) {
  struct Case {
    std::string name;
    std::function<void(StartRequest&)> change;
    std::string err;
  } cases[] = {
      {"no password", [](StartRequest& r) { r.Creds.clear(); }, "dr: kind, repo_url, repo_password required"},
      {"no url", [](StartRequest& r) { r.RepoURL.clear(); }, "dr: kind, repo_url, repo_password required"},
      {"unknown snapshot", [](StartRequest& r) { r.SnapshotID = "cccc"; },
       R"(locate panel-meta snapshot: snapshot "cccc" not found)"},
  };
  // One service handles all the starts in turn, so a refused start must also give up its claim to
  // be the running one, or the next would answer ErrRunning.
  Service svc(MakeDeps());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRequest req = Request(true);
    c.change(req);
    const Started s = svc.Start(kCtx, req);
    EXPECT_EQ(s.Err.Message(), c.err);
    EXPECT_EQ(s.RunID, 0);
  }
  agent_.Reply("ResticSnapshots", rpc::ResticSnapshotsResp{});
  EXPECT_EQ(svc.Start(kCtx, Request(true)).Err.Message(),
            "locate panel-meta snapshot: no panel-meta snapshots in destination");
  // Added last, because a tenant makes every later start ineligible. The agent still lists no
  // snapshots here, so ErrIneligible also shows that eligibility is reported ahead of a failed
  // snapshot lookup.
  AddAccount(live_->DB(), "tenant", "user", 20100);
  EXPECT_TRUE(svc.Start(kCtx, Request(true)).Err.Is(ErrIneligible));
  EXPECT_EQ(Count(live_->DB(), "SELECT COUNT(*) FROM dr_runs"), 0);
}

TEST_F(RecoveryTest, DryRunLeavesTheLivePanelAndStaysEligible) {
  Service svc(MakeDeps());
  const Started s = svc.Start(kCtx, Request(true, "aaaa1111"));
  ASSERT_FALSE(s.Err) << s.Err.Message();
  store::DRRepo runs(live_->DB());
  auto run = runs.GetDRRun(kCtx, s.RunID);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->State, store::kDRRunSucceeded);
  // The error column doubles as a marker here: the run succeeded, and "dry_run" sets it apart from
  // a real one.
  EXPECT_EQ(run->Error, "dry_run");
  EXPECT_EQ(run->SnapshotID, "aaaa1111" + std::string(56, '0')) << "the short id names the full one";
  // A successful dry run clears its staging directory, while a failed run keeps it.
  EXPECT_FALSE(fs::exists(dir_.Join("stage/run-" + std::to_string(s.RunID))));
  EXPECT_FALSE(fs::exists(dir_.Join("new/ssl")));
  EXPECT_EQ(Count(live_->DB(), "SELECT COUNT(*) FROM accounts"), 2);
  // The exit delay is zero, so a wrongly requested exit would show up quickly; the timeout is the
  // wanted result.
  EXPECT_EQ(exited_.get_future().wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(Eligible(kCtx, live_->DB())) << "a dry run does not use up the recovery";
  EXPECT_EQ(Count(live_->DB(),
                  "SELECT COUNT(*) FROM dr_runs WHERE instr(snapshot_id || destination_url || "
                  "error, 's3cret-pass') > 0"),
            0);
}

TEST_F(RecoveryTest, RealRunSwapsTheDatabaseAndEndsTheProcess) {
  Service svc(MakeDeps());
  const Started s = svc.Start(kCtx, Request(false));
  ASSERT_FALSE(s.Err) << s.Err.Message();
  // Bounds the wait, so a run that never asks to exit fails the test instead of hanging it.
  ASSERT_EQ(exited_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The state files came back; this server keeps its own key; the old database stays aside.
  EXPECT_EQ(*base::ReadFile(dir_.Join("new/ssl/a/fullchain.pem")), "OLD PEM");
  EXPECT_NE(*base::ReadFile(dir_.Join("new/backup.key")), "old key\n");
  int aside = 0;
  // The prefix would also match side files of the set-aside database, such as one ending in -wal,
  // so a count of one means a single file was kept.
  for (const auto& e : fs::directory_iterator(dir_.Join("new"))) {
    aside += e.path().filename().string().starts_with("panel.db.predr.") ? 1 : 0;
  }
  EXPECT_EQ(aside, 1);

  auto restored = store::Store::Open(kCtx, LivePath());
  ASSERT_TRUE(restored) << restored.error().Message();
  Database& db = (*restored)->DB();
  // The old rows come first with their ids and uids. "newadmin" was a plain user there and becomes
  // an administrator with the live hash, keeping uid 20003. "second" is unknown to the old panel,
  // so it is added at the end, with uid 19001 in place of its live 1001.
  EXPECT_EQ(Text(db,
                 "SELECT group_concat(username || ':' || role || ':' || uid || ':' || password_hash, ' ') "
                 "FROM (SELECT * FROM accounts ORDER BY id)"),
            "oldadmin:admin:20000:hash-oldadmin alice:user:20001:hash-alice bob:reseller:20002:hash-bob "
            "newadmin:admin:20003:live-newadmin second:admin:19001:live-second");
  EXPECT_EQ(Count((*restored)->MetricsDB(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'old_marker'"),
            1);

  // The destination read from holds the operator's credentials under this server's key.
  EXPECT_EQ(Text(db,
                 "SELECT group_concat(name || ':' || requires_recredential || ':' || meta_enabled, ' ') "
                 "FROM (SELECT * FROM backup_destinations ORDER BY id)"),
            "nightly:0:1 offsite:1:1");
  // The snapshot held a single byte here, so a value that decrypts with the live key must have
  // been written during the run.
  auto blob = db.QueryRow(
      kCtx, [](const store::sqlite::Stmt& st) -> base::Result<std::string> { return st.Text(0); },
      "SELECT enc_credentials FROM backup_destinations WHERE name = 'nightly'");
  ASSERT_TRUE(blob);
  auto opened = key_.Decrypt(*blob);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(base::AsText(*opened), R"({"repo_password":"s3cret-pass"})");

  store::DRRepo runs(db);
  auto run = runs.GetDRRun(kCtx, s.RunID);
  ASSERT_TRUE(run) << run.error().Message();
  // The row in the restored database stays at "swapping" under the id that Start answered. That
  // state is what MaybeResume looks for at the next start of the panel.
  EXPECT_EQ(run->State, store::kDRRunSwapping);
  EXPECT_EQ(run->SnapshotID, "bbbb2222" + std::string(56, '0')) << "the latest snapshot without an id";
  // Id 1 is "nightly", the first destination inserted in the old panel.
  EXPECT_EQ(run->DestinationID.Int64, 1);
  EXPECT_EQ(Count(db,
                  "SELECT COUNT(*) FROM dr_runs WHERE instr(snapshot_id || destination_url || error, "
                  "'s3cret-pass') > 0"),
            0);
}

// CountingWaker counts the nudges the resume gives the worker.
class CountingWaker final : public jobs::Waker {
 public:
  void Wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

TEST_F(RecoveryTest, ResumeQueuesEachAccountOnce) {
  {
    // The inner scope destroys the service before the swapped database is opened again, much as a
    // restart would.
    Service svc(MakeDeps());
    ASSERT_FALSE(svc.Start(kCtx, Request(false)).Err);
    ASSERT_EQ(exited_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  auto restored = store::Store::Open(kCtx, LivePath());
  ASSERT_TRUE(restored) << restored.error().Message();
  Database& db = (*restored)->DB();
  CountingWaker waker;
  ASSERT_TRUE(MaybeResume(kCtx, db, &waker));
  // A resume that was cut short is run again at the next start: nobody is queued twice.
  Exec(db, "UPDATE dr_runs SET state = 'swapping'");
  ASSERT_TRUE(MaybeResume(kCtx, db, &waker));
  EXPECT_EQ(Text(db,
                 "SELECT group_concat(payload, ' ') FROM (SELECT payload FROM jobs WHERE kind = "
                 "'dr.restore_account' ORDER BY id)"),
            R"({"dr_run_id":1,"account_id":2} {"dr_run_id":1,"account_id":3})")
      << "the user and the reseller; the administrators have no user on the host to bring back";
  // One pending row each after two resumes, so the second added none.
  EXPECT_EQ(Text(db, "SELECT group_concat(username, ' ') FROM dr_run_accounts WHERE state = 'pending'"),
            "alice bob");
  EXPECT_EQ(Text(db, "SELECT state FROM dr_runs"), "restoring");
  // One nudge for each of the two resumes: the repeated one wakes the worker although it queues
  // nothing new.
  EXPECT_EQ(waker.wakes, 2);
  // With nothing swapping, a start does nothing.
  ASSERT_TRUE(MaybeResume(kCtx, db, &waker));
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM jobs"), 2);
}

// A null waker is enough, since the resume stops before any job is queued. The run is moved to
// "failed", so later starts no longer find it swapping.
TEST_F(RecoveryTest, ResumeOfARunWithoutDestinationFailsIt) {
  Exec(live_->DB(), "INSERT INTO dr_runs (state, started_at) VALUES ('swapping', 'x')");
  auto r = MaybeResume(kCtx, live_->DB(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dr resume: run 1 missing destination_id");
  EXPECT_EQ(Text(live_->DB(), "SELECT state || ':' || error FROM dr_runs"),
            "failed:resume: dr_run has no destination_id");
}

TEST_F(RecoveryTest, FailedRestoreMarksTheRunAndKeepsTheStage) {
  agent_.Fail("ResticRestore", "handler_error", "repository locked");
  Service svc(MakeDeps());
  const Started s = svc.Start(kCtx, Request(false));
  ASSERT_TRUE(s.Err);
  // The run had already been recorded when the restore failed, so its id comes back together with
  // the error.
  EXPECT_EQ(s.RunID, 1);
  // The stored text is exactly the error the caller received.
  EXPECT_EQ(Text(live_->DB(), "SELECT state || ':' || error FROM dr_runs"), "failed:" + s.Err.Message());
  EXPECT_TRUE(s.Err.Message().starts_with("restic restore: ")) << s.Err.Message();
  EXPECT_TRUE(fs::exists(dir_.Join("stage/run-1")));
  // A failed run does not use up the recovery, so the operator can start another.
  EXPECT_TRUE(Eligible(kCtx, live_->DB()));
}

// A tampered repository's links cannot lead the stage to files outside it.
TEST_F(RecoveryTest, LinksInTheRestoredTreeAreRefused) {
  // Both links lead to valid data, so a service that followed them would get further; the expected
  // texts are prefixes because details follow them.
  const struct {
    std::string name;
    std::function<void(const std::string& target)> plant;
    std::string err;
  } cases[] = {
      {"a linked directory on the way",
       [this](const std::string& target) {
         // Only the parents are created, leaving the last component free to be the link. It points
         // at the complete old stage.
         ASSERT_TRUE(base::MkdirAll(target + "/var/lib/vestrion/backup-stage", 0700));
         fs::create_symlink(old_stage_, target + "/var/lib/vestrion/backup-stage/panel-meta");
       },
       "staged contents missing at "},
      {"a linked side database",
       [this](const std::string& target) {
         const std::string staged = target + std::string(panelmeta::kDefaultStageDir);
         ASSERT_TRUE(panelmeta::MirrorTree(old_stage_, staged, nullptr));
         // Creating a symlink throws when the name exists, so any staged file has to go first. The
         // link then names the live panel.db, a real SQLite database.
         fs::remove(staged + "/security.db");
         fs::create_symlink(LivePath(), staged + "/security.db");
       },
       "open staged db: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the loop variable, so it is valid for this round only and each round
    // installs its own.
    agent_.On("ResticRestore", [&c](const rpc::Request& r) {
      auto req = base::json::Unmarshal<rpc::ResticRestoreReq>(r.Params.Text).value();
      c.plant(req.TargetDir);
      return agenttest::Answer::Result(rpc::ResticRestoreResp{});
    });
    Service svc(MakeDeps());
    const Started s = svc.Start(kCtx, Request(false));
    ASSERT_TRUE(s.Err);
    EXPECT_TRUE(s.Err.Message().starts_with(c.err)) << s.Err.Message();
    EXPECT_EQ(Count(live_->DB(), "SELECT COUNT(*) FROM accounts"), 2) << "the live panel is untouched";
  }
}

TEST_F(RecoveryTest, OneRecoveryAtATime) {
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on repeatedly, so once it is
  // released later restore requests pass straight through.
  std::shared_future<void> released = release.get_future().share();
  agent_.On("ResticRestore", [released](const rpc::Request&) {
    released.wait();
    return agenttest::Answer::Fail("handler_error", "stopped");
  });
  Service svc(MakeDeps());
  std::thread first([&] { (void)svc.Start(kCtx, Request(true)); });
  // Without this wait the second start could run before the first has claimed the recovery, and
  // the outcome would depend on thread timing.
  agent_.WaitForRequests(2);  // the snapshots, then the restore that waits
  // EXPECT rather than ASSERT, since returning here would destroy a thread that can still be
  // joined, which terminates the program.
  EXPECT_TRUE(svc.Start(kCtx, Request(true)).Err.Is(ErrRunning));
  // Must precede the join: the first start sits in the restore until the promise is set.
  release.set_value();
  first.join();
  // The start that was refused left no row of its own.
  EXPECT_EQ(Count(live_->DB(), "SELECT COUNT(*) FROM dr_runs"), 1);
  EXPECT_FALSE(svc.Start(kCtx, Request(true)).Err.Is(ErrRunning)) << "the next start runs once it ended";
}

}  // namespace
}  // namespace vestrion::dr
