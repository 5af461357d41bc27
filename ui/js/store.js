// The page's state that outlives one call: the busy flags by which the sections hold each other off, the
// peers and selections the dialogs work on, and the device cards kept between refreshes. Sealed, so that a
// misspelt name fails where it is written instead of making a new flag nobody reads.
export const state = Object.seal({
  // The connection card.
  connectionUrl: '',
  pairingCode: '',
  networkBusy: false,
  // Sharing.
  sharing: false,
  // Nearby devices. The list shows the latest answer, but its cards are kept by device and updated in
  // place: rebuilding them at every refresh took the keyboard focus away every three seconds. Keys are the
  // device id and its occurrence in the answer, so an answer that names one id twice still gets two cards.
  discoveryBusy: false,
  deviceCards: new Map(),
  // Pairing.
  selectedPeer: null,
  peerConnecting: false,
  // Receiving a peer's shared files.
  receivePeer: null,
  receiveBusy: false,
  // Incoming approval.
  incomingRequest: null,
  incomingPolling: false,
  incomingResponding: false,
  // Sending: a batch send also holds sendingFile.
  sendingFile: false,
  batchSending: false,
  // The batch dialog.
  batchPeer: null,
  batchPaths: [],
  batchScanning: false,
});
