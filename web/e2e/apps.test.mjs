// Browser tests: applications, cron, PHP settings and the malware pages. One piece of the
// browser suite (see suite.mjs); `node e2e/apps.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { TENANT, panel, adminToken, tenant, newContext, shot, axeFindings, until, setUpSuite } from './suite.mjs';

setUpSuite('apps');

describe('applications, cron and PHP settings', () => {
  let bobToken;
  before(async () => {
    bobToken = await panel.login(TENANT.username, TENANT.password);
    // The stand-in agent provisions nothing; the installer needs an active account.
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${tenant.id};`);
  });
  afterEach(() => {
    for (const m of ['CronApply', 'WebStatus', 'GetPHPIniOverrides', 'SetPHPIniOverrides', 'CreateDBUser', 'CreateDatabase']) panel.answer(m, null);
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
    // The job runs the account's own PHP version, which the host must have.
    panel.answer('WebStatus', { nginx_active: true, apache_active: true, php_versions: ['8.1', '8.2', '8.3', '8.4'], php_default: '8.4' });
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

  test('cron offers only the PHP versions the host has installed and runs the one chosen', async () => {
    let pushed = null;
    panel.answer('CronApply', (req) => ((pushed = req), { result: { bytes: 1, changed: true } }));
    panel.answer('WebStatus', { nginx_active: true, apache_active: true, php_versions: ['8.2'], php_default: '8.2' });
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/cron-jobs`);
    const select = page.getByLabel('PHP version');
    await select.locator('option', { hasText: 'PHP 8.2' }).waitFor({ state: 'attached' });
    const offered = await select.locator('option').allTextContents();
    assert.deepEqual(offered.map((t) => t.trim()), ["The account's own (its main site's)", 'None', 'PHP 8.2']);
    await page.getByLabel('Command').fill('php cron-installed.php');
    await select.selectOption('8.2');
    await page.getByRole('button', { name: 'Add cron job' }).click();
    await page.getByText('Cron job added.').waitFor();
    await page.getByTestId('crons').getByText('php cron-installed.php').waitFor();
    const entry = pushed?.entries?.find((e) => e.command === 'php cron-installed.php');
    assert.equal(entry?.php_version, '8.2');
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
    panel.answer('InstallWordPress', { version: '6.7', install_path: `/home/u${tenant.uid}/wp-site.test` });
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
    // The page follows the install to its end and only then says it is installed.
    await page.getByTestId('wp-installed').waitFor();
    panel.answer('InstallWordPress', null);
    assert.deepEqual(await axeFindings(page, 'wordpress credentials'), []);
    await page.goto(`${panel.baseURL}/installer`);
    await page.getByTestId('installs').getByText('https://wp-site.test').waitFor();
    assert.equal(await page.getByTestId('wp-credentials').count(), 0);
    assert.deepEqual(await axeFindings(page, 'installer'), []);
    await ctx.close();
  });

  test('PHP extensions: what the server loads shows ticked, and a failed install is told in a sentence', async () => {
    // A running PHP 8.2 site of its own: what the server has is read for the versions the account's sites run.
    const { tenantSite } = await import('./suite.mjs');
    await tenantSite('php-ext.test', 'addon');
    panel.answer('ListPHPModules', { installed: ['opcache', 'intl', 'mbstring', 'redis'], everywhere: ['opcache', 'intl', 'mbstring'] });
    const apt = 'set_php_extensions: phpext: apt-get install php8.2-imagick: exit status 100 (E: Unable to locate package php8.2-imagick)';
    const sent = [];
    panel.answer('SetPHPExtensions', (params) => (sent.push(params), { error: { code: 'handler_error', message: apt } }));
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/accounts/${tenant.id}/php-extensions`);
      await page.getByTestId('ext-opcache').getByTestId('ext-state').waitFor();
      for (const name of ['opcache', 'intl', 'mbstring']) {
        const row = page.getByTestId(`ext-${name}`);
        assert.ok(await row.getByRole('checkbox').isChecked(), `${name} is ticked`);
        assert.ok(await row.getByRole('checkbox').isDisabled(), `${name} is not the account's to switch off`);
        assert.equal(await row.getByTestId('ext-state').innerText(), 'On for every site (PHP 8.2)');
      }
      assert.equal(await page.getByTestId('ext-redis').getByTestId('ext-state').innerText(), 'Installed on this server (PHP 8.2)');
      assert.ok(!(await page.getByTestId('ext-redis').getByRole('checkbox').isChecked()));
      await page.getByTestId('ext-imagick').getByRole('checkbox').check();
      await page.getByRole('button', { name: 'Save extensions' }).click();
      const told = page.getByTestId('php-extensions').getByTestId('form-error');
      await told.waitFor();
      // A package the server cannot install is not kept: every rebuild of the sites would fail on it.
      assert.equal(await told.innerText(), 'The package php8.2-imagick could not be installed on this server. Your choice is not saved: the extensions stay as they were.');
      await until(async () => !(await page.getByTestId('ext-imagick').getByRole('checkbox').isChecked()), 'imagick unticked again');
      assert.deepEqual(sent.map((p) => p.extensions), [['imagick']], 'what every site loads anyway is not sent as a choice');
      assert.deepEqual(await axeFindings(page, 'php extensions failed install'), []);
    } finally {
      panel.answer('ListPHPModules', null);
      panel.answer('SetPHPExtensions', null);
      await ctx.close();
    }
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

  test('scan now ends with its finding quarantined; a restore asks first and keeps a file still detected until confirmed; a finding without WordPress says so', async () => {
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

    // The scan's page offers no second quarantine of what is held.
    await page.getByRole('link', { name: /^View scan/ }).click();
    const finding = page.getByTestId('malware-findings').getByRole('row', { name: /shell\.php/ });
    await finding.getByTestId('finding-quarantined').waitFor();
    assert.equal(await finding.getByRole('button', { name: 'Quarantine public_html/shell.php' }).count(), 0);
    await page.getByRole('link', { name: '← All scans' }).click();

    // Restore asks first, naming the file and its finding; the host scans the file again and
    // it stays while still detected, until "Restore anyway".
    const asked = [];
    panel.answer('RestoreQuarantine', (req) => {
      asked.push(req);
      return req.restore_detected
        ? { result: { restored_path: 'public_html/shell.php', signature: 'Php.Webshell', severity: 'critical' } }
        : { result: { restored_path: '', signature: 'Php.Webshell', severity: 'critical' } };
    });
    await held.getByRole('button', { name: 'Restore public_html/shell.php', exact: true }).click();
    let dialog = page.getByRole('dialog', { name: 'Restore quarantined file' });
    await dialog.getByText('public_html/shell.php back in place? It was quarantined for Php.Webshell (high).').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(asked.length, 0, 'a cancelled restore asks nothing of the host');
    await held.getByRole('button', { name: 'Restore public_html/shell.php', exact: true }).click();
    await page.getByRole('dialog', { name: 'Restore quarantined file' }).getByRole('button', { name: 'Restore', exact: true }).click();
    dialog = page.getByRole('dialog', { name: 'Restore a file flagged as malware' });
    await dialog.getByText('public_html/shell.php is still detected as Php.Webshell (critical), so it stays in quarantine.').waitFor();
    assert.deepEqual(asked, [{ uid: tenant.uid, quarantine_id: QID }]);
    await shot(page, 'account-malware-restore-detected');
    await dialog.getByRole('button', { name: 'Restore anyway' }).click();
    await page.getByText('Restored to public_html/shell.php, still flagged as Php.Webshell.').waitFor();
    assert.deepEqual(asked[1], { uid: tenant.uid, quarantine_id: QID, restore_detected: true });
    await page.getByTestId('malware-quarantine').getByText('Nothing is in quarantine.').waitFor();

    // Back in place, the file may be quarantined again.
    await page.getByRole('link', { name: /^View scan/ }).click();
    await finding.getByText('Php.Webshell').waitFor();
    await finding.getByRole('button', { name: 'Quarantine public_html/shell.php' }).waitFor();
    assert.equal(await finding.getByTestId('finding-quarantined').count(), 0);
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

describe('cron jobs on a PHP version the server lacks', () => {
  test('a job saved on a PHP version the server lacks is marked, and picking an installed one mends it', async () => {
    const bobToken = await panel.login(TENANT.username, TENANT.password);
    // Saved before the panel checked versions: the routes refuse such a job now.
    panel.sql(`INSERT INTO account_crons (account_id, schedule, command, state, php_version, created_at, updated_at)
VALUES (${tenant.id}, '@daily', 'php old-host-job.php', 'active', '8.4', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');`);
    let pushed = null;
    panel.answer('CronApply', (req) => ((pushed = req), { result: { bytes: 1, changed: true } }));
    panel.answer('WebStatus', { nginx_active: true, apache_active: true, php_versions: ['8.2'], php_default: '8.2' });
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/cron-jobs`);
      const row = page.getByTestId('crons').getByRole('row').filter({ hasText: 'php old-host-job.php' });
      const notice = row.getByTestId('cron-php-notice');
      await notice.waitFor();
      assert.equal(await notice.innerText(), 'PHP 8.4 is not installed on this server; edit the job to pick one');
      assert.deepEqual(await axeFindings(page, 'cron job on a missing PHP'), []);
      await row.getByLabel('PHP version for php old-host-job.php').selectOption('8.2');
      await page.getByText('The job now runs with PHP 8.2.').waitFor();
      await until(async () => (await notice.count()) === 0, 'the mark gone');
      assert.equal(pushed?.entries?.find((e) => e.command === 'php old-host-job.php')?.php_version, '8.2');
    } finally {
      panel.answer('CronApply', null);
      panel.answer('WebStatus', null);
      await ctx.close();
    }
  });
});

describe('WordPress on a server that cannot install it', () => {
  let bobToken;
  const RAW = 'installer.wp: ensure wp-cli: wpcli: download: Could not resolve host: raw.githubusercontent.com';
  before(async () => {
    bobToken = await panel.login(TENANT.username, TENANT.password);
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${tenant.id};`);
  });
  afterEach(() => {
    for (const m of ['CheckWordPressHost', 'InstallWordPress', 'CreateDBUser', 'CreateDatabase']) panel.answer(m, null);
  });

  test('what the server lacks is said before the customer starts, and Install is not offered', async () => {
    panel.answer('CheckWordPressHost', { wp_cli_present: false, lacks: ['wp_cli_unavailable', 'wordpress_unreachable'] });
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/installer/wordpress`);
      const notice = page.getByTestId('wp-host-lacks');
      await notice.getByText('This server cannot install WordPress now').waitFor();
      const items = (await notice.getByRole('listitem').allInnerTexts()).map((t) => t.trim());
      assert.equal(items.length, 2);
      assert.match(items[0], /^WP-CLI, the tool that installs WordPress, is not on this server and could not be downloaded/);
      assert.match(items[1], /^WordPress's download service \(api\.wordpress\.org\) cannot be reached from this server/);
      assert.equal(await page.getByRole('button', { name: 'Install WordPress' }).count(), 0);
      assert.equal(await page.getByLabel('Administrator name').count(), 0);
      // The route refuses too, before any database is made.
      const before = panel.sql(`SELECT count(*) FROM mariadb_databases WHERE account_id = ${tenant.id};`);
      // sqlite3 prints the busy_timeout pragma's value first; the id is the last line.
      const domainId = Number(panel.sql(`SELECT id FROM domains WHERE account_id = ${tenant.id} ORDER BY id LIMIT 1;`).trim().split('\n').pop());
      const refused = await panel.request('POST', '/api/installer/wordpress', {
        cookie: bobToken,
        body: { account_id: tenant.id, domain_id: domainId, subfolder: 'blocked', admin_user: 'boss', admin_email: 'boss@example.test' }
      });
      assert.equal(refused.status, 409, JSON.stringify(refused.body));
      assert.equal(refused.body.error.code, 'host_not_ready');
      assert.equal(panel.sql(`SELECT count(*) FROM mariadb_databases WHERE account_id = ${tenant.id};`), before);
      assert.deepEqual(await axeFindings(page, 'wordpress host lacks'), []);
      await shot(page, 'installer-wordpress-host-lacks');
    } finally {
      await ctx.close();
    }
  });

  test('an install that fails is told in words, shows no passwords as if it worked, and its row offers no Stage', async () => {
    panel.answer('CheckWordPressHost', { wp_cli_present: true, lacks: [] });
    panel.answer('CreateDBUser', { username: `u${tenant.uid}` });
    panel.answer('CreateDatabase', {});
    panel.answer('InstallWordPress', () => ({ error: { code: 'wp_cli_unavailable', message: RAW } }));
    await panel.api('POST', '/api/domains', { cookie: bobToken, body: { name: 'wp-broken.test', type: 'addon', account_id: tenant.id, php_version: '8.2' } });
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/installer/wordpress`);
      await page.getByLabel('Domain').selectOption({ label: 'wp-broken.test' });
      await page.getByLabel('Administrator name').fill('boss');
      await page.getByLabel('Administrator e-mail').fill('boss@wp-broken.test');
      await page.getByRole('button', { name: 'Install WordPress' }).click();
      const failed = page.getByTestId('wp-install-failed');
      await failed.waitFor();
      assert.equal(
        (await failed.getByRole('alert').innerText()).trim(),
        'The install did not finish. WP-CLI, the tool that installs WordPress, is not on this server and could not be downloaded: the server cannot reach its download site. An administrator installs WP-CLI as /usr/local/bin/wp, or lets the server reach the internet.'
      );
      assert.equal(await page.getByTestId('wp-credentials').count(), 0, 'no passwords for a site that is not there');
      const text = await page.locator('main').innerText();
      for (const raw of ['handler_error', 'Could not resolve host', 'installer.wp', 'wp_cli_unavailable']) assert.ok(!text.includes(raw), `the page shows no "${raw}"`);
      assert.deepEqual(await axeFindings(page, 'wordpress install failed'), []);
      await shot(page, 'installer-wordpress-failed');

      await page.goto(`${panel.baseURL}/installer`);
      const installs = page.getByTestId('installs');
      await installs.getByText('https://wp-broken.test').waitFor();
      await installs.getByTestId('install-failure').getByText(/^The install did not finish\. WP-CLI, the tool that installs WordPress/).waitFor();
      assert.equal(await installs.getByRole('button', { name: 'Stage https://wp-broken.test' }).count(), 0);
      await installs.getByRole('button', { name: 'Remove https://wp-broken.test' }).waitFor();
      assert.ok(!(await installs.innerText()).includes('Could not resolve host'));
      assert.deepEqual(await axeFindings(page, 'installer with a failed install'), []);
    } finally {
      await ctx.close();
    }
    // An administrator reads the host's own text in the row's details.
    const admin = await newContext(adminToken);
    const adminPage = await admin.newPage();
    try {
      await adminPage.goto(`${panel.baseURL}/installer`);
      const installs = adminPage.getByTestId('installs');
      await installs.getByText('https://wp-broken.test').waitFor();
      await installs.getByText('Details for administrators').first().click();
      await installs.getByText(RAW).waitFor();
    } finally {
      await admin.close();
    }
  });

  after(() => {
    panel.sql(`DELETE FROM script_installs WHERE account_id = ${tenant.id};
DELETE FROM mariadb_db_grants WHERE database_id IN (SELECT id FROM mariadb_databases WHERE account_id = ${tenant.id});
DELETE FROM mariadb_databases WHERE account_id = ${tenant.id};
DELETE FROM mariadb_users WHERE account_id = ${tenant.id};`);
  });
});
