// The four dialogs in Chromium at the window's smallest size and its default size, full of what they show in
// use: each opens at its top with its heading and its action row in view, its body scrolls inside it, and the
// pairing code field is visible.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import * as h from './lib/page_harness.mjs';
import { measureDialog, layoutFaults } from './lib/dialog_layout.mjs';

const { skip, openPage } = h.pageSuite();

const SIZES = [{ width: 420, height: 500 }, { width: 1100, height: 800 }];
const PEER = { id: h.PAIRED_DEVICE.id, fingerprint: 'cd'.repeat(32) };
const FILES = Array.from({ length: 8 }, (_, i) => ({
  id: `3d7c1f0e-2b4a-4c6d-8e9f-0a1b2c3d4e${String(i).padStart(2, '0')}`, name: `holiday photo ${i + 1}.jpg`,
  size: 2500000 + i,
}));
const ITEMS = Array.from({ length: 8 }, (_, i) => `/home/user/Pictures/album ${i + 1}`);
const OFFER = {
  id: '6f1c2c36-8f7e-4c37-9a55-0c3d2b1f7a10', name: 'a rather long file name for a holiday video.mkv', size: 1500000,
  expires_in: 119,
};

function setup() {
  return {
    init: ([devices, peer, files, items]) => {
      window.__mockSetup = {
        answers: {
          get_nearby_devices: { ok: devices },
          get_connected_peers: { ok: [peer] },
          get_peer_files: { ok: files },
          download_peer_file: {
            ok: { verified: true, size: files[0].size, path: '/home/user/Downloads/ZELK Transfer/x.jpg' },
          },
          scan_transfer_batch: { ok: { file_count: 240, folder_count: 8, total_size: 123456789 } },
        },
        dialogAnswers: [{ ok: items }],
      };
    },
    arg: [[h.OTHER_DEVICE, h.PAIRED_DEVICE], PEER, FILES, ITEMS],
  };
}

async function clickAction(page, name, label) {
  await page.evaluate(([n, l]) => {
    const card = [...document.querySelectorAll('.device-card')].find((c) => c.querySelector('h3').textContent === n);
    [...card.querySelectorAll('button')].find((b) => b.textContent === l).click();
  }, [name, label]);
}

// The viewport only: a dialog is drawn over whatever part of the page the window shows.
async function shot(page, name) {
  await mkdir(h.SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(h.SCREENSHOT_DIR, `${name}.png`), animations: 'disabled' });
}

async function check(page, id, what) {
  await h.settle(page);
  const seen = await page.evaluate(measureDialog, id);
  assert.deepEqual(layoutFaults(seen), [], `${what}: ${JSON.stringify(seen)}`);
  return seen;
}

for (const size of SIZES) {
  test(`at ${size.width} x ${size.height} every dialog opens at its top with its heading and actions in view`, skip, async () => {
    const { page, close } = await openPage({ ...setup(), viewport: size });
    const label = `${size.width}x${size.height}`;
    try {
      await h.waitForText(page, '#discovery-status', '2 nearby device(s) found');

      await clickAction(page, 'attic-desktop', 'Connect');
      await check(page, 'peer-dialog', 'pairing');
      await shot(page, `dialog-pairing-${label}`);
      await page.keyboard.press('Escape');

      // A download makes the dashboard part of the dialog for the rest of the run.
      await clickAction(page, 'studio-laptop', 'Receive files');
      await h.waitForText(page, '#receive-message', '8 shared file(s)');
      await page.click('#remote-files .remote-file-row button');
      await h.waitUntil(page,
        () => document.querySelector('#receive-message').textContent.startsWith('SHA-256 verified.'));
      await page.click('#receive-close');
      await clickAction(page, 'studio-laptop', 'Receive files');
      await h.waitForText(page, '#receive-message', '8 shared file(s)');
      const receive = await check(page, 'receive-dialog', 'receive');
      await shot(page, `dialog-receive-${label}`);
      if (size.height === 500) {
        assert.equal(receive.scrolls, true, 'the list scrolls inside the dialog');
        await page.$eval('#receive-dialog .dialog-body', (body) => { body.scrollTop = body.scrollHeight; });
        const scrolled = await page.evaluate(measureDialog, 'receive-dialog');
        assert.equal(scrolled.pageScroll, 0, 'the page behind does not move');
        assert.ok(scrolled.actions.every((a) => a.bottom <= size.height), 'the actions stay in view while it scrolls');
      }
      await page.click('#receive-close');

      await clickAction(page, 'studio-laptop', 'Send folder');
      await page.click('#batch-add-folders');
      await h.waitForText(page, '#batch-summary', '240 files · 8 directories · 123.46 MB');
      await check(page, 'batch-dialog', 'batch');
      await shot(page, `dialog-batch-${label}`);
      await page.click('#batch-close');

      await h.setAnswer(page, 'get_incoming_requests', { ok: [OFFER] });
      await page.clock.runFor(1000);
      await h.waitUntil(page, () => document.querySelector('#incoming-dialog').open);
      await check(page, 'incoming-dialog', 'incoming');
      await shot(page, `dialog-incoming-${label}`);
    } finally {
      await close();
    }
  });
}
