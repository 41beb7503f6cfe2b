// What the mail pages say about the mail stack: the host name its install takes, and whether
// mail runs at all.
import type { MailHostnameOptions, MailStatusResponse } from '$lib/api';
import { ApiError } from './api/client';
import { describeError, envelopeMessage } from './errors';

// The panel's own check of a mail host name (a trailing dot or a single label is refused).
const FULL_HOST_NAME = /^(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,}$/;

export const HOST_NAME_RULE =
  'A full host name such as mail.example.com: labels of letters, digits and inner hyphens joined by dots, the last of two letters or more, without a final dot.';

export function isFullHostName(name: string): boolean {
  return name.length <= 253 && FULL_HOST_NAME.test(name);
}

export const MAIL_NOT_RUNNING = 'Mail is not running on this server.';

// mailDownNotice is what a person reads while mailboxes take and send no mail; '' while mail
// runs or its state is not known.
export function mailDownNotice(status: MailStatusResponse | null): string {
  if (!status || status.running) return '';
  if (status.mail_node) {
    return `Mail is not running: the mail node ${status.mail_node}, which holds the mailboxes, has failed. Mailboxes take and send no mail until it answers again.`;
  }
  return `${MAIL_NOT_RUNNING} Mailboxes take and send no mail until it runs.`;
}

// mailboxState is the state a mailbox's badge shows: a stored "active" is not claimed while
// mail does not run; before the page knows whether it does, it says it is checking.
export function mailboxState(stored: string, status: MailStatusResponse | null, known: boolean): string {
  if (stored !== 'active') return stored;
  if (!known) return 'checking';
  return status && !status.running ? 'not running' : stored;
}

// What the mail page installs: the stack itself and its optional components.
export type MailInstall = 'stack' | 'roundcube' | 'opendkim' | 'rspamd';

const PACKAGE_SOURCES = 'check that the server reaches its package sources (as root: apt-get update), then try again';

const INSTALL_FAILED: Record<MailInstall, string> = {
  stack: `The mail stack could not be installed: the server installs Postfix, Dovecot and OpenDKIM from its package sources and starts them. To fix it, ${PACKAGE_SOURCES}.`,
  roundcube: `Webmail could not be installed: the server installs Roundcube and the PHP modules it needs from its package sources. To fix it, ${PACKAGE_SOURCES}.`,
  opendkim: `OpenDKIM could not be installed or started. To fix it, ${PACKAGE_SOURCES}.`,
  rspamd: `rspamd could not be installed or started. To fix it, ${PACKAGE_SOURCES}; where rspamd is installed but does not start, its log (/var/log/rspamd/rspamd.log) says why.`
};

// installFailure words a failed install for the administrator who asked for it: what failed and
// what to do, with the server's own answer (apt-get's or systemd's words) apart, for the details.
// A failure the panel words everywhere (a session that ended, a busy server) keeps its sentence.
export function installFailure(what: MailInstall, err: unknown): { text: string; detail: string } {
  if (err instanceof ApiError && (err.code === 'install_failed' || err.code === 'remote_mail_error')) {
    return { text: INSTALL_FAILED[what], detail: envelopeMessage(err) };
  }
  return { text: `Install failed: ${describeError(err)}`, detail: '' };
}

// Where a mail host name comes from, in words.
export const HOST_NAME_SOURCES: Record<string, string> = {
  settings: 'the stored mail host name',
  config: 'mail_hostname in config.yaml',
  panel: "the panel's host name",
  system: "this machine's host name"
};

// recommendedName is the name the install takes by default, '' when the panel knows none.
export function recommendedName(h: MailHostnameOptions): string {
  if (h.recommended === '') return '';
  if (h.recommended === h.source) return h.effective;
  return ({ config: h.config, panel: h.panel, system: h.system } as Record<string, string>)[h.recommended] ?? '';
}

// inForceRefused says why the name in force cannot be installed with, and what the install
// takes instead; '' while it can be (or none is in force).
export function inForceRefused(h: MailHostnameOptions): string {
  if (h.effective === '' || isFullHostName(h.effective)) return '';
  const from = HOST_NAME_SOURCES[h.source] ?? h.source;
  const offered = recommendedName(h);
  const instead = isFullHostName(offered)
    ? ` The install offers ${offered} (${HOST_NAME_SOURCES[h.recommended] ?? h.recommended}) instead; an override below makes it the one in force.`
    : ' Set an override below, such as mail.example.com, and point its A record at this server.';
  return `${h.effective} (${from}) is not a full host name, so the mail install refuses it.${instead}`;
}
