import { describe, expect, it } from 'vitest';
import { ApiError, NO_ROUTE } from './api/client';
import { describeError, describeJobFailure } from './errors';

const envelope = (code: string, message: string) => ({ error: { code, message } });

describe('describeError', () => {
  it('words known codes, shows unknown ones with their code, and never raw internal text', () => {
    const cases: [unknown, string][] = [
      [new ApiError(429, 'rate_limited', envelope('rate_limited', 'too many attempts, slow down')), 'Too many attempts. Wait 60 seconds and try again.'],
      [new ApiError(409, 'package_exists', envelope('package_exists', 'a package with this name already exists')), 'A package with this name already exists. Choose another name.'],
      [new ApiError(400, 'bad_limits', envelope('bad_limits', 'memory_max_bytes 1024 below minimum 33554432')), 'memory_max_bytes 1024 below minimum 33554432 (bad_limits)'],
      [new ApiError(400, 'weird', undefined), 'The request failed (400 weird).'],
      [
        new ApiError(500, 'internal', envelope('internal', 'store: insert: UNIQUE constraint failed: packages.name')),
        'The panel hit an internal error. Try again; if it keeps happening, the panel log has the details. (internal)'
      ],
      [new ApiError(502, 'agent_error', envelope('agent_error', 'agent: SuspendAccount: EOF')), 'The panel hit an internal error. Try again; if it keeps happening, the panel log has the details. (agent_error)'],
      [new ApiError(200, NO_ROUTE, undefined), 'This panel build does not offer that yet.'],
      [new TypeError('Failed to fetch'), 'The panel could not be reached. Check your connection.'],
      [new Error('Cannot read properties of undefined (reading "x")\n    at f (app.js:1:2)'), 'Something went wrong in the page. Reload it and try again.']
    ];
    for (const [err, text] of cases) expect(describeError(err)).toBe(text);
  });

  it('lets a page word a code for its context', () => {
    const err = new ApiError(409, 'in_use', envelope('in_use', 'x'));
    expect(describeError(err, { in_use: 'Still used.' })).toBe('Still used.');
  });
});

describe('describeJobFailure', () => {
  it('words a job by its code and what it worked on, never by its text', () => {
    const cases: [string | undefined, { version?: string; domain?: string }, string][] = [
      ['php_not_installed', { version: '8.3' }, 'PHP 8.3 is not installed on this server. An administrator installs it (as root: apt-get install php8.3-fpm, from a package source that carries PHP 8.3); until then, choose an installed version.'],
      ['acme_challenge_failed', { domain: 'shop.example' }, 'The certificate authority could not verify shop.example. Check that shop.example points at this server and that the site answers over plain HTTP, then try again.'],
      ['dns_bad_content', {}, "The DNS server could not read the record's value. Check its format (for example 10 mail.example.com for MX) and save it again."],
      ['no_such_code', {}, 'The server could not carry out the change. Try again; if it fails again, an administrator can read why in its details.'],
      [undefined, {}, 'The server could not carry out the change. Try again; if it fails again, an administrator can read why in its details.']
    ];
    for (const [code, ctx, text] of cases) expect(describeJobFailure(code, ctx)).toBe(text);
  });
});
