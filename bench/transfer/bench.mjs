// Transfer benchmark: one file moved between two test hosts, by the program (send_peer_file) and by a baseline of
// openssl dgst + curl over TLS 1.3 to nginx + openssl dgst, with wall time, peak memory and CPU of each side.
// Run through run.sh (root). ZELK_BENCH_SIZE sets the file size (default 2GiB), ZELK_BENCH_ROUNDS the rounds (3),
// ZELK_TEST_SHELL the test shell.
import { execFileSync, spawn } from 'node:child_process';
import { createCipheriv, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { createHosts, destroyAll } from '../../tests/e2e/lib/netns.mjs';
import { ShellClient, TEST_SHELL } from '../../tests/e2e/lib/shell.mjs';
import { processCpu, peakRss, cpuSum, cpuDelta, withTimeout, runTimed } from '../lib/measure.mjs';

const KIB = 1024;
const MIB = 1024 * KIB;
const GIB = 1024 * MIB;
const DEFAULT_SIZE = 2 * GIB;
const GENERATE_BLOCK = 16 * MIB;
// Rounds alternate baseline and ours, so load from elsewhere on the machine falls on both; the best of each counts.
const DEFAULT_ROUNDS = 3;
const MAX_ROUNDS = 20;
const SOURCE_NAME = 'bench-source.bin';
const DISK_MARGIN = 256 * MIB;

const NGINX_PORT = 8443;
const NGINX_READY_TIMEOUT_MS = 10000;
const TOOL_MIN_TIMEOUT_MS = 60000;
const SLOWEST_RATE = 10 * 1000 * 1000; // bytes per second below which a step counts as hung

const APPROVAL_POLL_MS = 50;
const DISCOVERY_TIMEOUT_MS = 30000;
const CONNECT_TIMEOUT_MS = 60000;
const COMMAND_TIMEOUT_MS = 10000;
const SEND_BASE_TIMEOUT_MS = 120000; // approval polling and set-up on top of the data's own time
const STDERR_TAIL_LINES = 30;

const RATIO_TARGET = 1.0; // the first target, still printed
const WHOLE_RATIO_TARGET = 0.95; // whole send, approval poll included, best rounds
const DATA_PATH_RATIO_TARGET = 0.8; // best rounds
const DATA_PATH_MEDIAN_TARGET = 0.85; // medians
const DATA_PATH_MOONSHOT = 0.65;
const UPLOAD_RATE_TARGET = 550e6; // bytes per second, in every round
const CPU_PER_GIB_TARGET = 3.5; // core seconds per side
const RECEIVER_CPU_MOONSHOT = 2.0;
const RSS_TARGET = 64 * MIB;
const STAGES = ['hashing', 'approval', 'initializing', 'uploading', 'awaiting_confirmation', 'completed'];
// The receiver's own stage marks, from its log: the body begins, it is received and durable, it is verified.
const RECEIVER_MARKS = [
  ['receiving', /^\[ZELK Resume\] Receiving /],
  ['verifying', /^\[ZELK Integrity\] Verifying /],
  ['verified', /^\[ZELK Integrity\] SHA-256 verified: /],
];

const SIZE_UNITS = { '': 1, b: 1, k: KIB, kib: KIB, m: MIB, mib: MIB, g: GIB, gib: GIB, kb: 1e3, mb: 1e6, gb: 1e9 };

// "2GiB", "64MiB", "64M" (binary), "500MB" (decimal) or a plain byte count.
function parseSize(text) {
  const m = /^\s*(\d+(?:\.\d+)?)\s*([a-z]*)\s*$/i.exec(text);
  const unit = m ? SIZE_UNITS[m[2].toLowerCase()] : undefined;
  if (unit === undefined) {
    throw new Error(`ZELK_BENCH_SIZE: cannot read "${text}" (examples: 2GiB, 64MiB, 500MB, 1048576)`);
  }
  const bytes = Math.round(Number(m[1]) * unit);
  if (!Number.isSafeInteger(bytes) || bytes < 1) throw new Error(`ZELK_BENCH_SIZE: "${text}" is not a usable size`);
  return bytes;
}

function parseRounds(text) {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 1 || n > MAX_ROUNDS) {
    throw new Error(`ZELK_BENCH_ROUNDS: "${text}" is not a whole number from 1 to ${MAX_ROUNDS}`);
  }
  return n;
}

