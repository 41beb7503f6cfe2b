// Records as the panel's JSON API answers them. Those that are C++ records come from
// generated.ts, which the build writes from the C++ declarations (see web/README.md); this
// file adds only what has no C++ record: query parameters and the shapes the UI reads
// across several answers.
import type {
  AccountMetricsResponse,
  APIKeyView,
  DAServer,
  ImpersonationActive,
  ImpersonationInactive,
  PoolMetricsResponse,
  WHMServer
} from './generated';

export type * from './generated';

// The answer of /api/impersonate/status: the inactive form, or the active one in full.
export type ImpersonationStatus = ImpersonationInactive & Partial<ImpersonationActive>;

// One account's series, or the pool's with the accounts it sums.
export type MetricsResponse = AccountMetricsResponse & Partial<Pick<PoolMetricsResponse, 'accounts'>>;

// A key as listed; the full key text is only in the answer that creates it.
export type APIKey = APIKeyView;
export type CreatedAPIKey = APIKeyView & Required<Pick<APIKeyView, 'key'>>;

// The two kinds of source server accounts migrate from: DirectAdmin and cPanel/WHM.
export type SourceKind = 'da' | 'whm';
// A source server of either kind as the migration pages read it; the other kind's keys are absent.
export type SourceServer = Pick<
  DAServer,
  'id' | 'label' | 'hostname' | 'port' | 'ssh_key_set' | 'preferred_transport' | 'last_probed_at' | 'created_at' | 'updated_at'
> &
  Partial<DAServer> &
  Partial<WHMServer>;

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

