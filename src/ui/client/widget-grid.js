// Grid: a table in a scrolling box; rows are lists of display texts, one per column. A click
// selects its row here at once and on the server with the event.
import { config } from './config.js';
import { canSend } from './forms.js';
import { applyFont, make, num, text } from './dom.js';
import { register } from './registry.js';
import { frontForm } from './windows.js';

function buildGrid(page, rec) {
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
  rec.tbody.addEventListener('click', (e) => onGridClick(page, rec, e), { signal });
  rec.tbody.addEventListener('dblclick', (e) => onGridDblClick(page, rec, e), { signal });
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
    const w = num(col.width, config.defaultColumnWidth);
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

function applyGrid(page, rec, p) {
  if ('columns' in p) renderGridHead(rec);
  if ('selected' in p) {
    rec.selected = Math.trunc(num(p.selected, -1));
    page.events.forget(rec.id);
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

function gridHit(page, rec, e) {
  const tr = e.target.closest('tr');
  if (!tr || tr.parentNode !== rec.tbody || !canSend(page, rec)) return null;
  const td = e.target.closest('td');
  return { row: num(tr.dataset.row, -1), col: td ? num(td.dataset.col, -1) : -1 };
}

function onGridClick(page, rec, e) {
  const hit = gridHit(page, rec, e);
  if (!hit) return;
  // The second click of a double click on the same cell is not sent again.
  if (e.detail > 1 && rec.lastHit && rec.lastHit.row === hit.row && rec.lastHit.col === hit.col) return;
  rec.lastHit = hit;
  markGridSelected(rec, hit.row);
  page.events.valueChanged(rec.id, () => ({ row: rec.selected }));
  page.queue({ type: 'cellclick', id: rec.id, row: hit.row, col: hit.col });
}

function onGridDblClick(page, rec, e) {
  if (!gridHit(page, rec, e)) return;
  page.queue({ type: 'dblclick', id: rec.id });
}

function showGridLoading(rec, on) {
  const show = on && rec.props.loading && rec.props.visible !== false;
  rec.loadingEl.style.display = show ? '' : 'none';
}

// Events a person started: while one is slow, grids of the front form show their loading text.
const USER_EVENTS = new Set(['click', 'dblclick', 'cellclick', 'close', 'confirm', 'uploaded', 'uploadcancel']);

// Called as an event is sent; the returned function ends its loading texts.
export function gridLoadingWhileSent(page, event) {
  const timer = USER_EVENTS.has(event.type) ? setTimeout(() => {
    const front = frontForm(page);
    for (const rec of page.controls.values()) {
      if (rec.type === 'grid' && front && rec.formId === front.id) showGridLoading(rec, true);
    }
  }, config.gridLoadingDelayMs) : 0;
  return () => {
    clearTimeout(timer);
    for (const rec of page.controls.values()) if (rec.type === 'grid') showGridLoading(rec, false);
  };
}

register('grid', { build: buildGrid, apply: applyGrid, placed: true, focusable: true });
