/*
 * Turns a package's limits into answers on whether an account may hold one more of a thing, and
 * into the settings of its MariaDB users. A room function names the thing and hands over a store
 * query; a shared helper looks up the limit, runs the query only when that limit is above zero,
 * and returns both numbers. The caller asks the room whether it is full and, if so, for the
 * refusal text. Nothing is reserved, so a room tells the count as it stood at the query.
 */
#include "panel/internal/services/packagelimits/packagelimits.h"

#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/domains.h"
#include "pkg/base/format.h"

namespace vestrion::packagelimits {
namespace {

constexpr int64_t kDefaultDBMaxConnections = 10;
constexpr int64_t kHighQueriesPerHour = 100000;
constexpr int64_t kNormalQueriesPerHour = 5000;

// RoomOf is the room of what, counted only when a limit applies.
template <typename CountFn>
base::Result<Room> RoomOf(Counted what, const types::Limits& limits, CountFn count) {
  Room room{.What = what, .Limit = Limit(limits, what)};
  // Count stays 0 here even if the account holds some, so a Count of 0 beside a Limit of 0 or less
  // means not counted.
  if (room.Limit <= 0) return room;
  auto n = count();
  if (!n) return n.error();
  room.Count = *n;
  return room;
}

}  // namespace

std::string Room::Refusal() const {
  switch (What) {
    case Counted::kAddonDomain:
      return base::Format("addon domain limit reached (%d/%d)", Count, Limit);
    case Counted::kSubdomain:
      return base::Format("subdomain domain limit reached (%d/%d)", Count, Limit);
    case Counted::kParkedDomain:
      return base::Format("parked domain limit reached (%d/%d)", Count, Limit);
    case Counted::kDatabase:
      return base::Format("database limit reached (%d/%d)", Count, Limit);
    case Counted::kMailbox:
      return base::Format("mailbox limit reached (%d/%d)", Count, Limit);
    case Counted::kSSHKey:
      return base::Format("max %d keys per account", Limit);
    case Counted::kCron:
      return base::Format("max %d cron jobs per account", Limit);
  }
  // Reached only by a value outside the enum, since each case above returns.
  return "package limit reached";
}

int64_t Limit(const types::Limits& limits, Counted what) {
  switch (what) {
    case Counted::kAddonDomain:
      return limits.MaxAddonDomains;
    case Counted::kSubdomain:
      return limits.MaxSubdomains;
    case Counted::kParkedDomain:
      return limits.MaxParkedDomains;
    case Counted::kDatabase:
      return limits.MaxDatabases;
    case Counted::kMailbox:
      return limits.MaxMailboxes;
    case Counted::kSSHKey:
      // SSH keys are never unlimited: 5 gives 5, while 0, a negative value or 500 gives the
      // ceiling of 50.
      return limits.MaxSSHKeys >= 1 && limits.MaxSSHKeys < kMaxSSHKeysPerAccount ? limits.MaxSSHKeys
                                                                                 : kMaxSSHKeysPerAccount;
    case Counted::kCron:
      return types::CronCeiling(limits);
  }
  return 0;
}

std::optional<Counted> DomainCounted(const types::DomainType& type) {
  if (type == types::kDomainTypeAddon) return Counted::kAddonDomain;
  if (type == types::kDomainTypeSubdomain) return Counted::kSubdomain;
  if (type == types::kDomainTypeParked) return Counted::kParkedDomain;
  return std::nullopt;
}

base::Result<Room> DomainRoom(const base::Context& ctx, store::DomainRepo& domains,
                              const types::Limits& limits, int64_t account_id,
                              const types::DomainType& type) {
  const auto what = DomainCounted(type);
  // Room needs some kind, so one is put in; Limit stays 0, which makes Full false.
  if (!what) return Room{.What = Counted::kAddonDomain};  // never full
  // The lambda holds references to the arguments, which works because RoomOf runs it before
  // returning and does not keep it.
  return RoomOf(*what, limits, [&] { return domains.CountDomainsByType(ctx, account_id, type); });
}

base::Result<Room> DatabaseRoom(const base::Context& ctx, store::DatabaseRepo& databases,
                                const types::Limits& limits, int64_t account_id) {
  return RoomOf(Counted::kDatabase, limits, [&] { return databases.CountMariaDBDatabases(ctx, account_id); });
}

base::Result<Room> SSHKeyRoom(const base::Context& ctx, store::AccountSettingsRepo& keys,
                              const types::Limits& limits, int64_t account_id) {
  return RoomOf(Counted::kSSHKey, limits, [&] { return keys.CountSSHKeys(ctx, account_id); });
}

base::Result<Room> CronRoom(const base::Context& ctx, store::AccountSettingsRepo& crons,
                            const types::Limits& limits, int64_t account_id) {
  return RoomOf(Counted::kCron, limits, [&] { return crons.CountCrons(ctx, account_id); });
}

std::string DBResourceGroup(int64_t max_db_queries_per_hour) {
  // Zero must be caught before the lower bound, or it would land in rg_low. So 0 and 100000 give
  // rg_high, 5000 and 99999 rg_normal, 4999 rg_low.
  if (max_db_queries_per_hour == 0 || max_db_queries_per_hour >= kHighQueriesPerHour) return "rg_high";
  if (max_db_queries_per_hour < kNormalQueriesPerHour) return "rg_low";
  return "rg_normal";
}

// Only the connection limit has a default: 0 becomes 10, whereas an hourly query limit of 0 is
// passed on as 0 and goes with rg_high.
DBUserLimits DBUserLimitsOf(const types::Limits& limits) {
  return DBUserLimits{
      .MaxConnections = limits.MaxDBConnections == 0 ? kDefaultDBMaxConnections : limits.MaxDBConnections,
      .MaxQueriesPerHour = limits.MaxDBQueriesPerHour,
      .ResourceGroup = DBResourceGroup(limits.MaxDBQueriesPerHour)};
}

}  // namespace vestrion::packagelimits
