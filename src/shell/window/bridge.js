// The page bridge, injected into the window's top frame before any page script: the page's only way to
// native code (contract in ui/BRIDGE.md).
(() => {
  'use strict';
  if (window.__ZELK__ || !window.webkit || !window.webkit.messageHandlers
      || !window.webkit.messageHandlers.zelk) return;
  // Taken now, before any page script runs, so later changes to these globals cannot reroute calls.
  const handler = window.webkit.messageHandlers.zelk;
  const post = handler.postMessage.bind(handler);
  const hasOwn = Object.prototype.hasOwnProperty;
  const freeze = Object.freeze;

  function call(cmd, args) {
    const message = { cmd: String(cmd) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = true;
    else if (args !== undefined) message.args = args;
    let sent;
    try {
      sent = post(message);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return sent.then((answer) => {
      if (answer && hasOwn.call(answer, 'error')) throw answer.error;
      return answer ? answer.ok : null;
    });
  }

  // Listeners by event name; ids are unique for the page's lifetime.
  const listeners = new Map();
  let nextListenerId = 1;

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return call('plugin:event|listen', { event: name }).then(() => {
      const id = nextListenerId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return () => {
        const forName = listeners.get(name);
        if (forName && forName.delete(id)) call('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {});
      };
    });
  }

  function deliver(batchJson) {
    let batch;
    try { batch = JSON.parse(batchJson); } catch (e) { return; }
    for (const [event, payload] of batch) {
      const forName = listeners.get(event);
      if (!forName) continue;
      for (const [id, h] of Array.from(forName)) {
        try { h({ event, id, payload }); } catch (e) { console.error(e); }
      }
    }
  }
  Object.defineProperty(window, '__ZELK_DELIVER__',
    { value: deliver, enumerable: false, writable: false, configurable: false });

  const dragTypes = {
    'zelk://drag-enter': 'enter', 'zelk://drag-over': 'over',
    'zelk://drag-leave': 'leave', 'zelk://drag-drop': 'drop',
  };

  function onDragDropEvent(handler) {
    if (typeof handler !== 'function') return Promise.reject('onDragDropEvent needs a handler function');
    return Promise.all(Object.keys(dragTypes).map((name) => listen(name, (e) => {
      const type = dragTypes[name];
      const p = e.payload || {};
      const payload = { type };
      if (type === 'enter' || type === 'drop') payload.paths = Array.isArray(p.paths) ? p.paths : [];
      if (type !== 'leave') payload.position = p.position || { x: 0, y: 0 };
      handler({ event: name, id: e.id, payload });
    }))).then((unlisteners) => () => unlisteners.forEach((u) => u()));
  }

  function titleOf(options) {
    if (typeof options === 'string') return options;
    return options && options.title != null ? String(options.title) : null;
  }

  const dialog = freeze({
    open(options) {
      const o = options || {};
      return call('plugin:dialog|open', {
        multiple: !!o.multiple,
        directory: !!o.directory,
        title: o.title != null ? String(o.title) : null,
      });
    },
    message(text, options) {
      return call('plugin:dialog|message', { message: String(text), title: titleOf(options), kind: 'message' });
    },
    ask(text, options) {
      return call('plugin:dialog|message', { message: String(text), title: titleOf(options), kind: 'ask' });
    },
    confirm(text, options) {
      return call('plugin:dialog|message', { message: String(text), title: titleOf(options), kind: 'confirm' });
    },
    save(options) {
      const o = options || {};
      return call('plugin:dialog|save', {
        options: {
          title: o.title != null ? String(o.title) : null,
          defaultPath: o.defaultPath != null ? String(o.defaultPath) : null,
          filters: Array.isArray(o.filters) ? o.filters : [],
        },
      });
    },
  });

  const opener = freeze({
    openUrl(url) { return call('plugin:opener|open_url', { url: String(url) }); },
    revealItemInDir(paths) {
      const list = Array.isArray(paths) ? paths.map(String) : [String(paths)];
      return call('plugin:opener|reveal_item_in_dir', { paths: list });
    },
  });

  const currentWebview = freeze({ label: 'main', onDragDropEvent });

  Object.defineProperty(window, '__ZELK__', {
    value: freeze({
      core: freeze({ invoke: call }),
      event: freeze({
        listen,
        emit: (event, payload) => call('plugin:event|emit', { event: String(event), payload }),
        emitTo: (target, event, payload) => call('plugin:event|emit_to', { target, event: String(event), payload }),
      }),
      webview: freeze({ getCurrentWebview: () => currentWebview }),
      dialog,
      opener,
    }),
    enumerable: false, writable: false, configurable: false,
  });

  // The alert box returns at once; confirm answers asynchronously (a promise of true for OK).
  window.alert = (text) => { dialog.message(text === undefined ? '' : String(text)).catch(() => {}); };
  window.confirm = (text) => dialog.confirm(text === undefined ? '' : String(text));

  // Links meant for a new window open in the desktop's default handler, as far as the opener allows.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!link) return;
    const base = document.querySelector('base[target]');
    const target = link.getAttribute('target') || (base ? base.getAttribute('target') : '');
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    const url = link.href;
    if (!/^(https?|mailto|tel):/i.test(url)) return;
    e.preventDefault();
    opener.openUrl(url).catch(() => {});
  });
})();
