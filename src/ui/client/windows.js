// The stack of floating windows (dialogs and upload windows) and which form is in front.
import { config } from './config.js';
import { make } from './dom.js';
import { queueEvent, state } from './state.js';

function isShown(win) {
  return win.isForm ? win.props.visible !== false : !win.hidden;
}

// Gives every dialog and upload window its place in the stack; a shown modal window gets a
// mask right under it.
export function restack() {
  let z = config.z.windows;
  for (const win of state.windows) {
    const masked = win.modal && isShown(win);
    if (masked && !win.maskEl) {
      win.maskEl = make('div', 'ui-modal-mask');
      document.body.appendChild(win.maskEl);
    }
    if (win.maskEl) {
      win.maskEl.style.zIndex = String(z);
      win.maskEl.style.display = masked ? '' : 'none';
    }
    win.el.style.zIndex = String(z + 1);
    z += 2;
  }
}

export function bringToFront(win) {
  const i = state.windows.indexOf(win);
  if (i >= 0) state.windows.splice(i, 1);
  state.windows.push(win);
  restack();
}

export function dropWindow(win) {
  const i = state.windows.indexOf(win);
  if (i >= 0) state.windows.splice(i, 1);
  if (win.maskEl) win.maskEl.remove();
  win.maskEl = null;
  win.el.remove();
  restack();
}

// The shown window on top of the stack, a form or an upload window; null when none is shown.
export function topWindow() {
  for (let i = state.windows.length - 1; i >= 0; i--) {
    if (isShown(state.windows[i])) return state.windows[i];
  }
  return null;
}

export function pageForm() {
  let page = null;
  for (const f of state.forms.values()) if (f.kind === 'page') page = f;
  return page;
}

// The front form: the top-most shown dialog, else the page.
export function frontForm() {
  for (let i = state.windows.length - 1; i >= 0; i--) {
    const win = state.windows[i];
    if (win.isForm && isShown(win)) return win;
  }
  return pageForm();
}

// Queues "activate" when the front form changed; a page is activated once only.
export function checkActivation() {
  const front = frontForm();
  if (!front || front.id === state.lastFront) return;
  state.lastFront = front.id;
  if (front.kind === 'page') {
    if (state.activatedPages.has(front.id)) return;
    state.activatedPages.add(front.id);
  }
  queueEvent({ type: 'activate', id: front.id });
}
