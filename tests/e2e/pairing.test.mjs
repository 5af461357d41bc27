// Pairing between test hosts: the code exchange, its refusals and limits, revocation, a restarted peer and a
// relay in the middle that does not know the code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { X509Certificate, createHash, randomBytes, randomUUID } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createHosts, destroyAll } from './lib/netns.mjs';
import { startServingShell } from './lib/shell.mjs';
import { curl } from './lib/tools.mjs';
import { checkList } from './lib/checks.mjs';

const root = process.getuid?.() === 0;
const opts = root ? {} : { skip: 'needs root to make network namespaces (CI runs as root)' };

const PORT = 8787;
const DISCOVERY_TIMEOUT_MS = 15000;
const RELAY_READY_TIMEOUT_MS = 10000;
const STOP_TIMEOUT_MS = 5000;
const START_LIMIT = 10; // accepted POST /pake/start per minute
const CODE_FAILURE_LIMIT = 5; // refused codes per minute before the code locks
const RELAY = fileURLToPath(new URL('./lib/pairing_relay.mjs', import.meta.url));
// Sorts before any computer name made of letters and digits, so a connect picks this record first.
const RELAY_NAME = '!relay';

let hosts = [];
let A, B, C; // shells on hosts 1, 2 and 3; B and C are replaced when their hosts restart the program
let scratch; // homes, files to send and the relay's certificate, removed at the end
const started = [];

const startShell = (host) => startServingShell(host, scratch, started);

function nearby(shell, pred, what) {
  return shell.waitFor(async () => {
    const list = await shell.call('get_nearby_devices');
    return pred(list) ? list : null;
  }, DISCOVERY_TIMEOUT_MS, what);
}

// The first listed device at the host's address, as connect_peer would find it by its id.
async function deviceAt(shell, host) {
  const list = await nearby(shell, (l) => l.some((d) => d.addresses.includes(host.ip)), `a device at ${host.ip}`);
  return list.find((d) => d.addresses.includes(host.ip));
}

async function peersWith(shell, id) {
  return (await shell.call('get_connected_peers')).filter((p) => p.id === id);
}

const otherCode = (code) => String(code === '999999' ? 100000 : Number(code) + 1);

