// Sending one file to a paired desktop, and the outgoing panel that a batch send shares.
import { $ } from './dom.js';
import { invoke, openFileDialog } from './bridge.js';
import { baseName, errorText, formatRemoteSize } from './format.js';
import { keepingFocus } from './focus.js';
import { refreshNearbyDevices } from './devices.js';
import { resetTransferDashboard, showEndState } from './progress.js';
import { state } from './store.js';

export function showSendPanel(panelState) {
  const panel = $('send-status');
  panel.hidden = false;
  panel.dataset.state = panelState;
}

export function sendFileToPeer(device) {
  return keepingFocus(() => sendOneFile(device));
}

async function sendOneFile(device) {
  if (state.sendingFile) return;
  state.sendingFile = true;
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
    showEndState('transfer', {
      stage: 'TRANSFER COMPLETE', percent: '100.0%', fill: 100, bytes: `${size} / ${size}`, speed: '--', eta: '0s',
    });
    $('send-message').textContent = `Transfer complete · ${size} · SHA-256 verified`;
  } catch (error) {
    showSendPanel('failed');
    showEndState('transfer', { stage: 'TRANSFER FAILED', speed: '--', eta: '--' });
    $('send-message').textContent = `Transfer failed: ${errorText(error)}`;
  } finally {
    state.sendingFile = false;
    await refreshNearbyDevices();
  }
}
