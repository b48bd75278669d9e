// One browser page and what it holds: the session it speaks for, the words it shows, the forms
// and controls the server described, its floating windows, its event queue, the uploads that run
// beside the queue, and its end. Each module is handed the Page it works on.
import { WindowStack } from './windows.js';

const DEFAULT_TEXTS = {
  yes: '是', no: '否', ok: '确定', close: '关闭',
  unavailable: '服务已中断，请刷新',
  refused: '输入的内容过长或无法识别，服务器没有接受这次操作。',
  connectionError: 'Connection Error', retrying: 'Retrying...',
  uploadWaiting: '网络连接中断，恢复后继续上传…',
};

export class Page {
  #idleWaiters = [];

  constructor(session, texts) {
    this.session = session;
    this.texts = { ...DEFAULT_TEXTS, ...(texts || {}) };
    this.forms = new Map();       // id -> form record
    this.controls = new Map();    // id -> control record
    this.created = 0;             // controls made so far; each record keeps its number
    this.waiting = new Map();     // parent id -> controls waiting for that parent to be described
    this.windows = new WindowStack();
    this.openBoxes = 0;           // message boxes shown
    this.statusBox = null;        // the connection's state, while shown
    this.layoutPending = false;
    this.uploads = new Set();     // uploads running outside the queue (each has abort())
    this.events = null;           // the EventQueue, given at boot
    this.listeners = new AbortController(); // the window's and document's listeners
    this.booted = false;
    this.stopped = false;
  }

  // Queues an event of the user; nothing once the page has stopped.
  queue(event) {
    if (!this.stopped && this.events) this.events.push(event);
  }

  // True when nothing is queued, in flight or uploading (the tests wait on that).
  isIdle() {
    if (this.stopped) return true;
    return this.booted && this.events.isIdle() && this.uploads.size === 0;
  }

  checkIdle() {
    if (this.isIdle()) this.#resolveIdle();
  }

  idle() {
    return new Promise((resolve) => {
      this.#idleWaiters.push(resolve);
      this.checkIdle();
    });
  }

  #resolveIdle() {
    const waiters = this.#idleWaiters;
    this.#idleWaiters = [];
    for (const resolve of waiters) resolve();
  }

  // Ends all activity: timers, requests, uploads and the window's listeners.
  stop() {
    this.stopped = true;
    for (const rec of this.controls.values()) if (rec.kind.stop) rec.kind.stop(this, rec);
    if (this.events) this.events.stop();
    for (const upload of [...this.uploads]) upload.abort();
    this.uploads.clear();
    this.listeners.abort();
    this.#resolveIdle();
  }

  replaceDocument(html) {
    this.stop();
    document.open();
    document.write(html);
    document.close();
  }
}
