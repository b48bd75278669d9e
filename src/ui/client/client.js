// Browser client of the server-driven UI, loaded as a module. The server describes forms and
// controls; the modules beside this one render them, send the user's events one at a time and
// apply the changes the server answers with. No framework; the build joins the modules into
// one file (tools/bundle.cpp).
import { hideStatus, showRefused, showStatus, showUnavailable } from './boxes.js';
import { applyAnswer } from './changes.js';
import { applyConfig } from './config.js';
import { text } from './dom.js';
import { EventQueue } from './events.js';
import { scheduleLayout } from './layout.js';
import { Page } from './page.js';
import { installTabOrder } from './taborder.js';
import { checkActivation, frontForm, pageForm } from './windows.js';
import './widget-label.js';
import './widget-button.js';
import './widget-edit.js';
import './widget-image.js';
import './widget-panel.js';
import './widget-progress.js';
import { gridLoadingWhileSent } from './widget-grid.js';
import './widget-timer.js';
import './widget-html.js';
import { masksWhileQueued } from './widget-mask.js';
import './widget-upload.js';

function showLoading(on) {
  const node = document.getElementById('ui-loading');
  if (node) node.style.display = on ? '' : 'none';
}

function readBoot() {
  const node = document.getElementById('ui-boot');
  return node ? JSON.parse(node.textContent) : {};
}

// Events go over the page's socket; "?transport=post" in the page's address keeps them on POST
// (what a page whose socket cannot be opened falls back to anyway).
function wantsSocket() {
  return new URLSearchParams(location.search).get('transport') !== 'post';
}

// The page form's client size while it is shown: it goes with the next event when it changed.
function shownPageSize(page) {
  const main = pageForm(page);
  if (!main || main.props.visible === false) return null;
  return { id: main.id, width: main.el.clientWidth, height: main.el.clientHeight };
}

function makeEventQueue(page) {
  return new EventQueue(page.session, {
    apply(answer) {
      applyAnswer(page, answer);
      if (!page.stopped) checkActivation(page);
    },
    pageSize: () => shownPageSize(page),
    onQueued: (event) => masksWhileQueued(page, event),
    onSending: (event) => gridLoadingWhileSent(page, event),
    onTrouble: () => showStatus(page),
    onRecovered: () => hideStatus(page),
    onRefused: () => showRefused(page),
    onGiveUp: () => showUnavailable(page),
    onIdle: () => page.checkIdle(),
  }, { useSocket: wantsSocket() });
}

// The test hooks: settling, and what the page uses now.
function exposeHooks(page) {
  window.ui = {
    idle: () => page.idle(),
    get seq() { return page.events.seq; },
    get transport() { return page.events.transport; },
    get session() { return page.session; },
    front() {
      const f = frontForm(page);
      return f ? f.name : null;
    },
  };
}

function boot() {
  const data = readBoot();
  applyConfig(data.config);
  const page = new Page(text(data.session), data.texts);
  page.events = makeEventQueue(page);
  page.events.open();
  exposeHooks(page);
  showLoading(true);
  window.addEventListener('resize', () => scheduleLayout(page), { signal: page.listeners.signal });
  installTabOrder(page);
  applyAnswer(page, data.answer || {});
  if (page.stopped) return;
  showLoading(false);
  page.booted = true;
  // The page is activated first, then the dialog in front of it, if any.
  const main = pageForm(page);
  if (main && page.windows.activates(main)) page.queue({ type: 'activate', id: main.id });
  checkActivation(page);
  page.events.start();
}

// A module runs after the document is parsed.
boot();
