// The upload window: picks a file and streams it as the raw body of its own request, outside
// the event queue; the handler gets the file through an "uploaded" event.
import { showAlert } from './boxes.js';
import { centreInViewport, make, makeDraggable, makeTitleBar, text } from './dom.js';
import { register } from './registry.js';

function applyUpload(page, rec, p) {
  const showing = rec.win && !rec.win.hidden;
  if ('open' in p && p.open !== true) closeUploadWindow(page, rec);
  else if ('open' in p && !showing) openUploadWindow(page, rec);
  else if (rec.win) refreshUploadTexts(rec);
}

function openUploadWindow(page, rec) {
  if (rec.win) closeUploadWindow(page, rec);
  const win = { isUpload: true, rec, modal: true, hidden: false, maskEl: null, listeners: new AbortController() };
  const signal = win.listeners.signal;
  win.el = make('div', 'ui-upload', { role: 'dialog', 'aria-modal': 'true', 'data-name': rec.name });
  const title = makeTitleBar('', page.texts.close, () => cancelUpload(page, rec), signal);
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
  win.sendEl.addEventListener('click', () => sendUpload(page, rec), { signal });
  win.cancelEl.addEventListener('click', () => cancelUpload(page, rec), { signal });
  buttons.append(win.sendEl, win.cancelEl);

  body.append(win.pickEl, win.waitEl, buttons);
  win.el.append(title.bar, body);
  makeDraggable(title.bar, win.el, signal);
  rec.win = win;
  refreshUploadTexts(rec);
  document.body.appendChild(win.el);
  centreInViewport(win.el);
  page.windows.bringToFront(win);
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

function closeUploadWindow(page, rec) {
  const win = rec.win;
  if (!win) return;
  rec.win = null;
  if (win.xhr) {
    const xhr = win.xhr;
    win.xhr = null;
    xhr.abort();
  }
  win.listeners.abort();
  page.windows.drop(win);
}

function cancelUpload(page, rec) {
  closeUploadWindow(page, rec);
  page.queue({ type: 'uploadcancel', id: rec.id });
}

function finishUpload(page, xhr) {
  page.uploads.delete(xhr);
  page.checkIdle();
}

// Streams the chosen file as the raw request body, outside the event queue.
function sendUpload(page, rec) {
  const win = rec.win;
  if (!win || win.xhr) return;
  const file = win.input.files && win.input.files[0];
  if (!file) {
    showAlert(page, text(rec.props.noFile), text(rec.props.title), 'warning');
    return;
  }
  const xhr = new XMLHttpRequest();
  win.xhr = xhr;
  page.uploads.add(xhr);
  setUploadWaiting(win, true);
  xhr.open('POST', '/~ui/upload');
  xhr.setRequestHeader('X-UI-Session', page.session);
  xhr.setRequestHeader('X-UI-Control', String(rec.id));
  xhr.setRequestHeader('X-UI-File-Name', encodeURIComponent(file.name));
  xhr.setRequestHeader('Content-Type', 'application/octet-stream');
  xhr.upload.onprogress = (e) => {
    if (e.lengthComputable && e.total > 0) setUploadProgress(win, (e.loaded * 100) / e.total);
  };
  xhr.onload = () => {
    try {
      uploadAnswered(page, rec, win, xhr);
    } finally {
      finishUpload(page, xhr);
    }
  };
  xhr.onerror = () => {
    try {
      if (win.xhr !== xhr) return;
      win.xhr = null;
      setUploadWaiting(win, false);
      showAlert(page, text(page.texts.connectionError), text(rec.props.errorTitle), 'error');
    } finally {
      finishUpload(page, xhr);
    }
  };
  xhr.onabort = () => finishUpload(page, xhr);
  xhr.send(file);
}

// With a token the window goes and the handler gets the file; a refusal is shown, the window
// stays open.
function uploadAnswered(page, rec, win, xhr) {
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
    page.windows.restack();
    page.queue({ type: 'uploaded', id: rec.id, token: text(reply.token) });
    return;
  }
  setUploadWaiting(win, false);
  const reason = reply && reply.error ? reply.error : (xhr.statusText || String(xhr.status));
  showAlert(page, text(reason), text(rec.props.errorTitle), 'error');
}

register('upload', { apply: applyUpload, destroy: closeUploadWindow });
