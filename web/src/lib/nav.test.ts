import { describe, expect, it } from 'vitest';
import type { Account, Role } from './api/types';
import { actAsLanding, actsAs, hasHome, isActive, pageAccess, visibleNavigation, type ResolvedEntry } from './nav';
import { visibleTiles } from './tiles';

function user(role: Role, id = 3): Account {
  return { id, username: 'x', uid: 20000, role, package_id: 1, email: '', state: 'active', suspended: false, created_at: '', updated_at: '' };
}

function labels(entries: ResolvedEntry[]): string[] {
  return entries.flatMap((e) => ('items' in e ? [e.label, ...e.items.map((i) => `${e.label}/${i.label}`)] : [e.label]));
}

const everything = () => true;

describe('visibleNavigation', () => {
  it('shows each role its entries of the whole table', () => {
    const admin = labels(visibleNavigation(user('admin'), everything));
    for (const hidden of ['Databases', 'Mail', 'Cron jobs', 'Backups', 'Terminal', 'Malware scan', 'Sites/Installer']) {
      expect(admin).not.toContain(hidden);
    }
    expect(admin).toContain('Accounts/Resellers');
    expect(admin).toContain('System/Disaster recovery');
    // Every site is reachable from Sites, and the pages a site shows from System.
    expect(admin).toEqual(expect.arrayContaining(['Sites/Domains', 'System/Site pages']));

    const tenant = labels(visibleNavigation(user('user'), everything));
    expect(tenant.some((l) => l.startsWith('Accounts') || l.startsWith('System'))).toBe(false);
    expect(tenant).toContain('Backups');

    const reseller = labels(visibleNavigation(user('reseller'), everything));
    expect(reseller).toContain('Accounts/Bulk migrate from DirectAdmin');
    expect(reseller).not.toContain('Accounts/Resellers');
    expect(reseller).toEqual(expect.arrayContaining(['System/Packages', 'System/Audit log', 'System/API keys']));
    expect(reseller).not.toContain('System/Security');
    expect(reseller).not.toContain('System/Site pages');
  });

  it('builds the own-account entries from the session and hides them without an id', () => {
    const entries = visibleNavigation(user('user', 17), everything);
    expect(entries.find((e) => e.label === 'Terminal')).toMatchObject({ href: '/accounts/17/terminal' });
    expect(labels(visibleNavigation(user('user', 0), everything))).not.toContain('Terminal');
  });

  it("offers a reseller the pages of its customers' accounts but no page of its own login, which has no hosting", () => {
    const reseller = labels(visibleNavigation(user('reseller', 5), everything));
    expect(reseller).toEqual(expect.arrayContaining(['Sites/Domains', 'Sites/DNS', 'Sites/Files', 'Databases', 'Mail']));
    for (const own of ['Backups', 'Terminal', 'Malware scan']) expect(reseller).not.toContain(own);
  });

  it('drops entries whose page is not built and groups left empty', () => {
    const built = (p: string) => p === '/home' || p === '/dns';
    expect(labels(visibleNavigation(user('admin'), built))).toEqual(['Home', 'Sites', 'Sites/DNS']);
  });
});

describe('isActive', () => {
  it('matches the target and paths below it only', () => {
    expect(isActive('/accounts', '/accounts')).toBe(true);
    expect(isActive('/accounts/12/object-cache', '/accounts')).toBe(true);
    expect(isActive('/accountsx', '/accounts')).toBe(false);
    expect(isActive('/home', '/accounts')).toBe(false);
  });
});

describe('visibleTiles', () => {
  it('hides account tiles whose page is not built', () => {
    const built = (p: string) => p === '/accounts' || p === '/usage' || p === '/accounts/0/object-cache';
    const tenant = visibleTiles(user('user', 8), built).flatMap((g) => g.tiles.map((t) => `${t.label}:${t.href}`));
    expect(tenant).toEqual(['Object cache:/accounts/8/object-cache', 'Usage:/usage']);
  });

  it("offers a reseller's login, which has no hosting, only its customers' pages, through acting as them", () => {
    const reseller = visibleTiles(user('reseller'), everything);
    const own = reseller.flatMap((g) => g.tiles.map((t) => t.label));
    for (const label of ['PHP settings', 'PHP extensions', 'Page cache', 'Backups', 'Malware', 'Object cache', 'Staging', 'Primary Domain', 'New Mailbox']) {
      expect(own, label).not.toContain(label);
    }
    const customers = reseller.find((g) => g.title === "Your customers' sites")!;
    const inAccount = customers.tiles.filter((t) => t.href !== '/usage');
    expect(inAccount.map((t) => t.href)).toEqual(['/domains', '/dns', '/files', '/databases', '/mail', '/installer', '/cron-jobs']);
    // Each of them is a page that offers the customers to act as.
    for (const t of inAccount) expect(pageAccess(t.href, user('reseller'))).toMatchObject({ allowed: false, why: 'act-as' });
  });
});

