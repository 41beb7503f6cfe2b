// Backup jobs, their runs, snapshot pointers, per-account overrides and restore runs.
// Database errors come back unchanged; flags are set only for 1, and times that do not
// parse read as the zero time.
#include "panel/internal/store/backups.h"

#include <optional>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

// These apply when a caller passes a limit of zero or less; a negative LIMIT would otherwise make
// SQLite return every row.
constexpr int64_t kDefaultJobRunListLimit = 50;
constexpr int64_t kDefaultSnapshotListLimit = 200;
constexpr int64_t kDefaultRestoreRunListLimit = 20;

// Gives both the SELECT list and the row reader, so their order always agrees. last_run_at and
// next_run_at are read without kLenient, and NextRunOf relies on next_run_at keeping NULL apart
// from text.
constexpr auto kJobColumns = [] {
  using J = BackupJob;
  return ColumnsOf<J>(Col("id", &J::ID), Col("name", &J::Name), Col("destination_id", &J::DestinationID),
                      Col("component", &J::Component), Col("schedule_kind", &J::ScheduleKind),
                      Col("schedule_hhmm", &J::ScheduleHHMM), Col("schedule_dow", &J::ScheduleDOW),
                      Col("keep_last", &J::KeepLast), Col("keep_daily", &J::KeepDaily),
                      Col("keep_weekly", &J::KeepWeekly), Col("keep_monthly", &J::KeepMonthly),
                      Col("keep_yearly", &J::KeepYearly), Col("account_filter", &J::AccountFilter),
                      Col("enabled", &J::Enabled, kLenient), Col("last_run_at", &J::LastRunAt),
                      Col("next_run_at", &J::NextRunAt), Col("created_at", &J::CreatedAt, kLenient),
                      Col("updated_at", &J::UpdatedAt, kLenient));
}();
// Ends in a blank so that WHERE or ORDER BY can follow directly. The constexpr column table needs
// no start-up code, so it is ready when this string is built.
const std::string kSelectJobs = "SELECT " + kJobColumns.Select() + " FROM backup_jobs ";

constexpr auto kJobRunColumns = [] {
  using R = BackupJobRun;
  return ColumnsOf<R>(
      Col("id", &R::ID), Col("job_id", &R::JobID), Col("state", &R::State), Col("started_at", &R::StartedAt),
      Col("finished_at", &R::FinishedAt), Col("accounts_total", &R::AccountsTotal),
      Col("accounts_succeeded", &R::AccountsSucceeded), Col("accounts_failed", &R::AccountsFailed),
      Col("error", &R::Error), Col("created_at", &R::CreatedAt, kLenient));
}();
const std::string kSelectJobRuns = "SELECT " + kJobRunColumns.Select() + " FROM backup_job_runs ";

constexpr auto kBackupRunAccountColumns = [] {
  using A = BackupRunAccount;
  return ColumnsOf<A>(Col("run_id", &A::RunID), Col("account_id", &A::AccountID),
                      Col("username", &A::Username), Col("state", &A::State),
                      Col("error_code", &A::ErrorCode), Col("error", &A::Error),
                      Col("finished_at", &A::FinishedAt));
}();
const std::string kSelectBackupRunAccounts =
    "SELECT " + kBackupRunAccountColumns.Select() + " FROM backup_run_accounts ";

constexpr auto kSnapshotColumns = [] {
  using S = BackupSnapshot;
  return ColumnsOf<S>(Col("id", &S::ID), Col("account_id", &S::AccountID), Col("job_run_id", &S::JobRunID),
                      Col("destination_id", &S::DestinationID), Col("component", &S::Component),
                      Col("restic_snapshot_id", &S::ResticSnapshotID), Col("size_bytes", &S::SizeBytes),
                      Col("created_at", &S::CreatedAt, kLenient));
}();
const std::string kSelectSnapshots = "SELECT " + kSnapshotColumns.Select() + " FROM backup_snapshots ";

