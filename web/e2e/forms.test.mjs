// Browser tests: forms, dialogs and menus, the accounts table, DNS records and the audit log on
// a phone, package transfer and a reseller's packages. One piece of the browser suite (see
// suite.mjs); `node e2e/forms.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  ADMIN, TENANT, RESELLER, panel, adminToken, tenant, newContext, shot, axeFindings, packageBody, isFocused, artifacts, tenantSite, until, setUpSuite
} from './suite.mjs';

// Its tests start from the tenant's site as the domain tests leave it.
setUpSuite('forms', { reseller: true, setUp: () => tenantSite() });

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
    // Highest uid first; panel logins, which have no uid, come last.
    const rows = page.getByTestId('accounts-table').locator('tbody tr');
    const uids = await rows.evaluateAll((trs) => trs.map((tr) => (tr.querySelector('[data-testid="no-uid"]') ? -1 : Number(tr.querySelector('.font-mono.tabular-nums')?.textContent))));
    assert.deepEqual(uids, [...uids].sort((a, b) => b - a));
    assert.ok(uids[0] > 0 && uids.at(-1) === -1, uids.join(' '));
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
    const saved = path.join(artifacts('downloads'), download.suggestedFilename());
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

describe('what a page reached by its address offers each role', () => {
  // The actions of the staff pages, by the words they are offered with.
  const STAFF_ACTIONS = ['New package', 'Create package', 'Create reseller', 'New account', 'Create account'];

  test('a customer opening the staff pages is told they are not for its role and offered none of their actions', async () => {
    const ctx = await newContext(await panel.login(TENANT.username, TENANT.password));
    const page = await ctx.newPage();
    const notice = page.getByTestId('not-for-role');
    for (const [path, label] of [['/packages', 'Packages'], ['/packages/new', 'Packages'], ['/resellers', 'Resellers'], ['/accounts', 'Accounts'], ['/accounts/new', 'Accounts']]) {
      await page.goto(`${panel.baseURL}${path}`);
      await notice.waitFor();
      assert.equal(await notice.getByRole('heading').innerText(), 'Not available to your role', path);
      assert.match(await notice.innerText(), new RegExp(`“${label}” is not available to your role`), path);
      for (const name of STAFF_ACTIONS) {
        const offered = (await page.getByRole('button', { name }).count()) + (await page.getByRole('link', { name }).count());
        assert.equal(offered, 0, `${path} offers ${name}`);
      }
    }
    assert.deepEqual(await axeFindings(page, '/accounts/new as a customer'), []);
    await shot(page, 'not-for-role-customer');
    // Its own account's page stays its own.
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}`);
    await page.getByTestId('account-info').waitFor();
    assert.equal(await notice.count(), 0);
    await ctx.close();
  });

  test('an administrator, which has no home, is offered no cron, database or WordPress editor of its own and is told why', async () => {
    const admin = await panel.api('GET', '/api/auth/me', { cookie: adminToken });
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();

    await page.goto(`${panel.baseURL}/cron-jobs`);
    const notice = page.getByTestId('not-for-role');
    await notice.waitFor();
    assert.equal(await notice.getByRole('heading').innerText(), 'No hosting account of your own');
    assert.match(await notice.innerText(), /An administrator has no hosting account on this server \(no home directory\)/);
    assert.equal(await page.getByRole('button', { name: 'Add cron job' }).count(), 0);
    assert.deepEqual(await axeFindings(page, '/cron-jobs as the administrator'), []);

    // Its own account: no editor's tab, and each editor reached by its address says why instead.
    const why = page.getByTestId('account-no-home');
    await page.goto(`${panel.baseURL}/accounts/${admin.id}`);
    await why.waitFor();
    assert.match(await why.innerText(), /^admin is an administrator's login: it has no hosting account on this server \(no home directory\)/);
    assert.equal(await page.getByTestId('account-tabs').count(), 0);
    assert.equal(await page.getByRole('heading', { name: 'Database users' }).count(), 0);
    for (const tail of ['crons', 'dbusers', 'php-ini', 'php-extensions', 'ssh-keys', 'object-cache']) {
      await page.goto(`${panel.baseURL}/accounts/${admin.id}/${tail}`);
      await why.waitFor();
      assert.deepEqual([await page.locator('main button').count(), await page.locator('main input, main select, main textarea').count()], [0, 0], tail);
    }
    assert.deepEqual(await axeFindings(page, "the administrator's own cron jobs"), []);

    // The database wizard and the new-database form: no account picker, no form, the way in words.
    for (const path of ['/databases/wizard', '/databases/new', '/databases']) {
      await page.goto(`${panel.baseURL}${path}`);
      const note = page.getByTestId('admin-databases-note');
      await note.waitFor();
      assert.match(await note.innerText(), /an administrator makes one while impersonating its account/, path);
      if (path !== '/databases') assert.equal(await page.locator('main form').count(), 0, path);
      assert.equal(await page.getByTestId('db-wizard').count(), 0, path);
    }

    // The WordPress installer lists no one's domains to it: the routes install only for the account itself.
    await page.goto(`${panel.baseURL}/installer/wordpress`);
    const wp = page.getByTestId('admin-installer-note');
    await wp.waitFor();
    assert.match(await wp.innerText(), /^Administrators install applications while impersonating the account\./);
    assert.equal(await page.getByLabel('Domain').count(), 0);
    await page.goto(`${panel.baseURL}/installer`);
    await page.getByTestId('admin-installer-note').waitFor();
    assert.equal(await page.getByTestId('install-wordpress').count(), 0);
    assert.deepEqual(await axeFindings(page, '/installer as the administrator'), []);
    await ctx.close();
  });

  test("the WordPress installer lists only the domains of the account it installs for, and the route takes no other's", async () => {
    // Another tenant with a site of its own, which the administrator's listing holds too.
    const auth = { cookie: adminToken };
    const carl = (await panel.api('POST', '/api/accounts', { ...auth, body: { username: 'carl', password: 'carl-password-1', email: 'carl@example.test', package_id: 1 } })).account;
    await until(async () => (await panel.api('GET', `/api/accounts/${carl.id}`, auth)).state !== 'provisioning', "carl's provisioning");
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${carl.id};`);
    const carlToken = await panel.login('carl', 'carl-password-1');
    const carlSite = (await panel.api('POST', '/api/domains', { cookie: carlToken, body: { name: 'carl-site.test', type: 'primary', account_id: carl.id, php_version: '8.2' } })).domain;
    const everyone = await panel.api('GET', '/api/domains', auth);
    const bobs = everyone.filter((d) => d.account_id === tenant.id).map((d) => d.name).sort();
    assert.ok(bobs.length > 0 && everyone.some((d) => d.name === 'carl-site.test'));

    // The administrator acting for bob; whatever the listing holds, the installer offers bob's.
    const acting = await panel.login(ADMIN.username, ADMIN.password);
    await panel.api('POST', '/api/impersonate/start', { cookie: acting, body: { target_account_id: tenant.id, reason: 'install WordPress for bob' } });
    const ctx = await newContext(acting);
    const page = await ctx.newPage();
    await page.route(`${panel.baseURL}/api/domains`, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(everyone) }));
    await page.goto(`${panel.baseURL}/installer/wordpress`);
    const select = page.getByLabel('Domain');
    await select.locator('option').first().waitFor({ state: 'attached' });
    assert.deepEqual((await select.locator('option').allTextContents()).map((t) => t.trim()).sort(), bobs);
    await shot(page, 'wordpress-installer-for-bob');
    await ctx.close();

    // The route refuses another account's domain in words, and installs nothing.
    const bobToken = await panel.login(TENANT.username, TENANT.password);
    const refused = await panel.request('POST', '/api/installer/wordpress', {
      cookie: bobToken,
      body: { account_id: tenant.id, domain_id: carlSite.id, admin_user: 'boss', admin_email: 'boss@example.test' }
    });
    assert.equal(refused.status, 400);
    assert.equal(refused.body.error.message, 'domain is not owned by this account');
    assert.equal((await panel.api('GET', '/api/installer/installs', { cookie: carlToken })).length, 0);
  });

  test('a plan without the object cache offers no Enable, and the route refuses it in words', async () => {
    const bobToken = await panel.login(TENANT.username, TENANT.password);
    const path = `/api/accounts/${tenant.id}/object-cache`;
    assert.equal((await panel.api('GET', path, { cookie: bobToken })).allowed, false, "bob's plan has no object cache");
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/object-cache`);
    await page.getByTestId('object-cache-not-allowed').waitFor();
    assert.equal(await page.getByTestId('object-cache-not-allowed').innerText(), "Object cache isn't available on this account's plan.");
    assert.equal(await page.getByRole('button', { name: 'Enable' }).count(), 0);
    assert.deepEqual(await axeFindings(page, 'object cache without it in the plan'), []);

    const refused = await panel.request('PUT', path, { cookie: bobToken, body: { enabled: true } });
    assert.equal(refused.status, 403);
    assert.equal(refused.body.error.message, 'object cache is not available on this plan');

    // With the cache in the plan, the switch is offered.
    const pkg = tenant.package_id;
    panel.sql(`UPDATE packages SET object_cache_allowed = 1 WHERE id = ${pkg};`);
    try {
      await page.reload();
      await page.getByRole('button', { name: 'Enable' }).waitFor();
      assert.equal(await page.getByTestId('object-cache-not-allowed').count(), 0);
    } finally {
      panel.sql(`UPDATE packages SET object_cache_allowed = 0 WHERE id = ${pkg};`);
    }
    await ctx.close();
  });
});
