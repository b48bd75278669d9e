// Progress bar: the filled share of its range.
import { make, num } from './dom.js';
import { register } from './registry.js';

register('progress', {
  build(page, rec) {
    const node = make('div', 'ui-progress', { role: 'progressbar' });
    rec.barEl = make('div', 'ui-progress-bar');
    node.appendChild(rec.barEl);
    return node;
  },
  apply(page, rec) {
    const q = rec.props;
    const min = num(q.min, 0);
    const max = num(q.max, 100);
    const pos = Math.min(max, Math.max(min, num(q.position, min)));
    const pct = max > min ? ((pos - min) * 100) / (max - min) : 0;
    rec.barEl.style.width = `${pct}%`;
    rec.el.setAttribute('aria-valuemin', String(min));
    rec.el.setAttribute('aria-valuemax', String(max));
    rec.el.setAttribute('aria-valuenow', String(pos));
  },
  placed: true,
});
