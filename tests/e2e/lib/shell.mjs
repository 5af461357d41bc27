// Drives one instance of the headless test shell: commands by id, events and stderr lines collected.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';

export const TEST_SHELL = process.env.ZELK_TEST_SHELL
  ?? new URL('../../../build/tests/zelk-test-shell', import.meta.url).pathname;

export class ShellClient {
  // child: a spawned test shell (stdio pipes), e.g. host.exec(TEST_SHELL, [])
  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    this.stderr = [];
    this.waiters = [];
    createInterface({ input: child.stdout }).on('line', (line) => this.#onLine(line));
    createInterface({ input: child.stderr }).on('line', (line) => {
      this.stderr.push(line);
      this.#wake();
    });
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  #onLine(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      this.stderr.push(`unparsable stdout line: ${line}`);
      return;
    }
    if ('event' in msg) {
      this.events.push(msg);
      this.#wake();
      return;
    }
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    p.resolve(msg);
  }

  #wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  // Resolves with the raw answer {id, ok} or {id, error}.
  raw(cmd, args, extra = {}) {
    const id = this.nextId++;
    const line = JSON.stringify({ id, cmd, ...(args === undefined ? {} : { args }), ...extra });
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(line + '\n');
    });
  }

  // Resolves with the value of a successful answer, rejects with Error(text) on an error answer.
  async call(cmd, args) {
    const answer = await this.raw(cmd, args);
    if ('error' in answer) throw new Error(answer.error);
    return answer.ok;
  }

  // Waits until pred() is true, re-checking on every stderr line or event and every 100 ms.
  async waitFor(pred, timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const v = await pred();
      if (v) return v;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\nstderr:\n${this.stderr.join('\n')}`);
      await new Promise((r) => {
        const t = setTimeout(r, 100);
        this.waiters.push(() => {
          clearTimeout(t);
          r();
        });
      });
    }
  }

  waitForStderr(re, timeoutMs = 10000) {
    return this.waitFor(() => this.stderr.find((l) => re.test(l)), timeoutMs, `stderr ${re}`);
  }

  async close() {
    this.child.stdin.end();
    const result = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
    if (result === null) {
      this.child.kill('SIGKILL');
      return this.exited;
    }
    return result;
  }
}

// A test shell on a test host with a home of its own under `dir` (received files never reach a real
// Downloads folder), serving on the host's address. `started` collects it before it is asked anything, so
// the caller closes it even when the start fails.
export async function startServingShell(host, dir, started) {
  const home = fs.mkdtempSync(path.join(dir, 'home-'));
  const env = { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  const shell = new ShellClient(host.exec(TEST_SHELL, [], { stdio: ['pipe', 'pipe', 'pipe'], env }));
  started.push(shell);
  assert.equal(await shell.call('switch_network', { ip: host.ip }), host.ip);
  await shell.waitForStderr(/^\[ZELK Security\] HTTPS server listening on /);
  return shell;
}
