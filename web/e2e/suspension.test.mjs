// Browser tests: a suspension seen through to its end. A PHP extension the server cannot install
// is not kept, so lifting a suspension brings the sites back; an account a malware scan suspended
// says so on its overview, its database users read suspended, and an administrator opens its
// files to clean them while the account's own session stays refused. One piece of the browser
// suite (see suite.mjs); `node e2e/suspension.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { TENANT, panel, adminToken, tenant, newContext, shot, axeFindings, until, tenantSite, setUpSuite } from './suite.mjs';

const SITE = 'bob-suspension.test';
let site;

setUpSuite('suspension', {
  setUp: async () => {
    site = await tenantSite(SITE);
  }
});

// The host's side as the agent gives it: an apt that cannot find apcu for PHP 8.2, and every
// other step of a suspension and of its lifting done.
const APCU_MISSING = 'apt-get install php8.2-apcu: exit status 100 (E: Unable to locate package php8.2-apcu)';
const HOST_STEPS = ['SetWebSuspended', 'SetDBUserLocked', 'ReloadMailMaps', 'CronApply', 'EndAccountProcesses'];

function scriptHost() {
  for (const m of HOST_STEPS) panel.answer(m, {});
  panel.answer('ListPHPModules', { installed: ['opcache'], everywhere: ['opcache'] });
  const withApcu = (params) => (params.extensions ?? []).includes('apcu');
  panel.answer('SetPHPExtensions', (params) =>
    withApcu(params) ? { error: { code: 'handler_error', message: `set_php_extensions: phpext: ${APCU_MISSING}` } } : { result: { loaded: [] } }
  );
  // The real agent installs the account's extensions before it writes a site's pool.
  panel.answer('CreateDomainConfig', (params) =>
    withApcu(params)
      ? { error: { code: 'handler_error', message: `create_domain_config: extensions: phpext: ${APCU_MISSING}` } }
      : { result: { nginx_config: '', apache_config: '', phpfpm_pool: '', phpfpm_socket: '' } }
  );
}

function unscriptHost() {
  for (const m of [...HOST_STEPS, 'ListPHPModules', 'SetPHPExtensions', 'CreateDomainConfig']) panel.answer(m, null);
}

describe('an extension the server cannot install', () => {
  test('is not kept, and lifting a suspension afterwards brings the sites back with the state the panel stores', async () => {
    scriptHost();
    const bob = await newContext(await panel.login(TENANT.username, TENANT.password));
    const admin = await newContext(adminToken);
    try {
      const page = await bob.newPage();
      await page.goto(`${panel.baseURL}/accounts/${tenant.id}/php-extensions`);
      const apcu = page.getByTestId('ext-apcu').getByRole('checkbox');
      await apcu.check();
      await page.getByRole('button', { name: 'Save extensions' }).click();
      await page
        .getByText('The package php8.2-apcu could not be installed on this server. Your choice is not saved: the extensions stay as they were.', { exact: true })
        .waitFor();
      await until(async () => !(await apcu.isChecked()), 'the box unticked');
      const stored = await panel.api('GET', `/api/accounts/${tenant.id}/php-extensions`, { cookie: adminToken });
      assert.deepEqual(stored.extensions, [], 'nothing is stored');
      assert.equal((await page.content()).includes('exit status'), false, "apt's text stays off the page");
      assert.deepEqual(await axeFindings(page, 'an extension not installed'), []);
      await shot(page, 'php-extension-not-installable');

      // The administrator suspends the account and lifts the suspension: its sites come back.
      const acc = await admin.newPage();
      await acc.goto(`${panel.baseURL}/accounts/${tenant.id}`);
      await acc.getByTestId('toggle-suspend').click();
      await acc.getByTestId('confirm-ok').click();
      const badge = acc.getByTestId('account-info').getByTestId('state-badge');
      await badge.getByText('Suspended', { exact: true }).waitFor();
      assert.equal(await acc.getByTestId('suspended-by').innerText(), 'by staff');
      await acc.getByTestId('toggle-suspend').click();
      await acc.getByText('Unsuspended 1 account.', { exact: true }).waitFor();
      await badge.getByText('Active', { exact: true }).waitFor();
      assert.equal(await acc.getByTestId('suspend-warning').count(), 0, 'no warning: everything took effect');
      const rebuilt = await panel.api('GET', `/api/accounts/${tenant.id}/status`, { cookie: adminToken });
      assert.equal(rebuilt.account.suspended, false);
      const audit = await panel.api('GET', '/api/audit?action=account.unsuspend', { cookie: adminToken });
      assert.deepEqual(audit.map((e) => e.Result), ['ok']);
    } finally {
      unscriptHost();
      await bob.close();
      await admin.close();
    }
  });
});

describe('an account a malware scan suspended', () => {
  test('says so on its overview, its database users read suspended, and an administrator opens its files while its own session stays refused', async () => {
    const bobToken = await panel.login(TENANT.username, TENANT.password);
    const now = new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
    panel.sql(`INSERT INTO mariadb_users (account_id, username, suffix, state, created_at, updated_at)
                 VALUES (${tenant.id}, 'u${tenant.uid}_shop', 'shop', 'active', '${now}', '${now}');
               UPDATE accounts SET suspended = 1, suspension_cause = 'malware' WHERE id = ${tenant.id};`);
    panel.answer('FSList', (params) => ({
      result: {
        path: params.path || '.',
        entries: (params.path ?? '.') !== '.' ? [] : [{ name: 'public_html', path: 'public_html', is_dir: true, size: 4096, mode: 493, modified: 1767225600 }]
      }
    }));
    const admin = await newContext(adminToken);
    try {
      const page = await admin.newPage();
      await page.goto(`${panel.baseURL}/accounts/${tenant.id}`);
      const info = page.getByTestId('account-info');
      await info.getByTestId('state-badge').getByText('Suspended', { exact: true }).waitFor();
      assert.equal(await page.getByTestId('suspended-by').innerText(), 'by a malware scan');
      assert.match(await page.getByTestId('suspended-malware').innerText(), /^A malware scan found a critical threat in the files of bob and suspended the account\./);
      const row = page.getByRole('row').filter({ hasText: `u${tenant.uid}_shop` });
      await row.getByTestId('state-badge').getByText('Suspended', { exact: true }).waitFor();
      assert.deepEqual(await axeFindings(page, 'an account a scan suspended'), []);
      await shot(page, 'account-suspended-by-scan');

      // The administrator cleans the files.
      await page.getByTestId('account-tabs').getByRole('link', { name: 'Files' }).click();
      await page.waitForURL(`**/accounts/${tenant.id}/files`);
      await page.getByRole('button', { name: 'public_html', exact: true }).waitFor();
      assert.equal(await page.getByText('The account is suspended', { exact: false }).count(), 0);
      await shot(page, 'suspended-account-files');

      // The account's own session is still refused, with the reason.
      const own = await panel.request('GET', `/api/accounts/${tenant.id}/files?path=.`, { cookie: bobToken });
      assert.equal(own.status, 401);
      assert.equal(own.body.error.code, 'suspended_malware');
    } finally {
      panel.answer('FSList', null);
      panel.sql(`UPDATE accounts SET suspended = 0, suspension_cause = '' WHERE id = ${tenant.id};`);
      await admin.close();
    }
  });
});
