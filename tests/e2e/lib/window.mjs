// The real desktop window under Xvfb, driven by WebKitWebDriver, inside a test host (network namespace),
// so the program's network side stays inside the test. Node reaches the driver through a relay on a Unix
// socket (the driver listens on the host's own loopback). Every process is started inside the host and
// ended by pid; the program itself runs under a small wrapper that records its pid and exit status.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const WINDOW_BINARY = process.env.ZELK_BUILD_DIR
  ? path.join(process.env.ZELK_BUILD_DIR, 'zelk-transfer')
  : fileURLToPath(new URL('../../../build/zelk-transfer', import.meta.url));

const RELAY = fileURLToPath(new URL('./unix_relay.mjs', import.meta.url));
const DRIVER_PORT = 4444; // the host's own loopback: nothing else listens there
const SESSION_TIMEOUT_MS = 60000;
const COMMAND_TIMEOUT_MS = 30000;
const READY_TIMEOUT_MS = 15000;
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf'; // the WebDriver element reference key
// How a bridge call settles for the driver: its answer as {ok} or its failure as {error}.
const SETTLE_AS_SEEN = '(ok) => done({ ok }), (error) => done({ error })';

// The tools the window tests need that `make test` installs; a missing one is named.
export function missingWindowTools() {
  const missing = [];
  for (const tool of ['Xvfb', 'WebKitWebDriver']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      missing.push(tool);
    }
  }
  if (!fs.existsSync(WINDOW_BINARY)) missing.push(WINDOW_BINARY);
  return missing;
}

// The options of a suite that drives the real window: skipped, with the reason, when it cannot run here.
export function windowSuiteOptions() {
  if (process.getuid?.() !== 0) return { skip: 'needs root to make network namespaces (CI runs as root)' };
  const missing = missingWindowTools();
  return missing.length ? { skip: `missing ${missing.join(', ')} (make test installs them)` } : {};
}

