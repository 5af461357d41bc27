// Downloads of a paired desktop's shared files across two hosts: B shares, A lists and downloads through its
// pinned client; the refusals (existing destination, unsafe remote name, a stale digest, cancellation) leave
// nothing under a final name and no staging file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { isRoot, SKIP_REASON } from './lib/netns.mjs';
import { pairedHosts } from './lib/paired_hosts.mjs';
import { checkList, writeFileUnder } from './lib/checks.mjs';

const opts = isRoot() ? {} : { skip: SKIP_REASON };

const MIB = 1 << 20;
const GIB = 1 << 30;
const CANCEL_WAIT_MS = 20000;
const PROGRESS_EVENT = 'zelk-download-progress';
const RECEIVED_FOLDER = path.join('Downloads', 'ZELK Transfer');
const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/;

let hosts = [];
let shells = [];
let homes = [];
let sourceDir = '';
let peerId = ''; // B's device id as A knows it
let bigFiles = null; // B's list once the large file is shared

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const receivedFolder = () => path.join(homes[0], RECEIVED_FOLDER);
const receivedPath = (name) => path.join(receivedFolder(), name);
const stagingLeft = () => {
  const dir = path.join(receivedFolder(), '.partial');
  return fs.existsSync(dir) ? fs.readdirSync(dir) : [];
};

test('downloads of shared files across two hosts', opts, async (t) => {
  ({ hosts, homes, sourceDir, shells, peerId } = await pairedHosts(t, { prefix: 'zd', label: 'dl' }));
  await runChecks(t);
});

const { check, runChecks } = checkList();

const sourceFile = (rel, data) => writeFileUnder(sourceDir, rel, data);

// B shares exactly these paths; A's list of B's files, by name.
async function shareOnB(paths) {
  const [a, b] = shells;
  assert.equal(await b.call('share_files', { paths }), paths.length);
  const list = await a.call('get_peer_files', { id: peerId });
  return Object.fromEntries(list.map((f) => [f.name, f]));
}

// A's download_peer_file of one listed file, with its answer and the progress events it caused.
async function download(fileId, transferId = randomUUID()) {
  const a = shells[0];
  const mark = a.events.length;
  const answer = await a.raw('download_peer_file', { id: peerId, fileId, transferId });
  const progress = a.events
    .slice(mark)
    .filter((e) => e.event === PROGRESS_EVENT)
    .map((e) => e.payload);
  return { answer, progress };
}

function stageOrder(progress) {
  const order = [];
  for (const p of progress) if (order.at(-1) !== p.stage) order.push(p.stage);
  return order;
}

check('A lists what B shares and downloads it byte-identical with its events and result', async () => {
  const data = randomBytes(3 * MIB + 5);
  const files = await shareOnB([sourceFile('photo.bin', data), sourceFile('empty.txt', '')]);
  assert.deepEqual(Object.keys(files).sort(), ['empty.txt', 'photo.bin']);
  assert.deepEqual(Object.keys(files['photo.bin']), ['id', 'name', 'size']);
  assert.match(files['photo.bin'].id, UUID_RE);
  assert.equal(files['photo.bin'].size, data.length);
  assert.equal(files['empty.txt'].size, 0);

  const { answer, progress } = await download(files['photo.bin'].id);
  assert.ok('ok' in answer, answer.error);
  assert.deepEqual(Object.keys(answer.ok), ['name', 'path', 'size', 'sha256', 'verified']);
  assert.deepEqual(answer.ok, {
    name: 'photo.bin',
    path: receivedPath('photo.bin'),
    size: data.length,
    sha256: sha256(data),
    verified: true,
  });
  assert.ok(fs.readFileSync(receivedPath('photo.bin')).equals(data), 'downloaded bytes differ');
  assert.deepEqual(stagingLeft(), []);
  assert.deepEqual(stageOrder(progress), ['preparing', 'downloading', 'verifying', 'saving', 'completed']);
  for (const p of progress) assert.equal(p.total, data.length);
  assert.equal(progress.at(-1).transferred, data.length);
  assert.equal(progress.at(-1).percentage, 100);
  assert.deepEqual(await shells[0].call('get_active_transfers'), []);

  const empty = await download(files['empty.txt'].id);
  assert.ok('ok' in empty.answer, empty.answer.error);
  assert.equal(empty.answer.ok.sha256, sha256(Buffer.alloc(0)));
  assert.equal(fs.statSync(receivedPath('empty.txt')).size, 0);
});

