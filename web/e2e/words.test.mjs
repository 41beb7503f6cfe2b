// Browser tests: tasks that end where a user of a hosting panel expects them to, in words: usage
// charts that say what the host does not measure, a session that a suspension ended, a
// reseller's login that is no hosting account, pages that keep up with their work, a zone
// reset that names what it deletes, a snapshot that offers only what it can restore, and a
// failed zone that its domain's page names. One piece of the browser suite (see suite.mjs);
// `node e2e/words.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { describe, test } from 'node:test';
import { RESELLER, TENANT, panel, adminToken, tenant, newContext, shot, axeFindings, until, tenantSite, setUpSuite } from './suite.mjs';

const SITE = 'bob-words.test';
let site; // bob's active primary domain, with its active zone
let cara; // a second hosting account, measured in full

setUpSuite('words', {
  reseller: true,
  setUp: async () => {
    site = await tenantSite(SITE);
    cara = (await panel.api('POST', '/api/accounts', { cookie: adminToken, body: { username: 'cara', password: 'cara-password-1', email: '', package_id: 1 } })).account;
    await until(async () => (await panel.api('GET', `/api/accounts/${cara.id}`, { cookie: adminToken })).state !== 'provisioning', "cara's provisioning");
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${cara.id};`);
  }
});

// The tenant signs in afresh in each test: lifting a suspension ends its sessions.
const bobSession = () => panel.login(TENANT.username, TENANT.password);

// metricsSQL runs statements on the panel's metrics.db, as the metrics ticker would write it.
function metricsSQL(statements) {
  const r = spawnSync('sqlite3', [path.join(panel.dir, 'metrics.db')], { input: `PRAGMA busy_timeout=5000;\n${statements}\n`, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
}

// A time text as the store writes it, minutes before now, cut to the minute or the hour.
function ago(minutes, unit = 'minute') {
  const d = new Date(Date.now() - minutes * 60_000);
  d.setUTCSeconds(0, 0);
  if (unit === 'hour') d.setUTCMinutes(0);
  return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

const MIB = 1024 * 1024;

describe('usage the host does not measure', () => {
  test("the charts say what is not measured instead of drawing its zeros, for one account and for a pool; the plan's CPU is its limit", async () => {
    // bob's samples as a host without systemd gives them (no slice, no traffic counter): only
    // its disk space is measured. cara's host measures everything.
    const raw = [15, 10, 5].map((m) => `(${tenant.id}, '${ago(m)}', 0, 0, 0, 0, ${40 * MIB}, 0)`).join(', ');
    const hourly = (id, cpu) => `(${id}, '${ago(120, 'hour')}', ${cpu}, ${64 * MIB}, ${32 * MIB}, 0, 0, ${40 * MIB}, 0, ${cpu}, 0, 0, 0)`;
    metricsSQL(`
      INSERT INTO resource_metrics_raw (account_id, ts, cpu_usec_delta, mem_bytes, io_read_delta, io_write_delta, disk_bytes, bw_out_delta) VALUES ${raw};
      INSERT INTO resource_metrics_hourly (account_id, ts, cpu_usec, mem_bytes_max, mem_bytes_avg, io_read_bytes, io_write_bytes, disk_bytes_max, bw_out_bytes, cpu_usec_peak, io_read_peak, io_write_peak, bw_out_peak)
        VALUES ${hourly(tenant.id, 0)}, ${hourly(cara.id, 900_000_000)};
      INSERT OR REPLACE INTO resource_unmeasured (account_id, figures) VALUES (${tenant.id}, 'cpu memory io traffic'), (${cara.id}, '');`);

    const ctx = await newContext(await bobSession());
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/usage`);
    await page.getByTestId('usage-charts').waitFor();
    const said = {
      cpu: "This host does not measure the account's CPU time: the account has no systemd slice here, which is what counts it.",
      memory: "This host does not measure the account's memory: the account has no systemd slice here and its processes could not be read.",
      'io-read': "This host does not measure the account's disk reads and writes: the account has no systemd slice here, which is what counts them.",
      'bw-out': "This host does not measure the account's outgoing traffic: the account has no traffic counter (nftables) here."
    };
    for (const [key, text] of Object.entries(said)) {
      const chart = page.getByTestId(`chart-${key}`);
      assert.equal(await chart.getByTestId('chart-unmeasured').innerText(), text, key);
      assert.equal(await chart.locator('canvas').count(), 0, `${key}: no line of zeros is drawn`);
    }
    // What is measured is drawn as before.
    const disk = page.getByTestId('chart-disk');
    await disk.locator('canvas').first().waitFor();
    assert.equal(await disk.getByTestId('chart-unmeasured').count(), 0);
    assert.deepEqual(await axeFindings(page, 'usage the host does not measure'), []);
    await shot(page, 'usage-unmeasured');

    // The plan on Home reads its memory peak as not measured, and its CPU as the limit it is.
    const plan = await panel.api('GET', `/api/packages/${tenant.package_id}`, { cookie: adminToken });
    await page.goto(`${panel.baseURL}/home`);
    const usage = page.getByTestId('plan-usage');
    await usage.waitFor();
    await page.getByTestId('plan-memory-note').waitFor();
    assert.match(await page.getByTestId('plan-memory').innerText(), /^Not measured \/ /);
    assert.equal(await page.getByTestId('plan-memory-note').innerText(), said.memory);
    assert.equal(await usage.getByText('CPU limit', { exact: true }).count(), 1);
    const cpu = plan.limits.cpu_quota_percent;
    assert.equal(await page.getByTestId('plan-cpu').innerText(), cpu > 0 ? `${cpu}% of one core` : '∞');
    assert.deepEqual(await axeFindings(page, 'home with unmeasured memory'), []);
    await ctx.close();

    // The administrator's pool sums the accounts measured and says how many were not.
    const admin = await newContext(adminToken);
    const pool = await admin.newPage();
    await pool.goto(`${panel.baseURL}/usage`);
    const chart = pool.getByTestId('chart-cpu');
    await chart.locator('canvas').first().waitFor();
    assert.equal(
      await chart.getByTestId('chart-unmeasured').innerText(),
      'This host does not measure CPU time for 1 of the 2 accounts: they have no systemd slice here, which is what counts it. The chart sums the others.'
    );
    assert.equal(await pool.getByTestId('chart-disk').getByTestId('chart-unmeasured').count(), 0);
    await shot(pool, 'usage-pool-unmeasured');
    await admin.close();
  });
});

