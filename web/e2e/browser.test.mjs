// Browser tests: Debian's chromium against the real panel binary with its
// embedded UI and a temporary store. Run with `node e2e/browser.test.mjs`
// (VESTRION_BIN, VESTRIONCTL_BIN, VESTRION_E2E_ARTIFACTS; see e2e/README.md).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { artifactDir, axeSource, inPageBundle, launchBrowser, Panel, REMOTE_NAME, requireBrowserRun, totpCode } from './harness.mjs';

requireBrowserRun('browser tests');

const ADMIN = { username: 'admin', password: 'admin-password-1' };
const TENANT = { username: 'bob', password: 'bob-password-1' };
const RESELLER = { username: 'rita', password: 'rita-password-1' };
const TOTP_USER = { username: 'tina', password: 'tina-password-1' };

const panel = new Panel();
let browser;
let bundle;
let shots;
let adminToken;
let tenant; // the account record of TENANT
let totpSecret;
const pageErrors = [];

async function newContext(token, viewport = { width: 1280, height: 800 }) {
  const ctx = await browser.newContext({ viewport });
  ctx.setDefaultTimeout(10_000);
  if (token) await ctx.addCookies([panel.cookie(token)]);
  ctx.on('weberror', (e) => pageErrors.push(String(e.error())));
  return ctx;
}

// The page has the UI's own modules under window.__vt.
async function addBundle(page) {
  await page.addScriptTag({ content: bundle });
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

before(async () => {
  shots = artifactDir();
  panel.createAdmin(ADMIN.username, ADMIN.password);
  await panel.start();
  adminToken = await panel.login(ADMIN.username, ADMIN.password);
  const auth = { cookie: adminToken };

  tenant = (await panel.api('POST', '/api/accounts', { ...auth, body: { ...TENANT, email: 'bob@example.test', package_id: 1 } })).account;
  await panel.api('POST', '/api/resellers', { ...auth, body: { ...RESELLER, email: 'rita@example.test', package_id: 1, limits: { max_users: 5 } } });
  await panel.api('POST', '/api/accounts', { ...auth, body: { ...TOTP_USER, email: 'tina@example.test', package_id: 1 } });

  // Tina turns on the second factor.
  const tina = await panel.login(TOTP_USER.username, TOTP_USER.password);
  totpSecret = (await panel.api('POST', '/api/auth/totp/enroll', { cookie: tina })).secret;
  await panel.api('POST', '/api/auth/totp/confirm', { cookie: tina, body: { code: totpCode(totpSecret) } });

  [browser, bundle] = await Promise.all([launchBrowser(), inPageBundle()]);
});

after(async () => {
  await browser?.close();
  await panel.stop();
});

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

describe('forms', () => {
  test('create a package, then an account on it, and see the account in the list', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();

    await page.goto(`${panel.baseURL}/packages/new`);
    await page.getByLabel('Name', { exact: true }).fill('e2e-basic');
    await page.getByRole('button', { name: 'Create package' }).click();
    await page.waitForURL('**/packages');
    await page.getByTestId('package-row-e2e-basic').waitFor();

    await page.goto(`${panel.baseURL}/accounts/new`);
    await page.getByLabel('Username').fill('carol');
    await page.getByLabel('Email').fill('carol@example.test');
    await page.getByRole('radio', { name: /e2e-basic/ }).check();
    await page.getByLabel('Password', { exact: true }).fill('carol-password-1');
    await page.getByLabel('Confirm password').fill('carol-password-2');
    await page.getByRole('button', { name: 'Create account' }).click();
    assert.equal(await page.getByTestId('field-error-password_confirm').innerText(), 'Passwords do not match.');
    assert.equal(await page.getByLabel('Confirm password').getAttribute('aria-invalid'), 'true');

    await page.getByLabel('Confirm password').fill('carol-password-1');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.waitForURL(/\/accounts\/\d+$/);
    // The agent here refuses all host work: provisioning fails, the account stays.
    await page.getByTestId('account-failed').waitFor();

    await page.goto(`${panel.baseURL}/accounts`);
    const row = page.getByTestId('account-row-carol');
    await row.waitFor();
    assert.match(await row.innerText(), /carol@example\.test/);

    const created = (await panel.api('GET', '/api/accounts', { cookie: adminToken })).find((a) => a.username === 'carol');
    const pkg = (await panel.api('GET', '/api/packages', { cookie: adminToken })).find((p) => p.name === 'e2e-basic');
    assert.equal(created.package_id, pkg.id);
    assert.equal(pkg.limits.memory_max_bytes, 1024 * 1024 * 1024);
    await ctx.close();
  });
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
    await page.clock.pauseAt(new Date('2030-01-01T00:00:01Z'));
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

// Every page of this build as a path the admin can open.
async function builtPaths(page) {
  await addBundle(page);
  const built = await page.evaluate(() => Object.entries(window.__vt.builtPages).filter(([, on]) => on).map(([p]) => p));
  // A domain's sections are on its page: the first domain there is, when there is one.
  const domain = (await panel.api('GET', '/api/domains', { cookie: adminToken }))[0];
  return built.flatMap((p) => {
    if (p.startsWith('account:')) return [`/accounts/${tenant.id}${p === 'account:' ? '' : `/${p.slice('account:'.length)}`}`];
    if (p.startsWith('domain:')) return domain ? [`/domains/${domain.id}`] : [];
    if (p === '/packages/new') return [p, '/packages/1'];
    return [p];
  });
}


// A package body with the limits every package needs.
function packageBody(name) {
  return { name, limits: { cpu_quota_percent: 100, memory_max_bytes: 512 * 1024 * 1024, tasks_max: 128, disk_quota_bytes: 2 * 1024 ** 3, inode_quota: 100000 } };
}

const isFocused = (locator) => locator.evaluate((e) => e === document.activeElement);

// Serious and critical accessibility findings of one page: rule and the first elements it names.
let axeScript;
async function axeFindings(page, label) {
  axeScript ??= axeSource();
  await page.addScriptTag({ content: axeScript });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
  });
  return found.map((f) => `${label}: ${f}`);
}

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

describe('form feedback', () => {
  test('client checks sit next to their fields, focus goes to the first invalid one, a send shows progress and goes out once', async () => {
    await panel.api('POST', '/api/packages', { cookie: adminToken, body: packageBody('e2e-form') });
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/new`);
    await page.getByTestId('new-account-form').waitFor();
    // Nothing is chosen for the user, and the administrator's own package is not offered.
    const radios = page.getByTestId('package-choices').getByRole('radio');
    assert.ok((await radios.count()) >= 1);
    for (const r of await radios.all()) assert.equal(await r.isChecked(), false);
    assert.equal(await page.getByRole('radio', { name: /^admin\b/ }).count(), 0);

    await page.getByRole('button', { name: 'Create account' }).click();
    const username = page.getByLabel('Username');
    await page.getByTestId('field-error-username').waitFor();
    assert.equal(await username.getAttribute('aria-invalid'), 'true');
    const errorId = (await username.getAttribute('aria-describedby')).split(' ').find((id) => id.endsWith('-error'));
    assert.equal(await page.locator(`#${errorId}`).innerText(), 'Username must be lowercase, start with a letter, and be at most 16 characters.');
    assert.ok(await isFocused(username), 'focus is not on the username');
    assert.equal(await page.getByTestId('field-error-package').innerText(), 'Pick a package.');
    assert.equal(await page.getByTestId('form-error').count(), 0, 'field messages are not repeated at the button');

    // Typing clears a field's message; the next send puts focus on the next invalid field.
    await username.fill('dora');
    assert.equal(await username.getAttribute('aria-invalid'), null);
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.waitForFunction(() => document.activeElement?.getAttribute('type') === 'radio');
    assert.ok(await isFocused(radios.first()), 'focus is not on the first package');

    await page.getByRole('radio', { name: /e2e-form/ }).check();
    await page.getByLabel('Password', { exact: true }).fill('dora-password-1');
    await page.getByLabel('Confirm password').fill('dora-password-1');
    let posts = 0;
    let release;
    const held = new Promise((r) => (release = r));
    await page.route(`${panel.baseURL}/api/accounts`, async (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      posts++;
      await held;
      return route.continue();
    });
    await page.evaluate(() => {
      const f = document.querySelector('[data-testid="new-account-form"]');
      f.requestSubmit();
      f.requestSubmit();
    });
    const busy = page.getByRole('button', { name: 'Creating account…' });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    await page.evaluate(() => document.querySelector('[data-testid="new-account-form"]').requestSubmit());
    release();
    await page.waitForURL(/\/accounts\/\d+$/);
    assert.equal(posts, 1, 'the form was sent more than once');
    await ctx.close();
  });

  test('a taken package name is answered 409 and told next to the name, without database text', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/packages/new`);
    const name = page.getByLabel('Name', { exact: true });
    await name.fill('e2e-form');
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/packages') && r.request().method() === 'POST');
    await page.getByRole('button', { name: 'Create package' }).click();
    const res = await answer;
    assert.equal(res.status(), 409);
    assert.deepEqual((await res.json()).error, { code: 'package_exists', message: 'a package with this name already exists' });
    const message = page.getByTestId('field-error-name');
    await message.waitFor();
    assert.equal(await message.innerText(), 'A package with this name already exists. Choose another name.');
    assert.equal(await name.getAttribute('aria-invalid'), 'true');
    assert.ok(await isFocused(name), 'focus is not on the name');
    assert.match(page.url(), /\/packages\/new$/);
    assert.equal(await page.getByText(/UNIQUE|constraint|internal/).count(), 0);
    await ctx.close();
  });
});

describe('dialogs and menus', () => {
  test('a destructive dialog starts on Cancel, keeps focus inside, closes on Escape and gives focus back', async () => {
    await panel.api('POST', '/api/packages', { cookie: adminToken, body: packageBody('e2e-dialog') });
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/packages`);
    const del = page.getByRole('button', { name: 'Delete e2e-dialog', exact: true });
    await del.click();
    const dialog = page.getByRole('dialog', { name: 'Delete package e2e-dialog' });
    await dialog.waitFor();
    assert.ok(await isFocused(page.getByTestId('confirm-cancel')), 'Cancel has no focus');
    const inDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      assert.ok(await inDialog(), `${key} left the dialog`);
    }
    await shot(page, 'confirm-dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await isFocused(del), 'focus did not go back to Delete');

    // Enter on the button that has focus at first cancels.
    await del.click();
    await dialog.waitFor();
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    const names = (await panel.api('GET', '/api/packages', { cookie: adminToken })).map((p) => p.name);
    assert.ok(names.includes('e2e-dialog'), 'the package was deleted');
    await ctx.close();
  });

  test('Escape closes a menu and gives focus back to its button; a skip link leads to the main landmark', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/home`);
    await page.getByTestId('nav').waitFor();
    await page.keyboard.press('Tab');
    assert.ok(await isFocused(page.getByRole('link', { name: 'Skip to main content' })), 'the first Tab does not reach the skip link');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'MAIN');
    assert.equal(await page.getByRole('main').count(), 1);

    const group = page.getByTestId('nav-group-System');
    await group.click();
    await page.getByRole('menu').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    assert.ok(await isFocused(group), 'focus did not go back to the menu button');
    await ctx.close();
  });
});

describe('answers with a warning', () => {
  test('a suspension the host could not carry out is a warning in words; the account shows one badge and its package', async () => {
    const sue = (await panel.api('POST', '/api/accounts', { cookie: adminToken, body: { username: 'sue', password: 'sue-password-1', email: '', package_id: 1 } })).account;
    // The agent here refuses all host work: once provisioning has failed for good,
    // the row is made active by hand so that it can be suspended.
    for (let i = 0; ; i++) {
      const jobs = await panel.api('GET', `/api/jobs?account_id=${sue.id}`, { cookie: adminToken });
      if (jobs.length > 0 && jobs.every((j) => j.state === 'done' || j.state === 'failed')) break;
      assert.ok(i < 200, 'the provisioning job did not end');
      await new Promise((r) => setTimeout(r, 50));
    }
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${sue.id};`);

    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${sue.id}`);
    await page.getByTestId('toggle-suspend').click();
    await page.getByTestId('confirm-ok').click();
    const warning = page.getByTestId('suspend-warning');
    await warning.waitFor();
    const text = await warning.innerText();
    assert.match(text, /^Suspended 1 of 1 account in the panel, but not everything took effect on the server\./);
    assert.match(text, /may still work for: sue\./);
    assert.doesNotMatch(text, /agent:|partial enforcement|[A-Z][a-z]+[A-Z]\w+:/);
    assert.equal(await page.getByTestId('toast-error').count(), 0, 'a partial outcome is no error');

    const badges = page.getByTestId('account-info').getByTestId('state-badge');
    await page.getByText('Suspended', { exact: true }).first().waitFor();
    assert.deepEqual(await badges.allInnerTexts(), ['Suspended']);
    assert.equal(await page.getByTestId('account-package').innerText(), 'admin');
    await shot(page, 'suspend-warning');
    await ctx.close();
  });
});

describe('phone', () => {
  test("at 390 px the accounts table keeps each row's actions on screen, named for their row", async () => {
    const ctx = await newContext(adminToken, { width: 390, height: 844 });
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts`);
    await page.getByTestId('accounts-table').waitFor();
    for (const [role, name] of [['link', `Open ${TENANT.username}`], ['button', `Impersonate ${TENANT.username}`]]) {
      const el = page.getByRole(role, { name, exact: true });
      assert.ok(await el.isVisible(), `${name} is not visible`);
      const box = await el.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 390, `${name} is off screen: ${JSON.stringify(box)}`);
      const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('a,button')?.getAttribute('aria-label'), {
        x: box.x + box.width / 2,
        y: box.y + box.height / 2
      });
      assert.equal(hit, name, `${name} is covered`);
    }
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'the page scrolls sideways');
    await shot(page, 'accounts-390');
    await ctx.close();
  });
});

