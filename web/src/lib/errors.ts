// What a person is told when a call fails: the panel's error codes as sentences.
// Unknown codes show the panel's message with the code, so a new code is still
// understandable; an internal failure never shows its raw text (it may hold SQL
// or an agent's reply), only where to look.
import { ApiError, NO_ROUTE } from './api/client';

// How long the sign-in limiter remembers attempts from one address.
export const LOGIN_LIMIT_WINDOW_SECONDS = 60;
// How long the second-factor code budget of one account lasts once spent.
export const CODE_LIMIT_WINDOW_MINUTES = 5;

export const CODE_SENTENCES: Record<string, string> = {
  rate_limited: `Too many attempts. Wait ${LOGIN_LIMIT_WINDOW_SECONDS} seconds and try again.`,
  unauthenticated: 'Your session has ended. Sign in again.',
  forbidden: "You don't have access to this.",
  not_found: 'It no longer exists, or you have no access to it.',
  invalid_json: 'The panel could not read the request.',
  too_large: 'The request is too large.',
  username_exists: 'Username already taken.',
  bad_username: 'Username is invalid.',
  package_exists: 'A package with this name already exists. Choose another name.',
  in_use: 'Package is in use by one or more accounts.',
  limit_exceeded: "This would go over the limits of the account's package or pool.",
  allocation_exceeded: "This would go over the reseller's allocation pool.",
  account_not_active: 'The account is not active, so its suspension cannot change now.',
  self_suspend: 'You cannot suspend your own account.',
  unavailable: 'The server is busy or a service it needs is not running. Try again shortly.',
  too_many_transfers: 'Too many transfers at once for this account; wait for one to finish.',
  transfer_key_missing: "Package transfer is switched off on this server: package_transfer_key is not set in the panel's config.yaml.",
  php_version_not_installed:
    'This PHP version is not installed on this server. Choose one of the versions offered, or ask an administrator to install it.',
  not_failed: 'Only a domain whose setup failed can be set up again.',
  cname_at_apex:
    "A CNAME cannot sit at the zone's apex, beside its SOA and NS records. Use an A or AAAA record for the domain itself, or put the CNAME on a name below it, such as www.",
  cname_conflict: 'A CNAME must be the only record of its name. Remove the other records of this name first, or choose another name.',
  not_ssh_key: 'This is not a public SSH key. Paste the one line of your .pub file; it begins with ssh-ed25519, ssh-rsa or ecdsa-sha2-nistp256.',
  ssh_private_key:
    'This is a private key, which must never leave your computer. Paste the public key instead: the one line of the .pub file beside it.',
  ssh_key_options: "Paste the key without the options in front of it (such as no-pty): the line begins with the key's type, such as ssh-ed25519.",
  ssh_key_too_short: 'This RSA key is shorter than 2048 bits. Make a new key (ssh-keygen -t ed25519) and add its public key.',
  [NO_ROUTE]: 'This panel build does not offer that yet.',
  bad_response: 'The panel sent an answer the page could not read.'
};

const INTERNAL =
  'The panel hit an internal error. Try again; if it keeps happening, the panel log has the details.';

// The message of the panel's error envelope, '' when there is none.
export function envelopeMessage(err: ApiError): string {
  const body = err.body as Record<string, unknown> | undefined;
  if (!body || typeof body !== 'object') return '';
  const e = body.error;
  if (e && typeof e === 'object') {
    const m = (e as Record<string, unknown>).message;
    if (typeof m === 'string') return m;
  }
  if (typeof e === 'string') return e;
  return typeof body.message === 'string' ? body.message : '';
}

// A page's wording of one code: a sentence, or one built from the failed call (for a
// code whose message names what was wrong, such as a path the panel refused).
export type CodeText = string | ((err: ApiError) => string);

