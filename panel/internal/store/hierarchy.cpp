// The reseller tree, reseller pools, impersonations and the read side of the audit trail.
#include "panel/internal/store/hierarchy.h"

#include <limits>
#include <string>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/ops.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/tx.h"

namespace vestrion::store {
namespace {

// The subtree below an account. UNION rather than UNION ALL: on a tree both give the same
// rows, and a parent loop written by hand into the file cannot make the walk endless.
constexpr std::string_view kSubtree =
    "WITH RECURSIVE subtree(id) AS ("
    " SELECT id FROM accounts WHERE parent_id = ?"
    " UNION SELECT a.id FROM accounts a JOIN subtree s ON a.parent_id = s.id) ";

// Passed to QueryRow and All in place of a scan function; the same list builds the SELECT, so
// names and fields stay paired.
constexpr auto kImpersonationColumns = [] {
  using I = Impersonation;
  return ColumnsOf<I>(Col("id", &I::ID), Col("session_id", &I::SessionID), Col("operator_id", &I::OperatorID),
                      Col("target_id", &I::TargetID), Col("reason", &I::Reason),
                      Col("started_at", &I::StartedAt), Col("ended_at", &I::EndedAt));
}();

constexpr auto kAuditColumns = [] {
  using A = AuditEntry;
  return ColumnsOf<A>(Col("id", &A::ID), Col("ts", &A::TS), Col("actor_account_id", &A::ActorAccountID),
                      Col("actor_ip", &A::ActorIP), Col("action", &A::Action), Col("target", &A::Target),
                      Col("result", &A::Result), Col("detail", &A::Detail));
}();

constexpr auto kLimitsColumns = [] {
  using L = types::ResellerLimits;
  // Holds just the maxima. SetResellerLimits also writes updated_at, which is not read back here.
  return ColumnsOf<L>(Col("max_users", &L::MaxUsers), Col("max_disk_quota_bytes", &L::MaxDiskQuotaBytes),
                      Col("max_memory_max_bytes", &L::MaxMemoryMaxBytes),
                      Col("max_cpu_quota_percent", &L::MaxCPUQuotaPercent));
}();

// Every state but 'deleting' holds a share of the pool.
constexpr auto kUsageColumns = [] {
  using U = types::ResellerUsage;
  // The column names are whole SQL expressions, and their prefix p must match the alias in
  // UsageSelect. SUM over no rows is NULL, which COALESCE turns into 0 for a reseller without
  // accounts.
  return ColumnsOf<U>(Col("COUNT(*)", &U::Users),
                      Col("COALESCE(SUM(p.disk_quota_bytes), 0)", &U::DiskQuotaBytes),
                      Col("COALESCE(SUM(p.memory_max_bytes), 0)", &U::MemoryMaxBytes),
                      Col("COALESCE(SUM(p.cpu_quota_percent), 0)", &U::CPUQuotaPercent));
}();

// Leaves the WHERE clause open so that callers can append " AND ..." conditions; their parameters
// follow the parent id. Only direct children are summed, not the deeper subtree. With the LEFT
// JOIN an account without a matching package still counts as a user while adding nothing to the
// sums.
std::string UsageSelect() {
  return "SELECT " + kUsageColumns.Select() +
         " FROM accounts a LEFT JOIN packages p ON p.id = a.package_id WHERE a.parent_id = ? AND a.state != "
         "'deleting'";
}

base::Result<int64_t> ScanInt64(const sqlite::Stmt& row) {
  return row.Int64(0);
}

// Takes a connection rather than the database, so that a check inside a transaction reads through
// that same transaction.
base::Result<types::ResellerLimits> ReadLimits(sqlite::Conn& conn, int64_t reseller_id) {
  auto limits = conn.QueryRow(
      kLimitsColumns, "SELECT " + kLimitsColumns.Select() + " FROM reseller_limits WHERE account_id = ?",
      reseller_id);
  // A reseller without a stored row is not an error: it gets a default ResellerLimits. This test
  // has to precede the next one, which would report the missing row as a failure.
  if (!limits && limits.error().Is(ErrNotFound)) return types::ResellerLimits{};
  if (!limits) return base::Wrap(limits.error(), "store: get reseller limits");
  return limits;
}

// ReadUsage sums the reseller's share-holding children, leaving out except_account when given.
base::Result<types::ResellerUsage> ReadUsage(sqlite::Conn& conn, int64_t reseller_id,
                                             std::optional<int64_t> except_account) {
  std::string sql = UsageSelect();
  sqlite::Params params;
  params.Add(reseller_id);
  // Condition and parameter are added together, after the reseller id, to match the order of the
  // placeholders.
  if (except_account) {
    sql += " AND a.id != ?";
    params.Add(*except_account);
  }
  auto usage = conn.QueryRow(kUsageColumns, sql, params);
  if (!usage) return base::Wrap(usage.error(), "store: reseller usage");
  return usage;
}

// Exceeds reports whether used + adding passes max, exactly also where the sum does not fit
// in 64 bits: stored values are not bounded by anything.
bool Exceeds(int64_t max, int64_t used, int64_t adding) {
  int64_t sum = 0;
  // An addition can overflow only when both operands have the same sign, so the sign of adding
  // tells which bound was passed. Past the upper bound the true sum is above any max; past the
  // lower one it is below any.
  if (__builtin_add_overflow(used, adding, &sum)) return adding > 0;
  // With max 10 and 7 used, adding 3 gives 10 and fits, while adding 4 gives 11 and does not.
  return max < sum;
}

// FitPool applies the pool's maxima in their fixed order; the first one passed decides. A
// maximum of 0 or less is no limit, and reaching a maximum exactly is allowed. new_users is
// how many accounts the change adds to the count.
base::Result<void> FitPool(const types::ResellerLimits& pool, const types::ResellerUsage& usage,
                           const types::Limits& limits, int64_t new_users) {
  // The count is examined only when the change adds accounts, so a package change still goes
  // through for a reseller who is at or over max_users. With a maximum of 5 and 5 accounts, one
  // more makes 6 and is refused.
  if (new_users > 0 && pool.MaxUsers > 0 && Exceeds(pool.MaxUsers, usage.Users, new_users)) {
    // %w keeps ErrAllocationExceeded recognisable to callers, while the text says which pool ran
    // out and how large it is.
    return base::Errorf("%w: max_users %d reached", ErrAllocationExceeded, pool.MaxUsers);
  }
  // Unlike the count, this runs whatever new_users is. A pool that is already over its maximum is
  // therefore refused even when limits add 0: with a maximum of 100 and 120 used, 100 < 120 holds.
  if (pool.MaxDiskQuotaBytes > 0 &&
      Exceeds(pool.MaxDiskQuotaBytes, usage.DiskQuotaBytes, limits.DiskQuotaBytes)) {
    return base::Errorf("%w: disk pool %d exceeded", ErrAllocationExceeded, pool.MaxDiskQuotaBytes);
  }
  if (pool.MaxMemoryMaxBytes > 0 &&
      Exceeds(pool.MaxMemoryMaxBytes, usage.MemoryMaxBytes, limits.MemoryMaxBytes)) {
    return base::Errorf("%w: memory pool %d exceeded", ErrAllocationExceeded, pool.MaxMemoryMaxBytes);
  }
  if (pool.MaxCPUQuotaPercent > 0 &&
      Exceeds(pool.MaxCPUQuotaPercent, usage.CPUQuotaPercent, limits.CPUQuotaPercent)) {
    return base::Errorf("%w: cpu pool %d exceeded", ErrAllocationExceeded, pool.MaxCPUQuotaPercent);
  }
  return {};
}

// Serves both kinds of change. A new account is added to everything in use and raises the count by
// one. A replaced account is first left out of the usage and leaves the count as it is. In a disk
// pool of 100 with children of 40 and 50, moving the second to 60 is judged as 40 + 60 = 100 and
// fits; counting its old share too would give 150.
base::Result<void> CheckPool(sqlite::Conn& conn, int64_t reseller_id, const types::Limits& limits,
                             std::optional<int64_t> replacing_account) {
  auto pool = ReadLimits(conn, reseller_id);
  if (!pool) return pool.error();
  auto usage = ReadUsage(conn, reseller_id, replacing_account);
  if (!usage) return usage.error();
  return FitPool(*pool, *usage, limits, replacing_account ? 0 : 1);
}

// ReadPackageLimits reads a package's limits inside the caller's transaction; ErrNotFound
// for an unknown package.
base::Result<types::Limits> ReadPackageLimits(sqlite::Conn& conn, int64_t package_id) {
  // The error is passed on unwrapped, which is how an unknown package reaches the callers as
  // ErrNotFound.
  auto pkg = conn.QueryRow(kPackageColumns,
                           "SELECT " + kPackageColumns.Select() + " FROM packages WHERE id = ?", package_id);
  if (!pkg) return pkg.error();
  return pkg->Limits;
}

// SaturatingAdd and SaturatingMul hold a result that does not fit at the int64_t bound of
// its sign: a sum that large exceeds every pool.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Overflow needs two operands of the same sign, so the sign of b alone decides which bound to
    // return.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    // Equal signs mean the true product is positive, so it is held at the maximum; differing signs
    // hold it at the minimum. A zero operand cannot get here, as its product fits.
    return (a > 0) == (b > 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return product;
}

// CheckPoolWithPackage checks the reseller's pool as it would be with each of its
// share-holding accounts on package_id holding limits in place of the package's current
// ones. Only a sum the change raises is checked: lowering a package never fails on a pool
// that an administrator made smaller than what is handed out already.
base::Result<void> CheckPoolWithPackage(sqlite::Conn& conn, int64_t reseller_id, int64_t package_id,
                                        const types::Limits& limits) {
  // Read before anything is changed, since the comparison with the new limits depends on the old
  // ones. An unknown package ends the check with ErrNotFound.
  auto current = ReadPackageLimits(conn, package_id);
  if (!current) return current.error();
  auto on_package = conn.QueryRow(
      ScanInt64,
      "SELECT COUNT(*) FROM accounts WHERE parent_id = ? AND package_id = ? AND state != 'deleting'",
      reseller_id, package_id);
  if (!on_package) return base::Wrap(on_package.error(), "store: reseller usage");
  // A package no account of the pool holds adds nothing to it.
  if (*on_package == 0) return {};
  auto pool = ReadLimits(conn, reseller_id);
  if (!pool) return pool.error();
  // Sums the accounts on other packages only; those on package_id are added back below with their
  // new limits. Users is incomplete as a result, which does no harm because FitPool is called with
  // no new users and skips the count.
  auto usage =
      conn.QueryRow(kUsageColumns, UsageSelect() + " AND a.package_id != ?", reseller_id, package_id);
  if (!usage) return base::Wrap(usage.error(), "store: reseller usage");
  const int64_t n = *on_package;
  // The sum with the new limits where they grow, else nothing to check.
  const auto raised = [n](int64_t others, int64_t now, int64_t next) -> int64_t {
    // With 30 held by others and 3 accounts on the package, raising it from 10 to 20 gives 30 + 3
    // * 20 = 90, which a pool of 80 refuses. Lowering it to 5 gives 0, which passes any positive
    // maximum. Each resource is judged by itself, so one may rise while another falls.
    return next > now ? SaturatingAdd(others, SaturatingMul(n, next)) : 0;
  };
  // From here on usage holds the totals as they would be after the change, no longer the current
  // consumption.
  usage->DiskQuotaBytes = raised(usage->DiskQuotaBytes, current->DiskQuotaBytes, limits.DiskQuotaBytes);
  usage->MemoryMaxBytes = raised(usage->MemoryMaxBytes, current->MemoryMaxBytes, limits.MemoryMaxBytes);
  usage->CPUQuotaPercent = raised(usage->CPUQuotaPercent, current->CPUQuotaPercent, limits.CPUQuotaPercent);
  // The totals are already complete in usage, so neither further limits nor new users are passed
  // along.
  return FitPool(*pool, *usage, types::Limits{}, 0);
}

}  // namespace

// The walk starts from the children, so on a tree the account itself is not in the result. An
// account without children, or an unknown id, gives an empty list.
base::Result<std::vector<int64_t>> HierarchyRepo::Descendants(const base::Context& ctx, int64_t id) {
  auto rows = db_->Query(ctx, std::string(kSubtree).append("SELECT id FROM subtree"), id);
  if (!rows) return base::Wrap(rows.error(), "store: descendants");
  return rows->All(ScanInt64);
}

// Differs from Descendants in two ways: the account itself comes along, and complete rows are
// returned instead of ids.
base::Result<std::vector<types::Account>> HierarchyRepo::ListSubtreeAccounts(const base::Context& ctx,
                                                                             int64_t id) {
  // The walk of kSubtree seeded with the account itself. Read first (CROSS JOIN keeps the
  // order of the loops), the walk gives the rows in the order Descendants gives the ids.
  const std::string sql =
      "WITH RECURSIVE subtree(sid) AS ("
      " SELECT ?"
      " UNION SELECT a.id FROM accounts a JOIN subtree s ON a.parent_id = s.sid) "
      "SELECT " +
      kAccountColumns.Select() + " FROM subtree CROSS JOIN accounts ON accounts.id = subtree.sid";
  // An unknown id still seeds the walk, but no accounts row joins to it, so the list is empty.
  // Calling the walk's column sid leaves accounts as the one source of a column named id in the
  // final SELECT.
  auto rows = db_->Query(ctx, sql, id);
  if (!rows) return base::Wrap(rows.error(), "store: list subtree accounts");
  return rows->All(kAccountColumns);
}

base::Result<bool> HierarchyRepo::IsDescendant(const base::Context& ctx, int64_t ancestor, int64_t id) {
  // An account counts as its own descendant here, although Descendants leaves it out. No query is
  // made, so this holds even for an id that has no account.
  if (ancestor == id) return true;
  // The ancestor fills the seed's placeholder and id the final one; swapping them would ask the
  // question the wrong way round. With 1 above 2 above 3, ancestor 1 and id 3 give true, ancestor
  // 3 and id 1 give false.
  auto hit =
      db_->QueryRow(ctx, ScanInt64,
                    std::string(kSubtree).append("SELECT 1 FROM subtree WHERE id = ? LIMIT 1"), ancestor, id);
  // No matching row is the ordinary "no", so it must be told apart from a query that really
  // failed.
  if (!hit && hit.error().Is(ErrNotFound)) return false;
  if (!hit) return hit.error();
  return true;
}

base::Result<types::ResellerLimits> HierarchyRepo::GetResellerLimits(const base::Context& ctx,
                                                                     int64_t reseller_id) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "store: get reseller limits");
  return ReadLimits(*conn, reseller_id);
}

