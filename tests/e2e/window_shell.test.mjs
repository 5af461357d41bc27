// The shell's own facilities in the real window, called through the page bridge: every granted key
// answers, paths and known folders, window and webview facts against the X server's view, the save
// dialog (test override), revealing files through a stand-in file manager on a private session bus and
// the fallback without one, images, events, application facts, and the files the page does not refer to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { createHosts, destroyAll } from './lib/netns.mjs';
import { run } from './lib/tools.mjs';
import { encodePng } from '../../tools/png.mjs';
import { WindowDriver, WINDOW_BINARY, missingWindowTools, startDisplay } from './lib/window.mjs';
import { checkList } from './lib/checks.mjs';

const BUILD_DIR = process.env.ZELK_BUILD_DIR ?? path.dirname(WINDOW_BINARY);
const FILE_MANAGER = path.join(BUILD_DIR, 'tests', 'zelk-file-manager');
const DRAG_SOURCE = path.join(BUILD_DIR, 'tests', 'zelk-drag-source');
const KEYS = path.join(BUILD_DIR, 'tests', 'zelk-keys');
const PERMISSIONS_SOURCE = new URL('../../src/shell/permissions.cpp', import.meta.url);
const UI = new URL('../../ui/', import.meta.url);

const root = process.getuid?.() === 0;
const missing = [...missingWindowTools(), ...[FILE_MANAGER, DRAG_SOURCE, KEYS].filter((f) => !fs.existsSync(f))];
const opts = !root
  ? { skip: 'needs root to make network namespaces (CI runs as root)' }
  : missing.length
    ? { skip: `missing ${missing.join(', ')} (make test installs them)` }
    : {};

const { check, runChecks } = checkList();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let host;
let win;
let dir;
let home;
let display;
let busAddress;
let fileManager; // { child, calls }

function lines(stream, onLine) {
  createInterface({ input: stream }).on('line', onLine);
}

function waitFor(predicate, what, timeoutMs = 10000) {
  return (async () => {
    const until = Date.now() + timeoutMs;
    while (Date.now() < until) {
      const v = await predicate();
      if (v) return v;
      await sleep(20);
    }
    throw new Error(`timed out waiting for ${what}`);
  })();
}

