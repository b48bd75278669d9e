// The control types the client can show. Each widget module registers its type; each hook is
// given the Page the control is on:
//   build(page, rec) -> element     the control's element (none for timers and the like)
//   apply(page, rec, props, isNew)  what its own props do
//   destroy(page, rec), stop(page, rec)   when it goes / when the page stops
//   placed: laid out by its bounds; clicks: sends "click"; focusable: a stop of the Tab key
const kinds = new Map();

const UNKNOWN = { build: () => { const n = document.createElement('div'); n.className = 'ui-unknown'; return n; }, placed: true };

export function register(type, kind) {
  kinds.set(type, Object.freeze({ ...kind }));
}

export function kindOf(type) {
  return kinds.get(type) || UNKNOWN;
}
