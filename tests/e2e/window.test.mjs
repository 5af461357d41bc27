// The real desktop window under Xvfb, driven through WebKitWebDriver inside a test host: the window, the
// page bridge (commands inline and as tasks, events, dialogs, the opener), the allow-table, the embedded
// assets and their policy, the navigation lock, closing, and starting without a display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createHosts, destroyAll } from './lib/netns.mjs';
import { run } from './lib/tools.mjs';
import { WindowDriver, WINDOW_BINARY, missingWindowTools, startDisplay, spawnProgram, alive } from './lib/window.mjs';
import { checkList } from './lib/checks.mjs';

const root = process.getuid?.() === 0;
const missing = missingWindowTools();
const opts = !root
  ? { skip: 'needs root to make network namespaces (CI runs as root)' }
  : missing.length
    ? { skip: `missing ${missing.join(', ')} (make test installs them)` }
    : {};

const CLOSE_LIMIT_MS = 1000;
const DRAG_SOURCE = path.join(process.env.ZELK_BUILD_DIR ?? path.join(path.dirname(WINDOW_BINARY)), 'tests',
  'zelk-drag-source');
const EXIT_GRACE_MS = 500; // scheduling slack on a loaded CI machine on top of the limit

const { check, runChecks } = checkList();

let host;
let win;
let dir;
let display;

