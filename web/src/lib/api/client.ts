// The one request function every API operation goes through, and the rules for
// turning the panel's answers into values or errors.

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly body: unknown;

  constructor(status: number, code: string, body: unknown, message?: string) {
    super(message ?? `api ${status} ${code}`);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.body = body;
  }

  get unauthenticated(): boolean {
    return this.status === 401;
  }
}

// Code of the error raised when a GET under /api/ is answered by the UI's
// index.html fallback: the panel has no such route (yet).
export const NO_ROUTE = 'no_route';

export interface RequestOptions {
  body?: unknown;
  form?: FormData;
  query?: Record<string, string | number | boolean | undefined | null>;
  // A silent call never sends the browser to the login page on 401.
  silent?: boolean;
  signal?: AbortSignal;
}

export interface ClientEnv {
  fetch: typeof fetch;
  // Current path of the browser, to avoid redirecting the login page to itself.
  currentPath: () => string;
  // Called on a 401 of a non-silent call outside the login page, with the answer's code
  // ("unauthenticated", or why the session ended: "suspended", "suspended_malware").
  onUnauthenticated: (code: string) => void;
}

function defaultEnv(): ClientEnv {
  return {
    fetch: (...args) => globalThis.fetch(...args),
    currentPath: () => (typeof location === 'undefined' ? '/' : location.pathname),
    onUnauthenticated: () => {
      if (typeof location !== 'undefined') location.assign('/login');
    }
  };
}

export function buildPath(path: string, query?: RequestOptions['query']): string {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null || v === '') continue;
    params.append(k, String(v));
  }
  const qs = params.toString();
  return qs ? `${path}?${qs}` : path;
}

function envelopeCode(body: unknown): string {
  if (body && typeof body === 'object' && 'error' in body) {
    const err = (body as { error: unknown }).error;
    if (err && typeof err === 'object' && 'code' in err) {
      const code = (err as { code: unknown }).code;
      if (typeof code === 'string' && code !== '') return code;
    }
  }
  return 'error';
}

function isJSON(res: Response): boolean {
  const type = res.headers.get('content-type') ?? '';
  return /\bapplication\/([\w.+-]*\+)?json\b/i.test(type);
}

async function decodeBody(res: Response): Promise<unknown> {
  const text = await res.text();
  if (text.trim() === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export class Client {
  private env: ClientEnv;

  constructor(env: Partial<ClientEnv> = {}) {
    this.env = { ...defaultEnv(), ...env };
  }

  configure(env: Partial<ClientEnv>): void {
    this.env = { ...this.env, ...env };
  }

  async request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
    const init: RequestInit = { method, credentials: 'same-origin', signal: opts.signal };
    if (opts.form) {
      // The browser sets the multipart boundary itself.
      init.body = opts.form;
    } else if (opts.body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(opts.body);
    }

    const res = await this.env.fetch(buildPath(path, opts.query), init);

    if (res.status === 401) {
      const body = await decodeBody(res);
      const found = envelopeCode(body);
      const code = found === 'error' ? 'unauthenticated' : found;
      if (!opts.silent && this.env.currentPath() !== '/login') this.env.onUnauthenticated(code);
      throw new ApiError(401, code, body);
    }
    if (res.status < 200 || res.status > 299) {
      const body = await decodeBody(res);
      throw new ApiError(res.status, envelopeCode(body), body);
    }
    if (res.status === 204) return undefined as T;

    // An answer without a body (a 202 that queued work) is no data either way.
    const text = await res.text();
    if (text.trim() === '') return undefined as T;
    // An unknown GET under /api/ is answered with the UI's index.html; that is
    // not data, whatever its status says.
    if (!isJSON(res)) throw new ApiError(res.status, NO_ROUTE, undefined, `api ${res.status} ${NO_ROUTE}`);
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(res.status, 'bad_response', undefined);
    }
  }

  get<T>(path: string, opts?: RequestOptions): Promise<T> {
    return this.request<T>('GET', path, opts);
  }
  post<T>(path: string, body?: unknown, opts?: RequestOptions): Promise<T> {
    return this.request<T>('POST', path, { ...opts, body });
  }
  put<T>(path: string, body?: unknown, opts?: RequestOptions): Promise<T> {
    return this.request<T>('PUT', path, { ...opts, body });
  }
  patch<T>(path: string, body?: unknown, opts?: RequestOptions): Promise<T> {
    return this.request<T>('PATCH', path, { ...opts, body });
  }
  del<T>(path: string, opts?: RequestOptions): Promise<T> {
    return this.request<T>('DELETE', path, opts);
  }
}

// The text shown to a person for a failed call.
export function errorMessage(err: unknown): string {
  if (err instanceof ApiError) {
    const body = err.body as Record<string, unknown> | undefined;
    if (body && typeof body === 'object') {
      const e = body.error;
      if (e && typeof e === 'object') {
        const m = (e as Record<string, unknown>).message;
        if (typeof m === 'string' && m !== '') return m;
      }
      if (typeof e === 'string' && e !== '') return e;
      if (typeof body.message === 'string' && body.message !== '') return body.message;
    }
    return err.message;
  }
  if (err instanceof Error) return err.message;
  return String(err);
}
