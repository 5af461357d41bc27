// The desktop page's script: network and sharing, devices, pairing, receiving, incoming approval,
// outgoing transfer, progress, batch, and native drag and drop. Native code is reached only through
// window.__ZELK__ (ui/BRIDGE.md); every outside text goes into the page as text, never as markup.

const $ = (id) => document.getElementById(id);
const bridge = window.__ZELK__;

const SERVICE_PORT = 8787;
const QR_SIZE = 220;
const QR_QUIET_MODULES = 4;
const QR_LEVEL = 'M';
const COPY_FEEDBACK_MS = 1500;
const DEVICE_POLL_MS = 3000;
const INCOMING_POLL_MS = 1000;
const PAIRING_CODE_DIGITS = 6;
const MAX_BATCH_FILES = 1024;
const FINGERPRINT_PATTERN = /^[0-9a-f]{64}$/;
const PAIRING_CODE_PATTERN = /^[0-9]{6}$/;
const MAKER_URL = 'https://corvantix.com/';

// Page-wide state read by more than one section.
let sendingFile = false;
let receiveBusy = false;
let batchSending = false;

// ---------------------------------------------------------------- shared helpers

function invoke(command, args) {
  if (!bridge?.core?.invoke) return Promise.reject(new Error('Native bridge unavailable'));
  return args === undefined ? bridge.core.invoke(command) : bridge.core.invoke(command, args);
}

function openFileDialog(options) {
  if (!bridge?.dialog?.open) return Promise.reject(new Error('File dialog unavailable'));
  return bridge.dialog.open(options);
}

// A command's error arrives as its own text; the page's own errors read "Error: {message}".
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return `Error: ${error.message}`;
  if (error && typeof error.message === 'string') return `Error: ${error.message}`;
  return String(error);
}

function text(value) {
  return value === null || value === undefined ? '' : String(value);
}

// The part after the last "\" or "/".
function baseName(path) {
  const value = text(path);
  return value.slice(Math.max(value.lastIndexOf('/'), value.lastIndexOf('\\')) + 1);
}

function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

function button(label, className) {
  const node = element('button', className, label);
  node.type = 'button';
  return node;
}

function anyDialogOpen() {
  return document.querySelector('dialog[open]') !== null;
}

// Where the keyboard focus goes back to when a dialog closes: the control that had it when the dialog
// opened. A device card's control is remembered by its device and action, since a refresh may have replaced
// the button itself meanwhile (a pairing turns "Connect" into the paired actions).
const focusReturns = new Map();

function focusReturnTarget() {
  const active = document.activeElement;
  if (!active || active === document.body) return null;
  return deviceControlOf(active) ?? active;
}

function returnFocus(target) {
  if (!target) return;
  if (target instanceof Element) {
    if (target.isConnected && !target.disabled) target.focus();
    else $('refresh-devices').focus();
    return;
  }
  focusDeviceControl(target);
}

function openModal(dialog) {
  if (dialog.open) return;
  focusReturns.set(dialog, focusReturnTarget());
  dialog.showModal();
  // Opened at its top, whatever the engine scrolled into view for the first focusable control.
  const body = dialog.querySelector('.dialog-body');
  if (body) body.scrollTop = 0;
}

function closeModal(dialog) {
  if (dialog.open) dialog.close();
}

for (const dialog of document.querySelectorAll('dialog')) {
  dialog.addEventListener('close', () => {
    const target = focusReturns.get(dialog);
    focusReturns.delete(dialog);
    if (!anyDialogOpen()) returnFocus(target);
  });
}

// Disabling the focused control drops the focus to the page; once the work is done and the control is
// enabled again, the focus goes back to it (unless the user has put it elsewhere meanwhile). A control that
// stays disabled hands it to `fallback` instead.
async function keepingFocus(work, fallback = null) {
  const before = document.activeElement;
  try {
    return await work();
  } finally {
    const now = document.activeElement;
    // Engines differ: some move the focus off a control that became disabled, others leave it there.
    const lost = now === null || now === document.body || (now !== before && now.tagName === 'DIALOG')
      || (now === before && before.disabled);
    if (lost && before && before !== document.body) {
      if (before.isConnected && !before.disabled) before.focus();
      else fallback?.focus();
    }
  }
}

// Escape is a cancel request that each dialog answers itself (some refuse it while busy). The key is
// taken before the engine turns it into a cancel event, because engines may stop honouring a refused
// cancel after the first one.
const cancelRequests = new Map();

function onCancelRequest(dialog, handler) {
  cancelRequests.set(dialog, handler);
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    handler();
  });
}

document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') return;
  const open = [...document.querySelectorAll('dialog[open]')];
  const dialog = open[open.length - 1];
  if (!dialog || !cancelRequests.has(dialog)) return;
  event.preventDefault();
  cancelRequests.get(dialog)();
}, true);

// Sizes and speeds: decimal units, two decimals from KB up, an exact half rounds up.
const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

