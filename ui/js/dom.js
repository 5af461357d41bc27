// Finding and making the page's elements. Every outside text goes into the page as text, never as markup.

export const $ = (id) => document.getElementById(id);

export function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

export function button(label, className) {
  const node = element('button', className, label);
  node.type = 'button';
  return node;
}

// Frequent writers (progress events, list refreshes) leave an unchanged text alone.
export function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

// Controls that are on or off together, named by id.
export function setEnabled(ids, enabled) {
  for (const id of ids) $(id).disabled = !enabled;
}
