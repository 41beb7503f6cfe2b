import { describe, expect, it } from 'vitest';
import { ApiError } from './api/client';
import {
  breadcrumbs,
  decodeText,
  downloadUrl,
  encodeText,
  joinPath,
  modeString,
  normalisePath,
  parentPath,
  parseMode,
  upload,
  validName
} from './files';

describe('paths inside a home', () => {
  it('joins, climbs and normalises the way the listing needs', () => {
    expect(joinPath('', 'www')).toBe('www');
    expect(joinPath('www', 'index.php')).toBe('www/index.php');
    expect(parentPath('www/a/b')).toBe('www/a');
    expect(parentPath('www')).toBe('');
    for (const [given, want] of [['.', ''], ['/', ''], ['/www/', 'www'], ['www//a', 'www/a']]) {
      expect(normalisePath(given)).toBe(want);
    }
  });

  it('lists the home and each directory on the way', () => {
    expect(breadcrumbs('')).toEqual([{ label: 'Home', path: '' }]);
    expect(breadcrumbs('www/blog')).toEqual([
      { label: 'Home', path: '' },
      { label: 'www', path: 'www' },
      { label: 'blog', path: 'www/blog' }
    ]);
  });

  it('refuses names that are not one path element', () => {
    for (const bad of ['', '  ', 'a/b', '.', '..']) expect(validName(bad)).not.toBeNull();
    for (const good of ['index.php', '..hidden', '.htaccess']) expect(validName(good)).toBeNull();
  });
});

describe('permission modes', () => {
  it('reads three octal digits, with or without a leading zero', () => {
    const cases: [string, number | null][] = [
      ['644', 0o644], ['0755', 0o755], [' 600 ', 0o600], ['4755', null], ['888', null], ['rw', null], ['', null], ['64', null]
    ];
    for (const [text, want] of cases) expect(parseMode(text)).toBe(want);
  });

  it('shows rwx bits', () => {
    expect(modeString(0o755, true)).toBe('drwxr-xr-x');
    expect(modeString(0o640, false)).toBe('-rw-r-----');
  });
});

describe('editor text in transit', () => {
  it('round-trips UTF-8, including characters outside the basic plane', () => {
    const text = 'héllo — 日本 🚀\n';
    expect(decodeText(encodeText(text))).toBe(text);
    expect(encodeText('é')).toBe('w6k=');
  });

  it('encodes large texts without overflowing the call stack', () => {
    const big = 'x'.repeat(300_000);
    expect(decodeText(encodeText(big))).toBe(big);
  });
});

describe('transfers', () => {
  it('builds the download link with the path escaped', () => {
    expect(downloadUrl(7, 'www/a b&c.txt')).toBe('/api/accounts/7/files/download?path=www%2Fa+b%26c.txt');
  });

  it('uploads the raw file into the directory and reports the panel code on refusal', async () => {
    const calls: [string, RequestInit][] = [];
    const file = Object.assign(new Blob(['data']), { name: 'a.txt' });
    const ok = (async (url: string, init: RequestInit) => {
      calls.push([url, init]);
      return new Response('{"size":4}', { status: 200, headers: { 'Content-Type': 'application/json' } });
    }) as unknown as typeof fetch;
    await expect(upload(3, 'www', file, ok)).resolves.toEqual({ size: 4 });
    expect(calls[0][0]).toBe('/api/accounts/3/files/upload?path=www%2Fa.txt');
    expect(calls[0][1].body).toBe(file);
    expect(calls[0][0]).not.toContain('overwrite');

    const exists = (async () =>
      new Response('{"error":{"code":"exists","message":"file exists"}}', { status: 409 })) as unknown as typeof fetch;
    const err = await upload(3, '', file, exists).catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.code).toBe('exists');
    expect(err.status).toBe(409);
  });
});