function formatRemoteSize(value) {
  const number = Number(value);
  if (!Number.isFinite(number) || number <= 0) return '0 B';
  let k = 0;
  while (k < SIZE_UNITS.length - 1 && number >= 1000 ** (k + 1)) k += 1;
  if (k === 0) return `${Math.round(number)} B`;
  let hundredths;
  if (Number.isSafeInteger(number)) {
    // Integer arithmetic keeps 1005 bytes at "1.01 KB" where binary fractions would round down.
    const divisor = 10 ** (3 * k - 2);
    hundredths = Math.floor(number / divisor);
    if (2 * (number - hundredths * divisor) >= divisor) hundredths += 1;
  } else {
    hundredths = Math.round((number / 1000 ** k) * 100);
  }
  const whole = Math.floor(hundredths / 100);
  return `${whole}.${String(hundredths % 100).padStart(2, '0')} ${SIZE_UNITS[k]}`;
}

function formatTransferTime(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '--';
  const s = Math.ceil(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${r}s`;
  return `${r}s`;
}

// Each section starts on its own; one failing does not keep the others from starting.
function startSection(name, start) {
  try {
    const result = start();
    if (result && typeof result.catch === 'function') {
      result.catch((error) => console.error(`[ZELK] ${name} failed:`, error));
    }
  } catch (error) {
    console.error(`[ZELK] ${name} failed:`, error);
  }
}

// ---------------------------------------------------------------- network and connection card

let connectionUrl = '';
let pairingCode = '';
let networkBusy = false;

function setBadge(value) {
  $('network-status').textContent = value;
}

function setCopyEnabled(enabled) {
  $('copy-code').disabled = !enabled;
  $('copy-url').disabled = !enabled;
}

function setNetworkControlsEnabled(enabled) {
  $('network-adapter').disabled = !enabled;
  $('refresh-network').disabled = !enabled;
}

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
  connectionUrl = '';
  setCopyEnabled(false);
  setBadge('Connecting...');
  clearQr();
  const selected = text(await invoke('switch_network', { ip }));
  pairingCode = text(await invoke('generate_pairing_code'));
  const fingerprint = await invoke('get_certificate_fingerprint');
  if (typeof fingerprint !== 'string' || !FINGERPRINT_PATTERN.test(fingerprint)) {
    throw new Error('Invalid desktop certificate fingerprint');
  }
  connectionUrl = `https://${selected}:${SERVICE_PORT}#fingerprint=${fingerprint}`;
  $('pairing-code').textContent = pairingCode;
  $('connection-url').textContent = connectionUrl;
  await drawQr(connectionUrl);
  setCopyEnabled(true);
  setBadge('TLS server configured');
}

async function initializeConnection(refresh) {
  if (networkBusy) return;
  networkBusy = true;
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
    connectionUrl = '';
    setCopyEnabled(false);
    clearQr();
    setBadge('Network error');
    $('connection-url').textContent = errorText(error);
  } finally {
    networkBusy = false;
    setNetworkControlsEnabled(true);
  }
}