describe('usage the host counts nothing of', () => {
  test("panel logins are no accounts the pool misses a figure of, and a figure every sample reads 0 of is said, not drawn flat", async () => {
    const accounts = await panel.api('GET', '/api/accounts', { cookie: adminToken });
    const logins = accounts.filter((a) => a.role !== 'user').map((a) => a.id);
    assert.equal(logins.length, 2, 'the administrator and the reseller');
    // Both hosting accounts measured in full, with no memory in use and no traffic counted; the
    // panel logins as a build that sampled them left them: nothing of theirs measured.
    const hourly = (id, hoursAgo) => `(${id}, '${ago(hoursAgo * 60, 'hour')}', 900000000, 0, 0, 0, 0, ${40 * MIB}, 0, 900000000, 0, 0, 0)`;
    const raw = [15, 10, 5].map((m) => `(${tenant.id}, '${ago(m)}', 30000000, 0, 0, 0, ${40 * MIB}, 0)`).join(', ');
    metricsSQL(`
      DELETE FROM resource_metrics_raw; DELETE FROM resource_metrics_hourly; DELETE FROM resource_unmeasured;
      INSERT INTO resource_metrics_raw (account_id, ts, cpu_usec_delta, mem_bytes, io_read_delta, io_write_delta, disk_bytes, bw_out_delta) VALUES ${raw};
      INSERT INTO resource_metrics_hourly (account_id, ts, cpu_usec, mem_bytes_max, mem_bytes_avg, io_read_bytes, io_write_bytes, disk_bytes_max, bw_out_bytes, cpu_usec_peak, io_read_peak, io_write_peak, bw_out_peak)
        VALUES ${hourly(tenant.id, 3)}, ${hourly(tenant.id, 2)}, ${hourly(cara.id, 3)}, ${hourly(cara.id, 2)};
      INSERT INTO resource_unmeasured (account_id, figures) VALUES (${tenant.id}, ''), (${cara.id}, ''),
        ${logins.map((id) => `(${id}, 'cpu memory io disk traffic')`).join(', ')};`);

    const admin = await newContext(adminToken);
    const pool = await admin.newPage();
    await pool.goto(`${panel.baseURL}/usage`);
    await pool.getByTestId('chart-cpu').locator('canvas').first().waitFor();
    assert.equal(await pool.getByTestId('usage-charts').getByTestId('chart-unmeasured').count(), 0, 'a figure said unmeasured');
    for (const [key, what] of [
      ['memory', 'memory in use'],
      ['bw-out', 'outgoing traffic']
    ]) {
      const chart = pool.getByTestId(`chart-${key}`);
      assert.match(await chart.getByTestId('chart-zero').innerText(), new RegExp(`^No ${what} counted for these accounts from .+ to .+: every point reads 0\\.$`), key);
      assert.equal(await chart.locator('canvas').count(), 0, `${key}: a flat line at zero is drawn`);
    }
    assert.equal(await pool.getByTestId('chart-disk').getByTestId('chart-zero').count(), 0, 'disk space is drawn');
    assert.deepEqual(await axeFindings(pool, 'usage that reads 0'), []);
    await shot(pool, 'usage-pool-zero');
    await admin.close();

    // The customer's own charts say the same of its account.
    const ctx = await newContext(await bobSession());
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/usage`);
    await page.getByTestId('chart-cpu').locator('canvas').first().waitFor();
    assert.match(await page.getByTestId('chart-bw-out').getByTestId('chart-zero').innerText(), /^No outgoing traffic counted for the account from /);
    assert.match(await page.getByTestId('chart-memory').getByTestId('chart-zero').innerText(), /^No memory in use counted for the account from /);
    await ctx.close();
  });
});

describe('a session a suspension ended', () => {
  test("the customer's own scan suspends it: each open tab, a form sent in another and a page opened later say why, and lifting the suspension ends the session", async () => {
    panel.answer('ScanPath', {
      files_scanned: 4,
      duration_ms: 5,
      findings: [{ path: 'public_html/wp-shell.php', signature: 'Php.Webshell.Critical', engine: 'clamav', severity: 'critical', size_bytes: 900 }]
    });
    const ctx = await newContext(await bobSession());
    try {
      const scans = await ctx.newPage();
      const form = await ctx.newPage();
      await form.goto(`${panel.baseURL}/mail/new`);
      await form.getByTestId('mailbox-form').waitFor();
      await scans.goto(`${panel.baseURL}/accounts/${tenant.id}/malware`);
      await scans.getByRole('button', { name: 'Scan now' }).click();
      await scans.getByText('Scan started.').waitFor();

      // The scan's job finds the critical file and, auto-suspend being on, suspends the account:
      // the tab following the scan ends on the sign-in page with the reason.
      const why =
        'Your session ended because your account was suspended: a malware scan found a critical threat in its files. Its sites, mail and sign-in stay off until your hosting provider lifts the suspension: contact them to have the files cleaned.';
      await scans.waitForURL('**/login?ended=suspended_malware', { timeout: 20_000 });
      assert.equal(await scans.getByTestId('session-ended').innerText(), why);
      assert.deepEqual(await axeFindings(scans, 'sign-in after a suspension'), []);
      await shot(scans, 'session-ended-malware');

      // A form sent in the other tab is refused the same way, not as a bare 401.
      await form.getByRole('combobox', { name: 'Domain' }).selectOption({ label: SITE });
      await form.getByLabel('Address').fill('info');
      await form.getByLabel('Password (≥ 8 chars)', { exact: true }).fill('mail-pass-4711');
      await form.getByRole('button', { name: 'Create mailbox' }).click();
      await form.waitForURL('**/login?ended=suspended_malware');
      assert.equal(await form.getByTestId('session-ended').innerText(), why);

      // A page opened afterwards says it too.
      const later = await ctx.newPage();
      await later.goto(`${panel.baseURL}/home`);
      await later.waitForURL('**/login?ended=suspended_malware');
      await later.getByTestId('session-ended').waitFor();

      // Lifting the suspension ends the session for good: it does not come back with the account.
      await panel.api('POST', `/api/accounts/${tenant.id}/unsuspend`, { cookie: adminToken });
      await later.goto(`${panel.baseURL}/home`);
      await later.waitForURL(/\/login$/);
      assert.equal(await later.getByTestId('session-ended').count(), 0);
    } finally {
      panel.answer('ScanPath', null);
      panel.sql(`UPDATE accounts SET suspended = 0, suspension_cause = '' WHERE id = ${tenant.id};`);
      await ctx.close();
    }
  });
});

describe("a reseller's login is no hosting account", () => {
  test("its Home offers its customers' pages through acting as them, counts no account of its own, and its login has no UID; the recovery page counts it in words", async () => {
    const ctx = await newContext(await panel.login(RESELLER.username, RESELLER.password));
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/home`);
    const tiles = page.getByTestId('tiles');
    await tiles.getByTestId('tile-Files').waitFor();
    for (const label of ['PHP settings', 'PHP extensions', 'Page cache', 'Backups', 'Malware', 'Object cache', 'Staging', 'Primary Domain', 'New Mailbox', 'DB Wizard']) {
      assert.equal(await tiles.getByTestId(`tile-${label}`).count(), 0, `${label} is offered to a login without hosting`);
    }
    assert.equal(await page.getByTestId('stat-Hosting accounts').innerText(), '0', 'its own login is no hosting account');
    for (const label of ['Domains', 'Databases', 'Mailboxes', 'DNS zones']) {
      assert.equal(await page.getByTestId(`stat-${label}`).count(), 0, `${label} counted for a login without hosting`);
    }
    assert.deepEqual(await axeFindings(page, "a reseller's Home"), []);
    await shot(page, 'reseller-home');

    // Its Files tile leads to the customers to act as, not to a refusal with a code.
    await tiles.getByTestId('tile-Files').click();
    await page.getByTestId('act-as-customer').waitFor();
    assert.doesNotMatch(await page.locator('main').innerText(), /no_hosting|\(no_\w+\)/);

    // The accounts list shows no UID for its login.
    await page.goto(`${panel.baseURL}/accounts`);
    const own = page.getByTestId(`account-row-${RESELLER.username}`);
    await own.waitFor();
    await own.getByTestId('no-uid').waitFor();
    assert.doesNotMatch(await own.innerText(), /\b2\d{4}\b/, 'a uid shown for a panel login');
    await ctx.close();

    // The recovery page counts the reseller's login as what it is.
    const admin = await newContext(adminToken);
    const dr = await admin.newPage();
    await dr.goto(`${panel.baseURL}/disaster-recovery`);
    const why = dr.getByTestId('dr-ineligible');
    await why.waitFor();
    const count = (await panel.api('GET', '/api/dr/eligibility', { cookie: adminToken })).account_count;
    assert.equal(
      (await why.innerText()).trim(),
      `This panel already has ${count} accounts besides its administrators (customers' hosting accounts or resellers' logins); a recovery can only rebuild an empty panel.`
    );
    await admin.close();
  });
});