base::Result<void> HierarchyRepo::SetResellerLimits(const base::Context& ctx, int64_t reseller_id,
                                                    const types::ResellerLimits& limits) {
  // Creates the row or replaces all four maxima at once; "excluded" is SQLite's name for the row
  // that was offered. Current usage is not consulted, so a maximum may be set below what the
  // accounts already hold, and later checks then refuse to add more.
  auto n = db_->Exec(
      ctx,
      "INSERT INTO reseller_limits (account_id, max_users, max_disk_quota_bytes, max_memory_max_bytes, "
      "max_cpu_quota_percent, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(account_id) DO UPDATE SET max_users = excluded.max_users, "
      "max_disk_quota_bytes = excluded.max_disk_quota_bytes, "
      "max_memory_max_bytes = excluded.max_memory_max_bytes, "
      "max_cpu_quota_percent = excluded.max_cpu_quota_percent, updated_at = excluded.updated_at",
      reseller_id, limits.MaxUsers, limits.MaxDiskQuotaBytes, limits.MaxMemoryMaxBytes,
      limits.MaxCPUQuotaPercent, NowText());
  if (!n) return base::Wrap(n.error(), "store: set reseller limits");
  return {};
}

base::Result<types::ResellerUsage> HierarchyRepo::ResellerUsage(const base::Context& ctx,
                                                                int64_t reseller_id) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "store: reseller usage");
  // Without an exception every child that is not being deleted is counted.
  return ReadUsage(*conn, reseller_id, std::nullopt);
}

