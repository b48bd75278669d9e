// Anchors and layout: every placed control keeps its design distances to the anchored edges
// of its parent as the parent's size changes.
import { num } from './dom.js';

export function measurePage(form) {
  if (form.el.style.display === 'none' || !form.el.isConnected) {
    return { w: num(form.props.width), h: num(form.props.height) };
  }
  return { w: form.el.clientWidth, h: form.el.clientHeight };
}

function computeRect(rec, actual) {
  const d = rec.design;
  const anchors = Array.isArray(rec.props.anchors) ? rec.props.anchors : ['left', 'top'];
  const has = (a) => anchors.includes(a);
  const dx = actual.w - rec.ref.w;
  const dy = actual.h - rec.ref.h;
  let { left, top, width, height } = d;
  if (has('left') && has('right')) width += dx;
  else if (has('right')) left += dx;
  else if (!has('left')) left += Math.round(dx / 2);
  if (has('top') && has('bottom')) height += dy;
  else if (has('bottom')) top += dy;
  else if (!has('top')) top += Math.round(dy / 2);
  const minWidth = num(rec.props.minWidth);
  if (minWidth > 0 && width < minWidth) width = minWidth;
  return { left, top, width: Math.max(0, width), height: Math.max(0, height) };
}

function placeElement(rec, rect) {
  const old = rec.rect;
  rec.rect = rect;
  if (!rec.el) return;
  const s = rec.el.style;
  if (!old || old.left !== rect.left) s.left = `${rect.left}px`;
  if (!old || old.top !== rect.top) s.top = `${rect.top}px`;
  if (!old || old.width !== rect.width) s.width = `${rect.width}px`;
  if (!old || old.height !== rect.height) s.height = `${rect.height}px`;
}

function layoutContainer(container) {
  for (const child of container.children) {
    if (!child.kind.placed) continue;
    const rect = computeRect(child, container.actual);
    placeElement(child, rect);
    if (child.type === 'panel') {
      child.actual = { w: rect.width, h: rect.height };
      layoutContainer(child);
    }
  }
}

export function layoutAll(page) {
  page.layoutPending = false;
  if (page.stopped) return;
  for (const form of page.forms.values()) {
    if (form.kind === 'page') form.actual = measurePage(form);
    layoutContainer(form);
  }
}

export function scheduleLayout(page) {
  if (page.layoutPending) return;
  page.layoutPending = true;
  requestAnimationFrame(() => layoutAll(page));
}
