// Hostile request bodies from another host, with the serving process's memory read from /proc: batch offers of
// 8 MiB without a desktop session are answered before their bodies; pathological manifests from a paired desktop
// stay within a bound and their memory goes back; a browser upload's preamble is not read past a small bound.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { createHosts, destroyAll, isRoot, SKIP_REASON } from './lib/netns.mjs';
import { startServingShell } from './lib/shell.mjs';
import { run } from './lib/tools.mjs';
import { checkList } from './lib/checks.mjs';

const opts = isRoot() ? {} : { skip: SKIP_REASON };

const MIB = 1024 * 1024;
const PORT = 8787;
const OFFER_BODY = 8 * MIB; // the offer route's own limit
const CLIENT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lib', 'hostile_client.mjs');
const CLIENT_TIMEOUT_MS = 120000;
const SETTLE_MS = 10000; // how long after a burst the memory must be back
const UNAUTHENTICATED_POSTS = 32;
const UNAUTHENTICATED_GROWTH = 64 * MIB;
const MANIFEST_POSTS = 16;
const MANIFEST_PEAK_GROWTH = 256 * MIB;
const MANIFEST_SETTLED_GROWTH = 64 * MIB;
const PREAMBLE = 64 * MIB;
// What the client may have written, socket buffers included, when it sees the answer: the server answers after
// 64 KiB, but it discards what still arrives while it closes, and a loaded machine lets the client write on.
const PREAMBLE_READ_BOUND = 32 * MIB;

let hosts = [];
let shell;
let scratch;
const started = [];

function kib(status, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB$`, 'm').exec(status);
  return m ? Number(m[1]) * 1024 : NaN;
}
const status = () => fs.readFileSync(`/proc/${shell.child.pid}/status`, 'utf8');
const rss = () => kib(status(), 'VmRSS');
const peak = () => kib(status(), 'VmHWM');
// From here on VmHWM is the peak since now.
const resetPeak = () => fs.writeFileSync(`/proc/${shell.child.pid}/clear_refs`, '5');
const mib = (bytes) => `${(bytes / MIB).toFixed(1)} MiB`;

async function attack(config) {
  const out = await run(hosts[1], 'node', [CLIENT, JSON.stringify({ ip: hosts[0].ip, port: PORT, ...config })], {
    timeoutMs: CLIENT_TIMEOUT_MS,
  });
  assert.equal(out.code, 0, out.stderr);
  return JSON.parse(out.stdout);
}

// Runs a burst and answers its results with the memory figures around it (and `settle` ms later).
async function measured(t, what, config, settle = 0) {
  const before = rss();
  resetPeak();
  const results = await attack(config);
  const top = peak();
  await sleep(settle);
  const after = rss();
  const slowest = Math.max(...results.map((r) => r.ms));
  t.diagnostic(`${what}: RSS ${mib(before)} before, peak +${mib(top - before)}, +${mib(after - before)} ` +
    `${settle / 1000} s after the last answer; slowest answer ${slowest} ms`);
  return { results, peakGrowth: top - before, settledGrowth: after - before };
}

test('hostile bodies from another host', opts, async (t) => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-hostile-'));
  t.after(async () => {
    for (const s of started) await s.close();
    await destroyAll();
    fs.rmSync(scratch, { recursive: true, force: true });
  });
  hosts = await createHosts(2, { prefix: 'zh' });
  shell = await startServingShell(hosts[0], scratch, started);
  await runChecks(t);
});

const { check, runChecks } = checkList();

check(`${UNAUTHENTICATED_POSTS} batch offers of 8 MiB without a session are refused before their bodies`, async (t) => {
  const browser = await shell.call('test_issue_session', { kind: 'browser' });
  const parallel = Array.from({ length: UNAUTHENTICATED_POSTS }, (_, i) => ({
    path: '/batch/request',
    headers: i % 2 ? { 'x-zelk-token': browser } : {},
    body: 'zeros',
    size: OFFER_BODY,
  }));
  const { results, peakGrowth } = await measured(t, 'unauthenticated offers', { mode: 'posts', parallel });
  for (const r of results) {
    assert.equal(r.status, 401, JSON.stringify(r));
    assert.equal(r.body, 'Desktop session required');
  }
  assert.ok(peakGrowth < UNAUTHENTICATED_GROWTH, `peak growth ${mib(peakGrowth)}`);
});

check(`${MANIFEST_POSTS} pathological manifests from a paired desktop stay bounded and their memory goes back`, async (t) => {
  const desktop = await shell.call('test_issue_session', { kind: 'desktop' });
  const kinds = ['zeros', 'wide', 'deep', 'files-numbers'];
  const parallel = Array.from({ length: MANIFEST_POSTS }, (_, i) => ({
    path: '/batch/request',
    headers: { 'x-zelk-token': desktop },
    body: kinds[i % kinds.length],
    size: OFFER_BODY,
  }));
  const { results, peakGrowth, settledGrowth } =
    await measured(t, 'pathological manifests', { mode: 'posts', parallel }, SETTLE_MS);
  const expected = {
    zeros: [422, /^Failed to deserialize the JSON body into the target type: invalid length /],
    wide: [400, /^Invalid batch entry count$/],
    deep: [400, /^Invalid batch entry count$/],
    'files-numbers': [422, /^Failed to deserialize the JSON body into the target type: invalid type: integer `0`, expected struct ManifestFile/],
  };
  results.forEach((r, i) => {
    const [code, text] = expected[kinds[i % kinds.length]];
    assert.equal(r.status, code, JSON.stringify(r));
    assert.match(r.body, text);
  });
  assert.ok(peakGrowth < MANIFEST_PEAK_GROWTH, `peak growth ${mib(peakGrowth)}`);
  assert.ok(settledGrowth < MANIFEST_SETTLED_GROWTH, `growth ${SETTLE_MS / 1000} s later ${mib(settledGrowth)}`);
});

check('a browser upload with a 64 MiB preamble is refused after a small part of it and the connection ends', async (t) => {
  const r = await attack({ mode: 'preamble', path: '/upload', boundary: 'zelkHostileBoundary', size: PREAMBLE });
  t.diagnostic(`upload preamble: answered after ${mib(r.writtenAtAnswer)} written, in ${r.ms} ms`);
  assert.equal(r.status, 400, JSON.stringify(r));
  assert.equal(r.body, 'Error parsing `multipart/form-data` request');
  assert.ok(r.writtenAtAnswer < PREAMBLE_READ_BOUND, `answered after ${mib(r.writtenAtAnswer)} of the preamble`);
  assert.ok(r.closed, 'the server closed the connection after its answer');
});
