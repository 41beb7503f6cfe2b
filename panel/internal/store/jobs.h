// The durable job queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/strenum.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// --- Job queue ----------------------------------------------------------------------------

// NewJob is one job to queue, pending from its start.
// kTurnKeyPrefix starts the order keys of jobs that must not run together but need no order.
inline constexpr std::string_view kTurnKeyPrefix = "turn:";

struct NewJob {
  std::string Kind;
  std::string Payload;
  std::optional<int64_t> AccountID;
  // The claim takes a job with an order key only once every earlier job of its key has
  // ended: changes to one thing (a DNS zone, the vhost of a domain name) reach the host in
  // the order they were made. A job that waits for a retry, or whose worker went away, keeps
  // its place. A key that starts with kTurnKeyPrefix asks only for one job at a time: a job
  // of it that waits for a retry lets the later ones by. Empty: no order.
  std::string OrderKey;
  std::string Lane;         // empty: "default"
  std::string ResourceKey;  // running jobs per key are capped by the claim
  int64_t MaxAttempts = 1;  // 0 or less: 1
};

// InsertJob queues job through conn, inside the transaction that the caller holds, so that a
// job is written together with the rows it acts on (jobs::Enqueue is how the panel's code
// queues its kinds). It answers the job's id.
base::Result<int64_t> InsertJob(sqlite::Conn& conn, const NewJob& job);

using JobState = base::StringEnum<struct JobStateTag>;
inline const JobState kJobStatePending{"pending"};
inline const JobState kJobStateRunning{"running"};
inline const JobState kJobStateDone{"done"};
inline const JobState kJobStateFailed{"failed"};

// Job is one row of the durable job queue.
struct Job {
  int64_t ID = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string Kind;  // dotted, "account.create"
  JobState State;
  int64_t Attempts = 0;  // claims so far
  std::string Payload;   // JSON chosen by the creator
  std::string Result;    // the worker's answer, or the last failure's text
  base::Time LeaseUntil;
  std::optional<int64_t> AccountID;
  std::string WorkerID;
  std::string Lane;
  std::string ResourceKey;  // running jobs per key are capped by the claim
  base::Time NotBefore;
  int64_t MaxAttempts = 0;
  std::string OrderKey;    // jobs of one key run one at a time, in the order they were queued
  std::string ErrorCode;   // what a failed job failed of, for the pages to word (jobs::FailureCodeOf)
  int64_t AgentStops = 0;  // times the host agent went away while the job's call was under way

  friend bool operator==(const Job&, const Job&) = default;
};

// SetJobErrorCode records a failed job's code, inside the transaction that records its failure.
base::Result<void> SetJobErrorCode(sqlite::Conn& conn, int64_t id, std::string_view code);

// OutcomeWrites write the rows a job's outcome changes besides its own, on the connection of
// the transaction that records the outcome. Their errors are theirs to report: the outcome
// commits all the same.
using OutcomeWrites = std::function<void(sqlite::Conn&)>;

// Completion is one job's success for JobRepo::CompleteAndClaimNextMany, and its answer.
struct Completion {
  int64_t ID = 0;
  std::string_view Result;
  const OutcomeWrites* Writes = nullptr;  // null: none
  std::string_view WorkerID;              // the next job is claimed for this worker
  // What CompleteAndClaimNext would answer for this completion alone.
  base::Result<std::optional<Job>> Next;
};

class JobRepo {
 public:
  explicit JobRepo(sqlite::Database& db) : db_(&db) {}

  // ClaimNextJobInLane takes the lane's oldest claimable job; ErrNotFound when there is none.
  // A cap above 0 limits the running jobs of the lane per resource key. A job with an order
  // key is claimable once no earlier job of its key is pending or running. An account cap
  // above 0 limits the running jobs of the lane per account: the further jobs of an account
  // at its cap are passed over for the next account's, and jobs of no account are not held.
  base::Result<Job> ClaimNextJobInLane(const base::Context& ctx, std::string_view lane,
                                       std::string_view worker_id, int64_t cap, base::Time lease_until,
                                       base::Time now, int64_t account_cap = 0);
  base::Result<void> RenewLease(const base::Context& ctx, int64_t id, std::string_view worker_id,
                                base::Time lease_until);
  // CompleteJob marks the job done; with writes, in one transaction with them.
  base::Result<void> CompleteJob(const base::Context& ctx, int64_t id, std::string_view result,
                                 const OutcomeWrites& writes = {});
  // CompleteAndClaimNext marks the job done, with writes, and claims the lane's next job as
  // ClaimNextJobInLane does, in one transaction: a worker going from one job to the next takes
  // the writer once. An error means the job was not marked done; a claim that finds nothing,
  // or fails, leaves the answer empty and the completion committed.
  base::Result<std::optional<Job>> CompleteAndClaimNext(const base::Context& ctx, int64_t id,
                                                        std::string_view result, const OutcomeWrites& writes,
                                                        std::string_view lane, std::string_view worker_id,
                                                        int64_t cap, base::Time lease_until, base::Time now,
                                                        int64_t account_cap = 0);
  // CompleteAndClaimNextMany does CompleteAndClaimNext for each completion, in order, in one
  // transaction: workers that finish together hold the writer, and commit, once. A completion
  // that fails (its job is unknown) is undone alone and answers its error; when the
  // transaction fails as a whole, nothing is recorded and every completion answers that error.
  void CompleteAndClaimNextMany(const base::Context& ctx, std::span<Completion> batch, std::string_view lane,
                                int64_t cap, base::Time lease_until, base::Time now, int64_t account_cap = 0);
  // RequeueOrFail reports whether the job went back to pending (attempts left, and retry) or
  // failed; on_failed runs, in one transaction with the outcome, only when it failed.
  base::Result<bool> RequeueOrFail(const base::Context& ctx, int64_t id, std::string_view result,
                                   base::Time not_before, const OutcomeWrites& on_failed = {},
                                   bool retry = true);
  // RequeueUncounted puts a running job back to pending without counting its claim as an
  // attempt (the work never started); ErrNotFound when the job is not running.
  base::Result<void> RequeueUncounted(const base::Context& ctx, int64_t id, std::string_view result,
                                      base::Time not_before);
  // RequeueAfterAgentStop puts a running job back to pending, its claim not counted, and
  // counts that the host agent went away under it; ErrNotFound when the job is not running.
  base::Result<void> RequeueAfterAgentStop(const base::Context& ctx, int64_t id, std::string_view result,
                                           base::Time not_before);
  base::Result<int64_t> RecoverStaleJobs(const base::Context& ctx, base::Time now);
  base::Result<Job> GetJob(const base::Context& ctx, int64_t id);
  base::Result<std::vector<Job>> ListJobs(const base::Context& ctx, std::span<const std::string> kinds,
                                          std::optional<int64_t> account_id, int64_t limit);
  base::Result<bool> HasActiveJobForDomain(const base::Context& ctx, std::string_view kind,
                                           int64_t domain_id);
  // LatestDomainJob is the newest job of one of kinds whose order key is order_key and whose
  // payload names domain_id; ErrNotFound when there is none.
  base::Result<Job> LatestDomainJob(const base::Context& ctx, std::string_view order_key,
                                    std::span<const std::string_view> kinds, int64_t domain_id);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
