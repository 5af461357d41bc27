// Keyboard focus in Chromium: a device's control keeps it across list refreshes (cards updated in place,
// moved, re-labelled, re-paired), a dialog gives it back to the control that opened it, and the batch
// dialog's rows pass it on when one is removed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './lib/page_harness.mjs';

const { skip, openPage } = h.pageSuite();

const PEER = { id: h.PAIRED_DEVICE.id, fingerprint: 'cd'.repeat(32) };
const NEWCOMER = {
  id: '77777777777777777777777777777777', name: 'aardvark-pc', os: 'linux', addresses: ['192.168.1.50'], port: 8787,
};

function setup(extra = {}, dialogAnswers = []) {
  return {
    init: ([d, peer, e, answers]) => {
      window.__mockSetup = {
        answers: { get_nearby_devices: { ok: d }, get_connected_peers: { ok: [peer] }, ...e },
        dialogAnswers: answers,
      };
    },
    arg: [[h.OTHER_DEVICE, h.PAIRED_DEVICE], PEER, extra, dialogAnswers],
  };
}

// "card name / control text", or the focused element's id outside the list; "body" when nothing has it.
function focusOf(page) {
  return page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body) return 'body';
    const card = node.closest('.device-card');
    return card ? `${card.querySelector('h3').textContent} / ${node.textContent}` : `#${node.id}`;
  });
}

// The page gives the focus back in a dialog's close event, a task of its own after the dialog closed; the
// test's own listeners run after the page's, so their count says that the page's handler has run.
async function countCloses(page) {
  await page.evaluate(() => {
    window.__closes = 0;
    for (const dialog of document.querySelectorAll('dialog')) {
      dialog.addEventListener('close', () => { window.__closes += 1; });
    }
  });
}

async function closesHandled(page, count) {
  await h.waitUntil(page, (c) => window.__closes >= c, count);
}

async function refresh(page) {
  const before = (await h.calls(page, 'get_connected_peers')).length;
  await page.clock.runFor(3000);
  await h.waitForCalls(page, 'get_connected_peers', before + 1);
  await h.settle(page);
}

async function focusControl(page, name, label) {
  await page.evaluate(([n, l]) => {
    const card = [...document.querySelectorAll('.device-card')].find((c) => c.querySelector('h3').textContent === n);
    [...card.querySelectorAll('button')].find((b) => b.textContent === l).focus();
  }, [name, label]);
}

test('a device control keeps the focus across refreshes, also when its card changes, moves or is paired anew', skip, async () => {
  const { page, close } = await openPage(setup());
  try {
    await h.waitForText(page, '#discovery-status', '2 nearby device(s) found');
    await focusControl(page, 'studio-laptop', 'Send folder');
    await page.evaluate(() => { document.activeElement.dataset.marked = 'yes'; });
    for (let i = 0; i < 3; i += 1) {
      await refresh(page);
      assert.equal(await focusOf(page), 'studio-laptop / Send folder', `refresh ${i + 1}`);
    }
    assert.equal(await page.evaluate(() => document.activeElement.dataset.marked), 'yes', 'the very same button');

    // A newcomer sorted first and a new address: the card is updated where it stands.
    const moved = { ...h.PAIRED_DEVICE, addresses: ['192.168.1.77'] };
    await h.setAnswer(page, 'get_nearby_devices', { ok: [NEWCOMER, h.OTHER_DEVICE, moved] });
    await refresh(page);
    assert.equal(await focusOf(page), 'studio-laptop / Send folder');
    assert.deepEqual(await page.$$eval('.device-card h3', (n) => n.map((x) => x.textContent)),
      ['aardvark-pc', 'attic-desktop', 'studio-laptop']);
    assert.equal(await page.$eval('.device-card:nth-child(3) .device-info p:nth-of-type(2)', (p) => p.textContent),
      '192.168.1.77');

    // The focused card itself moves to the front: the focus goes with it.
    await h.setAnswer(page, 'get_nearby_devices', { ok: [moved, NEWCOMER] });
    await refresh(page);
    assert.equal(await focusOf(page), 'studio-laptop / Send folder');
    assert.equal(await page.$$eval('.device-card', (n) => n.length), 2);

    // No longer paired: its actions are rebuilt and the focus stays on the card, on "Connect".
    await h.setAnswer(page, 'get_connected_peers', { ok: [] });
    await refresh(page);
    assert.equal(await focusOf(page), 'studio-laptop / Connect');

    // The device is gone: the focus lands on the list's Refresh, not on the page.
    await h.setAnswer(page, 'get_nearby_devices', { ok: [NEWCOMER] });
    await refresh(page);
    assert.equal(await focusOf(page), '#refresh-devices');
  } finally {
    await close();
  }
});

