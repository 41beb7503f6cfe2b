import { describe, expect, it } from 'vitest';
import type { Account, Role } from './api/types';
import { isActive, visibleNavigation, type ResolvedEntry } from './nav';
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

  it("offers a reseller's lists of its customers' items but no page of its own login, which has no hosting", () => {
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
  it('hides account tiles whose page is not built, whatever they link to for the role', () => {
    const built = (p: string) => p === '/accounts' || p === '/usage' || p === '/accounts/0/object-cache';
    const reseller = visibleTiles(user('reseller'), built).flatMap((g) => g.tiles.map((t) => `${t.label}:${t.href}`));
    expect(reseller).toContain('Object cache:/accounts');
    expect(reseller).not.toContain('Malware:/accounts');
    const tenant = visibleTiles(user('user', 8), built).flatMap((g) => g.tiles.map((t) => `${t.label}:${t.href}`));
    expect(tenant).toEqual(['Object cache:/accounts/8/object-cache', 'Usage:/usage']);
  });
});
