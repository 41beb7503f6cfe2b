// Settings and kill log of the slow-query watcher.
#include <string>

#include "panel/internal/store/databases.h"
#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

// Each Col pairs a column with the struct member it fills. Select() puts the list into the SELECT
// text and the same object maps the result, so a column added here reaches both.
constexpr auto kConfigColumns = [] {
  using C = WatcherConfig;
  return ColumnsOf<C>(Col("id", &C::ID), Col("account_id", &C::AccountID),
                      Col("max_query_seconds", &C::MaxQuerySeconds), Col("enabled", &C::Enabled),
                      Col("updated_at", &C::UpdatedAt));
}();

// Every active MariaDB user with its account's setting; the first parameter is the default limit.
constexpr auto kThresholdColumns = [] {
  using T = WatcherThreshold;
  // An account without a settings row gets nulls from the LEFT JOIN, and COALESCE then supplies
  // the bound default and enabled = 1. A stored 0 is not null, so a limit of 0 comes back as 0 and
  // not as the default.
  return ColumnsOf<T>(Col("u.account_id", &T::AccountID), Col("u.username", &T::Username),
                      Col("COALESCE(c.max_query_seconds, ?)", &T::MaxQuerySeconds),
                      Col("COALESCE(c.enabled, 1)", &T::Enabled));
}();

constexpr auto kKillColumns = [] {
  using K = WatcherKillEntry;
  // Some members are named differently from their columns: query_id fills PID and query_time fills
  // Duration. LogWatcherKill writes the same pairs, so change both together.
  return ColumnsOf<K>(Col("id", &K::ID), Col("account_id", &K::AccountID), Col("query_id", &K::PID),
                      Col("mysql_user", &K::Username), Col("query_text", &K::Query),
                      Col("query_time", &K::Duration), Col("killed_at", &K::KilledAt));
}();

}  // namespace

// An account that never saved settings yields an error, not defaults; ListWatcherThresholds is
// where defaults are filled in. The error is passed on unwrapped, and callers can compare it with
// ErrNotFound.
base::Result<WatcherConfig> DatabaseRepo::GetWatcherConfig(const base::Context& ctx, int64_t account_id) {
  return db_->QueryRow(ctx, kConfigColumns,
                       "SELECT " + kConfigColumns.Select() + " FROM db_watcher_config WHERE account_id = ?",
                       account_id);
}

base::Result<void> DatabaseRepo::UpsertWatcherConfig(const base::Context& ctx, int64_t account_id,
                                                     int64_t max_query_seconds, bool enabled) {
  // ON CONFLICT needs a unique index on account_id. The conflicting row is updated in place, so it
  // keeps its id.
  auto n = db_->Exec(ctx,
                     "INSERT INTO db_watcher_config (account_id, max_query_seconds, enabled, updated_at) "
                     "VALUES (?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET "
                     "max_query_seconds = excluded.max_query_seconds, enabled = excluded.enabled, "
                     "updated_at = excluded.updated_at",
                     account_id, max_query_seconds, enabled, NowText());
  if (!n) return base::Wrap(n.error(), "store: upsert watcher config");
  return {};
}

// Gives one entry per active user, so two users of one account carry the same limit. There is no
// ORDER BY: a caller that needs an order must sort.
base::Result<std::vector<WatcherThreshold>> DatabaseRepo::ListWatcherThresholds(const base::Context& ctx) {
  auto rows =
      db_->Query(ctx,
                 "SELECT " + kThresholdColumns.Select() +
                     " FROM mariadb_users u LEFT JOIN db_watcher_config c ON c.account_id = u.account_id "
                     "WHERE u.state = 'active'",
                 kDefaultMaxQuerySeconds);
  if (!rows) return base::Wrap(rows.error(), "store: list watcher thresholds");
  return rows->All(kThresholdColumns);
}

// The entry's ID is not written; the database assigns it.
base::Result<void> DatabaseRepo::LogWatcherKill(const base::Context& ctx, const WatcherKillEntry& entry) {
  const std::string killed_at = entry.KilledAt.IsZero() ? NowText() : FormatTime(entry.KilledAt);
  auto n = db_->Exec(
      ctx,
      "INSERT INTO db_watcher_kills (account_id, mysql_user, query_id, query_time, query_text, killed_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      entry.AccountID, entry.Username, entry.PID, entry.Duration, entry.Query, killed_at);
  if (!n) return base::Wrap(n.error(), "store: log watcher kill");
  return {};
}

base::Result<std::vector<WatcherKillEntry>> DatabaseRepo::ListWatcherKills(const base::Context& ctx,
                                                                           std::optional<int64_t> account_id,
                                                                           int64_t limit) {
  // Without an account the list covers the whole table, including kills whose account_id is null.
  // With one, those rows drop out, as null never equals a value.
  std::string sql = "SELECT " + kKillColumns.Select() + " FROM db_watcher_kills";
  sqlite::Params params;
  if (account_id) {
    sql += " WHERE account_id = ?";
    params.Add(*account_id);
  }
  // Sorting by id gives the order of logging, latest first, whatever killed_at says. The limit
  // must be added after the account id, because parameters bind in the order of their question
  // marks.
  sql += " ORDER BY id DESC LIMIT ?";
  params.Add(limit);
  auto rows = db_->Query(ctx, sql, params);
  if (!rows) return base::Wrap(rows.error(), "store: list watcher kills");
  return rows->All(kKillColumns);
}

}  // namespace vestrion::store
