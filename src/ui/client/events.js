// The event pipeline: one event at a time goes out with the values changed since the last one
// (event -> request -> answer -> changes applied -> next event).
import { config } from './config.js';
import { PostTransport, SocketTransport, socketUrl } from './transport.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether a body is over the server's limit: the server would refuse it, and a socket cut
// while the frame is still being sent tells the page nothing of why.
function overLimit(body) {
  // A UTF-16 unit is at most three bytes of UTF-8.
  if (body.length * 3 <= config.maxEventBytes) return false;
  return new TextEncoder().encode(body).length > config.maxEventBytes;
}

// Owns the waiting events, the one in flight, the values changed since the last request, the
// page size last sent, and the transport: the page's event socket, or POST /~ui/event when the
// page asks for it (useSocket false) or its socket cannot be opened; a page that fell back to
// POST tries the socket again now and then, the pause doubling, and goes back to it once it
// opens. A lost answer is asked for again with the same number and values (the server answers
// a repeated number with the answer it kept); after long enough of failures it gives up. An
// event the server refuses is dropped, its number going to the next one, and the page goes on.
//   apply(answer)       applies an answer
//   pageSize()          {id, width, height} of the shown page, or null
//   onQueued(event)     returns what undoes its effect once the event is answered
//   onSending(event)    likewise, from the moment it is sent
//   onTrouble(), onRecovered(), onRefused(), onGiveUp(), onIdle()
export class EventQueue {
  #transport;
  #hooks;
  #waiting = [];
  #inFlight = null;
  #seq = 0;
  #started = false;
  #stopped = false;
  #changed = new Map();   // control id -> reads the value to send: {text} or {row}
  #sentSize = null;       // {id, width, height} last sent
  #socketRetry = { timer: 0, delay: 0, trying: null };

  constructor(session, hooks, { useSocket = true } = {}) {
    this.session = session;
    this.#hooks = hooks;
    this.#transport = useSocket ? new SocketTransport(socketUrl(session), { early: true }) : new PostTransport();
  }

  get seq() { return this.#seq; }

  // 'socket' or 'post': what carries the events now.
  get transport() { return this.#transport instanceof SocketTransport ? 'socket' : 'post'; }

  // A control's value changed here: read() gives what goes with the next event.
  valueChanged(id, read) {
    this.#changed.set(id, read);
  }

  // The server has set the control's value, or the control or page is gone: nothing to send.
  forget(id) {
    this.#changed.delete(id);
    if (this.#sentSize && this.#sentSize.id === id) this.#sentSize = null;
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

  // Opens the page's socket, if it has one, ahead of the first event: called before the first
  // page is drawn, so that the handshake goes on meanwhile.
  open() {
    if (this.#transport instanceof SocketTransport) {
      this.#transport.connect().catch((err) => { if (err.kind === 'unopened') this.#fallBack(); });
    }
  }

  start() {
    this.#started = true;
    this.#pump();
  }

  stop() {
    this.#stopped = true;
    this.#waiting.length = 0;
    clearTimeout(this.#socketRetry.timer);
    if (this.#socketRetry.trying) this.#socketRetry.trying.close();
    this.#transport.close();
  }

  // The values changed since the last request, the page's size among them when it changed.
  #takeValues() {
    const values = [];
    for (const [id, read] of this.#changed) values.push({ id, ...read() });
    this.#changed.clear();
    const size = this.#hooks.pageSize();
    const last = this.#sentSize;
    if (size && (!last || last.id !== size.id || last.width !== size.width || last.height !== size.height)) {
      values.push({ id: size.id, width: size.width, height: size.height });
      this.#sentSize = size;
    }
    return values;
  }

  #fallBack() {
    if (!(this.#transport instanceof SocketTransport)) return;
    this.#transport.close();
    this.#transport = new PostTransport();
    this.#socketRetry.delay = config.socketRetryFirstMs;
    this.#scheduleSocketRetry();
  }

  #scheduleSocketRetry() {
    if (this.#stopped) return;
    const retry = this.#socketRetry;
    retry.timer = setTimeout(() => this.#trySocket(), retry.delay);
    retry.delay = Math.min(retry.delay * 2, config.socketRetryMaxMs);
  }

  // Opens a socket beside the POST transport; the events go over it from the next one on.
  #trySocket() {
    const socket = new SocketTransport(socketUrl(this.session));
    this.#socketRetry.trying = socket;
    socket.connect().then(() => {
      this.#socketRetry.trying = null;
      if (this.#stopped) return socket.close();
      this.#transport = socket;
    }, () => {
      this.#socketRetry.trying = null;
      socket.close();
      this.#scheduleSocketRetry();
    });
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
    const body = JSON.stringify({ session: this.session, seq: this.#seq, values: this.#takeValues(), event: item.event });
    this.#inFlight = item;
    item.undo.push(this.#hooks.onSending(item.event));
    this.#sendWithRetry(body).then((outcome) => this.#finish(item, outcome));
  }

  #finish(item, outcome) {
    for (const undo of item.undo) undo();
    this.#inFlight = null;
    if (this.#stopped) return;
    if (outcome.refused) {
      // The server never took this number: the next event carries it. The page's size goes
      // again with that one.
      this.#seq -= 1;
      this.#sentSize = null;
      this.#hooks.onRefused();
    } else if (outcome.answer) {
      this.#hooks.apply(outcome.answer);
    } else {
      return;
    }
    this.#pump();
  }

  // Resolves with {answer}, {refused: true}, or {} once the page has given up or stopped.
  async #sendWithRetry(body) {
    if (overLimit(body)) return { refused: true };
    let failingSince = 0;
    let delay = config.retryFirstMs;
    for (;;) {
      let failure;
      try {
        const answer = await this.#transport.send(body);
        if (this.#stopped) return {};
        this.#hooks.onRecovered();
        return { answer };
      } catch (err) {
        failure = err;
      }
      if (this.#stopped) return {};
      if (failure.kind === 'refused') {
        this.#hooks.onRecovered();
        return { refused: true };
      }
      if (failure.kind === 'unopened') {
        this.#fallBack();
        continue;
      }
      // A socket that broke is opened again at once, the first time without any fuss.
      if (failure.kind === 'broken' && !failingSince) {
        failingSince = Date.now();
        await sleep(config.socketReconnectMs);
        continue;
      }
      if (failure.kind === 'fatal') {
        this.#hooks.onGiveUp();
        return {};
      }
      const now = Date.now();
      if (!failingSince) failingSince = now;
      const failing = now - failingSince;
      if (failing >= config.giveUpMs) {
        this.#hooks.onGiveUp();
        return {};
      }
      this.#hooks.onTrouble();
      await sleep(Math.min(delay, config.giveUpMs - failing));
      if (this.#stopped) return {};
      delay = Math.min(delay * 2, config.retryMaxMs);
    }
  }
}
