import { describe, expect, it } from 'vitest';
import { ApiError } from './api/client';
import type { Job } from './api/types';
import { cacheSaveError, hostActionError, parseTTL, phpJobOutcome, purgedText } from './domainCache';

function apiError(status: number, code: string, message = ''): ApiError {
  return new ApiError(status, code, { error: { code, message } });
}

describe('parseTTL', () => {
  it('takes whole seconds, 0 or more; an empty field leaves it to the site', () => {
    const cases: [string, ReturnType<typeof parseTTL>][] = [
      ['', { ttl: 0 }],
      ['  ', { ttl: 0 }],
      ['0', { ttl: 0 }],
      [' 300 ', { ttl: 300 }],
      ['86400', { ttl: 86400 }],
      ['-1', { error: 'Enter a whole number of seconds (0 or more).' }],
      ['1.5', { error: 'Enter a whole number of seconds (0 or more).' }],
      ['1e3', { error: 'Enter a whole number of seconds (0 or more).' }],
      ['ten', { error: 'Enter a whole number of seconds (0 or more).' }],
      ['99999999999999999999', { error: 'That lifetime is too long.' }]
    ];
    for (const [text, want] of cases) expect(parseTTL(text), text).toEqual(want);
  });
});

describe('purgedText', () => {
  it('counts the pages, and says so when nothing was cached', () => {
    expect(purgedText(0)).toBe('Nothing was cached; there was nothing to purge.');
    expect(purgedText(1)).toBe('Purged 1 cached page.');
    expect(purgedText(12)).toBe('Purged 12 cached pages.');
  });
});

describe('cacheSaveError', () => {
  it('tells settings that are stored but not applied apart from a refusal, without the agent text', () => {
    const host = cacheSaveError(apiError(502, 'agent_failed', 'create_domain_config: nginx: emerg'));
    expect(host.stored).toBe(true);
    expect(host.text).toMatch(/^The settings are saved, but the server could not apply them yet\./);
    expect(host.text).not.toMatch(/nginx|create_domain_config/);

    const plan = cacheSaveError(apiError(403, 'limit_exceeded', 'page cache is not available on this plan'));
    expect(plan).toEqual({ text: "The page cache isn't available on this account's plan.", stored: false });
    expect(cacheSaveError(apiError(409, 'not_active')).text).toBe('The domain is not active yet; wait until it is provisioned.');
    expect(cacheSaveError(apiError(503, 'no_agent')).stored).toBe(false);
  });
});

describe('hostActionError', () => {
  it('names the action and never the raw agent reply', () => {
    const text = hostActionError(apiError(502, 'agent_failed', 'purge_page_cache: remove /var/cache/x: EIO'), 'Purging the cache');
    expect(text).toBe('Purging the cache failed on the server. Try again once the server agent is running.');
    expect(hostActionError(apiError(404, 'not_found'), 'Installing the WordPress helper')).toBe(
      'Installing the WordPress helper failed: It no longer exists, or you have no access to it.'
    );
  });
});

describe('phpJobOutcome', () => {
  const job = (state: string, error_code?: string): Job =>
    ({ id: 9, kind: 'domain.php_version', state, attempts: 1, created_at: '', updated_at: '', lease_until: '', error_code }) as Job;
  it('says what runs after a failed switch, and why it failed by its code', () => {
    expect(phpJobOutcome(job('done'), '8.4', '8.2')).toEqual({ kind: 'success', text: 'The site now runs PHP 8.4.' });
    const failed = phpJobOutcome(job('failed', 'php_not_installed'), '8.4', '8.2');
    expect(failed.kind).toBe('error');
    expect(failed.text).toMatch(/^The switch to PHP 8\.4 failed; the site still runs PHP 8\.2\. PHP 8\.4 is not installed on this server\./);
    expect(failed.text).not.toMatch(/agent logs/);
  });
});
