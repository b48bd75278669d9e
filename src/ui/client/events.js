// The event pipeline: one event at a time goes out with the values changed since the last one
// (event -> request -> answer -> changes applied -> next event).
import { config } from './config.js';
import { state } from './state.js';
import { PostTransport, SocketTransport, socketUrl } from './transport.js';
import { pageForm } from './windows.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Owns the waiting events, the one in flight and the transport: the page's event socket, or
// POST /~ui/event when the socket cannot be opened (then for the rest of the page's life) or
// the page asks for it (useSocket false). A lost answer is asked for again with the same number
// and values (the server answers a repeated number with the answer it kept); after long enough
// of failures it gives up.
//   values()            the values to send with the next event
//   apply(answer)       applies an answer
//   onQueued(event)     returns what undoes its effect once the event is answered
//   onSending(event)    likewise, from the moment it is sent
//   onTrouble(), onRecovered(), onGiveUp(), onIdle()
export class EventQueue {
  #transport;
  #hooks;
  #waiting = [];
  #inFlight = null;
  #seq = 0;
  #started = false;
  #stopped = false;

  constructor(session, hooks, { useSocket = true } = {}) {
    this.session = session;
    this.#hooks = hooks;
    this.#transport = useSocket ? new SocketTransport(socketUrl(session)) : new PostTransport();
  }

  get seq() { return this.#seq; }

  // 'socket' or 'post': what carries the events now.
  get transport() { return this.#transport instanceof SocketTransport ? 'socket' : 'post'; }

  #fallBack() {
    if (!(this.#transport instanceof SocketTransport)) return;
    this.#transport.close();
    this.#transport = new PostTransport();
  }

  isIdle() {
    return this.#started && !this.#inFlight && this.#waiting.length === 0;
  }

  push(event) {
    if (this.#stopped) return;
    if (event.type === 'timer' && this.#waitingTicks(event.id) >= config.maxWaitingTicks) return;
    this.#waiting.push({ event, undo: [this.#hooks.onQueued(event)] });
    this.#pump();
  }

  start() {
    this.#started = true;
    if (this.#transport instanceof SocketTransport) {
      this.#transport.connect().catch((err) => { if (err.unopened) this.#fallBack(); });
    }
    this.#pump();
  }

  stop() {
    this.#stopped = true;
    this.#waiting.length = 0;
    this.#transport.close();
  }

  #waitingTicks(id) {
    return this.#waiting.filter((item) => item.event.type === 'timer' && item.event.id === id).length;
  }

  #pump() {
    if (this.#stopped || !this.#started || this.#inFlight) return;
    const item = this.#waiting.shift();
    if (!item) {
      this.#hooks.onIdle();
      return;
    }
    this.#seq += 1;
    const body = JSON.stringify({ session: this.session, seq: this.#seq, values: this.#hooks.values(), event: item.event });
    this.#inFlight = item;
    item.undo.push(this.#hooks.onSending(item.event));
    this.#sendWithRetry(body).then((answer) => this.#finish(item, answer));
  }

  #finish(item, answer) {
    for (const undo of item.undo) undo();
    this.#inFlight = null;
    if (!answer || this.#stopped) return;
    this.#hooks.apply(answer);
    this.#pump();
  }

  async #sendWithRetry(body) {
    let failingSince = 0;
    let delay = config.retryFirstMs;
    for (;;) {
      let failure;
      try {
        const answer = await this.#transport.send(body);
        if (this.#stopped) return null;
        this.#hooks.onRecovered();
        return answer;
      } catch (err) {
        failure = err;
      }
      if (this.#stopped) return null;
      if (failure.unopened) {
        this.#fallBack();
        continue;
      }
      // A socket that broke is opened again at once, the first time without any fuss.
      if (failure.broken && !failingSince) {
        failingSince = Date.now();
        await sleep(config.socketReconnectMs);
        continue;
      }
      if (failure.fatal === true) {
        this.#hooks.onGiveUp();
        return null;
      }
      const now = Date.now();
      if (!failingSince) failingSince = now;
      const failing = now - failingSince;
      if (failing >= config.giveUpMs) {
        this.#hooks.onGiveUp();
        return null;
      }
      this.#hooks.onTrouble();
      await sleep(Math.min(delay, config.giveUpMs - failing));
      if (this.#stopped) return null;
      delay = Math.min(delay * 2, config.retryMaxMs);
    }
  }
}

// The values changed since the last request, the page's size among them when it changed.
export function collectValues() {
  const values = [];
  for (const id of state.dirtyEdits) {
    const rec = state.controls.get(id);
    if (rec) values.push({ id, text: rec.el.value });
  }
  for (const id of state.dirtyGrids) {
    const rec = state.controls.get(id);
    if (rec) values.push({ id, row: rec.selected });
  }
  state.dirtyEdits.clear();
  state.dirtyGrids.clear();
  const page = pageForm();
  if (page && page.props.visible !== false) {
    const width = page.el.clientWidth;
    const height = page.el.clientHeight;
    const last = state.sentSize;
    if (!last || last.id !== page.id || last.width !== width || last.height !== height) {
      values.push({ id: page.id, width, height });
      state.sentSize = { id: page.id, width, height };
    }
  }
  return values;
}
