/*
 * Checks enumeration text against fixed word lists, and an account's limits against the host's
 * processor count. Each Valid overload hands its value and one list to OneOf; account and domain
 * states share a list. The count from HostCPUs::FromAffinity is passed into Limits::Validate by
 * the caller, so validation itself asks the system nothing.
 */
#include "pkg/types/types.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string_view>

namespace vestrion::types {
namespace {

using Values = std::span<const std::string_view>;

template <typename E>
bool OneOf(const E& v, Values values) {
  // Empty text stands in none of the lists, so an enumeration without a value is refused.
  return std::ranges::find(values, std::string_view(v.str())) != values.end();
}

// These lists repeat the texts of the constants in types.h; a value added there stays invalid
// until its word is added here.
constexpr std::string_view kNodeTypes[] = {"main", "mail"};
constexpr std::string_view kRoles[] = {"user", "reseller", "admin"};
constexpr std::string_view kProvisioningStates[] = {"provisioning", "active", "failed", "deleting"};
constexpr std::string_view kDomainTypes[] = {"primary", "addon", "subdomain", "parked"};
constexpr std::string_view kSSLStatuses[] = {"none", "pending", "issued", "failed", "expired"};
constexpr std::string_view kCollisionPolicies[] = {"skip", "rename", "overwrite", "fail"};
constexpr std::string_view kRunStates[] = {"queued", "running", "done", "failed", "paused", "cancelled"};
constexpr std::string_view kItemStates[] = {"queued", "fetching", "converting", "restoring",
                                            "done",   "failed",   "skipped"};

}  // namespace

bool Valid(const NodeType& v) {
  return OneOf(v, kNodeTypes);
}
bool Valid(const Role& v) {
  return OneOf(v, kRoles);
}
bool Valid(const AccountState& v) {
  return OneOf(v, kProvisioningStates);
}
bool Valid(const DomainType& v) {
  return OneOf(v, kDomainTypes);
}
bool Valid(const DomainState& v) {
  return OneOf(v, kProvisioningStates);
}
bool Valid(const SSLStatus& v) {
  return OneOf(v, kSSLStatuses);
}
bool Valid(const CollisionPolicy& v) {
  return OneOf(v, kCollisionPolicies);
}
bool Valid(const MigrationState& v) {
  return OneOf(v, kRunStates);
}
bool Valid(const MigrationItemState& v) {
  return OneOf(v, kItemStates);
}

HostCPUs HostCPUs::FromAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so one confined to 4 of 16 processors counts 4.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return HostCPUs{n};
  }
  // Masks wider than cpu_set_t fail above; the online count is the next best figure.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return HostCPUs{online > 0 ? online : 1};
}

base::Error Limits::Validate(HostCPUs cpus) const {
  if (CPUQuotaPercent < 1) return base::New("cpu_quota_percent must be >= 1");
  // A count below 1 is taken as 1, which keeps the ceiling at 100 or more; 4 processors give 400.
  const int64_t cpu_max = 100 * std::max<int64_t>(cpus.Count, 1);
  if (CPUQuotaPercent > cpu_max) {
    return base::Errorf("cpu_quota_percent %d exceeds host max %d", CPUQuotaPercent, cpu_max);
  }
  if (MemoryMaxBytes < kMinMemoryMaxBytes) {
    return base::Errorf("memory_max_bytes %d below minimum %d", MemoryMaxBytes, kMinMemoryMaxBytes);
  }
  if (TasksMax < 1) return base::New("tasks_max must be >= 1");
  if (DiskQuotaBytes < 1) return base::New("disk_quota_bytes must be >= 1");
  if (InodeQuota < 1) return base::New("inode_quota must be >= 1");
  if (FPMWarmWorkers < 0) return base::New("fpm_warm_workers must be >= 0");
  if (FPMWarmWorkers > kMaxFPMWarmWorkers) {
    // The 100 is written out in the message, so it has to change together with kMaxFPMWarmWorkers.
    return base::Errorf("fpm_warm_workers %d exceeds maximum 100", FPMWarmWorkers);
  }
  return {};
}

// A MaxCrons of 5 gives 5, while 0, -1 and 250 all give 100; zero therefore does not forbid cron
// entries.
int64_t CronCeiling(const Limits& limits) {
  if (limits.MaxCrons >= 1 && limits.MaxCrons < kMaxCronsPerAccount) return limits.MaxCrons;
  return kMaxCronsPerAccount;
}

}  // namespace vestrion::types