async function changeNetwork() {
  if (networkBusy) return;
  networkBusy = true;
  setNetworkControlsEnabled(false);
  try {
    await activateNetwork($('network-adapter').value);
  } catch (error) {
    setBadge('Switch failed');
    $('connection-url').textContent = errorText(error);
  } finally {
    networkBusy = false;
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

function startConnectionCard() {
  $('network-adapter').addEventListener('change', () => changeNetwork());
  $('refresh-network').addEventListener('click', () => initializeConnection(true));
  $('copy-code').addEventListener('click', (event) => copyText(pairingCode, event.currentTarget));
  $('copy-url').addEventListener('click', (event) => copyText(connectionUrl, event.currentTarget));
  return initializeConnection(false);
}

// ---------------------------------------------------------------- sharing

let sharing = false;

async function shareFiles(paths) {
  if (!Array.isArray(paths) || paths.length === 0 || sharing) return;
  sharing = true;
  $('select-files').disabled = true;
  try {
    const count = await invoke('share_files', { paths });
    $('selected-files').replaceChildren(...paths.map((path) => element('li', '', baseName(path))));
    const skipped = count !== paths.length ? ' — some paths were skipped' : '';
    $('file-status').textContent = `${text(count)} file(s) registered for sharing${skipped}`;
  } catch (error) {
    $('file-status').textContent = errorText(error);
  } finally {
    sharing = false;
    $('select-files').disabled = false;
  }
}

async function browseFiles() {
  let chosen;
  try {
    chosen = await openFileDialog({ multiple: true, directory: false });
  } catch (error) {
    $('file-status').textContent = errorText(error);
    return;
  }
  if (Array.isArray(chosen)) await shareFiles(chosen);
  else if (typeof chosen === 'string') await shareFiles([chosen]);
}

// The whole window is the drop target for sharing, except while a dialog is open: files dropped on the
// batch dialog are meant for one peer and must not be published to every browser that knows the code.
function handleSharingDrag(payload) {
  const zone = $('drop-zone');
  const type = payload?.type;
  if (type === 'enter' || type === 'over') {
    zone.classList.toggle('active', !anyDialogOpen());
  } else if (type === 'leave') {
    zone.classList.remove('active');
  } else if (type === 'drop') {
    zone.classList.remove('active');
    if (anyDialogOpen()) return;
    shareFiles(payload.paths);
  }
}

async function startSharing() {
  $('select-files').addEventListener('click', () => browseFiles());
  try {
    if (!bridge?.webview?.getCurrentWebview) throw new Error('Drag and drop unavailable');
    await bridge.webview.getCurrentWebview().onDragDropEvent((event) => handleSharingDrag(event?.payload));
  } catch (error) {
    $('drop-zone').textContent = 'Drag and drop unavailable. Use Browse Files.';
    console.error('[ZELK] Window drop for sharing unavailable:', error);
  }
}

// ---------------------------------------------------------------- devices

let discoveryBusy = false;

// The list shows the latest answer, but its cards are kept by device and updated in place: rebuilding them
// at every refresh took the keyboard focus away every three seconds. Keys are the device id and its
// occurrence in the answer, so an answer that names one id twice still gets two cards.
const deviceCards = new Map();

function deviceKeys(devices) {
  const seen = new Map();
  return devices.map((device) => {
    const id = text(device?.id);
    const n = seen.get(id) ?? 0;
    seen.set(id, n + 1);
    return `${n}:${id}`;
  });
}

function actionButton(entry, label, action, className, run) {
  const node = button(label, className);
  node.dataset.action = action;
  node.addEventListener('click', () => run(entry.device, node));
  return node;
}

function fillDeviceActions(entry) {
  const actions = [];
  if (entry.connected) {
    const send = actionButton(entry, 'Send files', 'send', '', sendFileToPeer);
    send.title = 'Send a file securely';
    const folder = actionButton(entry, 'Send folder', 'batch', '', openBatchDialog);
    folder.title = 'Send files and folders as one batch';
    actions.push(
      element('span', 'connected-label', 'CONNECTED'),
      actionButton(entry, 'Receive files', 'receive', '', openReceiveDialog),
      send,
      folder,
      actionButton(entry, 'Disconnect', 'disconnect', 'secondary', disconnectDevice),
    );
  } else {
    actions.push(actionButton(entry, 'Connect', 'connect', 'device-connect', openPeerDialog));
  }
  entry.actions.replaceChildren(...actions);
}

function newDeviceCard(key) {
  const entry = { key, device: null, connected: null };
  entry.card = element('div', 'device-card');
  entry.name = element('h3');
  entry.os = element('p');
  entry.addresses = element('p');
  const info = element('div', 'device-info');
  info.append(entry.name, entry.os, entry.addresses);
  entry.actions = element('div', 'device-actions');
  entry.card.append(element('div', 'device-icon', '▣'), info, entry.actions);
  return entry;
}

function updateDeviceCard(entry, device, connected) {
  entry.device = device;
  setText(entry.name, text(device?.name));
  setText(entry.os, text(device?.os));
  setText(entry.addresses, Array.isArray(device?.addresses) ? device.addresses.map(text).join(', ') : '');
  if (entry.connected !== connected) {
    entry.connected = connected;
    fillDeviceActions(entry);
  }
  // "Send files" and "Send folder" follow the send in progress as of this refresh.
  for (const node of entry.actions.querySelectorAll('[data-action="send"], [data-action="batch"]')) {
    node.disabled = sendingFile;
  }
}

// The device card and action of a control inside the list, or null.
function deviceControlOf(node) {
  const card = node?.closest?.('.device-card');
  if (!card) return null;
  for (const entry of deviceCards.values()) {
    if (entry.card === card) return { key: entry.key, action: node.closest('[data-action]')?.dataset.action ?? null };
  }
  return null;
}

// The same device's same control, else its first enabled one; a device that has gone leaves the focus on
// the list's own Refresh button.
function focusDeviceControl({ key, action }) {
  const entry = deviceCards.get(key);
  const buttons = entry ? [...entry.actions.querySelectorAll('button')] : [];
  const target = buttons.find((node) => node.dataset.action === action && !node.disabled)
    ?? buttons.find((node) => !node.disabled)
    ?? $('refresh-devices');
  target.focus();
}

function showDevices(devices, connected) {
  const list = $('nearby-devices');
  const focused = list.contains(document.activeElement) ? deviceControlOf(document.activeElement) : null;
  const keys = deviceKeys(devices);
  const cards = devices.map((device, index) => {
    let entry = deviceCards.get(keys[index]);
    if (!entry) {
      entry = newDeviceCard(keys[index]);
      deviceCards.set(entry.key, entry);
    }
    updateDeviceCard(entry, device, connected.has(device?.id));
    return entry.card;
  });
  const kept = new Set(keys);
  for (const [key, entry] of deviceCards) {
    if (kept.has(key)) continue;
    entry.card.remove();
    deviceCards.delete(key);
  }
  // Only cards out of place move, so an unchanged list keeps every node (and the focus) where it is.
  cards.forEach((card, index) => {
    if (list.children[index] !== card) list.insertBefore(card, list.children[index] ?? null);
  });
  if (focused && !list.contains(document.activeElement)) focusDeviceControl(focused);
}

async function refreshNearbyDevices() {
  if (discoveryBusy) return;
  discoveryBusy = true;
  const status = $('discovery-status');
  try {
    const devices = await invoke('get_nearby_devices');
    const peers = await invoke('get_connected_peers');
    if (!Array.isArray(devices) || !Array.isArray(peers)) throw new Error('Invalid device list');
    showDevices(devices, new Set(peers.map((peer) => peer?.id)));
    status.textContent = devices.length > 0
      ? `${devices.length} nearby device(s) found`
      : 'Searching for nearby devices...';
  } catch (error) {
    status.textContent = `Discovery error: ${errorText(error)}`;
  } finally {
    discoveryBusy = false;
  }
}

function disconnectDevice(device, control) {
  return keepingFocus(() => disconnectPeer(device, control));
}

async function disconnectPeer(device, control) {
  control.disabled = true;
  try {
    await invoke('disconnect_peer', { id: device.id });
  } catch (error) {
    $('discovery-status').textContent = `Disconnect failed: ${errorText(error)}`;
    control.disabled = false;
    return;
  }
  await refreshNearbyDevices();
}

function startDevices() {
  $('refresh-devices').addEventListener('click', () => refreshNearbyDevices());
  setInterval(refreshNearbyDevices, DEVICE_POLL_MS);
  return refreshNearbyDevices();
}

// ---------------------------------------------------------------- pairing

let selectedPeer = null;
let peerConnecting = false;

function setPeerControlsEnabled(enabled) {
  $('peer-connect').disabled = !enabled;
  $('peer-cancel').disabled = !enabled;
  $('peer-pin').disabled = !enabled;
}

function openPeerDialog(device) {
  if (peerConnecting) return;
  selectedPeer = device;
  $('peer-name').textContent = text(device?.name);
  $('peer-pin').value = '';
  $('peer-message').textContent = '';
  openModal($('peer-dialog'));
  $('peer-pin').focus();
}

function closePeerDialog() {
  if (peerConnecting) return;
  $('peer-pin').value = '';
  selectedPeer = null;
  closeModal($('peer-dialog'));
}

function sanitisePin() {
  const pin = $('peer-pin');
  const digits = pin.value.replace(/[^0-9]/g, '').slice(0, PAIRING_CODE_DIGITS);
  if (digits !== pin.value) pin.value = digits;
}

async function connectSelectedPeer() {
  if (!selectedPeer || peerConnecting) return;
  const code = $('peer-pin').value.trim();
  if (!PAIRING_CODE_PATTERN.test(code)) {
    $('peer-message').textContent = 'Enter a valid six-digit pairing code.';
    return;
  }
  const device = selectedPeer;
  peerConnecting = true;
  setPeerControlsEnabled(false);
  $('peer-message').textContent = 'Authenticating secure connection...';
  try {
    await invoke('connect_peer', { id: device.id, pairing: code });
    $('peer-pin').value = '';
    closeModal($('peer-dialog'));
    selectedPeer = null;
    refreshNearbyDevices();
  } catch (error) {
    $('peer-message').textContent = `Connection failed: ${errorText(error)}`;
  } finally {
    peerConnecting = false;
    setPeerControlsEnabled(true);
    if ($('peer-dialog').open) $('peer-pin').focus();
  }
}

function startPairing() {
  const pin = $('peer-pin');
  pin.addEventListener('input', sanitisePin);
  pin.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    connectSelectedPeer();
  });
  $('peer-connect').addEventListener('click', () => connectSelectedPeer());
  $('peer-cancel').addEventListener('click', () => closePeerDialog());
  onCancelRequest($('peer-dialog'), closePeerDialog);
}

