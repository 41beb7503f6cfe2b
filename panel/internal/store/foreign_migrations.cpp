// Migration runs from WHM and DirectAdmin sources and their items. The two families are
// twins on tables of the same shape; DirectAdmin runs also have an owning account. Item
// passwords arrive sealed by the caller and are kept as opaque bytes.
#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"

namespace vestrion::store {
namespace {

// Used when the caller asks for zero or less, so leaving the field at its zero value is a valid
// request.
constexpr int64_t kDefaultConcurrency = 2;
constexpr int64_t kMaxConcurrency = 16;

// Family names the tables of one source kind.
struct Family {
  // These names are pasted into the SQL text, since SQLite cannot bind a table or column name as a
  // parameter. They must stay compile-time constants and never carry input.
  std::string_view runs;
  std::string_view items;
  std::string_view server_column;
  // Decides whether CreateRun writes owner_account_id. The WHM run table is never addressed by
  // that column here, so the flag must match the table's columns.
  bool has_owner;
};
constexpr Family kWHMFamily{"whm_migrations", "whm_migration_items", "whm_server_id", false};
constexpr Family kDAFamily{"da_migrations", "da_migration_items", "da_server_id", true};

// One list serves both as the SELECT column list and as the reader of the resulting row, so the
// two cannot drift apart. A new column is added here once and reaches every WHM run read.
constexpr auto kWHMRunColumns = [] {
  using M = types::WHMMigration;
  return ColumnsOf<M>(Col("id", &M::ID), Col("whm_server_id", &M::WHMServerID), Col("state", &M::State),
                      Col("collision_policy", &M::CollisionPolicy),
                      Col("default_package_id", &M::DefaultPackageID), Col("concurrency", &M::Concurrency),
                      Col("total_items", &M::TotalItems), Col("done_items", &M::DoneItems),
                      Col("failed_items", &M::FailedItems), Col("initiated_by", &M::InitiatedBy),
                      Col("created_at", &M::CreatedAt, kLenient), Col("updated_at", &M::UpdatedAt, kLenient));
}();

// Differs from the WHM list in the server column and in owner_account_id. The owner is optional,
// so a run without one reads as an empty optional. The kLenient times read as zero when the stored
// text does not parse, which keeps one bad timestamp from failing a whole listing.
constexpr auto kDARunColumns = [] {
  using M = types::DAMigration;
  return ColumnsOf<M>(Col("id", &M::ID), Col("da_server_id", &M::DAServerID), Col("state", &M::State),
                      Col("collision_policy", &M::CollisionPolicy),
                      Col("default_package_id", &M::DefaultPackageID), Col("concurrency", &M::Concurrency),
                      Col("total_items", &M::TotalItems), Col("done_items", &M::DoneItems),
                      Col("failed_items", &M::FailedItems), Col("initiated_by", &M::InitiatedBy),
                      Col("owner_account_id", &M::OwnerAccountID), Col("created_at", &M::CreatedAt, kLenient),
                      Col("updated_at", &M::UpdatedAt, kLenient));
}();

// Written once for both item row types, which must each have an Item member and a
// TargetPasswordEnc member. The two pointers given to Col walk from the row into its nested Item.
template <typename RowT>
constexpr auto kItemColumns = [] {
  using R = RowT;
  using I = decltype(RowT::Item);
  // Only target_password_enc lands on the row itself instead of inside Item, so code that hands on
  // just the Item leaves the sealed password behind.
  return ColumnsOf<R>(
      Col("id", &R::Item, &I::ID), Col("migration_id", &R::Item, &I::MigrationID),
      Col("source_user", &R::Item, &I::SourceUser), Col("source_domain", &R::Item, &I::SourceDomain),
      Col("source_package", &R::Item, &I::SourcePackage),
      Col("source_size_bytes", &R::Item, &I::SourceSizeBytes),
      Col("target_username", &R::Item, &I::TargetUsername), Col("target_email", &R::Item, &I::TargetEmail),
      Col("target_password_enc", &R::TargetPasswordEnc),
      Col("target_package_id", &R::Item, &I::TargetPackageID), Col("state", &R::Item, &I::State),
      Col("account_id", &R::Item, &I::AccountID), Col("bytes_fetched", &R::Item, &I::BytesFetched),
      Col("log", &R::Item, &I::Log), Col("started_at", &R::Item, &I::StartedAt, kLenient),
      Col("finished_at", &R::Item, &I::FinishedAt, kLenient),
      Col("created_at", &R::Item, &I::CreatedAt, kLenient),
      Col("updated_at", &R::Item, &I::UpdatedAt, kLenient));
}();

// The rest argument is appended as raw SQL, so callers pass only fixed clauses with ? placeholders
// and bind the values separately. An empty rest reads the whole table.
template <typename C>
std::string SelectRuns(const Family& f, const C& columns, std::string_view rest) {
  return "SELECT " + columns.Select() + " FROM " + std::string(f.runs) + " " + std::string(rest);
}

template <typename RowT>
std::string SelectItems(const Family& f, std::string_view rest) {
  return "SELECT " + kItemColumns<RowT>.Select() + " FROM " + std::string(f.items) + " " + std::string(rest);
}

// RunInput is what the two creation inputs share.
struct RunInput {
  // Goes into the column named by Family::server_column, so the same number means a different
  // server table depending on the family passed along with it.
  int64_t server_id;
  // A view, like the items span below, so a RunInput must not outlive the creation request it was
  // filled from. Empty selects the skip policy.
  std::string_view collision_policy;
  std::optional<int64_t> default_package_id;
  int64_t concurrency;
  int64_t initiated_by;
  std::optional<int64_t> owner;
  std::span<const MigrationItemInsert> items;
};

// Out-of-range requests are adjusted, not refused: 0 and -3 become 2, 5 stays 5, and 50 becomes
// 16.
int64_t ClampConcurrency(int64_t n) {
  if (n <= 0) return kDefaultConcurrency;
  return n > kMaxConcurrency ? kMaxConcurrency : n;
}

// CreateRun stores the run and its items in one transaction, all or nothing.
base::Result<CreatedMigration> CreateRun(sqlite::Database& db, const base::Context& ctx, const Family& f,
                                         const RunInput& in) {
  // Both size checks come before a connection is acquired, so a refused request costs no database
  // work. A run of exactly kMaxMigrationItems items is accepted.
  if (in.items.empty()) return base::Errorf("store: empty migration");
  if (in.items.size() > kMaxMigrationItems) {
    return base::Errorf("store: too many items (%d > %d)", in.items.size(), kMaxMigrationItems);
  }
  // Taken once, so the run and all its items carry an identical created_at and updated_at however
  // long the inserts take.
  const std::string now = NowText();
  // An unknown policy is not caught here; the table's CHECK constraint refuses it when the run is
  // inserted.
  const std::string_view policy =
      in.collision_policy.empty() ? types::kCollisionPolicySkip.str() : in.collision_policy;

  auto conn = db.Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "store: begin");
  // Each early return below leaves without a commit, and the transaction is then rolled back. It
  // is declared after the connection and so is destroyed first, while the connection is still
  // held.
  auto tx = conn->Begin();
  if (!tx) return base::Wrap(tx.error(), "store: begin");

