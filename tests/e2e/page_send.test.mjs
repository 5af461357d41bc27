// Sending one file, the incoming-approval dialog and the transfer dashboard in Chromium: the file dialog,
// the outgoing panel's states and texts, progress events and their gate, the polled approval dialog and
// its answers, Escape as decline, and a measurement of the page's work per progress event.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './lib/page_harness.mjs';

const { skip, openPage } = h.pageSuite();

const PEER = { id: h.PAIRED_DEVICE.id, fingerprint: 'cd'.repeat(32) };

function pairedSetup(extra = {}, dialogAnswers = []) {
  return {
    init: ([device, peer, e, d]) => {
      window.__mockSetup = {
        answers: { get_nearby_devices: { ok: [device] }, get_connected_peers: { ok: [peer] }, ...e },
        dialogAnswers: d,
      };
    },
    arg: [h.PAIRED_DEVICE, PEER, extra, dialogAnswers],
  };
}

const SEND_FILES = '.device-actions button:nth-of-type(2)';

async function dashboardTexts(page, prefix = 'transfer') {
  return page.evaluate((p) => Object.fromEntries(['stage', 'percent', 'bytes', 'speed', 'eta', 'elapsed']
    .map((name) => [name, document.getElementById(`${p}-${name}`).textContent])
    .concat([['fill', document.getElementById(`${p}-fill`).style.width]])), prefix);
}

function offer(id, name, expires = 119, size = 1500000) {
  return { id, name, size, sha256: 'ef'.repeat(32), state: 'pending', expires_in: expires };
}

test('sending a file: the panel, the progress stages, "TRANSFER COMPLETE" and the buttons around it', skip, async () => {
  const { page, close } = await openPage(
    pairedSetup({ send_peer_file: { hold: true } }, [{ ok: '/home/ana/dir\\sub/quarterly report.pdf' }]));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    await page.click(SEND_FILES);
    await h.waitForPending(page, 'send_peer_file');
    assert.deepEqual(await page.evaluate(() => window.__mock.dialogOptions),
      [{ multiple: false, directory: false, title: 'Select file to send' }]);
    assert.deepEqual(await h.calls(page, 'send_peer_file'),
      [{ id: h.PAIRED_DEVICE.id, path: '/home/ana/dir\\sub/quarterly report.pdf' }]);
    assert.equal(await page.$eval('#send-status', (n) => [n.hidden, n.dataset.state].join()), 'false,sending');
    assert.equal(await h.textOf(page, '#send-filename'), 'quarterly report.pdf');
    assert.equal(await h.textOf(page, '#send-message'), 'Preparing file and waiting for receiver approval...');
    assert.equal(await h.isDisabled(page, SEND_FILES), true, 'the refreshed card shows Send files disabled');
    assert.deepEqual(await dashboardTexts(page),
      { stage: 'PREPARING', percent: '0.0%', bytes: '0 B / 0 B', speed: '--', eta: '--', elapsed: '0s', fill: '0%' });

    const stages = [
      ['hashing', 'HASHING FILE', 'Calculating SHA-256 integrity hash...'],
      ['approval', 'WAITING FOR RECEIVER', 'Waiting for receiver to accept...'],
      ['initializing', 'INITIALIZING', 'Preparing remote storage...'],
      ['uploading', 'SENDING FILE', 'Streaming encrypted file...'],
      ['awaiting_confirmation', 'AWAITING VERIFICATION', 'Waiting for receiver verification...'],
      ['completed', 'TRANSFER COMPLETE', 'Transfer successfully verified.'],
      ['rebalancing', 'PROCESSING', 'Processing...'],
    ];
    for (const [stage, label, message] of stages) {
      await h.emit(page, 'zelk-transfer-progress',
        { stage, transferred: 0, total: 0, percentage: 0, speed: 0, eta: null, elapsed: 0 });
      assert.equal(await h.textOf(page, '#transfer-stage'), label, stage);
      assert.equal(await h.textOf(page, '#send-message'), message, stage);
    }
    await h.emit(page, 'zelk-transfer-progress',
      { stage: 'uploading', transferred: 1062500, total: 2500000, percentage: 42.5, speed: 12340000, eta: 0.11,
        elapsed: 61 });
    assert.deepEqual(await dashboardTexts(page),
      { stage: 'SENDING FILE', percent: '42.5%', bytes: '1.06 MB / 2.50 MB', speed: '12.34 MB/s', eta: '1s',
        elapsed: '1m 1s', fill: '42.5%' });
    await h.screenshot(page, 'transfer-in-progress');

    await h.release(page, 'send_peer_file',
      { id: 'a'.repeat(8), name: 'quarterly report.pdf', size: 2500000, sha256: 'ef'.repeat(32), verified: true });
    await h.waitForText(page, '#send-message', 'Transfer complete · 2.50 MB · SHA-256 verified');
    assert.equal(await page.$eval('#send-status', (n) => n.dataset.state), 'complete');
    assert.deepEqual(await dashboardTexts(page),
      { stage: 'TRANSFER COMPLETE', percent: '100.0%', bytes: '2.50 MB / 2.50 MB', speed: '--', eta: '0s',
        elapsed: '1m 1s', fill: '100%' });
    await h.waitUntil(page, () => !document.querySelector('.device-actions button:nth-of-type(2)').disabled);

    // An event after the send has ended changes nothing.
    await h.emit(page, 'zelk-transfer-progress',
      { stage: 'uploading', transferred: 1, total: 2, percentage: 50, speed: 1, eta: 1, elapsed: 1 });
    assert.equal(await h.textOf(page, '#transfer-stage'), 'TRANSFER COMPLETE');
    await h.screenshot(page, 'transfer-complete');
  } finally {
    await close();
  }
});

