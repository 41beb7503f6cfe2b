// The pool: worker loops, claims, lease renewal, the stale-lease sweep and the recording of
// outcomes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <system_error>
#include <thread>

#include "panel/internal/jobs/internal.h"
#include "panel/internal/jobs/jobs.h"
#include "pkg/base/crypto.h"
#include "pkg/base/format.h"
#include "pkg/rpc/client.h"

namespace vestrion::jobs {
namespace {

// Renewal and sweep fall back to this when half the lease is not positive.
constexpr base::Duration kFallbackRenewInterval = std::chrono::seconds(150);

// A job that could not reach the agent waits this long, doubling while the agent stays away.
constexpr base::Duration kUnreachableBackoff = std::chrono::seconds(1);
constexpr base::Duration kUnreachableBackoffMax = std::chrono::seconds(15);

const base::Error ErrNoMailBackend = base::Sentinel("jobs: no mail backend resolver installed");

std::string Hostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

// LeaseRenewal extends a running job's lease every interval until it is destroyed, the
// worker's context ends, or a renewal fails. The job itself goes on either way.
class LeaseRenewal {
 public:
  struct Params {
    store::JobRepo& jobs;
    const base::Clock& clock;
    const base::Logger& logger;
    base::Duration lease;
    base::Duration interval;
  };

  LeaseRenewal(const Params& p, const base::Context& ctx, int64_t id, const std::string& worker_id) {
    auto [stop_ctx, stop] = base::WithCancel(ctx);
    stop_ = stop;
    thread_ = std::thread([p, ctx, stop_ctx = stop_ctx, id, worker_id] {
      while (!stop_ctx.Wait(p.interval)) {
        // The renewal runs on the worker's context: stopping this task must not turn a
        // renewal in flight into a reported failure.
        auto renewed = p.jobs.RenewLease(ctx, id, worker_id, p.clock.Now().Add(p.lease));
        if (renewed) continue;
        if (!ctx.Done()) {
          p.logger.Warn("lease renewal failed; job may be reclaimed",
                        {{"id", id}, {"worker", worker_id}, {"err", renewed.error()}});
        }
        return;
      }
    });
  }
  LeaseRenewal(const LeaseRenewal&) = delete;
  LeaseRenewal& operator=(const LeaseRenewal&) = delete;
  ~LeaseRenewal() {
    stop_();
    thread_.join();
  }

