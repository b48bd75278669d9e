// The form tree: forms, the controls in them, panels holding controls, and controls moved
// from one form into another.
import { applyFont, centreInViewport, make, makeDraggable, makeTitleBar, num, text } from './dom.js';
import { measurePage } from './layout.js';
import { kindOf } from './registry.js';
import { checkActivation } from './windows.js';

// ---------------------------------------------------------------- forms

export function createForm(page, desc) {
  if (page.forms.has(desc.id)) removeForm(page, desc.id);
  const props = desc.props || {};
  const form = {
    isForm: true,
    id: desc.id,
    name: text(desc.name),
    kind: desc.kind === 'dialog' ? 'dialog' : 'page',
    props: {},
    children: [],
    listeners: new AbortController(),
    actual: { w: num(props.width), h: num(props.height) },
    shownOnce: false,
    modal: false,
    maskEl: null,
    el: null,
    clientEl: null,
  };
  if (form.kind === 'page') buildPage(form); else buildDialog(page, form);
  page.forms.set(form.id, form);
  for (const c of desc.controls || []) createControl(page, c, form);
  adoptWaiting(page, form.id);
  applyFormProps(page, form, Object.assign({ visible: true }, props));
}

function buildPage(form) {
  form.el = make('div', 'ui-page', { 'data-form': form.name });
  form.clientEl = form.el;
  document.body.appendChild(form.el);
  // Without a design size the page's first size is its design size.
  if (!(form.actual.w > 0)) form.actual.w = form.el.clientWidth;
  if (!(form.actual.h > 0)) form.actual.h = form.el.clientHeight;
}

function buildDialog(page, form) {
  const signal = form.listeners.signal;
  form.el = make('div', 'ui-dialog', { 'data-form': form.name, role: 'dialog' });
  const title = makeTitleBar('', page.texts.close, () => page.queue({ type: 'close', id: form.id }), signal);
  form.captionEl = title.cap;
  // The client area is a <form>, so that the browser and its password manager take a
  // dialog's fields for one form; it is never submitted.
  form.clientEl = make('form', 'ui-client', { novalidate: '' });
  form.clientEl.addEventListener('submit', (e) => e.preventDefault(), { signal });
  form.el.append(title.bar, form.clientEl);
  form.el.style.display = 'none';
  makeDraggable(title.bar, form.el, signal);
  // A click on a non-modal dialog that is not on top brings it to the front and activates it;
  // a modal dialog keeps its place, so what was shown after it stays above its mask.
  form.el.addEventListener('pointerdown', () => {
    if (form.modal || page.windows.isTop(form)) return;
    page.windows.bringToFront(form);
    checkActivation(page);
  }, { capture: true, signal });
  document.body.appendChild(form.el);
  page.windows.add(form);
}

export function applyFormProps(page, form, props) {
  const wasShown = form.props.visible !== false && form.props.visible !== undefined;
  Object.assign(form.props, props);
  const p = form.props;
  if ('font' in props) applyFont(form.el, props.font);
  if ('color' in props) form.clientEl.style.background = text(props.color);
  if (form.kind === 'page') {
    if ('minWidth' in props) form.el.style.minWidth = num(props.minWidth) > 0 ? `${num(props.minWidth)}px` : '';
    if ('width' in props || 'height' in props) form.actual = measurePage(form);
    if ('visible' in props) form.el.style.display = p.visible === false ? 'none' : '';
    return;
  }
  if ('caption' in props) {
    form.captionEl.textContent = text(props.caption);
    form.el.setAttribute('aria-label', text(props.caption));
  }
  if ('width' in props) form.clientEl.style.width = `${num(p.width)}px`;
  if ('height' in props) form.clientEl.style.height = `${num(p.height)}px`;
  if ('width' in props || 'height' in props) form.actual = { w: num(p.width), h: num(p.height) };
  // A window height (title bar included) below the client's own makes the client area scroll.
  if ('windowHeight' in props) {
    const limit = num(props.windowHeight);
    form.clientEl.style.maxHeight = limit > 0 ? `calc(${limit}px - var(--ui-titlebar-height))` : '';
    form.clientEl.style.overflow = limit > 0 ? 'auto' : '';
  }
  if ('modal' in props) {
    form.modal = props.modal === true;
    form.el.setAttribute('aria-modal', form.modal ? 'true' : 'false');
  }
  if ('visible' in props) {
    const shown = p.visible !== false;
    form.el.style.display = shown ? '' : 'none';
    if (shown && !wasShown) {
      if (!form.shownOnce) centreInViewport(form.el);
      form.shownOnce = true;
      page.windows.bringToFront(form);
    }
  }
  page.windows.restack();
}

export function removeForm(page, id) {
  const form = page.forms.get(id);
  if (!form) return;
  for (const child of [...form.children]) destroyControl(page, child);
  // Controls of this form shown in another form go too.
  for (const rec of [...page.controls.values()]) if (rec.ownerId === id) destroyControl(page, rec);
  form.listeners.abort();
  if (form.kind === 'dialog') page.windows.drop(form); else form.el.remove();
  page.forms.delete(id);
  page.events.forget(id);
}

// ---------------------------------------------------------------- controls

function containerOf(page, id) {
  const form = page.forms.get(id);
  if (form) return form;
  const ctl = page.controls.get(id);
  return ctl && ctl.type === 'panel' ? ctl : null;
}

function containerElement(container) {
  return container.isForm ? container.clientEl : container.el;
}

function formOf(page, container) {
  return container.isForm ? container : page.forms.get(container.formId);
}

