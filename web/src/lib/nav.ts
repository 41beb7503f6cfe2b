// The application frame's navigation, by role.
import type { Account, Role } from './api/types';
import { isBuilt } from './features';

export interface NavLink {
  label: string;
  // A fixed target, or one built from the signed-in account.
  href: string | ((user: Account) => string);
  roles?: readonly Role[];
  // Pages of the signed-in account are hidden when the session has no account id.
  ownAccount?: boolean;
  icon: string;
}

export interface NavGroup {
  label: string;
  roles?: readonly Role[];
  icon: string;
  items: NavLink[];
}

export type NavEntry = NavLink | NavGroup;

const ADMIN: readonly Role[] = ['admin'];
const STAFF: readonly Role[] = ['admin', 'reseller'];
const TENANT: readonly Role[] = ['user', 'reseller'];
// The pages of the signed-in account itself: only a hosting account has them.
const HOSTING: readonly Role[] = ['user'];

export const navigation: NavEntry[] = [
  { label: 'Home', href: '/home', icon: 'home' },
  {
    label: 'Accounts',
    roles: STAFF,
    icon: 'users',
    items: [
      { label: 'Accounts', href: '/accounts', icon: 'users' },
      { label: 'Resellers', href: '/resellers', roles: ADMIN, icon: 'briefcase' },
      { label: 'Import account (cPanel/DA/.vra)', href: '/accounts/import', roles: ADMIN, icon: 'upload' },
      { label: 'Bulk migrate from cPanel', href: '/accounts/migrate-cpanel', roles: ADMIN, icon: 'truck' },
      { label: 'Bulk migrate from DirectAdmin', href: '/accounts/migrate-da', icon: 'truck' }
    ]
  },
  {
    label: 'Sites',
    icon: 'globe',
    items: [
      { label: 'Domains', href: '/domains', icon: 'globe' },
      { label: 'DNS', href: '/dns', icon: 'network' },
      { label: 'Files', href: '/files', icon: 'folder' },
      { label: 'Installer', href: '/installer', roles: TENANT, icon: 'package' }
    ]
  },
  { label: 'Databases', href: '/databases', roles: TENANT, icon: 'database' },
  { label: 'Mail', href: '/mail', roles: TENANT, icon: 'mail' },
  { label: 'Cron jobs', href: '/cron-jobs', roles: TENANT, icon: 'clock' },
  { label: 'Usage', href: '/usage', icon: 'chart' },
  { label: 'Backups', href: (u) => `/accounts/${u.id}/backups`, roles: HOSTING, ownAccount: true, icon: 'archive' },
  { label: 'Terminal', href: (u) => `/accounts/${u.id}/terminal`, roles: HOSTING, ownAccount: true, icon: 'terminal' },
  { label: 'Malware scan', href: (u) => `/accounts/${u.id}/malware`, roles: HOSTING, ownAccount: true, icon: 'shield' },
  {
    label: 'System',
    roles: STAFF,
    icon: 'settings',
    items: [
      { label: 'Packages', href: '/packages', roles: STAFF, icon: 'boxes' },
      { label: 'Security', href: '/security', roles: ADMIN, icon: 'shield' },
      { label: 'Audit log', href: '/audit', roles: STAFF, icon: 'scroll' },
      { label: 'API keys', href: '/settings/api-keys', roles: STAFF, icon: 'key' },
      { label: 'Backups', href: '/backups', roles: ADMIN, icon: 'archive' },
      { label: 'Disaster recovery', href: '/disaster-recovery', roles: ADMIN, icon: 'lifebuoy' },
      { label: 'Mail nodes', href: '/nodes', roles: ADMIN, icon: 'server' },
      { label: 'Nameservers / DNS', href: '/settings/dns', roles: ADMIN, icon: 'network' },
      { label: 'Mail settings', href: '/settings/mail', roles: ADMIN, icon: 'mail' },
      { label: 'Site pages', href: '/settings/pages', roles: ADMIN, icon: 'file' }
    ]
  }
];

export function isGroup(e: NavEntry): e is NavGroup {
  return 'items' in e;
}

export interface ResolvedLink {
  label: string;
  href: string;
  icon: string;
}

export interface ResolvedGroup {
  label: string;
  icon: string;
  items: ResolvedLink[];
}

export type ResolvedEntry = ResolvedLink | ResolvedGroup;

function allowed(roles: readonly Role[] | undefined, role: Role): boolean {
  return !roles || roles.includes(role);
}

function resolveLink(l: NavLink, user: Account, built: (p: string) => boolean): ResolvedLink | null {
  if (!allowed(l.roles, user.role)) return null;
  if (l.ownAccount && !user.id) return null;
  const href = typeof l.href === 'function' ? l.href(user) : l.href;
  if (!built(href)) return null;
  return { label: l.label, href, icon: l.icon };
}

// The entries one account sees: by role, built pages only, empty groups dropped.
export function visibleNavigation(
  user: Account,
  built: (path: string) => boolean = isBuilt,
  entries: NavEntry[] = navigation
): ResolvedEntry[] {
  const out: ResolvedEntry[] = [];
  for (const e of entries) {
    if (!allowed(e.roles, user.role)) continue;
    if (isGroup(e)) {
      const items = e.items
        .map((l) => resolveLink(l, user, built))
        .filter((l): l is ResolvedLink => l !== null);
      if (items.length > 0) out.push({ label: e.label, icon: e.icon, items });
    } else {
      const l = resolveLink(e, user, built);
      if (l) out.push(l);
    }
  }
  return out;
}

export function isActive(current: string, target: string): boolean {
  return current === target || current.startsWith(target.endsWith('/') ? target : `${target}/`);
}
