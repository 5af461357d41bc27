// Nearby devices and the pairing dialog in Chromium: cards and their actions, polling and its busy flag,
// discovery and disconnect failures, pin sanitising, the connecting state, Escape, and literal names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './lib/page_harness.mjs';

const { skip, openPage } = h.pageSuite();

const MARKUP_NAME = '<img src=x onerror="window.__pwned=1">';

function devicesSetup(devices, peers, extra = {}) {
  return {
    init: ([d, p, e]) => {
      window.__mockSetup = { answers: { get_nearby_devices: { ok: d }, get_connected_peers: { ok: p }, ...e } };
    },
    arg: [devices, peers.map((id) => ({ id, fingerprint: 'cd'.repeat(32) })), extra],
  };
}

async function cards(page) {
  return page.$$eval('#nearby-devices .device-card', (nodes) => nodes.map((card) => ({
    icon: card.querySelector('.device-icon').textContent,
    name: card.querySelector('.device-info h3').textContent,
    lines: [...card.querySelectorAll('.device-info p')].map((p) => p.textContent),
    actions: [...card.querySelector('.device-actions').children].map((node) =>
      `${node.tagName.toLowerCase()}${node.className ? `.${node.className}` : ''}:${node.textContent}`
      + `${node.disabled ? ':disabled' : ''}`),
  })));
}

test('no device found: the searching text and an empty list', skip, async () => {
  const { page, close } = await openPage();
  try {
    await h.waitForCalls(page, 'get_connected_peers', 1);
    await h.settle(page);
    assert.equal(await h.textOf(page, '#discovery-status'), 'Searching for nearby devices...');
    assert.deepEqual(await cards(page), []);
  } finally {
    await close();
  }
});

test('cards in the answer order; paired devices get CONNECTED and their four actions, others "Connect"', skip, async () => {
  const { page, close } = await openPage(devicesSetup([h.OTHER_DEVICE, h.PAIRED_DEVICE], [h.PAIRED_DEVICE.id]));
  try {
    await h.waitForText(page, '#discovery-status', '2 nearby device(s) found');
    assert.deepEqual(await cards(page), [
      {
        icon: '▣', name: 'attic-desktop', lines: ['linux', '192.168.1.44'], actions: ['button.device-connect:Connect'],
      },
      {
        icon: '▣', name: 'studio-laptop', lines: ['linux', '192.168.1.31, fe80::1%eth0'],
        actions: [
          'span.connected-label:CONNECTED', 'button:Receive files', 'button:Send files', 'button:Send folder',
          'button.secondary:Disconnect',
        ],
      },
    ]);
    assert.equal(await page.$eval('.device-card:nth-child(2) .device-actions button:nth-of-type(2)', (b) => b.title),
      'Send a file securely');
    const order = await page.evaluate(() => window.__mock.calls.map((c) => c.cmd)
      .filter((cmd) => cmd === 'get_nearby_devices' || cmd === 'get_connected_peers'));
    assert.deepEqual(order, ['get_nearby_devices', 'get_connected_peers']);
    await h.screenshot(page, 'paired');
  } finally {
    await close();
  }
});

test('markup in a device name, system or address is shown as text and never runs', skip, async () => {
  const hostile = { ...h.OTHER_DEVICE, name: MARKUP_NAME, os: '<b>linux</b>', addresses: ['<script>x</script>'] };
  const { page, close } = await openPage(devicesSetup([hostile], []));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    const [card] = await cards(page);
    assert.equal(card.name, MARKUP_NAME);
    assert.deepEqual(card.lines, ['<b>linux</b>', '<script>x</script>']);
    assert.equal(
      await page.$$eval('#nearby-devices img, #nearby-devices b, #nearby-devices script', (n) => n.length), 0);
    await page.click('.device-connect');
    assert.equal(await h.textOf(page, '#peer-name'), MARKUP_NAME);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  } finally {
    await close();
  }
});

