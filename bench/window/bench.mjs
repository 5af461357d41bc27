// Window benchmark: for the program and for a bare WebKitGTK window (the baseline, built beside it), the
// time from process start to the first paint of the page, and the CPU used while the window sits idle
// (the process and its WebKit helper processes), each over a few runs, printed with their ratio.
//   node bench.mjs [--runs N] [--idle-seconds S]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createHosts, destroyAll } from '../../tests/e2e/lib/netns.mjs';
import { startDisplay, alive } from '../../tests/e2e/lib/window.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const RUNS = option("--runs", 3);
const IDLE_SECONDS = option('--idle-seconds', 5);
// After the first paint, before idle is measured: the page keeps the web process busy for a few seconds.
const SETTLE_MS = 8000;
const PAINT_TIMEOUT_MS = 30000;
const CLOCK_TICKS = 100; // USER_HZ on Linux
const IDLE_CPU_TARGET = 5;
const PAINT_RATIO_TARGET = 1.5;

const build = process.env.ZELK_BUILD_DIR;
const programs = {
  program: path.join(build, 'zelk-transfer'),
  baseline: path.join(build, 'bench', 'zelk-bench-window-baseline'),
};
for (const [name, file] of Object.entries(programs)) {
  if (!fs.existsSync(file)) {
    console.error(`window benchmark: ${name} ${file} is not built`);
    process.exit(1);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The process and every descendant, from /proc.
function tree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      /* gone */
    }
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(pid);
  return out;
}

function cpuTicks(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').slice(0).split(')').pop().trim().split(' ');
      ticks += Number(f[11]) + Number(f[12]); // utime, stime
    } catch {
      /* gone */
    }
  }
  return ticks;
}

// config: a folder standing for XDG_CONFIG_HOME (its gtk-3.0/settings.ini may turn animations off).
async function once(host, display, file, dir, config = path.join(dir, 'config')) {
  const t0 = process.hrtime.bigint();
  const child = host.exec(file, [], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: {
      DISPLAY: display,
      ZELK_TIMING: '1',
      XDG_DATA_HOME: path.join(dir, 'data'),
      XDG_CACHE_HOME: path.join(dir, 'cache'),
      XDG_CONFIG_HOME: config,
    },
  });
  let paintMs = null;
  let buffer = '';
  const painted = new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`${file}: no first paint within ${PAINT_TIMEOUT_MS} ms:\n${buffer}`)), PAINT_TIMEOUT_MS);
    child.on('exit', (code, signal) => {
      if (paintMs === null) {
        clearTimeout(timer);
        reject(new Error(`${file} ended before its first paint (${signal ?? code}):\n${buffer}`));
      }
    });
    child.stderr.on('data', (d) => {
      buffer += d;
      if (paintMs === null && /\[ZELK Timing\] first page paint/.test(buffer)) {
        paintMs = Number(process.hrtime.bigint() - t0) / 1e6;
        clearTimeout(timer);
        resolve();
      }
    });
  });
  try {
    await painted;
    await sleep(SETTLE_MS);
    const pids = tree(child.pid);
    const before = cpuTicks(pids);
    const w0 = Date.now();
    await sleep(IDLE_SECONDS * 1000);
    const cpuPercent = ((cpuTicks(pids) - before) / CLOCK_TICKS / ((Date.now() - w0) / 1000)) * 100;
    const label = `${path.basename(file)}${config ? " (" + path.basename(config) + ")" : ""}`;
    process.stderr.write(`  ${label}: paint ${paintMs.toFixed(0)} ms, idle CPU ${cpuPercent.toFixed(2)} %\n`);
    return { paintMs, cpuPercent, processes: pids.length };
  } finally {
    const pids = tree(child.pid);
    for (const p of pids) if (alive(p)) process.kill(p, 'SIGKILL');
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const [host] = await createHosts(1, { prefix: 'zb', testHooks: false });
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-bench-window-'));
try {
  const { display } = await startDisplay(host);
  // The desktop's "reduce animations" setting, which the page honours (prefers-reduced-motion): with it the
  // figure is the window's own idle cost, without it that of the page's animations as well.
  const still = path.join(dir, 'still-config');
  fs.mkdirSync(path.join(still, 'gtk-3.0'), { recursive: true });
  fs.writeFileSync(path.join(still, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=0\n');
  const variants = [
    ['program', programs.program, undefined],
    ['program, animations off', programs.program, still],
    ['baseline', programs.baseline, undefined],
  ];
  const results = Object.fromEntries(variants.map(([name]) => [name, []]));
  // One warm-up each (caches, shaders), then interleaved runs so all see the same machine load.
  // A run whose process fails to show its page is tried once more: about one start in twenty, the
  // X connection set-up (XOpenDisplay) waited on Xvfb for good right after the previous run was killed.
  const measured = (file, config) =>
    once(host, display, file, dir, config).catch((e) => {
      process.stderr.write(`  retrying: ${e.message.split('\n')[0]}\n`);
      return once(host, display, file, dir, config);
    });
  for (const [, file, config] of variants) await measured(file, config);
  for (let i = 0; i < RUNS; i++) {
    for (const [name, file, config] of variants) results[name].push(await measured(file, config));
  }
  const best = (xs) => Math.min(...xs);
  const row = (name) => {
    const r = results[name];
    const paints = r.map((x) => x.paintMs);
    const cpus = r.map((x) => x.cpuPercent);
    return {
      paint: median(paints), paintBest: best(paints), cpu: median(cpus), cpuBest: best(cpus), procs: r[0].processes,
    };
  };
  const b = row('baseline');
  console.log(`window benchmark: ${RUNS} runs each (median, best), idle CPU over ${IDLE_SECONDS} s`
    + ` (100 % = one core), ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)}`);
  for (const [name] of variants) {
    const r = row(name);
    console.log(`  ${name.padEnd(24)} first page paint ${r.paint.toFixed(0).padStart(5)} ms,`
      + ` best ${r.paintBest.toFixed(0).padStart(5)} ms (ratio to baseline ${(r.paint / b.paint).toFixed(2)},`
      + ` best ${(r.paintBest / b.paintBest).toFixed(2)})   idle CPU ${r.cpu.toFixed(2).padStart(6)} %,`
      + ` best ${r.cpuBest.toFixed(2).padStart(6)} %   processes ${r.procs}`);
  }
  const p = row('program');
  const verdict = (ok) => (ok ? 'met' : 'MISSED');
  console.log(`  target: idle CPU with the animation turning <= ${IDLE_CPU_TARGET} % of a core (median):`
    + ` ${p.cpu.toFixed(2)} % ${verdict(p.cpu <= IDLE_CPU_TARGET)}`);
  console.log(`  target: first page paint <= ${PAINT_RATIO_TARGET}x the bare window (medians):`
    + ` ${(p.paint / b.paint).toFixed(2)}x ${verdict(p.paint / b.paint <= PAINT_RATIO_TARGET)}`);
} finally {
  await destroyAll();
  fs.rmSync(dir, { recursive: true, force: true });
}
