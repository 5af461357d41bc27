// Incoming approval: the offers of paired senders, polled every second and shown one at a time in the
// incoming dialog until accepted, declined or expired.
import { $, setEnabled } from './dom.js';
import { invoke } from './bridge.js';
import { errorText, formatRemoteSize, text } from './format.js';
import { anyDialogOpen, closeModal, onCancelRequest, openModal } from './focus.js';
import { state } from './store.js';

const INCOMING_POLL_MS = 1000;

const INCOMING_CONTROLS = ['incoming-accept', 'incoming-decline'];
const setIncomingButtonsEnabled = (enabled) => setEnabled(INCOMING_CONTROLS, enabled);

function forgetIncoming() {
  state.incomingRequest = null;
  closeModal($('incoming-dialog'));
}

async function pollIncomingRequests() {
  if (state.incomingPolling || state.incomingResponding) return;
  state.incomingPolling = true;
  try {
    const requests = await invoke('get_incoming_requests');
    if (!Array.isArray(requests)) throw new Error('Invalid request list');
    if (state.incomingRequest) {
      const current = requests.find((request) => request?.id === state.incomingRequest.id);
      if (!current) forgetIncoming();
      else $('incoming-expiry').textContent = `Expires in ${text(current.expires_in)}s`;
      return;
    }
    if (requests.length === 0 || anyDialogOpen()) return;
    const offer = requests[0];
    state.incomingRequest = offer;
    $('incoming-name').textContent = text(offer?.name);
    $('incoming-size').textContent = formatRemoteSize(offer?.size);
    $('incoming-expiry').textContent = `Expires in ${text(offer?.expires_in)}s`;
    $('incoming-message').textContent = '';
    openModal($('incoming-dialog'));
  } catch (error) {
    console.error('Incoming request error:', error);
  } finally {
    state.incomingPolling = false;
  }
}

async function respondIncoming(accept) {
  if (!state.incomingRequest || state.incomingResponding) return;
  state.incomingResponding = true;
  setIncomingButtonsEnabled(false);
  const offer = state.incomingRequest;
  try {
    await invoke('respond_to_request', { id: offer.id, accept });
    if (state.incomingRequest === offer) forgetIncoming();
  } catch (error) {
    $('incoming-message').textContent = errorText(error);
  } finally {
    state.incomingResponding = false;
    setIncomingButtonsEnabled(true);
  }
}

export function startIncoming() {
  $('incoming-accept').addEventListener('click', () => respondIncoming(true));
  $('incoming-decline').addEventListener('click', () => respondIncoming(false));
  onCancelRequest($('incoming-dialog'), () => respondIncoming(false));
  // Should the engine close the dialog on its own, the offer is shown again at the next poll.
  $('incoming-dialog').addEventListener('close', () => { state.incomingRequest = null; });
  setInterval(pollIncomingRequests, INCOMING_POLL_MS);
  return pollIncomingRequests();
}
