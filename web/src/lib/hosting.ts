// What an account's pages say of a panel login, an account without a home (hasHome in nav.ts):
// nothing of it is made on the server.
import type { Account } from './api/types';

export function noHomeNote(a: Pick<Account, 'role' | 'username'>): string {
  const what = 'it has no hosting account on this server (no home directory), so it has no files, PHP settings, cron jobs, databases, terminal, backups or malware scans';
  if (a.role === 'admin') return `${a.username} is an administrator's login: ${what} to manage.`;
  return `${a.username} is a reseller's login: ${what} of its own; its customers' accounts have theirs.`;
}