// read-like and write-like system calls of a live process so far (socket and file calls alike).
function processSyscalls(pid) {
  const text = fs.readFileSync(`/proc/${pid}/io`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)$`, 'm').exec(text)?.[1] ?? NaN);
  return { reads: field('syscr'), writes: field('syscw') };
}
const syscallDelta = (after, before) => ({ reads: after.reads - before.reads, writes: after.writes - before.writes });


// A shell command's answer, or an error as soon as the shell ends or the time runs out.
function ask(shell, cmd, args, ms = COMMAND_TIMEOUT_MS) {
  const ended = shell.exited.then(({ code, signal }) => {
    throw new Error(`the test shell ended (${code ?? signal}) while ${cmd} was waiting`);
  });
  return withTimeout(Promise.race([shell.call(cmd, args), ended]), ms, cmd);
}

const toolTimeout = (size) => TOOL_MIN_TIMEOUT_MS + (size / SLOWEST_RATE) * 1000;

async function sha256Timed(host, timesFile, file, size) {
  const out = await runTimed(host, timesFile, 'openssl', ['dgst', '-sha256', '-r', file], toolTimeout(size));
  const digest = out.stdout.split(' ')[0].trim().toLowerCase();
  if (!/^[0-9a-f]{64}$/.test(digest)) throw new Error(`openssl dgst gave no digest: ${out.stdout}`);
  return { ...out, digest };
}

// Random-looking data fast: AES-CTR over zeros in large blocks, flushed so neither pipeline pays for the write-back.
function generateFile(file, size) {
  const cipher = createCipheriv('aes-128-ctr', randomBytes(16), randomBytes(16));
  const zeros = Buffer.alloc(Math.min(GENERATE_BLOCK, size));
  const fd = fs.openSync(file, 'w');
  try {
    for (let left = size; left > 0; ) {
      const n = Math.min(left, zeros.length);
      const block = cipher.update(zeros.subarray(0, n));
      for (let off = 0; off < block.length; ) off += fs.writeSync(fd, block, off, block.length - off);
      left -= n;
    }
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

function nginxConfig(dir, ip) {
  return `daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log stderr warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${dir}/temp-body;
  proxy_temp_path ${dir}/temp-proxy;
  fastcgi_temp_path ${dir}/temp-fastcgi;
  uwsgi_temp_path ${dir}/temp-uwsgi;
  scgi_temp_path ${dir}/temp-scgi;
  server {
    listen ${ip}:${NGINX_PORT} ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate ${dir}/cert.pem;
    ssl_certificate_key ${dir}/key.pem;
    # PUT stores the whole body in a file, renames it into place and only then answers 201.
    location /store/ {
      root ${dir}/www;
      dav_methods PUT;
      client_body_in_file_only on;
      client_body_temp_path ${dir}/www/.incoming;
      client_max_body_size 0;
    }
    location / { return 404; }
  }
}
`;
}

async function startNginx(res, host, client, dir) {
  fs.mkdirSync(path.join(dir, 'www', 'store'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'www', '.incoming'));
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-subj', '/CN=zelk-bench', '-addext', `subjectAltName=IP:${host.ip}`,
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'),
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, nginxConfig(dir, host.ip));
  const nginx = host.exec('nginx', ['-p', dir, '-c', conf, '-e', 'stderr'], { stdio: ['ignore', 'ignore', 'pipe'] });
  res.nginx = nginx;
  let log = '';
  nginx.stderr.on('data', (d) => (log += d));
  let exited = false;
  nginx.on('exit', () => (exited = true));
  const deadline = Date.now() + NGINX_READY_TIMEOUT_MS;
  for (;;) {
    if (exited) throw new Error(`nginx ended at start-up:\n${log}`);
    const probe = await runTimed(client, path.join(dir, 'probe.times'), 'curl', [
      '-s', '-o', '/dev/null', '-w', '%{http_code}', '--cacert', path.join(dir, 'cert.pem'),
      `https://${host.ip}:${NGINX_PORT}/`,
    ], NGINX_READY_TIMEOUT_MS).catch(() => null);
    if (probe?.stdout === '404') return nginx;
    if (Date.now() > deadline) throw new Error(`nginx not answering after ${NGINX_READY_TIMEOUT_MS} ms:\n${log}`);
    await sleep(100);
  }
}

const running = (child) => child.exitCode === null && child.signalCode === null;

async function stopChild(child) {
  if (!child || !running(child)) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
  await exited;
  clearTimeout(timer);
}

