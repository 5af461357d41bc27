// Test hosts as network namespaces on one private bridge, each with its own D-Bus system bus and avahi-daemon.
// Everything started here is recorded by pid and ended by pid; names carry a random run tag so suites that
// run at the same time never meet.
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes, randomInt } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';

const IFNAME_MAX = 15; // Linux interface names
const PREFIX_MAX = 4;
const MAX_HOSTS = 200;
const SUBNET_PREFIX_LEN = 24;
const READY_TIMEOUT_MS = 15000;
const STOP_GRACE_MS = 3000;
const BRIDGE = 'br0';
const AVAHI_RUN_DIR = '/run/avahi-daemon';

export const isRoot = () => typeof process.getuid === 'function' && process.getuid() === 0;
export const SKIP_REASON = 'needs root to make network namespaces (CI runs as root)';

// Every process and namespace this module made, across all createHosts calls, until it is cleaned up.
const live = { children: new Map(), namespaces: new Set(), dirs: new Set(), everPids: new Set(), everNamespaces: new Set() };
const groups = [];
let exitHookInstalled = false;

function ip(args) {
  execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

function track(child, label) {
  if (child.pid === undefined) return child;
  live.children.set(child.pid, { child, label, exited: once(child, 'exit').catch(() => {}) });
  live.everPids.add(child.pid);
  child.on('exit', () => live.children.delete(child.pid));
  return child;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

async function stopChild(pid) {
  const entry = live.children.get(pid);
  if (!entry) return;
  const signal = (sig) => {
    try {
      process.kill(pid, sig);
    } catch {
      /* already gone */
    }
  };
  signal('SIGTERM');
  const timer = setTimeout(() => signal('SIGKILL'), STOP_GRACE_MS);
  await entry.exited;
  clearTimeout(timer);
}

function deleteNamespace(name) {
  if (!live.namespaces.has(name)) return;
  try {
    ip(['netns', 'del', name]);
  } catch {
    /* gone already */
  }
  live.namespaces.delete(name);
}

function addNamespace(name) {
  ip(['netns', 'add', name]);
  live.namespaces.add(name);
  live.everNamespaces.add(name);
}

// Last resort when the test process ends without its after() hooks: a crash, process.exit or a signal.
function cleanUpNow() {
  for (const pid of live.children.keys()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      /* gone */
    }
  }
  live.children.clear();
  for (const name of live.namespaces) {
    try {
      execFileSync('ip', ['netns', 'del', name], { stdio: 'ignore' });
    } catch {
      /* gone */
    }
  }
  live.namespaces.clear();
  for (const dir of live.dirs) fs.rmSync(dir, { recursive: true, force: true });
  live.dirs.clear();
}

function installExitHook() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.on('exit', cleanUpNow);
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(sig, () => {
      cleanUpNow();
      process.kill(process.pid, sig); // the default action again, now that nothing is left behind
    });
  }
}

// Resolves with the first line of a stream that matches, or rejects when the process ends or time runs out.
function waitForLine(child, streamName, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => finish(new Error(`${what}: not ready after ${READY_TIMEOUT_MS} ms\n${seen}`)), READY_TIMEOUT_MS);
    const onData = (data) => {
      seen += data;
      const line = seen.split('\n').find((l) => pattern.test(l));
      if (line !== undefined) finish(null, line);
    };
    const onExit = (code, sig) => finish(new Error(`${what}: exited early (${code ?? sig})\n${seen}`));
    function finish(err, line) {
      clearTimeout(timer);
      child[streamName].off('data', onData);
      child.off('exit', onExit);
      if (err) reject(err);
      else resolve(line);
    }
    child[streamName].on('data', onData);
    child.on('exit', onExit);
  });
}

function dbusConfig(socketPath, pidPath) {
  const base = fs.readFileSync('/usr/share/dbus-1/system.conf', 'utf8');
  return base
    .replace(/<listen>[^<]*<\/listen>/, `<listen>unix:path=${socketPath}</listen>`)
    .replace(/<pidfile>[^<]*<\/pidfile>/, `<pidfile>${pidPath}</pidfile>`)
    .replace('<includedir>system.d</includedir>', '<includedir>/usr/share/dbus-1/system.d</includedir>');
}

function avahiConfig(hostName, iface) {
  return [
    '[server]',
    `host-name=${hostName}`,
    'use-ipv4=yes',
    'use-ipv6=no',
    `allow-interfaces=${iface}`,
    '[wide-area]',
    'enable-wide-area=no',
    '[publish]',
    'publish-hinfo=no',
    'publish-workstation=no',
    '',
  ].join('\n');
}

class Host {
  constructor({ name, ip, iface, dir, index }) {
    this.name = name;
    this.ip = ip;
    this.iface = iface;
    this.index = index;
    this.dir = dir;
    this.socketPath = path.join(dir, `bus${index}.sock`);
    this.dbusAddress = `unix:path=${this.socketPath}`;
    this.pids = new Set();
    this.destroyed = false;
  }

  // A child process inside the namespace, with this host's system bus in its environment.
  exec(cmd, args = [], opts = {}) {
    if (this.destroyed) throw new Error(`host ${this.name} is destroyed`);
    const env = { ...process.env, ...(opts.env ?? {}), DBUS_SYSTEM_BUS_ADDRESS: this.dbusAddress };
    // `ip netns exec` enters the namespace and then execs the command, so the pid is the command's own.
    const child = spawn('ip', ['netns', 'exec', this.name, cmd, ...args], { ...opts, env });
    track(child, `${this.name}: ${cmd}`);
    if (child.pid !== undefined) {
      this.pids.add(child.pid);
      child.on('exit', () => this.pids.delete(child.pid));
    }
    return child;
  }

