// Test hosts as network namespaces on one private bridge, each with its own D-Bus system bus and avahi-daemon.
// Everything started here is recorded by pid and ended by pid; names carry a random run tag so suites that
// run at the same time never meet. Cleanup runs from node:test's after(), on exit and on signals, and a
// detached reaper does it if the test process is killed outright.
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes, randomInt } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startTime } from './proc_stat.mjs';

const IFNAME_MAX = 15; // Linux interface names
const PREFIX_MAX = 4;
const MAX_HOSTS = 200;
const SUBNET_PREFIX_LEN = 24;
const READY_TIMEOUT_MS = 15000;
const STOP_GRACE_MS = 3000;
const BRIDGE = 'br0';
const AVAHI_RUN_DIR = '/run/avahi-daemon';
const REAPER = fileURLToPath(new URL('./netns_reaper.mjs', import.meta.url));

export const isRoot = () => typeof process.getuid === 'function' && process.getuid() === 0;
export const SKIP_REASON = 'needs root to make network namespaces (CI runs as root)';

const groups = new Set(); // groups not yet destroyed
const everPids = new Set();
const everNamespaces = new Set();
let exitHookInstalled = false;

function ip(args) {
  execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

function signalPid(pid, sig) {
  try {
    process.kill(pid, sig);
  } catch {
    /* already gone */
  }
}

// One createHosts call: its bridge, hosts, processes, folder and the record the reaper reads.
class Group {
  constructor(tag) {
    this.tag = tag;
    this.bridgeNs = `${tag}-br`;
    this.hosts = [];
    this.children = new Map(); // pid -> { child, exited }
    this.namespaces = new Set();
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `zelk-netns-${tag}-`));
    fs.chmodSync(this.dir, 0o755); // the daemons drop to their own users and must still reach their sockets
    this.recordPath = path.join(this.dir, 'record.json');
    this.destroyed = false;
    this.save();
    this.reaper = spawn(process.execPath, [REAPER, this.recordPath, String(process.pid)], {
      detached: true,
      stdio: 'ignore',
    });
    this.reaper.unref();
    if (this.reaper.pid !== undefined) everPids.add(this.reaper.pid);
    this.reaperExited = once(this.reaper, 'exit').catch(() => {});
  }

  save() {
    const pids = [...this.children.keys()].map((pid) => ({ pid, start: startTime(pid) }));
    const record = { dir: this.dir, pids, namespaces: [...this.namespaces] };
    fs.writeFileSync(`${this.recordPath}.tmp`, JSON.stringify(record));
    fs.renameSync(`${this.recordPath}.tmp`, this.recordPath);
  }

  track(child) {
    if (child.pid === undefined) return;
    const pid = child.pid;
    this.children.set(pid, { child, exited: once(child, 'exit').catch(() => {}) });
    everPids.add(pid);
    child.on('exit', () => {
      this.children.delete(pid);
      if (!this.destroyed) this.save();
    });
    this.save();
  }

  addNamespace(name) {
    ip(['netns', 'add', name]);
    this.namespaces.add(name);
    everNamespaces.add(name);
    this.save();
  }

  deleteNamespace(name) {
    if (!this.namespaces.has(name)) return;
    try {
      ip(['netns', 'del', name]);
    } catch {
      /* gone already */
    }
    this.namespaces.delete(name);
  }

  async stop(pid) {
    const entry = this.children.get(pid);
    if (!entry) return;
    signalPid(pid, 'SIGTERM');
    const timer = setTimeout(() => signalPid(pid, 'SIGKILL'), STOP_GRACE_MS);
    await entry.exited;
    clearTimeout(timer);
  }

  async destroy() {
    if (this.destroyed) return;
    this.destroyed = true;
    groups.delete(this);
    await Promise.all(this.hosts.map((h) => h.destroy()));
    await Promise.all([...this.children.keys()].map((pid) => this.stop(pid)));
    for (const name of [...this.namespaces]) this.deleteNamespace(name);
    fs.rmSync(this.dir, { recursive: true, force: true }); // the reaper sees its record gone and exits
    this.reaper.ref(); // keeps the event loop alive until its exit is seen
    if (this.reaper.pid !== undefined) signalPid(this.reaper.pid, 'SIGTERM');
    await this.reaperExited;
  }

  // Synchronous last resort for exit and signal handlers.
  destroyNow() {
    this.destroyed = true;
    groups.delete(this);
    for (const pid of this.children.keys()) signalPid(pid, 'SIGKILL');
    for (const name of this.namespaces) {
      try {
        execFileSync('ip', ['netns', 'del', name], { stdio: 'ignore' });
      } catch {
        /* gone */
      }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (this.reaper.pid !== undefined) signalPid(this.reaper.pid, 'SIGTERM');
  }
}

function installExitHook() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  const now = () => [...groups].forEach((g) => g.destroyNow());
  process.on('exit', now);
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(sig, () => {
      now();
      process.kill(process.pid, sig); // the default action again, now that nothing is left behind
    });
  }
}