 private:
  base::CancelFunc stop_;
  std::thread thread_;
};

}  // namespace

Config withDefaults(Config cfg) {
  if (cfg.IdleInterval == base::Duration::zero()) cfg.IdleInterval = kDefaultIdleInterval;
  if (cfg.LeaseDuration == base::Duration::zero()) cfg.LeaseDuration = kDefaultLeaseDuration;
  if (cfg.Concurrency < 1) cfg.Concurrency = kDefaultConcurrency;
  if (cfg.Lane.empty()) cfg.Lane = kDefaultLane;
  return cfg;
}

std::string MakeWorkerID(std::string_view hostname, int64_t pid, int index) {
  // Host, pid and index already tell the loops apart; the random part only keeps a later
  // process that reuses the pid from renewing leases of an earlier one.
  std::string suffix = "000000";
  if (auto bytes = base::RandomBytes(3)) suffix = base::HexEncode(*bytes);
  return base::Format("%s-%d-%d-%s", hostname.empty() ? std::string_view("panel") : hostname, pid, index,
                      suffix);
}

Worker::Worker(const Stores& stores, agentclient::Interface& agent, SSLIssuer* ssl, base::Logger logger,
               Config cfg, std::shared_ptr<const base::Clock> clock)
    : stores_(stores),
      agent_(agent),
      ssl_(ssl),
      cfg_(withDefaults(std::move(cfg))),
      logger_(std::move(logger)),
      resolve_mail_backend_([](const base::Context&) -> base::Result<std::shared_ptr<mail::MailBackend>> {
        return ErrNoMailBackend;
      }),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

Worker::~Worker() = default;

void Worker::SetBackupKey(std::shared_ptr<const backupkey::Material> key) {
  backup_key_ = std::move(key);
}

void Worker::SetBackupRunner(BackupRunner* runner) {
  backup_runner_ = runner;
}

void Worker::Wake() {
  {
    std::lock_guard lock(wake_mu_);
    if (wake_token_) return;
    wake_token_ = true;
  }
  wake_cv_.notify_one();
}

base::Error Worker::Run(const base::Context& parent) {
  // A context of the pool's own, so that a failed start can stop what it started.
  auto [ctx, stop] = base::WithCancel(parent);

  if (auto n = stores_.Jobs.RecoverStaleJobs(ctx, clock_->Now()); !n) {
    if (!ctx.Done()) logger_.Warn("recover stale jobs", {{"err", n.error()}});
  } else if (*n > 0) {
    logger_.Info("recovered stale jobs", {{"count", *n}});
  }

  // Loops waiting for work must see the end of the context at once.
  const base::CancelRegistration wake_on_cancel = ctx.OnCancel([this] {
    std::lock_guard lock(wake_mu_);
    wake_cv_.notify_all();
  });

  std::vector<std::thread> tasks;
  tasks.reserve(static_cast<size_t>(cfg_.Concurrency) + 1);
  base::Error start_err;
  try {
    tasks.emplace_back([this, ctx = ctx] { Sweep(ctx); });
    const std::string host = Hostname();
    for (int i = 0; i < cfg_.Concurrency; ++i) {
      tasks.emplace_back([this, ctx = ctx, id = MakeWorkerID(host, ::getpid(), i)] { Loop(ctx, id); });
    }
  } catch (const std::system_error& e) {
    start_err = base::Errorf("jobs: start worker task: %s", e.what());
    stop();
  }
  for (auto& t : tasks) t.join();
  if (start_err) return start_err;
  return parent.Err();
}

void Worker::Loop(const base::Context& ctx, const std::string& worker_id) {
  while (!ctx.Done()) {
    auto handled = Tick(ctx, worker_id);
    if (handled && *handled) continue;
    if (!handled && !ctx.Done())
      logger_.Warn("worker tick", {{"worker", worker_id}, {"err", handled.error()}});
    WaitIdle(ctx);
  }
}

void Worker::WaitIdle(const base::Context& ctx) {
  base::Duration wait = cfg_.IdleInterval;
  if (auto left = ctx.Remaining(); left && *left < wait) wait = *left;
  std::unique_lock lock(wake_mu_);
  wake_cv_.wait_for(lock, wait, [&] { return wake_token_ || ctx.Done(); });
  wake_token_ = false;
}

void Worker::Sweep(const base::Context& ctx) {
  while (!ctx.Wait(RenewInterval())) {
    auto n = stores_.Jobs.RecoverStaleJobs(ctx, clock_->Now());
    if (!n) {
      if (!ctx.Done()) logger_.Warn("sweep stale jobs", {{"err", n.error()}});
      continue;
    }
    if (*n > 0) {
      logger_.Info("swept stale jobs", {{"count", *n}});
      Wake();
    }
  }
}

base::Duration Worker::RenewInterval() const {
  const base::Duration half = cfg_.LeaseDuration / 2;
  return half > base::Duration::zero() ? half : kFallbackRenewInterval;
}

bool Worker::OnBackupLane(const store::Job& job) const {
  return backup_runner_ != nullptr && job.Lane == kBackupLane;
}

base::Result<bool> Worker::Tick(const base::Context& ctx, const std::string& worker_id) {
  const base::Time now = clock_->Now();
  auto job = stores_.Jobs.ClaimNextJobInLane(ctx, cfg_.Lane, worker_id, cfg_.PerResourceCap,
                                             now.Add(cfg_.LeaseDuration), now);
  if (!job) {
    if (job.error().Is(store::ErrNotFound)) return false;
    return job.error();
  }
  logger_.Info("job started",
               {{"id", job->ID}, {"kind", job->Kind}, {"attempts", job->Attempts}, {"worker", worker_id}});

  base::Result<std::string> outcome;
  {
    const LeaseRenewal renewal({.jobs = stores_.Jobs,
                                .clock = *clock_,
                                .logger = logger_,
                                .lease = cfg_.LeaseDuration,
                                .interval = RenewInterval()},
                               ctx, job->ID, worker_id);
    outcome = RunJob(ctx, *job);
  }

  // Stopped under the job: the store would refuse the outcome anyway. The row keeps its
  // lease and runs again once the lease has run out.
  if (ctx.Done()) {
    logger_.Info("job left running by shutdown", {{"id", job->ID}, {"kind", job->Kind}});
    return true;
  }
  if (outcome) {
    RecordSuccess(ctx, *job, *outcome);
  } else {
    RecordFailure(ctx, *job, outcome.error());
  }
  return true;
}

base::Result<std::string> Worker::RunJob(const base::Context& ctx, const store::Job& job) {
  if (OnBackupLane(job)) {
    if (const base::Duration timeout = backup_runner_->Timeout(job); timeout > base::Duration::zero()) {
      auto [job_ctx, release] = base::WithTimeout(ctx, timeout);
      auto outcome = dispatch(job_ctx, job);
      release();
      return outcome;
    }
  }
  return dispatch(ctx, job);
}

void Worker::RecordSuccess(const base::Context& ctx, const store::Job& job, const std::string& result) {
  unreachable_streak_.store(0);
  if (auto done = stores_.Jobs.CompleteJob(ctx, job.ID, result); !done) {
    logger_.Warn("mark job done", {{"err", done.error()}});
  }
  applySuccessEffects(stores_, ctx, job);
  if (OnBackupLane(job)) backup_runner_->Finished(ctx, job, true);
  logger_.Info("job done", {{"id", job.ID}, {"kind", job.Kind}});
}

void Worker::RecordFailure(const base::Context& ctx, const store::Job& job, const base::Error& err) {
  // The request never reached the agent: nothing was tried, so the job waits for the agent
  // without spending an attempt.
  if (err.Is(rpc::ErrUnreachable)) {
    const int streak = std::min(unreachable_streak_.fetch_add(1), 4);
    const base::Duration wait = std::min(kUnreachableBackoff * (1 << streak), kUnreachableBackoffMax);
    if (auto r = stores_.Jobs.RequeueUncounted(ctx, job.ID, err.Message(), clock_->Now().Add(wait)); !r) {
      logger_.Warn("requeue job", {{"id", job.ID}, {"err", r.error()}});
      return;  // still running: the sweep takes it back once its lease is over
    }
    logger_.Warn("job waits for the agent", {{"id", job.ID}, {"kind", job.Kind}, {"err", err}});
    return;
  }
  unreachable_streak_.store(0);
  const base::Time retry_at = clock_->Now().Add(cfg_.RetryBackoff);
  auto requeued = stores_.Jobs.RequeueOrFail(ctx, job.ID, err.Message(), retry_at);
  if (!requeued) {
    logger_.Warn("requeue/fail job", {{"id", job.ID}, {"err", requeued.error()}});
  } else if (*requeued) {
    logger_.Warn("job failed; will retry", {{"id", job.ID},
                                            {"kind", job.Kind},
                                            {"attempts", job.Attempts},
                                            {"max_attempts", job.MaxAttempts},
                                            {"err", err}});
    return;
  }
  logger_.Warn("job failed", {{"id", job.ID}, {"kind", job.Kind}, {"err", err}});
  applyFailureEffects(stores_, ctx, job, err.Message(), logger_);
  if (OnBackupLane(job)) backup_runner_->Finished(ctx, job, false);
}

}  // namespace vestrion::jobs