// One baseline round on the running nginx: hash the source, upload it, hash what nginx stored, then delete that.
async function baselineRound(nginx, [a, b], dir, source, size) {
  const times = path.join(dir, 'tool.times');
  const hashSource = await sha256Timed(a, times, source, size);

  const nginxBefore = processCpu(nginx.pid);
  const upload = await runTimed(a, times, 'curl', [
    '-sS', '-v', '--http1.1', '--tlsv1.3', '--cacert', path.join(dir, 'cert.pem'), '-T', source,
    '-o', '/dev/null', '-w', '%{http_code}', `https://${b.ip}:${NGINX_PORT}/store/${SOURCE_NAME}`,
  ], toolTimeout(size));
  const nginxCpu = cpuDelta(processCpu(nginx.pid), nginxBefore);
  if (upload.stdout !== '201') throw new Error(`nginx answered the upload with ${upload.stdout}`);
  const tls = /SSL connection using (\S+ \/ \S+)/.exec(upload.stderr)?.[1] ?? 'unknown';

  const stored = path.join(dir, 'www', 'store', SOURCE_NAME);
  const storedSize = fs.statSync(stored).size;
  if (storedSize !== size) throw new Error(`nginx stored ${storedSize} bytes of ${size}`);
  const hashStored = await sha256Timed(b, times, stored, size);
  if (hashStored.digest !== hashSource.digest) throw new Error('the file nginx stored differs from the source');
  fs.rmSync(stored);
  return {
    digest: hashSource.digest,
    tls,
    steps: { hashSource: hashSource.wall, upload: upload.wall, hashStored: hashStored.wall },
    wall: hashSource.wall + upload.wall + hashStored.wall,
    cpu: { hashSource: hashSource.cpu, curl: upload.cpu, nginx: nginxCpu, hashStored: hashStored.cpu },
  };
}

function startShell(host, home) {
  fs.mkdirSync(home, { recursive: true });
  const child = host.exec(TEST_SHELL, [], {
    stdio: ['pipe', 'pipe', 'pipe'],
    cwd: home,
    // Without a user-dirs file the download folder is $HOME/Downloads, so received files stay in the temp area.
    env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') },
  });
  const shell = new ShellClient(child);
  shell.stageTimes = new Map();
  shell.markTimes = new Map();
  createInterface({ input: child.stderr }).on('line', (line) => {
    for (const [mark, re] of RECEIVER_MARKS) {
      if (re.test(line) && !shell.markTimes.has(mark)) shell.markTimes.set(mark, performance.now());
    }
  });
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (!line.includes('zelk-transfer-progress')) return;
    try {
      const msg = JSON.parse(line);
      const stage = msg.payload?.stage;
      if (stage && !shell.stageTimes.has(stage)) shell.stageTimes.set(stage, performance.now());
    } catch {
      /* the driver reports unreadable lines */
    }
  });
  return shell;
}

// Answers every pending offer on the receiver with accept, as a user who approves at once would.
async function autoAccept(shell, state) {
  while (!state.stop) {
    const pending = await ask(shell, 'get_incoming_requests');
    for (const offer of pending) {
      if (offer.state !== 'pending') continue;
      const answered = await ask(shell, 'respond_to_request', { id: offer.id, accept: true });
      state.accepted.push({ id: offer.id, name: offer.name, at: performance.now(), state: answered.state });
    }
    await sleep(APPROVAL_POLL_MS);
  }
}

function withShellLogs(e, shells) {
  const tail = (shell) => shell.stderr.slice(-STDERR_TAIL_LINES).join('\n');
  e.message += `\n--- sender stderr (last lines) ---\n${tail(shells.sender)}` +
    `\n--- receiver stderr (last lines) ---\n${tail(shells.receiver)}`;
  return e;
}

