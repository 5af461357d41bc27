// The .deb that `make package` builds: its dependencies and files, and the program installed from it into a
// scratch root starting in a test host under Xvfb, where it serves the browser page on port 8787.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createHosts, destroyAll } from './lib/netns.mjs';
import { curl, run } from './lib/tools.mjs';
import { missingWindowTools, startDisplay, alive } from './lib/window.mjs';

const BUILD = process.env.ZELK_BUILD_DIR ?? new URL('../../build', import.meta.url).pathname;
const PROGRAM = 'usr/bin/zelk-transfer';
const DESKTOP_ENTRY = 'usr/share/applications/com.corvantix.transfer.desktop';
const ICON = 'usr/share/icons/hicolor/512x512@2/apps/com.corvantix.transfer.png';
const SERVE_LIMIT_MS = 15000;

const root = process.getuid?.() === 0;
const missing = [...missingWindowTools(), ...['cpack', 'dpkg-deb'].filter((tool) => !onPath(tool))];
const opts = !root
  ? { skip: 'needs root to make network namespaces (CI runs as root)' }
  : missing.length
    ? { skip: `missing ${missing.join(', ')} (make test installs them)` }
    : {};

function onPath(tool) {
  return (process.env.PATH ?? '').split(':').some((dir) => fs.existsSync(path.join(dir, tool)));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('the package installs the program, its desktop entry and icon, and the installed program serves', opts, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-package-'));
  t.after(async () => {
    await destroyAll();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  execFileSync('cpack', ['--config', path.join(BUILD, 'CPackConfig.cmake'), '-G', 'DEB', '-B', path.join(dir, 'out')], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const debs = fs.readdirSync(path.join(dir, 'out')).filter((f) => f.endsWith('.deb'));
  assert.equal(debs.length, 1, `one package: ${debs}`);
  const deb = path.join(dir, 'out', debs[0]);
  assert.match(debs[0], /^zelk-transfer_\d+\.\d+\.\d+_amd64\.deb$/);

  const depends = execFileSync('dpkg-deb', ['-f', deb, 'Depends'], { encoding: 'utf8' }).split(',')
    .map((d) => d.trim().split(' ')[0]);
  const needed = ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libssl3', 'libsodium23', 'libavahi-client3', 'avahi-daemon',
    'fonts-inter'];
  for (const name of needed) {
    assert.ok(depends.includes(name), `Depends names ${name}: ${depends.join(', ')}`);
  }

  const scratch = path.join(dir, 'root');
  execFileSync('dpkg-deb', ['-x', deb, scratch]);
  const program = path.join(scratch, PROGRAM);
  assert.ok(fs.statSync(program).mode & 0o111, 'the program is executable');
  const entry = fs.readFileSync(path.join(scratch, DESKTOP_ENTRY), 'utf8');
  assert.match(entry, /^Exec=zelk-transfer$/m);
  assert.match(entry, /^Icon=com\.corvantix\.transfer$/m);
  const icon = fs.readFileSync(path.join(scratch, ICON));
  assert.equal(icon.subarray(1, 4).toString(), 'PNG');
  assert.deepEqual([icon.readUInt32BE(16), icon.readUInt32BE(20)], [1024, 1024]);

  const [host] = await createHosts(1, { prefix: 'zk' });
  const { display } = await startDisplay(host);
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  const child = host.exec(program, [], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: {
      DISPLAY: display, WAYLAND_DISPLAY: '', HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
    },
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  try {
    let listening = '';
    for (const until = Date.now() + SERVE_LIMIT_MS; !listening && Date.now() < until; ) {
      await sleep(100);
      listening = (await run(host, 'ss', ['-Htln', 'sport = :8787'])).stdout.trim();
    }
    assert.ok(listening, `the installed program serves on 8787:\n${stderr}`);
    const page = await curl(host, [`https://${host.ip}:8787/`]);
    assert.equal(page.status, 200);
    assert.match(page.body, /ZELK Transfer/);
    assert.ok(alive(child.pid), 'still running');
  } finally {
    child.kill('SIGKILL');
  }
});
