// The connection card in Chromium: start-up order, the adapter choice on load and refresh, the connection
// address and its QR Code, the copy buttons' feedback, the badge, and every failure path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './lib/page_harness.mjs';

const { skip, openPage } = h.pageSuite();

const URL_A = `https://192.168.1.20:8787#fingerprint=${h.FINGERPRINT}`;
const TWO_ADAPTERS = [{ name: 'eth0', ip: '192.168.1.20' }, { name: 'wlan0', ip: '10.0.0.7' }];
// What the page asks for at start, in this order.
const STARTUP_COMMANDS = [
  'get_network_adapters', 'get_local_ip', 'switch_network', 'generate_pairing_code', 'get_certificate_fingerprint',
];

function withAnswers(answers) {
  return { init: (a) => { window.__mockSetup = { answers: a }; }, arg: answers };
}

async function qrIsBlank(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector('#connection-qr');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    return data.every((value) => value === 0);
  });
}

test('start-up: the commands in order, the address with the fingerprint, the code, the badge and the copy buttons', skip, async () => {
  const { page, close } = await openPage();
  try {
    await h.waitForText(page, '#network-status', 'TLS server configured');
    const order = await page.evaluate((names) => window.__mock.calls.map((call) => call.cmd)
      .filter((cmd) => names.includes(cmd)), STARTUP_COMMANDS);
    assert.deepEqual(order, STARTUP_COMMANDS);
    assert.deepEqual(await h.calls(page, 'switch_network'), [{ ip: '192.168.1.20' }]);
    assert.equal(await h.textOf(page, '#connection-url'), URL_A);
    assert.equal(await h.textOf(page, '#pairing-code'), '482913');
    assert.deepEqual(
      await page.$$eval('#network-adapter option', (options) => options.map((o) => [o.value, o.textContent])),
      [['192.168.1.20', 'eth0 — 192.168.1.20']]);
    assert.equal(await h.isDisabled(page, '#copy-code'), false);
    assert.equal(await h.isDisabled(page, '#copy-url'), false);
    assert.equal(await h.isDisabled(page, '#network-adapter'), false);
    assert.equal(await h.isDisabled(page, '#refresh-network'), false);
  } finally {
    await close();
  }
});

test('the QR canvas is 220 x 220 with a white quiet zone and decodes to the connection address', skip, async () => {
  const { page, close } = await openPage({ deviceScaleFactor: 2 });
  try {
    await h.waitForText(page, '#network-status', 'TLS server configured');
    const geometry = await page.evaluate(() => {
      const canvas = document.querySelector('#connection-qr');
      const context = canvas.getContext('2d');
      const pixel = (x, y) => [...context.getImageData(x, y, 1, 1).data];
      const code = window.qrcode(0, 'M');
      code.addData(document.querySelector('#connection-url').textContent);
      code.make();
      const quiet = Math.floor((4 * 220) / (code.getModuleCount() + 8));
      let darkInQuietZone = false;
      const data = context.getImageData(0, 0, 220, 220).data;
      for (let y = 0; y < 220; y += 1) {
        for (let x = 0; x < 220; x += 1) {
          const inside = x >= quiet && x < 220 - quiet && y >= quiet && y < 220 - quiet;
          if (!inside && data[(y * 220 + x) * 4] < 128) darkInQuietZone = true;
        }
      }
      return {
        size: [canvas.width, canvas.height], corner: pixel(0, 0), finder: pixel(quiet + 1, quiet + 1), darkInQuietZone,
      };
    });
    assert.deepEqual(geometry.size, [220, 220]);
    assert.deepEqual(geometry.corner, [255, 255, 255, 255]);
    assert.deepEqual(geometry.finder, [0, 0, 0, 255]);
    assert.equal(geometry.darkInQuietZone, false);
    const file = path.join(h.SCREENSHOT_DIR, 'qr-code.png');
    await page.locator('#connection-qr').screenshot({ path: file });
    assert.deepEqual(await h.decodeQr(file), [URL_A]);
  } finally {
    await close();
  }
});

test('the adapter that get_local_ip reports is chosen; without it, or when it fails, the first', skip, async () => {
  const cases = [
    { localIp: { ok: '10.0.0.7' }, chosen: '10.0.0.7' },
    { localIp: { ok: '172.16.9.9' }, chosen: '192.168.1.20' },
    { localIp: { error: 'Network is unreachable (os error 101)' }, chosen: '192.168.1.20' },
  ];
  for (const { localIp, chosen } of cases) {
    const { page, close } = await openPage(
      withAnswers({ get_network_adapters: { ok: TWO_ADAPTERS }, get_local_ip: localIp }));
    try {
      await h.waitForText(page, '#network-status', 'TLS server configured');
      assert.deepEqual(await h.calls(page, 'switch_network'), [{ ip: chosen }], JSON.stringify(localIp));
      assert.equal(await page.$eval('#network-adapter', (s) => s.value), chosen);
      assert.equal(await h.textOf(page, '#connection-url'), `https://${chosen}:8787#fingerprint=${h.FINGERPRINT}`);
    } finally {
      await close();
    }
  }
});

