// The batch dialog in Chromium: opened by "Send folder" on a paired card, pickers and drops, the scan
// summary and its 1024-file limit, removal, the failed-scan reset, the busy flag, sending with batch
// progress and its end states, and drops that never reach the window-wide sharing handler.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './lib/page_harness.mjs';

const { skip, openPage } = h.pageSuite();

const PEER = { id: h.PAIRED_DEVICE.id, fingerprint: 'cd'.repeat(32) };
const SEND_FOLDER = '.device-actions button:nth-of-type(3)';

function setup(extra = {}, dialogAnswers = []) {
  return {
    init: ([device, peer, e, answers]) => {
      window.__mockSetup = {
        answers: {
          get_nearby_devices: { ok: [device] },
          get_connected_peers: { ok: [peer] },
          // The scan counts one file per path and one folder per path ending in "dir".
          scan_transfer_batch: (args) => {
            const folders = args.paths.filter((p) => p.endsWith('dir')).length;
            return {
              files: [], directories: [], total_size: 1500000 * args.paths.length,
              file_count: args.paths.length, folder_count: folders,
            };
          },
          ...e,
        },
        dialogAnswers: answers,
      };
    },
    arg: [h.PAIRED_DEVICE, PEER, extra, dialogAnswers],
  };
}

async function items(page) {
  return page.$$eval('#batch-selection .batch-item', (nodes) => nodes.map((n) =>
    [n.querySelector('span').textContent, n.querySelector('span').title,
      n.querySelector('.batch-remove').textContent]));
}

async function openBatch(page) {
  await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
  assert.equal(await page.$eval(SEND_FOLDER, (b) => b.textContent), 'Send folder');
  await page.click(SEND_FOLDER);
  assert.equal(await h.isOpen(page, '#batch-dialog'), true);
}

test('"Send folder" opens the batch dialog; pickers add files and folders once each; the scan gives the summary', skip, async () => {
  const { page, close } = await openPage(setup({}, [
    { ok: ['/home/ana/a.txt', '/home/ana/<img src=x onerror=alert(1)>.txt'] },
    { ok: '/home/ana/photos-dir' },
    { ok: ['/home/ana/photos-dir', '/home/ana/a.txt'] },
    { ok: null },
  ]));
  try {
    await openBatch(page);
    assert.equal(await h.textOf(page, '#batch-peer-name'), 'studio-laptop');
    assert.equal(await h.textOf(page, '#batch-summary'), 'No items selected');
    assert.equal(await h.isDisabled(page, '#batch-send'), true);
    assert.deepEqual(await h.calls(page, 'scan_transfer_batch'), [], 'no scan without items');

    await page.click('#batch-add-files');
    await h.waitForText(page, '#batch-summary', '2 files · 0 directories · 3.00 MB');
    assert.equal(await h.isDisabled(page, '#batch-send'), false);
    await page.click('#batch-add-folders');
    await h.waitForText(page, '#batch-summary', '3 files · 1 directories · 4.50 MB');
    await page.click('#batch-add-folders');
    await h.waitForCalls(page, 'scan_transfer_batch', 3);
    await page.click('#batch-add-files');
    await h.waitForCalls(page, 'scan_transfer_batch', 4);
    assert.deepEqual(await page.evaluate(() => window.__mock.dialogOptions), [
      { multiple: true, directory: false, title: 'Select files' },
      { multiple: true, directory: true, title: 'Select folders' },
      { multiple: true, directory: true, title: 'Select folders' },
      { multiple: true, directory: false, title: 'Select files' },
    ]);
    assert.deepEqual(await items(page), [
      ['a.txt', '/home/ana/a.txt', '×'],
      ['<img src=x onerror=alert(1)>.txt', '/home/ana/<img src=x onerror=alert(1)>.txt', '×'],
      ['photos-dir', '/home/ana/photos-dir', '×'],
    ]);
    assert.equal(await page.$$eval('#batch-selection img', (n) => n.length), 0);
    assert.deepEqual((await h.calls(page, 'scan_transfer_batch')).at(-1),
      { paths: ['/home/ana/a.txt', '/home/ana/<img src=x onerror=alert(1)>.txt', '/home/ana/photos-dir'] });
    await h.screenshot(page, 'batch-dialog');

    // Removing items rescans what is left; removing the last one needs no scan.
    for (let left = 2; left >= 1; left -= 1) {
      await page.click('#batch-selection .batch-item:first-child .batch-remove');
      await h.waitForText(page, '#batch-summary',
        `${left} files · ${left === 2 ? 1 : 1} directories · ${left === 2 ? '3.00' : '1.50'} MB`);
    }
    const scans = (await h.calls(page, 'scan_transfer_batch')).length;
    await page.click('#batch-selection .batch-item:first-child .batch-remove');
    assert.equal(await h.textOf(page, '#batch-summary'), 'No items selected');
    assert.equal(await h.isDisabled(page, '#batch-send'), true);
    assert.equal((await h.calls(page, 'scan_transfer_batch')).length, scans);
  } finally {
    await close();
  }
});

