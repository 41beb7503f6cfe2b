// Runs the real panel binary with a throw-away state folder, and drives Debian's
// chromium through playwright-core. Shared by the browser suite and the
// performance run.
import { spawn, spawnSync } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = path.resolve(webDir, '..');

// The npm packages come from the folder the UI was built in (the CMake work copy
// under CTest), else from web/ itself after `npm ci` there.
const require = createRequire(path.join(process.env.VESTRION_WEB_WORK || webDir, 'package.json'));

// Debian's headless shell renders the same engine without the full browser's window
// machinery: it takes about a third less processor time a page, which the browser pieces
// spend most of theirs on. The full browser is the fallback.
const HEADLESS_SHELL = '/usr/bin/chromium-headless-shell';
export const CHROMIUM = process.env.CHROMIUM_PATH || (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : '/usr/bin/chromium');
export const VESTRION_BIN = process.env.VESTRION_BIN || path.join(repoDir, 'build', 'bin', 'vestrion');
export const VESTRIONCTL_BIN = process.env.VESTRIONCTL_BIN || path.join(repoDir, 'build', 'bin', 'vestrionctl');
export const ARTIFACTS = process.env.VESTRION_E2E_ARTIFACTS || path.join(process.cwd(), 'e2e-artifacts');

// Exit status that CTest reads as "skipped": only for a machine without chromium.
export const SKIP = 77;

// Why the browser cannot run here (the suite skips), else empty.
export function missingBrowser() {
  return existsSync(CHROMIUM) ? '' : `${CHROMIUM} is missing (install Debian's chromium)`;
}

// What else is missing to run (the suite fails: the build is incomplete), else empty.
export function missingPrerequisite() {
  for (const bin of [VESTRION_BIN, VESTRIONCTL_BIN]) {
    if (!existsSync(bin)) return `${bin} is missing (build the vestrion and vestrionctl targets)`;
  }
  try {
    require.resolve('playwright-core');
    require.resolve('esbuild');
    require.resolve('axe-core/axe.min.js');
  } catch {
    return `playwright-core, esbuild or axe-core is not installed under ${process.env.VESTRION_WEB_WORK || webDir} (npm ci)`;
  }
  return '';
}

// requireBrowserRun ends the process before any test when the browser is missing (a skip)
// or the panel binaries or packages are (a failure); what names the run in the message.
export function requireBrowserRun(what) {
  const noBrowser = missingBrowser();
  if (noBrowser) {
    console.log(`${what} skipped: ${noBrowser}`);
    process.exit(SKIP);
  }
  const missing = missingPrerequisite();
  if (missing) {
    console.error(`${what} cannot run: ${missing}`);
    process.exit(1);
  }
}

// The network here is closed and nothing may be fetched: no updates, sync or QUIC
// probes that would make the browser hang. Playwright gives every launch a fresh
// profile folder of its own.
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];

// A host name that the browser resolves to the loopback address: the panel seen as a
// remote host over plain HTTP, where browsers do not keep Secure cookies.
export const REMOTE_NAME = 'vestrion.test';

export async function launchBrowser() {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, `--host-resolver-rules=MAP ${REMOTE_NAME} 127.0.0.1`],
    timeout: 30_000
  });
}

// The accessibility checker's script, to be injected into a page.
export function axeSource() {
  return readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
}

// Bundles the UI's own modules that the browser tests call directly in a page:
// the job poller and the navigation table. Exposed as window.__vt.
export async function inPageBundle() {
  const esbuild = require('esbuild');
  const out = await esbuild.build({
    stdin: {
      contents: [
        "export { pollJob, PollTimeoutError } from './src/lib/poller';",
        "export { navigation, visibleNavigation } from './src/lib/nav';",
        "export { builtPages, isBuilt } from './src/lib/features';"
      ].join('\n'),
      resolveDir: webDir,
      loader: 'ts'
    },
    bundle: true,
    format: 'iife',
    globalName: '__vt',
    target: 'es2022',
    write: false,
    logLevel: 'silent'
  });
  return out.outputFiles[0].text;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// TOTP code (HMAC-SHA-1, 6 digits, 30-second steps) for a base32 secret.
export function totpCode(secret, at = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/=+$/, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 1000 / 30)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 0xf;
  const n = (mac.readUInt32BE(off) & 0x7fffffff) % 1_000_000;
  return String(n).padStart(6, '0');
}

