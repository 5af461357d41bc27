// A client that sends what no well-behaved one would, run inside a test host. One JSON argument:
//   {"mode": "posts", "ip", "port", "parallel": [{"path", "headers", "body": KIND, "size"}, ...]}
//     sends every request at once, each on its own connection, its whole body written at once without waiting
//     for an answer; prints [{status, body, ms}] (status 0 and the error when no answer came).
//   {"mode": "preamble", "ip", "port", "path", "boundary", "size"}
//     a multipart request announcing `size` bytes of preamble, written after "100 Continue" as fast as the
//     server takes it; prints {status, body, writtenAtAnswer, closed, ms}.
// Body kinds (each exactly `size` bytes): "zeros" [0,0,...], "wide" a manifest of empty folder names,
// "deep" a manifest with nesting 120 deep repeated, "files-numbers" a manifest whose files are numbers.
import https from 'node:https';
import tls from 'node:tls';

const ANSWER_TIMEOUT_MS = 60000;
const CLOSE_WAIT_MS = 10000;
const PIECE = 64 * 1024;

const config = JSON.parse(process.argv[2]);

function filled(head, item, tail, size) {
  const room = size - head.length - tail.length;
  const count = Math.floor((room + 1) / (item.length + 1));
  let text = head + Array(count).fill(item).join(',');
  // Spaces are white space wherever the text ends, so the size is exact.
  text += ' '.repeat(size - text.length - tail.length) + tail;
  return Buffer.from(text);
}

const made = new Map();
function body(kind, size) {
  const key = `${kind}/${size}`;
  if (!made.has(key)) made.set(key, make(kind, size));
  return made.get(key);
}

function make(kind, size) {
  switch (kind) {
    case 'zeros': return filled('[', '0', ']', size);
    case 'wide': return filled('{"files":[],"directories":[', '""', ']}', size);
    case 'deep': return filled('{"files":[],"directories":[],"x":[', '['.repeat(120) + ']'.repeat(120), ']}', size);
    case 'files-numbers': return filled('{"directories":[],"files":[', '0', ']}', size);
    default: throw new Error(`unknown body kind ${kind}`);
  }
}

function post({ path, headers = {}, body: kind, size }) {
  const data = body(kind, size);
  const start = Date.now();
  return new Promise((resolve) => {
    let settled = false;
    const done = (r) => {
      if (settled) return;
      settled = true;
      resolve({ ...r, ms: Date.now() - start });
    };
    const req = https.request(
      {
        host: config.ip, port: config.port, path, method: 'POST', agent: false, rejectUnauthorized: false,
        headers: { 'content-type': 'application/json', 'content-length': data.length, ...headers },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => done({ status: res.statusCode, body: text.slice(0, 200) }));
        res.on('error', () => done({ status: res.statusCode, body: text.slice(0, 200) }));
      },
    );
    // A server that answers before the body and closes may cut the rest of the write short: that is fine.
    req.on('error', (e) => setTimeout(() => done({ status: 0, body: e.message }), 200));
    req.setTimeout(ANSWER_TIMEOUT_MS, () => req.destroy(new Error('no answer in time')));
    req.end(data);
  });
}

function preamble({ path, boundary, size }) {
  const start = Date.now();
  return new Promise((resolve) => {
    const socket = tls.connect(
      { host: config.ip, port: config.port, rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] });
    let received = '';
    let written = 0;
    let writtenAtAnswer = -1;
    let writing = false;
    let finished = false;
    const finish = (closed) => {
      if (finished) return;
      finished = true;
      const final = received.lastIndexOf('HTTP/1.1 ');
      const status = final < 0 ? 0 : Number(received.slice(final + 9, final + 12));
      const text = final < 0 ? '' : received.slice(received.indexOf('\r\n\r\n', final) + 4);
      socket.destroy();
      resolve({ status, body: text, writtenAtAnswer, closed, ms: Date.now() - start });
    };
    const piece = Buffer.alloc(PIECE, '.');
    const pump = () => {
      while (writtenAtAnswer < 0 && written < size) {
        const n = Math.min(PIECE, size - written);
        written += n;
        if (!socket.write(n === PIECE ? piece : piece.subarray(0, n))) {
          socket.once('drain', pump);
          return;
        }
      }
    };
    socket.on('secureConnect', () => {
      socket.write(
        `POST ${path} HTTP/1.1\r\nHost: ${config.ip}\r\nContent-Type: multipart/form-data; boundary=${boundary}\r\n` +
          `Content-Length: ${size}\r\nExpect: 100-continue\r\n\r\n`,
      );
    });
    socket.on('data', (d) => {
      received += d.toString('latin1');
      if (!writing && received.includes('HTTP/1.1 100')) {
        writing = true;
        pump();
      }
      const final = received.replace(/HTTP\/1\.1 100[^\r]*\r\n\r\n/g, '');
      const at = final.indexOf('\r\n\r\n');
      if (writtenAtAnswer < 0 && final.startsWith('HTTP/1.1 ') && at >= 0) {
        const length = Number(/content-length:\s*(\d+)/i.exec(final.slice(0, at))?.[1] ?? 0);
        if (final.length >= at + 4 + length) {
          writtenAtAnswer = written;
          setTimeout(() => finish(false), CLOSE_WAIT_MS);
        }
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => finish(writtenAtAnswer >= 0));
    setTimeout(() => finish(false), ANSWER_TIMEOUT_MS);
  });
}

let result;
if (config.mode === 'posts') {
  // Every body is made before the first request leaves, so the requests start together.
  for (const r of config.parallel) body(r.body, r.size);
  result = await Promise.all(config.parallel.map(post));
} else if (config.mode === 'preamble') {
  result = await preamble(config);
} else {
  throw new Error(`unknown mode ${config.mode}`);
}
// Ends at once: timers of requests already answered need not run out.
process.stdout.write(JSON.stringify(result), () => process.exit(0));