test('the 1024-file limit: 1025 keeps "Send all" off with its message, 1024 may be sent', skip, async () => {
  const { page, close } = await openPage(setup({}, [{ ok: ['/data/big-dir'] }, { ok: ['/data/other'] }]));
  try {
    await page.evaluate(() => {
      window.__mock.answers.scan_transfer_batch = (args) =>
        ({
          files: [], directories: [], total_size: 5,
          file_count: args.paths.length === 1 ? 1025 : 1024, folder_count: 3,
        });
    });
    await openBatch(page);
    await page.click('#batch-add-folders');
    await h.waitForText(page, '#batch-summary', '1025 files · 3 directories · 5 B');
    assert.equal(await h.textOf(page, '#batch-message'), 'Maximum 1024 files per batch');
    assert.equal(await h.isDisabled(page, '#batch-send'), true);
    await page.click('#batch-add-folders');
    await h.waitForText(page, '#batch-summary', '1024 files · 3 directories · 5 B');
    assert.equal(await h.textOf(page, '#batch-message'), '');
    assert.equal(await h.isDisabled(page, '#batch-send'), false);
  } finally {
    await close();
  }
});

test('a failed scan shows its text, resets the summary to "No items selected" and keeps "Send all" off', skip, async () => {
  const { page, close } = await openPage(setup({
    scan_transfer_batch: { error: 'Batch folders may be at most 32 levels deep' },
  }, [{ ok: ['/deep-dir'] }, { error: 'chooser failed' }]));
  try {
    await openBatch(page);
    await page.click('#batch-add-folders');
    await h.waitForText(page, '#batch-message', 'Batch folders may be at most 32 levels deep');
    assert.equal(await h.textOf(page, '#batch-summary'), 'No items selected');
    assert.equal(await h.isDisabled(page, '#batch-send'), true);
    for (const id of ['#batch-add-files', '#batch-add-folders', '#batch-close']) {
      assert.equal(await h.isDisabled(page, id), false, id);
    }
    await page.click('#batch-add-files');
    await h.waitForCalls(page, 'scan_transfer_batch', 2);
    await h.waitForText(page, '#batch-message', 'Batch folders may be at most 32 levels deep');
  } finally {
    await close();
  }
});

