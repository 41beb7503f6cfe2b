// The outcome of a suspend or unsuspend in words. The panel records the flag for the
// account and those below it, then asks the host to enforce it; a partial outcome
// comes back as a warning listing "<user>: flag: …" and "<user>: agent: …" failures.
import type { SuspendResponse } from './api/types';

export interface SuspensionFailures {
  // The flag could not be stored for these accounts.
  notRecorded: string[];
  // The flag is stored, but the host did not carry it out for these accounts.
  notEnforced: string[];
  // The list was cut short by the panel.
  truncated: boolean;
}

const ITEM = /^([a-z][a-z0-9_]*): (flag|agent): /;

export function parseSuspensionWarning(warning: string): SuspensionFailures {
  const out: SuspensionFailures = { notRecorded: [], notEnforced: [], truncated: false };
  const body = warning.replace(/^partial enforcement: /, '');
  for (const piece of body.split('; ')) {
    const m = ITEM.exec(piece);
    // A piece that is no "<user>: <step>: " item belongs to the message before it.
    if (!m) continue;
    const list = m[2] === 'flag' ? out.notRecorded : out.notEnforced;
    if (!list.includes(m[1])) list.push(m[1]);
  }
  out.truncated = body.endsWith('…');
  return out;
}

function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

function names(list: string[], truncated: boolean): string {
  return list.join(', ') + (truncated ? ' and possibly more' : '');
}

export interface SuspensionOutcome {
  kind: 'success' | 'warning';
  text: string;
}

// What a suspension switches off, as a sentence begins: database logins only where this
// build manages databases.
export function suspendedServices(databases: boolean, sentenceStart = true): string {
  const what = databases ? 'sites, PHP and database logins' : 'sites and PHP';
  return sentenceStart ? what[0].toUpperCase() + what.slice(1) : what;
}

export function describeSuspension(res: SuspendResponse, suspend: boolean, databases = false): SuspensionOutcome {
  const verb = suspend ? 'Suspended' : 'Unsuspended';
  if (!res.warning) return { kind: 'success', text: `${verb} ${plural(res.affected, 'account')}.` };
  const f = parseSuspensionWarning(res.warning);
  const recorded = Math.max(0, res.affected - f.notRecorded.length);
  const parts = [`${verb} ${recorded} of ${plural(res.affected, 'account')} in the panel, but not everything took effect on the server.`];
  if (f.notEnforced.length > 0) {
    parts.push(
      suspend
        ? `${suspendedServices(databases)} may still work for: ${names(f.notEnforced, f.truncated)}.`
        : `${suspendedServices(databases)} may stay switched off for: ${names(f.notEnforced, f.truncated)}.`
    );
  }
  if (f.notRecorded.length > 0) parts.push(`Not ${suspend ? 'suspended' : 'unsuspended'} at all: ${names(f.notRecorded, f.truncated)}.`);
  const sites = res.sites_not_restored ?? [];
  if (sites.length > 0) parts.push(`The server could not set up ${sites.length === 1 ? 'this site' : 'these sites'} again, so ${sites.length === 1 ? 'it stays' : 'they stay'} off: ${sites.join(', ')}.`);
  const again = suspend ? 'Suspend' : 'Unsuspend';
  if (res.agent_unreachable) parts.push(`The host agent could not be reached: ${again.toLowerCase()} again once it is running; the audit log has the details.`);
  else if (f.notEnforced.length > 0) parts.push(`The host agent is running but refused part of the work; the audit log has its words. ${again} again once that is mended on the server.`);
  else parts.push(`${again} again; the audit log has the details.`);
  return { kind: 'warning', text: parts.join(' ') };
}

// suspendedBy says who suspended an account, as its overview reads beside "Suspended".
export function suspendedBy(by: string | undefined): string {
  if (by === 'malware_scan') return 'by a malware scan';
  if (by === 'staff') return 'by staff';
  return '';
}

// suspensionProgress says what the server is doing while a suspension or its lifting runs: it
// takes some seconds for every account it reaches.
export function suspensionProgress(username: string, suspend: boolean, below: boolean, databases = false): string {
  const what = suspendedServices(databases, false);
  const others = below ? ' and every account below it' : '';
  return suspend
    ? `Suspending ${username}${others}: the server switches off its ${what} and ends its running processes…`
    : `Unsuspending ${username}${others}: the server switches its ${what} back on…`;
}
