// Edit: a one-line text field; its text goes to the server with the next event once typed in.
// It is named after its control, so that the browser and its password manager know the field;
// what they may fill in comes from "autocomplete" (nothing without it).
import { make, text } from './dom.js';
import { register } from './registry.js';

register('edit', {
  build(page, rec) {
    const node = make('input', 'ui-edit', {
      type: 'text', autocomplete: 'off', name: rec.name, id: `ui-edit-${rec.id}`,
    });
    node.addEventListener('input', () => page.events.valueChanged(rec.id, () => ({ text: node.value })),
      { signal: rec.listeners.signal });
    return node;
  },
  apply(page, rec, p) {
    const node = rec.el;
    if ('password' in p) node.type = p.password === true ? 'password' : 'text';
    if ('text' in p) {
      if (node.value !== text(p.text)) node.value = text(p.text);
      page.events.forget(rec.id);
    }
    if ('placeholder' in p) {
      if (p.placeholder) node.setAttribute('placeholder', text(p.placeholder));
      else node.removeAttribute('placeholder');
    }
    if ('maxLength' in p) {
      if (p.maxLength > 0) node.maxLength = p.maxLength;
      else node.removeAttribute('maxlength');
    }
    if ('autocomplete' in p) node.setAttribute('autocomplete', text(p.autocomplete) || 'off');
    if ('border' in p) node.classList.toggle('ui-noborder', p.border === false);
    if ('align' in p) node.style.textAlign = text(p.align);
  },
  placed: true,
  focusable: true,
});
