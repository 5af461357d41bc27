// A stand-in for the window shell's bridge (window.__ZELK__), injected before the page's scripts in the
// page tests. Commands answer from window.__mock.answers: a function of the arguments (its return value,
// or a thrown text as the command's error), { ok }, { error }, or { hold: true } to keep the call
// pending until the test settles it with __mock.release(name, value) or __mock.fail(name, text).
(() => {
  const setup = window.__mockSetup ?? {};
  const FINGERPRINT = 'ab'.repeat(32);
  const mock = {
    calls: [],
    answers: {
      get_network_adapters: { ok: [{ name: 'eth0', ip: '192.168.1.20' }] },
      get_local_ip: { ok: '192.168.1.20' },
      switch_network: (args) => args.ip,
      generate_pairing_code: { ok: '482913' },
      get_certificate_fingerprint: { ok: FINGERPRINT },
      get_nearby_devices: { ok: [] },
      get_connected_peers: { ok: [] },
      get_incoming_requests: { ok: [] },
      share_files: (args) => args.paths.length,
      ...(setup.answers ?? {}),
    },
    pending: [],
    listeners: new Map(),
    dragHandlers: [],
    dialogOptions: [],
    dialogAnswers: [...(setup.dialogAnswers ?? [])],
    dialogPending: [],
    clipboard: [],
    clipboardRefuses: false,
    opened: [],
    messages: [],
    cspViolations: [],
    failDragDrop: Boolean(setup.failDragDrop),
    failListen: setup.failListen ?? [],
  };

  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

  mock.callsOf = (name) => mock.calls.filter((call) => call.cmd === name);

  mock.invoke = (cmd, args) => {
    mock.calls.push({ cmd, args: copy(args) });
    const answer = mock.answers[cmd];
    if (answer === undefined) return Promise.reject(`Command ${cmd} not found`);
    if (answer && answer.hold) {
      return new Promise((resolve, reject) => mock.pending.push({ cmd, args: copy(args), resolve, reject }));
    }
    try {
      if (typeof answer === 'function') return Promise.resolve(answer(copy(args) ?? {})).then(copy);
      if ('error' in answer) return Promise.reject(answer.error);
      return Promise.resolve(copy(answer.ok));
    } catch (error) {
      return Promise.reject(error);
    }
  };

  const settle = (name, how, value) => {
    const index = mock.pending.findIndex((entry) => entry.cmd === name);
    if (index < 0) throw new Error(`no pending call of ${name}`);
    const [entry] = mock.pending.splice(index, 1);
    if (how === 'ok') entry.resolve(copy(value));
    else entry.reject(value);
  };
  mock.release = (name, value) => settle(name, 'ok', value);
  mock.fail = (name, text) => settle(name, 'error', text);
  mock.pendingOf = (name) => mock.pending.filter((entry) => entry.cmd === name).length;

  mock.emit = (name, payload) => {
    for (const handler of mock.listeners.get(name) ?? []) handler({ event: name, payload });
  };

  // A drag as the shell reports it: the webview notification and the window-wide event of the same kind.
  mock.drag = (type, paths = [], position = { x: 10, y: 10 }) => {
    const payload = { type };
    if (type !== 'leave') payload.position = position;
    if (type === 'enter' || type === 'drop') payload.paths = paths;
    for (const handler of mock.dragHandlers) handler({ payload });
    mock.emit(`zelk://drag-${type}`, { paths: type === 'enter' || type === 'drop' ? paths : [], position });
  };

  mock.answerDialog = (value) => {
    const entry = mock.dialogPending.shift();
    if (!entry) throw new Error('no open file dialog');
    entry.resolve(copy(value));
  };

  document.addEventListener('securitypolicyviolation', (event) => {
    mock.cspViolations.push(`${event.violatedDirective}: ${event.blockedURI}`);
  });

  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText: (value) => {
        if (mock.clipboardRefuses) {
          return Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
        }
        mock.clipboard.push(value);
        return Promise.resolve();
      },
    },
  });

  window.__mock = mock;
  window.__ZELK__ = {
    core: { invoke: (cmd, args) => mock.invoke(cmd, args) },
    event: {
      listen: (name, handler) => {
        if (mock.failListen.includes(name)) return Promise.reject(`event.listen not allowed for ${name}`);
        if (!mock.listeners.has(name)) mock.listeners.set(name, []);
        mock.listeners.get(name).push(handler);
        return Promise.resolve(() => {});
      },
    },
    webview: {
      getCurrentWebview: () => ({
        onDragDropEvent: (handler) => {
          if (mock.failDragDrop) return Promise.reject('drag and drop is unavailable');
          mock.dragHandlers.push(handler);
          return Promise.resolve(() => {});
        },
      }),
    },
    dialog: {
      open: (options) => {
        mock.dialogOptions.push(copy(options));
        const answer = mock.dialogAnswers.shift();
        if (answer && answer.hold) {
          return new Promise((resolve, reject) => mock.dialogPending.push({ resolve, reject }));
        }
        if (answer && 'error' in answer) return Promise.reject(answer.error);
        return Promise.resolve(copy(answer ? answer.ok : null));
      },
      message: (value) => {
        mock.messages.push(value);
        return Promise.resolve();
      },
      ask: () => Promise.resolve(false),
      confirm: () => Promise.resolve(false),
    },
    opener: {
      openUrl: (url) => {
        mock.opened.push(url);
        if (setup.openerRefuses) return Promise.reject(`Not allowed to open url ${url}`);
        return Promise.resolve();
      },
    },
  };
})();
