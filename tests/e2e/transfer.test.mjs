// One-file transfer between two paired hosts: approval, upload, verification, placement, and the receiver's
// refusals and resumption driven directly through its routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { isRoot, SKIP_REASON } from './lib/netns.mjs';
import { pairedHosts } from './lib/paired_hosts.mjs';
import { run, curl } from './lib/tools.mjs';
import { checkList, writeFileUnder } from './lib/checks.mjs';

const opts = isRoot() ? {} : { skip: SKIP_REASON };

const MIB = 1 << 20;
const OFFER_WAIT_MS = 15000;
const PROGRESS_EVENT = 'zelk-transfer-progress';
const RECEIVED_FOLDER = path.join('Downloads', 'ZELK Transfer');

let hosts = [];
let shells = [];
let homes = [];
let sourceDir = '';
let peerId = ''; // B's device id as A knows it
let pairingCode = ''; // B's code, for the browser sessions of the route checks

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const receivedPath = (name) => path.join(homes[1], RECEIVED_FOLDER, name);
const partialPath = (id) => path.join(homes[1], RECEIVED_FOLDER, '.partial', `${id}.part`);
const baseB = () => `https://${hosts[1].ip}:8787`;

test('one-file transfer across two hosts', opts, async (t) => {
  ({ hosts, homes, sourceDir, shells, peerId, pairingCode } = await pairedHosts(t, { prefix: 'zx', label: 'xfer' }));
  await runChecks(t);
});

const { check, runChecks } = checkList();

const sourceFile = (rel, data) => writeFileUnder(sourceDir, rel, data);

// Starts send_peer_file on A, answers B's offer for that name, and collects A's answer and progress events.
async function sendAndAnswer(filePath, accept) {
  const [a, b] = shells;
  const name = path.basename(filePath);
  const mark = a.events.length;
  const sending = a.raw('send_peer_file', { id: peerId, path: filePath });
  const offer = await b.waitFor(
    async () => (await b.call('get_incoming_requests')).find((r) => r.name === name),
    OFFER_WAIT_MS,
    `the offer of ${name}`,
  );
  const answered = await b.call('respond_to_request', { id: offer.id, accept });
  const answer = await sending;
  const progress = a.events
    .slice(mark)
    .filter((e) => e.event === PROGRESS_EVENT)
    .map((e) => e.payload);
  return { offer, answered, answer, progress };
}

// The stages in the order they were entered, repeats collapsed.
function stageOrder(progress) {
  const order = [];
  for (const p of progress) if (order.at(-1) !== p.stage) order.push(p.stage);
  return order;
}