// Waits until check() answers something truthy (the panel's queued work ends quickly
// here: no agent serves it).
async function until(check, what) {
  for (let i = 0; ; i++) {
    const v = await check();
    if (v) return v;
    assert.ok(i < 200, `${what} did not happen`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('domains and DNS', () => {
  const SITE = 'bob-site.test';
  let bobToken;

  before(async () => {
    // Provisioning failed without an agent; a domain needs an active account.
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${tenant.id};`);
    bobToken = await panel.login(TENANT.username, TENANT.password);
  });

  test('DNS settings: two name servers are asked for, the panel refusing a server IP is told beside it, a save says so', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/settings/dns`);
    await page.getByTestId('dns-settings-form').waitFor();
    await page.getByLabel('Server IP').fill('127.0.0.1');
    await page.getByTestId('nameserver-1').fill('ns1.e2e.test');
    await page.getByTestId('nameserver-2').fill('  ');
    await page.getByRole('button', { name: 'Save DNS settings' }).click();
    const nsError = page.getByTestId('field-error-nameservers');
    await nsError.waitFor();
    assert.equal(await nsError.innerText(), 'Enter at least two nameserver hostnames (e.g. ns1 and ns2).');
    assert.ok(await isFocused(page.getByTestId('nameserver-1')), 'focus is not on the first name server');

    await page.getByTestId('nameserver-2').fill('ns2.e2e.test');
    await page.getByRole('button', { name: 'Save DNS settings' }).click();
    const ipError = page.getByTestId('field-error-server_ip');
    await ipError.waitFor();
    assert.equal(await ipError.innerText(), 'server_ip must not be loopback/link-local/unspecified');
    assert.ok(await isFocused(page.getByLabel('Server IP')), 'focus is not on the server IP');

    await page.getByLabel('Server IP').fill(' 192.0.2.10 ');
    await page.getByRole('button', { name: 'Save DNS settings' }).click();
    await page.getByText('DNS settings saved. New zones will use these values.').waitFor();
    const stored = await panel.api('GET', '/api/settings/dns', { cookie: adminToken });
    assert.equal(stored.server_ip, '192.0.2.10');
    assert.deepEqual(stored.nameservers, ['ns1.e2e.test', 'ns2.e2e.test']);
    await shot(page, 'settings-dns-saved');
    await ctx.close();
  });

  test('domains: field checks, a taken name and a refused path are told beside their fields; a subdomain is its label and parent', async () => {
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/domains`);
    const form = page.getByTestId('new-domain-form');
    await form.waitFor();
    await form.getByRole('button', { name: 'Create domain' }).click();
    assert.equal(await page.getByTestId('field-error-name').innerText(), 'Enter a domain name.');
    assert.ok(await isFocused(page.getByLabel('Domain name')));

    await page.getByLabel('Domain name').fill(SITE);
    await page.getByLabel('PHP version').selectOption('8.2');
    await form.getByRole('button', { name: 'Create domain' }).click();
    await page.getByTestId(`domain-row-${SITE}`).waitFor();
    const created = (await panel.api('GET', '/api/domains', { cookie: bobToken })).find((d) => d.name === SITE);
    assert.equal(created.type, 'primary');
    assert.equal(created.php_version, '8.2');
    assert.equal(created.doc_root, `/home/u${tenant.uid}/public_html`);

    await page.getByLabel('Domain name').fill(SITE);
    await form.getByRole('button', { name: 'Create domain' }).click();
    const taken = page.getByTestId('field-error-name');
    await taken.waitFor();
    assert.equal(await taken.innerText(), 'Domain already exists.');

    await page.getByLabel('Domain name').fill('other.test');
    await page.getByTestId('manual-path').check();
    await page.getByLabel('Document root').fill('a/../b');
    await form.getByRole('button', { name: 'Create domain' }).click();
    const bad = page.getByTestId('field-error-doc_root');
    await bad.waitFor();
    assert.equal(await bad.innerText(), "Invalid path: path must be canonical (no '.', '..', or double slashes)");
    assert.ok(await isFocused(page.getByLabel('Document root')));
    await shot(page, 'domains-errors');

    await page.goto(`${panel.baseURL}/domains/subdomains`);
    const sub = page.getByTestId('new-domain-form');
    await sub.waitFor();
    await page.getByLabel('Subdomain label').fill('blog');
    await sub.getByRole('button', { name: 'Create domain' }).click();
    assert.equal(await page.getByTestId('field-error-parent').innerText(), 'Choose a parent domain first.');
    await page.getByLabel('Parent domain').selectOption({ label: SITE });
    await page.getByText(`Creates blog.${SITE}`).waitFor();
    await sub.getByRole('button', { name: 'Create domain' }).click();
    await page.getByTestId(`domain-row-blog.${SITE}`).waitFor();
    const blog = (await panel.api('GET', '/api/domains', { cookie: bobToken })).find((d) => d.name === `blog.${SITE}`);
    assert.equal(blog.type, 'subdomain');
    assert.equal(blog.parent_id, created.id);
    assert.equal(blog.doc_root, `/home/u${tenant.uid}/public_html/blog`);

    await page.goto(`${panel.baseURL}/domains/parked`);
    const parked = page.getByTestId('new-domain-form');
    await parked.waitFor();
    await page.getByLabel('Domain name').fill('alias.test');
    await parked.getByRole('button', { name: 'Create domain' }).click();
    assert.equal(await page.getByTestId('field-error-parent').innerText(), 'Choose a parent domain to alias.');
    // The package's limit, as the panel answers it.
    await page.route(`${panel.baseURL}/api/domains`, (r) =>
      r.request().method() === 'POST'
        ? r.fulfill({ status: 403, contentType: 'application/json', body: JSON.stringify({ error: { code: 'limit_exceeded', message: 'parked domain limit reached (1/1)' } }) })
        : r.continue()
    );
    await page.getByLabel('Site to alias').selectOption({ label: SITE });
    await parked.getByRole('button', { name: 'Create domain' }).click();
    const limit = page.getByTestId('form-error');
    await limit.waitFor();
    assert.equal(await limit.innerText(), "Create failed: Parked domain limit reached for this account's package.");
    await ctx.close();
  });

  test("a domain's page shows its failed provisioning; Delete domain asks first and queues the deletion", async () => {
    const site = (await panel.api('GET', '/api/domains', { cookie: bobToken })).find((d) => d.name === SITE);
    const extra = (await panel.api('POST', '/api/domains', { cookie: bobToken, body: { name: 'gone.test', type: 'addon', account_id: tenant.id, php_version: '8.3' } })).domain;
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/domains/${site.id}`);
    // Without an agent the configuration job fails; the page follows the state.
    await page.getByTestId('domain-failed').waitFor();
    assert.equal(
      await page.getByTestId('domain-failure').innerText(),
      'Setting up the site failed. The server could not carry out the change. Try again; if it fails again, an administrator can read why in its details.'
    );
    assert.equal(await page.getByTestId('domain-failure-detail').count(), 0, 'a customer reads no host text');
    assert.equal(await page.getByTestId('domain-doc-root').innerText(), `/home/u${tenant.uid}/public_html`);
    await shot(page, 'domain-failed');

    await page.goto(`${panel.baseURL}/domains/${extra.id}`);
    await until(async () => (await panel.api('GET', `/api/domains/${extra.id}`, { cookie: bobToken })).state !== 'provisioning', 'the addon job end');
    const del = page.getByTestId('delete-domain');
    await del.click();
    const dialog = page.getByRole('dialog', { name: 'Delete gone.test' });
    await dialog.waitFor();
    await page.getByTestId('confirm-cancel').click();
    assert.equal((await panel.api('GET', `/api/domains/${extra.id}`, { cookie: bobToken })).state === 'deleting', false);
    await del.click();
    await page.getByTestId('confirm-ok').click();
    assert.equal((await panel.api('GET', `/api/domains/${extra.id}`, { cookie: bobToken })).state, 'deleting');
    // The host refuses the deletion here: the page says so, in words, and offers it again.
    const failure = page.getByTestId('domain-failure');
    await failure.waitFor({ timeout: 30_000 });
    assert.equal(
      await failure.innerText(),
      'Deleting the domain failed. The server could not carry out the change. Try again; if it fails again, an administrator can read why in its details.'
    );
    assert.equal((await del.innerText()).trim(), 'Delete again');
    assert.ok(!(await del.isDisabled()), 'a failed deletion cannot be asked again');
    assert.equal(await page.getByTestId('domain-deleting').count(), 0);
    await ctx.close();
  });

  test("a domain's PHP version and page cache: a bad lifetime told beside it, a plan without the cache, settings the host could not apply kept, a purge's count", async () => {
    const dom = (await panel.api('POST', '/api/domains', { cookie: bobToken, body: { name: 'fast.test', type: 'addon', account_id: tenant.id, php_version: '8.2' } })).domain;
    await until(async () => (await panel.api('GET', `/api/domains/${dom.id}`, { cookie: bobToken })).state !== 'provisioning', 'the addon job end');
    // No host here: the domain is made active by hand, as a host would have left it.
    panel.sql(`UPDATE domains SET state = 'active' WHERE id = ${dom.id};`);
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/domains/${dom.id}`);
    const perf = page.getByTestId('domain-performance');
    await perf.waitFor();

    const ttl = page.getByLabel('Cache lifetime (seconds)');
    await ttl.fill('-5');
    await page.getByTestId('cache-submit').click();
    assert.equal(await page.getByTestId('field-error-ttl_seconds').innerText(), 'Enter a whole number of seconds (0 or more).');

    await page.getByTestId('cache-enabled').check();
    await ttl.fill('120');
    await page.getByTestId('cache-submit').click();
    assert.equal(await perf.getByTestId('form-error').innerText(), "The page cache isn't available on this account's plan.");
    assert.equal((await panel.api('GET', `/api/domains/${dom.id}`, { cookie: bobToken })).cache_enabled, false);

    // On a plan with the cache the settings are stored; the refusing host cannot apply them, and the page says so.
    panel.sql('UPDATE packages SET page_cache_allowed = 1 WHERE id = 1;');
    await page.getByTestId('cache-submit').click();
    await page.getByText('The settings are saved, but the server could not apply them yet.', { exact: false }).waitFor();
    const stored = await panel.api('GET', `/api/domains/${dom.id}`, { cookie: bobToken });
    assert.equal(stored.cache_enabled, true);
    assert.equal(stored.cache_ttl_seconds, 120);
    assert.equal(await page.getByTestId('cache-enabled').isChecked(), true);
    assert.equal(await ttl.inputValue(), '120');

    await page.getByTestId('cache-purge').click();
    await page.getByText('Purging the cache failed on the server.', { exact: false }).waitFor();
    await page.route(`${panel.baseURL}/api/domains/${dom.id}/purge-cache`, (r) => r.fulfill({ contentType: 'application/json', body: '{"purged":3}' }));
    await page.getByTestId('cache-purge').click();
    await page.getByText('Purged 3 cached pages.').waitFor();

    // The host moves the site to the new version; the page follows the job to its end.
    panel.answer('SetPHPVersion', {});
    try {
      await page.getByTestId('domain-php').getByLabel('PHP version').selectOption('8.4');
      await page.getByTestId('php-submit').click();
      await page.getByText('The site now runs PHP 8.4.').waitFor();
      assert.equal((await panel.api('GET', `/api/domains/${dom.id}`, { cookie: bobToken })).php_version, '8.4');
    } finally {
      panel.answer('SetPHPVersion', null);
    }
    await shot(page, 'domain-php-cache');
    await ctx.close();
  });

  test("a domain's certificate: a request waits for an active domain; a CSR is made and shown; an upload's refusal is told; an issued one offers renewal", async () => {
    const site = (await panel.api('GET', '/api/domains', { cookie: bobToken })).find((d) => d.name === SITE);
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/domains/${site.id}`);
    const section = page.getByTestId('ssl-section');
    await section.waitFor();
    await page.getByText('No SSL certificate configured.').waitFor();
    if ((await panel.api('GET', `/api/domains/${site.id}`, { cookie: bobToken })).state !== 'active') {
      assert.ok(await page.getByTestId('ssl-request').isDisabled(), 'a request for a domain that is not active');
    }

    await section.getByText('Certificate Signing Request (CSR)').click();
    await page.getByLabel('Key type').selectOption('ecdsa-p256');
    await page.getByLabel('Additional names (SANs)').fill(`www.${SITE}\n${SITE.toUpperCase()}`);
    await page.getByLabel('Country').fill('N');
    await page.getByRole('button', { name: 'Generate CSR' }).click();
    assert.equal(await page.getByTestId('field-error-country').innerText(), 'Use the two-letter country code (e.g. NL).');
    assert.ok(await isFocused(page.getByLabel('Country')));
    await page.getByLabel('Country').fill('NL');
    await page.getByRole('button', { name: 'Generate CSR' }).click();
    const made = page.getByTestId('ssl-csr-result');
    await made.waitFor();
    assert.match(await made.innerText(), new RegExp(`ecdsa-p256 · ${SITE}, www\\.${SITE}`));
    assert.match(await page.getByLabel('CSR').inputValue(), /^-----BEGIN CERTIFICATE REQUEST-----/);
    const stored = await panel.api('GET', `/api/domains/${site.id}/ssl/csr`, { cookie: bobToken });
    assert.deepEqual([stored.key_type, stored.subject_sans], ['ecdsa-p256', [SITE, `www.${SITE}`]]);
    await shot(page, 'domain-ssl-csr');

    await section.getByText('Install an external certificate').click();
    await page.getByLabel('Certificate (PEM)').fill('not a certificate');
    await page.getByRole('button', { name: 'Validate & install' }).click();
    const refused = page.getByTestId('ssl-upload-form').getByTestId('form-error');
    await refused.waitFor();
    assert.equal(await refused.innerText(), 'Install failed: certificate PEM block missing or invalid (expected -----BEGIN CERTIFICATE-----)');

    // An issued certificate of an active domain shows its details and offers a renewal.
    panel.sql(
      `UPDATE domains SET state = 'active' WHERE id = ${site.id};` +
        `INSERT INTO ssl_certificates (domain_id, status, issuer, not_before, not_after, auto_renew, created_at, updated_at) ` +
        `VALUES (${site.id}, 'issued', 'E2E CA', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z') ` +
        `ON CONFLICT(domain_id) DO UPDATE SET status = 'issued', issuer = 'E2E CA', not_after = '2099-01-01T00:00:00Z';`
    );
    await page.reload();
    await page.getByText('SSL certificate is active.').waitFor();
    assert.equal(await page.getByTestId('ssl-auto-renew').innerText(), 'On');
    const renew = page.getByTestId('ssl-request');
    assert.equal((await renew.innerText()).trim(), 'Renew SSL Certificate');
    assert.ok(!(await renew.isDisabled()));
    assert.deepEqual(await axeFindings(page, 'domain certificate'), []);
    await ctx.close();
  });

  test('a zone: TTL below 60 is refused; a record whose job fails is taken back and told; one whose job is done is added; edit of value and TTL', async () => {
    // A new primary domain gets its zone by itself; the zone route makes it otherwise.
    let zone = (await panel.api('GET', '/api/dns/zones', { cookie: bobToken })).find((z) => z.zone_name === SITE);
    if (!zone) {
      const site = (await panel.api('GET', '/api/domains', { cookie: bobToken })).find((d) => d.name === SITE);
      panel.sql(`UPDATE domains SET state = 'active' WHERE id = ${site.id};`);
      zone = (await panel.api('POST', '/api/dns/zones', { cookie: bobToken, body: { domain_id: site.id } })).zone;
    }
    await until(async () => (await panel.api('GET', `/api/dns/zones/${zone.id}`, { cookie: bobToken })).zone.state !== 'pending', 'the zone job end');
    // Records go only into an active zone; the zone job failed here without an agent.
    panel.sql(`UPDATE dns_zones SET state = 'active' WHERE id = ${zone.id};`);

    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/dns`);
    await page.getByTestId(`zone-row-${SITE}`).waitFor();
    await page.getByRole('link', { name: `Open ${SITE}`, exact: true }).click();
    await page.waitForURL(`**/dns/${zone.id}`);
    const form = page.getByTestId('add-record-form');
    await form.waitFor();
    // The default records of a new zone.
    await page.getByTestId(`record-MX-${SITE}`).waitFor();

    await page.getByLabel('Host').fill('WWW2.');
    await page.getByText(`Saved as www2.${SITE}.`).waitFor();
    await page.getByLabel('Value').fill('192.0.2.20');
    await page.getByLabel('TTL (seconds)').fill('30');
    await form.getByRole('button', { name: 'Add record' }).click();
    assert.equal(await page.getByTestId('field-error-ttl').innerText(), 'TTL must be at least 60 seconds.');
    assert.ok(await isFocused(page.getByLabel('TTL (seconds)')));

    // Without an agent the record's job fails: the page says so and the row goes.
    await page.getByLabel('TTL (seconds)').fill('300');
    await form.getByRole('button', { name: 'Add record' }).click();
    const result = page.getByTestId('add-record-result');
    // The record's job must end first, which a loaded machine may take a while to get to.
    await result.waitFor({ timeout: 30_000 });
    assert.match(await result.innerText(), /^Failed to add record\. \S/);
    assert.equal(await page.getByTestId(`record-A-www2.${SITE}`).count(), 0);
    const after = (await panel.api('GET', `/api/dns/zones/${zone.id}/records`, { cookie: bobToken })).map((r) => r.name);
    assert.ok(!after.includes(`www2.${SITE}`), 'the failed record stayed');
    await shot(page, 'dns-record-failed');

    // A job the agent carried out (the page is told so; the worker here still fails it).
    await page.route(/\/api\/jobs\/\d+$/, (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify({ id: 1, kind: 'dns.record_upsert', state: 'done' }) }));
    const sent = [];
    page.on('request', (r) => {
      if (r.url().includes(`/api/dns/zones/${zone.id}/records`) && r.method() !== 'GET') sent.push([r.method(), r.postDataJSON()]);
    });
    await page.getByLabel('Host').fill(`txt.${SITE}`);
    await page.getByLabel('Type').selectOption('TXT');
    await page.getByLabel('Value').fill('hello world');
    await form.getByRole('button', { name: 'Add record' }).click();
    await page.getByText('Record added.').waitFor();
    assert.equal(await page.getByLabel('Value').inputValue(), '', 'the form was not cleared');
    // The TTL of the failed try stayed in the form.
    assert.deepEqual(sent, [['POST', { name: `txt.${SITE}`, type: 'TXT', content: 'hello world', ttl: 300 }]], 'a done record was taken back');

    await page.getByTestId(`edit-A-www.${SITE}`).click();
    const dialog = page.getByTestId('edit-record-dialog');
    await dialog.waitFor();
    await dialog.getByLabel('TTL (seconds)').fill('10');
    await dialog.getByRole('button', { name: 'Save' }).click();
    assert.equal(await page.getByTestId('field-error-edit_ttl').innerText(), 'TTL must be at least 60 seconds.');
    await dialog.getByLabel('Value').fill('192.0.2.11');
    await dialog.getByLabel('TTL (seconds)').fill('600');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    const www = (await panel.api('GET', `/api/dns/zones/${zone.id}/records`, { cookie: bobToken })).find((r) => r.name === `www.${SITE}` && r.type === 'A');
    assert.deepEqual([www.content, www.ttl], ['192.0.2.11', 600]);
    await ctx.close();
  });

  test('an administrator installs PowerDNS from the zones page and is told why it failed; adds no records', async () => {
    const zone = (await panel.api('GET', '/api/dns/zones', { cookie: adminToken })).find((z) => z.zone_name === SITE);
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/dns`);
    await page.getByTestId('install-pdns').click();
    const result = page.getByTestId('pdns-result');
    await result.waitFor();
    assert.match(await result.innerText(), /^Install failed: \S/);
    await page.goto(`${panel.baseURL}/dns/${zone.id}`);
    await page.getByTestId('admin-records-note').waitFor();
    assert.equal(await page.getByTestId('add-record-form').count(), 0);
    await ctx.close();
  });

  test('at 390 px the domain and zone pages do not scroll sideways and have no serious accessibility finding', async () => {
    const site = (await panel.api('GET', '/api/domains', { cookie: bobToken })).find((d) => d.name === SITE);
    const zone = (await panel.api('GET', '/api/dns/zones', { cookie: bobToken })).find((z) => z.zone_name === SITE);
    const findings = [];
    const ctx = await newContext(bobToken, { width: 390, height: 844 });
    const page = await ctx.newPage();
    for (const p of ['/domains', '/domains/subdomains', '/domains/parked', `/domains/${site.id}`, '/dns', `/dns/${zone.id}`]) {
      await page.goto(`${panel.baseURL}${p}`);
      await page.waitForLoadState('networkidle');
      await page.getByTestId('nav').waitFor({ state: 'attached' });
      assert.equal(await page.getByText(/Failed to load/).count(), 0, `${p} failed to load`);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${p} scrolls sideways at 390 px`);
      await shot(page, `${p.slice(1).replaceAll('/', '_')}-390`);
      findings.push(...(await axeFindings(page, `${p} at 390 px`)));
    }
    await ctx.close();
    assert.deepEqual(findings, []);
  });
});

describe('pages that tell the truth', () => {
  let bobToken;
  const hostPHP = (versions, dflt) => ({ nginx_active: true, apache_active: true, php_versions: versions, php_default: dflt });
  const NOT_INSTALLED = (v) =>
    `PHP ${v} is not installed on this server. An administrator installs it (as root: apt-get install php${v}-fpm, from a package source that carries PHP ${v}); until then, choose an installed version.`;

  before(async () => {
    bobToken = await panel.login(TENANT.username, TENANT.password);
  });
  afterEach(() => {
    for (const m of ['WebStatus', 'CreateDomainConfig', 'SetPHPVersion', 'RemoveDomainConfig', 'DeleteDNSZone']) panel.answer(m, null);
  });

  test("the domain form offers the host's PHP versions with its default chosen; a version it lacks is refused beside the field", async () => {
    panel.answer('WebStatus', hostPHP(['8.2'], '8.2'));
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/domains/addons`);
    const select = page.getByTestId('php-select');
    await select.waitFor();
    await until(async () => (await select.locator('option').allInnerTexts()).length === 1, "the host's versions");
    assert.deepEqual(await select.locator('option').allInnerTexts(), ['PHP 8.2 (default)']);
    assert.equal(await select.inputValue(), '8.2');
    assert.equal(await page.getByText('The versions installed on this server.').count(), 1);

    // A version the host lacks, sent anyway: the route's own refusal, told beside the field.
    await page.route(`${panel.baseURL}/api/domains`, (r) =>
      r.request().method() === 'POST' ? r.continue({ postData: JSON.stringify({ ...r.request().postDataJSON(), php_version: '8.3' }) }) : r.continue()
    );
    await page.getByLabel('Domain name').fill('lacks.test');
    await page.getByTestId('new-domain-form').getByRole('button', { name: 'Create domain' }).click();
    const refused = page.getByTestId('field-error-php');
    await refused.waitFor();
    assert.equal(await refused.innerText(), 'This PHP version is not installed on this server. Choose one of the versions offered, or ask an administrator to install it.');
    assert.equal((await panel.api('GET', '/api/domains', { cookie: bobToken })).some((d) => d.name === 'lacks.test'), false);
    assert.deepEqual(await axeFindings(page, 'domain form with host versions'), []);
    await shot(page, 'domains-php-from-host');
    await ctx.close();
  });

  test('a domain whose setup failed says why in words, is set up again on an installed version, and is deleted', async () => {
    // Made while the host does not name its versions; its setup then fails for the version.
    panel.answer('CreateDomainConfig', () => ({ error: { code: 'php_not_installed', message: 'create_domain_config: install php8.3: phpfpm: PHP 8.3 is not installable on this distribution' } }));
    const dom = (await panel.api('POST', '/api/domains', { cookie: bobToken, body: { name: 'retry.test', type: 'addon', account_id: tenant.id, php_version: '8.3' } })).domain;
    await until(async () => (await panel.api('GET', `/api/domains/${dom.id}`, { cookie: bobToken })).state === 'failed', 'the failed setup');
    panel.answer('WebStatus', hostPHP(['8.2'], '8.2'));

    // An administrator reads the host's own text behind the sentence.
    const admin = await newContext(adminToken);
    const adminPage = await admin.newPage();
    await adminPage.goto(`${panel.baseURL}/domains/${dom.id}`);
    const detail = adminPage.getByTestId('domain-failure-detail');
    await detail.waitFor();
    await detail.getByText('Details for administrators').click();
    assert.match(await detail.innerText(), /PHP 8\.3 is not installable on this distribution/);
    await admin.close();

    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/domains/${dom.id}`);
    await page.getByTestId('domain-failed').waitFor();
    assert.equal(await page.getByTestId('domain-failure').innerText(), `Setting up the site failed. ${NOT_INSTALLED('8.3')}`);
    assert.equal(await page.getByTestId('domain-failure-detail').count(), 0);
    assert.ok(!(await page.content()).includes('agent logs'), 'a customer is sent to the agent logs');
    const version = page.getByTestId('retry-version');
    await version.waitFor();
    assert.equal(await version.inputValue(), '8.2');
    assert.deepEqual(await axeFindings(page, 'failed domain'), []);
    await shot(page, 'domain-failed-retry');

    panel.answer('CreateDomainConfig', {});
    await page.getByTestId('retry-domain').click();
    await page.getByTestId('domain-info').getByText('Active').waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('domain-failed').count(), 0);
    const stored = await panel.api('GET', `/api/domains/${dom.id}`, { cookie: bobToken });
    assert.deepEqual([stored.state, stored.php_version, stored.last_job.state], ['active', '8.2', 'done']);

    // The host has nothing of it to remove: the deletion ends, and the page says it is gone.
    panel.answer('RemoveDomainConfig', {});
    panel.answer('DeleteDNSZone', {});
    await page.getByTestId('delete-domain').click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('domain-gone').waitFor({ timeout: 30_000 });
    const left = await panel.request('GET', `/api/domains/${dom.id}`, { cookie: bobToken });
    assert.equal(left.status, 404);
    await ctx.close();
  });

  test('a failed PHP switch says what failed and shows what runs; a cache change after it reaches the host', async () => {
    const dom = (await panel.api('POST', '/api/domains', { cookie: bobToken, body: { name: 'switch.test', type: 'addon', account_id: tenant.id, php_version: '8.2' } })).domain;
    await until(async () => (await panel.api('GET', `/api/domains/${dom.id}`, { cookie: bobToken })).state !== 'provisioning', 'the setup job end');
    panel.sql(`UPDATE domains SET state = 'active' WHERE id = ${dom.id};`);
    panel.answer('WebStatus', hostPHP(['8.2', '8.4'], '8.4'));
    panel.answer('SetPHPVersion', () => ({ error: { code: 'php_not_installed', message: 'set_php_version: install php8.4: not installable' } }));
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/domains/${dom.id}`);
    const section = page.getByTestId('domain-php');
    await section.waitFor();
    await until(async () => (await section.getByLabel('PHP version').locator('option').allInnerTexts()).length === 2, "the host's versions");
    assert.deepEqual(await section.getByLabel('PHP version').locator('option').allInnerTexts(), ['PHP 8.2', 'PHP 8.4']);
    await section.getByLabel('PHP version').selectOption('8.4');
    await page.getByTestId('php-submit').click();
    const failed = page.getByTestId('php-failed');
    await failed.waitFor({ timeout: 30_000 });
    assert.equal(await failed.innerText(), `The switch to PHP 8.4 failed; the site still runs PHP 8.2. ${NOT_INSTALLED('8.4')}`);
    await until(async () => (await page.getByTestId('php-running').innerText()) === 'The site runs PHP 8.2.', 'what runs');
    assert.equal((await panel.api('GET', `/api/domains/${dom.id}`, { cookie: bobToken })).php_version, '8.2');
    assert.deepEqual(await axeFindings(page, 'failed PHP switch'), []);
    await shot(page, 'domain-php-failed');

    // The vhost a cache change writes is built on the version that runs.
    let sent = null;
    panel.answer('CreateDomainConfig', (req) => ((sent = req), { result: {} }));
    await page.getByTestId('cache-enabled').check();
    await page.getByLabel('Cache lifetime (seconds)').fill('60');
    await page.getByTestId('cache-submit').click();
    await page.getByText('Page cache on (60 s).').waitFor();
    assert.equal(sent?.php_version, '8.2');
    await ctx.close();
  });

  test("errors a customer can act on, from the routes' own answers: an SSH key, a CNAME at the apex, a certificate authority out of reach", async () => {
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/ssh-keys`);
    await page.getByLabel('Label').fill('laptop');
    await page.getByLabel('Public key').fill('my laptop');
    await page.getByRole('button', { name: 'Add key' }).click();
    const keyError = page.getByTestId('field-error-public_key');
    await keyError.waitFor();
    assert.equal(await keyError.innerText(), 'This is not a public SSH key. Paste the one line of your .pub file; it begins with ssh-ed25519, ssh-rsa or ecdsa-sha2-nistp256.');
    assert.deepEqual(await axeFindings(page, 'ssh key refused'), []);

    const zone = (await panel.api('GET', '/api/dns/zones', { cookie: bobToken })).find((z) => z.zone_name === 'bob-site.test');
    await page.goto(`${panel.baseURL}/dns/${zone.id}`);
    const form = page.getByTestId('add-record-form');
    await form.waitFor();
    await page.getByLabel('Host').fill('@');
    await page.getByLabel('Type').selectOption('CNAME');
    await page.getByLabel('Value').fill('elsewhere.example.com');
    await page.getByLabel('TTL (seconds)').fill('300');
    await form.getByRole('button', { name: 'Add record' }).click();
    const apex = page.getByTestId('field-error-host');
    await apex.waitFor();
    assert.equal(
      await apex.innerText(),
      "A CNAME cannot sit at the zone's apex, beside its SOA and NS records. Use an A or AAAA record for the domain itself, or put the CNAME on a name below it, such as www."
    );

    // The certificate authority of this panel is one nothing serves.
    const site = (await panel.api('GET', '/api/domains', { cookie: bobToken })).find((d) => d.name === 'fast.test');
    await page.goto(`${panel.baseURL}/domains/${site.id}`);
    await page.getByTestId('ssl-request').click();
    const sslError = page.getByTestId('ssl-last-error');
    await sslError.waitFor({ timeout: 60_000 });
    assert.equal(
      await sslError.innerText(),
      'The certificate authority could not be reached from this server. Try again later; if it keeps failing, an administrator checks that the server can reach the internet.'
    );
    assert.equal(await page.getByTestId('ssl-failure-detail').count(), 0);
    assert.ok(!(await page.content()).includes('127.0.0.1:9'), 'the raw failure reached a customer');
    assert.deepEqual(await axeFindings(page, 'certificate failure'), []);
    await ctx.close();

    const admin = await newContext(adminToken);
    const adminPage = await admin.newPage();
    await adminPage.goto(`${panel.baseURL}/domains/${site.id}`);
    const detail = adminPage.getByTestId('ssl-failure-detail');
    await detail.waitFor();
    await detail.getByText('Details for administrators').click();
    assert.match(await detail.innerText(), /127\.0\.0\.1:9/);
    await admin.close();
  });

  test('a self-signed certificate that expires soon is shown as such, with a request rather than a renewal', async () => {
    const site = (await panel.api('GET', '/api/domains', { cookie: bobToken })).find((d) => d.name === 'switch.test');
    const dir = path.join(panel.dir, 'self-signed');
    mkdirSync(dir, { recursive: true });
    const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '10', '-subj', '/CN=switch.test'], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    const notAfter = new Date(Date.now() + 10 * 24 * 3600 * 1000 - 60_000).toISOString().replace(/\.\d+Z$/, 'Z');
    panel.sql(
      `INSERT INTO ssl_certificates (domain_id, status, issuer, not_before, not_after, auto_renew, cert_path, key_path, created_at, updated_at) ` +
        `VALUES (${site.id}, 'issued', 'switch.test', '2026-01-01T00:00:00Z', '${notAfter}', 0, '${path.join(dir, 'cert.pem')}', '${path.join(dir, 'key.pem')}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z') ` +
        `ON CONFLICT(domain_id) DO UPDATE SET status = 'issued', issuer = excluded.issuer, not_after = excluded.not_after, auto_renew = 0, cert_path = excluded.cert_path;`
    );
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/domains/${site.id}`);
    const status = page.getByTestId('ssl-status');
    await status.getByText('A self-signed certificate is installed: browsers warn every visitor that the site is not secure.').waitFor();
    assert.equal(await page.getByTestId('ssl-issuer').innerText(), 'switch.test (self-signed)');
    assert.equal(await page.getByTestId('ssl-days-left').innerText(), '· 9 days left');
    assert.match(await page.getByTestId('ssl-expiry').innerText(), /^Expires in 9 days\. Install a new certificate, or request one/);
    assert.equal((await page.getByTestId('ssl-request').innerText()).trim(), 'Request SSL Certificate');
    assert.equal(await page.getByTestId('ssl-auto-renew').innerText(), 'Off');
    assert.deepEqual(await axeFindings(page, 'self-signed certificate'), []);
    await shot(page, 'domain-ssl-self-signed');
    await ctx.close();
  });
});

