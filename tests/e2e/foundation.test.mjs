// Two test hosts on one bridge: discovery, network switching, the certificate, ALPN and the HTTP layer's answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { X509Certificate, createHash } from 'node:crypto';
import { createHosts, destroyAll } from './lib/netns.mjs';
import { ShellClient, TEST_SHELL } from './lib/shell.mjs';
import { run, curl } from './lib/tools.mjs';
import { checkList } from './lib/checks.mjs';

const root = process.getuid?.() === 0;
const opts = root ? {} : { skip: 'needs root to make network namespaces (CI runs as root)' };

let hosts = [];
let shells = [];

// The hosts come up once; every check below is a subtest that shares them.
test('foundation across two hosts', opts, async (t) => {
  hosts = await createHosts(2, { prefix: 'zf' });
  shells = hosts.map((h) => new ShellClient(h.exec(TEST_SHELL, [], { stdio: ['pipe', 'pipe', 'pipe'] })));
  t.after(async () => {
    for (const s of shells) await s.close();
    await destroyAll();
  });
  for (const [i, s] of shells.entries()) {
    assert.equal(await s.call('switch_network', { ip: hosts[i].ip }), hosts[i].ip);
    await s.waitForStderr(/^\[ZELK Security\] HTTPS server listening on /);
  }
  await runChecks(t);
});

const { check, runChecks } = checkList();

async function listing(shell, pred, what) {
  return shell.waitFor(async () => {
    const list = await shell.call('get_nearby_devices');
    return pred(list) ? list : null;
  }, 15000, what);
}

check('each host lists the other, never itself, with the keys in order', async () => {
  const [a, b] = shells;
  const seenByA = await listing(a, (l) => l.some((d) => d.addresses.includes(hosts[1].ip)), 'A to see B');
  const seenByB = await listing(b, (l) => l.some((d) => d.addresses.includes(hosts[0].ip)), 'B to see A');
  for (const [list, self] of [[seenByA, hosts[0].ip], [seenByB, hosts[1].ip]]) {
    assert.ok(!list.some((d) => d.addresses.includes(self)), 'a host never lists itself');
    for (const d of list) {
      assert.deepEqual(Object.keys(d), ['id', 'name', 'os', 'addresses', 'port']);
      assert.match(d.id, /^[0-9a-f]{32}$/);
      assert.equal(d.os, 'linux');
      assert.equal(d.port, 8787);
    }
  }
  const bAsSeenByA = seenByA.find((d) => d.addresses.includes(hosts[1].ip));
  const aAsSeenByB = seenByB.find((d) => d.addresses.includes(hosts[0].ip));
  assert.notEqual(bAsSeenByA.id, aAsSeenByB.id);
});

check('adapters list the host address; switching to it again changes nothing', async () => {
  const [a] = shells;
  const adapters = await a.call('get_network_adapters');
  assert.ok(adapters.some((x) => x.ip === hosts[0].ip));
  for (const x of adapters) assert.deepEqual(Object.keys(x), ['name', 'ip']);
  const before = a.stderr.filter((l) => l.startsWith('[ZELK Discovery] Advertising')).length;
  assert.equal(await a.call('switch_network', { ip: hosts[0].ip }), hosts[0].ip);
  assert.equal(a.stderr.filter((l) => l.startsWith('[ZELK Discovery] Advertising')).length, before);
});

check('switch_network refuses addresses that are not exactly an adapter address', async () => {
  const [a] = shells;
  for (const ip of ['127.0.0.1', ` ${hosts[0].ip}`, hosts[0].ip.replace(/\.(\d+)$/, '.0$1'), '172.32.0.1', '8.8.8.8']) {
    const answer = await a.raw('switch_network', { ip });
    assert.equal(answer.error, 'Invalid local network address', ip);
  }
  const missing = await a.raw('switch_network', {});
  assert.equal(missing.error,
    'invalid args `ip` for command `switch_network`: command switch_network missing required key ip');
});

