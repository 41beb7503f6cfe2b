// Hosting packages.
#include "panel/internal/store/packages.h"

#include <string>

#include "panel/internal/store/ops.h"
#include "panel/internal/store/sqlite.h"

namespace vestrion::store {
namespace {

// The column list comes from kPackageColumns, the same table that later decodes the row, so the
// selected order and the reading order can't drift apart. The where text is everything after the
// table name, so it may be a filter, a bare ORDER BY or both. It goes into the SQL as it stands;
// values belong in placeholders.
std::string SelectPackages(std::string_view where) {
  return "SELECT " + kPackageColumns.Select() + " FROM packages " + std::string(where);
}

// LimitParams gives the 23 limit columns' values in the order of types::Limits.
sqlite::Params LimitParams(const types::Limits& l) {
  sqlite::Params p;
  // Binding is positional, so this chain has to keep the order of the limit columns in both
  // kInsertPackage and kUpdatePackage. Two integers swapped here would still be accepted by SQLite
  // and land in each other's column.
  p.Add(l.CPUQuotaPercent)
      .Add(l.MemoryMaxBytes)
      .Add(l.TasksMax)
      .Add(l.DiskQuotaBytes)
      .Add(l.InodeQuota)
      .Add(l.MaxDatabases)
      .Add(l.MaxDBConnections)
      .Add(l.MaxDBQueriesPerHour)
      .Add(l.MaxQuerySeconds)
      .Add(l.MaxAddonDomains)
      .Add(l.MaxSubdomains)
      .Add(l.MaxParkedDomains)
      .Add(l.MaxMailboxes)
      .Add(l.MaxMailboxQuotaBytes)
      .Add(l.MaxSSHKeys)
      .Add(l.MaxDNSZones)
      .Add(l.MaxCrons)
      .Add(l.OutboundMsgsPerHour)
      .Add(l.OutboundMsgsPerDay)
      .Add(l.OutboundRcptsPerHour)
      .Add(l.PageCacheAllowed)
      .Add(l.ObjectCacheAllowed)
      .Add(l.FPMWarmWorkers);
  return p;
}

// 27 placeholders: the name, the 23 values of LimitParams, the owner and the two times. A new
// limit needs its column, its placeholder and its Add in the same position.
constexpr std::string_view kInsertPackage =
    "INSERT INTO packages (name, cpu_quota_percent, memory_max_bytes, tasks_max, disk_quota_bytes, "
    "inode_quota, max_databases, max_db_connections, max_db_queries_per_hour, max_query_seconds, "
    "max_addon_domains, max_subdomains, max_parked_domains, max_mailboxes, max_mailbox_quota_bytes, "
    "max_ssh_keys, max_dns_zones, max_crons, outbound_msgs_per_hour, outbound_msgs_per_day, "
    "outbound_rcpts_per_hour, page_cache_allowed, object_cache_allowed, fpm_warm_workers, "
    "owner_account_id, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// 26 placeholders: the name, the 23 limits, updated_at and the id. owner_account_id and created_at
// are left out of the SET list, which is why an update can't move a package to another owner or
// change its creation time.
constexpr std::string_view kUpdatePackage =
    "UPDATE packages SET name = ?, cpu_quota_percent = ?, memory_max_bytes = ?, tasks_max = ?, "
    "disk_quota_bytes = ?, inode_quota = ?, max_databases = ?, max_db_connections = ?, "
    "max_db_queries_per_hour = ?, max_query_seconds = ?, max_addon_domains = ?, max_subdomains = ?, "
    "max_parked_domains = ?, max_mailboxes = ?, max_mailbox_quota_bytes = ?, max_ssh_keys = ?, "
    "max_dns_zones = ?, max_crons = ?, outbound_msgs_per_hour = ?, outbound_msgs_per_day = ?, "
    "outbound_rcpts_per_hour = ?, page_cache_allowed = ?, object_cache_allowed = ?, fpm_warm_workers = ?, "
    "updated_at = ? WHERE id = ?";

// Shared by the three listings. Only a failure of the query itself gets the "store: <what>"
// prefix; an error met while All decodes the rows is returned as All gives it.
base::Result<std::vector<types::Package>> ListWhere(sqlite::Database& db, const base::Context& ctx,
                                                    std::string_view what, std::string_view where,
                                                    const sqlite::Params& params) {
  auto rows = db.Query(ctx, SelectPackages(where), params);
  if (!rows) return base::Wrap(rows.error(), "store: %s", what);
  return rows->All(kPackageColumns);
}

}  // namespace

base::Result<int64_t> PackageRepo::CreatePackage(const base::Context& ctx, std::string_view name,
                                                 std::optional<int64_t> owner_id,
                                                 const types::Limits& limits) {
  // The time is read once, so created_at and updated_at of a new row are equal.
  const std::string now = NowText();
  // LimitParams stands for 23 values in the middle of the list, so the count is 1 + 23 + 1 + 2 =
  // 27. An absent owner is stored as NULL, the mark ListSystemPackages selects on.
  auto id = db_->Insert(ctx, kInsertPackage, name, LimitParams(limits), owner_id, now, now);
  if (!id) return base::Wrap(id.error(), "store: create package");
  return *id;
}

base::Result<types::Package> PackageRepo::GetPackage(const base::Context& ctx, int64_t id) {
  // The error is passed on without a "store:" prefix, so an unknown id reaches the caller as
  // ErrNotFound.
  return db_->QueryRow(ctx, kPackageColumns, SelectPackages("WHERE id = ?"), id);
}

base::Result<std::vector<types::Package>> PackageRepo::ListPackages(const base::Context& ctx) {
  return ListWhere(*db_, ctx, "list packages", "ORDER BY id", {});
}

base::Result<std::vector<types::Package>> PackageRepo::ListPackagesFor(const base::Context& ctx,
                                                                       std::optional<int64_t> owner_id) {
  // No owner means no filter: the answer is all packages, not just the system ones. The case has
  // to be split off because "owner_account_id = NULL" is not true for any row in SQL and would
  // give an empty list.
  if (!owner_id) return ListPackages(ctx);
  sqlite::Params params;
  params.Add(*owner_id);
  return ListWhere(*db_, ctx, "list packages for", "WHERE owner_account_id = ? ORDER BY id", params);
}

base::Result<std::vector<types::Package>> PackageRepo::ListSystemPackages(const base::Context& ctx) {
  // IS NULL is needed here, since "=" doesn't match NULL.
  return ListWhere(*db_, ctx, "list system packages", "WHERE owner_account_id IS NULL ORDER BY id", {});
}

base::Result<void> PackageRepo::UpdatePackage(const base::Context& ctx, int64_t id, std::string_view name,
                                              const types::Limits& limits) {
  // SQLite counts the rows matched by the WHERE, even if the new values equal the old ones, so
  // ErrNotFound means that the id doesn't exist and not that nothing differed.
  return ExecOne(*db_, ctx, "update package", kUpdatePackage, name, LimitParams(limits), NowText(), id);
}

base::Result<void> UpdatePackageRow(sqlite::Conn& conn, int64_t id, std::string_view name,
                                    const types::Limits& limits) {
  // Runs the same statement with the same parameters as PackageRepo::UpdatePackage, but on the
  // caller's connection, so the change commits or rolls back with the caller's other writes.
  auto n = conn.Exec(kUpdatePackage, name, LimitParams(limits), NowText(), id);
  if (!n) return base::Wrap(n.error(), "store: update package");
  if (*n == 0) return ErrNotFound;
  return {};
}

base::Result<void> PackageRepo::DeletePackage(const base::Context& ctx, int64_t id) {
  // The foreign key on accounts makes SQLite refuse a package that is still in use; that comes
  // back as a wrapped error, while an unknown id gives ErrNotFound.
  return ExecOne(*db_, ctx, "delete package", "DELETE FROM packages WHERE id = ?", id);
}

base::Result<bool> PackageRepo::PackageReferenced(const base::Context& ctx, int64_t id) {
  // Accounts count whatever their state, as there is no filter on it. COUNT(*) gives one row even
  // when nothing matches, so an unknown package answers false and not ErrNotFound. The answer
  // holds for the moment of the query; an account added afterwards is caught by the foreign key in
  // DeletePackage.
  auto count = db_->QueryRow(
      ctx, [](const sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
      "SELECT COUNT(*) FROM accounts WHERE package_id = ?", id);
  if (!count) return base::Wrap(count.error(), "store: package referenced");
  return *count > 0;
}

}  // namespace vestrion::store
