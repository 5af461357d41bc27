// Desktop page structure and style in Chromium: regions, ids and fixed texts, the size and duration
// formats, the dark style, the narrow layouts, reduced motion, the page's policy-clean markup and its files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { createRequire } from 'node:module';
import * as h from './lib/page_harness.mjs';

const { skip, openPage } = h.pageSuite();

test('every region, id and fixed text is in place at load', skip, async () => {
  const { page, close } = await openPage({
    init: () => { window.__mockSetup = { answers: { get_network_adapters: { hold: true } } }; },
  });
  try {
    assert.equal(await page.title(), 'ZELK Transfer');
    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]').content,
      order: [...document.head.querySelectorAll('link[rel=stylesheet], script')].map((node) =>
        `${node.tagName}:${node.getAttribute('href') ?? node.getAttribute('src')}:${node.type}`),
    }));
    assert.deepEqual(head, {
      lang: 'en',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1',
      order: ['LINK:./styles.css:', 'SCRIPT:./vendor/qrcode.js:', 'SCRIPT:./main.js:module'],
    });
    const initial = {
      '#network-status': 'Initializing...',
      '#discovery-status': 'Searching for nearby devices...',
      '#refresh-devices': 'Refresh',
      '#pairing-code': '------',
      '#copy-code': 'Copy code',
      '#connection-url': 'Detecting network...',
      '#copy-url': 'Copy connection URL',
      '#refresh-network': 'Refresh Network',
      '#select-files': 'Browse Files',
      '#file-status': 'No files selected',
      '#transfer-stage': 'PREPARING',
      '#transfer-percent': '0.0%',
      '#transfer-bytes': '0 B / 0 B',
      '#transfer-speed': '--',
      '#transfer-eta': '--',
      '#transfer-elapsed': '0s',
      '#download-stage': 'PREPARING',
      '#download-percent': '0.0%',
      '#download-bytes': '0 B / 0 B',
      '#download-elapsed': '0s',
      '#incoming-decline': 'Decline',
      '#incoming-accept': 'Accept',
      '#receive-peer-name': 'Receive files',
      '#refresh-remote-files': 'Refresh files',
      '#receive-close': 'Close',
      '#batch-add-files': '+ Add files',
      '#batch-add-folders': '+ Add folders',
      '#batch-summary': 'No items selected',
      '#batch-close': 'Cancel',
      '#batch-send': 'Send all',
      '#peer-name': 'Connect device',
      '#peer-connect': 'Establish secure connection',
      '#peer-cancel': 'Cancel',
      '.upload-icon': '↑',
      '.zelk-wordmark': 'CORVANTIX',
      'h1': 'ZELK TRANSFER',
      '.hero-tag': 'DESKTOP TO DESKTOP',
      '.list-heading': 'SHARED FILES',
      '.local-label': 'LAN',
    };
    const seen = await page.evaluate((selectors) =>
      Object.fromEntries(selectors.map((s) => [s, document.querySelector(s)?.textContent.trim() ?? null])),
    Object.keys(initial));
    assert.deepEqual(seen, initial);

    const states = await page.evaluate(() => ({
      hidden: ['#send-status', '#transfer-dashboard', '#download-dashboard']
        .map((s) => document.querySelector(s).hidden),
      disabled: ['#copy-code', '#copy-url', '#batch-send'].map((s) => document.querySelector(s).disabled),
      dialogs: [...document.querySelectorAll('.discovery-card dialog')].map((d) => d.id),
      logoAlt: document.querySelector('.zelk-symbol img').alt,
      radarHidden: document.querySelector('.zelk-radar').getAttribute('aria-hidden'),
      rings: [...document.querySelectorAll('.zelk-radar .radar-ring')].map((r) => r.className),
      sendMessageRole: document.querySelector('#send-message').getAttribute('role'),
      pin: (({ type, inputMode, maxLength, autocomplete, placeholder }) =>
        ({ type, inputMode, maxLength, autocomplete, placeholder }))(document.querySelector('#peer-pin')),
      pinLabel: document.querySelector('label[for=peer-pin]').textContent,
      canvas: [document.querySelector('#connection-qr').width, document.querySelector('#connection-qr').height],
    }));
    assert.deepEqual(states, {
      hidden: [true, true, true],
      disabled: [true, true, true],
      dialogs: ['incoming-dialog', 'receive-dialog', 'batch-dialog', 'peer-dialog'],
      logoAlt: 'CORVANTIX',
      radarHidden: 'true',
      rings: ['radar-ring ring-one', 'radar-ring ring-two', 'radar-ring ring-three'],
      sendMessageRole: 'status',
      pin: { type: 'password', inputMode: 'numeric', maxLength: 6, autocomplete: 'off', placeholder: '000000' },
      pinLabel: 'Pairing code',
      canvas: [220, 220],
    });

    const classes = await page.evaluate(() => Object.fromEntries(
      ['refresh-devices', 'copy-code', 'copy-url', 'incoming-decline', 'refresh-remote-files', 'receive-close',
        'peer-cancel', 'select-files'].map((id) => [id, document.getElementById(id).className])));
    assert.deepEqual(classes, {
      'refresh-devices': 'secondary', 'copy-code': 'secondary', 'copy-url': 'secondary',
      'incoming-decline': 'secondary', 'refresh-remote-files': 'secondary', 'receive-close': 'secondary',
      'peer-cancel': 'secondary', 'select-files': 'primary',
    });

    // Fixed texts of the regions and dialogs, in document order.
    const body = await page.evaluate(() => document.body.innerText.replace(/\s+/g, ' '));
    const inOrder = [
      'SEAMLESS. WIRELESS. LOCAL.', '01 / DESKTOP TRANSFER', 'ZELK / LOCAL NETWORK', 'Beyond cables.',
      'Discover. Connect. Transfer.', 'Nearby Devices', 'Discover laptops running ZELK Transfer on your local network.',
      '02 / MOBILE CONNECTION', 'Connect your phone', 'Scan using the ZELK Android app.', 'Network adapter',
      'Switch networks only after transfers finish.', 'PAIRING CODE', '03 / FILE SHARING', 'Share files',
      'Send files directly to your phone.', 'Drag & Drop', 'Drop your files anywhere in this window',
      'Local network transfer', 'No cloud storage required. Keep both devices on the same network.',
    ];
    let from = 0;
    for (const piece of inOrder) {
      const at = body.toUpperCase().indexOf(piece.toUpperCase(), from);
      assert.ok(at >= 0, `"${piece}" after position ${from}`);
      from = at + piece.length;
    }
    const dialogTexts = await page.evaluate(() => Object.fromEntries(
      [...document.querySelectorAll('dialog')].map((d) => [d.id, d.textContent.replace(/\s+/g, ' ').trim()])));
    const expectations = {
      'incoming-dialog': ['ZELK / INCOMING TRANSFER', 'Incoming transfer',
        'An authenticated desktop session wants to send you files.', 'FILENAME', 'Decline', 'Accept',
        'TLS 1.3 / SHA-256 INTEGRITY'],
      'receive-dialog': ['ZELK / SECURE TRANSFER', 'Receive files', 'Browse files shared by the connected device.',
        'SPEED', 'ETA', 'STAGE TIME', 'Refresh files', 'Close', 'TLS 1.3 / SHA-256 VERIFIED DOWNLOADS'],
      'batch-dialog': ['ZELK / BATCH TRANSFER', 'Send files and folders', '+ Add files', '+ Add folders',
        'Drop files and folders here', 'Multiple items supported', 'No items selected', 'Cancel', 'Send all'],
      'peer-dialog': ['ZELK / SECURE PAIRING', 'Connect device',
        'Enter the six-digit pairing code displayed on the other laptop. Certificate verification is automatic.',
        'Pairing code', 'Establish secure connection', 'Cancel', 'TLS 1.3 / SHA-256 CERTIFICATE PINNING'],
    };
    for (const [id, pieces] of Object.entries(expectations)) {
      let at = 0;
      for (const piece of pieces) {
        const found = dialogTexts[id].indexOf(piece, at);
        assert.ok(found >= 0, `${id}: "${piece}"`);
        at = found + piece.length;
      }
    }
    await h.screenshot(page, 'start');
  } finally {
    await close();
  }
});

