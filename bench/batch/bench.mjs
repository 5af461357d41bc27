// Batch benchmark: a folder of 1024 files of 4 KiB and a folder of 16 files of 64 MiB, each sent as one batch
// between two test hosts by the program (send_peer_batch) and by a baseline doing the same work with standard
// tools: sha256sum of every source file, curl uploading them all to nginx over one keep-alive TLS 1.3
// connection, sha256sum of every stored copy. Reports files per second, the bytes-per-second ratio and the peak
// memory of each side. Run through run.sh (root). ZELK_BENCH_ROUNDS sets the rounds (3), ZELK_BENCH_SETS the
// sets to run ("small,large"), ZELK_TEST_SHELL the test shell; ZELK_BENCH_STRACE=1 adds an `strace -c -f` table of
// each shell for every round of ours (its figures are then slowed by the tracing).
import { execFileSync, spawn } from 'node:child_process';
import { createCipheriv, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';
import { createInterface } from 'node:readline';
import { createHosts, destroyAll } from '../../tests/e2e/lib/netns.mjs';
import { ShellClient, TEST_SHELL } from '../../tests/e2e/lib/shell.mjs';
import { cpuSum, processCpu, peakRss, withTimeout } from '../lib/measure.mjs';

// user and system CPU seconds of a live process together.
const cpuSeconds = (pid) => cpuSum(processCpu(pid));

const KIB = 1024;
const MIB = 1024 * KIB;
const SETS = {
  small: { files: 1024, size: 4 * KIB, target: { filesPerSecond: 1000 } },
  large: { files: 16, size: 64 * MIB, target: { throughputRatio: 1.0 } },
};
const DEFAULT_ROUNDS = 3;
const MAX_ROUNDS = 20;
const DISK_MARGIN = 256 * MIB;
const RSS_TARGET = 64 * MIB;

const NGINX_PORT = 8443;
const NGINX_READY_TIMEOUT_MS = 10000;
const TOOL_TIMEOUT_MS = 600000;
const APPROVAL_POLL_MS = 50;
const DISCOVERY_TIMEOUT_MS = 30000;
const CONNECT_TIMEOUT_MS = 60000;
const COMMAND_TIMEOUT_MS = 10000;
const SEND_TIMEOUT_MS = 600000;
const STDERR_TAIL_LINES = 30;
const STRACE_ATTACH_MS = 500;
const STRACE_TOP_LINES = 14;

function parseRounds(text) {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 1 || n > MAX_ROUNDS) {
    throw new Error(`ZELK_BENCH_ROUNDS: "${text}" is not a whole number from 1 to ${MAX_ROUNDS}`);
  }
  return n;
}

function parseSets(text) {
  const names = text.split(',').map((s) => s.trim()).filter(Boolean);
  for (const n of names) if (!(n in SETS)) throw new Error(`ZELK_BENCH_SETS: unknown set "${n}" (small, large)`);
  if (names.length === 0) throw new Error('ZELK_BENCH_SETS: no set named');
  return names;
}

function ask(shell, cmd, args, ms = COMMAND_TIMEOUT_MS) {
  const ended = shell.exited.then(({ code, signal }) => {
    throw new Error(`the test shell ended (${code ?? signal}) while ${cmd} was waiting`);
  });
  return withTimeout(Promise.race([shell.call(cmd, args), ended]), ms, cmd);
}

// Runs a tool inside a host; answers its output and wall time, or throws with its stderr.
async function runTool(host, cmd, args) {
  const start = performance.now();
  const child = host.exec(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), TOOL_TIMEOUT_MS);
  const [code, signal] = await once(child, 'exit');
  clearTimeout(timer);
  if (code !== 0) throw new Error(`${cmd} failed (${code ?? signal})\n${stderr.slice(-2000)}`);
  return { stdout, stderr, wall: (performance.now() - start) / 1000 };
}

