// The reseller hierarchy and pools, impersonation, and audit queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/records.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// --- Reseller hierarchy, impersonation and audit queries ---------------------------

// Impersonation is one time an operator began to act as another account within one of its
// sessions. The history is answered as it is, so the session id has no JSON key.
struct Impersonation {
  int64_t ID = 0;
  std::string SessionID;
  int64_t OperatorID = 0;
  int64_t TargetID = 0;
  std::string Reason;
  base::Time StartedAt;
  std::optional<base::Time> EndedAt;  // absent while active

  friend bool operator==(const Impersonation&, const Impersonation&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("ID", &Impersonation::ID), Field("OperatorID", &Impersonation::OperatorID),
        Field("TargetID", &Impersonation::TargetID), Field("Reason", &Impersonation::Reason),
        Field("StartedAt", &Impersonation::StartedAt), Field("EndedAt", &Impersonation::EndedAt));
  }
};

// InsertAccountInPool checks the reseller's pool with the limits of account.PackageID and
// inserts the account (InsertAccount), inside the caller's transaction: concurrent creations
// cannot overfill a pool. ErrNotFound for an unknown package.
base::Result<CreatedAccount> InsertAccountInPool(sqlite::Conn& conn, int64_t reseller_id,
                                                 const NewAccount& account);

class HierarchyRepo {
 public:
  explicit HierarchyRepo(sqlite::Database& db) : db_(&db) {}

  // Descendants gives the ids of every account below id, at any depth, id itself excluded.
  base::Result<std::vector<int64_t>> Descendants(const base::Context& ctx, int64_t id);
  // ListSubtreeAccounts reads the account id, then every account below it in the order of
  // Descendants, in one statement: a reseller's accounts listing. A missing row is left out.
  base::Result<std::vector<types::Account>> ListSubtreeAccounts(const base::Context& ctx, int64_t id);
  // IsDescendant is true when id is ancestor itself or lies below it.
  base::Result<bool> IsDescendant(const base::Context& ctx, int64_t ancestor, int64_t id);
  // A reseller without a pool row has an unlimited pool: four zeros.
  base::Result<types::ResellerLimits> GetResellerLimits(const base::Context& ctx, int64_t reseller_id);
  base::Result<void> SetResellerLimits(const base::Context& ctx, int64_t reseller_id,
                                       const types::ResellerLimits& limits);
  // ResellerUsage sums the packages of the reseller's direct children in every state but "deleting".
  base::Result<types::ResellerUsage> ResellerUsage(const base::Context& ctx, int64_t reseller_id);
  // CheckAllocation fails with an error wrapping ErrAllocationExceeded when one more account
  // with these package limits would not fit the reseller's pool. It writes nothing.
  base::Result<void> CheckAllocation(const base::Context& ctx, int64_t reseller_id,
                                     const types::Limits& limits);
  // CheckReallocation is CheckAllocation for an account of the pool that is to hold these
  // limits in place of its current share; the user count stays as it is.
  base::Result<void> CheckReallocation(const base::Context& ctx, int64_t reseller_id, int64_t account_id,
                                       const types::Limits& limits);
  // CreateAccountInPool is CheckAllocation (with the limits of account.PackageID) and
  // CreateAccount in one transaction, so that concurrent creations cannot overfill a pool.
  base::Result<CreatedAccount> CreateAccountInPool(const base::Context& ctx, int64_t reseller_id,
                                                   NewAccount account);
  // UpdatePackageInPool renames and re-limits a package of the reseller after checking the
  // reseller's pool with the new limits counted for each of its accounts on the package,
  // in one transaction; only the sums the change raises are checked. ErrNotFound for an
  // unknown package.
  base::Result<void> UpdatePackageInPool(const base::Context& ctx, int64_t reseller_id, int64_t package_id,
                                         std::string_view name, const types::Limits& limits);
  // ChangeAccountPackage records package_id as the account's package. With a reseller id it
  // first checks that reseller's pool with the new package counted in place of the account's
  // current one (the user count unchanged), in the same transaction. ErrNotFound for an
  // unknown account or package.
  base::Result<void> ChangeAccountPackage(const base::Context& ctx, int64_t account_id, int64_t package_id,
                                          std::optional<int64_t> pool_reseller_id);
  // StartImpersonation ends the session's active impersonation and starts the new one at
  // the same instant.
  base::Result<int64_t> StartImpersonation(const base::Context& ctx, std::string_view session_id,
                                           int64_t operator_id, int64_t target_id, std::string_view reason);
  base::Result<void> EndImpersonation(const base::Context& ctx, std::string_view session_id);
  // ActiveImpersonation is absent, without error, for a session that impersonates nobody.
  base::Result<std::optional<Impersonation>> ActiveImpersonation(const base::Context& ctx,
                                                                 std::string_view session_id);
  // Newest first; a limit of 0 or less lists everything.
  base::Result<std::vector<Impersonation>> ListImpersonations(const base::Context& ctx,
                                                              std::optional<int64_t> operator_id,
                                                              std::optional<int64_t> target_id,
                                                              int64_t limit);
  // Newest first; a limit outside 1..500 lists 100; a negative offset is 0.
  base::Result<std::vector<AuditEntry>> ListAudit(const base::Context& ctx, std::optional<int64_t> actor_id,
                                                  std::string_view action, std::string_view target,
                                                  int64_t limit, int64_t offset);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