test('formatRemoteSize: decimal units, two decimals from KB, halves round up', skip, async () => {
  const { page, close } = await openPage();
  try {
    const table = [
      [0, '0 B'], [1, '1 B'], [999, '999 B'], [1000, '1.00 KB'], [1005, '1.01 KB'], [1023, '1.02 KB'],
      [1125, '1.13 KB'], [999999, '1000.00 KB'], [1000000, '1.00 MB'], [1500000, '1.50 MB'],
      [2147483648, '2.15 GB'], [100000000000, '100.00 GB'], [1e12, '1.00 TB'], [1500000000000000, '1500.00 TB'],
      [0.4, '0 B'], [12345.678, '12.35 KB'],
    ];
    const seen = await page.evaluate((values) => values.map((v) => window.zelkPage.formatRemoteSize(v)),
      table.map(([v]) => v));
    assert.deepEqual(seen, table.map(([, text]) => text));
  } finally {
    await close();
  }
});

test('formatTransferTime: seconds rounded up, minutes, hours, and "--" for what is not a duration', skip, async () => {
  const { page, close } = await openPage();
  try {
    const table = [
      [0, '0s'], [0.2, '1s'], [59, '59s'], [59.5, '1m 0s'], [61, '1m 1s'], [3599, '59m 59s'],
      [3599.01, '1h 0m'], [3600, '1h 0m'], [7322, '2h 2m'], [null, '--'], [-1, '--'], ['12', '--'],
      [Number.NaN, '--'], [Number.POSITIVE_INFINITY, '--'], [undefined, '--'],
    ];
    const seen = await page.evaluate((values) => values.map((v) => window.zelkPage.formatTransferTime(v)),
      table.map(([v]) => v));
    // NaN, infinity and undefined do not survive the trip as JSON; try them in the page itself.
    const special = await page.evaluate(() =>
      [NaN, Infinity, undefined].map((v) => window.zelkPage.formatTransferTime(v)));
    assert.deepEqual(seen.slice(0, 12), table.slice(0, 12).map(([, text]) => text));
    assert.deepEqual(special, ['--', '--', '--']);
  } finally {
    await close();
  }
});

