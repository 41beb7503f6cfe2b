// Figures of the access routes (not part of CTest), each beside a reference taken in the
// same run:
//  - keystroke round trip of the terminal in chromium: WebSocket -> panel -> a stand-in
//    for the agent's stream socket that echoes -> back; median and p99;
//  - upload throughput of one large file through the panel (to a stand-in agent that
//    takes the chunks and drops them) against curl to nginx on this machine (which reads
//    and drops the body).
// Run from web/: node e2e/access-perf.mjs (PERF_KEYSTROKES, PERF_UPLOAD_MIB).
import { spawn } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, Panel } from './harness.mjs';

const KEYSTROKES = Number(process.env.PERF_KEYSTROKES || 1000);
const UPLOAD_MIB = Number(process.env.PERF_UPLOAD_MIB || 1024);

function frameServer(socketPath, onFrame, headerSize, lengthAt) {
  const server = net.createServer((conn) => {
    // Pieces are joined only once a whole frame is there: a large frame arrives in many.
    let pieces = [];
    let have = 0;
    let need = headerSize;
    let buf = Buffer.alloc(0);
    conn.on('error', () => {});
    conn.on('data', (chunk) => {
      pieces.push(chunk);
      have += chunk.length;
      if (have < need) return;
      buf = Buffer.concat(pieces, have);
      pieces = [];
      have = 0;
      while (buf.length >= headerSize) {
        const len = buf.readUInt32BE(lengthAt);
        if (buf.length < headerSize + len) {
          need = headerSize + len;
          break;
        }
        need = headerSize;
        const head = buf.subarray(0, headerSize);
        const payload = buf.subarray(headerSize, headerSize + len);
        buf = buf.subarray(headerSize + len);
        onFrame(conn, head, payload);
      }
      if (buf.length > 0) {
        pieces = [buf];
        have = buf.length;
      }
    });
  });
  return new Promise((resolve) => server.listen(socketPath, () => resolve(server)));
}

// The agent's RPC socket: 4-byte length + JSON; the upload methods succeed.
function uploadAgent(socketPath) {
  return frameServer(
    socketPath,
    (conn, _head, payload) => {
      // Only the envelope's head is read: decoding each chunk would make this stand-in the
      // slowest part of the measurement.
      const m = /^\{"id":(\d+),"method":"(\w+)"/.exec(payload.subarray(0, 80).toString('latin1'));
      const req = { id: Number(m[1]), method: m[2] };
      const result =
        req.method === 'FSUploadStart' ? { upload_id: 'perf' } : req.method === 'FSUploadChunk' ? { size: 0 } : req.method === 'FSUploadFinish' ? { size: 0 } : null;
      const answer = Buffer.from(JSON.stringify(result ? { id: req.id, result } : { id: req.id, error: { code: 'unknown_method', message: req.method } }));
      const h = Buffer.alloc(4);
      h.writeUInt32BE(answer.length);
      conn.write(Buffer.concat([h, answer]));
    },
    4,
    0
  );
}

// The stream socket: echoes data frames.
function echoStream(socketPath) {
  return frameServer(
    socketPath,
    (conn, head, payload) => {
      if (head[0] === 1) conn.write(Buffer.concat([head, payload]));
    },
    5,
    1
  );
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p99: at(0.99) };
}

