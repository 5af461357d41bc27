// Download benchmark: one shared file brought from a paired test host by the program (download_peer_file, whose
// peer hashes the file and whose client verifies it) and by a baseline doing the same work with standard tools:
// openssl dgst -sha256 of the source, curl fetching it from nginx over TLS 1.3, openssl dgst -sha256 of the copy
// (the hasher of the transfer benchmark's baseline).
// Run through run.sh (root). ZELK_BENCH_SIZE sets the file size (default 2GiB), ZELK_BENCH_ROUNDS the rounds (3),
// ZELK_TEST_SHELL the test shell.
import { execFileSync } from 'node:child_process';
import { createCipheriv, randomBytes, randomUUID } from 'node:crypto';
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

const DISCOVERY_TIMEOUT_MS = 30000;
const CONNECT_TIMEOUT_MS = 60000;
const COMMAND_TIMEOUT_MS = 10000;
const DOWNLOAD_BASE_TIMEOUT_MS = 60000;
const STDERR_TAIL_LINES = 30;

const THROUGHPUT_TARGET = 0.9; // ours / baseline, higher is better: the first target, still printed
const TIME_RATIO_TARGET = 1.0; // our time / the baseline's, best rounds
const BODY_RATIO_TARGET = 0.9; // our body stage's rate / curl's fetch rate, best rounds
const RSS_TARGET = 64 * MIB;
const PROGRESS_EVENT = 'zelk-download-progress';
const STAGES = ['preparing', 'downloading', 'verifying', 'saving', 'completed'];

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

// nginx on the sharing host serves the source folder as static files over TLS 1.3.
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
    location /files/ {
      alias ${dir}/shared/;
    }
    location / { return 404; }
  }
}
`;
}

async function startNginx(res, host, client, dir) {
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

// One baseline round: hash the source where it is shared, fetch it with curl, hash the copy, then delete that.
async function baselineRound(nginx, [a, b], dir, source, size) {
  const times = path.join(dir, 'tool.times');
  const hashSource = await sha256Timed(b, times, source, size);

  const copy = path.join(dir, 'baseline-copy.bin');
  const nginxBefore = processCpu(nginx.pid);
  const fetch = await runTimed(a, times, 'curl', [
    '-sS', '-v', '--http1.1', '--tlsv1.3', '--cacert', path.join(dir, 'cert.pem'), '-o', copy,
    '-w', '%{http_code}', `https://${b.ip}:${NGINX_PORT}/files/${SOURCE_NAME}`,
  ], toolTimeout(size));
  const nginxCpu = cpuDelta(processCpu(nginx.pid), nginxBefore);
  if (fetch.stdout !== '200') throw new Error(`nginx answered the download with ${fetch.stdout}`);
  const tls = /SSL connection using (\S+ \/ \S+)/.exec(fetch.stderr)?.[1] ?? 'unknown';

  const copySize = fs.statSync(copy).size;
  if (copySize !== size) throw new Error(`curl stored ${copySize} bytes of ${size}`);
  const hashCopy = await sha256Timed(a, times, copy, size);
  if (hashCopy.digest !== hashSource.digest) throw new Error('the copy curl stored differs from the source');
  fs.rmSync(copy);
  return {
    digest: hashSource.digest,
    tls,
    steps: { hashSource: hashSource.wall, fetch: fetch.wall, hashCopy: hashCopy.wall },
    wall: hashSource.wall + fetch.wall + hashCopy.wall,
    cpu: { hashSource: hashSource.cpu, curl: fetch.cpu, nginx: nginxCpu, hashCopy: hashCopy.cpu },
  };
}

function startShell(host, home) {
  fs.mkdirSync(home, { recursive: true });
  const child = host.exec(TEST_SHELL, [], {
    stdio: ['pipe', 'pipe', 'pipe'],
    cwd: home,
    // Without a user-dirs file the download folder is $HOME/Downloads, so downloaded files stay in the temp area.
    env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') },
  });
  const shell = new ShellClient(child);
  shell.stageTimes = new Map();
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (!line.includes(PROGRESS_EVENT)) return;
    try {
      const stage = JSON.parse(line).payload?.stage;
      if (stage && !shell.stageTimes.has(stage)) shell.stageTimes.set(stage, performance.now());
    } catch {
      /* the driver reports unreadable lines */
    }
  });
  return shell;
}

function withShellLogs(e, shells) {
  const tail = (shell) => shell.stderr.slice(-STDERR_TAIL_LINES).join('\n');
  e.message += `\n--- downloader stderr (last lines) ---\n${tail(shells.downloader)}` +
    `\n--- sharer stderr (last lines) ---\n${tail(shells.sharer)}`;
  return e;
}

