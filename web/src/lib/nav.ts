// The application frame's navigation, by role.
import type { Account, Role } from './api/types';
import { isBuilt } from './features';

export interface NavLink {
  label: string;
  // A fixed target, or one built from the signed-in account.
  href: string | ((user: Account) => string);
  roles?: readonly Role[];
  // The roles the page serves when reached by URL, where more than the entry is shown to: an
  // administrator has no mail, databases or applications of its own, but these pages list every
  // account's.
  pageRoles?: readonly Role[];
  // Pages of the signed-in account are hidden when the session has no account id.
  ownAccount?: boolean;
  // The page works inside one hosting account (its sites, zones, files, mail, databases,
  // applications, cron jobs): a reseller, whose own login has none, reaches a customer's by
  // acting as the customer.
  inAccount?: boolean;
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
const EVERYONE: readonly Role[] = ['admin', 'reseller', 'user'];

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
      { label: 'Domains', href: '/domains', inAccount: true, icon: 'globe' },
      { label: 'DNS', href: '/dns', inAccount: true, icon: 'network' },
      { label: 'Files', href: '/files', inAccount: true, icon: 'folder' },
      { label: 'Installer', href: '/installer', roles: TENANT, pageRoles: EVERYONE, inAccount: true, icon: 'package' }
    ]
  },
  { label: 'Databases', href: '/databases', roles: TENANT, pageRoles: EVERYONE, inAccount: true, icon: 'database' },
  { label: 'Mail', href: '/mail', roles: TENANT, pageRoles: EVERYONE, inAccount: true, icon: 'mail' },
  { label: 'Cron jobs', href: '/cron-jobs', roles: TENANT, inAccount: true, icon: 'clock' },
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

// hasHome tells whether an account is a hosting account on the server (a Linux user with a home):
// an administrator or a reseller is a login of the panel only, made nowhere on the server, so
// the per-account editors (cron jobs, the database wizard, PHP settings and the like) have
// nothing to work on for it; its customers' accounts have.
export function hasHome(a: Pick<Account, 'role'>): boolean {
  return a.role === 'user';
}

// actsAs tells whether the viewer opens the pages that work inside an account by acting as the
// account: a reseller does for its customers, whose sites, mail, files and keys the panel lets
// only the account itself (and an administrator) reach, so that what the reseller does there is
// recorded as done for the customer.
export function actsAs(viewer: Pick<Account, 'id' | 'role'>, account: Pick<Account, 'id' | 'role'>): boolean {
  return viewer.role === 'reseller' && viewer.id !== account.id && hasHome(account);
}

// actAsLanding is where acting as a customer lands from a page: the page itself, unless its
// address names one item (a domain's or a zone's id), which is not the customer's; then the
// page's list.
export function actAsLanding(path: string, href: string): string {
  return path.split('/').some((segment) => /^\d+$/.test(segment)) ? href : path;
}

// makesTenantResources tells whether the role may make an account's crons, databases or
// applications directly; the routes refuse an administrator, who acts for an account by
// impersonating it.
export function makesTenantResources(role: Role): boolean {
  return role !== 'admin';
}

// What a signed-in account may see of a page reached by its address: the page, or why not.
// A refusal names the entry that decided it: its label and address.
// 'act-as': a reseller on a page that works inside one hosting account, which its own login is
// not; it chooses the customer to act as.
export type PageAccess = { allowed: true } | { allowed: false; label: string; href: string; why: 'role' | 'no-home' | 'act-as' };

// An account's own pages: the routes decide by the account they are about, not by the role.
const ACCOUNT_PAGE = /^\/accounts\/\d+(\/|$)/;

// pageAccess applies the navigation's roles to an address: the entry whose fixed address is
// the longest one above the path decides, so that the menu and a page reached by URL agree.
export function pageAccess(path: string, user: Pick<Account, 'role'>, entries: NavEntry[] = navigation): PageAccess {
  if (ACCOUNT_PAGE.test(path)) return { allowed: true };
  type Found = { href: string; label: string; roles?: readonly Role[]; inAccount?: boolean };
  let best: Found | null = null;
  const consider = (l: NavLink, outer?: readonly Role[]) => {
    if (typeof l.href !== 'string' || !isActive(path, l.href)) return;
    if (best && best.href.length >= l.href.length) return;
    best = { href: l.href, label: l.label, roles: l.pageRoles ?? l.roles ?? outer, inAccount: l.inAccount };
  };
  for (const e of entries) {
    if (isGroup(e)) e.items.forEach((l) => consider(l, e.roles));
    else consider(e);
  }
  const found = best as Found | null;
  if (!found) return { allowed: true };
  if (allowed(found.roles, user.role)) {
    if (found.inAccount && user.role === 'reseller') return { allowed: false, label: found.label, href: found.href, why: 'act-as' };
    return { allowed: true };
  }
  // Only the pages of a hosting account are closed to an administrator: it has none of its own.
  // A reseller reaches those pages for its customers by acting as them (above), so what is
  // closed to it is closed by role.
  return { allowed: false, label: found.label, href: found.href, why: user.role === 'admin' ? 'no-home' : 'role' };
}
