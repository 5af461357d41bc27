// Receiving a paired desktop's files and sharing this desktop's files, in Chromium: the receive dialog's
// list, downloads with a fresh transfer id each, the download dashboard and its gate, Escape while busy;
// Browse and window-wide drops for sharing, the skipped-paths note, and drops while a dialog is open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './lib/page_harness.mjs';

const { skip, openPage } = h.pageSuite();

const PEER = { id: h.PAIRED_DEVICE.id, fingerprint: 'cd'.repeat(32) };
const FILES = [
  { id: '3d7c1f0e-2b4a-4c6d-8e9f-0a1b2c3d4e5f', name: 'notes <b>draft</b>.txt', size: 1125 },
  { id: '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d', name: 'video.mp4', size: 2147483648 },
];
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function setup(extra = {}, dialogAnswers = [], devices = [h.PAIRED_DEVICE]) {
  return {
    init: ([d, peer, e, answers]) => {
      window.__mockSetup = {
        answers: { get_nearby_devices: { ok: d }, get_connected_peers: { ok: [peer] }, ...e },
        dialogAnswers: answers,
      };
    },
    arg: [devices, PEER, extra, dialogAnswers],
  };
}

const RECEIVE = '.device-actions button:nth-of-type(1)';

async function rows(page) {
  return page.$$eval('#remote-files .remote-file-row', (nodes) => nodes.map((row) =>
    [row.querySelector('.remote-file-info strong').textContent,
      row.querySelector('.remote-file-info small').textContent,
      row.querySelector('button').textContent, row.querySelector('button').disabled]));
}

test('the receive dialog lists the shared files literally; an empty list and a failure have their texts', skip, async () => {
  const { page, close } = await openPage(setup({ get_peer_files: { hold: true } }));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    await page.click(RECEIVE);
    await h.waitForPending(page, 'get_peer_files');
    assert.equal(await h.isOpen(page, '#receive-dialog'), true);
    assert.equal(await h.textOf(page, '#receive-peer-name'), 'studio-laptop');
    assert.equal(await h.textOf(page, '#receive-message'), 'Fetching shared files...');
    assert.equal(await h.isDisabled(page, '#receive-close'), true);
    assert.equal(await h.isDisabled(page, '#refresh-remote-files'), true);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    assert.equal(await h.isOpen(page, '#receive-dialog'), true, 'Escape is refused while fetching');
    await h.release(page, 'get_peer_files', FILES);
    await h.waitForText(page, '#receive-message', '2 shared file(s)');
    assert.deepEqual(await h.calls(page, 'get_peer_files'), [{ id: h.PAIRED_DEVICE.id }]);
    assert.deepEqual(await rows(page), [
      ['notes <b>draft</b>.txt', '1.13 KB', 'Download', false],
      ['video.mp4', '2.15 GB', 'Download', false],
    ]);
    assert.equal(await page.$$eval('#remote-files b', (n) => n.length), 0);

    await h.setAnswer(page, 'get_peer_files', { ok: [] });
    await page.click('#refresh-remote-files');
    await h.waitForText(page, '#receive-message', 'No files shared by this device.');
    assert.deepEqual(await rows(page), []);

    await h.setAnswer(page, 'get_peer_files', { error: 'Device is not connected' });
    await page.click('#refresh-remote-files');
    await h.waitForText(page, '#receive-message', 'Unable to fetch files: Device is not connected');
    assert.deepEqual(await rows(page), []);

    await page.keyboard.press('Escape');
    assert.equal(await h.isOpen(page, '#receive-dialog'), false);
  } finally {
    await close();
  }
});

