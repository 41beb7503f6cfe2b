// What the browser suite's pieces share. Each piece is a file of its own, run as its own
// process (and CTest test) beside the others, with its own panel, data and chromium: it
// calls setUpSuite once at its top and imports the rest. The bindings below are filled in
// by the set-up before the piece's first test.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before } from 'node:test';
import { artifactDir, axeSource, inPageBundle, launchBrowser, Panel, requireBrowserRun, totpCode } from './harness.mjs';

requireBrowserRun('browser tests');

export const ADMIN = { username: 'admin', password: 'admin-password-1' };
export const TENANT = { username: 'bob', password: 'bob-password-1' };
export const RESELLER = { username: 'rita', password: 'rita-password-1' };
export const TOTP_USER = { username: 'tina', password: 'tina-password-1' };

export let panel;
export let adminToken;
export let tenant; // the account record of TENANT
export let totpSecret; // TOTP_USER's, in a piece that asked for that user
// Uncaught errors of every page a piece opened; none may be left at its end.
export const pageErrors = [];

let launching; // chromium's launch, which runs while the panel is set up
let browser;
let shots;
let pieceName;

// setUpSuite makes the piece's panel with its administrator and TENANT, starts chromium, and
// stops both after the last test. RESELLER and TOTP_USER (with the second factor turned on)
// are made only for the pieces that sign them in. The accounts' provisioning has failed for
// good (no host here) before the first test, as the tests expect. setUp and tearDown are the
// piece's own, run after the shared set-up and before the shared tear-down: node runs a file's
// top-level hooks side by side, so a piece has no top-level hook of its own.
export function setUpSuite(piece, { reseller = false, totpUser = false, setUp = async () => {}, tearDown = async () => {} } = {}) {
  pieceName = piece;
  panel = new Panel({ name: `vestrion-e2e-${piece}` });

  before(async () => {
    shots = artifacts();
    panel.createAdmin(ADMIN.username, ADMIN.password);
    launching = launchBrowser();
    launching.catch(() => {});
    await panel.start();
    adminToken = await panel.login(ADMIN.username, ADMIN.password);
    const auth = { cookie: adminToken };

    tenant = (await panel.api('POST', '/api/accounts', { ...auth, body: { ...TENANT, email: 'bob@example.test', package_id: 1 } })).account;
    if (reseller) {
      await panel.api('POST', '/api/resellers', { ...auth, body: { ...RESELLER, email: 'rita@example.test', package_id: 1, limits: { max_users: 5 } } });
    }
    if (totpUser) {
      await panel.api('POST', '/api/accounts', { ...auth, body: { ...TOTP_USER, email: 'tina@example.test', package_id: 1 } });
      const tina = await panel.login(TOTP_USER.username, TOTP_USER.password);
      totpSecret = (await panel.api('POST', '/api/auth/totp/enroll', { cookie: tina })).secret;
      await panel.api('POST', '/api/auth/totp/confirm', { cookie: tina, body: { code: totpCode(totpSecret) } });
    }
    await until(async () => (await panel.api('GET', '/api/accounts', auth)).every((a) => a.state !== 'provisioning'), "the accounts' provisioning jobs' end");
    browser = await launching;
    await setUp();
  });

  after(async () => {
    try {
      await tearDown();
    } finally {
      await (await launching?.catch(() => null))?.close();
      await panel.stop();
    }
    assert.deepEqual(pageErrors, [], 'uncaught errors in the pages');
  });
}

// A folder of the piece's own under the artifact folder.
export function artifacts(sub = '') {
  return artifactDir(path.join(pieceName, sub));
}

export async function newContext(token, viewport = { width: 1280, height: 800 }) {
  const ctx = await browser.newContext({ viewport });
  // Generous: pieces run side by side, beside other tests, on machines of two loaded cores.
  ctx.setDefaultTimeout(30_000);
  if (token) await ctx.addCookies([panel.cookie(token)]);
  ctx.on('weberror', (e) => pageErrors.push(String(e.error())));
  return ctx;
}

// The page has the UI's own modules under window.__vt. They are bundled once per piece,
// at the first page that asks for them.
let bundle;
export async function addBundle(page) {
  bundle ??= inPageBundle();
  await page.addScriptTag({ content: await bundle });
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

// Serious and critical accessibility findings of one page: rule and the first elements it names.
let axeScript;
export async function axeFindings(page, label = page.url()) {
  axeScript ??= axeSource();
  // Evaluated rather than added as a script tag: the page then spends half the time on
  // taking the script in and running the check (measured with chromium's own task times).
  await page.evaluate(axeScript);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
  });
  return found.map((f) => `${label}: ${f}`);
}

// Waits until check() answers something truthy (the panel's queued work ends quickly
// here: no agent serves it).
export async function until(check, what) {
  for (let i = 0; ; i++) {
    const v = await check();
    if (v) return v;
    assert.ok(i < 200, `${what} did not happen`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// tenantSite gives TENANT, made active, a domain in the state the domain tests leave theirs:
// its setup job ended (failed, for want of a host) and the domain, with the zone of a primary
// one, made active by hand as a host would have left them. For the pieces whose tests start
// from such a site without running the domain tests. Answers the domain's record.
export async function tenantSite(name = 'bob-site.test', type = 'primary') {
  panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${tenant.id};`);
  const auth = { cookie: await panel.login(TENANT.username, TENANT.password) };
  const site = (await panel.api('POST', '/api/domains', { ...auth, body: { name, type, account_id: tenant.id, php_version: '8.2' } })).domain;
  await until(async () => (await panel.api('GET', `/api/domains/${site.id}`, auth)).state !== 'provisioning', `the setup job of ${name}`);
  panel.sql(`UPDATE domains SET state = 'active' WHERE id = ${site.id};`);
  if (type === 'primary') {
    const zone = await until(async () => (await panel.api('GET', '/api/dns/zones', auth)).find((z) => z.zone_name === name && z.state !== 'pending'), `the zone of ${name}`);
    panel.sql(`UPDATE dns_zones SET state = 'active' WHERE id = ${zone.id};`);
  }
  return site;
}

// A package body with the limits every package needs.
export function packageBody(name) {
  return { name, limits: { cpu_quota_percent: 100, memory_max_bytes: 512 * 1024 * 1024, tasks_max: 128, disk_quota_bytes: 2 * 1024 ** 3, inode_quota: 100000 } };
}

export const isFocused = (locator) => locator.evaluate((e) => e === document.activeElement);
