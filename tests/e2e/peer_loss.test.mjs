// A paired desktop that vanishes mid-transfer: B is taken off the network while A uploads to it and while A waits
// for the head of a download B is still hashing. Both end with an error that says the peer is gone within 45 s
// of the loss, and the download's registration is released.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { isRoot, SKIP_REASON } from './lib/netns.mjs';
import { pairedHosts } from './lib/paired_hosts.mjs';

const opts = isRoot() ? {} : { skip: SKIP_REASON };

const MIB = 1 << 20;
const GIB = 1 << 30;
const STEP_WAIT_MS = 30000;
// What the desktop promises: a vanished peer is reported within this.
const LOSS_REPORTED_MS = 45000;
// How long the test waits for any answer at all, so the figure is seen even when the promise is broken.
const ANSWER_WAIT_MS = 120000;
const UPLOADED_BEFORE_LOSS = 64 * MIB;
const LOST_PEER_RE = /^(connection lost: the peer stopped answering|upload stalled: the peer accepted no data for \d+ s) for url \(https:\/\//;

// A file of zeros that takes no disk space: the sender and the sharer must still read and hash all of it.
function sparseFile(dir, name, size) {
  const p = path.join(dir, name);
  fs.closeSync(fs.openSync(p, 'w'));
  fs.truncateSync(p, size);
  return p;
}

// B shares the file and A asks for it; once A has sent its request, the pending answer, the transfer id and
// A's download events from then on.
async function downloadShared(shells, peerId, file) {
  const [a, b] = shells;
  assert.equal(await b.call('share_files', { paths: [file] }), 1);
  const [listed] = await a.call('get_peer_files', { id: peerId });
  const transferId = randomUUID();
  const mark = a.events.length;
  const progress = () => a.events.slice(mark).filter((e) => e.event === 'zelk-download-progress').map((e) => e.payload);
  const answer = a.raw('download_peer_file', { id: peerId, fileId: listed.id, transferId });
  await a.waitFor(() => progress().some((p) => p.stage === 'preparing'), STEP_WAIT_MS, 'the download to be asked for');
  return { answer, transferId, progress };
}

// Resolves with the answer and the moment it came.
const timed = (pending) => pending.then((answer) => ({ answer, at: Date.now() }));

function within(pending, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer of ${what} within ${ms / 1000} s of the loss`)), ms);
  });
  return Promise.race([pending, late]).finally(() => clearTimeout(timer));
}

test('a peer that vanishes mid-transfer is reported within 45 s and frees the transfer', opts, async (t) => {
  const { hosts, sourceDir, shells, peerId } = await pairedHosts(t, { prefix: 'zl', label: 'loss' });
  const [a, b] = shells;

  // The download: B hashes 64 GiB before it answers, so A is still waiting for the head when B goes.
  const download = await downloadShared(shells, peerId, sparseFile(sourceDir, 'shared.bin', 64 * GIB));
  const transferId = download.transferId;
  const downloading = timed(download.answer);

  // The upload: approved by B, then cut once its body is well under way.
  const source = sparseFile(sourceDir, 'sent.bin', 4 * GIB);
  const uploadMark = a.events.length;
  const sending = timed(a.raw('send_peer_file', { id: peerId, path: source }));
  const offer = await b.waitFor(
    async () => (await b.call('get_incoming_requests')).find((r) => r.name === 'sent.bin'),
    STEP_WAIT_MS,
    'the offer',
  );
  await b.call('respond_to_request', { id: offer.id, accept: true });
  await a.waitFor(
    () =>
      a.events
        .slice(uploadMark)
        .some((e) => e.event === 'zelk-transfer-progress' && e.payload.stage === 'uploading'
          && e.payload.transferred >= UPLOADED_BEFORE_LOSS),
    STEP_WAIT_MS,
    'the upload to be under way',
  );
  assert.ok((await a.call('get_active_transfers')).some((x) => x.id === transferId), 'the download still waits');

  hosts[1].setLinked(false);
  const lost = Date.now();
  // Both are awaited to the end, so both figures are seen whichever fails.
  const settled = await Promise.allSettled([
    within(sending, ANSWER_WAIT_MS, 'the upload'),
    within(downloading, ANSWER_WAIT_MS, 'the download'),
  ]);
  for (const [what, s] of [['upload', settled[0]], ['download', settled[1]]]) {
    if (s.status === 'rejected') t.diagnostic(s.reason.message);
    else t.diagnostic(`${what} ended ${s.value.at - lost} ms after the loss: ${s.value.answer.error}`);
  }
  const [sent, downloaded] = settled.map((s) => {
    if (s.status === 'rejected') throw s.reason;
    return s.value;
  });
  const uploadMs = sent.at - lost;
  const downloadMs = downloaded.at - lost;

  assert.match(sent.answer.error ?? '<sent>', LOST_PEER_RE);
  assert.match(downloaded.answer.error ?? '<downloaded>', LOST_PEER_RE);
  assert.ok(uploadMs < LOSS_REPORTED_MS, `the upload took ${uploadMs} ms`);
  assert.ok(downloadMs < LOSS_REPORTED_MS, `the download took ${downloadMs} ms`);
  assert.deepEqual(await a.call('get_active_transfers'), []);
});

// A peer that is alive but silent far beyond the silence limit (25 s) is never taken for gone: B's process is
// stopped while it hashes before the head and continued later; the download then goes on.
const STOPPED_MS = 40000;

test('a sharer stopped before the head and continued later is waited for', opts, async (t) => {
  const { sourceDir, shells, peerId } = await pairedHosts(t, { prefix: 'zp', label: 'pause' });
  const [a, b] = shells;
  const { answer: downloading, transferId, progress } = await downloadShared(
    shells,
    peerId,
    sparseFile(sourceDir, 'paused.bin', 16 * GIB),
  );
  let answer = null;
  downloading.then((x) => (answer = x));
  await new Promise((r) => setTimeout(r, 500));
  assert.ok(!progress().some((p) => p.stage === 'downloading'), 'B still hashes when it is stopped');

  process.kill(b.child.pid, 'SIGSTOP');
  try {
    await new Promise((r) => setTimeout(r, STOPPED_MS));
  } finally {
    process.kill(b.child.pid, 'SIGCONT');
  }
  assert.equal(answer, null, `the download ended while B was stopped: ${JSON.stringify(answer)}`);
  assert.ok((await a.call('get_active_transfers')).some((x) => x.id === transferId));

  await a.waitFor(
    () => progress().some((p) => p.stage === 'downloading' && p.transferred > 0),
    STEP_WAIT_MS * 2,
    'the body once B goes on',
  );
  assert.equal(await a.call('cancel_transfer', { id: transferId }), null);
  assert.equal((await downloading).error, 'Transfer cancelled');
  assert.deepEqual(await a.call('get_active_transfers'), []);
});