test('downloads: one at a time, a new UUID v4 each, "Verified" stays, a failure offers "Retry" with a new id', skip, async () => {
  const { page, close } = await openPage(
    setup({ get_peer_files: { ok: FILES }, download_peer_file: { hold: true } }));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    await page.click(RECEIVE);
    await h.waitForText(page, '#receive-message', '2 shared file(s)');

    await page.click('#remote-files .remote-file-row:nth-child(1) button');
    await h.waitForPending(page, 'download_peer_file');
    assert.equal(await h.textOf(page, '#receive-message'), 'Downloading and verifying notes <b>draft</b>.txt...');
    assert.deepEqual(await rows(page), [
      ['notes <b>draft</b>.txt', '1.13 KB', 'Receiving...', true],
      ['video.mp4', '2.15 GB', 'Download', true],
    ]);
    assert.equal(await h.isDisabled(page, '#receive-close'), true);
    assert.equal(await h.isDisabled(page, '#refresh-remote-files'), true);
    assert.equal(await h.textOf(page, '#download-filename'), 'notes <b>draft</b>.txt');
    assert.equal(await page.$eval('#download-dashboard', (n) => n.hidden), false);
    assert.equal(await h.textOf(page, '#download-bytes'), '0 B / 1.13 KB');
    assert.equal(await h.textOf(page, '#download-stage'), 'PREPARING');
    await page.keyboard.press('Escape');
    assert.equal(await h.isOpen(page, '#receive-dialog'), true, 'Escape is refused while downloading');

    const stages = [['preparing', 'PREPARING DOWNLOAD'], ['downloading', 'RECEIVING FILE'],
      ['verifying', 'VERIFYING SHA-256'], ['saving', 'SAVING FILE'], ['completed', 'DOWNLOAD COMPLETE'],
      ['unpacking', 'PROCESSING']];
    for (const [stage, label] of stages) {
      await h.emit(page, 'zelk-download-progress',
        { stage, transferred: 562, total: 1125, percentage: 49.96, speed: 999, eta: 1.2, elapsed: 3 });
      assert.equal(await h.textOf(page, '#download-stage'), label);
    }
    assert.equal(await h.textOf(page, '#download-percent'), '50.0%');
    assert.equal(await h.textOf(page, '#download-speed'), '999 B/s');
    assert.equal(await h.textOf(page, '#download-eta'), '2s');
    await h.screenshot(page, 'download-in-progress');

    await h.release(page, 'download_peer_file',
      { name: FILES[0].name, path: '/home/ana/Downloads/ZELK Transfer/notes <b>draft</b>.txt', size: 1125,
        sha256: 'ef'.repeat(32), verified: true });
    await h.waitForText(page, '#receive-message',
      'SHA-256 verified. Saved to /home/ana/Downloads/ZELK Transfer/notes <b>draft</b>.txt');
    assert.deepEqual(await rows(page), [
      ['notes <b>draft</b>.txt', '1.13 KB', 'Verified', true],
      ['video.mp4', '2.15 GB', 'Download', false],
    ]);
    assert.equal(await h.textOf(page, '#download-stage'), 'DOWNLOAD COMPLETE');
    assert.equal(await h.textOf(page, '#download-percent'), '100.0%');
    assert.equal(await h.textOf(page, '#download-bytes'), '1.13 KB / 1.13 KB');
    assert.equal(await h.textOf(page, '#download-speed'), '--');
    assert.equal(await h.textOf(page, '#download-eta'), '0s');
    // Events after the download has ended are dropped.
    await h.emit(page, 'zelk-download-progress', { stage: 'downloading', transferred: 1, total: 2, percentage: 50 });
    assert.equal(await h.textOf(page, '#download-stage'), 'DOWNLOAD COMPLETE');

    await page.click('#remote-files .remote-file-row:nth-child(2) button');
    await h.waitForPending(page, 'download_peer_file');
    await h.fail(page, 'download_peer_file', 'Download failed: SHA-256 mismatch');
    await h.waitForText(page, '#receive-message', 'Download failed: Download failed: SHA-256 mismatch');
    assert.deepEqual((await rows(page)).map((row) => row.slice(2)), [['Verified', true], ['Retry', false]]);
    assert.equal(await h.textOf(page, '#download-stage'), 'DOWNLOAD FAILED');
    assert.equal(await h.textOf(page, '#download-eta'), '--');

    await page.click('#remote-files .remote-file-row:nth-child(2) button');
    await h.waitForPending(page, 'download_peer_file');
    await h.release(page, 'download_peer_file',
      { name: 'video.mp4', path: '/d/video.mp4', size: 2147483648, sha256: 'ef'.repeat(32), verified: false });
    await h.waitForText(page, '#receive-message', 'Download failed: Error: File verification failed');

    const ids = (await h.calls(page, 'download_peer_file')).map((call) => call.transferId);
    assert.equal(ids.length, 3);
    for (const id of ids) assert.match(id, UUID_V4);
    assert.equal(new Set(ids).size, 3, 'every call carries its own transfer id');
    assert.deepEqual((await h.calls(page, 'download_peer_file')).map((call) => [call.id, call.fileId]),
      [[h.PAIRED_DEVICE.id, FILES[0].id], [h.PAIRED_DEVICE.id, FILES[1].id], [h.PAIRED_DEVICE.id, FILES[1].id]]);

    // Reopening shows the last download's dashboard until a new download starts.
    await page.click('#receive-close');
    await page.click(RECEIVE);
    await h.waitForText(page, '#receive-message', '2 shared file(s)');
    assert.equal(await h.textOf(page, '#download-filename'), 'video.mp4');
    assert.equal(await page.$eval('#download-dashboard', (n) => n.hidden), false);
  } finally {
    await close();
  }
});

