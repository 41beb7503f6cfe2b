// The durable job queue.
//
// lease_until and not_before are compared with the current time as texts inside SQL: every
// time written to them or compared with them goes through FormatTime, whose fixed-width
// form sorts like the times themselves (to within one second).
#include "panel/internal/store/jobs.h"

#include <array>
#include <optional>
#include <string>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

constexpr auto kJobColumns = ColumnsOf<Job>(
    Col("id", &Job::ID), Col("created_at", &Job::CreatedAt), Col("updated_at", &Job::UpdatedAt),
    Col("kind", &Job::Kind), Col("state", &Job::State), Col("attempts", &Job::Attempts),
    Col("payload", &Job::Payload), Col("result", &Job::Result), Col("lease_until", &Job::LeaseUntil),
    Col("account_id", &Job::AccountID), Col("worker_id", &Job::WorkerID), Col("lane", &Job::Lane),
    Col("resource_key", &Job::ResourceKey), Col("not_before", &Job::NotBefore),
    Col("max_attempts", &Job::MaxAttempts), Col("order_key", &Job::OrderKey),
    Col("error_code", &Job::ErrorCode), Col("agent_stops", &Job::AgentStops));

const std::string kClaimJob =
    "UPDATE jobs\n"
    "SET state = 'running',\n"
    "attempts = attempts + 1,\n"
    "lease_until = ?,\n"
    "worker_id = ?,\n"
    "updated_at = ?\n"
    "WHERE id = (\n"
    "SELECT j.id FROM jobs j\n"
    "WHERE j.lane = ?\n"
    "AND j.state = 'pending'\n"
    "AND (j.not_before = '' OR j.not_before <= ?)\n"
    "AND (\n"
    "? <= 0\n"
    "OR (SELECT COUNT(*) FROM jobs r\n"
    "WHERE r.lane = j.lane\n"
    "AND r.state = 'running'\n"
    "AND r.resource_key = j.resource_key) < ?\n"
    ")\n"
    "AND (\n"
    "j.account_id IS NULL\n"
    "OR ? <= 0\n"
    "OR (SELECT COUNT(*) FROM jobs a\n"
    "WHERE a.account_id = j.account_id\n"
    "AND a.lane = j.lane\n"
    "AND a.state = 'running') < ?\n"
    ")\n"
    "AND (\n"
    "j.order_key = ''\n"
    "OR NOT EXISTS (SELECT 1 FROM jobs o\n"
    "WHERE o.order_key = j.order_key\n"
    "AND o.id <> j.id\n"
    "AND (o.state = 'running'\n"
    "OR (o.state = 'pending'\n"
    "AND o.id < j.id\n"
    "AND (substr(o.order_key, 1, 5) <> 'turn:' OR o.not_before = '' OR o.not_before <= ?))))\n"
    ")\n"
    "ORDER BY j.id\n"
    "LIMIT 1\n"
    ")\n"
    "RETURNING " +
    kJobColumns.Select();

// The decision is taken on the row's own counters: the claim has counted this attempt.
constexpr std::string_view kRequeueOrFail =
    "UPDATE jobs SET "
    "state = CASE WHEN ?1 AND attempts < max_attempts THEN 'pending' ELSE 'failed' END, "
    "not_before = CASE WHEN ?1 AND attempts < max_attempts THEN ?2 ELSE '' END, "
    "result = ?3, lease_until = '', worker_id = '', updated_at = ?4 "
    "WHERE id = ?5 RETURNING state";

constexpr int64_t kDefaultListLimit = 100;
constexpr int64_t kMaxListLimit = 500;

// PayloadDomain is the part of a job payload that names a domain.
struct PayloadDomain {
  int64_t DomainID = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("domain_id", &PayloadDomain::DomainID));
  }
};

// Caps are what limit a claim besides its lane.
struct Caps {
  int64_t PerResource = 0;
  int64_t PerAccount = 0;
};

base::Result<Job> Claim(sqlite::Conn& conn, std::string_view lane, std::string_view worker_id, Caps caps,
                        base::Time lease_until, base::Time now) {
  return conn.QueryRow(kJobColumns, kClaimJob, lease_until, worker_id, NowText(), lane, now, caps.PerResource,
                       caps.PerResource, caps.PerAccount, caps.PerAccount, now);
}