function waitForLine(stream, pattern, what, timeoutMs = READY_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: stream });
    const timer = setTimeout(() => {
      rl.close();
      reject(new Error(`${what} did not start within ${timeoutMs} ms`));
    }, timeoutMs);
    rl.on('line', (line) => {
      const m = line.match(pattern);
      if (!m) return;
      clearTimeout(timer);
      rl.close();
      resolve(m);
    });
  });
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Xvfb inside the host on a free display number (it picks one and writes it to fd 3). Once in a long while an
// Xvfb never gets that far; it is ended by its pid and a second one started, and a second failure says what
// the server printed.
export async function startDisplay(host, attempts = 2) {
  const xvfb = host.exec('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let log = '';
  xvfb.stderr.on('data', (d) => (log = (log + d).slice(-4000)));
  try {
    const [, number] = await waitForLine(xvfb.stdio[3], /^(\d+)$/, 'Xvfb');
    return { display: `:${number}`, pid: xvfb.pid };
  } catch (e) {
    if (alive(xvfb.pid)) process.kill(xvfb.pid, 'SIGKILL');
    if (attempts > 1) return startDisplay(host, attempts - 1);
    throw new Error(`${e.message}; it printed:\n${log}`);
  }
}

export class WindowDriver {
  // host: a test host; dir: a folder for the wrapper, the program's status and its XDG folders.
  constructor(host, dir, display) {
    this.host = host;
    this.dir = dir;
    this.display = display;
    this.socket = path.join(dir, 'driver.sock');
    this.sessionId = null;
  }

  // Starts the driver (the program inherits its environment, `env` included) and the relay.
  async start(env = {}) {
    const wrapper = path.join(this.dir, 'app.sh');
    fs.writeFileSync(
      wrapper,
      [
        '#!/bin/sh',
        '"$ZELK_WINDOW_BINARY" "$@" &',
        'echo $! > "$ZELK_WINDOW_DIR/app.pid"',
        'wait $!',
        'echo $? > "$ZELK_WINDOW_DIR/app.status.tmp"',
        'mv "$ZELK_WINDOW_DIR/app.status.tmp" "$ZELK_WINDOW_DIR/app.status"',
        '',
      ].join('\n'),
      { mode: 0o755 },
    );
    this.wrapper = wrapper;
    for (const sub of ['data', 'cache', 'config']) fs.mkdirSync(path.join(this.dir, sub), { recursive: true });
    const driver = this.host.exec('WebKitWebDriver', [`--port=${DRIVER_PORT}`], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: {
        DISPLAY: this.display,
        WAYLAND_DISPLAY: '',
        ZELK_WEBDRIVER: '1',
        ZELK_WINDOW_BINARY: WINDOW_BINARY,
        ZELK_WINDOW_DIR: this.dir,
        XDG_DATA_HOME: path.join(this.dir, 'data'),
        XDG_CACHE_HOME: path.join(this.dir, 'cache'),
        XDG_CONFIG_HOME: path.join(this.dir, 'config'),
        ...env,
      },
    });
    this.log = '';
    driver.stdout.on('data', (d) => (this.log += d));
    driver.stderr.on('data', (d) => (this.log += d));
    const relay = this.host.exec(process.execPath, [RELAY, this.socket, String(DRIVER_PORT)], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    await waitForLine(relay.stdout, /^ready$/, 'the driver relay');
    const until = Date.now() + READY_TIMEOUT_MS;
    for (;;) {
      try {
        await this.request('GET', '/status', undefined, 1000);
        break;
      } catch (e) {
        if (Date.now() > until) throw new Error(`WebKitWebDriver did not answer: ${e.message}\n${this.log}`);
        await sleep(50);
      }
    }
  }

  request(method, urlPath, body, timeoutMs = COMMAND_TIMEOUT_MS) {
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    return new Promise((resolve, reject) => {
      const req = http.request(
        {
          socketPath: this.socket,
          path: urlPath,
          method,
          headers: { 'content-type': 'application/json', ...(data ? { 'content-length': data.length } : {}) },
          timeout: timeoutMs,
        },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8');
            let value = null;
            try {
              value = text ? JSON.parse(text).value : null;
            } catch {
              value = text;
            }
            resolve({ status: res.statusCode, value });
          });
        },
      );
      req.on('timeout', () => req.destroy(new Error(`${method} ${urlPath} timed out after ${timeoutMs} ms`)));
      req.on('error', reject);
      req.end(data);
    });
  }

  async newSession(args = []) {
    const caps = { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: this.wrapper, args } } } };
    const r = await this.request('POST', '/session', caps, SESSION_TIMEOUT_MS);
    if (r.status !== 200) {
      throw new Error(`New Session failed: HTTP ${r.status} ${JSON.stringify(r.value)}\n${this.log}`);
    }
    this.sessionId = r.value.sessionId;
    this.capabilities = r.value.capabilities;
    return r.value;
  }

  async command(method, sub, body) {
    const r = await this.request(method, `/session/${this.sessionId}${sub}`, body);
    if (r.status !== 200) throw new Error(`${method} ${sub}: HTTP ${r.status} ${JSON.stringify(r.value)}`);
    return r.value;
  }

  // Runs a function body in the page; `args` become arguments[0..].
  exec(script, ...args) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  // Runs a function body in the page that settles through `done(value)` (the last argument).
  execAsync(script, ...args) {
    const body = `const done = arguments[arguments.length - 1];\n${script}`;
    return this.command('POST', '/execute/async', { script: body, args });
  }

  // A call through the page bridge: {ok} or {error}, exactly as the page sees it.
  invoke(cmd, args) {
    return this.execAsync(
      'window.__ZELK__.core.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])' +
        `.then(${SETTLE_AS_SEEN});`,
      cmd,
      args === undefined ? null : args,
    );
  }

  // One of the bridge's facilities by its name under window.__ZELK__ ("dialog.save", "opener.openUrl", ...)
  // called with one argument: {ok} or {error} as invoke gives.
  facility(name, arg) {
    return this.execAsync(`window.__ZELK__.${name}(arguments[0]).then(${SETTLE_AS_SEEN});`, arg);
  }

  title() {
    return this.command('GET', '/title');
  }

  url() {
    return this.command('GET', '/url');
  }

  setRect(rect) {
    return this.command('POST', '/window/rect', rect);
  }

  async find(css) {
    const v = await this.command('POST', '/element', { using: 'css selector', value: css });
    return v[ELEMENT_KEY];
  }

  click(element) {
    return this.command('POST', `/element/${element}/click`, {});
  }

  // A PNG of the viewport after two animation frames (an earlier shot can show a stale frame).
  async screenshot() {
    await this.execAsync('requestAnimationFrame(() => requestAnimationFrame(() => done(null)));');
    return Buffer.from(await this.command('GET', '/screenshot'), 'base64');
  }

  appPid() {
    const file = path.join(this.dir, 'app.pid');
    return fs.existsSync(file) ? Number(fs.readFileSync(file, 'utf8').trim()) : null;
  }

  // The program's exit status once it has ended, else null.
  appStatus() {
    const file = path.join(this.dir, 'app.status');
    return fs.existsSync(file) ? Number(fs.readFileSync(file, 'utf8').trim()) : null;
  }

  async waitForExit(timeoutMs) {
    const until = Date.now() + timeoutMs;
    while (Date.now() < until) {
      const s = this.appStatus();
      if (s !== null) return s;
      await sleep(10);
    }
    return null;
  }

  // Delete Session: the driver asks the view to close, which ends the program.
  async closeSession() {
    const r = await this.request('DELETE', `/session/${this.sessionId}`);
    this.sessionId = null;
    return r;
  }

  // Ends what is still running of the program (by its recorded pid); the host ends the driver and relay.
  async stop() {
    if (this.sessionId) await this.closeSession().catch(() => {});
    const pid = this.appPid();
    if (pid && this.appStatus() === null && alive(pid)) {
      process.kill(pid, 'SIGTERM');
      await this.waitForExit(3000);
      if (alive(pid)) process.kill(pid, 'SIGKILL');
    }
  }
}

// Runs the program directly inside the host (no driver), collecting stderr; `prefix` wraps the command.
export function spawnProgram(host, { env = {}, args = [], stdio = ['ignore', 'ignore', 'pipe'] } = {}) {
  return host.exec(WINDOW_BINARY, args, { stdio, env });
}

export { spawn };