test('while picking or scanning: controls off, Escape refused, drops ignored without highlight; the drop rule after', skip, async () => {
  const { page, close } = await openPage(setup({ scan_transfer_batch: { hold: true } }, [{ hold: true }]));
  try {
    await openBatch(page);
    await page.click('#batch-add-files');
    await h.waitUntil(page, () => window.__mock.dialogPending.length === 1);
    for (const id of ['#batch-add-files', '#batch-add-folders', '#batch-close', '#batch-send']) {
      assert.equal(await h.isDisabled(page, id), true, id);
    }
    await page.keyboard.press('Escape');
    assert.equal(await h.isOpen(page, '#batch-dialog'), true, 'Escape refused while picking');
    await page.evaluate(() => window.__mock.answerDialog(['/a/one.txt']));
    await h.waitForPending(page, 'scan_transfer_batch');
    assert.equal(await h.textOf(page, '#batch-summary'), 'Scanning...');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    assert.equal(await h.isOpen(page, '#batch-dialog'), true, 'Escape refused while scanning');

    await h.drag(page, 'enter', ['/a/two.txt']);
    assert.equal(await page.$eval('#batch-drop-zone', (n) => n.classList.contains('drag-active')), false);
    await h.drag(page, 'drop', ['/a/two.txt']);
    await h.settle(page);
    assert.equal((await items(page)).length, 1, 'a drop while scanning is ignored');
    await h.release(page, 'scan_transfer_batch',
      { files: [], directories: [], total_size: 10, file_count: 1, folder_count: 0 });
    await h.waitForText(page, '#batch-summary', '1 files · 0 directories · 10 B');

    await h.setAnswer(page, 'scan_transfer_batch',
      { ok: { files: [], directories: [], total_size: 20, file_count: 2, folder_count: 1 } });
    await h.drag(page, 'enter', ['/a/two.txt']);
    assert.equal(await page.$eval('#batch-drop-zone', (n) => n.classList.contains('drag-active')), true);
    await h.drag(page, 'over');
    await h.drag(page, 'drop', ['', '/a/sub-dir', 7, '/a/one.txt']);
    assert.equal(await page.$eval('#batch-drop-zone', (n) => n.classList.contains('drag-active')), false);
    await h.waitForText(page, '#batch-summary', '2 files · 1 directories · 20 B');
    assert.deepEqual((await items(page)).map((item) => item[1]), ['/a/one.txt', '/a/sub-dir'],
      'only non-empty new texts are added');
    assert.deepEqual(await h.calls(page, 'share_files'), [], 'drops on the dialog never reach the sharing handler');
    await h.drag(page, 'drop', ['', 5]);
    await h.settle(page);
    assert.equal((await h.calls(page, 'scan_transfer_batch')).length, 2, 'a drop with nothing usable is ignored');

    await h.drag(page, 'enter', ['/a/x']);
    await page.keyboard.press('Escape');
    assert.equal(await h.isOpen(page, '#batch-dialog'), false);
    assert.equal(await page.$eval('#batch-drop-zone', (n) => n.classList.contains('drag-active')), false,
      'closing turns the highlight off');
    await h.drag(page, 'drop', ['/a/after-close.txt']);
    await h.waitForCalls(page, 'share_files', 1);
    assert.deepEqual(await h.calls(page, 'share_files'), [{ paths: ['/a/after-close.txt'] }],
      'with the dialog closed drops share again');
  } finally {
    await close();
  }
});