check('the certificate served is the one whose SHA-256 is the fingerprint, with ALPN http/1.1', async () => {
  const [a] = shells;
  const fingerprint = await a.call('get_certificate_fingerprint');
  assert.match(fingerprint, /^[0-9a-f]{64}$/);
  const out = await run(hosts[1], 'openssl',
    ['s_client', '-connect', `${hosts[0].ip}:8787`, '-alpn', 'h2,http/1.1', '-showcerts'], { input: '' });
  assert.match(out.stdout, /ALPN protocol: http\/1\.1/);
  const pem = out.stdout.match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/)[0];
  const der = new X509Certificate(pem).raw;
  assert.equal(createHash('sha256').update(der).digest('hex'), fingerprint);
});

check('a second private address is advertised after a switch and keeps the certificate', async () => {
  const [a, b] = shells;
  const fingerprint = await b.call('get_certificate_fingerprint');
  const second = hosts[1].ip.replace(/\.(\d+)$/, (_, n) => `.${Number(n) + 100}`);
  await hosts[1].addAddress(second);
  assert.equal(await b.call('switch_network', { ip: second }), second);
  await listing(a, (l) => l.some((d) => d.addresses.includes(second)), 'A to see B at the new address');
  assert.equal(await b.call('get_certificate_fingerprint'), fingerprint);
  const out = await run(hosts[0], 'openssl', ['s_client', '-connect', `${second}:8787`], { input: '' });
  const pem = out.stdout.match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/)[0];
  assert.equal(createHash('sha256').update(new X509Certificate(pem).raw).digest('hex'), fingerprint);
  assert.equal(await b.call('switch_network', { ip: hosts[1].ip }), hosts[1].ip);
});

check('the HTTP layer answers 404, 405 with Allow, 413 and 415 with their texts', async () => {
  const base = `https://${hosts[0].ip}:8787`;
  const h = hosts[1];
  let r = await curl(h, ['-X', 'GET', `${base}/nope`]);
  assert.equal(r.status, 404);
  assert.equal(r.body, '');
  for (const path of ['/files/', '/FILES', '/pake']) {
    assert.equal((await curl(h, ['-X', 'POST', `${base}${path}`])).status, 404, path);
  }
  r = await curl(h, ['-X', 'GET', `${base}/pair`]);
  assert.equal(r.status, 405);
  assert.equal(r.headers['allow'], 'POST');
  r = await curl(h, ['-X', 'POST', `${base}/`]);
  assert.equal(r.status, 405);
  assert.equal(r.headers['allow'], 'GET,HEAD');
  const json = ['-H', 'content-type: application/json', '-X', 'POST'];
  r = await curl(h, [...json, '--data-binary', 'x'.repeat(4097), `${base}/pake/start`]);
  assert.equal(r.status, 413);
  assert.equal(r.body, 'Failed to buffer the request body: length limit exceeded');
  assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
  r = await curl(h, [...json, '--data-binary', 'x'.repeat(4096), `${base}/pake/start`]);
  assert.notEqual(r.status, 413);
  r = await curl(h, ['-X', 'POST', '-H', 'content-type: text/plain', '--data-binary', '{}', `${base}/pake/start`]);
  assert.equal(r.status, 415);
  assert.equal(r.body, 'Expected request with `Content-Type: application/json`');
  r = await curl(h, ['-X', 'POST', '-H', 'content-type: text/plain', '--data-binary', 'a=b', `${base}/pair`]);
  assert.equal(r.status, 415);
  assert.equal(r.body, 'Form requests must have `Content-Type: application/x-www-form-urlencoded`');
});

check('a TCP connection that sends nothing is closed about 10 s after it was accepted', async () => {
  const script = `
    const s = require('net').connect(8787, process.argv[1]);
    let t0; s.on('connect', () => { t0 = Date.now(); });
    s.on('close', () => { console.log(Date.now() - t0); });
    s.on('error', () => {});`;
  const out = await run(hosts[1], process.execPath, ['-e', script, hosts[0].ip], { timeoutMs: 20000 });
  const ms = Number(out.stdout.trim());
  assert.ok(ms >= 9500 && ms <= 12000, `closed after ${ms} ms`);
});
