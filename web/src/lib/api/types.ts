// Records as the panel's JSON API answers them.

export type Role = 'admin' | 'reseller' | 'user';
export type AccountState = 'provisioning' | 'active' | 'failed' | 'deleting';

export interface Account {
  id: number;
  username: string;
  uid: number;
  role: Role;
  package_id: number;
  email: string;
  state: AccountState;
  suspended: boolean;
  parent_id?: number;
  created_at: string;
  updated_at: string;
}

export interface Limits {
  cpu_quota_percent: number;
  memory_max_bytes: number;
  tasks_max: number;
  disk_quota_bytes: number;
  inode_quota: number;
  max_databases: number;
  max_db_connections: number;
  max_db_queries_per_hour: number;
  max_query_seconds: number;
  max_addon_domains: number;
  max_subdomains: number;
  max_parked_domains: number;
  max_mailboxes: number;
  max_mailbox_quota_bytes: number;
  max_ssh_keys: number;
  max_dns_zones: number;
  max_crons?: number;
  outbound_msgs_per_hour?: number;
  outbound_msgs_per_day?: number;
  outbound_rcpts_per_hour?: number;
  page_cache_allowed: boolean;
  object_cache_allowed: boolean;
  fpm_warm_workers: number;
}

export interface Package {
  id: number;
  name: string;
  limits: Limits;
  owner_account_id?: number;
  created_at: string;
  updated_at: string;
}

export interface PackageBody {
  name: string;
  limits: Limits;
}

export interface CreateAccountBody {
  username: string;
  email: string;
  password: string;
  package_id: number;
}

export interface CreateAccountResponse {
  account: Account;
  job_id: number;
}

export interface JobIdResponse {
  job_id: number;
}

export interface CageStatus {
  skeleton_ok: boolean;
  passwd_ok: boolean;
  slice_active: boolean;
  caged_active: boolean;
  quota_applied: boolean;
}

export interface QuotaStatus {
  blocks_used: number;
  blocks_hard: number;
  inodes_used: number;
  inodes_hard: number;
}

export interface AccountStatus {
  account: Account;
  waf_enabled?: boolean;
  malware_watch_enabled?: boolean;
  cage?: CageStatus;
  quota?: QuotaStatus;
}

export interface SuspendResponse {
  suspended: boolean;
  affected: number;
  warning?: string;
}

export interface ResellerLimits {
  max_users: number;
  max_disk_quota_bytes: number;
  max_memory_max_bytes: number;
  max_cpu_quota_percent: number;
}

export interface ResellerUsage {
  users: number;
  disk_quota_bytes: number;
  memory_max_bytes: number;
  cpu_quota_percent: number;
}

export interface ResellerUsageResponse {
  limits: ResellerLimits;
  usage: ResellerUsage;
}

export interface CreateResellerBody {
  username: string;
  email: string;
  password: string;
  package_id: number;
  limits: ResellerLimits;
}

export interface ImpersonationStatus {
  active: boolean;
  operator?: Account | null;
  target?: Account | null;
  started_at?: string;
  reason?: string;
}

export interface ImpersonateStartResponse {
  impersonation_id: number;
  target: Account;
}

export interface ImpersonationEntry {
  ID: number;
  OperatorID: number;
  TargetID: number;
  Reason: string;
  StartedAt: string;
  EndedAt: string | null;
}

export interface AuditEntry {
  ID: number;
  TS: string;
  ActorAccountID: number | null;
  ActorIP: string;
  Action: string;
  Target: string;
  Result: string;
  Detail: string;
}

export interface AuditQuery {
  action?: string;
  target?: string;
  actor_id?: number;
  limit?: number;
  offset?: number;
}

export type JobState = 'pending' | 'running' | 'done' | 'failed' | string;

export interface Job {
  id: number;
  kind: string;
  state: JobState;
  attempts: number;
  created_at: string;
  updated_at: string;
  account_id?: number;
  result?: string;
  lease_until: string;
}

export interface JobQuery {
  account_id?: number;
  kind?: string[];
  limit?: number;
}

export type MetricsRange = '24h' | '7d' | '30d' | '1y';

export interface MetricBucket {
  account_id: number;
  ts: string;
  cpu_usec: number;
  cpu_usec_peak: number;
  mem_bytes_max: number;
  mem_bytes_avg: number;
  io_read_bytes: number;
  io_read_peak: number;
  io_write_bytes: number;
  io_write_peak: number;
  disk_bytes_max: number;
  bw_out_bytes: number;
  bw_out_peak: number;
}

export interface MetricsResponse {
  tier: string;
  since: string;
  until: string;
  accounts?: number[] | null;
  series: MetricBucket[] | null;
}

export interface HostQuotaStatus {
  pquota_active: boolean;
  fstype: string;
  mount_source: string;
  is_separate_mount: boolean;
  loop_backed: boolean;
  untagged_uids: number[] | null;
  hint: string;
}

export interface SitePages {
  suspended_html: string;
  default_index_html: string;
  suspended_default: string;
  default_index_default: string;
}

export interface ObjectCacheState {
  allowed: boolean;
  enabled: boolean;
  socket: string;
}

export interface ObjectCacheUpdate {
  enabled: boolean;
  socket: string;
}

export interface APIKey {
  id: number;
  name: string;
  key_prefix: string;
  created_at: string;
  last_used_at?: string;
  revoked_at?: string;
}

export interface CreatedAPIKey extends APIKey {
  key: string;
}

export interface TOTPEnrollResponse {
  secret: string;
  otpauth_url: string;
}

export interface PackageExport {
  blob: string;
  count: number;
}

export interface PackageImportSkip {
  name: string;
  reason: string;
}

export interface PackageImportResult {
  total: number;
  created: string[] | null;
  skipped: PackageImportSkip[] | null;
}