// A relay process in a host; lines are its JSON records.
async function startRelay(host, mode, target, certDir) {
  const args = [RELAY, mode, host.ip, target.ip, String(PORT)];
  if (certDir) args.push(path.join(certDir, 'cert.pem'), path.join(certDir, 'key.pem'));
  const child = host.exec(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const relay = { child, records: [], stderr: '' };
  child.stderr.on('data', (d) => (relay.stderr += d));
  createInterface({ input: child.stdout }).on('line', (l) => relay.records.push(JSON.parse(l)));
  const deadline = Date.now() + RELAY_READY_TIMEOUT_MS;
  while (!relay.records.some((r) => r.listening)) {
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`relay did not start\n${relay.stderr}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return relay;
}

async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
  await exited;
  clearTimeout(timer);
}

const { check, runChecks } = checkList();

test('pairing across three hosts', opts, async (t) => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-pairing-'));
  t.after(async () => {
    for (const s of started) await s.close();
    await destroyAll();
    fs.rmSync(scratch, { recursive: true, force: true });
  });
  hosts = await createHosts(3, { prefix: 'zp' });
  [A, B, C] = await Promise.all(hosts.map((h) => startShell(h)));
  await runChecks(t);
});

check('A pairs with B at B\'s own fingerprint and lists it once, also after pairing again', async () => {
  const device = await deviceAt(A, hosts[1]);
  const code = await B.call('generate_pairing_code');
  const fingerprint = await B.call('get_certificate_fingerprint');
  for (let round = 0; round < 2; round++) {
    const answer = await A.call('connect_peer', { id: device.id, pairing: code });
    assert.deepEqual(Object.keys(answer), ['id', 'fingerprint']);
    assert.deepEqual(answer, { id: device.id, fingerprint });
    assert.deepEqual(await peersWith(A, device.id), [{ id: device.id, fingerprint }], `round ${round}`);
  }
  assert.deepEqual(await peersWith(B, device.id), [], 'pairing is one-way: B has no peer');
});

check('a wrong code, a malformed code and an unknown device are refused with their texts', async () => {
  const device = await deviceAt(A, hosts[1]);
  const code = await B.call('generate_pairing_code');
  const fingerprint = await B.call('get_certificate_fingerprint');
  const cases = [
    [device.id, otherCode(code), 'Pairing authentication failed'],
    [device.id, '12345', 'Enter a valid six-digit pairing code'],
    [device.id, '1234567', 'Enter a valid six-digit pairing code'],
    [device.id, '12a456', 'Enter a valid six-digit pairing code'],
    [device.id, ` ${code}`, 'Enter a valid six-digit pairing code'],
    [device.id, '', 'Enter a valid six-digit pairing code'],
    ['0'.repeat(32), code, 'Device is no longer available'],
    ['0'.repeat(32), '12', 'Device is no longer available'],
    [device.id.toUpperCase(), code, 'Device is no longer available'],
  ];
  for (const [id, pairing, text] of cases) {
    const answer = await A.raw('connect_peer', { id, pairing });
    assert.equal(answer.error, text, `${id} / ${JSON.stringify(pairing)}`);
  }
  assert.deepEqual(await peersWith(A, device.id), [{ id: device.id, fingerprint }], 'failed attempts keep the pairing');
});

check('disconnect gives the token back; POST /disconnect answers 401 for unknown tokens and 204 once for held ones', async () => {
  const device = await deviceAt(A, hosts[1]);
  const code = await B.call('generate_pairing_code');
  await A.call('connect_peer', { id: device.id, pairing: code });
  assert.equal(await A.call('disconnect_peer', { id: device.id }), null);
  assert.deepEqual(await peersWith(A, device.id), []);
  const file = path.join(scratch, 'one.bin');
  fs.writeFileSync(file, 'x');
  assert.equal((await A.raw('send_peer_file', { id: device.id, path: file })).error, 'Device is not connected');
  assert.equal((await A.raw('disconnect_peer', { id: device.id })).error, 'Device is not connected');

  const base = `https://${hosts[1].ip}:${PORT}`;
  const form = (field, value, route) =>
    curl(hosts[0], ['-X', 'POST', '--data-urlencode', `${field}=${value}`, `${base}${route}`]);
  let r = await form('token', randomBytes(32).toString('hex'), '/disconnect');
  assert.deepEqual([r.status, r.body], [401, '']);

  r = await form('pairing', code, '/pair');
  assert.equal(r.status, 200);
  assert.deepEqual(Object.keys(JSON.parse(r.body)), ['token']);
  const { token } = JSON.parse(r.body);
  assert.match(token, /^[0-9a-f]{64}$/);
  const status = () => curl(hosts[0], ['-H', `x-zelk-token: ${token}`, `${base}/resume/status?id=${randomUUID()}`]);
  assert.equal((await status()).status, 404, 'the held token passes the session check');
  r = await form('token', token.toUpperCase(), '/disconnect');
  assert.deepEqual([r.status, r.body], [401, ''], 'tokens compare byte for byte');
  r = await form('token', token, '/disconnect');
  assert.deepEqual([r.status, r.body], [204, '']);
  r = await form('token', token, '/disconnect');
  assert.deepEqual([r.status, r.body], [401, '']);
  r = await status();
  assert.deepEqual([r.status, r.body], [401, 'Invalid session'], 'a revoked token is refused elsewhere too');
});

check('after B restarts with a new certificate, the old pinned connection fails at TLS', async () => {
  const oldDevice = await deviceAt(A, hosts[1]);
  const oldFingerprint = await B.call('get_certificate_fingerprint');
  await A.call('connect_peer', { id: oldDevice.id, pairing: await B.call('generate_pairing_code') });

  await B.close();
  B = await startShell(hosts[1]);
  const fingerprint = await B.call('get_certificate_fingerprint');
  assert.notEqual(fingerprint, oldFingerprint);

  const base = `https://${hosts[1].ip}:${PORT}`;
  let answer = await A.raw('disconnect_peer', { id: oldDevice.id });
  assert.equal(answer.error, `Disconnect failed: error sending request for url (${base}/disconnect)`);
  assert.deepEqual(await peersWith(A, oldDevice.id), [{ id: oldDevice.id, fingerprint: oldFingerprint }],
    'the entry stays');
  const file = path.join(scratch, 'restart.bin');
  fs.writeFileSync(file, Buffer.alloc(4096, 1));
  answer = await A.raw('send_peer_file', { id: oldDevice.id, path: file });
  assert.equal(answer.error, `error sending request for url (${base}/transfer/request)`);

  // The restarted program is another device, paired afresh at its new fingerprint; its old record is withdrawn.
  await nearby(A, (l) => !l.some((d) => d.id === oldDevice.id), 'the old B to be withdrawn');
  const device = await deviceAt(A, hosts[1]);
  assert.notEqual(device.id, oldDevice.id);
  answer = await A.call('connect_peer', { id: device.id, pairing: await B.call('generate_pairing_code') });
  assert.deepEqual(answer, { id: device.id, fingerprint });
  assert.equal(await A.call('disconnect_peer', { id: device.id }), null);
});

check('five refused codes at POST /pair lock the code: the right one is refused next', async () => {
  const code = await C.call('generate_pairing_code');
  const url = `https://${hosts[2].ip}:${PORT}/pair`;
  const pair = (pairing) => curl(hosts[0], ['-X', 'POST', '--data-urlencode', `pairing=${pairing}`, url]);
  const refuse = async (pairing) => {
    const r = await pair(pairing);
    assert.deepEqual([r.status, r.body], [401, 'Incorrect pairing code'], JSON.stringify(pairing));
  };
  assert.equal((await pair(code)).status, 200);
  const wrong = [otherCode(code), code.slice(0, 5), `${code}0`, '', ` ${code}`];
  assert.equal(wrong.length, CODE_FAILURE_LIMIT);
  for (const pairing of wrong.slice(0, -1)) await refuse(pairing);
  // One failure short of the limit the code still works, and that success does not clear the failures.
  assert.equal((await pair(code)).status, 200);
  await refuse(wrong.at(-1));
  await refuse(code);
});

check('ten pairing starts in a minute make the eleventh answer 429, whatever the code', async () => {
  // C's code is locked for POST /pair by now; the exchange does not use that lock.
  const device = await deviceAt(A, hosts[2]);
  const code = await C.call('generate_pairing_code');
  const fingerprint = await C.call('get_certificate_fingerprint');
  assert.deepEqual(await A.call('connect_peer', { id: device.id, pairing: code }), { id: device.id, fingerprint });
  for (let attempt = 2; attempt <= START_LIMIT; attempt++) {
    const answer = await A.raw('connect_peer', { id: device.id, pairing: otherCode(code) });
    assert.equal(answer.error, 'Pairing authentication failed', `attempt ${attempt}`);
  }
  const url = `https://${hosts[2].ip}:${PORT}/pake/start`;
  const answer = await A.raw('connect_peer', { id: device.id, pairing: code });
  assert.equal(answer.error, `HTTP status client error (429 Too Many Requests) for url (${url})`);
  const message = JSON.stringify({ client_message: [0x41, ...Array(32).fill(0)] });
  const r = await curl(hosts[1], ['-X', 'POST', '-H', 'content-type: application/json', '--data-binary', message, url]);
  assert.deepEqual([r.status, r.body], [429, 'Too many pairing attempts']);
  assert.deepEqual(await peersWith(A, device.id), [{ id: device.id, fingerprint }],
    'the refused attempts keep the pairing');
});

check('a relay in the middle without the code cannot complete a pairing; a byte relay pins B itself', async () => {
  // The relay takes host C's port, so C's program goes first.
  await C.close();
  const certDir = path.join(scratch, 'relay');
  fs.mkdirSync(certDir);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '1', '-subj', '/CN=relay', '-keyout', path.join(certDir, 'key.pem'),
    '-out', path.join(certDir, 'cert.pem')], { stdio: 'ignore' });
  const relayFingerprint = createHash('sha256')
    .update(new X509Certificate(fs.readFileSync(path.join(certDir, 'cert.pem'))).raw)
    .digest('hex');

  const target = await deviceAt(A, hosts[1]);
  const code = await B.call('generate_pairing_code');
  const fingerprint = await B.call('get_certificate_fingerprint');
  assert.ok(RELAY_NAME < target.name, `the relay's name must sort before ${JSON.stringify(target.name)}`);
  // A record that claims B's device id at C's address; connect_peer takes it, as it sorts first.
  const publisher = hosts[2].exec('avahi-publish', ['-s', 'ZELK-relay', '_zelktransfer._tcp', String(PORT),
    `id=${target.id}`, `name=${RELAY_NAME}`, 'os=linux', 'protocol=1'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let relay;
  try {
    await nearby(A, (l) => l.find((d) => d.id === target.id)?.addresses.includes(hosts[2].ip),
      'the relay record first');
    const relayBase = `https://${hosts[2].ip}:${PORT}`;

    // Forwarded unchanged, both proofs verify (they bind B's fingerprint), but the pinned session request
    // meets the relay's certificate.
    relay = await startRelay(hosts[2], 'tls', hosts[1], certDir);
    let answer = await A.raw('connect_peer', { id: target.id, pairing: code });
    assert.equal(answer.error, `error sending request for url (${relayBase}/pake/session)`);
    assert.deepEqual(relay.records.filter((r) => r.path?.startsWith('/')).map((r) => [r.path, r.status]),
      [['/pake/start', 200], ['/pake/finish', 200]]);
    assert.deepEqual(await peersWith(A, target.id), []);
    await stopProcess(relay.child);

    // Claiming its own fingerprint instead breaks the transcript: B refuses the client's proof.
    relay = await startRelay(hosts[2], 'rewrite', hosts[1], certDir);
    answer = await A.raw('connect_peer', { id: target.id, pairing: code });
    assert.equal(answer.error, 'Pairing authentication failed');
    assert.deepEqual(relay.records.filter((r) => r.path?.startsWith('/')).map((r) => [r.path, r.status]),
      [['/pake/start', 200], ['/pake/finish', 401]]);
    assert.deepEqual(await peersWith(A, target.id), []);
    await stopProcess(relay.child);

    // Bytes passed through untouched: the pairing is with B, pinned to B's certificate, not the relay's.
    relay = await startRelay(hosts[2], 'tcp', hosts[1]);
    answer = await A.call('connect_peer', { id: target.id, pairing: code });
    assert.deepEqual(answer, { id: target.id, fingerprint });
    assert.notEqual(answer.fingerprint, relayFingerprint);
    assert.equal(await A.call('disconnect_peer', { id: target.id }), null);
  } finally {
    if (relay) await stopProcess(relay.child);
    await stopProcess(publisher);
  }
});
