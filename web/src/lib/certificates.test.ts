import { describe, expect, it } from 'vitest';
import { ApiError } from './api/client';
import { csrBody, csrErrors, emptyCSRForm, expiryText, hasDate, requestLabel, SSL_CODES, splitNames, statusText } from './certificates';
import { describeError } from './errors';

describe('certificate status', () => {
  it('words each status and offers the matching request', () => {
    const cases: [Parameters<typeof requestLabel>[0], string, string | null][] = [
      [undefined, 'No SSL certificate configured.', 'Request SSL Certificate'],
      ['none', 'No SSL certificate configured.', 'Request SSL Certificate'],
      ['pending', 'SSL certificate is being provisioned...', null],
      ['failed', 'SSL provisioning failed.', 'Retry SSL Certificate'],
      ['issued', 'SSL certificate is active.', 'Renew SSL Certificate'],
      ['expired', 'SSL certificate has expired.', 'Renew SSL Certificate']
    ];
    for (const [status, text, label] of cases) {
      expect(statusText(status ? { status } : null)).toBe(text);
      expect(requestLabel(status)).toBe(label);
    }
  });

  it('tells a self-signed, an uploaded and a soon-expiring certificate apart from one the CA renews', () => {
    const now = Date.parse('2026-06-01T00:00:00Z');
    const cert = (over: Record<string, unknown>) => ({ status: 'issued' as const, auto_renew: true, not_after: '2026-09-01T00:00:00Z', ...over });
    const cases: [ReturnType<typeof cert>, string, string, string | null][] = [
      [cert({}), 'SSL certificate is active.', '', 'Renew SSL Certificate'],
      [cert({ not_after: '2026-06-11T12:00:00Z' }), 'SSL certificate is active.', 'Expires in 10 days; it is renewed automatically before then.', 'Renew SSL Certificate'],
      [
        cert({ self_signed: true, auto_renew: false, not_after: '2026-06-02T00:00:00Z' }),
        'A self-signed certificate is installed: browsers warn every visitor that the site is not secure.',
        'Expires in 1 day. Install a new certificate, or request one from the certificate authority, before then.',
        'Request SSL Certificate'
      ],
      [cert({ auto_renew: false, not_after: '2026-06-20T00:00:00Z' }), 'SSL certificate is active.', 'Expires in 19 days. Install a new certificate, or request one from the certificate authority, before then.', 'Request SSL Certificate']
    ];
    for (const [c, status, expiry, label] of cases) {
      expect(statusText(c)).toBe(status);
      expect(expiryText(c, now)).toBe(expiry);
      expect(requestLabel(c.status, c)).toBe(label);
    }
  });

  it('treats the zero time as no date', () => {
    expect(hasDate('0001-01-01T00:00:00Z')).toBe(false);
    expect(hasDate(undefined)).toBe(false);
    expect(hasDate('2027-03-01T00:00:00Z')).toBe(true);
  });
});

describe('signing request form', () => {
  it('sends further names split on lines, commas and blanks', () => {
    expect(splitNames(' www.a.test,\n\napi.a.test  cdn.a.test ,')).toEqual(['www.a.test', 'api.a.test', 'cdn.a.test']);
    const body = csrBody({ ...emptyCSRForm(), keyType: 'ecdsa-p256', sans: 'www.a.test', org: ' Shop ', email: ' ops@a.test ' });
    expect(body).toEqual({ key_type: 'ecdsa-p256', sans: ['www.a.test'], org: ' Shop ', ou: '', country: '', state: '', city: '', email: 'ops@a.test' });
  });

  it('asks for a two-letter country and a real e-mail before sending', () => {
    expect(csrErrors(emptyCSRForm())).toEqual({});
    expect(csrErrors({ ...emptyCSRForm(), country: 'NLD', email: 'not-an-address' })).toEqual({
      country: 'Use the two-letter country code (e.g. NL).',
      email: 'Enter an e-mail address or leave it empty.'
    });
  });
});

describe('certificate refusals', () => {
  it("shows the panel's reason for a refused upload and words the rest", () => {
    const invalid = new ApiError(400, 'invalid_cert', { error: { code: 'invalid_cert', message: 'certificate already expired (NotAfter=2020-01-01T00:00:00Z)' } });
    expect(describeError(invalid, SSL_CODES)).toBe('certificate already expired (NotAfter=2020-01-01T00:00:00Z)');
    const pending = new ApiError(409, 'already_pending', { error: { code: 'already_pending', message: 'x' } });
    expect(describeError(pending, SSL_CODES)).toBe('A certificate is already being provisioned for this domain.');
  });
});
