// Pieces shared by the operation files of the store (internal).
#pragma once

#include <string_view>

#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

namespace vestrion::store {

// ExecOne runs an UPDATE or DELETE meant for one row: a failure is "store: <what>: %w",
// and no row changed is ErrNotFound.
template <typename... A>
base::Result<void> ExecOne(sqlite::Database& db, const base::Context& ctx, std::string_view what,
                           std::string_view sql, const A&... args) {
  auto n = db.Exec(ctx, sql, args...);
  if (!n) return base::Wrap(n.error(), "store: %s", what);
  if (*n == 0) return ErrNotFound;
  return {};
}

// InsertAccount allocates the uid and inserts the account through conn, inside the
// immediate transaction that the caller holds (CreateAccount, CreateAccountInPool).
base::Result<CreatedAccount> InsertAccount(sqlite::Conn& conn, const NewAccount& account);

// The eleven columns that fill a types::Account, in the order ScanAccount reads them.
inline constexpr std::string_view kAccountColumns =
    "id, username, uid, role, package_id, email, state, suspended, parent_id, created_at, updated_at";
// ScanAccount reads kAccountColumns starting at column first.
base::Result<types::Account> ScanAccount(const sqlite::Stmt& row, int first = 0);

// The 28 columns that fill a types::Package, the limits in the order of types::Limits.
inline constexpr std::string_view kPackageColumns =
    "id, name, cpu_quota_percent, memory_max_bytes, tasks_max, disk_quota_bytes, inode_quota, "
    "max_databases, max_db_connections, max_db_queries_per_hour, max_query_seconds, max_addon_domains, "
    "max_subdomains, max_parked_domains, max_mailboxes, max_mailbox_quota_bytes, max_ssh_keys, "
    "max_dns_zones, max_crons, outbound_msgs_per_hour, outbound_msgs_per_day, outbound_rcpts_per_hour, "
    "page_cache_allowed, object_cache_allowed, fpm_warm_workers, owner_account_id, created_at, updated_at";
base::Result<types::Package> ScanPackage(const sqlite::Stmt& row);

// ExecPlain runs a statement for the families that answer the database's error unchanged
// and take no changed row as success.
template <typename... A>
base::Result<void> ExecPlain(sqlite::Database& db, const base::Context& ctx, std::string_view sql,
                             const A&... args) {
  auto n = db.Exec(ctx, sql, args...);
  if (!n) return n.error();
  return {};
}

// --- Lenient readers of the families whose answers keep going on odd rows (backups,
// disaster recovery, security, foreign migrations).

// TimeOrZero reads a time column; text that does not parse gives the zero time.
inline base::Time TimeOrZero(const sqlite::Stmt& row, int col) {
  return row.Time(col).value_or(base::Time());
}
// IsOne reads a flag column that counts as set only when it holds exactly 1.
inline bool IsOne(const sqlite::Stmt& row, int col) {
  return row.Int64(col) == 1;
}
inline NullString ReadNullString(const sqlite::Stmt& row, int col) {
  if (row.IsNull(col)) return {};
  return NullString{.String = row.Text(col), .Valid = true};
}
inline NullInt64 ReadNullInt64(const sqlite::Stmt& row, int col) {
  if (row.IsNull(col)) return {};
  return NullInt64{.Int64 = row.Int64(col), .Valid = true};
}
// OptionalOf binds a nullable value: NULL when it is not valid.
inline std::optional<int64_t> OptionalOf(const NullInt64& v) {
  return v.Valid ? std::optional<int64_t>(v.Int64) : std::nullopt;
}

}  // namespace vestrion::store
