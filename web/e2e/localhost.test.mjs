// Browser tests: the README's host as scripts/dev-run sets it up. The panel has its own host name
// under localhost, which nginx serves with phpMyAdmin's and the webmail's locations; the README
// says to open that address, and both open from it. One piece of the browser suite (see
// suite.mjs); `node e2e/localhost.test.mjs` runs it alone.
//
// A front on a loopback port stands in for nginx's vhost of that name: it forwards to the panel
// and serves what the host's phpMyAdmin and Roundcube would, from what the panel hands them (the
// sign-on token file, the webmail's login on its own socket), so the walk is the panel's real
// sign-ons from the browser's first page to the database's and the inbox's.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { TENANT, panel, tenant, newContext, shot, axeFindings, tenantSite, setUpSuite } from './suite.mjs';

const repoDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The address the README tells a new user to open, and the host name dev-run gives the panel.
function readmeHost() {
  const readme = readFileSync(path.join(repoDir, 'README.md'), 'utf8');
  const address = /^Open (http:\/\/[^\s/]+\/) in a browser/m.exec(readme)?.[1];
  assert.ok(address, 'the README names no address to open');
  const host = new URL(address).hostname;
  const devRun = readFileSync(path.join(repoDir, 'scripts', 'dev-run'), 'utf8');
  assert.equal(/^local_name=(\S+)$/m.exec(devRun)?.[1], host, "the README's address is not the host name dev-run gives the panel");
  return host;
}
const HOST = readmeHost();

setUpSuite('localhost', { setUp: () => tenantSite() });
panel.settings.panel_hostname = HOST;

const MASTER = 'master-pass-4711';
const SITE = 'bob-site.test';

const cookiesOf = (req) =>
  Object.fromEntries((req.headers.cookie ?? '').split(/;\s*/).filter(Boolean).map((c) => [c.slice(0, c.indexOf('=')), c.slice(c.indexOf('=') + 1)]));

const page = (res, status, title, body, headers = {}) => {
  res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', ...headers });
  res.end(`<!doctype html><html lang="en"><head><title>${title}</title></head><body><main>${body}</main></body></html>`);
};

// What the host's web server serves: phpMyAdmin's hand-off script and its pages, Roundcube on
// the socket of the panel's login and under the panel's vhost. Sessions map a cookie to whom
// it signed in.
class HostApps {
  constructor(varLib) {
    this.signonDir = path.join(varLib, 'vestrion', 'pma-signon');
    this.webmailSocket = path.join(varLib, 'vestrion', 'webmail-signon', 'nginx.sock');
    this.pma = new Map(); // session -> {user, password}
    this.mail = new Map(); // roundcube_sessauth -> address
    this.forms = new Map(); // roundcube_sessid -> the login form's token
    this.logins = []; // the Host of each master login to the webmail
  }

  async start() {
    mkdirSync(this.signonDir, { recursive: true, mode: 0o750 });
    mkdirSync(path.dirname(this.webmailSocket), { recursive: true });
    rmSync(this.webmailSocket, { force: true });
    this.roundcube = http.createServer((req, res) => this.webmailLogin(req, res));
    await new Promise((r) => this.roundcube.listen(this.webmailSocket, r));
  }

  stop() {
    return new Promise((r) => (this.roundcube ? this.roundcube.close(r) : r()));
  }

  // The hand-off script: the token's file, once, gives the user and password a session.
  pmaSignon(req, res) {
    const t = new URL(req.url, 'http://x').searchParams.get('t') ?? '';
    if (!/^[a-f0-9]{64}$/.test(t)) return page(res, 302, 'phpMyAdmin', '', { Location: '/' });
    const file = path.join(this.signonDir, t);
    let content;
    try {
      content = readFileSync(file, 'utf8');
    } catch {
      return page(res, 302, 'phpMyAdmin', '', { Location: '/' });
    }
    rmSync(file, { force: true });
    const [user, password] = content.split('\n', 2).map((p) => Buffer.from(p, 'base64').toString('utf8'));
    const session = randomBytes(16).toString('hex');
    this.pma.set(session, { user, password });
    page(res, 302, 'phpMyAdmin', '', { Location: '/phpmyadmin/', 'Set-Cookie': `SignonSession=${session}; Path=/; HttpOnly` });
  }

