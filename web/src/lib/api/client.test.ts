import { describe, expect, it, vi } from 'vitest';
import { ApiError, Client, errorMessage, NO_ROUTE } from './client';

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

function setup(answer: Response | (() => Promise<Response>), path = '/accounts') {
  const onUnauthenticated = vi.fn();
  const fetch = vi.fn(async () => (typeof answer === 'function' ? answer() : answer));
  const client = new Client({ fetch: fetch as unknown as typeof globalThis.fetch, currentPath: () => path, onUnauthenticated });
  return { client, fetch, onUnauthenticated };
}

async function failure(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p;
  } catch (err) {
    if (err instanceof ApiError) return err;
    throw err;
  }
  throw new Error('expected the call to fail');
}

describe('Client.request', () => {
  it('yields decoded JSON on success and nothing on 204', async () => {
    expect(await setup(json(200, [{ id: 1 }])).client.get('/api/accounts')).toEqual([{ id: 1 }]);
    expect(await setup(json(202, { job_id: 7 })).client.del('/api/accounts/1')).toEqual({ job_id: 7 });
    expect(await setup(new Response(null, { status: 204 })).client.post('/api/auth/logout')).toBeUndefined();
    expect(await setup(new Response(null, { status: 202 })).client.post('/api/da/migrations/1/items/2/retry')).toBeUndefined();
  });

  it('refuses the index.html fallback that answers unknown API routes', async () => {
    const html = new Response('<!doctype html><html></html>', { status: 200, headers: { 'Content-Type': 'text/html; charset=utf-8' } });
    const err = await failure(setup(html).client.get('/api/domains'));
    expect(err.code).toBe(NO_ROUTE);
    expect(err.status).toBe(200);
  });

  it('raises API errors with the envelope code, else "error"', async () => {
    const cases: { res: Response; status: number; code: string; body: unknown; message: string }[] = [
      {
        res: json(409, { error: { code: 'username_exists', message: 'username already taken' } }),
        status: 409,
        code: 'username_exists',
        body: { error: { code: 'username_exists', message: 'username already taken' } },
        message: 'username already taken'
      },
      { res: json(500, { error: 'boom' }), status: 500, code: 'error', body: { error: 'boom' }, message: 'boom' },
      { res: json(400, { message: 'top level' }), status: 400, code: 'error', body: { message: 'top level' }, message: 'top level' },
      {
        res: new Response('method not allowed\n', { status: 405, headers: { 'Content-Type': 'text/plain' } }),
        status: 405,
        code: 'error',
        body: undefined,
        message: 'api 405 error'
      },
      { res: new Response('', { status: 502 }), status: 502, code: 'error', body: undefined, message: 'api 502 error' }
    ];
    for (const c of cases) {
      const err = await failure(setup(c.res).client.get('/api/x'));
      expect([err.status, err.code, err.body, errorMessage(err)]).toEqual([c.status, c.code, c.body, c.message]);
    }
  });

  it('sends the browser to /login on 401 unless silent or already there', async () => {
    const unauth = () => json(401, { error: { code: 'unauthenticated', message: 'login required' } });
    const cases = [
      { silent: false, path: '/accounts', redirected: true },
      { silent: true, path: '/accounts', redirected: false },
      { silent: false, path: '/login', redirected: false }
    ];
    for (const c of cases) {
      const { client, onUnauthenticated } = setup(unauth(), c.path);
      const err = await failure(client.get('/api/accounts', { silent: c.silent }));
      expect(err.unauthenticated).toBe(true);
      expect(err.code).toBe('unauthenticated');
      expect(onUnauthenticated).toHaveBeenCalledTimes(c.redirected ? 1 : 0);
    }
  });

  it('hands the sign-in page why a session ended', async () => {
    const { client, onUnauthenticated } = setup(json(401, { error: { code: 'suspended_malware', message: 'account suspended' } }), '/mail');
    const err = await failure(client.post('/api/mailboxes', {}));
    expect([err.status, err.code]).toEqual([401, 'suspended_malware']);
    expect(onUnauthenticated).toHaveBeenCalledWith('suspended_malware');
  });

  it('keeps the code of a refused login so the page can pick its notice', async () => {
    const { client } = setup(json(401, { error: { code: 'totp_required', message: 'totp code required' } }), '/login');
    expect((await failure(client.post('/api/auth/login', {}, { silent: true }))).code).toBe('totp_required');
  });

  it('sends JSON bodies with their content type, forms without one, and the query string', async () => {
    const { client, fetch } = setup(async () => json(200, {}));
    await client.post('/api/accounts', { username: 'a' }, { query: { x: 1, y: undefined, z: '' } });
    const form = new FormData();
    form.append('archive', 'x');
    await client.request('POST', '/api/archives/inspect', { form });

    const calls = fetch.mock.calls as unknown as [string, RequestInit][];
    const [url, init] = calls[0];
    expect(url).toBe('/api/accounts?x=1');
    expect(init.credentials).toBe('same-origin');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(init.body).toBe('{"username":"a"}');
    expect(calls[1][1].headers).toBeUndefined();
    expect(calls[1][1].body).toBe(form);
  });

  it('passes network failures through with the browser text', async () => {
    const { client } = setup(() => Promise.reject(new TypeError('Failed to fetch')));
    await expect(client.get('/api/accounts')).rejects.toThrow('Failed to fetch');
    expect(errorMessage(new TypeError('Failed to fetch'))).toBe('Failed to fetch');
  });
});
