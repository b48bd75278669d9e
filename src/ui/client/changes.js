// Applies an answer: a new document, or the list of changes to forms and controls.
import { showAlert, showConfirm } from './boxes.js';
import { text } from './dom.js';
import { applyControlProps, applyFormProps, createForm, removeForm } from './forms.js';
import { layoutAll } from './layout.js';

function applyChange(page, ch) {
  switch (ch.op) {
    case 'form':
      createForm(page, ch);
      break;
    case 'set': {
      const props = ch.props || {};
      const form = page.forms.get(ch.id);
      if (form) applyFormProps(page, form, props);
      const rec = page.controls.get(ch.id);
      if (rec) applyControlProps(page, rec, props, false);
      break;
    }
    case 'remove':
      removeForm(page, ch.id);
      break;
    case 'focus': {
      const rec = page.controls.get(ch.id);
      if (rec && rec.el) rec.el.focus();
      break;
    }
    case 'confirm':
      showConfirm(page, ch);
      break;
    case 'alert':
      showAlert(page, text(ch.text));
      break;
    default:
      console.warn('ui: unknown change', ch);
  }
}

export function applyAnswer(page, answer) {
  if (answer.document != null) {
    page.replaceDocument(text(answer.document));
    return;
  }
  const changes = Array.isArray(answer.changes) ? answer.changes : [];
  // The element that will get the focus is layed out first, so focus comes after layout.
  const focus = [];
  for (const ch of changes) {
    try {
      if (ch.op === 'focus') focus.push(ch);
      else applyChange(page, ch);
    } catch (err) {
      console.error('ui: change failed', ch, err);
    }
  }
  layoutAll(page);
  for (const ch of focus) applyChange(page, ch);
}
