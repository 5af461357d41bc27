// One desktop program in its own window for the end-to-end suites that work through the page: a test host's
// Xvfb and WebKitWebDriver, a home folder of its own, native file dialogs answered by the shell's test-only
// override, and waiting, clicking, typing, key presses, drops and screenshots as a user would make them.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { run } from './tools.mjs';
import { WindowDriver, WINDOW_BINARY, startDisplay } from './window.mjs';

const STEP_WAIT_MS = 30000;
const POLL_MS = 150;
export const ESCAPE = '\uE00C'; // the WebDriver key codes of Escape and Enter
export const ENTER = '\uE007';
export const RECEIVED = path.join('Downloads', 'ZELK Transfer');
const DRAG_SOURCE = path.join(process.env.ZELK_BUILD_DIR ?? path.dirname(WINDOW_BINARY), 'tests', 'zelk-drag-source');
// The window (1100 x 800) is centred on the 1600 x 1200 screen: 800,600 on the screen is inside it.
const DROP_POINT = ['800', '600'];
// The page's status lines, written into a failed wait's message.
const STATUS_IDS = ['network-status', 'discovery-status', 'send-message', 'receive-message', 'batch-summary',
  'batch-message', 'peer-message'];
export const SCREENSHOTS = path.join(process.env.ZELK_BUILD_DIR ?? path.resolve('build'), 'screenshots');

export const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One desktop: its host, display, window, home folder and dialog answers.
export class Desktop {
  constructor(host, label) {
    this.host = host;
    this.label = label;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `zelk-pages-${label}-`));
    fs.chmodSync(this.dir, 0o755);
    this.home = path.join(this.dir, 'home');
    this.dialogs = path.join(this.dir, 'dialogs');
    fs.mkdirSync(this.home);
    fs.mkdirSync(this.dialogs);
  }

  async start() {
    const { display } = await startDisplay(this.host);
    this.win = new WindowDriver(this.host, this.dir, display);
    await this.win.start({
      HOME: this.home, ZELK_TEST_DIALOGS: this.dialogs, ZELK_TEST_OPENER_LOG: path.join(this.dir, 'opened.txt'),
    });
    await this.win.newSession([]);
  }

  // The answer the next native file dialog gives.
  answerDialogs(open) {
    fs.writeFileSync(path.join(this.dialogs, 'answers.json'), JSON.stringify({ open }));
  }

  dialogRequests() {
    const file = path.join(this.dialogs, 'requests.jsonl');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line)) : [];
  }

  // Evaluates `expression` in the page until it is truthy; answers its value.
  async waitFor(expression, what, timeoutMs = STEP_WAIT_MS) {
    const until = Date.now() + timeoutMs;
    let last;
    for (;;) {
      last = await this.win.exec(`return (${expression});`);
      if (last) return last;
      if (Date.now() > until) {
        const status = await this.win.exec('return arguments[0]'
          + '.map((id) => id + ": " + document.getElementById(id).textContent).join(" | ")', STATUS_IDS);
        throw new Error(`${this.label}: ${what} not seen within ${timeoutMs} ms (${status})`);
      }
      await sleep(POLL_MS);
    }
  }

  text(id) {
    return this.win.exec(`return document.getElementById(${JSON.stringify(id)}).textContent;`);
  }

  async click(css) {
    await this.win.click(await this.win.find(css));
  }

  async type(css, text) {
    const element = await this.win.find(css);
    await this.win.command('POST', `/element/${element}/value`, { text });
  }

  // A key press as the user makes it, through the driver's input actions.
  async press(key) {
    await this.win.command('POST', '/actions', {
      actions: [{
        type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }],
      }],
    });
  }

  // Drags files from outside onto the window and drops them there, as the user would with the mouse.
  async dropFiles(files) {
    const r = await run(this.host, 'env', [`DISPLAY=${this.win.display}`, DRAG_SOURCE, 'drop', ...DROP_POINT, ...files],
      { timeoutMs: 30000 });
    assert.equal(r.code, 0, r.stderr);
  }

  async screenshot(name) {
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    fs.writeFileSync(path.join(SCREENSHOTS, `${name}.png`), await this.win.screenshot());
  }

  receivedFiles() {
    const base = path.join(this.home, RECEIVED);
    const found = new Map();
    const walk = (dir, rel) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        if (entry.name === '.partial') continue;
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full, path.join(rel, entry.name));
        else found.set(path.join(rel, entry.name), sha256(fs.readFileSync(full)));
      }
    };
    if (fs.existsSync(base)) walk(base, '');
    return found;
  }
}
