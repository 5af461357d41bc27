// Sharing on one test host: POST /files and POST /download checked with curl (headers, ranges, entity
// tags, integrity), a curl multipart upload, and the browser page driven in a real Chromium that runs
// inside the host's namespace, so it reaches the host's address and nothing else.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { createHosts, destroyAll, isRoot, SKIP_REASON } from './lib/netns.mjs';
import { ShellClient, TEST_SHELL } from './lib/shell.mjs';
import { run, curl } from './lib/tools.mjs';
import { checkList, writeFileUnder } from './lib/checks.mjs';

const CHROMIUM = '/usr/bin/chromium';
const opts = !isRoot() ? { skip: SKIP_REASON } : !fs.existsSync(CHROMIUM) ? { skip: `${CHROMIUM} is missing` } : {};
const RECEIVED_FOLDER = path.join('Downloads', 'ZELK Transfer');
const BIG_SPARSE = 1_234_567_890;
const UI_WAIT_MS = 15000;

let host;
let shell;
let home = '';
let sourceDir = '';
let code = '';
let browser;
let wrapperDir = '';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const base = () => `https://${host.ip}:8787`;

test('sharing routes and the browser page on a test host', opts, async (t) => {
  [host] = await createHosts(1, { prefix: 'zs' });
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-share-home-'));
  sourceDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-share-src-'));
  wrapperDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-share-chromium-'));
  shell = new ShellClient(
    host.exec(TEST_SHELL, [], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') },
    }),
  );
  t.after(async () => {
    if (browser) await browser.close();
    await shell.close();
    await destroyAll();
    for (const dir of [home, sourceDir, wrapperDir]) fs.rmSync(dir, { recursive: true, force: true });
  });
  assert.equal(await shell.call('switch_network', { ip: host.ip }), host.ip);
  await shell.waitForStderr(/^\[ZELK Security\] HTTPS server listening on /);
  code = await shell.call('generate_pairing_code');
  await runChecks(t);
});

const { check, runChecks } = checkList();

const sourceFile = (rel, data) => writeFileUnder(sourceDir, rel, data);

async function share(paths) {
  return shell.call('share_files', { paths });
}

async function listing(pairing = code) {
  const r = await curl(host, ['--data-urlencode', `pairing=${pairing}`, `${base()}/files`]);
  return { ...r, files: r.status === 200 ? JSON.parse(r.body) : null };
}

// The raw header block of a download, in the order the server wrote it.
async function downloadHeaders(id, extra = []) {
  const out = await run(host, 'curl', ['-sk', '-D', '-', '-o', '/dev/null', '--data-urlencode', `pairing=${code}`,
    '--data-urlencode', `id=${id}`, ...extra, `${base()}/download`]);
  return out.stdout.split(/\r\n/).filter((l) => l && !l.startsWith('HTTP/'))
    .map((l) => l.slice(0, l.indexOf(':')).toLowerCase());
}

async function download(id, extra = [], pairing = code) {
  return curl(host,
    ['--data-urlencode', `pairing=${pairing}`, '--data-urlencode', `id=${id}`, ...extra, `${base()}/download`]);
}

