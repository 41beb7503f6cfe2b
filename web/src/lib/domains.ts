// The four kinds of domain and what their pages ask for.
import type { Domain, DomainType } from './api/types';

export const PHP_VERSIONS = ['8.1', '8.2', '8.3', '8.4'] as const;
export const DEFAULT_PHP = '8.3';

export interface DomainKind {
  type: DomainType;
  path: string;
  tab: string;
  title: string;
  subtitle: string;
  // The heading of the creation form.
  formTitle: string;
  // Needs a parent domain of the same account.
  parent: boolean;
  // Has a document root and a PHP pool of its own.
  webroot: boolean;
  // The message when no parent was chosen.
  noParent?: string;
  // Error codes worded for this kind.
  codes?: Record<string, string>;
}

export const DOMAIN_KINDS: Record<DomainType, DomainKind> = {
  primary: {
    type: 'primary',
    path: '/domains',
    tab: 'Primary',
    title: 'Primary domains',
    subtitle: 'The main site for an account.',
    formTitle: 'New primary domain',
    parent: false,
    webroot: true
  },
  addon: {
    type: 'addon',
    path: '/domains/addons',
    tab: 'Addon',
    title: 'Addon domains',
    subtitle: 'Extra sites under the same hosting account, each with their own webroot.',
    formTitle: 'New addon domain',
    parent: false,
    webroot: true
  },
  subdomain: {
    type: 'subdomain',
    path: '/domains/subdomains',
    tab: 'Subdomains',
    title: 'Subdomains',
    subtitle: 'A label under one of your domains, served from its own folder in the parent site.',
    formTitle: 'New subdomain',
    parent: true,
    webroot: true,
    noParent: 'Choose a parent domain first.'
  },
  parked: {
    type: 'parked',
    path: '/domains/parked',
    tab: 'Parked',
    title: 'Parked domains',
    subtitle: 'Another name for an existing site: it serves the same files, with no webroot or PHP pool of its own.',
    formTitle: 'New parked domain',
    parent: true,
    webroot: false,
    noParent: 'Choose a parent domain to alias.',
    codes: { limit_exceeded: "Parked domain limit reached for this account's package." }
  }
};

export const DOMAIN_KIND_LIST: DomainKind[] = [DOMAIN_KINDS.primary, DOMAIN_KINDS.addon, DOMAIN_KINDS.subdomain, DOMAIN_KINDS.parked];

// Lower case, labels of letters, digits and inner hyphens, at least two labels.
const HOST_RE = /^(?=.{1,253}$)(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const LABEL_RE = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

export function normalizeDomainName(text: string): string {
  return text.trim().toLowerCase().replace(/\.$/, '');
}

export function domainNameError(name: string): string {
  if (name === '') return 'Enter a domain name.';
  return HOST_RE.test(name) ? '' : 'Enter a domain name such as example.com.';
}

export function subdomainLabelError(label: string): string {
  if (label === '') return 'Enter a subdomain label.';
  return LABEL_RE.test(label) ? '' : 'Use letters, digits and inner hyphens only, such as blog.';
}

// The name a subdomain is created under: its label, a full stop and the parent.
export function subdomainName(label: string, parent: string): string {
  return `${label.trim().toLowerCase().replace(/\.$/, '')}.${parent}`;
}

// A document root typed by hand: relative to the home, without "." or ".." parts.
export function docRootError(path: string): string {
  const p = path.trim();
  if (p === '') return 'Enter a folder under the home directory, such as sites/example.';
  if (p.startsWith('/')) return "Give the folder relative to the home directory, without a leading '/'.";
  return '';
}

// The domains that may parent a subdomain or a parked domain of one account.
export function parentCandidates(domains: readonly Domain[], accountId: number | null): Domain[] {
  return domains
    .filter((d) => d.account_id === accountId && (d.type === 'primary' || d.type === 'addon') && d.state !== 'deleting')
    .sort((a, b) => a.name.localeCompare(b.name));
}

// A subdomain's default webroot: a folder named by its label inside the parent's
// webroot, as a path relative to the home (what the panel takes). Undefined when the
// parent's webroot lies outside the home, and the panel's own default applies.
export function subdomainDocRoot(parentDocRoot: string, uid: number, label: string): string | undefined {
  const home = `/home/u${uid}/`;
  if (!parentDocRoot.startsWith(home)) return undefined;
  const rel = parentDocRoot.slice(home.length).replace(/\/+$/, '');
  const l = label.trim().toLowerCase().replace(/\.$/, '');
  return rel ? `${rel}/${l}` : l;
}

// A search over the loaded list (the panel's list has no search of its own): the text
// appears in the domain's name or in its owner's user name, whatever the case.
export function matchesDomain(d: Pick<Domain, 'name' | 'account_username'>, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  return d.name.includes(q) || (d.account_username ?? '').toLowerCase().includes(q);
}