test('progress values: percentages clamped to 0..100, "--" for no speed and no ETA', skip, async () => {
  const { page, close } = await openPage(
    pairedSetup({ send_peer_file: { hold: true } }, [{ ok: '/tmp/a.bin' }]));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    await page.click(SEND_FILES);
    await h.waitForPending(page, 'send_peer_file');
    const table = [
      [{ percentage: 130 }, '100.0%', '100%'],
      [{ percentage: -5 }, '0.0%', '0%'],
      [{}, '0.0%', '0%'],
      [{ percentage: 'lots' }, '0.0%', '0%'],
      [{ percentage: 33.333 }, '33.3%', '33.333%'],
    ];
    for (const [extra, text, width] of table) {
      await h.emit(page, 'zelk-transfer-progress',
        { stage: 'uploading', transferred: 5, total: 10, speed: 0, eta: null, elapsed: 0.2, ...extra });
      const seen = await dashboardTexts(page);
      assert.equal(seen.percent, text, JSON.stringify(extra));
      assert.equal(seen.fill, width, JSON.stringify(extra));
      assert.equal(seen.speed, '--');
      assert.equal(seen.eta, '--');
      assert.equal(seen.elapsed, '1s');
    }
    await h.emit(page, 'zelk-transfer-progress', { stage: 'uploading', transferred: 5, total: 10, percentage: 50 });
    assert.equal((await dashboardTexts(page)).speed, '--', 'a missing speed');
    await h.emit(page, 'zelk-transfer-progress', null);
    assert.equal(await h.textOf(page, '#transfer-stage'), 'PROCESSING', 'an empty payload');
  } finally {
    await close();
  }
});

test('send failures: the command text, the page\'s own texts, and a cancelled dialog that leaves the panel alone', skip, async () => {
  const cases = [
    { dialog: { ok: '/tmp/a.bin' }, send: { error: 'Receiver declined the transfer' },
      message: 'Transfer failed: Receiver declined the transfer' },
    { dialog: { ok: '/tmp/a.bin' },
      send: { ok: { id: 'x', name: 'a.bin', size: 3, sha256: 'ef'.repeat(32), verified: false } },
      message: 'Transfer failed: Error: Receiver verification failed' },
    { dialog: { ok: ['/tmp/a.bin', '/tmp/b.bin'] }, message: 'Transfer failed: Error: Invalid file selection' },
    { dialog: { error: 'dialog failed to open' }, message: 'Transfer failed: dialog failed to open' },
  ];
  for (const { dialog, send, message } of cases) {
    const { page, close } = await openPage(pairedSetup(send ? { send_peer_file: send } : {}, [dialog]));
    try {
      await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
      await page.click(SEND_FILES);
      await h.waitForText(page, '#send-message', message);
      assert.equal(await page.$eval('#send-status', (n) => [n.hidden, n.dataset.state].join()), 'false,failed');
      const seen = await dashboardTexts(page);
      assert.deepEqual([seen.stage, seen.speed, seen.eta], ['TRANSFER FAILED', '--', '--']);
      await h.waitUntil(page, () => !document.querySelector('.device-actions button:nth-of-type(2)').disabled);
    } finally {
      await close();
    }
  }

  const { page, close } = await openPage(pairedSetup({}, [{ hold: true }]));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    await page.click(SEND_FILES);
    await h.waitUntil(page, () => window.__mock.dialogPending.length === 1);
    await page.evaluate(() => document.querySelector('.device-actions button:nth-of-type(2)')
      .dispatchEvent(new MouseEvent('click')));
    assert.equal(await page.evaluate(() => window.__mock.dialogOptions.length), 1, 'one send at a time');
    await page.evaluate(() => window.__mock.answerDialog(null));
    await h.settle(page);
    assert.equal(await page.$eval('#send-status', (n) => n.hidden), true, 'cancelling leaves the panel as it was');
    assert.deepEqual(await h.calls(page, 'send_peer_file'), []);
    assert.equal(await h.isDisabled(page, SEND_FILES), false);
  } finally {
    await close();
  }
});