// ---------------------------------------------------------------- receiving

let receivePeer = null;

// A fresh random UUID v4 per download; getRandomValues works outside secure contexts too.
function newTransferId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function setReceiveControlsEnabled(enabled) {
  $('refresh-remote-files').disabled = !enabled;
  $('receive-close').disabled = !enabled;
}

function openReceiveDialog(device) {
  if (receiveBusy) return;
  receivePeer = device;
  $('receive-peer-name').textContent = text(device?.name);
  $('remote-files').replaceChildren();
  $('receive-message').textContent = '';
  openModal($('receive-dialog'));
  refreshRemoteFiles();
}

function closeReceiveDialog() {
  if (receiveBusy) return;
  receivePeer = null;
  closeModal($('receive-dialog'));
}

function remoteFileRow(file) {
  const row = element('div', 'remote-file-row');
  const info = element('div', 'remote-file-info');
  info.append(element('strong', '', text(file?.name)), element('small', '', formatRemoteSize(file?.size)));
  const download = button('Download');
  download.addEventListener('click', () => receiveRemoteFile(file, download));
  row.append(info, download);
  return row;
}

function refreshRemoteFiles() {
  return keepingFocus(fetchRemoteFiles);
}

async function fetchRemoteFiles() {
  if (!receivePeer || receiveBusy) return;
  receiveBusy = true;
  setReceiveControlsEnabled(false);
  const device = receivePeer;
  const list = $('remote-files');
  const message = $('receive-message');
  list.replaceChildren();
  message.textContent = 'Fetching shared files...';
  try {
    const files = await invoke('get_peer_files', { id: device.id });
    if (!Array.isArray(files)) throw new Error('Invalid file list');
    const rows = files.map(remoteFileRow);
    message.textContent = files.length > 0 ? `${files.length} shared file(s)` : 'No files shared by this device.';
    list.replaceChildren(...rows);
  } catch (error) {
    message.textContent = `Unable to fetch files: ${errorText(error)}`;
  } finally {
    receiveBusy = false;
    setReceiveControlsEnabled(true);
  }
}

