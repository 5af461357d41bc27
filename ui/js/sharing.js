// Sharing this desktop's files with paired desktops and phones: Browse Files, and files dropped anywhere
// on the window while no dialog is open.
import { $, element } from './dom.js';
import { bridge, invoke, openFileDialog } from './bridge.js';
import { baseName, errorText, text } from './format.js';
import { anyDialogOpen } from './focus.js';
import { state } from './store.js';

async function shareFiles(paths) {
  if (!Array.isArray(paths) || paths.length === 0 || state.sharing) return;
  state.sharing = true;
  $('select-files').disabled = true;
  try {
    const count = await invoke('share_files', { paths });
    $('selected-files').replaceChildren(...paths.map((path) => element('li', '', baseName(path))));
    const skipped = count !== paths.length ? ' — some paths were skipped' : '';
    $('file-status').textContent = `${text(count)} file(s) registered for sharing${skipped}`;
  } catch (error) {
    $('file-status').textContent = errorText(error);
  } finally {
    state.sharing = false;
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

export async function startSharing() {
  $('select-files').addEventListener('click', () => browseFiles());
  try {
    if (!bridge?.webview?.getCurrentWebview) throw new Error('Drag and drop unavailable');
    await bridge.webview.getCurrentWebview().onDragDropEvent((event) => handleSharingDrag(event?.payload));
  } catch (error) {
    $('drop-zone').textContent = 'Drag and drop unavailable. Use Browse Files.';
    console.error('[ZELK] Window drop for sharing unavailable:', error);
  }
}
