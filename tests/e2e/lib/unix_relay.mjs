// Relays connections from a Unix socket (reachable from every network namespace) to a TCP port on the
// loopback of the namespace this runs in. Prints "ready" once listening; runs until it is ended.
//   node unix_relay.mjs SOCKET PORT
import fs from 'node:fs';
import net from 'node:net';

const [socketPath, port] = process.argv.slice(2);
fs.rmSync(socketPath, { force: true });
const server = net.createServer((client) => {
  const upstream = net.connect(Number(port), '127.0.0.1');
  client.pipe(upstream);
  upstream.pipe(client);
  const end = () => {
    client.destroy();
    upstream.destroy();
  };
  client.on('error', end);
  upstream.on('error', end);
  client.on('close', end);
  upstream.on('close', end);
});
server.listen(socketPath, () => process.stdout.write('ready\n'));
