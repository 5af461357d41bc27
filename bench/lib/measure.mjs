// What the benchmarks read of the processes they run: CPU seconds, peak memory, timed tool runs and time limits.
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import { performance } from 'node:perf_hooks';

const KIB = 1024;

const clockTicks = (() => {
  try {
    return Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
  } catch {
    return 100;
  }
})();

// user and system CPU seconds of a live process (all its threads).
export function processCpu(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The command name may hold spaces and parentheses; the fields after it are plain.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { user: Number(fields[11]) / clockTicks, sys: Number(fields[12]) / clockTicks };
}

export function peakRss(pid) {
  const m = /^VmHWM:\s+(\d+)\s+kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) * KIB : NaN;
}

export const cpuSum = (c) => c.user + c.sys;
export const cpuDelta = (after, before) => ({ user: after.user - before.user, sys: after.sys - before.sys });

export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${Math.round(ms / 1000)} s`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Runs a tool inside a host under bash, whose `times` gives the tool's own CPU seconds once it has been waited for.
export async function runTimed(host, timesFile, cmd, args, timeoutMs) {
  const script = '"$@"; rc=$?; times > "$ZELK_BENCH_TIMES"; exit $rc';
  const start = performance.now();
  const child = host.exec('bash', ['-c', script, 'bash', cmd, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ZELK_BENCH_TIMES: timesFile },
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  const [code, signal] = await once(child, 'exit');
  clearTimeout(timer);
  const wall = (performance.now() - start) / 1000;
  if (code !== 0) throw new Error(`${cmd} failed (${code ?? signal})\n${stderr}`);
  // Second line of `times`: user and system time of the children, as "XmY.YYYs XmY.YYYs".
  const lines = fs.readFileSync(timesFile, 'utf8').trim().split('\n');
  const parts = [...(lines[1] ?? '').matchAll(/(\d+)m([\d.]+)s/g)].map((x) => Number(x[1]) * 60 + Number(x[2]));
  const cpu = parts.length === 2 ? { user: parts[0], sys: parts[1] } : { user: NaN, sys: NaN };
  return { stdout, stderr, wall, cpu };
}
