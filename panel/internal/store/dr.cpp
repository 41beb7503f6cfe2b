// Disaster-recovery runs and the restore progress of their accounts. Database errors come
// back unchanged; updates of a missing row do nothing.
#include "panel/internal/store/dr.h"

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

// One list serves both the SELECT text and the reading of a row, so a column and the field it
// fills stay in the same position. Add a new column here and nowhere else in the read queries.
constexpr auto kRunColumns = [] {
  using R = DRRun;
  return ColumnsOf<R>(Col("id", &R::ID), Col("state", &R::State), Col("dry_run", &R::DryRun, kLenient),
                      Col("snapshot_id", &R::SnapshotID), Col("destination_kind", &R::DestinationKind),
                      Col("destination_url", &R::DestinationURL), Col("destination_id", &R::DestinationID),
                      Col("started_at", &R::StartedAt, kLenient), Col("finished_at", &R::FinishedAt),
                      Col("error", &R::Error));
}();
// The trailing space lets callers append a WHERE or ORDER BY clause directly. They append to a
// copy, so the shared text stays unchanged.
const std::string kSelectRuns = "SELECT " + kRunColumns.Select() + " FROM dr_runs ";

constexpr auto kRunAccountColumns = [] {
  using A = DRRunAccount;
  return ColumnsOf<A>(Col("run_id", &A::RunID), Col("account_id", &A::AccountID),
                      Col("username", &A::Username), Col("state", &A::State), Col("error", &A::Error),
                      Col("started_at", &A::StartedAt), Col("finished_at", &A::FinishedAt));
}();

base::Result<int64_t> ReadCount(const sqlite::Stmt& row) {
  return row.Int64(0);
}

// Ends reports whether a state closes a run or an account row.
bool Ends(std::string_view state) {
  // The run states and the account states spell these two ends alike, which is why one test serves
  // both update methods. A new end state has to be added here, or its rows get no finished_at.
  return state == "succeeded" || state == "failed";
}

// AddToCounts folds the number of rows in one state into counts.
void AddToCounts(DRRunAccountCounts& counts, std::string_view state, int64_t n) {
  // Total grows before the state is looked at, so a state that matches no branch below still
  // counts there. Total can then exceed the sum of the other four numbers.
  counts.Total += n;
  if (state == kDRAccountPending.str()) {
    counts.Pending += n;
  } else if (state == kDRAccountSucceeded.str()) {
    counts.Succeeded += n;
  } else if (state == kDRAccountFailed.str()) {
    counts.Failed += n;
  } else if (state == kDRAccountCreating.str() || state == kDRAccountRestoring.str() ||
             state == kDRAccountFinalizing.str()) {
    counts.InProgress += n;
  }
}

}  // namespace

base::Result<void> DRRepo::InsertDRRun(const base::Context& ctx, DRRun& run) {
  if (run.State.str().empty()) run.State = kDRRunStaging;
  // The time is taken once as text, stored, and parsed back below. The caller's StartedAt
  // therefore equals what a later read of the row gives.
  const std::string now = NowText();
  auto id =
      db_->Insert(ctx,
                  "INSERT INTO dr_runs (state, dry_run, snapshot_id, destination_kind, destination_url, "
                  "destination_id, started_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  run.State, run.DryRun, run.SnapshotID, run.DestinationKind, run.DestinationURL,
                  OptionalOf(run.DestinationID), now);
  // On failure ID and StartedAt keep the caller's values, but an empty State has already become
  // "staging".
  if (!id) return id.error();
  run.ID = *id;
  run.StartedAt = ParseTime(now).value_or(base::Time());
  return {};
}