// Two shells on their host addresses, the sender paired with the receiver by the receiver's code.
async function pairShells(res, [a, b], dir) {
  if (!fs.existsSync(TEST_SHELL)) throw new Error(`no test shell at ${TEST_SHELL} (build it, or set ZELK_TEST_SHELL)`);
  const homes = { sender: path.join(dir, 'home-a'), receiver: path.join(dir, 'home-b') };
  const shells = { sender: startShell(a, homes.sender), receiver: startShell(b, homes.receiver) };
  res.shells.push(shells.sender, shells.receiver);
  const { sender, receiver } = shells;
  try {
    for (const [shell, host] of [[sender, a], [receiver, b]]) {
      const ip = await ask(shell, 'switch_network', { ip: host.ip }, CONNECT_TIMEOUT_MS);
      if (ip !== host.ip) throw new Error(`switch_network answered ${JSON.stringify(ip)} for ${host.ip}`);
    }
    const peer = await sender.waitFor(async () => {
      const list = await ask(sender, 'get_nearby_devices');
      return list.find((d) => d.addresses.includes(b.ip));
    }, DISCOVERY_TIMEOUT_MS, `the sender to discover ${b.ip}`);
    const code = await ask(receiver, 'generate_pairing_code');
    const connected = await ask(sender, 'connect_peer', { id: peer.id, pairing: code }, CONNECT_TIMEOUT_MS);
    if (connected.id !== peer.id) throw new Error(`connect_peer answered ${JSON.stringify(connected)}`);
    return { ...shells, homes, peerId: peer.id, receiverHost: b };
  } catch (e) {
    throw withShellLogs(e, shells);
  }
}

// One send_peer_file of the source, timed from the command to its answer; the received copy is checked, then deleted.
async function oursRound(ctx, dir, source, size, digest) {
  const { sender, receiver } = ctx;
  try {
    sender.stageTimes.clear();
    receiver.markTimes.clear();
    const approvals = { stop: false, accepted: [] };
    const approver = autoAccept(receiver, approvals);
    const cpuBefore = [processCpu(sender.child.pid), processCpu(receiver.child.pid)];
    const callsBefore = [processSyscalls(sender.child.pid), processSyscalls(receiver.child.pid)];
    const start = performance.now();
    let result;
    try {
      const sendArgs = { id: ctx.peerId, path: source };
      const send = ask(sender, 'send_peer_file', sendArgs, SEND_BASE_TIMEOUT_MS + (size / SLOWEST_RATE) * 1000);
      // The approver only ends by failing, so the race ends with the send or with the approver's error.
      result = await Promise.race([send, approver.then(() => send)]);
    } finally {
      approvals.stop = true;
      await approver.catch(() => {});
    }
    const wall = (performance.now() - start) / 1000;
    const cpu = {
      sender: cpuDelta(processCpu(sender.child.pid), cpuBefore[0]),
      receiver: cpuDelta(processCpu(receiver.child.pid), cpuBefore[1]),
    };
    const calls = {
      sender: syscallDelta(processSyscalls(sender.child.pid), callsBefore[0]),
      receiver: syscallDelta(processSyscalls(receiver.child.pid), callsBefore[1]),
    };
    if (result?.verified !== true || result.size !== size || result.sha256 !== digest || result.name !== SOURCE_NAME) {
      throw new Error(`send_peer_file answered ${JSON.stringify(result)}`);
    }
    const received = path.join(ctx.homes.receiver, 'Downloads', 'ZELK Transfer', SOURCE_NAME);
    const receivedSize = fs.statSync(received).size;
    if (receivedSize !== size) throw new Error(`the receiver holds ${receivedSize} bytes of ${size}`);
    const check = await sha256Timed(ctx.receiverHost, path.join(dir, 'check.times'), received, size);
    if (check.digest !== digest) {
      throw new Error(`the received file's SHA-256 is ${check.digest}, the source's ${digest}`);
    }
    // The next round's file would otherwise meet this one's name.
    fs.rmSync(received);
    const stages = STAGES.filter((st) => sender.stageTimes.has(st))
      .map((st) => [st, (sender.stageTimes.get(st) - start) / 1000]);
    const at = new Map(stages);
    // The user's answer is not the data path: the approval stage is left out of it.
    const approvalWait = at.has('approval') && at.has('initializing') ? at.get('initializing') - at.get('approval') : 0;
    const upload = at.has('uploading') && at.has('awaiting_confirmation')
      ? at.get('awaiting_confirmation') - at.get('uploading') : NaN;
    const between = (from, to) => (at.has(from) && at.has(to) ? at.get(to) - at.get(from) : NaN);
    const mark = (m) => (receiver.markTimes.has(m) ? (receiver.markTimes.get(m) - start) / 1000 : NaN);
    const completedAt = at.get('completed') ?? wall;
    const sides = {
      // The sender hashes before its offer, uploads, then waits for the receiver's verification and placement.
      sender: { hash: between('hashing', 'approval'), upload, confirm: between('awaiting_confirmation', 'completed') },
      // The receiver takes the body (writing and hashing it as it comes) and makes it durable, verifies the
      // digest, then places the file and answers.
      receiver: {
        receive: mark('verifying') - mark('receiving'),
        verify: mark('verified') - mark('verifying'),
        place: completedAt - mark('verified'),
      },
    };
    return {
      wall, dataPath: wall - approvalWait, upload, sides, cpu, calls, stages, approvals: approvals.accepted.length,
    };
  } catch (e) {
    throw withShellLogs(e, ctx);
  }
}