describe('package transfer', () => {
  test('export shows the text and downloads it as a .vstb file; importing it back creates what is missing and skips the rest', async () => {
    const auth = { cookie: adminToken };
    const limits = { cpu_quota_percent: 150, memory_max_bytes: 768 * 1024 * 1024, tasks_max: 96, disk_quota_bytes: 3 * 1024 ** 3, inode_quota: 70000 };
    await panel.api('POST', '/api/packages', { ...auth, body: { name: 'moving-plan', limits } });
    const catalogue = await panel.api('GET', '/api/packages', auth);

    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/packages`);
    await page.getByTestId('package-row-moving-plan').waitFor();
    await page.getByTestId('export-packages').click();
    const dialog = page.getByTestId('export-dialog');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), new RegExp(`${catalogue.length} packages in this transfer text`));
    const text = await dialog.getByLabel('Transfer text').inputValue();
    assert.match(text, /^VSTB1\.[A-Za-z0-9_-]+$/);
    const [download] = await Promise.all([page.waitForEvent('download'), dialog.getByRole('button', { name: 'Download .vstb' }).click()]);
    assert.match(download.suggestedFilename(), /^packages-\d{4}-\d{2}-\d{2}T[\d-]+Z\.vstb$/);
    const saved = path.join(artifactDir('downloads'), download.suggestedFilename());
    await download.saveAs(saved);
    assert.equal(readFileSync(saved, 'utf8'), text);
    await shot(page, 'packages-export');
    await page.keyboard.press('Escape');

    // The plan leaves this panel; the file brings it back with its limits.
    const moving = catalogue.find((p) => p.name === 'moving-plan');
    await panel.api('DELETE', `/api/packages/${moving.id}`, auth);
    await page.reload();
    await page.getByTestId('packages-table').waitFor();
    assert.equal(await page.getByTestId('package-row-moving-plan').count(), 0);

    await page.getByTestId('import-packages').click();
    const importer = page.getByTestId('import-dialog');
    await importer.getByLabel('Transfer text').fill('not a transfer text');
    await importer.getByRole('button', { name: 'Import', exact: true }).click();
    await importer.getByText(/not a package bundle/).waitFor();

    await importer.getByLabel('Transfer text').fill(`\n${text}\n`);
    await importer.getByRole('button', { name: 'Import', exact: true }).click();
    const result = importer.getByTestId('import-result');
    await result.waitFor();
    assert.match(await result.innerText(), new RegExp(`Created 1, skipped ${catalogue.length - 1}, total ${catalogue.length}`));
    assert.match(await result.innerText(), /already exists/);
    await shot(page, 'packages-import');
    await page.keyboard.press('Escape');
    await page.getByTestId('package-row-moving-plan').waitFor();
    const back = (await panel.api('GET', '/api/packages', auth)).find((p) => p.name === 'moving-plan');
    assert.deepEqual(
      Object.fromEntries(Object.keys(limits).map((k) => [k, back.limits[k]])),
      limits
    );
    await ctx.close();
  });
});

describe('pages that follow their jobs', () => {
  let bobToken;
  before(async () => {
    bobToken = await panel.login(TENANT.username, TENANT.password);
  });

  // Each GET of url answers the panel's real record or list, passed through edit(answer, n)
  // with n the number of the read (0 for the first); edit may answer a status instead.
  async function rewrite(page, url, edit) {
    const reads = [];
    await page.route(url, async (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      const n = reads.length;
      reads.push(n);
      const res = await route.fetch();
      const out = edit(await res.json(), n);
      if (typeof out === 'number') return route.fulfill({ status: out, contentType: 'application/json', body: JSON.stringify({ error: { code: 'not_found', message: 'not found' } }) });
      return route.fulfill({ response: res, body: JSON.stringify(out) });
    });
    return reads;
  }

  // Runs the page's timers on until check() holds, then a minute more.
  async function runUntil(page, check, what) {
    for (let i = 0; !(await check()); i++) {
      assert.ok(i < 120, `${what} did not happen`);
      await page.clock.runFor(1000);
    }
  }

  test('a domain list follows its rows to Active and Failed without a reload, and stops asking once they settle', async () => {
    const make = async (name) => (await panel.api('POST', '/api/domains', { cookie: bobToken, body: { name, type: 'addon', account_id: tenant.id, php_version: '8.3' } })).domain;
    const ok = await make('follow-ok.test');
    const bad = await make('follow-bad.test');
    await until(async () => (await panel.api('GET', `/api/domains/${bad.id}`, { cookie: bobToken })).state === 'failed', 'the failed job');
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.clock.install();
    // The jobs end on the third read: one done (a host would have made it active), one failed as it did here.
    // A domain whose deletion failed here stays "deleting" for want of a host; it is left out.
    const ours = (d) => d.id === ok.id || d.id === bad.id;
    const reads = await rewrite(page, `${panel.baseURL}/api/domains`, (list, n) =>
      list
        .filter((d) => ours(d) || d.state !== 'deleting')
        .map((d) => (ours(d) ? { ...d, state: n < 2 ? 'provisioning' : d.id === ok.id ? 'active' : d.state } : d))
    );
    await page.goto(`${panel.baseURL}/domains/addons`);
    const badge = (name) => page.getByTestId(`domain-row-${name}`).getByTestId('state-badge');
    await badge('follow-ok.test').waitFor();
    assert.deepEqual([await badge('follow-ok.test').innerText(), await badge('follow-bad.test').innerText()], ['Provisioning', 'Provisioning']);
    await runUntil(page, async () => (await badge('follow-ok.test').innerText()) === 'Active', 'Active');
    assert.equal(await badge('follow-bad.test').innerText(), 'Failed');
    const asked = reads.length;
    await page.clock.runFor(60_000);
    assert.equal(reads.length, asked, 'the list was read again after every row settled');
    await ctx.close();
  });

  test("a domain's page follows its job; an account's page stops asking once the account is gone", async () => {
    const dom = (await panel.api('POST', '/api/domains', { cookie: bobToken, body: { name: 'follow-page.test', type: 'addon', account_id: tenant.id, php_version: '8.3' } })).domain;
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.clock.install();
    await rewrite(page, `${panel.baseURL}/api/domains/${dom.id}`, (d, n) => ({ ...d, state: n < 2 ? 'provisioning' : 'active' }));
    await page.goto(`${panel.baseURL}/domains/${dom.id}`);
    await page.getByTestId('domain-provisioning').waitFor();
    await runUntil(page, async () => (await page.getByTestId('domain-info').count()) > 0, 'the active domain');
    assert.equal(await page.getByTestId('domain-info').getByTestId('state-badge').innerText(), 'Active');

    // The account's deletion: read twice as deleting, then gone.
    const reads = await rewrite(page, `${panel.baseURL}/api/accounts/${tenant.id}/status`, (st, n) => (n < 3 ? { ...st, account: { ...st.account, state: 'deleting' } } : 404));
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}`);
    await page.getByTestId('account-deleting').waitFor();
    await runUntil(page, async () => (await page.getByTestId('account-gone').count()) > 0, 'the account gone');
    const asked = reads.length;
    await page.clock.runFor(60_000);
    assert.equal(reads.length, asked, 'the page went on asking about a deleted account');
    assert.equal(asked, 4);
    await ctx.close();
  });
});

