import { describe, expect, it } from 'vitest';
import { ApiError } from './api/client';
import {
  breadcrumbs,
  decodeText,
  downloadUrl,
  encodeText,
  filesHref,
  joinPath,
  modeString,
  normalisePath,
  parentPath,
  parseMode,
  pasteSkipped,
  percent,
  planPaste,
  renameReplaces,
  replaceQuestion,
  extractReplaces,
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

  // A stand-in for XMLHttpRequest that answers with the given status and text.
  function fakeXHR(status: number, text: string, sent: { url?: string; body?: unknown; headers: Record<string, string> }) {
    return () => {
      const x = {
        upload: {} as { onprogress?: (e: ProgressEvent) => void },
        onload: () => {},
        status,
        responseText: text,
        withCredentials: false,
        open(_m: string, url: string) {
          sent.url = url;
        },
        setRequestHeader(k: string, v: string) {
          sent.headers[k] = v;
        },
        send(body: unknown) {
          sent.body = body;
          x.upload.onprogress?.({ loaded: 2, total: 4, lengthComputable: true } as ProgressEvent);
          x.onload();
        }
      };
      return x as unknown as XMLHttpRequest;
    };
  }

  it('uploads the raw file into the directory, tells its progress and reports the panel code on refusal', async () => {
    const sent: { url?: string; body?: unknown; headers: Record<string, string> } = { headers: {} };
    const file = Object.assign(new Blob(['data']), { name: 'a.txt' });
    const progress: [number, number][] = [];
    const ok = upload(3, 'www', file, { xhr: fakeXHR(200, '{"size":4}', sent), onProgress: (s, t) => progress.push([s, t]) });
    await expect(ok).resolves.toEqual({ size: 4 });
    expect(sent.url).toBe('/api/accounts/3/files/upload?path=www%2Fa.txt');
    expect(sent.body).toBe(file);
    expect(sent.url).not.toContain('overwrite');
    expect(progress).toEqual([[2, 4], [4, 4]]);

    const err = await upload(3, '', file, { xhr: fakeXHR(409, '{"error":{"code":"exists","message":"file exists"}}', { headers: {} }) }).catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.code).toBe('exists');
    expect(err.status).toBe(409);
  });

  it('words the share done as a whole percentage', () => {
    const cases: [number, number, number][] = [[0, 0, 0], [0, 10, 0], [5, 10, 50], [999, 1000, 99], [10, 10, 100], [3, 0, 100]];
    for (const [sent, total, want] of cases) expect(percent(sent, total)).toBe(want);
  });

  it("opens a site's document root, relative to the home", () => {
    expect(filesHref(4, '/home/u20004/public_html')).toBe('/files/4?path=public_html');
    expect(filesHref(4, '/home/u20004/sites/a b/')).toBe('/files/4?path=sites%2Fa+b');
    expect(filesHref(4, '/home/u20004')).toBe('/files/4');
    expect(filesHref(4, '/var/www/x')).toBe('/files/4');
  });
});

describe('what a change would replace', () => {
  const names = new Set(['note-04', 'note-05', 'www']);

  it('names the entry a rename replaces, not the entry itself', () => {
    expect(renameReplaces('note-04', 'note-05', names)).toBe('note-05');
    expect(renameReplaces('note-04', 'note-06', names)).toBeNull();
    expect(renameReplaces('note-04', 'note-04', names)).toBeNull();
    expect(renameReplaces('a/note-04', 'Note-05', names)).toBeNull();
  });

  it('plans a paste: what it replaces, what is already here, what would go into itself', () => {
    const cases: [string[], string, Partial<ReturnType<typeof planPaste>>][] = [
      [['tmp/note-05', 'tmp/new'], '', { sources: ['tmp/note-05', 'tmp/new'], replaces: ['note-05'], alreadyHere: [], intoItself: [] }],
      [['note-04'], '', { sources: [], alreadyHere: ['note-04'] }],
      [['www'], 'www/assets', { sources: [], intoItself: ['www'] }],
      [['www'], 'www', { sources: [], intoItself: ['www'] }],
      [['wwwx/a'], 'www', { sources: ['wwwx/a'], replaces: [] }]
    ];
    for (const [paths, dir, want] of cases) expect(planPaste(paths, dir, names)).toMatchObject(want);
  });

  it('names what an extraction replaces: the archive\'s first names the folder holds', () => {
    expect(extractReplaces(['site', 'readme.txt', 'www'], names)).toEqual(['www']);
    expect(extractReplaces([], names)).toEqual([]);
    expect(extractReplaces(['note-04', 'note-05'], new Set())).toEqual([]);
  });

  it('asks in words that name what goes', () => {
    expect(replaceQuestion(['note-05'])).toBe('"note-05" is already in this folder. It will be replaced, and what it holds now is lost.');
    expect(replaceQuestion(['a', 'b', 'c', 'd', 'e', 'f', 'g'])).toBe(
      '7 items are already in this folder: "a", "b", "c", "d", "e" and 2 more. They will be replaced, and what they hold now is lost.'
    );
    expect(pasteSkipped(planPaste(['x/www', 'note-04'], '', names))).toBe('Left out: "note-04" is already in this folder.');
    expect(pasteSkipped(planPaste(['tmp/a'], '', names))).toBe('');
  });
});