test('dark style: theme, type, cards, badge, radar and dialogs as resolved', skip, async () => {
  const { page, close } = await openPage();
  try {
    await h.waitForText(page, '#network-status', 'TLS server configured');
    const style = await page.evaluate(() => {
      const cs = (selector) => getComputedStyle(document.querySelector(selector));
      const dialog = document.querySelector('#peer-dialog');
      dialog.showModal();
      const peer = getComputedStyle(dialog);
      const backdrop = getComputedStyle(dialog, '::backdrop');
      const result = {
        rootBackground: cs('html').backgroundColor,
        bodyColor: cs('body').color,
        bodyMargin: cs('body').margin,
        font: cs('body').fontFamily,
        interLoaded: document.fonts.check('16px Inter'),
        boxSizing: cs('.card').boxSizing,
        card: [cs('.card').backgroundColor, cs('.card').borderTopColor, cs('.card').borderTopLeftRadius,
          cs('.card').padding],
        dashboardMax: cs('.dashboard').maxWidth,
        badge: [cs('#network-status').borderTopLeftRadius, cs('#network-status').fontSize,
          cs('#network-status').backgroundColor],
        h1: [cs('h1').fontSize, cs('h1').fontWeight, cs('h1').letterSpacing],
        radar: [cs('.zelk-radar').width, cs('.zelk-radar').borderTopLeftRadius, cs('.zelk-radar').overflow],
        sweep: [cs('.radar-sweep').animationName, cs('.radar-sweep').animationDuration,
          cs('.radar-sweep').animationTimingFunction, cs('.radar-sweep').animationIterationCount],
        workspace: cs('.workspace').gridTemplateColumns.split(' ').length,
        qrWidth: document.querySelector('#connection-qr').getBoundingClientRect().width,
        pairingFont: [cs('#pairing-code').fontSize, cs('#pairing-code').letterSpacing],
        primary: cs('#select-files').backgroundImage.startsWith('linear-gradient'),
        disabledOpacity: cs('#batch-send').opacity,
        peerDialog: [peer.backgroundColor, peer.borderTopLeftRadius, peer.padding, peer.width],
        backdrop: [backdrop.backgroundColor, backdrop.backdropFilter],
        dialogAnimation: peer.animationName,
      };
      dialog.close();
      return result;
    });
    assert.deepEqual(style, {
      rootBackground: 'rgb(0, 0, 0)',
      bodyColor: 'rgb(237, 237, 237)',
      bodyMargin: '0px',
      font: 'Inter, "Segoe UI", Arial, sans-serif',
      interLoaded: true,
      boxSizing: 'border-box',
      card: ['rgb(12, 12, 12)', 'rgb(41, 41, 41)', '20px', '20px'],
      dashboardMax: '1280px',
      badge: ['30px', '11px', 'rgb(16, 16, 16)'],
      h1: ['23px', '700', '4px'],
      radar: ['160px', '50%', 'hidden'],
      sweep: ['eclipse-scan', '7s', 'steps(42)', 'infinite'],
      workspace: 2,
      qrWidth: 180,
      pairingFont: ['36px', '7px'],
      primary: true,
      disabledOpacity: '0.4',
      peerDialog: ['rgb(12, 12, 12)', '22px', '28px', '440px'],
      backdrop: ['rgba(0, 0, 0, 0.733)', 'blur(8px)'],
      dialogAnimation: 'dialog-enter',
    });
  } finally {
    await close();
  }
});