const COUNTED_CALLS = ['sendmsg', 'sendto', 'write', 'writev', 'recvmsg', 'recvfrom', 'read', 'pread64'];

// strace -c's summary table: calls per system call name.
function readStraceSummary(file) {
  const calls = new Map();
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const cols = line.trim().split(/\s+/);
    if (cols.length >= 5 && /^\d+$/.test(cols[3])) calls.set(cols[cols.length - 1], Number(cols[3]));
  }
  return calls;
}

// One more send with strace counting the system calls of every thread of both shells; its time is not used.
async function countingRound(ctx, dir, source, size, digest) {
  const tracers = ['sender', 'receiver'].map((side) => {
    const out = path.join(dir, `strace-${side}.txt`);
    const child = spawn('strace',
      ['-c', '-f', '-o', out, '-e', `trace=${COUNTED_CALLS.join(',')}`, '-p', String(ctx[side].child.pid)],
      { stdio: 'ignore' });
    return { side, out, child };
  });
  // strace needs a moment to attach to every thread.
  await sleep(1000);
  try {
    await oursRound(ctx, dir, source, size, digest);
  } finally {
    for (const t of tracers) t.child.kill('SIGINT');
    await Promise.all(tracers.map((t) =>
      new Promise((r) => (t.child.exitCode !== null ? r() : t.child.once('exit', r)))));
  }
  const gib = size / GIB;
  const result = {};
  for (const t of tracers) {
    const calls = readStraceSummary(t.out);
    result[t.side] = COUNTED_CALLS.filter((c) => calls.has(c))
      .map((c) => `${c} ${Math.round(calls.get(c) / gib)}`).join(', ');
  }
  return result;
}

// Read last, just before the shells are closed, so the figures cover the whole run.
function shellTotals(ctx) {
  const side = (shell) => ({ rss: peakRss(shell.child.pid), cpu: processCpu(shell.child.pid) });
  return { sender: side(ctx.sender), receiver: side(ctx.receiver) };
}

