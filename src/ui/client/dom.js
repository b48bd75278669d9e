// Small DOM helpers shared by every part of the client.
import { config } from './config.js';

export function make(tag, className, attrs) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (attrs) for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

export function num(value, fallback = 0) {
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
}

export function text(value) {
  return value == null ? '' : String(value);
}

export function applyFont(node, font) {
  const f = font || {};
  node.style.fontFamily = f.name ? `"${String(f.name).replace(/"/g, '')}"` : '';
  node.style.fontSize = f.size ? `${num(f.size)}px` : '';
  node.style.fontWeight = f.bold === true ? 'bold' : (f.bold === false ? 'normal' : '');
  node.style.fontStyle = f.italic ? 'italic' : '';
  node.style.textDecoration = f.underline ? 'underline' : '';
}

export function centreInViewport(node) {
  const left = Math.max(0, Math.round((window.innerWidth - node.offsetWidth) / 2));
  const top = Math.max(0, Math.round((window.innerHeight - node.offsetHeight) / 2));
  node.style.left = `${left}px`;
  node.style.top = `${top}px`;
}

// Lets a floating window be moved by its title bar; the pointer is captured by the bar, so
// no listener outlives the window.
export function makeDraggable(bar, win, signal) {
  let start = null;
  bar.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    start = { x: e.clientX, y: e.clientY, left: win.offsetLeft, top: win.offsetTop };
    bar.setPointerCapture(e.pointerId);
  }, { signal });
  bar.addEventListener('pointermove', (e) => {
    if (!start) return;
    const keep = config.dragKeepVisible;
    const maxLeft = window.innerWidth - keep;
    const maxTop = window.innerHeight - bar.offsetHeight;
    const left = Math.min(maxLeft, Math.max(keep - win.offsetWidth, start.left + e.clientX - start.x));
    const top = Math.min(maxTop, Math.max(0, start.top + e.clientY - start.y));
    win.style.left = `${left}px`;
    win.style.top = `${top}px`;
  }, { signal });
  const end = () => { start = null; };
  bar.addEventListener('pointerup', end, { signal });
  bar.addEventListener('pointercancel', end, { signal });
}

// A title bar with a caption and a close box.
export function makeTitleBar(caption, closeLabel, onClose, signal) {
  const bar = make('div', 'ui-titlebar');
  const cap = make('span', 'ui-caption');
  cap.textContent = text(caption);
  const close = make('button', 'ui-close', {
    type: 'button', 'data-role': 'close', 'aria-label': text(closeLabel), title: text(closeLabel),
  });
  close.textContent = '\u00d7';
  close.addEventListener('click', onClose, { signal });
  bar.append(cap, close);
  return { bar, cap, close };
}