check('an existing destination and an unsafe remote name are refused before any data moves', async () => {
  const mine = Buffer.from('already here');
  fs.mkdirSync(receivedFolder(), { recursive: true });
  fs.writeFileSync(receivedPath('kept.txt'), mine);
  const files = await shareOnB(
    [sourceFile('kept.txt', 'theirs'), sourceFile('CON.txt', 'reserved'), sourceFile('trailing.', 'dot')]);

  const kept = await download(files['kept.txt'].id);
  assert.equal(kept.answer.error, 'Destination already exists');
  assert.deepEqual(kept.progress, [], 'no event before the request');
  assert.ok(fs.readFileSync(receivedPath('kept.txt')).equals(mine), 'the existing file is untouched');

  for (const name of ['CON.txt', 'trailing.']) {
    const unsafe = await download(files[name].id);
    assert.equal(unsafe.answer.error, 'Unsafe remote filename', name);
    assert.ok(!fs.existsSync(receivedPath(name)), name);
  }
  assert.deepEqual(stagingLeft(), []);

  const gone = await download(randomUUID());
  assert.equal(gone.answer.error, 'Remote file is no longer shared');
});

// B's hash cache holds the digest of the file as it was; the same size and the restored modification time
// give the same entity tag, so B announces the old digest with the new bytes and A must refuse them.
check('a stale digest from the peer fails verification and places nothing', async () => {
  const original = randomBytes(MIB);
  const source = sourceFile('stale.bin', original);
  const files = await shareOnB([source]);
  const first = await download(files['stale.bin'].id);
  assert.ok('ok' in first.answer, first.answer.error);
  fs.rmSync(receivedPath('stale.bin'));

  const reference = path.join(sourceDir, 'stale.time');
  fs.writeFileSync(reference, '');
  execFileSync('touch', ['-r', source, reference]);
  const changed = Buffer.from(original);
  changed[1000] ^= 0xff;
  fs.writeFileSync(source, changed);
  execFileSync('touch', ['-r', reference, source]);

  const second = await download(files['stale.bin'].id);
  assert.equal(second.answer.error, 'SHA-256 verification failed');
  assert.ok(!fs.existsSync(receivedPath('stale.bin')));
  assert.deepEqual(stagingLeft(), []);
  assert.ok(shells[1].stderr.includes('[ZELK Integrity] Hash cache hit'));
});

// Once while B hashes the file before its answer (no idle limit applies there), once while the body streams.
for (const moment of ['while the peer hashes', 'mid-body']) {
  check(`a download cancelled ${moment} answers its text and leaves nothing`, async () => {
    const a = shells[0];
    // Sparse: no disk used, but B must hash and send all of it, which leaves time to cancel. Shared once:
    // the second case then meets B's cached digest and streams at once.
    const source = path.join(sourceDir, 'big.bin');
    if (!fs.existsSync(source)) {
      fs.closeSync(fs.openSync(source, 'w'));
      fs.truncateSync(source, 2 * GIB);
      bigFiles = await shareOnB([source]);
    }
    const transferId = randomUUID();
    const mark = a.events.length;
    const pending = download(bigFiles['big.bin'].id, transferId);
    const listed = await a.waitFor(
      async () => (await a.call('get_active_transfers')).find((x) => x.id === transferId),
      CANCEL_WAIT_MS,
      'the download to be registered',
    );
    assert.deepEqual(listed, { id: transferId, direction: 'download', cancelled: false });
    if (moment === 'mid-body') {
      await a.waitFor(
        () => a.events.slice(mark).some((e) => e.event === PROGRESS_EVENT && e.payload.stage === 'downloading'),
        CANCEL_WAIT_MS,
        'the body to start',
      );
    }
    assert.equal(await a.call('cancel_transfer', { id: transferId.toUpperCase() }), null);
    const { answer } = await pending;
    assert.equal(answer.error, 'Transfer cancelled');
    // The log line and the answer come through two pipes: either may arrive first.
    await a.waitForStderr(new RegExp(`^\\[ZELK Control\\] Cancellation requested: ${transferId}$`));
    assert.ok(!fs.existsSync(receivedPath('big.bin')));
    assert.deepEqual(stagingLeft(), []);
    assert.deepEqual(await a.call('get_active_transfers'), []);
    const late = await a.raw('cancel_transfer', { id: transferId });
    assert.equal(late.error, 'Transfer is no longer active');
  });
}
