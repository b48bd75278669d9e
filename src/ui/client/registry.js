// The control types the client can show. Each widget module registers its type:
//   build(rec) -> element     the control's element (none for timers and the like)
//   apply(rec, props, isNew)  what its own props do
//   destroy(rec), stop(rec)   when it goes / when the page stops
//   placed: laid out by its bounds; clicks: sends "click"; focusable: a stop of the Tab key
const kinds = new Map();

const UNKNOWN = { build: () => { const n = document.createElement('div'); n.className = 'ui-unknown'; return n; }, placed: true };

export function register(type, kind) {
  kinds.set(type, Object.freeze({ ...kind }));
}

export function kindOf(type) {
  return kinds.get(type) || UNKNOWN;
}