describe('phone layout', () => {
  const SITE = 'bob-site.test';

  // Every element's box lies on the screen of the given width.
  async function onScreen(locator, width, what) {
    await locator.scrollIntoViewIfNeeded();
    const box = await locator.boundingBox();
    assert.ok(box && box.width > 0 && box.x >= 0 && box.x + box.width <= width, `${what} is off screen: ${JSON.stringify(box)}`);
  }

  test('at 390 px DNS records, accounts and the audit log show every column of a row as a card', async () => {
    const bobToken = await panel.login(TENANT.username, TENANT.password);
    const zone = (await panel.api('GET', '/api/dns/zones', { cookie: bobToken })).find((z) => z.zone_name === SITE);
    // A second mail exchanger, as a host that carried out its job would hold it (the job
    // fails here and takes the record back).
    panel.sql(
      `INSERT INTO dns_records (zone_id, name, type, content, ttl, managed, created_at, updated_at) ` +
        `VALUES (${zone.id}, '${SITE}', 'MX', '20 mx2.${SITE}.', 300, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');`
    );
    const findings = [];
    const ctx = await newContext(adminToken, { width: 390, height: 844 });
    const page = await ctx.newPage();

    await page.goto(`${panel.baseURL}/dns/${zone.id}`);
    const mx = page.getByTestId(`record-MX-${SITE}`);
    await mx.first().waitFor();
    const cards = await mx.all();
    assert.equal(cards.length, 2);
    const seen = [];
    for (const card of cards) {
      const text = await card.innerText();
      for (const label of ['HOST', 'TYPE', 'VALUE', 'TTL']) assert.ok(text.includes(label), `no ${label} in ${text}`);
      await onScreen(card.getByText(/^\d+ \S+$/), 390, 'an MX value');
      await onScreen(card.getByRole('button', { name: /^Edit MX/ }), 390, 'Edit');
      seen.push(`${text.match(/VALUE\s+(.+)/)[1].trim()} ${text.match(/TTL\s+(\d+)/)[1]}`);
    }
    // The two MX rows tell apart by value and TTL.
    seen.sort();
    assert.match(seen[0], /^10 mail\.bob-site\.test\.? 3600$/);
    assert.match(seen[1], /^20 mx2\.bob-site\.test\.? 300$/);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'the zone page scrolls sideways');
    await shot(page, 'dns-records-390');
    findings.push(...(await axeFindings(page, 'zone at 390 px')));

    await page.goto(`${panel.baseURL}/accounts`);
    const row = page.getByTestId(`account-row-${TENANT.username}`);
    await row.waitFor();
    for (const [what, el] of [
      ['the state', row.getByTestId('state-badge')],
      ['the e-mail', row.getByText('bob@example.test')],
      ['Impersonate', row.getByRole('button', { name: `Impersonate ${TENANT.username}` })]
    ]) {
      await onScreen(el, 390, what);
    }
    // Sorting moves to a control of its own.
    await page.getByLabel('Sort by').selectOption('uid');
    await page.getByRole('button', { name: 'Ascending; sort descending' }).click();
    assert.equal(await page.getByTestId('accounts-table').locator('tbody tr').last().getAttribute('data-testid'), 'account-row-admin');
    findings.push(...(await axeFindings(page, 'accounts at 390 px')));

    await page.goto(`${panel.baseURL}/audit`);
    const entry = page.getByTestId('audit-table').locator('tbody tr').first();
    await entry.waitFor();
    for (const label of ['TIME', 'ACTOR', 'ACTION', 'TARGET', 'RESULT']) assert.ok((await entry.innerText()).includes(label));
    await onScreen(entry.getByTestId('state-badge'), 390, 'the result');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'the audit log scrolls sideways');
    await shot(page, 'audit-390');
    findings.push(...(await axeFindings(page, 'audit at 390 px')));

    // Wider, the audit log is a table that scrolls sideways: its region takes focus.
    await page.setViewportSize({ width: 700, height: 844 });
    const region = page.getByTestId('audit-table-scroll');
    await page.waitForFunction(() => document.querySelector('[data-testid="audit-table-scroll"]')?.getAttribute('tabindex') === '0');
    assert.equal(await region.getAttribute('role'), 'region');
    await region.focus();
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelector('[data-testid="audit-table-scroll"]').scrollLeft > 0);
    findings.push(...(await axeFindings(page, 'audit at 700 px')));
    await ctx.close();
    assert.deepEqual(findings, []);
  });
});

describe('administrators and resellers', () => {
  test("the administrator's domain list names each owner and can be searched", async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/domains`);
    const row = page.getByTestId('domain-row-bob-site.test');
    await row.waitFor();
    assert.equal(await row.getByTestId('domain-owner').innerText(), TENANT.username);
    const search = page.getByLabel('Search domains');
    await search.fill('BOB');
    await row.waitFor();
    await search.fill('no-such-owner');
    await page.getByText('No domain matches the search.').waitFor();
    await search.fill('site.test');
    await row.waitFor();
    assert.deepEqual(await axeFindings(page, '/domains as admin'), []);
    await ctx.close();
  });

  test('a reseller creating an account sees the packages it may use, and why there are none', async () => {
    const rita = (await panel.api('GET', '/api/accounts', { cookie: adminToken })).find((a) => a.username === RESELLER.username);
    const ritaToken = await panel.login(RESELLER.username, RESELLER.password);
    const ctx = await newContext(ritaToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/new`);
    const reason = page.getByTestId('no-packages-reason');
    await reason.waitFor();
    assert.equal(await reason.innerText(), 'You have no packages yet. Accounts you create use one of your own packages: create one first.');

    // Two packages of its own; the pool has room for the smaller one only.
    const small = { ...packageBody('rita-small'), limits: { ...packageBody('x').limits, disk_quota_bytes: 1024 ** 3 } };
    const big = { ...packageBody('rita-big'), limits: { ...packageBody('x').limits, disk_quota_bytes: 8 * 1024 ** 3 } };
    await panel.api('POST', '/api/packages', { cookie: ritaToken, body: small });
    await panel.api('POST', '/api/packages', { cookie: ritaToken, body: big });
    await panel.api('PUT', `/api/resellers/${rita.id}/limits`, { cookie: adminToken, body: { max_users: 5, max_disk_quota_bytes: 4 * 1024 ** 3 } });
    await page.reload();
    await page.getByTestId('package-choices').waitFor();
    assert.equal(await page.getByRole('radio').count(), 2, 'packages of others are offered');
    assert.equal(await page.getByRole('radio', { name: /rita-big/ }).isDisabled(), true);
    assert.equal(await page.getByTestId('package-choice-rita-big').getByTestId('package-refusal').innerText(), 'Not available: it needs 8.00 GiB of disk and your pool has 4.00 GiB left.');
    assert.equal(await page.getByRole('radio', { name: /rita-small/ }).isDisabled(), false);
    await shot(page, 'reseller-new-account');
    assert.deepEqual(await axeFindings(page, '/accounts/new as reseller'), []);

    // A full pool: no package can take an account, and the page says why.
    await panel.api('PUT', `/api/resellers/${rita.id}/limits`, { cookie: adminToken, body: { max_users: 0, max_disk_quota_bytes: 512 * 1024 ** 2 } });
    await page.reload();
    await reason.waitFor();
    assert.match(await reason.innerText(), /^None of your packages fits what is left of your reseller pool\./);
    await ctx.close();
  });
});

