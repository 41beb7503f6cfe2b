// Browser tests: the databases and the portable archives. One piece of the browser suite (see
// suite.mjs); `node e2e/data.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { TENANT, panel, adminToken, tenant, newContext, shot, axeFindings, isFocused, setUpSuite, until } from './suite.mjs';

setUpSuite('data');

describe('databases', () => {
  let bobToken;

  before(async () => {
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${tenant.id};`);
    bobToken = await panel.login(TENANT.username, TENANT.password);
    // The account has no primary database user: the wizard makes it first.
    for (const m of ['CreateDBUser', 'SetDBUserPassword', 'CreateDBUserNamed', 'SetDBUserNamedPassword', 'ListUserDatabases']) panel.answer(m, {});
    panel.answer('CreateDatabase', {});
    panel.answer('GrantDBPrivileges', {});
  });

  after(() => {
    for (const m of ['CreateDBUser', 'SetDBUserPassword', 'CreateDBUserNamed', 'SetDBUserNamedPassword', 'ListUserDatabases', 'CreateDatabase', 'GrantDBPrivileges']) panel.answer(m, null);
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

    // The wizard above made the account's primary user; this walk starts from an account without one.
    panel.sql(`DELETE FROM mariadb_users WHERE account_id = ${tenant.id} AND suffix = '';`);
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

  test("an archive build followed to its end: the build reads Ready and its activity row settles", async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const base = `${panel.baseURL}/api/accounts/${tenant.id}/archives`;
    const build = { id: 11, account_id: tenant.id, requested_by: { Int64: tenant.id, Valid: true }, state: 'pending', components: '{}', path: '', size_bytes: 0, error: '', created_at: '2026-01-03T00:00:00Z', updated_at: '2026-01-03T00:00:00Z' };
    const job = { id: 21, kind: 'archive.build', state: 'pending', attempts: 0, created_at: '2026-01-03T00:00:00Z', updated_at: '2026-01-03T00:00:00Z', lease_until: '' };
    let buildReads = 0;
    let jobReads = 0;
    // The build row turns ready first; its job is closed only a few reads later, as the worker
    // does once the build's handler has returned.
    await page.route(base, (r) => {
      buildReads += 1;
      if (buildReads > 2) Object.assign(build, { state: 'ready', size_bytes: 4096 });
      return r.fulfill(json([build]));
    });
    await page.route(/\/api\/jobs\?/, (r) => {
      jobReads += 1;
      if (build.state === 'ready' && jobReads > 4) job.state = 'done';
      else if (jobReads > 1) job.state = 'running';
      return r.fulfill(json([job]));
    });
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/backups`);
    const row = page.getByTestId('job-21');
    await row.getByText('Queued', { exact: true }).waitFor();
    await page.getByTestId('archive-11').getByText('Ready').waitFor();
    await row.getByText('Done', { exact: true }).waitFor();
    assert.equal(job.state, 'done');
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
      // An account without builds answers null, not an empty list.
      builds = (await panel.api('GET', `/api/accounts/${tenant.id}/archives`, { cookie: adminToken })) ?? [];
      if (builds.length === 0) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(builds.length, 1, 'one build row made by the route');
    await page.getByTestId(`archive-${builds[0].id}`).waitFor();
    await ctx.close();
  });
});

