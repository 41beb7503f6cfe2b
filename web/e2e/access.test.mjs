// Browser tests of an account's own access pages: the file manager (its API answered
// by an in-test stand-in for the host's files), the browser terminal through the real
// panel to a stand-in for the agent's stream socket, and the SSH key page.
// One piece of the browser suite (see suite.mjs); `node e2e/access.test.mjs` runs it alone.
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import { ADMIN, TENANT, panel, tenant, newContext, shot, axeFindings, setUpSuite } from './suite.mjs';

let bob; // the account record
let bobToken;
let stream; // the stand-in for the agent's stream socket

setUpSuite('access', {
  setUp: async () => {
    stream = await startStream(path.join(panel.dir, 'agent-stream.sock'));
    bob = tenant;
    // No agent provisions the account here; the pages need an active one.
    panel.sql(`UPDATE accounts SET state = 'active' WHERE id = ${bob.id};`);
    bobToken = await panel.login(TENANT.username, TENANT.password);
  },
  tearDown: () => new Promise((r) => (stream ? stream.server.close(r) : r()))
});

// --- The agent's stream socket: frames of a type byte, a 4-byte length and the payload.

function frame(type, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(5);
  head[0] = type;
  head.writeUInt32BE(payload.length, 1);
  return Buffer.concat([head, payload]);
}

// A shell that echoes what it is sent, ends once "exit\r" was typed and records every frame.
function startStream(socketPath) {
  const frames = [];
  const server = net.createServer((conn) => {
    let buf = Buffer.alloc(0);
    let typed = '';
    conn.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 5) {
        const len = buf.readUInt32BE(1);
        if (buf.length < 5 + len) break;
        const f = { type: buf[0], payload: buf.subarray(5, 5 + len) };
        buf = buf.subarray(5 + len);
        frames.push(f);
        if (f.type !== 1) continue;
        // Keystrokes come one frame each.
        typed += f.payload.toString();
        if (typed.endsWith('exit\r')) {
          conn.end(frame(3, Buffer.alloc(4)));
          return;
        }
        conn.write(frame(1, f.payload));
      }
    });
    conn.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(socketPath, () => resolve({ server, frames })));
}

