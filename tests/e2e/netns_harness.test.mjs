// The namespace harness itself: hosts reach each other, mDNS crosses the bridge but not between runs, and
// nothing is left behind afterwards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createHosts, destroyAll, leftovers, isRoot, SKIP_REASON } from './lib/netns.mjs';

const opts = isRoot() ? {} : { skip: SKIP_REASON };
const SERVICE_TYPE = '_zelktransfer._tcp';
const TEST_PORT = 9911;
const WAIT_MS = 20000;

// Runs a command inside a host and collects its output.
async function run(host, cmd, args, timeoutMs = WAIT_MS) {
  const child = host.exec(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  const [code] = await once(child, 'exit');
  clearTimeout(timer);
  return { code, stdout, stderr };
}

// One TCP round trip from `from` to an echo listener on `address` of host `to`.
async function roundTrip(from, to, address = to.ip) {
  const server = `const s=require('net').createServer(c=>c.pipe(c)).listen(${TEST_PORT},process.argv[1],`
    + `()=>console.log('ready'));setTimeout(()=>s.close(),${WAIT_MS});`;
  const listener = to.exec(process.execPath, ['-e', server, address], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => listener.stdout.once('data', resolve));
  const client = `const c=require('net').connect(${TEST_PORT},process.argv[1],()=>c.end('hello '+process.argv[1]));`
    + `c.on('data',d=>process.stdout.write(d));`;
  const out = await run(from, process.execPath, ['-e', client, address]);
  listener.kill();
  await once(listener, 'exit');
  return out.stdout;
}

async function browseUntil(host, predicate) {
  const deadline = Date.now() + WAIT_MS;
  let last = '';
  while (Date.now() < deadline) {
    const out = await run(host, 'avahi-browse', ['-rpt', SERVICE_TYPE]);
    last = out.stdout + out.stderr;
    if (predicate(out.stdout)) return out.stdout;
    await new Promise((r) => setTimeout(r, 500));
  }
  assert.fail(`avahi-browse in ${host.name} never matched; last output:\n${last}`);
}

test('two hosts reach each other, see each other by mDNS, and leave nothing behind', opts, async () => {
  const [one, two] = await createHosts(2, { prefix: 'zh' });
  assert.notEqual(one.ip, two.ip);
  assert.match(one.ip, /^10\.77\.\d+\.1$/);
  assert.notEqual(one.dbusAddress, two.dbusAddress);

  assert.equal(await roundTrip(one, two), `hello ${two.ip}`);
  assert.equal(await roundTrip(two, one), `hello ${one.ip}`);

  // A second address on the host's link answers too.
  const second = two.ip.replace(/\.\d+$/, '.102');
  await two.addAddress(second);
  assert.equal(await roundTrip(one, two, second), `hello ${second}`);

  // Another run's hosts are on a bridge of their own and must not see this run's services.
  const [stranger] = await createHosts(1, { prefix: 'zh' });

  const instance = `harness-${one.name}`;
  const publisher = one.exec('avahi-publish', ['-s', instance, SERVICE_TYPE, '8787', 'id=harness', 'os=linux'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let published = '';
  publisher.stderr.on('data', (d) => (published += d));

  const listing = await browseUntil(two,
    (out) => out.split('\n').some((l) => l.startsWith('=') && l.includes(instance)));
  const resolved = listing.split('\n').find((l) => l.startsWith('=') && l.includes(instance)).split(';');
  // =;interface;protocol;name;type;domain;host;address;port;txt
  assert.equal(resolved[4], SERVICE_TYPE);
  assert.equal(resolved[7], one.ip);
  assert.equal(resolved[8], '8787');
  assert.match(resolved[9], /"id=harness"/);
  assert.match(published, /Established under name/);

  const strangerView = await run(stranger, 'avahi-browse', ['-rpt', SERVICE_TYPE]);
  assert.ok(!strangerView.stdout.includes(instance), `a host of another run saw the service:\n${strangerView.stdout}`);

  await destroyAll();
  assert.deepEqual(leftovers(), { pids: [], namespaces: [] });
});