async function startFileManager() {
  const child = host.exec(FILE_MANAGER, [], {
    env: { DBUS_SESSION_BUS_ADDRESS: busAddress },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const fm = { child, calls: [], ready: false };
  lines(child.stdout, (line) => {
    if (line === 'ready') fm.ready = true;
    else fm.calls.push(JSON.parse(line));
  });
  await waitFor(() => fm.ready, 'the stand-in file manager');
  return fm;
}

// How xwininfo -tree writes a window: its class pair, then its size and place, then its place on the screen.
const X_CLASS = String.raw`\("com\.corvantix\.transfer" "com\.corvantix\.transfer"\)`;
const X_GEOMETRY = String.raw`\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)`;

// The X server's own account of the program's window: "Absolute upper-left X: 250" and so on.
// Top-level X windows of that title, largest first: { x, y, width, height }.
async function xWindowsNamed(title) {
  const { stdout } = await run(host, 'xwininfo', ['-display', display, '-root', '-tree']);
  const quoted = title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return [...stdout.matchAll(new RegExp(`"${quoted}": \\([^)]*\\)${X_GEOMETRY}`, 'g'))]
    .map((m) => ({ x: Number(m[3]), y: Number(m[4]), width: Number(m[1]), height: Number(m[2]) }))
    .filter((w) => w.width > 10)
    .sort((a, b) => b.width * b.height - a.width * a.height);
}

// GTK also names its small unmapped leader window after the program: the largest one is the window.
async function xWindow() {
  const { stdout } = await run(host, 'xwininfo', ['-display', display, '-root', '-tree']);
  const found = [...stdout.matchAll(new RegExp(`(0x[0-9a-f]+) "ZELK Transfer": ${X_CLASS}${X_GEOMETRY}`, 'g'))]
    .map((m) => ({ id: m[1], x: Number(m[4]), y: Number(m[5]), width: Number(m[2]), height: Number(m[3]) }))
    .sort((a, b) => b.width * b.height - a.width * a.height);
  assert.ok(found.length > 0, stdout);
  return found[0];
}

async function topLevelNames() {
  const { stdout } = await run(host, 'xwininfo', ['-display', display, '-root', '-children']);
  return [...stdout.matchAll(/0x[0-9a-f]+ "([^"]*)"/g)].map((m) => m[1]);
}

test('the shell facilities in the real window', opts, async (t) => {
  [host] = await createHosts(1, { prefix: 'zs' });
  t.after(async () => {
    if (win) await win.stop();
    await destroyAll();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-shell-'));
  fs.chmodSync(dir, 0o755);
  home = path.join(dir, 'home');
  fs.mkdirSync(path.join(dir, 'dialogs'));
  fs.mkdirSync(path.join(dir, 'config', 'gtk-3.0'), { recursive: true });
  fs.mkdirSync(path.join(home, 'shared'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Incoming"\n');
  // The theme answer comes from the GTK settings, which read this file at start.
  fs.writeFileSync(path.join(dir, 'config', 'gtk-3.0', 'settings.ini'),
    '[Settings]\ngtk-application-prefer-dark-theme=1\n');

  // A session bus of the test's own that starts no services: only the stand-in can answer for a file manager.
  const busConf = path.join(dir, 'session.conf');
  fs.writeFileSync(busConf, `<busconfig><type>session</type><listen>unix:path=${path.join(dir, 'session.sock')}</listen>
    <auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`);
  const bus = host.exec('dbus-daemon', [`--config-file=${busConf}`, '--nofork', '--nopidfile', '--print-address'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  busAddress = await new Promise((resolve) => lines(bus.stdout, (l) => l.startsWith('unix:') && resolve(l.trim())));
  fileManager = await startFileManager();

  ({ display } = await startDisplay(host));
  win = new WindowDriver(host, dir, display);
  await win.start({
    HOME: home,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    ZELK_TEST_DIALOGS: path.join(dir, 'dialogs'),
    ZELK_TEST_OPENER_LOG: path.join(dir, 'opened.txt'),
  });
  await win.newSession();
  await runChecks(t);
});

check('every granted key answers; none is left unsupported', async () => {
  const keys = [...new Set(fs.readFileSync(PERMISSIONS_SOURCE, 'utf8').match(/"plugin:[a-z]+\|[a-z_]+"/g)
    .map((k) => JSON.parse(k)))];
  assert.equal(keys.length, 102);
  // The two toggles change the window; they have checks of their own.
  const toggles = ['plugin:window|internal_toggle_maximize', 'plugin:webview|internal_toggle_devtools'];
  const answers = [];
  for (const key of keys.filter((k) => !toggles.includes(k))) answers.push([key, await win.invoke(key, {})]);
  const unsupported = answers.filter(([, a]) => /not supported|not allowed/.test(a.error ?? ''));
  assert.deepEqual(unsupported, []);
  // Without arguments a command that needs some names what is missing, with the command's own key.
  const byKey = Object.fromEntries(answers);
  assert.deepEqual(byKey['plugin:path|join'], {
    error: 'invalid args `paths` for command `plugin:path|join`: command plugin:path|join missing required key paths',
  });
  assert.deepEqual(byKey['plugin:tray|new'], { error: 'Command plugin:tray|new: this program has no tray icons' });
  assert.deepEqual(byKey['plugin:menu|append'], { error: 'Command plugin:menu|append: this program has no menus' });
  assert.deepEqual(byKey['plugin:window|title'], { ok: 'ZELK Transfer' });
});

check('paths and known folders', async () => {
  const p = (cmd, args) => win.invoke(`plugin:path|${cmd}`, args);
  assert.deepEqual(await p('join', { paths: [home, 'shared', '..', 'shared', 'a b.txt'] }),
    { ok: `${home}/shared/a b.txt` });
  assert.deepEqual(await p('basename', { path: '/srv/report.tar.gz' }), { ok: 'report.tar.gz' });
  assert.deepEqual(await p('dirname', { path: '/srv/report.tar.gz' }), { ok: '/srv' });
  assert.deepEqual(await p('extname', { path: '/srv/report.tar.gz' }), { ok: 'gz' });
  assert.deepEqual(await p('is_absolute', { path: 'srv' }), { ok: false });
  assert.deepEqual(await p('normalize', { path: '/srv//a/./../b/' }), { ok: '/srv/b' });
  assert.deepEqual(await p('resolve', { paths: ['/srv', 'a', '/etc', 'b'] }), { ok: '/etc/b' });
  assert.deepEqual(await p('resolve_directory', { directory: 'Download' }), { ok: `${home}/Incoming` });
  assert.deepEqual(await p('resolve_directory', { directory: 21 }), { ok: home });
  assert.deepEqual(await p('resolve_directory', { directory: 'Config' }), { ok: path.join(dir, 'config') });
  assert.deepEqual(await p('resolve_directory', { directory: 'AppData' }),
    { ok: path.join(dir, 'data', 'com.corvantix.transfer') });
  assert.deepEqual(await p('resolve_directory', { directory: 'Picture', path: 'holiday/one.jpg' }),
    { ok: `${home}/Pictures/holiday/one.jpg` });
  assert.match((await p('resolve_directory', { directory: 'Pictures' })).error, /unknown folder "Pictures"/);
  assert.deepEqual(await p('resolve_external_bin', { path: 'binaries/helper' }), {
    ok: path.join(path.dirname(fs.realpathSync(WINDOW_BINARY)), 'helper'),
  });
});

check('window facts agree with the X server', async () => {
  const w = (cmd, args) => win.invoke(`plugin:window|${cmd}`, args);
  const { id, ...x } = await xWindow();
  assert.deepEqual(await w('inner_size'), { ok: { width: x.width, height: x.height } });
  assert.deepEqual(x, { x: 250, y: 200, width: 1100, height: 800 }, 'centred on the 1600x1200 screen');
  assert.match(id, /^0x/);
  assert.deepEqual(await w('inner_position'), { ok: { x: x.x, y: x.y } });
  // No window manager draws a frame under Xvfb: the outer box is the window itself.
  assert.deepEqual(await w('outer_size'), { ok: { width: x.width, height: x.height } });
  assert.deepEqual(await w('outer_position'), { ok: { x: x.x, y: x.y } });
  assert.deepEqual(await w('scale_factor'), { ok: 1 });
  const monitors = (await w('available_monitors')).ok;
  assert.equal(monitors.length, 1);
  const [screen] = monitors;
  assert.ok(typeof screen.name === 'string' && screen.name.length > 0, JSON.stringify(screen));
  assert.deepEqual({ ...screen, name: undefined }, {
    name: undefined, size: { width: 1600, height: 1200 }, position: { x: 0, y: 0 },
    workArea: { position: { x: 0, y: 0 }, size: { width: 1600, height: 1200 } }, scaleFactor: 1,
  });
  assert.deepEqual(await w('current_monitor'), { ok: screen });
  assert.deepEqual(await w('primary_monitor'), { ok: screen });
  assert.deepEqual(await w('monitor_from_point', { x: 1599, y: 10 }), { ok: screen });
  assert.deepEqual(await w('monitor_from_point', { x: 1600, y: 10 }), { ok: null });
  const states = {};
  for (const s of ['is_visible', 'is_decorated', 'is_resizable', 'is_closable', 'is_maximizable', 'is_minimizable',
    'is_enabled', 'is_maximized', 'is_minimized', 'is_fullscreen', 'is_always_on_top']) states[s] = (await w(s)).ok;
  assert.deepEqual(states, {
    is_visible: true, is_decorated: true, is_resizable: true, is_closable: true, is_maximizable: true,
    is_minimizable: true, is_enabled: true, is_maximized: false, is_minimized: false, is_fullscreen: false,
    is_always_on_top: false,
  });
  assert.equal(typeof (await w('is_focused')).ok, 'boolean');
  assert.deepEqual(await w('theme'), { ok: 'dark' });
  assert.deepEqual(await w('get_all_windows'), { ok: ['main'] });
  assert.deepEqual(await w('maximize'), { error: 'Command plugin:window|maximize is not allowed in this window' });
  // Without a window manager nothing maximises; the toggle is still answered and changes nothing else.
  assert.deepEqual(await w('internal_toggle_maximize'), { ok: null });
  assert.deepEqual(await w('title'), { ok: 'ZELK Transfer' });
});

check('the pointer position is where XTest left it', async () => {
  // A drag that goes out and back ends on the drag source's centre, 1460,100.
  const file = path.join(home, 'shared', 'pointer.txt');
  fs.writeFileSync(file, 'x');
  const r = await run(host, 'env', [`DISPLAY=${display}`, DRAG_SOURCE, 'leave', '700', '500', file],
    { timeoutMs: 30000 });
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(await win.invoke('plugin:window|cursor_position'), { ok: { x: 1460, y: 100 } });
});

check('webview facts and the developer tools', async () => {
  const size = (await win.invoke('plugin:window|inner_size')).ok;
  assert.deepEqual(await win.invoke('plugin:webview|webview_size'), { ok: size });
  assert.deepEqual(await win.invoke('plugin:webview|webview_position'), { ok: { x: 0, y: 0 } });
  assert.deepEqual(await win.invoke('plugin:webview|get_all_webviews'),
    { ok: [{ windowLabel: 'main', label: 'main' }] });
  // The inspector opens docked in the window (the page gets less height) or as a window of its own.
  const pageHeight = () => win.exec('return innerHeight');
  const fullHeight = await pageHeight();
  const before = await topLevelNames();
  const inspectorShown = async () =>
    (await pageHeight()) < fullHeight
    || (await topLevelNames()).some((n) => !before.includes(n) && /Inspector/i.test(n));
  assert.deepEqual(await win.invoke('plugin:webview|internal_toggle_devtools'), { ok: null });
  let shown = false;
  for (let i = 0; i < 100 && !shown; i++) {
    await sleep(100);
    shown = await inspectorShown();
  }
  assert.ok(shown, 'the inspector opened');
  assert.deepEqual(await win.invoke('plugin:webview|internal_toggle_devtools'), { ok: null });
  for (let i = 0; i < 100 && shown; i++) {
    await sleep(100);
    shown = await inspectorShown();
  }
  assert.equal(shown, false, 'the inspector closed again');
  assert.equal(await pageHeight(), fullHeight);
});

check('the save dialog: cancelled gives null, a choice gives its path', async () => {
  const dialogs = path.join(dir, 'dialogs');
  const answers = path.join(dialogs, 'answers.json');
  const save = (options) => win.facility('dialog.save', options);
  fs.writeFileSync(answers, JSON.stringify({ save: null }));
  const options = {
    title: 'Save the list', defaultPath: `${home}/list.txt`, filters: [{ name: 'Text', extensions: ['txt'] }],
  };
  assert.deepEqual(await save(options), { ok: null });
  fs.writeFileSync(answers, JSON.stringify({ save: `${home}/chosen.txt` }));
  assert.deepEqual(await save({}), { ok: `${home}/chosen.txt` });
  fs.rmSync(answers);
  assert.deepEqual(await win.invoke('plugin:dialog|save', { options: { title: 'x' } }), { ok: null },
    'no answer: cancelled');
  const requests = fs.readFileSync(path.join(dialogs, 'requests.jsonl'), 'utf8').trim().split('\n')
    .map((l) => JSON.parse(l));
  const saves = requests.filter((r) => r.dialog === 'save');
  assert.deepEqual(saves.at(-3).args, { options });
  assert.equal(saves.length >= 3, true);
});

check('revealing files asks the file manager on the session bus', async () => {
  const a = path.join(home, 'shared', 'a b.txt');
  const b = path.join(home, 'shared', 'ü.bin');
  fs.writeFileSync(a, 'a');
  fs.writeFileSync(b, 'b');
  const reveal = (paths) => win.facility('opener.revealItemInDir', paths);
  const callsBefore = fileManager.calls.length;
  assert.deepEqual(await reveal(a), { ok: null });
  assert.deepEqual(await win.invoke('plugin:opener|reveal_item_in_dir', { path: b }), { ok: null });
  assert.deepEqual(await win.invoke('plugin:opener|reveal_item_in_dir', { paths: [a, b] }), { ok: null });
  const calls = fileManager.calls.slice(callsBefore);
  const uriA = `file://${home}/shared/a%20b.txt`;
  const uriB = `file://${home}/shared/%C3%BC.bin`;
  assert.deepEqual(calls.map((c) => [c.method, c.uris]),
    [['ShowItems', [uriA]], ['ShowItems', [uriB]], ['ShowItems', [uriA, uriB]]]);
  // The time is the X server's clock at the call, so the window manager may raise the file manager.
  for (const c of calls) assert.match(c.startupId, /^com\.corvantix\.transfer-\d+-\d+_TIME[1-9]\d*$/);
  assert.equal(new Set(calls.map((c) => c.startupId)).size, 3, 'each launch has its own startup id');
  // Not through the URL scope: file addresses are what it hands over, and nothing went to the opener.
  assert.equal(
    fs.existsSync(path.join(dir, 'opened.txt')) ? fs.readFileSync(path.join(dir, 'opened.txt'), 'utf8') : '', '');
  assert.match((await reveal(path.join(home, 'missing'))).error,
    /^Command plugin:opener\|reveal_item_in_dir: .*missing does not exist$/);
  assert.match((await reveal('shared/a b.txt')).error, /is not absolute/);
  assert.equal(fileManager.calls.length, callsBefore + 3);
});

check('without a file manager the containing folder opens in the default handler', async () => {
  fileManager.child.kill('SIGTERM');
  await new Promise((r) => fileManager.child.once('exit', r));
  const a = path.join(home, 'shared', 'a b.txt');
  assert.deepEqual(
    await win.invoke('plugin:opener|reveal_item_in_dir', { paths: [a, path.join(home, 'shared', 'ü.bin'), home] }),
    { ok: null });
  assert.equal(fs.readFileSync(path.join(dir, 'opened.txt'), 'utf8'), `file://${home}/shared\nfile://${dir}\n`);
});

check('images from bytes and from a file: size and RGBA; closing releases them', async () => {
  const pixels = [255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 255];
  const bytes = [...encodePng(2, 2, pixels, 4)];
  const rid = (await win.execAsync(
    'window.__ZELK__.core.invoke("plugin:image|from_bytes", { bytes: new Uint8Array(arguments[0]) })'
      + '.then(done, (e) => done({ error: e }));', bytes)).toString();
  assert.match(rid, /^\d+$/);
  assert.deepEqual(await win.invoke('plugin:image|size', { rid: Number(rid) }), { ok: { width: 2, height: 2 } });
  assert.deepEqual(await win.invoke('plugin:image|rgba', { rid: Number(rid) }), { ok: pixels });
  const jpeg = fileURLToPath(new URL('assets/corvantix.jpg', UI));
  const photo = (await win.invoke('plugin:image|from_path', { path: jpeg })).ok;
  assert.deepEqual(await win.invoke('plugin:image|size', { rid: photo }), { ok: { width: 2132, height: 1852 } });
  assert.deepEqual(await win.invoke('plugin:resources|close', { rid: Number(rid) }), { ok: null });
  assert.deepEqual(await win.invoke('plugin:image|size', { rid: Number(rid) }),
    { error: `Command plugin:image|size: this program has no image ${rid}` });
  assert.match((await win.invoke('plugin:image|from_bytes', { bytes: [1, 2, 3] })).error,
    /^Command plugin:image\|from_bytes: the bytes are no image/);
  assert.match((await win.invoke('plugin:image|from_path', { path: path.join(home, 'missing.png') })).error,
    /^Command plugin:image\|from_path: cannot read an image/);
});

check('events emitted by the page reach its listeners when addressed to its window', async () => {
  const got = await win.execAsync(`
    const z = window.__ZELK__;
    const seen = [];
    z.event.listen('zelk-shell-check', (e) => seen.push(e.payload)).then(async () => {
      await z.event.emit('zelk-shell-check', 1);
      await z.event.emitTo({ kind: 'WebviewWindow', label: 'main' }, 'zelk-shell-check', 2);
      await z.event.emitTo('settings', 'zelk-shell-check', 3);
      await z.event.emitTo({ kind: 'Any' }, 'zelk-shell-check', 4);
      const refused = await z.event.emit('bad name', 5).then(() => 'sent', (e) => e);
      setTimeout(() => done([seen, refused]), 300);
    }, (e) => done({ error: e }));`);
  assert.deepEqual(got[0], [1, 2, 4]);
  assert.match(got[1], /event names hold only/);
  assert.match(String((await win.invoke('plugin:event|listen', { event: 'zelk-x' })).ok), /^\d+$/);
});

check('application facts', async () => {
  const facts = {};
  for (const f of ['name', 'version', 'identifier', 'shell_version', 'supports_multiple_windows', 'bundle_type'])
    facts[f] = (await win.invoke(`plugin:app|${f}`)).ok;
  assert.deepEqual(facts, {
    name: 'ZELK Transfer', version: '1.5.0', identifier: 'com.corvantix.transfer', shell_version: '1.5.0',
    supports_multiple_windows: true, bundle_type: fs.existsSync('/var/lib/dpkg/info/zelk-transfer.list') ? 'deb' : null,
  });
});

check('the files the page does not refer to are served with their formats; the window carries the icon', async () => {
  const got = await win.execAsync(`
    const get = (p) => fetch(p).then(async (r) => ({
      status: r.status, type: r.headers.get('content-type'), bytes: Array.from(new Uint8Array(await r.arrayBuffer())),
    }));
    Promise.all(['/style.css', '/assets/corvantix-icon.png', '/assets/javascript.svg', '/assets/zelk-shell.svg',
      '/assets/none.svg', '/style.css/']
      .map(get)).then(done, (e) => done({ error: String(e) }));`);
  const [style, icon, js, logo, none, slash] = got;
  assert.deepEqual([style.status, style.type], [200, 'text/css; charset=utf-8']);
  assert.match(Buffer.from(style.bytes).toString(), /#peer-pin\s*\{/);
  assert.deepEqual([icon.status, icon.type], [200, 'image/png']);
  const png = Buffer.from(icon.bytes);
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.subarray(12, 16).toString(), 'IHDR');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [1024, 1024, 8, 2],
    '1024 x 1024, 8-bit RGB');
  assert.equal(png.length, fs.statSync(new URL('assets/corvantix-icon.png', UI)).size);
  const svgSize = (bytes) => {
    const root = Buffer.from(bytes).toString().match(/<svg[^>]*>/)[0];
    return [root.match(/ width="([^"]+)"/)[1], root.match(/ height="([^"]+)"/)[1]];
  };
  assert.deepEqual([js.status, js.type, svgSize(js.bytes)], [200, 'image/svg+xml', ['32', '32']]);
  assert.deepEqual([logo.status, logo.type], [200, 'image/svg+xml']);
  assert.deepEqual([none.status, slash.status], [404, 404]);
  // Both pictures decode in the page as what they claim to be.
  const decoded = await win.execAsync(`
    const size = (src) => new Promise((resolve) => {
      const i = new Image();
      i.onload = () => resolve([i.naturalWidth, i.naturalHeight]);
      i.onerror = () => resolve('error');
      i.src = src;
    });
    Promise.all(['./assets/corvantix-icon.png', './assets/javascript.svg', './assets/zelk-shell.svg'].map(size))
      .then(done);`);
  assert.deepEqual(decoded.slice(0, 2), [[1024, 1024], [32, 32]]);
  assert.notEqual(decoded[2], 'error');
  // The window's icon is that picture in the usual sizes: each entry of _NET_WM_ICON is width, height, pixels.
  const { id } = await xWindow();
  // As plain numbers (xprop would otherwise draw the icons as text).
  const { stdout } = await run(host, 'xprop',
    ['-display', display, '-id', id, '-f', '_NET_WM_ICON', '32c', ' = $0+', '_NET_WM_ICON'], { timeoutMs: 60000 });
  const cardinals = stdout.slice(stdout.indexOf('=') + 1).split(',').map(Number);
  const sizes = [];
  for (let at = 0; at + 1 < cardinals.length; at += 2 + cardinals[at] * cardinals[at + 1]) sizes.push(cardinals[at]);
  assert.deepEqual(sizes, [16, 32, 48, 64, 128, 256]);
  // Opaque (an RGB picture) and not one flat colour.
  const first = cardinals.slice(2, 2 + 256);
  assert.ok(first.every((argb) => argb >>> 24 === 0xff), 'every pixel opaque');
  assert.ok(new Set(first).size > 8, 'a drawing, not a blank square');
});

check('the real GTK dialogs: Enter saves under the proposed name, Escape cancels', async () => {
  // The override steps aside for the kinds it lists under "native".
  fs.writeFileSync(path.join(dir, 'dialogs', 'answers.json'), JSON.stringify({ native: ['save', 'open'] }));
  const save = (options) => win.facility('dialog.save', options);
  const answerWith = async (title, key) => {
    await waitFor(async () => (await xWindowsNamed(title))[0], `the dialog "${title}"`, 20000);
    // GTK maps the dialog at the corner and then centres it on the window: aim once it has settled.
    await sleep(500);
    const [dialog] = await xWindowsNamed(title);
    const r = await run(host, 'env', [`DISPLAY=${display}`, KEYS, String(dialog.x + Math.floor(dialog.width / 2)),
      String(dialog.y + Math.floor(dialog.height / 2)), key]);
    assert.equal(r.code, 0, r.stderr);
  };
  const chosen = save({
    title: 'Save the list', defaultPath: `${home}/list.txt`, filters: [{ name: 'Text', extensions: ['txt'] }],
  });
  await answerWith('Save the list', 'Return');
  assert.deepEqual(await chosen, { ok: `${home}/list.txt` });
  const cancelled = save({ title: 'Save nothing', defaultPath: home });
  await answerWith('Save nothing', 'Escape');
  assert.deepEqual(await cancelled, { ok: null });
  assert.equal((await xWindowsNamed('Save nothing')).length, 0, 'the dialog is gone');
  // The open dialog takes the same way out.
  const opened = win.facility('dialog.open',
    { title: 'Open nothing', multiple: true });
  await answerWith('Open nothing', 'Escape');
  assert.deepEqual(await opened, { ok: null });
});
