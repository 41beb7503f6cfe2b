import { describe, expect, it } from 'vitest';
import { ImportStreamReader, sendImport, STATUS_PREPARING } from './importStream';

function reader() {
  const log: string[] = [];
  const status: string[] = [];
  const r = new ImportStreamReader({ onLog: (l) => log.push(l), onStatus: (s) => status.push(s) });
  return { r, log, status };
}

describe('ImportStreamReader', () => {
  it('reads lines split across chunks and ends with the last done event', () => {
    const { r, log, status } = reader();
    const text =
      '{"phase":"stage","message":"staged 10 MiB"}\n{"phase":"detect","message":"cpanel"}\n' +
      '{"phase":"log","message":"restoring files"}\n{"phase":"done","message":"ok","account_id":42,"manifest":{"user":"bob"}}\n';
    for (let i = 0; i < text.length; i += 7) r.push(text.slice(i, i + 7));
    const out = r.end(200);
    expect(out).toMatchObject({ ok: true, accountId: 42, manifest: { user: 'bob' } });
    expect(log).toEqual(['[stage] staged 10 MiB', '[detect] cpanel', '[log] restoring files', '[done] ok']);
    expect(status).toEqual(['Staging archive…', 'Detecting archive format…', 'Working…', 'Done.']);
  });

  it('fails with the last error event and logs its code', () => {
    const { r, log } = reader();
    r.push('{"phase":"inspect","message":"reading"}\n{"phase":"error","error_code":"bad_archive","message":"not a .vra"}');
    expect(r.end(200)).toEqual({ ok: false, code: 'bad_archive', message: 'not a .vra' });
    expect(log[1]).toBe('[error] [bad_archive]: not a .vra');
  });

  it('fails with no_terminal_event when the stream just stops', () => {
    const { r } = reader();
    r.push('{"phase":"create","message":"row"}\n');
    expect(r.end(502)).toEqual({ ok: false, code: 'no_terminal_event', message: 'connection closed after 502' });
  });

  it('logs lines that are not JSON, cut to 200 characters', () => {
    const { r, log } = reader();
    const junk = 'x'.repeat(300);
    r.push(`${junk}\n\n{"phase":"done","account_id":1}\n`);
    expect(log[0]).toBe(`(unparseable) ${'x'.repeat(200)}`);
    expect(r.end(200).ok).toBe(true);
  });

  it('reads an error envelope answered instead of a stream as its failure', () => {
    const { r } = reader();
    r.push('{"error":{"code":"forbidden","message":"insufficient role"}}\n');
    expect(r.end(403)).toEqual({ ok: false, code: 'forbidden', message: 'insufficient role' });
  });
});

// Just enough of XMLHttpRequest for the upload: the test drives its events.
class FakeXHR {
  responseText = '';
  status = 0;
  sent: unknown;
  headers: Record<string, string> = {};
  withCredentials = false;
  upload: { onprogress: ((e: ProgressEvent) => void) | null } = { onprogress: null };
  onprogress: (() => void) | null = null;
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  open() {}
  setRequestHeader(k: string, v: string) {
    this.headers[k] = v;
  }
  send(body: unknown) {
    this.sent = body;
  }
  abort() {
    this.onabort?.();
  }
  arrive(text: string) {
    this.responseText += text;
    this.onprogress?.();
  }
}

describe('sendImport', () => {
  it('reports upload progress, then reads the answer as it arrives', async () => {
    const xhr = new FakeXHR();
    const status: string[] = [];
    const uploads: number[] = [];
    const log: string[] = [];
    const done = sendImport({
      url: '/api/archives/import-from-url',
      body: { url: 'https://example.test/a.vra' },
      xhr: () => xhr as unknown as XMLHttpRequest,
      onStatus: (s) => status.push(s),
      onUpload: (p) => uploads.push(p.sent),
      onLog: (l) => log.push(l)
    });
    expect(status).toEqual([STATUS_PREPARING]);
    expect(xhr.headers['Content-Type']).toBe('application/json');
    expect(xhr.sent).toBe('{"url":"https://example.test/a.vra"}');

    xhr.upload.onprogress?.({ loaded: 10, total: 20, lengthComputable: true } as ProgressEvent);
    xhr.arrive('{"phase":"stage","message":"s"}\n{"phase":"qu');
    expect(log).toEqual(['[stage] s']);
    xhr.arrive('eue","message":"q"}\n{"phase":"done","account_id":5}\n');
    xhr.status = 200;
    xhr.onload?.();
    expect(await done).toMatchObject({ ok: true, accountId: 5 });
    expect(uploads).toEqual([10]);
    expect(log).toEqual(['[stage] s', '[queue] q', '[done] ']);
  });

  it('maps transport failures and aborts to their own codes', async () => {
    const a = new FakeXHR();
    const failed = sendImport({ url: '/x', body: {}, xhr: () => a as unknown as XMLHttpRequest });
    a.onerror?.();
    expect(await failed).toEqual({ ok: false, code: 'transport', message: 'network error' });

    const ctl = new AbortController();
    const b = new FakeXHR();
    const aborted = sendImport({ url: '/x', body: {}, signal: ctl.signal, xhr: () => b as unknown as XMLHttpRequest });
    ctl.abort();
    expect(await aborted).toEqual({ ok: false, code: 'aborted', message: 'upload aborted' });
  });
});