// Restore runs keep their times as the stored text.
constexpr auto kRestoreRunColumns = [] {
  using R = BackupRestoreRun;
  return ColumnsOf<R>(Col("id", &R::ID), Col("account_id", &R::AccountID), Col("snapshot_id", &R::SnapshotID),
                      Col("component", &R::Component), Col("mode", &R::Mode), Col("state", &R::State),
                      Col("started_at", &R::StartedAt), Col("finished_at", &R::FinishedAt),
                      Col("error", &R::Error), Col("initiated_by", &R::InitiatedBy),
                      Col("initiator_ip", &R::InitiatorIP), Col("created_at", &R::CreatedAt));
}();

// Reads the first column of a row. Exists uses it only to satisfy QueryRow and drops the value,
// while ClaimDueBackupJobs collects job ids with it.
base::Result<int64_t> ReadInt(const sqlite::Stmt& row) {
  return row.Int64(0);
}

// Exists runs a query for a row and reports whether there is one.
template <typename... A>
base::Result<bool> Exists(sqlite::Database& db, const base::Context& ctx, std::string_view sql,
                          const A&... args) {
  auto row = db.QueryRow(ctx, ReadInt, sql, args...);
  if (!row) {
    // QueryRow reports an empty result as ErrNotFound, which is a plain no here. Other errors are
    // passed on, so a failed query is not mistaken for a missing row.
    if (row.error().Is(ErrNotFound)) return false;
    return row.error();
  }
  return true;
}

}  // namespace

// --- Jobs

namespace {

// An absent time is bound as NULL, and ClaimDueBackupJobs counts NULL as due. An enabled job
// stored without a next run is therefore due at once.
std::optional<std::string> NextRunOf(const BackupJob& job) {
  if (!job.NextRunAt.Valid) return std::nullopt;
  return job.NextRunAt.String;
}

}  // namespace

base::Result<void> BackupRepo::InsertBackupJob(const base::Context& ctx, BackupJob& job) {
  const std::string now = NowText();
  // last_run_at is a literal NULL, so the 17 columns take only 16 bound values, and a LastRunAt
  // set in job is ignored. Keep the order of the arguments in step with the column list when
  // adding a field.
  auto id = db_->Insert(
      ctx,
      "INSERT INTO backup_jobs (name, destination_id, component, schedule_kind, schedule_hhmm, "
      "schedule_dow, keep_last, keep_daily, keep_weekly, keep_monthly, keep_yearly, account_filter, "
      "enabled, last_run_at, next_run_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, NULL, ?, ?, ?)",
      job.Name, job.DestinationID, job.Component, job.ScheduleKind, job.ScheduleHHMM, job.ScheduleDOW,
      job.KeepLast, job.KeepDaily, job.KeepWeekly, job.KeepMonthly, job.KeepYearly, job.AccountFilter,
      job.Enabled, NextRunOf(job), now, now);
  if (!id) return id.error();
  // Set only on success. The times written to the row are not copied into job.
  job.ID = *id;
  return {};
}

// Writes the settings and leaves last_run_at, next_run_at and created_at as they are. After a
// change of schedule the old next_run_at still decides when the job is due, until
// UpdateBackupJobRunTimes sets another. An id without a row is no error.
base::Result<void> BackupRepo::UpdateBackupJob(const base::Context& ctx, const BackupJob& job) {
  return ExecPlain(
      *db_, ctx,
      "UPDATE backup_jobs SET name = ?, destination_id = ?, component = ?, schedule_kind = ?, schedule_hhmm "
      "= ?, schedule_dow = ?, keep_last = ?, keep_daily = ?, keep_weekly = ?, keep_monthly = ?, keep_yearly "
      "= ?, account_filter = ?, enabled = ?, updated_at = ? WHERE id = ?",
      job.Name, job.DestinationID, job.Component, job.ScheduleKind, job.ScheduleHHMM, job.ScheduleDOW,
      job.KeepLast, job.KeepDaily, job.KeepWeekly, job.KeepMonthly, job.KeepYearly, job.AccountFilter,
      job.Enabled, NowText(), job.ID);
}