test('sharing by Browse: the names, the count, the skipped-paths note, and a cancelled or failed dialog', skip, async () => {
  const { page, close } = await openPage(setup({ share_files: { ok: 2 } }, [
    { ok: ['/home/ana/a.txt', 'C:\\Users\\ana\\<img src=x onerror=alert(1)>.txt', '/home/ana/folder'] },
    { ok: null },
    { ok: '/home/ana/one.txt' },
    { error: 'dialog crashed' },
  ]));
  try {
    await page.click('#select-files');
    await h.waitForText(page, '#file-status', '2 file(s) registered for sharing — some paths were skipped');
    assert.deepEqual(await page.evaluate(() => window.__mock.dialogOptions[0]), { multiple: true, directory: false });
    assert.deepEqual(await page.$$eval('#selected-files li', (n) => n.map((li) => li.textContent)),
      ['a.txt', '<img src=x onerror=alert(1)>.txt', 'folder']);
    assert.equal(await page.$$eval('#selected-files img', (n) => n.length), 0);
    assert.deepEqual(await h.calls(page, 'share_files'),
      [{ paths: ['/home/ana/a.txt', 'C:\\Users\\ana\\<img src=x onerror=alert(1)>.txt', '/home/ana/folder'] }]);
    await h.screenshot(page, 'sharing');

    await page.click('#select-files');
    await h.settle(page);
    assert.equal((await h.calls(page, 'share_files')).length, 1, 'a cancelled dialog changes nothing');

    await h.setAnswer(page, 'share_files', { ok: 1 });
    await page.click('#select-files');
    await h.waitForText(page, '#file-status', '1 file(s) registered for sharing');
    assert.deepEqual((await h.calls(page, 'share_files')).at(-1), { paths: ['/home/ana/one.txt'] });

    await page.click('#select-files');
    await h.waitForText(page, '#file-status', 'dialog crashed');
    assert.deepEqual(await page.$$eval('#selected-files li', (n) => n.map((li) => li.textContent)), ['one.txt']);

    await h.setAnswer(page, 'share_files', { error: 'invalid args `paths` for command `share_files`: bad' });
    await page.evaluate(() => window.__mock.dialogAnswers.push({ ok: ['/x/y.txt'] }));
    await page.click('#select-files');
    await h.waitForText(page, '#file-status', 'invalid args `paths` for command `share_files`: bad');
    assert.deepEqual(await page.$$eval('#selected-files li', (n) => n.map((li) => li.textContent)), ['one.txt'],
      'the list stays');
  } finally {
    await close();
  }
});

test('window-wide drops share; the drop zone lights while dragging; drops during a call or while a dialog is open are ignored', skip, async () => {
  const { page, close } = await openPage(setup({ share_files: { hold: true }, get_peer_files: { ok: [] } }));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    const active = () => page.$eval('#drop-zone', (n) => n.classList.contains('active'));
    await h.drag(page, 'enter', ['/home/ana/a.txt']);
    assert.equal(await active(), true);
    await h.drag(page, 'over');
    assert.equal(await active(), true);
    await h.drag(page, 'leave');
    assert.equal(await active(), false, 'a drag that leaves removes the highlight');

    await h.drag(page, 'enter', ['/home/ana/a.txt']);
    await h.drag(page, 'drop', ['/home/ana/a.txt', '/home/ana/dir']);
    assert.equal(await active(), false);
    await h.waitForPending(page, 'share_files');
    assert.equal(await h.isDisabled(page, '#select-files'), true);
    await h.drag(page, 'drop', ['/home/ana/late.txt']);
    await h.settle(page);
    assert.equal((await h.calls(page, 'share_files')).length, 1, 'a drop while sharing is dropped');
    await h.release(page, 'share_files', 0);
    await h.waitForText(page, '#file-status', '0 file(s) registered for sharing — some paths were skipped');
    assert.equal(await h.isDisabled(page, '#select-files'), false);

    // Files dropped while a dialog is open are not for every browser that knows the code.
    await page.click(RECEIVE);
    assert.equal(await h.isOpen(page, '#receive-dialog'), true);
    await h.drag(page, 'enter', ['/home/ana/private.txt']);
    assert.equal(await active(), false);
    await h.drag(page, 'drop', ['/home/ana/private.txt']);
    await h.settle(page);
    assert.equal((await h.calls(page, 'share_files')).length, 1);

    await page.click('#receive-close');
    await h.drag(page, 'drop', []);
    await h.settle(page);
    assert.equal((await h.calls(page, 'share_files')).length, 1, 'an empty drop is ignored');
  } finally {
    await close();
  }
});

test('without drag and drop the zone says to use Browse Files', skip, async () => {
  const { page, close } = await openPage({
    init: () => { window.__mockSetup = { failDragDrop: true }; },
  });
  try {
    await h.waitForText(page, '#drop-zone', 'Drag and drop unavailable. Use Browse Files.');
    assert.equal(await h.isDisabled(page, '#select-files'), false);
  } finally {
    await close();
  }
});