  pmaPage(req, res) {
    const who = this.pma.get(cookiesOf(req).SignonSession);
    if (!who) return page(res, 200, 'phpMyAdmin', '<h1>Log in</h1>');
    page(res, 200, 'phpMyAdmin', `<h1>phpMyAdmin</h1><p data-testid="pma-user">${who.user}</p>`);
  }

  // Roundcube behind the panel's login socket: its form, then the master login for a mailbox.
  webmailLogin(req, res) {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      if (req.method === 'GET' && url.pathname === '/webmail/') {
        const sid = randomBytes(8).toString('hex');
        const token = randomBytes(8).toString('hex');
        this.forms.set(sid, token);
        return page(res, 200, 'Roundcube', `<form><input type="hidden" name="_token" value="${token}"></form>`, {
          'Set-Cookie': `roundcube_sessid=${sid}; path=/webmail/; HttpOnly`
        });
      }
      const form = new URLSearchParams(body);
      const sid = cookiesOf(req).roundcube_sessid;
      const master = '*vestrion-master';
      const ok =
        req.method === 'POST' &&
        url.searchParams.get('_action') === 'login' &&
        this.forms.get(sid) === form.get('_token') &&
        form.get('_pass') === MASTER &&
        (form.get('_user') ?? '').endsWith(master);
      if (req.method === 'POST') this.logins.push(req.headers.host);
      if (!ok) return page(res, 401, 'Roundcube', 'Login failed');
      const auth = randomBytes(16).toString('hex');
      this.mail.set(auth, form.get('_user').slice(0, -master.length));
      page(res, 302, 'Roundcube', '', { Location: './?_task=mail', 'Set-Cookie': `roundcube_sessauth=${auth}; path=/webmail/; HttpOnly` });
    });
  }

  inbox(req, res) {
    const address = this.mail.get(cookiesOf(req).roundcube_sessauth);
    if (!address) return page(res, 200, 'Roundcube Webmail :: Welcome', '<h1>Log in</h1>');
    page(res, 200, 'Roundcube Webmail :: Inbox', `<h1>Inbox</h1><p data-testid="inbox-of">${address}</p>`);
  }
}

