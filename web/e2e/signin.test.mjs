// Browser tests: signing in and out, the navigation by role and the job poller. One piece of the
// browser suite (see suite.mjs); `node e2e/signin.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { REMOTE_NAME, totpCode } from './harness.mjs';
import {
  ADMIN, TENANT, TOTP_USER, panel, adminToken, totpSecret, newContext, addBundle, shot, setUpSuite
} from './suite.mjs';

setUpSuite('signin', { totpUser: true });

// Labels of resolved navigation entries: "Group/Item" for the items of a group.
function labelsOf(entries) {
  return entries.flatMap((e) => ('items' in e ? [e.label, ...e.items.map((i) => `${e.label}/${i.label}`)] : [e.label]));
}

// The navigation as the frame renders it, groups opened one by one.
async function renderedNavigation(page) {
  const nav = page.getByTestId('nav');
  await nav.waitFor();
  const out = [];
  for (const el of await nav.locator(':scope > *').all()) {
    const isGroup = (await el.getAttribute('data-nav-group')) !== null;
    if (!isGroup) {
      out.push((await el.innerText()).trim());
      continue;
    }
    const button = el.locator('button');
    const group = (await button.innerText()).trim();
    out.push(group);
    await button.click();
    for (const item of await el.getByRole('menuitem').all()) out.push(`${group}/${(await item.innerText()).trim()}`);
    await button.click();
  }
  return out;
}

describe('login', () => {
  test('an app path without a session ends on the login page; a wrong password is told; a right one lands on /home', async () => {
    const ctx = await newContext();
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts`);
    await page.waitForURL('**/login');
    await page.getByText('Sign in to your control panel').waitFor();
    await shot(page, 'login');

    await page.getByLabel('Username').fill(ADMIN.username);
    await page.getByLabel('Password').fill('not-the-password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    const notice = page.getByTestId('login-notice');
    await notice.waitFor();
    assert.equal(await notice.innerText(), 'Username or password is incorrect.');
    assert.match(page.url(), /\/login$/);

    await page.getByLabel('Password').fill(ADMIN.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL('**/home');
    assert.equal((await page.getByTestId('signed-in-user').innerText()).trim(), ADMIN.username);
    await ctx.close();
  });

  test('an account with TOTP is asked for its code, a wrong code is refused, the right one signs in', async () => {
    const ctx = await newContext();
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/login`);
    await page.getByLabel('Username').fill(TOTP_USER.username);
    await page.getByLabel('Password').fill(TOTP_USER.password);
    assert.equal(await page.getByLabel('Authenticator code').count(), 0);
    await page.getByRole('button', { name: 'Sign in' }).click();

    const notice = page.getByTestId('login-notice');
    await page.getByLabel('Authenticator code').waitFor();
    assert.equal(await notice.innerText(), 'Enter your 2-factor code.');
    // The first answers stay in the form.
    assert.equal(await page.getByLabel('Username').inputValue(), TOTP_USER.username);
    assert.equal(await page.getByLabel('Password').inputValue(), TOTP_USER.password);
    await shot(page, 'login-totp');

    const now = Date.now();
    const valid = new Set([-30_000, 0, 30_000].map((d) => totpCode(totpSecret, now + d)));
    const wrong = ['000000', '111111', '222222'].find((c) => !valid.has(c));
    await page.getByLabel('Authenticator code').fill(wrong);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('2-factor code is incorrect.').waitFor();
    assert.match(page.url(), /\/login$/);

    // The code of the next step: the current one may be the one that confirmed the
    // enrolment, and a code is accepted once.
    await page.getByLabel('Authenticator code').fill(totpCode(totpSecret, Date.now() + 30_000));
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL('**/home');
    assert.equal((await page.getByTestId('signed-in-user').innerText()).trim(), TOTP_USER.username);
    await ctx.close();
  });
});

describe('session end', () => {
  test('a 401 from the API sends the browser to /login', async () => {
    const token = await panel.login(ADMIN.username, ADMIN.password);
    const ctx = await newContext(token);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts`);
    await page.getByTestId('accounts-table').waitFor();

    // The session ends on the server; the page's next call is answered 401.
    await panel.api('POST', '/api/auth/logout', { cookie: token });
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.waitForURL('**/login');
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    await ctx.close();
  });
});

describe('sign-in texts', () => {
  test('a sign-in whose Secure cookie the browser drops (plain HTTP under another name) says why and what to do', async () => {
    const ctx = await newContext();
    const page = await ctx.newPage();
    await page.goto(`http://${REMOTE_NAME}:${panel.port}/login`);
    await page.getByLabel('Username').fill(ADMIN.username);
    await page.getByLabel('Password').fill(ADMIN.password);
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/auth/login'));
    await page.getByRole('button', { name: 'Sign in' }).click();
    assert.equal((await answer).status(), 200, 'the sign-in itself succeeds');
    const notice = page.getByTestId('login-notice');
    await notice.waitFor();
    const text = await notice.innerText();
    assert.match(text, /^You were signed in, but this browser did not keep the session/);
    for (const advice of ['HTTPS', 'http://localhost', 'SSH tunnel']) assert.ok(text.includes(advice), `no "${advice}" in: ${text}`);
    assert.match(page.url(), /\/login$/);
    await shot(page, 'login-cookie-dropped');
    await ctx.close();
  });
});

