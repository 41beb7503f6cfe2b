import { describe, expect, it } from 'vitest';
import type { MailHostnameOptions, MailStatusResponse } from '$lib/api';
import { ApiError } from './api/client';
import { inForceRefused, installFailure, isFullHostName, mailboxState, mailDownNotice } from './mail';

const status = (over: Partial<MailStatusResponse>): MailStatusResponse => ({
  installed: true,
  hostname: 'mail.example.com',
  postfix_active: true,
  dovecot_active: true,
  running: true,
  ...over
});

describe('isFullHostName', () => {
  it('takes what the install takes', () => {
    const cases: [string, boolean][] = [
      ['mail.example.com', true],
      ['MX.Example.NET', true],
      ['vestrion-dev', false],
      ['localhost', false],
      ['mail.example.com.', false],
      ['mail.example.123', false],
      ['-mail.example.com', false],
      [`${'a'.repeat(126)}.${'b'.repeat(123)}.com`, false],
      ['', false]
    ];
    for (const [name, want] of cases) expect(isFullHostName(name), name).toBe(want);
  });
});

describe('mailDownNotice and mailboxState', () => {
  it('claim nothing while mail does not run', () => {
    expect(mailDownNotice(null)).toBe('');
    expect(mailDownNotice(status({}))).toBe('');
    expect(mailDownNotice(status({ installed: false, running: false }))).toMatch(/^Mail is not running on this server\./);
    expect(mailDownNotice(status({ running: false, mail_node: 'mx1' }))).toMatch(/the mail node mx1/);
    expect(mailboxState('active', null, false)).toBe('checking');
    expect(mailboxState('active', status({ running: false }), true)).toBe('not running');
    expect(mailboxState('active', status({}), true)).toBe('active');
    expect(mailboxState('failed', status({ running: false }), true)).toBe('failed');
  });
});

describe('installFailure', () => {
  const failed = (status: number, code: string, message: string) =>
    new ApiError(status, code, { error: { code, message } });
  const APT =
    'handler_error: install_roundcube: roundcube: apt-get install php8.2-imap: exit status 100 (E: Failed to fetch http://deb.debian.org/debian/pool/main/p/php8.2/php8.2-imap.deb)';

  it("keeps the server's own answer out of the words and in the details", () => {
    const cases: [Parameters<typeof installFailure>[0], ApiError, RegExp][] = [
      ['roundcube', failed(500, 'install_failed', APT), /^Webmail could not be installed.*apt-get update/],
      ['rspamd', failed(500, 'install_failed', 'rspamd: restart: exit status 1 (Job for rspamd.service failed)'), /^rspamd could not be installed or started.*rspamd\.log/],
      ['rspamd', failed(502, 'remote_mail_error', 'mail node refused: apt-get install rspamd: exit status 100'), /^rspamd could not be installed or started/],
      ['stack', failed(500, 'install_failed', 'mail: apt-get install: exit status 100 (E: Unable to locate package)'), /^The mail stack could not be installed/]
    ];
    for (const [what, err, words] of cases) {
      const told = installFailure(what, err);
      expect(told.text).toMatch(words);
      expect(told.text).not.toMatch(/exit status|handler_error|E: |Job for/);
      expect(told.detail).toBe((err.body as { error: { message: string } }).error.message);
    }
  });

  it('keeps the shared sentence of a failure that is not the install\'s', () => {
    const told = installFailure('opendkim', failed(401, 'unauthenticated', 'no session'));
    expect(told).toEqual({ text: 'Install failed: Your session has ended. Sign in again.', detail: '' });
  });
});

describe('inForceRefused', () => {
  const names = (over: Partial<MailHostnameOptions>): MailHostnameOptions => ({
    system: 'vm',
    config: '',
    override: '',
    effective: 'vm',
    source: 'system',
    recommended: '',
    installed: false,
    installed_on: '',
    panel: '',
    ...over
  });
  it('says when the name in force is one the install refuses, and what it takes instead', () => {
    const cases: [Partial<MailHostnameOptions>, string][] = [
      [{}, "vm (this machine's host name) is not a full host name, so the mail install refuses it. Set an override below, such as mail.example.com, and point its A record at this server."],
      [
        { panel: 'panel.example.com', recommended: 'panel' },
        "vm (this machine's host name) is not a full host name, so the mail install refuses it. The install offers panel.example.com (the panel's host name) instead; an override below makes it the one in force."
      ],
      [{ effective: 'mail.example.com', source: 'settings', recommended: 'settings' }, ''],
      [{ effective: '', source: '' }, '']
    ];
    for (const [over, want] of cases) expect(inForceRefused(names(over)), JSON.stringify(over)).toBe(want);
  });
});
