// Test fixture of the worker's tests: a real store in a temporary directory, the fake agent
// behind a real agent client, a settable clock, captured log lines and pools run on threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/scriptinstalls.h"
#include "panel/internal/store/store.h"
#include "panel/internal/store/tx.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/testutil/manual_clock.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::jobs::testing {

// A worker reads its clock at the start of every poll of a loop and of every sweep, before
// it queries the store; the tests count those reads (testutil::ManualClock::Reads) to prove
// that a poll or a sweep has run in full.

// Pool runs a worker's Run on a thread of its own until Stop (or destruction).
class Pool {
 public:
  explicit Pool(Worker& worker) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, &worker, ctx = ctx] { err_ = worker.Run(ctx); });
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { Stop(); }

  // Cancel ends the pool's context without waiting for Run to return.
  void Cancel() { cancel_(); }
  // Stop ends the pool and answers what Run returned.
  base::Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  base::CancelFunc cancel_;
  base::Error err_;
  std::thread thread_;
};

// WaitUntil polls cond until it holds; a generous cap turns a hang into a failure.
inline bool WaitUntil(const std::function<bool()>& cond) {
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > cap) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class JobsTest : public ::testing::Test {
 protected:
  struct Repos {
    explicit Repos(store::sqlite::Database& db)
        : Jobs(db), Accounts(db), Domains(db), DNS(db), Databases(db), ScriptInstalls(db), Certificates(db) {}
    store::JobRepo Jobs;
    store::AccountRepo Accounts;
    store::DomainRepo Domains;
    store::DNSRepo DNS;
    store::DatabaseRepo Databases;
    store::ScriptInstallRepo ScriptInstalls;
    store::CertificateRepo Certificates;
  };

  void SetUp() override {
    auto opened = store::Store::Open(ctx_, dir_.Join("panel.db"));
    ASSERT_TRUE(opened) << opened.error().Message();
    store_ = std::move(*opened);
    repos_ = std::make_unique<Repos>(store_->DB());
    client_ = Dial(agent_);
  }

  static std::unique_ptr<agentclient::Client> Dial(const agenttest::FakeAgent& agent) {
    auto client = agentclient::DialWithCallTimeout(agent.socket_path(), std::chrono::seconds(30));
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

  // The queue the worker works on, and the repositories the tests stage rows through.
  store::JobRepo& Jobs() { return repos_->Jobs; }
  store::AccountRepo& Accounts() { return repos_->Accounts; }
  store::DomainRepo& Domains() { return repos_->Domains; }
  store::DNSRepo& DNS() { return repos_->DNS; }
  store::DatabaseRepo& Databases() { return repos_->Databases; }
  store::ScriptInstallRepo& ScriptInstalls() { return repos_->ScriptInstalls; }
  store::CertificateRepo& Certificates() { return repos_->Certificates; }
  store::PackageRepo Packages() { return store::PackageRepo(store_->DB()); }
  base::Logger Logger() const { return base::Logger(sink_); }

  // Quick is a pool configuration that polls often, for tests.
  static Config Quick(Config cfg = {}) {
    if (cfg.IdleInterval == base::Duration::zero()) cfg.IdleInterval = std::chrono::milliseconds(5);
    return cfg;
  }

  // Kinds is the panel's table of kinds over agent (the fixture's by default).
  KindTable Kinds(agentclient::Interface* agent = nullptr, SSLIssuer* ssl = nullptr,
                  BackupRunner* backup = nullptr) const {
    return PanelKinds({.Agent = agent ? *agent : *client_,
                       .SSL = ssl,
                       .Backup = backup,
                       .Log = Logger(),
                       .Accounts = &repos_->Accounts,
                       .Domains = &repos_->Domains,
                       .DNS = &repos_->DNS,
                       // Never the host's: an account's deletion clears its staged imports there.
                       .ImportStagingDir = StagingDir()});
  }
  std::string StagingDir() const { return dir_.Join("imported-archives"); }

  std::unique_ptr<Worker> MakeWorker(Config cfg, SSLIssuer* ssl = nullptr,
                                     std::shared_ptr<const base::Clock> clock = nullptr) {
    return std::make_unique<Worker>(Jobs(), Kinds(nullptr, ssl), Logger(), std::move(cfg), std::move(clock));
  }

  int64_t MakePackage() {
    if (package_id_ != 0) return package_id_;
    types::Limits limits;
    limits.CPUQuotaPercent = 100;
    limits.MemoryMaxBytes = int64_t{1} << 30;
    limits.TasksMax = 100;
    limits.DiskQuotaBytes = int64_t{1} << 30;
    limits.InodeQuota = 100000;
    auto id = Packages().CreatePackage(ctx_, "basic", std::nullopt, limits);
    EXPECT_TRUE(id) << id.error().Message();
    package_id_ = id.value_or(0);
    return package_id_;
  }

  store::CreatedAccount MakeAccount(const std::string& username) {
    auto acc = Accounts().CreateAccount(ctx_, store::NewAccount{.Username = username,
                                                                .Role = types::kRoleUser,
                                                                .PackageID = MakePackage(),
                                                                .Email = username + "@example.test",
                                                                .PasswordHash = "$argon2id$hash",
                                                                .ParentID = std::nullopt});
    EXPECT_TRUE(acc) << acc.error().Message();
    return acc.value_or(store::CreatedAccount{});
  }

  std::string AccountState(int64_t id) {
    auto acc = Accounts().GetAccount(ctx_, id);
    if (!acc) return acc.error().Is(store::ErrNotFound) ? "gone" : acc.error().Message();
    return acc->State.str();
  }

  // QueueRow stores a job row as given, of any kind, payload and lane, as no kind's code
  // queues one: for the worker's handling of what it finds in the queue.
  base::Result<int64_t> QueueRow(std::string_view kind, std::string_view payload,
                                 std::optional<int64_t> account_id, std::string_view lane = "",
                                 std::string_view resource_key = "", int64_t max_attempts = 1) {
    return store::InTx(store_->DB(), ctx_, [&](store::sqlite::Conn& conn) {
      return store::InsertJob(conn, {.Kind = std::string(kind),
                                     .Payload = std::string(payload),
                                     .AccountID = account_id,
                                     .Lane = std::string(lane),
                                     .ResourceKey = std::string(resource_key),
                                     .MaxAttempts = max_attempts});
    });
  }
  int64_t Enqueue(std::string_view kind, std::string_view payload,
                  std::optional<int64_t> account_id = std::nullopt) {
    auto id = QueueRow(kind, payload, account_id);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  store::Job GetJob(int64_t id) {
    auto job = Jobs().GetJob(ctx_, id);
    EXPECT_TRUE(job) << job.error().Message();
    return job.value_or(store::Job{});
  }

  // WaitJob waits until the job satisfies cond and answers it.
  store::Job WaitJob(int64_t id, const std::function<bool(const store::Job&)>& cond) {
    store::Job job;
    EXPECT_TRUE(WaitUntil([&] {
      auto got = Jobs().GetJob(ctx_, id);
      if (!got) return false;
      job = *got;
      return cond(job);
    })) << "job "
        << id << " stayed " << job.State.str() << " after " << job.Attempts << " attempts";
    return job;
  }

  store::Job WaitFinal(int64_t id) {
    return WaitJob(id, [](const store::Job& j) {
      return j.State == store::kJobStateDone || j.State == store::kJobStateFailed;
    });
  }

  // LogCount counts captured lines whose message is msg.
  size_t LogCount(std::string_view msg) const {
    const std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    size_t n = 0;
    for (const auto& line : sink_->Lines()) {
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

  base::Context ctx_;
  testutil::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Repos> repos_;
  agenttest::FakeAgent agent_;
  std::unique_ptr<agentclient::Client> client_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  int64_t package_id_ = 0;
};

}  // namespace vestrion::jobs::testing
