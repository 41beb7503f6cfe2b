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

// The file manager's link to a folder, such as a site's document root given as the panel
// stores it (/home/u<uid>/public_html); a folder outside the home opens the home.
export function filesHref(accountId: number, absoluteDir = ''): string {
  const m = /^\/home\/u\d+(?:\/(.*))?$/.exec(absoluteDir);
  const dir = m ? normalisePath(m[1] ?? '') : '';
  return dir ? `/files/${accountId}?${new URLSearchParams({ path: dir })}` : `/files/${accountId}`;
}

// --- What a change would replace ---------------------------------------------------------
// The panel's rename, copy, zip and extract replace what stands at their target; the page
// knows the folder's names and asks first.

export interface PastePlan {
  // The items to move or copy.
  sources: string[];
  // Names in the folder that the paste would replace.
  replaces: string[];
  // Items already in this folder: a copy onto itself would empty the file, a move does nothing.
  alreadyHere: string[];
  // Folders pasted into themselves or a folder below them.
  intoItself: string[];
}

export function planPaste(paths: readonly string[], dir: string, names: ReadonlySet<string>): PastePlan {
  const plan: PastePlan = { sources: [], replaces: [], alreadyHere: [], intoItself: [] };
  for (const p of paths) {
    const name = baseName(p);
    if (parentPath(p) === dir) plan.alreadyHere.push(name);
    else if (dir === p || dir.startsWith(`${p}/`)) plan.intoItself.push(name);
    else {
      plan.sources.push(p);
      if (names.has(name)) plan.replaces.push(name);
    }
  }
  return plan;
}

// The name a rename replaces, or null when the new name is free (or the old one).
export function renameReplaces(oldPath: string, newName: string, names: ReadonlySet<string>): string | null {
  return newName !== baseName(oldPath) && names.has(newName) ? newName : null;
}

function quoted(list: readonly string[], max = 5): string {
  const shown = list.slice(0, max).map((n) => `"${n}"`);
  const more = list.length - shown.length;
  return more > 0 ? `${shown.join(', ')} and ${more} more` : shown.join(', ');
}

// The question before a change that replaces names: what goes, in words.
export function replaceQuestion(names: readonly string[]): string {
  if (names.length === 1) return `${quoted(names)} is already in this folder. It will be replaced, and what it holds now is lost.`;
  return `${names.length} items are already in this folder: ${quoted(names)}. They will be replaced, and what they hold now is lost.`;
}

// extractReplaces names what extracting an archive replaces in its folder: the archive's
// first names (its entries' top folders and files) that the folder holds already. An
// archive listed only in part (more names than the panel answers) may replace more.
export function extractReplaces(archiveNames: readonly string[], folder: ReadonlySet<string>): string[] {
  return archiveNames.filter((n) => folder.has(n));
}

// Why a paste leaves items out, or '' when it leaves none out.
export function pasteSkipped(plan: PastePlan): string {
  const parts: string[] = [];
  if (plan.alreadyHere.length > 0) parts.push(`${quoted(plan.alreadyHere)} ${plan.alreadyHere.length === 1 ? 'is' : 'are'} already in this folder`);
  if (plan.intoItself.length > 0) parts.push(`a folder cannot go into itself (${quoted(plan.intoItself)})`);
  return parts.length > 0 ? `Left out: ${parts.join('; ')}.` : '';
}

// --- Uploads -------------------------------------------------------------------------------

export interface UploadResult {
  size: number;
}

export interface UploadOptions {
  // Bytes sent so far of the file's total.
  onProgress?: (sent: number, total: number) => void;
  // Tests pass a fake; fetch cannot report upload progress.
  xhr?: () => XMLHttpRequest;
}

function uploadError(status: number, text: string): ApiError {
  let body: unknown;
  try {
    body = text ? JSON.parse(text) : undefined;
  } catch {
    body = undefined;
  }
  const err = (body as { error?: { code?: string; message?: string } } | undefined)?.error;
  return new ApiError(status, err?.code || 'error', body, err?.message);
}

// upload sends one file as the raw request body; the panel streams it to the host in
// pieces. Never overwrites: an existing name is refused with the code "exists".
export function upload(accountId: number, dir: string, file: Blob & { name: string }, opts: UploadOptions = {}): Promise<UploadResult> {
  const target = `${filesPath(accountId, '/upload')}?${new URLSearchParams({ path: joinPath(dir, file.name) })}`;
  return new Promise((resolve, reject) => {
    const xhr = opts.xhr ? opts.xhr() : new XMLHttpRequest();
    xhr.open('POST', target, true);
    xhr.withCredentials = true;
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e: ProgressEvent) => opts.onProgress?.(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      if (xhr.status < 200 || xhr.status > 299) return reject(uploadError(xhr.status, xhr.responseText));
      opts.onProgress?.(file.size, file.size);
      try {
        resolve(JSON.parse(xhr.responseText) as UploadResult);
      } catch {
        resolve({ size: file.size });
      }
    };
    // As fetch does: a network failure is a TypeError, which pages word as such.
    xhr.onerror = () => reject(new TypeError('network error'));
    xhr.send(file);
  });
}

// The share of a transfer done, as a whole percentage.
export function percent(sent: number, total: number): number {
  if (total <= 0) return sent > 0 ? 100 : 0;
  return Math.min(100, Math.floor((sent / total) * 100));
}
