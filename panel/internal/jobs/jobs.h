// The job worker: pools of worker loops that drain one lane of the store's durable job
// queue, each claiming a row under a lease, renewing the lease while the job runs, and
// recording the outcome with the kind's effects on the store (kinds.h lists the kinds).
//
//   jobs::Worker worker(stores, agent, issuer, log, jobs::Config{.Concurrency = 2});
//   std::thread t([&] { base::Error err = worker.Run(ctx); });   // until ctx ends
//   ...
//   job_repo.CreateJob(ctx, jobs::kKindAccountCreate, payload, account_id);
//   worker.Wake();                                                  // no wait for the poll
//
// Jobs survive a stop of the panel: a job still running when the pool's context ends is
// not recorded, keeps its "running" row and lease, and runs again from the start once a
// sweep (of any pool, also at the next start) finds its lease expired.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/jobs.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::agentclient {
class Interface;
}
namespace vestrion::backupkey {
struct Material;
}
namespace vestrion::mail {
class MailBackend;
}

namespace vestrion::store {
class AccountRepo;
class CertificateRepo;
class DatabaseRepo;
class DNSRepo;
class DomainRepo;
class ScriptInstallRepo;
}  // namespace vestrion::store

namespace vestrion::jobs {

inline constexpr std::string_view kDefaultLane = "default";
inline constexpr std::string_view kBackupLane = "backup";

inline constexpr base::Duration kDefaultIdleInterval = std::chrono::milliseconds(500);
inline constexpr base::Duration kDefaultLeaseDuration = std::chrono::seconds(300);
inline constexpr int kDefaultConcurrency = 2;

// The certificate kinds fail with this when the worker has no issuer.
inline const base::Error ErrSSLIssuerNotConfigured =
    base::Sentinel("ssl issuer not configured (set acme_email in config.yaml)");

// Config is one pool's settings. Only a zero IdleInterval or LeaseDuration takes the
// default; a Concurrency below 1 takes 2.
struct Config {
  base::Duration IdleInterval{};   // an idle loop polls again after this long
  base::Duration LeaseDuration{};  // a claim's lease; renewal and sweep run every half of it
  int Concurrency = 0;
  std::string Lane;               // empty: "default"
  int64_t PerResourceCap = 0;     // above 0: running rows of the lane per resource key
  base::Duration RetryBackoff{};  // a failed row becomes eligible again after this long
  // Handed to the kinds that need them.
  std::string ServerIP;
  std::vector<std::string> DefaultNameservers;
  std::string AdminEmail;
  std::string SSLCertDir;
  bool MalwareAutoQuarantine = false;
  bool MalwareAutoClean = false;
  bool MalwareAutoSuspend = false;
};

Config withDefaults(Config cfg);

// SSLIssuer issues and stores a domain's certificate (the panel's certificate service).
class SSLIssuer {
 public:
  virtual ~SSLIssuer() = default;
  virtual base::Result<void> Issue(const base::Context& ctx, int64_t domain_id,
                                   std::string_view domain_name) = 0;
};

// BackupRunner runs the backup lane's items (the backup scheduler).
class BackupRunner {
 public:
  virtual ~BackupRunner() = default;
  // Finished is told the final outcome of every job of the backup lane.
  virtual void Finished(const base::Context& ctx, const store::Job& job, bool succeeded) = 0;
  virtual base::Result<void> RunItem(const base::Context& ctx, const store::Job& job) = 0;
  // Timeout bounds one job of the backup lane; 0 or less runs it without a deadline.
  virtual base::Duration Timeout(const store::Job& job) = 0;
};

// Waker is how queuing code starts an idle pool at once instead of at its next poll.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake() = 0;
};

// MailBackendResolver picks the mail backend in force (the local agent or the paired
// mail node) for the kinds that move mail.
using MailBackendResolver =
    std::function<base::Result<std::shared_ptr<mail::MailBackend>>(const base::Context& ctx)>;

// Stores are the repositories the worker works on: the queue itself, and the records the
// kinds' effects change once an outcome is recorded. They must outlive the worker.
struct Stores {
  store::JobRepo& Jobs;
  store::AccountRepo& Accounts;
  store::DomainRepo& Domains;
  store::DNSRepo& DNS;
  store::DatabaseRepo& Databases;
  store::ScriptInstallRepo& ScriptInstalls;
  store::CertificateRepo& Certificates;
};

class Worker final : public Waker {
 public:
  // ssl may be null (the certificate kinds then fail); a null clock reads the system time.
  // The stores, agent, ssl and clock must outlive the worker.
  Worker(const Stores& stores, agentclient::Interface& agent, SSLIssuer* ssl, base::Logger logger, Config cfg,
         std::shared_ptr<const base::Clock> clock = nullptr);
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The setters are for the main routine, before Run.
  void SetBackupKey(std::shared_ptr<const backupkey::Material> key);
  void SetBackupRunner(BackupRunner* runner);

  // Wake lets one idle loop poll at once; a wake already waiting absorbs this one.
  void Wake() override;

  // Run drains the lane until ctx ends and returns ctx's error. One Run per worker.
  base::Error Run(const base::Context& ctx);

  const Config& config() const { return cfg_; }

 private:
  void Loop(const base::Context& ctx, const std::string& worker_id);
  base::Result<bool> Tick(const base::Context& ctx, const std::string& worker_id);
  void WaitIdle(const base::Context& ctx);
  void Sweep(const base::Context& ctx);
  base::Result<std::string> RunJob(const base::Context& ctx, const store::Job& job);
  void RecordSuccess(const base::Context& ctx, const store::Job& job, const std::string& result);
  void RecordFailure(const base::Context& ctx, const store::Job& job, const base::Error& err);
  bool OnBackupLane(const store::Job& job) const;
  base::Duration RenewInterval() const;

  // The dispatcher and the kinds with bodies of their own (dispatch.cpp and beside it).
  base::Result<std::string> dispatch(const base::Context& ctx, const store::Job& job);
  base::Result<std::string> dispatchSSL(const base::Context& ctx, const store::Job& job);
  base::Result<std::string> dispatchRestic(const base::Context& ctx, const store::Job& job);
  base::Result<std::string> dispatchArchiveBuild(const base::Context& ctx, const store::Job& job);
  base::Result<std::string> dispatchArchiveRestore(const base::Context& ctx, const store::Job& job);
  base::Result<std::string> dispatchMalwareScan(const base::Context& ctx, const store::Job& job);
  base::Result<std::string> dispatchDRRestore(const base::Context& ctx, const store::Job& job);
  base::Result<std::string> dispatchDAMigrate(const base::Context& ctx, const store::Job& job);
  base::Result<std::string> dispatchWHMMigrate(const base::Context& ctx, const store::Job& job);

  const Stores stores_;
  agentclient::Interface& agent_;
  SSLIssuer* ssl_;
  const Config cfg_;
  const base::Logger logger_;
  std::shared_ptr<const backupkey::Material> backup_key_;
  BackupRunner* backup_runner_ = nullptr;
  MailBackendResolver resolve_mail_backend_;
  const std::shared_ptr<const base::Clock> clock_;

  std::atomic<int> unreachable_streak_{0};  // jobs in a row that could not reach the agent

  std::mutex wake_mu_;  // guards wake_token_
  std::condition_variable wake_cv_;
  bool wake_token_ = false;
};

}  // namespace vestrion::jobs