test('an incoming offer opens the dialog; polls count it down; Accept answers and closes', skip, async () => {
  const { page, close } = await openPage({
    init: (o) => {
      window.__mockSetup = { answers: { get_incoming_requests: { ok: [o] }, respond_to_request: { hold: true } } };
    },
    arg: offer('6f1c2c36-8f7e-4c37-9a55-0c3d2b1f7a10', 'holiday <video>.mkv'),
  });
  try {
    await h.waitUntil(page, () => document.querySelector('#incoming-dialog').open);
    assert.equal(await h.textOf(page, '#incoming-name'), 'holiday <video>.mkv');
    assert.equal(await h.textOf(page, '#incoming-size'), '1.50 MB');
    assert.equal(await h.textOf(page, '#incoming-expiry'), 'Expires in 119s');
    await h.screenshot(page, 'incoming-dialog');

    await h.setAnswer(page, 'get_incoming_requests',
      { ok: [offer('6f1c2c36-8f7e-4c37-9a55-0c3d2b1f7a10', 'holiday <video>.mkv', 118)] });
    await page.clock.runFor(1000);
    await h.waitForText(page, '#incoming-expiry', 'Expires in 118s');

    await page.click('#incoming-accept');
    await h.waitForPending(page, 'respond_to_request');
    assert.deepEqual(await h.calls(page, 'respond_to_request'),
      [{ id: '6f1c2c36-8f7e-4c37-9a55-0c3d2b1f7a10', accept: true }]);
    assert.equal(await h.isDisabled(page, '#incoming-accept'), true);
    assert.equal(await h.isDisabled(page, '#incoming-decline'), true);
    const polls = (await h.calls(page, 'get_incoming_requests')).length;
    await page.clock.runFor(3000);
    await h.settle(page);
    assert.equal((await h.calls(page, 'get_incoming_requests')).length, polls, 'no polls while answering');
    await h.release(page, 'respond_to_request',
      { ...offer('6f1c2c36-8f7e-4c37-9a55-0c3d2b1f7a10', 'x'), state: 'accepted' });
    await h.waitUntil(page, () => !document.querySelector('#incoming-dialog').open);
    assert.equal(await h.isDisabled(page, '#incoming-accept'), false);
  } finally {
    await close();
  }
});

test('Escape declines; a failed answer keeps the dialog open with the text until a poll no longer lists the offer', skip, async () => {
  const id = '0b7c3a52-5d1e-4f6a-8b9c-1d2e3f4a5b6c';
  const { page, close } = await openPage({
    init: (o) => {
      window.__mockSetup = {
        answers: { get_incoming_requests: { ok: [o] }, respond_to_request: { error: 'Request expired or not found' } },
      };
    },
    arg: offer(id, 'big.iso'),
  });
  try {
    await h.waitUntil(page, () => document.querySelector('#incoming-dialog').open);
    await page.keyboard.press('Escape');
    await h.waitForText(page, '#incoming-message', 'Request expired or not found');
    assert.deepEqual(await h.calls(page, 'respond_to_request'), [{ id, accept: false }]);
    await page.keyboard.press('Escape');
    await h.waitForCalls(page, 'respond_to_request', 2);
    assert.equal(await h.isOpen(page, '#incoming-dialog'), true, 'Escape never closes the dialog by itself');

    await h.setAnswer(page, 'get_incoming_requests', { ok: [] });
    await page.clock.runFor(1000);
    await h.waitUntil(page, () => !document.querySelector('#incoming-dialog').open);
  } finally {
    await close();
  }
});

