// Buttons: a push button whose caption is markup, and a flat button with a glyph. A caption
// keeps the lines its markup gives unless the control asks to wrap.
import { make, text } from './dom.js';
import { register } from './registry.js';

function applyWrap(node, p) {
  if ('wrap' in p) node.classList.toggle('ui-wrap', p.wrap === true);
}

register('button', {
  build: () => make('button', 'ui-button', { type: 'button' }),
  apply(page, rec, p) {
    if ('caption' in p) rec.el.innerHTML = text(p.caption);
    applyWrap(rec.el, p);
  },
  clicks: true,
  placed: true,
  focusable: true,
});

register('speedbutton', {
  build(page, rec) {
    const node = make('button', 'ui-speedbutton', { type: 'button' });
    rec.glyphEl = make('img', 'ui-glyph', { alt: '' });
    rec.glyphEl.style.display = 'none';
    rec.captionEl = make('span', 'ui-sb-caption');
    node.append(rec.glyphEl, rec.captionEl);
    return node;
  },
  apply(page, rec, p) {
    if ('caption' in p) rec.captionEl.innerHTML = text(p.caption);
    applyWrap(rec.el, p);
    if ('glyph' in p) {
      if (p.glyph) {
        rec.glyphEl.src = text(p.glyph);
        rec.glyphEl.style.display = '';
      } else {
        rec.glyphEl.removeAttribute('src');
        rec.glyphEl.style.display = 'none';
      }
    }
  },
  clicks: true,
  placed: true,
  focusable: true,
});
