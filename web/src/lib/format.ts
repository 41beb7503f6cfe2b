// Display helpers shared by every page.

const KiB = 1024;
const MiB = KiB * 1024;
const GiB = MiB * 1024;

export function formatBytes(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return '—';
  const abs = Math.abs(n);
  if (abs < KiB) return `${Math.round(n)} B`;
  if (abs < MiB) return `${(n / KiB).toFixed(1)} KiB`;
  if (abs < GiB) return `${(n / MiB).toFixed(1)} MiB`;
  return `${(n / GiB).toFixed(2)} GiB`;
}

// The zero time marks "never" in the panel's records.
export function isZeroTime(t: string | null | undefined): boolean {
  return !t || t.startsWith('0001-01-01');
}

export function formatTime(t: string | null | undefined): string {
  if (isZeroTime(t)) return '—';
  const d = new Date(t as string);
  return Number.isNaN(d.getTime()) ? String(t) : d.toLocaleString();
}

export function formatDate(t: string | null | undefined): string {
  if (isZeroTime(t)) return '—';
  const d = new Date(t as string);
  return Number.isNaN(d.getTime()) ? String(t) : d.toLocaleDateString();
}

export function formatCount(n: number | null | undefined): string {
  if (n === null || n === undefined) return '—';
  return n.toLocaleString();
}

// The one way "no limit" is written.
export const UNLIMITED = '∞';

// A limit where 0 (or less) means "no limit", in the unit fmt gives.
export function formatLimit(n: number | null | undefined, fmt: (n: number) => string = (v) => v.toLocaleString()): string {
  if (!n || n <= 0) return UNLIMITED;
  return fmt(n);
}

// Package caps where 0 means "no limit".
export function formatCap(n: number | null | undefined): string {
  return formatLimit(n);
}

export const MIB = MiB;
export const GIB = GiB;

const PASSWORD_ALPHABET =
  'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!@#%^*-_=+';

export function generatePassword(length = 20): string {
  const out: string[] = [];
  const limit = 256 - (256 % PASSWORD_ALPHABET.length);
  while (out.length < length) {
    const bytes = new Uint8Array(length * 2);
    crypto.getRandomValues(bytes);
    for (const b of bytes) {
      // Rejection sampling keeps every character equally likely.
      if (b < limit && out.length < length) out.push(PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.length]);
    }
  }
  return out.join('');
}
