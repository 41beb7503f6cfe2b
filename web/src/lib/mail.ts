// What the mail pages say about the mail stack: the host name its install takes, and whether
// mail runs at all.
import type { MailStatusResponse } from '$lib/api';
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
// mail does not run, nor before the page knows whether it does.
export function mailboxState(stored: string, status: MailStatusResponse | null, known: boolean): string {
  if (stored !== 'active') return stored;
  if (!known) return '';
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