describe('what this host can do', () => {
  test('package transfer without a transfer key names the setting where it is offered', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    // The panel's answer when config.yaml has no package_transfer_key (this one has).
    await page.route(`${panel.baseURL}/api/packages/export`, (r) =>
      r.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: { code: 'transfer_key_missing', message: 'package transfer is not configured' } }) })
    );
    await page.goto(`${panel.baseURL}/packages`);
    await page.getByTestId('export-packages').click();
    const off = page.getByTestId('transfer-off');
    await off.waitFor();
    assert.match(await off.innerText(), /package_transfer_key in the panel's config\.yaml is not set\. Set it to the same key on every panel/);
    assert.equal(await page.getByTestId('export-packages').count(), 0);
    assert.equal(await page.getByTestId('import-packages').count(), 0);
    assert.equal(await page.getByTestId('toast-error').count(), 0);
    assert.deepEqual(await axeFindings(page, '/packages without a transfer key'), []);
    await ctx.close();
  });

  // The wording without databases is held by the unit tests of suspension.ts.
  test("an account's suspension texts name the database logins this build manages", async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}`);
    const note = page.getByTestId('suspension-note');
    await note.waitFor();
    assert.equal(await note.innerText(), "Suspension stops the account's sites, PHP and database logins; deletion removes its home and every record.");
    await ctx.close();
  });

  test("a domain's page reads its signing request only when the status says one waits; its Files open the document root", async () => {
    const bobToken = await panel.login(TENANT.username, TENANT.password);
    const domains = await panel.api('GET', '/api/domains', { cookie: bobToken });
    const site = domains.find((d) => d.name === 'bob-site.test');
    const plain = domains.find((d) => d.name === 'fast.test');
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    const csrReads = [];
    page.on('request', (r) => r.url().endsWith('/ssl/csr') && r.method() === 'GET' && csrReads.push(r.url()));

    // No request waits: none is asked for, whatever is opened.
    await page.goto(`${panel.baseURL}/domains/${plain.id}`);
    await page.getByTestId('ssl-section').waitFor();
    await page.getByText('Certificate Signing Request (CSR)').click();
    await page.getByText('Install an external certificate').click();
    await page.waitForLoadState('networkidle');
    assert.deepEqual(csrReads, [], 'a signing request was asked for where none waits');

    // One waits (made in the certificate test): it is read once, and shown.
    await page.goto(`${panel.baseURL}/domains/${site.id}`);
    await page.getByTestId('ssl-section').waitFor();
    assert.equal(await page.getByTestId('domain-files').getAttribute('href'), `/files/${tenant.id}?path=public_html`);
    await page.getByText('Certificate Signing Request (CSR)').click();
    await page.getByTestId('ssl-csr-result').waitFor();
    await page.getByText('Install an external certificate').click();
    await page.waitForLoadState('networkidle');
    assert.deepEqual(csrReads, [`${panel.baseURL}/api/domains/${site.id}/ssl/csr`]);
    await ctx.close();
  });
});

describe('mail', () => {
  // The domain the domain tests above made, made active there.
  const MAIL_SITE = 'bob-site.test';
  let bobToken;

  before(async () => {
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${tenant.id};`);
    panel.sql(`UPDATE domains SET state = 'active' WHERE name = '${MAIL_SITE}';`);
    bobToken = await panel.login(TENANT.username, TENANT.password);
    panel.answer('EnsureMailDomain', {});
    panel.answer('CreateMailbox', { maildir_path: `/home/u${tenant.uid}/Maildir/${MAIL_SITE}/info` });
    panel.answer('DeleteMailbox', {});
    panel.answer('ReloadMailMaps', {});
  });

  after(() => {
    for (const m of ['EnsureMailDomain', 'CreateMailbox', 'DeleteMailbox', 'ReloadMailMaps']) panel.answer(m, null);
  });

  test('a mailbox made through the form opens its page; a taken address and the package limit are told in words', async () => {
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/mail/new`);
    await page.getByTestId('mailbox-form').waitFor();
    await page.getByRole('button', { name: 'Create mailbox' }).click();
    await page.getByTestId('field-error-local_part').waitFor();
    assert.ok(await isFocused(page.getByLabel('Address')), 'focus is not on the address');
    assert.deepEqual(await axeFindings(page, '/mail/new with errors'), []);

    await page.getByRole('combobox', { name: 'Domain' }).selectOption({ label: MAIL_SITE });
    await page.getByLabel('Address').fill('info');
    await page.getByLabel('Password (≥ 8 chars)', { exact: true }).fill('mail-pass-4711');
    await page.getByRole('button', { name: 'Create mailbox' }).click();
    await page.waitForURL(/\/mail\/\d+$/);
    await page.getByTestId('mailbox-details').waitFor();
    assert.match(await page.getByTestId('connection').innerText(), /port 993, TLS/);
    const sent = (await panel.api('GET', '/api/mailboxes', { cookie: bobToken })).map((m) => m.address);
    assert.deepEqual(sent, [`info@${MAIL_SITE}`]);
    assert.deepEqual(await axeFindings(page, '/mail/[id]'), []);

    await page.goto(`${panel.baseURL}/mail/new`);
    await page.getByRole('combobox', { name: 'Domain' }).selectOption({ label: MAIL_SITE });
    await page.getByLabel('Address').fill('info');
    await page.getByLabel('Password (≥ 8 chars)', { exact: true }).fill('mail-pass-4711');
    await page.getByRole('button', { name: 'Create mailbox' }).click();
    assert.equal(await page.getByTestId('field-error-local_part').innerText(), 'Mailbox already exists.');

    panel.sql(`UPDATE packages SET max_mailboxes = 1 WHERE id = ${tenant.package_id};`);
    try {
      await page.getByLabel('Address').fill('sales');
      await page.getByRole('button', { name: 'Create mailbox' }).click();
      await page.getByText("Mailbox limit for this account's package has been reached.").waitFor();
    } finally {
      panel.sql(`UPDATE packages SET max_mailboxes = 0 WHERE id = ${tenant.package_id};`);
    }
    await shot(page, 'mail-limit');
    await ctx.close();
  });

  test('aliases: one added, the catch-all set, a bad target refused beside its field', async () => {
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/mail/aliases`);
    await page.getByTestId('alias-form').waitFor();
    await page.getByRole('textbox', { name: 'From' }).fill('sales');
    await page.getByRole('textbox', { name: 'Forwards to' }).fill('info@bob-mail.test,');
    await page.getByRole('button', { name: 'Add alias' }).click();
    assert.equal(await page.getByTestId('field-error-target').innerText(), 'Enter one or more addresses, separated by commas.');
    await page.getByRole('textbox', { name: 'Forwards to' }).fill('info@bob-mail.test, boss@example.test');
    await page.getByRole('button', { name: 'Add alias' }).click();
    await page.getByTestId('alias-row-sales').waitFor();
    await page.getByRole('textbox', { name: 'Catch-all' }).fill('info@bob-mail.test');
    await page.getByRole('button', { name: 'Save catch-all' }).click();
    await page.getByTestId('remove-catchall').waitFor();
    const domain = (await panel.api('GET', '/api/mail/domains', { cookie: bobToken }))[0];
    const stored = await panel.api('GET', `/api/mail/domains/${domain.id}/aliases`, { cookie: bobToken });
    assert.deepEqual(stored.map((a) => [a.local_part, a.target]), [['', 'info@bob-mail.test'], ['sales', 'info@bob-mail.test, boss@example.test']]);
    await page.getByRole('button', { name: `Edit sales@${MAIL_SITE}` }).click();
    await page.getByRole('dialog').waitFor();
    assert.deepEqual(await axeFindings(page, '/mail/aliases with a dialog'), []);
    await shot(page, 'mail-aliases');
    await ctx.close();
  });

  test('spam settings: thresholds checked, senders listed, a refused or unsent entry told in words', async () => {
    panel.answer('RenderRspamdMaps', {});
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/mail/spam`);
      await page.getByTestId('spam-policy-form').waitFor();
      await page.getByRole('spinbutton', { name: 'Spam threshold' }).fill('8');
      await page.getByRole('spinbutton', { name: 'Reject threshold' }).fill('7');
      await page.getByRole('button', { name: 'Save policy' }).click();
      assert.equal(await page.getByTestId('field-error-threshold_reject').innerText(), 'Reject threshold must be at least the spam threshold.');
      await page.getByRole('combobox', { name: 'Mode' }).selectOption('reject');
      await page.getByRole('spinbutton', { name: 'Reject threshold' }).fill('12');
      await page.getByRole('button', { name: 'Save policy' }).click();
      await page.getByTestId('policy-saved').waitFor();
      const domain = (await panel.api('GET', '/api/mail/domains', { cookie: bobToken }))[0];
      const policy = await panel.api('GET', `/api/mail/domains/${domain.id}/spam`, { cookie: bobToken });
      assert.deepEqual([policy.mode, policy.threshold_spam, policy.threshold_reject], ['reject', 8, 12]);

      const white = page.getByTestId('whitelist-card');
      await white.getByRole('textbox', { name: 'Sender' }).fill('not a sender');
      await white.getByRole('button', { name: 'Add' }).click();
      assert.equal(await white.getByTestId('field-error-pattern').innerText(), 'Enter an address, or an "@" and a domain.');
      await white.getByRole('textbox', { name: 'Sender' }).fill('@friend.test');
      await white.getByRole('button', { name: 'Add' }).click();
      await page.getByTestId('whitelist-row-@friend.test').waitFor();
      await white.getByRole('textbox', { name: 'Sender' }).fill('@friend.test');
      await white.getByRole('button', { name: 'Add' }).click();
      assert.equal(await white.getByTestId('field-error-pattern').innerText(), 'That sender is on this list already.');

      panel.answer('RenderRspamdMaps', () => ({ error: { code: 'handler_error', message: 'render_rspamd_maps: disk full' } }));
      const black = page.getByTestId('blacklist-card');
      await black.getByRole('textbox', { name: 'Sender' }).fill('spam@friend.test');
      await black.getByRole('button', { name: 'Add' }).click();
      await black.getByText('Saved, but the mail server did not take the change yet; it is sent again with the next change.').waitFor();
      const lists = await panel.api('GET', `/api/mail/domains/${domain.id}/spam/lists`, { cookie: bobToken });
      assert.deepEqual(lists.map((e) => [e.kind, e.pattern]), [['blacklist', 'spam@friend.test'], ['whitelist', '@friend.test']]);
      assert.deepEqual(await axeFindings(page, '/mail/spam with messages'), []);
      await shot(page, 'mail-spam');
    } finally {
      panel.answer('RenderRspamdMaps', null);
      await ctx.close();
    }
  });

  test('Open Webmail: not installed told in words, else the browser goes to a one-time sign-on address', async () => {
    const box = (await panel.api('GET', '/api/mailboxes', { cookie: bobToken }))[0];
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    try {
      panel.answer('RoundcubeStatus', { installed: false });
      await page.goto(`${panel.baseURL}/mail/${box.id}`);
      await page.getByTestId('mailbox-details').waitFor();
      await page.getByRole('button', { name: 'Open Webmail →' }).click();
      assert.equal(await page.getByTestId('webmail-error').innerText(), 'Webmail is not installed. Ask your admin to enable Roundcube.');
      assert.deepEqual(await axeFindings(page, '/mail/[id] without webmail'), []);

      panel.answer('RoundcubeStatus', { installed: true, url: '/webmail/' });
      // The sign-on page itself logs in to the host's webmail, which this test has none of.
      await page.route('**/webmail-sso?*', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<title>Webmail</title>' }));
      await page.getByRole('button', { name: 'Open Webmail →' }).click();
      await page.waitForURL(/\/webmail-sso\?token=[0-9a-f]{48}$/);
    } finally {
      panel.answer('RoundcubeStatus', null);
      await ctx.close();
    }
  });

  test('mail components: an administrator installs them, and lists that did not arrive are named', async () => {
    panel.sql(`UPDATE mail_install_state SET installed = 1, hostname = 'mail.e2e.test' WHERE id = 1;`);
    panel.answer('RoundcubeStatus', { installed: false });
    panel.answer('RspamdStatus', { installed: false, active: false });
    panel.answer('InstallRspamd', {});
    panel.answer('RenderRspamdMaps', () => ({ error: { code: 'handler_error', message: 'disk full' } }));
    panel.answer('InstallRoundcube', { url: 'https://mail.e2e.test/webmail/', installed: true });
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/mail`);
      await page.getByTestId('mail-components').waitFor();
      assert.equal(await page.getByTestId('webmail-state').innerText(), 'not installed');
      await page.getByRole('button', { name: 'Install/refresh rspamd' }).click();
      const result = page.getByTestId('component-result');
      await result.waitFor();
      assert.match(await result.innerText(), /^rspamd installed, with warnings: sender lists not pushed for bob-site\.test \(handler_error: disk full\)$/);
      await page.getByRole('button', { name: 'Install Webmail (Roundcube)' }).click();
      await page.getByText('Webmail installed at https://mail.e2e.test/webmail/.').waitFor();
      await page.getByRole('button', { name: 'Install/refresh OpenDKIM' }).click();
      await page.getByText(/^Install failed: /).waitFor();
      assert.deepEqual(await axeFindings(page, '/mail with an install result'), []);
      await shot(page, 'mail-components');
    } finally {
      for (const m of ['RoundcubeStatus', 'RspamdStatus', 'InstallRspamd', 'RenderRspamdMaps', 'InstallRoundcube']) panel.answer(m, null);
      await ctx.close();
    }
  });

  test('mail settings: a refused host name is told beside its field, a new one asks for a reinstall once mail is installed', async () => {
    panel.sql(`UPDATE mail_install_state SET installed = 1, hostname = 'mail.e2e.test' WHERE id = 1;`);
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/settings/mail`);
    await page.getByTestId('mail-hostname-form').waitFor();
    await page.getByRole('textbox', { name: 'Override' }).fill('localhost');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByTestId('field-error-hostname').waitFor();
    await page.getByRole('textbox', { name: 'Override' }).fill('mx.e2e.test');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Reinstall the mail stack on the Mail page to apply it.').waitFor();
    await page.getByTestId('hostname-drift').waitFor();
    assert.equal(await page.getByTestId('effective-hostname').innerText(), 'mx.e2e.test');
    assert.deepEqual(await axeFindings(page, '/settings/mail'), []);
    await page.getByRole('textbox', { name: 'Override' }).fill('');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Override cleared.').waitFor();
    await ctx.close();
  });
});

describe('security settings', () => {
  test('/security: the engine mode with its not-blocking warning, the malware switches with the auto-suspend warning, and the bans', async () => {
    panel.answer('WAFSetMode', {});
    panel.answer('CrowdSecDecisions', {
      decisions: [{ id: 41, source: '203.0.113.7', scenario: 'crowdsecurity/ssh-bf', action: 'ban', duration: '3h12m', origin: 'crowdsec' }]
    });
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/security`);
    await page.getByTestId('waf-mode-form').waitFor();
    assert.ok(await page.getByTestId('waf-mode-On').isChecked(), 'nothing stored reads as On');
    assert.equal(await page.getByTestId('waf-not-blocking').count(), 0);
    await page.getByTestId('waf-mode-DetectionOnly').check();
    await page.getByTestId('waf-not-blocking').waitFor();
    await page.getByTestId('waf-mode-save').click();
    await page.getByTestId('toast-success').first().waitFor();
    assert.deepEqual(await panel.api('GET', '/api/security/waf', { cookie: adminToken }), { mode: 'DetectionOnly' });

    assert.deepEqual(
      [await page.getByTestId('auto-quarantine').isChecked(), await page.getByTestId('auto-clean').isChecked(), await page.getByTestId('auto-suspend').isChecked()],
      [true, false, true],
      'the defaults: on, off, on'
    );
    await page.getByTestId('auto-suspend').uncheck();
    await page.getByTestId('auto-suspend-off').waitFor();
    await page.getByTestId('malware-automation-save').click();
    await until(
      async () => (await panel.api('GET', '/api/security/malware-automation', { cookie: adminToken })).auto_suspend === false,
      'auto-suspend stored off'
    );

    const table = page.getByTestId('crowdsec-table');
    await table.getByText('203.0.113.7').first().waitFor();
    assert.ok((await table.innerText()).includes('crowdsecurity/ssh-bf'));
    const findings = await axeFindings(page, '/security with warnings and bans');
    await shot(page, 'security');

    // Where CrowdSec is not installed the agent cannot answer; the page says so.
    panel.answer('CrowdSecDecisions', null);
    await page.reload();
    assert.equal(await page.getByTestId('crowdsec-unavailable').innerText(), 'CrowdSec is not available on this host.');
    assert.ok(await page.getByTestId('waf-mode-DetectionOnly').isChecked(), 'the stored mode is shown');
    findings.push(...(await axeFindings(page, '/security without CrowdSec')));
    assert.deepEqual(findings, []);
    panel.answer('WAFSetMode', null);
    await ctx.close();
  });

  test("an account's WAF switch: off and on again, with the sites the host could not change named", async () => {
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${tenant.id};`);
    const bobToken = await panel.login(TENANT.username, TENANT.password);
    const dom = (await panel.api('POST', '/api/domains', { cookie: bobToken, body: { name: 'waf-switch.test', type: 'addon', account_id: tenant.id, php_version: '8.2' } })).domain;
    await until(async () => (await panel.api('GET', `/api/domains/${dom.id}`, { cookie: bobToken })).state !== 'provisioning', 'the setup job end');
    panel.sql(`UPDATE domains SET state = 'active' WHERE id = ${dom.id};`);
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}`);
    const card = page.getByTestId('waf-card');
    await card.waitFor();
    const before = await card.getByTestId('waf-state').innerText();

    // The stand-in agent refuses the vhost rewrite: the switch is kept and the site named.
    await card.getByRole('button', { name: before === 'On' ? 'Disable' : 'Enable' }).click();
    const warning = page.getByTestId('waf-warning');
    await warning.waitFor();
    assert.match(await warning.innerText(), /waf-switch\.test: /);
    const after = before === 'On' ? 'Off' : 'On';
    await until(async () => (await card.getByTestId('waf-state').innerText()) === after, 'the switch shown as stored');

    panel.answer('CreateDomainConfig', {});
    await card.getByRole('button', { name: after === 'On' ? 'Disable' : 'Enable' }).click();
    await until(async () => (await card.getByTestId('waf-state').innerText()) === before, 'the switch back');
    assert.equal(await page.getByTestId('waf-warning').count(), 0, 'every site took it');
    assert.deepEqual(await axeFindings(page, `/accounts/${tenant.id} WAF`), []);
    panel.answer('CreateDomainConfig', null);
    await ctx.close();
  });

  test('/usage draws the rows the sampler stored', async () => {
    const now = Date.now();
    const ts = (minutesAgo) => new Date(Math.floor((now - minutesAgo * 60_000) / 60_000) * 60_000).toISOString().replace('.000Z', 'Z');
    const r = spawnSync('sqlite3', [path.join(panel.dir, 'metrics.db')], {
      input:
        'PRAGMA busy_timeout=5000;\n' +
        [10, 5]
          .map(
            (m, i) =>
              `INSERT OR REPLACE INTO resource_metrics_raw (account_id, ts, cpu_usec_delta, mem_bytes, io_read_delta, io_write_delta, disk_bytes, bw_out_delta) VALUES (${tenant.id}, '${ts(m)}', ${(i + 1) * 250000}, ${(i + 1) * 1048576}, 4096, 8192, 52428800, 65536);`
          )
          .join('\n'),
      encoding: 'utf8'
    });
    assert.equal(r.status, 0, r.stderr);
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/usage`);
    await page.getByTestId('view-account').click();
    const answered = page.waitForResponse((res) => res.url().includes(`/api/metrics/accounts/${tenant.id}?`));
    await page.getByTestId('account-picker').fill(TENANT.username);
    await page.getByRole('option', { name: new RegExp(`^${TENANT.username}\\b`) }).click();
    const body = await (await answered).json();
    assert.deepEqual(
      body.series.map((b) => [b.cpu_usec, b.mem_bytes_max]),
      [
        [250000, 1048576],
        [500000, 2097152]
      ],
      'the stored rows, oldest first'
    );
    const cpu = page.getByTestId('chart-CPU (µs / bucket)');
    await cpu.locator('canvas').first().waitFor();
    assert.equal(await cpu.getByTestId('chart-empty').count(), 0);
    await shot(page, 'usage-from-rows');
    await ctx.close();
  });
});

describe('mail nodes', () => {
  const NODE = {
    id: 7,
    label: 'mx1',
    base_url: 'https://mx1.example.net:8443',
    cert_fingerprint: '0123456789abcdef'.repeat(4),
    state: 'active',
    last_seen: '2026-01-02T03:04:05Z',
    created_at: '2026-01-02T03:04:05Z',
    updated_at: '2026-01-02T03:04:05Z'
  };
  const refusal = (status, code, message) => ({ status, contentType: 'application/json', body: JSON.stringify({ error: { code, message } }) });

  test('/nodes: pairing checked in the form, refusals in the node’s words, probe and unpair told; axe on the page and the dialog', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/nodes`);
    await page.getByText('No mail node has been paired. Mail lives on this server.').waitFor();
    const form = page.getByTestId('pair-node-form');
    await page.getByTestId('node-url').fill('http://mx1.example.net');
    await page.getByTestId('node-pin').fill('12ab');
    await form.getByRole('button', { name: 'Pair node' }).click();
    assert.equal(await page.getByTestId('field-error-base_url').innerText(), 'The address must begin with https://.');
    assert.equal(await page.getByTestId('field-error-pin').innerText(), 'Enter the 6-digit PIN shown on the node’s console.');

    let paired = false;
    let pairs = 0;
    await page.route(`${panel.baseURL}/api/nodes/pair`, (r) => {
      pairs += 1;
      if (pairs === 1) return r.fulfill(refusal(401, 'pair_failed', 'nodeauth: POST /api/node/pair: status 401: invalid pin'));
      paired = true;
      return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ node: NODE }) });
    });
    await page.route(`${panel.baseURL}/api/nodes`, (r) =>
      r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(paired ? [NODE] : []) })
    );
    await page.getByTestId('node-url').fill(NODE.base_url);
    await page.getByTestId('node-pin').fill('123456');
    await form.getByRole('button', { name: 'Pair node' }).click();
    const pinError = page.getByTestId('field-error-pin');
    await pinError.waitFor();
    assert.equal(await pinError.innerText(), 'The mail node refused the pairing: nodeauth: POST /api/node/pair: status 401: invalid pin');

    await form.getByRole('button', { name: 'Pair node' }).click();
    const done = page.getByTestId('node-paired');
    await done.waitFor();
    assert.match(await done.innerText(), /https:\/\/mx1\.example\.net:8443.*0123456789abcdef…/s);
    const row = page.getByTestId('node-row-7');
    await row.waitFor();
    const findings = await axeFindings(page, '/nodes with a node');
    await shot(page, 'nodes-paired');

    await page.route(`${panel.baseURL}/api/nodes/7/probe`, (r) =>
      r.fulfill(refusal(502, 'unreachable', 'nodeauth: GET /api/node/status: status 503: down'))
    );
    await row.getByRole('button', { name: 'Probe mx1' }).click();
    const probeError = page.getByTestId('toast-error').last();
    await probeError.waitFor();
    assert.match(await probeError.innerText(), /Probe failed: The mail node could not be reached: nodeauth: GET \/api\/node\/status: status 503: down/);

    await page.route(`${panel.baseURL}/api/nodes/7/unpair`, (r) =>
      r.fulfill(refusal(409, 'mailboxes_exist', 'delete all mailboxes (they live on the mail node) before unpairing'))
    );
    await row.getByRole('button', { name: 'Unpair mx1' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    findings.push(...(await axeFindings(page, '/nodes with a dialog')));
    await dialog.getByRole('button', { name: 'Unpair node' }).click();
    await page.getByText('Unpair failed: Mailboxes live on this node. Delete them all before unpairing it.').waitFor();
    assert.deepEqual(findings, []);
    await ctx.close();
  });

  test('/nodes is for administrators: a tenant is told so and the routes refuse', async () => {
    const bob = await panel.login(TENANT.username, TENANT.password);
    const ctx = await newContext(bob);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/nodes`);
    await page.getByTestId('nodes-unavailable').waitFor();
    const status = await page.evaluate(async () => (await fetch('/api/nodes')).status);
    assert.equal(status, 403);
    await ctx.close();
  });
});

describe('pages', () => {
  test('every page of this build renders without a load failure (screenshots in the artifact folder)', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/home`);
    const paths = await builtPaths(page);
    assert.ok(paths.length > 5);

    const failures = [];
    for (const p of paths) {
      await page.goto(`${panel.baseURL}${p}`);
      await page.waitForLoadState('networkidle');
      await page.getByTestId('nav').waitFor();
      const loadFailures = await page.getByText(/Failed to load/).allInnerTexts();
      if (loadFailures.length) failures.push(`${p}: ${loadFailures.join(' | ')}`);
      await shot(page, p.slice(1).replaceAll('/', '_') || 'root');
    }
    assert.deepEqual(failures, []);
    assert.deepEqual(pageErrors, [], 'uncaught errors in the pages');
    await ctx.close();
  });

  test('no serious or critical accessibility finding on any page, signed out, signed in and on a phone', async () => {
    const check = axeFindings;
    const findings = [];

    const out = await newContext();
    const login = await out.newPage();
    await login.goto(`${panel.baseURL}/login`);
    await login.getByRole('button', { name: 'Sign in' }).waitFor();
    findings.push(...(await check(login, '/login')));
    await out.close();

    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/home`);
    for (const p of await builtPaths(page)) {
      await page.goto(`${panel.baseURL}${p}`);
      await page.waitForLoadState('networkidle');
      await page.getByTestId('nav').waitFor();
      findings.push(...(await check(page, p)));
    }
    // Messages and a dialog on screen.
    await page.goto(`${panel.baseURL}/accounts/new`);
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByTestId('field-error-username').waitFor();
    findings.push(...(await check(page, '/accounts/new with errors')));
    await page.goto(`${panel.baseURL}/packages`);
    await page.getByRole('button', { name: 'Delete e2e-basic' }).click();
    await page.getByRole('dialog').waitFor();
    findings.push(...(await check(page, '/packages with a dialog')));
    await ctx.close();

    const phone = await newContext(adminToken, { width: 390, height: 844 });
    const small = await phone.newPage();
    for (const p of ['/home', '/accounts', '/packages']) {
      await small.goto(`${panel.baseURL}${p}`);
      await small.waitForLoadState('networkidle');
      findings.push(...(await check(small, `${p} at 390 px`)));
    }
    await phone.close();
    assert.deepEqual(findings, []);
  });
});

describe('applications, cron and PHP settings', () => {
  let bobToken;
  before(async () => {
    bobToken = await panel.login(TENANT.username, TENANT.password);
    // The stand-in agent provisions nothing; the installer needs an active account.
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${tenant.id};`);
  });
  afterEach(() => {
    for (const m of ['CronApply', 'GetPHPIniOverrides', 'SetPHPIniOverrides', 'CreateDBUser', 'CreateDatabase']) panel.answer(m, null);
  });
  // The WordPress install stored the tenant's primary database user and a database; the
  // database pages' tests start from a tenant without them.
  after(() => {
    panel.sql(`DELETE FROM mariadb_db_grants WHERE database_id IN (SELECT id FROM mariadb_databases WHERE account_id = ${tenant.id});
DELETE FROM mariadb_databases WHERE account_id = ${tenant.id};
DELETE FROM mariadb_users WHERE account_id = ${tenant.id};`);
  });

  test('a cron job is made from a preset and listed', async () => {
    let pushed = null;
    panel.answer('CronApply', (req) => ((pushed = req), { result: { bytes: 1, changed: true } }));
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/cron-jobs`);
    await page.getByRole('button', { name: 'Every day at 03:00' }).click();
    assert.equal(await page.getByLabel('Schedule', { exact: true }).inputValue(), '0 3 * * *');
    await page.getByLabel('Command').fill('php artisan schedule:run');
    await page.getByRole('button', { name: 'Add cron job' }).click();
    await page.getByText('Cron job added.').waitFor();
    const row = page.getByTestId('crons').getByText('php artisan schedule:run');
    await row.waitFor();
    assert.equal(pushed?.entries?.[0]?.schedule, '0 3 * * *');
    assert.deepEqual(await axeFindings(page, 'cron jobs'), []);
    await shot(page, 'cron-jobs');
    await ctx.close();
  });

  test('php.ini: a bad value is refused; a save without a PHP site says no pool file exists yet', async () => {
    panel.answer('GetPHPIniOverrides', { entries: [] });
    panel.answer('SetPHPIniOverrides', { path: '(inline in pool.d)', count: 0, skipped: 0 });
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/php-ini`);
    const memory = page.getByLabel('memory_limit');
    await memory.fill('lots');
    await page.getByRole('button', { name: 'Save PHP settings' }).click();
    await page.getByText(/That value is not accepted: memory_limit/).first().waitFor();
    await memory.fill('256M');
    await page.getByRole('button', { name: 'Save PHP settings' }).click();
    await page.getByTestId('php-ini-no-pool').waitFor();
    assert.deepEqual(await axeFindings(page, 'php settings'), []);
    await ctx.close();
  });

  test('a WordPress install shows its passwords once', async () => {
    panel.answer('CreateDBUser', { username: `u${tenant.uid}` });
    panel.answer('CreateDatabase', {});
    await panel.api('POST', '/api/domains', { cookie: bobToken, body: { name: 'wp-site.test', type: 'addon', account_id: tenant.id, php_version: '8.2' } });
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/installer/wordpress`);
    await page.getByLabel('Domain').selectOption({ label: 'wp-site.test' });
    await page.getByLabel('Administrator name').fill('boss');
    await page.getByLabel('Administrator e-mail').fill('boss@wp-site.test');
    await page.getByRole('button', { name: 'Install WordPress' }).click();
    await page.getByTestId('wp-credentials').waitFor();
    assert.match(await page.getByTestId('wp-admin-pass').innerText(), /^[0-9a-f]{32}$/);
    assert.match(await page.getByTestId('wp-db-pass').innerText(), /^[0-9a-f]{32}$/);
    assert.deepEqual(await axeFindings(page, 'wordpress credentials'), []);
    await page.goto(`${panel.baseURL}/installer`);
    await page.getByTestId('installs').getByText('https://wp-site.test').waitFor();
    assert.equal(await page.getByTestId('wp-credentials').count(), 0);
    assert.deepEqual(await axeFindings(page, 'installer'), []);
    await ctx.close();
  });

  test('the PHP extensions and staging pages load and have no serious accessibility finding', async () => {
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/php-extensions`);
    await page.getByTestId('php-extensions').getByText('opcache').waitFor();
    assert.deepEqual(await axeFindings(page, 'php extensions'), []);
    await page.goto(`${panel.baseURL}/installer/staging`);
    await page.getByTestId('staging-copies').waitFor();
    assert.deepEqual(await axeFindings(page, 'staging'), []);
    await ctx.close();
  });
});

