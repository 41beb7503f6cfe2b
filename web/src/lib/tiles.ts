// Dashboard tiles, grouped by role; tiles whose page is not built are hidden.
import type { Account, Role } from './api/types';
import { isBuilt } from './features';

export interface Tile {
  label: string;
  icon: string;
  href: string | ((user: Account) => string);
  roles?: readonly Role[];
  description?: string;
  // Hidden once the account has a primary domain.
  needsNoPrimaryDomain?: boolean;
  // The page whose switch decides the tile, when href resolves elsewhere for some roles.
  page?: string;
}

export interface TileGroup {
  title: string;
  roles: readonly Role[];
  tiles: Tile[];
}

const ADMIN: readonly Role[] = ['admin'];
const STAFF: readonly Role[] = ['admin', 'reseller'];
// A hosting account's own tiles: a reseller's login has no hosting (hasHome in nav.ts), so
// none of them is its own; it works in its customers' accounts by acting as them.
const HOSTING: readonly Role[] = ['user'];
const RESELLER: readonly Role[] = ['reseller'];

// A user's account tiles lead to its own account pages.
const own = (tail: string) => (u: Account) => `/accounts/${u.id}/${tail}`;
const ownPage = (tail: string) => `/accounts/0/${tail}`;
const ACT_AS = 'Act as one of your customers';

export const tileGroups: TileGroup[] = [
  {
    title: 'Quick Create',
    roles: STAFF,
    tiles: [
      { label: 'New Account', icon: 'user-plus', href: '/accounts/new', description: 'Create a hosting account' },
      { label: 'New Reseller', icon: 'briefcase', href: '/resellers#create', roles: ADMIN, description: 'Create a reseller with its pool' }
    ]
  },
  {
    title: 'Websites & Users',
    roles: STAFF,
    tiles: [
      { label: 'Accounts', icon: 'users', href: '/accounts', description: 'Browse and manage hosting accounts' },
      { label: 'Import account', icon: 'upload', href: '/accounts/import', roles: ADMIN },
      { label: 'Migrate from cPanel', icon: 'truck', href: '/accounts/migrate-cpanel', roles: ADMIN },
      { label: 'Resellers', icon: 'briefcase', href: '/resellers', roles: ADMIN, description: 'Reseller accounts and pools' },
      { label: 'Migrate from DirectAdmin', icon: 'truck', href: '/accounts/migrate-da' }
    ]
  },
  {
    title: 'Governance',
    roles: STAFF,
    tiles: [
      { label: 'Audit Log', icon: 'scroll', href: '/audit', description: 'Every privileged action' },
      { label: 'Resellers', icon: 'briefcase', href: '/resellers', roles: ADMIN, description: 'Pools and usage' },
      { label: 'Impersonate', icon: 'user-check', href: '/accounts', description: 'Act as one of your accounts' }
    ]
  },
  {
    title: 'System',
    roles: STAFF,
    tiles: [
      { label: 'Packages', icon: 'boxes', href: '/packages', description: 'Hosting plans and their limits' },
      { label: 'Backups', icon: 'archive', href: '/backups', roles: ADMIN },
      { label: 'Site pages', icon: 'file', href: '/settings/pages', roles: ADMIN, description: 'Suspended page and default index' },
      { label: 'Nameservers / DNS', icon: 'network', href: '/settings/dns', roles: ADMIN },
      { label: 'API keys', icon: 'key', href: '/settings/api-keys', description: 'Personal keys for your own programs' }
    ]
  },
  {
    // The pages inside a hosting account, which a reseller opens by picking the customer to act as.
    title: "Your customers' sites",
    roles: RESELLER,
    tiles: [
      { label: 'Domains', icon: 'globe', href: '/domains', description: ACT_AS },
      { label: 'DNS', icon: 'network', href: '/dns', description: ACT_AS },
      { label: 'Files', icon: 'folder', href: '/files', description: ACT_AS },
      { label: 'Databases', icon: 'database', href: '/databases', description: ACT_AS },
      { label: 'E-mail', icon: 'mail', href: '/mail', description: ACT_AS },
      { label: 'Installer', icon: 'package', href: '/installer', description: ACT_AS },
      { label: 'Cron jobs', icon: 'clock', href: '/cron-jobs', description: ACT_AS },
      { label: 'Usage', icon: 'chart', href: '/usage', description: "Your customers' CPU, memory, disk and traffic" }
    ]
  },
  {
    title: 'Quick create',
    roles: HOSTING,
    tiles: [
      { label: 'Primary Domain', icon: 'globe', href: '/domains', needsNoPrimaryDomain: true },
      { label: 'Subdomain', icon: 'globe', href: '/domains/subdomains' },
      { label: 'Addon Domain', icon: 'globe', href: '/domains/addons' },
      { label: 'DB Wizard', icon: 'zap', href: '/databases/wizard' },
      { label: 'New Mailbox', icon: 'mail', href: '/mail/new' }
    ]
  },
  {
    title: 'Sites',
    roles: HOSTING,
    tiles: [
      { label: 'Domains', icon: 'globe', href: '/domains' },
      { label: 'Files', icon: 'folder', href: '/files' },
      { label: 'Installer', icon: 'package', href: '/installer' },
      { label: 'Staging', icon: 'layers', href: '/installer/staging' },
      { label: 'DNS', icon: 'network', href: '/dns' },
      { label: 'Page cache', icon: 'gauge', href: '/domains', page: 'domain:cache' }
    ]
  },
  {
    title: 'Data & Services',
    roles: HOSTING,
    tiles: [
      { label: 'PHP extensions', icon: 'settings', href: own('php-extensions'), page: ownPage('php-extensions') },
      { label: 'PHP settings', icon: 'settings', href: own('php-ini'), page: ownPage('php-ini') },
      { label: 'Databases', icon: 'database', href: '/databases' },
      { label: 'E-mail', icon: 'mail', href: '/mail' },
      { label: 'Backups', icon: 'archive', href: own('backups'), page: ownPage('backups') },
      { label: 'Malware', icon: 'shield', href: own('malware'), page: ownPage('malware') },
      {
        label: 'Object cache',
        icon: 'zap',
        href: own('object-cache'),
        page: ownPage('object-cache'),
        description: 'Redis for your applications'
      },
      { label: 'Cron jobs', icon: 'clock', href: '/cron-jobs' },
      { label: 'Usage', icon: 'chart', href: '/usage', description: 'CPU, memory, disk and traffic' }
    ]
  }
];

export interface ResolvedTile {
  label: string;
  icon: string;
  href: string;
  description?: string;
  needsNoPrimaryDomain?: boolean;
}

export function visibleTiles(
  user: Account,
  built: (path: string) => boolean = isBuilt
): { title: string; tiles: ResolvedTile[] }[] {
  const out: { title: string; tiles: ResolvedTile[] }[] = [];
  for (const g of tileGroups) {
    if (!g.roles.includes(user.role)) continue;
    const tiles: ResolvedTile[] = [];
    for (const t of g.tiles) {
      if (t.roles && !t.roles.includes(user.role)) continue;
      const href = typeof t.href === 'function' ? t.href(user) : t.href;
      if (!built(t.page ?? href)) continue;
      tiles.push({ label: t.label, icon: t.icon, href, description: t.description, needsNoPrimaryDomain: t.needsNoPrimaryDomain });
    }
    if (tiles.length > 0) out.push({ title: g.title, tiles });
  }
  return out;
}