test('Refresh Network keeps the previous choice while listed, else the reported address, else the first', skip, async () => {
  const { page, close } = await openPage(
    withAnswers({ get_network_adapters: { ok: TWO_ADAPTERS }, get_local_ip: { ok: '192.168.1.20' } }));
  try {
    await h.waitForText(page, '#network-status', 'TLS server configured');
    await page.selectOption('#network-adapter', '10.0.0.7');
    await h.waitForCalls(page, 'switch_network', 2);
    await h.waitForText(page, '#network-status', 'TLS server configured');

    await page.click('#refresh-network');
    await h.waitForCalls(page, 'switch_network', 3);
    await h.waitForText(page, '#network-status', 'TLS server configured');
    assert.deepEqual((await h.calls(page, 'switch_network')).at(-1), { ip: '10.0.0.7' }, 'previous choice kept');

    await h.setAnswer(page, 'get_network_adapters',
      { ok: [{ name: 'eth0', ip: '192.168.1.20' }, { name: 'eth1', ip: '172.20.0.2' }] });
    await page.click('#refresh-network');
    await h.waitForCalls(page, 'switch_network', 4);
    assert.deepEqual((await h.calls(page, 'switch_network')).at(-1), { ip: '192.168.1.20' }, 'reported address');

    await h.waitForText(page, '#network-status', 'TLS server configured');
    await h.setAnswer(page, 'get_network_adapters',
      { ok: [{ name: 'eth1', ip: '172.20.0.2' }, { name: 'eth2', ip: '10.9.9.9' }] });
    await page.click('#refresh-network');
    await h.waitForCalls(page, 'switch_network', 5);
    assert.deepEqual((await h.calls(page, 'switch_network')).at(-1), { ip: '172.20.0.2' }, 'first listed');
  } finally {
    await close();
  }
});

test('while a switch runs the selector and refresh are disabled and further starts are dropped', skip, async () => {
  const { page, close } = await openPage(
    withAnswers({ get_network_adapters: { ok: TWO_ADAPTERS }, switch_network: { hold: true } }));
  try {
    await h.waitForPending(page, 'switch_network');
    assert.equal(await h.textOf(page, '#network-status'), 'Connecting...');
    assert.equal(await h.isDisabled(page, '#network-adapter'), true);
    assert.equal(await h.isDisabled(page, '#refresh-network'), true);
    // A change event that still arrives, and a refresh, change nothing while the first activation runs.
    await page.evaluate(() => {
      const select = document.querySelector('#network-adapter');
      select.value = '10.0.0.7';
      select.dispatchEvent(new Event('change'));
      document.querySelector('#refresh-network').dispatchEvent(new MouseEvent('click'));
    });
    await h.settle(page);
    assert.equal((await h.calls(page, 'switch_network')).length, 1);
    assert.equal((await h.calls(page, 'get_network_adapters')).length, 1);
    await h.release(page, 'switch_network', '192.168.1.20');
    await h.waitForText(page, '#network-status', 'TLS server configured');
    assert.equal(await h.isDisabled(page, '#network-adapter'), false);
    assert.equal(await h.isDisabled(page, '#refresh-network'), false);
  } finally {
    await close();
  }
});