// A home folder kept in the test, served on the file manager's routes.
function fakeHome() {
  const files = new Map([
    ['www', { dir: true }],
    ['www/index.php', { content: Buffer.from('<?php echo "héllo";\n') }],
    ['notes.txt', { content: Buffer.from('first line\n') }],
    ['site.zip', { content: Buffer.from('PK') }],
    ['big.log', { content: Buffer.from('the first 2 MiB of a longer file\n'), truncated: true }]
  ]);
  const calls = [];
  const entry = (p, f) => ({
    name: p.slice(p.lastIndexOf('/') + 1),
    path: p,
    is_dir: !!f.dir,
    size: f.dir ? 0 : f.content.length,
    mode: f.dir ? 0o755 : 0o644,
    modified: 1765800000
  });
  const json = (route, status, body) =>
    route.fulfill({ status, contentType: 'application/json', body: body === undefined ? '' : JSON.stringify(body) });
  const clean = (p) => (p === '.' ? '' : p.replace(/^\/+/, ''));
  return {
    files,
    calls,
    async handle(route) {
      const req = route.request();
      const url = new URL(req.url());
      const op = url.pathname.replace(/^\/api\/accounts\/\d+\/files\/?/, '');
      const q = clean(url.searchParams.get('path') ?? '');
      const body = req.method() !== 'GET' && op !== 'upload' ? JSON.parse(req.postData() || '{}') : null;
      calls.push({ method: req.method(), op, q, body, raw: op === 'upload' ? req.postDataBuffer() : null, url: url.toString() });
      if (op === '' && req.method() === 'GET') {
        const entries = [...files].filter(([p]) => p.slice(0, Math.max(0, p.lastIndexOf('/'))) === q).map(([p, f]) => entry(p, f));
        return json(route, 200, { path: q || '.', entries });
      }
      if (op === 'content' && req.method() === 'GET') {
        const f = files.get(q);
        if (!f) return json(route, 404, { error: { code: 'not_found', message: 'no such file or directory' } });
        return json(route, 200, { content: f.content.toString('base64'), size: f.content.length, mode: 0o644, modified: 0, truncated: f.truncated });
      }
      if (op === 'content' && req.method() === 'PUT') {
        files.set(clean(body.path), { content: Buffer.from(body.content, 'base64') });
        return json(route, 200, { size: 0 });
      }
      if (op === 'mkdir') {
        files.set(clean(body.path), { dir: true });
        return route.fulfill({ status: 204 });
      }
      if (op === 'delete') {
        for (const p of body.paths) for (const k of [...files.keys()]) if (k === p || k.startsWith(`${p}/`)) files.delete(k);
        return json(route, 200, { removed: body.paths.length, failed: 0 });
      }
      if (op === 'upload') {
        if (files.has(q)) return json(route, 409, { error: { code: 'exists', message: 'handler_error: file exists' } });
        files.set(q, { content: req.postDataBuffer() ?? Buffer.alloc(0) });
        return json(route, 200, { size: files.get(q).content.length });
      }
      if (op === 'chmod') return route.fulfill({ status: 204 });
      // The archive's first names, as the agent reads them from site.zip.
      if (op === 'zip-entries') return json(route, 200, { names: ['index.php', 'readme.txt'], truncated: false });
      // As the host does: a rename, copy or extract replaces what stands at its target.
      const move = (from, to, keep) => {
        for (const k of [...files.keys()]) {
          if (k !== from && !k.startsWith(`${from}/`)) continue;
          files.set(to + k.slice(from.length), files.get(k));
          if (!keep) files.delete(k);
        }
      };
      if (op === 'rename') {
        move(clean(body.old_path), clean(body.new_path), false);
        return route.fulfill({ status: 204 });
      }
      if (op === 'copy') {
        const dest = clean(body.dest_dir);
        for (const src of body.sources) move(clean(src), (dest ? `${dest}/` : '') + src.slice(src.lastIndexOf('/') + 1), true);
        return json(route, 200, { copied: body.sources.length, failed: 0 });
      }
      if (op === 'extract') {
        const dest = clean(body.dest_dir);
        files.set(dest, { dir: true });
        files.set(`${dest}/from-zip.txt`, { content: Buffer.from('unpacked') });
        return json(route, 200, { entries: 1, bytes: 8 });
      }
      return json(route, 500, { error: { code: 'internal', message: `unexpected ${op}` } });
    }
  };
}