describe('pages that keep up with their work', () => {
  test('a new mailbox shows its state and webmail without a reload, saying it is checking meanwhile', async () => {
    for (const m of ['EnsureMailDomain', 'ReloadMailMaps']) panel.answer(m, {});
    panel.answer('CreateMailbox', { maildir_path: `/home/u${tenant.uid}/Maildir/${SITE}/sales` });
    panel.answer('MailStatus', { installed: true, postfix_active: true, dovecot_active: true });
    panel.answer('RoundcubeStatus', { installed: true, url: '/webmail/' });
    panel.sql(`UPDATE mail_install_state SET installed = 1, hostname = 'mail.e2e.test' WHERE id = 1;`);
    const ctx = await newContext(await bobSession());
    const page = await ctx.newPage();
    try {
      // The mail stack's state arrives late, as from a busy host.
      const held = [];
      let hold = true;
      await page.route(/\/api\/mail\/(status|roundcube\/status)$/, (r) => (hold ? held.push(r) : r.continue()));
      await page.goto(`${panel.baseURL}/mail/new`);
      await page.getByRole('combobox', { name: 'Domain' }).selectOption({ label: SITE });
      await page.getByLabel('Address').fill('sales');
      await page.getByLabel('Password (≥ 8 chars)', { exact: true }).fill('mail-pass-4711');
      await page.getByRole('button', { name: 'Create mailbox' }).click();
      await page.waitForURL(/\/mail\/\d+$/);
      const details = page.getByTestId('mailbox-details');
      await details.waitFor();
      assert.equal(await details.getByTestId('state-badge').innerText(), 'Checking…');
      await page.getByTestId('webmail-checking').waitFor();
      await until(() => held.length >= 2, 'the status reads');
      hold = false;
      for (const r of held) await r.continue();
      await details.getByTestId('state-badge').getByText('Active', { exact: true }).waitFor();
      // This panel has no host name of its own, which the webmail opens under: the page says
      // so as soon as it knows, where it said it was checking.
      await page.getByTestId('webmail-unavailable').getByText(/^Webmail is not available on this server yet: /).waitFor();
      assert.equal(await page.getByTestId('webmail-checking').count(), 0);
      assert.deepEqual(await axeFindings(page, 'a new mailbox'), []);
    } finally {
      for (const m of ['EnsureMailDomain', 'ReloadMailMaps', 'CreateMailbox', 'MailStatus', 'RoundcubeStatus']) panel.answer(m, null);
      panel.sql(`UPDATE mail_install_state SET installed = 0, hostname = '' WHERE id = 1;`);
      await ctx.close();
    }
  });

  test("suspending an account says what it does while it runs, and the account's Files stay under its tabs", async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    try {
      let held = null;
      await page.route(/\/api\/accounts\/\d+\/(suspend|unsuspend)$/, (r) => (held = r));
      await page.goto(`${panel.baseURL}/accounts/${cara.id}`);
      await page.getByTestId('toggle-suspend').click();
      await page.getByTestId('confirm-ok').click();
      const progress = page.getByTestId('suspension-progress');
      await progress.getByText(/^Suspending cara: the server switches off its sites, PHP and database logins and ends its running processes…$/).waitFor();
      assert.equal((await page.getByTestId('toggle-suspend').innerText()).trim(), 'Suspending…');
      assert.equal(await page.getByTestId('toggle-suspend').isDisabled(), true);
      await until(() => held, 'the suspension request');
      await held.continue();
      await page.getByTestId('account-info').getByTestId('state-badge').getByText('Suspended', { exact: true }).waitFor();
      assert.equal((await progress.innerText()).trim(), '', 'the progress goes once the answer is in');

      held = null;
      await page.getByTestId('toggle-suspend').click();
      await progress.getByText(/^Unsuspending cara: the server switches its sites, PHP and database logins back on…$/).waitFor();
      await until(() => held, 'the unsuspension request');
      await held.continue();
      await page.getByTestId('account-info').getByTestId('state-badge').getByText('Active', { exact: true }).waitFor();
      await page.unroute(/\/api\/accounts\/\d+\/(suspend|unsuspend)$/);

      // The Files tab opens the file manager below the account's tabs, and its folders too.
      panel.answer('FSList', (params) => ({
        result: {
          path: params.path || '.',
          entries: (params.path ?? '.') !== '.' ? [] : [{ name: 'public_html', path: 'public_html', is_dir: true, size: 4096, mode: 493, modified: 1767225600 }]
        }
      }));
      await page.getByTestId('account-tabs').getByRole('link', { name: 'Files' }).click();
      await page.waitForURL(`**/accounts/${cara.id}/files`);
      const tabs = page.getByTestId('account-tabs');
      assert.equal(await tabs.getByRole('link', { name: 'Files' }).getAttribute('aria-current'), 'page');
      await page.getByRole('button', { name: 'public_html', exact: true }).click();
      await page.waitForURL(`**/accounts/${cara.id}/files?path=public_html`);
      await page.getByTestId('files-breadcrumb').getByText('public_html').waitFor();
      assert.equal(await tabs.getByRole('link', { name: 'Files' }).getAttribute('aria-current'), 'page');
      assert.deepEqual(await axeFindings(page, "an account's Files tab"), []);
      await shot(page, 'account-files-tab');
    } finally {
      panel.answer('FSList', null);
      await ctx.close();
    }
  });

  test('the mail settings say the name in force is one the install refuses, like the install form, until a full name is set', async () => {
    panel.sql(`INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES ('mail.hostname', 'vm', '2026-01-01T00:00:00Z');`);
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/settings/mail`);
      const refused = page.getByTestId('hostname-refused');
      await refused.waitFor();
      assert.match(await refused.innerText(), /^vm \(the stored mail host name\) is not a full host name, so the mail install refuses it\. /);
      assert.equal(await page.getByTestId('effective-hostname').innerText(), 'vm');
      // The install form says the same of the same name.
      await page.goto(`${panel.baseURL}/mail`);
      await page.getByTestId('mail-install-form').getByTestId('hostname-refused').getByText('vm', { exact: true }).waitFor();

      await page.goto(`${panel.baseURL}/settings/mail`);
      await page.getByRole('textbox', { name: 'Override' }).fill('mail.words.test');
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByTestId('mail-hostname-saved').waitFor();
      await until(async () => (await page.getByTestId('effective-hostname').innerText()) === 'mail.words.test', 'the new name in force');
      assert.equal(await page.getByTestId('hostname-refused').count(), 0);
      assert.deepEqual(await axeFindings(page, 'mail settings'), []);
    } finally {
      panel.sql(`DELETE FROM system_settings WHERE key = 'mail.hostname';`);
      await ctx.close();
    }
  });
});

describe('a zone behind its domain', () => {
  test("a failed zone is named on its domain's page with the way out, and its reset says which records it deletes", async () => {
    const zones = await panel.api('GET', '/api/dns/zones', { cookie: adminToken });
    const zone = zones.find((z) => z.zone_name === SITE);
    // The records a new zone is given beside its own address, as a host that took them holds them.
    panel.sql(`
      DELETE FROM dns_records WHERE zone_id = ${zone.id};
      INSERT INTO dns_records (zone_id, name, type, content, ttl, managed, created_at, updated_at) VALUES
        (${zone.id}, '${SITE}', 'A', '192.0.2.10', 3600, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
        (${zone.id}, 'www.${SITE}', 'A', '192.0.2.10', 3600, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
        (${zone.id}, 'mail.${SITE}', 'A', '192.0.2.10', 3600, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
        (${zone.id}, '${SITE}', 'MX', '10 mail.${SITE}', 3600, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
        (${zone.id}, '${SITE}', 'TXT', 'v=spf1 a mx ~all', 3600, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
      UPDATE dns_zones SET state = 'failed' WHERE id = ${zone.id};`);
    panel.answer('DeleteDNSZone', {});
    panel.answer('CreateDNSZone', {});
    const ctx = await newContext(await bobSession());
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/domains/${site.id}`);
      const failed = page.getByTestId('domain-zone-failed');
      await failed.waitFor();
      assert.match(
        await failed.innerText(),
        new RegExp(`^The site is set up, but its DNS zone ${SITE.replace('.', '\\.')} failed: the DNS server could not create it, so ${SITE.replace('.', '\\.')} does not resolve through this server's name servers\\. Reset the zone to create it again`)
      );
      assert.equal(await page.getByTestId('domain-state').innerText(), 'Active');
      assert.equal(await page.getByTestId('domain-zone').getByTestId('state-badge').innerText(), 'Failed');
      assert.deepEqual(await axeFindings(page, 'a domain whose zone failed'), []);
      await shot(page, 'domain-zone-failed');

      // The way out: the zone, whose reset says what goes before it goes.
      await page.getByTestId('domain-zone-open').click();
      await page.waitForURL(`**/dns/${zone.id}`);
      await page.getByTestId('reset-zone').click();
      const dialog = page.getByTestId('confirm-dialog');
      await dialog.waitFor();
      assert.match(await dialog.innerText(), new RegExp(`Only its name servers and the address of ${SITE.replace('.', '\\.')} itself \\(this server's\\) are kept\\. These 4 records are deleted and not made again:`));
      assert.deepEqual(await dialog.getByTestId('confirm-items').getByRole('listitem').allInnerTexts(), [
        `${SITE} MX 10 mail.${SITE}`,
        `${SITE} TXT v=spf1 a mx ~all`,
        `mail.${SITE} A 192.0.2.10`,
        `www.${SITE} A 192.0.2.10`
      ]);
      await dialog
        .getByText("Until you add them again, the www address of the site, mail to the domain (MX) and the check of the domain's mail senders (SPF) stop working.")
        .waitFor();
      assert.deepEqual(await axeFindings(page, 'the reset dialog'), []);
      await shot(page, 'zone-reset-dialog');
      await page.getByTestId('confirm-ok').click();
      await page.getByTestId('zone-info').getByTestId('state-badge').getByText('Active', { exact: true }).waitFor();
      assert.equal(await page.getByTestId('zone-failed').count(), 0);

      // Back on the domain's page, the zone is named as it now is.
      await page.goto(`${panel.baseURL}/domains/${site.id}`);
      await page.getByTestId('domain-zone').getByText('Active', { exact: true }).waitFor();
      assert.equal(await page.getByTestId('domain-zone-failed').count(), 0);
    } finally {
      panel.answer('DeleteDNSZone', null);
      panel.answer('CreateDNSZone', null);
      panel.sql(`UPDATE dns_zones SET state = 'active' WHERE id = ${zone.id};`);
      await ctx.close();
    }
  });
});

describe('a failed zone in the domain lists', () => {
  test("the domain lists name a zone that failed, as its domain's page does, for the customer and the administrator", async () => {
    const zone = (await panel.api('GET', '/api/dns/zones', { cookie: adminToken })).find((z) => z.zone_name === SITE);
    panel.sql(`UPDATE dns_zones SET state = 'failed' WHERE id = ${zone.id};`);
    try {
      for (const token of [await bobSession(), adminToken]) {
        const ctx = await newContext(token);
        const page = await ctx.newPage();
        await page.goto(`${panel.baseURL}/domains`);
        const row = page.getByTestId(`domain-row-${SITE}`);
        const failed = row.getByTestId('domain-zone-failed');
        await failed.waitFor();
        assert.equal(await failed.innerText(), `DNS zone failed: ${SITE} does not resolve`);
        assert.equal(await failed.getAttribute('href'), `/domains/${site.id}`);
        assert.equal(await row.getByTestId('state-badge').innerText(), 'Active');
        assert.deepEqual(await axeFindings(page, 'a domain list with a failed zone'), []);
        await shot(page, 'domains-zone-failed');
        await ctx.close();
      }
    } finally {
      panel.sql(`UPDATE dns_zones SET state = 'active' WHERE id = ${zone.id};`);
    }
  });
});

describe('a snapshot offers what it can restore', () => {
  test("the customer's snapshot lists only its home, outside the quarantine folder; a restore ends in words, the host's text for administrators", async () => {
    const dest = await panel.api('POST', '/api/backups/destinations', {
      cookie: adminToken,
      body: { name: 'e2e-words', kind: 'local', repo_url: '/srv/e2e-words', credentials: { repo_password: 'pw-words' } }
    });
    const job = await panel.api('POST', '/api/backups/jobs', { cookie: adminToken, body: { name: 'e2e-words', destination_id: dest.id, component: 'files', enabled: true } });
    const home = `/home/u${tenant.uid}`;
    panel.sql(`
      INSERT INTO backup_job_runs (id, job_id, state, started_at, finished_at, accounts_total, accounts_succeeded, accounts_failed, created_at)
        VALUES (9201, ${job.ID}, 'success', '2026-12-16T03:00:00Z', '2026-12-16T03:04:00Z', 1, 1, 0, '2026-12-16T03:00:00Z');
      INSERT INTO backup_snapshots (account_id, job_run_id, destination_id, component, restic_snapshot_id, size_bytes, created_at)
        VALUES (${tenant.id}, 9201, ${dest.id}, 'files', 'feedc0de12345678', 8192, '2026-12-16T03:02:00Z');`);
    panel.answer('ResticLs', {
      paths: ['/home', home, `${home}/public_html`, `${home}/public_html/index.php`, `${home}/.vestrion-quarantine`, `${home}/.vestrion-quarantine/${'a'.repeat(32)}`]
    });
    const restores = [];
    panel.answer('ResticRestore', (params) => {
      restores.push(params.includes ?? []);
      return restores.length === 1 ? { result: {} } : { error: { code: 'handler_error', message: 'restic restore: repository is locked by another process' } };
    });
    const ctx = await newContext(await bobSession());
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/accounts/${tenant.id}/backups/feedc0de12345678`);
      const listed = page.getByTestId('snapshot-paths');
      await listed.waitFor();
      assert.deepEqual(await listed.locator('label').allInnerTexts(), [home, `${home}/public_html`, `${home}/public_html/index.php`]);
      assert.match(await listed.locator('legend').innerText(), new RegExp(`in the account's home ${home}$`));
      assert.equal(await page.getByTestId('browse-path').inputValue(), home);
      assert.deepEqual(await axeFindings(page, 'a snapshot of the home'), []);
      await shot(page, 'snapshot-home-only');

      // A picked path comes back, and the run says so.
      await page.getByLabel(`${home}/public_html`, { exact: true }).check();
      await page.getByTestId('restore-selected').click();
      await page.waitForURL(/\/backups\?run=\d+$/);
      await until(async () => (await panel.api('GET', `/api/accounts/${tenant.id}/backups/restore-runs`, { cookie: adminToken }))?.[0]?.State === 'ok', 'the restore run');
      assert.deepEqual(restores[0], [`${home}/public_html`]);
      await page.reload();
      const done = page.getByTestId('archive-jobs').getByRole('row', { name: /Files: snapshot restore/ }).first();
      await done.getByText('Done', { exact: true }).waitFor();

      // A restore the host fails is told in words; its own text is for administrators.
      await page.goto(`${panel.baseURL}/accounts/${tenant.id}/backups/feedc0de12345678`);
      await page.getByTestId('snapshot-paths').waitFor();
      await page.getByTestId('restore-selected').click();
      await page.waitForURL(/\/backups\?run=\d+$/);
      await until(async () => (await panel.api('GET', `/api/accounts/${tenant.id}/backups/restore-runs`, { cookie: adminToken }))?.[0]?.State === 'failed', 'the failed run');
      await page.reload();
      const failed = page.getByTestId('archive-jobs').getByRole('row', { name: /Failed/ }).first();
      await failed.waitFor();
      assert.equal(
        await failed.getByTestId('activity-detail').innerText(),
        'The restore failed and nothing of the snapshot may have come back; an administrator can read why in the details.'
      );
      assert.equal(await failed.getByTestId('activity-raw').count(), 0, 'the host text is not shown to the customer');
      assert.doesNotMatch(await page.locator('main').innerText(), /handler_error|restic restore/);

      const admin = await newContext(adminToken);
      const staff = await admin.newPage();
      await staff.goto(`${panel.baseURL}/accounts/${tenant.id}/backups`);
      const raw = staff.getByTestId('archive-jobs').getByTestId('activity-raw').first();
      await raw.waitFor();
      await raw.locator('summary').click();
      assert.match(await raw.innerText(), /repository is locked by another process/);
      await admin.close();
    } finally {
      panel.answer('ResticLs', null);
      panel.answer('ResticRestore', null);
      await ctx.close();
    }
  });
});
