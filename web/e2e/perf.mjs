// Performance figures of the UI in headless chromium against the real panel:
//  - the JS and CSS that a cold load of /login and of /accounts fetches, as sent
//    and gzipped;
//  - the time from navigation to a rendered /accounts table with 10,000 accounts
//    in the store (median of 5 cold loads, each in a fresh browser context);
//  - the bytes on the wire and the time to the rendered table for a first and a
//    repeat visit of /accounts in one browser profile (its HTTP cache kept),
//    counted with the DevTools protocol; with PERF_BASE_BIN set, the same for
//    another panel binary (an older build) in the same run, for comparison.
// Run with `node e2e/perf.mjs` (same environment as the browser tests; needs the
// sqlite3 tool). PERF_ACCOUNTS and PERF_RUNS change the sizes; PERF_VERBOSE prints
// every visit.
import { gzipSync } from 'node:zlib';
import { launchBrowser, Panel, requireBrowserRun } from './harness.mjs';

const ACCOUNTS = Number(process.env.PERF_ACCOUNTS || 10_000);
const RUNS = Number(process.env.PERF_RUNS || 5);
const ADMIN = { username: 'admin', password: 'admin-password-1' };

requireBrowserRun('perf');

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Loads one page in a fresh context and sums the scripts and stylesheets it fetched.
async function assetSizes(browser, panel, urlPath, token, ready) {
  const ctx = await browser.newContext();
  if (token) await ctx.addCookies([panel.cookie(token)]);
  const page = await ctx.newPage();
  const responses = [];
  page.on('response', (r) => {
    const type = r.request().resourceType();
    if (type === 'script' || type === 'stylesheet') responses.push(r);
  });
  await page.goto(`${panel.baseURL}${urlPath}`);
  await ready(page);
  await page.waitForLoadState('networkidle');
  const out = { js: { files: 0, raw: 0, gzip: 0 }, css: { files: 0, raw: 0, gzip: 0 } };
  for (const r of responses) {
    const body = await r.body();
    const kind = r.request().resourceType() === 'script' ? out.js : out.css;
    kind.files++;
    kind.raw += body.length;
    kind.gzip += gzipSync(body, { level: 9 }).length;
  }
  await ctx.close();
  return out;
}

function printSizes(label, s) {
  const total = s.js.gzip + s.css.gzip;
  console.log(
    `${label}: JS ${s.js.files} files ${kib(s.js.raw)} (gzip ${kib(s.js.gzip)}), CSS ${s.css.files} files ${kib(s.css.raw)} (gzip ${kib(s.css.gzip)}); gzipped JS+CSS ${kib(total)}`
  );
}

// Navigation start to the first page of rows in the accounts table, measured in
// the page on the navigation's own clock.
async function tableTime(browser, panel, token) {
  const ctx = await browser.newContext();
  await ctx.addCookies([panel.cookie(token)]);
  await ctx.addInitScript(() => {
    const seen = () => {
      if (window.__tableAt === undefined && document.querySelector('[data-testid="accounts-table"] tbody tr[data-testid]')) {
        window.__tableAt = performance.now();
      }
    };
    new MutationObserver(seen).observe(document, { childList: true, subtree: true });
  });
  const page = await ctx.newPage();
  await page.goto(`${panel.baseURL}/accounts`);
  await page.waitForFunction(() => window.__tableAt !== undefined, null, { timeout: 60_000 });
  const { ms, apiStart, apiFirstByte, apiEnd } = await page.evaluate(() => {
    const api = performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === '/api/accounts');
    return { ms: window.__tableAt, apiStart: api ? api.requestStart : NaN, apiFirstByte: api ? api.responseStart : NaN, apiEnd: api ? api.responseEnd : NaN };
  });
  const rows = await page.locator('[data-testid="accounts-table"] tbody tr[data-testid]').count();
  const summary = await page.getByText(/ of [\d,]+$/).first().innerText().catch(() => '');
  await ctx.close();
  return { ms, apiStart, apiFirstByte, apiEnd, rows, summary };
}

// One visit of /accounts in a page of ctx: bytes received (as sent on the wire),
// requests by outcome, and the time from navigation to the first rendered row.
async function visit(ctx, panel) {
  await ctx.addInitScript(() => {
    const seen = () => {
      if (window.__tableAt === undefined && document.querySelector('[data-testid="accounts-table"] tbody tr[data-testid]')) {
        window.__tableAt = performance.now();
      }
    };
    new MutationObserver(seen).observe(document, { childList: true, subtree: true });
  });
  const page = await ctx.newPage();
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  const sent = new Map();
  const out = { bytes: 0, apiBytes: 0, requests: 0, notModified: 0, fromCache: 0 };
  cdp.on('Network.responseReceived', (e) => {
    sent.set(e.requestId, e.response.url);
    out.requests++;
    if (e.response.status === 304) out.notModified++;
    if (e.response.fromDiskCache || e.response.fromPrefetchCache) out.fromCache++;
  });
  cdp.on('Network.loadingFinished', (e) => {
    out.bytes += e.encodedDataLength;
    if (new URL(sent.get(e.requestId) ?? 'http://x/').pathname.startsWith('/api/')) out.apiBytes += e.encodedDataLength;
  });
  await page.goto(`${panel.baseURL}/accounts`);
  await page.waitForFunction(() => window.__tableAt !== undefined, null, { timeout: 60_000 });
  await page.waitForLoadState('networkidle');
  out.ms = await page.evaluate(() => window.__tableAt);
  // The first API requests: when each was sent, relative to navigation start.
  out.api = await page.evaluate(() =>
    performance
      .getEntriesByType('resource')
      .filter((e) => new URL(e.name).pathname.startsWith('/api/'))
      .slice(0, 2)
      .map((e) => `${new URL(e.name).pathname} at ${e.requestStart.toFixed(0)}–${e.responseEnd.toFixed(0)} ms`)
  );
  await page.close();
  return out;
}