describe('file manager', () => {
  test('browse into a folder, edit and save a file as UTF-8, make a folder, delete with confirmation, upload without overwrite', async () => {
    const home = fakeHome();
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.route(/\/api\/accounts\/\d+\/files(\/.*)?(\?.*)?$/, (r) => home.handle(r));

    // One account: the chooser goes straight to its files.
    await page.goto(`${panel.baseURL}/files`);
    await page.waitForURL(`**/files/${bob.id}`);
    await page.getByTestId('file-www').waitFor();
    assert.deepEqual(await page.getByTestId('files-breadcrumb').innerText(), 'Home');
    await page.getByRole('button', { name: 'www', exact: true }).click();
    await page.waitForURL(`**/files/${bob.id}?path=www`);
    await page.getByTestId('file-index.php').waitFor();

    await page.getByRole('button', { name: 'index.php', exact: true }).click();
    const editor = page.getByTestId('files-editor-text');
    await editor.waitFor();
    assert.equal(await editor.inputValue(), '<?php echo "héllo";\n');
    await editor.fill('<?php echo "日本";\n');
    await editor.press('Control+s');
    await page.getByText('Saved.').waitFor();
    assert.equal(home.files.get('www/index.php').content.toString('utf8'), '<?php echo "日本";\n');
    await editor.fill('unsaved');
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await page.getByText('Discard unsaved changes?').waitFor();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('files-editor').waitFor({ state: 'detached' });
    await shot(page, 'files-www');

    await page.getByRole('button', { name: 'New folder' }).click();
    const dialog = page.getByTestId('files-dialog');
    await dialog.getByLabel('Name').fill('a/b');
    await dialog.getByRole('button', { name: 'New folder' }).click();
    assert.equal(await page.getByTestId('field-error-value').innerText(), 'A name cannot contain "/".');
    await dialog.getByLabel('Name').fill('assets');
    await dialog.getByRole('button', { name: 'New folder' }).click();
    await page.getByTestId('file-assets').waitFor();
    assert.ok(home.files.get('www/assets')?.dir);

    await page.getByRole('button', { name: 'Delete assets' }).click();
    await page.getByTestId('confirm-cancel').click();
    assert.ok(home.files.has('www/assets'), 'cancel keeps it');
    await page.getByRole('button', { name: 'Delete assets' }).click();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('file-assets').waitFor({ state: 'detached' });
    assert.deepEqual(home.calls.filter((c) => c.op === 'delete').map((c) => c.body), [{ paths: ['www/assets'] }]);

    await page.getByTestId('files-upload-input').setInputFiles([
      { name: 'new.txt', mimeType: 'text/plain', buffer: Buffer.from('uploaded') },
      { name: 'index.php', mimeType: 'text/plain', buffer: Buffer.from('clobber') }
    ]);
    await page.getByTestId('file-new.txt').waitFor();
    await page.getByText('index.php: Something with that name is already there.').waitFor();
    const uploads = home.calls.filter((c) => c.op === 'upload');
    assert.equal(uploads.length, 2);
    assert.ok(!uploads[0].url.includes('overwrite'), 'uploads never overwrite');
    assert.equal(home.files.get('www/new.txt').content.toString(), 'uploaded');
    assert.equal(home.files.get('www/index.php').content.toString('utf8'), '<?php echo "日本";\n', 'the existing file is kept');
    assert.deepEqual(await axeFindings(page), []);
    await ctx.close();
  });

  test('permissions take octal digits only; a download links to the file; a file read in part cannot be saved', async () => {
    const home = fakeHome();
    const ctx = await newContext(bobToken, { width: 390, height: 800 });
    const page = await ctx.newPage();
    await page.route(/\/api\/accounts\/\d+\/files(\/.*)?(\?.*)?$/, (r) => home.handle(r));
    await page.goto(`${panel.baseURL}/files/${bob.id}`);
    await page.getByTestId('file-notes.txt').waitFor();
    // On a phone each row keeps its actions behind one button.
    assert.equal(await page.getByRole('button', { name: /^Actions for / }).count(), home.files.size - 1);
    assert.equal(await page.getByRole('button', { name: 'Rename notes.txt' }).count(), 0);
    await page.getByRole('button', { name: 'Actions for notes.txt' }).click();
    const link = page.getByRole('link', { name: 'Download notes.txt' });
    assert.equal(await link.getAttribute('href'), `/api/accounts/${bob.id}/files/download?path=notes.txt`);
    assert.equal(await page.getByRole('button', { name: /^Permissions / }).count(), 1, 'more than one row menu is open');
    await page.keyboard.press('Escape');
    await link.waitFor({ state: 'detached' });
    assert.ok(await page.getByRole('button', { name: 'Actions for notes.txt' }).evaluate((e) => e === document.activeElement), 'focus did not go back to the menu button');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'the file list scrolls sideways');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Permissions notes.txt' }).click();
    const dialog = page.getByTestId('files-dialog');
    assert.equal(await dialog.getByLabel('Mode (octal)').inputValue(), '644');
    await dialog.getByLabel('Mode (octal)').fill('4755');
    await dialog.getByRole('button', { name: 'Change permissions' }).click();
    assert.equal(await page.getByTestId('field-error-value').innerText(), 'invalid mode');
    await dialog.getByLabel('Mode (octal)').fill('600');
    await dialog.getByRole('button', { name: 'Change permissions' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(home.calls.filter((c) => c.op === 'chmod').map((c) => c.body), [{ path: 'notes.txt', mode: 0o600 }]);
    await shot(page, 'files-390');

    // Saving what was read of a longer file would cut the file short.
    await page.getByRole('button', { name: 'big.log', exact: true }).click();
    await page.getByTestId('files-editor-truncated').waitFor();
    await page.getByTestId('files-editor-text').fill('edited');
    assert.equal(await page.getByTestId('files-editor-save').isDisabled(), true);
    await page.getByTestId('files-editor-text').press('Control+s');
    assert.equal(home.calls.filter((c) => c.op === 'content' && c.method === 'PUT').length, 0);
    await ctx.close();
  });
});

describe('file manager: what a change replaces', () => {
  test('a rename, a paste (move and copy) and an extract that would replace something ask first, naming it; Cancel does nothing', async () => {
    const home = fakeHome();
    home.files.set('note-04', { content: Buffer.from('four') });
    home.files.set('note-05', { content: Buffer.from('five') });
    home.files.set('tmp', { dir: true });
    home.files.set('tmp/notes.txt', { content: Buffer.from('newer notes') });
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.route(/\/api\/accounts\/\d+\/files(\/.*)?(\?.*)?$/, (r) => home.handle(r));
    const changes = () => home.calls.filter((c) => ['rename', 'copy', 'extract'].includes(c.op));
    await page.goto(`${panel.baseURL}/files/${bob.id}`);
    await page.getByTestId('file-note-04').waitFor();

    // Rename onto an existing name.
    await page.getByRole('button', { name: 'Rename note-04' }).click();
    const dialog = page.getByTestId('files-dialog');
    await dialog.getByLabel('Name').fill('note-05');
    await dialog.getByRole('button', { name: 'Rename' }).click();
    const ask = page.getByTestId('confirm-dialog');
    await ask.waitFor();
    assert.equal(await ask.getByRole('heading').innerText(), 'Replace note-05?');
    assert.match(await ask.innerText(), /"note-05" is already in this folder\. It will be replaced, and what it holds now is lost\./);
    assert.deepEqual(await axeFindings(page), []);
    await shot(page, 'files-replace-rename');
    // Escape answers the question on top only, as Cancel.
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    assert.ok(await dialog.isVisible(), 'Escape closed the rename dialog too');
    assert.deepEqual(changes(), [], 'Cancel renamed');
    assert.equal(home.files.get('note-05').content.toString(), 'five');
    // The rename dialog stays for another name; Escape there closes it alone.
    assert.equal(await dialog.getByLabel('Name').inputValue(), 'note-05');
    await dialog.getByRole('button', { name: 'Rename' }).click();
    await ask.waitFor();
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('file-note-04').waitFor({ state: 'detached' });
    assert.deepEqual(changes().map((c) => c.body), [{ old_path: 'note-04', new_path: 'note-05' }]);
    assert.equal(home.files.get('note-05').content.toString(), 'four');

    // A move by renames into a folder that holds the name.
    await page.getByRole('button', { name: 'tmp', exact: true }).click();
    await page.getByTestId('file-notes.txt').waitFor();
    await page.getByRole('checkbox', { name: 'Select notes.txt' }).check();
    await page.getByRole('button', { name: 'Cut', exact: true }).click();
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.getByTestId('file-big.log').waitFor();
    await page.getByTestId('files-paste').click();
    await ask.waitFor();
    assert.equal(await ask.getByRole('heading').innerText(), 'Move and replace?');
    assert.match(await ask.innerText(), /"notes\.txt" is already in this folder/);
    await page.getByTestId('confirm-cancel').click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(changes().length, 1, 'Cancel moved');
    assert.equal(home.files.get('notes.txt').content.toString(), 'first line\n');

    // The same as a copy: asked, refused, nothing copied.
    await page.getByRole('button', { name: 'tmp', exact: true }).click();
    await page.getByRole('checkbox', { name: 'Select notes.txt' }).check();
    await page.getByRole('button', { name: 'Copy', exact: true }).click();
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.getByTestId('file-big.log').waitFor();
    await page.getByTestId('files-paste').click();
    await ask.waitFor();
    assert.equal(await ask.getByRole('heading').innerText(), 'Copy and replace?');
    await page.getByTestId('confirm-cancel').click();
    assert.equal(changes().length, 1, 'Cancel copied');
    // Pasting a copy into the folder it came from would empty the file: it is left out.
    await page.getByRole('button', { name: 'tmp', exact: true }).click();
    await page.getByTestId('file-notes.txt').waitFor();
    await page.getByTestId('files-paste').click();
    await page.getByText('Left out: "notes.txt" is already in this folder.').waitFor();
    assert.equal(changes().length, 1, 'a file was copied onto itself');
    await page.getByRole('button', { name: 'Home', exact: true }).click();

    // An extract that would replace something asks, naming it; one into a folder that shares
    // no name with the archive, or into a new folder, does not.
    await page.getByRole('button', { name: 'Extract site.zip' }).click();
    await dialog.getByLabel('Extract into folder').fill('www');
    await dialog.getByRole('button', { name: 'Extract archive' }).click();
    await ask.waitFor();
    assert.equal(await ask.getByRole('heading').innerText(), 'Extract into www?');
    assert.match(await ask.innerText(), /"index\.php" is already in this folder\. It will be replaced, and what it holds now is lost\./);
    await page.getByTestId('confirm-cancel').click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(changes().length, 1, 'Cancel extracted');
    assert.ok(home.calls.some((c) => c.op === 'zip-entries' && c.q === 'site.zip'), 'the archive was not listed');
    await dialog.getByLabel('Extract into folder').fill('tmp');
    await dialog.getByRole('button', { name: 'Extract archive' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('confirm-dialog').count(), 0, 'a folder without a name of the archive was asked about');
    assert.deepEqual(changes().at(-1).body, { archive: 'site.zip', dest_dir: 'tmp' });
    await page.getByRole('button', { name: 'Extract site.zip' }).click();
    await dialog.getByLabel('Extract into folder').fill('site');
    await dialog.getByRole('button', { name: 'Extract archive' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('confirm-dialog').count(), 0, 'a new folder was asked about');
    assert.deepEqual(changes().at(-1).body, { archive: 'site.zip', dest_dir: 'site' });
    await page.getByTestId('file-site').waitFor();
    await ctx.close();
  });

  test('the editor: focus moves in and back, saving clears the unsaved mark, Escape closes and asks only about edits', async () => {
    const home = fakeHome();
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.route(/\/api\/accounts\/\d+\/files(\/.*)?(\?.*)?$/, (r) => home.handle(r));
    await page.goto(`${panel.baseURL}/files/${bob.id}`);
    const opener = page.getByRole('button', { name: 'notes.txt', exact: true });
    await opener.focus();
    await page.keyboard.press('Enter');
    const text = page.getByTestId('files-editor-text');
    await text.waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'files-editor-text');
    const mark = page.getByTestId('files-editor-unsaved');
    assert.equal(await mark.count(), 0);
    await page.keyboard.type('more ');
    await mark.waitFor();
    await page.keyboard.press('Control+s');
    await page.getByText('Saved.').waitFor();
    await mark.waitFor({ state: 'detached' });
    assert.equal(home.files.get('notes.txt').content.toString(), 'first line\nmore ');
    // Tab stays inside the editor.
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[data-testid="files-editor"]')), 'Tab left the editor');
    }
    assert.deepEqual(await axeFindings(page), []);

    // Nothing unsaved: Escape closes at once and focus is back on the file.
    await page.keyboard.press('Escape');
    await page.getByTestId('files-editor').waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('confirm-dialog').count(), 0);
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'notes.txt');

    // With edits, Escape asks; Cancel keeps them, Discard closes.
    await page.keyboard.press('Enter');
    await text.waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'files-editor-text');
    await page.keyboard.type('x');
    await page.keyboard.press('Escape');
    await page.getByText('Discard unsaved changes?').waitFor();
    await page.getByTestId('confirm-cancel').click();
    assert.equal(await text.inputValue(), 'first line\nmore x');
    await page.waitForFunction(() => !!document.activeElement?.closest('[data-testid="files-editor"]'));
    await page.keyboard.press('Escape');
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('files-editor').waitFor({ state: 'detached' });
    assert.equal(home.files.get('notes.txt').content.toString(), 'first line\nmore ');
    await ctx.close();
  });

  test('an upload shows how far it is in percent and says when it is done', async () => {
    const home = fakeHome();
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    let release;
    const held = new Promise((r) => (release = r));
    await page.route(/\/api\/accounts\/\d+\/files(\/.*)?(\?.*)?$/, async (r) => {
      if (r.request().url().includes('/files/upload')) await held;
      return home.handle(r);
    });
    await page.goto(`${panel.baseURL}/files/${bob.id}`);
    await page.getByTestId('file-notes.txt').waitFor();
    await page.getByTestId('files-upload-input').setInputFiles([{ name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(3 * 1024 * 1024, 7) }]);
    const percent = page.getByTestId('files-upload-percent');
    await percent.waitFor();
    assert.match(await percent.innerText(), /^\d{1,3}%$/);
    assert.match(await page.getByTestId('files-uploading').innerText(), /Uploading big\.bin… \d{1,3}%/);
    assert.equal(await page.getByRole('progressbar', { name: 'Upload of big.bin' }).count(), 1);
    assert.deepEqual(await axeFindings(page), []);
    release();
    await page.getByText('Uploaded big.bin.').waitFor();
    await page.getByTestId('files-uploading').waitFor({ state: 'detached' });
    await page.getByTestId('file-big.bin').waitFor();
    assert.equal(home.files.get('big.bin').content.length, 3 * 1024 * 1024);
    await ctx.close();
  });
});

