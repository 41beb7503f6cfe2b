// Settings and kill log of the slow-query watcher.
#include <string>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"

namespace vestrion::store {
namespace {

base::Result<WatcherConfig> ScanConfig(const sqlite::Stmt& row) {
  WatcherConfig c{
      .ID = row.Int64(0), .AccountID = row.Int64(1), .MaxQuerySeconds = row.Int64(2), .Enabled = row.Bool(3)};
  auto updated = row.Time(4);
  if (!updated) return updated.error();
  c.UpdatedAt = *updated;
  return c;
}

base::Result<WatcherKillEntry> ScanKill(const sqlite::Stmt& row) {
  WatcherKillEntry k{.ID = row.Int64(0),
                     .AccountID = row.OptInt64(1),
                     .PID = row.Int64(2),
                     .Username = row.Text(3),
                     .Query = row.Text(4),
                     .Duration = row.Int64(5)};
  auto killed = row.Time(6);
  if (!killed) return killed.error();
  k.KilledAt = *killed;
  return k;
}

}  // namespace

base::Result<WatcherConfig> Store::GetWatcherConfig(const base::Context& ctx, int64_t account_id) {
  return db_->QueryRow(ctx, ScanConfig,
                       "SELECT id, account_id, max_query_seconds, enabled, updated_at FROM db_watcher_config "
                       "WHERE account_id = ?",
                       account_id);
}

base::Result<void> Store::UpsertWatcherConfig(const base::Context& ctx, int64_t account_id,
                                              int64_t max_query_seconds, bool enabled) {
  auto n = db_->Exec(ctx,
                     "INSERT INTO db_watcher_config (account_id, max_query_seconds, enabled, updated_at) "
                     "VALUES (?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET "
                     "max_query_seconds = excluded.max_query_seconds, enabled = excluded.enabled, "
                     "updated_at = excluded.updated_at",
                     account_id, max_query_seconds, enabled, NowText());
  if (!n) return base::Wrap(n.error(), "store: upsert watcher config");
  return {};
}

base::Result<std::vector<WatcherThreshold>> Store::ListWatcherThresholds(const base::Context& ctx) {
  auto rows =
      db_->Query(ctx,
                 "SELECT u.account_id, u.username, COALESCE(c.max_query_seconds, ?), COALESCE(c.enabled, 1) "
                 "FROM mariadb_users u LEFT JOIN db_watcher_config c ON c.account_id = u.account_id "
                 "WHERE u.state = 'active'",
                 kDefaultMaxQuerySeconds);
  if (!rows) return base::Wrap(rows.error(), "store: list watcher thresholds");
  return rows->All([](const sqlite::Stmt& row) -> base::Result<WatcherThreshold> {
    return WatcherThreshold{.AccountID = row.Int64(0),
                            .Username = row.Text(1),
                            .MaxQuerySeconds = row.Int64(2),
                            .Enabled = row.Bool(3)};
  });
}

base::Result<void> Store::LogWatcherKill(const base::Context& ctx, const WatcherKillEntry& entry) {
  const std::string killed_at = entry.KilledAt.IsZero() ? NowText() : FormatTime(entry.KilledAt);
  auto n = db_->Exec(
      ctx,
      "INSERT INTO db_watcher_kills (account_id, mysql_user, query_id, query_time, query_text, killed_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      entry.AccountID, entry.Username, entry.PID, entry.Duration, entry.Query, killed_at);
  if (!n) return base::Wrap(n.error(), "store: log watcher kill");
  return {};
}

base::Result<std::vector<WatcherKillEntry>> Store::ListWatcherKills(const base::Context& ctx,
                                                                    std::optional<int64_t> account_id,
                                                                    int64_t limit) {
  std::string sql =
      "SELECT id, account_id, query_id, mysql_user, query_text, query_time, killed_at FROM db_watcher_kills";
  sqlite::Params params;
  if (account_id) {
    sql += " WHERE account_id = ?";
    params.Add(*account_id);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  params.Add(limit);
  auto rows = db_->Query(ctx, sql, params);
  if (!rows) return base::Wrap(rows.error(), "store: list watcher kills");
  return rows->All(ScanKill);
}

}  // namespace vestrion::store