// Two shells on their host addresses, the downloader (A) paired with the sharer (B) by B's code.
async function pairShells(res, [a, b], dir) {
  if (!fs.existsSync(TEST_SHELL)) throw new Error(`no test shell at ${TEST_SHELL} (build it, or set ZELK_TEST_SHELL)`);
  const homes = { downloader: path.join(dir, 'home-a'), sharer: path.join(dir, 'home-b') };
  const shells = { downloader: startShell(a, homes.downloader), sharer: startShell(b, homes.sharer) };
  res.shells.push(shells.downloader, shells.sharer);
  const { downloader, sharer } = shells;
  try {
    for (const [shell, host] of [[downloader, a], [sharer, b]]) {
      const ip = await ask(shell, 'switch_network', { ip: host.ip }, CONNECT_TIMEOUT_MS);
      if (ip !== host.ip) throw new Error(`switch_network answered ${JSON.stringify(ip)} for ${host.ip}`);
    }
    const peer = await downloader.waitFor(async () => {
      const list = await ask(downloader, 'get_nearby_devices');
      return list.find((d) => d.addresses.includes(b.ip));
    }, DISCOVERY_TIMEOUT_MS, `the downloader to discover ${b.ip}`);
    const code = await ask(sharer, 'generate_pairing_code');
    const connected = await ask(downloader, 'connect_peer', { id: peer.id, pairing: code }, CONNECT_TIMEOUT_MS);
    if (connected.id !== peer.id) throw new Error(`connect_peer answered ${JSON.stringify(connected)}`);
    return { ...shells, homes, peerId: peer.id, downloaderHost: a };
  } catch (e) {
    throw withShellLogs(e, shells);
  }
}

// One download_peer_file of the source, timed from the command to its answer. The source is shared afresh first,
// so its new id gives a new entity tag and the sharer hashes the whole file again, as it does for a first
// download. The copy's SHA-256 is checked, then it is deleted.
async function oursRound(ctx, dir, source, size, digest) {
  const { downloader, sharer } = ctx;
  try {
    const count = await ask(sharer, 'share_files', { paths: [source] });
    if (count !== 1) throw new Error(`share_files answered ${count}`);
    const list = await ask(downloader, 'get_peer_files', { id: ctx.peerId });
    const entry = list.find((f) => f.name === SOURCE_NAME);
    if (!entry || entry.size !== size) throw new Error(`get_peer_files answered ${JSON.stringify(list)}`);
    downloader.stageTimes.clear();
    const cpuBefore = [processCpu(downloader.child.pid), processCpu(sharer.child.pid)];
    const start = performance.now();
    const args = { id: ctx.peerId, fileId: entry.id, transferId: randomUUID() };
    const result = await ask(downloader, 'download_peer_file', args,
      DOWNLOAD_BASE_TIMEOUT_MS + (size / SLOWEST_RATE) * 1000);
    const wall = (performance.now() - start) / 1000;
    const cpu = {
      downloader: cpuDelta(processCpu(downloader.child.pid), cpuBefore[0]),
      sharer: cpuDelta(processCpu(sharer.child.pid), cpuBefore[1]),
    };
    if (result?.verified !== true || result.size !== size || result.sha256 !== digest || result.name !== SOURCE_NAME) {
      throw new Error(`download_peer_file answered ${JSON.stringify(result)}`);
    }
    const copySize = fs.statSync(result.path).size;
    if (copySize !== size) throw new Error(`the downloader holds ${copySize} bytes of ${size}`);
    const check = await sha256Timed(ctx.downloaderHost, path.join(dir, 'check.times'), result.path, size);
    if (check.digest !== digest) {
      throw new Error(`the downloaded file's SHA-256 is ${check.digest}, the source's ${digest}`);
    }
    fs.rmSync(result.path);
    const stages = STAGES.filter((st) => downloader.stageTimes.has(st))
      .map((st) => [st, (downloader.stageTimes.get(st) - start) / 1000]);
    return { wall, cpu, stages };
  } catch (e) {
    throw withShellLogs(e, ctx);
  }
}

