// The upload window: picks a file and sends it as a resumable upload (resumable.js), outside the
// event queue; the handler gets the file through an "uploaded" event.
import { showAlert } from './boxes.js';
import { centreInViewport, make, makeDraggable, makeTitleBar, text } from './dom.js';
import { register } from './registry.js';
import { ResumableUpload } from './resumable.js';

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
  win.retryEl = make('div', 'ui-upload-retry', { role: 'status' });
  win.retryEl.textContent = text(page.texts.uploadWaiting);
  win.retryEl.style.display = 'none';
  win.waitEl.append(win.waitTitleEl, win.waitTextEl, win.progressEl, win.retryEl);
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
  if (win.upload) {
    const upload = win.upload;
    win.upload = null;
    // A window closed by the server (its upload done) keeps nothing to drop; one closed before
    // that drops what the server kept.
    if (win.done) upload.abort(); else upload.cancel();
    finishUpload(page, upload);
  }
  win.listeners.abort();
  page.windows.drop(win);
}

function cancelUpload(page, rec) {
  closeUploadWindow(page, rec);
  page.queue({ type: 'uploadcancel', id: rec.id });
}

function finishUpload(page, upload) {
  page.uploads.delete(upload);
  page.checkIdle();
}

function setUploadWaitingForLink(win, waiting) {
  win.retryEl.style.display = waiting ? '' : 'none';
}

// Sends the chosen file in chunks outside the event queue; a broken link pauses it and it goes on
// by itself while the window is open.
function sendUpload(page, rec) {
  const win = rec.win;
  if (!win || win.upload) return;
  const file = win.input.files && win.input.files[0];
  if (!file) {
    showAlert(page, text(rec.props.noFile), text(rec.props.title), 'warning');
    return;
  }
  setUploadWaiting(win, true);
  const upload = new ResumableUpload(file, {
    session: page.session,
    control: rec.id,
    on: {
      progress: (sent, total) => setUploadProgress(win, total > 0 ? (sent * 100) / total : 100),
      waiting: (waiting) => setUploadWaitingForLink(win, waiting),
      // The page counts as idle once the upload has gone from page.uploads: what follows it
      // (the event, the alert) is there first.
      done: (token) => {
        if (win.upload === upload) uploadReceived(page, rec, win, token);
        finishUpload(page, upload);
      },
      refused: (reason) => {
        if (win.upload === upload) {
          win.upload = null;
          setUploadWaiting(win, false);
          setUploadWaitingForLink(win, false);
          showAlert(page, text(reason), text(rec.props.errorTitle), 'error');
        }
        finishUpload(page, upload);
      },
    },
  });
  win.upload = upload;
  page.uploads.add(upload);
  upload.start();
}

// The file is in: the window goes and the handler gets the file.
function uploadReceived(page, rec, win, token) {
  win.upload = null;
  setUploadProgress(win, 100);
  win.done = true;
  win.captionEl.textContent = text(rec.props.doneTitle);
  win.hidden = true;
  win.el.style.display = 'none';
  page.windows.restack();
  page.queue({ type: 'uploaded', id: rec.id, token: text(token) });
}

register('upload', { apply: applyUpload, destroy: closeUploadWindow });