describe('malware', () => {
  let bobToken;
  const QID = 'a'.repeat(32);
  before(async () => {
    bobToken = await panel.login(TENANT.username, TENANT.password);
  });
  afterEach(() => {
    for (const m of ['ScanPath', 'QuarantineFile', 'RestoreQuarantine', 'AppRepair', 'SetMalwareWatch']) panel.answer(m, null);
  });

  test('scan now ends with its finding quarantined; a quarantined file is restored; a finding without WordPress says so', async () => {
    panel.answer('ScanPath', {
      files_scanned: 3,
      duration_ms: 5,
      findings: [{ path: 'public_html/shell.php', signature: 'Php.Webshell', engine: 'clamav', severity: 'high', size_bytes: 120 }]
    });
    panel.answer('QuarantineFile', { quarantine_id: QID, quarantine_path: `/home/u${tenant.uid}/.vestrion-quarantine/${QID}` });
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/malware`);
    await page.getByTestId('malware-scans').getByText('No scans yet.').waitFor();
    await page.getByRole('button', { name: 'Scan now' }).click();
    await page.getByText('Scan started.').waitFor();
    // The job runs in the panel; the page reads the list again until the scan ends.
    await page.getByTestId('malware-scans').getByTestId('scan-state').getByText('Done').waitFor({ timeout: 20_000 });
    const held = page.getByTestId(`quarantine-${QID}`);
    await held.getByText('public_html/shell.php').waitFor();
    await held.getByText('Held malware').waitFor();
    assert.deepEqual(await axeFindings(page, 'malware'), []);
    await shot(page, 'account-malware');

    let restored = null;
    panel.answer('RestoreQuarantine', (req) => ((restored = req), { result: { restored_path: 'public_html/shell.php' } }));
    await held.getByRole('button', { name: 'Restore public_html/shell.php', exact: true }).click();
    await page.getByText('Restored to public_html/shell.php.').waitFor();
    assert.deepEqual(restored, { uid: tenant.uid, quarantine_id: QID });
    await page.getByTestId('malware-quarantine').getByText('Nothing is in quarantine.').waitFor();

    await page.getByRole('link', { name: /^View scan/ }).click();
    const finding = page.getByTestId('malware-findings').getByRole('row', { name: /shell\.php/ });
    await finding.getByText('Php.Webshell').waitFor();
    await page.getByTestId('scan-summary').getByText('3', { exact: true }).waitFor();
    panel.answer('AppRepair', { ok: false, detail: 'no WordPress install found above this path' });
    await finding.getByRole('button', { name: 'Repair WP public_html/shell.php' }).click();
    await page.getByTestId('malware-note').getByText('No WordPress install found above this file.').waitFor();
    await finding.getByRole('button', { name: 'Restore backup public_html/shell.php' }).click();
    await page.getByTestId('no-snapshots').getByText('No pre-infection backup snapshot covers this file').waitFor();
    assert.deepEqual(await axeFindings(page, 'malware scan'), []);
    await shot(page, 'account-malware-scan');
    await ctx.close();
  });

  test("an administrator turns an account's real-time scanning off and on", async () => {
    const sent = [];
    panel.answer('SetMalwareWatch', (req) => (sent.push(req), { result: {} }));
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}`);
    const card = page.getByTestId('malware-watch-card');
    await card.getByText('On', { exact: true }).waitFor();
    await card.getByRole('button', { name: 'Turn off' }).click();
    await card.getByText('Off', { exact: true }).waitFor();
    await card.getByRole('button', { name: 'Turn on' }).click();
    await card.getByText('On', { exact: true }).waitFor();
    assert.deepEqual(sent, [
      { uid: tenant.uid, enabled: false },
      { uid: tenant.uid, enabled: true }
    ]);
    assert.deepEqual(await axeFindings(page, 'account with malware switch'), []);
    await ctx.close();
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

describe('databases', () => {
  let bobToken;

  before(async () => {
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${tenant.id};`);
    bobToken = await panel.login(TENANT.username, TENANT.password);
    panel.answer('CreateDBUserNamed', {});
    panel.answer('CreateDatabase', {});
    panel.answer('GrantDBPrivileges', {});
  });

  after(() => {
    for (const m of ['CreateDBUserNamed', 'CreateDatabase', 'GrantDBPrivileges']) panel.answer(m, null);
  });

  test('the wizard makes a user and a database and shows the password once; their pages pass axe', async () => {
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/databases/wizard`);
    const form = page.getByTestId('wizard-form');
    await form.waitFor();
    await page.getByTestId('db-suffix-input').fill('9shop');
    await form.getByRole('button', { name: 'Create database and user' }).click();
    assert.equal(await page.getByTestId('field-error-db_suffix').innerText(), 'Invalid database name.');
    assert.ok(await isFocused(page.getByTestId('db-suffix-input')));

    await page.getByTestId('db-suffix-input').fill('shop');
    await page.getByTestId('user-suffix-input').fill('app');
    await page.getByLabel('Password', { exact: true }).fill('wizard-pass-1');
    await page.getByLabel('Confirm password').fill('wizard-pass-1');
    await form.getByRole('button', { name: 'Create database and user' }).click();
    const done = page.getByTestId('wizard-done');
    await done.waitFor();
    assert.equal(await page.getByTestId('wizard-db').innerText(), `u${tenant.uid}_shop`);
    assert.equal(await page.getByTestId('wizard-user').innerText(), `u${tenant.uid}_app`);
    assert.equal(await page.getByTestId('wizard-password').innerText(), 'wizard-pass-1');
    const findings = await axeFindings(page, 'wizard done');
    await shot(page, 'databases-wizard-done');
    await page.getByRole('button', { name: 'Run the wizard again' }).click();
    await form.waitFor();
    assert.equal(await page.getByText('wizard-pass-1').count(), 0, 'the password is shown once');
    assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), '');

    await page.goto(`${panel.baseURL}/databases`);
    const row = page.getByTestId(`database-row-u${tenant.uid}_shop`);
    await row.waitFor();
    await row.getByRole('link', { name: `u${tenant.uid}_shop`, exact: true }).click();
    await page.getByTestId('database-info').waitFor();
    await page.getByTestId(`grant-u${tenant.uid}_app`).waitFor();
    findings.push(...(await axeFindings(page, 'database page')));
    await shot(page, 'database-page');

    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/dbusers`);
    await page.getByTestId(`db-user-u${tenant.uid}_app`).waitFor();
    findings.push(...(await axeFindings(page, 'db users')));
    await shot(page, 'account-dbusers');
    assert.deepEqual(findings, []);
    await ctx.close();
  });

  test("a new database's refusals are told in the page's words; the primary user's password is shown once", async () => {
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/databases/new`);
    const form = page.getByTestId('new-database-form');
    await form.waitFor();
    await page.getByTestId('short-name-input').fill('Shop');
    await form.getByRole('button', { name: 'Create database' }).click();
    assert.equal(await page.getByTestId('field-error-short_name').innerText(), 'Invalid database name.');
    await page.route(`${panel.baseURL}/api/databases`, (r) =>
      r.request().method() === 'POST'
        ? r.fulfill({ status: 403, contentType: 'application/json', body: JSON.stringify({ error: { code: 'limit_exceeded', message: 'database limit reached (1/1)' } }) })
        : r.continue()
    );
    await page.getByTestId('short-name-input').fill('blog');
    await form.getByRole('button', { name: 'Create database' }).click();
    const refusal = page.getByTestId('form-error');
    await refusal.waitFor();
    assert.match(await refusal.innerText(), /Package database limit reached\./);
    await shot(page, 'database-new-limit');

    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/dbusers`);
    await page.getByTestId('create-primary-user').click();
    const shown = page.getByTestId('primary-password');
    await shown.waitFor();
    const text = await shown.innerText();
    assert.match(text, new RegExp(`u${tenant.uid} is [0-9a-f]{32}\\. It is shown only now\\.`));
    await shown.getByRole('button', { name: 'Done' }).click();
    assert.equal(await shown.count(), 0);
    await page.reload();
    await page.getByTestId(`db-user-u${tenant.uid}`).waitFor();
    assert.equal(await page.getByTestId('primary-password').count(), 0, 'a reload shows no password');
    await ctx.close();
  });
});

describe('portable archives', () => {
  const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
  const summary = {
    account: { username: 'shop', uid: 20001, role: 'user', home_dir: '/home/u20001' },
    created_at: '2026-01-02T03:04:05Z',
    components_included: ['files', 'databases'],
    databases: ['shop_wp'],
    mailboxes: ['info@shop.example'],
    source_server: { hostname: 'old.example' },
    cron_count: 2,
    domain_counts: { addon: 2 },
    dns_zone_count: 1,
    dns_record_count: 4,
    ssl_cert_count: 1,
    mail_alias_count: 3,
    db_user_count: 2,
    multi_user_db_count: 1
  };

  test('import as a new account: upload, preview, create, the stream told line by line, then the account opens', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    let sent = '';
    await page.route(`${panel.baseURL}/api/archives/inspect`, (r) => r.fulfill(json(summary)));
    await page.route(`${panel.baseURL}/api/archives/import-as-new`, (r) => {
      sent = r.request().postDataBuffer()?.toString('latin1') ?? '';
      const lines = [
        { phase: 'stage', message: 'upload received (7 bytes)' },
        { phase: 'detect', message: 'detecting archive format' },
        { phase: 'inspect', message: 'reading manifest' },
        { phase: 'create', message: 'creating account newshop' },
        { phase: 'queue', message: 'queueing agent provisioning + restore jobs' },
        { phase: 'done', account_id: tenant.id, job_ids: [1, 2], manifest: { original_username: 'shop', old_uid: 20001, new_uid: 20042, databases: 1, mailboxes: 1, crons_imported: 0 } }
      ];
      return r.fulfill({ status: 200, contentType: 'application/x-ndjson; charset=utf-8', body: lines.map((l) => JSON.stringify(l)).join('\n') + '\n' });
    });
    await page.goto(`${panel.baseURL}/accounts/import`);
    await page.getByTestId('archive-file').setInputFiles({ name: 'shop.vra', mimeType: 'application/octet-stream', buffer: Buffer.from('archive') });
    await page.getByTestId('inspect').click();
    const preview = page.getByTestId('manifest-preview');
    await preview.waitFor();
    assert.match(await preview.innerText(), /shop \(uid 20001\)/);
    assert.equal(await page.getByTestId('username-input').inputValue(), 'shop', 'the user name comes from the manifest');
    assert.deepEqual(await axeFindings(page, 'import preview'), []);
    await page.getByTestId('username-input').fill('newshop');
    await page.getByTestId('password-input').fill('newshop-pass-1');
    await page.getByTestId('package-select').selectOption({ index: 1 });
    await page.getByRole('button', { name: 'Create account from archive' }).click();
    const result = page.getByTestId('import-result');
    await result.waitFor();
    assert.match(await result.innerText(), /uid 20042\) created\. Provisioning \+ restore queued\./);
    const log = await page.getByTestId('import-log').innerText();
    assert.match(log, /\[stage\] upload received \(7 bytes\)/);
    assert.match(log, /\[queue\] queueing agent provisioning \+ restore jobs/);
    assert.match(sent, /name="username"\r\n\r\nnewshop/);
    assert.match(sent, /"ssh":false/);
    await shot(page, 'accounts-import-done');
    await page.waitForURL(`${panel.baseURL}/accounts/${tenant.id}`, { timeout: 6000 });
    await ctx.close();
  });

  test("an import's error event is told, and a URL source states what it refuses", async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.route(`${panel.baseURL}/api/archives/inspect-from-url`, (r) =>
      r.fulfill(json({ error: { code: 'fetch_failed', message: 'fetch: refusing to connect to private/link-local 10.0.0.1' } }, 502))
    );
    await page.route(`${panel.baseURL}/api/archives/import-from-url`, (r) =>
      r.fulfill({ status: 200, contentType: 'application/x-ndjson', body: '{"phase":"stage","message":"fetching x"}\n{"phase":"error","error_code":"username_exists","message":"username already taken"}\n' })
    );
    await page.goto(`${panel.baseURL}/accounts/import`);
    await page.getByLabel('From URL').check();
    assert.match(await page.getByTestId('import-source').innerText(), /Private, loopback and link-local addresses are refused\./);
    await page.getByTestId('archive-url').fill('http://10.0.0.1/a.vra');
    await page.getByTestId('inspect').click();
    await page.getByTestId('inspect-error').waitFor();
    await page.getByTestId('username-input').fill('bob');
    await page.getByTestId('password-input').fill('bob-password-2');
    await page.getByTestId('package-select').selectOption({ index: 1 });
    await page.getByRole('button', { name: 'Create account from archive' }).click();
    await page.getByTestId('field-error-username').waitFor();
    assert.match(await page.getByTestId('import-log').innerText(), /\[error\] \[username_exists\]: username already taken/);
    assert.deepEqual(await axeFindings(page, 'import refused'), []);
    await ctx.close();
  });

  test('the archive card: generate, download, restore and delete; the import card uploads with its mode', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const base = `${panel.baseURL}/api/accounts/${tenant.id}/archives`;
    let builds = [
      { id: 7, account_id: tenant.id, requested_by: { Int64: tenant.id, Valid: true }, state: 'ready', components: '{}', path: '/home/u1/backups/vestrion-20260101-000000.vra', size_bytes: 2048, error: '', created_at: '2026-01-01T00:00:00Z', updated_at: '2026-01-01T00:00:00Z' }
    ];
    const calls = [];
    await page.route(base, (r) => {
      if (r.request().method() === 'POST') {
        calls.push('build');
        builds = [{ ...builds[0], id: 8, state: 'ready' }, ...builds];
        return r.fulfill(json(builds[0], 202));
      }
      return r.fulfill(json(builds));
    });
    await page.route(`${base}/import`, (r) => {
      calls.push(`import ${/name="mode"\r\n\r\n(\w+)/.exec(r.request().postDataBuffer()?.toString('latin1') ?? '')?.[1]}`);
      return r.fulfill(json({ status: 'queued', job_id: 5, stage_path: '/x', size: 7 }, 202));
    });
    await page.route(/\/api\/archives\/\d+\/restore$/, (r) => {
      calls.push(`restore ${r.request().postData()}`);
      return r.fulfill(json({ status: 'queued', job_id: 4 }, 202));
    });
    await page.route(/\/api\/archives\/\d+$/, (r) => {
      calls.push(`delete ${r.request().url().split('/').pop()}`);
      builds = builds.filter((b) => String(b.id) !== r.request().url().split('/').pop());
      return r.fulfill({ status: 204 });
    });
    await page.route(/\/api\/jobs\?/, (r) => r.fulfill(json([{ id: 4, kind: 'archive.restore', state: 'pending', created_at: '2026-01-01T00:00:00Z' }])));
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/backups`);
    await page.getByTestId('archive-7').waitFor();
    assert.equal(await page.getByTestId('archive-7').getByTestId('archive-download').getAttribute('href'), '/api/archives/7/download');
    await page.getByTestId('generate-archive').click();
    await page.getByTestId('archive-8').waitFor();
    await page.getByTestId('archive-7').getByTestId('archive-restore').click();
    await page.getByTestId('restore-dialog').waitFor();
    await page.getByTestId('restore-confirm').click();
    await page.getByTestId('archive-7').getByTestId('archive-delete').click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByTestId('archive-7').waitFor({ state: 'detached' });
    await page.getByTestId('import-file').setInputFiles({ name: 'up.vra', mimeType: 'application/octet-stream', buffer: Buffer.from('archive') });
    await page.getByLabel('New').last().check();
    await page.getByTestId('import-submit').click();
    await page.waitForFunction(() => document.body.innerText.includes('restore is queued'));
    assert.deepEqual(calls.slice(0, 2), ['build', calls[1]]);
    assert.match(calls[1], /^restore \{"mode":"overwrite","components":\{"files":true,.*"crons":true,"mail_aliases":false\}\}$/);
    assert.deepEqual(calls.slice(2), ['delete 7', 'import new']);
    assert.deepEqual(await axeFindings(page, 'backups page'), []);
    await shot(page, 'account-backups');
    await ctx.close();
  });

  test('the real routes: a loopback source refused by the fetch, and a generated archive listed on the card', async (t) => {
    // The archive routes exist only while the panel holds its backup key, which it makes in
    // the private /var/lib the harness gives it as root; elsewhere they answer 404.
    const probe = await panel.request('GET', `/api/accounts/${tenant.id}/archives`, { cookie: adminToken });
    if (probe.status === 404) {
      t.skip('the panel holds no backup key here (no private /var/lib without root)');
      return;
    }
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/import`);
    await page.getByLabel('From URL').check();
    await page.getByTestId('archive-url').fill('http://127.0.0.1:9/a.vra');
    await page.getByTestId('inspect').click();
    const refused = page.getByTestId('inspect-error');
    await refused.waitFor();
    assert.match(await refused.innerText(), /^The archive could not be fetched: .*refusing to connect to private\/link-local 127\.0\.0\.1/);
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/backups`);
    await page.getByTestId('generate-archive').click();
    let builds = [];
    for (let i = 0; i < 50 && builds.length === 0; i++) {
      builds = await panel.api('GET', `/api/accounts/${tenant.id}/archives`, { cookie: adminToken });
      if (builds.length === 0) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(builds.length, 1, 'one build row made by the route');
    await page.getByTestId(`archive-${builds[0].id}`).waitFor();
    await ctx.close();
  });
});