function receiveRemoteFile(file, control) {
  // A verified row's button stays disabled: the focus goes on to the dialog's Close.
  return keepingFocus(() => downloadRemoteFile(file, control), $('receive-close'));
}

async function downloadRemoteFile(file, control) {
  if (!receivePeer || receiveBusy) return;
  receiveBusy = true;
  const device = receivePeer;
  resetDownloadDashboard(file);
  const rowButtons = () => [...$('remote-files').querySelectorAll('button')];
  for (const other of rowButtons()) other.disabled = true;
  setReceiveControlsEnabled(false);
  control.textContent = 'Receiving...';
  const message = $('receive-message');
  message.textContent = `Downloading and verifying ${text(file?.name)}...`;
  let verified = false;
  try {
    const result = await invoke('download_peer_file', { id: device.id, fileId: file.id, transferId: newTransferId() });
    if (result?.verified !== true) throw new Error('File verification failed');
    const size = formatRemoteSize(result.size);
    showEndState('download', { stage: 'DOWNLOAD COMPLETE', percent: '100.0%', fill: 100, bytes: `${size} / ${size}`, speed: '--', eta: '0s' });
    control.textContent = 'Verified';
    message.textContent = `SHA-256 verified. Saved to ${text(result.path)}`;
    verified = true;
  } catch (error) {
    control.textContent = 'Retry';
    showEndState('download', { stage: 'DOWNLOAD FAILED', speed: '--', eta: '--' });
    message.textContent = `Download failed: ${errorText(error)}`;
  } finally {
    receiveBusy = false;
    for (const other of rowButtons()) other.disabled = other.textContent === 'Verified';
    control.disabled = verified;
    setReceiveControlsEnabled(true);
  }
}

function startReceiving() {
  $('refresh-remote-files').addEventListener('click', () => refreshRemoteFiles());
  $('receive-close').addEventListener('click', () => closeReceiveDialog());
  onCancelRequest($('receive-dialog'), closeReceiveDialog);
}

// ---------------------------------------------------------------- incoming approval

let incomingRequest = null;
let incomingPolling = false;
let incomingResponding = false;

function setIncomingButtonsEnabled(enabled) {
  $('incoming-accept').disabled = !enabled;
  $('incoming-decline').disabled = !enabled;
}

function forgetIncoming() {
  incomingRequest = null;
  closeModal($('incoming-dialog'));
}

async function pollIncomingRequests() {
  if (incomingPolling || incomingResponding) return;
  incomingPolling = true;
  try {
    const requests = await invoke('get_incoming_requests');
    if (!Array.isArray(requests)) throw new Error('Invalid request list');
    if (incomingRequest) {
      const current = requests.find((request) => request?.id === incomingRequest.id);
      if (!current) forgetIncoming();
      else $('incoming-expiry').textContent = `Expires in ${text(current.expires_in)}s`;
      return;
    }
    if (requests.length === 0 || anyDialogOpen()) return;
    const offer = requests[0];
    incomingRequest = offer;
    $('incoming-name').textContent = text(offer?.name);
    $('incoming-size').textContent = formatRemoteSize(offer?.size);
    $('incoming-expiry').textContent = `Expires in ${text(offer?.expires_in)}s`;
    $('incoming-message').textContent = '';
    openModal($('incoming-dialog'));
  } catch (error) {
    console.error('Incoming request error:', error);
  } finally {
    incomingPolling = false;
  }
}

async function respondIncoming(accept) {
  if (!incomingRequest || incomingResponding) return;
  incomingResponding = true;
  setIncomingButtonsEnabled(false);
  const offer = incomingRequest;
  try {
    await invoke('respond_to_request', { id: offer.id, accept });
    if (incomingRequest === offer) forgetIncoming();
  } catch (error) {
    $('incoming-message').textContent = errorText(error);
  } finally {
    incomingResponding = false;
    setIncomingButtonsEnabled(true);
  }
}

function startIncoming() {
  $('incoming-accept').addEventListener('click', () => respondIncoming(true));
  $('incoming-decline').addEventListener('click', () => respondIncoming(false));
  onCancelRequest($('incoming-dialog'), () => respondIncoming(false));
  // Should the engine close the dialog on its own, the offer is shown again at the next poll.
  $('incoming-dialog').addEventListener('close', () => { incomingRequest = null; });
  setInterval(pollIncomingRequests, INCOMING_POLL_MS);
  return pollIncomingRequests();
}

// ---------------------------------------------------------------- outgoing transfer

function showSendPanel(state) {
  const panel = $('send-status');
  panel.hidden = false;
  panel.dataset.state = state;
}

function sendFileToPeer(device) {
  return keepingFocus(() => sendOneFile(device));
}

