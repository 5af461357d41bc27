// Nearby devices: the cards of the latest discovery answer (kept and updated in place), their actions
// for a paired or an unpaired device, the polling that refreshes them, and disconnecting.
import { $, button, element, setText } from './dom.js';
import { invoke } from './bridge.js';
import { errorText, text } from './format.js';
import { deviceControlOf, focusDeviceControl, keepingFocus } from './focus.js';
import { state } from './store.js';

const DEVICE_POLL_MS = 3000;

// What the cards' buttons open: handed in at start, since those sections refresh this list in their turn.
const cardActions = { connect: null, receive: null, send: null, batch: null };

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
    const send = actionButton(entry, 'Send files', 'send', '', cardActions.send);
    send.title = 'Send a file securely';
    const folder = actionButton(entry, 'Send folder', 'batch', '', cardActions.batch);
    folder.title = 'Send files and folders as one batch';
    actions.push(
      element('span', 'connected-label', 'CONNECTED'),
      actionButton(entry, 'Receive files', 'receive', '', cardActions.receive),
      send,
      folder,
      actionButton(entry, 'Disconnect', 'disconnect', 'secondary', disconnectDevice),
    );
  } else {
    actions.push(actionButton(entry, 'Connect', 'connect', 'device-connect', cardActions.connect));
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
    node.disabled = state.sendingFile;
  }
}

function showDevices(devices, connected) {
  const list = $('nearby-devices');
  const focused = list.contains(document.activeElement) ? deviceControlOf(document.activeElement) : null;
  const keys = deviceKeys(devices);
  const { deviceCards } = state;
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

export async function refreshNearbyDevices() {
  if (state.discoveryBusy) return;
  state.discoveryBusy = true;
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
    state.discoveryBusy = false;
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

// `actions` holds what a card's buttons call with the device and the button: `connect` for an unpaired
// device, `receive`, `send` and `batch` for a paired one.
export function startDevices(actions) {
  Object.assign(cardActions, actions);
  $('refresh-devices').addEventListener('click', () => refreshNearbyDevices());
  setInterval(refreshNearbyDevices, DEVICE_POLL_MS);
  return refreshNearbyDevices();
}
