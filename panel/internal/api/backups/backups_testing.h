// What the backup route tests share: the route table with a backup key, restores and job
// runs carried out in place by a fake scheduler, and a fake program runner for the probe.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "panel/internal/api/backups/internal.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/testing/apitest/api_testing.h"

namespace vestrion::api::backups::testing {

// FakeScheduler records what it was asked and answers as scripted.
class FakeScheduler final : public BackupTrigger {
 public:
  base::Result<RestoreResult> Restore(const base::Context&, std::string_view snapshot_id,
                                      const RestoreOptions& opts) override {
    restores.push_back({std::string(snapshot_id), opts});
    if (!restore_error.empty()) return base::Errorf("%s", restore_error);
    return restore_result;
  }
  base::Result<void> Trigger(const base::Context&, int64_t job_id) override {
    triggered.push_back(job_id);
    return {};
  }
  struct Call {
    std::string SnapshotID;
    RestoreOptions Opts;
  };
  std::vector<Call> restores;
  std::vector<int64_t> triggered;
  std::string restore_error;
  RestoreResult restore_result;
};

// FakeRunner answers every program with output and records the commands.
class FakeRunner final : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Context&, const base::Command& cmd) override {
    commands.push_back(cmd);
    // The host-key file exists only while the probe runs: keep what it held.
    for (const auto& a : cmd.Argv) {
      if (a.starts_with("UserKnownHostsFile=/")) {
        std::ifstream in(a.substr(std::string_view("UserKnownHostsFile=").size()));
        known_hosts_seen.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return base::CommandResult{
        .StdoutData = output, .StderrData = {}, .Combined = output, .ExitCode = 0, .TermSignal = 0};
  }
  std::string output;
  std::vector<base::Command> commands;
  std::vector<std::string> known_hosts_seen;
};

class BackupsTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    key_.Key.fill(7);
    deps_->BackupKey = &key_;
    deps_->BackupScheduler = &scheduler_;
    deps_->BackupSpawn = [](std::function<void(const base::Context&)> fn) {
      fn(base::Context::Background());
    };
    deps_->BackupProbeRunner = &runner_;
    admin_ = MakeAccount("root1", types::kRoleAdmin);
    admin_token_ = SessionFor(admin_.ID);
  }

  store::BackupRepo& backups() { return repos_->Backups; }
  // Text is an answer's JSON without the line feed that ends it.
  static std::string Text(const httpserver::ResponseRecorder& w) {
    std::string body = w.Body();
    if (body.ends_with('\n')) body.pop_back();
    return body;
  }

  // Send serves one request with a JSON body through the route table.
  httpserver::ResponseRecorder Send(const std::string& method, const std::string& target,
                                    const std::string& token, std::string body) {
    if (!handler_) handler_ = api::Handler(*deps_);
    httpserver::TestRequestOptions opts{.Body = std::move(body)};
    if (!token.empty()) opts.Header.Set("Cookie", std::string(auth::kSessionCookieName) + "=" + token);
    opts.Header.Set("Content-Type", "application/json");
    auto r = httpserver::NewTestRequest(method, target, std::move(opts));
    httpserver::ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // Destination stores a destination with the credentials sealed under the test's key.
  int64_t Destination(const std::string& name, const std::string& kind, const std::string& url,
                      const Credentials& creds = {}) {
    auto sealed = SealCredentials(key_, creds);
    EXPECT_TRUE(sealed);
    store::BackupDestination d{.Name = name,
                               .Kind = kind,
                               .RepoURL = url,
                               .EncCredentials = sealed.value_or(std::vector<uint8_t>{})};
    d.MetaEnabled = true;
    EXPECT_TRUE(backups().InsertBackupDestination(ctx_, d));
    return d.ID;
  }
  int64_t Job(int64_t dest, bool enabled = true, const std::string& component = "files") {
    store::BackupJob j{.Name = "nightly",
                       .DestinationID = dest,
                       .Component = component,
                       .ScheduleKind = "daily",
                       .ScheduleHHMM = "03:00",
                       .AccountFilter = "{}",
                       .Enabled = enabled};
    EXPECT_TRUE(backups().InsertBackupJob(ctx_, j));
    return j.ID;
  }
  // Snapshot records a snapshot of the account's component taken by a run of a job.
  std::string Snapshot(int64_t account_id, int64_t dest, const std::string& component,
                       const std::string& id) {
    const int64_t job = Job(dest, true, component);
    auto run = backups().InsertBackupJobRun(ctx_, job, 1);
    EXPECT_TRUE(run);
    store::BackupSnapshot s{.AccountID = account_id,
                            .JobRunID = run.value_or(0),
                            .DestinationID = dest,
                            .Component = component,
                            .ResticSnapshotID = id,
                            .SizeBytes = 10};
    EXPECT_TRUE(backups().InsertBackupSnapshot(ctx_, s));
    return id;
  }

  backupkey::Material key_{};
  FakeScheduler scheduler_;
  FakeRunner runner_;
  types::Account admin_;
  std::string admin_token_;
};

}  // namespace vestrion::api::backups::testing
