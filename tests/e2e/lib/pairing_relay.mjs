// A relay that stands between a pairing client and a desktop, run inside a test host, to show what an
// attacker in the middle who does not know the pairing code can and cannot do. Modes:
//   tls      terminates TLS with its own certificate and forwards every request to the target unchanged
//   rewrite  as tls, but swaps the fingerprint in the /pake/start answer for its own certificate's
//   tcp      passes the bytes through untouched (no TLS termination)
// It prints one JSON line per event: {"listening":true}, then {"path","status"} per forwarded request.
// usage: node pairing_relay.mjs MODE LISTEN_IP TARGET_IP PORT [CERT_PEM KEY_PEM]
import { X509Certificate, createHash } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';

const FORWARD_TIMEOUT_MS = 10000;
const [mode, listenIp, targetIp, portText, certPath, keyPath] = process.argv.slice(2);
const port = Number(portText);

const say = (record) => process.stdout.write(`${JSON.stringify(record)}\n`);

function startTcp() {
  const server = net.createServer((inbound) => {
    const outbound = net.connect(port, targetIp);
    inbound.pipe(outbound).pipe(inbound);
    const end = () => {
      inbound.destroy();
      outbound.destroy();
    };
    inbound.on('error', end);
    outbound.on('error', end);
    inbound.on('close', end);
    outbound.on('close', end);
    say({ path: 'tcp', status: 0 });
  });
  server.listen(port, listenIp, () => say({ listening: true }));
}

function forward(req, body) {
  return new Promise((resolve, reject) => {
    const headers = { 'content-type': req.headers['content-type'] ?? '', 'content-length': body.length };
    const out = https.request(
      {
        host: targetIp, port, method: req.method, path: req.url, headers, rejectUnauthorized: false,
        timeout: FORWARD_TIMEOUT_MS,
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end',
          () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks) }));
        res.on('error', reject);
      },
    );
    out.on('timeout', () => out.destroy(new Error('forward timed out')));
    out.on('error', reject);
    out.end(body);
  });
}

function startTls(rewrite) {
  const cert = fs.readFileSync(certPath);
  const ownFingerprint = createHash('sha256').update(new X509Certificate(cert).raw).digest('hex');
  const options = { cert, key: fs.readFileSync(keyPath), ALPNProtocols: ['http/1.1'] };
  const server = https.createServer(options, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      try {
        const answer = await forward(req, Buffer.concat(chunks));
        let body = answer.body;
        if (rewrite && req.url === '/pake/start' && answer.status === 200) {
          const record = JSON.parse(body.toString('utf8'));
          record.fingerprint = ownFingerprint;
          body = Buffer.from(JSON.stringify(record));
        }
        say({ path: req.url, status: answer.status });
        res.writeHead(answer.status, { 'content-type': answer.type ?? 'text/plain', 'content-length': body.length });
        res.end(body);
      } catch (e) {
        say({ path: req.url, status: 502, error: String(e.message) });
        res.writeHead(502).end();
      }
    });
  });
  server.listen(port, listenIp, () => say({ listening: true }));
}

if (mode === 'tcp') startTcp();
else if (mode === 'tls' || mode === 'rewrite') startTls(mode === 'rewrite');
else {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(2);
}
process.on('SIGTERM', () => process.exit(0));
