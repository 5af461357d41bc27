// Where an open dialog's parts sit in the viewport, for the layout checks of the page and window suites: one
// function that runs in the page (Chromium's evaluate, or WebDriver's execute by its source).
export function measureDialog(id) {
  const dialog = document.getElementById(id);
  const body = dialog.querySelector('.dialog-body') ?? dialog;
  const box = (node) => {
    const rect = node.getBoundingClientRect();
    return { top: Math.round(rect.top), bottom: Math.round(rect.bottom) };
  };
  const field = dialog.querySelector('input');
  return {
    open: dialog.open,
    viewport: { width: window.innerWidth, height: window.innerHeight },
    dialog: box(dialog),
    heading: box(dialog.querySelector('h2')),
    body: box(body),
    actions: [...dialog.querySelectorAll(dialog.querySelector('.dialog-actions')
      ? '.dialog-actions button' : ':scope > button, :scope > div > button')]
      .map((node) => ({ label: node.textContent, ...box(node) })),
    field: field ? box(field) : null,
    scrollTop: body.scrollTop,
    scrolls: body.scrollHeight > body.clientHeight,
    pageScroll: document.scrollingElement.scrollTop,
  };
}

// The faults seen in a measurement: parts outside the viewport, a body not at its top, a field hidden below it.
export function layoutFaults(m) {
  const faults = [];
  const inView = (part) => part.top >= 0 && part.bottom <= m.viewport.height;
  if (!m.open) faults.push('not open');
  if (!inView(m.heading)) faults.push(`heading ${JSON.stringify(m.heading)} outside 0..${m.viewport.height}`);
  for (const action of m.actions) {
    if (!inView(action)) faults.push(`"${action.label}" ${JSON.stringify(action)} outside 0..${m.viewport.height}`);
  }
  if (m.scrollTop !== 0) faults.push(`opened scrolled by ${m.scrollTop}px`);
  if (m.field && (m.field.top < m.body.top || m.field.bottom > m.body.bottom)) {
    faults.push(`field ${JSON.stringify(m.field)} outside the visible body ${JSON.stringify(m.body)}`);
  }
  return faults;
}