test('the desktop window under Xvfb', opts, async (t) => {
  [host] = await createHosts(1, { prefix: 'zw' });
  t.after(async () => {
    if (win) await win.stop();
    await destroyAll();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-window-'));
  fs.chmodSync(dir, 0o755);
  fs.mkdirSync(path.join(dir, 'dialogs'));
  ({ display } = await startDisplay(host));
  win = new WindowDriver(host, dir, display);
  await win.start({
    ZELK_TEST_DIALOGS: path.join(dir, 'dialogs'),
    ZELK_TEST_OPENER_LOG: path.join(dir, 'opened.txt'),
  });
  // Arguments change nothing: the driver's arguments reach the program and are ignored.
  await win.newSession(['--some-argument', 'extra']);
  await runChecks(t);
});

check('the session drives the program by its identity', async () => {
  assert.equal(win.capabilities.browserName, 'zelk-transfer');
  assert.equal(win.capabilities.browserVersion, '1.5');
  assert.equal(await win.url(), 'zelk://app/index.html');
});

check('window title, content size, minimum size, identity', async () => {
  assert.deepEqual(await win.invoke('plugin:window|title'), { ok: 'ZELK Transfer' });
  assert.deepEqual(await win.invoke('plugin:window|inner_size'), { ok: { width: 1100, height: 800 } });
  assert.deepEqual(await win.invoke('plugin:window|is_resizable'), { ok: true });
  assert.deepEqual(await win.exec('return [innerWidth, innerHeight, isSecureContext]'), [1100, 800, true]);
  await win.setRect({ width: 200, height: 200 });
  const small = (await win.invoke('plugin:window|inner_size')).ok;
  assert.ok(small.width >= 420 && small.height >= 500, `shrunk below the minimum: ${JSON.stringify(small)}`);
  await win.setRect({ width: 1500, height: 1100 });
  assert.deepEqual(await win.invoke('plugin:window|inner_size'), { ok: { width: 1500, height: 1100 } });
  await win.setRect({ width: 1100, height: 800 });
  assert.deepEqual(await win.invoke('plugin:app|name'), { ok: 'ZELK Transfer' });
  assert.deepEqual(await win.invoke('plugin:app|version'), { ok: '1.5.0' });
  assert.deepEqual(await win.invoke('plugin:app|identifier'), { ok: 'com.corvantix.transfer' });
});

check('the X window carries the title and the application class, centred on the screen', async () => {
  const { stdout } = await run(host, 'xwininfo', ['-display', display, '-root', '-tree']);
  // The 1600x1200 screen of startDisplay: a centred 1100x800 window sits at 250,200.
  assert.match(stdout,
    /"ZELK Transfer": \("com\.corvantix\.transfer" "com\.corvantix\.transfer"\)\s+1100x800\+250\+200/);
});

check('inline and task commands answer through the bridge', async () => {
  assert.deepEqual(await win.invoke('greet', { name: 'Ada "quoted" \\ ü' }), {
    ok: 'Welcome to ZELK Transfer, Ada "quoted" \\ ü!',
  });
  assert.deepEqual(await win.invoke('greet'), {
    error: 'invalid args `name` for command `greet`: command greet missing required key name',
  });
  // A task command: runs on the runtime, answered back on the window's thread.
  assert.deepEqual(await win.invoke('switch_network', { ip: host.ip }), { ok: host.ip });
  assert.deepEqual(await win.invoke('switch_network', {}), {
    error: 'invalid args `ip` for command `switch_network`: command switch_network missing required key ip',
  });
  // Several at once: every call gets its own answer.
  const many = await win.execAsync(
    'Promise.all([1, 2, 3, 4, 5, 6, 7, 8].map((n) =>'
      + ' window.__ZELK__.core.invoke(n % 2 ? "greet" : "get_connected_peers", { name: String(n) })))' +
      '.then(done, (e) => done({ error: e }));',
  );
  assert.deepEqual(many, ['Welcome to ZELK Transfer, 1!', [], 'Welcome to ZELK Transfer, 3!', [],
    'Welcome to ZELK Transfer, 5!', [], 'Welcome to ZELK Transfer, 7!', []]);
  const bytes = await win.execAsync(
    'window.__ZELK__.core.invoke("greet", new Uint8Array([1, 2]))'
      + '.then((ok) => done({ ok }), (error) => done({ error }));',
  );
  assert.deepEqual(bytes, {
    error: 'invalid args `name` for command `greet`: command greet expected a value for key name'
      + ' but the IPC call used a bytes payload',
  });
});

check('an event emitted natively reaches the page listeners', async () => {
  const got = await win.execAsync(`
    const seen = [];
    const z = window.__ZELK__;
    Promise.all([
      z.event.listen('zelk-download-progress', (e) => seen.push(['a', e.event, e.payload])),
      z.event.listen('zelk-download-progress', (e) => seen.push(['b', e.event, e.payload])),
      z.webview.getCurrentWebview().onDragDropEvent((e) => seen.push(['drag', e.payload])),
    ]).then(async ([ua]) => {
      await z.core.invoke('plugin:event|emit',
        { event: 'zelk-download-progress', payload: { stage: 'verifying', text: '</script>\\u2028"' } });
      await z.core.invoke('plugin:event|emit',
        { event: 'zelk://drag-drop', payload: { paths: ['/tmp/a b'], position: { x: 3, y: 4 } } });
      ua();
      await z.core.invoke('plugin:event|emit', { event: 'zelk-download-progress', payload: 2 });
      // Events travel after the call's answer: wait for the fourth, then a little for any stray one.
      const until = Date.now() + 5000;
      const wait = () => (seen.length >= 4 || Date.now() > until
        ? setTimeout(() => done(seen), 100) : setTimeout(wait, 20));
      wait();
    }, (e) => done({ error: e }));`);
  const payload = { stage: 'verifying', text: '</script>\u2028"' };
  assert.deepEqual(got, [
    ['a', 'zelk-download-progress', payload],
    ['b', 'zelk-download-progress', payload],
    ['drag', { type: 'drop', paths: ['/tmp/a b'], position: { x: 3, y: 4 } }],
    ['b', 'zelk-download-progress', 2],
  ]);
});

check('the allow-table refuses keys outside it and answers unsupported ones', async () => {
  assert.deepEqual(await win.invoke('plugin:window|close'),
    { error: 'Command plugin:window|close is not allowed in this window' });
  assert.deepEqual(await win.invoke('plugin:opener|open_path', { path: '/etc' }), {
    error: 'Command plugin:opener|open_path is not allowed in this window',
  });
  assert.deepEqual(await win.invoke('plugin:menu|new'),
    { error: 'Command plugin:menu|new: this program has no menus' });
  assert.deepEqual(await win.invoke('Greet', { name: 'x' }), { error: 'Command Greet not found' });
  assert.equal((await win.exec('return document.title')), 'ZELK Transfer', 'the window is still open');
});

check('the opener admits https and refuses file:', async () => {
  const open = (url) => win.facility('opener.openUrl', url);
  assert.deepEqual(await open('file:///etc/passwd'), {
    error: 'Not allowed to open file:///etc/passwd: only mailto:, tel:, http:// and https:// addresses can be opened',
  });
  assert.ok((await open('javascript:alert(1)')).error);
  assert.deepEqual(await open('https://example.org/about'), { ok: null });
  assert.deepEqual(await open('mailto:someone@example.org'), { ok: null });
  assert.equal(fs.readFileSync(path.join(dir, 'opened.txt'), 'utf8'),
    'https://example.org/about\nmailto:someone@example.org\n');
});

check('assets are served with their content types and policy; unknown paths are not found', async () => {
  const got = await win.execAsync(`
    const head = (p) => fetch(p)
      .then(async (r) => [r.status, r.headers.get('content-type'), (await r.arrayBuffer()).byteLength]);
    Promise.all(['./index.html', './main.js', './styles.css', './vendor/qrcode.js', './no-such-file.js', './BRIDGE.md']
      .map(head)).then(done, (e) => done({ error: String(e) }));`);
  assert.deepEqual(got.map(([s, type]) => [s, type]), [
    [200, 'text/html; charset=utf-8'],
    [200, 'text/javascript; charset=utf-8'],
    [200, 'text/css; charset=utf-8'],
    [200, 'text/javascript; charset=utf-8'],
    [404, 'text/plain; charset=utf-8'],
    [404, 'text/plain; charset=utf-8'],
  ]);
  const source = fs.readFileSync(new URL('../../ui/main.js', import.meta.url));
  assert.equal(got[1][2], source.length, 'main.js unpacks to its own size');
  const csp = await win.execAsync("fetch('./index.html').then((r) => done(r.headers.get('content-security-policy')));");
  assert.match(csp, /script-src zelk:;/);
  assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/);
});

check('markup injected into the page cannot run script', async () => {
  const got = await win.execAsync(`
    window.__injected = [];
    const s = document.createElement('script');
    s.textContent = 'window.__injected.push("inline script")';
    document.body.appendChild(s);
    const d = document.createElement('div');
    d.innerHTML = '<img src="data:," onerror="window.__injected.push(&quot;handler&quot;)">';
    document.body.appendChild(d);
    let evaluated = 'blocked';
    try { eval('1'); evaluated = 'eval ran'; } catch (e) {}
    setTimeout(() => { d.remove(); s.remove(); done([window.__injected, evaluated]); }, 300);`);
  assert.deepEqual(got, [[], 'blocked']);
});

check('navigation away from the program and new windows are refused', async () => {
  const got = await win.execAsync(`
    const w = window.open('zelk://app/index.html');
    location.href = 'file:///etc/hostname';
    setTimeout(() => done([w === null, location.href]), 500);`);
  assert.deepEqual(got, [true, 'zelk://app/index.html']);
  assert.equal(await win.url(), 'zelk://app/index.html');
});

check('the dialog test override answers the page', async () => {
  const dialogs = path.join(dir, 'dialogs');
  fs.writeFileSync(path.join(dialogs, 'answers.json'), JSON.stringify({ open: ['/tmp/one', '/tmp/two'], ask: true }));
  const got = await win.execAsync(`
    const d = window.__ZELK__.dialog;
    Promise.all([d.open({ multiple: true, title: 'Pick' }), d.open({ directory: true }), d.confirm('Sure?'),
      d.ask('Really?'), d.message('Hello')])
      .then(done, (e) => done({ error: e }));`);
  assert.deepEqual(got, [['/tmp/one', '/tmp/two'], '/tmp/one', true, true, null]);
  fs.rmSync(path.join(dialogs, 'answers.json'));
  assert.deepEqual(await win.execAsync('window.__ZELK__.dialog.open({}).then(done);'), null,
    'no answer file: cancelled');
  // window.alert returns at once and shows a message box.
  assert.equal(await win.exec('return window.alert("Alert text")'), null);
  const requests = fs.readFileSync(path.join(dialogs, 'requests.jsonl'), 'utf8').trim().split('\n')
    .map((l) => JSON.parse(l));
  assert.deepEqual(requests.map((r) => r.dialog), ['open', 'open', 'confirm', 'ask', 'message', 'open', 'message']);
  assert.deepEqual(requests[0].args, { multiple: true, directory: false, title: 'Pick' });
  assert.equal(requests[6].args.message, 'Alert text');
});

check('files dragged onto the window reach the page; WebKit does not open them', async () => {
  const files = [path.join(dir, 'a b.txt'), path.join(dir, 'c')];
  for (const f of files) fs.writeFileSync(f, 'x');
  await win.execAsync(`window.__drags = [];
    window.__ZELK__.webview.getCurrentWebview().onDragDropEvent((e) => window.__drags.push(e.payload))
      .then(() => done(null));`);
  const drag = async (mode) => {
    // The window's content starts at 250,200 on the screen: 800,600 is 550,400 inside it.
    const r = await run(host, 'env', [`DISPLAY=${display}`, DRAG_SOURCE, mode, '800', '600', ...files],
      { timeoutMs: 30000 });
    assert.equal(r.code, 0, r.stderr);
    await new Promise((res) => setTimeout(res, 300));
    return win.exec('const d = window.__drags; window.__drags = []; return d;');
  };
  const dropped = await drag('drop');
  const types = dropped.map((e) => e.type);
  assert.equal(types[0], 'enter');
  assert.equal(types.at(-1), 'drop');
  assert.ok(types.slice(1, -1).length > 0 && types.slice(1, -1).every((t) => t === 'over'), types.join(' '));
  assert.deepEqual(dropped[0].paths, files);
  assert.deepEqual(dropped.at(-1), { type: 'drop', paths: files, position: { x: 550, y: 400 } });
  assert.equal(await win.url(), 'zelk://app/index.html');
  const left = await drag('leave');
  assert.equal(left[0].type, 'enter');
  assert.deepEqual(left.at(-1), { type: 'leave' });
  assert.ok(!left.some((e) => e.type === 'drop'));
  // The page may open its own dialog for a drop; the window stays on the program's page.
  assert.equal(await win.url(), 'zelk://app/index.html');
});

check('the page renders under its policy (screenshot decodes, not blank)', async () => {
  const png = await win.screenshot();
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  fs.writeFileSync(path.join(dir, 'window.png'), png);
  assert.ok(png.length > 20000, `a ${png.length}-byte screenshot looks blank`);
});

check('closing the window ends the program with status 0 within a second', async () => {
  const pid = win.appPid();
  assert.ok(pid && alive(pid));
  const t0 = Date.now();
  const r = await win.closeSession();
  assert.equal(r.status, 200);
  const status = await win.waitForExit(CLOSE_LIMIT_MS + EXIT_GRACE_MS);
  const ms = Date.now() - t0;
  assert.equal(status, 0, `exit status ${status} after ${ms} ms`);
  assert.ok(ms <= CLOSE_LIMIT_MS + EXIT_GRACE_MS, `took ${ms} ms`);
});

check('without a display the program exits non-zero with a message before anything listens', async () => {
  const child = spawnProgram(host, { env: { DISPLAY: '', WAYLAND_DISPLAY: '' }, args: ['ignored'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const [code] = await new Promise((resolve) => child.on('close', (...a) => resolve(a)));
  assert.equal(code, 1);
  assert.match(stderr, /^ZELK Transfer cannot start: no display \(neither DISPLAY nor WAYLAND_DISPLAY is set\)$/m);
  assert.doesNotMatch(stderr, /listening/);
  const bad = spawnProgram(host, { env: { DISPLAY: ':9999' } });
  let badErr = '';
  bad.stderr.on('data', (d) => (badErr += d));
  const [badCode] = await new Promise((resolve) => bad.on('close', (...a) => resolve(a)));
  assert.equal(badCode, 1);
  assert.match(badErr, /cannot open the display :9999/);
  const { stdout } = await run(host, 'ss', ['-Htln', 'sport = :8787']);
  assert.equal(stdout.trim(), '', 'nothing listens on 8787');
});

check('a closed stderr and extra arguments change nothing: the network side still comes up', async () => {
  // exec keeps the pid: the program itself runs with standard output and error closed.
  const child = host.exec('sh', ['-c', 'exec "$0" "$@" 1>&- 2>&-', WINDOW_BINARY, '--one', 'two'], {
    env: { DISPLAY: display, XDG_DATA_HOME: path.join(dir, 'data'), XDG_CACHE_HOME: path.join(dir, 'cache') },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  try {
    let listening = '';
    for (let i = 0; i < 100 && !listening; i++) {
      await new Promise((r) => setTimeout(r, 100));
      listening = (await run(host, 'ss', ['-Htln', 'sport = :8787'])).stdout.trim();
    }
    assert.ok(listening, 'the HTTPS service came up');
    assert.ok(alive(child.pid));
  } finally {
    child.kill('SIGKILL');
  }
});
