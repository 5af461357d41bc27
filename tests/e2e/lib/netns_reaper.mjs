// Watches one test process; if it dies without cleaning up (killed outright), this ends the processes it
// recorded, by pid, and removes its namespaces and folder. Exits on its own once the record is gone.
// usage: node netns_reaper.mjs RECORD_FILE WATCHED_PID
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { startTime } from './proc_stat.mjs';

const POLL_MS = 500;
const [recordPath, watchedArg] = process.argv.slice(2);
const watched = Number(watchedArg);

// A killed process stays a zombie until its new parent reaps it; that already counts as gone.
function watchedIsGone() {
  try {
    const stat = fs.readFileSync(`/proc/${watched}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

function reap() {
  let record;
  try {
    record = JSON.parse(fs.readFileSync(recordPath, 'utf8'));
  } catch {
    process.exit(0);
  }
  for (const { pid, start } of record.pids) {
    if (startTime(pid) !== start) continue;
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      /* gone */
    }
  }
  for (const name of record.namespaces) {
    try {
      execFileSync('ip', ['netns', 'del', name], { stdio: 'ignore' });
    } catch {
      /* gone */
    }
  }
  fs.rmSync(record.dir, { recursive: true, force: true });
  process.exit(0);
}

setInterval(() => {
  if (!fs.existsSync(recordPath)) process.exit(0);
  if (watchedIsGone()) reap();
}, POLL_MS);