base::Result<void> HierarchyRepo::CheckAllocation(const base::Context& ctx, int64_t reseller_id,
                                                  const types::Limits& limits) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  // The answer describes the pool at this moment and reserves nothing. CreateAccountInPool runs
  // the same check again in the transaction that inserts the account.
  return CheckPool(*conn, reseller_id, limits, std::nullopt);
}

base::Result<void> HierarchyRepo::CheckReallocation(const base::Context& ctx, int64_t reseller_id,
                                                    int64_t account_id, const types::Limits& limits) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  // Passing account_id leaves that account's present share out, so it is not counted next to the
  // limits that would replace it.
  return CheckPool(*conn, reseller_id, limits, account_id);
}

base::Result<CreatedAccount> HierarchyRepo::CreateAccountInPool(const base::Context& ctx, int64_t reseller_id,
                                                                NewAccount account) {
  // The check and the insert run on the one connection of this transaction. InsertAccountInPool is
  // separate so that code already holding a transaction can use it as well.
  return InTx(*db_, ctx, [&](sqlite::Conn& conn) { return InsertAccountInPool(conn, reseller_id, account); });
}

base::Result<CreatedAccount> InsertAccountInPool(sqlite::Conn& conn, int64_t reseller_id,
                                                 const NewAccount& account) {
  // The limits come from the stored package and not from the caller, so the pool is charged with
  // what the account will really hold.
  auto limits = ReadPackageLimits(conn, account.PackageID);
  if (!limits) return limits.error();
  // Comes before the insert because the usage must not yet contain the new account; otherwise
  // CheckPool would count it twice.
  if (auto fits = CheckPool(conn, reseller_id, *limits, std::nullopt); !fits) return fits.error();
  return InsertAccount(conn, account);
}

