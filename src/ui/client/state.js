// What the client knows of the page: the forms and controls the server described, the window
// stack, and the edits made since the last request. One object, shared by the modules.
export const state = {
  session: '',
  texts: {
    yes: '是', no: '否', ok: '确定', close: '关闭',
    unavailable: '服务已中断，请刷新',
    connectionError: 'Connection Error', retrying: 'Retrying...',
    uploadWaiting: '网络连接中断，恢复后继续上传…',
  },
  booted: false,
  stopped: false,
  events: null,            // the EventQueue, made at boot
  forms: new Map(),        // id -> form record
  controls: new Map(),     // id -> control record
  created: 0,              // controls made so far; each record keeps its number
  windows: [],             // dialogs and upload windows, bottom to top
  dirtyEdits: new Set(),   // edit ids whose text changed since the last request
  dirtyGrids: new Set(),   // grid ids whose selected row changed since the last request
  sentSize: null,          // page size last sent: {id, width, height}
  lastFront: 0,
  activatedPages: new Set(),
  uploads: new Set(),      // uploads running outside the queue (each has abort())
  boxCount: 0,
  statusEl: null,
  idleWaiters: [],
  layoutPending: false,
  waiting: new Map(),      // parent id -> controls waiting for that parent to be described
  global: new AbortController(),
};

// Queues an event of the user; nothing once the page has stopped.
export function queueEvent(event) {
  if (!state.stopped && state.events) state.events.push(event);
}