  // The order of Add calls must follow the question marks in the VALUES list, not the column list:
  // state, done_items and failed_items are literals there and take no parameter.
  sqlite::Params run_params;
  run_params.Add(in.server_id).Add(policy).Add(in.default_package_id).Add(ClampConcurrency(in.concurrency));
  // The total is fixed at creation from the number of items; nothing in the later updates changes
  // it.
  run_params.Add(static_cast<int64_t>(in.items.size())).Add(in.initiated_by).Add(now).Add(now);
  std::string run_sql = std::string("INSERT INTO ")
                            .append(f.runs)
                            .append(" (")
                            .append(f.server_column)
                            .append(
                                ", state, collision_policy, default_package_id, concurrency, total_items, "
                                "done_items, failed_items, initiated_by, created_at, updated_at");
  // The owner column is put last so that its parameter can simply follow the shared eight. With an
  // owner column the statement takes nine values, without it eight. An absent owner is still
  // bound, as NULL.
  if (f.has_owner) {
    run_sql += ", owner_account_id) VALUES (?, 'queued', ?, ?, ?, ?, 0, 0, ?, ?, ?, ?)";
    run_params.Add(in.owner);
  } else {
    run_sql += ") VALUES (?, 'queued', ?, ?, ?, ?, 0, 0, ?, ?, ?)";
  }
  // The run goes in first because its generated id is what each item row refers to.
  auto run_id = conn->Insert(run_sql, run_params);
  if (!run_id) return base::Wrap(run_id.error(), "store: insert migration");