base::Result<void> HierarchyRepo::UpdatePackageInPool(const base::Context& ctx, int64_t reseller_id,
                                                      int64_t package_id, std::string_view name,
                                                      const types::Limits& limits) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  // Immediate: no account may join the package between the check and the change.
  auto tx = conn->Begin(sqlite::TxMode::kImmediate);
  if (!tx) return tx.error();
  // Must come before the row is updated. The check compares the new limits with the stored ones,
  // and after the update the two would be equal, so no increase would be seen.
  if (auto fits = CheckPoolWithPackage(*conn, reseller_id, package_id, limits); !fits) return fits.error();
  if (auto updated = UpdatePackageRow(*conn, package_id, name, limits); !updated) return updated.error();
  // The change takes effect only here; each earlier return leaves the transaction uncommitted.
  return tx->Commit();
}

base::Result<void> HierarchyRepo::ChangeAccountPackage(const base::Context& ctx, int64_t account_id,
                                                       int64_t package_id,
                                                       std::optional<int64_t> pool_reseller_id) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  // Immediate mode takes SQLite's write lock before the first read, so no other writer can use up
  // the pool between the check and the update.
  auto tx = conn->Begin(sqlite::TxMode::kImmediate);
  if (!tx) return tx.error();
  // Read even when no pool is given, so an unknown package is reported as ErrNotFound either way.
  auto limits = ReadPackageLimits(*conn, package_id);
  if (!limits) return limits.error();
  // Without a reseller id the package is changed with no pool check at all. With one, the
  // account's own current share is left out of the usage.
  if (pool_reseller_id) {
    if (auto fits = CheckPool(*conn, *pool_reseller_id, *limits, account_id); !fits) return fits.error();
  }
  auto n = conn->Exec("UPDATE accounts SET package_id = ?, updated_at = ? WHERE id = ?", package_id,
                      NowText(), account_id);
  if (!n) return base::Wrap(n.error(), "store: change account package");
  // No row updated means that the account does not exist, and the method returns without
  // committing.
  if (*n == 0) return ErrNotFound;
  return tx->Commit();
}