describe('the database wizard and phpMyAdmin as the host has them', () => {
  const DORA = { username: 'dora', password: 'dora-password-1' };
  const HOST_STEPS = ['CreateDBUser', 'SetDBUserPassword', 'CreateDBUserNamed', 'SetDBUserNamedPassword', 'ListUserDatabases', 'CreateDatabase', 'GrantDBPrivileges', 'DropDatabase', 'DropDBUserNamed', 'DropDBUser'];
  const PMA = ['PhpMyAdminStatus', 'InstallPhpMyAdmin'];
  let dora;
  let doraToken;
  let calls = [];

  before(async () => {
    const auth = { cookie: adminToken };
    dora = (await panel.api('POST', '/api/accounts', { ...auth, body: { ...DORA, email: 'dora@example.test', package_id: 1 } })).account;
    await until(async () => (await panel.api('GET', `/api/accounts/${dora.id}`, auth)).state !== 'provisioning', "dora's provisioning job");
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${dora.id};`);
    doraToken = await panel.login(DORA.username, DORA.password);
    for (const m of HOST_STEPS) panel.answer(m, (params) => (calls.push(m), { result: {} }));
  });

  after(() => {
    for (const m of [...HOST_STEPS, ...PMA]) panel.answer(m, null);
  });

  test('an account without a primary database user: a refused step told in words and taken back, then the wizard to its end', async () => {
    const ctx = await newContext(doraToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/databases/wizard`);
    const form = page.getByTestId('wizard-form');
    await form.waitFor();
    await page.getByTestId('db-suffix-input').fill('shop');
    await page.getByTestId('user-suffix-input').fill('app');
    await page.getByLabel('Password', { exact: true }).fill('dora-wizard-1');
    await page.getByLabel('Confirm password').fill('dora-wizard-1');

    // The server refuses the database: the person reads a sentence, never the server's text,
    // and what the wizard made before goes again, the primary user last.
    const refusal = "create_database: mariadb: grant u_shop to u: Error 1133 (28000): Can't find any matching row in the user table";
    panel.answer('CreateDatabase', () => (calls.push('CreateDatabase'), { error: { code: 'handler_error', message: refusal } }));
    await form.getByRole('button', { name: 'Create database and user' }).click();
    const error = page.getByTestId('form-error');
    await error.waitFor();
    const told = await error.innerText();
    assert.match(told, new RegExp(`The database u${dora.uid}_shop could not be created on this server\\.`));
    assert.doesNotMatch(told, /1133|matching row|create_database/);
    assert.deepEqual(calls, ['CreateDBUser', 'SetDBUserPassword', 'CreateDBUserNamed', 'SetDBUserNamedPassword', 'ListUserDatabases', 'CreateDatabase', 'DropDatabase', 'DropDBUserNamed', 'DropDBUser']);
    assert.deepEqual(await panel.api('GET', `/api/dbusers?account_id=${dora.id}`, { cookie: doraToken }), [], 'no user is listed, none is left');
    await shot(page, 'wizard-refused');

    // The retry ends whole: the primary user first, then the user, the database and the grant.
    calls = [];
    panel.answer('CreateDatabase', () => (calls.push('CreateDatabase'), { result: {} }));
    await form.getByRole('button', { name: 'Create database and user' }).click();
    await page.getByTestId('wizard-done').waitFor();
    assert.deepEqual(calls, ['CreateDBUser', 'SetDBUserPassword', 'CreateDBUserNamed', 'SetDBUserNamedPassword', 'ListUserDatabases', 'CreateDatabase', 'GrantDBPrivileges']);
    assert.equal(await page.getByTestId('wizard-db').innerText(), `u${dora.uid}_shop`);
    assert.match(await page.getByTestId('wizard-primary').innerText(), new RegExp(`database user u${dora.uid} was made as well`));
    const users = (await panel.api('GET', `/api/dbusers?account_id=${dora.id}`, { cookie: doraToken })).map((u) => `${u.username} ${u.state}`);
    assert.deepEqual(users, [`u${dora.uid} active`, `u${dora.uid}_app active`]);
    await ctx.close();
  });

  // The harness's panel, like the README's host, has no host name of its own: phpMyAdmin's
  // sign-on, which only that name's vhost serves, would open the panel's "Page not found".
  test("phpMyAdmin on a host without the panel's own name: not offered; the customer told why, the administrator what to set", async () => {
    panel.answer('PhpMyAdminStatus', { installed: true, url: '/phpmyadmin' });
    const db = (await panel.api('GET', `/api/databases?account_id=${dora.id}`, { cookie: doraToken })).find((d) => d.short_name === 'shop');
    const user = (await panel.api('GET', `/api/dbusers?account_id=${dora.id}`, { cookie: doraToken }))[0];
    const ctx = await newContext(doraToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/databases/${db.id}`);
    const told = page.getByTestId('pma-no-panel-host');
    await told.waitFor();
    assert.match(await told.innerText(), /^phpMyAdmin is not available on this server yet: it opens only under the panel's own host name, which an administrator has not set \(panel_hostname/);
    assert.equal(await page.getByTestId('open-phpmyadmin').count(), 0);
    await page.goto(`${panel.baseURL}/accounts/${dora.id}/dbusers`);
    await page.getByTestId('db-users-pma').getByTestId('pma-no-panel-host').waitFor();
    assert.deepEqual(await axeFindings(page, '/accounts/[id]/dbusers without the panel host name'), []);
    await shot(page, 'pma-no-panel-host');
    await ctx.close();
    // The route refuses too, before a password goes into a token nobody could spend.
    const signon = await panel.request('POST', `/api/dbusers/${user.id}/phpmyadmin-signon`, { cookie: doraToken });
    assert.deepEqual([signon.status, signon.body?.error?.code], [409, 'no_panel_hostname']);

    const admin = await newContext(adminToken);
    const apage = await admin.newPage();
    await apage.goto(`${panel.baseURL}/databases/${db.id}`);
    const way = apage.getByTestId('pma-no-panel-host');
    await way.waitFor();
    assert.match(await way.innerText(), /Set panel_hostname in the panel's config\.yaml to a name that points at this server and restart the panel/);
    assert.equal(await apage.getByTestId('install-phpmyadmin').count(), 0, 'no install is offered for what is installed');
    await admin.close();
  });

  describe("with the panel's own host name", () => {
    before(() => panel.restart({ panel_hostname: 'panel.e2e.test' }));
    after(() => panel.restart({ panel_hostname: null }));

    test('phpMyAdmin not installed: no "Open phpMyAdmin"; the customer told, the administrator offered the install, which opens it', async () => {
      let installed = false;
      panel.answer('PhpMyAdminStatus', () => ({ result: installed ? { installed: true, url: '/phpmyadmin' } : { installed: false } }));
      panel.answer('InstallPhpMyAdmin', () => ((installed = true), { result: { already_installed: false, url: 'https://localhost/phpmyadmin' } }));
      const db = (await panel.api('GET', `/api/databases?account_id=${dora.id}`, { cookie: doraToken })).find((d) => d.short_name === 'shop');

      const ctx = await newContext(doraToken);
      const page = await ctx.newPage();
      await page.goto(`${panel.baseURL}/databases/${db.id}`);
      await page.getByTestId('pma-not-available').waitFor();
      assert.equal(await page.getByTestId('pma-status').innerText(), 'phpMyAdmin is not available on this server.');
      assert.equal(await page.getByTestId('open-phpmyadmin').count(), 0);
      assert.equal(await page.getByTestId('install-phpmyadmin').count(), 0, 'a customer is offered no install');
      await page.goto(`${panel.baseURL}/accounts/${dora.id}/dbusers`);
      await page.getByTestId('db-users-pma').getByText('phpMyAdmin is not available on this server.').waitFor();
      await shot(page, 'pma-not-available');
      await ctx.close();

      const admin = await newContext(adminToken);
      const apage = await admin.newPage();
      await apage.goto(`${panel.baseURL}/databases/${db.id}`);
      await apage.getByTestId('pma-not-installed').waitFor();
      assert.equal(await apage.getByTestId('open-phpmyadmin').count(), 0);
      await apage.getByTestId('install-phpmyadmin').click();
      await apage.getByTestId('open-phpmyadmin').waitFor();
      assert.equal(await apage.getByTestId('pma-not-installed').count(), 0);
      await shot(apage, 'pma-installed-by-admin');
      await admin.close();
    });

    test('phpMyAdmin installed: "Open phpMyAdmin" opens the sign-on', async () => {
      panel.answer('PhpMyAdminStatus', { installed: true, url: '/phpmyadmin' });
      const db = (await panel.api('GET', `/api/databases?account_id=${dora.id}`, { cookie: doraToken })).find((d) => d.short_name === 'shop');
      const token = 'a'.repeat(64);
      const ctx = await newContext(doraToken);
      // This host has no phpMyAdmin to hand over to: the sign-on's answer and its page are the host's part.
      await ctx.route(`${panel.baseURL}/api/dbusers/*/phpmyadmin-signon`, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ url: `/phpmyadmin-sso?t=${token}` }) }));
      await ctx.route(`${panel.baseURL}/phpmyadmin-sso*`, (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>phpMyAdmin</title><p>signed on</p>' }));
      const page = await ctx.newPage();
      await page.goto(`${panel.baseURL}/databases/${db.id}`);
      const open = page.getByTestId('open-phpmyadmin');
      await open.waitFor();
      const [popup] = await Promise.all([ctx.waitForEvent('page'), open.click()]);
      await popup.waitForURL(`${panel.baseURL}/phpmyadmin-sso?t=${token}`);
      assert.equal(await popup.title(), 'phpMyAdmin');
      await ctx.close();
    });
  });
});
