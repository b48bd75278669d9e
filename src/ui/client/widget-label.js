// Label: plain text, spaces and line breaks kept; "wrap": false keeps it on one line.
import { make, text } from './dom.js';
import { register } from './registry.js';

register('label', {
  build: () => make('div', 'ui-label'),
  apply(page, rec, p) {
    const node = rec.el;
    if ('text' in p) node.textContent = text(p.text);
    if ('align' in p) node.style.textAlign = text(p.align);
    if ('wrap' in p) node.classList.toggle('ui-nowrap', p.wrap === false);
  },
  clicks: true,
  placed: true,
});