// curlUpload runs curl beside this process's stand-ins, which must go on answering.
async function curlUpload(url, file, extra = []) {
  const args = ['-sS', '-o', '/dev/null', '-w', '%{http_code} %{size_upload} %{time_total}', '-X', 'POST', '-T', file, ...extra, url];
  const proc = spawn('curl', args, { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  await new Promise((r) => proc.on('exit', r));
  const [code, size, secs] = out.trim().split(' ');
  return { code: Number(code), mibPerSec: Number(size) / (1 << 20) / Number(secs), secs: Number(secs) };
}

async function startNginx(dir) {
  const port = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
  writeFileSync(
    path.join(dir, 'nginx.conf'),
    `daemon off; master_process off; worker_processes 1; pid ${dir}/nginx.pid; error_log ${dir}/nginx-error.log;
events {}
http { access_log off; client_body_temp_path ${dir}/body;
  server { listen 127.0.0.1:${port}; location / { client_max_body_size 0; return 200; } } }
`
  );
  const proc = spawn('nginx', ['-c', path.join(dir, 'nginx.conf'), '-p', dir], { stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 500));
  return { proc, url: `http://127.0.0.1:${port}/upload` };
}

const panel = new Panel({ name: 'vestrion-access-perf' });
const work = mkdtempSync(path.join(os.tmpdir(), 'vestrion-access-perf-'));
let browser;
let nginx;
try {
  panel.createAdmin('admin', 'admin-password-1');
  panel.agent = await uploadAgent(path.join(panel.dir, 'agent.sock'));
  await panel.start();
  const stream = await echoStream(path.join(panel.dir, 'agent-stream.sock'));
  const admin = await panel.login('admin', 'admin-password-1');
  const bob = (await panel.api('POST', '/api/accounts', { cookie: admin, body: { username: 'bob', password: 'bob-password-1', email: 'b@example.test', package_id: 1 } })).account;
  await new Promise((r) => setTimeout(r, 500));
  panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${bob.id};`);
  const token = await panel.login('bob', 'bob-password-1');

  // Keystroke round trips, one at a time, from inside the browser.
  browser = await launchBrowser();
  const ctx = await browser.newContext();
  await ctx.addCookies([panel.cookie(token)]);
  const page = await ctx.newPage();
  await page.goto(`${panel.baseURL}/login`);
  const rtts = await page.evaluate(
    async ({ id, n }) => {
      const ws = new WebSocket(`ws://${location.host}/api/accounts/${id}/terminal?cols=80&rows=24`);
      ws.binaryType = 'arraybuffer';
      await new Promise((ok, fail) => {
        ws.onopen = ok;
        ws.onerror = fail;
      });
      const out = [];
      const key = new Uint8Array([97]);
      for (let i = 0; i < n + 50; i++) {
        const t0 = performance.now();
        const back = new Promise((r) => (ws.onmessage = r));
        ws.send(key);
        await back;
        if (i >= 50) out.push(performance.now() - t0); // the first ones warm up
      }
      ws.send(JSON.stringify({ type: 'close' }));
      ws.close();
      return out;
    },
    { id: bob.id, n: KEYSTROKES }
  );
  const k = stats(rtts);
  console.log(`terminal keystroke round trip over ${rtts.length}: median ${k.median.toFixed(3)} ms, p99 ${k.p99.toFixed(3)} ms`);
  stream.close();

  // One large file, written once and sent to both.
  const file = path.join(work, 'upload.bin');
  const fd = openSync(file, 'w');
  const mib = Buffer.alloc(1 << 20, 0x5a);
  for (let i = 0; i < UPLOAD_MIB; i++) writeSync(fd, mib);
  closeSync(fd);
  nginx = await startNginx(work);
  const ref = await curlUpload(nginx.url, file);
  const viaPanel = await curlUpload(`${panel.baseURL}/api/accounts/${bob.id}/files/upload?path=big.bin`, file, ['-b', `vestrion_session=${token}`, '-H', 'Content-Type: application/octet-stream']);
  console.log(`upload of ${UPLOAD_MIB} MiB: panel ${viaPanel.mibPerSec.toFixed(1)} MiB/s (${viaPanel.secs.toFixed(2)} s, HTTP ${viaPanel.code}); nginx ${ref.mibPerSec.toFixed(1)} MiB/s (${ref.secs.toFixed(2)} s, HTTP ${ref.code})`);
} finally {
  await browser?.close();
  nginx?.proc.kill('SIGTERM');
  await panel.stop();
  rmSync(work, { recursive: true, force: true });
}