test('start-up failures: the badge, the text in place of the address, copy disabled and the QR blank', skip, async () => {
  const cases = [
    { answers: { get_certificate_fingerprint: { ok: 'AB'.repeat(32) } },
      text: 'Error: Invalid desktop certificate fingerprint', code: '------' },
    { answers: { get_certificate_fingerprint: { ok: 'ab'.repeat(31) } },
      text: 'Error: Invalid desktop certificate fingerprint', code: '------' },
    { answers: { get_network_adapters: { ok: [] } }, text: 'Error: No private IPv4 network found', code: '------',
      options: 0 },
    { answers: { get_network_adapters: { error: 'Address family not supported' } },
      text: 'Address family not supported', code: '------' },
    { answers: { switch_network: { error: 'Invalid local network address' } },
      text: 'Invalid local network address', code: '------' },
    { answers: { generate_pairing_code: { error: 'no code' } }, text: 'no code', code: '------' },
    { answers: { get_certificate_fingerprint: { error: 'Desktop identity initialization failed' } },
      text: 'Desktop identity initialization failed', code: '------' },
  ];
  for (const { answers, text, code, options } of cases) {
    const { page, close } = await openPage(withAnswers(answers));
    try {
      await h.waitForText(page, '#network-status', 'Network error');
      assert.equal(await h.textOf(page, '#connection-url'), text);
      assert.equal(await h.textOf(page, '#pairing-code'), code);
      assert.equal(await h.isDisabled(page, '#copy-code'), true);
      assert.equal(await h.isDisabled(page, '#copy-url'), true);
      assert.equal(await qrIsBlank(page), true);
      assert.equal(await h.isDisabled(page, '#refresh-network'), false, 'the user can retry');
      if (options !== undefined) assert.equal(await page.$$eval('#network-adapter option', (o) => o.length), options);
    } finally {
      await close();
    }
  }
});

test('a failed refresh of the adapter list keeps the old options', skip, async () => {
  const { page, close } = await openPage(withAnswers({ get_network_adapters: { ok: TWO_ADAPTERS } }));
  try {
    await h.waitForText(page, '#network-status', 'TLS server configured');
    await h.setAnswer(page, 'get_network_adapters', { error: 'Cannot query adapters' });
    await page.click('#refresh-network');
    await h.waitForText(page, '#network-status', 'Network error');
    assert.equal(await h.textOf(page, '#connection-url'), 'Cannot query adapters');
    assert.equal(await page.$$eval('#network-adapter option', (o) => o.length), 2);
  } finally {
    await close();
  }
});

test('a failed switch from the selector: "Switch failed", the code stays, copying is off and the QR blank', skip, async () => {
  const { page, close } = await openPage(withAnswers({ get_network_adapters: { ok: TWO_ADAPTERS } }));
  try {
    await h.waitForText(page, '#network-status', 'TLS server configured');
    await h.setAnswer(page, 'switch_network', { error: 'Invalid local network address' });
    await page.selectOption('#network-adapter', '10.0.0.7');
    await h.waitForText(page, '#network-status', 'Switch failed');
    assert.equal(await h.textOf(page, '#connection-url'), 'Invalid local network address');
    assert.equal(await h.textOf(page, '#pairing-code'), '482913');
    assert.equal(await h.isDisabled(page, '#copy-code'), true);
    assert.equal(await h.isDisabled(page, '#copy-url'), true);
    assert.equal(await qrIsBlank(page), true);
    assert.equal(await h.isDisabled(page, '#network-adapter'), false);

    // A later successful switch brings everything back.
    await h.setAnswer(page, 'switch_network', { ok: '10.0.0.7' });
    await page.selectOption('#network-adapter', '192.168.1.20');
    await h.waitForText(page, '#network-status', 'TLS server configured');
    assert.equal(await h.textOf(page, '#connection-url'), `https://10.0.0.7:8787#fingerprint=${h.FINGERPRINT}`);
    assert.equal(await qrIsBlank(page), false);
  } finally {
    await close();
  }
});

test('copy buttons: the whole address or the six digits, "Copied!" for 1500 ms after the latest click, "Copy manually" on refusal', skip, async () => {
  const { page, close } = await openPage();
  try {
    await h.waitForText(page, '#network-status', 'TLS server configured');
    await page.click('#copy-url');
    await h.waitForText(page, '#copy-url', 'Copied!');
    await page.click('#copy-code');
    await h.waitForText(page, '#copy-code', 'Copied!');
    assert.deepEqual(await page.evaluate(() => window.__mock.clipboard), [URL_A, '482913']);

    await page.clock.runFor(1000);
    await page.click('#copy-url');
    await page.clock.runFor(600);
    assert.equal(await h.textOf(page, '#copy-url'), 'Copied!', 'the second click starts its own 1500 ms');
    assert.equal(await h.textOf(page, '#copy-code'), 'Copy code');
    await page.clock.runFor(900);
    assert.equal(await h.textOf(page, '#copy-url'), 'Copy connection URL');
    assert.equal(await h.isDisabled(page, '#copy-url'), false);

    await page.evaluate(() => { window.__mock.clipboardRefuses = true; });
    await page.click('#copy-code');
    await h.waitForText(page, '#copy-code', 'Copy manually');
    await page.clock.runFor(1499);
    assert.equal(await h.textOf(page, '#copy-code'), 'Copy manually');
    await page.clock.runFor(1);
    assert.equal(await h.textOf(page, '#copy-code'), 'Copy code');
  } finally {
    await close();
  }
});