test('the list refreshes every 3000 ms and a refresh that is still running drops the next ones', skip, async () => {
  const { page, close } = await openPage(devicesSetup([h.PAIRED_DEVICE], []));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    await page.clock.runFor(2999);
    assert.equal((await h.calls(page, 'get_nearby_devices')).length, 1);
    await page.clock.runFor(1);
    await h.waitForCalls(page, 'get_nearby_devices', 2);

    await h.setAnswer(page, 'get_nearby_devices', { hold: true });
    await page.clock.runFor(3000);
    await h.waitForPending(page, 'get_nearby_devices');
    await page.click('#refresh-devices');
    await page.clock.runFor(6000);
    await h.settle(page);
    assert.equal((await h.calls(page, 'get_nearby_devices')).length, 3,
      'ticks and clicks during the refresh are dropped');
    await h.release(page, 'get_nearby_devices', [h.PAIRED_DEVICE, h.OTHER_DEVICE]);
    await h.waitForText(page, '#discovery-status', '2 nearby device(s) found');
    await h.setAnswer(page, 'get_nearby_devices', { ok: [] });
    await page.click('#refresh-devices');
    await h.waitForText(page, '#discovery-status', 'Searching for nearby devices...');
  } finally {
    await close();
  }
});

test('a failing discovery command shows "Discovery error: " and keeps the previous cards', skip, async () => {
  const { page, close } = await openPage(devicesSetup([h.PAIRED_DEVICE], []));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    await h.setAnswer(page, 'get_connected_peers', { error: 'peer store unavailable' });
    await page.click('#refresh-devices');
    await h.waitForText(page, '#discovery-status', 'Discovery error: peer store unavailable');
    assert.equal((await cards(page)).length, 1);
    await h.setAnswer(page, 'get_nearby_devices', { error: 'browse failed' });
    await page.clock.runFor(3000);
    await h.waitForText(page, '#discovery-status', 'Discovery error: browse failed');
  } finally {
    await close();
  }
});

test('Disconnect: refreshes to "Connect" on success; on failure says so and enables the button again', skip, async () => {
  const { page, close } = await openPage(
    devicesSetup([h.PAIRED_DEVICE], [h.PAIRED_DEVICE.id], { disconnect_peer: { hold: true } }));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    const disconnect = '.device-actions button.secondary';
    await page.click(disconnect);
    await h.waitForPending(page, 'disconnect_peer');
    assert.equal(await h.isDisabled(page, disconnect), true);
    await h.fail(page, 'disconnect_peer', 'Disconnect failed: status 500');
    await h.waitForText(page, '#discovery-status', 'Disconnect failed: Disconnect failed: status 500');
    assert.equal(await h.isDisabled(page, disconnect), false);
    assert.deepEqual(await h.calls(page, 'disconnect_peer'), [{ id: h.PAIRED_DEVICE.id }]);

    await h.setAnswer(page, 'disconnect_peer', { ok: null });
    await h.setAnswer(page, 'get_connected_peers', { ok: [] });
    await page.click(disconnect);
    await h.waitUntil(page, () => document.querySelector('.device-connect') !== null);
    assert.equal(await h.textOf(page, '#discovery-status'), '1 nearby device(s) found');
  } finally {
    await close();
  }
});

test('the pin keeps only its first six ASCII digits; a short or empty code asks for six digits without calling', skip, async () => {
  const { page, close } = await openPage(devicesSetup([h.OTHER_DEVICE], []));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    await page.click('.device-connect');
    assert.equal(await h.isOpen(page, '#peer-dialog'), true);
    assert.equal(await h.textOf(page, '#peer-name'), 'attic-desktop');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'peer-pin');

    await page.keyboard.type('12a3');
    assert.equal(await page.inputValue('#peer-pin'), '123');
    await page.fill('#peer-pin', '');
    await page.evaluate(() => {
      const pin = document.querySelector('#peer-pin');
      pin.value = '1234567';
      pin.dispatchEvent(new Event('input'));
    });
    assert.equal(await page.inputValue('#peer-pin'), '123456', 'a pasted run of seven digits keeps six');
    await page.evaluate(() => {
      const pin = document.querySelector('#peer-pin');
      pin.value = '１２3٤56 7';
      pin.dispatchEvent(new Event('input'));
    });
    assert.equal(await page.inputValue('#peer-pin'), '3567', 'full-width and Arabic-Indic digits are not ASCII');

    for (const value of ['12345', '']) {
      await page.fill('#peer-pin', value);
      await page.click('#peer-connect');
      assert.equal(await h.textOf(page, '#peer-message'), 'Enter a valid six-digit pairing code.');
    }
    assert.deepEqual(await h.calls(page, 'connect_peer'), []);
  } finally {
    await close();
  }
});