check('share_files counts regular files only and POST /files lists them in order', async () => {
  const a = sourceFile('a.txt', 'alpha');
  fs.mkdirSync(path.join(sourceDir, 'folder'));
  const fifo = path.join(sourceDir, 'pipe');
  await run(host, 'mkfifo', [fifo]);
  const b = sourceFile('b.bin', Buffer.alloc(500, 7));
  assert.equal(await share([a, path.join(sourceDir, 'folder'), path.join(sourceDir, 'missing'), fifo, b]), 2);
  const r = await listing();
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/json');
  assert.deepEqual(r.files.map((f) => [f.name, f.size]), [['a.txt', 5], ['b.bin', 500]]);
  assert.match(r.files[0].id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(r.body, JSON.stringify(r.files));
  const wrong = await listing('000000');
  assert.equal(wrong.status, 401);
  assert.equal(wrong.body, 'Incorrect pairing code');
  assert.equal(wrong.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(await share([]), 0);
  assert.equal((await listing()).body, '[]');
});

check('POST /download: headers in order, ranges, entity tag and If-Match, integrity digest', async () => {
  const data = Buffer.from('0123456789');
  const file = sourceFile('a b.txt', data);
  assert.equal(await share([file]), 1);
  const [{ id }] = (await listing()).files;
  const whole = await download(id);
  assert.equal(whole.status, 200);
  assert.equal(whole.body, '0123456789');
  assert.equal(whole.headers['content-type'], 'application/octet-stream');
  assert.equal(whole.headers['content-disposition'], "attachment; filename*=UTF-8''%61%20%62%2E%74%78%74");
  assert.equal(whole.headers['content-length'], '10');
  assert.equal(whole.headers['accept-ranges'], 'bytes');
  assert.equal(whole.headers['cache-control'], 'no-store');
  assert.equal(whole.headers['x-content-type-options'], 'nosniff');
  assert.equal(whole.headers['content-range'], undefined);
  const tag = whole.headers.etag;
  const mtime = fs.statSync(file, { bigint: true }).mtimeNs;
  assert.equal(tag, `"${id}-10-${mtime}"`);
  assert.deepEqual(await downloadHeaders(id, ['-H', 'x-zelk-integrity: sha256', '-H', 'Range: bytes=3-']), [
    'content-type', 'content-disposition', 'content-length', 'accept-ranges', 'etag', 'cache-control',
    'x-content-type-options', 'x-zelk-sha256', 'content-range']);

  const ranged = await download(id, ['-H', 'Range: bytes=+7-', '-H', `If-Match: ${tag}`]);
  assert.equal(ranged.status, 206);
  assert.equal(ranged.body, '789');
  assert.equal(ranged.headers['content-range'], 'bytes 7-9/10');
  assert.equal(ranged.headers['content-length'], '3');
  const beyond = await download(id, ['-H', 'Range: bytes=10-']);
  assert.equal(beyond.status, 416);
  assert.equal(beyond.body, '');
  assert.equal(beyond.headers['content-range'], 'bytes */10');
  for (const bad of ['bytes=5-9', 'bytes=-5', 'bytes=5', 'Bytes=5-']) {
    const r = await download(id, ['-H', `Range: ${bad}`]);
    assert.equal(r.status, 416, bad);
    assert.equal(r.body, 'Invalid download range', bad);
  }
  for (const bad of ['*', `W/${tag}`]) {
    const r = await download(id, ['-H', `If-Match: ${bad}`]);
    assert.equal(r.status, 412, bad);
    assert.equal(r.body, 'Source file changed');
  }

  const first = await download(id, ['-H', 'x-zelk-integrity: sha256']);
  assert.equal(first.headers['x-zelk-sha256'], sha256(data));
  await shell.waitForStderr(/^\[ZELK Integrity\] Download hash calculated$/);
  const hits = () => shell.stderr.filter((l) => l === '[ZELK Integrity] Hash cache hit').length;
  const before = hits();
  const second = await download(id, ['-H', 'x-zelk-integrity: sha256']);
  assert.equal(second.headers['x-zelk-sha256'], sha256(data));
  await shell.waitFor(() => hits() === before + 1, 5000, 'the cache hit line');
  for (const other of ['SHA256', 'sha-256']) {
    const r = await download(id, ['-H', `x-zelk-integrity: ${other}`]);
    assert.equal(r.headers['x-zelk-sha256'], undefined, other);
  }
  // A touched file is a new version.
  const later = new Date(Date.now() + 5000);
  fs.utimesSync(file, later, later);
  const stale = await download(id, ['-H', `If-Match: ${tag}`]);
  assert.equal(stale.status, 412);
});

check('POST /download refusals: credential, old ids, a FIFO in place of the file, a missing file', async () => {
  const file = sourceFile('swap', 'content');
  assert.equal(await share([file]), 1);
  const [{ id }] = (await listing()).files;
  assert.equal(await share([file]), 1);
  const gone = await download(id);
  assert.equal(gone.status, 404);
  assert.equal(gone.body, 'File is no longer shared');
  const [{ id: current }] = (await listing()).files;
  fs.rmSync(file);
  const missing = await download(current);
  assert.equal(missing.status, 404);
  assert.equal(missing.body, 'File not found');
  await run(host, 'mkfifo', [file]);
  const fifo = await download(current, [], code);
  assert.equal(fifo.status, 400);
  assert.equal(fifo.body, 'Not a regular file');
  fs.rmSync(file);
  // The small-form limit holds before any credential is read.
  const big = await curl(host, ['--data-binary', `pairing=${code}&id=${current}&pad=${'x'.repeat(9000)}`,
    '-H', 'Content-Type: application/x-www-form-urlencoded', `${base()}/download`]);
  assert.equal(big.status, 413);
  const noForm = await curl(host, ['-H', 'Content-Type: text/plain', '--data', 'pairing=1', `${base()}/files`]);
  assert.equal(noForm.status, 415);
});

check('POST /upload from curl: stored whole under its name, never over an existing file', async () => {
  const data = Buffer.alloc(300_000, 3);
  const src = sourceFile('from-curl.bin', data);
  const r = await curl(host, ['-F', `pairing=${code}`, '-F', `file=@${src}`, `${base()}/upload`]);
  assert.equal(r.status, 200);
  assert.equal(r.body, 'File received: from-curl.bin');
  const stored = path.join(home, RECEIVED_FOLDER, 'from-curl.bin');
  assert.equal(sha256(fs.readFileSync(stored)), sha256(data));
  const again = await curl(host, ['-F', `pairing=${code}`, '-F', `file=@${src}`, `${base()}/upload`]);
  assert.equal(again.status, 500);
  assert.equal(again.body, 'File exists (os error 17)');
  const odd = await curl(host, ['-F', `pairing=${code}`, '-F', `file=@${src};filename=a:b`, `${base()}/upload`]);
  assert.equal(odd.status, 400);
  assert.equal(odd.body, 'Invalid filename');
  assert.deepEqual(fs.readdirSync(path.join(home, RECEIVED_FOLDER, '.partial')), []);
});

// Chromium runs through `ip netns exec` so its every connection starts inside the test host.
async function launchInHost() {
  const wrapper = path.join(wrapperDir, 'chromium-in-host');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${host.name}' ${CHROMIUM} "$@"\n`, { mode: 0o755 });
  return chromium.launch({
    executablePath: wrapper,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

async function openPage() {
  browser ??= await launchInHost();
  const context = await browser.newContext({ ignoreHTTPSErrors: true, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  const response = await page.goto(`${base()}/`, { timeout: UI_WAIT_MS });
  return { page, context, response, errors };
}

check('browser: the page loads under its content policy and sends a file with the right code', async () => {
  const { page, context, response, errors } = await openPage();
  try {
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    assert.match(response.headers()['content-security-policy'], /script-src 'sha256-[^']+' 'sha256-[^']+';/);
    assert.equal(await page.title(), 'ZELK Transfer');
    const data = Buffer.alloc(2_000_000, 9);
    await page.fill('#transferForm input[name=pairing]', code);
    await page.setInputFiles('#transferForm input[type=file]',
      { name: 'from-browser.bin', mimeType: 'application/octet-stream', buffer: data });
    await page.click('#sendButton');
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('File received'), null,
      { timeout: UI_WAIT_MS });
    assert.equal(await page.textContent('#status'), 'File received: from-browser.bin');
    assert.equal(await page.textContent('#percent'), '100%');
    assert.equal(await page.textContent('#eta'), '0 s');
    assert.equal(await page.isEnabled('#sendButton'), true);
    assert.equal(sha256(fs.readFileSync(path.join(home, RECEIVED_FOLDER, 'from-browser.bin'))), sha256(data));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

check('browser: a wrong code is refused and nothing is stored', async () => {
  const { page, context } = await openPage();
  try {
    await page.fill('#transferForm input[name=pairing]', code === '999999' ? '999998' : '999999');
    await page.setInputFiles('#transferForm input[type=file]',
      { name: 'refused.txt', mimeType: 'text/plain', buffer: Buffer.from('no') });
    await page.click('#sendButton');
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Transfer failed'),
      null, { timeout: UI_WAIT_MS });
    assert.equal(await page.textContent('#status'), 'Transfer failed: Incorrect pairing code');
    assert.equal(fs.existsSync(path.join(home, RECEIVED_FOLDER, 'refused.txt')), false);
  } finally {
    await context.close();
  }
});

check('browser: the shared list, its sizes, a literal markup name, and a download', async () => {
  const small = sourceFile('small.dat', Buffer.alloc(500, 1));
  const big = path.join(sourceDir, 'big.iso');
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, BIG_SPARSE);
  const markupName = '<img src=x onerror=window.__pwned=1>';
  const markup = sourceFile(markupName, 'just a name');
  assert.equal(await share([small, big, markup]), 3);

  const { page, context, errors } = await openPage();
  try {
    await page.fill('#receive-code', code);
    await page.click('#refresh-files');
    await page.waitForFunction(() => document.getElementById('receive-status').textContent === '3 shared file(s)',
      null, { timeout: UI_WAIT_MS });
    const rows = await page.$$eval('#shared-list > div',
      (divs) => divs.map((d) => [d.querySelector('h3').textContent, d.querySelector('p').textContent]));
    assert.deepEqual(rows, [['small.dat', '0.00 MB'], ['big.iso', '1234.57 MB'], [markupName, '0.00 MB']]);
    assert.equal(await page.$$eval('#shared-list img', (imgs) => imgs.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    const [dl] = await Promise.all([
      page.waitForEvent('download', { timeout: UI_WAIT_MS }),
      page.click('#shared-list > div:nth-child(1) button'),
    ]);
    assert.equal(dl.suggestedFilename(), 'small.dat');
    assert.deepEqual(fs.readFileSync(await dl.path()), Buffer.alloc(500, 1));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

check('browser: a refresh with a wrong code shows the route text', async () => {
  const { page, context } = await openPage();
  try {
    await page.fill('#receive-code', '12');
    await page.click('#refresh-files');
    await page.waitForFunction(() => document.getElementById('receive-status').textContent !== 'Ready', null,
      { timeout: UI_WAIT_MS });
    assert.equal(await page.textContent('#receive-status'), 'Incorrect pairing code');
    assert.equal(await page.$$eval('#shared-list > *', (e) => e.length), 0);
  } finally {
    await context.close();
  }
});
