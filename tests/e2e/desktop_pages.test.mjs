// Two real desktop windows on two test hosts, each under its own Xvfb and driven through WebKitWebDriver,
// working only through their pages: A shows its code and address, B finds A, pairs with A's code, sends a
// file that A accepts in its approval dialog, downloads a file that A shares, and sends A a folder through
// the batch dialog. Native file dialogs are answered by the shell's test-only override.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createHosts, destroyAll } from './lib/netns.mjs';
import { Desktop, ESCAPE, RECEIVED, sha256 } from './lib/desktop.mjs';
import { windowSuiteOptions } from './lib/window.mjs';

const opts = windowSuiteOptions();

const DISCOVERY_WAIT_MS = 30000;

test('two desktop windows pair, send, share, download and batch through their pages', opts, async (t) => {
  const hosts = await createHosts(2, { prefix: 'zp' });
  const [a, b] = [new Desktop(hosts[0], 'a'), new Desktop(hosts[1], 'b')];
  const source = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-pages-src-'));
  fs.chmodSync(source, 0o755);
  t.after(async () => {
    for (const desktop of [a, b]) await desktop.win?.stop().catch(() => {});
    await destroyAll();
    // The web engine's last writes may still land while the folders go; retry rather than leave them.
    for (const dir of [a.dir, b.dir, source]) {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  });
  await Promise.all([a.start(), b.start()]);

  let code = '';
  await t.test("A's page shows its pairing code and its address with the certificate fingerprint", async () => {
    await a.waitFor('document.getElementById("network-status").textContent === "TLS server configured"',
      'the configured badge');
    code = await a.text('pairing-code');
    assert.match(code, /^[0-9]{6}$/);
    const fingerprint = (await a.win.invoke('get_certificate_fingerprint')).ok;
    assert.equal(await a.text('connection-url'), `https://${a.host.ip}:8787#fingerprint=${fingerprint}`);
    assert.deepEqual(await a.win.invoke('generate_pairing_code'), { ok: code });
    await a.screenshot('e2e-a-start');
  });

  await t.test("B's page lists A, pairs with A's code and shows CONNECTED", async () => {
    await b.waitFor('document.querySelector("#nearby-devices .device-connect")', 'A among the nearby devices',
      DISCOVERY_WAIT_MS);
    await b.click('#nearby-devices .device-connect');
    await b.waitFor('document.getElementById("peer-dialog").open', 'the pairing dialog');
    await b.type('#peer-pin', code);
    await b.click('#peer-connect');
    await b.waitFor(
      '!document.getElementById("peer-dialog").open && document.querySelector("#nearby-devices .connected-label")',
      'CONNECTED on the card');
    assert.equal(await b.win.exec('return document.querySelector("#nearby-devices .connected-label").textContent'),
      'CONNECTED');
    await b.screenshot('e2e-b-paired');
  });

  await t.test('B sends a file; A accepts it in the incoming dialog; it lands verified', async () => {
    const body = randomBytes(3 * 1024 * 1024 + 17);
    const file = path.join(source, 'field notes.bin');
    fs.writeFileSync(file, body);
    b.answerDialogs(file);
    await b.click('#nearby-devices .device-actions button:nth-of-type(2)');
    await a.waitFor('document.getElementById("incoming-dialog").open', 'the incoming dialog');
    assert.equal(await a.text('incoming-name'), 'field notes.bin');
    assert.equal(await a.text('incoming-size'), '3.15 MB');
    assert.match(await a.text('incoming-expiry'), /^Expires in \d+s$/);
    await a.screenshot('e2e-a-incoming');
    await a.click('#incoming-accept');
    await a.waitFor('!document.getElementById("incoming-dialog").open', 'the incoming dialog closing');
    await b.waitFor(
      'document.getElementById("send-message").textContent === "Transfer complete · 3.15 MB · SHA-256 verified"',
      'the completion text');
    assert.equal(await b.text('transfer-stage'), 'TRANSFER COMPLETE');
    assert.equal(await b.text('transfer-percent'), '100.0%');
    assert.equal(await b.win.exec('return document.getElementById("send-status").dataset.state'), 'complete');
    assert.deepEqual(b.dialogRequests().at(-1),
      { dialog: 'open', args: { multiple: false, directory: false, title: 'Select file to send' } });
    assert.equal(a.receivedFiles().get('field notes.bin'), sha256(body));
    await b.screenshot('e2e-b-sent');
  });

  await t.test('Escape on A\'s incoming dialog declines; B shows the failure and nothing lands', async () => {
    const file = path.join(source, 'unwanted.bin');
    fs.writeFileSync(file, randomBytes(4096));
    b.answerDialogs(file);
    await b.click('#nearby-devices .device-actions button:nth-of-type(2)');
    await a.waitFor('document.getElementById("incoming-dialog").open', 'the incoming dialog');
    await a.press(ESCAPE);
    await a.waitFor('!document.getElementById("incoming-dialog").open', 'the dialog closing after the decline');
    await b.waitFor('document.getElementById("send-message").textContent.startsWith("Transfer failed: ")',
      'the failure text');
    assert.equal(await b.text('transfer-stage'), 'TRANSFER FAILED');
    assert.equal(await b.win.exec('return document.getElementById("send-status").dataset.state'), 'failed');
    assert.equal(a.receivedFiles().has('unwanted.bin'), false);
  });

  await t.test('A shares a file dropped onto its window', async () => {
    const file = path.join(source, 'dropped.txt');
    fs.writeFileSync(file, 'dropped onto the window\n');
    await a.dropFiles([file]);
    await a.waitFor('document.getElementById("file-status").textContent === "1 file(s) registered for sharing"',
      'the drop shared');
    assert.equal(await a.win.exec('return document.querySelector("#selected-files li").textContent'), 'dropped.txt');
  });

  await t.test('A shares a file; B downloads it from the receive dialog, verified', async () => {
    const body = randomBytes(1024 * 1024 + 5);
    const file = path.join(source, 'shared report.pdf');
    fs.writeFileSync(file, body);
    a.answerDialogs([file]);
    await a.click('#select-files');
    await a.waitFor('document.getElementById("file-status").textContent === "1 file(s) registered for sharing"',
      'the sharing count');
    assert.equal(await a.win.exec('return document.querySelector("#selected-files li").textContent'),
      'shared report.pdf');

    await b.click('#nearby-devices .device-actions button:nth-of-type(1)');
    await b.waitFor('document.getElementById("receive-message").textContent === "1 shared file(s)"', 'the shared list');
    assert.equal(await b.win.exec('return document.querySelector("#remote-files strong").textContent'),
      'shared report.pdf');
    await b.click('#remote-files .remote-file-row button');
    await b.waitFor(
      'document.getElementById("receive-message").textContent.startsWith("SHA-256 verified. Saved to ")',
      'the download');
    const saved = (await b.text('receive-message')).slice('SHA-256 verified. Saved to '.length);
    assert.equal(saved, path.join(b.home, RECEIVED, 'shared report.pdf'));
    assert.equal(await b.text('download-stage'), 'DOWNLOAD COMPLETE');
    assert.equal(await b.win.exec('return document.querySelector("#remote-files button").textContent'), 'Verified');
    assert.equal(b.receivedFiles().get('shared report.pdf'), sha256(body));
    await b.screenshot('e2e-b-downloaded');
    await b.click('#receive-close');
    await b.waitFor('!document.getElementById("receive-dialog").open', 'the receive dialog closing');
  });

  await t.test('B sends a folder through the batch dialog; A accepts; every file lands verified', async () => {
    const album = path.join(source, 'album');
    fs.mkdirSync(path.join(album, 'raw'), { recursive: true });
    fs.mkdirSync(path.join(album, 'empty'));
    const files = {
      'one.jpg': randomBytes(200000), 'raw/two.cr2': randomBytes(700001), 'raw/zero.txt': Buffer.alloc(0),
    };
    for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(album, name), data);
    b.answerDialogs([album]);
    // Escape closes the idle dialog in the real engine too.
    await b.click('#nearby-devices .device-actions button:nth-of-type(3)');
    await b.waitFor('document.getElementById("batch-dialog").open', 'the batch dialog');
    await b.press(ESCAPE);
    await b.waitFor('!document.getElementById("batch-dialog").open', 'the batch dialog closing on Escape');
    await b.click('#nearby-devices .device-actions button:nth-of-type(3)');
    await b.waitFor('document.getElementById("batch-dialog").open', 'the batch dialog');
    await b.click('#batch-add-folders');
    await b.waitFor('!document.getElementById("batch-send").disabled', 'the scan summary');
    assert.match(await b.text('batch-summary'), /^3 files · \d+ directories · 900\.00 KB$/);
    // A file dropped onto the open dialog joins the batch and is not published by the sharing handler.
    const extra = path.join(source, 'extra.txt');
    files['extra.txt'] = randomBytes(100);
    fs.writeFileSync(extra, files['extra.txt']);
    await b.dropFiles([extra]);
    await b.waitFor('document.getElementById("batch-summary").textContent.startsWith("4 files")',
      'the dropped file in the batch');
    await b.waitFor('!document.getElementById("batch-send").disabled', 'the rescan');
    assert.match(await b.text('batch-summary'), /^4 files · \d+ directories · 900\.10 KB$/);
    assert.deepEqual(await b.win.exec(
      'return [...document.querySelectorAll("#batch-selection .batch-item span")].map((n) => n.textContent)'),
      ['album', 'extra.txt']);
    assert.equal(await b.text('file-status'), 'No files selected');
    await b.screenshot('e2e-b-batch-dialog');
    await b.click('#batch-send');
    await a.waitFor('document.getElementById("incoming-dialog").open', 'the incoming batch dialog');
    await a.click('#incoming-accept');
    await b.waitFor('document.getElementById("send-message").textContent.endsWith("· All files verified")',
      'the batch completion');
    assert.equal(await b.text('transfer-stage'), 'BATCH COMPLETE');
    assert.match(await b.text('send-message'), /^4 files · \d+ directories · 900\.10 KB · All files verified$/);
    const received = a.receivedFiles();
    for (const [name, data] of Object.entries(files)) {
      const relative = name === 'extra.txt' ? name : path.join('album', name);
      const key = [...received.keys()].find((k) => k !== relative && k.endsWith(path.sep + relative));
      assert.ok(key, `${relative} arrived in a batch folder`);
      assert.equal(received.get(key), sha256(data), name);
    }
    await b.screenshot('e2e-b-batch-sent');
  });
});
