// Which packages a form offers for new hosting accounts.
import type { Package } from './api/types';

// The administrator's tool makes the package "admin" for the first administrator's
// own account; it is no hosting plan and is not offered for customers.
export const BUILTIN_ADMIN_PACKAGE = 'admin';

export function isBuiltinAdminPackage(p: Package): boolean {
  return p.owner_account_id === undefined && p.name === BUILTIN_ADMIN_PACKAGE;
}

export function customerPackages(all: readonly Package[]): Package[] {
  return all.filter((p) => !isBuiltinAdminPackage(p));
}