  async addAddress(address) {
    const withPrefix = address.includes('/') ? address : `${address}/${SUBNET_PREFIX_LEN}`;
    ip(['-n', this.name, 'addr', 'add', withPrefix, 'dev', this.iface]);
  }

  async start() {
    const busPid = path.join(this.dir, `bus${this.index}.pid`);
    const busConf = path.join(this.dir, `bus${this.index}.conf`);
    fs.writeFileSync(busConf, dbusConfig(this.socketPath, busPid));
    const bus = this.exec('dbus-daemon', [`--config-file=${busConf}`, '--nofork', '--nopidfile', '--print-address'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    await waitForLine(bus, 'stdout', /^unix:/, `dbus-daemon of ${this.name}`);

    const avahiConf = path.join(this.dir, `avahi${this.index}.conf`);
    fs.writeFileSync(avahiConf, avahiConfig(`${this.name}-mdns`, this.iface));
    // A private mount namespace gives each daemon its own run folder (pid file and socket).
    fs.mkdirSync(AVAHI_RUN_DIR, { recursive: true });
    const script = `mount -t tmpfs tmpfs ${AVAHI_RUN_DIR} && exec avahi-daemon -f "$1" --no-rlimits --no-chroot`;
    const avahi = this.exec('unshare', ['-m', '--propagation', 'private', 'sh', '-c', script, 'sh', avahiConf], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.avahiLog = '';
    avahi.stdout.on('data', (d) => (this.avahiLog += d));
    avahi.stderr.on('data', (d) => (this.avahiLog += d));
    await waitForLine(avahi, 'stderr', /Server startup complete/, `avahi-daemon of ${this.name}`);
  }

  async destroy() {
    if (this.destroyed) return;
    this.destroyed = true;
    await Promise.all([...this.pids].map(stopChild));
    deleteNamespace(this.name);
  }
}

// n hosts named {prefix}{tag}-{k}, addresses 10.77.{x}.{k}/24 with x drawn per run, on a bridge that lives in a
// namespace of its own, so nothing is added to the root namespace.
export async function createHosts(n, { prefix = 'zt' } = {}) {
  if (!isRoot()) throw new Error(SKIP_REASON);
  if (!Number.isInteger(n) || n < 1 || n > MAX_HOSTS) throw new Error(`host count must be 1 to ${MAX_HOSTS}`);
  if (!/^[a-z]{1,4}$/.test(prefix)) throw new Error(`prefix must be 1 to ${PREFIX_MAX} lower-case letters`);
  installExitHook();

  const tag = `${prefix}${randomBytes(3).toString('hex')}`;
  const subnet = `10.77.${randomInt(0, 256)}`;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `zelk-netns-${tag}-`));
  fs.chmodSync(dir, 0o755); // the daemons drop to their own users and must still reach their sockets
  live.dirs.add(dir);

  const group = { tag, bridgeNs: `${tag}-br`, hosts: [], dir };
  groups.push(group);
  after(() => destroyGroup(group));

  addNamespace(group.bridgeNs);
  ip(['-n', group.bridgeNs, 'link', 'set', 'lo', 'up']);
  // Snooping off: the bridge floods the mDNS group to every port without waiting for IGMP reports.
  ip(['-n', group.bridgeNs, 'link', 'add', BRIDGE, 'type', 'bridge', 'mcast_snooping', '0']);
  ip(['-n', group.bridgeNs, 'link', 'set', BRIDGE, 'up']);

  for (let k = 1; k <= n; k++) {
    const name = `${tag}-${k}`;
    const iface = `${tag}h${k}`;
    const port = `${tag}p${k}`;
    if (iface.length > IFNAME_MAX || port.length > IFNAME_MAX) throw new Error('interface name too long');
    addNamespace(name);
    const host = new Host({ name, ip: `${subnet}.${k}`, iface, dir, index: k });
    group.hosts.push(host);
    ip(['link', 'add', iface, 'netns', name, 'type', 'veth', 'peer', 'name', port, 'netns', group.bridgeNs]);
    ip(['-n', group.bridgeNs, 'link', 'set', port, 'master', BRIDGE]);
    ip(['-n', group.bridgeNs, 'link', 'set', port, 'up']);
    ip(['-n', name, 'link', 'set', 'lo', 'up']);
    ip(['-n', name, 'addr', 'add', `${host.ip}/${SUBNET_PREFIX_LEN}`, 'dev', iface]);
    ip(['-n', name, 'link', 'set', iface, 'up']);
  }
  await Promise.all(group.hosts.map((h) => h.start()));
  return group.hosts;
}

async function destroyGroup(group) {
  await Promise.all(group.hosts.map((h) => h.destroy()));
  deleteNamespace(group.bridgeNs);
  fs.rmSync(group.dir, { recursive: true, force: true });
  live.dirs.delete(group.dir);
}

// Ends every process started here (by pid) and removes every namespace made here.
export async function destroyAll() {
  await Promise.all(groups.splice(0).map(destroyGroup));
  await Promise.all([...live.children.keys()].map(stopChild));
}

// What of everything ever made here is still there: live pids and namespaces that still exist.
export function leftovers() {
  const existing = new Set(
    execFileSync('ip', ['netns', 'list'], { encoding: 'utf8' })
      .split('\n')
      .map((l) => l.split(' ')[0])
      .filter(Boolean),
  );
  return {
    pids: [...live.everPids].filter(alive),
    namespaces: [...live.everNamespaces].filter((n) => existing.has(n)),
  };
}
