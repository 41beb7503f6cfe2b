// Pieces shared by the operation files of the store (internal).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "panel/internal/store/columns.h"
#include "panel/internal/store/records.h"
#include "panel/internal/store/sqlite.h"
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

// ExecOne on a held connection, for the writes that join the caller's transaction.
template <typename... A>
base::Result<void> ExecOne(sqlite::Conn& conn, std::string_view what, std::string_view sql,
                           const A&... args) {
  auto n = conn.Exec(sql, args...);
  if (!n) return base::Wrap(n.error(), "store: %s", what);
  if (*n == 0) return ErrNotFound;
  return {};
}

// OnConn runs write on the connection taken for ctx alone; a failure to take it is
// "store: <what>: %w", as the write's own failures are.
template <typename F>
auto OnConn(sqlite::Database& db, const base::Context& ctx, std::string_view what, F&& write)
    -> decltype(write(std::declval<sqlite::Conn&>())) {
  auto conn = db.Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "store: %s", what);
  return write(*conn);
}

// The columns of a types::Account.
inline constexpr auto kAccountColumns = ColumnsOf<types::Account>(
    Col("id", &types::Account::ID), Col("username", &types::Account::Username),
    Col("uid", &types::Account::UID), Col("role", &types::Account::Role),
    Col("package_id", &types::Account::PackageID), Col("email", &types::Account::Email),
    Col("state", &types::Account::State), Col("suspended", &types::Account::Suspended),
    Col("parent_id", &types::Account::ParentID), Col("created_at", &types::Account::CreatedAt),
    Col("updated_at", &types::Account::UpdatedAt));

// The columns of a types::Package, the limits in the order of types::Limits.
inline constexpr auto kPackageColumns = [] {
  using P = types::Package;
  using L = types::Limits;
  return ColumnsOf<P>(
      Col("id", &P::ID), Col("name", &P::Name), Col("cpu_quota_percent", &P::Limits, &L::CPUQuotaPercent),
      Col("memory_max_bytes", &P::Limits, &L::MemoryMaxBytes), Col("tasks_max", &P::Limits, &L::TasksMax),
      Col("disk_quota_bytes", &P::Limits, &L::DiskQuotaBytes), Col("inode_quota", &P::Limits, &L::InodeQuota),
      Col("max_databases", &P::Limits, &L::MaxDatabases),
      Col("max_db_connections", &P::Limits, &L::MaxDBConnections),
      Col("max_db_queries_per_hour", &P::Limits, &L::MaxDBQueriesPerHour),
      Col("max_query_seconds", &P::Limits, &L::MaxQuerySeconds),
      Col("max_addon_domains", &P::Limits, &L::MaxAddonDomains),
      Col("max_subdomains", &P::Limits, &L::MaxSubdomains),
      Col("max_parked_domains", &P::Limits, &L::MaxParkedDomains),
      Col("max_mailboxes", &P::Limits, &L::MaxMailboxes),
      Col("max_mailbox_quota_bytes", &P::Limits, &L::MaxMailboxQuotaBytes),
      Col("max_ssh_keys", &P::Limits, &L::MaxSSHKeys), Col("max_dns_zones", &P::Limits, &L::MaxDNSZones),
      Col("max_crons", &P::Limits, &L::MaxCrons),
      Col("outbound_msgs_per_hour", &P::Limits, &L::OutboundMsgsPerHour),
      Col("outbound_msgs_per_day", &P::Limits, &L::OutboundMsgsPerDay),
      Col("outbound_rcpts_per_hour", &P::Limits, &L::OutboundRcptsPerHour),
      Col("page_cache_allowed", &P::Limits, &L::PageCacheAllowed),
      Col("object_cache_allowed", &P::Limits, &L::ObjectCacheAllowed),
      Col("fpm_warm_workers", &P::Limits, &L::FPMWarmWorkers), Col("owner_account_id", &P::OwnerAccountID),
      Col("created_at", &P::CreatedAt), Col("updated_at", &P::UpdatedAt));
}();

// ExecPlain runs a statement for the families that answer the database's error unchanged
// and take no changed row as success.
template <typename... A>
base::Result<void> ExecPlain(sqlite::Database& db, const base::Context& ctx, std::string_view sql,
                             const A&... args) {
  auto n = db.Exec(ctx, sql, args...);
  if (!n) return n.error();
  return {};
}

// IDArray is ids as one JSON array, bound as a single parameter and read back with
// "IN (SELECT value FROM json_each(?))": one statement text whatever the number of ids.
inline std::string IDArray(std::span<const int64_t> ids) {
  std::string out = "[";
  for (const int64_t id : ids) out.append(out.size() > 1 ? "," : "").append(std::to_string(id));
  out += "]";
  return out;
}

// OptionalOf binds a nullable value: NULL when it is not valid.
inline std::optional<int64_t> OptionalOf(const NullInt64& v) {
  return v.Valid ? std::optional<int64_t>(v.Int64) : std::nullopt;
}

}  // namespace vestrion::store