test('offers wait while another dialog is open; two offers are shown one after the other; a failed poll is silent', skip, async () => {
  const first = offer('11111111-1111-4111-8111-111111111111', 'first.txt');
  const second = offer('22222222-2222-4222-8222-222222222222', 'second.txt');
  const { page, close } = await openPage({
    init: ([device, peer]) => {
      window.__mockSetup = {
        answers: {
          get_nearby_devices: { ok: [device] }, get_connected_peers: { ok: [peer] }, get_peer_files: { ok: [] },
        },
      };
    },
    arg: [h.PAIRED_DEVICE, PEER],
  });
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    await page.click('.device-actions button:nth-of-type(1)');
    assert.equal(await h.isOpen(page, '#receive-dialog'), true);
    await h.setAnswer(page, 'get_incoming_requests', { ok: [first, second] });
    await page.clock.runFor(2000);
    await h.settle(page);
    assert.equal(await h.isOpen(page, '#incoming-dialog'), false, 'never on top of another dialog');
    await page.click('#receive-close');
    await page.clock.runFor(1000);
    await h.waitUntil(page, () => document.querySelector('#incoming-dialog').open);
    assert.equal(await h.textOf(page, '#incoming-name'), 'first.txt');

    await h.setAnswer(page, 'respond_to_request', { ok: { ...first, state: 'declined' } });
    await page.click('#incoming-decline');
    await h.waitUntil(page, () => !document.querySelector('#incoming-dialog').open);
    await h.setAnswer(page, 'get_incoming_requests', { ok: [second] });
    await page.clock.runFor(1000);
    await h.waitUntil(page, () => document.querySelector('#incoming-dialog').open);
    assert.equal(await h.textOf(page, '#incoming-name'), 'second.txt');

    await h.setAnswer(page, 'get_incoming_requests', { error: 'store busy' });
    const logged = page.waitForEvent('console', (m) => m.text().startsWith('Incoming request error:'));
    await page.clock.runFor(1000);
    await logged;
    assert.equal(await h.isOpen(page, '#incoming-dialog'), true);
    assert.equal(await h.textOf(page, '#incoming-name'), 'second.txt');
  } finally {
    await close();
  }
});

test('measurement: the page\'s main-thread work for 10,000 upload progress events', skip, async (t) => {
  const { page, close } = await openPage({
    ...pairedSetup({ send_peer_file: { hold: true } }, [{ ok: '/tmp/two-gib.bin' }]),
    realClock: true,
  });
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    await page.click(SEND_FILES);
    await h.waitForPending(page, 'send_peer_file');
    const figures = await page.evaluate(() => {
      const total = 2 * 1024 ** 3;
      const count = 10000;
      const run = (layout) => {
      const durations = [];
      for (let i = 0; i < count; i += 1) {
        const transferred = Math.floor((total * i) / count);
        const started = performance.now();
        window.__mock.emit('zelk-transfer-progress', {
          stage: 'uploading', transferred, total, percentage: (transferred / total) * 100,
          speed: 110000000 + (i % 7) * 1000, eta: (total - transferred) / 110000000, elapsed: i / 4,
        });
        // Layout is part of the cost a real frame pays for the new texts.
        if (layout) void document.querySelector('#transfer-fill').offsetWidth;
        durations.push(performance.now() - started);
      }
      durations.sort((a, b) => a - b);
      const sum = durations.reduce((a, b) => a + b, 0);
      return {
        mean: sum / count, p50: durations[count / 2], p99: durations[Math.floor(count * 0.99)],
        max: durations[count - 1],
      };
      };
      return { handler: run(false), withLayout: run(true) };
    });
    const line = (f) => `mean ${f.mean.toFixed(3)} ms, median ${f.p50.toFixed(3)} ms, `
      + `99th percentile ${f.p99.toFixed(3)} ms, max ${f.max.toFixed(2)} ms`;
    t.diagnostic(`10,000 progress events, handler only: ${line(figures.handler)} per event`);
    t.diagnostic(`10,000 progress events, handler and layout: ${line(figures.withLayout)} per event`);
    console.log(`page progress figures: ${JSON.stringify(figures)}`);
    assert.equal(await h.textOf(page, '#transfer-stage'), 'SENDING FILE');
  } finally {
    await close();
  }
});