describe('pageAccess', () => {
  it('applies the navigation roles to a page reached by its address', () => {
    const cases: [Role, string, boolean | 'no-home' | 'role' | 'act-as'][] = [
      ['user', '/packages', 'role'],
      ['user', '/packages/new', 'role'],
      ['user', '/resellers', 'role'],
      ['user', '/accounts', 'role'],
      ['user', '/accounts/new', 'role'],
      ['user', '/accounts/import', 'role'],
      ['user', '/settings/api-keys', 'role'],
      ['user', '/accounts/8/object-cache', true],
      ['user', '/accounts/8', true],
      ['user', '/cron-jobs', true],
      ['user', '/domains/addons', true],
      ['user', '/home', true],
      ['reseller', '/resellers', 'role'],
      ['reseller', '/accounts/new', true],
      ['reseller', '/packages/new', true],
      ['reseller', '/accounts/8/ssh-keys', true],
      ['reseller', '/usage', true],
      ['reseller', '/audit', true],
      ['reseller', '/cron-jobs', 'act-as'],
      ['reseller', '/domains', 'act-as'],
      ['reseller', '/domains/addons', 'act-as'],
      ['reseller', '/dns/12', 'act-as'],
      ['reseller', '/files/8', 'act-as'],
      ['reseller', '/mail/new', 'act-as'],
      ['reseller', '/databases/wizard', 'act-as'],
      ['reseller', '/installer/wordpress', 'act-as'],
      ['admin', '/cron-jobs', 'no-home'],
      ['admin', '/databases/wizard', true],
      ['admin', '/installer/wordpress', true],
      ['admin', '/mail', true],
      ['admin', '/accounts/3/crons', true],
      ['admin', '/resellers', true]
    ];
    for (const [role, path, want] of cases) {
      const got = pageAccess(path, user(role));
      expect(got.allowed ? true : got.why, `${role} ${path}`).toBe(want);
    }
    const refused = pageAccess('/packages/new', user('user'));
    expect(refused).toEqual({ allowed: false, label: 'Packages', href: '/packages', why: 'role' });
    expect(pageAccess('/mail/new', user('reseller'))).toEqual({ allowed: false, label: 'Mail', href: '/mail', why: 'act-as' });
  });

  it("lets a reseller act as its customers only, and lands it on the page it asked for unless that names another's item", () => {
    const rita = { id: 5, role: 'reseller' as Role };
    const cases: [Pick<Account, 'id' | 'role'>, Pick<Account, 'id' | 'role'>, boolean][] = [
      [rita, { id: 9, role: 'user' }, true],
      [rita, { id: 5, role: 'reseller' }, false],
      [rita, { id: 7, role: 'reseller' }, false],
      [{ id: 1, role: 'admin' }, { id: 9, role: 'user' }, false],
      [{ id: 9, role: 'user' }, { id: 9, role: 'user' }, false]
    ];
    for (const [viewer, account, want] of cases) expect(actsAs(viewer, account), `${viewer.role} on ${account.role} ${account.id}`).toBe(want);
    expect(actAsLanding('/mail/new', '/mail')).toBe('/mail/new');
    expect(actAsLanding('/domains/addons', '/domains')).toBe('/domains/addons');
    expect(actAsLanding('/dns/12', '/dns')).toBe('/dns');
    expect(actAsLanding('/files/8', '/files')).toBe('/files');
  });

  it('counts only hosting accounts as having a home: administrators and resellers are panel logins', () => {
    expect([hasHome(user('admin')), hasHome(user('reseller')), hasHome(user('user'))]).toEqual([false, false, true]);
  });
});