describe('disaster recovery', () => {
  const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
  const runOf = (state) => ({
    id: 5, state, dry_run: false, snapshot_id: 'a'.repeat(64), destination_kind: 'local', destination_url: '/srv/repo',
    destination_id: 1, started_at: '2026-01-01T00:00:00Z', finished_at: '', error: ''
  });
  const accountOf = (id, name, state) => ({
    RunID: 5, AccountID: id, Username: name, State: state, Error: '',
    StartedAt: { String: '', Valid: false }, FinishedAt: { String: '', Valid: false }
  });

  test('/disaster-recovery reopened during a run resumes polling without a new start, and stops once every account is done', async () => {
    let reads = 0;
    let finished = false;
    const starts = [];
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    // After the swap the restored panel has accounts: it is no longer eligible, and its run is restoring.
    await page.route(`${panel.baseURL}/api/dr/eligibility`, (r) => r.fulfill(json({ eligible: false, account_count: 2, prior_dr_succeeded: false })));
    await page.route(`${panel.baseURL}/api/dr/start`, (r) => {
      starts.push(r.request().postData());
      return r.fulfill(json({ dr_run_id: 6, dry_run: false }, 202));
    });
    await page.route(/\/api\/dr\/status/, (r) => {
      reads += 1;
      if (reads === 3) return r.fulfill(json({ error: { code: 'internal', message: 'restarting' } }, 503)); // ignored
      const accounts = finished
        ? [accountOf(1, 'alice', 'succeeded'), accountOf(2, 'bob', 'succeeded')]
        : [accountOf(1, 'alice', 'succeeded'), accountOf(2, 'bob', 'restoring')];
      const counts = finished
        ? { Total: 2, Pending: 0, InProgress: 0, Succeeded: 2, Failed: 0 }
        : { Total: 2, Pending: 0, InProgress: 1, Succeeded: 1, Failed: 0 };
      return r.fulfill(json({ run: runOf('restoring'), accounts, counts }));
    });
    await page.goto(`${panel.baseURL}/disaster-recovery`);
    await page.getByTestId('dr-run').waitFor();
    assert.match(await page.getByTestId('dr-counts').innerText(), /Succeeded\s*1.*In progress\s*1/s);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="dr-accounts"] [data-state="restoring"]').length > 0);
    const before = reads;
    await page.waitForTimeout(100);
    // The page follows the run on its own: more reads come without any click.
    await new Promise((resolve, reject) => {
      const t0 = Date.now();
      const tick = () => (reads >= before + 3 ? resolve() : Date.now() - t0 > 20_000 ? reject(new Error(`reads ${reads}`)) : setTimeout(tick, 100));
      tick();
    });
    finished = true;
    await page.getByTestId('dr-run-done').waitFor({ timeout: 20_000 });
    const settled = reads;
    await page.waitForTimeout(1500);
    assert.equal(reads, settled, 'no reads once every account is done');
    assert.deepEqual(starts, []);
    assert.deepEqual(await axeFindings(page, '/disaster-recovery during a run'), []);
    await shot(page, 'disaster-recovery-run');
    await ctx.close();
  });

  test('/disaster-recovery on an empty panel: probe, a dry run needs no RESTORE, a real run does', async () => {
    const sent = [];
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.route(`${panel.baseURL}/api/dr/eligibility`, (r) => r.fulfill(json({ eligible: true, account_count: 0, prior_dr_succeeded: false })));
    await page.route(/\/api\/dr\/status/, (r) => r.fulfill(json({ error: { code: 'not_found', message: 'store: not found' } }, 404)));
    await page.route(`${panel.baseURL}/api/dr/probe`, (r) => {
      sent.push(JSON.parse(r.request().postData()));
      return r.fulfill(json({
        panel_meta_snapshots: [{ id: 'b'.repeat(64), short_id: 'bbbbbbbb', time: '2026-01-01T03:00:00Z', hostname: 'old', tags: ['panel_meta=1'], paths: ['/var/lib/vestrion/backup-stage/panel-meta'] }],
        accounts_in_repo: 2, components_present: ['files', 'mail'],
        latest_meta: { id: 'b'.repeat(64), time: '2026-01-01T03:00:00Z', hostname: 'old' }, rpo_seconds: 7200
      }));
    });
    await page.route(`${panel.baseURL}/api/dr/start`, (r) => {
      sent.push(JSON.parse(r.request().postData()));
      return r.fulfill(json({ dr_run_id: 1, dry_run: true }, 202));
    });
    await page.goto(`${panel.baseURL}/disaster-recovery`);
    await page.getByTestId('dr-probe').click();
    await page.getByTestId('field-error-repo_url').waitFor();
    assert.equal(await page.getByTestId('field-error-repo_url').innerText(), 'repo URL and password required');
    await page.getByTestId('dr-kind').selectOption('local');
    await page.getByTestId('dr-repo-url').fill('/srv/repo');
    await page.getByTestId('dr-repo-password').fill('pw');
    await page.getByTestId('dr-probe').click();
    await page.getByTestId('dr-latest').waitFor();
    assert.deepEqual(sent[0], { kind: 'local', repo_url: '/srv/repo', credentials: { repo_password: 'pw' } });

    await page.getByTestId('dr-start').click();
    await page.getByTestId('field-error-confirm').waitFor();
    assert.equal(await page.getByTestId('field-error-confirm').innerText(), 'Type RESTORE to confirm.');
    assert.equal(sent.length, 1, 'a real run is not sent without RESTORE');
    await page.getByTestId('dr-dry-run').check();
    await page.getByTestId('dr-start').click();
    await page.getByTestId('dr-dry-run-done').waitFor();
    assert.equal(sent[1].dry_run, true);
    assert.equal(sent[1].confirm_replace_db, false);
    assert.deepEqual(await axeFindings(page, '/disaster-recovery wizard'), []);
    await shot(page, 'disaster-recovery-wizard');
    await ctx.close();
  });
});