// ForgetSecrets blanks the passwords an ended job's agent request carried: the job is never
// sent again, and its row outlives it in the job listings and in backups of panel.db.
base::Result<void> ForgetSecrets(sqlite::Conn& conn, int64_t id) {
  auto n = conn.Exec(
      "UPDATE jobs SET payload = json_replace(payload, '$.req.password', '', '$.req.admin_pass', '', "
      "'$.req.db_pass', '') WHERE id = ? AND json_valid(payload) AND json_type(payload, '$.req') = 'object'",
      id);
  if (!n) return base::Wrap(n.error(), "store: forget job secrets");
  return {};
}

base::Result<void> MarkDone(sqlite::Conn& conn, int64_t id, std::string_view result) {
  if (auto done =
          ExecOne(conn, "complete job",
                  "UPDATE jobs SET state = 'done', result = ?, updated_at = ?, lease_until = '' WHERE id = ?",
                  result, NowText(), id);
      !done) {
    return done.error();
  }
  return ForgetSecrets(conn, id);
}

// CompleteOne marks c's job done, with its writes, and claims the lane's next job for c's
// worker. A claim that finds nothing, or fails, answers no job: a failed claim undoes its own
// statement only, and the worker's next claim meets its error again.
base::Result<std::optional<Job>> CompleteOne(sqlite::Conn& conn, const Completion& c, std::string_view lane,
                                             Caps caps, base::Time lease_until, base::Time now) {
  if (auto marked = MarkDone(conn, c.ID, c.Result); !marked) return marked.error();
  if (c.Writes != nullptr && *c.Writes) (*c.Writes)(conn);
  auto next = Claim(conn, lane, c.WorkerID, caps, lease_until, now);
  if (!next) return std::nullopt;
  return std::move(*next);
}

// InOutcomeTx runs record, which writes a job's outcome and answers whether writes go with
// it, and then those writes, in one transaction; without writes, record alone. It answers
// record's answer.
template <typename F>
base::Result<bool> InOutcomeTx(sqlite::Database& db, const base::Context& ctx, std::string_view what,
                               const OutcomeWrites& writes, F&& record) {
  auto conn = db.Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "store: %s", what);
  if (!writes) return record(*conn);
  auto tx = conn->Begin(sqlite::TxMode::kImmediate);
  if (!tx) return base::Wrap(tx.error(), "store: %s", what);
  auto with_writes = record(*conn);
  if (!with_writes) return with_writes.error();
  if (*with_writes) writes(*conn);
  if (auto committed = tx->Commit(); !committed) return base::Wrap(committed.error(), "store: %s", what);
  return *with_writes;
}

}  // namespace

base::Result<int64_t> InsertJob(sqlite::Conn& conn, const NewJob& job) {
  const std::string now = NowText();
  auto id = conn.Insert(
      "INSERT INTO jobs (created_at, updated_at, kind, state, payload, account_id, order_key, lane, "
      "resource_key, max_attempts) VALUES (?, ?, ?, 'pending', ?, ?, ?, ?, ?, ?)",
      now, now, job.Kind, job.Payload, job.AccountID, job.OrderKey,
      job.Lane.empty() ? std::string_view("default") : std::string_view(job.Lane), job.ResourceKey,
      job.MaxAttempts <= 0 ? int64_t{1} : job.MaxAttempts);
  if (!id) return base::Wrap(id.error(), "store: create job");
  return *id;
}

base::Result<Job> JobRepo::ClaimNextJobInLane(const base::Context& ctx, std::string_view lane,
                                              std::string_view worker_id, int64_t cap, base::Time lease_until,
                                              base::Time now, int64_t account_cap) {
  // The claim writes: it goes to the writer at once, without asking a reader first.
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  return Claim(*conn, lane, worker_id, {.PerResource = cap, .PerAccount = account_cap}, lease_until, now);
}

base::Result<void> JobRepo::RenewLease(const base::Context& ctx, int64_t id, std::string_view worker_id,
                                       base::Time lease_until) {
  return ExecOne(
      *db_, ctx, "renew lease",
      "UPDATE jobs SET lease_until = ?, updated_at = ? WHERE id = ? AND worker_id = ? AND state = 'running'",
      lease_until, NowText(), id, worker_id);
}

