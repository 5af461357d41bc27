// Receiving a paired desktop's shared files: the receive dialog's list and its downloads, each under a
// fresh transfer id and verified by SHA-256 before it counts as received.
import { $, button, element, setEnabled } from './dom.js';
import { invoke } from './bridge.js';
import { errorText, formatRemoteSize, text } from './format.js';
import { closeModal, keepingFocus, onCancelRequest, openModal } from './focus.js';
import { resetDownloadDashboard, showEndState } from './progress.js';
import { state } from './store.js';

// A fresh random UUID v4 per download; getRandomValues works outside secure contexts too.
function newTransferId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const RECEIVE_CONTROLS = ['refresh-remote-files', 'receive-close'];
const setReceiveControlsEnabled = (enabled) => setEnabled(RECEIVE_CONTROLS, enabled);

export function openReceiveDialog(device) {
  if (state.receiveBusy) return;
  state.receivePeer = device;
  $('receive-peer-name').textContent = text(device?.name);
  $('remote-files').replaceChildren();
  $('receive-message').textContent = '';
  openModal($('receive-dialog'));
  refreshRemoteFiles();
}

function closeReceiveDialog() {
  if (state.receiveBusy) return;
  state.receivePeer = null;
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
  if (!state.receivePeer || state.receiveBusy) return;
  state.receiveBusy = true;
  setReceiveControlsEnabled(false);
  const device = state.receivePeer;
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
    state.receiveBusy = false;
    setReceiveControlsEnabled(true);
  }
}

function receiveRemoteFile(file, control) {
  // A verified row's button stays disabled: the focus goes on to the dialog's Close.
  return keepingFocus(() => downloadRemoteFile(file, control), $('receive-close'));
}

async function downloadRemoteFile(file, control) {
  if (!state.receivePeer || state.receiveBusy) return;
  state.receiveBusy = true;
  const device = state.receivePeer;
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
    showEndState('download', {
      stage: 'DOWNLOAD COMPLETE', percent: '100.0%', fill: 100, bytes: `${size} / ${size}`, speed: '--', eta: '0s',
    });
    control.textContent = 'Verified';
    message.textContent = `SHA-256 verified. Saved to ${text(result.path)}`;
    verified = true;
  } catch (error) {
    control.textContent = 'Retry';
    showEndState('download', { stage: 'DOWNLOAD FAILED', speed: '--', eta: '--' });
    message.textContent = `Download failed: ${errorText(error)}`;
  } finally {
    state.receiveBusy = false;
    for (const other of rowButtons()) other.disabled = other.textContent === 'Verified';
    control.disabled = verified;
    setReceiveControlsEnabled(true);
  }
}

export function startReceiving() {
  $('refresh-remote-files').addEventListener('click', () => refreshRemoteFiles());
  $('receive-close').addEventListener('click', () => closeReceiveDialog());
  onCancelRequest($('receive-dialog'), closeReceiveDialog);
}
