// Runs tools (curl, openssl, node) inside a test host and collects their output.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function run(host, cmd, args, { input, timeoutMs = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = host.exec(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${cmd} timed out\n${stderr}`));
    }, timeoutMs);
    // 'close' waits for the output pipes to drain, unlike 'exit'.
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    // A tool that exits without reading its input must not fail the run with EPIPE.
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
  });
}

// curl -k inside the host; answers {status, headers (lower-case names), body}. The headers go to a file:
// curl cannot open /dev/stderr when it is a socket, as node's pipes are.
export async function curl(host, args, opts) {
  const marker = '\n--zelk-status--';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-curl-'));
  const headerFile = path.join(dir, 'headers');
  try {
    const out = await run(host, 'curl',
      ['-sk', '-D', headerFile, '-o', '-', '-w', `${marker}%{http_code}`, ...args], opts);
    const cut = out.stdout.lastIndexOf(marker);
    const headers = {};
    const text = fs.existsSync(headerFile) ? fs.readFileSync(headerFile, 'utf8') : '';
    for (const line of text.split(/\r?\n/)) {
      const m = line.match(/^([^:\s]+):\s*(.*)$/);
      if (m) headers[m[1].toLowerCase()] = m[2];
    }
    return {
      status: Number(out.stdout.slice(cut + marker.length)), headers, body: out.stdout.slice(0, cut), code: out.code,
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