base::Result<int64_t> HierarchyRepo::StartImpersonation(const base::Context& ctx, std::string_view session_id,
                                                        int64_t operator_id, int64_t target_id,
                                                        std::string_view reason) {
  // Used for both statements, so an impersonation closed here ends at exactly the moment the next
  // one starts.
  const std::string now = NowText();
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  auto tx = conn->Begin(sqlite::TxMode::kImmediate);
  if (!tx) return tx.error();
  // Closes whatever the session still has open before a new row is added, in the same transaction,
  // so the two never appear open side by side. Closing nothing is the normal case, and the row
  // count is not examined.
  auto closed = conn->Exec("UPDATE impersonations SET ended_at = ? WHERE session_id = ? AND ended_at IS NULL",
                           now, session_id);
  if (!closed) return base::Wrap(closed.error(), "store: close prior impersonation");
  auto id = conn->Insert(
      "INSERT INTO impersonations (session_id, operator_id, target_id, reason, started_at) VALUES (?, ?, ?, "
      "?, ?)",
      session_id, operator_id, target_id, reason, now);
  if (!id) return base::Wrap(id.error(), "store: insert impersonation");
  // The id is handed out only once the commit has succeeded.
  if (auto r = tx->Commit(); !r) return r.error();
  return *id;
}

