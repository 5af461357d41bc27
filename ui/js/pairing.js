// The pairing dialog: the six-digit code of the other desktop, typed and sanitised, and the secure
// connection it establishes.
import { $, setEnabled } from './dom.js';
import { invoke } from './bridge.js';
import { errorText, text } from './format.js';
import { closeModal, onCancelRequest, openModal } from './focus.js';
import { refreshNearbyDevices } from './devices.js';
import { state } from './store.js';

const PAIRING_CODE_DIGITS = 6;
const PAIRING_CODE_PATTERN = /^[0-9]{6}$/;

const PEER_CONTROLS = ['peer-connect', 'peer-cancel', 'peer-pin'];
const setPeerControlsEnabled = (enabled) => setEnabled(PEER_CONTROLS, enabled);

export function openPeerDialog(device) {
  if (state.peerConnecting) return;
  state.selectedPeer = device;
  $('peer-name').textContent = text(device?.name);
  $('peer-pin').value = '';
  $('peer-message').textContent = '';
  openModal($('peer-dialog'));
  $('peer-pin').focus();
}

function closePeerDialog() {
  if (state.peerConnecting) return;
  $('peer-pin').value = '';
  state.selectedPeer = null;
  closeModal($('peer-dialog'));
}

function sanitisePin() {
  const pin = $('peer-pin');
  const digits = pin.value.replace(/[^0-9]/g, '').slice(0, PAIRING_CODE_DIGITS);
  if (digits !== pin.value) pin.value = digits;
}

async function connectSelectedPeer() {
  if (!state.selectedPeer || state.peerConnecting) return;
  const code = $('peer-pin').value.trim();
  if (!PAIRING_CODE_PATTERN.test(code)) {
    $('peer-message').textContent = 'Enter a valid six-digit pairing code.';
    return;
  }
  const device = state.selectedPeer;
  state.peerConnecting = true;
  setPeerControlsEnabled(false);
  $('peer-message').textContent = 'Authenticating secure connection...';
  try {
    await invoke('connect_peer', { id: device.id, pairing: code });
    $('peer-pin').value = '';
    closeModal($('peer-dialog'));
    state.selectedPeer = null;
    refreshNearbyDevices();
  } catch (error) {
    $('peer-message').textContent = `Connection failed: ${errorText(error)}`;
  } finally {
    state.peerConnecting = false;
    setPeerControlsEnabled(true);
    if ($('peer-dialog').open) $('peer-pin').focus();
  }
}

export function startPairing() {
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
