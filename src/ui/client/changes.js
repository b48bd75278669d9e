// Applies an answer: a new document, or the list of changes to forms and controls.
import { showAlert, showConfirm } from './boxes.js';
import { text } from './dom.js';
import { applyControlProps, applyFormProps, createForm, removeForm } from './forms.js';
import { layoutAll } from './layout.js';
import { replaceDocument } from './lifecycle.js';
import { state } from './state.js';

function applyChange(ch) {
  switch (ch.op) {
    case 'form':
      createForm(ch);
      break;
    case 'set': {
      const props = ch.props || {};
      const form = state.forms.get(ch.id);
      if (form) applyFormProps(form, props);
      const rec = state.controls.get(ch.id);
      if (rec) applyControlProps(rec, props, false);
      break;
    }
    case 'remove':
      removeForm(ch.id);
      break;
    case 'focus': {
      const rec = state.controls.get(ch.id);
      if (rec && rec.el) rec.el.focus();
      break;
    }
    case 'confirm':
      showConfirm(ch);
      break;
    case 'alert':
      showAlert(text(ch.text));
      break;
    default:
      console.warn('ui: unknown change', ch);
  }
}

export function applyAnswer(answer) {
  if (answer.document != null) {
    replaceDocument(text(answer.document));
    return;
  }
  const changes = Array.isArray(answer.changes) ? answer.changes : [];
  // The element that will get the focus is layed out first, so focus comes after layout.
  const focus = [];
  for (const ch of changes) {
    try {
      if (ch.op === 'focus') focus.push(ch);
      else applyChange(ch);
    } catch (err) {
      console.error('ui: change failed', ch, err);
    }
  }
  layoutAll();
  for (const ch of focus) applyChange(ch);
}
