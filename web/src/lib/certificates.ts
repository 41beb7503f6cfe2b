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

export function statusText(cert: Pick<SSLCertificate, 'status'> | null): string {
  return STATUS_TEXT[cert?.status ?? 'none'] ?? STATUS_TEXT.none;
}

// The request button: none for a certificate being provisioned.
export function requestLabel(status: SSLStatus | undefined): string | null {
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
  agent: 'The certificate was saved, but the web server could not be reconfigured. Check the agent logs and retry.',
  fs: 'The certificate files could not be written on the server. Check the panel log.'
};
