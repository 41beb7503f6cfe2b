import { describe, expect, it } from 'vitest';
import type { MailStatusResponse } from '$lib/api';
import { isFullHostName, mailboxState, mailDownNotice } from './mail';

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
    expect(mailboxState('active', null, false)).toBe('');
    expect(mailboxState('active', status({ running: false }), true)).toBe('not running');
    expect(mailboxState('active', status({}), true)).toBe('active');
    expect(mailboxState('failed', status({ running: false }), true)).toBe('failed');
  });
});