describe('terminal', () => {
  test('opens at the fitted size, relays keystrokes both ways, tells a resize, and shows the end with Reconnect', async () => {
    stream.frames.length = 0;
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/accounts/${bob.id}/terminal`);
    const status = page.getByTestId('terminal-status');
    await page.waitForFunction(() => document.querySelector('[data-testid="terminal-status"]')?.textContent === 'connected');
    const open = stream.frames.find((f) => f.type === 4);
    assert.ok(open, 'the panel asked for a terminal');
    assert.equal(open.payload.readUInt32BE(0), bob.uid);
    const cols = open.payload.readUInt32BE(4);
    const rows = open.payload.readUInt32BE(8);
    assert.ok(cols > 20 && cols <= 500 && rows > 5 && rows <= 500, `fitted ${cols}x${rows}`);

    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.type('héllo');
    await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('héllo'));
    const sent = Buffer.concat(stream.frames.filter((f) => f.type === 1).map((f) => f.payload)).toString('utf8');
    assert.equal(sent, 'héllo');

    await page.setViewportSize({ width: 900, height: 600 });
    await page.waitForFunction(() => true);
    for (let i = 0; i < 100 && !stream.frames.some((f) => f.type === 2); i++) await new Promise((r) => setTimeout(r, 50));
    const resize = stream.frames.find((f) => f.type === 2);
    assert.ok(resize, 'a resize went to the shell');
    assert.ok(resize.payload.readUInt32BE(0) < cols, 'narrower than before');
    assert.deepEqual(await axeFindings(page), []);
    await shot(page, 'terminal');

    await page.keyboard.type('exit\r');
    await page.waitForFunction(() => document.querySelector('[data-testid="terminal-status"]')?.textContent === 'closed (1000: closed)');
    await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('[connection closed]'));
    await page.getByTestId('terminal-reconnect').waitFor();
    assert.equal(await status.innerText(), 'closed (1000: closed)');
    await ctx.close();
  });
});

describe('SSH keys', () => {
  test('a bad key is told beside its field; a good one is stored and listed, and a failed push to the host is told', async () => {
    const ctx = await newContext(bobToken);
    const page = await ctx.newPage();
    // The host's key file is written by the agent, which is absent here; the page reads the store.
    await page.route(`${panel.baseURL}/api/ssh/status`, (r) =>
      r.fulfill({ contentType: 'application/json', body: JSON.stringify({ installed: true, snippet_present: true, wrapper_present: true, sshd_active: true }) })
    );
    await page.goto(`${panel.baseURL}/accounts/${bob.id}/ssh-keys`);
    await page.getByTestId('ssh-keys').waitFor();
    assert.equal(await page.getByTestId('ssh-jail-state').innerText(), 'active');
    assert.equal(await page.getByTestId('ssh-jail-install').count(), 0, 'only administrators install the jail');

    await page.getByLabel('Label').fill('laptop');
    await page.getByLabel('Public key').fill('ssh-ed25519 AAAA\nssh-ed25519 AAAA');
    await page.getByRole('button', { name: 'Add key' }).click();
    const bad = page.getByTestId('field-error-public_key');
    await bad.waitFor();
    assert.equal(await bad.innerText(), 'That is not a key the server accepts: ssh key: must be a single line');

    await page.getByLabel('Public key').fill('ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJemEbLayJKNAiK88+aW2HkMjPl4aZz248IIJCJllP0v user@host');
    await page.getByRole('button', { name: 'Add key' }).click();
    // The key is stored; the push to the host fails without an agent and the page says so.
    await page.getByText('The key list is saved, but the server could not be updated yet.', { exact: false }).waitFor();
    const keys = await panel.api('GET', `/api/accounts/${bob.id}/ssh-keys`, { cookie: bobToken });
    assert.equal(keys.length, 1);
    assert.equal(keys[0].fingerprint, 'SHA256:wihetuV+hW2Qw15Rf6qGZlGrdf59PoR0vzrKQ5JPmdU');
    await page.reload();
    await page.getByTestId(`ssh-key-${keys[0].id}`).waitFor();
    await shot(page, 'ssh-keys');
    assert.deepEqual(await axeFindings(page), []);
    await ctx.close();
  });

  test('a jail that cannot take logins says why and who can change it', async () => {
    const adminToken = await panel.login(ADMIN.username, ADMIN.password);
    const cases = [
      [bobToken, { installed: true, sshd_active: false }, 'sshd down', /^The SSH server is not running on this host right now, so these keys cannot log in\. Your administrator has to start it/],
      [adminToken, { installed: true, sshd_active: false }, 'sshd down', /^The SSH server \(sshd\) is not running on this host, so nobody can log in with these keys\. Start the ssh service on the host/],
      [adminToken, { installed: false, sshd_active: false }, 'not installed', /^The SSH jail is not installed on this server, so these keys cannot log in yet\. Install it with "Install \/ update jail"\./],
      [bobToken, { installed: true, sshd_active: true }, 'active', null]
    ];
    for (const [token, status, state, advice] of cases) {
      const ctx = await newContext(token);
      const page = await ctx.newPage();
      await page.route(`${panel.baseURL}/api/ssh/status`, (r) =>
        r.fulfill({ contentType: 'application/json', body: JSON.stringify({ snippet_present: true, wrapper_present: true, ...status }) })
      );
      await page.goto(`${panel.baseURL}/accounts/${bob.id}/ssh-keys`);
      await page.getByTestId('ssh-keys').waitFor();
      await page.waitForFunction((want) => document.querySelector('[data-testid="ssh-jail-state"]')?.textContent === want, state);
      const shown = page.getByTestId('ssh-jail-advice');
      if (advice) assert.match(await shown.innerText(), advice);
      else assert.equal(await shown.count(), 0);
      assert.deepEqual(await axeFindings(page), []);
      await ctx.close();
    }
  });
});
