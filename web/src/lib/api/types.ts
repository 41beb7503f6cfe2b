// Records as the panel's JSON API answers them. Those that are C++ records come from
// generated.ts, which the build writes from the C++ declarations (see web/README.md); this
// file adds only what has no C++ record: query parameters and the shapes the UI reads
// across several answers.
import type {
  AccountMetricsResponse,
  APIKeyView,
  ImpersonationActive,
  ImpersonationInactive,
  PoolMetricsResponse
} from './generated';

export type * from './generated';

// The answer of /api/impersonate/status: the inactive form, or the active one in full.
export type ImpersonationStatus = ImpersonationInactive & Partial<ImpersonationActive>;

// One account's series, or the pool's with the accounts it sums.
export type MetricsResponse = AccountMetricsResponse & Partial<Pick<PoolMetricsResponse, 'accounts'>>;

// A key as listed; the full key text is only in the answer that creates it.
export type APIKey = APIKeyView;
export type CreatedAPIKey = APIKeyView & Required<Pick<APIKeyView, 'key'>>;

export interface AuditQuery {
  action?: string;
  target?: string;
  actor_id?: number;
  limit?: number;
  offset?: number;
}

export type JobState = 'pending' | 'running' | 'done' | 'failed' | string;

export interface JobQuery {
  account_id?: number;
  kind?: string[];
  limit?: number;
}

export type MetricsRange = '24h' | '7d' | '30d' | '1y';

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

// Domain and DNS records, written out until the routes that answer them land and
// api_records.cpp lists their C++ records under these names; then this block goes.
export type DomainType = 'primary' | 'addon' | 'subdomain' | 'parked';
export type DomainState = 'provisioning' | 'active' | 'failed' | 'deleting';

export interface Domain {
  id: number;
  account_id: number;
  account_username?: string;
  name: string;
  type: DomainType;
  parent_id?: number;
  doc_root: string;
  php_version: string;
  state: DomainState;
  cache_enabled: boolean;
  cache_ttl_seconds: number;
  created_at: string;
  updated_at: string;
}

export interface CreateDomainBody {
  name: string;
  type: DomainType;
  account_id: number;
  php_version: string;
  parent_id?: number;
  doc_root?: string;
}

export interface CreateDomainResponse {
  domain: Domain;
  job_id: number;
}

export interface DNSZone {
  id: number;
  domain_id: number;
  zone_name: string;
  state: string;
  created_at: string;
  updated_at: string;
}

export interface DNSRecord {
  id: number;
  zone_id: number;
  name: string;
  type: string;
  content: string;
  ttl: number;
  managed: boolean;
  created_at: string;
  updated_at: string;
}

export interface DNSZoneDetail {
  zone: DNSZone;
  records: DNSRecord[];
}

export interface CreateDNSRecordBody {
  name: string;
  type: string;
  content: string;
  ttl: number;
}

export interface CreateDNSRecordResponse {
  record: DNSRecord;
  job_id: number;
}

// Empty content or a TTL of 0 keeps the stored value.
export interface UpdateDNSRecordBody {
  content: string;
  ttl: number;
}

export interface ResetDNSZoneResponse {
  zone_id: number;
  zone_name: string;
  reset: boolean;
}

export interface InstallPowerDNSResponse {
  already_installed: boolean;
}

export interface DNSSettings {
  server_ip: string;
  nameservers: string[] | null;
  soa_email?: string;
  // Why the last domain got no zone; only in answers.
  skip_reason?: string;
}