test('a refresh does not pull the focus into the list from elsewhere', skip, async () => {
  const { page, close } = await openPage(setup());
  try {
    await h.waitForText(page, '#discovery-status', '2 nearby device(s) found');
    await page.focus('#select-files');
    await h.setAnswer(page, 'get_connected_peers', { ok: [] });
    await refresh(page);
    assert.equal(await focusOf(page), '#select-files');
  } finally {
    await close();
  }
});

test('closing a dialog gives the focus back to the control that opened it, after refreshes underneath', skip, async () => {
  const offer = { id: '6f1c2c36-8f7e-4c37-9a55-0c3d2b1f7a10', name: 'a.bin', size: 10, expires_in: 100 };
  const escape = (page) => page.keyboard.press('Escape');
  const clickOn = (selector) => (page) => page.click(selector);
  const cases = [
    { card: 'attic-desktop', control: 'Connect', dialog: '#peer-dialog', close: escape },
    { card: 'attic-desktop', control: 'Connect', dialog: '#peer-dialog', close: clickOn('#peer-cancel') },
    { card: 'studio-laptop', control: 'Receive files', dialog: '#receive-dialog', close: clickOn('#receive-close') },
    { card: 'studio-laptop', control: 'Receive files', dialog: '#receive-dialog', close: escape },
    { card: 'studio-laptop', control: 'Send folder', dialog: '#batch-dialog', close: clickOn('#batch-close') },
    { card: 'studio-laptop', control: 'Send folder', dialog: '#batch-dialog', close: escape },
  ];
  const { page, close } = await openPage(setup({ get_peer_files: { ok: [] }, respond_to_request: { ok: null } }));
  try {
    await h.waitForText(page, '#discovery-status', '2 nearby device(s) found');
    await countCloses(page);
    let closes = 0;
    for (const { card, control, dialog, close: shut } of cases) {
      const what = `${card} / ${control} -> ${dialog}`;
      await focusControl(page, card, control);
      await page.keyboard.press('Enter');
      await h.waitUntil(page, (d) => document.querySelector(d).open, dialog);
      await h.settle(page);
      for (let i = 0; i < 3; i += 1) await refresh(page);
      await shut(page);
      await closesHandled(page, closes += 1);
      assert.equal(await focusOf(page), `${card} / ${control}`, what);
    }

    // A pairing that succeeds replaces "Connect": the focus goes to the card's first paired action.
    await h.setAnswer(page, 'connect_peer', { ok: { id: h.OTHER_DEVICE.id, fingerprint: 'ef'.repeat(32) } });
    await focusControl(page, 'attic-desktop', 'Connect');
    await page.keyboard.press('Enter');
    await h.setAnswer(page, 'get_connected_peers',
      { ok: [PEER, { id: h.OTHER_DEVICE.id, fingerprint: 'ef'.repeat(32) }] });
    await page.keyboard.type('123456');
    await page.keyboard.press('Enter');
    await h.waitUntil(page, () => !document.querySelector('#peer-dialog').open);
    await closesHandled(page, closes += 1);
    await h.waitUntil(page, () => document.querySelectorAll('.connected-label').length === 2);
    await h.settle(page);
    assert.equal(await focusOf(page), 'attic-desktop / Receive files');

    // The approval dialog opens on its own; answering it gives the focus back to where it was.
    await page.focus('#refresh-devices');
    await h.setAnswer(page, 'get_incoming_requests', { ok: [offer] });
    await page.clock.runFor(1000);
    await h.waitUntil(page, () => document.querySelector('#incoming-dialog').open);
    await h.setAnswer(page, 'get_incoming_requests', { ok: [] });
    await page.click('#incoming-accept');
    await closesHandled(page, closes += 1);
    assert.equal(await focusOf(page), '#refresh-devices');
  } finally {
    await close();
  }
});

