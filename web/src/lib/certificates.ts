// A domain's certificate in words, and the forms that ask for one: the status line, the
// label of the request button, the names of a signing request, and the panel's refusals
// as sentences.
import { envelopeMessage, type CodeText } from './errors';
import type { CSRRequest, SSLCertificate, SSLStatus } from './api/types';

// The zero time the panel answers for a certificate without validity dates.
const ZERO_TIME = '0001-01-01T00:00:00Z';

export const STATUS_TEXT: Record<SSLStatus, string> = {
  none: 'No SSL certificate configured.',
  pending: 'SSL certificate is being provisioned...',
  issued: 'SSL certificate is active.',
  failed: 'SSL provisioning failed.',
  expired: 'SSL certificate has expired.'
};

// A certificate expiring within this many days is said to be expiring.
export const EXPIRING_DAYS = 30;
const DAY_MS = 24 * 60 * 60 * 1000;

type CertView = Pick<SSLCertificate, 'status'> & Partial<Pick<SSLCertificate, 'self_signed' | 'auto_renew' | 'not_after'>>;

export function statusText(cert: CertView | null): string {
  if (cert?.status === 'issued' && cert.self_signed)
    return 'A self-signed certificate is installed: browsers warn every visitor that the site is not secure.';
  return STATUS_TEXT[cert?.status ?? 'none'] ?? STATUS_TEXT.none;
}

// daysLeft is the whole days until the certificate expires, or null without a date.
export function daysLeft(cert: CertView | null, now = Date.now()): number | null {
  if (!cert || !hasDate(cert.not_after)) return null;
  return Math.floor((Date.parse(cert.not_after) - now) / DAY_MS);
}

// expiryText says how long the certificate has left, and what happens then; empty while
// that is far off or the certificate has no date.
export function expiryText(cert: CertView | null, now = Date.now()): string {
  const days = daysLeft(cert, now);
  if (days === null || cert?.status !== 'issued' || days > EXPIRING_DAYS) return '';
  const when = days <= 0 ? 'today' : days === 1 ? 'in 1 day' : `in ${days} days`;
  if (cert.auto_renew && !cert.self_signed) return `Expires ${when}; it is renewed automatically before then.`;
  return `Expires ${when}. Install a new certificate, or request one from the certificate authority, before then.`;
}

// renewable: the certificate came from the certificate authority and a renewal replaces it
// with the same kind; a self-signed or uploaded one is replaced by a new request instead.
function renewable(cert: CertView | null): boolean {
  return !!cert && !cert.self_signed && cert.auto_renew !== false;
}

// The request button: none for a certificate being provisioned.
export function requestLabel(status: SSLStatus | undefined, cert: CertView | null = null): string | null {
  if ((status === 'issued' || status === 'expired') && cert && !renewable(cert)) return 'Request SSL Certificate';
  switch (status ?? 'none') {
    case 'pending':
      return null;
    case 'failed':
      return 'Retry SSL Certificate';
    case 'issued':
    case 'expired':
      return 'Renew SSL Certificate';
    default:
      return 'Request SSL Certificate';
  }
}

// hasDate is false for the zero time the panel sends when a date is unknown.
export function hasDate(t: string | undefined): t is string {
  return !!t && t !== ZERO_TIME;
}

// splitNames reads further names typed one per line or separated by commas or spaces.
export function splitNames(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((n) => n.trim())
    .filter((n) => n !== '');
}

export interface CSRForm {
  keyType: 'rsa2048' | 'rsa4096' | 'ecdsa-p256';
  sans: string;
  org: string;
  ou: string;
  country: string;
  state: string;
  city: string;
  email: string;
}

export function emptyCSRForm(): CSRForm {
  return { keyType: 'rsa2048', sans: '', org: '', ou: '', country: '', state: '', city: '', email: '' };
}

export function csrBody(form: CSRForm): CSRRequest {
  return {
    key_type: form.keyType,
    sans: splitNames(form.sans),
    org: form.org,
    ou: form.ou,
    country: form.country,
    state: form.state,
    city: form.city,
    email: form.email.trim()
  };
}

// csrErrors checks what the panel would refuse in words a person can act on.
export function csrErrors(form: CSRForm): Record<string, string> {
  const errors: Record<string, string> = {};
  const country = form.country.trim();
  if (country !== '' && !/^[A-Za-z]{2}$/.test(country)) errors.country = 'Use the two-letter country code (e.g. NL).';
  const email = form.email.trim();
  if (email !== '' && !/^[^\s@]+@[^\s@]+$/.test(email)) errors.email = 'Enter an e-mail address or leave it empty.';
  return errors;
}

// The panel's own messages say what is wrong with an upload or a request; they are shown
// as they are.
const ownMessage = (err: Parameters<Exclude<CodeText, string>>[0]) => envelopeMessage(err) || 'The certificate was refused.';

export const SSL_CODES: Record<string, CodeText> = {
  invalid_cert: ownMessage,
  csr_gen: ownMessage,
  already_pending: 'A certificate is already being provisioned for this domain.',
  not_active: 'The domain is not active yet, so no certificate can be requested.',
  no_csr: 'No signing request has been made for this domain yet.',
  backup_key_unavailable: "The panel's backup key is not loaded, so it cannot keep a new private key. Check the panel log.",
  agent: 'The certificate was saved, but the web server could not be reconfigured with it. Install it again; if that fails too, an administrator checks the server.',
  fs: 'The certificate files could not be written on the server. Check the panel log.'
};
