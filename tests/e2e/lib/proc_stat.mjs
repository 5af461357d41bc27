// A process's start time from /proc, shared by the namespace helpers and their reaper: the pair (pid, start time)
// tells a recorded process from a later one that was given its pid.
import fs from 'node:fs';

// Field 22 of /proc/PID/stat (counted after the parenthesised name, which may hold spaces); null once it is gone.
export function startTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  } catch {
    return null;
  }
}
