// The pool: worker loops, claims, the timer that renews leases and sweeps stale ones, and
// the recording of outcomes with their effects.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "panel/internal/jobs/failure.h"
#include "panel/internal/jobs/internal.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kind.h"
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

// A job whose agent went away under it runs again at most this many times: an agent that dies
// of the job itself must not be killed by it forever.
constexpr int64_t kMaxAgentStopReruns = 2;

std::string Hostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

}  // namespace

Config WithDefaults(Config cfg) {
  if (cfg.IdleInterval == base::Duration::zero()) cfg.IdleInterval = kDefaultIdleInterval;
  if (cfg.LeaseDuration == base::Duration::zero()) cfg.LeaseDuration = kDefaultLeaseDuration;
  if (cfg.Concurrency < 1) cfg.Concurrency = kDefaultConcurrency;
  if (cfg.Lane.empty()) cfg.Lane = kDefaultLane;
  if (cfg.PerAccountCap == 0) cfg.PerAccountCap = kDefaultPerAccountCap;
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

Worker::Worker(store::JobRepo& jobs, KindTable kinds, base::Logger logger, Config cfg,
               std::shared_ptr<const base::Clock> clock)
    : jobs_(jobs),
      kinds_(std::make_unique<const KindTable>(std::move(kinds))),
      cfg_(WithDefaults(std::move(cfg))),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

Worker::~Worker() = default;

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

  if (auto n = jobs_.RecoverStaleJobs(ctx, clock_->Now()); !n) {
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
    tasks.emplace_back([this, ctx = ctx] { Timer(ctx); });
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
  std::optional<store::Job> next;  // claimed together with the last job's outcome
  while (!ctx.Done()) {
    auto handled = Tick(ctx, worker_id, next);
    if (handled && *handled) continue;
    if (!handled && !ctx.Done())
      logger_.Warn("worker tick", {{"worker", worker_id}, {"err", handled.error()}});
    WaitIdle(ctx);
  }
  // Like a job stopped while running, it keeps its lease and runs once the lease is over.
  if (next) logger_.Info("job left running by shutdown", {{"id", next->ID}, {"kind", next->Kind}});
}

void Worker::WaitIdle(const base::Context& ctx) {
  base::Duration wait = cfg_.IdleInterval;
  if (auto left = ctx.Remaining(); left && *left < wait) wait = *left;
  std::unique_lock lock(wake_mu_);
  wake_cv_.wait_for(lock, wait, [&] { return wake_token_ || ctx.Done(); });
  wake_token_ = false;
}

void Worker::Leases::Add(int64_t id, const std::string& worker_id) {
  std::lock_guard lock(mu_);
  held_.insert_or_assign(id, worker_id);
}

void Worker::Leases::Remove(int64_t id) {
  std::lock_guard lock(mu_);
  held_.erase(id);
}

void Worker::Leases::Renew(const base::Context& ctx, store::JobRepo& jobs, base::Time until,
                           const base::Logger& logger) {
  // The lock is held through the writes so that no renewal lands after the job's outcome.
  std::lock_guard lock(mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    auto renewed = jobs.RenewLease(ctx, it->first, it->second, until);
    if (renewed || ctx.Done()) {
      ++it;
      continue;
    }
    // The job itself goes on; another pool may take it once the lease has run out.
    logger.Warn("lease renewal failed; job may be reclaimed",
                {{"id", it->first}, {"worker", it->second}, {"err", renewed.error()}});
    it = held_.erase(it);
  }
}

void Worker::Timer(const base::Context& ctx) {
  while (!ctx.Wait(RenewInterval())) {
    // Renewal first: a lease of this pool's own about to run out is not swept.
    const base::Time now = clock_->Now();
    leases_.Renew(ctx, jobs_, now.Add(cfg_.LeaseDuration), logger_);
    auto n = jobs_.RecoverStaleJobs(ctx, now);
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

int64_t Worker::AccountCap() const {
  return std::max<int64_t>(cfg_.PerAccountCap, 0);
}

base::Duration Worker::UnreachableWait() {
  const int streak = std::min(unreachable_streak_.fetch_add(1), 4);
  return std::min(kUnreachableBackoff * (1 << streak), kUnreachableBackoffMax);
}

bool Worker::OnBackupLane(const store::Job& job) const {
  return backup_runner_ != nullptr && job.Lane == kBackupLane;
}

base::Result<store::Job> Worker::Claim(const base::Context& ctx, const std::string& worker_id,
                                       std::optional<store::Job>& next) {
  if (next) return *std::exchange(next, std::nullopt);
  const std::lock_guard turn(writer_turn_);
  const base::Time now = clock_->Now();
  return jobs_.ClaimNextJobInLane(ctx, cfg_.Lane, worker_id, cfg_.PerResourceCap, now.Add(cfg_.LeaseDuration),
                                  now, AccountCap());
}

base::Result<bool> Worker::Tick(const base::Context& ctx, const std::string& worker_id,
                                std::optional<store::Job>& next) {
  auto job = Claim(ctx, worker_id, next);
  if (!job) {
    if (job.error().Is(store::ErrNotFound)) return false;
    return job.error();
  }
  logger_.Info("job started",
               {{"id", job->ID}, {"kind", job->Kind}, {"attempts", job->Attempts}, {"worker", worker_id}});

  leases_.Add(job->ID, worker_id);
  const base::Result<std::string> outcome = RunJob(ctx, *job);
  leases_.Remove(job->ID);

  // Stopped under the job: the store would refuse the outcome anyway. The row keeps its
  // lease and runs again once the lease has run out.
  if (ctx.Done()) {
    logger_.Info("job left running by shutdown", {{"id", job->ID}, {"kind", job->Kind}});
    return true;
  }
  if (outcome) {
    next = RecordSuccess(ctx, *job, *outcome, worker_id);
  } else {
    RecordFailure(ctx, *job, outcome.error());
  }
  // The job's end may let the next job of its order key or its account run, which an idle
  // loop of the pool passed by at its last claim.
  if (!job->OrderKey.empty() || job->AccountID) Wake();
  return true;
}

base::Result<std::string> Worker::RunJob(const base::Context& ctx, const store::Job& job) {
  const Kind* kind = kinds_->Find(job.Kind);
  if (kind == nullptr) return base::Errorf("unknown job kind %q", job.Kind);
  if (OnBackupLane(job)) {
    if (const base::Duration timeout = backup_runner_->Timeout(job); timeout > base::Duration::zero()) {
      auto [job_ctx, release] = base::WithTimeout(ctx, timeout);
      auto outcome = kind->Run(job_ctx, job);
      release();
      return outcome;
    }
  }
  return kind->Run(ctx, job);
}

std::optional<store::Job> Worker::RecordSuccess(const base::Context& ctx, const store::Job& job,
                                                const std::string& result, const std::string& worker_id) {
  unreachable_streak_.store(0);
  // A run again after the agent went away says so beside its answer.
  const std::string recorded = job.AgentStops > 0 ? RerunDoneResult(result) : result;
  store::OutcomeWrites effects;
  const Kind* kind = kinds_->Find(job.Kind);
  if (kind != nullptr && kind->OnSuccess) {
    effects = [&](store::sqlite::Conn& tx) { LogEffect(job, "done", kind->OnSuccess(tx, job)); };
  }
  // The next claim rides in the completion's transaction: one hold of the writer per job, or
  // fewer when loops finish together.
  Success mine{.Completion = {.ID = job.ID, .Result = recorded, .Writes = &effects, .WorkerID = worker_id}};
  RecordTogether(ctx, mine);
  auto& next = mine.Completion.Next;
  if (!next) {
    // Nothing is recorded: the row stays running, and runs again once its lease is over.
    logger_.Warn("mark job done", {{"id", job.ID}, {"err", next.error()}});
    return std::nullopt;
  }
  if (OnBackupLane(job)) backup_runner_->Finished(ctx, job, true);
  logger_.Info("job done", {{"id", job.ID}, {"kind", job.Kind}});
  return std::move(*next);
}

void Worker::RecordTogether(const base::Context& ctx, Success& mine) {
  std::unique_lock lock(successes_mu_);
  successes_.push_back(&mine);
  while (!mine.Recorded) {
    if (recording_) {
      mine.CV.wait(lock);
      continue;
    }
    // No batch under way: this loop records every success that waits, its own among them;
    // those that come while it does wait for the next batch.
    recording_ = true;
    const std::vector<Success*> batch = std::exchange(successes_, {});
    lock.unlock();
    std::vector<store::Completion> completions;
    completions.reserve(batch.size());
    for (const Success* s : batch) completions.push_back(s->Completion);
    {
      const std::lock_guard turn(writer_turn_);
      const base::Time now = clock_->Now();
      jobs_.CompleteAndClaimNextMany(ctx, completions, cfg_.Lane, cfg_.PerResourceCap,
                                     now.Add(cfg_.LeaseDuration), now, AccountCap());
    }
    lock.lock();
    for (size_t i = 0; i < batch.size(); ++i) {
      Success& s = *batch[i];
      s.Completion.Next = std::move(completions[i].Next);
      s.Recorded = true;
      s.CV.notify_one();
    }
    // Successes that came meanwhile: the first of their loops records them. Waking that one
    // alone spares the others a wake for nothing.
    recording_ = false;
    if (!successes_.empty()) successes_.front()->CV.notify_one();
  }
}

void Worker::RecordFailure(const base::Context& ctx, const store::Job& job, const base::Error& err) {
  const bool agent_stopped = err.Is(rpc::ErrAgentStopped);
  // The agent went away with the request in hand: a kind that may run again does so once the
  // agent is back, without spending an attempt, a bounded number of times.
  if (agent_stopped && RerunsAfterAgentStop(job.Kind) && job.AgentStops < kMaxAgentStopReruns) {
    const base::Duration wait = UnreachableWait();
    auto requeued = [&] {
      const std::lock_guard turn(writer_turn_);
      return jobs_.RequeueAfterAgentStop(ctx, job.ID, AgentStopWaitText(err), clock_->Now().Add(wait));
    }();
    if (!requeued) {
      logger_.Warn("requeue job", {{"id", job.ID}, {"err", requeued.error()}});
      return;  // still running: the sweep takes it back once its lease is over
    }
    logger_.Warn("job runs again after the agent stopped",
                 {{"id", job.ID}, {"kind", job.Kind}, {"err", err}});
    return;
  }
  // The request never reached the agent: nothing was tried, so the job waits for the agent
  // without spending an attempt.
  if (!agent_stopped && err.Is(rpc::ErrUnreachable)) {
    const base::Duration wait = UnreachableWait();
    auto requeued = [&] {
      const std::lock_guard turn(writer_turn_);
      return jobs_.RequeueUncounted(ctx, job.ID, err.Message(), clock_->Now().Add(wait));
    }();
    if (!requeued) {
      logger_.Warn("requeue job", {{"id", job.ID}, {"err", requeued.error()}});
      return;  // still running: the sweep takes it back once its lease is over
    }
    logger_.Warn("job waits for the agent", {{"id", job.ID}, {"kind", job.Kind}, {"err", err}});
    return;
  }
  unreachable_streak_.store(0);
  const base::Time retry_at = clock_->Now().Add(cfg_.RetryBackoff);
  const std::string error_text = FailureText(err, job.AgentStops);
  // The effects see the code the job fails with, and the row keeps it for the pages.
  store::Job failed = job;
  failed.ErrorCode = FailureCodeOf(err);
  const Kind* kind = kinds_->Find(job.Kind);
  const store::OutcomeWrites effects = [&](store::sqlite::Conn& tx) {
    LogEffect(job, "failed", store::SetJobErrorCode(tx, job.ID, failed.ErrorCode));
    if (kind != nullptr && kind->OnFailure) LogEffect(job, "failed", kind->OnFailure(tx, failed, error_text));
  };
  auto requeued = [&] {
    const std::lock_guard turn(writer_turn_);
    return jobs_.RequeueOrFail(ctx, job.ID, error_text, retry_at, effects, Retried(err));
  }();
  if (!requeued) {
    logger_.Warn("requeue/fail job", {{"id", job.ID}, {"err", requeued.error()}});
    return;
  }
  if (*requeued) {
    logger_.Warn("job failed; will retry", {{"id", job.ID},
                                            {"kind", job.Kind},
                                            {"attempts", job.Attempts},
                                            {"max_attempts", job.MaxAttempts},
                                            {"err", err}});
    return;
  }
  logger_.Warn("job failed", {{"id", job.ID}, {"kind", job.Kind}, {"err", err}});
  failed.Result = error_text;
  if (OnBackupLane(job)) backup_runner_->Finished(ctx, failed, false);
}

void Worker::LogEffect(const store::Job& job, std::string_view outcome,
                       const base::Result<void>& applied) const {
  if (applied) return;
  logger_.Warn("job effect failed",
               {{"id", job.ID}, {"kind", job.Kind}, {"outcome", outcome}, {"err", applied.error()}});
}

}  // namespace vestrion::jobs
