// The job worker: pools of worker loops that drain one lane of the store's durable job
// queue, each claiming a row under a lease and running it by its kind's declaration (kind.h),
// then recording the outcome and the kind's effects on the store in one transaction.
//
//   jobs::Worker worker(job_repo, jobs::PanelKinds({.Agent = agent, .SSL = issuer, .Log = log}), log,
//                       jobs::Config{.Concurrency = 2});
//   std::thread t([&] { base::Error err = worker.Run(ctx); });   // until ctx ends
//   ...
//   work.InTx(ctx, [&](store::sqlite::Conn& conn) {                 // enqueue.h
//     return jobs::Enqueue<jobs::AccountSetLimits>(conn, req, account_id);
//   });
//   worker.Wake();                                                  // no wait for the poll
//
// One thread of the pool renews the leases of the jobs it runs and sweeps expired ones.
// Jobs survive a stop of the panel: a job still running when the pool's context ends is
// not recorded, keeps its "running" row and lease, and runs again from the start once a
// sweep (of any pool, also at the next start) finds its lease expired.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/jobs.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::jobs {

class KindTable;

inline constexpr std::string_view kDefaultLane = "default";
inline constexpr std::string_view kBackupLane = "backup";

inline constexpr base::Duration kDefaultIdleInterval = std::chrono::milliseconds(500);
inline constexpr base::Duration kDefaultLeaseDuration = std::chrono::seconds(300);
inline constexpr int kDefaultConcurrency = 2;
inline constexpr int64_t kDefaultPerAccountCap = 1;

// The certificate kinds fail with this when the worker has no issuer.
inline const base::Error ErrSSLIssuerNotConfigured =
    base::Sentinel("ssl issuer not configured (set acme_email in config.yaml)");

// Config is one pool's settings. Only a zero IdleInterval or LeaseDuration takes the
// default; a Concurrency below 1 takes 2; a zero PerAccountCap takes 1.
struct Config {
  base::Duration IdleInterval{};   // an idle loop polls again after this long
  base::Duration LeaseDuration{};  // a claim's lease; renewal and sweep run every half of it
  int Concurrency = 0;
  std::string Lane;            // empty: "default"
  int64_t PerResourceCap = 0;  // above 0: running rows of the lane per resource key
  // Running rows of the lane per account: one account's further jobs wait behind its own,
  // never in front of another account's. Below 0: no cap.
  int64_t PerAccountCap = 0;
  base::Duration RetryBackoff{};  // a failed row becomes eligible again after this long
};

Config WithDefaults(Config cfg);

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

class Worker final : public Waker {
 public:
  // A null clock reads the system time. jobs and clock must outlive the worker.
  Worker(store::JobRepo& jobs, KindTable kinds, base::Logger logger, Config cfg,
         std::shared_ptr<const base::Clock> clock = nullptr);
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // SetBackupRunner, for the main routine before Run, makes the pool of the backup lane bound
  // its jobs by the runner's timeouts and tell it their final outcomes.
  void SetBackupRunner(BackupRunner* runner);

  // Wake lets one idle loop poll at once; a wake already waiting absorbs this one.
  void Wake() override;

  // Run drains the lane until ctx ends and returns ctx's error. One Run per worker.
  base::Error Run(const base::Context& ctx);

  const Config& config() const { return cfg_; }

 private:
  // Leases are the jobs the pool's loops are running, whose leases the timer renews.
  class Leases {
   public:
    void Add(int64_t id, const std::string& worker_id);
    // Remove waits for a renewal of the job that is under way.
    void Remove(int64_t id);
    void Renew(const base::Context& ctx, store::JobRepo& jobs, base::Time until, const base::Logger& logger);

   private:
    std::mutex mu_;                        // held through a renewal
    std::map<int64_t, std::string> held_;  // job id -> worker id
  };

  void Loop(const base::Context& ctx, const std::string& worker_id);
  // Tick runs next when it holds a job, else claims one; a success may leave the next job
  // in next, claimed with the outcome.
  base::Result<bool> Tick(const base::Context& ctx, const std::string& worker_id,
                          std::optional<store::Job>& next);
  base::Result<store::Job> Claim(const base::Context& ctx, const std::string& worker_id,
                                 std::optional<store::Job>& next);
  void WaitIdle(const base::Context& ctx);
  void Timer(const base::Context& ctx);
  base::Result<std::string> RunJob(const base::Context& ctx, const store::Job& job);
  // RecordSuccess answers the lane's next job when it claimed one with the outcome.
  std::optional<store::Job> RecordSuccess(const base::Context& ctx, const store::Job& job,
                                          const std::string& result, const std::string& worker_id);
  void RecordFailure(const base::Context& ctx, const store::Job& job, const base::Error& err);
  // Success is a loop's finished job waiting, with the loop, to be recorded.
  struct Success {
    store::Completion Completion;
    bool Recorded = false;       // guarded by successes_mu_
    std::condition_variable CV;  // recorded, or this loop is to record the next batch
  };
  // RecordTogether records mine, with the successes of the other loops that wait at the same
  // time, and answers once mine is recorded.
  void RecordTogether(const base::Context& ctx, Success& mine);
  void LogEffect(const store::Job& job, std::string_view outcome, const base::Result<void>& applied) const;
  bool OnBackupLane(const store::Job& job) const;
  base::Duration RenewInterval() const;
  int64_t AccountCap() const;  // as the store takes it: 0 for none
  // UnreachableWait is how long a job waits for the agent: doubling while jobs in a row miss it.
  base::Duration UnreachableWait();

  store::JobRepo& jobs_;
  const std::unique_ptr<const KindTable> kinds_;
  const Config cfg_;
  const base::Logger logger_;
  BackupRunner* backup_runner_ = nullptr;
  const std::shared_ptr<const base::Clock> clock_;
  Leases leases_;

  // The loops' claims and outcomes go to the store's one writer one loop at a time: the
  // others wait here, where a release wakes one of them, instead of all waking at the
  // writer's gate each time it is handed on.
  std::mutex writer_turn_;

  // Loops that finish jobs while a batch of successes is being recorded queue theirs for the
  // next batch: one transaction, and one commit, records them all.
  std::mutex successes_mu_;  // guards successes_ and recording_
  std::vector<Success*> successes_;
  bool recording_ = false;

  std::atomic<int> unreachable_streak_{0};  // jobs in a row that could not reach the agent

  std::mutex wake_mu_;  // guards wake_token_
  std::condition_variable wake_cv_;
  bool wake_token_ = false;
};

}  // namespace vestrion::jobs
