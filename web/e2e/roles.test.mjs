// Browser tests of what a reseller sees: its own login, which has no hosting of its own, the
// accounts of its two customers, and their sites, zones, mail and files, which it works on by
// acting as the customer ("act as"), next to a customer of the administrator's that it never
// sees. One piece of the browser suite (see suite.mjs); `node e2e/roles.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { RESELLER, panel, adminToken, newContext, shot, axeFindings, packageBody, tenantSite, tenant, until, setUpSuite } from './suite.mjs';

let rita; // the reseller's account record
let ritaToken;
let carla; // its customers
let cody;
let carlaSite; // carla's active primary domain, with its active zone
let carlaZone;

const STAMP = "'2026-01-01T00:00:00Z'";

// seedItems gives the account a database, and a mail domain with one mailbox, as a host that
// carried out their jobs would hold them.
function seedItems(account, name) {
  panel.sql(
    `INSERT INTO mariadb_databases (account_id, name, short_name, state, created_at, updated_at) VALUES (${account.id}, '${name}_shop', 'shop', 'active', ${STAMP}, ${STAMP});` +
      `INSERT INTO mail_domains (account_id, domain, state, created_at, updated_at) VALUES (${account.id}, '${name}-mail.test', 'active', ${STAMP}, ${STAMP});` +
      `INSERT INTO mailboxes (account_id, domain_id, local_part, password_hash, state, created_at, updated_at) ` +
      `SELECT ${account.id}, id, 'info', 'x', 'active', ${STAMP}, ${STAMP} FROM mail_domains WHERE domain = '${name}-mail.test';`
  );
}

// siteFor makes a primary domain for a customer in its own session, as its new-domain form
// does, and leaves it and its zone active, as a host would. Answers both records.
async function siteFor(account, password, name) {
  const auth = { cookie: await panel.login(account.username, password) };
  const made = await panel.api('POST', '/api/domains', { ...auth, body: { name, type: 'primary', account_id: account.id, php_version: '8.2' } });
  assert.ok(made.domain, `${account.username} made ${name}: ${JSON.stringify(made)}`);
  await until(async () => (await panel.api('GET', `/api/domains/${made.domain.id}`, auth)).state !== 'provisioning', `the setup job of ${name}`);
  panel.sql(`UPDATE domains SET state = 'active' WHERE id = ${made.domain.id};`);
  const zone = await until(async () => (await panel.api('GET', '/api/dns/zones', auth)).find((z) => z.zone_name === name && z.state !== 'pending'), `the zone of ${name}`);
  panel.sql(`UPDATE dns_zones SET state = 'active' WHERE id = ${zone.id};`);
  return { site: made.domain, zone };
}

