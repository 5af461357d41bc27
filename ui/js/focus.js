// Keyboard focus and the modal dialogs: opening and closing them, giving the focus back to the control that
// opened one, keeping it on a control that is disabled while it works, finding a device card's control again
// after the list was refreshed, and Escape as each dialog's own cancel request.
import { $ } from './dom.js';
import { state } from './store.js';

export function anyDialogOpen() {
  return document.querySelector('dialog[open]') !== null;
}

// The device card and action of a control inside the list, or null.
export function deviceControlOf(node) {
  const card = node?.closest?.('.device-card');
  if (!card) return null;
  for (const entry of state.deviceCards.values()) {
    if (entry.card === card) return { key: entry.key, action: node.closest('[data-action]')?.dataset.action ?? null };
  }
  return null;
}

// The same device's same control, else its first enabled one; a device that has gone leaves the focus on
// the list's own Refresh button.
export function focusDeviceControl({ key, action }) {
  const entry = state.deviceCards.get(key);
  const buttons = entry ? [...entry.actions.querySelectorAll('button')] : [];
  const target = buttons.find((node) => node.dataset.action === action && !node.disabled)
    ?? buttons.find((node) => !node.disabled)
    ?? $('refresh-devices');
  target.focus();
}

// Where the keyboard focus goes back to when a dialog closes: the control that had it when the dialog
// opened. A device card's control is remembered by its device and action, since a refresh may have replaced
// the button itself meanwhile (a pairing turns "Connect" into the paired actions).
const focusReturns = new Map();

function focusReturnTarget() {
  const active = document.activeElement;
  if (!active || active === document.body) return null;
  return deviceControlOf(active) ?? active;
}

function returnFocus(target) {
  if (!target) return;
  if (target instanceof Element) {
    if (target.isConnected && !target.disabled) target.focus();
    else $('refresh-devices').focus();
    return;
  }
  focusDeviceControl(target);
}

export function openModal(dialog) {
  if (dialog.open) return;
  focusReturns.set(dialog, focusReturnTarget());
  dialog.showModal();
  // Opened at its top, whatever the engine scrolled into view for the first focusable control.
  const body = dialog.querySelector('.dialog-body');
  if (body) body.scrollTop = 0;
}

export function closeModal(dialog) {
  if (dialog.open) dialog.close();
}

for (const dialog of document.querySelectorAll('dialog')) {
  dialog.addEventListener('close', () => {
    const target = focusReturns.get(dialog);
    focusReturns.delete(dialog);
    if (!anyDialogOpen()) returnFocus(target);
  });
}

// Disabling the focused control drops the focus to the page; once the work is done and the control is
// enabled again, the focus goes back to it (unless the user has put it elsewhere meanwhile). A control that
// stays disabled hands it to `fallback` instead.
export async function keepingFocus(work, fallback = null) {
  const before = document.activeElement;
  try {
    return await work();
  } finally {
    const now = document.activeElement;
    // Engines differ: some move the focus off a control that became disabled, others leave it there.
    const lost = now === null || now === document.body || (now !== before && now.tagName === 'DIALOG')
      || (now === before && before.disabled);
    if (lost && before && before !== document.body) {
      if (before.isConnected && !before.disabled) before.focus();
      else fallback?.focus();
    }
  }
}

// Escape is a cancel request that each dialog answers itself (some refuse it while busy). The key is
// taken before the engine turns it into a cancel event, because engines may stop honouring a refused
// cancel after the first one.
const cancelRequests = new Map();

export function onCancelRequest(dialog, handler) {
  cancelRequests.set(dialog, handler);
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    handler();
  });
}

document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') return;
  const open = [...document.querySelectorAll('dialog[open]')];
  const dialog = open[open.length - 1];
  if (!dialog || !cancelRequests.has(dialog)) return;
  event.preventDefault();
  cancelRequests.get(dialog)();
}, true);