function printVisit(label, v) {
  console.log(
    `${label}: ${kib(v.bytes)} on the wire (${kib(v.bytes - v.apiBytes)} UI, ${kib(v.apiBytes)} API), ${v.requests} responses (${v.notModified} × 304, ${v.fromCache} from the disk cache), table at ${v.ms.toFixed(0)} ms; ${v.api.join('; ')}`
  );
}

// First and repeat visits, RUNS times each in a fresh profile; the medians.
async function visits(browser, panel, token, label) {
  const first = [];
  const repeat = [];
  for (let i = 0; i < RUNS; i++) {
    const ctx = await browser.newContext();
    await ctx.addCookies([panel.cookie(token)]);
    first.push(await visit(ctx, panel));
    repeat.push(await visit(ctx, panel));
    if (process.env.PERF_VERBOSE) {
      printVisit(`${label} first visit, run ${i + 1}`, first[i]);
      printVisit(`${label} repeat visit, run ${i + 1}`, repeat[i]);
    }
    await ctx.close();
  }
  const mid = (xs) => xs.slice().sort((a, b) => a.ms - b.ms)[Math.floor(xs.length / 2)];
  printVisit(`${label} first visit (median of ${RUNS})`, mid(first));
  printVisit(`${label} repeat visit (median of ${RUNS})`, mid(repeat));
}

// A panel with the same store contents for another binary.
async function startPanel(name, bin) {
  const p = new Panel({ name, bin });
  p.createAdmin(ADMIN.username, ADMIN.password);
  const stamp = new Date().toISOString();
  p.sql(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ACCOUNTS})
INSERT INTO accounts (username, uid, role, package_id, email, password_hash, state, created_at, updated_at)
SELECT 'perf' || i, 100000 + i, 'user', 1, 'perf' || i || '@example.test', 'x', 'active', '${stamp}', '${stamp}' FROM n;`);
  await p.start();
  return p;
}

const panel = new Panel({ name: 'vestrion-perf' });
let base;
let browser;
try {
  panel.createAdmin(ADMIN.username, ADMIN.password);
  const stamp = new Date().toISOString();
  panel.sql(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ACCOUNTS})
INSERT INTO accounts (username, uid, role, package_id, email, password_hash, state, created_at, updated_at)
SELECT 'perf' || i, 100000 + i, 'user', 1, 'perf' || i || '@example.test', 'x', 'active', '${stamp}', '${stamp}' FROM n;`);
  await panel.start();
  const token = await panel.login(ADMIN.username, ADMIN.password);
  const listed = await panel.api('GET', '/api/accounts', { cookie: token });
  console.log(`accounts in the store: ${listed.length}; GET /api/accounts answers ${kib(Buffer.byteLength(JSON.stringify(listed)))} of JSON`);

  browser = await launchBrowser();
  printSizes('/login', await assetSizes(browser, panel, '/login', '', (p) => p.getByRole('button', { name: 'Sign in' }).waitFor()));
  printSizes('/accounts', await assetSizes(browser, panel, '/accounts', token, (p) => p.locator('[data-testid="accounts-table"] tbody tr').first().waitFor({ timeout: 60_000 })));

  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await tableTime(browser, panel, token);
    times.push(r.ms);
    console.log(`run ${i + 1}: ${r.ms.toFixed(0)} ms to the table; GET /api/accounts sent at ${r.apiStart.toFixed(0)} ms, first byte ${r.apiFirstByte.toFixed(0)} ms, last byte ${r.apiEnd.toFixed(0)} ms (${r.rows} rows shown; ${r.summary})`);
  }
  console.log(`navigation to rendered /accounts table with ${ACCOUNTS} accounts: median ${median(times).toFixed(0)} ms of ${RUNS} (min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)})`);

  if (process.env.PERF_BASE_BIN) {
    base = await startPanel('vestrion-perf-base', process.env.PERF_BASE_BIN);
    const baseToken = await base.login(ADMIN.username, ADMIN.password);
    await visits(browser, base, baseToken, `base ${process.env.PERF_BASE_BIN}`);
  }
  await visits(browser, panel, token, 'this build');
} finally {
  await browser?.close();
  await base?.stop();
  await panel.stop();
}
