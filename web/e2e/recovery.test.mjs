// Browser tests: disaster recovery, bulk migration and the scheduled backups. One piece of the
// browser suite (see suite.mjs); `node e2e/recovery.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import { after, afterEach, describe, test } from 'node:test';
import { TENANT, panel, adminToken, tenant, newContext, shot, axeFindings, until, setUpSuite } from './suite.mjs';

setUpSuite('recovery');

describe('disaster recovery', () => {
  const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
  const runOf = (state) => ({
    id: 5, state, dry_run: false, snapshot_id: 'a'.repeat(64), destination_kind: 'local', destination_url: '/srv/repo',
    destination_id: 1, started_at: '2026-01-01T00:00:00Z', finished_at: '', error: ''
  });
  const accountOf = (id, name, state) => ({
    RunID: 5, AccountID: id, Username: name, State: state, Error: '',
    StartedAt: { String: '', Valid: false }, FinishedAt: { String: '', Valid: false }
  });

  test('/disaster-recovery reopened during a run resumes polling without a new start, and stops once every account is done', async () => {
    let reads = 0;
    let finished = false;
    const starts = [];
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    // After the swap the restored panel has accounts: it is no longer eligible, and its run is restoring.
    await page.route(`${panel.baseURL}/api/dr/eligibility`, (r) => r.fulfill(json({ eligible: false, account_count: 2, prior_dr_succeeded: false })));
    await page.route(`${panel.baseURL}/api/dr/start`, (r) => {
      starts.push(r.request().postData());
      return r.fulfill(json({ dr_run_id: 6, dry_run: false }, 202));
    });
    await page.route(/\/api\/dr\/status/, (r) => {
      reads += 1;
      if (reads === 3) return r.fulfill(json({ error: { code: 'internal', message: 'restarting' } }, 503)); // ignored
      const accounts = finished
        ? [accountOf(1, 'alice', 'succeeded'), accountOf(2, 'bob', 'succeeded')]
        : [accountOf(1, 'alice', 'succeeded'), accountOf(2, 'bob', 'restoring')];
      const counts = finished
        ? { Total: 2, Pending: 0, InProgress: 0, Succeeded: 2, Failed: 0 }
        : { Total: 2, Pending: 0, InProgress: 1, Succeeded: 1, Failed: 0 };
      return r.fulfill(json({ run: runOf('restoring'), accounts, counts }));
    });
    await page.goto(`${panel.baseURL}/disaster-recovery`);
    await page.getByTestId('dr-run').waitFor();
    assert.match(await page.getByTestId('dr-counts').innerText(), /Succeeded\s*1.*In progress\s*1/s);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="dr-accounts"] [data-state="restoring"]').length > 0);
    const before = reads;
    await page.waitForTimeout(100);
    // The page follows the run on its own: more reads come without any click.
    await new Promise((resolve, reject) => {
      const t0 = Date.now();
      const tick = () => (reads >= before + 3 ? resolve() : Date.now() - t0 > 20_000 ? reject(new Error(`reads ${reads}`)) : setTimeout(tick, 100));
      tick();
    });
    finished = true;
    await page.getByTestId('dr-run-done').waitFor({ timeout: 20_000 });
    const settled = reads;
    await page.waitForTimeout(1500);
    assert.equal(reads, settled, 'no reads once every account is done');
    assert.deepEqual(starts, []);
    assert.deepEqual(await axeFindings(page, '/disaster-recovery during a run'), []);
    await shot(page, 'disaster-recovery-run');
    await ctx.close();
  });

  test('/disaster-recovery on an empty panel: probe, a dry run needs no RESTORE, a real run does', async () => {
    const sent = [];
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.route(`${panel.baseURL}/api/dr/eligibility`, (r) => r.fulfill(json({ eligible: true, account_count: 0, prior_dr_succeeded: false })));
    await page.route(/\/api\/dr\/status/, (r) => r.fulfill(json({ error: { code: 'not_found', message: 'store: not found' } }, 404)));
    await page.route(`${panel.baseURL}/api/dr/probe`, (r) => {
      sent.push(JSON.parse(r.request().postData()));
      return r.fulfill(json({
        panel_meta_snapshots: [{ id: 'b'.repeat(64), short_id: 'bbbbbbbb', time: '2026-01-01T03:00:00Z', hostname: 'old', tags: ['panel_meta=1'], paths: ['/var/lib/vestrion/backup-stage/panel-meta'] }],
        accounts_in_repo: 2, components_present: ['files', 'mail'],
        latest_meta: { id: 'b'.repeat(64), time: '2026-01-01T03:00:00Z', hostname: 'old' }, rpo_seconds: 7200
      }));
    });
    await page.route(`${panel.baseURL}/api/dr/start`, (r) => {
      sent.push(JSON.parse(r.request().postData()));
      return r.fulfill(json({ dr_run_id: 1, dry_run: true }, 202));
    });
    await page.goto(`${panel.baseURL}/disaster-recovery`);
    await page.getByTestId('dr-probe').click();
    await page.getByTestId('field-error-repo_url').waitFor();
    assert.equal(await page.getByTestId('field-error-repo_url').innerText(), 'repo URL and password required');
    await page.getByTestId('dr-kind').selectOption('local');
    await page.getByTestId('dr-repo-url').fill('/srv/repo');
    await page.getByTestId('dr-repo-password').fill('pw');
    await page.getByTestId('dr-probe').click();
    await page.getByTestId('dr-latest').waitFor();
    assert.deepEqual(sent[0], { kind: 'local', repo_url: '/srv/repo', credentials: { repo_password: 'pw' } });

    await page.getByTestId('dr-start').click();
    await page.getByTestId('field-error-confirm').waitFor();
    assert.equal(await page.getByTestId('field-error-confirm').innerText(), 'Type RESTORE to confirm.');
    assert.equal(sent.length, 1, 'a real run is not sent without RESTORE');
    await page.getByTestId('dr-dry-run').check();
    await page.getByTestId('dr-start').click();
    await page.getByTestId('dr-dry-run-done').waitFor();
    assert.equal(sent[1].dry_run, true);
    assert.equal(sent[1].confirm_replace_db, false);
    assert.deepEqual(await axeFindings(page, '/disaster-recovery wizard'), []);
    await shot(page, 'disaster-recovery-wizard');
    await ctx.close();
  });
});