  const std::string item_sql =
      std::string("INSERT INTO ")
          .append(f.items)
          .append(
              " (migration_id, source_user, source_domain, source_package, source_size_bytes, "
              "target_username, target_email, target_password_enc, target_package_id, state, created_at, "
              "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?)");
  CreatedMigration out{.ID = *run_id, .ItemIDs = {}};
  out.ItemIDs.reserve(in.items.size());
  // Ids are collected in input order, so ItemIDs[i] belongs to items[i] and the caller can match
  // them by position.
  for (const MigrationItemInsert& item : in.items) {
    auto id = conn->Insert(item_sql, *run_id, item.SourceUser, item.SourceDomain, item.SourcePackage,
                           item.SourceSizeBytes, item.TargetUsername, item.TargetEmail,
                           item.TargetPasswordEnc, item.TargetPackageID, now, now);
    // Naming the source user tells the caller which item broke the run, for example a second
    // "user0" in the same run or a package that does not exist. The items already inserted go with
    // the rollback.
    if (!id) return base::Wrap(id.error(), "store: insert migration item %s", item.SourceUser);
    out.ItemIDs.push_back(*id);
  }
  // The ids are handed out only after a successful commit, so a caller never holds the id of a run
  // that was rolled back.
  if (auto r = tx->Commit(); !r) return base::Wrap(r.error(), "store: commit");
  return out;
}

// The where clause and its parameters come in together: params must already hold one value per
// placeholder in where, because the state is appended after them. Both are taken by value so that
// they can be extended here.
template <typename F>
auto ListRuns(sqlite::Database& db, const base::Context& ctx, const Family& f, F scan, std::string_view what,
              std::string where, sqlite::Params params, std::string_view state)
    -> base::Result<std::vector<sqlite::ScanResult<F>>> {
  // An empty state means no filter. For an owner listing with state "queued" the clause becomes
  // "WHERE owner_account_id = ? AND state = ?"; without an owner it is just "WHERE state = ?".
  if (!state.empty()) {
    where += where.empty() ? "WHERE state = ?" : " AND state = ?";
    params.Add(state);
  }
  // Descending ids put the newest run first.
  auto rows = db.Query(ctx, SelectRuns(f, scan, where + " ORDER BY id DESC"), params);
  if (!rows) return base::Wrap(rows.error(), "store: %s", what);
  return rows->All(scan);
}

// Items come back in ascending id order, which is the order they were given at creation. A run
// that does not exist yields an empty list, not an error.
template <typename RowT>
base::Result<std::vector<RowT>> ListItems(sqlite::Database& db, const base::Context& ctx, const Family& f,
                                          int64_t run_id) {
  auto rows = db.Query(ctx, SelectItems<RowT>(f, "WHERE migration_id = ? ORDER BY id"), run_id);
  if (!rows) return base::Wrap(rows.error(), "store: list items");
  return rows->All(kItemColumns<RowT>);
}

// No check is made that the move from the old state makes sense; callers decide that. A missing
// run is reported as ErrNotFound through ExecOne.
base::Result<void> SetRunState(sqlite::Database& db, const base::Context& ctx, const Family& f, int64_t id,
                               std::string_view state) {
  return ExecOne(db, ctx, "set migration state",
                 std::string("UPDATE ").append(f.runs).append(" SET state = ?, updated_at = ? WHERE id = ?"),
                 state, NowText(), id);
}

// The addition happens inside the UPDATE, so two workers finishing items at once cannot overwrite
// each other's count as a read followed by a write could. Deltas may be negative: a retried item
// takes its failure back with -1. ExecPlain makes a missing run a silent no-op.
base::Result<void> IncrementCounters(sqlite::Database& db, const base::Context& ctx, const Family& f,
                                     int64_t id, int64_t done_delta, int64_t failed_delta) {
  return ExecPlain(db, ctx,
                   std::string("UPDATE ").append(f.runs).append(
                       " SET done_items = done_items + ?, failed_items = failed_items + ?, updated_at = ? "
                       "WHERE id = ?"),
                   done_delta, failed_delta, NowText(), id);
}

// SetItemState stamps started_at on entering "fetching" and finished_at on an end state.
base::Result<void> SetItemState(sqlite::Database& db, const base::Context& ctx, const Family& f, int64_t id,
                                std::string_view state, std::string_view log) {
  // Re-entering "fetching" on a retry overwrites the old start, while finished_at keeps its value
  // from the earlier attempt until the next end state.
  const bool starts = state == "fetching";
  const bool ends = state == "done" || state == "failed" || state == "skipped";
  // Numbered placeholders let the single timestamp ?3 serve updated_at and both stamps, so they
  // agree exactly. For "done", ?4 is false and ?5 true: started_at is assigned its own old value
  // and finished_at gets the new time. The log is replaced, not appended to.
  return ExecOne(db, ctx, "set item state",
                 std::string("UPDATE ").append(f.items).append(
                     " SET state = ?1, log = ?2, updated_at = ?3, started_at = CASE WHEN ?4 THEN ?3 ELSE "
                     "started_at END, finished_at = CASE WHEN ?5 THEN ?3 ELSE finished_at END WHERE id = "
                     "?6"),
                 state, log, NowText(), starts, ends, id);
}

// The column name is concatenated into the statement, so it must be a literal from the callers in
// this file. A missing item changes nothing and is no error, unlike in SetItemState.
base::Result<void> SetItemColumn(sqlite::Database& db, const base::Context& ctx, const Family& f,
                                 std::string_view column, int64_t id, int64_t value) {
  return ExecPlain(db, ctx,
                   std::string("UPDATE ").append(f.items).append(" SET ").append(column).append(
                       " = ?, updated_at = ? WHERE id = ?"),
                   value, NowText(), id);
}

// Counts only items not yet picked up; one that is fetching, converting or restoring is left out,
// so zero does not mean the run is finished. An unknown run also gives zero, since COUNT always
// returns a row.
base::Result<int64_t> CountQueued(sqlite::Database& db, const base::Context& ctx, const Family& f,
                                  int64_t run_id) {
  auto n = db.QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      std::string("SELECT COUNT(*) FROM ")
          .append(f.items)
          .append(" WHERE migration_id = ? AND state = 'queued'"),
      run_id);
  if (!n) return base::Wrap(n.error(), "store: count queued items");
  return n;
}

}  // namespace

