// Timer: ticks with setTimeout re-armed after each tick; the event queue lets only a few ticks
// of one timer wait.
import { config } from './config.js';
import { num } from './dom.js';
import { register } from './registry.js';
import { queueEvent, state } from './state.js';

function armTimer(rec) {
  clearTimeout(rec.timerHandle);
  rec.timerHandle = 0;
  const interval = num(rec.props.interval, config.defaultTimerIntervalMs);
  if (state.stopped || rec.props.enabled === false || !(interval > 0)) return;
  rec.timerHandle = setTimeout(() => tickTimer(rec), interval);
}

function tickTimer(rec) {
  rec.timerHandle = 0;
  if (state.stopped || state.controls.get(rec.id) !== rec) return;
  queueEvent({ type: 'timer', id: rec.id });
  armTimer(rec);
}

function stopTimer(rec) {
  clearTimeout(rec.timerHandle);
  rec.timerHandle = 0;
}

register('timer', {
  apply(rec, p, isNew) {
    if (isNew || 'enabled' in p || 'interval' in p) armTimer(rec);
  },
  destroy: stopTimer,
  stop: stopTimer,
});
