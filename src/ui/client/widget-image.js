// Image: a picture, stretched, centred or scaled within its box as its props say.
import { make, text } from './dom.js';
import { register } from './registry.js';

register('image', {
  build: () => make('img', 'ui-image', { alt: '' }),
  apply(page, rec, p) {
    const node = rec.el;
    if ('src' in p) {
      if (p.src) node.src = text(p.src); else node.removeAttribute('src');
    }
    const q = rec.props;
    if (q.stretch === true && q.proportional !== true) node.style.objectFit = 'fill';
    else if (q.proportional === true || q.center === true) node.style.objectFit = 'contain';
    else node.style.objectFit = 'none';
    node.style.objectPosition = q.center === true || q.proportional === true ? 'center' : 'left top';
  },
  clicks: true,
  placed: true,
});
