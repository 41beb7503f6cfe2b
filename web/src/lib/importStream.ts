// Reader of the line-delimited JSON progress stream that the archive import
// routes answer, and the upload that feeds it.

export interface ImportEvent {
  phase: string;
  message?: string;
  error_code?: string;
  account_id?: number;
  manifest?: unknown;
  [key: string]: unknown;
}

export type ImportOutcome =
  | { ok: true; accountId: number | undefined; manifest: unknown; event: ImportEvent }
  | { ok: false; code: string; message: string };

export const PHASE_STATUS: Record<string, string> = {
  stage: 'Staging archive…',
  detect: 'Detecting archive format…',
  convert: 'Converting cPanel/DA → .vra…',
  inspect: 'Reading manifest…',
  create: 'Creating account row…',
  queue: 'Queueing agent jobs…',
  log: 'Working…',
  done: 'Done.',
  error: 'Failed.'
};

export const STATUS_PREPARING = 'Preparing upload…';

export interface ImportHandlers {
  onEvent?: (ev: ImportEvent) => void;
  onLog?: (line: string) => void;
  onStatus?: (status: string) => void;
}

const UNPARSEABLE_KEEP = 200;

export function logLine(ev: ImportEvent): string {
  if (ev.phase === 'error') return `[error] [${ev.error_code ?? ''}]: ${ev.message ?? ''}`;
  return `[${ev.phase}] ${ev.message ?? ''}`;
}

// An error envelope answered instead of a stream (a refused request) reads as
// the stream's error event.
function toEvent(value: unknown): ImportEvent | undefined {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return undefined;
  const obj = value as Record<string, unknown>;
  if (typeof obj.phase === 'string') return obj as ImportEvent;
  const env = obj.error;
  if (env && typeof env === 'object') {
    const e = env as Record<string, unknown>;
    return {
      phase: 'error',
      error_code: typeof e.code === 'string' ? e.code : 'error',
      message: typeof e.message === 'string' ? e.message : ''
    };
  }
  return undefined;
}

export class ImportStreamReader {
  private buffer = '';
  private terminal: ImportEvent | undefined;
  private sawEvent = false;
  private readonly handlers: ImportHandlers;

  constructor(handlers: ImportHandlers = {}) {
    this.handlers = handlers;
  }

  get started(): boolean {
    return this.sawEvent;
  }

  // Feeds the next piece of the answer; pieces may split lines anywhere.
  push(chunk: string): void {
    this.buffer += chunk;
    let nl: number;
    while ((nl = this.buffer.indexOf('\n')) >= 0) {
      const line = this.buffer.slice(0, nl);
      this.buffer = this.buffer.slice(nl + 1);
      this.line(line);
    }
  }

  // Ends the stream; the last done or error event decides the outcome.
  end(httpStatus: number): ImportOutcome {
    if (this.buffer !== '') {
      const rest = this.buffer;
      this.buffer = '';
      this.line(rest);
    }
    const t = this.terminal;
    if (t?.phase === 'done') {
      return { ok: true, accountId: t.account_id, manifest: t.manifest, event: t };
    }
    if (t?.phase === 'error') {
      return { ok: false, code: t.error_code || 'error', message: t.message ?? '' };
    }
    return {
      ok: false,
      code: 'no_terminal_event',
      message: `connection closed after ${httpStatus}`
    };
  }

  private line(raw: string): void {
    const line = raw.replace(/\r$/, '');
    if (line.trim() === '') return;
    let ev: ImportEvent | undefined;
    try {
      ev = toEvent(JSON.parse(line));
    } catch {
      ev = undefined;
    }
    if (!ev) {
      this.handlers.onLog?.(`(unparseable) ${line.slice(0, UNPARSEABLE_KEEP)}`);
      return;
    }
    this.sawEvent = true;
    if (ev.phase === 'done' || ev.phase === 'error') this.terminal = ev;
    this.handlers.onLog?.(logLine(ev));
    const status = PHASE_STATUS[ev.phase];
    if (status) this.handlers.onStatus?.(status);
    this.handlers.onEvent?.(ev);
  }
}

export interface UploadProgress {
  sent: number;
  total: number;
}

export interface ImportRequest extends ImportHandlers {
  url: string;
  // A FormData upload (archive file) or a JSON body (import from a URL).
  body: FormData | Record<string, unknown>;
  onUpload?: (p: UploadProgress) => void;
  signal?: AbortSignal;
  // Tests pass a fake; the browser's XMLHttpRequest is used otherwise: fetch
  // cannot report upload progress.
  xhr?: () => XMLHttpRequest;
}

export function uploadStatus(p: UploadProgress, format: (n: number) => string): string {
  return p.total > 0
    ? `Uploading… ${format(p.sent)} of ${format(p.total)}`
    : `Uploading… ${format(p.sent)}`;
}

export function sendImport(req: ImportRequest): Promise<ImportOutcome> {
  return new Promise((resolve) => {
    const xhr = req.xhr ? req.xhr() : new XMLHttpRequest();
    const reader = new ImportStreamReader(req);
    let consumed = 0;
    let settled = false;

    const finish = (outcome: ImportOutcome) => {
      if (settled) return;
      settled = true;
      req.signal?.removeEventListener('abort', onAbort);
      resolve(outcome);
    };
    const drain = () => {
      const text = xhr.responseText ?? '';
      if (text.length > consumed) {
        reader.push(text.slice(consumed));
        consumed = text.length;
      }
    };
    const onAbort = () => xhr.abort();

    req.onStatus?.(STATUS_PREPARING);
    xhr.open('POST', req.url, true);
    xhr.withCredentials = true;
    xhr.upload.onprogress = (e: ProgressEvent) => {
      if (reader.started) return;
      req.onUpload?.({ sent: e.loaded, total: e.lengthComputable ? e.total : 0 });
    };
    xhr.onprogress = drain;
    xhr.onload = () => {
      drain();
      finish(reader.end(xhr.status));
    };
    xhr.onerror = () => finish({ ok: false, code: 'transport', message: 'network error' });
    xhr.onabort = () => finish({ ok: false, code: 'aborted', message: 'upload aborted' });

    if (req.signal) {
      if (req.signal.aborted) {
        finish({ ok: false, code: 'aborted', message: 'upload aborted' });
        return;
      }
      req.signal.addEventListener('abort', onAbort, { once: true });
    }

    if (req.body instanceof FormData) {
      xhr.send(req.body);
    } else {
      xhr.setRequestHeader('Content-Type', 'application/json');
      xhr.send(JSON.stringify(req.body));
    }
  });
}
