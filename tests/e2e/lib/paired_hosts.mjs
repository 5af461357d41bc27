// The start of the two-host suites: two test hosts, each running a test shell with a home of its own, serving on
// its address, and A paired with B through B's code. Everything is ended and removed when the test ends.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createHosts, destroyAll } from './netns.mjs';
import { ShellClient, TEST_SHELL } from './shell.mjs';

const DISCOVERY_WAIT_MS = 15000;

export async function pairedHosts(t, { prefix, label }) {
  const hosts = await createHosts(2, { prefix });
  const homes = hosts.map((_, i) => fs.mkdtempSync(path.join(os.tmpdir(), `zelk-${label}-home${i}-`)));
  const sourceDir = fs.mkdtempSync(path.join(os.tmpdir(), `zelk-${label}-src-`));
  const shells = hosts.map(
    (h, i) =>
      new ShellClient(
        h.exec(TEST_SHELL, [], {
          stdio: ['pipe', 'pipe', 'pipe'],
          env: { HOME: homes[i], XDG_CONFIG_HOME: path.join(homes[i], '.config') },
        }),
      ),
  );
  t.after(async () => {
    for (const s of shells) await s.close();
    await destroyAll();
    for (const dir of [...homes, sourceDir]) fs.rmSync(dir, { recursive: true, force: true });
  });
  for (const [i, s] of shells.entries()) {
    assert.equal(await s.call('switch_network', { ip: hosts[i].ip }), hosts[i].ip);
    await s.waitForStderr(/^\[ZELK Security\] HTTPS server listening on /);
  }
  const [a, b] = shells;
  const seen = await a.waitFor(
    async () => (await a.call('get_nearby_devices')).find((d) => d.addresses.includes(hosts[1].ip)),
    DISCOVERY_WAIT_MS,
    'A to see B',
  );
  const pairingCode = await b.call('generate_pairing_code');
  await a.call('connect_peer', { id: seen.id, pairing: pairingCode });
  return { hosts, homes, sourceDir, shells, peerId: seen.id, pairingCode };
}
