// html: sets markup, then runs its scripts in order; an external script loads before the
// scripts after it run. urlframe: a frame showing an address.
import { make, text } from './dom.js';
import { register } from './registry.js';

function isJavaScript(script) {
  const type = (script.getAttribute('type') || '').trim().toLowerCase();
  return type === '' || type === 'module' || /^(text|application)\/(x-)?(javascript|ecmascript)$/.test(type);
}

function runScripts(page, rec, scripts, version) {
  let i = 0;
  const next = () => {
    while (i < scripts.length) {
      if (page.stopped || rec.htmlVersion !== version || page.controls.get(rec.id) !== rec) return;
      const old = scripts[i++];
      const fresh = document.createElement('script');
      for (const a of old.attributes) fresh.setAttribute(a.name, a.value);
      if (old.hasAttribute('src') && isJavaScript(old)) {
        fresh.async = false;
        fresh.addEventListener('load', next, { once: true });
        fresh.addEventListener('error', next, { once: true });
        old.replaceWith(fresh);
        return;
      }
      fresh.textContent = old.textContent;
      old.replaceWith(fresh);
    }
  };
  next();
}

register('html', {
  build: () => make('div', 'ui-html'),
  apply(page, rec, p) {
    if (!('html' in p)) return;
    rec.htmlVersion = (rec.htmlVersion || 0) + 1;
    rec.el.innerHTML = text(p.html);
    runScripts(page, rec, [...rec.el.querySelectorAll('script')], rec.htmlVersion);
  },
  placed: true,
});

register('urlframe', {
  build: () => make('iframe', 'ui-urlframe', { src: 'about:blank' }),
  apply(page, rec, p) {
    if ('url' in p) rec.el.src = p.url ? text(p.url) : 'about:blank';
  },
  placed: true,
});