test('pairing: Enter connects; while connecting everything is disabled and Escape and Cancel are refused; a failure keeps the code', skip, async () => {
  const { page, close } = await openPage(
    devicesSetup([h.OTHER_DEVICE], [], { connect_peer: { hold: true } }));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    await page.click('.device-connect');
    await page.keyboard.type('654321');
    await page.keyboard.press('Enter');
    await h.waitForPending(page, 'connect_peer');
    assert.deepEqual(await h.calls(page, 'connect_peer'), [{ id: h.OTHER_DEVICE.id, pairing: '654321' }]);
    assert.equal(await h.textOf(page, '#peer-message'), 'Authenticating secure connection...');
    for (const id of ['#peer-connect', '#peer-cancel', '#peer-pin']) {
      assert.equal(await h.isDisabled(page, id), true, id);
    }
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('Escape');
    await page.evaluate(() => document.querySelector('#peer-cancel').dispatchEvent(new MouseEvent('click')));
    assert.equal(await h.isOpen(page, '#peer-dialog'), true, 'Escape and Cancel do not close while connecting');
    await page.evaluate(() => document.querySelector('#peer-connect').dispatchEvent(new MouseEvent('click')));
    await h.settle(page);
    assert.equal((await h.calls(page, 'connect_peer')).length, 1, 'a second start is dropped');

    await h.fail(page, 'connect_peer', 'Pairing code rejected');
    await h.waitForText(page, '#peer-message', 'Connection failed: Pairing code rejected');
    assert.equal(await h.isOpen(page, '#peer-dialog'), true);
    assert.equal(await page.inputValue('#peer-pin'), '654321');
    for (const id of ['#peer-connect', '#peer-cancel', '#peer-pin']) {
      assert.equal(await h.isDisabled(page, id), false, id);
    }
    await h.screenshot(page, 'pairing-failed');

    const before = (await h.calls(page, 'get_nearby_devices')).length;
    await h.setAnswer(page, 'get_connected_peers', { ok: [{ id: h.OTHER_DEVICE.id, fingerprint: 'ef'.repeat(32) }] });
    await page.click('#peer-connect');
    await h.waitForPending(page, 'connect_peer');
    await h.release(page, 'connect_peer', { id: h.OTHER_DEVICE.id, fingerprint: 'ef'.repeat(32) });
    await h.waitUntil(page, () => !document.querySelector('#peer-dialog').open);
    assert.equal(await page.inputValue('#peer-pin'), '');
    await h.waitUntil(page, () => document.querySelector('.connected-label') !== null);
    assert.ok((await h.calls(page, 'get_nearby_devices')).length > before, 'the list was refreshed');
  } finally {
    await close();
  }
});

test('Escape and Cancel close the idle pairing dialog and clear the code', skip, async () => {
  const { page, close } = await openPage(devicesSetup([h.OTHER_DEVICE], []));
  try {
    await h.waitForText(page, '#discovery-status', '1 nearby device(s) found');
    for (const how of ['Escape', 'Cancel', 'Escape']) {
      await page.click('.device-connect');
      await page.keyboard.type('111');
      if (how === 'Escape') await page.keyboard.press('Escape');
      else await page.click('#peer-cancel');
      assert.equal(await h.isOpen(page, '#peer-dialog'), false, how);
      assert.equal(await page.inputValue('#peer-pin'), '', how);
    }
    // The dialog's Connect with no remembered device does nothing.
    await page.evaluate(() => document.querySelector('#peer-connect').dispatchEvent(new MouseEvent('click')));
    await h.settle(page);
    assert.deepEqual(await h.calls(page, 'connect_peer'), []);
  } finally {
    await close();
  }
});
