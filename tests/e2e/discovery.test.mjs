// Discovery as the page polls it, between test hosts: a host without an avahi-daemon answers why discovery is
// not running (and a later start on the same address tries again), and a peer that restarts on its address
// and port without withdrawing its old record is listed once, under its new identity.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createHosts, destroyAll } from './lib/netns.mjs';
import { startServingShell } from './lib/shell.mjs';

const root = process.getuid?.() === 0;
const opts = root ? {} : { skip: 'needs root to make network namespaces (CI runs as root)' };

const DISCOVERY_TIMEOUT_MS = 20000;
const UNAVAILABLE = /^Discovery unavailable: \S/;

let scratch;
const started = [];

const startShell = (host) => startServingShell(host, scratch, started);

function nearby(shell, pred, what) {
  return shell.waitFor(async () => {
    const answer = await shell.raw('get_nearby_devices');
    return 'ok' in answer && pred(answer.ok) ? answer.ok : null;
  }, DISCOVERY_TIMEOUT_MS, what);
}

test('discovery between test hosts', opts, async (t) => {
  const hosts = await createHosts(3, { prefix: 'zd' });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-discovery-'));
  t.after(async () => {
    for (const shell of started) await shell.close();
    await destroyAll();
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  await t.test('without an avahi-daemon the list answers the start error; a start after the daemon came tries again', async () => {
    const host = hosts[2];
    await host.stopAvahi();
    const shell = await startShell(host);
    const answer = await shell.raw('get_nearby_devices');
    assert.match(answer.error ?? '', UNAVAILABLE, JSON.stringify(answer));
    const reason = answer.error.slice('Discovery unavailable: '.length);
    assert.ok(shell.stderr.some((line) => line === `[ZELK Discovery] Error: ${reason}`),
      shell.stderr.join('\n'));

    await host.startAvahi();
    // The address already served: the service stays, discovery is set up now.
    assert.equal(await shell.call('switch_network', { ip: host.ip }), host.ip);
    await shell.waitForStderr(/^\[ZELK Discovery\] Advertising .* at .*:8787$/);
    assert.deepEqual(await shell.raw('get_nearby_devices').then((r) => r.ok), []);

    // The daemon going away later stops discovery the same way.
    await host.stopAvahi();
    await shell.waitFor(async () => UNAVAILABLE.test((await shell.raw('get_nearby_devices')).error ?? ''),
      DISCOVERY_TIMEOUT_MS, 'the lost daemon reported');
  });

  await t.test('a peer restarted on its address and port without a goodbye is listed once, as the new identity', async () => {
    const [a, b] = [await startShell(hosts[0]), await startShell(hosts[1])];
    const at = (list) => list.filter((d) => d.addresses.includes(hosts[1].ip));
    const [old] = at(await nearby(a, (list) => at(list).length === 1, 'B'));
    await a.call('connect_peer', { id: old.id, pairing: await b.call('generate_pairing_code') });

    // With B off the bridge its withdrawal never reaches A, which keeps the old record in its cache.
    hosts[1].setLinked(false);
    await b.close();
    hosts[1].setLinked(true);
    await startShell(hosts[1]);
    const list = await nearby(a, (l) => at(l).some((d) => d.id !== old.id), 'the restarted B');
    assert.equal(at(list).length, 1, JSON.stringify(list));
    assert.notEqual(at(list)[0].id, old.id);
    assert.ok(a.stderr.some((line) => line.startsWith('[ZELK Discovery] Superseded: ')), a.stderr.join('\n'));
  });
});