base::Result<void> HierarchyRepo::EndImpersonation(const base::Context& ctx, std::string_view session_id) {
  // Restricting the update to open rows keeps the original end time when a session is ended twice.
  // Ending a session without an open impersonation is a success, since the count is not examined.
  auto n = db_->Exec(ctx, "UPDATE impersonations SET ended_at = ? WHERE session_id = ? AND ended_at IS NULL",
                     NowText(), session_id);
  if (!n) return base::Wrap(n.error(), "store: end impersonation");
  return {};
}

base::Result<std::optional<Impersonation>> HierarchyRepo::ActiveImpersonation(const base::Context& ctx,
                                                                              std::string_view session_id) {
  // Should a session have more than one open row, the highest id, the latest insert, is the one
  // returned.
  auto imp =
      db_->QueryRow(ctx, kImpersonationColumns,
                    "SELECT " + kImpersonationColumns.Select() +
                        " FROM impersonations WHERE session_id = ? AND ended_at IS NULL ORDER BY id DESC "
                        "LIMIT 1",
                    session_id);
  // Having no impersonation is a normal answer: a successful result around an empty optional. An
  // error therefore means that the lookup itself failed.
  if (!imp && imp.error().Is(ErrNotFound)) return std::optional<Impersonation>();
  if (!imp) return imp.error();
  return std::optional<Impersonation>(std::move(*imp));
}

base::Result<std::vector<Impersonation>> HierarchyRepo::ListImpersonations(const base::Context& ctx,
                                                                           std::optional<int64_t> operator_id,
                                                                           std::optional<int64_t> target_id,
                                                                           int64_t limit) {
  // "WHERE 1=1" lets each filter append its own " AND" without knowing whether another came first.
  // Parameters are added in the order in which their placeholders appear.
  std::string sql = "SELECT " + kImpersonationColumns.Select() + " FROM impersonations WHERE 1=1";
  sqlite::Params params;
  if (operator_id) {
    sql += " AND operator_id = ?";
    params.Add(*operator_id);
  }
  if (target_id) {
    sql += " AND target_id = ?";
    params.Add(*target_id);
  }
  sql += " ORDER BY id DESC";
  // A limit of 0 or less returns all matching rows, unlike ListAudit, which falls back to a
  // default page.
  if (limit > 0) {
    sql += " LIMIT ?";
    params.Add(limit);
  }
  auto rows = db_->Query(ctx, sql, params);
  if (!rows) return rows.error();
  return rows->All(kImpersonationColumns);
}

base::Result<std::vector<AuditEntry>> HierarchyRepo::ListAudit(const base::Context& ctx,
                                                               std::optional<int64_t> actor_id,
                                                               std::string_view action,
                                                               std::string_view target, int64_t limit,
                                                               int64_t offset) {
  constexpr int64_t kDefaultLimit = 100;
  constexpr int64_t kMaxLimit = 500;
  std::string sql = "SELECT " + kAuditColumns.Select() + " FROM audit_log WHERE 1=1";
  sqlite::Params params;
  if (actor_id) {
    sql += " AND actor_account_id = ?";
    params.Add(*actor_id);
  }
  // An empty string stands for "no filter", for the target below as well, so entries whose action
  // is empty cannot be asked for specifically.
  if (!action.empty()) {
    sql += " AND action = ?";
    params.Add(action);
  }
  if (!target.empty()) {
    sql += " AND target = ?";
    params.Add(target);
  }
  // Descending ids put the latest entries on the first page; the limit and offset are bound last
  // because they close the statement.
  sql += " ORDER BY id DESC LIMIT ? OFFSET ?";
  // A limit out of range is replaced by the default rather than cut to the nearest bound: 500 is
  // kept, while 501, 0 and -1 all become 100.
  params.Add(limit >= 1 && limit <= kMaxLimit ? limit : kDefaultLimit);
  // A negative offset is treated as the start of the list.
  params.Add(offset > 0 ? offset : 0);
  auto rows = db_->Query(ctx, sql, params);
  if (!rows) return base::Wrap(rows.error(), "store: list audit");
  return rows->All(kAuditColumns);
}

}  // namespace vestrion::store