async function sendOneFile(device) {
  if (sendingFile) return;
  sendingFile = true;
  try {
    const chosen = await openFileDialog({ multiple: false, directory: false, title: 'Select file to send' });
    if (chosen === null || chosen === undefined) return;
    if (typeof chosen !== 'string') throw new Error('Invalid file selection');
    showSendPanel('sending');
    $('send-filename').textContent = baseName(chosen);
    resetTransferDashboard();
    $('send-message').textContent = 'Preparing file and waiting for receiver approval...';
    await refreshNearbyDevices();
    const result = await invoke('send_peer_file', { id: device.id, path: chosen });
    if (result?.verified !== true) throw new Error('Receiver verification failed');
    const size = formatRemoteSize(result.size);
    showSendPanel('complete');
    showEndState('transfer', { stage: 'TRANSFER COMPLETE', percent: '100.0%', fill: 100, bytes: `${size} / ${size}`, speed: '--', eta: '0s' });
    $('send-message').textContent = `Transfer complete · ${size} · SHA-256 verified`;
  } catch (error) {
    showSendPanel('failed');
    showEndState('transfer', { stage: 'TRANSFER FAILED', speed: '--', eta: '--' });
    $('send-message').textContent = `Transfer failed: ${errorText(error)}`;
  } finally {
    sendingFile = false;
    await refreshNearbyDevices();
  }
}

// ---------------------------------------------------------------- transfer and download progress

const UPLOAD_STAGES = new Map([
  ['hashing', ['HASHING FILE', 'Calculating SHA-256 integrity hash...']],
  ['approval', ['WAITING FOR RECEIVER', 'Waiting for receiver to accept...']],
  ['initializing', ['INITIALIZING', 'Preparing remote storage...']],
  ['uploading', ['SENDING FILE', 'Streaming encrypted file...']],
  ['awaiting_confirmation', ['AWAITING VERIFICATION', 'Waiting for receiver verification...']],
  ['completed', ['TRANSFER COMPLETE', 'Transfer successfully verified.']],
]);
const UPLOAD_FALLBACK = ['PROCESSING', 'Processing...'];

const DOWNLOAD_STAGES = new Map([
  ['preparing', 'PREPARING DOWNLOAD'],
  ['downloading', 'RECEIVING FILE'],
  ['verifying', 'VERIFYING SHA-256'],
  ['saving', 'SAVING FILE'],
  ['completed', 'DOWNLOAD COMPLETE'],
]);

const BATCH_STAGES = new Map([
  ['hashing', 'HASHING FILES'],
  ['approval', 'WAITING FOR RECEIVER'],
  ['initializing', 'INITIALIZING BATCH'],
  ['uploading', 'SENDING FILES'],
  ['completed', 'BATCH COMPLETE'],
]);

// The dashboards' elements are looked up once: progress events arrive often.
const dashboards = {};

function dashboard(prefix) {
  if (!dashboards[prefix]) {
    const part = (name) => $(`${prefix}-${name}`);
    dashboards[prefix] = {
      root: part('dashboard'), stage: part('stage'), percent: part('percent'), fill: part('fill'),
      bytes: part('bytes'), speed: part('speed'), eta: part('eta'), elapsed: part('elapsed'),
    };
  }
  return dashboards[prefix];
}

function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

// Writes what the state names and leaves everything else as it was.
function showEndState(prefix, state) {
  const view = dashboard(prefix);
  if (state.stage !== undefined) setText(view.stage, state.stage);
  if (state.percent !== undefined) setText(view.percent, state.percent);
  if (state.fill !== undefined) view.fill.style.width = `${state.fill}%`;
  if (state.bytes !== undefined) setText(view.bytes, state.bytes);
  if (state.speed !== undefined) setText(view.speed, state.speed);
  if (state.eta !== undefined) setText(view.eta, state.eta);
  if (state.elapsed !== undefined) setText(view.elapsed, state.elapsed);
}

function clampPercentage(value) {
  const number = Number(value);
  if (Number.isNaN(number)) return 0;
  return Math.min(100, Math.max(0, number));
}

function resetTransferDashboard() {
  const view = dashboard('transfer');
  view.root.hidden = false;
  showEndState('transfer', { stage: 'PREPARING', percent: '0.0%', fill: 0, bytes: '0 B / 0 B', speed: '--', eta: '--', elapsed: '0s' });
}

function resetDownloadDashboard(file) {
  const view = dashboard('download');
  view.root.hidden = false;
  $('download-filename').textContent = text(file?.name);
  showEndState('download', {
    stage: 'PREPARING', percent: '0.0%', fill: 0, bytes: `0 B / ${formatRemoteSize(file?.size)}`,
    speed: '--', eta: '--', elapsed: '0s',
  });
}

function renderProgress(prefix, data, label) {
  const p = clampPercentage(data.percentage);
  const speed = Number(data.speed);
  showEndState(prefix, {
    stage: label,
    percent: `${p.toFixed(1)}%`,
    fill: p,
    bytes: `${formatRemoteSize(data.transferred)} / ${formatRemoteSize(data.total)}`,
    speed: speed > 0 ? `${formatRemoteSize(speed)}/s` : '--',
    eta: formatTransferTime(data.eta),
    elapsed: formatTransferTime(data.elapsed),
  });
}

function renderTransferProgress(payload) {
  const data = payload ?? {};
  const [label, message] = UPLOAD_STAGES.get(data.stage) ?? UPLOAD_FALLBACK;
  renderProgress('transfer', data, label);
  dashboard('transfer').root.hidden = false;
  setText($('send-message'), message);
}