test('a download started by keyboard leaves the focus in the receive dialog, on Close once the row is verified', skip, async () => {
  const file = { id: '3d7c1f0e-2b4a-4c6d-8e9f-0a1b2c3d4e5f', name: 'notes.txt', size: 1125 };
  const { page, close } = await openPage(setup({
    get_peer_files: { ok: [file] },
    download_peer_file: { hold: true },
  }));
  try {
    await h.waitForText(page, '#discovery-status', '2 nearby device(s) found');
    await focusControl(page, 'studio-laptop', 'Receive files');
    await page.keyboard.press('Enter');
    await h.waitForText(page, '#receive-message', '1 shared file(s)');
    await page.focus('#remote-files .remote-file-row button');
    await page.keyboard.press('Enter');
    await h.waitForPending(page, 'download_peer_file');
    await h.release(page, 'download_peer_file',
      { verified: true, size: 1125, path: '/home/u/Downloads/ZELK Transfer/notes.txt' });
    await h.waitForText(page, '#remote-files .remote-file-row button', 'Verified');
    await h.settle(page);
    assert.equal(await focusOf(page), '#receive-close');
    await page.focus('#refresh-remote-files');
    await page.keyboard.press('Enter');
    await h.waitForText(page, '#receive-message', '1 shared file(s)');
    await h.settle(page);
    assert.equal(await focusOf(page), '#refresh-remote-files', 'Refresh files gets the focus back once enabled');
  } finally {
    await close();
  }
});

test('removing a batch item by keyboard passes the focus to the row that takes its place', skip, async () => {
  const { page, close } = await openPage(setup({}, [{ ok: ['/tmp/a', '/tmp/b', '/tmp/c'] }]));
  try {
    await page.evaluate(() => {
      window.__mock.answers.scan_transfer_batch = (args) =>
        ({ file_count: args.paths.length, folder_count: 0, total_size: 10 * args.paths.length });
    });
    await h.waitForText(page, '#discovery-status', '2 nearby device(s) found');
    await focusControl(page, 'studio-laptop', 'Send folder');
    await page.keyboard.press('Enter');
    await page.focus('#batch-add-files');
    await page.keyboard.press('Enter');
    await h.waitForText(page, '#batch-summary', '3 files · 0 directories · 30 B');
    assert.equal(await focusOf(page), '#batch-add-files', 'the picker and the scan give the focus back');
    const focusedRow = () => page.evaluate(() =>
      document.activeElement.closest('.batch-item')?.querySelector('span').textContent ?? document.activeElement.id);
    await page.focus('#batch-selection .batch-item:nth-child(2) .batch-remove');
    await page.keyboard.press('Enter');
    await h.waitForText(page, '#batch-summary', '2 files · 0 directories · 20 B');
    assert.equal(await focusedRow(), 'c');
    await page.keyboard.press('Enter');
    await h.waitForText(page, '#batch-summary', '1 files · 0 directories · 10 B');
    assert.equal(await focusedRow(), 'a');
    await page.keyboard.press('Enter');
    await h.waitForText(page, '#batch-summary', 'No items selected');
    assert.equal(await focusedRow(), 'batch-add-files');
  } finally {
    await close();
  }
});