// Resolves with the first line of a stream that matches, or rejects when the process ends or time runs out.
function waitForLine(child, streamName, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => finish(new Error(`${what}: not ready after ${READY_TIMEOUT_MS} ms\n${seen}`)),
      READY_TIMEOUT_MS);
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
  constructor(group, { name, ip, iface, index }) {
    this.group = group;
    this.name = name;
    this.ip = ip;
    this.iface = iface;
    this.index = index;
    this.socketPath = path.join(group.dir, `bus${index}.sock`);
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
    this.group.track(child);
    if (child.pid !== undefined) {
      this.pids.add(child.pid);
      child.on('exit', () => this.pids.delete(child.pid));
    }
    return child;
  }

  // Another address on the host's link (prefix /24 unless given as "a.b.c.d/n").
  async addAddress(address) {
    const withPrefix = address.includes('/') ? address : `${address}/${SUBNET_PREFIX_LEN}`;
    ip(['-n', this.name, 'addr', 'add', withPrefix, 'dev', this.iface]);
  }

  // Takes the host off the bridge, or puts it back: its own interface stays up, so neither side hears of it and
  // its peers meet only silence, as after a pulled cable or a host switched off.
  setLinked(linked) {
    const port = this.iface.replace(/h(\d+)$/, 'p$1');
    ip(['-n', this.group.bridgeNs, 'link', 'set', port, linked ? 'up' : 'down']);
  }

  async start() {
    const dir = this.group.dir;
    const busConf = path.join(dir, `bus${this.index}.conf`);
    fs.writeFileSync(busConf, dbusConfig(this.socketPath, path.join(dir, `bus${this.index}.pid`)));
    const bus = this.exec('dbus-daemon', [`--config-file=${busConf}`, '--nofork', '--nopidfile', '--print-address'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    await waitForLine(bus, 'stdout', /^unix:/, `dbus-daemon of ${this.name}`);
    await this.startAvahi();
  }

  // The host's avahi-daemon on its system bus; a suite may stop it to see the program without one.
  async startAvahi() {
    if (this.avahi) throw new Error(`avahi-daemon of ${this.name} runs already`);
    const dir = this.group.dir;
    const avahiConf = path.join(dir, `avahi${this.index}.conf`);
    fs.writeFileSync(avahiConf, avahiConfig(`${this.name}-mdns`, this.iface));
    // A private mount namespace gives each daemon its own run folder (pid file and socket).
    fs.mkdirSync(AVAHI_RUN_DIR, { recursive: true });
    const script = `mount -t tmpfs tmpfs ${AVAHI_RUN_DIR} && exec avahi-daemon -f "$1" --no-rlimits --no-chroot`;
    const avahi = this.exec('unshare', ['-m', '--propagation', 'private', 'sh', '-c', script, 'sh', avahiConf], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.avahi = avahi;
    avahi.on('exit', () => {
      if (this.avahi === avahi) this.avahi = null;
    });
    this.avahiLog = '';
    avahi.stdout.on('data', (d) => (this.avahiLog += d));
    avahi.stderr.on('data', (d) => (this.avahiLog += d));
    await waitForLine(avahi, 'stderr', /Server startup complete/, `avahi-daemon of ${this.name}`);
  }

  // Ends the host's avahi-daemon (by pid) and waits until it is gone.
  async stopAvahi() {
    const avahi = this.avahi;
    if (!avahi) return;
    this.avahi = null;
    await this.group.stop(avahi.pid);
  }

  async destroy() {
    if (this.destroyed) return;
    this.destroyed = true;
    await Promise.all([...this.pids].map((pid) => this.group.stop(pid)));
    this.group.deleteNamespace(this.name);
  }
}

// n hosts named {prefix}{tag}-{k}, addresses 10.77.{x}.{k}/24 with x drawn per run, on a bridge that lives in a
// namespace of its own, so nothing is added to the root namespace. A program that is not a test (a benchmark)
// passes testHooks: false and removes them itself (destroyAll); the exit and signal handlers stay.
export async function createHosts(n, { prefix = 'zt', testHooks = true } = {}) {
  if (!isRoot()) throw new Error(SKIP_REASON);
  if (!Number.isInteger(n) || n < 1 || n > MAX_HOSTS) throw new Error(`host count must be 1 to ${MAX_HOSTS}`);
  if (!new RegExp(`^[a-z]{1,${PREFIX_MAX}}$`).test(prefix)) {
    throw new Error(`prefix must be 1 to ${PREFIX_MAX} lower-case letters`);
  }
  installExitHook();

  const tag = `${prefix}${randomBytes(3).toString('hex')}`;
  const subnet = `10.77.${randomInt(0, 256)}`;
  const group = new Group(tag);
  groups.add(group);
  if (testHooks) after(() => group.destroy());

  group.addNamespace(group.bridgeNs);
  ip(['-n', group.bridgeNs, 'link', 'set', 'lo', 'up']);
  // Snooping off: the bridge floods the mDNS group to every port without waiting for IGMP reports.
  ip(['-n', group.bridgeNs, 'link', 'add', BRIDGE, 'type', 'bridge', 'mcast_snooping', '0']);
  ip(['-n', group.bridgeNs, 'link', 'set', BRIDGE, 'up']);

  for (let k = 1; k <= n; k++) {
    const name = `${tag}-${k}`;
    const iface = `${tag}h${k}`;
    const port = `${tag}p${k}`;
    if (iface.length > IFNAME_MAX || port.length > IFNAME_MAX) throw new Error('interface name too long');
    group.addNamespace(name);
    const host = new Host(group, { name, ip: `${subnet}.${k}`, iface, index: k });
    group.hosts.push(host);
    // Both ends are made directly in their namespaces: the root namespace never sees them.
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

// Ends every process started here (by pid) and removes every namespace made here.
export async function destroyAll() {
  await Promise.all([...groups].map((g) => g.destroy()));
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
    pids: [...everPids].filter(alive),
    namespaces: [...everNamespaces].filter((n) => existing.has(n)),
  };
}
