// The file manager's logic: paths inside a home, permission modes, the editor's text in
// transit, and the transfers that do not go through the JSON client.
import { ApiError } from './api/client';

// A path inside the home as the UI keeps it: "" is the home itself, no leading slash.
export function joinPath(dir: string, name: string): string {
  return dir === '' ? name : `${dir}/${name}`;
}

export function parentPath(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

// normalisePath reads a path the panel answered ("." for the home, "/www", "www/") into the UI's form.
export function normalisePath(path: string): string {
  return path
    .split('/')
    .filter((p) => p !== '' && p !== '.')
    .join('/');
}

export interface Crumb {
  label: string;
  path: string;
}

// breadcrumbs lists the home and each directory on the way to path.
export function breadcrumbs(path: string): Crumb[] {
  const crumbs: Crumb[] = [{ label: 'Home', path: '' }];
  let at = '';
  for (const part of normalisePath(path).split('/')) {
    if (part === '') continue;
    at = joinPath(at, part);
    crumbs.push({ label: part, path: at });
  }
  return crumbs;
}

// A name for a new entry: one path element, not "." or "..".
export function validName(name: string): string | null {
  if (name.trim() === '') return 'A name is required.';
  if (name.includes('/')) return 'A name cannot contain "/".';
  if (name === '.' || name === '..') return 'That name is not allowed.';
  if (name.includes('\0')) return 'A name cannot contain a NUL character.';
  return null;
}

// parseMode reads octal permission digits ("644", "0755"); null for anything else.
export function parseMode(text: string): number | null {
  const t = text.trim();
  if (!/^0?[0-7]{3}$/.test(t)) return null;
  return parseInt(t, 8);
}

export function formatMode(mode: number): string {
  return (mode & 0o777).toString(8).padStart(3, '0');
}

// rwx form of the permission bits, as a listing shows them.
export function modeString(mode: number, isDir: boolean): string {
  const bits = 'rwxrwxrwx';
  let out = isDir ? 'd' : '-';
  for (let i = 0; i < 9; i++) out += mode & (1 << (8 - i)) ? bits[i] : '-';
  return out;
}

export function isZip(name: string): boolean {
  return name.toLowerCase().endsWith('.zip');
}

// The editor's text travels as base64 of its UTF-8 bytes.
export function encodeText(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export function decodeText(b64: string): string {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

// The largest file the editor opens whole; the panel reads no more than this.
export const EDITOR_LIMIT = 2 * 1024 * 1024;

export function filesPath(accountId: number, tail = ''): string {
  return `/api/accounts/${accountId}/files${tail}`;
}

export function downloadUrl(accountId: number, path: string): string {
  return `${filesPath(accountId, '/download')}?${new URLSearchParams({ path })}`;
}

export interface UploadResult {
  size: number;
}

// upload sends one file as the raw request body; the panel streams it to the host in
// pieces. Never overwrites: an existing name is refused with the code "exists".
export async function upload(
  accountId: number,
  dir: string,
  file: Blob & { name: string },
  fetchFn: typeof fetch = (...a) => globalThis.fetch(...a)
): Promise<UploadResult> {
  const target = `${filesPath(accountId, '/upload')}?${new URLSearchParams({ path: joinPath(dir, file.name) })}`;
  const res = await fetchFn(target, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/octet-stream' },
    body: file
  });
  const text = await res.text();
  let body: unknown;
  try {
    body = text ? JSON.parse(text) : undefined;
  } catch {
    body = undefined;
  }
  if (!res.ok) {
    const err = (body as { error?: { code?: string; message?: string } } | undefined)?.error;
    throw new ApiError(res.status, err?.code || 'error', body, err?.message);
  }
  return body as UploadResult;
}