test('at 700 px the workspace is one column while the hero keeps its radar beside the text', skip, async () => {
  const { page, close } = await openPage({ viewport: { width: 700, height: 1000 } });
  try {
    await h.waitForText(page, '#network-status', 'TLS server configured');
    const layout = await page.evaluate(() => {
      const box = (s) => document.querySelector(s).getBoundingClientRect();
      return {
        connectionBottom: box('.connection-card').bottom,
        sharingTop: box('.sharing-card').top,
        sameLeft: box('.connection-card').left === box('.sharing-card').left,
        radarRight: box('.zelk-radar').right,
        heroCopyLeft: box('.hero-copy').left,
        heroCopyAlign: getComputedStyle(document.querySelector('.hero-copy')).textAlign,
        h1: getComputedStyle(document.querySelector('h1')).fontSize,
        overflow: document.documentElement.scrollWidth <= window.innerWidth,
      };
    });
    assert.ok(layout.sharingTop >= layout.connectionBottom, 'the sharing card sits below the connection card');
    assert.equal(layout.sameLeft, true);
    assert.ok(layout.heroCopyLeft >= layout.radarRight, 'the hero text stays beside the radar');
    assert.equal(layout.heroCopyAlign, 'center');
    assert.equal(layout.h1, '18px');
    assert.equal(layout.overflow, true, 'nothing sticks out sideways');
    await h.screenshot(page, 'narrow-700');

    await page.setViewportSize({ width: 380, height: 900 });
    const narrow = await page.evaluate(() => {
      document.querySelector('#send-status').hidden = false;
      document.querySelector('#transfer-dashboard').hidden = false;
      const columns = (s) => getComputedStyle(document.querySelector(s)).gridTemplateColumns.split(' ').length;
      return {
        hero: columns('.discovery-hero'),
        metrics: columns('.transfer-metrics'),
        overflow: document.documentElement.scrollWidth <= window.innerWidth,
      };
    });
    assert.deepEqual(narrow, { hero: 1, metrics: 1, overflow: true });
  } finally {
    await close();
  }
});

test('with reduced motion the radar stands still, the panel does not pulse and dialogs appear at once', skip, async () => {
  const still = await openPage({ reducedMotion: 'reduce', realClock: true });
  const moving = await openPage({ realClock: true });
  try {
    const sample = (page) => page.evaluate(async () => {
      const sweep = document.querySelector('.radar-sweep');
      const panel = document.querySelector('#send-status');
      panel.hidden = false;
      panel.dataset.state = 'sending';
      const first = getComputedStyle(sweep).transform;
      await new Promise((resolve) => setTimeout(resolve, 400));
      const dialog = document.querySelector('#batch-dialog');
      dialog.showModal();
      const result = {
        turned: getComputedStyle(sweep).transform !== first,
        sweep: getComputedStyle(sweep).animationName,
        panel: getComputedStyle(panel).animationName,
        dialog: getComputedStyle(dialog).animationName,
        fill: getComputedStyle(document.querySelector('#transfer-fill')).transitionDuration,
        pseudo: getComputedStyle(dialog, '::backdrop').animationName,
      };
      dialog.close();
      panel.hidden = true;
      return result;
    });
    assert.deepEqual(await sample(still.page),
      { turned: false, sweep: 'none', panel: 'none', dialog: 'none', fill: '0s', pseudo: 'none' });
    const live = await sample(moving.page);
    assert.equal(live.turned, true);
    assert.equal(live.sweep, 'eclipse-scan');
    assert.equal(live.panel, 'zelk-transfer-pulse');
    assert.equal(live.dialog, 'dialog-enter');
    assert.equal(live.fill, '0.2s');
  } finally {
    await still.close();
    await moving.close();
  }
});

test('while the window is hidden the radar stands still, and it turns again once shown', skip, async () => {
  const { page, close } = await openPage({ realClock: true });
  try {
    const turns = () => page.evaluate(async () => {
      const sweep = document.querySelector('.radar-sweep');
      const first = getComputedStyle(sweep).transform;
      await new Promise((resolve) => setTimeout(resolve, 400));
      return getComputedStyle(sweep).transform !== first;
    });
    const show = (state) => page.evaluate((value) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => value });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);
    assert.equal(await turns(), true);
    await show('hidden');
    assert.equal(await turns(), false);
    await show('visible');
    assert.equal(await turns(), true);
  } finally {
    await close();
  }
});