base::Result<void> JobRepo::CompleteJob(const base::Context& ctx, int64_t id, std::string_view result,
                                        const OutcomeWrites& writes) {
  auto done = InOutcomeTx(*db_, ctx, "complete job", writes, [&](sqlite::Conn& conn) -> base::Result<bool> {
    if (auto marked = MarkDone(conn, id, result); !marked) return marked.error();
    return true;
  });
  if (!done) return done.error();
  return {};
}

base::Result<std::optional<Job>> JobRepo::CompleteAndClaimNext(
    const base::Context& ctx, int64_t id, std::string_view result, const OutcomeWrites& writes,
    std::string_view lane, std::string_view worker_id, int64_t cap, base::Time lease_until, base::Time now,
    int64_t account_cap) {
  std::array<Completion, 1> one{
      Completion{.ID = id, .Result = result, .Writes = &writes, .WorkerID = worker_id}};
  CompleteAndClaimNextMany(ctx, one, lane, cap, lease_until, now, account_cap);
  return std::move(one[0].Next);
}

void JobRepo::CompleteAndClaimNextMany(const base::Context& ctx, std::span<Completion> batch,
                                       std::string_view lane, int64_t cap, base::Time lease_until,
                                       base::Time now, int64_t account_cap) {
  const Caps caps{.PerResource = cap, .PerAccount = account_cap};
  const auto fail_all = [&](const base::Error& cause) {
    const base::Error err = base::Wrap(cause, "store: complete job");
    for (Completion& c : batch) c.Next = err;
  };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail_all(conn.error());
  auto tx = conn->Begin(sqlite::TxMode::kImmediate);
  if (!tx) return fail_all(tx.error());
  for (Completion& c : batch) {
    // Each completion in a savepoint of its own, undone alone when it fails. An error that
    // ends the whole transaction takes the savepoint with it, so the loss shows here, before
    // the next savepoint would begin a transaction of its own.
    if (auto opened = conn->Exec("SAVEPOINT job_outcome"); !opened) return fail_all(opened.error());
    c.Next = CompleteOne(*conn, c, lane, caps, lease_until, now);
    if (!c.Next) {
      // A lost transaction is told by the completion's own error, which lost it.
      if (auto undone = conn->Exec("ROLLBACK TO job_outcome"); !undone) return fail_all(c.Next.error());
    }
    if (auto released = conn->Exec("RELEASE job_outcome"); !released) return fail_all(released.error());
  }
  if (auto committed = tx->Commit(); !committed) return fail_all(committed.error());
}

base::Result<bool> JobRepo::RequeueOrFail(const base::Context& ctx, int64_t id, std::string_view result,
                                          base::Time not_before, const OutcomeWrites& on_failed, bool retry) {
  auto failed =
      InOutcomeTx(*db_, ctx, "requeue or fail job", on_failed, [&](sqlite::Conn& conn) -> base::Result<bool> {
        auto state =
            conn.QueryRow([](const sqlite::Stmt& row) -> base::Result<std::string> { return row.Text(0); },
                          kRequeueOrFail, retry, not_before, result, NowText(), id);
        if (!state) return state.error();
        if (*state == kJobStatePending.str())
          return false;  // the failure's writes go with a final failure only
        if (auto forgot = ForgetSecrets(conn, id); !forgot) return forgot.error();
        return true;
      });
  if (!failed) return failed.error();
  return !*failed;
}

base::Result<void> JobRepo::RequeueUncounted(const base::Context& ctx, int64_t id, std::string_view result,
                                             base::Time not_before) {
  return ExecOne(
      *db_, ctx, "requeue job",
      "UPDATE jobs SET state = 'pending', attempts = MAX(attempts - 1, 0), not_before = ?, "
      "result = ?, lease_until = '', worker_id = '', updated_at = ? WHERE id = ? AND state = 'running'",
      not_before, result, NowText(), id);
}

