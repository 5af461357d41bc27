// The one way to native code: window.__ZELK__ (ui/BRIDGE.md), injected by the window ahead of the page's
// scripts. A missing part of it answers a rejected promise, so each section can report it on its own.

export const bridge = window.__ZELK__;

export function invoke(command, args) {
  if (!bridge?.core?.invoke) return Promise.reject(new Error('Native bridge unavailable'));
  return args === undefined ? bridge.core.invoke(command) : bridge.core.invoke(command, args);
}

export function openFileDialog(options) {
  if (!bridge?.dialog?.open) return Promise.reject(new Error('File dialog unavailable'));
  return bridge.dialog.open(options);
}

export function listen(name, handler) {
  if (!bridge?.event?.listen) return Promise.reject(new Error('Event listening unavailable'));
  return Promise.resolve(bridge.event.listen(name, handler));
}
