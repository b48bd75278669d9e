// The Tab key moves through the controls of the form in front, in the order of their
// "tabOrder", then in the order they were made; controls inside a panel take the panel's
// place. Shift+Tab goes back; both wrap around within the form.
import { canSend } from './forms.js';
import { frontForm } from './windows.js';

function tabKey(rec) {
  const order = rec.props.tabOrder;
  return typeof order === 'number' && Number.isFinite(order) ? order : Infinity;
}

function byTabOrder(a, b) {
  return tabKey(a) - tabKey(b) || a.order - b.order;
}

function isStop(page, rec) {
  return rec.kind.focusable === true && rec.el && !rec.el.disabled && canSend(page, rec) &&
    rec.el.getClientRects().length > 0;
}

// The controls Tab stops at, in order.
export function tabStops(page, container) {
  const stops = [];
  for (const rec of [...container.children].sort(byTabOrder)) {
    if (rec.type === 'panel') stops.push(...tabStops(page, rec));
    else if (isStop(page, rec)) stops.push(rec);
  }
  return stops;
}

function formAround(page, node) {
  for (const form of page.forms.values()) if (form.el.contains(node)) return form;
  return null;
}

function onKeyDown(page, e) {
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey || e.defaultPrevented) return;
  // Message boxes and the upload window keep the browser's own order.
  if (page.openBoxes > 0) return;
  const top = page.windows.top();
  if (top && !top.isForm) return;
  const active = document.activeElement;
  const front = frontForm(page);
  if (!front) return;
  let form = active ? formAround(page, active) : null;
  if (!form || (front.modal && form !== front)) form = front;
  const stops = tabStops(page, form);
  if (!stops.length) return;
  const at = stops.findIndex((rec) => rec.el === active);
  // Inside a control's own content (an html control's links) the browser moves on.
  const inContent = at < 0 && active && [...page.controls.values()].some(
    (rec) => rec.type !== 'panel' && rec.el && rec.el !== active && rec.el.contains(active));
  if (inContent) return;
  e.preventDefault();
  const step = e.shiftKey ? -1 : 1;
  const next = at < 0 ? (e.shiftKey ? stops.length - 1 : 0) : (at + step + stops.length) % stops.length;
  stops[next].el.focus();
}

export function installTabOrder(page) {
  document.addEventListener('keydown', (e) => onKeyDown(page, e), { signal: page.listeners.signal });
}