test('the page runs under the window policy: no inline script, style attribute or handler in its markup', skip, async () => {
  const html = await readFile(path.join(h.UI_DIR, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i, 'every script comes from a file');
  assert.doesNotMatch(html, /\sstyle\s*=/i);
  assert.doesNotMatch(html, /<style/i);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  const unsafe = /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function|setAttribute\(\s*['"]style/;
  const script = await readFile(path.join(h.UI_DIR, 'main.js'), 'utf8');
  assert.doesNotMatch(script, unsafe);
  // The modules main.js imports are held to the same rule.
  for (const name of await readdir(path.join(h.UI_DIR, 'js'))) {
    assert.doesNotMatch(await readFile(path.join(h.UI_DIR, 'js', name), 'utf8'), unsafe, `js/${name}`);
  }

  const { page, errors, close } = await openPage();
  try {
    await h.waitForText(page, '#network-status', 'TLS server configured');
    assert.deepEqual(await page.evaluate(() => window.__mock.cspViolations), []);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test('the QR renderer is the published qrcode-generator file and the logo is a 2132 x 1852 JPEG', skip, async () => {
  const require = createRequire(import.meta.url);
  const published = await readFile(require.resolve('qrcode-generator'));
  const vendored = await readFile(path.join(h.UI_DIR, 'vendor', 'qrcode.js'));
  assert.ok(published.equals(vendored), 'ui/vendor/qrcode.js equals the package file');

  const logo = await readFile(path.join(h.UI_DIR, 'assets', 'corvantix.jpg'));
  assert.equal(logo.readUInt16BE(0), 0xffd8, 'JPEG start of image');
  let at = 2;
  let size = null;
  while (at < logo.length) {
    const marker = logo.readUInt16BE(at);
    const length = logo.readUInt16BE(at + 2);
    if (marker >= 0xffc0 && marker <= 0xffc3) {
      size = [logo.readUInt16BE(at + 7), logo.readUInt16BE(at + 5)];
      break;
    }
    at += 2 + length;
  }
  assert.deepEqual(size, [2132, 1852]);

  const { page, close } = await openPage();
  try {
    const shown = await page.evaluate(async () => {
      const img = document.querySelector('.zelk-symbol img');
      await img.decode();
      const box = document.querySelector('.zelk-symbol').getBoundingClientRect();
      return [img.naturalWidth, img.naturalHeight, img.getBoundingClientRect().width, box.width, box.height];
    });
    assert.deepEqual(shown, [2132, 1852, 104, 104, 74]);
  } finally {
    await close();
  }
});

test('the footer button opens the maker page through the URL opener; a refusal shows a native message', skip, async () => {
  for (const refuses of [false, true]) {
    const { page, close } = await openPage({
      init: (r) => { window.__mockSetup = { openerRefuses: r }; }, arg: refuses,
    });
    try {
      await page.click('.developer-footer button');
      await h.waitUntil(page, () => window.__mock.opened.length === 1);
      const [url] = await page.evaluate(() => window.__mock.opened);
      assert.match(url, /^https:\/\//);
      await h.settle(page);
      const messages = await page.evaluate(() => window.__mock.messages);
      assert.deepEqual(messages, refuses ? [`Unable to open ${url}: Not allowed to open url ${url}`] : []);
    } finally {
      await close();
    }
  }
});

test('a section whose listeners fail leaves the other sections working', skip, async () => {
  const { page, errors, close } = await openPage({
    init: () => {
      window.__mockSetup = {
        failDragDrop: true,
        failListen: ['zelk-transfer-progress', 'zelk-download-progress', 'zelk-batch-progress', 'zelk://drag-drop'],
        answers: { get_nearby_devices: { error: 'browse failed' } },
      };
    },
  });
  try {
    await h.waitForText(page, '#network-status', 'TLS server configured');
    await h.waitForText(page, '#discovery-status', 'Discovery error: browse failed');
    await h.waitForText(page, '#drop-zone', 'Drag and drop unavailable. Use Browse Files.');
    const logged = errors.join('\n');
    const lines = ['[ZELK] Progress listener failed:', '[ZELK] Download listener failed:',
      '[ZELK] Drag and drop unavailable:'];
    for (const line of lines) {
      assert.ok(logged.includes(line), line);
    }
  } finally {
    await close();
  }
});
