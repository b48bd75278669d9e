// Panel: a container; the form tree lays out its children inside it.
import { make } from './dom.js';
import { register } from './registry.js';

register('panel', {
  build: () => make('div', 'ui-panel'),
  apply(page, rec, p) {
    if ('border' in p) rec.el.classList.toggle('ui-panel-border', p.border === true);
  },
  clicks: true,
  placed: true,
});