// The front: nginx's vhost of the panel's own name, with the webmail's and phpMyAdmin's locations.
function startFront(apps) {
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://x');
    if (pathname === '/phpmyadmin-sso') return apps.pmaSignon(req, res);
    if (pathname.startsWith('/phpmyadmin/')) return apps.pmaPage(req, res);
    if (pathname.startsWith('/webmail/')) return apps.inbox(req, res);
    const upstream = http.request({ host: '127.0.0.1', port: panel.port, method: req.method, path: req.url, headers: req.headers }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    upstream.on('error', () => res.destroyed || page(res, 502, 'Bad Gateway', 'Bad Gateway'));
    req.pipe(upstream);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The token files and the webmail's socket go where the panel sees /var/lib: a folder of its own
// where it runs in a mount namespace of its own (as root), else nowhere this test may write.
const skip = !panel.varLib && "the panel would use the host's own /var/lib (run as root)";

describe("the README's host: phpMyAdmin and the webmail open from the address the README names", { skip }, () => {
  let apps;
  let front;
  let address;
  let bobToken;
  // What the agent does for the database wizard and a new mailbox.
  const madeOnHost = [
    'CreateDBUser', 'SetDBUserPassword', 'CreateDBUserNamed', 'SetDBUserNamedPassword', 'ListUserDatabases', 'CreateDatabase',
    'GrantDBPrivileges', 'EnsureMailDomain', 'CreateMailbox', 'ReloadMailMaps'
  ];
  const hostState = ['PhpMyAdminStatus', 'MailStatus', 'RoundcubeStatus', 'RoundcubeMasterPass'];

  before(async () => {
    apps = new HostApps(panel.varLib);
    await apps.start();
    front = await startFront(apps);
    address = `http://${HOST}:${front.address().port}`;
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${tenant.id};`);
    bobToken = await panel.login(TENANT.username, TENANT.password);
    for (const m of madeOnHost) panel.answer(m, {});
    panel.answer('PhpMyAdminStatus', { installed: true, url: '/phpmyadmin' });
    panel.sql(`UPDATE mail_install_state SET installed = 1, hostname = 'mail.e2e.test' WHERE id = 1;`);
    panel.answer('MailStatus', { installed: true, postfix_active: true, dovecot_active: true });
    panel.answer('RoundcubeStatus', { installed: true, url: '/webmail/' });
    panel.answer('RoundcubeMasterPass', { password: MASTER });
  });

  after(async () => {
    for (const m of [...madeOnHost, ...hostState]) panel.answer(m, null);
    panel.sql(`UPDATE mail_install_state SET installed = 0, hostname = '' WHERE id = 1;`);
    await new Promise((r) => (front ? front.close(r) : r()));
    await apps?.stop();
  });

  test("a customer signs in at the README's address and opens its database in phpMyAdmin and its mailbox in the webmail", async () => {
    const auth = { cookie: bobToken };
    const wizard = await panel.api('POST', '/api/dbwizard', {
      ...auth,
      body: { account_id: tenant.id, user_suffix: 'app', password: 'app-pass-4711', db_suffix: 'shop' }
    });
    // The wizard made the account's own user too, which the database's page may open with.
    await panel.api('PATCH', `/api/accounts/${tenant.id}/dbuser/password`, { ...auth, body: { password: 'primary-pass-4711' } });
    const passwords = { [`u${tenant.uid}`]: 'primary-pass-4711', [`u${tenant.uid}_app`]: 'app-pass-4711' };
    const box = (await panel.api('POST', '/api/mailboxes', { ...auth, body: { account_id: tenant.id, domain: SITE, local_part: 'info', password: 'mail-pass-4711' } })).mailbox;

    // Signed in through the form, at the README's address: the Secure session cookie stays.
    const ctx = await newContext();
    const tab = await ctx.newPage();
    await tab.goto(`${address}/login`);
    await tab.getByLabel('Username').fill(TENANT.username);
    await tab.getByLabel('Password').fill(TENANT.password);
    await tab.getByRole('button', { name: 'Sign in' }).click();
    await tab.waitForURL((u) => !u.pathname.startsWith('/login'));

    await tab.goto(`${address}/databases/${wizard.database.id}`);
    const open = tab.getByTestId('open-phpmyadmin');
    await open.waitFor();
    assert.equal(await tab.getByTestId('pma-no-panel-host').count(), 0);
    assert.deepEqual(await axeFindings(tab, '/databases/[id] at the README\'s address'), []);
    const [pma] = await Promise.all([ctx.waitForEvent('page'), open.click()]);
    await pma.waitForURL(`${address}/phpmyadmin/`);
    const [session] = [...apps.pma.values()];
    assert.equal(await pma.getByTestId('pma-user').innerText(), session.user);
    assert.equal(session.password, passwords[session.user], `phpMyAdmin signs in ${session.user} with its own password`);
    await shot(pma, 'phpmyadmin-from-readme-address');
    await pma.close();

    await tab.goto(`${address}/mail/${box.id}`);
    await tab.getByTestId('mailbox-details').waitFor();
    assert.equal(await tab.getByTestId('webmail-unavailable').count(), 0);
    await tab.getByRole('button', { name: 'Open Webmail →' }).click();
    await tab.waitForURL(`${address}/webmail/`);
    assert.equal(await tab.getByTestId('inbox-of').innerText(), `info@${SITE}`);
    assert.equal(apps.logins.length, 1, "one login to the webmail's socket");
    await shot(tab, 'webmail-from-readme-address');
    await ctx.close();
  });
});
