// The batch dialog: files and folders for one paired desktop, picked or dropped, scanned into a summary
// under the 1024-file limit, and sent as one batch with the outgoing panel showing its progress.
import { $, button, element, setEnabled } from './dom.js';
import { invoke, listen, openFileDialog } from './bridge.js';
import { baseName, errorText, formatRemoteSize, text } from './format.js';
import { closeModal, keepingFocus, onCancelRequest, openModal } from './focus.js';
import { refreshNearbyDevices } from './devices.js';
import { resetTransferDashboard, showEndState } from './progress.js';
import { showSendPanel } from './sending.js';
import { state } from './store.js';

const MAX_BATCH_FILES = 1024;

const BATCH_CONTROLS = ['batch-add-files', 'batch-add-folders', 'batch-close'];
const setBatchControlsEnabled = (enabled) => setEnabled(BATCH_CONTROLS, enabled);

function batchItemName(path) {
  return baseName(path) || text(path);
}

function addBatchPaths(paths) {
  for (const path of paths) {
    if (!state.batchPaths.includes(path)) state.batchPaths.push(path);
  }
}

export function openBatchDialog(device) {
  if (state.sendingFile || state.batchSending) return;
  state.batchPeer = device;
  state.batchPaths = [];
  $('batch-peer-name').textContent = text(device?.name);
  $('batch-message').textContent = '';
  openModal($('batch-dialog'));
  refreshBatchSelection();
}

function closeBatchDialog() {
  if (state.batchScanning) return;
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
    if (state.batchScanning) return;
    const index = state.batchPaths.indexOf(path);
    const focused = document.activeElement === remove;
    state.batchPaths = state.batchPaths.filter((item) => item !== path);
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
  if (state.batchScanning) return;
  $('batch-selection').replaceChildren(...state.batchPaths.map(batchRow));
  $('batch-send').disabled = true;
  const summary = $('batch-summary');
  if (state.batchPaths.length === 0) {
    summary.textContent = 'No items selected';
    return;
  }
  state.batchScanning = true;
  setBatchControlsEnabled(false);
  summary.textContent = 'Scanning...';
  try {
    const scan = await invoke('scan_transfer_batch', { paths: state.batchPaths.slice() });
    summary.textContent = `${text(scan?.file_count)} files · ${text(scan?.folder_count)} directories`
      + ` · ${formatRemoteSize(scan?.total_size)}`;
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
    state.batchScanning = false;
    setBatchControlsEnabled(true);
  }
}

function addBatchItems(folders) {
  return keepingFocus(() => pickBatchItems(folders));
}

async function pickBatchItems(folders) {
  if (state.batchScanning || state.batchSending) return;
  state.batchScanning = true;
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
    state.batchScanning = false;
    setBatchControlsEnabled(true);
    await refreshBatchSelection();
  }
}

async function sendSelectedBatch() {
  if (state.batchScanning || state.batchSending || state.sendingFile) return;
  if (!state.batchPeer || state.batchPaths.length === 0) return;
  state.batchSending = true;
  state.sendingFile = true;
  const paths = state.batchPaths.slice();
  const device = state.batchPeer;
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
    state.batchSending = false;
    state.sendingFile = false;
    await refreshNearbyDevices();
  }
}

function canAcceptBatchDrop() {
  return $('batch-dialog').open && !state.batchScanning && !state.batchSending && !state.sendingFile;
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

export async function startBatch() {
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
