// Rules of the DNS pages: how a host typed into the record form becomes the owner
// name the panel stores, and the checks made before anything is sent.

export const RECORD_TYPES = ['A', 'AAAA', 'CNAME', 'MX', 'TXT', 'SRV', 'CAA', 'NS'] as const;
export type RecordType = (typeof RECORD_TYPES)[number];

export const MIN_TTL = 60;
export const DEFAULT_TTL = 3600;

// The panel stores owner names as given, fully qualified and without the final dot, so
// the page qualifies what was typed: "@" or nothing is the apex, a final dot is dropped,
// and the zone is appended unless the name already is the zone or lies in it.
export function qualifyRecordName(host: string, zone: string): string {
  const z = zone.trim().toLowerCase().replace(/\.$/, '');
  let h = host.trim().toLowerCase();
  if (h === '' || h === '@') return z;
  h = h.replace(/\.$/, '');
  if (h === '' || h === z || h.endsWith(`.${z}`)) return h || z;
  return `${h}.${z}`;
}

// The reverse, for showing a stored name: "@" for the apex, the label otherwise.
export function relativeRecordName(name: string, zone: string): string {
  const z = zone.replace(/\.$/, '');
  if (name === z) return '@';
  return name.endsWith(`.${z}`) ? name.slice(0, -(z.length + 1)) : name;
}

// A TTL field's message, or '' when the value may be sent.
export function ttlError(text: string): string {
  const t = text.trim();
  if (!/^\d+$/.test(t) || Number(t) < MIN_TTL) return `TTL must be at least ${MIN_TTL} seconds.`;
  if (Number(t) > 2 ** 31 - 1) return 'TTL is too large.';
  return '';
}

export const NAMESERVERS_NEEDED = 'Enter at least two nameserver hostnames (e.g. ns1 and ns2).';

// The name servers of the settings form, trimmed, blanks dropped, each once.
export function cleanNameservers(entries: readonly string[]): string[] {
  const out: string[] = [];
  for (const e of entries) {
    const n = e.trim().toLowerCase();
    if (n && !out.includes(n)) out.push(n);
  }
  return out;
}

type Stored = { name: string; type: string; content: string };

// resetRemoves lists, as "name TYPE value", the stored records a reset of the zone deletes
// for good: all but the address of the zone's own name, which the DNS server's zone is made
// with again (pointing at this server), beside its name servers.
export function resetRemoves(records: readonly Stored[], zone: string): string[] {
  return lostRecords(records, zone).map((r) => `${r.name} ${r.type} ${r.content}`);
}

// resetStops says what stops working once those records are gone, '' when none goes.
export function resetStops(records: readonly Stored[], zone: string): string {
  const lost = lostRecords(records, zone);
  if (lost.length === 0) return '';
  const what = [
    lost.some((r) => r.name.startsWith('www.')) && 'the www address of the site',
    lost.some((r) => r.type === 'MX') && 'mail to the domain (MX)',
    lost.some((r) => r.type === 'TXT' && /^"?v=spf1/i.test(r.content)) && "the check of the domain's mail senders (SPF)"
  ].filter((w): w is string => !!w);
  const them = lost.length === 1 ? 'it' : 'them';
  if (what.length === 0) return `Whatever relies on ${them} stops working until you add ${them} again.`;
  const list = what.length === 1 ? what[0] : `${what.slice(0, -1).join(', ')} and ${what[what.length - 1]}`;
  return `Until you add ${them} again, ${list} ${what.length === 1 ? 'stops' : 'stop'} working.`;
}

function lostRecords(records: readonly Stored[], zone: string): Stored[] {
  const z = zone.replace(/\.$/, '');
  return records.filter((r) => !(r.name === z && r.type === 'A'));
}
