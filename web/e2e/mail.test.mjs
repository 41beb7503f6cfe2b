// Browser tests: the mail pages and the mail nodes. One piece of the browser suite (see
// suite.mjs); `node e2e/mail.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  TENANT, panel, adminToken, tenant, newContext, shot, axeFindings, isFocused, tenantSite, setUpSuite
} from './suite.mjs';

// Its tests start from the tenant's site as the domain tests leave it.
setUpSuite('mail', { setUp: () => tenantSite() });

describe('mail', () => {
  // The domain the domain tests above made, made active there.
  const MAIL_SITE = 'bob-site.test';
  let bobToken;

  before(async () => {
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${tenant.id};`);
    panel.sql(`UPDATE domains SET state = 'active' WHERE name = '${MAIL_SITE}';`);
    bobToken = await panel.login(TENANT.username, TENANT.password);
    panel.answer('EnsureMailDomain', {});
    panel.answer('CreateMailbox', { maildir_path: `/home/u${tenant.uid}/Maildir/${MAIL_SITE}/info` });
    panel.answer('DeleteMailbox', {});
    panel.answer('ReloadMailMaps', {});
  });

  after(() => {
    for (const m of ['EnsureMailDomain', 'CreateMailbox', 'DeleteMailbox', 'ReloadMailMaps']) panel.answer(m, null);
  });

  test('a mailbox made through the form opens its page; a taken address and the package limit are told in words', async () => {
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/mail/new`);
    await page.getByTestId('mailbox-form').waitFor();
    await page.getByRole('button', { name: 'Create mailbox' }).click();
    await page.getByTestId('field-error-local_part').waitFor();
    assert.ok(await isFocused(page.getByLabel('Address')), 'focus is not on the address');
    assert.deepEqual(await axeFindings(page, '/mail/new with errors'), []);

    await page.getByRole('combobox', { name: 'Domain' }).selectOption({ label: MAIL_SITE });
    await page.getByLabel('Address').fill('info');
    await page.getByLabel('Password (≥ 8 chars)', { exact: true }).fill('mail-pass-4711');
    await page.getByRole('button', { name: 'Create mailbox' }).click();
    await page.waitForURL(/\/mail\/\d+$/);
    await page.getByTestId('mailbox-details').waitFor();
    assert.match(await page.getByTestId('connection').innerText(), /port 993, TLS/);
    const sent = (await panel.api('GET', '/api/mailboxes', { cookie: bobToken })).map((m) => m.address);
    assert.deepEqual(sent, [`info@${MAIL_SITE}`]);
    assert.deepEqual(await axeFindings(page, '/mail/[id]'), []);

    await page.goto(`${panel.baseURL}/mail/new`);
    await page.getByRole('combobox', { name: 'Domain' }).selectOption({ label: MAIL_SITE });
    await page.getByLabel('Address').fill('info');
    await page.getByLabel('Password (≥ 8 chars)', { exact: true }).fill('mail-pass-4711');
    await page.getByRole('button', { name: 'Create mailbox' }).click();
    assert.equal(await page.getByTestId('field-error-local_part').innerText(), 'Mailbox already exists.');

    panel.sql(`UPDATE packages SET max_mailboxes = 1 WHERE id = ${tenant.package_id};`);
    try {
      await page.getByLabel('Address').fill('sales');
      await page.getByRole('button', { name: 'Create mailbox' }).click();
      await page.getByText("Mailbox limit for this account's package has been reached.").waitFor();
    } finally {
      panel.sql(`UPDATE packages SET max_mailboxes = 0 WHERE id = ${tenant.package_id};`);
    }
    await shot(page, 'mail-limit');
    await ctx.close();
  });

  test('aliases: one added, the catch-all set, a bad target refused beside its field', async () => {
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/mail/aliases`);
    await page.getByTestId('alias-form').waitFor();
    await page.getByRole('textbox', { name: 'From' }).fill('sales');
    await page.getByRole('textbox', { name: 'Forwards to' }).fill('info@bob-mail.test,');
    await page.getByRole('button', { name: 'Add alias' }).click();
    assert.equal(await page.getByTestId('field-error-target').innerText(), 'Enter one or more addresses, separated by commas.');
    await page.getByRole('textbox', { name: 'Forwards to' }).fill('info@bob-mail.test, boss@example.test');
    await page.getByRole('button', { name: 'Add alias' }).click();
    await page.getByTestId('alias-row-sales').waitFor();
    await page.getByRole('textbox', { name: 'Catch-all' }).fill('info@bob-mail.test');
    await page.getByRole('button', { name: 'Save catch-all' }).click();
    await page.getByTestId('remove-catchall').waitFor();
    const domain = (await panel.api('GET', '/api/mail/domains', { cookie: bobToken }))[0];
    const stored = await panel.api('GET', `/api/mail/domains/${domain.id}/aliases`, { cookie: bobToken });
    assert.deepEqual(stored.map((a) => [a.local_part, a.target]), [['', 'info@bob-mail.test'], ['sales', 'info@bob-mail.test, boss@example.test']]);
    await page.getByRole('button', { name: `Edit sales@${MAIL_SITE}` }).click();
    await page.getByRole('dialog').waitFor();
    assert.deepEqual(await axeFindings(page, '/mail/aliases with a dialog'), []);
    await shot(page, 'mail-aliases');
    await ctx.close();
  });

  test('spam settings: thresholds checked, senders listed, a refused or unsent entry told in words', async () => {
    panel.answer('RenderRspamdMaps', {});
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/mail/spam`);
      await page.getByTestId('spam-policy-form').waitFor();
      await page.getByRole('spinbutton', { name: 'Spam threshold' }).fill('8');
      await page.getByRole('spinbutton', { name: 'Reject threshold' }).fill('7');
      await page.getByRole('button', { name: 'Save policy' }).click();
      assert.equal(await page.getByTestId('field-error-threshold_reject').innerText(), 'Reject threshold must be at least the spam threshold.');
      await page.getByRole('combobox', { name: 'Mode' }).selectOption('reject');
      await page.getByRole('spinbutton', { name: 'Reject threshold' }).fill('12');
      await page.getByRole('button', { name: 'Save policy' }).click();
      await page.getByTestId('policy-saved').waitFor();
      const domain = (await panel.api('GET', '/api/mail/domains', { cookie: bobToken }))[0];
      const policy = await panel.api('GET', `/api/mail/domains/${domain.id}/spam`, { cookie: bobToken });
      assert.deepEqual([policy.mode, policy.threshold_spam, policy.threshold_reject], ['reject', 8, 12]);

      const white = page.getByTestId('whitelist-card');
      await white.getByRole('textbox', { name: 'Sender' }).fill('not a sender');
      await white.getByRole('button', { name: 'Add' }).click();
      assert.equal(await white.getByTestId('field-error-pattern').innerText(), 'Enter an address, or an "@" and a domain.');
      await white.getByRole('textbox', { name: 'Sender' }).fill('@friend.test');
      await white.getByRole('button', { name: 'Add' }).click();
      await page.getByTestId('whitelist-row-@friend.test').waitFor();
      await white.getByRole('textbox', { name: 'Sender' }).fill('@friend.test');
      await white.getByRole('button', { name: 'Add' }).click();
      assert.equal(await white.getByTestId('field-error-pattern').innerText(), 'That sender is on this list already.');

      panel.answer('RenderRspamdMaps', () => ({ error: { code: 'handler_error', message: 'render_rspamd_maps: disk full' } }));
      const black = page.getByTestId('blacklist-card');
      await black.getByRole('textbox', { name: 'Sender' }).fill('spam@friend.test');
      await black.getByRole('button', { name: 'Add' }).click();
      await black.getByText('Saved, but the mail server did not take the change yet; it is sent again with the next change.').waitFor();
      const lists = await panel.api('GET', `/api/mail/domains/${domain.id}/spam/lists`, { cookie: bobToken });
      assert.deepEqual(lists.map((e) => [e.kind, e.pattern]), [['blacklist', 'spam@friend.test'], ['whitelist', '@friend.test']]);
      assert.deepEqual(await axeFindings(page, '/mail/spam with messages'), []);
      await shot(page, 'mail-spam');
    } finally {
      panel.answer('RenderRspamdMaps', null);
      await ctx.close();
    }
  });

  test("Open Webmail: not installed told in words, not offered without the panel's own host name, else the browser goes to a one-time sign-on address", async () => {
    const box = (await panel.api('GET', '/api/mailboxes', { cookie: bobToken }))[0];
    let ctx = await newContext(bobToken);
    let page = await ctx.newPage();
    try {
      // Mail runs here, so the webmail alone decides.
      panel.sql(`UPDATE mail_install_state SET installed = 1, hostname = 'mail.e2e.test' WHERE id = 1;`);
      panel.answer('MailStatus', { installed: true, postfix_active: true, dovecot_active: true });
      panel.answer('RoundcubeStatus', { installed: false });
      await page.goto(`${panel.baseURL}/mail/${box.id}`);
      await page.getByTestId('mailbox-details').waitFor();
      assert.equal(await page.getByTestId('webmail-unavailable').innerText(), 'Webmail is not installed on this server.');
      assert.equal(await page.getByRole('button', { name: 'Open Webmail →' }).count(), 0);
      assert.deepEqual(await axeFindings(page, '/mail/[id] without webmail'), []);

      // Installed, on a panel without a host name of its own (the README's host): the webmail is
      // served only under that name, so it is not offered, and the customer is told why.
      panel.answer('RoundcubeStatus', { installed: true, url: '/webmail/' });
      await page.reload();
      const note = page.getByTestId('webmail-unavailable');
      await note.getByText(/^Webmail is not available on this server yet: it opens only under the panel's own host name/).waitFor();
      assert.match(await note.innerText(), /an administrator has not set \(panel_hostname in the panel's config\.yaml\)\.$/);
      assert.equal(await page.getByRole('button', { name: 'Open Webmail →' }).count(), 0);
      const refused = await page.evaluate(async (id) => {
        const r = await fetch(`/api/mailboxes/${id}/webmail`, { method: 'POST' });
        return [r.status, (await r.json()).error.code];
      }, box.id);
      assert.deepEqual(refused, [409, 'no_panel_hostname']);
      assert.deepEqual(await axeFindings(page, '/mail/[id] without the panel host name'), []);
      await ctx.close();

      await panel.restart({ panel_hostname: 'panel.e2e.test' });
      ctx = await newContext(bobToken);
      page = await ctx.newPage();
      // The sign-on page itself logs in to the host's webmail, which this test has none of.
      await page.route('**/webmail-sso?*', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<title>Webmail</title>' }));
      await page.goto(`${panel.baseURL}/mail/${box.id}`);
      await page.getByRole('button', { name: 'Open Webmail →' }).click();
      await page.waitForURL(/\/webmail-sso\?token=[0-9a-f]{48}$/);
    } finally {
      panel.sql(`UPDATE mail_install_state SET installed = 0, hostname = '' WHERE id = 1;`);
      panel.answer('RoundcubeStatus', null);
      panel.answer('MailStatus', null);
      await ctx.close();
      if (panel.settings.panel_hostname) await panel.restart({ panel_hostname: null });
    }
  });

  test("mail components: an administrator installs them, lists that did not arrive are named, and failures are told in words with the server's answer apart", async () => {
    panel.sql(`UPDATE mail_install_state SET installed = 1, hostname = 'mail.e2e.test' WHERE id = 1;`);
    let webmailInstalled = false;
    panel.answer('RoundcubeStatus', () => ({ result: { installed: webmailInstalled, url: '/webmail/' } }));
    panel.answer('RspamdStatus', { installed: false, active: false });
    panel.answer('InstallRspamd', {});
    panel.answer('RenderRspamdMaps', () => ({ error: { code: 'handler_error', message: 'disk full' } }));
    const APT = 'install_roundcube: roundcube: apt-get install php8.2-imap: exit status 100 (E: Failed to fetch http://deb.debian.org/debian/pool/main/p/php8.2/php8.2-imap_8.2.7-1_amd64.deb  Temporary failure resolving deb.debian.org)';
    panel.answer('InstallRoundcube', () => ({ error: { code: 'handler_error', message: APT } }));
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const result = page.getByTestId('component-result');
    try {
      await page.goto(`${panel.baseURL}/mail`);
      await page.getByTestId('mail-components').waitFor();
      // The component states arrive one after another; the first answer alone shows the buttons.
      await page.getByTestId('webmail-state').filter({ hasText: /^not installed$/ }).waitFor();
      await page.getByRole('button', { name: 'Install/refresh rspamd' }).click();
      await result.waitFor();
      assert.match(await result.innerText(), /^rspamd installed, with warnings: sender lists not pushed for bob-site\.test \(handler_error: disk full\)$/);

      // A package source out of reach: what failed and what to do; apt-get's words only in the
      // administrators' details.
      await page.getByRole('button', { name: 'Install Webmail (Roundcube)' }).click();
      await result.getByText(/^Webmail could not be installed: the server installs Roundcube/).waitFor();
      assert.match(await result.innerText(), /check that the server reaches its package sources \(as root: apt-get update\), then try again\./);
      const words = await result.locator('p').innerText();
      assert.ok(!/apt-get install|exit status|handler_error|E: /.test(words), `raw output in the words: ${words}`);
      const detail = result.getByTestId('component-result-detail');
      assert.equal(await detail.locator('pre').isVisible(), false);
      await detail.locator('summary').click();
      await detail.getByText('E: Failed to fetch http://deb.debian.org').waitFor();
      assert.deepEqual(await axeFindings(page, '/mail with a failed install'), []);
      await shot(page, 'mail-component-failed');

      // rspamd that does not start: systemd's words go to the details too.
      panel.answer('InstallRspamd', () => ({ error: { code: 'handler_error', message: 'install_rspamd: rspamd: restart: exit status 1 (Job for rspamd.service failed because the control process exited with error code. See "systemctl status rspamd.service" and "journalctl -xeu rspamd.service" for details.)' } }));
      await page.getByRole('button', { name: 'Install/refresh rspamd' }).click();
      await result.getByText(/^rspamd could not be installed or started\./).waitFor();
      assert.ok(!(await result.locator('p').innerText()).includes('Job for'), 'systemd output in the words');
      await result.getByTestId('component-result-detail').locator('summary').click();
      await result.getByText(/Job for rspamd\.service failed/).waitFor();

      // Installed, on a panel without a host name of its own (the README's host): the webmail's
      // address would lead nowhere, so the administrator reads what to set instead.
      panel.answer('InstallRoundcube', () => ((webmailInstalled = true), { result: { url: 'https://mail.e2e.test/webmail/', installed: true } }));
      await page.getByRole('button', { name: 'Install Webmail (Roundcube)' }).click();
      await result.getByText(/^Webmail installed\. Webmail does not open on this server yet: it opens only under the panel's own host name, which is not set\. Set panel_hostname in the panel's config\.yaml/).waitFor();
      assert.ok(!(await result.innerText()).includes('https://mail.e2e.test/webmail/'), 'an address that leads nowhere is offered');
      await page.reload();
      await page.getByTestId('webmail-state').filter({ hasText: /^installed$/ }).waitFor();
      await page.getByTestId('webmail-no-panel-host').getByText(/Set panel_hostname in the panel's config\.yaml/).waitFor();

      panel.answer('InstallOpenDKIM', () => ({ error: { code: 'handler_error', message: 'opendkim: apt-get install: exit status 100 (E: Unable to locate package opendkim)' } }));
      await page.getByRole('button', { name: 'Install/refresh OpenDKIM' }).click();
      await result.getByText(/^OpenDKIM could not be installed or started\./).waitFor();
      assert.deepEqual(await axeFindings(page, '/mail with an install result'), []);
      await shot(page, 'mail-components');
    } finally {
      for (const m of ['RoundcubeStatus', 'RspamdStatus', 'InstallRspamd', 'RenderRspamdMaps', 'InstallRoundcube', 'InstallOpenDKIM']) panel.answer(m, null);
      await ctx.close();
    }
  });

  test('webmail: an install that failed after its package arrived is never "installed", not even after a reload; the next one that succeeds is', async () => {
    panel.sql(`UPDATE mail_install_state SET installed = 1, hostname = 'mail.e2e.test' WHERE id = 1;`);
    // The package is in place (the host says so) but its pool did not start: the install failed.
    panel.answer('RoundcubeStatus', { installed: true, url: '/webmail/' });
    panel.answer('RspamdStatus', { installed: false, active: false });
    panel.answer('InstallRoundcube', () => ({ error: { code: 'handler_error', message: 'install_roundcube: roundcube: php-fpm pool: systemctl reload php8.2-fpm: exit status 1' } }));
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const state = page.getByTestId('webmail-state');
    const result = page.getByTestId('component-result');
    try {
      await page.goto(`${panel.baseURL}/mail`);
      await page.getByTestId('mail-components').waitFor();
      await page.getByRole('button', { name: 'Install Webmail (Roundcube)' }).click();
      await result.getByText(/^Webmail could not be installed/).waitFor();
      await state.filter({ hasText: /^not installed: the last install failed$/ }).waitFor();
      assert.ok(!(await page.locator('body').innerText()).includes('Webmail installed'), 'a failed install reads as installed');
      const status = await panel.api('GET', '/api/mail/roundcube/status', { cookie: adminToken });
      assert.equal(status.installed, false);
      assert.equal(status.last_install_failed, true);

      await page.reload();
      await state.filter({ hasText: /^not installed: the last install failed$/ }).waitFor();
      assert.equal(await page.getByTestId('webmail-no-panel-host').count(), 0);
      assert.deepEqual(await axeFindings(page, '/mail after a failed webmail install'), []);

      panel.answer('InstallRoundcube', { url: 'https://mail.e2e.test/webmail/', installed: true });
      await page.getByRole('button', { name: 'Install Webmail (Roundcube)' }).click();
      await result.getByText(/^Webmail installed/).waitFor();
      await page.reload();
      await state.filter({ hasText: /^installed$/ }).waitFor();
    } finally {
      for (const m of ['RoundcubeStatus', 'RspamdStatus', 'InstallRoundcube']) panel.answer(m, null);
      await ctx.close();
    }
  });

  test('mail settings: a refused host name is told beside its field, a new one asks for a reinstall once mail is installed', async () => {
    panel.sql(`UPDATE mail_install_state SET installed = 1, hostname = 'mail.e2e.test' WHERE id = 1;`);
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/settings/mail`);
    await page.getByTestId('mail-hostname-form').waitFor();
    await page.getByRole('textbox', { name: 'Override' }).fill('localhost');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByTestId('field-error-hostname').waitFor();
    await page.getByRole('textbox', { name: 'Override' }).fill('mx.e2e.test');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Reinstall the mail stack on the Mail page to apply it.').waitFor();
    // The saved notice comes before the host names are read again.
    await page.getByTestId('effective-hostname').filter({ hasText: /^mx\.e2e\.test$/ }).waitFor();
    await page.getByTestId('hostname-drift').waitFor();
    assert.deepEqual(await axeFindings(page, '/settings/mail'), []);
    await page.getByRole('textbox', { name: 'Override' }).fill('');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Override cleared.').waitFor();
    await ctx.close();
  });
});

describe('mail nodes', () => {
  const NODE = {
    id: 7,
    label: 'mx1',
    base_url: 'https://mx1.example.net:8443',
    cert_fingerprint: '0123456789abcdef'.repeat(4),
    state: 'active',
    last_seen: '2026-01-02T03:04:05Z',
    created_at: '2026-01-02T03:04:05Z',
    updated_at: '2026-01-02T03:04:05Z'
  };
  const refusal = (status, code, message) => ({ status, contentType: 'application/json', body: JSON.stringify({ error: { code, message } }) });

  test('/nodes: pairing checked in the form, refusals in the node’s words, probe and unpair told; axe on the page and the dialog', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/nodes`);
    await page.getByText('No mail node has been paired. Mail lives on this server.').waitFor();
    const form = page.getByTestId('pair-node-form');
    await page.getByTestId('node-url').fill('http://mx1.example.net');
    await page.getByTestId('node-pin').fill('12ab');
    await form.getByRole('button', { name: 'Pair node' }).click();
    assert.equal(await page.getByTestId('field-error-base_url').innerText(), 'The address must begin with https://.');
    assert.equal(await page.getByTestId('field-error-pin').innerText(), 'Enter the 6-digit PIN shown on the node’s console.');

    let paired = false;
    let pairs = 0;
    await page.route(`${panel.baseURL}/api/nodes/pair`, (r) => {
      pairs += 1;
      if (pairs === 1) return r.fulfill(refusal(401, 'pair_failed', 'nodeauth: POST /api/node/pair: status 401: invalid pin'));
      paired = true;
      return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ node: NODE }) });
    });
    await page.route(`${panel.baseURL}/api/nodes`, (r) =>
      r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(paired ? [NODE] : []) })
    );
    await page.getByTestId('node-url').fill(NODE.base_url);
    await page.getByTestId('node-pin').fill('123456');
    await form.getByRole('button', { name: 'Pair node' }).click();
    const pinError = page.getByTestId('field-error-pin');
    await pinError.waitFor();
    assert.equal(await pinError.innerText(), 'The mail node refused the pairing: nodeauth: POST /api/node/pair: status 401: invalid pin');

    await form.getByRole('button', { name: 'Pair node' }).click();
    const done = page.getByTestId('node-paired');
    await done.waitFor();
    assert.match(await done.innerText(), /https:\/\/mx1\.example\.net:8443.*0123456789abcdef…/s);
    const row = page.getByTestId('node-row-7');
    await row.waitFor();
    const findings = await axeFindings(page, '/nodes with a node');
    await shot(page, 'nodes-paired');

    await page.route(`${panel.baseURL}/api/nodes/7/probe`, (r) =>
      r.fulfill(refusal(502, 'unreachable', 'nodeauth: GET /api/node/status: status 503: down'))
    );
    await row.getByRole('button', { name: 'Probe mx1' }).click();
    const probeError = page.getByTestId('toast-error').last();
    await probeError.waitFor();
    assert.match(await probeError.innerText(), /Probe failed: The mail node could not be reached: nodeauth: GET \/api\/node\/status: status 503: down/);

    await page.route(`${panel.baseURL}/api/nodes/7/unpair`, (r) =>
      r.fulfill(refusal(409, 'mailboxes_exist', 'delete all mailboxes (they live on the mail node) before unpairing'))
    );
    await row.getByRole('button', { name: 'Unpair mx1' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    findings.push(...(await axeFindings(page, '/nodes with a dialog')));
    await dialog.getByRole('button', { name: 'Unpair node' }).click();
    await page.getByText('Unpair failed: Mailboxes live on this node. Delete them all before unpairing it.').waitFor();
    assert.deepEqual(findings, []);
    await ctx.close();
  });

  test('/nodes: a failed node is told with what becomes of its mailboxes, and a replacement pairs and says what it made', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const FAILED = { ...NODE, state: 'failed' };
    const NEW = { ...NODE, id: 8, label: 'mx2', base_url: 'https://mx2.example.net:8443', state: 'active' };
    let replaced = false;
    await page.route(`${panel.baseURL}/api/nodes`, (r) =>
      r.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify(replaced ? [NEW, { ...FAILED, state: 'unpaired' }] : [FAILED])
      })
    );
    let sent = null;
    await page.route(`${panel.baseURL}/api/nodes/pair`, (r) => {
      sent = r.request().postDataJSON();
      replaced = true;
      const answer = { node: NEW, replaced_node_id: 7, mailboxes_recreated: 3, mailboxes_failed: 1, aliases_recreated: 1, aliases_failed: 0 };
      return r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
    });
    await page.goto(`${panel.baseURL}/nodes`);
    const notice = page.getByTestId('node-failed');
    await notice.waitFor();
    const told = await notice.innerText();
    assert.match(told, /mx1 has failed/);
    assert.match(told, /creates every mailbox, with its current password and\s+quota, and every alias on the new node, and marks mx1 unpaired/);
    assert.match(told, /mail stored on mx1 is not copied: the mailboxes start empty on the new node/);
    const form = page.getByTestId('pair-node-form');
    await form.getByRole('heading', { name: 'Pair a replacement for mx1' }).waitFor();
    const findings = await axeFindings(page, '/nodes with a failed node');
    await shot(page, 'nodes-failed');

    await page.getByTestId('node-label').fill('mx2');
    await page.getByTestId('node-url').fill(NEW.base_url);
    await page.getByTestId('node-pin').fill('654321');
    await form.getByRole('button', { name: 'Pair node' }).click();
    const replacedNote = page.getByTestId('node-replaced');
    await replacedNote.waitFor();
    assert.deepEqual(sent, { label: 'mx2', base_url: NEW.base_url, pin: '654321' });
    const said = (await replacedNote.innerText()).replace(/\s+/g, ' ');
    assert.match(said, /3 mailboxes and 1 alias were created on it, empty of the failed node’s mail/);
    assert.match(said, /1 mailbox and 0 aliases could not be created/);
    await page.getByTestId('node-row-8').waitFor();
    await page.getByTestId('node-failed').waitFor({ state: 'detached' });
    findings.push(...(await axeFindings(page, '/nodes after a replacement')));
    assert.deepEqual(findings, []);
    await ctx.close();
  });

  test('/nodes is for administrators: a tenant is told so and the routes refuse', async () => {
    const bob = await panel.login(TENANT.username, TENANT.password);
    const ctx = await newContext(bob);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/nodes`);
    await page.getByTestId('nodes-unavailable').waitFor();
    const status = await page.evaluate(async () => (await fetch('/api/nodes')).status);
    assert.equal(status, 403);
    await ctx.close();
  });
});

// Mail that does not run, and a mail host name the install would refuse: the pages offer only
// what can succeed and say when mail is not running, for the administrator who installs and the
// customer whose mailboxes, spam settings and webmail they are.
describe('mail when it does not run', () => {
  const SITE = 'bob-site.test';
  let bobToken;
  let box;
  const stackAnswers = ['MailStatus', 'RoundcubeStatus', 'RspamdStatus', 'RenderRspamdMaps', 'InstallMailStack'];
  const mailRuns = () => {
    panel.sql(`UPDATE mail_install_state SET installed = 1, hostname = 'mail.e2e.test' WHERE id = 1;`);
    panel.answer('MailStatus', { installed: true, postfix_active: true, dovecot_active: true });
  };
  const mailNotInstalled = () => {
    panel.sql(`UPDATE mail_install_state SET installed = 0, hostname = '' WHERE id = 1;`);
    panel.answer('MailStatus', null);
  };

  before(async () => {
    bobToken = await panel.login(TENANT.username, TENANT.password);
    box = (await panel.api('GET', '/api/mailboxes', { cookie: bobToken })).find((m) => m.address === `info@${SITE}`);
    if (!box) {
      for (const m of ['EnsureMailDomain', 'CreateMailbox', 'ReloadMailMaps']) panel.answer(m, {});
      const body = { account_id: tenant.id, domain: SITE, local_part: 'info', password: 'mail-pass-4711' };
      box = (await panel.api('POST', '/api/mailboxes', { cookie: bobToken, body })).mailbox;
      for (const m of ['EnsureMailDomain', 'CreateMailbox', 'ReloadMailMaps']) panel.answer(m, null);
    }
  });

  after(async () => {
    for (const m of stackAnswers) panel.answer(m, null);
    mailNotInstalled();
    await panel.api('POST', '/api/mail/hostname', { cookie: adminToken, body: { hostname: '' } });
  });

  test('install: a machine name that is not a full name is not offered; the field asks for one with its rule, and the panel’s full name is pre-selected when there is one', async () => {
    mailNotInstalled();
    const options = { system: 'vestrion-dev', config: '', override: '', effective: 'vestrion-dev', source: 'system', recommended: '', installed: false, installed_on: '', panel: '' };
    const installed = [];
    panel.answer('InstallMailStack', (params) => {
      installed.push(params.hostname);
      return { result: { already_installed: false, postfix_ready: true, dovecot_ready: true } };
    });
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    try {
      // The README's host: its host name is a single label, and the panel has none of its own.
      await page.route(`${panel.baseURL}/api/mail/hostnames`, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(options) }));
      await page.goto(`${panel.baseURL}/mail`);
      const form = page.getByTestId('mail-install-form');
      await form.waitFor();
      assert.equal(await page.getByTestId('hostname-refused').innerText(), "Not offered: vestrion-dev (this machine's host name) is not a full host name.");
      assert.equal(await form.getByRole('radio').count(), 1, 'a name the install refuses is offered');
      assert.ok(await form.getByRole('radio', { name: 'Another name' }).isChecked());
      const field = form.getByRole('textbox', { name: 'Mail host name to install with' });
      assert.match(await form.getByText(/^A full host name such as mail\.example\.com: /).innerText(), /without a final dot\.$/);
      await form.getByRole('button', { name: 'Install mail stack' }).click();
      assert.match(await page.getByTestId('field-error-hostname').innerText(), /^Enter a full host name such as mail\.example\.com: /);
      assert.ok(await isFocused(field), 'focus is not on the host name');
      await field.fill('mail');
      await form.getByRole('button', { name: 'Install mail stack' }).click();
      await page.getByTestId('field-error-hostname').waitFor();
      assert.deepEqual(installed, [], 'a refused name reached the install');
      assert.deepEqual(await axeFindings(page, '/mail install with a refused name'), []);

      await field.fill('mail.e2e.test');
      await form.getByRole('button', { name: 'Install mail stack' }).click();
      assert.equal(await page.getByTestId('mail-install-result').innerText(), 'Mail stack installed for mail.e2e.test.');
      assert.deepEqual(installed, ['mail.e2e.test']);
      await shot(page, 'mail-install-hostname');

      // With a full name of the panel's own, that one is chosen and installs as it is.
      mailNotInstalled();
      Object.assign(options, { panel: 'panel.e2e.test', recommended: 'panel' });
      await page.reload();
      const chosen = form.getByRole('radio', { name: /^The panel's host name: panel\.e2e\.test\s+\(recommended\)$/ });
      await chosen.waitFor();
      assert.ok(await chosen.isChecked());
      assert.equal(await form.getByRole('textbox', { name: 'Mail host name to install with' }).count(), 0);
      await form.getByRole('button', { name: 'Install mail stack' }).click();
      assert.equal(await page.getByTestId('mail-install-result').innerText(), 'Mail stack installed for panel.e2e.test.');
      assert.deepEqual(installed, ['mail.e2e.test', 'panel.e2e.test']);
    } finally {
      panel.answer('InstallMailStack', null);
      mailNotInstalled();
      await ctx.close();
    }
  });

  test('mailboxes and webmail: while mail is not running the customer is told so, no mailbox reads "Active", and webmail is not offered even where it is installed', async () => {
    mailNotInstalled();
    panel.answer('RoundcubeStatus', { installed: true, url: '/webmail/' });
    // The webmail opens under the panel's own host name alone.
    await panel.restart({ panel_hostname: 'panel.e2e.test' });
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/mail`);
      const notice = page.getByTestId('mail-not-running');
      await notice.waitFor();
      assert.equal(await notice.innerText(), 'Mail is not running on this server. Mailboxes take and send no mail until it runs.');
      const row = page.getByTestId(`mailbox-row-info@${SITE}`);
      await row.getByText('Not running').waitFor();
      assert.equal(await row.getByText('Active', { exact: true }).count(), 0);
      assert.deepEqual(await axeFindings(page, '/mail while mail is not running'), []);

      await page.goto(`${panel.baseURL}/mail/${box.id}`);
      await page.getByTestId('mailbox-details').waitFor();
      await page.getByTestId('mail-not-running').waitFor();
      assert.equal(await page.getByTestId('webmail-unavailable').innerText(), 'Webmail is not available: mail is not running on this server.');
      assert.equal(await page.getByRole('button', { name: 'Open Webmail →' }).count(), 0);
      assert.equal(await page.getByTestId('mailbox-details').getByText('Active', { exact: true }).count(), 0);
      // Nor does the route hand out a sign-on that could only fail.
      const refused = await page.evaluate(async (id) => {
        const r = await fetch(`/api/mailboxes/${id}/webmail`, { method: 'POST' });
        return [r.status, (await r.json()).error.code];
      }, box.id);
      assert.deepEqual(refused, [409, 'mail_not_running']);
      assert.deepEqual(await axeFindings(page, '/mail/[id] while mail is not running'), []);
      await shot(page, 'mail-not-running');
      // Aliases forward nothing either: their page says the same.
      await page.goto(`${panel.baseURL}/mail/aliases`);
      assert.equal(await page.getByTestId('mail-not-running').innerText(), 'Mail is not running on this server. Mailboxes take and send no mail until it runs.');
      await page.goto(`${panel.baseURL}/mail/${box.id}`);
      await page.getByTestId('mailbox-details').waitFor();

      // Running: "Active", and webmail offered; a sign-on the webmail cannot complete is a page
      // in words with the way back, not a bare 502.
      mailRuns();
      await page.reload();
      await page.getByTestId('mailbox-details').getByText('Active', { exact: true }).waitFor();
      assert.equal(await page.getByTestId('mail-not-running').count(), 0);
      await page.getByRole('button', { name: 'Open Webmail →' }).click();
      await page.waitForURL(/\/webmail-sso\?token=/);
      await page.getByRole('heading', { name: 'Webmail did not open' }).waitFor();
      assert.match(await page.locator('main').innerText(), /Webmail is temporarily unavailable\./);
      assert.deepEqual(await axeFindings(page, '/webmail-sso that failed'), []);
      await page.getByRole('link', { name: 'Back to Mail' }).click();
      await page.waitForURL(`${panel.baseURL}/mail`);
      await page.getByTestId(`mailbox-row-info@${SITE}`).getByText('Active', { exact: true }).waitFor();
    } finally {
      panel.answer('RoundcubeStatus', null);
      mailNotInstalled();
      await ctx.close();
      await panel.restart({ panel_hostname: null });
    }
  });

  test('spam settings: while mail is not running a change is stored and said to take effect once mail runs, never "saved"', async () => {
    mailNotInstalled();
    panel.answer('RenderRspamdMaps', {});
    panel.answer('RspamdStatus', { installed: true, active: true });
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/mail/spam`);
      await page.getByTestId('spam-policy-form').waitFor();
      const notice = page.getByTestId('spam-not-applied');
      await notice.waitFor();
      assert.equal(await notice.innerText(), 'Mail is not running on this server. Settings saved here are stored and take effect once mail runs.');
      await page.getByRole('combobox', { name: 'Mode' }).selectOption('tag');
      await page.getByRole('spinbutton', { name: 'Spam threshold' }).fill('5');
      await page.getByRole('spinbutton', { name: 'Reject threshold' }).fill('20');
      await page.getByRole('button', { name: 'Save policy' }).click();
      assert.equal(await page.getByTestId('policy-saved').innerText(), 'Policy stored; it takes effect once mail runs on this server.');
      const domain = (await panel.api('GET', '/api/mail/domains', { cookie: bobToken })).find((d) => d.domain === SITE);
      const policy = await panel.api('GET', `/api/mail/domains/${domain.id}/spam`, { cookie: bobToken });
      assert.deepEqual([policy.mode, policy.threshold_spam, policy.threshold_reject], ['tag', 5, 20]);
      const black = page.getByTestId('blacklist-card');
      await black.getByRole('textbox', { name: 'Sender' }).fill('@down.test');
      await black.getByRole('button', { name: 'Add' }).click();
      await page.getByText('@down.test stored in the blacklist; it takes effect once mail runs on this server.').waitFor();
      assert.deepEqual(await axeFindings(page, '/mail/spam while mail is not running'), []);
      await shot(page, 'mail-spam-not-running');

      mailRuns();
      await page.reload();
      await page.getByTestId('spam-policy-form').waitFor();
      await page.getByRole('button', { name: 'Save policy' }).click();
      assert.equal(await page.getByTestId('policy-saved').innerText(), 'Policy saved.');
      assert.equal(await page.getByTestId('spam-not-applied').count(), 0);
    } finally {
      panel.answer('RenderRspamdMaps', null);
      panel.answer('RspamdStatus', null);
      mailNotInstalled();
      await ctx.close();
    }
  });
});
