// Browser tests: pages that tell the truth about a site, pages that follow their jobs, and the
// security settings. One piece of the browser suite (see suite.mjs); `node e2e/sites.test.mjs`
// runs it alone.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { afterEach, before, describe, test } from 'node:test';
import {
  TENANT, panel, adminToken, tenant, newContext, shot, axeFindings, until, tenantSite, setUpSuite
} from './suite.mjs';

// Its tests start from the tenant's site and an addon domain as the domain tests leave them,
// on a plan with the page cache.
setUpSuite('sites', {
  setUp: async () => {
    await tenantSite();
    await tenantSite('fast.test', 'addon');
    panel.sql('UPDATE packages SET page_cache_allowed = 1 WHERE id = 1;');
  }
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
    // Made while the host does not name its versions (the panel reads them again, as the form
    // does when it opens); its setup then fails for the version.
    await panel.api('GET', '/api/domains/php-versions', { cookie: bobToken });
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
    assert.equal(await page.getByTestId('domain-state').innerText(), 'Active');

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

  test('/usage draws the rows the sampler stored, in CPU %, MiB and MiB/s with distinct ticks', async () => {
    const now = Date.now();
    const ts = (minutesAgo) => new Date(Math.floor((now - minutesAgo * 60_000) / 60_000) * 60_000).toISOString().replace('.000Z', 'Z');
    const MiB = 1048576;
    // Three samples five minutes apart: 10, 20 and 30 % of a core, 1 MiB/s read, 0.5 MiB/s written.
    const r = spawnSync('sqlite3', [path.join(panel.dir, 'metrics.db')], {
      input:
        'PRAGMA busy_timeout=5000;\n' +
        [15, 10, 5]
          .map(
            (m, i) =>
              `INSERT OR REPLACE INTO resource_metrics_raw (account_id, ts, cpu_usec_delta, mem_bytes, io_read_delta, io_write_delta, disk_bytes, bw_out_delta) VALUES (${tenant.id}, '${ts(m)}', ${(i + 1) * 30_000_000}, ${(i + 1) * 64 * MiB}, ${300 * MiB}, ${150 * MiB}, ${50 * MiB}, 65536);`
          )
          .join('\n'),
      encoding: 'utf8'
    });
    assert.equal(r.status, 0, r.stderr);
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const pool = page.waitForResponse((res) => res.url().includes('/api/metrics/pool?'));
    await page.goto(`${panel.baseURL}/usage`);
    // The server total has no hourly point yet: each chart says so instead of drawing zeros.
    assert.equal((await (await pool).json()).series, null);
    const charts = page.getByTestId('usage-charts');
    await charts.waitFor();
    assert.equal(await charts.getByTestId('chart-empty').count(), 6);
    assert.match(await page.getByTestId('chart-cpu').getByTestId('chart-empty').innerText(), /^No samples yet from /);
    assert.equal(await charts.locator('canvas').count(), 0);

    await page.getByTestId('view-account').click();
    const answered = page.waitForResponse((res) => res.url().includes(`/api/metrics/accounts/${tenant.id}?`));
    await page.getByTestId('account-picker').fill(TENANT.username);
    await page.getByRole('option', { name: new RegExp(`^${TENANT.username}\\b`) }).click();
    const body = await (await answered).json();
    assert.deepEqual(
      body.series.map((b) => [b.cpu_usec, b.mem_bytes_max]),
      [
        [30_000_000, 64 * MiB],
        [60_000_000, 128 * MiB],
        [90_000_000, 192 * MiB]
      ],
      'the stored rows, oldest first'
    );
    assert.deepEqual(
      body.points.map((p) => [p.seconds, p.cpu_percent, p.io_read_bytes_per_sec, p.io_write_bytes_per_sec, p.mem_bytes]),
      [
        [0, null, null, null, 64 * MiB],
        [300, 20, MiB, MiB / 2, 128 * MiB],
        [300, 30, MiB, MiB / 2, 192 * MiB]
      ],
      "rates over the time since the sample before; the account's first sample has none"
    );

    // What a person reads beside each chart: its unit, and each tick once.
    const want = {
      cpu: ['%', ['0 %', '10 %', '20 %', '30 %']],
      memory: ['MiB', ['0 MiB', '50 MiB', '100 MiB', '150 MiB', '200 MiB']],
      'io-read': ['MiB/s', ['0.00 MiB/s', '0.25 MiB/s', '0.50 MiB/s', '0.75 MiB/s', '1.00 MiB/s']],
      'io-write': ['KiB/s', ['0 KiB/s', '200 KiB/s', '400 KiB/s', '600 KiB/s']],
      disk: ['MiB', ['0 MiB', '20 MiB', '40 MiB', '60 MiB']],
      'bw-out': ['B/s', ['0 B/s', '100 B/s', '200 B/s', '300 B/s']]
    };
    for (const [key, [unit, ticks]] of Object.entries(want)) {
      const chart = page.getByTestId(`chart-${key}`);
      await chart.locator('canvas').first().waitFor();
      assert.equal(await chart.getByTestId('chart-empty').count(), 0, key);
      assert.equal(await chart.getByTestId('chart-unit').innerText(), `(${unit})`, key);
      const ticksOf = () => chart.getByTestId('chart-ticks').locator('li').allInnerTexts();
      await until(async () => (await ticksOf()).length > 0, `${key}: its axis`);
      const labels = await ticksOf();
      assert.deepEqual(labels, ticks, key);
      assert.equal(new Set(labels).size, labels.length, `${key}: no tick twice`);
      // Each label beside its own grid line, higher values higher up, none over another.
      const boxes = await chart.getByTestId('chart-ticks').locator('li').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
      for (let i = 1; i < boxes.length; i++) {
        assert.ok(boxes[i - 1].top >= boxes[i].bottom, `${key}: ${labels[i]} above ${labels[i - 1]}, apart`);
      }
    }
    assert.equal(await page.getByText('µs / bucket').count(), 0);
    assert.deepEqual(await axeFindings(page, '/usage with samples'), []);
    await shot(page, 'usage-from-rows');
    await ctx.close();
  });
});