for (const [label, size, stages] of [
  ['1 MiB', MIB, ['hashing', 'approval', 'initializing', 'uploading', 'awaiting_confirmation', 'completed']],
  ['0-byte', 0, ['hashing', 'approval', 'initializing', 'uploading', 'completed']],
]) {
  check(`an accepted ${label} file lands byte-identical and the sender reports every stage`, async () => {
    const data = randomBytes(size);
    const name = `accepted-${size}.bin`;
    const { offer, answered, answer, progress } = await sendAndAnswer(sourceFile(name, data), true);

    assert.deepEqual(Object.keys(offer), ['id', 'name', 'size', 'sha256', 'state', 'expires_in']);
    assert.match(offer.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.equal(offer.size, size);
    assert.equal(offer.sha256, sha256(data));
    assert.equal(offer.state, 'pending');
    assert.ok(offer.expires_in > 100 && offer.expires_in <= 120, `expires_in ${offer.expires_in}`);
    assert.equal(answered.state, 'accepted');

    assert.ok('ok' in answer, answer.error);
    const result = answer.ok;
    assert.deepEqual(Object.keys(result), ['id', 'name', 'size', 'sha256', 'verified']);
    assert.deepEqual({ ...result, id: undefined }, { id: undefined, name, size, sha256: sha256(data), verified: true });
    assert.match(result.id, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.notEqual(result.id, offer.id, 'the transfer id is the receiver entry, not the approval');

    assert.ok(fs.readFileSync(receivedPath(name)).equals(data), 'received bytes differ');
    assert.ok(!fs.existsSync(partialPath(result.id)), 'the partial file is gone after placement');

    assert.deepEqual(stageOrder(progress), stages);
    for (const p of progress) assert.equal(p.total, size);
    const last = progress.at(-1);
    assert.equal(last.stage, 'completed');
    assert.equal(last.transferred, size);
    assert.equal(last.percentage, 100);
  });
}

check('a declined offer ends the command with the receiver refusal and places nothing', async () => {
  const name = 'declined.txt';
  const { answered, answer, progress } = await sendAndAnswer(sourceFile(name, 'not wanted'), false);
  assert.equal(answered.state, 'declined');
  assert.equal(answer.error, 'Receiver declined the transfer');
  assert.equal(progress.at(-1).stage, 'approval');
  assert.ok(!fs.existsSync(receivedPath(name)));
  const again = await shells[1].raw('respond_to_request', { id: answered.id, accept: true });
  assert.equal(again.error, 'Request already answered');
});

check('an existing file of that name is never overwritten: 409 Conflict and the old content stays', async () => {
  const name = 'keep.txt';
  fs.mkdirSync(path.dirname(receivedPath(name)), { recursive: true });
  fs.writeFileSync(receivedPath(name), 'old content');
  const { answer } = await sendAndAnswer(sourceFile(name, 'new content, longer'), true);
  assert.equal(answer.error, 'Upload failed: 409 Conflict');
  assert.equal(fs.readFileSync(receivedPath(name), 'utf8'), 'old content');
});

// A browser session on B (POST /pair with its code): the resume routes accept it without an approval.
async function browserToken() {
  const r = await curl(hosts[0], ['-X', 'POST', '--data-urlencode', `pairing=${pairingCode}`, `${baseB()}/pair`]);
  assert.equal(r.status, 200, r.body);
  const { token } = JSON.parse(r.body);
  assert.match(token, /^[0-9a-f]{64}$/);
  return token;
}

async function resumeInit(token, name, size, digest) {
  const r = await curl(hosts[0], [
    '-X', 'POST', '-H', `x-zelk-token: ${token}`,
    '--data-urlencode', `name=${name}`, '--data-urlencode', `size=${size}`, '--data-urlencode', `sha256=${digest}`,
    `${baseB()}/resume/init`,
  ]);
  assert.equal(r.status, 200, r.body);
  const status = JSON.parse(r.body);
  assert.deepEqual({ ...status, id: undefined }, { id: undefined, offset: 0, size, completed: false });
  return status.id;
}

async function resumeUpload(token, id, offset, bodyFile) {
  return curl(hosts[0], [
    '-X', 'POST', '-H', `x-zelk-token: ${token}`, '-H', 'content-type: application/octet-stream',
    '--data-binary', `@${bodyFile}`, `${baseB()}/resume/upload?id=${id}&offset=${offset}`,
  ]);
}

async function resumeStatus(token, id) {
  const r = await curl(hosts[0], ['-H', `x-zelk-token: ${token}`, `${baseB()}/resume/status?id=${id}`]);
  assert.equal(r.status, 200, r.body);
  return JSON.parse(r.body);
}

check('a body whose digest differs from the declared one gets 422 and nothing is placed', async () => {
  const token = await browserToken();
  const name = 'wrong-digest.bin';
  const data = randomBytes(4096);
  const declared = sha256(Buffer.concat([data, Buffer.from('x')]));
  const id = await resumeInit(token, name, data.length, declared);
  const r = await resumeUpload(token, id, 0, sourceFile(name, data));
  assert.equal(r.status, 422);
  assert.equal(r.body, 'SHA-256 verification failed');
  assert.ok(!fs.existsSync(receivedPath(name)), 'a file failing verification was placed');
  assert.ok(fs.readFileSync(partialPath(id)).equals(data), 'the complete partial file stays');
  assert.deepEqual(await resumeStatus(token, id), { id, offset: data.length, size: data.length, completed: false });
  assert.ok(shells[1].stderr.includes(`[ZELK Integrity] SHA-256 mismatch: ${name}`));
});

// Sends the request head with the full length and only the first `part` bytes of the body, then closes.
const CUT_CLIENT = `
  const tls = require('tls');
  const fs = require('fs');
  const [ip, target, token, length, file, part] = process.argv.slice(1);
  const body = fs.readFileSync(file).subarray(0, Number(part));
  const s = tls.connect({ host: ip, port: 8787, rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] }, () => {
    s.write('POST ' + target + ' HTTP/1.1\\r\\nhost: ' + ip + ':8787\\r\\nx-zelk-token: ' + token +
      '\\r\\ncontent-type: application/octet-stream\\r\\ncontent-length: ' + length + '\\r\\n\\r\\n');
    s.write(body, () => setTimeout(() => s.end(), 300));
  });
  let answer = '';
  s.on('data', (d) => (answer += d));
  s.on('error', (e) => (answer += 'error: ' + e.message));
  s.on('close', () => console.log(JSON.stringify(answer)));`;

check('an upload cut off mid-way keeps its partial data and a second upload resumes at the reported offset', async () => {
  const token = await browserToken();
  const name = 'resumed.bin';
  const data = randomBytes(2 * MIB + 12345);
  const cut = 1_000_003;
  const file = sourceFile(name, data);
  const id = await resumeInit(token, name, data.length, sha256(data));

  const target = `/resume/upload?id=${id}&offset=0`;
  const out = await run(hosts[0], process.execPath,
    ['-e', CUT_CLIENT, hosts[1].ip, target, token, String(data.length), file, String(cut)]);
  const cutAnswer = JSON.parse(out.stdout || '""');
  assert.match(cutAnswer, /^HTTP\/1\.1 400 Bad Request\r\n[\s\S]*\r\n\r\nConnection interrupted$/, JSON.stringify(out));

  // The status waits for the cut request to end on the receiver, so it sees everything that arrived.
  const held = await resumeStatus(token, id);
  assert.deepEqual(held, { id, offset: cut, size: data.length, completed: false });
  assert.ok(fs.readFileSync(partialPath(id)).equals(data.subarray(0, cut)), 'the partial file holds the sent prefix');
  assert.ok(!fs.existsSync(receivedPath(name)), 'an incomplete upload was placed');

  const rest = path.join(sourceDir, 'rest.bin');
  fs.writeFileSync(rest, data.subarray(held.offset));
  const wrong = await resumeUpload(token, id, 0, rest);
  assert.equal(wrong.status, 409);
  assert.equal(wrong.body, `Current offset: ${cut}`);

  const r = await resumeUpload(token, id, held.offset, rest);
  assert.equal(r.status, 200, r.body);
  assert.deepEqual(JSON.parse(r.body), { id, offset: data.length, size: data.length, completed: true });
  assert.ok(fs.readFileSync(receivedPath(name)).equals(data), 'the resumed file differs');
  assert.ok(!fs.existsSync(partialPath(id)));
});
