// Browser client of the server-driven UI.
// The server describes forms and controls; this file renders them, sends the user's events
// one at a time (event -> request -> answer -> changes applied -> activation check -> next event)
// and applies the changes the server answers with. No framework, no build step.
(() => {
  'use strict';

  const DEFAULT_TEXTS = {
    yes: '是', no: '否', ok: '确定', close: '关闭',
    unavailable: '服务已中断，请刷新',
    connectionError: 'Connection Error', retrying: 'Retrying...',
    ajaxTimeout: 30000000,
  };
  const RETRY_FIRST_MS = 500;
  const RETRY_MAX_MS = 8000;
  const GIVE_UP_MS = 30000;
  const GRID_LOADING_DELAY_MS = 300;
  const Z_PAGE_BUSY = 900;
  const Z_WINDOWS = 1000;
  const Z_BOXES = 8000;
  const Z_STATUS = 9000;
  const Z_FATAL = 10000;
  // Events a person started: while one is slow, grids of the front form show their loading text.
  const USER_EVENTS = new Set(['click', 'dblclick', 'cellclick', 'close', 'confirm', 'uploaded', 'uploadcancel']);

  const state = {
    session: '',
    texts: Object.assign({}, DEFAULT_TEXTS),
    seq: 0,
    booted: false,
    stopped: false,
    forms: new Map(),        // id -> form record
    controls: new Map(),     // id -> control record
    windows: [],             // dialogs and upload windows, bottom to top
    queue: [],               // events waiting to be sent
    inFlight: null,          // the event being sent
    abortRequest: null,
    dirtyEdits: new Set(),   // edit ids whose text changed since the last request
    dirtyGrids: new Set(),   // grid ids whose selected row changed since the last request
    sentSize: null,          // page size last sent: {id, width, height}
    lastFront: 0,
    activatedPages: new Set(),
    uploads: new Set(),      // upload requests running outside the queue
    boxCount: 0,
    statusEl: null,
    idleWaiters: [],
    layoutPending: false,
    waiting: new Map(),      // parent id -> controls waiting for that parent to be described
    global: new AbortController(),
  };

  // ---------------------------------------------------------------- small helpers

  function make(tag, className, attrs) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (attrs) for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    return node;
  }

  function num(value, fallback = 0) {
    const n = Number(value);
    return Number.isFinite(n) ? n : fallback;
  }

  function text(value) {
    return value == null ? '' : String(value);
  }

  function applyFont(node, font) {
    const f = font || {};
    node.style.fontFamily = f.name ? `"${String(f.name).replace(/"/g, '')}"` : '';
    node.style.fontSize = f.size ? `${num(f.size)}px` : '';
    node.style.fontWeight = f.bold === true ? 'bold' : (f.bold === false ? 'normal' : '');
    node.style.fontStyle = f.italic ? 'italic' : '';
    node.style.textDecoration = f.underline ? 'underline' : '';
  }

  function centreInViewport(node) {
    const left = Math.max(0, Math.round((window.innerWidth - node.offsetWidth) / 2));
    const top = Math.max(0, Math.round((window.innerHeight - node.offsetHeight) / 2));
    node.style.left = `${left}px`;
    node.style.top = `${top}px`;
  }

  // Lets a floating window be moved by its title bar; the pointer is captured by the bar, so
  // no listener outlives the window.
  function makeDraggable(bar, win, signal) {
    let start = null;
    bar.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || e.target.closest('button')) return;
      start = { x: e.clientX, y: e.clientY, left: win.offsetLeft, top: win.offsetTop };
      bar.setPointerCapture(e.pointerId);
    }, { signal });
    bar.addEventListener('pointermove', (e) => {
      if (!start) return;
      const maxLeft = window.innerWidth - 40;
      const maxTop = window.innerHeight - bar.offsetHeight;
      const left = Math.min(maxLeft, Math.max(40 - win.offsetWidth, start.left + e.clientX - start.x));
      const top = Math.min(maxTop, Math.max(0, start.top + e.clientY - start.y));
      win.style.left = `${left}px`;
      win.style.top = `${top}px`;
    }, { signal });
    const end = () => { start = null; };
    bar.addEventListener('pointerup', end, { signal });
    bar.addEventListener('pointercancel', end, { signal });
  }

  // A title bar with a caption and a close box.
  function makeTitleBar(caption, onClose, signal) {
    const bar = make('div', 'ui-titlebar');
    const cap = make('span', 'ui-caption');
    cap.textContent = text(caption);
    const close = make('button', 'ui-close', {
      type: 'button', 'data-role': 'close', 'aria-label': text(state.texts.close), title: text(state.texts.close),
    });
    close.textContent = '\u00d7';
    close.addEventListener('click', onClose, { signal });
    bar.append(cap, close);
    return { bar, cap, close };
  }

  // ---------------------------------------------------------------- windows and z-order

  function isShown(win) {
    return win.isForm ? win.props.visible !== false : !win.hidden;
  }

  // Gives every dialog and upload window its place in the stack; a shown modal window gets a
  // mask right under it.
  function restack() {
    let z = Z_WINDOWS;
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

  function bringToFront(win) {
    const i = state.windows.indexOf(win);
    if (i >= 0) state.windows.splice(i, 1);
    state.windows.push(win);
    restack();
  }

  function dropWindow(win) {
    const i = state.windows.indexOf(win);
    if (i >= 0) state.windows.splice(i, 1);
    if (win.maskEl) win.maskEl.remove();
    win.maskEl = null;
    win.el.remove();
    restack();
  }

  function pageForm() {
    let page = null;
    for (const f of state.forms.values()) if (f.kind === 'page') page = f;
    return page;
  }

  // The front form: the top-most shown dialog, else the page.
  function frontForm() {
    for (let i = state.windows.length - 1; i >= 0; i--) {
      const win = state.windows[i];
      if (win.isForm && isShown(win)) return win;
    }
    return pageForm();
  }

  // Queues "activate" when the front form changed; a page is activated once only.
  function checkActivation() {
    const front = frontForm();
    if (!front || front.id === state.lastFront) return;
    state.lastFront = front.id;
    if (front.kind === 'page') {
      if (state.activatedPages.has(front.id)) return;
      state.activatedPages.add(front.id);
    }
    queueEvent({ type: 'activate', id: front.id });
  }

  // ---------------------------------------------------------------- forms

  function createForm(desc) {
    if (state.forms.has(desc.id)) removeForm(desc.id);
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
    if (form.kind === 'page') buildPage(form); else buildDialog(form);
    state.forms.set(form.id, form);
    for (const c of desc.controls || []) createControl(c, form);
    adoptWaiting(form.id);
    applyFormProps(form, Object.assign({ visible: true }, props));
  }

  function buildPage(form) {
    form.el = make('div', 'ui-page', { 'data-form': form.name });
    form.clientEl = form.el;
    document.body.appendChild(form.el);
    // Without a design size the page's first size is its design size.
    if (!(form.actual.w > 0)) form.actual.w = form.el.clientWidth;
    if (!(form.actual.h > 0)) form.actual.h = form.el.clientHeight;
  }

  function buildDialog(form) {
    const signal = form.listeners.signal;
    form.el = make('div', 'ui-dialog', { 'data-form': form.name, role: 'dialog' });
    const title = makeTitleBar('', () => queueEvent({ type: 'close', id: form.id }), signal);
    form.captionEl = title.cap;
    form.clientEl = make('div', 'ui-client');
    form.el.append(title.bar, form.clientEl);
    form.el.style.display = 'none';
    makeDraggable(title.bar, form.el, signal);
    // A click on a non-modal dialog that is not on top brings it to the front and activates it;
    // a modal dialog keeps its place, so what was shown after it stays above its mask.
    form.el.addEventListener('pointerdown', () => {
      if (form.modal || state.windows[state.windows.length - 1] === form) return;
      bringToFront(form);
      checkActivation();
    }, { capture: true, signal });
    document.body.appendChild(form.el);
    state.windows.push(form);
  }

  function applyFormProps(form, props) {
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
        bringToFront(form);
      }
    }
    restack();
  }

  function removeForm(id) {
    const form = state.forms.get(id);
    if (!form) return;
    for (const child of [...form.children]) destroyControl(child);
    // Controls of this form shown in another form go too.
    for (const rec of [...state.controls.values()]) if (rec.ownerId === id) destroyControl(rec);
    form.listeners.abort();
    if (form.kind === 'dialog') dropWindow(form); else form.el.remove();
    state.forms.delete(id);
    if (state.sentSize && state.sentSize.id === id) state.sentSize = null;
  }

  function measurePage(form) {
    if (form.el.style.display === 'none' || !form.el.isConnected) {
      return { w: num(form.props.width), h: num(form.props.height) };
    }
    return { w: form.el.clientWidth, h: form.el.clientHeight };
  }

  // ---------------------------------------------------------------- controls

  function containerOf(id) {
    const form = state.forms.get(id);
    if (form) return form;
    const ctl = state.controls.get(id);
    return ctl && ctl.type === 'panel' ? ctl : null;
  }

  function containerElement(container) {
    return container.isForm ? container.clientEl : container.el;
  }

  function formOf(container) {
    return container.isForm ? container : state.forms.get(container.formId);
  }

  function createControl(desc, form) {
    const type = text(desc.type);
    const kind = CONTROL_TYPES[type] || CONTROL_TYPES.unknown;
    const props = desc.props || {};
    const rec = {
      id: desc.id,
      type,
      name: text(desc.name),
      kind,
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
    rec.el = kind.build ? kind.build(rec) : null;
    if (rec.el) {
      rec.el.classList.add('ui-ctl');
      rec.el.dataset.name = rec.name;
      rec.el.dataset.id = String(rec.id);
      rec.el.addEventListener('click', (e) => onControlClick(rec, e), { signal: rec.listeners.signal });
    }
    state.controls.set(rec.id, rec);
    const container = containerOf(desc.parent);
    attach(rec, container || form);
    rec.ref = Object.assign({}, rec.parent.actual);
    applyControlProps(rec, props, true);
    if (!container && desc.parent !== form.id) waitForParent(rec, desc.parent);
    if (type === 'panel') adoptWaiting(rec.id);
  }

  // A control may name a parent described later in the same answer (a control of one form
  // shown in another); it stays in its own form until that parent exists.
  function waitForParent(rec, parentId) {
    const list = state.waiting.get(parentId) || [];
    list.push(rec);
    state.waiting.set(parentId, list);
  }

  function adoptWaiting(parentId) {
    const list = state.waiting.get(parentId);
    if (!list) return;
    state.waiting.delete(parentId);
    for (const rec of list) if (state.controls.get(rec.id) === rec) moveControl(rec, parentId);
  }

  function attach(rec, container) {
    rec.parent = container;
    container.children.push(rec);
    setFormId(rec, formOf(container).id);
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
  function moveControl(rec, parentId) {
    const target = containerOf(parentId);
    if (!target || target === rec.parent || target === rec) return;
    const cur = rec.rect || rec.design;
    detach(rec);
    attach(rec, target);
    rec.design = Object.assign({}, cur);
    rec.ref = Object.assign({}, target.actual);
  }

  function destroyControl(rec) {
    for (const child of [...rec.children]) destroyControl(child);
    if (rec.kind.destroy) rec.kind.destroy(rec);
    rec.listeners.abort();
    if (rec.el) rec.el.remove();
    detach(rec);
    state.controls.delete(rec.id);
    state.dirtyEdits.delete(rec.id);
    state.dirtyGrids.delete(rec.id);
  }

  function applyControlProps(rec, props, isNew) {
    Object.assign(rec.props, props);
    if (!isNew && 'parent' in props) moveControl(rec, props.parent);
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
    if (rec.kind.apply) rec.kind.apply(rec, props, isNew);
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
  function canSend(rec) {
    for (let c = rec; c && !c.isForm; c = c.parent) {
      if (c.props.enabled === false || c.props.visible === false) return false;
    }
    return state.controls.has(rec.id);
  }

  function onControlClick(rec, e) {
    if (!rec.kind.clicks) return;
    // A click inside a panel belongs to the innermost control; the panel only gets its own.
    if (rec.type === 'panel' && e.target !== rec.el) return;
    if (!canSend(rec)) return;
    queueEvent({ type: 'click', id: rec.id });
  }

  // ---------------------------------------------------------------- anchors and layout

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

  function layoutAll() {
    state.layoutPending = false;
    if (state.stopped) return;
    for (const form of state.forms.values()) {
      if (form.kind === 'page') form.actual = measurePage(form);
      layoutContainer(form);
    }
  }

  function scheduleLayout() {
    if (state.layoutPending) return;
    state.layoutPending = true;
    requestAnimationFrame(layoutAll);
  }

  // ---------------------------------------------------------------- control types

  function buildButton() {
    return make('button', 'ui-button', { type: 'button' });
  }

  function applyLabel(rec, p) {
    const node = rec.el;
    if ('text' in p) node.textContent = text(p.text);
    if ('align' in p) node.style.textAlign = text(p.align);
    if ('wrap' in p) node.classList.toggle('ui-nowrap', p.wrap === false);
  }

  function buildSpeedButton(rec) {
    const node = make('button', 'ui-speedbutton', { type: 'button' });
    rec.glyphEl = make('img', 'ui-glyph', { alt: '' });
    rec.glyphEl.style.display = 'none';
    rec.captionEl = make('span', 'ui-sb-caption');
    node.append(rec.glyphEl, rec.captionEl);
    return node;
  }

  function applySpeedButton(rec, p) {
    if ('caption' in p) rec.captionEl.innerHTML = text(p.caption);
    if ('glyph' in p) {
      if (p.glyph) {
        rec.glyphEl.src = text(p.glyph);
        rec.glyphEl.style.display = '';
      } else {
        rec.glyphEl.removeAttribute('src');
        rec.glyphEl.style.display = 'none';
      }
    }
  }

  function buildEdit(rec) {
    const node = make('input', 'ui-edit', { type: 'text', autocomplete: 'off' });
    node.addEventListener('input', () => state.dirtyEdits.add(rec.id), { signal: rec.listeners.signal });
    return node;
  }

  function applyEdit(rec, p) {
    const node = rec.el;
    if ('password' in p) node.type = p.password === true ? 'password' : 'text';
    if ('text' in p) {
      if (node.value !== text(p.text)) node.value = text(p.text);
      state.dirtyEdits.delete(rec.id);
    }
    if ('placeholder' in p) {
      if (p.placeholder) node.setAttribute('placeholder', text(p.placeholder));
      else node.removeAttribute('placeholder');
    }
    if ('border' in p) node.classList.toggle('ui-noborder', p.border === false);
    if ('align' in p) node.style.textAlign = text(p.align);
  }

  function applyImage(rec, p) {
    const node = rec.el;
    if ('src' in p) {
      if (p.src) node.src = text(p.src); else node.removeAttribute('src');
    }
    const q = rec.props;
    if (q.stretch === true && q.proportional !== true) node.style.objectFit = 'fill';
    else if (q.proportional === true || q.center === true) node.style.objectFit = 'contain';
    else node.style.objectFit = 'none';
    node.style.objectPosition = q.center === true || q.proportional === true ? 'center' : 'left top';
  }

  function applyPanel(rec, p) {
    if ('border' in p) rec.el.classList.toggle('ui-panel-border', p.border === true);
  }

  function buildProgress(rec) {
    const node = make('div', 'ui-progress', { role: 'progressbar' });
    rec.barEl = make('div', 'ui-progress-bar');
    node.appendChild(rec.barEl);
    return node;
  }

  function applyProgress(rec) {
    const q = rec.props;
    const min = num(q.min, 0);
    const max = num(q.max, 100);
    const pos = Math.min(max, Math.max(min, num(q.position, min)));
    const pct = max > min ? ((pos - min) * 100) / (max - min) : 0;
    rec.barEl.style.width = `${pct}%`;
    rec.el.setAttribute('aria-valuemin', String(min));
    rec.el.setAttribute('aria-valuemax', String(max));
    rec.el.setAttribute('aria-valuenow', String(pos));
  }

  // Grid: a table in a scrolling box; rows are lists of display texts, one per column.
  function buildGrid(rec) {
    const node = make('div', 'ui-grid ui-stripes', { tabindex: '0' });
    rec.table = make('table');
    rec.thead = make('thead');
    rec.tbody = make('tbody');
    rec.table.append(rec.thead, rec.tbody);
    rec.loadingEl = make('div', 'ui-grid-loading');
    rec.loadingEl.style.display = 'none';
    node.append(rec.table, rec.loadingEl);
    rec.selected = -1;
    const signal = rec.listeners.signal;
    rec.tbody.addEventListener('click', (e) => onGridClick(rec, e), { signal });
    rec.tbody.addEventListener('dblclick', (e) => onGridDblClick(rec, e), { signal });
    return node;
  }

  function gridColumns(rec) {
    return Array.isArray(rec.props.columns) ? rec.props.columns : [];
  }

  function renderGridHead(rec) {
    const tr = make('tr');
    let total = 0;
    gridColumns(rec).forEach((col, i) => {
      if (col.visible === false) return;
      const th = make('th', '', { scope: 'col', 'data-col': String(i) });
      th.textContent = text(col.title);
      const w = num(col.width, 80);
      th.style.width = `${w}px`;
      total += w;
      if (col.align) th.style.textAlign = text(col.align);
      tr.appendChild(th);
    });
    rec.thead.replaceChildren(tr);
    rec.table.style.width = total > 0 ? `${total}px` : '';
  }

  function renderGridRows(rec) {
    const cols = gridColumns(rec);
    const rows = Array.isArray(rec.props.rows) ? rec.props.rows : [];
    const frag = document.createDocumentFragment();
    rows.forEach((row, r) => {
      const tr = make('tr', '', { 'data-row': String(r) });
      cols.forEach((col, c) => {
        if (col.visible === false) return;
        const td = make('td', '', { 'data-col': String(c) });
        td.textContent = text(Array.isArray(row) ? row[c] : '');
        if (col.align) td.style.textAlign = text(col.align);
        tr.appendChild(td);
      });
      if (r === rec.selected) tr.setAttribute('aria-selected', 'true');
      frag.appendChild(tr);
    });
    rec.tbody.replaceChildren(frag);
  }

  function markGridSelected(rec, row) {
    const old = rec.tbody.rows[rec.selected];
    if (old) old.removeAttribute('aria-selected');
    rec.selected = row;
    const tr = rec.tbody.rows[row];
    if (tr) tr.setAttribute('aria-selected', 'true');
    return tr;
  }

  function scrollRowIntoView(rec, tr) {
    const box = rec.el;
    const head = rec.thead.offsetHeight;
    if (tr.offsetTop - head < box.scrollTop) box.scrollTop = tr.offsetTop - head;
    else if (tr.offsetTop + tr.offsetHeight > box.scrollTop + box.clientHeight) {
      box.scrollTop = tr.offsetTop + tr.offsetHeight - box.clientHeight;
    }
  }

  function applyGrid(rec, p) {
    if ('columns' in p) renderGridHead(rec);
    if ('selected' in p) {
      rec.selected = Math.trunc(num(p.selected, -1));
      state.dirtyGrids.delete(rec.id);
    }
    if ('columns' in p || 'rows' in p) renderGridRows(rec);
    else if ('selected' in p) markGridSelected(rec, rec.selected);
    if ('selected' in p && rec.tbody.rows[rec.selected] && rec.el.isConnected) {
      scrollRowIntoView(rec, rec.tbody.rows[rec.selected]);
    }
    if ('stripes' in p) rec.el.classList.toggle('ui-stripes', p.stripes !== false);
    if ('cellFont' in p) applyFont(rec.tbody, p.cellFont);
    if ('titleFont' in p) applyFont(rec.thead, p.titleFont);
    if ('loading' in p) rec.loadingEl.textContent = text(p.loading);
  }

  function gridHit(rec, e) {
    const tr = e.target.closest('tr');
    if (!tr || tr.parentNode !== rec.tbody || !canSend(rec)) return null;
    const td = e.target.closest('td');
    return { row: num(tr.dataset.row, -1), col: td ? num(td.dataset.col, -1) : -1 };
  }

  function onGridClick(rec, e) {
    const hit = gridHit(rec, e);
    if (!hit) return;
    // The second click of a double click on the same cell is not sent again.
    if (e.detail > 1 && rec.lastHit && rec.lastHit.row === hit.row && rec.lastHit.col === hit.col) return;
    rec.lastHit = hit;
    markGridSelected(rec, hit.row);
    state.dirtyGrids.add(rec.id);
    queueEvent({ type: 'cellclick', id: rec.id, row: hit.row, col: hit.col });
  }

  function onGridDblClick(rec, e) {
    if (!gridHit(rec, e)) return;
    queueEvent({ type: 'dblclick', id: rec.id });
  }

  function showGridLoading(rec, on) {
    const show = on && rec.props.loading && rec.props.visible !== false;
    rec.loadingEl.style.display = show ? '' : 'none';
  }

  // Timer: ticks with setTimeout re-armed after each tick; at most one event per timer waits.
  function armTimer(rec) {
    clearTimeout(rec.timerHandle);
    rec.timerHandle = 0;
    const interval = num(rec.props.interval, 1000);
    if (state.stopped || rec.props.enabled === false || !(interval > 0)) return;
    rec.timerHandle = setTimeout(() => tickTimer(rec), interval);
  }

  function tickTimer(rec) {
    rec.timerHandle = 0;
    if (state.stopped || state.controls.get(rec.id) !== rec) return;
    if (!rec.timerQueued) {
      rec.timerQueued = true;
      queueEvent({ type: 'timer', id: rec.id });
    }
    armTimer(rec);
  }

  function applyTimer(rec, p, isNew) {
    if (isNew || 'enabled' in p || 'interval' in p) armTimer(rec);
  }

  function stopTimer(rec) {
    clearTimeout(rec.timerHandle);
    rec.timerHandle = 0;
  }

  // html: sets markup, then runs its scripts in order; an external script loads before the
  // scripts after it run.
  function applyHtml(rec, p) {
    if (!('html' in p)) return;
    rec.htmlVersion = (rec.htmlVersion || 0) + 1;
    rec.el.innerHTML = text(p.html);
    runScripts(rec, [...rec.el.querySelectorAll('script')], rec.htmlVersion);
  }

  function isJavaScript(script) {
    const type = (script.getAttribute('type') || '').trim().toLowerCase();
    return type === '' || type === 'module' || /^(text|application)\/(x-)?(javascript|ecmascript)$/.test(type);
  }

  function runScripts(rec, scripts, version) {
    let i = 0;
    const next = () => {
      while (i < scripts.length) {
        if (state.stopped || rec.htmlVersion !== version || state.controls.get(rec.id) !== rec) return;
        const old = scripts[i++];
        const fresh = document.createElement('script');
        for (const a of old.attributes) fresh.setAttribute(a.name, a.value);
        if (old.hasAttribute('src') && isJavaScript(old)) {
          fresh.async = false;
          fresh.addEventListener('load', next, { once: true });
          fresh.addEventListener('error', next, { once: true });
          old.replaceWith(fresh);
          return;
        }
        fresh.textContent = old.textContent;
        old.replaceWith(fresh);
      }
    };
    next();
  }

  function applyUrlFrame(rec, p) {
    if ('url' in p) rec.el.src = p.url ? text(p.url) : 'about:blank';
  }

  // ---------------------------------------------------------------- busy masks

  // Covers a mask control's target while a click on its trigger is being handled.
  function coverTarget(mask) {
    const overlay = make('div', 'ui-busy', { role: 'status' });
    const label = make('span', 'ui-busy-text');
    label.textContent = text(mask.props.text);
    overlay.appendChild(label);
    const targetId = num(mask.props.target);
    const form = state.forms.get(targetId);
    const target = state.controls.get(targetId);
    if (!targetId) {
      overlay.classList.add('ui-busy-page');
      overlay.style.zIndex = String(Z_PAGE_BUSY);
      document.body.appendChild(overlay);
    } else if (form) {
      overlay.classList.add('ui-busy-fill');
      form.clientEl.appendChild(overlay);
    } else if (target && target.el && target.el.parentNode) {
      const t = target.el;
      overlay.style.left = `${t.offsetLeft}px`;
      overlay.style.top = `${t.offsetTop}px`;
      overlay.style.width = `${t.offsetWidth}px`;
      overlay.style.height = `${t.offsetHeight}px`;
      t.parentNode.appendChild(overlay);
    } else {
      return null;
    }
    return overlay;
  }

  function masksFor(event) {
    const covers = [];
    if (event.type !== 'click') return covers;
    for (const rec of state.controls.values()) {
      if (rec.type === 'mask' && num(rec.props.trigger) === event.id) {
        const overlay = coverTarget(rec);
        if (overlay) covers.push(overlay);
      }
    }
    return covers;
  }

  // ---------------------------------------------------------------- upload window

  function applyUpload(rec, p) {
    const showing = rec.win && !rec.win.hidden;
    if ('open' in p && p.open !== true) closeUploadWindow(rec);
    else if ('open' in p && !showing) openUploadWindow(rec);
    else if (rec.win) refreshUploadTexts(rec);
  }

  function openUploadWindow(rec) {
    if (rec.win) closeUploadWindow(rec);
    const win = { isUpload: true, rec, modal: true, hidden: false, maskEl: null, listeners: new AbortController() };
    const signal = win.listeners.signal;
    win.el = make('div', 'ui-upload', { role: 'dialog', 'aria-modal': 'true', 'data-name': rec.name });
    const title = makeTitleBar('', () => cancelUpload(rec), signal);
    win.captionEl = title.cap;

    const body = make('div', 'ui-upload-body');
    win.pickEl = make('div', 'ui-upload-pick');
    const inputId = `ui-upload-file-${rec.id}`;
    win.input = make('input', 'ui-file-input', { type: 'file', id: inputId });
    win.browseEl = make('label', 'ui-button ui-browse', { for: inputId });
    win.fileNameEl = make('span', 'ui-file-name');
    win.input.addEventListener('change', () => {
      const f = win.input.files && win.input.files[0];
      win.fileNameEl.textContent = f ? f.name : '';
    }, { signal });
    win.pickEl.append(win.input, win.browseEl, win.fileNameEl);

    win.waitEl = make('div', 'ui-upload-wait');
    win.waitTitleEl = make('div', 'ui-upload-wait-title', { role: 'heading', 'aria-level': '2' });
    win.waitTextEl = make('div', 'ui-upload-wait-text');
    win.progressEl = make('div', 'ui-progress ui-upload-progress', {
      role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0',
    });
    win.barEl = make('div', 'ui-progress-bar');
    win.progressEl.appendChild(win.barEl);
    win.waitEl.append(win.waitTitleEl, win.waitTextEl, win.progressEl);
    win.waitEl.style.display = 'none';

    const buttons = make('div', 'ui-upload-buttons');
    win.sendEl = make('button', 'ui-button ui-upload-send', { type: 'button' });
    win.cancelEl = make('button', 'ui-button ui-upload-cancel', { type: 'button' });
    win.sendEl.addEventListener('click', () => sendUpload(rec), { signal });
    win.cancelEl.addEventListener('click', () => cancelUpload(rec), { signal });
    buttons.append(win.sendEl, win.cancelEl);

    body.append(win.pickEl, win.waitEl, buttons);
    win.el.append(title.bar, body);
    makeDraggable(title.bar, win.el, signal);
    rec.win = win;
    refreshUploadTexts(rec);
    document.body.appendChild(win.el);
    centreInViewport(win.el);
    bringToFront(win);
  }

  function refreshUploadTexts(rec) {
    const win = rec.win;
    const p = rec.props;
    if (!win.done) win.captionEl.textContent = text(p.title);
    win.el.setAttribute('aria-label', text(p.title));
    win.browseEl.textContent = text(p.browse);
    win.sendEl.textContent = text(p.send);
    win.cancelEl.textContent = text(p.cancel);
    win.waitTitleEl.textContent = text(p.waitTitle);
    win.waitTextEl.textContent = text(p.waitText);
  }

  function setUploadWaiting(win, waiting) {
    win.pickEl.style.display = waiting ? 'none' : '';
    win.waitEl.style.display = waiting ? '' : 'none';
    win.sendEl.disabled = waiting;
    setUploadProgress(win, 0);
  }

  function setUploadProgress(win, pct) {
    win.barEl.style.width = `${pct}%`;
    win.progressEl.setAttribute('aria-valuenow', String(Math.round(pct)));
  }

  function closeUploadWindow(rec) {
    const win = rec.win;
    if (!win) return;
    rec.win = null;
    if (win.xhr) {
      const xhr = win.xhr;
      win.xhr = null;
      xhr.abort();
    }
    win.listeners.abort();
    dropWindow(win);
  }

  function cancelUpload(rec) {
    closeUploadWindow(rec);
    queueEvent({ type: 'uploadcancel', id: rec.id });
  }

  function finishUpload(xhr) {
    state.uploads.delete(xhr);
    checkIdle();
  }

  // Streams the chosen file as the raw request body, outside the event queue.
  function sendUpload(rec) {
    const win = rec.win;
    if (!win || win.xhr) return;
    const file = win.input.files && win.input.files[0];
    if (!file) {
      showAlert(text(rec.props.noFile), text(rec.props.title), 'warning');
      return;
    }
    const xhr = new XMLHttpRequest();
    win.xhr = xhr;
    state.uploads.add(xhr);
    setUploadWaiting(win, true);
    xhr.open('POST', '/~ui/upload');
    xhr.setRequestHeader('X-UI-Session', state.session);
    xhr.setRequestHeader('X-UI-Control', String(rec.id));
    xhr.setRequestHeader('X-UI-File-Name', encodeURIComponent(file.name));
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) setUploadProgress(win, (e.loaded * 100) / e.total);
    };
    xhr.onload = () => {
      try {
        uploadAnswered(rec, win, xhr);
      } finally {
        finishUpload(xhr);
      }
    };
    xhr.onerror = () => {
      try {
        if (win.xhr !== xhr) return;
        win.xhr = null;
        setUploadWaiting(win, false);
        showAlert(text(state.texts.connectionError), text(rec.props.errorTitle), 'error');
      } finally {
        finishUpload(xhr);
      }
    };
    xhr.onabort = () => finishUpload(xhr);
    xhr.send(file);
  }

  // With a token the window goes and the handler gets the file; a refusal is shown, the window
  // stays open.
  function uploadAnswered(rec, win, xhr) {
    if (win.xhr !== xhr) return;
    win.xhr = null;
    let reply = null;
    try { reply = JSON.parse(xhr.responseText); } catch (err) { reply = null; }
    if (xhr.status === 200 && reply && reply.token) {
      setUploadProgress(win, 100);
      win.done = true;
      win.captionEl.textContent = text(rec.props.doneTitle);
      win.hidden = true;
      win.el.style.display = 'none';
      restack();
      queueEvent({ type: 'uploaded', id: rec.id, token: text(reply.token) });
      return;
    }
    setUploadWaiting(win, false);
    const reason = reply && reply.error ? reply.error : (xhr.statusText || String(xhr.status));
    showAlert(text(reason), text(rec.props.errorTitle), 'error');
  }

  // ---------------------------------------------------------------- message boxes

  const ICONS = {
    question: '<svg viewBox="0 0 32 32" aria-hidden="true"><circle cx="16" cy="16" r="14" fill="#5b84b1"/><path d="M11.5 12.2a4.5 4.5 0 1 1 6.6 4c-1.3.7-2.1 1.4-2.1 2.9v.9" fill="none" stroke="#fff" stroke-width="2.6" stroke-linecap="round"/><circle cx="16" cy="24" r="1.7" fill="#fff"/></svg>',
    info: '<svg viewBox="0 0 32 32" aria-hidden="true"><circle cx="16" cy="16" r="14" fill="#5b84b1"/><circle cx="16" cy="9.5" r="1.9" fill="#fff"/><rect x="14.4" y="13" width="3.2" height="11" rx="1.2" fill="#fff"/></svg>',
    warning: '<svg viewBox="0 0 32 32" aria-hidden="true"><path d="M16 3 30 28H2z" fill="#d9a33a" stroke-linejoin="round"/><rect x="14.5" y="11" width="3" height="9" rx="1.2" fill="#fff"/><circle cx="16" cy="23.6" r="1.7" fill="#fff"/></svg>',
    error: '<svg viewBox="0 0 32 32" aria-hidden="true"><circle cx="16" cy="16" r="14" fill="#c0504a"/><path d="m11 11 10 10M21 11 11 21" stroke="#fff" stroke-width="3" stroke-linecap="round"/></svg>',
  };

  // An in-page box with a title, an icon, a message and buttons; answer(key) closes it.
  function showBox({ title, icon, fill, buttons, onAnswer }) {
    const listeners = new AbortController();
    const signal = listeners.signal;
    const z = Z_BOXES + 2 * state.boxCount++;
    const mask = make('div', 'ui-modal-mask');
    mask.style.zIndex = String(z);
    const box = make('div', 'ui-msgbox', { role: 'dialog', 'aria-modal': 'true' });
    box.style.zIndex = String(z + 1);
    const answer = (key) => {
      listeners.abort();
      box.remove();
      mask.remove();
      state.boxCount = Math.max(0, state.boxCount - 1);
      if (onAnswer) onAnswer(key);
    };
    const bar = makeTitleBar(title, () => answer('closed'), signal);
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

  function showAlert(message, title, icon) {
    const page = pageForm();
    showBox({
      title: title || (page && page.props.caption) || document.title,
      icon: icon || 'info',
      fill: (node) => { node.textContent = message; },
      buttons: [{ key: 'ok', caption: text(state.texts.ok) }],
    });
  }

  function showConfirm(ch) {
    const keys = Array.isArray(ch.buttons) && ch.buttons.length ? ch.buttons : ['yes', 'no'];
    showBox({
      title: text(ch.title),
      icon: ICONS[ch.icon] ? ch.icon : 'question',
      fill: (node) => { node.innerHTML = text(ch.html); },
      buttons: keys.map((k) => ({ key: text(k), caption: text(state.texts[k] || k) })),
      onAnswer: (key) => queueEvent({ type: 'confirm', box: ch.box, answer: key }),
    });
  }

  // ---------------------------------------------------------------- connection state

  function showStatus() {
    if (state.statusEl) return;
    const box = make('div', 'ui-status', { role: 'status' });
    box.style.zIndex = String(Z_STATUS);
    const head = make('div', 'ui-status-title');
    head.textContent = text(state.texts.connectionError);
    const line = make('div', 'ui-status-text');
    line.textContent = text(state.texts.retrying);
    box.append(head, line);
    document.body.appendChild(box);
    state.statusEl = box;
  }

  function hideStatus() {
    if (state.statusEl) state.statusEl.remove();
    state.statusEl = null;
  }

  function showUnavailable() {
    hideStatus();
    stopAll();
    const mask = make('div', 'ui-modal-mask ui-fatal-mask');
    mask.style.zIndex = String(Z_FATAL);
    const box = make('div', 'ui-fatal', { role: 'alertdialog', 'aria-modal': 'true' });
    box.style.zIndex = String(Z_FATAL + 1);
    box.textContent = text(state.texts.unavailable);
    document.body.append(mask, box);
    centreInViewport(box);
  }

  // Ends all activity: timers, requests, uploads and the window's listeners.
  function stopAll() {
    state.stopped = true;
    for (const rec of state.controls.values()) if (rec.type === 'timer') stopTimer(rec);
    if (state.abortRequest) state.abortRequest.abort();
    for (const xhr of [...state.uploads]) xhr.abort();
    state.uploads.clear();
    state.global.abort();
    state.queue.length = 0;
    resolveIdle();
  }

  function replaceDocument(html) {
    stopAll();
    document.open();
    document.write(html);
    document.close();
  }

  // ---------------------------------------------------------------- the event pipeline

  function queueEvent(event) {
    if (state.stopped) return;
    state.queue.push({ event, covers: masksFor(event) });
    pump();
  }

  // The values changed since the last request, the page's size among them when it changed.
  function collectValues() {
    const values = [];
    for (const id of state.dirtyEdits) {
      const rec = state.controls.get(id);
      if (rec) values.push({ id, text: rec.el.value });
    }
    for (const id of state.dirtyGrids) {
      const rec = state.controls.get(id);
      if (rec) values.push({ id, row: rec.selected });
    }
    state.dirtyEdits.clear();
    state.dirtyGrids.clear();
    const page = pageForm();
    if (page && page.props.visible !== false) {
      const width = page.el.clientWidth;
      const height = page.el.clientHeight;
      const last = state.sentSize;
      if (!last || last.id !== page.id || last.width !== width || last.height !== height) {
        values.push({ id: page.id, width, height });
        state.sentSize = { id: page.id, width, height };
      }
    }
    return values;
  }

  function pump() {
    if (state.stopped || !state.booted || state.inFlight) return;
    const item = state.queue.shift();
    if (!item) {
      checkIdle();
      return;
    }
    if (item.event.type === 'timer') {
      const timer = state.controls.get(item.event.id);
      if (timer) timer.timerQueued = false;
    }
    state.seq += 1;
    item.body = JSON.stringify({ session: state.session, seq: state.seq, values: collectValues(), event: item.event });
    state.inFlight = item;
    startGridLoading(item);
    sendWithRetry(item.body).then((answer) => finishEvent(item, answer));
  }

  function finishEvent(item, answer) {
    clearTimeout(item.loadingTimer);
    for (const rec of state.controls.values()) if (rec.type === 'grid') showGridLoading(rec, false);
    for (const overlay of item.covers) overlay.remove();
    state.inFlight = null;
    if (!answer || state.stopped) return;
    applyAnswer(answer);
    if (state.stopped) return;
    checkActivation();
    pump();
  }

  function startGridLoading(item) {
    if (!USER_EVENTS.has(item.event.type)) return;
    item.loadingTimer = setTimeout(() => {
      if (state.inFlight !== item) return;
      const front = frontForm();
      for (const rec of state.controls.values()) {
        if (rec.type === 'grid' && front && rec.formId === front.id) showGridLoading(rec, true);
      }
    }, GRID_LOADING_DELAY_MS);
  }

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  // Posts one request: {answer}, {retry} for a lost answer, or {fatal} for a refused request.
  async function postOnce(body) {
    const ctrl = new AbortController();
    state.abortRequest = ctrl;
    const limit = Math.min(Math.max(num(state.texts.ajaxTimeout, 30000), 1000), 2147483647);
    const timeout = setTimeout(() => ctrl.abort(), limit);
    try {
      const res = await fetch('/~ui/event', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body,
        signal: ctrl.signal,
        cache: 'no-store',
        credentials: 'same-origin',
      });
      if (res.status >= 500 || res.status === 408 || res.status === 429) return { retry: true };
      if (!res.ok) return { fatal: true };
      return { answer: await res.json() };
    } catch (err) {
      return { retry: true };
    } finally {
      clearTimeout(timeout);
      if (state.abortRequest === ctrl) state.abortRequest = null;
    }
  }

  // Sends the same request (same seq, same values) until it is answered, backing off; gives up
  // after about half a minute of failures.
  async function sendWithRetry(body) {
    let failingSince = 0;
    let delay = RETRY_FIRST_MS;
    for (;;) {
      const result = await postOnce(body);
      if (state.stopped) return null;
      if (result.answer) {
        hideStatus();
        return result.answer;
      }
      if (result.fatal) {
        showUnavailable();
        return null;
      }
      const now = Date.now();
      if (!failingSince) failingSince = now;
      const failing = now - failingSince;
      if (failing >= GIVE_UP_MS) {
        showUnavailable();
        return null;
      }
      showStatus();
      await sleep(Math.min(delay, GIVE_UP_MS - failing));
      if (state.stopped) return null;
      delay = Math.min(delay * 2, RETRY_MAX_MS);
    }
  }

  function applyChange(ch) {
    switch (ch.op) {
      case 'form':
        createForm(ch);
        break;
      case 'set': {
        const props = ch.props || {};
        const form = state.forms.get(ch.id);
        if (form) applyFormProps(form, props);
        const rec = state.controls.get(ch.id);
        if (rec) applyControlProps(rec, props, false);
        break;
      }
      case 'remove':
        removeForm(ch.id);
        break;
      case 'focus': {
        const rec = state.controls.get(ch.id);
        if (rec && rec.el) rec.el.focus();
        break;
      }
      case 'confirm':
        showConfirm(ch);
        break;
      case 'alert':
        showAlert(text(ch.text));
        break;
      default:
        console.warn('ui: unknown change', ch);
    }
  }

  function applyAnswer(answer) {
    if (answer.document != null) {
      replaceDocument(text(answer.document));
      return;
    }
    const changes = Array.isArray(answer.changes) ? answer.changes : [];
    // The element that will get the focus is layed out first, so focus comes after layout.
    const focus = [];
    for (const ch of changes) {
      try {
        if (ch.op === 'focus') focus.push(ch);
        else applyChange(ch);
      } catch (err) {
        console.error('ui: change failed', ch, err);
      }
    }
    layoutAll();
    for (const ch of focus) applyChange(ch);
  }

  // ---------------------------------------------------------------- idle, for tests

  function isIdle() {
    return state.stopped || (state.booted && !state.inFlight && state.queue.length === 0 && state.uploads.size === 0);
  }

  function resolveIdle() {
    const waiters = state.idleWaiters;
    state.idleWaiters = [];
    for (const resolve of waiters) resolve();
  }

  function checkIdle() {
    if (isIdle()) resolveIdle();
  }

  function idle() {
    return new Promise((resolve) => {
      state.idleWaiters.push(resolve);
      checkIdle();
    });
  }

  // ---------------------------------------------------------------- start

  function showLoading(on) {
    const node = document.getElementById('ui-loading');
    if (node) node.style.display = on ? '' : 'none';
  }

  function readBoot() {
    const node = document.getElementById('ui-boot');
    return node ? JSON.parse(node.textContent) : {};
  }

  function boot() {
    const data = readBoot();
    state.session = text(data.session);
    Object.assign(state.texts, data.texts || {});
    showLoading(true);
    window.addEventListener('resize', scheduleLayout, { signal: state.global.signal });
    applyAnswer(data.answer || {});
    if (state.stopped) return;
    showLoading(false);
    state.booted = true;
    const page = pageForm();
    if (page) {
      state.activatedPages.add(page.id);
      state.lastFront = page.id;
      queueEvent({ type: 'activate', id: page.id });
    }
    checkActivation();
    pump();
  }

  const placed = true;
  const CONTROL_TYPES = {
    label: { build: () => make('div', 'ui-label'), apply: applyLabel, clicks: true, placed },
    button: { build: buildButton, apply: (rec, p) => { if ('caption' in p) rec.el.innerHTML = text(p.caption); }, clicks: true, placed },
    speedbutton: { build: buildSpeedButton, apply: applySpeedButton, clicks: true, placed },
    edit: { build: buildEdit, apply: applyEdit, placed },
    image: { build: () => make('img', 'ui-image', { alt: '' }), apply: applyImage, clicks: true, placed },
    panel: { build: () => make('div', 'ui-panel'), apply: applyPanel, clicks: true, placed },
    progress: { build: buildProgress, apply: applyProgress, placed },
    grid: { build: buildGrid, apply: applyGrid, placed },
    timer: { apply: applyTimer, destroy: stopTimer },
    html: { build: () => make('div', 'ui-html'), apply: applyHtml, placed },
    urlframe: { build: () => make('iframe', 'ui-urlframe', { src: 'about:blank' }), apply: applyUrlFrame, placed },
    mask: {},
    upload: { apply: applyUpload, destroy: closeUploadWindow },
    unknown: { build: () => make('div', 'ui-unknown'), placed },
  };

  window.ui = {
    idle,
    get seq() { return state.seq; },
    get session() { return state.session; },
    front() {
      const f = frontForm();
      return f ? f.name : null;
    },
  };

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', boot, { once: true });
  } else {
    boot();
  }
})();
