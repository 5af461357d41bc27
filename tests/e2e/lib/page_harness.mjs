// Page tests' harness: serves ui/ from a loopback static server under the window's content security
// policy, drives Debian's Chromium through playwright-core with the mocked bridge injected before the
// page's scripts, and offers the suite set-up and waiting, screenshot and QR decoding helpers.
import { before, after } from 'node:test';
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../../ui');
export const MOCK_SCRIPT = path.join(here, 'page_mock.js');
export const CHROMIUM = '/usr/bin/chromium';
export const SCREENSHOT_DIR = path.join(process.env.ZELK_BUILD_DIR ?? path.resolve(here, '../../../build'),
  'screenshots');
export const FINGERPRINT = 'ab'.repeat(32);
const CLOCK_START = Date.parse('2026-06-01T12:00:00Z');

// What the window serves the page with: scripts and styles from its own origin only.
export const PAGE_CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:;"
  + " object-src 'none'; base-uri 'none'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.jpg': 'image/jpeg',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

export async function startUiServer() {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const relative = decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname);
    const file = path.resolve(UI_DIR, `.${relative}`);
    if (request.method !== 'GET' || !file.startsWith(`${UI_DIR}${path.sep}`)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, {
        'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'content-security-policy': PAGE_CSP,
        'cache-control': 'no-store',
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((resolve) => server.close(resolve)) };
}

export function requirementsMissing() {
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is missing (Debian package chromium)`;
  return null;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-features=Translate,MediaRouter'],
  });
}

// One page with the mock bridge. `init` runs in the page before the mock (it may set window.__mockSetup);
// the fake clock is installed and paused unless `realClock` is set, so timers fire only when a test runs
// the clock on.
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1280, height: 900 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    reducedMotion: options.reducedMotion ?? 'no-preference',
    colorScheme: 'dark',
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // Chromium asks for a favicon of its own accord; the window does not.
    if (message.location().url.endsWith('/favicon.ico')) return;
    errors.push(`console: ${message.text()}`);
  });
  if (!options.realClock) {
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 1000);
  }
  if (options.init) await page.addInitScript(options.init, options.arg);
  await page.addInitScript({ path: MOCK_SCRIPT });
  await page.goto(server.url);
  await page.waitForFunction(() => window.zelkPage !== undefined);
  return { page, context, errors, close: () => context.close() };
}

// A page suite's set-up: one static server and one browser for the whole file, started before its first
// test and closed after its last. `skip` is the test option that skips each test where Chromium is
// missing; `openPage(options)` opens a page in that browser as openPage does.
export function pageSuite() {
  const missing = requirementsMissing();
  let server;
  let browser;
  before(async () => {
    if (missing) return;
    server = await startUiServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    skip: missing ? { skip: missing } : {},
    openPage: (options) => openPage(browser, server, options),
  };
}

// Waits until fn(arg) in the page is truthy; on time-out the error carries what describe(arg) gave.
export async function waitUntil(page, fn, arg, { timeout = 10000, describe } = {}) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 20 });
  } catch (error) {
    const seen = describe ? await page.evaluate(describe, arg) : '';
    throw new Error(`condition not met within ${timeout} ms: ${fn.toString()} ${JSON.stringify(arg)} ${seen}`);
  }
}

export async function textOf(page, selector) {
  return page.$eval(selector, (node) => node.textContent);
}

export async function waitForText(page, selector, expected, options) {
  await waitUntil(page, ([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected], {
    ...options,
    describe: ([s]) => `seen: ${JSON.stringify(document.querySelector(s)?.textContent)}`,
  });
}

export async function calls(page, name) {
  return page.evaluate((n) => window.__mock.callsOf(n).map((call) => call.args), name);
}

export async function waitForCalls(page, name, count) {
  await waitUntil(page, ([n, c]) => window.__mock.callsOf(n).length >= c, [name, count], {
    describe: ([n]) => `calls of ${n}: ${window.__mock.callsOf(n).length}`,
  });
}

export async function waitForPending(page, name, count = 1) {
  await waitUntil(page, ([n, c]) => window.__mock.pendingOf(n) >= c, [name, count], {
    describe: ([n]) => `pending ${n}: ${window.__mock.pendingOf(n)}`,
  });
}

export async function release(page, name, value) {
  await page.evaluate(([n, v]) => window.__mock.release(n, v), [name, value]);
}

export async function fail(page, name, text) {
  await page.evaluate(([n, t]) => window.__mock.fail(n, t), [name, text]);
}

export async function setAnswer(page, name, answer) {
  await page.evaluate(([n, a]) => { window.__mock.answers[n] = a; }, [name, answer]);
}

export async function emit(page, name, payload) {
  await page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
}

export async function drag(page, type, paths) {
  await page.evaluate(([t, p]) => window.__mock.drag(t, p), [type, paths]);
}

// Lets every promise chain the last action started run to its end.
export async function settle(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 50; i += 1) await Promise.resolve();
  });
}

export async function isDisabled(page, selector) {
  return page.$eval(selector, (node) => node.disabled);
}

export async function isOpen(page, selector) {
  return page.$eval(selector, (node) => node.open);
}

export async function screenshot(page, name) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  const file = path.join(SCREENSHOT_DIR, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true, animations: 'disabled' });
  return file;
}

const run = promisify(execFile);

// The texts zbarimg finds in a PNG file.
export async function decodeQr(file) {
  const { stdout } = await run('zbarimg', ['--raw', '-q', file]);
  return stdout.split('\n').filter(Boolean);
}

export const PAIRED_DEVICE = {
  id: 'f3a1c2d4e5b60718293a4b5c6d7e8f90', name: 'studio-laptop', os: 'linux',
  addresses: ['192.168.1.31', 'fe80::1%eth0'], port: 8787,
};
export const OTHER_DEVICE = {
  id: '0a1b2c3d4e5f60718293a4b5c6d7e8f9', name: 'attic-desktop', os: 'linux',
  addresses: ['192.168.1.44'], port: 8787,
};