describe('navigation by role', () => {
  test('the whole navigation table, every page switched on, filtered by role', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/home`);
    await page.getByTestId('nav').waitFor();
    await addBundle(page);
    const seen = await page.evaluate(() => {
      const all = () => true;
      const user = (role) => ({ id: 7, username: 'x', uid: 20007, role, package_id: 1, email: '', state: 'active', suspended: false, created_at: '', updated_at: '' });
      const labels = (entries) => entries.flatMap((e) => ('items' in e ? [e.label, ...e.items.map((i) => `${e.label}/${i.label}`)] : [e.label]));
      return {
        admin: labels(window.__vt.visibleNavigation(user('admin'), all)),
        user: labels(window.__vt.visibleNavigation(user('user'), all)),
        reseller: labels(window.__vt.visibleNavigation(user('reseller'), all))
      };
    });

    for (const hidden of ['Sites/Installer', 'Databases', 'Mail', 'Cron jobs', 'Backups', 'Terminal', 'Malware scan']) {
      assert.ok(!seen.admin.includes(hidden), `admin sees ${hidden}`);
    }
    for (const shown of ['Home', 'Accounts', 'Accounts/Resellers', 'Sites/Domains', 'Sites/DNS', 'Sites/Files', 'Usage', 'System', 'System/Security', 'System/Disaster recovery', 'System/Site pages']) {
      assert.ok(seen.admin.includes(shown), `admin misses ${shown}`);
    }
    assert.deepEqual(
      seen.user.filter((l) => /^(Accounts|System)(\/|$)/.test(l)),
      [],
      'a user sees the Accounts or System group'
    );
    for (const shown of ['Sites/Domains', 'Databases', 'Mail', 'Cron jobs', 'Backups', 'Terminal', 'Malware scan']) {
      assert.ok(seen.user.includes(shown), `user misses ${shown}`);
    }
    assert.ok(seen.reseller.includes('Accounts/Bulk migrate from DirectAdmin'));
    assert.ok(!seen.reseller.includes('Accounts/Resellers'));
    assert.ok(!seen.reseller.includes('System/Security'));
    await ctx.close();
  });

  for (const who of ['admin', 'user']) {
    test(`the frame renders the ${who}'s entries of the pages this build has`, async () => {
      const token = who === 'admin' ? adminToken : await panel.login(TENANT.username, TENANT.password);
      const ctx = await newContext(token);
      const page = await ctx.newPage();
      await page.goto(`${panel.baseURL}/home`);
      const rendered = await renderedNavigation(page);
      await addBundle(page);
      const expected = await page.evaluate(async () => {
        const me = await (await fetch('/api/auth/me')).json();
        return window.__vt.visibleNavigation(me);
      });
      assert.deepEqual(rendered, labelsOf(expected));
      if (who === 'user') {
        assert.deepEqual(rendered.filter((l) => /^(Accounts|System)(\/|$)/.test(l)), []);
        await shot(page, 'home-user');
      } else {
        for (const hidden of ['Databases', 'Mail']) assert.ok(!rendered.includes(hidden));
        for (const shown of ['Sites/Domains', 'System/Site pages']) assert.ok(rendered.includes(shown), `admin misses ${shown}`);
      }
      await ctx.close();
    });
  }
});

