// Browser tests of what a reseller sees: its own login, which has no hosting of its own, and
// the accounts of its two customers with their pages and their items in the lists, next to
// a customer of the administrator's that it never sees.
// One piece of the browser suite (see suite.mjs); `node e2e/roles.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { RESELLER, panel, adminToken, newContext, shot, axeFindings, packageBody, tenantSite, tenant, until, setUpSuite } from './suite.mjs';

let rita; // the reseller's account record
let ritaToken;
let carla; // its customers
let cody;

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

// siteFor makes a primary domain for a customer through the reseller's session, as its
// new-domain form does, and leaves it and its zone active, as a host would.
async function siteFor(account, name) {
  const auth = { cookie: ritaToken };
  const made = await panel.api('POST', '/api/domains', { ...auth, body: { name, type: 'primary', account_id: account.id, php_version: '8.2' } });
  assert.ok(made.domain, `the reseller made ${name}: ${JSON.stringify(made)}`);
  await until(async () => (await panel.api('GET', `/api/domains/${made.domain.id}`, auth)).state !== 'provisioning', `the setup job of ${name}`);
  panel.sql(`UPDATE domains SET state = 'active' WHERE id = ${made.domain.id};`);
  const zone = await until(async () => (await panel.api('GET', '/api/dns/zones', auth)).find((z) => z.zone_name === name && z.state !== 'pending'), `the zone of ${name}`);
  panel.sql(`UPDATE dns_zones SET state = 'active' WHERE id = ${zone.id};`);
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
    await siteFor(carla, 'carla-site.test');
    await tenantSite('bob-site.test');
    seedItems(carla, 'carla');
    seedItems(tenant, 'bob');
  }
});

// The texts of a refusal: none may show on a page the reseller may open.
const REFUSED = /no access to it|no longer exists|you do not have access|not your account|account not found|forbidden/i;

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

    // The file manager offers its customers' accounts, not its own login.
    await page.goto(`${panel.baseURL}/files`);
    const picker = page.getByTestId('account-picker');
    await picker.click();
    const options = page.getByRole('option');
    await options.first().waitFor();
    const offered = (await options.allInnerTexts()).map((t) => t.split(/\s/)[0]);
    assert.deepEqual(offered.sort(), ['carla', 'cody']);
    await ctx.close();
  });

  test("its customer's pages open for it, and another's customer does not", async () => {
    const ctx = await newContext(ritaToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${carla.id}`);
    const tabs = page.getByTestId('account-tabs');
    await tabs.waitFor();
    const labels = await tabs.getByRole('link').allInnerTexts();
    for (const want of ['Files', 'SSH keys', 'PHP settings', 'DB users', 'Terminal', 'Backups', 'Malware']) {
      assert.ok(labels.map((l) => l.trim()).includes(want), `tab ${want} of ${labels}`);
    }
    assert.doesNotMatch(await page.locator('main').innerText(), REFUSED);

    for (const tail of ['ssh-keys', 'php-ini', 'php-extensions', 'dbusers', 'backups', 'malware', 'terminal']) {
      await page.goto(`${panel.baseURL}/accounts/${carla.id}/${tail}`);
      await page.getByTestId('account-tabs').waitFor();
      await page.waitForLoadState('networkidle');
      assert.doesNotMatch(await page.locator('main').innerText(), REFUSED, `/accounts/carla/${tail}`);
    }
    await page.goto(`${panel.baseURL}/files/${carla.id}`);
    await page.waitForLoadState('networkidle');
    assert.doesNotMatch(await page.locator('main').innerText(), REFUSED, 'the file manager of carla');
    await shot(page, 'reseller-customer-files');

    // The administrator's customer is out of its reach.
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}`);
    await page.getByTestId('account-error').waitFor();
    assert.match(await page.getByTestId('account-error').innerText(), /It no longer exists, or you have no access to it\./);
    await ctx.close();
  });

  test("the lists hold its customers' items and nobody else's, and the new-domain form offers its customers", async () => {
    const ctx = await newContext(ritaToken);
    const page = await ctx.newPage();
    const lists = [
      { path: '/domains', mine: 'carla-site.test', other: 'bob-site.test' },
      { path: '/dns', mine: 'carla-site.test', other: 'bob-site.test' },
      { path: '/databases', mine: 'carla_shop', other: 'bob_shop' },
      { path: '/mail', mine: 'info@carla-mail.test', other: 'bob-mail.test' }
    ];
    for (const l of lists) {
      await page.goto(`${panel.baseURL}${l.path}`);
      await page.getByText(l.mine, { exact: false }).first().waitFor();
      assert.ok(!(await page.locator('main').innerText()).includes(l.other), `${l.path} shows ${l.other}`);
      await shot(page, `reseller-list${l.path.replaceAll('/', '-')}`);
      assert.deepEqual(await axeFindings(page, `${l.path} as reseller`), []);
    }

    await page.goto(`${panel.baseURL}/domains`);
    const form = page.getByTestId('new-domain-form');
    await form.waitFor();
    const owners = await form.getByLabel('Account').locator('option:not([disabled])').allInnerTexts();
    assert.deepEqual(owners.sort(), ['carla', 'cody'], 'the owners offered');
    await ctx.close();
  });
});