base::Result<void> JobRepo::RequeueAfterAgentStop(const base::Context& ctx, int64_t id,
                                                  std::string_view result, base::Time not_before) {
  return ExecOne(
      *db_, ctx, "requeue job after agent stop",
      "UPDATE jobs SET state = 'pending', attempts = MAX(attempts - 1, 0), agent_stops = agent_stops + 1, "
      "not_before = ?, result = ?, lease_until = '', worker_id = '', updated_at = ? "
      "WHERE id = ? AND state = 'running'",
      not_before, result, NowText(), id);
}

base::Result<int64_t> JobRepo::RecoverStaleJobs(const base::Context& ctx, base::Time now) {
  auto n = db_->Exec(ctx,
                     "UPDATE jobs SET state = 'pending', lease_until = '', worker_id = '', not_before = '', "
                     "updated_at = ? WHERE state = 'running' AND lease_until != '' AND lease_until < ?",
                     NowText(), now);
  if (!n) return base::Wrap(n.error(), "store: recover stale jobs");
  return *n;
}

base::Result<Job> JobRepo::GetJob(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kJobColumns, "SELECT " + kJobColumns.Select() + " FROM jobs WHERE id = ?", id);
}

base::Result<std::vector<Job>> JobRepo::ListJobs(const base::Context& ctx, std::span<const std::string> kinds,
                                                 std::optional<int64_t> account_id, int64_t limit) {
  if (limit <= 0) limit = kDefaultListLimit;
  if (limit > kMaxListLimit) limit = kMaxListLimit;
  std::string sql = "SELECT " + kJobColumns.Select() + " FROM jobs WHERE 1=1";
  sqlite::Params params;
  if (!kinds.empty()) {
    sql += " AND kind IN (";
    for (size_t i = 0; i < kinds.size(); ++i) {
      sql += i == 0 ? "?" : ",?";
      params.Add(kinds[i]);
    }
    sql += ")";
  }
  if (account_id) {
    sql += " AND account_id = ?";
    params.Add(*account_id);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  auto rows = db_->Query(ctx, sql, params, limit);
  if (!rows) return base::Wrap(rows.error(), "store: list jobs");
  return rows->All(kJobColumns);
}

base::Result<void> SetJobErrorCode(sqlite::Conn& conn, int64_t id, std::string_view code) {
  return ExecOne(conn, "set job error code", "UPDATE jobs SET error_code = ? WHERE id = ?", code, id);
}

base::Result<Job> JobRepo::LatestDomainJob(const base::Context& ctx, std::string_view order_key,
                                           std::span<const std::string_view> kinds, int64_t domain_id) {
  if (kinds.empty()) return ErrNotFound;
  std::string sql = "SELECT " + kJobColumns.Select() + " FROM jobs WHERE order_key = ? AND kind IN (";
  sqlite::Params params;
  params.Add(order_key);
  for (size_t i = 0; i < kinds.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    params.Add(kinds[i]);
  }
  sql += ") ORDER BY id DESC";
  auto rows = db_->Query(ctx, sql, params);
  if (!rows) return base::Wrap(rows.error(), "store: latest domain job");
  for (;;) {
    auto more = rows->Next();
    if (!more) return more.error();
    if (!*more) return ErrNotFound;
    auto job = kJobColumns.Scan(rows->Row());
    if (!job) return job.error();
    // A name deleted and added again keeps its order key: the payload tells the rows apart.
    auto payload = base::json::Unmarshal<PayloadDomain>(job->Payload);
    if (payload && payload->DomainID == domain_id) return job;
  }
}

base::Result<bool> JobRepo::HasActiveJobForDomain(const base::Context& ctx, std::string_view kind,
                                                  int64_t domain_id) {
  auto rows =
      db_->Query(ctx, "SELECT payload FROM jobs WHERE kind = ? AND state IN ('pending', 'running')", kind);
  if (!rows) return base::Wrap(rows.error(), "store: has active job for domain");
  for (;;) {
    auto more = rows->Next();
    if (!more) return more.error();
    if (!*more) return false;
    // A payload that does not decode, or whose domain_id is no integer, names no domain.
    auto payload = base::json::Unmarshal<PayloadDomain>(rows->Row().TextView(0));
    if (payload && payload->DomainID == domain_id) return true;
  }
}

}  // namespace vestrion::store