const fmtS = (s) => `${s.toFixed(3)} s`;
const fmtMiB = (b) => `${(b / MIB).toFixed(1)} MiB`;
const fmtRate = (size, s) => `${(size / s / 1e6).toFixed(0)} MB/s`;
const fmtCpu = (c) => `${cpuSum(c).toFixed(2)} s (user ${c.user.toFixed(2)}, sys ${c.sys.toFixed(2)})`;
const median = (xs) => {
  const sorted = [...xs].sort((x, y) => x - y);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const fmtRatio = (x) => x.toFixed(3);

// Every figure of the targets' table for this benchmark, each with its verdict.
function targetLines({ size, base, mine, verdict }) {
  const out = [];
  const baseWalls = base.map((r) => r.wall);
  const baseBest = Math.min(...baseWalls);
  const baseMedian = median(baseWalls);
  const bestMed = (xs) => `best ${fmtS(Math.min(...xs))}, median ${fmtS(median(xs))}`;
  out.push(`Targets (best and median of ${mine.length} round(s)):`);
  const pathBest = Math.min(...mine.map((r) => r.dataPath)) / baseBest;
  const pathMedian = median(mine.map((r) => r.dataPath)) / baseMedian;
  out.push(`  data path (hash + upload + verify + place) / baseline: best ${fmtRatio(pathBest)} ` +
    `(target <= ${DATA_PATH_RATIO_TARGET}): ${verdict(pathBest <= DATA_PATH_RATIO_TARGET)}; ` +
    `median ${fmtRatio(pathMedian)} (target <= ${DATA_PATH_MEDIAN_TARGET}): ` +
    `${verdict(pathMedian <= DATA_PATH_MEDIAN_TARGET)}; ` +
    `moonshot <= ${DATA_PATH_MOONSHOT}: ${verdict(pathBest <= DATA_PATH_MOONSHOT)}`);
  const wholeBest = Math.min(...mine.map((r) => r.wall)) / baseBest;
  const wholeMedian = median(mine.map((r) => r.wall)) / baseMedian;
  out.push(`  whole send (approval poll included) / baseline: best ${fmtRatio(wholeBest)} ` +
    `(target <= ${WHOLE_RATIO_TARGET}): ${verdict(wholeBest <= WHOLE_RATIO_TARGET)}; median ${fmtRatio(wholeMedian)}`);
  const rates = mine.map((r) => size / r.upload);
  const slowest = Math.min(...rates);
  out.push(`  upload stage rate: every round ${rates.map((x) => `${(x / 1e6).toFixed(0)}`).join(', ')} MB/s; ` +
    `slowest ${(slowest / 1e6).toFixed(0)} MB/s (target >= ${UPLOAD_RATE_TARGET / 1e6} MB/s in every round): ` +
    `${verdict(slowest >= UPLOAD_RATE_TARGET)}`);
  const gib = size / GIB;
  for (const side of ['sender', 'receiver']) {
    const perGiB = mine.map((r) => cpuSum(r.cpu[side]) / gib);
    const bestRound = mine.reduce((b, r, i) => (r.dataPath < mine[b].dataPath ? i : b), 0);
    const worst = Math.max(...perGiB);
    const moon = side === 'receiver'
      ? `; moonshot <= ${RECEIVER_CPU_MOONSHOT}: ${verdict(perGiB[bestRound] <= RECEIVER_CPU_MOONSHOT)}` : '';
    out.push(`  cpu per GiB, ${side.padEnd(8)}: every round ${perGiB.map((x) => x.toFixed(2)).join(', ')} core-s; ` +
      `best round ${perGiB[bestRound].toFixed(2)}, worst ${worst.toFixed(2)} (target <= ${CPU_PER_GIB_TARGET}): ` +
      `${verdict(worst <= CPU_PER_GIB_TARGET)}${moon}`);
  }
  out.push('  stages (best, median):');
  out.push(`    baseline: hash ${bestMed(base.map((r) => r.steps.hashSource))}; ` +
    `upload ${bestMed(base.map((r) => r.steps.upload))}; ` +
    `hash of the stored copy ${bestMed(base.map((r) => r.steps.hashStored))}`);
  out.push(`    sender:   hash ${bestMed(mine.map((r) => r.sides.sender.hash))}; ` +
    `upload ${bestMed(mine.map((r) => r.sides.sender.upload))}; ` +
    `verify + place (awaiting the answer) ${bestMed(mine.map((r) => r.sides.sender.confirm))}`);
  out.push(`    receiver: receive + durable flush ${bestMed(mine.map((r) => r.sides.receiver.receive))}; ` +
    `verify ${bestMed(mine.map((r) => r.sides.receiver.verify))}; ` +
    `place + answer ${bestMed(mine.map((r) => r.sides.receiver.place))}`);
  return out;
}

function report({ size, hosts, base, nginxRss, mine, totals, failure, syscalls }) {
  const out = [];
  const verdict = (ok) => (ok ? 'met' : 'MISSED');
  out.push(`ZELK transfer benchmark: ${size} bytes (${fmtMiB(size)}), ${hosts[0].ip} -> ${hosts[1].ip}, ` +
    `${base.length} round(s)`);
  out.push('');
  out.push(`Baseline: openssl dgst, curl -T over ${base[0].tls} to nginx (PUT stored to disk), openssl dgst`);
  for (const [i, r] of base.entries()) {
    out.push(`  round ${i + 1}  ${fmtS(r.wall)} = hash ${fmtS(r.steps.hashSource)} ` +
      `+ upload ${fmtS(r.steps.upload)} (${fmtRate(size, r.steps.upload)}) + hash ${fmtS(r.steps.hashStored)}`);
    out.push(`           cpu: openssl ${cpuSum(r.cpu.hashSource).toFixed(2)} s, curl ${fmtCpu(r.cpu.curl)}, ` +
      `nginx ${fmtCpu(r.cpu.nginx)}, openssl ${cpuSum(r.cpu.hashStored).toFixed(2)} s`);
  }
  out.push(`  nginx peak RSS ${fmtMiB(nginxRss)}`);
  out.push('');
  if (mine.length > 0) {
    out.push('ZELK Transfer: send_peer_file from the command to its answer (hash, approval, upload, verification)');
    for (const [i, r] of mine.entries()) {
      out.push(`  round ${i + 1}  ${fmtS(r.wall)} (${fmtRate(size, r.wall)}); offers answered ${r.approvals}`);
      out.push('           stages: ' +
        `${r.stages.map(([st, t]) => `${st} +${t.toFixed(3)}`).join(', ') || '(no progress events)'}`);
      out.push(`           data path (without the approval wait) ${fmtS(r.dataPath)}; ` +
        `upload stage ${fmtS(r.upload)} (${fmtRate(size, r.upload)})`);
      out.push(`           sender:   hash ${fmtS(r.sides.sender.hash)}, upload ${fmtS(r.sides.sender.upload)}, ` +
        `verify + place (awaiting the answer) ${fmtS(r.sides.sender.confirm)}`);
      out.push(`           receiver: receive + durable flush ${fmtS(r.sides.receiver.receive)}, ` +
        `verify ${fmtS(r.sides.receiver.verify)}, place + answer ${fmtS(r.sides.receiver.place)}`);
      out.push(`           cpu: sender ${fmtCpu(r.cpu.sender)}, receiver ${fmtCpu(r.cpu.receiver)}; ` +
        `per GiB: sender ${(cpuSum(r.cpu.sender) / (size / GIB)).toFixed(2)} s, ` +
        `receiver ${(cpuSum(r.cpu.receiver) / (size / GIB)).toFixed(2)} s`);
      const perGiB = (n) => Math.round(n / (size / GIB));
      out.push('           file-style read/write calls per GiB ' +
        '(/proc io counters; socket sendmsg/recvmsg not among them): ' +
        `sender ${perGiB(r.calls.sender.reads)}/${perGiB(r.calls.sender.writes)}, ` +
        `receiver ${perGiB(r.calls.receiver.reads)}/${perGiB(r.calls.receiver.writes)}`);
    }
  }
  if (totals) {
    out.push(`  sender    peak RSS ${fmtMiB(totals.sender.rss)}, cpu of the whole run ${fmtCpu(totals.sender.cpu)}`);
    out.push(`  receiver  peak RSS ${fmtMiB(totals.receiver.rss)}, ` +
      `cpu of the whole run ${fmtCpu(totals.receiver.cpu)}`);
  }
  if (syscalls?.error) out.push(`  system calls: not counted (${syscalls.error})`);
  else if (syscalls) {
    out.push('  system calls per GiB in the counting round (strace -c, every thread):');
    out.push(`    sender:   ${syscalls.sender || '(none)'}`);
    out.push(`    receiver: ${syscalls.receiver || '(none)'}`);
  }
  if (failure) {
    out.push(`ZELK Transfer: FAILED${mine.length ? ` in round ${mine.length + 1}` : ''}\n` +
      `  ${failure.message.split('\n').join('\n  ')}`);
  }
  out.push('');
  const baseBest = Math.min(...base.map((r) => r.wall));
  out.push(`Baseline wall time: best ${fmtS(baseBest)}, median ${fmtS(median(base.map((r) => r.wall)))}`);
  if (mine.length > 0) {
    const mineBest = Math.min(...mine.map((r) => r.wall));
    const ratio = mineBest / baseBest;
    out.push(`ZELK Transfer wall time: best ${fmtS(mineBest)}, median ${fmtS(median(mine.map((r) => r.wall)))}`);
    out.push(`Ratio ours/baseline (best rounds): ${ratio.toFixed(3)} (target <= ${RATIO_TARGET}): ` +
      `${verdict(ratio <= RATIO_TARGET)}; ` +
      `of the medians ${(median(mine.map((r) => r.wall)) / median(base.map((r) => r.wall))).toFixed(3)}`);
    const pathBest = Math.min(...mine.map((r) => r.dataPath));
    const pathRatio = pathBest / baseBest;
    out.push(`Data-path ratio ours/baseline (best rounds): ${pathRatio.toFixed(3)} ` +
      `(target <= ${DATA_PATH_RATIO_TARGET}): ${verdict(pathRatio <= DATA_PATH_RATIO_TARGET)}; ` +
      `of the medians ${(median(mine.map((r) => r.dataPath)) / median(base.map((r) => r.wall))).toFixed(3)}`);
    out.push('Per round, data path / baseline of the same round: ' +
      `${mine.map((r, i) => (r.dataPath / base[i].wall).toFixed(3)).join(', ')}`);
    out.push('');
    out.push(...targetLines({ size, base, mine, verdict }));
  }
  if (totals) {
    out.push(`Peak RSS (target < ${fmtMiB(RSS_TARGET)}): ` +
      `sender ${fmtMiB(totals.sender.rss)} ${verdict(totals.sender.rss < RSS_TARGET)}, ` +
      `receiver ${fmtMiB(totals.receiver.rss)} ${verdict(totals.receiver.rss < RSS_TARGET)}`);
  }
  return out.join('\n');
}

async function cleanup(res) {
  await Promise.all(res.shells.map((s) => s.close().catch(() => {})));
  await stopChild(res.nginx);
  await destroyAll();
  if (res.dir) fs.rmSync(res.dir, { recursive: true, force: true });
}

function checkPrerequisites(size, dir) {
  if (process.getuid?.() !== 0) throw new Error('needs root (it makes network namespaces)');
  for (const tool of ['nginx', 'curl', 'openssl', 'ip', 'bash', 'dbus-daemon', 'avahi-daemon']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      throw new Error(`${tool} is not installed`);
    }
  }
  // The source plus one copy (nginx's, later the receiver's) are on disk at once.
  const fsInfo = fs.statfsSync(dir);
  const free = fsInfo.bavail * fsInfo.bsize;
  if (free < 2 * size + DISK_MARGIN) {
    throw new Error(`${dir} has ${fmtMiB(free)} free; ${fmtMiB(2 * size + DISK_MARGIN)} needed`);
  }
}

