// The account restore of a recovery run against the fake agent: what it asks for, in which
// order, and how the account's progress row ends.
#include "panel/internal/jobs/kinds_dr.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "panel/internal/jobs/jobs_testing.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/dr.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/sqlite.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_backups.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::jobs {
namespace {

using testing::JobsTest;

rpc::ResticSnapshotWire Snap(const std::string& id, int hour) {
  return {.ID = id, .ShortID = id, .Time = base::Time::FromUnix(1767225600 + hour * 3600)};
}

class DRRestoreTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    backups_.emplace(store_->DB());
    dr_.emplace(store_->DB());
    key_.Key.fill(7);
    auto sealed = key_.Encrypt(std::string(R"({"repo_password":"pw","known_host":"h ssh-ed25519 AAAA"})"));
    ASSERT_TRUE(sealed);
    store::BackupDestination dest{.Name = "nightly",
                                  .Kind = "sftp",
                                  .RepoURL = "sftp:backup@h:/r",
                                  .EncCredentials = {sealed->begin(), sealed->end()}};
    ASSERT_TRUE(backups_->InsertBackupDestination(ctx_, dest));
    store::DRRun run{.State = store::kDRRunRestoring};
    run.DestinationID = {.Int64 = dest.ID, .Valid = true};
    ASSERT_TRUE(dr_->InsertDRRun(ctx_, run));
    run_id_ = run.ID;
    acc_ = MakeAccount("alice");
    for (const char* name : {"a.example.test", "b.example.test", "c.example.test"}) {
      ASSERT_TRUE(Domains().CreateDomain(ctx_, store::NewDomain{.AccountID = acc_.ID,
                                                                .Name = name,
                                                                .Type = types::kDomainTypePrimary,
                                                                .DocRoot = "public_html",
                                                                .PHPVersion = "8.3"}));
    }
    ASSERT_TRUE(
        store_->DB().Exec(ctx_, "INSERT INTO dr_run_accounts (run_id, account_id, username) VALUES (?, ?, ?)",
                          run_id_, acc_.ID, "alice"));

    agent_.Fail("CreateAccount", "handler_error", "user exists");
    agent_.On("ResticSnapshots", [](const rpc::Request& r) {
      auto req = base::json::Unmarshal<rpc::ResticSnapshotsReq>(r.Params.Text).value();
      rpc::ResticSnapshotsResp out;
      if (req.Tags.back() == "component=files") out.Snapshots = {Snap("files-1am", 1), Snap("files-3am", 3)};
      if (req.Tags.back() == "component=databases") out.Snapshots = {Snap("db-2am", 2)};
      return agenttest::Answer::Result(out);
    });
    agent_.Reply("ResticRestore", rpc::ResticRestoreResp{});
    agent_.Reply("RestoreDatabases", rpc::RestoreDatabasesResp{});
    agent_.On("CreateDomainConfig", [](const rpc::Request& r) {
      auto req = base::json::Unmarshal<rpc::CreateDomainConfigReq>(r.Params.Text).value();
      if (req.Domain == "b.example.test") return agenttest::Answer::Fail("handler_error", "nginx -t failed");
      return agenttest::Answer::Result(rpc::CreateDomainConfigResp{});
    });
  }

  base::Result<std::string> RunJob(const backupkey::Material* key) {
    store::PackageRepo packages(store_->DB());
    const std::vector<Kind> kinds = DRKinds({.Agent = *client_,
                                             .Log = Logger(),
                                             .Accounts = &Accounts(),
                                             .Domains = &Domains(),
                                             .Archives = &*backups_,
                                             .BackupKey = key,
                                             .DR = &*dr_,
                                             .Packages = &packages});
    store::Job job{.Kind = std::string(kKindDRRestoreAccount),
                   .Payload = base::Format(R"({"dr_run_id":%d,"account_id":%d})", run_id_, acc_.ID)};
    return kinds.front().Run(ctx_, job);
  }

  std::string Row() {
    auto rows = dr_->ListDRRunAccounts(ctx_, run_id_);
    if (!rows || rows->empty()) return "none";
    return rows->front().State.str() + ": " + rows->front().Error;
  }

  backupkey::Material key_;
  std::optional<store::BackupRepo> backups_;
  std::optional<store::DRRepo> dr_;
  store::CreatedAccount acc_;
  int64_t run_id_ = 0;
};

TEST_F(DRRestoreTest, RestoresTheLatestSnapshotsIntoTheAccountAndRebuildsItsSites) {
  auto result = RunJob(&key_);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, R"({"status":"succeeded_with_warnings"})");
  EXPECT_EQ(Row(), "succeeded: domains: b.example.test: handler_error: nginx -t failed");

  auto created = agent_.LastParams<rpc::CreateAccountReq>("CreateAccount");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->UID, acc_.UID);
  EXPECT_EQ(created->Limits.CPUQuotaPercent, 100);
  // Files and mail go back confined to the account's home, from the newest snapshot.
  auto files = agent_.LastParams<rpc::ResticRestoreReq>("ResticRestore");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->SnapshotID, "files-3am");
  EXPECT_EQ(files->UID, acc_.UID);
  EXPECT_EQ(files->TargetDir, "/");
  EXPECT_EQ(files->Repo.Env,
            (std::map<std::string, std::string>{{"VESTRION_SFTP_KNOWN_HOST", "h ssh-ed25519 AAAA"}}));
  EXPECT_EQ(files->Repo.Password, "pw");
  auto dbs = agent_.LastParams<rpc::RestoreDatabasesReq>("RestoreDatabases");
  ASSERT_TRUE(dbs);
  EXPECT_EQ(dbs->SnapshotID, "db-2am");
  EXPECT_EQ(dbs->UID, acc_.UID);
  EXPECT_EQ(agent_.Requests("ResticRestore").size(), 1U) << "no mail snapshot, no mail restore";
  EXPECT_EQ(agent_.Requests("CreateDomainConfig").size(), 3U);
}

TEST_F(DRRestoreTest, FailedComponentEndsTheRestore) {
  agent_.Fail("RestoreDatabases", "handler_error", "mariadb down");
  agent_.On("ResticSnapshots", [](const rpc::Request&) {
    return agenttest::Answer::Result(rpc::ResticSnapshotsResp{.Snapshots = {Snap("s", 1)}});
  });
  auto result = RunJob(&key_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "handler_error: mariadb down");
  EXPECT_EQ(Row(), "failed: restore databases: handler_error: mariadb down");
  EXPECT_EQ(agent_.Requests("ResticRestore").size(), 1U) << "files restored, mail not";
  EXPECT_TRUE(agent_.Requests("CreateDomainConfig").empty());
}

// A database the agent could not bring back fails the account, named with its cause.
TEST_F(DRRestoreTest, ADatabaseLeftBehindFailsTheAccount) {
  agent_.Reply("RestoreDatabases", rpc::RestoreDatabasesResp{.DatabasesRestored = 1,
                                                             .Failed = {{"u7_b", "definitions: denied"}}});
  auto result = RunJob(&key_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "databases not restored: u7_b: definitions: denied");
  EXPECT_EQ(Row(), "failed: restore databases: databases not restored: u7_b: definitions: denied");
}

TEST_F(DRRestoreTest, WithoutBackupKeyTheRowStaysPending) {
  auto result = RunJob(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "decrypt creds: backup key not configured on worker");
  EXPECT_EQ(Row(), "pending: ");
  EXPECT_TRUE(agent_.Requests().empty());
}

}  // namespace
}  // namespace vestrion::jobs
