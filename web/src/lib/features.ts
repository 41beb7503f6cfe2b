// Which pages and API areas this build offers. Links, tiles and page sections
// that lead to something switched off here stay hidden; turn an entry on when
// its page or routes land.

export const builtPages: Record<string, boolean> = {
  '/home': true,
  '/accounts': true,
  '/accounts/new': true,
  '/accounts/import': true,
  '/accounts/migrate-cpanel': true,
  '/accounts/migrate-da': true,
  '/resellers': true,
  '/packages': true,
  '/packages/new': true,
  '/audit': true,
  '/usage': true,
  '/domains': true,
  '/domains/new': true,
  '/domains/addons': true,
  '/domains/subdomains': true,
  '/domains/parked': true,
  '/dns': true,
  '/files': true,
  '/installer': true,
  '/installer/staging': true,
  '/installer/wordpress': true,
  '/databases': true,
  '/databases/new': true,
  '/databases/wizard': true,
  '/mail': true,
  '/mail/new': true,
  '/mail/aliases': true,
  '/mail/spam': true,
  '/cron-jobs': true,
  '/security': true,
  '/backups': true,
  '/disaster-recovery': true,
  '/nodes': true,
  '/settings/api-keys': true,
  '/settings/dns': true,
  '/settings/mail': true,
  '/settings/pages': true,
  // Pages of one account, by their last path segment(s).
  'account:': true,
  'account:files': true,
  'account:ssh-keys': true,
  'account:php-ini': true,
  'account:php-extensions': true,
  'account:crons': true,
  'account:dbusers': true,
  'account:terminal': true,
  'account:backups': true,
  'account:malware': true,
  'account:object-cache': true,
  // Sections of a domain's page, for the tiles that lead to them.
  'domain:cache': true
};

// API areas that pages use in part; their sections show once the routes exist.
export const apiAreas = {
  domains: true,
  databases: true,
  mailboxes: true,
  dnsZones: true,
  mailNodes: true,
  mailStatus: true,
  mongodb: true,
  phpmyadmin: true,
  sshStatus: true,
  packageTransfer: true,
  waf: true,
  malwareWatch: true,
  dbUsers: true,
  // The keyed API under /api/v1 that takes the keys the API keys page mints.
  keyedApi: true
} as const;

export type ApiArea = keyof typeof apiAreas;

export function hasApi(area: ApiArea): boolean {
  return apiAreas[area];
}

// Resolves a target path to its switch: account pages by their tail.
export function isBuilt(target: string): boolean {
  const path = target.replace(/[?#].*$/, '');
  const m = /^\/accounts\/\d+(?:\/(.*))?$/.exec(path);
  if (m && !path.startsWith('/accounts/new')) return builtPages[`account:${m[1] ?? ''}`] ?? false;
  const pkg = /^\/packages\/\d+$/.exec(path);
  if (pkg) return builtPages['/packages/new'] ?? false;
  return builtPages[path] ?? false;
}

// Commands of the administrator's tool that this build carries. A text that tells
// the reader to run one is shown only once it is here.
export const ctlCommands = {
  'host prepare-home': false,
  'reapply-vhosts': false
} as const;

export function hasCommand(command: keyof typeof ctlCommands): boolean {
  return ctlCommands[command];
}

// Background work of the panel that this build runs.
export const services = {
  // The resource sampler that fills the usage charts.
  metricsSampling: true
} as const;
