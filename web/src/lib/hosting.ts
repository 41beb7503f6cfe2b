// Which accounts are hosting accounts. Resellers and administrators are panel logins: the
// panel makes nothing of theirs on the server, so they have no files, terminal, backups,
// scans, sites, databases or mail of their own; their customers' accounts have.
import type { Account } from './api/types';

export function hasHosting(a: Pick<Account, 'role'>): boolean {
  return a.role === 'user';
}

// hostingAccounts keeps the accounts that can own sites, files and databases.
export function hostingAccounts<T extends Pick<Account, 'role'>>(list: T[]): T[] {
  return list.filter(hasHosting);
}

// What an account page says of a panel login in place of its server state.
export function panelLoginNote(a: Pick<Account, 'role' | 'username'>): string {
  const who = a.role === 'admin' ? 'an administrator' : 'a reseller';
  return `${a.username} is ${who}: a panel login without hosting of its own. Nothing of it is set up on the server, so it has no files, terminal, backups or malware scans; sites, databases and mail belong to the hosting accounts ${a.role === 'admin' ? 'on this server' : 'it creates'}.`;
}
