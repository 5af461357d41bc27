// The connection card: the network adapter choice, the HTTPS service's address with the certificate
// fingerprint and its QR Code, the pairing code, the status badge and the copy buttons.
import { $, setEnabled } from './dom.js';
import { invoke } from './bridge.js';
import { errorText, text } from './format.js';
import { state } from './store.js';

const SERVICE_PORT = 8787;
const QR_SIZE = 220;
const QR_QUIET_MODULES = 4;
const QR_LEVEL = 'M';
const COPY_FEEDBACK_MS = 1500;
const FINGERPRINT_PATTERN = /^[0-9a-f]{64}$/;

function setBadge(value) {
  $('network-status').textContent = value;
}

const COPY_CONTROLS = ['copy-code', 'copy-url'];
const setCopyEnabled = (enabled) => setEnabled(COPY_CONTROLS, enabled);

const NETWORK_CONTROLS = ['network-adapter', 'refresh-network'];
const setNetworkControlsEnabled = (enabled) => setEnabled(NETWORK_CONTROLS, enabled);

function clearQr() {
  const canvas = $('connection-qr');
  canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
}

// Level M, a quiet zone of four modules, 220 by 220 pixels, black on white. Module edges are rounded to
// whole pixels so neighbouring modules meet without seams.
function drawQr(value) {
  return new Promise((resolve, reject) => {
    try {
      if (typeof window.qrcode !== 'function') throw new Error('QR Code renderer unavailable');
      const code = window.qrcode(0, QR_LEVEL);
      code.addData(value);
      code.make();
      const modules = code.getModuleCount();
      const scale = QR_SIZE / (modules + 2 * QR_QUIET_MODULES);
      const canvas = $('connection-qr');
      canvas.width = QR_SIZE;
      canvas.height = QR_SIZE;
      const context = canvas.getContext('2d');
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, QR_SIZE, QR_SIZE);
      context.fillStyle = '#000000';
      const edge = (index) => Math.round((index + QR_QUIET_MODULES) * scale);
      for (let row = 0; row < modules; row += 1) {
        for (let col = 0; col < modules; col += 1) {
          if (!code.isDark(row, col)) continue;
          const x = edge(col);
          const y = edge(row);
          context.fillRect(x, y, edge(col + 1) - x, edge(row + 1) - y);
        }
      }
      resolve();
    } catch (error) {
      reject(error instanceof Error ? error : new Error(String(error)));
    }
  });
}

async function activateNetwork(ip) {
  state.connectionUrl = '';
  setCopyEnabled(false);
  setBadge('Connecting...');
  clearQr();
  const selected = text(await invoke('switch_network', { ip }));
  state.pairingCode = text(await invoke('generate_pairing_code'));
  const fingerprint = await invoke('get_certificate_fingerprint');
  if (typeof fingerprint !== 'string' || !FINGERPRINT_PATTERN.test(fingerprint)) {
    throw new Error('Invalid desktop certificate fingerprint');
  }
  state.connectionUrl = `https://${selected}:${SERVICE_PORT}#fingerprint=${fingerprint}`;
  $('pairing-code').textContent = state.pairingCode;
  $('connection-url').textContent = state.connectionUrl;
  await drawQr(state.connectionUrl);
  setCopyEnabled(true);
  setBadge('TLS server configured');
}

async function initializeConnection(refresh) {
  if (state.networkBusy) return;
  state.networkBusy = true;
  const selector = $('network-adapter');
  const previous = selector.value;
  setNetworkControlsEnabled(false);
  try {
    const adapters = await invoke('get_network_adapters');
    if (!Array.isArray(adapters)) throw new Error('Invalid network adapter list');
    selector.replaceChildren(...adapters.map((adapter) =>
      new Option(`${text(adapter?.name)} — ${text(adapter?.ip)}`, text(adapter?.ip))));
    if (adapters.length === 0) throw new Error('No private IPv4 network found');
    let preferred = null;
    try {
      preferred = await invoke('get_local_ip');
    } catch {
      preferred = null;
    }
    const listed = (ip) => typeof ip === 'string' && adapters.some((adapter) => text(adapter?.ip) === ip);
    if (refresh && listed(previous)) selector.value = previous;
    else if (listed(preferred)) selector.value = preferred;
    await activateNetwork(selector.value);
  } catch (error) {
    state.connectionUrl = '';
    setCopyEnabled(false);
    clearQr();
    setBadge('Network error');
    $('connection-url').textContent = errorText(error);
  } finally {
    state.networkBusy = false;
    setNetworkControlsEnabled(true);
  }
}

async function changeNetwork() {
  if (state.networkBusy) return;
  state.networkBusy = true;
  setNetworkControlsEnabled(false);
  try {
    await activateNetwork($('network-adapter').value);
  } catch (error) {
    setBadge('Switch failed');
    $('connection-url').textContent = errorText(error);
  } finally {
    state.networkBusy = false;
    setNetworkControlsEnabled(true);
  }
}

const COPY_RESTING_LABELS = { 'copy-code': 'Copy code', 'copy-url': 'Copy connection URL' };
const copyFeedback = new Map();

function writeClipboard(value) {
  try {
    if (!navigator.clipboard?.writeText) return Promise.reject(new Error('Clipboard unavailable'));
    return navigator.clipboard.writeText(value);
  } catch (error) {
    return Promise.reject(error);
  }
}

// Every click gets its own feedback, and the resting label comes back 1500 ms after the latest click.
function copyText(value, target) {
  const click = { live: true };
  const earlier = copyFeedback.get(target);
  if (earlier) {
    earlier.live = false;
    clearTimeout(earlier.timer);
  }
  click.timer = setTimeout(() => {
    click.live = false;
    target.textContent = COPY_RESTING_LABELS[target.id] ?? target.textContent;
  }, COPY_FEEDBACK_MS);
  copyFeedback.set(target, click);
  return writeClipboard(value).then(() => 'Copied!', () => 'Copy manually').then((label) => {
    if (click.live) target.textContent = label;
  });
}

export function startConnectionCard() {
  $('network-adapter').addEventListener('change', () => changeNetwork());
  $('refresh-network').addEventListener('click', () => initializeConnection(true));
  $('copy-code').addEventListener('click', (event) => copyText(state.pairingCode, event.currentTarget));
  $('copy-url').addEventListener('click', (event) => copyText(state.connectionUrl, event.currentTarget));
  return initializeConnection(false);
}
