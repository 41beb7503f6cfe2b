// Which packages a form offers for new hosting accounts.
import type { Limits, Package, ResellerUsageResponse } from './api/types';

// The administrator's tool makes the package "admin" for the first administrator's
// own account; it is no hosting plan and is not offered for customers.
export const BUILTIN_ADMIN_PACKAGE = 'admin';

export function isBuiltinAdminPackage(p: Package): boolean {
  return p.owner_account_id === undefined && p.name === BUILTIN_ADMIN_PACKAGE;
}

export function customerPackages(all: readonly Package[]): Package[] {
  return all.filter((p) => !isBuiltinAdminPackage(p));
}

// --- What a reseller may create accounts on -----------------------------------------------

// Whether the pool's count of accounts is used up, whatever the package.
export function poolFull(pool: ResellerUsageResponse): boolean {
  return pool.limits.max_users > 0 && pool.usage.users + 1 > pool.limits.max_users;
}

function poolFullText(n: number): string {
  return n === 1 ? 'your pool allows 1 account and it is in use' : `your pool allows ${n} accounts and all are in use`;
}

// Why a package cannot take one more account of the reseller's pool now, or '' when it
// can. The panel checks the pool's maxima in this order; a maximum of 0 is no limit, and
// reaching one exactly is allowed.
export function poolRefusal(limits: Limits, pool: ResellerUsageResponse, bytes: (n: number) => string): string {
  const { limits: max, usage: used } = pool;
  const over = (maxV: number, usedV: number, add: number) => maxV > 0 && usedV + add > maxV;
  if (poolFull(pool)) return poolFullText(max.max_users);
  const left = (maxV: number, usedV: number) => Math.max(0, maxV - usedV);
  if (over(max.max_disk_quota_bytes, used.disk_quota_bytes, limits.disk_quota_bytes))
    return `it needs ${bytes(limits.disk_quota_bytes)} of disk and your pool has ${bytes(left(max.max_disk_quota_bytes, used.disk_quota_bytes))} left`;
  if (over(max.max_memory_max_bytes, used.memory_max_bytes, limits.memory_max_bytes))
    return `it needs ${bytes(limits.memory_max_bytes)} of memory and your pool has ${bytes(left(max.max_memory_max_bytes, used.memory_max_bytes))} left`;
  if (over(max.max_cpu_quota_percent, used.cpu_quota_percent, limits.cpu_quota_percent))
    return `it needs ${limits.cpu_quota_percent}% CPU and your pool has ${left(max.max_cpu_quota_percent, used.cpu_quota_percent)}% left`;
  return '';
}

export interface PackageChoice {
  pkg: Package;
  // Why it cannot be chosen now; '' when it can.
  refusal: string;
}

// The packages a new account may be created on, each with why it cannot be chosen now. A
// reseller's accounts take its own packages and draw on its pool (null when unknown, and
// then the panel's answer tells).
export function packageChoices(all: readonly Package[], pool: ResellerUsageResponse | null, bytes: (n: number) => string): PackageChoice[] {
  return customerPackages(all).map((pkg) => ({ pkg, refusal: pool ? poolRefusal(pkg.limits, pool, bytes) : '' }));
}

// Why no package can be chosen, for a person who can act on it; '' when one can.
export function noPackageReason(choices: readonly PackageChoice[], reseller: boolean, pool: ResellerUsageResponse | null): string {
  if (choices.some((c) => c.refusal === '')) return '';
  if (choices.length === 0) {
    return reseller
      ? 'You have no packages yet. Accounts you create use one of your own packages: create one first.'
      : 'No packages exist. Create one first.';
  }
  if (pool && poolFull(pool))
    return `No account can be added: ${poolFullText(pool.limits.max_users)}. Your administrator can raise the pool.`;
  return "None of your packages fits what is left of your reseller pool. Create a smaller package, or ask your administrator to raise the pool.";
}