test('Send all: the dialog closes, batch progress drives the panel, then "BATCH COMPLETE" and the totals', skip, async () => {
  const { page, close } = await openPage(setup({ send_peer_batch: { hold: true } },
    [{ ok: ['/a/one.txt', '/a/photos-dir'] }]));
  try {
    await openBatch(page);
    await page.click('#batch-add-files');
    await h.waitForText(page, '#batch-summary', '2 files · 1 directories · 3.00 MB');
    await page.click('#batch-send');
    await h.waitForPending(page, 'send_peer_batch');
    assert.equal(await h.isOpen(page, '#batch-dialog'), false);
    assert.deepEqual(await h.calls(page, 'send_peer_batch'),
      [{ id: h.PAIRED_DEVICE.id, paths: ['/a/one.txt', '/a/photos-dir'] }]);
    assert.equal(await page.$eval('#send-status', (n) => [n.hidden, n.dataset.state].join()), 'false,sending');
    assert.equal(await h.textOf(page, '#send-filename'), 'Batch transfer to studio-laptop');
    assert.equal(await h.textOf(page, '#send-message'), 'Preparing batch...');
    assert.equal(await h.isDisabled(page, SEND_FOLDER), true);
    assert.equal(await h.isDisabled(page, '.device-actions button:nth-of-type(2)'), true);
    await page.click(SEND_FOLDER, { force: true });
    assert.equal(await h.isOpen(page, '#batch-dialog'), false, 'no second batch while one is sent');

    const table = [
      [{ stage: 'hashing', filename: 'one.txt', completed_files: 1, total_files: 2, transferred: 0,
        total_size: 3000000, percentage: 0 }, 'HASHING FILES', 'Hashed: 1/2 · one.txt', '0.0%'],
      [{ stage: 'approval', filename: '', completed_files: 0, total_files: 2, transferred: 0,
        total_size: 3000000, percentage: 0 }, 'WAITING FOR RECEIVER', 'Verified: 0/2', '0.0%'],
      [{ stage: 'initializing', filename: '', completed_files: 0, total_files: 2, transferred: 0,
        total_size: 3000000, percentage: 0 }, 'INITIALIZING BATCH', 'Verified: 0/2', '0.0%'],
      [{ stage: 'uploading', filename: 'photos-dir/cat.jpg', completed_files: 1, total_files: 2, transferred: 1500000,
        total_size: 3000000, percentage: 50 }, 'SENDING FILES', 'Verified: 1/2 · photos-dir/cat.jpg', '50.0%'],
      [{ stage: 'reticulating', filename: '', completed_files: 3, total_files: 10, transferred: 0,
        total_size: 0, percentage: 140 }, 'reticulating', 'Verified: 3/10', '100.0%'],
      [{ stage: 'completed', filename: '', completed_files: 2, total_files: 2, transferred: 3000000,
        total_size: 3000000, percentage: 100 }, 'BATCH COMPLETE', 'Verified: 2/2', '100.0%'],
    ];
    for (const [payload, label, message, percent] of table) {
      await h.emit(page, 'zelk-batch-progress', payload);
      assert.equal(await h.textOf(page, '#transfer-stage'), label);
      assert.equal(await h.textOf(page, '#send-message'), message);
      assert.equal(await h.textOf(page, '#transfer-percent'), percent);
      for (const id of ['#transfer-speed', '#transfer-eta', '#transfer-elapsed']) {
        assert.equal(await h.textOf(page, id), '--');
      }
    }
    assert.equal(await h.textOf(page, '#transfer-bytes'), '3.00 MB / 3.00 MB');
    // Upload events are not shown during a batch.
    await h.emit(page, 'zelk-transfer-progress',
      { stage: 'uploading', transferred: 1, total: 2, percentage: 50, speed: 5, eta: 1, elapsed: 1 });
    assert.equal(await h.textOf(page, '#transfer-stage'), 'BATCH COMPLETE');

    await h.release(page, 'send_peer_batch',
      { batch_id: 'b', file_count: 2, folder_count: 1, total_size: 3000000, verified: true });
    await h.waitForText(page, '#send-message', '2 files · 1 directories · 3.00 MB · All files verified');
    assert.equal(await page.$eval('#send-status', (n) => n.dataset.state), 'complete');
    assert.equal(await h.textOf(page, '#transfer-stage'), 'BATCH COMPLETE');
    assert.equal(await h.textOf(page, '#transfer-percent'), '100%');
    assert.equal(await h.textOf(page, '#transfer-bytes'), '3.00 MB');
    assert.equal(await h.textOf(page, '#transfer-eta'), '0s');
    assert.equal(await page.$eval('#transfer-fill', (n) => n.style.width), '100%');
    await h.waitUntil(page, () => !document.querySelector('.device-actions button:nth-of-type(3)').disabled);
    await h.emit(page, 'zelk-batch-progress', {
      stage: 'hashing', filename: 'late', completed_files: 0, total_files: 1, transferred: 0, total_size: 1,
      percentage: 0,
    });
    assert.equal(await h.textOf(page, '#transfer-stage'), 'BATCH COMPLETE', 'late events are dropped');

    // The next opening starts empty.
    await page.click(SEND_FOLDER);
    assert.deepEqual(await items(page), []);
    assert.equal(await h.textOf(page, '#batch-summary'), 'No items selected');
  } finally {
    await close();
  }
});

test('batch failures: the text without prefix, and "Error: Batch verification failed"', skip, async () => {
  const cases = [
    [{ error: 'Receiver declined the batch' }, 'Receiver declined the batch'],
    [{ ok: { batch_id: 'b', file_count: 1, folder_count: 0, total_size: 1, verified: false } },
      'Error: Batch verification failed'],
  ];
  for (const [answer, message] of cases) {
    const { page, close } = await openPage(setup({ send_peer_batch: answer }, [{ ok: ['/a/one.txt'] }]));
    try {
      await openBatch(page);
      await page.click('#batch-add-files');
      await h.waitForText(page, '#batch-summary', '1 files · 0 directories · 1.50 MB');
      await page.click('#batch-send');
      await h.waitForText(page, '#send-message', message);
      assert.equal(await page.$eval('#send-status', (n) => n.dataset.state), 'failed');
      assert.equal(await h.textOf(page, '#transfer-stage'), 'BATCH FAILED');
      await h.waitUntil(page, () => !document.querySelector('.device-actions button:nth-of-type(3)').disabled);
    } finally {
      await close();
    }
  }
});