function renderDownloadProgress(payload) {
  const data = payload ?? {};
  renderProgress('download', data, DOWNLOAD_STAGES.get(data.stage) ?? 'PROCESSING');
}

function renderBatchProgress(payload) {
  const data = payload ?? {};
  const label = BATCH_STAGES.get(data.stage) ?? text(data.stage);
  const p = clampPercentage(data.percentage);
  showEndState('transfer', {
    stage: label,
    percent: `${p.toFixed(1)}%`,
    fill: p,
    bytes: `${formatRemoteSize(data.transferred)} / ${formatRemoteSize(data.total_size)}`,
    speed: '--', eta: '--', elapsed: '--',
  });
  dashboard('transfer').root.hidden = false;
  const done = data.stage === 'hashing' ? 'Hashed' : 'Verified';
  const filename = text(data.filename);
  setText($('send-message'),
    `${done}: ${text(data.completed_files)}/${text(data.total_files)}${filename ? ` · ${filename}` : ''}`);
}

function listen(name, handler) {
  if (!bridge?.event?.listen) return Promise.reject(new Error('Event listening unavailable'));
  return Promise.resolve(bridge.event.listen(name, handler));
}

function startProgress() {
  // A batch send also holds sendingFile; its progress comes only as batch events.
  listen('zelk-transfer-progress', (event) => {
    if (sendingFile && !batchSending) renderTransferProgress(event?.payload);
  }).then(() => console.log('[ZELK] Progress listener active'),
    (error) => console.error('[ZELK] Progress listener failed:', error));
  listen('zelk-download-progress', (event) => {
    if (receiveBusy) renderDownloadProgress(event?.payload);
  }).then(() => console.log('[ZELK] Download progress listener active'),
    (error) => console.error('[ZELK] Download listener failed:', error));
  listen('zelk-batch-progress', (event) => {
    if (batchSending) renderBatchProgress(event?.payload);
  }).catch((error) => console.error('[ZELK] Batch progress listener failed:', error));
}

// ---------------------------------------------------------------- batch

let batchPeer = null;
let batchPaths = [];
let batchScanning = false;

function setBatchControlsEnabled(enabled) {
  $('batch-add-files').disabled = !enabled;
  $('batch-add-folders').disabled = !enabled;
  $('batch-close').disabled = !enabled;
}

function batchItemName(path) {
  return baseName(path) || text(path);
}

function addBatchPaths(paths) {
  for (const path of paths) {
    if (!batchPaths.includes(path)) batchPaths.push(path);
  }
}

function openBatchDialog(device) {
  if (sendingFile || batchSending) return;
  batchPeer = device;
  batchPaths = [];
  $('batch-peer-name').textContent = text(device?.name);
  $('batch-message').textContent = '';
  openModal($('batch-dialog'));
  refreshBatchSelection();
}

function closeBatchDialog() {
  if (batchScanning) return;
  setBatchDropHighlight(false);
  closeModal($('batch-dialog'));
}

function batchRow(path) {
  const row = element('div', 'batch-item');
  const name = element('span', '', batchItemName(path));
  name.title = path;
  const remove = button('×', 'batch-remove');
  remove.setAttribute('aria-label', `Remove ${batchItemName(path)}`);
  remove.addEventListener('click', () => {
    if (batchScanning) return;
    const index = batchPaths.indexOf(path);
    const focused = document.activeElement === remove;
    batchPaths = batchPaths.filter((item) => item !== path);
    refreshBatchSelection();
    // The rows were rebuilt: the focus moves on to the row that took this one's place.
    if (!focused) return;
    const removes = $('batch-selection').querySelectorAll('.batch-remove');
    (removes[Math.min(index, removes.length - 1)] ?? $('batch-add-files')).focus();
  });
  row.append(name, remove);
  return row;
}

function refreshBatchSelection() {
  return keepingFocus(scanBatchSelection);
}

async function scanBatchSelection() {
  if (batchScanning) return;
  $('batch-selection').replaceChildren(...batchPaths.map(batchRow));
  $('batch-send').disabled = true;
  const summary = $('batch-summary');
  if (batchPaths.length === 0) {
    summary.textContent = 'No items selected';
    return;
  }
  batchScanning = true;
  setBatchControlsEnabled(false);
  summary.textContent = 'Scanning...';
  try {
    const scan = await invoke('scan_transfer_batch', { paths: batchPaths.slice() });
    summary.textContent =
      `${text(scan?.file_count)} files · ${text(scan?.folder_count)} directories · ${formatRemoteSize(scan?.total_size)}`;
    if (!(Number(scan?.file_count) <= MAX_BATCH_FILES)) {
      $('batch-message').textContent = `Maximum ${MAX_BATCH_FILES} files per batch`;
    } else {
      $('batch-message').textContent = '';
      $('batch-send').disabled = false;
    }
  } catch (error) {
    $('batch-message').textContent = errorText(error);
    summary.textContent = 'No items selected';
  } finally {
    batchScanning = false;
    setBatchControlsEnabled(true);
  }
}

function addBatchItems(folders) {
  return keepingFocus(() => pickBatchItems(folders));
}