// A stand-in for the agent that answers every request with an error, as an agent
// whose every step fails: host work queued by the panel fails for good instead of
// waiting for an agent to come up. A test scripts a method's answer in answers (the
// method's name to a function of its params giving {result} or {error}).
function startRefusingAgent(socketPath, answers) {
  const server = net.createServer((conn) => {
    let buf = Buffer.alloc(0);
    conn.on('error', () => {});
    conn.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
        const n = buf.readUInt32BE(0);
        const req = JSON.parse(buf.subarray(4, 4 + n).toString('utf8'));
        buf = buf.subarray(4 + n);
        const scripted = answers.get(req.method)?.(req.params);
        const reply = scripted ?? { error: { code: 'handler_error', message: 'no host in this test' } };
        const answer = Buffer.from(JSON.stringify({ id: req.id, ...reply }));
        const head = Buffer.alloc(4);
        head.writeUInt32BE(answer.length);
        conn.write(Buffer.concat([head, answer]));
      }
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socketPath, () => resolve(server));
  });
}

// The harness's own API calls come from another loopback address than the
// browser's, so that its logins do not eat into the per-address login limit
// that the browser's login tests meet.
const HARNESS_ADDRESS = '127.0.0.2';

// The panel keeps files whose paths no setting changes (its backup key) under
// /var/lib/vestrion. As root, it runs in a private mount namespace over the panel
// directory's own var-lib, so that no test writes the host's files; without root it
// cannot write them anyway.
let isolated;
function isolatedVarLib() {
  if (isolated === undefined) {
    isolated =
      process.getuid?.() === 0 &&
      spawnSync('unshare', ['-m', '--propagation', 'private', 'true'], { stdio: 'ignore' }).status === 0;
  }
  return isolated;
}

function varLibWrapped(dir, bin, args) {
  const varLib = path.join(dir, 'varlib');
  mkdirSync(varLib, { recursive: true });
  // unshare and sh exec in turn, so the process stays the panel's own.
  return ['unshare', ['-m', '--propagation', 'private', 'sh', '-c', 'mount --bind "$0" /var/lib && exec "$@"', varLib, bin, ...args]];
}

export class Panel {
  constructor({ name = 'vestrion-e2e', bin = VESTRION_BIN } = {}) {
    this.bin = bin;
    this.dir = mkdtempSync(path.join(os.tmpdir(), `${name}-`));
    this.dbPath = path.join(this.dir, 'panel.db');
    this.logPath = path.join(this.dir, 'panel.log');
    this.proc = null;
    this.agent = null; // the refusing stand-in on the agent socket
    // Scripted answers of the stand-in: method name -> (params) => {result} | {error}.
    this.agentAnswers = new Map();
    this.port = 0;
    this.localAddress = HARNESS_ADDRESS;
    // The package transfer key; panels given the same one exchange packages.
    this.transferKey = randomBytes(32).toString('base64');
    // Settings of config.yaml beyond the harness's own (panel_hostname, ...); restart() changes them.
    this.settings = {};
  }

  get baseURL() {
    return `http://127.0.0.1:${this.port}`;
  }

  // The folder the panel sees as /var/lib, where a test puts what the host's web server and
  // agent would have made there; empty where the panel runs on the host's own /var/lib.
  get varLib() {
    return isolatedVarLib() ? path.join(this.dir, 'varlib') : '';
  }

  // Writes node.yaml and config.yaml. The refusing stand-in serves the agent socket:
  // host work queued by the panel (account creation) fails, the rows stay.
  writeConfig() {
    writeFileSync(path.join(this.dir, 'node.yaml'), 'node_type: main\n');
    writeFileSync(
      path.join(this.dir, 'config.yaml'),
      [
        `listen_addr: 127.0.0.1:${this.port}`,
        `panel_db_path: ${this.dbPath}`,
        `agent_socket_path: ${path.join(this.dir, 'agent.sock')}`,
        `agent_stream_socket_path: ${path.join(this.dir, 'agent-stream.sock')}`,
        `package_transfer_key: ${this.transferKey}`,
        // Certificate requests go to a CA on this machine that nothing serves: no test
        // reaches a real certificate authority.
        'acme_directory_url: https://127.0.0.1:9/directory',
        ...Object.entries(this.settings).map(([key, value]) => `${key}: ${value}`),
        // The session cookie keeps its Secure flag: chromium accepts it from
        // http://127.0.0.1, a trustworthy origin.
        ''
      ].join('\n')
    );
  }