describe('bulk migration', () => {
  const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
  const refusal = (status, code, message) => json({ error: { code, message } }, status);
  const SERVER = {
    id: 3,
    label: 'old box',
    hostname: 'da.example.net',
    port: 2222,
    da_user: 'admin',
    da_login_key_set: true,
    ssh_key_set: true,
    ssh_host_fp: 'SHA256:old-key',
    tls_fingerprint: 'ab'.repeat(32),
    preferred_transport: 'ssh',
    last_probed_at: '2026-01-02T03:04:05Z',
    last_status: 'ok',
    da_scope: 'reseller',
    da_creator: 'res1',
    created_at: '2026-01-02T03:04:05Z',
    updated_at: '2026-01-02T03:04:05Z'
  };
  const RUN = {
    id: 9,
    da_server_id: 3,
    state: 'running',
    collision_policy: 'overwrite',
    concurrency: 2,
    total_items: 2,
    done_items: 0,
    failed_items: 1,
    initiated_by: 1,
    created_at: '2026-01-02T03:04:05Z',
    updated_at: '2026-01-02T03:04:05Z'
  };
  const item = (id, user, state, log = '') => ({
    id,
    migration_id: 9,
    source_user: user,
    target_username: user,
    target_package_id: 1,
    state,
    bytes_fetched: 2048,
    log,
    started_at: '0001-01-01T00:00:00Z',
    finished_at: '0001-01-01T00:00:00Z',
    created_at: '2026-01-02T03:04:05Z',
    updated_at: '2026-01-02T03:04:05Z'
  });

  test('a server is probed and saved through the form; a changed SSH host key is pinned only once the operator trusts it', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    let sent = null;
    await page.route(`${panel.baseURL}/api/da/servers`, (r) => {
      if (r.request().method() !== 'POST') return r.fulfill(json([SERVER]));
      sent = r.request().postDataJSON();
      return r.fulfill(json(SERVER, 201));
    });
    await page.route(`${panel.baseURL}/api/da/servers/3**`, (r) => r.fulfill(json([])));
    await page.goto(`${panel.baseURL}/accounts/migrate-da/new`);
    const form = page.getByTestId('new-server-form');
    await form.getByRole('button', { name: 'Probe & save' }).click();
    assert.equal(await page.getByTestId('field-error-hostname').innerText(), 'Enter the server’s hostname or IP address.');
    assert.equal(await page.getByTestId('field-error-credential').innerText(), 'Enter the DA login key.');
    const findings = await axeFindings(page, '/accounts/migrate-da/new with errors');
    await page.getByLabel('Hostname or IP').fill('da.example.net');
    await page.getByLabel('DA login key').fill('login-key');
    await page.getByLabel('DA API only').check();
    await form.getByRole('button', { name: 'Probe & save' }).click();
    await page.waitForURL('**/accounts/migrate-da/3');
    assert.equal(sent.hostname, 'da.example.net');
    assert.equal(sent.da_login_key, 'login-key');
    assert.equal(sent.preferred_transport, 'da_api');

    let probes = [];
    await page.route(`${panel.baseURL}/api/da/servers/3/probe`, (r) => {
      probes.push(r.request().postDataJSON());
      return r.fulfill(json({ APIVersion: '1.6', APITLSFingerprint: SERVER.tls_fingerprint, SSHWhoami: '', SSHBackupScript: '', SSHHostFingerprint: 'SHA256:new-key' }));
    });
    await page.goto(`${panel.baseURL}/accounts/migrate-da`);
    const row = page.getByTestId('server-3');
    await row.waitFor();
    assert.match(await row.innerText(), /reseller \(res1\)/);
    await page.getByRole('button', { name: 'Re-probe old box' }).click();
    const dialog = page.getByTestId('host-key-changed');
    await dialog.getByTestId('new-fp').waitFor();
    assert.equal(await dialog.getByTestId('old-fp').innerText(), 'SHA256:old-key');
    assert.equal(await dialog.getByTestId('new-fp').innerText(), 'SHA256:new-key');
    findings.push(...(await axeFindings(page, '/accounts/migrate-da with the host key dialog')));
    assert.deepEqual(probes, [{}]);
    await dialog.getByTestId('trust-new-key').click();
    await page.getByTestId('toast-success').last().waitFor();
    assert.deepEqual(probes, [{}, { accept_ssh_host_fp: 'SHA256:new-key' }]);
    assert.deepEqual(findings, []);
    await ctx.close();
  });

  test('a migration asks for accounts, a package and DESTROY before an overwrite, then follows the run until it settles', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.route(`${panel.baseURL}/api/da/servers/3`, (r) => r.fulfill(json(SERVER)));
    await page.route(`${panel.baseURL}/api/da/servers/3/accounts`, (r) => r.fulfill(json([{ User: 'alice', Domain: '', Email: '', Plan: '', Owner: '', Suspend: 0 }, { User: 'bob', Domain: '', Email: '', Plan: '', Owner: '', Suspend: 0 }])));
    await page.route(`${panel.baseURL}/api/da/servers/3/packages`, (r) => r.fulfill(json([{ Name: 'gold' }])));
    let started = null;
    await page.route(`${panel.baseURL}/api/da/migrations`, (r) => {
      started = r.request().postDataJSON();
      return r.fulfill(json({ migration_id: 9, item_count: 2, status: 'queued' }, 202));
    });
    let reads = 0;
    await page.route(`${panel.baseURL}/api/da/migrations/9`, (r) => {
      reads += 1;
      return r.fulfill(json(reads < 3 ? RUN : { ...RUN, state: 'done', done_items: 1 }));
    });
    await page.route(`${panel.baseURL}/api/da/migrations/9/items`, (r) =>
      r.fulfill(json([item(21, 'alice', reads < 3 ? 'restoring' : 'done'), item(22, 'bob', 'failed', 'fetch: connection reset')]))
    );
    let retried = 0;
    await page.route(`${panel.baseURL}/api/da/migrations/9/items/22/retry`, (r) => {
      retried += 1;
      return r.fulfill({ status: 202, body: '' });
    });

    await page.goto(`${panel.baseURL}/accounts/migrate-da/3`);
    const form = page.getByTestId('migrate-form');
    await page.getByTestId('remote-alice').waitFor();
    await form.getByRole('button', { name: 'Start migration' }).click();
    assert.equal(await page.getByTestId('field-error-accounts').innerText(), 'Select at least one account.');
    assert.equal(await page.getByTestId('field-error-default_package').innerText(), 'Choose a default Vestrion package.');
    const findings = await axeFindings(page, '/accounts/migrate-da/3 with errors');
    await page.getByTestId('select-all').click();
    assert.equal(await page.getByTestId('selected-count').innerText(), '2 selected');
    await page.getByTestId('default-package').selectOption({ index: 1 });
    await page.getByTestId('policy-overwrite').check();
    await form.getByRole('button', { name: 'Start migration' }).click();
    assert.equal(await page.getByTestId('field-error-destroy').innerText(), 'Type DESTROY to confirm overwrite.');
    await page.getByTestId('destroy-input').fill('destroy');
    await form.getByRole('button', { name: 'Start migration' }).click();
    assert.equal(await page.getByTestId('field-error-destroy').innerText(), 'Type DESTROY to confirm overwrite.');
    assert.equal(started, null);
    await page.getByTestId('destroy-input').fill('DESTROY');
    await form.getByRole('button', { name: 'Start migration' }).click();
    await page.waitForURL('**/accounts/migrate-da/3/migrations/9');
    assert.equal(started.collision_policy, 'overwrite');
    assert.equal(started.da_server_id, 3);
    assert.deepEqual(started.items.map((i) => i.source_user), ['alice', 'bob']);
    assert.ok(started.default_package_id > 0);

    // The running migration is read again without a reload until it is done.
    assert.equal(await page.getByTestId('migration-state').innerText(), 'running');
    await page.getByTestId('migration-state').getByText('done').waitFor({ timeout: 15_000 });
    assert.equal(await page.getByTestId('item-state-21').innerText(), 'done');
    const settled = reads;
    await page.waitForTimeout(6_000);
    assert.equal(reads, settled, 'a settled migration is not read again');
    findings.push(...(await axeFindings(page, '/accounts/migrate-da/3/migrations/9')));

    await page.getByRole('button', { name: 'Retry bob' }).click();
    await page.getByText('bob is queued again.').waitFor();
    assert.equal(retried, 1);
    assert.deepEqual(findings, []);
    await ctx.close();
  });

  test('cancelling a migration asks first; a tenant has no migration pages', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.route(`${panel.baseURL}/api/da/migrations/9`, (r) => r.fulfill(json({ ...RUN, state: 'paused' })));
    await page.route(`${panel.baseURL}/api/da/migrations/9/items`, (r) => r.fulfill(json([item(21, 'alice', 'queued')])));
    let cancels = 0;
    await page.route(`${panel.baseURL}/api/da/migrations/9/cancel`, (r) => {
      cancels += 1;
      return r.fulfill({ status: 204 });
    });
    await page.goto(`${panel.baseURL}/accounts/migrate-da/3/migrations/9`);
    await page.getByTestId('resume').waitFor();
    await page.getByTestId('cancel').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Cancel this migration? Items already in flight will finish; the rest stay queued.').waitFor();
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    assert.equal(cancels, 0);
    await page.getByTestId('cancel').click();
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel migration' }).click();
    await page.getByText('Migration cancelled.').waitFor();
    assert.equal(cancels, 1);
    await ctx.close();

    const bob = await panel.login(TENANT.username, TENANT.password);
    for (const p of ['/api/da/servers', '/api/whm/servers', '/api/da/migrations']) {
      assert.equal((await panel.request('GET', p, { cookie: bob })).status, 403, p);
    }
  });
});

