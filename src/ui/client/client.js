// Browser client of the server-driven UI, loaded as a module. The server describes forms and
// controls; the modules beside this one render them, send the user's events one at a time and
// apply the changes the server answers with. No framework, no build step.
import { hideStatus, showStatus, showUnavailable } from './boxes.js';
import { applyAnswer } from './changes.js';
import { applyConfig } from './config.js';
import { text } from './dom.js';
import { EventQueue, collectValues } from './events.js';
import { scheduleLayout } from './layout.js';
import { checkIdle, idle } from './lifecycle.js';
import { queueEvent, state } from './state.js';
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

function makeEventQueue(session) {
  return new EventQueue(session, {
    values: collectValues,
    apply(answer) {
      applyAnswer(answer);
      if (!state.stopped) checkActivation();
    },
    onQueued: masksWhileQueued,
    onSending: gridLoadingWhileSent,
    onTrouble: showStatus,
    onRecovered: hideStatus,
    onGiveUp: showUnavailable,
    onIdle: checkIdle,
  }, { useSocket: wantsSocket() });
}

function boot() {
  const data = readBoot();
  state.session = text(data.session);
  Object.assign(state.texts, data.texts || {});
  applyConfig(data.config);
  state.events = makeEventQueue(state.session);
  showLoading(true);
  window.addEventListener('resize', scheduleLayout, { signal: state.global.signal });
  installTabOrder(state.global.signal);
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
  state.events.start();
}

window.ui = {
  idle,
  get seq() { return state.events ? state.events.seq : 0; },
  get transport() { return state.events ? state.events.transport : null; },
  get session() { return state.session; },
  front() {
    const f = frontForm();
    return f ? f.name : null;
  },
};

// A module runs after the document is parsed.
boot();