  // The first administrator, made with the administrator's tool (it also creates
  // the database).
  createAdmin(username, password) {
    const r = spawnSync(VESTRIONCTL_BIN, ['admin', 'create', `--username=${username}`, `--db=${this.dbPath}`, `--password=${password}`], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe']
    });
    if (r.status !== 0) throw new Error(`vestrionctl admin create: ${r.stderr || r.stdout}`);
  }

  // answer scripts the stand-in agent's answer to method: a record for {result}, or a
  // function of the request's params giving {result} or {error}; null takes it back.
  answer(method, reply) {
    if (reply === null) this.agentAnswers.delete(method);
    else this.agentAnswers.set(method, typeof reply === 'function' ? reply : () => ({ result: reply }));
  }

  // Runs SQL on the store with the sqlite3 tool (for seeding large data sets).
  sql(statements) {
    const r = spawnSync('sqlite3', [this.dbPath], { input: `PRAGMA busy_timeout=5000;\n${statements}\n`, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
    return r.stdout;
  }

  async start() {
    this.agent ??= await startRefusingAgent(path.join(this.dir, 'agent.sock'), this.agentAnswers);
    for (let attempt = 0; ; attempt++) {
      this.port = await freePort();
      this.writeConfig();
      try {
        await this.spawnAndWait();
        return;
      } catch (err) {
        // Another process may have taken the port between probe and bind.
        if (attempt < 3 && /address already in use/.test(this.log())) continue;
        throw err;
      }
    }
  }

  // restart stops the panel and starts it again, on a new port, with settings changed (null takes
  // one out): its data, sessions and agent stand-in stay.
  async restart(settings = {}) {
    for (const [key, value] of Object.entries(settings)) {
      if (value === null) delete this.settings[key];
      else this.settings[key] = value;
    }
    await this.stop({ keep: true });
    await this.start();
  }

  async spawnAndWait() {
    const log = createWriteStream(this.logPath, { flags: 'a' });
    await new Promise((r) => log.on('open', r));
    const args = ['-node-config', path.join(this.dir, 'node.yaml'), '-panel-config', path.join(this.dir, 'config.yaml')];
    const [cmd, argv] = isolatedVarLib() ? varLibWrapped(this.dir, this.bin, args) : [this.bin, args];
    const proc = spawn(cmd, argv, {
      stdio: ['ignore', log, log]
    });
    this.proc = proc;
    let exited = false;
    proc.on('exit', () => {
      exited = true;
      log.end();
    });
    const deadline = Date.now() + 15_000;
    while (Date.now() < deadline) {
      if (exited) break;
      try {
        const res = await this.request('GET', '/healthz');
        if (res.status === 200) return;
      } catch {
        // not listening yet
      }
      await sleep(50);
    }
    await this.stop({ keep: true });
    throw new Error(`the panel did not start; log:\n${this.log()}`);
  }

  log() {
    return existsSync(this.logPath) ? readFileSync(this.logPath, 'utf8') : '';
  }

  // Stops the panel by its pid and removes the state folder.
  async stop({ keep = false } = {}) {
    const proc = this.proc;
    this.proc = null;
    if (proc && proc.exitCode === null && proc.signalCode === null) {
      const done = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 15_000);
      await done;
      clearTimeout(timer);
    }
    if (!keep) {
      await new Promise((r) => (this.agent ? this.agent.close(r) : r()));
      this.agent = null;
    }
    if (!keep && !process.env.VESTRION_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true });
  }

  // One API call; `cookie` is a session token. Answers {status, body, cookies}.
  request(method, urlPath, { body, cookie } = {}) {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const headers = {};
    if (payload !== undefined) headers['Content-Type'] = 'application/json';
    if (cookie) headers.Cookie = `vestrion_session=${cookie}`;
    const opts = { host: '127.0.0.1', port: this.port, method, path: urlPath, headers, localAddress: this.localAddress };
    return new Promise((resolve, reject) => {
      const req = http.request(opts, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => {
          let parsed;
          try {
            parsed = text ? JSON.parse(text) : undefined;
          } catch {
            parsed = undefined;
          }
          resolve({ status: res.statusCode, body: parsed, cookies: res.headers['set-cookie'] ?? [] });
        });
      });
      req.on('error', (err) => {
        // A host without 127.0.0.2 on its loopback: fall back to the default.
        if (err.code === 'EADDRNOTAVAIL' && this.localAddress) {
          this.localAddress = undefined;
          this.request(method, urlPath, { body, cookie }).then(resolve, reject);
        } else reject(err);
      });
      if (payload !== undefined) req.write(payload);
      req.end();
    });
  }

  // Calls the API and fails on any answer outside 2xx.
  async api(method, urlPath, opts = {}) {
    const res = await this.request(method, urlPath, opts);
    if (res.status < 200 || res.status > 299) {
      throw new Error(`${method} ${urlPath}: ${res.status} ${JSON.stringify(res.body)}`);
    }
    return res.body;
  }

  // Logs in through the API and answers the session token.
  async login(username, password, totp) {
    const res = await this.request('POST', '/api/auth/login', { body: { username, password, totp } });
    if (res.status !== 200) throw new Error(`login ${username}: ${res.status} ${JSON.stringify(res.body)}`);
    for (const c of res.cookies) {
      const m = /^vestrion_session=([^;]*)/.exec(c);
      if (m) return m[1];
    }
    throw new Error(`login ${username}: no session cookie`);
  }

  // The session cookie for a browser context.
  cookie(token) {
    return { name: 'vestrion_session', value: token, url: this.baseURL, httpOnly: true, sameSite: 'Strict' };
  }
}

export function artifactDir(sub = '') {
  const dir = path.join(ARTIFACTS, sub);
  mkdirSync(dir, { recursive: true });
  return dir;
}