// Synchronous last resort (a signal or a crash): our own children by pid, and the temp folder.
function cleanUpNow(res) {
  for (const child of [...res.shells.map((s) => s.child), res.nginx]) {
    if (!child || !running(child)) continue;
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      /* gone */
    }
  }
  if (res.dir) fs.rmSync(res.dir, { recursive: true, force: true });
}

async function main() {
  const size = parseSize(process.env.ZELK_BENCH_SIZE ?? String(DEFAULT_SIZE));
  const rounds = parseRounds(process.env.ZELK_BENCH_ROUNDS ?? String(DEFAULT_ROUNDS));
  const res = { shells: [], nginx: null, dir: null };
  let exitCode = 0;
  process.on('exit', () => cleanUpNow(res));
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(sig, () => {
      process.stderr.write(`\n${sig}: cleaning up\n`);
      cleanUpNow(res);
      // Once hosts exist, the namespace helpers' own handler runs next, removes them and ends the process.
      if (process.listenerCount(sig) === 0) process.exit(1);
    });
  }
  try {
    checkPrerequisites(size, os.tmpdir());
    res.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-bench-'));
    const source = path.join(res.dir, SOURCE_NAME);
    process.stderr.write(`generating ${size} bytes in ${source}\n`);
    generateFile(source, size);
    const hosts = await createHosts(2, { prefix: 'zb', testHooks: false });
    const nginx = await startNginx(res, hosts[1], hosts[0], res.dir);
    const run = { size, hosts, base: [], nginxRss: NaN, mine: [], totals: null, failure: null };
    let ctx = null;
    try {
      process.stderr.write('pairing two test shells\n');
      ctx = await pairShells(res, hosts, res.dir);
    } catch (e) {
      run.failure = e;
    }
    for (let round = 1; round <= rounds; round++) {
      process.stderr.write(`round ${round}: baseline\n`);
      run.base.push(await baselineRound(nginx, hosts, res.dir, source, size));
      if (!ctx || run.failure) continue;
      process.stderr.write(`round ${round}: send_peer_file\n`);
      try {
        run.mine.push(await oursRound(ctx, res.dir, source, size, run.base[0].digest));
      } catch (e) {
        run.failure = e;
      }
    }
    if (ctx && !run.failure && run.mine.length > 0) {
      process.stderr.write('counting round: send_peer_file under strace -c (not timed)\n');
      try {
        run.syscalls = await countingRound(ctx, res.dir, source, size, run.base[0].digest);
      } catch (e) {
        run.syscalls = { error: e.message };
      }
    }
    run.nginxRss = peakRss(nginx.pid);
    if (ctx && running(ctx.sender.child) && running(ctx.receiver.child)) run.totals = shellTotals(ctx);
    if (run.failure) exitCode = 1;
    process.stdout.write(report(run) + '\n');
  } catch (e) {
    process.stderr.write(`transfer benchmark: ${e.message}\n`);
    exitCode = 1;
  } finally {
    await cleanup(res).catch((e) => process.stderr.write(`cleanup: ${e.message}\n`));
  }
  process.exit(exitCode);
}

await main().catch((e) => {
  process.stderr.write(`transfer benchmark: ${e.message}\n`);
  process.exit(1);
});