describe('job poller', () => {
  // Runs the UI's poller in a page of the panel's origin against a stubbed
  // GET /api/jobs/42 under a paused fake clock. Every pause the poller takes is
  // observed where it starts its timer; the clock is then moved on by exactly
  // that pause.
  async function pollWith(answers, { settleAfter = Infinity } = {}) {
    const ctx = await newContext();
    const page = await ctx.newPage();
    await page.clock.install({ time: new Date('2030-01-01T00:00:00Z') });
    await page.route(`${panel.baseURL}/__poller`, (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html><title>poller</title>' }));
    let requests = 0;
    await page.route(`${panel.baseURL}/api/jobs/42`, (r) => {
      const a = answers(requests++);
      return r.fulfill({ status: a.status ?? 200, contentType: 'application/json', body: JSON.stringify(a.body) });
    });
    await page.goto(`${panel.baseURL}/__poller`);
    // Well after the install: the clock runs on while the page loads, which on a loaded
    // machine may take more than a second, and it is not turned back.
    await page.clock.pauseAt(new Date('2030-01-01T01:00:00Z'));
    await addBundle(page);
    await page.evaluate(() => {
      const w = window;
      w.__pauses = [];
      w.__wake = null;
      const realSetTimeout = w.setTimeout;
      const wake = () => {
        const f = w.__wake;
        w.__wake = null;
        f?.();
      };
      w.setTimeout = function (fn, ms, ...rest) {
        w.__pauses.push(ms);
        const id = realSetTimeout.call(w, fn, ms, ...rest);
        wake();
        return id;
      };
      w.__settled = null;
      w.__vt
        .pollJob(42)
        .then((job) => ({ ok: true, state: job.state }))
        .catch((e) => ({ ok: false, name: e.name, message: e.message, status: e.status }))
        .then((r) => {
          w.__settled = r;
          wake();
        });
    });
    // Waits for the poller's n-th pause, or for its end.
    const next = (n) =>
      page.evaluate(
        (n) =>
          new Promise((resolve) => {
            const check = () => {
              if (window.__pauses.length >= n) resolve({ pause: window.__pauses[n - 1] });
              else if (window.__settled) resolve({ settled: window.__settled });
              else window.__wake = check;
            };
            check();
          }),
        n
      );
    const pauses = [];
    let settled;
    for (let n = 1; ; n++) {
      const r = await next(n);
      if (r.settled) {
        settled = r.settled;
        break;
      }
      pauses.push(r.pause);
      await page.clock.runFor(r.pause);
      if (n > settleAfter) break;
    }
    // Nothing is asked any more once the poller has ended.
    const asked = requests;
    await page.clock.runFor(10_000);
    assert.equal(requests, asked, 'the poller went on after its end');
    await ctx.close();
    return { pauses, settled, requests };
  }

  test('doubles its pause from 250 ms up to 2 s, goes on through a 503, stops when the job is done', async () => {
    const script = ['running', 'running', 503, 'running', 'running', 'done'];
    const { pauses, settled, requests } = await pollWith((i) =>
      script[i] === 503 ? { status: 503, body: { error: { code: 'unavailable', message: 'busy' } } } : { body: { id: 42, kind: 'ssl.issue', state: script[i] } }
    );
    assert.deepEqual(pauses, [250, 500, 1000, 2000, 2000, 2000]);
    assert.equal(requests, script.length);
    assert.deepEqual(settled, { ok: true, state: 'done' });
  });

  test('a 404 ends polling at once with that error', async () => {
    const { pauses, settled, requests } = await pollWith(() => ({ status: 404, body: { error: { code: 'not_found', message: 'job not found' } } }));
    assert.deepEqual(pauses, [250]);
    assert.equal(requests, 1);
    assert.equal(settled.ok, false);
    assert.equal(settled.status, 404);
  });

  test('a job that stays running ends the poller after ten minutes with the time-out error', async () => {
    const { pauses, settled } = await pollWith(() => ({ body: { id: 42, kind: 'php.switch', state: 'running' } }));
    const waited = pauses.reduce((a, b) => a + b, 0);
    assert.ok(waited >= 600_000 && waited < 602_000, `waited ${waited} ms`);
    assert.equal(settled.ok, false);
    assert.equal(settled.name, 'PollTimeoutError');
    assert.equal(settled.message, `job 42: poll timed out after ${waited}ms`);
  });
});

// Last: it leaves the browser's address out of sign-ins for the limiter's window.
describe('sign-in limit', () => {
  test('once the limiter refuses, the sign-in page says how long to wait', async () => {
    const ctx = await newContext();
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/login`);
    await page.getByLabel('Username').fill('nobody');
    await page.getByLabel('Password').fill('not-a-password');
    let status = 0;
    for (let i = 0; i < 12 && status !== 429; i++) {
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/auth/login'));
      await page.getByRole('button', { name: 'Sign in' }).click();
      status = (await answer).status();
    }
    assert.equal(status, 429);
    const text = 'Too many sign-in attempts. Wait 60 seconds, then try again.';
    await page.getByText(text).waitFor();
    assert.equal(await page.getByTestId('login-notice').innerText(), text);
    await shot(page, 'login-rate-limited');
    await ctx.close();
  });
});