base::Result<std::vector<BackupJob>> BackupRepo::ListBackupJobs(const base::Context& ctx) {
  auto rows = db_->Query(ctx, std::string(kSelectJobs) + "ORDER BY name");
  if (!rows) return rows.error();
  return rows->All(kJobColumns);
}

base::Result<BackupJob> BackupRepo::GetBackupJob(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kJobColumns, std::string(kSelectJobs) + "WHERE id = ?", id);
}

// Sets both times in one statement. Moving next_run past the present is what takes a job off the
// list that ClaimDueBackupJobs returns.
base::Result<void> BackupRepo::UpdateBackupJobRunTimes(const base::Context& ctx, int64_t id,
                                                       base::Time last_run, base::Time next_run) {
  return ExecPlain(*db_, ctx,
                   "UPDATE backup_jobs SET last_run_at = ?, next_run_at = ?, updated_at = ? WHERE id = ?",
                   last_run, next_run, NowText(), id);
}

// Finds the enabled jobs whose next run is unset or has come, up to limit, and returns them in
// full. It only reads: nothing is marked as taken, so the same job comes back on the next call
// until UpdateBackupJobRunTimes moves its next run. The limit goes to SQLite unchanged, so 0 gives
// no jobs.
base::Result<std::vector<BackupJob>> BackupRepo::ClaimDueBackupJobs(const base::Context& ctx, base::Time now,
                                                                    int64_t limit) {
  // Declared outside the block so that the ids outlive the rows they are read from.
  std::vector<int64_t> ids;
  {
    // The ids are read to the end, and the rows let go of the connection, before any job is read.
    auto rows = db_->Query(
        ctx,
        "SELECT id FROM backup_jobs WHERE enabled = 1 AND (next_run_at IS NULL OR next_run_at <= ?) LIMIT ?",
        now, limit);
    if (!rows) return rows.error();
    auto all = rows->All(ReadInt);
    if (!all) return all.error();
    ids = std::move(*all);
  }
  std::vector<BackupJob> jobs;
  jobs.reserve(ids.size());
  // Each job is read as it is now and not as it was when the ids were collected; enabled and
  // next_run_at are not tested a second time.
  for (const int64_t id : ids) {
    // A job deleted since the ids were read is simply no longer due.
    if (auto job = GetBackupJob(ctx, id)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

base::Result<void> BackupRepo::DeleteBackupJob(const base::Context& ctx, int64_t id) {
  return ExecPlain(*db_, ctx, "DELETE FROM backup_jobs WHERE id = ?", id);
}

// --- Runs

base::Result<int64_t> BackupRepo::InsertBackupJobRun(const base::Context& ctx, int64_t job_id,
                                                     int64_t total) {
  // One clock reading serves started_at and created_at. The run starts as running, which
  // JobHasInFlightRun and FinalizeStuckRuns look for, and its two counters start from the table's
  // defaults.
  const std::string now = NowText();
  return db_->Insert(ctx,
                     "INSERT INTO backup_job_runs (job_id, state, started_at, accounts_total, created_at) "
                     "VALUES (?, 'running', ?, ?, ?)",
                     job_id, now, total, now);
}

// Adds one finished account to a run and returns the counters as they stand after the change. With
// a total of 3 and one success and one failure so far, a further success gives 2, 1 and 3; the sum
// has reached the total, so that caller knows it was the last. An unknown run matches no row and
// gives an error.
base::Result<RunProgress> BackupRepo::BumpRunProgress(const base::Context& ctx, int64_t run_id,
                                                      bool succeeded) {
  // One statement: items finishing at once on several workers never lose a count.
  return db_->QueryRow(
      ctx,
      [](const sqlite::Stmt& row) -> base::Result<RunProgress> {
        // The positions follow the RETURNING list below; change the two together.
        return RunProgress{.Succeeded = row.Int64(0), .Failed = row.Int64(1), .Total = row.Int64(2)};
      },
      "UPDATE backup_job_runs SET accounts_succeeded = accounts_succeeded + ?, accounts_failed = "
      "accounts_failed + ? WHERE id = ? RETURNING accounts_succeeded, accounts_failed, accounts_total",
      succeeded ? 1 : 0, succeeded ? 0 : 1, run_id);
}

// Closes a run with the given state and counts. The counts replace what BumpRunProgress has added
// up, so the caller must pass final totals and not increments. The state the run had before is not
// checked.
base::Result<void> BackupRepo::FinishBackupJobRun(const base::Context& ctx, int64_t run_id,
                                                  std::string_view state, int64_t total, int64_t succeeded,
                                                  int64_t failed, std::string_view error_text) {
  return ExecPlain(
      *db_, ctx,
      "UPDATE backup_job_runs SET state = ?, finished_at = ?, accounts_total = ?, accounts_succeeded = ?, "
      "accounts_failed = ?, error = ? WHERE id = ?",
      state, NowText(), total, succeeded, failed, error_text, run_id);
}

// Stores how one account fared in a run. If a row with the same key exists it is replaced whole,
// so recording an account again leaves the later outcome and no duplicate. The finish time is
// taken from the clock, and the FinishedAt in outcome is ignored.
base::Result<void> BackupRepo::RecordRunAccount(const base::Context& ctx, const BackupRunAccount& outcome) {
  return ExecPlain(
      *db_, ctx,
      "INSERT OR REPLACE INTO backup_run_accounts (run_id, account_id, username, state, error_code, "
      "error, finished_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      outcome.RunID, outcome.AccountID, outcome.Username, outcome.State, outcome.ErrorCode, outcome.Error,
      NowText());
}

base::Result<std::vector<BackupRunAccount>> BackupRepo::ListRunAccountFailures(const base::Context& ctx,
                                                                               int64_t run_id) {
  // Rows with other states are left out, so an empty list means that no failure was recorded, not
  // that the run has no accounts.
  auto rows = db_->Query(
      ctx,
      std::string(kSelectBackupRunAccounts) + "WHERE run_id = ? AND state = 'failed' ORDER BY account_id",
      run_id);
  if (!rows) return rows.error();
  return rows->All(kBackupRunAccountColumns);
}

// True while a run of the job still has the state running; it stays so until FinishBackupJobRun or
// FinalizeStuckRuns changes the state.
base::Result<bool> BackupRepo::JobHasInFlightRun(const base::Context& ctx, int64_t job_id) {
  return Exists(*db_, ctx, "SELECT 1 FROM backup_job_runs WHERE job_id = ? AND state = 'running' LIMIT 1",
                job_id);
}

// Closes runs whose accounts are all counted but whose state is still running. With a total of 3,
// counts of 3 and 0 give success, 0 and 3 give failed, and 2 and 1 give partial. The test for a
// total above 0 is needed because a run with no accounts would pass the comparison at once, as 0
// >= 0, and be closed as a success.
base::Result<int64_t> BackupRepo::FinalizeStuckRuns(const base::Context& ctx) {
  return db_->Exec(ctx,
                   "UPDATE backup_job_runs SET state = CASE WHEN accounts_failed = 0 THEN 'success' WHEN "
                   "accounts_succeeded = 0 THEN 'failed' ELSE 'partial' END, finished_at = ? WHERE state = "
                   "'running' AND accounts_total > 0 AND accounts_succeeded + accounts_failed >= "
                   "accounts_total",
                   NowText());
}

base::Result<std::vector<BackupJobRun>> BackupRepo::ListBackupJobRuns(const base::Context& ctx,
                                                                      int64_t job_id, int64_t limit) {
  // Runs created at the same time are ordered by id, the later first, so the cut made by the limit
  // is stable.
  auto rows = db_->Query(
      ctx, std::string(kSelectJobRuns) + "WHERE job_id = ? ORDER BY created_at DESC, id DESC LIMIT ?", job_id,
      limit <= 0 ? kDefaultJobRunListLimit : limit);
  if (!rows) return rows.error();
  return rows->All(kJobRunColumns);
}

// --- Snapshots

base::Result<void> BackupRepo::InsertBackupSnapshot(const base::Context& ctx, BackupSnapshot& snapshot) {
  // The row takes the current time whatever CreatedAt holds; afterwards only the ID in snapshot is
  // updated.
  auto id = db_->Insert(ctx,
                        "INSERT INTO backup_snapshots (account_id, job_run_id, destination_id, component, "
                        "restic_snapshot_id, size_bytes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        snapshot.AccountID, snapshot.JobRunID, snapshot.DestinationID, snapshot.Component,
                        snapshot.ResticSnapshotID, snapshot.SizeBytes, NowText());
  if (!id) return id.error();
  snapshot.ID = *id;
  return {};
}

// All three values must match: a snapshot of the same component at another destination does not
// count.
base::Result<bool> BackupRepo::HasPriorSnapshot(const base::Context& ctx, int64_t account_id,
                                                std::string_view component, int64_t destination_id) {
  return Exists(
      *db_, ctx,
      "SELECT 1 FROM backup_snapshots WHERE account_id = ? AND component = ? AND destination_id = ? LIMIT 1",
      account_id, component, destination_id);
}

// Finds a snapshot row by its restic id, short or whole. A stored abc12345 matches an asked
// abc12345ff, since the first 8 characters of the asked id equal it, while a stored abc123 is too
// short for that and matches only itself. The comparison in ORDER BY yields 1 for an exact match
// and 0 otherwise, hence DESC; among equals the highest id wins.
base::Result<BackupSnapshot> BackupRepo::GetBackupSnapshotByResticID(const base::Context& ctx,
                                                                     std::string_view restic_id) {
  // Rows keep the short ids that restic's backup summary gives, while listings give whole
  // ids: a stored id of 8 or more characters that begins the asked one matches it too. An
  // exact match wins.
  auto snapshot = db_->QueryRow(ctx, kSnapshotColumns,
                                std::string(kSelectSnapshots) +
                                    "WHERE restic_snapshot_id = ? OR (length(restic_snapshot_id) >= 8 AND "
                                    "substr(?, 1, length(restic_snapshot_id)) = restic_snapshot_id) "
                                    "ORDER BY restic_snapshot_id = ? DESC, id DESC LIMIT 1",
                                restic_id, restic_id, restic_id);
  // Unlike the other lookups here, a miss is reported as ErrNoRows, so callers must test for that
  // and not for ErrNotFound.
  if (!snapshot && snapshot.error().Is(ErrNotFound)) return ErrNoRows;
  return snapshot;
}

base::Result<std::vector<BackupSnapshot>> BackupRepo::ListBackupSnapshotsForAccount(const base::Context& ctx,
                                                                                    int64_t account_id,
                                                                                    int64_t limit) {
  auto rows = db_->Query(
      ctx, std::string(kSelectSnapshots) + "WHERE account_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      account_id, limit <= 0 ? kDefaultSnapshotListLimit : limit);
  if (!rows) return rows.error();
  return rows->All(kSnapshotColumns);
}

// Returns all matching rows without a limit, in order of id, so a caller can compare the full set
// for one destination and component.
base::Result<std::vector<BackupSnapshot>> BackupRepo::ListBackupSnapshotsAt(const base::Context& ctx,
                                                                            int64_t destination_id,
                                                                            std::string_view component) {
  auto rows = db_->Query(
      ctx, std::string(kSelectSnapshots) + "WHERE destination_id = ? AND component = ? ORDER BY id",
      destination_id, component);
  if (!rows) return rows.error();
  return rows->All(kSnapshotColumns);
}

base::Result<void> BackupRepo::DeleteBackupSnapshot(const base::Context& ctx, int64_t id) {
  // Drops the pointer only; the data in the restic repository is not touched.
  return ExecPlain(*db_, ctx, "DELETE FROM backup_snapshots WHERE id = ?", id);
}

// --- Per-account overrides

base::Result<std::optional<bool>> BackupRepo::GetAccountComponentEnabled(const base::Context& ctx,
                                                                         int64_t account_id,
                                                                         std::string_view component) {
  // There are three answers: true or false from a stored override, and an empty optional when the
  // account has none. Callers must keep the empty one apart from false, since it means that
  // nothing was decided for this account.
  auto enabled = db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<bool> { return row.Int64(0) == 1; },
      "SELECT enabled FROM backup_account_overrides WHERE account_id = ? AND component = ?", account_id,
      component);
  if (!enabled) {
    // No row is a normal answer and not an error; the remaining errors are passed on below.
    if (enabled.error().Is(ErrNotFound)) return std::optional<bool>();
    return enabled.error();
  }
  return std::optional<bool>(*enabled);
}

// The counterpart of GetAccountComponentEnabled: an empty optional removes the override, so the
// getter answers empty again, while true or false is stored. Removing an override that does not
// exist is no error.
base::Result<void> BackupRepo::SetAccountComponentOverride(const base::Context& ctx, int64_t account_id,
                                                           std::string_view component,
                                                           std::optional<bool> enabled) {
  if (!enabled) {
    return ExecPlain(*db_, ctx, "DELETE FROM backup_account_overrides WHERE account_id = ? AND component = ?",
                     account_id, component);
  }
  // Inserts or updates in one statement, so no lookup is needed first. ON CONFLICT requires a
  // unique key on account_id and component in the table; without it SQLite rejects the statement.
  return ExecPlain(*db_, ctx,
                   "INSERT INTO backup_account_overrides (account_id, component, enabled, updated_at) VALUES "
                   "(?, ?, ?, ?) ON CONFLICT(account_id, component) DO UPDATE SET enabled = "
                   "excluded.enabled, updated_at = excluded.updated_at",
                   account_id, component, *enabled, NowText());
}

// --- Restore runs

base::Result<int64_t> BackupRepo::InsertBackupRestoreRun(const base::Context& ctx,
                                                         const NewBackupRestoreRun& run) {
  const std::string now = NowText();
  // The run is stored as running with no finish time and an empty error, to be closed by
  // FinishBackupRestoreRun. The returned id is the only handle to it, so the caller must keep it.
  return db_->Insert(
      ctx,
      "INSERT INTO backup_restore_runs (account_id, snapshot_id, component, mode, state, started_at, "
      "finished_at, error, initiated_by, initiator_ip, created_at) VALUES (?, ?, ?, ?, 'running', ?, NULL, "
      "'', ?, ?, ?)",
      run.AccountID, run.SnapshotID, run.Component, run.Mode, now, run.InitiatedBy, run.InitiatorIP, now);
}

// Sets the final state, the finish time and the error text together. An empty text clears an
// earlier error, and an id without a row is no error.
base::Result<void> BackupRepo::FinishBackupRestoreRun(const base::Context& ctx, int64_t id,
                                                      std::string_view state, std::string_view error_text) {
  return ExecPlain(*db_, ctx,
                   "UPDATE backup_restore_runs SET state = ?, finished_at = ?, error = ? WHERE id = ?", state,
                   NowText(), error_text, id);
}

// Marks every restore that is still running as failed, with the same text for all. It cannot tell
// an abandoned restore from one at work, so it must be called before new restores are started.
// Finished runs keep their state and times.
base::Result<int64_t> BackupRepo::FailInterruptedRestoreRuns(const base::Context& ctx,
                                                             std::string_view error_text) {
  return db_->Exec(
      ctx,
      "UPDATE backup_restore_runs SET state = 'failed', finished_at = ?, error = ? WHERE state = "
      "'running'",
      NowText(), error_text);
}

base::Result<std::vector<BackupRestoreRun>> BackupRepo::ListBackupRestoreRunsForAccount(
    const base::Context& ctx, int64_t account_id, int64_t limit) {
  // Newest first by the stored creation text, with the id deciding between equal times. A limit
  // below 1 becomes 20.
  auto rows = db_->Query(
      ctx,
      "SELECT " + kRestoreRunColumns.Select() +
          " FROM backup_restore_runs WHERE account_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      account_id, limit < 1 ? kDefaultRestoreRunListLimit : limit);
  if (!rows) return rows.error();
  return rows->All(kRestoreRunColumns);
}

}  // namespace vestrion::store
