// The shape of the suites with a costly set-up (test hosts, shells, windows): one top-level test sets up, then runs
// the checks the file registered, in file order, as its subtests; and the source files those suites write.
import fs from 'node:fs';
import path from 'node:path';

export function checkList() {
  const checks = [];
  return {
    check: (name, fn) => {
      checks.push([name, fn]);
    },
    runChecks: async (t) => {
      for (const [name, fn] of checks) await t.test(name, fn);
    },
  };
}

// Writes `data` to `rel` under `dir`, making its folders, and answers the file's path.
export function writeFileUnder(dir, rel, data) {
  const file = path.join(dir, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
  return file;
}