async function pickBatchItems(folders) {
  if (batchScanning || batchSending) return;
  batchScanning = true;
  setBatchControlsEnabled(false);
  $('batch-send').disabled = true;
  try {
    const chosen = await openFileDialog({
      multiple: true, directory: folders, title: folders ? 'Select folders' : 'Select files',
    });
    const picked = Array.isArray(chosen) ? chosen : typeof chosen === 'string' ? [chosen] : [];
    addBatchPaths(picked.filter((path) => typeof path === 'string' && path !== ''));
  } catch (error) {
    $('batch-message').textContent = errorText(error);
  } finally {
    batchScanning = false;
    setBatchControlsEnabled(true);
    await refreshBatchSelection();
  }
}

async function sendSelectedBatch() {
  if (batchScanning || batchSending || sendingFile || !batchPeer || batchPaths.length === 0) return;
  batchSending = true;
  sendingFile = true;
  const paths = batchPaths.slice();
  const device = batchPeer;
  setBatchDropHighlight(false);
  closeModal($('batch-dialog'));
  showSendPanel('sending');
  $('send-filename').textContent = `Batch transfer to ${text(device?.name)}`;
  resetTransferDashboard();
  $('send-message').textContent = 'Preparing batch...';
  try {
    await refreshNearbyDevices();
    const result = await invoke('send_peer_batch', { id: device.id, paths });
    if (result?.verified !== true) throw new Error('Batch verification failed');
    const total = formatRemoteSize(result.total_size);
    showSendPanel('complete');
    showEndState('transfer', { stage: 'BATCH COMPLETE', percent: '100%', fill: 100, bytes: total, eta: '0s' });
    $('send-message').textContent =
      `${text(result.file_count)} files · ${text(result.folder_count)} directories · ${total} · All files verified`;
  } catch (error) {
    showSendPanel('failed');
    showEndState('transfer', { stage: 'BATCH FAILED' });
    $('send-message').textContent = errorText(error);
  } finally {
    batchSending = false;
    sendingFile = false;
    await refreshNearbyDevices();
  }
}

function canAcceptBatchDrop() {
  return $('batch-dialog').open && !batchScanning && !batchSending && !sendingFile;
}

function setBatchDropHighlight(on) {
  $('batch-drop-zone').classList.toggle('drag-active', Boolean(on));
}

function handleBatchDrop(payload) {
  setBatchDropHighlight(false);
  if (!canAcceptBatchDrop()) return;
  const paths = payload?.paths;
  if (!Array.isArray(paths)) return;
  const kept = paths.filter((path) => typeof path === 'string' && path !== '');
  if (kept.length === 0) return;
  addBatchPaths(kept);
  $('batch-message').textContent = 'Scanning dropped items...';
  refreshBatchSelection();
}

async function startBatch() {
  $('batch-add-files').addEventListener('click', () => addBatchItems(false));
  $('batch-add-folders').addEventListener('click', () => addBatchItems(true));
  $('batch-send').addEventListener('click', () => sendSelectedBatch());
  $('batch-close').addEventListener('click', () => closeBatchDialog());
  onCancelRequest($('batch-dialog'), closeBatchDialog);
  $('batch-dialog').addEventListener('close', () => setBatchDropHighlight(false));
  try {
    await Promise.all([
      listen('zelk://drag-enter', () => setBatchDropHighlight(canAcceptBatchDrop())),
      listen('zelk://drag-over', () => setBatchDropHighlight(canAcceptBatchDrop())),
      listen('zelk://drag-leave', () => setBatchDropHighlight(false)),
      listen('zelk://drag-drop', (event) => handleBatchDrop(event?.payload)),
    ]);
    console.log('[ZELK] Native drag and drop ready');
  } catch (error) {
    console.error('[ZELK] Drag and drop unavailable:', error);
  }
}

// ---------------------------------------------------------------- footer

function startFooter() {
  $('developer-link').addEventListener('click', async () => {
    try {
      if (!bridge?.opener?.openUrl) throw new Error('URL opener unavailable');
      await bridge.opener.openUrl(MAKER_URL);
    } catch (error) {
      const notice = `Unable to open ${MAKER_URL}: ${errorText(error)}`;
      if (bridge?.dialog?.message) bridge.dialog.message(notice);
      else console.error(notice);
    }
  });
}

// ---------------------------------------------------------------- page visibility

// The style sheet pauses the animations of a hidden page (a minimised or hidden window).
function startVisibility() {
  const mark = () => document.documentElement.toggleAttribute('data-page-hidden', document.visibilityState === 'hidden');
  document.addEventListener('visibilitychange', mark);
  mark();
}

// ---------------------------------------------------------------- start-up

startSection('Connection', startConnectionCard);
startSection('Sharing', startSharing);
startSection('Devices', startDevices);
startSection('Pairing', startPairing);
startSection('Receiving', startReceiving);
startSection('Incoming approval', startIncoming);
startSection('Progress', startProgress);
startSection('Batch', startBatch);
startSection('Footer', startFooter);
startSection('Visibility', startVisibility);

// Exposed for the page tests' formatter tables; nothing in the page reads it.
window.zelkPage = Object.freeze({ formatRemoteSize, formatTransferTime });
