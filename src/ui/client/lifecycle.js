// The page's end, and waiting until it has nothing left to send (the tests wait on that).
import { state } from './state.js';

export function isIdle() {
  if (state.stopped) return true;
  return state.booted && state.events.isIdle() && state.uploads.size === 0;
}

function resolveIdle() {
  const waiters = state.idleWaiters;
  state.idleWaiters = [];
  for (const resolve of waiters) resolve();
}

export function checkIdle() {
  if (isIdle()) resolveIdle();
}

export function idle() {
  return new Promise((resolve) => {
    state.idleWaiters.push(resolve);
    checkIdle();
  });
}

// Ends all activity: timers, requests, uploads and the window's listeners.
export function stopAll() {
  state.stopped = true;
  for (const rec of state.controls.values()) if (rec.kind.stop) rec.kind.stop(rec);
  if (state.events) state.events.stop();
  for (const xhr of [...state.uploads]) xhr.abort();
  state.uploads.clear();
  state.global.abort();
  resolveIdle();
}

export function replaceDocument(html) {
  stopAll();
  document.open();
  document.write(html);
  document.close();
}