// --- WHM

base::Result<CreatedMigration> Store::CreateWHMMigration(const base::Context& ctx,
                                                         const NewWHMMigration& in) {
  // WHM runs have no owner, so the nullopt below is only a filler that CreateRun never binds for
  // this family.
  return CreateRun(*db_, ctx, kWHMFamily,
                   RunInput{.server_id = in.ServerID,
                            .collision_policy = in.CollisionPolicy.str(),
                            .default_package_id = in.DefaultPackageID,
                            .concurrency = in.Concurrency,
                            .initiated_by = in.InitiatedBy,
                            .owner = std::nullopt,
                            .items = in.Items});
}

base::Result<types::WHMMigration> Store::GetWHMMigration(const base::Context& ctx, int64_t id) {
  // The same column list is passed as the row reader and used to build the query. An unknown id
  // comes back as ErrNotFound.
  return db_->QueryRow(ctx, kWHMRunColumns, SelectRuns(kWHMFamily, kWHMRunColumns, "WHERE id = ?"), id);
}

base::Result<std::vector<types::WHMMigration>> Store::ListWHMMigrations(const base::Context& ctx,
                                                                        std::string_view state) {
  return ListRuns(*db_, ctx, kWHMFamily, kWHMRunColumns, "list migrations", "", {}, state);
}

base::Result<void> Store::SetWHMMigrationState(const base::Context& ctx, int64_t id,
                                               const types::WHMMigrationState& state) {
  return SetRunState(*db_, ctx, kWHMFamily, id, state.str());
}

base::Result<void> Store::IncrementWHMMigrationCounters(const base::Context& ctx, int64_t id,
                                                        int64_t done_delta, int64_t failed_delta) {
  return IncrementCounters(*db_, ctx, kWHMFamily, id, done_delta, failed_delta);
}

base::Result<std::vector<WHMMigrationItemRow>> Store::ListWHMMigrationItems(const base::Context& ctx,
                                                                            int64_t run_id) {
  return ListItems<WHMMigrationItemRow>(*db_, ctx, kWHMFamily, run_id);
}

base::Result<WHMMigrationItemRow> Store::GetWHMMigrationItem(const base::Context& ctx, int64_t item_id) {
  // Looks the item up by its own id alone; a caller that cares which run it belongs to must
  // compare MigrationID.
  return db_->QueryRow(ctx, kItemColumns<WHMMigrationItemRow>,
                       SelectItems<WHMMigrationItemRow>(kWHMFamily, "WHERE id = ?"), item_id);
}

base::Result<void> Store::SetWHMItemState(const base::Context& ctx, int64_t item_id,
                                          const types::WHMItemState& state, std::string_view log) {
  return SetItemState(*db_, ctx, kWHMFamily, item_id, state.str(), log);
}

