// The transfer and download dashboards: their stage names, the native progress events that move them
// (each shown only while its own kind of work runs), and the end states the senders write.
import { $, setText } from './dom.js';
import { listen } from './bridge.js';
import { formatRemoteSize, formatTransferTime, text } from './format.js';
import { state } from './store.js';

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

const DASHBOARD_TEMPLATE = 'progress-dashboard';
const DASHBOARD_PREFIXES = ['transfer', 'download'];

// Each dashboard's elements, kept from when its body was made: progress events arrive often.
const dashboards = {};

// Both dashboards get one body from the page's template; each part takes the id `${prefix}-${part}`
// that the rest of the page (and its tests) know it by.
function buildDashboard(prefix) {
  const root = $(`${prefix}-dashboard`);
  const body = $(DASHBOARD_TEMPLATE).content.cloneNode(true);
  const view = { root };
  for (const node of body.querySelectorAll('[data-part]')) {
    const part = node.dataset.part;
    node.removeAttribute('data-part');
    node.id = `${prefix}-${part}`;
    view[part] = node;
  }
  root.append(body);
  dashboards[prefix] = view;
}

// Writes what the end state names and leaves everything else as it was.
export function showEndState(prefix, end) {
  const view = dashboards[prefix];
  if (end.stage !== undefined) setText(view.stage, end.stage);
  if (end.percent !== undefined) setText(view.percent, end.percent);
  if (end.fill !== undefined) view.fill.style.width = `${end.fill}%`;
  if (end.bytes !== undefined) setText(view.bytes, end.bytes);
  if (end.speed !== undefined) setText(view.speed, end.speed);
  if (end.eta !== undefined) setText(view.eta, end.eta);
  if (end.elapsed !== undefined) setText(view.elapsed, end.elapsed);
}

function clampPercentage(value) {
  const number = Number(value);
  if (Number.isNaN(number)) return 0;
  return Math.min(100, Math.max(0, number));
}

export function resetTransferDashboard() {
  const view = dashboards.transfer;
  view.root.hidden = false;
  showEndState('transfer', {
    stage: 'PREPARING', percent: '0.0%', fill: 0, bytes: '0 B / 0 B', speed: '--', eta: '--', elapsed: '0s',
  });
}

export function resetDownloadDashboard(file) {
  const view = dashboards.download;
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
  dashboards.transfer.root.hidden = false;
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
  dashboards.transfer.root.hidden = false;
  const done = data.stage === 'hashing' ? 'Hashed' : 'Verified';
  const filename = text(data.filename);
  setText($('send-message'),
    `${done}: ${text(data.completed_files)}/${text(data.total_files)}${filename ? ` · ${filename}` : ''}`);
}

export function startProgress() {
  for (const prefix of DASHBOARD_PREFIXES) buildDashboard(prefix);
  // A batch send also holds sendingFile; its progress comes only as batch events.
  listen('zelk-transfer-progress', (event) => {
    if (state.sendingFile && !state.batchSending) renderTransferProgress(event?.payload);
  }).then(() => console.log('[ZELK] Progress listener active'),
    (error) => console.error('[ZELK] Progress listener failed:', error));
  listen('zelk-download-progress', (event) => {
    if (state.receiveBusy) renderDownloadProgress(event?.payload);
  }).then(() => console.log('[ZELK] Download progress listener active'),
    (error) => console.error('[ZELK] Download listener failed:', error));
  listen('zelk-batch-progress', (event) => {
    if (state.batchSending) renderBatchProgress(event?.payload);
  }).catch((error) => console.error('[ZELK] Batch progress listener failed:', error));
}