function createControl(page, desc, form) {
  const type = text(desc.type);
  const kind = kindOf(type);
  const props = desc.props || {};
  const rec = {
    id: desc.id,
    type,
    name: text(desc.name),
    kind,
    order: ++page.created,
    props: {},
    parent: null,
    formId: form.id,       // the form it is shown in
    ownerId: form.id,      // the form that described it; it goes with that form
    children: [],
    listeners: new AbortController(),
    el: null,
    design: { left: num(props.left), top: num(props.top), width: num(props.width), height: num(props.height) },
    ref: { w: 0, h: 0 },
    rect: null,
    actual: { w: num(props.width), h: num(props.height) },
  };
  rec.el = kind.build ? kind.build(page, rec) : null;
  if (rec.el) {
    rec.el.classList.add('ui-ctl');
    rec.el.dataset.name = rec.name;
    rec.el.dataset.id = String(rec.id);
    rec.el.addEventListener('click', (e) => onControlClick(page, rec, e), { signal: rec.listeners.signal });
  }
  page.controls.set(rec.id, rec);
  const container = containerOf(page, desc.parent);
  attach(page, rec, container || form);
  rec.ref = Object.assign({}, rec.parent.actual);
  applyControlProps(page, rec, props, true);
  if (!container && desc.parent !== form.id) waitForParent(page, rec, desc.parent);
  if (type === 'panel') adoptWaiting(page, rec.id);
}

// A control may name a parent described later in the same answer (a control of one form
// shown in another); it stays in its own form until that parent exists.
function waitForParent(page, rec, parentId) {
  const list = page.waiting.get(parentId) || [];
  list.push(rec);
  page.waiting.set(parentId, list);
}

function adoptWaiting(page, parentId) {
  const list = page.waiting.get(parentId);
  if (!list) return;
  page.waiting.delete(parentId);
  for (const rec of list) if (page.controls.get(rec.id) === rec) moveControl(page, rec, parentId);
}

function attach(page, rec, container) {
  rec.parent = container;
  container.children.push(rec);
  setFormId(rec, formOf(page, container).id);
  if (rec.el) containerElement(container).appendChild(rec.el);
}

function detach(rec) {
  const list = rec.parent ? rec.parent.children : [];
  const i = list.indexOf(rec);
  if (i >= 0) list.splice(i, 1);
  rec.parent = null;
}

function setFormId(rec, formId) {
  rec.formId = formId;
  for (const child of rec.children) setFormId(child, formId);
}

// Moves a control into another form or panel; it keeps its props and its place at the new
// parent's current size.
function moveControl(page, rec, parentId) {
  const target = containerOf(page, parentId);
  if (!target || target === rec.parent || target === rec) return;
  const cur = rec.rect || rec.design;
  detach(rec);
  attach(page, rec, target);
  rec.design = Object.assign({}, cur);
  rec.ref = Object.assign({}, target.actual);
}

function destroyControl(page, rec) {
  for (const child of [...rec.children]) destroyControl(page, child);
  if (rec.kind.destroy) rec.kind.destroy(page, rec);
  rec.listeners.abort();
  if (rec.el) rec.el.remove();
  detach(rec);
  page.controls.delete(rec.id);
  page.events.forget(rec.id);
}

export function applyControlProps(page, rec, props, isNew) {
  Object.assign(rec.props, props);
  if (!isNew && 'parent' in props) moveControl(page, rec, props.parent);
  if (!isNew && ['left', 'top', 'width', 'height'].some((k) => k in props)) {
    // A position from the server is where the control stands at its parent's current size.
    const cur = rec.rect || rec.design;
    rec.design = {
      left: 'left' in props ? num(props.left) : cur.left,
      top: 'top' in props ? num(props.top) : cur.top,
      width: 'width' in props ? num(props.width) : cur.width,
      height: 'height' in props ? num(props.height) : cur.height,
    };
    rec.ref = Object.assign({}, rec.parent.actual);
  }
  const node = rec.el;
  if (node) {
    if ('visible' in props) node.style.display = props.visible === false ? 'none' : '';
    if ('enabled' in props) setEnabled(rec, props.enabled !== false);
    if ('font' in props) applyFont(node, props.font);
    if ('color' in props) node.style.background = text(props.color);
    if ('fontColor' in props) node.style.color = text(props.fontColor);
    if ('cursor' in props) node.style.cursor = text(props.cursor);
  }
  if (rec.kind.apply) rec.kind.apply(page, rec, props, isNew);
}

function setEnabled(rec, enabled) {
  const node = rec.el;
  if ('disabled' in node && (node.tagName === 'BUTTON' || node.tagName === 'INPUT')) {
    node.disabled = !enabled;
  } else if (enabled) {
    node.removeAttribute('aria-disabled');
  } else {
    node.setAttribute('aria-disabled', 'true');
  }
  node.classList.toggle('ui-disabled', !enabled);
}

// True when the control and every panel above it are enabled and shown.
export function canSend(page, rec) {
  for (let c = rec; c && !c.isForm; c = c.parent) {
    if (c.props.enabled === false || c.props.visible === false) return false;
  }
  return page.controls.has(rec.id);
}

function onControlClick(page, rec, e) {
  if (!rec.kind.clicks) return;
  // A click inside a panel belongs to the innermost control; the panel only gets its own.
  if (rec.type === 'panel' && e.target !== rec.el) return;
  if (!canSend(page, rec)) return;
  page.queue({ type: 'click', id: rec.id });
}