base::Result<void> Store::SetWHMItemAccountID(const base::Context& ctx, int64_t item_id, int64_t account_id) {
  return SetItemColumn(*db_, ctx, kWHMFamily, "account_id", item_id, account_id);
}

base::Result<void> Store::SetWHMItemBytesFetched(const base::Context& ctx, int64_t item_id, int64_t bytes) {
  return SetItemColumn(*db_, ctx, kWHMFamily, "bytes_fetched", item_id, bytes);
}

base::Result<int64_t> Store::CountQueuedWHMItems(const base::Context& ctx, int64_t run_id) {
  return CountQueued(*db_, ctx, kWHMFamily, run_id);
}

// --- DirectAdmin

base::Result<CreatedMigration> Store::CreateDAMigration(const base::Context& ctx, const NewDAMigration& in) {
  // Unlike the WHM variant this passes the owner on. An id with no matching account fails the run
  // insert on the foreign key, before any item is written.
  return CreateRun(*db_, ctx, kDAFamily,
                   RunInput{.server_id = in.ServerID,
                            .collision_policy = in.CollisionPolicy.str(),
                            .default_package_id = in.DefaultPackageID,
                            .concurrency = in.Concurrency,
                            .initiated_by = in.InitiatedBy,
                            .owner = in.OwnerAccountID,
                            .items = in.Items});
}

base::Result<types::DAMigration> Store::GetDAMigration(const base::Context& ctx, int64_t id) {
  return db_->QueryRow(ctx, kDARunColumns, SelectRuns(kDAFamily, kDARunColumns, "WHERE id = ?"), id);
}

base::Result<std::vector<types::DAMigration>> Store::ListDAMigrations(const base::Context& ctx,
                                                                      std::string_view state) {
  return ListRuns(*db_, ctx, kDAFamily, kDARunColumns, "list migrations", "", {}, state);
}

base::Result<std::vector<types::DAMigration>> Store::ListDAMigrationsForOwner(const base::Context& ctx,
                                                                              int64_t owner_account_id,
                                                                              std::string_view state) {
  // The owner is bound first because its placeholder comes first; ListRuns adds the state after
  // it.
  sqlite::Params params;
  params.Add(owner_account_id);
  return ListRuns(*db_, ctx, kDAFamily, kDARunColumns, "list migrations for owner",
                  "WHERE owner_account_id = ?", std::move(params), state);
}

base::Result<void> Store::SetDAMigrationState(const base::Context& ctx, int64_t id,
                                              const types::DAMigrationState& state) {
  return SetRunState(*db_, ctx, kDAFamily, id, state.str());
}

base::Result<void> Store::IncrementDAMigrationCounters(const base::Context& ctx, int64_t id,
                                                       int64_t done_delta, int64_t failed_delta) {
  return IncrementCounters(*db_, ctx, kDAFamily, id, done_delta, failed_delta);
}

base::Result<std::vector<DAMigrationItemRow>> Store::ListDAMigrationItems(const base::Context& ctx,
                                                                          int64_t run_id) {
  return ListItems<DAMigrationItemRow>(*db_, ctx, kDAFamily, run_id);
}

base::Result<DAMigrationItemRow> Store::GetDAMigrationItem(const base::Context& ctx, int64_t item_id) {
  return db_->QueryRow(ctx, kItemColumns<DAMigrationItemRow>,
                       SelectItems<DAMigrationItemRow>(kDAFamily, "WHERE id = ?"), item_id);
}

base::Result<void> Store::SetDAItemState(const base::Context& ctx, int64_t item_id,
                                         const types::DAItemState& state, std::string_view log) {
  // The state text is not checked in C++; a value the table does not know fails the CHECK
  // constraint and leaves the item as it was.
  return SetItemState(*db_, ctx, kDAFamily, item_id, state.str(), log);
}

base::Result<void> Store::SetDAItemAccountID(const base::Context& ctx, int64_t item_id, int64_t account_id) {
  return SetItemColumn(*db_, ctx, kDAFamily, "account_id", item_id, account_id);
}

base::Result<void> Store::SetDAItemBytesFetched(const base::Context& ctx, int64_t item_id, int64_t bytes) {
  return SetItemColumn(*db_, ctx, kDAFamily, "bytes_fetched", item_id, bytes);
}

base::Result<int64_t> Store::CountQueuedDAItems(const base::Context& ctx, int64_t run_id) {
  return CountQueued(*db_, ctx, kDAFamily, run_id);
}

}  // namespace vestrion::store
