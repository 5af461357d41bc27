// The desktop page in the real window (WebKitGTK under Xvfb, driven through WebKitWebDriver) beside a test shell
// on a second test host: the discovery error without an avahi-daemon and the recovery once one runs, every
// dialog at the smallest and the default window size, the keyboard focus across refreshes and dialogs, and
// one card for a peer that restarted on its address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createHosts, destroyAll } from './lib/netns.mjs';
import { startServingShell } from './lib/shell.mjs';
import { Desktop, ENTER, ESCAPE } from './lib/desktop.mjs';
import { measureDialog, layoutFaults } from './lib/dialog_layout.mjs';
import { windowSuiteOptions } from './lib/window.mjs';

const opts = windowSuiteOptions();

const DISCOVERY_WAIT_MS = 30000;
const SIZES = [{ width: 420, height: 500 }, { width: 1100, height: 800 }];
const DEFAULT_SIZE = SIZES[1];
const OVERVIEW_SIZE = { width: 1100, height: 1150 };
const REFRESH_MS = 3000;
const SHARED_FILES = 8;
const CARD_BUTTON = (label) => "[...document.querySelectorAll('#nearby-devices .device-card button')]"
  + `.find((b) => b.textContent === ${JSON.stringify(label)})`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('the page in the real window', opts, async (t) => {
  const hosts = await createHosts(2, { prefix: 'zk' });
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-window-page-'));
  fs.chmodSync(scratch, 0o755);
  const started = [];
  const desk = new Desktop(hosts[0], 'w');
  t.after(async () => {
    await desk.win?.stop().catch(() => {});
    for (const shell of started) await shell.close();
    await destroyAll();
    for (const dir of [desk.dir, scratch]) {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  });
  const win = () => desk.win;
  let peer;

  // Opens a dialog at each size through its own control, checks where its parts are, and closes it again.
  async function checkAtBothSizes(id, open, shut) {
    for (const size of SIZES) {
      await win().setRect(size);
      await open();
      await desk.waitFor(`document.getElementById(${JSON.stringify(id)}).open`, `${id} open`);
      await win().screenshot(); // two frames: the layout has settled
      const seen = await win().exec(`return (${measureDialog.toString()})(arguments[0]);`, id);
      assert.deepEqual(seen.viewport, size, 'the page fills the window');
      assert.deepEqual(layoutFaults(seen), [], `${id} at ${size.width} x ${size.height}: ${JSON.stringify(seen)}`);
      await desk.screenshot(`window-${id}-${size.width}x${size.height}`);
      await shut();
      await desk.waitFor(`!document.getElementById(${JSON.stringify(id)}).open`, `${id} closed`);
    }
    await win().setRect(DEFAULT_SIZE);
  }

  await t.test('without an avahi-daemon the list shows the discovery error; Refresh Network finds a daemon started later', async () => {
    await hosts[0].stopAvahi();
    await desk.start();
    await desk.waitFor('document.getElementById("discovery-status").textContent.startsWith("Discovery error: ")',
      'the discovery error');
    assert.match(await desk.text('discovery-status'), /^Discovery error: Discovery unavailable: \S/);
    assert.equal(await desk.text('network-status'), 'TLS server configured', 'the service runs without discovery');

    await hosts[0].startAvahi();
    peer = await startServingShell(hosts[1], scratch, started);
    await desk.click('#refresh-network');
    await desk.waitFor('document.querySelector("#nearby-devices .device-connect")', 'the peer listed',
      DISCOVERY_WAIT_MS);
    assert.equal(await desk.text('discovery-status'), '1 nearby device(s) found');
  });

  await t.test('the pairing dialog at both sizes: heading, code field and actions in view', async () => {
    await checkAtBothSizes('peer-dialog', () => desk.click('#nearby-devices .device-connect'),
      () => desk.press(ESCAPE));
    await desk.click('#nearby-devices .device-connect');
    await desk.type('#peer-pin', await peer.call('generate_pairing_code'));
    await desk.click('#peer-connect');
    await desk.waitFor(
      '!document.getElementById("peer-dialog").open && document.querySelector("#nearby-devices .connected-label")',
      'CONNECTED');
  });

  await t.test('a device button keeps the keyboard focus across three refreshes; a dialog gives it back', async () => {
    const marked = await win().exec(`const b = ${CARD_BUTTON('Send folder')}; b.dataset.marked = 'yes'; b.focus();
      return document.activeElement === b;`);
    assert.equal(marked, true);
    await sleep(3 * REFRESH_MS + 600);
    assert.equal(await win().exec('return document.activeElement.dataset.marked ?? document.activeElement.outerHTML;'),
      'yes');

    await win().exec(`${CARD_BUTTON('Receive files')}.focus();`);
    await desk.press(ENTER);
    await desk.waitFor('document.getElementById("receive-dialog").open', 'the receive dialog');
    await sleep(REFRESH_MS + 600);
    await desk.press(ESCAPE);
    await desk.waitFor('!document.getElementById("receive-dialog").open', 'the receive dialog closing');
    assert.equal(await win().exec('return document.activeElement.textContent;'), 'Receive files');
    assert.equal(await win().exec('return document.activeElement.closest(".device-card") !== null;'), true);
  });

  await t.test('the receive dialog at both sizes, with its list and the dashboard of a download', async () => {
    const paths = [];
    for (let i = 1; i <= SHARED_FILES; i += 1) {
      const file = path.join(scratch, `holiday photo ${i}.jpg`);
      fs.writeFileSync(file, Buffer.alloc(1000 * i, i));
      paths.push(file);
    }
    assert.equal(await peer.call('share_files', { paths }), SHARED_FILES);
    const openReceive = async () => {
      await win().exec(`${CARD_BUTTON('Receive files')}.click();`);
      await desk.waitFor(
        `document.getElementById("receive-message").textContent === "${SHARED_FILES} shared file(s)"`, 'the list');
    };
    await openReceive();
    await desk.click('#remote-files .remote-file-row button');
    await desk.waitFor(
      'document.getElementById("receive-message").textContent.startsWith("SHA-256 verified. Saved to ")',
      'the download');
    await desk.click('#receive-close');
    await checkAtBothSizes('receive-dialog', openReceive, () => desk.click('#receive-close'));
    // The window as docs/ shows it: at its top, nothing focused, tall enough for the phone's card.
    await win().exec('document.activeElement?.blur(); window.scrollTo(0, 0);');
    await win().setRect(OVERVIEW_SIZE);
    await desk.screenshot('window-overview');
    await win().setRect(DEFAULT_SIZE);
  });

  await t.test('the batch dialog at both sizes, with a scanned folder', async () => {
    const album = path.join(scratch, 'album');
    fs.mkdirSync(album);
    for (let i = 0; i < 3; i += 1) fs.writeFileSync(path.join(album, `p${i}.raw`), Buffer.alloc(2048, i));
    desk.answerDialogs([album]);
    await checkAtBothSizes('batch-dialog', async () => {
      await win().exec(`${CARD_BUTTON('Send folder')}.click();`);
      await desk.waitFor('document.getElementById("batch-dialog").open', 'the batch dialog');
      await desk.click('#batch-add-folders');
      await desk.waitFor('!document.getElementById("batch-send").disabled', 'the scan');
    }, () => desk.click('#batch-close'));
  });

  await t.test('the approval dialog at both sizes', async () => {
    const own = await peer.waitFor(
      async () => (await peer.call('get_nearby_devices')).find((d) => d.addresses.includes(hosts[0].ip)),
      DISCOVERY_WAIT_MS, 'the window seen by the peer');
    await peer.call('connect_peer', { id: own.id, pairing: await desk.text('pairing-code') });
    const file = path.join(scratch, 'a long name for an offered holiday video file.mkv');
    fs.writeFileSync(file, Buffer.alloc(4096, 7));
    const offers = [];
    await checkAtBothSizes('incoming-dialog', async () => {
      offers.push(peer.raw('send_peer_file', { id: own.id, path: file }));
    }, () => desk.click('#incoming-decline'));
    for (const answer of await Promise.all(offers)) assert.ok(answer.error, JSON.stringify(answer));
  });

  await t.test('a peer restarted on its address without a goodbye shows one card, its new identity', async () => {
    hosts[1].setLinked(false);
    await peer.close();
    hosts[1].setLinked(true);
    peer = await startServingShell(hosts[1], scratch, started);
    await desk.waitFor('document.querySelectorAll("#nearby-devices .device-card").length === 1'
      + ' && document.querySelector("#nearby-devices .device-connect")',
      'one unpaired card', DISCOVERY_WAIT_MS);
    await sleep(REFRESH_MS + 600);
    const cards = await win().exec(
      'return [...document.querySelectorAll("#nearby-devices .device-card")].map((c) => c.textContent);');
    assert.equal(cards.length, 1, JSON.stringify(cards));
    assert.ok(cards[0].includes(hosts[1].ip) && cards[0].includes('Connect') && !cards[0].includes('CONNECTED'),
      cards[0]);
  });
});
