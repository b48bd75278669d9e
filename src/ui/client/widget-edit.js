// Edit: a one-line text field; its text goes to the server with the next event once typed in.
import { make, text } from './dom.js';
import { register } from './registry.js';
import { state } from './state.js';

register('edit', {
  build(rec) {
    const node = make('input', 'ui-edit', { type: 'text', autocomplete: 'off' });
    node.addEventListener('input', () => state.dirtyEdits.add(rec.id), { signal: rec.listeners.signal });
    return node;
  },
  apply(rec, p) {
    const node = rec.el;
    if ('password' in p) node.type = p.password === true ? 'password' : 'text';
    if ('text' in p) {
      if (node.value !== text(p.text)) node.value = text(p.text);
      state.dirtyEdits.delete(rec.id);
    }
    if ('placeholder' in p) {
      if (p.placeholder) node.setAttribute('placeholder', text(p.placeholder));
      else node.removeAttribute('placeholder');
    }
    if ('maxLength' in p) {
      if (p.maxLength > 0) node.maxLength = p.maxLength;
      else node.removeAttribute('maxlength');
    }
    if ('border' in p) node.classList.toggle('ui-noborder', p.border === false);
    if ('align' in p) node.style.textAlign = text(p.align);
  },
  placed: true,
  focusable: true,
});