describe('bulk migration', () => {
  const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
  const refusal = (status, code, message) => json({ error: { code, message } }, status);
  const SERVER = {
    id: 3,
    label: 'old box',
    hostname: 'da.example.net',
    port: 2222,
    da_user: 'admin',
    da_login_key_set: true,
    ssh_key_set: true,
    ssh_host_fp: 'SHA256:old-key',
    tls_fingerprint: 'ab'.repeat(32),
    preferred_transport: 'ssh',
    last_probed_at: '2026-01-02T03:04:05Z',
    last_status: 'ok',
    da_scope: 'reseller',
    da_creator: 'res1',
    created_at: '2026-01-02T03:04:05Z',
    updated_at: '2026-01-02T03:04:05Z'
  };
  const RUN = {
    id: 9,
    da_server_id: 3,
    state: 'running',
    collision_policy: 'overwrite',
    concurrency: 2,
    total_items: 2,
    done_items: 0,
    failed_items: 1,
    initiated_by: 1,
    created_at: '2026-01-02T03:04:05Z',
    updated_at: '2026-01-02T03:04:05Z'
  };
  const item = (id, user, state, log = '') => ({
    id,
    migration_id: 9,
    source_user: user,
    target_username: user,
    target_package_id: 1,
    state,
    bytes_fetched: 2048,
    log,
    started_at: '0001-01-01T00:00:00Z',
    finished_at: '0001-01-01T00:00:00Z',
    created_at: '2026-01-02T03:04:05Z',
    updated_at: '2026-01-02T03:04:05Z'
  });

  test('a server is probed and saved through the form; a changed SSH host key is pinned only once the operator trusts it', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    let sent = null;
    await page.route(`${panel.baseURL}/api/da/servers`, (r) => {
      if (r.request().method() !== 'POST') return r.fulfill(json([SERVER]));
      sent = r.request().postDataJSON();
      return r.fulfill(json(SERVER, 201));
    });
    await page.route(`${panel.baseURL}/api/da/servers/3**`, (r) => r.fulfill(json([])));
    await page.goto(`${panel.baseURL}/accounts/migrate-da/new`);
    const form = page.getByTestId('new-server-form');
    await form.getByRole('button', { name: 'Probe & save' }).click();
    assert.equal(await page.getByTestId('field-error-hostname').innerText(), 'Enter the server’s hostname or IP address.');
    assert.equal(await page.getByTestId('field-error-credential').innerText(), 'Enter the DA login key.');
    const findings = await axeFindings(page, '/accounts/migrate-da/new with errors');
    await page.getByLabel('Hostname or IP').fill('da.example.net');
    await page.getByLabel('DA login key').fill('login-key');
    await page.getByLabel('DA API only').check();
    await form.getByRole('button', { name: 'Probe & save' }).click();
    await page.waitForURL('**/accounts/migrate-da/3');
    assert.equal(sent.hostname, 'da.example.net');
    assert.equal(sent.da_login_key, 'login-key');
    assert.equal(sent.preferred_transport, 'da_api');

    let probes = [];
    await page.route(`${panel.baseURL}/api/da/servers/3/probe`, (r) => {
      probes.push(r.request().postDataJSON());
      return r.fulfill(json({ APIVersion: '1.6', APITLSFingerprint: SERVER.tls_fingerprint, SSHWhoami: '', SSHBackupScript: '', SSHHostFingerprint: 'SHA256:new-key' }));
    });
    await page.goto(`${panel.baseURL}/accounts/migrate-da`);
    const row = page.getByTestId('server-3');
    await row.waitFor();
    assert.match(await row.innerText(), /reseller \(res1\)/);
    await page.getByRole('button', { name: 'Re-probe old box' }).click();
    const dialog = page.getByTestId('host-key-changed');
    await dialog.getByTestId('new-fp').waitFor();
    assert.equal(await dialog.getByTestId('old-fp').innerText(), 'SHA256:old-key');
    assert.equal(await dialog.getByTestId('new-fp').innerText(), 'SHA256:new-key');
    findings.push(...(await axeFindings(page, '/accounts/migrate-da with the host key dialog')));
    assert.deepEqual(probes, [{}]);
    await dialog.getByTestId('trust-new-key').click();
    await page.getByTestId('toast-success').last().waitFor();
    assert.deepEqual(probes, [{}, { accept_ssh_host_fp: 'SHA256:new-key' }]);
    assert.deepEqual(findings, []);
    await ctx.close();
  });

  test('a migration asks for accounts, a package and DESTROY before an overwrite, then follows the run until it settles', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.route(`${panel.baseURL}/api/da/servers/3`, (r) => r.fulfill(json(SERVER)));
    await page.route(`${panel.baseURL}/api/da/servers/3/accounts`, (r) => r.fulfill(json([{ User: 'alice', Domain: '', Email: '', Plan: '', Owner: '', Suspend: 0 }, { User: 'bob', Domain: '', Email: '', Plan: '', Owner: '', Suspend: 0 }])));
    await page.route(`${panel.baseURL}/api/da/servers/3/packages`, (r) => r.fulfill(json([{ Name: 'gold' }])));
    let started = null;
    await page.route(`${panel.baseURL}/api/da/migrations`, (r) => {
      started = r.request().postDataJSON();
      return r.fulfill(json({ migration_id: 9, item_count: 2, status: 'queued' }, 202));
    });
    let reads = 0;
    await page.route(`${panel.baseURL}/api/da/migrations/9`, (r) => {
      reads += 1;
      return r.fulfill(json(reads < 3 ? RUN : { ...RUN, state: 'done', done_items: 1 }));
    });
    await page.route(`${panel.baseURL}/api/da/migrations/9/items`, (r) =>
      r.fulfill(json([item(21, 'alice', reads < 3 ? 'restoring' : 'done'), item(22, 'bob', 'failed', 'fetch: connection reset')]))
    );
    let retried = 0;
    await page.route(`${panel.baseURL}/api/da/migrations/9/items/22/retry`, (r) => {
      retried += 1;
      return r.fulfill({ status: 202, body: '' });
    });

    await page.goto(`${panel.baseURL}/accounts/migrate-da/3`);
    const form = page.getByTestId('migrate-form');
    await page.getByTestId('remote-alice').waitFor();
    await form.getByRole('button', { name: 'Start migration' }).click();
    assert.equal(await page.getByTestId('field-error-accounts').innerText(), 'Select at least one account.');
    assert.equal(await page.getByTestId('field-error-default_package').innerText(), 'Choose a default Vestrion package.');
    const findings = await axeFindings(page, '/accounts/migrate-da/3 with errors');
    await page.getByTestId('select-all').click();
    assert.equal(await page.getByTestId('selected-count').innerText(), '2 selected');
    await page.getByTestId('default-package').selectOption({ index: 1 });
    await page.getByTestId('policy-overwrite').check();
    await form.getByRole('button', { name: 'Start migration' }).click();
    assert.equal(await page.getByTestId('field-error-destroy').innerText(), 'Type DESTROY to confirm overwrite.');
    await page.getByTestId('destroy-input').fill('destroy');
    await form.getByRole('button', { name: 'Start migration' }).click();
    assert.equal(await page.getByTestId('field-error-destroy').innerText(), 'Type DESTROY to confirm overwrite.');
    assert.equal(started, null);
    await page.getByTestId('destroy-input').fill('DESTROY');
    await form.getByRole('button', { name: 'Start migration' }).click();
    await page.waitForURL('**/accounts/migrate-da/3/migrations/9');
    assert.equal(started.collision_policy, 'overwrite');
    assert.equal(started.da_server_id, 3);
    assert.deepEqual(started.items.map((i) => i.source_user), ['alice', 'bob']);
    assert.ok(started.default_package_id > 0);

    // The running migration is read again without a reload until it is done.
    assert.equal(await page.getByTestId('migration-state').innerText(), 'running');
    await page.getByTestId('migration-state').getByText('done').waitFor({ timeout: 15_000 });
    assert.equal(await page.getByTestId('item-state-21').innerText(), 'done');
    const settled = reads;
    await page.waitForTimeout(6_000);
    assert.equal(reads, settled, 'a settled migration is not read again');
    findings.push(...(await axeFindings(page, '/accounts/migrate-da/3/migrations/9')));

    await page.getByRole('button', { name: 'Retry bob' }).click();
    await page.getByText('bob is queued again.').waitFor();
    assert.equal(retried, 1);
    assert.deepEqual(findings, []);
    await ctx.close();
  });

  test('cancelling a migration asks first; a tenant has no migration pages', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.route(`${panel.baseURL}/api/da/migrations/9`, (r) => r.fulfill(json({ ...RUN, state: 'paused' })));
    await page.route(`${panel.baseURL}/api/da/migrations/9/items`, (r) => r.fulfill(json([item(21, 'alice', 'queued')])));
    let cancels = 0;
    await page.route(`${panel.baseURL}/api/da/migrations/9/cancel`, (r) => {
      cancels += 1;
      return r.fulfill({ status: 204 });
    });
    await page.goto(`${panel.baseURL}/accounts/migrate-da/3/migrations/9`);
    await page.getByTestId('resume').waitFor();
    await page.getByTestId('cancel').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Cancel this migration? Items already in flight will finish; the rest stay queued.').waitFor();
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    assert.equal(cancels, 0);
    await page.getByTestId('cancel').click();
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel migration' }).click();
    await page.getByText('Migration cancelled.').waitFor();
    assert.equal(cancels, 1);
    await ctx.close();

    const bob = await panel.login(TENANT.username, TENANT.password);
    for (const p of ['/api/da/servers', '/api/whm/servers', '/api/da/migrations']) {
      assert.equal((await panel.request('GET', p, { cookie: bob })).status, 403, p);
    }
  });
});

describe('scheduled backups', () => {
  const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
  afterEach(() => {
    for (const m of ['ResticInit', 'ResticSnapshots']) panel.answer(m, null);
  });

  test('destinations and jobs: tested before saving, saved, grouped by name, run and deleted', async () => {
    panel.answer('ResticInit', {});
    panel.answer('ResticSnapshots', { snapshots: [] });
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const runs = [];
    await page.route(/\/api\/backups\/jobs\/\d+\/run$/, (r) => {
      runs.push(r.request().url().split('/').at(-2));
      return r.fulfill(json({ status: 'started', poll_url: '/x' }, 202));
    });
    await page.goto(`${panel.baseURL}/backups`);
    await page.getByTestId('dest-form').waitFor();
    // The form's own checks come first.
    await page.getByRole('button', { name: 'Save destination' }).click();
    await page.getByTestId('field-error-dest_name').waitFor();
    await page.getByTestId('dest-name').fill('e2e-local');
    await page.getByTestId('dest-repo-password').fill('repo-secret-1');
    await page.getByTestId('dest-local-path').fill('/srv/e2e-restic');
    await page.getByTestId('dest-test-draft').click();
    await page.getByTestId('dest-test-result').getByText('Connection works: /srv/e2e-restic').waitFor();
    await page.getByRole('button', { name: 'Save destination' }).click();
    await page.getByTestId('destinations').getByText('e2e-local').waitFor();
    assert.ok(!(await page.content()).includes('repo-secret-1'), 'the repository password is never shown again');

    await page.getByTestId('job-name').fill('nightly');
    await page.getByTestId('job-component-databases').check();
    await page.getByRole('button', { name: 'Create job' }).click();
    await page.getByTestId('jobs').getByText('files, databases').waitFor();
    const jobs = await panel.api('GET', '/api/backups/jobs', { cookie: adminToken });
    const made = jobs.map((j) => [j.Name, j.Component, j.ScheduleKind, j.ScheduleHHMM, j.KeepDaily, j.Enabled]).sort();
    assert.deepEqual(made, [
      ['nightly', 'databases', 'daily', '03:00', 7, true],
      ['nightly', 'files', 'daily', '03:00', 7, true]
    ]);
    assert.deepEqual(await axeFindings(page, '/backups with a destination and a job'), []);
    await shot(page, 'backups-filled');

    await page.getByRole('button', { name: 'Run now nightly' }).click();
    await page.waitForFunction(() => document.body.innerText.includes('Backup of "nightly" started.'));
    assert.deepEqual(runs.sort(), jobs.map((j) => String(j.ID)).sort());

    await page.getByRole('button', { name: 'Delete nightly' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByTestId('jobs').getByText('No backup jobs yet.').waitFor();
    await page.getByRole('button', { name: 'Delete e2e-local' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByTestId('destinations').getByText('No destinations yet.').waitFor();
    await ctx.close();
  });

  test("an account's snapshots: restore all, a running restore followed to its end, and the overrides", async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const base = `${panel.baseURL}/api/accounts/${tenant.id}/backups`;
    const snap = { ID: 1, AccountID: tenant.id, JobRunID: 1, DestinationID: 1, Component: 'files', ResticSnapshotID: 'abcdef0123456789', SizeBytes: 4096, CreatedAt: '2026-01-02T03:00:00Z' };
    let runs = null;
    let reads = 0;
    const restores = [];
    await page.route(base, (r) => r.fulfill(json([snap])));
    await page.route(/\/backups\/restore-runs\?limit=20$/, (r) => {
      reads += 1;
      // Running at first, then done: the page reads again until it ends.
      if (runs && reads > 3) runs = runs.map((x) => ({ ...x, State: 'ok', FinishedAt: { String: '2026-01-02T04:01:00Z', Valid: true } }));
      return r.fulfill(json(runs));
    });
    await page.route(/\/backups\/abcdef0123456789\/restore$/, (r) => {
      restores.push(r.request().postData());
      runs = [{ ID: 9, AccountID: tenant.id, SnapshotID: snap.ResticSnapshotID, Component: 'files', Mode: 'overwrite', State: 'running', StartedAt: '2026-01-02T04:00:00Z', FinishedAt: { String: '', Valid: false }, Error: '', InitiatedBy: 'admin', InitiatorIP: '127.0.0.1:1', CreatedAt: '2026-01-02T04:00:00Z' }];
      reads = 0;
      return r.fulfill(json({ status: 'started', snapshot_id: snap.ResticSnapshotID, run_id: 9 }, 202));
    });
    await page.route(/\/api\/jobs\?/, (r) => r.fulfill(json([])));
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/backups`);
    await page.getByTestId('snapshot-abcdef0123456789').waitFor();
    await page.getByRole('button', { name: 'Restore all snapshot abcdef01' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Restore' }).click();
    await page.getByTestId('restore-9').getByText('running', { exact: true }).waitFor();
    await page.getByTestId('restore-9').getByText('ok', { exact: true }).waitFor();
    assert.deepEqual(restores, ['{"mode":"overwrite"}']);
    assert.match(await page.getByTestId('restore-9').innerText(), /Files: snapshot restore/);

    // The overrides are the panel's own routes.
    await page.getByTestId('override-files').getByLabel('Force off').check();
    await page.waitForFunction(() => document.body.innerText.includes('Files backups: Force off.'));
    const stored = await panel.api('GET', `/api/accounts/${tenant.id}/backups/overrides`, { cookie: adminToken });
    assert.deepEqual(stored.files, { override: true, enabled: false });
    await page.getByTestId('override-files').getByLabel('Use job default').check();
    await page.waitForFunction(() => document.body.innerText.includes('Files backups: Use job default.'));
    assert.deepEqual(await axeFindings(page, 'account backups with snapshots'), []);
    await shot(page, 'account-snapshots');
    await ctx.close();
  });

  test('a snapshot page: files picked and wiped only with the phrase, databases by table', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const base = `${panel.baseURL}/api/accounts/${tenant.id}/backups`;
    const bodies = [];
    await page.route(`${base}/f1/contents`, (r) =>
      r.fulfill(json({ component: 'files', paths: ['/home/u1/public_html', '/home/u1/public_html/index.php'] }))
    );
    await page.route(`${base}/d1/contents`, (r) =>
      r.fulfill(json({ component: 'databases', databases: [{ name: 'shop', tables: ['orders', 'users'] }] }))
    );
    await page.route(/\/backups\/(f1|d1)\/restore$/, (r) => {
      bodies.push(r.request().postData());
      return r.fulfill(json({ status: 'started', snapshot_id: 'f1', run_id: 12 }, 202));
    });
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/backups/f1`);
    await page.getByTestId('snapshot-paths').waitFor();
    await page.getByLabel('/home/u1/public_html/index.php').check();
    await page.getByTestId('mode-wipe').check();
    const submit = page.getByTestId('restore-selected');
    assert.equal(await submit.isDisabled(), true, 'no wipe without the phrase');
    await page.getByTestId('wipe-phrase').fill('I AGREE TO DELETE AND RESTORE');
    assert.deepEqual(await axeFindings(page, 'snapshot page, files'), []);
    await submit.click();
    await page.getByTestId('restore-started').waitFor();
    assert.ok(page.url().endsWith(`/accounts/${tenant.id}/backups?run=12`));
    assert.deepEqual(JSON.parse(bodies[0]), { mode: 'wipe', confirmation: 'I AGREE TO DELETE AND RESTORE', includes: ['/home/u1/public_html/index.php'] });

    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/backups/d1`);
    await page.getByTestId('snapshot-databases').waitFor();
    assert.equal(await page.getByTestId('mode-wipe').count(), 0, 'no wipe for databases');
    await page.getByLabel('orders').check();
    await page.getByTestId('restore-selected').click();
    await page.getByTestId('restore-started').waitFor();
    assert.deepEqual(JSON.parse(bodies[1]), { mode: 'overwrite', only_databases: [], only_tables: ['shop.orders'] });
    assert.deepEqual(await axeFindings(page, 'snapshot page, databases'), []);
    await shot(page, 'snapshot-page');
    await ctx.close();
  });
});
