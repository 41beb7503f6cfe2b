// A domain's PHP version and edge page cache in words: the checks of the settings form and
// what a person is told after each action.
import { ApiError } from './api/client';
import type { Job } from './api/types';
import { describeError, describeJobFailure } from './errors';

// The cache lifetime as typed: a whole number of seconds, 0 leaving it to the site.
export function parseTTL(text: string): { ttl: number } | { error: string } {
  const t = text.trim();
  if (t === '') return { ttl: 0 };
  if (!/^\d+$/.test(t)) return { error: 'Enter a whole number of seconds (0 or more).' };
  const ttl = Number(t);
  if (!Number.isSafeInteger(ttl)) return { error: 'That lifetime is too long.' };
  return { ttl };
}

export function purgedText(purged: number): string {
  if (purged === 0) return 'Nothing was cached; there was nothing to purge.';
  return `Purged ${purged} cached ${purged === 1 ? 'page' : 'pages'}.`;
}

// The page's wording of the codes these routes answer.
export const DOMAIN_CODES: Record<string, string> = {
  not_active: 'The domain is not active yet; wait until it is provisioned.',
  limit_exceeded: "The page cache isn't available on this account's plan.",
  no_agent: 'The server agent is not connected, so nothing can be changed on the server now.',
  bad_php_version: 'Choose one of the PHP versions offered.',
  php_version_not_installed: 'This PHP version is not installed on this server. Choose one of the versions offered.'
};

// cacheSaveError words a failed cache change. When the host failed, the panel has stored the
// settings already: the page shows them and says they are not in effect yet.
export function cacheSaveError(err: unknown): { text: string; stored: boolean } {
  if (err instanceof ApiError && (err.code === 'agent_failed' || err.code === 'agent_unreachable')) {
    return {
      text: 'The settings are saved, but the server could not apply them yet. They take effect with the next change to this domain, or save again once the server agent is running.',
      stored: true
    };
  }
  return { text: describeError(err, DOMAIN_CODES), stored: false };
}

// hostActionError words a failed purge or plugin change, which changes nothing when the
// host fails.
export function hostActionError(err: unknown, what: string): string {
  if (err instanceof ApiError && (err.code === 'agent_failed' || err.code === 'agent_unreachable')) {
    return `${what} failed on the server. Try again once the server agent is running.`;
  }
  return `${what} failed: ${describeError(err, DOMAIN_CODES)}`;
}

// phpJobOutcome words the end of the job that moves the site to its new version; a failed
// switch leaves the site, and the version the panel keeps for it, on the one it ran.
export function phpJobOutcome(job: Job, version: string, running: string): { kind: 'success' | 'error'; text: string } {
  if (job.state === 'done') return { kind: 'success', text: `The site now runs PHP ${version}.` };
  return {
    kind: 'error',
    text: `The switch to PHP ${version} failed; the site still runs PHP ${running}. ${describeJobFailure(job.error_code, { version })}`
  };
}