// describeError answers the text for a failed call. `codes` lets a page word its own
// codes (or override a shared one) for its context.
export function describeError(err: unknown, codes: Record<string, CodeText> = {}): string {
  if (err instanceof ApiError) {
    const own = codes[err.code];
    if (typeof own === 'function') return own(err);
    const known = own ?? CODE_SENTENCES[err.code];
    if (known) return known;
    if (err.code === 'internal' || err.status >= 500) return `${INTERNAL} (${err.code})`;
    const msg = envelopeMessage(err).trim();
    return msg ? `${msg} (${err.code})` : `The request failed (${err.status} ${err.code}).`;
  }
  if (err instanceof TypeError) return 'The panel could not be reached. Check your connection.';
  if (err instanceof Error && err.name === 'AbortError') return 'The request was cancelled.';
  return 'Something went wrong in the page. Reload it and try again.';
}

// What a failed job's sentence may name: the PHP version it was to set up, the domain.
export interface JobContext {
  version?: string;
  domain?: string;
}

const AGENT_FAILED =
  'The server could not carry out the change. Try again; if it fails again, an administrator can read why in its details.';

// The sentences of the codes a job fails with (the job's error_code): what failed and what
// to do next, never the failure's own text, which is written for whoever runs the host.
export const JOB_FAILURE_SENTENCES: Record<string, string | ((ctx: JobContext) => string)> = {
  agent_failed: AGENT_FAILED,
  job_failed: 'The panel could not carry out the change. Try again; if it fails again, an administrator can read why in its details.',
  unknown_method: "This server's agent cannot do this yet. An administrator updates the agent.",
  agent_stopped: 'The host agent stopped during the job, before it could finish. Try again once the server is back; the change may be half made until then.',
  agent_timeout: 'The host agent did not answer in time, so the job was stopped. Try again; if it fails again, an administrator can read why in its details.',
  uid_taken: "The account's user id is held by another user on the server. An administrator frees it, then tries again.",
  php_not_installed: ({ version }) =>
    version
      ? `PHP ${version} is not installed on this server. An administrator installs it (as root: apt-get install php${version}-fpm, from a package source that carries PHP ${version}); until then, choose an installed version.`
      : 'The PHP version asked for is not installed on this server. An administrator installs it (as root: apt-get install phpX.Y-fpm for version X.Y); until then, choose an installed version.',
  dns_record_conflict:
    "The DNS server refused the record: it cannot stand beside the other records of its name (a CNAME stands alone, and never at the zone's apex). Remove the conflicting records, or choose another name.",
  dns_bad_content: "The DNS server could not read the record's value. Check its format (for example 10 mail.example.com for MX) and save it again.",
  dns_refused: 'The DNS server refused the record. Check its name and value; if it looks right, an administrator can read why in its details.',
  acme_unreachable:
    'The certificate authority could not be reached from this server. Try again later; if it keeps failing, an administrator checks that the server can reach the internet.',
  acme_challenge_failed: ({ domain }) => {
    const d = domain ?? 'the domain';
    return `The certificate authority could not verify ${d}. Check that ${d} points at this server and that the site answers over plain HTTP, then try again.`;
  },
  acme_rate_limited: 'The certificate authority is limiting requests for this domain. Wait an hour or so and try again.',
  acme_name_refused: ({ domain }) =>
    `The certificate authority will not issue a certificate for ${domain ?? 'this name'}. Check the name: names such as .test or .local cannot get one.`,
  acme_no_email: "No contact e-mail is known for the certificate authority. Set an e-mail on the account, or an administrator sets acme_email in the panel's config.yaml.",
  acme_not_configured: "Certificates cannot be requested on this server yet: an administrator sets acme_email in the panel's config.yaml."
};

// describeJobFailure words a failed job by its code; one without a code of its own reads as
// the server's failure.
export function describeJobFailure(code: string | undefined, ctx: JobContext = {}): string {
  const text = code ? JOB_FAILURE_SENTENCES[code] : undefined;
  if (typeof text === 'function') return text(ctx);
  return text ?? AGENT_FAILED;
}