// sha256sum of the files in order: answers name -> digest and the wall time.
async function sha256sum(host, dir, names) {
  const out = await runTool(host, 'sha256sum', names.map((n) => path.join(dir, n)));
  const digests = new Map();
  for (const line of out.stdout.trim().split('\n')) {
    const m = /^([0-9a-f]{64})\s+\*?(.*)$/.exec(line);
    if (m) digests.set(path.basename(m[2]), m[1]);
  }
  if (digests.size !== names.length) {
    throw new Error(`sha256sum gave ${digests.size} digests for ${names.length} files`);
  }
  return { digests, wall: out.wall };
}

// Random-looking files (AES-CTR over zeros), written out and synced so neither side pays for the write-back.
function generateSet(dir, { files, size }) {
  fs.mkdirSync(dir, { recursive: true });
  const cipher = createCipheriv('aes-128-ctr', randomBytes(16), randomBytes(16));
  const zeros = Buffer.alloc(Math.min(size, 16 * MIB));
  const names = [];
  for (let i = 0; i < files; i++) {
    const name = `f${String(i).padStart(4, '0')}.bin`;
    const fd = fs.openSync(path.join(dir, name), 'w');
    for (let left = size; left > 0; ) {
      const block = cipher.update(zeros.subarray(0, Math.min(left, zeros.length)));
      for (let off = 0; off < block.length; ) off += fs.writeSync(fd, block, off, block.length - off);
      left -= block.length;
    }
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    names.push(name);
  }
  return names;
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
  keepalive_requests 100000;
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
    # PUT stores each body in a file, renames it into place and only then answers 201.
    location /store/ {
      root ${dir}/www;
      dav_methods PUT;
      create_full_put_path on;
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
  const deadline = Date.now() + NGINX_READY_TIMEOUT_MS;
  for (;;) {
    if (nginx.exitCode !== null) throw new Error(`nginx ended at start-up:\n${log}`);
    const probe = await runTool(client, 'curl', [
      '-s', '-o', '/dev/null', '-w', '%{http_code}', '--cacert', path.join(dir, 'cert.pem'),
      `https://${host.ip}:${NGINX_PORT}/`,
    ]).catch(() => null);
    if (probe?.stdout === '404') return nginx;
    if (Date.now() > deadline) throw new Error(`nginx not answering after ${NGINX_READY_TIMEOUT_MS} ms:\n${log}`);
    await sleep(100);
  }
}

const running = (child) => child && child.exitCode === null && child.signalCode === null;

async function stopChild(child) {
  if (!running(child)) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
  await exited;
  clearTimeout(timer);
}

// One baseline round: hash every source file, upload them all in one curl over one connection, hash every copy.
async function baselineRound(nginx, [a, b], dir, set, source, names) {
  const hashed = await sha256sum(a, source, names);
  const config = path.join(dir, `curl-${set}.conf`);
  fs.writeFileSync(config, names.map((n) =>
    `upload-file = "${path.join(source, n)}"\nurl = "https://${b.ip}:${NGINX_PORT}/store/${set}/${n}"\n` +
    `output = "/dev/null"\n`).join(''));
  const nginxBefore = cpuSeconds(nginx.pid);
  const upload = await runTool(a, 'curl', [
    '-sS', '--http1.1', '--tlsv1.3', '--cacert', path.join(dir, 'cert.pem'), '-w', '%{http_code} %{num_connects}\\n',
    '-K', config,
  ]);
  const nginxCpu = cpuSeconds(nginx.pid) - nginxBefore;
  const answers = upload.stdout.trim().split('\n').map((l) => l.split(' '));
  if (answers.length !== names.length || answers.some(([code]) => code !== '201')) {
    throw new Error(`nginx answered ${answers.length} uploads, not all 201: ${upload.stdout.slice(0, 500)}`);
  }
  const connections = answers.reduce((n, [, c]) => n + Number(c), 0);
  const stored = path.join(dir, 'www', 'store', set);
  const copies = await sha256sum(b, stored, names);
  for (const n of names) {
    if (copies.digests.get(n) !== hashed.digests.get(n)) throw new Error(`nginx's copy of ${n} differs`);
  }
  fs.rmSync(stored, { recursive: true });
  return {
    digests: hashed.digests,
    connections,
    steps: { hashSource: hashed.wall, upload: upload.wall, hashStored: copies.wall },
    wall: hashed.wall + upload.wall + copies.wall,
    nginxCpu,
  };
}

function startShell(res, host, home) {
  fs.mkdirSync(home, { recursive: true });
  const child = host.exec(TEST_SHELL, [], {
    stdio: ['pipe', 'pipe', 'pipe'],
    cwd: home,
    // Without a user-dirs file the download folder is $HOME/Downloads, so received files stay in the temp area.
    env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') },
  });
  const shell = new ShellClient(child);
  res.shells.push(shell);
  return shell;
}

function withShellLogs(e, ctx) {
  const tail = (shell) => shell.stderr.slice(-STDERR_TAIL_LINES).join('\n');
  e.message += `\n--- sender stderr ---\n${tail(ctx.sender)}\n--- receiver stderr ---\n${tail(ctx.receiver)}`;
  return e;
}

// Two fresh shells, the sender paired with the receiver. Fresh for every round: a receiver takes 1024 files per run.
async function pairShells(res, [a, b], dir, round) {
  if (!fs.existsSync(TEST_SHELL)) throw new Error(`no test shell at ${TEST_SHELL} (build it, or set ZELK_TEST_SHELL)`);
  const homes = { sender: path.join(dir, `home-a-${round}`), receiver: path.join(dir, `home-b-${round}`) };
  const ctx = { sender: startShell(res, a, homes.sender), receiver: startShell(res, b, homes.receiver), homes };
  try {
    for (const [shell, host] of [[ctx.sender, a], [ctx.receiver, b]]) {
      const ip = await ask(shell, 'switch_network', { ip: host.ip }, CONNECT_TIMEOUT_MS);
      if (ip !== host.ip) throw new Error(`switch_network answered ${JSON.stringify(ip)} for ${host.ip}`);
    }
    const peer = await ctx.sender.waitFor(async () => {
      const list = await ask(ctx.sender, 'get_nearby_devices');
      return list.find((d) => d.addresses.includes(b.ip));
    }, DISCOVERY_TIMEOUT_MS, `the sender to discover ${b.ip}`);
    const code = await ask(ctx.receiver, 'generate_pairing_code');
    await ask(ctx.sender, 'connect_peer', { id: peer.id, pairing: code }, CONNECT_TIMEOUT_MS);
    ctx.peerId = peer.id;
    return ctx;
  } catch (e) {
    throw withShellLogs(e, ctx);
  }
}

async function closeShells(res, ctx) {
  for (const shell of [ctx.sender, ctx.receiver]) {
    await shell.close().catch(() => {});
    res.shells.splice(res.shells.indexOf(shell), 1);
  }
}

async function autoAccept(shell, state) {
  while (!state.stop) {
    for (const offer of await ask(shell, 'get_incoming_requests')) {
      if (offer.state === 'pending') await ask(shell, 'respond_to_request', { id: offer.id, accept: true });
    }
    await sleep(APPROVAL_POLL_MS);
  }
}

// When the sender's batch events first reach each stage, read off its stdout as the lines arrive.
function watchStages(shell) {
  const first = {};
  const lines = createInterface({ input: shell.child.stdout });
  lines.on('line', (line) => {
    if (!line.includes('"zelk-batch-progress"')) return;
    try {
      const { payload } = JSON.parse(line);
      if (!(payload.stage in first)) first[payload.stage] = performance.now();
    } catch {
      /* not an event line */
    }
  });
  return { first, stop: () => lines.close() };
}

// Stage times from the command's start to its answer: scan and hashing, approval (the offer and the
// receiver's answer, which the sender polls once a second), initialisation, then the uploads.
function stageTimes(start, first, end) {
  const at = (stage, fallback) => first[stage] ?? fallback;
  const approval = at('approval', end);
  const init = at('initializing', end);
  const upload = at('uploading', at('completed', end));
  return {
    hash: (approval - start) / 1000,
    approval: (init - approval) / 1000,
    init: (upload - init) / 1000,
    upload: (end - upload) / 1000,
  };
}

// `strace -c -f` of a live process until stop() is called: its summary table.
function straceCount(pid) {
  const child = execFileSync('sh', ['-c', 'command -v strace'], { encoding: 'utf8' }).trim();
  const out = path.join(os.tmpdir(), `zelk-batch-strace-${pid}-${Date.now()}.txt`);
  const tracer = spawn(child, ['-c', '-f', '-o', out, '-p', String(pid)], { stdio: 'ignore' });
  return {
    ready: sleep(STRACE_ATTACH_MS),
    stop: async () => {
      const ended = once(tracer, 'exit');
      tracer.kill('SIGINT');
      await ended;
      const text = fs.existsSync(out) ? fs.readFileSync(out, 'utf8') : '';
      fs.rmSync(out, { force: true });
      return text.split('\n').slice(0, STRACE_TOP_LINES).join('\n');
    },
  };
}

// One send_peer_batch of the set's folder, timed from the command to its answer; every received file is checked.
async function oursRound(ctx, set, source, names, digests, size, profile) {
  const { sender, receiver } = ctx;
  const approvals = { stop: false };
  const approver = autoAccept(receiver, approvals);
  const tracers = profile ? { sender: straceCount(sender.child.pid), receiver: straceCount(receiver.child.pid) } : null;
  if (tracers) await Promise.all([tracers.sender.ready, tracers.receiver.ready]);
  const stages = watchStages(sender);
  const cpuBefore = [cpuSeconds(sender.child.pid), cpuSeconds(receiver.child.pid)];
  const start = performance.now();
  let result;
  try {
    const send = ask(sender, 'send_peer_batch', { id: ctx.peerId, paths: [source] }, SEND_TIMEOUT_MS);
    result = await Promise.race([send, approver.then(() => send)]);
  } finally {
    approvals.stop = true;
    await approver.catch(() => {});
    stages.stop();
  }
  const end = performance.now();
  const wall = (end - start) / 1000;
  const steps = stageTimes(start, stages.first, end);
  const strace = tracers ? { sender: await tracers.sender.stop(), receiver: await tracers.receiver.stop() } : null;
  const cpu = {
    sender: cpuSeconds(sender.child.pid) - cpuBefore[0], receiver: cpuSeconds(receiver.child.pid) - cpuBefore[1],
  };
  if (result?.verified !== true || result.file_count !== names.length || result.total_size !== names.length * size) {
    throw new Error(`send_peer_batch answered ${JSON.stringify(result)}`);
  }
  const received = path.join(ctx.homes.receiver, 'Downloads', 'ZELK Transfer', `Batch-${result.batch_id}`, set);
  const copies = await sha256sum(ctx.receiverHost, received, names);
  for (const n of names) if (copies.digests.get(n) !== digests.get(n)) throw new Error(`the received ${n} differs`);
  fs.rmSync(path.dirname(received), { recursive: true });
  // The batch itself: everything but the approval wait, which the receiving user's answer and the sender's
  // once-a-second poll decide.
  const batch = wall - steps.approval;
  return {
    wall, batch, steps, strace, cpu, rss: { sender: peakRss(sender.child.pid), receiver: peakRss(receiver.child.pid) },
  };
}

const fmtS = (s) => `${s.toFixed(3)} s`;
const fmtMiB = (b) => `${(b / MIB).toFixed(1)} MiB`;
const fmtRate = (bytes, s) => `${(bytes / s / 1e6).toFixed(1)} MB/s`;
const verdict = (ok) => (ok ? 'met' : 'MISSED');
const median = (values) => {
  const v = [...values].sort((x, y) => x - y);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
// Best (least) and median of a time over the rounds.
const summary = (rows, key) =>
  ({ best: Math.min(...rows.map((r) => r[key])), median: median(rows.map((r) => r[key])) });

function reportSet(out, name, plan, run) {
  const bytes = plan.files * plan.size;
  out.push(`Set "${name}": ${plan.files} files of ${plan.size} bytes (${fmtMiB(bytes)}), ${run.base.length} round(s)`);
  for (const [i, r] of run.base.entries()) {
    out.push(`  baseline round ${i + 1}  ${fmtS(r.wall)} = sha256sum ${fmtS(r.steps.hashSource)} ` +
      `+ curl ${fmtS(r.steps.upload)} ` +
      `(${r.connections} connection(s)) + sha256sum ${fmtS(r.steps.hashStored)}; nginx cpu ${r.nginxCpu.toFixed(2)} s`);
  }
  for (const [i, r] of run.mine.entries()) {
    out.push(`  ours     round ${i + 1}  ${fmtS(r.wall)} = hash ${fmtS(r.steps.hash)} ` +
      `+ approval ${fmtS(r.steps.approval)} + ` +
      `init ${fmtS(r.steps.init)} + uploads ${fmtS(r.steps.upload)}; batch without the approval wait ${fmtS(r.batch)}`);
    out.push(`                   cpu sender ${r.cpu.sender.toFixed(2)} s, receiver ${r.cpu.receiver.toFixed(2)} s; ` +
      `peak RSS sender ${fmtMiB(r.rss.sender)}, receiver ${fmtMiB(r.rss.receiver)}`);
    if (r.strace) {
      for (const side of ['sender', 'receiver']) {
        out.push(`    strace -c -f, ${side}:\n      ${r.strace[side].split('\n').join('\n      ')}`);
      }
    }
  }
  if (run.failure) out.push(`  ours: FAILED\n    ${run.failure.message.split('\n').join('\n    ')}`);
  if (run.mine.length === 0) return;
  const base = summary(run.base, 'wall');
  const whole = summary(run.mine, 'wall');
  const batch = summary(run.mine, 'batch');
  for (const kind of ['best', 'median']) {
    out.push(`  ${kind.padEnd(6)} baseline ${fmtS(base[kind])} (${(plan.files / base[kind]).toFixed(0)} files/s, ` +
      `${fmtRate(bytes, base[kind])}); ` +
      `ours ${fmtS(whole[kind])} whole (${(plan.files / whole[kind]).toFixed(0)} files/s, ` +
      `${fmtRate(bytes, whole[kind])}), ` +
      `${fmtS(batch[kind])} without the approval wait (${(plan.files / batch[kind]).toFixed(0)} files/s, ` +
      `${fmtRate(bytes, batch[kind])})`);
    out.push('         rate ours/baseline (files/s and bytes/s alike): ' +
      `whole ${(base[kind] / whole[kind]).toFixed(3)}, ` +
      `without the approval wait ${(base[kind] / batch[kind]).toFixed(3)}`);
  }
  if (plan.target.filesPerSecond) {
    const t = plan.target.filesPerSecond;
    for (const kind of ['best', 'median']) {
      out.push(`  target >= ${t} files/s, ${kind}: ` +
        `without the approval wait ${(plan.files / batch[kind]).toFixed(0)} ` +
        `${verdict(plan.files / batch[kind] >= t)}; ` +
        `whole ${(plan.files / whole[kind]).toFixed(0)} ${verdict(plan.files / whole[kind] >= t)}`);
    }
    out.push(`  moonshot: the baseline's rate (${(plan.files / base.best).toFixed(0)} files/s best): ` +
      `${verdict(batch.best <= base.best)} without the approval wait`);
  }
  if (plan.target.throughputRatio) {
    const t = plan.target.throughputRatio;
    for (const kind of ['best', 'median']) {
      out.push(`  target bytes/s ratio >= ${t.toFixed(1)}x, ${kind}: whole ${(base[kind] / whole[kind]).toFixed(3)} ` +
        `${verdict(base[kind] / whole[kind] >= t)}; ` +
        `without the approval wait ${(base[kind] / batch[kind]).toFixed(3)} ` +
        `${verdict(base[kind] / batch[kind] >= t)}`);
    }
  }
  const rss = {
    sender: Math.max(...run.mine.map((r) => r.rss.sender)), receiver: Math.max(...run.mine.map((r) => r.rss.receiver)),
  };
  out.push(`  peak RSS over the rounds (target < ${fmtMiB(RSS_TARGET)}): ` +
    `sender ${fmtMiB(rss.sender)} ${verdict(rss.sender < RSS_TARGET)}, ` +
    `receiver ${fmtMiB(rss.receiver)} ${verdict(rss.receiver < RSS_TARGET)}`);
}

function cleanUpNow(res) {
  for (const child of [...res.shells.map((s) => s.child), res.nginx]) {
    if (!running(child)) continue;
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      /* gone */
    }
  }
  if (res.dir) fs.rmSync(res.dir, { recursive: true, force: true });
}

async function main() {
  const rounds = parseRounds(process.env.ZELK_BENCH_ROUNDS ?? String(DEFAULT_ROUNDS));
  const sets = parseSets(process.env.ZELK_BENCH_SETS ?? 'small,large');
  const profile = process.env.ZELK_BENCH_STRACE === '1';
  const res = { shells: [], nginx: null, dir: null };
  let exitCode = 0;
  process.on('exit', () => cleanUpNow(res));
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(sig, () => {
      process.stderr.write(`\n${sig}: cleaning up\n`);
      cleanUpNow(res);
      if (process.listenerCount(sig) === 0) process.exit(1);
    });
  }
  try {
    if (process.getuid?.() !== 0) throw new Error('needs root (it makes network namespaces)');
    for (const tool of ['nginx', 'curl', 'openssl', 'sha256sum', 'ip', 'dbus-daemon', 'avahi-daemon']) {
      try {
        execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
      } catch {
        throw new Error(`${tool} is not installed`);
      }
    }
    const needed = sets.reduce((n, s) => n + 3 * SETS[s].files * SETS[s].size, DISK_MARGIN);
    const info = fs.statfsSync(os.tmpdir());
    if (info.bavail * info.bsize < needed) {
      throw new Error(`${os.tmpdir()} has too little free space; ${fmtMiB(needed)} needed`);
    }
    res.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-batch-bench-'));
    const hosts = await createHosts(2, { prefix: 'zq', testHooks: false });
    const nginx = await startNginx(res, hosts[1], hosts[0], res.dir);
    const out = [`ZELK batch benchmark: ${hosts[0].ip} -> ${hosts[1].ip}`, ''];
    for (const set of sets) {
      const plan = SETS[set];
      const source = path.join(res.dir, 'src', set);
      process.stderr.write(`generating set ${set}\n`);
      const names = generateSet(source, plan);
      const run = { base: [], mine: [], failure: null };
      for (let round = 1; round <= rounds; round++) {
        process.stderr.write(`${set} round ${round}: baseline\n`);
        run.base.push(await baselineRound(nginx, hosts, res.dir, set, source, names));
        if (run.failure) continue;
        process.stderr.write(`${set} round ${round}: send_peer_batch\n`);
        let ctx = null;
        try {
          ctx = await pairShells(res, hosts, res.dir, `${set}-${round}`);
          ctx.receiverHost = hosts[1];
          run.mine.push(await oursRound(ctx, set, source, names, run.base[0].digests, plan.size, profile));
        } catch (e) {
          run.failure = ctx ? withShellLogs(e, ctx) : e;
          exitCode = 1;
        } finally {
          if (ctx) await closeShells(res, ctx);
        }
      }
      reportSet(out, set, plan, run);
      out.push('');
      fs.rmSync(source, { recursive: true });
    }
    process.stdout.write(out.join('\n'));
  } catch (e) {
    process.stderr.write(`batch benchmark: ${e.message}\n`);
    exitCode = 1;
  } finally {
    await Promise.all(res.shells.map((s) => s.close().catch(() => {})));
    await stopChild(res.nginx);
    await destroyAll().catch(() => {});
    if (res.dir) fs.rmSync(res.dir, { recursive: true, force: true });
  }
  process.exit(exitCode);
}

await main().catch((e) => {
  process.stderr.write(`batch benchmark: ${e.message}\n`);
  process.exit(1);
});
