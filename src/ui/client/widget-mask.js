// Busy mask: while a click on its trigger is handled, its target (the page, a form or a
// control) is covered with its text.
import { config } from './config.js';
import { make, num, text } from './dom.js';
import { register } from './registry.js';

function coverTarget(page, mask) {
  const overlay = make('div', 'ui-busy', { role: 'status' });
  const label = make('span', 'ui-busy-text');
  label.textContent = text(mask.props.text);
  overlay.appendChild(label);
  const targetId = num(mask.props.target);
  const form = page.forms.get(targetId);
  const target = page.controls.get(targetId);
  if (!targetId) {
    overlay.classList.add('ui-busy-page');
    overlay.style.zIndex = String(config.z.pageBusy);
    document.body.appendChild(overlay);
  } else if (form) {
    overlay.classList.add('ui-busy-fill');
    form.clientEl.appendChild(overlay);
  } else if (target && target.el && target.el.parentNode) {
    const t = target.el;
    overlay.style.left = `${t.offsetLeft}px`;
    overlay.style.top = `${t.offsetTop}px`;
    overlay.style.width = `${t.offsetWidth}px`;
    overlay.style.height = `${t.offsetHeight}px`;
    t.parentNode.appendChild(overlay);
  } else {
    return null;
  }
  return overlay;
}

// Called as an event is queued; the returned function takes the covers away.
export function masksWhileQueued(page, event) {
  const covers = [];
  if (event.type === 'click') {
    for (const rec of page.controls.values()) {
      if (rec.type === 'mask' && num(rec.props.trigger) === event.id) {
        const overlay = coverTarget(page, rec);
        if (overlay) covers.push(overlay);
      }
    }
  }
  return () => { for (const overlay of covers) overlay.remove(); };
}

register('mask', {});
