// Browser tests: the domain and DNS pages and a domain's certificate. One piece of the browser
// suite (see suite.mjs); `node e2e/domains.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import {
  TENANT, panel, adminToken, tenant, newContext, shot, axeFindings, until, isFocused, setUpSuite
} from './suite.mjs';

setUpSuite('domains');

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
    const asked = page.waitForResponse((r) => r.url().endsWith(`/api/domains/${extra.id}`) && r.request().method() === 'DELETE');
    await page.getByTestId('confirm-ok').click();
    // The deletion is queued as the domain's job. The refusing host may have ended that job
    // before the record is read, so the record is deleting or its last job is that one.
    const queued = await asked;
    assert.equal(queued.status(), 202);
    const { job_id: deletion } = await queued.json();
    const gone = await panel.api('GET', `/api/domains/${extra.id}`, { cookie: bobToken });
    assert.ok(gone.state === 'deleting' || gone.last_job?.id === deletion, `not deleting: ${JSON.stringify(gone)}`);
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
    // The row goes when the page reads the zone again, just after it tells the result.
    await page.getByTestId(`record-A-www2.${SITE}`).waitFor({ state: 'detached' });
    const after = (await panel.api('GET', `/api/dns/zones/${zone.id}/records`, { cookie: bobToken })).map((r) => r.name);
    assert.ok(!after.includes(`www2.${SITE}`), 'the failed record stayed');
    await shot(page, 'dns-record-failed');
    // The page reads the zone again after it tells the result; the form takes the next record then.
    await page.locator('[data-testid="add-record-form"][aria-busy="false"]').waitFor();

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
    await page
      .getByText('Record added.')
      .waitFor()
      .catch(async (e) => assert.fail(`${e.message}\nthe form shows: ${await form.innerText()}`));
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
