// What differs between the two kinds of source server on the migration pages.
import type { SourceKind, SourceServer } from '$lib/api';
import { envelopeMessage, type CodeText } from '$lib/errors';

export interface KindInfo {
  kind: SourceKind;
  name: string; // the source's product name, as the pages say it
  base: string; // the pages' root
  defaultPort: number;
  defaultUser: string;
  userLabel: string;
  credentialLabel: string;
  apiTransport: string; // the transport value of "API only"
  apiTransportLabel: string;
  sshTransportLabel: string;
}

export const KINDS: Record<SourceKind, KindInfo> = {
  da: {
    kind: 'da',
    name: 'DirectAdmin',
    base: '/accounts/migrate-da',
    defaultPort: 2222,
    defaultUser: 'admin',
    userLabel: 'DA user',
    credentialLabel: 'DA login key',
    apiTransport: 'da_api',
    apiTransportLabel: 'DA API only',
    sshTransportLabel: 'SSH'
  },
  whm: {
    kind: 'whm',
    name: 'cPanel/WHM',
    base: '/accounts/migrate-cpanel',
    defaultPort: 2087,
    defaultUser: 'root',
    userLabel: 'WHM user',
    credentialLabel: 'WHM API token',
    apiTransport: 'whm_api',
    apiTransportLabel: 'WHM JSON-API only (lists accounts and packages)',
    sshTransportLabel: 'SSH (streaming pkgacct)'
  }
};

export function endpoint(s: SourceServer): string {
  return `${s.hostname}:${s.port}`;
}

// scopeText says what the DirectAdmin login reaches: every user, or a reseller's.
export function scopeText(s: SourceServer): string {
  if (s.da_scope === 'reseller') return `reseller${s.da_creator ? ` (${s.da_creator})` : ''}`;
  return s.da_scope ?? '';
}

// A remote account of either kind, as the migrate page lists it.
export interface RemoteRow {
  user: string;
  domain: string;
  plan: string;
  owner: string;
  email: string;
  disk: string;
}

export function remoteRow(a: Record<string, unknown>): RemoteRow {
  const text = (k: string) => (typeof a[k] === 'string' ? (a[k] as string) : '');
  return {
    user: text('User') || text('user'),
    domain: text('Domain') || text('domain'),
    plan: text('Plan') || text('plan'),
    owner: text('Owner') || text('owner'),
    email: text('Email') || text('email'),
    disk: text('diskused')
  };
}

export function packageName(p: Record<string, unknown>): string {
  const n = p.Name ?? p.name;
  return typeof n === 'string' ? n : '';
}

// hostKeyChange is the changed SSH host key a probe saw, when one is pinned and differs.
export function hostKeyChange(pinned: string | undefined, seen: string | undefined): { old: string; new: string } | null {
  if (!pinned || !seen || pinned === seen) return null;
  return { old: pinned, new: seen };
}

// A run is followed while its items may still move.
export function runActive(state: string | undefined): boolean {
  return state === 'queued' || state === 'running';
}

// A failed probe's answer is the panel's sentence about what went wrong.
const probeSentence: CodeText = (e) => `${envelopeMessage(e)}.`;

// statusText is a server's last probe as the list shows it: "ok", or what went wrong.
export function statusText(status: string | undefined): string {
  if (!status) return '';
  return status.startsWith('error: ') ? `${status.slice('error: '.length)}.` : status;
}

export const CODES: Record<string, CodeText> = {
  probe_host_unknown: probeSentence,
  probe_host_internal: probeSentence,
  probe_refused: probeSentence,
  probe_timeout: probeSentence,
  probe_denied: probeSentence,
  probe_certificate_changed: probeSentence,
  probe_failed: probeSentence,
  no_backup_key: 'This panel has no backup encryption key, which source servers need. Configure backups first.',
  sources_unavailable: 'This panel cannot contact source servers.',
  exists: 'A server with this hostname and port is already registered.',
  active_migrations: 'This server has queued, running or paused migrations. Pause and cancel them first.',
  bad_package: 'One of the chosen packages is not yours to use.',
  allocation_exceeded: 'Your reseller allocation cannot take these accounts.'
};