setUpSuite('roles', {
  reseller: true,
  setUp: async () => {
    rita = (await panel.api('GET', '/api/accounts', { cookie: adminToken })).find((a) => a.username === RESELLER.username);
    ritaToken = await panel.login(RESELLER.username, RESELLER.password);
    const plan = await panel.api('POST', '/api/packages', { cookie: ritaToken, body: packageBody('rita-plan') });
    const made = [];
    for (const username of ['carla', 'cody']) {
      made.push((await panel.api('POST', '/api/accounts', { cookie: ritaToken, body: { username, password: `${username}-password-1`, email: `${username}@example.test`, package_id: plan.id } })).account);
    }
    [carla, cody] = made;
    await until(async () => (await panel.api('GET', '/api/accounts', { cookie: ritaToken })).every((a) => a.state !== 'provisioning'), "the customers' provisioning");
    // No host here: the customers are made active as a host that provisioned them would leave them.
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id IN (${carla.id}, ${cody.id});`);
    ({ site: carlaSite, zone: carlaZone } = await siteFor(carla, 'carla-password-1', 'carla-site.test'));
    await tenantSite('bob-site.test');
    seedItems(carla, 'carla');
    seedItems(tenant, 'bob');
  }
});

// The texts of a refusal: none may show on a page the reseller may open.
const REFUSED = /no access to it|no longer exists|you do not have access|not your account|account not found|forbidden|not found/i;

// ritaSession is a fresh sign-in of the reseller: acting as a customer belongs to the session
// that started it, so each test starts as the reseller itself.
async function ritaSession() {
  return newContext(await panel.login(RESELLER.username, RESELLER.password));
}

async function endActing(page) {
  await page.getByTestId('end-impersonation').click();
  await page.getByTestId('impersonation-banner').waitFor({ state: 'detached' });
}

describe("a reseller's own login and its customers", () => {
  test('its own account is a panel login: no hosting state, tabs or pages, and its package reads', async () => {
    const ctx = await newContext(ritaToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${rita.id}`);
    const why = page.getByTestId('account-no-home');
    await why.waitFor();
    assert.equal(await page.getByTestId('account-state').innerText(), 'Panel login');
    assert.match(await why.innerText(), /^rita is a reseller's login: it has no hosting account on this server \(no home directory\), so it has no files, .* of its own; its customers' accounts have theirs\.$/);
    assert.equal(await page.getByTestId('panel-login').getByRole('link').getAttribute('href'), '/accounts');
    assert.equal(await page.getByTestId('account-tabs').count(), 0, 'a panel login has no account tabs');
    assert.equal(await page.getByTestId('cage-status').count(), 0);
    // The package of its own account reads by name, though the reseller does not own it.
    const pkg = page.getByTestId('account-package');
    await until(async () => !['…', ''].includes((await pkg.innerText()).trim()), 'the package name');
    assert.doesNotMatch(await pkg.innerText(), /^#\d+$/);
    // The navigation offers no page of its own account.
    const nav = page.getByTestId('nav');
    for (const label of ['Terminal', 'Malware scan', 'Backups']) {
      assert.equal(await nav.getByRole('link', { name: label, exact: true }).count(), 0, `${label} in the navigation`);
    }
    await shot(page, 'reseller-own-account');
    assert.deepEqual(await axeFindings(page, 'own account as reseller'), []);

    // Reached by its address, a page inside its own account says why there is none.
    for (const tail of ['terminal', 'backups', 'malware', 'crons', 'dbusers']) {
      await page.goto(`${panel.baseURL}/accounts/${rita.id}/${tail}`);
      await why.waitFor();
      assert.deepEqual([await page.locator('main button').count(), await page.locator('main input, main select, main textarea').count()], [0, 0], tail);
    }

    // The accounts list shows its login as one, and its customers by their state.
    await page.goto(`${panel.baseURL}/accounts`);
    await page.getByTestId('account-row-carla').waitFor();
    assert.equal(await page.getByTestId('account-row-rita').getByTestId('panel-login-state').innerText(), 'Panel login');
    assert.equal(await page.getByTestId('account-row-bob').count(), 0, "the administrator's customer is listed");
    await ctx.close();
  });

  test("the pages inside its customers' accounts offer its customers to act as, and list nobody's items", async () => {
    const ctx = await ritaSession();
    const page = await ctx.newPage();
    for (const path of ['/domains', '/dns', '/files', '/databases', '/mail', '/installer', '/cron-jobs', `/files/${carla.id}`, `/dns/${carlaZone.id}`]) {
      await page.goto(`${panel.baseURL}${path}`);
      const chooser = page.getByTestId('act-as-customer');
      await chooser.waitFor();
      const text = await page.locator('main').innerText();
      assert.doesNotMatch(text, REFUSED, path);
      for (const item of ['carla-site.test', 'carla_shop', 'bob-site.test', 'bob_shop', 'info@']) assert.ok(!text.includes(item), `${path} shows ${item}`);
      await page.getByTestId('account-picker').click();
      const offered = (await page.getByRole('option').allInnerTexts()).map((t) => t.split(/\s/)[0]);
      assert.deepEqual(offered.sort(), ['carla', 'cody'], `${path}: the customers offered`);
    }
    await shot(page, 'reseller-act-as-chooser');
    assert.deepEqual(await axeFindings(page, 'the act-as chooser'), []);
    await ctx.close();
  });

  test("its customer's account page: the tabs inside the account open as the customer, the others directly, none refused", async () => {
    const ctx = await ritaSession();
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${carla.id}`);
    const tabs = page.getByTestId('account-tabs');
    await tabs.waitFor();
    await page.getByTestId('act-as-pages').waitFor();
    await page.waitForLoadState('networkidle');
    assert.doesNotMatch(await page.locator('main').innerText(), REFUSED, 'the overview');
    const inside = ['files', 'ssh-keys', 'php-ini', 'dbusers', 'terminal', 'backups', 'malware'];
    for (const tail of inside) assert.equal(await tabs.getByTestId(`act-as-tab-${tail}`).count(), 1, `tab ${tail} acts as the customer`);
    assert.deepEqual((await tabs.getByRole('link').allInnerTexts()).map((l) => l.trim()), ['Overview', 'PHP extensions', 'Cron jobs', 'Object cache']);
    await shot(page, 'reseller-customer-account');
    assert.deepEqual(await axeFindings(page, "a customer's account as reseller"), []);

    // The tabs it manages directly open without a refusal.
    for (const tail of ['php-extensions', 'crons', 'object-cache']) {
      await page.goto(`${panel.baseURL}/accounts/${carla.id}/${tail}`);
      await page.getByTestId('account-tabs').waitFor();
      await page.waitForLoadState('networkidle');
      assert.doesNotMatch(await page.locator('main').innerText(), REFUSED, `/accounts/carla/${tail}`);
    }
    // A tab inside the account reached by its address offers to act as the customer instead.
    for (const tail of ['ssh-keys', 'php-ini', 'dbusers', 'backups', 'malware', 'terminal']) {
      await page.goto(`${panel.baseURL}/accounts/${carla.id}/${tail}`);
      await page.getByTestId('act-as-tab').waitFor();
      assert.doesNotMatch(await page.locator('main').innerText(), REFUSED, `/accounts/carla/${tail}`);
    }

    // Its SSH keys tab opens as carla, in carla's account, and says so.
    await page.goto(`${panel.baseURL}/accounts/${carla.id}`);
    await page.getByTestId('act-as-tab-ssh-keys').click();
    await page.waitForURL(`**/accounts/${carla.id}/ssh-keys`);
    const banner = page.getByTestId('impersonation-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), /Impersonating carla as rita/);
    await page.waitForLoadState('networkidle');
    assert.doesNotMatch(await page.locator('main').innerText(), REFUSED, 'the SSH keys as carla');
    await page.getByTestId('acting-for').first().waitFor();
    assert.match(await page.getByTestId('acting-for').first().innerText(), /^For the account carla: you act as carla, and the change is recorded under your name, rita\.$/);
    const history = await panel.api('GET', '/api/impersonate/history', { cookie: adminToken });
    assert.ok(history.some((h) => h.OperatorID === rita.id && h.TargetID === carla.id && h.Reason === 'to open SSH keys'), JSON.stringify(history));

    // Ending it, the page is the reseller's again, and still refuses nothing.
    await endActing(page);
    await page.getByTestId('act-as-tab').waitFor();
    assert.doesNotMatch(await page.locator('main').innerText(), REFUSED, 'the SSH keys tab after acting');

    // The administrator's customer is out of its reach.
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}`);
    await page.getByTestId('account-error').waitFor();
    assert.match(await page.getByTestId('account-error').innerText(), /It no longer exists, or you have no access to it\./);
    await ctx.close();
  });

  test("on a phone its customer's account tabs fit the screen, as the administrator's do", async () => {
    const viewers = [
      ['rita', await panel.login(RESELLER.username, RESELLER.password)],
      ['admin', adminToken]
    ];
    for (const [who, token] of viewers) {
      const ctx = await newContext(token, { width: 390, height: 844 });
      const page = await ctx.newPage();
      for (const tail of ['', '/php-extensions', '/crons', '/ssh-keys']) {
        await page.goto(`${panel.baseURL}/accounts/${carla.id}${tail}`);
        await page.getByTestId('account-tabs').waitFor();
        await page.waitForLoadState('networkidle');
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= 390, `${who}: /accounts/carla${tail} is ${width} px wide on a 390 px screen`);
      }
      await shot(page, `${who}-customer-tabs-390`);
      await ctx.close();
    }
  });

  test('a terminal tab it cannot open as itself opens no terminal connection, however late the account arrives', async () => {
    const ctx = await ritaSession();
    const page = await ctx.newPage();
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    // The account's record is held back until the tab bar is on screen: what the page does
    // before it knows whose account it shows is what a slow answer lets it do.
    for (const [account, shown] of [
      [carla, 'act-as-tab'],
      [rita, 'account-no-home']
    ]) {
      let release;
      const held = new Promise((r) => (release = r));
      const path = `/api/accounts/${account.id}`;
      await page.route(`**${path}`, async (route) => {
        await held;
        await route.continue();
      });
      await page.goto(`${panel.baseURL}/accounts/${account.id}/terminal`);
      await page.getByTestId('account-tabs').or(page.getByTestId('account-title')).first().waitFor();
      assert.equal(await page.getByTestId('terminal').count(), 0, `${account.username}: the terminal opened before the account was known`);
      release();
      await page.getByTestId(shown).waitFor();
      await page.waitForLoadState('networkidle');
      await page.unroute(`**${path}`);
      assert.equal(await page.getByTestId('terminal').count(), 0, `${account.username}: a terminal on the page`);
    }
    assert.deepEqual(sockets, [], 'the terminal connections opened');
    await ctx.close();
  });

  test("the administrator's resellers table shows no UID: a reseller's login is no Linux user", async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/resellers`);
    await page.getByTestId('reseller-row-rita').waitFor();
    const headers = (await page.getByTestId('resellers-table').locator('th').allInnerTexts()).map((h) => h.trim());
    assert.ok(!headers.includes('UID'), `the columns: ${headers.join(', ')}`);
    await ctx.close();
  });

  test("acting as its customer, it opens the customer's domain and zone pages and makes a mailbox on the customer's active domain", async () => {
    panel.answer('EnsureMailDomain', {});
    panel.answer('CreateMailbox', { maildir_path: `/home/u${carla.uid}/Maildir/carla-site.test/sales` });
    panel.answer('ReloadMailMaps', {});
    const ctx = await ritaSession();
    const page = await ctx.newPage();
    try {
      // From the customer's page into its domains, as carla.
      await page.goto(`${panel.baseURL}/accounts/${carla.id}`);
      await page.getByTestId('act-as-domains').click();
      await page.waitForURL('**/domains');
      await page.getByTestId('impersonation-banner').waitFor();
      await page.getByTestId('manage-carla-site.test').click();
      await page.waitForURL(`**/domains/${carlaSite.id}`);
      await page.getByTestId('domain-info').waitFor();
      await page.waitForLoadState('networkidle');
      assert.doesNotMatch(await page.locator('main').innerText(), REFUSED, "carla's domain page");
      const mainText = await page.locator('main').innerText();
      assert.ok(!mainText.includes('bob-site.test'), "the administrator's customer's site shows");

      // Its zone, through the navigation.
      await page.goto(`${panel.baseURL}/dns`);
      await page.getByTestId('open-carla-site.test').click();
      await page.waitForURL(`**/dns/${carlaZone.id}`);
      await page.getByTestId('zone-info').waitFor();
      await page.waitForLoadState('networkidle');
      assert.doesNotMatch(await page.locator('main').innerText(), REFUSED, "carla's zone page");
      await shot(page, 'reseller-as-carla-zone');
      await endActing(page);

      // A new mailbox, from the reseller's own mail page: it chooses carla and acts as her.
      await page.goto(`${panel.baseURL}/mail/new`);
      await page.getByTestId('act-as-customer').waitFor();
      await page.getByTestId('account-picker').click();
      await page.getByRole('option', { name: /^carla/ }).click();
      await page.getByTestId('act-as-submit').click();
      await page.waitForURL('**/mail/new');
      const form = page.getByTestId('mailbox-form');
      await form.waitFor();
      assert.match(await form.getByTestId('acting-for').innerText(), /^For the account carla: /);
      const domains = await page.getByRole('combobox', { name: 'Domain' }).locator('option').allInnerTexts();
      assert.deepEqual(domains, ['carla-site.test'], "carla's active domain is offered");
      await shot(page, 'reseller-as-carla-new-mailbox');
      assert.deepEqual(await axeFindings(page, '/mail/new acting as carla'), []);
      await page.getByLabel('Address').fill('sales');
      await page.getByLabel('Password (≥ 8 chars)', { exact: true }).fill('sales-pass-4711');
      await page.getByRole('button', { name: 'Create mailbox' }).click();
      await page.waitForURL(/\/mail\/\d+$/);
      await page.getByTestId('mailbox-details').waitFor();
      assert.match(await page.getByTestId('mailbox-details').innerText(), /sales@carla-site\.test/);

      // The mailbox is carla's, and the audit log names rita acting for carla.
      const boxes = await panel.api('GET', `/api/mailboxes?account_id=${carla.id}`, { cookie: adminToken });
      assert.ok(boxes.some((b) => b.address === 'sales@carla-site.test'), JSON.stringify(boxes));
      const entries = await panel.api('GET', '/api/audit?action=mail.mailbox_create', { cookie: adminToken });
      const entry = entries.find((e) => e.ActorAccountID === rita.id);
      assert.ok(entry, JSON.stringify(entries));
      assert.match(entry.Detail, new RegExp(`as account:${carla.id}$`));
    } finally {
      for (const m of ['EnsureMailDomain', 'CreateMailbox', 'ReloadMailMaps']) panel.answer(m, null);
      await ctx.close();
    }
  });

  test("acting as its customer, the lists hold that customer's items and nobody else's", async () => {
    const ctx = await ritaSession();
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/domains`);
    await page.getByTestId('account-picker').click();
    await page.getByRole('option', { name: /^carla/ }).click();
    await page.getByTestId('act-as-submit').click();
    await page.getByTestId('impersonation-banner').waitFor();
    const lists = [
      { path: '/domains', mine: 'carla-site.test', others: ['bob-site.test'] },
      { path: '/dns', mine: 'carla-site.test', others: ['bob-site.test'] },
      { path: '/databases', mine: 'carla_shop', others: ['bob_shop'] },
      { path: '/mail', mine: 'info@carla-mail.test', others: ['bob-mail.test'] }
    ];
    for (const l of lists) {
      await page.goto(`${panel.baseURL}${l.path}`);
      await page.getByText(l.mine, { exact: false }).first().waitFor();
      const text = await page.locator('main').innerText();
      for (const other of l.others) assert.ok(!text.includes(other), `${l.path} shows ${other}`);
      await shot(page, `reseller-as-carla${l.path.replaceAll('/', '-')}`);
      assert.deepEqual(await axeFindings(page, `${l.path} acting as carla`), []);
    }
    await endActing(page);
    await ctx.close();
  });
});
