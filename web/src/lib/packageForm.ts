// The package form works in MiB; the API speaks bytes.
import type { Limits, Package, PackageBody } from './api/types';
import { MIB } from './format';

export interface PackageForm {
  name: string;
  cpu: number;
  memoryMiB: number;
  tasks: number;
  diskMiB: number;
  inodes: number;
  addonDomains: number;
  subdomains: number;
  parkedDomains: number;
  mailboxes: number;
  mailboxQuotaMiB: number;
  databases: number;
  dbConnections: number;
  dbQueriesPerHour: number;
  queryTimeout: number;
  sshKeys: number;
  pageCache: boolean;
  objectCache: boolean;
  warmWorkers: number;
}

export function defaultPackageForm(): PackageForm {
  return {
    name: '',
    cpu: 100,
    memoryMiB: 1024,
    tasks: 200,
    diskMiB: 10240,
    inodes: 250000,
    addonDomains: 0,
    subdomains: 0,
    parkedDomains: 0,
    mailboxes: 0,
    mailboxQuotaMiB: 1024,
    databases: 10,
    dbConnections: 20,
    dbQueriesPerHour: 0,
    queryTimeout: 30,
    sshKeys: 5,
    pageCache: true,
    objectCache: false,
    warmWorkers: 0
  };
}

export function formFromPackage(p: Package): PackageForm {
  const l = p.limits;
  return {
    name: p.name,
    cpu: l.cpu_quota_percent,
    memoryMiB: l.memory_max_bytes / MIB,
    tasks: l.tasks_max,
    diskMiB: l.disk_quota_bytes / MIB,
    inodes: l.inode_quota,
    addonDomains: l.max_addon_domains,
    subdomains: l.max_subdomains,
    parkedDomains: l.max_parked_domains,
    mailboxes: l.max_mailboxes,
    mailboxQuotaMiB: l.max_mailbox_quota_bytes / MIB,
    databases: l.max_databases,
    dbConnections: l.max_db_connections,
    dbQueriesPerHour: l.max_db_queries_per_hour,
    queryTimeout: l.max_query_seconds,
    sshKeys: l.max_ssh_keys,
    pageCache: l.page_cache_allowed,
    objectCache: l.object_cache_allowed,
    warmWorkers: l.fpm_warm_workers
  };
}

const int = (n: number) => Math.trunc(Number(n) || 0);
const bytes = (mib: number) => Math.round((Number(mib) || 0) * MIB);

// Limits the form does not show; a new package starts them at 0, the panel's default.
type HiddenLimits = Pick<
  Limits,
  'max_crons' | 'outbound_msgs_per_hour' | 'outbound_msgs_per_day' | 'outbound_rcpts_per_hour'
>;
const hiddenDefaults: HiddenLimits = {
  max_crons: 0,
  outbound_msgs_per_hour: 0,
  outbound_msgs_per_day: 0,
  outbound_rcpts_per_hour: 0
};

// A change replaces every limit, so limits the form does not show are carried
// over from the package being edited.
export function bodyFromForm(f: PackageForm, base?: Limits): PackageBody {
  return {
    name: f.name,
    limits: {
      ...(base ?? hiddenDefaults),
      cpu_quota_percent: int(f.cpu),
      memory_max_bytes: bytes(f.memoryMiB),
      tasks_max: int(f.tasks),
      disk_quota_bytes: bytes(f.diskMiB),
      inode_quota: int(f.inodes),
      max_addon_domains: int(f.addonDomains),
      max_subdomains: int(f.subdomains),
      max_parked_domains: int(f.parkedDomains),
      max_mailboxes: int(f.mailboxes),
      max_mailbox_quota_bytes: bytes(f.mailboxQuotaMiB),
      max_databases: int(f.databases),
      max_db_connections: int(f.dbConnections),
      max_db_queries_per_hour: int(f.dbQueriesPerHour),
      max_query_seconds: int(f.queryTimeout),
      max_ssh_keys: int(f.sshKeys),
      max_dns_zones: 0,
      page_cache_allowed: f.pageCache,
      object_cache_allowed: f.objectCache,
      fpm_warm_workers: int(f.warmWorkers)
    }
  };
}

// Client checks, field → message; empty when the form may be sent.
export function validatePackageForm(f: PackageForm): Record<string, string> {
  const out: Record<string, string> = {};
  if (f.name.trim() === '') out.name = 'Name is required.';
  const positive: [keyof PackageForm, string][] = [
    ['cpu', 'CPU quota'],
    ['memoryMiB', 'Memory'],
    ['tasks', 'Max processes'],
    ['diskMiB', 'Disk'],
    ['inodes', 'File count cap']
  ];
  for (const [k, label] of positive) {
    if (!(Number(f[k]) > 0)) out[k] = `${label} must be a positive number.`;
  }
  if (!out.memoryMiB && Number(f.memoryMiB) < 32) out.memoryMiB = 'Memory must be at least 32 MiB.';
  const counts: [keyof PackageForm, string][] = [
    ['addonDomains', 'Addon domains'],
    ['subdomains', 'Subdomains'],
    ['parkedDomains', 'Parked domains'],
    ['mailboxes', 'Mailboxes'],
    ['mailboxQuotaMiB', 'Per-mailbox quota'],
    ['databases', 'Databases'],
    ['dbConnections', 'Concurrent connections'],
    ['dbQueriesPerHour', 'Queries per hour'],
    ['queryTimeout', 'Slow-query timeout'],
    ['sshKeys', 'SSH / SFTP keys']
  ];
  for (const [k, label] of counts) {
    if (!(Number(f[k]) >= 0)) out[k] = `${label} cannot be negative.`;
  }
  const w = Number(f.warmWorkers);
  if (!(w >= 0 && w <= 100)) out.warmWorkers = 'Warm PHP-FPM workers must be between 0 and 100.';
  return out;
}
