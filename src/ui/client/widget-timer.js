// Timer: ticks with setTimeout re-armed after each tick; the event queue lets only a few ticks
// of one timer wait.
import { config } from './config.js';
import { num } from './dom.js';
import { register } from './registry.js';

function armTimer(page, rec) {
  clearTimeout(rec.timerHandle);
  rec.timerHandle = 0;
  const interval = num(rec.props.interval, config.defaultTimerIntervalMs);
  if (page.stopped || rec.props.enabled === false || !(interval > 0)) return;
  rec.timerHandle = setTimeout(() => tickTimer(page, rec), interval);
}

function tickTimer(page, rec) {
  rec.timerHandle = 0;
  if (page.stopped || page.controls.get(rec.id) !== rec) return;
  page.queue({ type: 'timer', id: rec.id });
  armTimer(page, rec);
}

function stopTimer(page, rec) {
  clearTimeout(rec.timerHandle);
  rec.timerHandle = 0;
}

register('timer', {
  apply(page, rec, p, isNew) {
    if (isNew || 'enabled' in p || 'interval' in p) armTimer(page, rec);
  },
  destroy: stopTimer,
  stop: stopTimer,
});
