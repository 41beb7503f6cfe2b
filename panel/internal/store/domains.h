// Domains.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/internal/store/errors.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::store {

namespace sqlite {
class Conn;
class Database;
}  // namespace sqlite

// --- Domains ----------------------------------------------------------------------

// NewDomain is the input of CreateDomain; the store checks none of it beyond the schema.
struct NewDomain {
  int64_t AccountID = 0;
  std::string Name;
  types::DomainType Type;
  std::optional<int64_t> ParentID;  // the domain a subdomain or parked domain belongs to
  std::string DocRoot;
  std::string PHPVersion;
};

// ErrDomainTaken refuses a name at, below or above a domain of another account: the two
// would share names that only one of them may publish. The error carries a NameTaken.
inline const base::Error ErrDomainTaken = base::Sentinel("store: name taken by another account's domain");

// NameTaken is the detail of ErrDomainTaken: the other account's domain in the way.
class NameTaken final : public base::ErrorDetail {
 public:
  explicit NameTaken(std::string other) : other_(std::move(other)) {}
  const std::string& Other() const { return other_; }

 private:
  std::string other_;
};

// NameKey is the key under which a name is compared with the domains: lower case, trailing
// dots dropped, the labels in reverse order each followed by a dot ("Shop.Example.com."
// gives "com.example.shop."). A name lies at or below another exactly when the other's key
// is a prefix of its key.
std::string NameKey(std::string_view name);

// NameReach says which domains of other accounts a name must keep clear of.
enum class NameReach {
  kAtOrBelow,       // the name must not equal a domain of another account or lie below one
  kAtBelowOrAbove,  // nor may a domain of another account lie below the name
};

// FindForeignDomain gives the name of a domain of another account than account_id that the
// name reaches, the equal one first; nothing when the name is clear. Both lookups read the
// index of the name key, whatever the number of domains.
base::Result<std::optional<std::string>> FindForeignDomain(sqlite::Conn& conn, int64_t account_id,
                                                           std::string_view name, NameReach reach);
// CheckNameClear is ErrDomainTaken, with its NameTaken, when FindForeignDomain finds a domain.
base::Result<void> CheckNameClear(sqlite::Conn& conn, int64_t account_id, std::string_view name,
                                  NameReach reach);

// The domain writes of DomainRepo on a held connection, for the writes that commit with the
// caller's other rows (InTx, tx.h).
//
// InsertDomain inserts the domain in "provisioning" and answers its row as a read gives it;
// ErrDomainExists for a name any row holds (in any letter case, with or without a final
// dot), ErrDomainTaken for a name at, below or above a domain of another account. The check
// and the insert are one step of the caller's transaction: of two such names created at
// once, the second is refused.
base::Result<types::Domain> InsertDomain(sqlite::Conn& conn, const NewDomain& domain);
base::Result<void> SetDomainState(sqlite::Conn& conn, int64_t id, const types::DomainState& state);
base::Result<void> SetDomainPHPVersion(sqlite::Conn& conn, int64_t id, std::string_view version);
// RestoreDomainPHPVersion puts previous back while the domain still holds failed, the version
// a switch could not make: a later switch that stored another version is left alone.
base::Result<void> RestoreDomainPHPVersion(sqlite::Conn& conn, int64_t id, std::string_view failed,
                                           std::string_view previous);
base::Result<void> DeleteDomain(sqlite::Conn& conn, int64_t id);

class DomainRepo {
 public:
  explicit DomainRepo(sqlite::Database& db) : db_(&db) {}

  // CreateDomain is InsertDomain in a transaction of its own; it answers the new id.
  base::Result<int64_t> CreateDomain(const base::Context& ctx, const NewDomain& domain);
  base::Result<types::Domain> GetDomain(const base::Context& ctx, int64_t id);
  base::Result<types::Domain> GetDomainByName(const base::Context& ctx, std::string_view name);
  // ListDomainsOfAccounts lists the domains of every account of account_ids, by id.
  base::Result<std::vector<types::Domain>> ListDomainsOfAccounts(const base::Context& ctx,
                                                                 std::span<const int64_t> account_ids);
  // ListDomains narrows to the account when given and to the state when not empty.
  base::Result<std::vector<types::Domain>> ListDomains(const base::Context& ctx,
                                                       std::optional<int64_t> account_id,
                                                       std::string_view state);
  base::Result<std::vector<types::Domain>> ListSubdomains(const base::Context& ctx, int64_t parent_id);
  // ListDomainsAtOrBelow lists the domains of every account that are name or lie below it;
  // ListDomainsAbove those name lies below, the closest first. Both read the name key's index.
  base::Result<std::vector<types::Domain>> ListDomainsAtOrBelow(const base::Context& ctx,
                                                                std::string_view name);
  base::Result<std::vector<types::Domain>> ListDomainsAbove(const base::Context& ctx, std::string_view name);
  // CountDomainsByType counts the account's domains of the type that are not "deleting".
  base::Result<int64_t> CountDomainsByType(const base::Context& ctx, int64_t account_id,
                                           const types::DomainType& type);
  base::Result<void> SetDomainState(const base::Context& ctx, int64_t id, const types::DomainState& state);
  base::Result<void> SetDomainPHPVersion(const base::Context& ctx, int64_t id, std::string_view version);
  base::Result<void> SetDomainCache(const base::Context& ctx, int64_t id, bool enabled, int64_t ttl_seconds);
  // The digest is the lower-case hex SHA-256 of the purge token; empty clears it.
  base::Result<void> SetDomainPurgeTokenHash(const base::Context& ctx, int64_t id, std::string_view digest);
  // ListDomainsWithPurgeToken lists the domains that hold a purge token (a cache plugin), by id.
  base::Result<std::vector<types::Domain>> ListDomainsWithPurgeToken(const base::Context& ctx);
  // GetDomainByPurgeTokenHash: ErrNotFound for the empty digest, which every domain without a plugin holds.
  base::Result<types::Domain> GetDomainByPurgeTokenHash(const base::Context& ctx, std::string_view digest);
  base::Result<void> DeleteDomain(const base::Context& ctx, int64_t id);

 private:
  sqlite::Database* db_;  // panel.db
};

}  // namespace vestrion::store
