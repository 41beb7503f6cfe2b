// What the database pages share: the name rule, the privilege choices and the accounts a
// caller makes databases for.
import { api, type Account } from '$lib/api';
import { hasHome } from '$lib/nav';

export const DB_NAME_RE = /^[a-z][a-z0-9_]{0,47}$/;
export const DB_NAME_HINT = 'Lowercase letters, digits, and underscores. Must start with a letter. Max 48 characters.';

// The privilege texts the pages offer, as the server takes them.
export const PRIVILEGE_CHOICES = [
  { value: 'ALL', label: 'All' },
  { value: 'SELECT, SHOW VIEW', label: 'Read only' }
] as const;

// privilegeLabel words a stored privilege text.
export function privilegeLabel(text: string): string {
  const norm = text.toUpperCase().replace(/\s+/g, ' ').trim();
  if (norm === 'ALL' || norm === 'ALL PRIVILEGES' || norm === '') return 'All';
  if (norm === 'SELECT, SHOW VIEW' || norm === 'SELECT,SHOW VIEW' || norm === 'SELECT') return 'Read only';
  return text;
}

// Why an administrator is offered no database form: the routes make databases for an account
// only when the account itself asks.
export const ADMIN_DATABASES_NOTE =
  'Databases belong to hosting accounts: an administrator makes one while impersonating its account (Accounts → Impersonate).';

// tenantAccounts is who a database can be made for: a user's own account; for others the
// active accounts they see that are hosting accounts (an administrator's login has no home).
export async function tenantAccounts(me: Account): Promise<Account[]> {
  if (me.role === 'user') return [me];
  const all = await api.accounts.list();
  return all.filter((a) => a.state === 'active' && hasHome(a));
}
