// The desktop page's entry: starts each section (the modules under js/, one a concern) on its own, and
// holds the two small ones, the footer's link and the pause of animations while the page is hidden.
// Native code is reached only through window.__ZELK__ (ui/BRIDGE.md, js/bridge.js).
import { $ } from './js/dom.js';
import { bridge } from './js/bridge.js';
import { errorText, formatRemoteSize, formatTransferTime } from './js/format.js';
import { startConnectionCard } from './js/connection.js';
import { startSharing } from './js/sharing.js';
import { startDevices } from './js/devices.js';
import { openPeerDialog, startPairing } from './js/pairing.js';
import { openReceiveDialog, startReceiving } from './js/receiving.js';
import { startIncoming } from './js/incoming.js';
import { sendFileToPeer } from './js/sending.js';
import { startProgress } from './js/progress.js';
import { openBatchDialog, startBatch } from './js/batch.js';

const MAKER_URL = 'https://corvantix.com/';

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

// The style sheet pauses the animations of a hidden page (a minimised or hidden window).
function startVisibility() {
  const mark = () => {
    document.documentElement.toggleAttribute('data-page-hidden', document.visibilityState === 'hidden');
  };
  document.addEventListener('visibilitychange', mark);
  mark();
}

startSection('Connection', startConnectionCard);
startSection('Sharing', startSharing);
startSection('Devices', () => startDevices({
  connect: openPeerDialog, receive: openReceiveDialog, send: sendFileToPeer, batch: openBatchDialog,
}));
startSection('Pairing', startPairing);
startSection('Receiving', startReceiving);
startSection('Incoming approval', startIncoming);
startSection('Progress', startProgress);
startSection('Batch', startBatch);
startSection('Footer', startFooter);
startSection('Visibility', startVisibility);

// Exposed for the page tests' formatter tables; nothing in the page reads it.
window.zelkPage = Object.freeze({ formatRemoteSize, formatTransferTime });
