// The count limits of an account's package: how many addon domains, subdomains, parked
// domains, databases, mailboxes, SSH keys and cron jobs it may hold. Every way of making one
// (the routes, the replay of an imported archive) asks here, so that a limit holds the same
// whichever way the thing comes in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

namespace vestrion::store {
class AccountSettingsRepo;
class DatabaseRepo;
class DomainRepo;
}  // namespace vestrion::store

namespace vestrion::packagelimits {

// kMaxSSHKeysPerAccount is the panel's own ceiling of SSH keys; a package may set a lower one.
inline constexpr int64_t kMaxSSHKeysPerAccount = 50;

// Counted names what a Room counts.
enum class Counted { kAddonDomain, kSubdomain, kParkedDomain, kDatabase, kMailbox, kSSHKey, kCron };

// Room is what an account holds of one counted thing against its limit (0 or less: none).
struct Room {
  Counted What = Counted::kDatabase;
  int64_t Count = 0;
  int64_t Limit = 0;

  // Full holds when one more would pass the limit.
  bool Full() const { return Limit > 0 && Count >= Limit; }
  // Refusal says why one more is refused, as the routes answer it.
  std::string Refusal() const;
};

// Limit is the limit of what for an account of these limits; 0 or less: none.
int64_t Limit(const types::Limits& limits, Counted what);
// DomainCounted is what a domain of the type counts as; a primary domain counts as nothing,
// however many an account holds.
std::optional<Counted> DomainCounted(const types::DomainType& type);

// The rooms of an account: its count of the thing (one store query, skipped when there is no
// limit) against the limit its package sets. A primary domain always has room.
base::Result<Room> DomainRoom(const base::Context& ctx, store::DomainRepo& domains,
                              const types::Limits& limits, int64_t account_id, const types::DomainType& type);
base::Result<Room> DatabaseRoom(const base::Context& ctx, store::DatabaseRepo& databases,
                                const types::Limits& limits, int64_t account_id);
base::Result<Room> SSHKeyRoom(const base::Context& ctx, store::AccountSettingsRepo& keys,
                              const types::Limits& limits, int64_t account_id);
base::Result<Room> CronRoom(const base::Context& ctx, store::AccountSettingsRepo& crons,
                            const types::Limits& limits, int64_t account_id);

// DBUserLimits is what a MariaDB user of an account gets from its package: every way of
// making one (the routes, a recovery) gives it these.
struct DBUserLimits {
  int64_t MaxConnections = 0;
  int64_t MaxQueriesPerHour = 0;
  std::string ResourceGroup;
};
DBUserLimits DBUserLimitsOf(const types::Limits& limits);
// DBResourceGroup is the MariaDB resource group of a package's hourly query limit.
std::string DBResourceGroup(int64_t max_db_queries_per_hour);

}  // namespace vestrion::packagelimits