describe('scheduled backups', () => {
  const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
  afterEach(() => {
    for (const m of ['ResticInit', 'ResticSnapshots']) panel.answer(m, null);
  });

  test('destinations and jobs: tested before saving, saved, grouped by name, run and deleted', async () => {
    panel.answer('ResticInit', {});
    panel.answer('ResticSnapshots', { snapshots: [] });
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const runs = [];
    await page.route(/\/api\/backups\/jobs\/\d+\/run$/, (r) => {
      runs.push(r.request().url().split('/').at(-2));
      return r.fulfill(json({ status: 'started', poll_url: '/x' }, 202));
    });
    await page.goto(`${panel.baseURL}/backups`);
    await page.getByTestId('dest-form').waitFor();
    // The form's own checks come first.
    await page.getByRole('button', { name: 'Save destination' }).click();
    await page.getByTestId('field-error-dest_name').waitFor();
    await page.getByTestId('dest-name').fill('e2e-local');
    await page.getByTestId('dest-repo-password').fill('repo-secret-1');
    await page.getByTestId('dest-local-path').fill('/srv/e2e-restic');
    await page.getByTestId('dest-test-draft').click();
    await page.getByTestId('dest-test-result').getByText('The destination works: the repository at /srv/e2e-restic').waitFor();
    await page.getByRole('button', { name: 'Save destination' }).click();
    await page.getByTestId('destinations').getByText('e2e-local').waitFor();
    assert.ok(!(await page.content()).includes('repo-secret-1'), 'the repository password is never shown again');

    await page.getByTestId('job-name').fill('nightly');
    await page.getByTestId('job-component-databases').check();
    await page.getByRole('button', { name: 'Create job' }).click();
    await page.getByTestId('jobs').getByText('files, databases').waitFor();
    const jobs = await panel.api('GET', '/api/backups/jobs', { cookie: adminToken });
    const made = jobs.map((j) => [j.Name, j.Component, j.ScheduleKind, j.ScheduleHHMM, j.KeepDaily, j.Enabled]).sort();
    assert.deepEqual(made, [
      ['nightly', 'databases', 'daily', '03:00', 7, true],
      ['nightly', 'files', 'daily', '03:00', 7, true]
    ]);
    // A new job waits for its schedule's next time; Run now below is what starts one at once.
    for (const j of jobs) {
      assert.ok(j.NextRunAt.Valid, `job ${j.Component} due at once`);
      const next = Date.parse(j.NextRunAt.String);
      assert.ok(next > Date.now() && next <= Date.now() + 24 * 3600 * 1000, `job ${j.Component} first runs at ${j.NextRunAt.String}`);
      assert.equal(new Date(next).toISOString().slice(11, 16), '03:00');
    }
    await page.getByTestId('jobs').getByTestId('job-next-run').getByText(/^Next run /).waitFor();
    assert.deepEqual(await axeFindings(page, '/backups with a destination and a job'), []);
    await shot(page, 'backups-filled');

    await page.getByRole('button', { name: 'Run now nightly' }).click();
    await page.waitForFunction(() => document.body.innerText.includes('Backup of "nightly" started.'));
    assert.deepEqual(runs.sort(), jobs.map((j) => String(j.ID)).sort());

    await page.getByRole('button', { name: 'Delete nightly' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByTestId('jobs').getByText('No backup jobs yet.').waitFor();
    await page.getByRole('button', { name: 'Delete e2e-local' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByTestId('destinations').getByText('No destinations yet.').waitFor();
    await ctx.close();
  });

  test("an account's snapshots: restore all, a running restore followed to its end, and the overrides", async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const base = `${panel.baseURL}/api/accounts/${tenant.id}/backups`;
    const snap = { ID: 1, AccountID: tenant.id, JobRunID: 1, DestinationID: 1, Component: 'files', ResticSnapshotID: 'abcdef0123456789', SizeBytes: 4096, CreatedAt: '2026-01-02T03:00:00Z' };
    let runs = null;
    let reads = 0;
    const restores = [];
    await page.route(base, (r) => r.fulfill(json([snap])));
    await page.route(/\/backups\/restore-runs\?limit=20$/, (r) => {
      reads += 1;
      // Running at first, then done: the page reads again until it ends.
      if (runs && reads > 3) runs = runs.map((x) => ({ ...x, State: 'ok', FinishedAt: { String: '2026-01-02T04:01:00Z', Valid: true } }));
      return r.fulfill(json(runs));
    });
    await page.route(/\/backups\/abcdef0123456789\/restore$/, (r) => {
      restores.push(r.request().postData());
      runs = [{ ID: 9, AccountID: tenant.id, SnapshotID: snap.ResticSnapshotID, Component: 'files', Mode: 'overwrite', State: 'running', StartedAt: '2026-01-02T04:00:00Z', FinishedAt: { String: '', Valid: false }, Error: '', InitiatedBy: 'admin', InitiatorIP: '127.0.0.1:1', CreatedAt: '2026-01-02T04:00:00Z' }];
      reads = 0;
      return r.fulfill(json({ status: 'started', snapshot_id: snap.ResticSnapshotID, run_id: 9 }, 202));
    });
    await page.route(/\/api\/jobs\?/, (r) => r.fulfill(json([])));
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/backups`);
    await page.getByTestId('snapshot-abcdef0123456789').waitFor();
    await page.getByRole('button', { name: 'Restore all snapshot abcdef01' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Restore' }).click();
    await page.getByTestId('restore-9').getByText('Running', { exact: true }).waitFor();
    await page.getByTestId('restore-9').getByText('Done', { exact: true }).waitFor();
    assert.deepEqual(restores, ['{"mode":"overwrite"}']);
    assert.match(await page.getByTestId('restore-9').innerText(), /Files: snapshot restore/);

    // The overrides are the panel's own routes.
    await page.getByTestId('override-files').getByLabel('Force off').check();
    await page.waitForFunction(() => document.body.innerText.includes('Files backups: Force off.'));
    const stored = await panel.api('GET', `/api/accounts/${tenant.id}/backups/overrides`, { cookie: adminToken });
    assert.deepEqual(stored.files, { override: true, enabled: false });
    await page.getByTestId('override-files').getByLabel('Use job default').check();
    await page.waitForFunction(() => document.body.innerText.includes('Files backups: Use job default.'));
    assert.deepEqual(await axeFindings(page, 'account backups with snapshots'), []);
    await shot(page, 'account-snapshots');
    await ctx.close();
  });

  test('a snapshot page: files picked and wiped only with the phrase, databases by table', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    const base = `${panel.baseURL}/api/accounts/${tenant.id}/backups`;
    const bodies = [];
    await page.route(`${base}/f1/contents`, (r) =>
      r.fulfill(json({ component: 'files', paths: ['/home/u1/public_html', '/home/u1/public_html/index.php'] }))
    );
    await page.route(`${base}/d1/contents`, (r) =>
      r.fulfill(json({ component: 'databases', databases: [{ name: 'shop', tables: ['orders', 'users'] }] }))
    );
    await page.route(/\/backups\/(f1|d1)\/restore$/, (r) => {
      bodies.push(r.request().postData());
      return r.fulfill(json({ status: 'started', snapshot_id: 'f1', run_id: 12 }, 202));
    });
    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/backups/f1`);
    await page.getByTestId('snapshot-paths').waitFor();
    await page.getByLabel('/home/u1/public_html/index.php').check();
    await page.getByTestId('mode-wipe').check();
    const submit = page.getByTestId('restore-selected');
    assert.equal(await submit.isDisabled(), true, 'no wipe without the phrase');
    await page.getByTestId('wipe-phrase').fill('I AGREE TO DELETE AND RESTORE');
    assert.deepEqual(await axeFindings(page, 'snapshot page, files'), []);
    await submit.click();
    await page.getByTestId('restore-started').waitFor();
    assert.ok(page.url().endsWith(`/accounts/${tenant.id}/backups?run=12`));
    assert.deepEqual(JSON.parse(bodies[0]), { mode: 'wipe', confirmation: 'I AGREE TO DELETE AND RESTORE', includes: ['/home/u1/public_html/index.php'] });

    await page.goto(`${panel.baseURL}/accounts/${tenant.id}/backups/d1`);
    await page.getByTestId('snapshot-databases').waitFor();
    assert.equal(await page.getByTestId('mode-wipe').count(), 0, 'no wipe for databases');
    await page.getByLabel('orders').check();
    await page.getByTestId('restore-selected').click();
    await page.getByTestId('restore-started').waitFor();
    assert.deepEqual(JSON.parse(bodies[1]), { mode: 'overwrite', only_databases: [], only_tables: ['shop.orders'] });
    assert.deepEqual(await axeFindings(page, 'snapshot page, databases'), []);
    await shot(page, 'snapshot-page');
    await ctx.close();
  });
});

describe('scheduled backups: what runs, snapshots and tests tell', () => {
  afterEach(() => {
    for (const m of ['ResticInit', 'ResticSnapshots']) panel.answer(m, null);
  });

  test("a partial run names each failed account and why; the panel's own snapshot failing and a failed test are told in words", async () => {
    // A destination and its two jobs through the routes; their runs and the failed snapshot as
    // the scheduler stores them.
    const dest = await panel.api('POST', '/api/backups/destinations', {
      cookie: adminToken,
      body: { name: 'e2e-offsite', kind: 'local', repo_url: '/srv/e2e-offsite', credentials: { repo_password: 'pw-offsite' } }
    });
    const made = [];
    for (const component of ['files', 'databases']) {
      made.push(
        await panel.api('POST', '/api/backups/jobs', {
          cookie: adminToken,
          body: { name: 'e2e-nightly', destination_id: dest.id, component, enabled: true }
        })
      );
    }
    const [files, databases] = made;
    panel.sql(`
      INSERT INTO backup_job_runs (id, job_id, state, started_at, finished_at, accounts_total, accounts_succeeded, accounts_failed, created_at)
        VALUES (9101, ${files.ID}, 'partial', '2026-12-16T03:00:00Z', '2026-12-16T03:04:00Z', 5, 3, 2, '2026-12-16T03:00:00Z'),
               (9102, ${databases.ID}, 'success', '2026-12-16T03:00:01Z', '2026-12-16T03:01:00Z', 5, 5, 0, '2026-12-16T03:00:01Z');
      INSERT INTO backup_run_accounts (run_id, account_id, username, state, error_code, error, finished_at) VALUES
        (9101, 901, 'e2e-shop', 'failed', 'restic_unreachable', 'restic backup: exit status 1: ssh: connect to host backup.example port 22: Connection timed out', '2026-12-16T03:04:00Z'),
        (9101, 902, 'e2e-gone', 'failed', 'backup_no_home', 'backupsched: account 902 has no home on this host', '2026-12-16T03:04:00Z'),
        (9101, 903, 'e2e-fine', 'succeeded', '', '', '2026-12-16T03:04:00Z');
      UPDATE backup_destinations SET meta_error_code = 'meta_stage_denied',
        meta_error = 'dr: mkdir stage: mkdir /var/lib/vestrion/backup-stage/panel-meta: permission denied',
        meta_error_at = '2026-12-16T03:05:00Z' WHERE id = ${dest.id};
    `);

    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/backups`);
    const row = page.getByTestId(`job-${files.ID}`);
    // The later databases run succeeded: the partial files run is shown beside it, not hidden.
    const filesRun = row.locator('[data-testid="job-last-run"][data-component="files"]');
    await filesRun.getByText('Partly failed').waitFor();
    await filesRun.getByText('3 of 5 accounts saved').waitFor();
    await row.locator('[data-testid="job-last-run"][data-component="databases"]').getByText('Succeeded').waitFor();
    const failures = filesRun.getByTestId('run-failure');
    assert.equal(await failures.count(), 2);
    assert.match(await filesRun.locator('[data-account="e2e-shop"]').innerText(), /e2e-shop: The destination could not be reached/);
    assert.match(await filesRun.locator('[data-account="e2e-gone"]').innerText(), /e2e-gone: The account has no home directory on this server/);
    assert.ok(!(await filesRun.getByTestId('run-failures').innerText()).includes('exit status'), 'the reasons are words, not restic output');
    // restic's own output stays behind the administrators' details.
    const detail = filesRun.getByTestId('run-failure-detail');
    assert.equal(await detail.locator('pre').isVisible(), false);
    await detail.locator('summary').click();
    await detail.getByText('Connection timed out').waitFor();

    // The panel's own snapshot that failed, on its destination, in words.
    const destRow = page.getByTestId(`dest-${dest.id}`);
    await destRow.getByTestId('dest-meta-failure').getByText("The panel's own snapshot for disaster recovery failed.").waitFor();
    assert.match(await destRow.getByTestId('dest-meta-failure').innerText(), /cannot write its stage directory/);

    // A failed test of the saved destination: what failed in words, the output for administrators.
    panel.answer('ResticInit', () => ({
      error: { code: 'restic_wrong_password', message: 'restic init: exit status 1: Fatal: wrong password or no key found' }
    }));
    await page.getByRole('button', { name: 'Test e2e-offsite' }).click();
    const tested = destRow.getByTestId('dest-saved-test');
    await tested.getByText('does not open with this repository password').waitFor();
    assert.ok(!(await tested.innerText()).includes('Fatal'), 'no raw output in the sentence');
    await destRow.getByTestId('dest-saved-test-detail').locator('summary').click();
    await destRow.getByTestId('dest-saved-test-detail').getByText('Fatal: wrong password or no key found').waitFor();

    // The form says, before a test, that a test makes a repository where there is none.
    await page.getByTestId('dest-test-note').getByText('creates an empty one').waitFor();
    panel.answer('ResticInit', () => ({
      error: { code: 'restic_login_refused', message: 'restic init: exit status 1: bk@h: Permission denied (publickey,password).' }
    }));
    await page.getByTestId('dest-local-path').fill('/srv/e2e-other');
    await page.getByTestId('dest-repo-password').fill('pw-other');
    await page.getByTestId('dest-test-draft').click();
    await page.getByTestId('dest-test-result').getByText('The destination refused the login').waitFor();
    assert.ok(!(await page.getByTestId('dest-test-result').locator('p').innerText()).includes('Permission denied'));

    assert.deepEqual(await axeFindings(page, '/backups with a partial run and failures'), []);
    await shot(page, 'backups-partial-run');
    await ctx.close();
  });
});

// An account that never had mail has no mail directory, and restic finds nothing to save there:
// that account is done, not failed, and so is the run, on the jobs page as in its history.
describe('scheduled backups: accounts with nothing of a component to save', () => {
  const MAILER = { username: 'e2emailer', password: 'mailer-password-1' };
  const homes = [];

  after(() => {
    for (const m of ['ResticInit', 'ResticBackup', 'ResticForget']) panel.answer(m, null);
    for (const home of homes) rmSync(home, { recursive: true, force: true });
  });

  test('a mail run over an account without mail ends "Succeeded", naming no failure', async (t) => {
    if (process.getuid?.() !== 0) return t.skip('the accounts need homes under /home, which only root makes here');
    const mailer = (await panel.api('POST', '/api/accounts', { cookie: adminToken, body: { ...MAILER, email: 'mailer@example.test', package_id: 1 } })).account;
    await until(async () => (await panel.api('GET', `/api/accounts/${mailer.id}`, { cookie: adminToken })).state !== 'provisioning', "the mailer's provisioning job");
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id IN (${tenant.id}, ${mailer.id});`);
    for (const uid of [tenant.uid, mailer.uid]) {
      const home = `/home/u${uid}`;
      if (!existsSync(home)) homes.push(home);
      mkdirSync(home, { recursive: true });
    }
    // The tenant has no Maildir: restic answers that nothing of it exists, as it does on a host.
    const saved = [];
    panel.answer('ResticInit', {});
    panel.answer('ResticForget', {});
    panel.answer('ResticBackup', (params) => {
      if (params.src_path === `/home/u${tenant.uid}/Maildir`) {
        return { error: { code: 'restic_source_missing', message: `restic backup: exit status 1: /home/u${tenant.uid}/Maildir does not exist, skipping\nFatal: all target directories/files do not exist` } };
      }
      saved.push(params.src_path);
      return { result: { snapshot_id: 'ab12cd34'.repeat(8), size_bytes: 4096 } };
    });
    const dest = await panel.api('POST', '/api/backups/destinations', {
      cookie: adminToken,
      body: { name: 'e2e-mail-dest', kind: 'local', repo_url: '/srv/e2e-mail', credentials: { repo_password: 'pw-mail' } }
    });
    const job = await panel.api('POST', '/api/backups/jobs', {
      cookie: adminToken,
      body: { name: 'e2e-mail', destination_id: dest.id, component: 'mail', schedule_kind: 'manual', enabled: true }
    });

    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/backups`);
    await page.getByRole('button', { name: 'Run now e2e-mail' }).click();
    const run = page.getByTestId(`job-${job.ID}`).locator('[data-testid="job-last-run"][data-component="mail"]');
    for (let i = 0; ; i++) {
      if ((await run.count()) > 0 && (await run.getAttribute('data-state')) !== 'running') break;
      assert.ok(i < 120, 'the mail run did not end');
      await new Promise((r) => setTimeout(r, 500));
      await page.reload();
    }
    assert.equal(await run.getByTestId('run-state').innerText(), 'Succeeded');
    await run.getByText('2 of 2 accounts saved').waitFor();
    assert.equal(await run.getByTestId('run-failure').count(), 0);
    assert.deepEqual([...new Set(saved.filter((p) => p.endsWith('/Maildir')))], [`/home/u${mailer.uid}/Maildir`]);
    // Its history says the same (the scheduler's own first run of the job may stand beside it).
    const history = await panel.api('GET', `/api/backups/jobs/${job.ID}/runs`, { cookie: adminToken });
    assert.ok(history.length > 0);
    for (const r of history) assert.deepEqual([r.State, r.AccountsSucceeded, r.AccountsFailed], ['success', 2, 0]);
    assert.deepEqual(await axeFindings(page, '/backups with a mail run'), []);
    await shot(page, 'backups-mail-run');
    await ctx.close();
  });
});

describe('migration server probe in words', () => {
  // A private address: the panel refuses it before any connection, so the test needs no network.
  const HOST = '10.255.255.1';
  const SENTENCE = `${HOST} leads to this server or its private network, which the panel does not connect to: use the source server's public name or address.`;

  test('a cPanel server that cannot be probed says what went wrong, when added and when probed again', async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    try {
      await page.goto(`${panel.baseURL}/accounts/migrate-cpanel/new`);
      await page.getByLabel('Hostname or IP').fill(HOST);
      await page.getByLabel('WHM API token').fill('not-a-real-token');
      await page.getByLabel('WHM JSON-API only (lists accounts and packages)').check();
      await page.getByRole('button', { name: 'Probe & save' }).click();
      const told = page.getByTestId('new-server-form').getByTestId('form-error');
      await told.waitFor();
      assert.equal((await told.innerText()).trim(), SENTENCE);
      assert.deepEqual(await axeFindings(page, 'cpanel server probe refused'), []);
      await shot(page, 'migrate-cpanel-probe-refused');

      // One saved without a probe is probed again from the list.
      const server = await panel.api('POST', '/api/whm/servers', { cookie: adminToken, body: { hostname: HOST, whm_token: 'not-a-real-token', skip_probe: true } });
      await page.goto(`${panel.baseURL}/accounts/migrate-cpanel`);
      await page.getByTestId(`probe-${server.id}`).click();
      await page.getByTestId('toast-error').last().getByText(SENTENCE).waitFor();
      await page.getByTestId(`probe-status-${server.id}`).getByText(SENTENCE).waitFor();
      const text = await page.locator('main').innerText();
      for (const raw of ['internal error', 'probe_failed', 'whmapi', 'refusing to connect']) assert.ok(!text.includes(raw), `the page shows no "${raw}"`);
      assert.deepEqual(await axeFindings(page, 'cpanel servers with a failed probe'), []);
      await panel.api('DELETE', `/api/whm/servers/${server.id}`, { cookie: adminToken });
    } finally {
      await ctx.close();
    }
  });
});