function shellTotals(ctx) {
  const side = (shell) => ({ rss: peakRss(shell.child.pid), cpu: processCpu(shell.child.pid) });
  return { downloader: side(ctx.downloader), sharer: side(ctx.sharer) };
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

// Seconds from the "downloading" stage to "verifying": the body's reception, hashed and written as it comes.
function dataPath(round) {
  const at = Object.fromEntries(round.stages);
  return at.verifying - at.downloading;
}

// The stages of one round, from the downloader's events: the request until the head (the sharer hashes the
// whole file first), the body, the digest's comparison, and the durable flush with the placement.
function stageSpans(round) {
  const at = Object.fromEntries(round.stages);
  return {
    hash: at.downloading - at.preparing,
    body: at.verifying - at.downloading,
    verify: at.saving - at.verifying,
    save: at.completed - at.saving,
  };
}

// Every figure of the targets' table for this benchmark, each with its verdict.
function targetLines({ size, base, mine, verdict }) {
  const out = [];
  const bestMed = (xs) => `best ${fmtS(Math.min(...xs))}, median ${fmtS(median(xs))}`;
  const walls = mine.map((r) => r.wall);
  const baseWalls = base.map((r) => r.wall);
  out.push(`Targets (best and median of ${mine.length} round(s)):`);
  const timeBest = Math.min(...walls) / Math.min(...baseWalls);
  const timeMedian = median(walls) / median(baseWalls);
  out.push(`  our time / the baseline's: best ${timeBest.toFixed(3)} (target <= ${TIME_RATIO_TARGET}): ` +
    `${verdict(timeBest <= TIME_RATIO_TARGET)}; median ${timeMedian.toFixed(3)}`);
  const bodies = mine.map((r) => stageSpans(r).body);
  const fetches = base.map((r) => r.steps.fetch);
  const bodyBest = Math.min(...fetches) / Math.min(...bodies);
  const bodyMedian = median(fetches) / median(bodies);
  out.push(`  body stage rate / curl's fetch rate: best ${Number.isFinite(bodyBest) ? bodyBest.toFixed(3) : 'n/a'} ` +
    `(target >= ${BODY_RATIO_TARGET}): ${verdict(bodyBest >= BODY_RATIO_TARGET)}; median ${bodyMedian.toFixed(3)}`);
  const gib = size / GIB;
  for (const side of ['downloader', 'sharer']) {
    out.push(`  cpu per GiB, ${side.padEnd(10)}: ` +
      `every round ${mine.map((r) => (cpuSum(r.cpu[side]) / gib).toFixed(2)).join(', ')} core-s`);
  }
  out.push('  stages (best, median):');
  out.push(`    baseline: hash ${bestMed(base.map((r) => r.steps.hashSource))}; fetch ${bestMed(fetches)}; ` +
    `hash of the copy ${bestMed(base.map((r) => r.steps.hashCopy))}`);
  const spans = mine.map(stageSpans);
  out.push(`    ours:     sharer hash ${bestMed(spans.map((x) => x.hash))}; body ${bestMed(bodies)}; ` +
    `verify ${bestMed(spans.map((x) => x.verify))}; durable flush + place ${bestMed(spans.map((x) => x.save))}`);
  return out;
}

function report({ size, hosts, base, nginxRss, mine, totals, failure }) {
  const out = [];
  const verdict = (ok) => (ok ? 'met' : 'MISSED');
  out.push(`ZELK download benchmark: ${size} bytes (${fmtMiB(size)}), ${hosts[1].ip} -> ${hosts[0].ip}, ` +
    `${base.length} round(s)`);
  out.push('');
  out.push(`Baseline: openssl dgst -sha256, curl from nginx over ${base[0].tls} (stored to disk), ` +
    `openssl dgst -sha256`);
  for (const [i, r] of base.entries()) {
    out.push(`  round ${i + 1}  ${fmtS(r.wall)} (${fmtRate(size, r.wall)}) = hash ${fmtS(r.steps.hashSource)} ` +
      `+ fetch ${fmtS(r.steps.fetch)} (${fmtRate(size, r.steps.fetch)}) + hash ${fmtS(r.steps.hashCopy)}`);
    out.push(`           cpu: openssl ${cpuSum(r.cpu.hashSource).toFixed(2)} s, curl ${fmtCpu(r.cpu.curl)}, ` +
      `nginx ${fmtCpu(r.cpu.nginx)}, openssl ${cpuSum(r.cpu.hashCopy).toFixed(2)} s`);
  }
  out.push(`  nginx peak RSS ${fmtMiB(nginxRss)}`);
  out.push('');
  if (mine.length > 0) {
    out.push('ZELK Transfer: download_peer_file from the command to its answer ' +
      '(peer hashes, streams; client hashes, fsyncs, places)');
    for (const [i, r] of mine.entries()) {
      out.push(`  round ${i + 1}  ${fmtS(r.wall)} (${fmtRate(size, r.wall)})`);
      out.push('           stages: ' +
        `${r.stages.map(([st, t]) => `${st} +${t.toFixed(3)}`).join(', ') || '(no progress events)'}`);
      const st = stageSpans(r);
      out.push(`           sharer hash (to the head) ${fmtS(st.hash)}, body ${fmtS(st.body)} ` +
        `(${fmtRate(size, st.body)}), verify ${fmtS(st.verify)}, durable flush + place ${fmtS(st.save)}`);
      out.push(`           cpu: downloader ${fmtCpu(r.cpu.downloader)}, sharer ${fmtCpu(r.cpu.sharer)}; ` +
        `per GiB: downloader ${(cpuSum(r.cpu.downloader) / (size / GIB)).toFixed(2)} s, ` +
        `sharer ${(cpuSum(r.cpu.sharer) / (size / GIB)).toFixed(2)} s`);
    }
  }
  if (totals) {
    out.push(`  downloader peak RSS ${fmtMiB(totals.downloader.rss)}, ` +
      `cpu of the whole run ${fmtCpu(totals.downloader.cpu)}`);
    out.push(`  sharer     peak RSS ${fmtMiB(totals.sharer.rss)}, cpu of the whole run ${fmtCpu(totals.sharer.cpu)}`);
  }
  if (failure) {
    out.push(`ZELK Transfer: FAILED${mine.length ? ` in round ${mine.length + 1}` : ''}\n` +
      `  ${failure.message.split('\n').join('\n  ')}`);
  }
  out.push('');
  const baseBest = Math.min(...base.map((r) => r.wall));
  out.push(`Baseline: best ${fmtS(baseBest)} (${fmtRate(size, baseBest)}), ` +
    `median ${fmtS(median(base.map((r) => r.wall)))}`);
  if (mine.length > 0) {
    const mineBest = Math.min(...mine.map((r) => r.wall));
    const ratio = baseBest / mineBest;
    const medianRatio = median(base.map((r) => r.wall)) / median(mine.map((r) => r.wall));
    out.push(`ZELK Transfer: best ${fmtS(mineBest)} (${fmtRate(size, mineBest)}), ` +
      `median ${fmtS(median(mine.map((r) => r.wall)))}`);
    out.push(`Throughput ratio ours/baseline (best rounds): ${ratio.toFixed(3)} (target >= ${THROUGHPUT_TARGET}): ` +
      `${verdict(ratio >= THROUGHPUT_TARGET)}; of the medians ${medianRatio.toFixed(3)}`);
    // The hashing tools weigh heavily in the baseline; the data path alone compares the transports: curl's
    // fetch against our body stage (from "downloading" to "verifying", receiving, hashing and writing).
    const bodies = mine.map((r) => dataPath(r)).filter((x) => Number.isFinite(x));
    if (bodies.length > 0) {
      const fetchBest = Math.min(...base.map((r) => r.steps.fetch));
      const bodyBest = Math.min(...bodies);
      out.push(`Data path: curl fetch best ${fmtS(fetchBest)} (${fmtRate(size, fetchBest)}), ` +
        `our body stage best ${fmtS(bodyBest)} (${fmtRate(size, bodyBest)}), ` +
        `ratio ours/curl ${(fetchBest / bodyBest).toFixed(3)}`);
    }
    out.push('');
    out.push(...targetLines({ size, base, mine, verdict }));
  }
  if (totals) {
    out.push(`Peak RSS (target < ${fmtMiB(RSS_TARGET)}): ` +
      `downloader ${fmtMiB(totals.downloader.rss)} ${verdict(totals.downloader.rss < RSS_TARGET)}, ` +
      `sharer ${fmtMiB(totals.sharer.rss)} ${verdict(totals.sharer.rss < RSS_TARGET)}`);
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
  // The source plus one copy (curl's, later the downloader's) are on disk at once.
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
      if (process.listenerCount(sig) === 0) process.exit(1);
    });
  }
  try {
    checkPrerequisites(size, os.tmpdir());
    res.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-bench-dl-'));
    const source = path.join(res.dir, 'shared', SOURCE_NAME);
    fs.mkdirSync(path.dirname(source));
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
      process.stderr.write(`round ${round}: download_peer_file\n`);
      try {
        run.mine.push(await oursRound(ctx, res.dir, source, size, run.base[0].digest));
      } catch (e) {
        run.failure = e;
      }
    }
    run.nginxRss = peakRss(nginx.pid);
    if (ctx && running(ctx.downloader.child) && running(ctx.sharer.child)) run.totals = shellTotals(ctx);
    if (run.failure) exitCode = 1;
    process.stdout.write(report(run) + '\n');
  } catch (e) {
    process.stderr.write(`download benchmark: ${e.message}\n`);
    exitCode = 1;
  } finally {
    await cleanup(res).catch((e) => process.stderr.write(`cleanup: ${e.message}\n`));
  }
  process.exit(exitCode);
}

await main().catch((e) => {
  process.stderr.write(`download benchmark: ${e.message}\n`);
  process.exit(1);
});
