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
  transfer_key_missing: "Package transfer is switched off on this server: package_transfer_key is not set in the panel's config.yaml.",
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