base::Result<void> DRRepo::UpdateDRRunState(const base::Context& ctx, int64_t id, const DRRunState& state,
                                            std::string_view error_text) {
  // The flag in ?3 decides whether ?4 is written. A move from "failed" back to "restoring" thus
  // keeps the old finished_at, while error is overwritten on each call and an empty text clears
  // it.
  return ExecPlain(*db_, ctx,
                   "UPDATE dr_runs SET state = ?1, error = ?2, finished_at = CASE WHEN ?3 THEN ?4 ELSE "
                   "finished_at END WHERE id = ?5",
                   state, error_text, Ends(state.str()), NowText(), id);
}

base::Result<DRRun> DRRepo::GetDRRun(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kRunColumns, std::string(kSelectRuns) + "WHERE id = ?", id);
}

base::Result<DRRun> DRRepo::LatestDRRun(const base::Context& ctx) {
  // Newest means highest id, not latest started_at, so two runs started within the same second
  // still have a clear order.
  return db_->QueryRow(ctx, kRunColumns, std::string(kSelectRuns) + "ORDER BY id DESC LIMIT 1");
}

base::Result<DRRun> DRRepo::LatestDRRunByState(const base::Context& ctx, const DRRunState& state) {
  return db_->QueryRow(ctx, kRunColumns,
                       std::string(kSelectRuns) + "WHERE state = ? ORDER BY id DESC LIMIT 1", state);
}

base::Result<bool> DRRepo::HasSucceededDRRun(const base::Context& ctx) {
  // COUNT(*) yields a row even for an empty table, so having no runs gives 0 and false rather than
  // ErrNotFound.
  auto n =
      db_->QueryRow(ctx, ReadCount, "SELECT COUNT(*) FROM dr_runs WHERE state = 'succeeded' AND dry_run = 0");
  if (!n) return n.error();
  return *n > 0;
}

base::Result<void> DRRepo::UpdateDRRunAccountState(const base::Context& ctx, int64_t run_id,
                                                   int64_t account_id, const DRAccountState& state,
                                                   std::string_view error_text) {
  // The start stamp depends only on started_at being empty, not on the new state. Both stamps use
  // ?4, so an account going straight from "pending" to "failed" gets the same text for its start
  // and its end.
  return ExecPlain(
      *db_, ctx,
      "UPDATE dr_run_accounts SET state = ?1, error = ?2, started_at = CASE WHEN started_at = '' THEN ?4 "
      "ELSE started_at END, finished_at = CASE WHEN ?3 THEN ?4 ELSE finished_at END WHERE run_id = ?5 AND "
      "account_id = ?6",
      state, error_text, Ends(state.str()), NowText(), run_id, account_id);
}

base::Result<std::vector<DRRunAccount>> DRRepo::ListDRRunAccounts(const base::Context& ctx, int64_t run_id) {
  auto rows = db_->Query(
      ctx,
      "SELECT " + kRunAccountColumns.Select() + " FROM dr_run_accounts WHERE run_id = ? ORDER BY account_id",
      run_id);
  if (!rows) return rows.error();
  return rows->All(kRunAccountColumns);
}

base::Result<DRRunAccountCounts> DRRepo::CountDRRunAccounts(const base::Context& ctx, int64_t run_id) {
  // GROUP BY returns no row for a state without accounts, so those numbers keep their initial 0.
  // An unknown run gives zeros throughout, not an error.
  auto rows =
      db_->Query(ctx, "SELECT state, COUNT(*) FROM dr_run_accounts WHERE run_id = ? GROUP BY state", run_id);
  if (!rows) return rows.error();
  DRRunAccountCounts counts;
  for (;;) {
    auto more = rows->Next();
    // An error partway through drops what was counted so far, so a caller does not mistake a
    // partial sum for the result.
    if (!more) return more.error();
    if (!*more) return counts;
    AddToCounts(counts, rows->Row().TextView(0), rows->Row().Int64(1));
  }
}

base::Result<int64_t> DRRepo::CountHostingAccounts(const base::Context& ctx) {
  return db_->QueryRow(ctx, ReadCount, "SELECT COUNT(*) FROM accounts WHERE role IN ('user', 'reseller')");
}

}  // namespace vestrion::store
