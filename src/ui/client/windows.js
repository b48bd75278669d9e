// The stack of floating windows (dialogs and upload windows) and which form is in front.
import { config } from './config.js';
import { make } from './dom.js';

function isShown(win) {
  return win.isForm ? win.props.visible !== false : !win.hidden;
}

// The page's dialogs and upload windows, bottom to top, and the form last activated.
export class WindowStack {
  #list = [];
  #lastFront = 0;
  #activatedPages = new Set();

  // Gives every window its place in the stack; a shown modal window gets a mask right under it.
  restack() {
    let z = config.z.windows;
    for (const win of this.#list) {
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

  add(win) {
    this.#list.push(win);
  }

  bringToFront(win) {
    const i = this.#list.indexOf(win);
    if (i >= 0) this.#list.splice(i, 1);
    this.#list.push(win);
    this.restack();
  }

  drop(win) {
    const i = this.#list.indexOf(win);
    if (i >= 0) this.#list.splice(i, 1);
    if (win.maskEl) win.maskEl.remove();
    win.maskEl = null;
    win.el.remove();
    this.restack();
  }

  isTop(win) {
    return this.#list[this.#list.length - 1] === win;
  }

  // The shown window on top, a form or an upload window; null when none is shown.
  top() {
    for (let i = this.#list.length - 1; i >= 0; i--) {
      if (isShown(this.#list[i])) return this.#list[i];
    }
    return null;
  }

  // The top-most shown dialog; null when none is shown.
  topForm() {
    for (let i = this.#list.length - 1; i >= 0; i--) {
      const win = this.#list[i];
      if (win.isForm && isShown(win)) return win;
    }
    return null;
  }

  // Whether the form now in front differs from the one last activated, which it becomes; a
  // page counts once only.
  activates(front) {
    if (!front || front.id === this.#lastFront) return false;
    this.#lastFront = front.id;
    if (front.kind === 'page') {
      if (this.#activatedPages.has(front.id)) return false;
      this.#activatedPages.add(front.id);
    }
    return true;
  }
}

export function pageForm(page) {
  let found = null;
  for (const f of page.forms.values()) if (f.kind === 'page') found = f;
  return found;
}

// The front form: the top-most shown dialog, else the page.
export function frontForm(page) {
  return page.windows.topForm() || pageForm(page);
}

// Queues "activate" when the front form changed; a page is activated once only.
export function checkActivation(page) {
  const front = frontForm(page);
  if (page.windows.activates(front)) page.queue({ type: 'activate', id: front.id });
}
