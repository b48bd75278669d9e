// In-page boxes: confirmations and messages, and the connection's state.
import { config } from './config.js';
import { centreInViewport, make, makeDraggable, makeTitleBar, text } from './dom.js';
import { pageForm } from './windows.js';

const ICONS = {
  question: '<svg viewBox="0 0 32 32" aria-hidden="true"><circle cx="16" cy="16" r="14" fill="#5b84b1"/><path d="M11.5 12.2a4.5 4.5 0 1 1 6.6 4c-1.3.7-2.1 1.4-2.1 2.9v.9" fill="none" stroke="#fff" stroke-width="2.6" stroke-linecap="round"/><circle cx="16" cy="24" r="1.7" fill="#fff"/></svg>',
  info: '<svg viewBox="0 0 32 32" aria-hidden="true"><circle cx="16" cy="16" r="14" fill="#5b84b1"/><circle cx="16" cy="9.5" r="1.9" fill="#fff"/><rect x="14.4" y="13" width="3.2" height="11" rx="1.2" fill="#fff"/></svg>',
  warning: '<svg viewBox="0 0 32 32" aria-hidden="true"><path d="M16 3 30 28H2z" fill="#d9a33a" stroke-linejoin="round"/><rect x="14.5" y="11" width="3" height="9" rx="1.2" fill="#fff"/><circle cx="16" cy="23.6" r="1.7" fill="#fff"/></svg>',
  error: '<svg viewBox="0 0 32 32" aria-hidden="true"><circle cx="16" cy="16" r="14" fill="#c0504a"/><path d="m11 11 10 10M21 11 11 21" stroke="#fff" stroke-width="3" stroke-linecap="round"/></svg>',
};

// An in-page box with a title, an icon, a message and buttons; answer(key) closes it.
function showBox(page, { title, icon, fill, buttons, onAnswer }) {
  const listeners = new AbortController();
  const signal = listeners.signal;
  const z = config.z.boxes + 2 * page.openBoxes++;
  const mask = make('div', 'ui-modal-mask');
  mask.style.zIndex = String(z);
  const box = make('div', 'ui-msgbox', { role: 'dialog', 'aria-modal': 'true' });
  box.style.zIndex = String(z + 1);
  const answer = (key) => {
    listeners.abort();
    box.remove();
    mask.remove();
    page.openBoxes = Math.max(0, page.openBoxes - 1);
    if (onAnswer) onAnswer(key);
  };
  const bar = makeTitleBar(title, page.texts.close, () => answer('closed'), signal);
  if (title) box.setAttribute('aria-label', title);
  const body = make('div', 'ui-msgbox-body');
  const iconEl = make('div', 'ui-msgbox-icon');
  iconEl.innerHTML = ICONS[icon] || ICONS.info;
  const message = make('div', 'ui-msgbox-text');
  fill(message);
  body.append(iconEl, message);
  const row = make('div', 'ui-msgbox-buttons');
  for (const b of buttons) {
    const btn = make('button', 'ui-button', { type: 'button', 'data-answer': b.key });
    btn.textContent = b.caption;
    btn.addEventListener('click', () => answer(b.key), { signal });
    row.appendChild(btn);
  }
  box.append(bar.bar, body, row);
  makeDraggable(bar.bar, box, signal);
  document.body.append(mask, box);
  centreInViewport(box);
  const first = row.querySelector('button');
  if (first) first.focus();
  return box;
}

export function showAlert(page, message, title, icon) {
  const main = pageForm(page);
  showBox(page, {
    title: title || (main && main.props.caption) || document.title,
    icon: icon || 'info',
    fill: (node) => { node.textContent = message; },
    buttons: [{ key: 'ok', caption: text(page.texts.ok) }],
  });
}

export function showConfirm(page, ch) {
  const keys = Array.isArray(ch.buttons) && ch.buttons.length ? ch.buttons : ['yes', 'no'];
  showBox(page, {
    title: text(ch.title),
    icon: ICONS[ch.icon] ? ch.icon : 'question',
    fill: (node) => { node.innerHTML = text(ch.html); },
    buttons: keys.map((k) => ({ key: text(k), caption: text(page.texts[k] || k) })),
    onAnswer: (key) => page.queue({ type: 'confirm', box: ch.box, answer: key }),
  });
}

// ---------------------------------------------------------------- connection state

export function showStatus(page) {
  if (page.statusBox) return;
  const box = make('div', 'ui-status', { role: 'status' });
  box.style.zIndex = String(config.z.status);
  const head = make('div', 'ui-status-title');
  head.textContent = text(page.texts.connectionError);
  const line = make('div', 'ui-status-text');
  line.textContent = text(page.texts.retrying);
  box.append(head, line);
  document.body.appendChild(box);
  page.statusBox = box;
}

export function hideStatus(page) {
  if (page.statusBox) page.statusBox.remove();
  page.statusBox = null;
}

export function showUnavailable(page) {
  hideStatus(page);
  page.stop();
  const mask = make('div', 'ui-modal-mask ui-fatal-mask');
  mask.style.zIndex = String(config.z.fatal);
  const box = make('div', 'ui-fatal', { role: 'alertdialog', 'aria-modal': 'true' });
  box.style.zIndex = String(config.z.fatal + 1);
  box.textContent = text(page.texts.unavailable);
  document.body.append(mask, box);
  centreInViewport(box);
}

// The server refused an event (too large, or not one it can read): the user is told, and the
// page goes on.
export function showRefused(page) {
  showAlert(page, text(page.texts.refused), '', 'warning');
}
