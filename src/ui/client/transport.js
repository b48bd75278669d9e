// How one event reaches the server: send(eventJson) resolves with the answer, or rejects with a
// TransportError whose kind says what may help.
import { config } from './config.js';

// What a failed send means for its event:
//   retry     the answer was lost or the server is busy or away: ask again with the same body
//   broken    the page's socket broke: ask again on a new one
//   unopened  the event socket could not be opened at all: ask again over POST
//   refused   the server will never take this event (too large, malformed): drop it, go on
//   fatal     the page cannot go on
export class TransportError extends Error {
  constructor(message, kind) {
    super(message);
    this.name = 'TransportError';
    this.kind = kind;
  }
}

// An answer's status as a kind of failure. A front answers 410 while the session's server is
// marked down and 502-504 while it cannot reach it: the server may come back, so these are
// asked again like overload and timeouts. The server refuses an event it cannot read with 400
// and one over its size limit with 413.
export function failureOfStatus(status) {
  if (status >= 500 || status === 408 || status === 410 || status === 429) return 'retry';
  if (status === 400 || status === 413) return 'refused';
  return 'fatal';
}

// Close codes of a socket the server closed because of the frame it was sent: a policy it
// breaks (1008), too big (1009), or data it does not take (1003).
const REFUSING_CLOSE_CODES = new Set([1003, 1008, 1009]);

function requestTimeoutMs() {
  return Math.min(Math.max(config.ajaxTimeoutMs, config.minRequestTimeoutMs), config.maxRequestTimeoutMs);
}

// Each event is a POST of its JSON; an answer lost to the network, a timeout or an overloaded
// server may be asked for again, any other refusal may not.
export class PostTransport {
  constructor(url = '/~ui/event') {
    this.url = url;
    this.request = null;
  }

  async send(body) {
    const ctrl = new AbortController();
    this.request = ctrl;
    const timeout = setTimeout(() => ctrl.abort(), requestTimeoutMs());
    let res;
    try {
      res = await fetch(this.url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body,
        signal: ctrl.signal,
        cache: 'no-store',
        credentials: 'same-origin',
      });
      if (!res.ok) throw new TransportError(`HTTP ${res.status}`, failureOfStatus(res.status));
      return await res.json();
    } catch (err) {
      if (err instanceof TransportError) throw err;
      throw new TransportError(String(err), 'retry');
    } finally {
      clearTimeout(timeout);
      if (this.request === ctrl) this.request = null;
    }
  }

  // Drops the request on its way, if any; its send() rejects.
  close() {
    if (this.request) this.request.abort();
  }
}

// The page's event socket (ws: or wss: as the page itself came). Each event is one text frame,
// answered by one frame: the answer, or {"status":N,"error":…} where a POST would have had
// that status. A socket that breaks is opened again for the next send.
export function socketUrl(session) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/~ui/socket?session=${encodeURIComponent(session)}`;
}

// The socket the page opened to this address while the client was still loading (the page's
// inline script sets window.uiEarlySocket), if it is still opening or open; taken once.
function takeEarlySocket(url) {
  const ws = window.uiEarlySocket;
  if (!ws) return null;
  delete window.uiEarlySocket;
  if (ws.url === url && (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN)) return ws;
  ws.close();
  return null;
}

export class SocketTransport {
  // early: take the socket the page opened before the client ran, if it is for this address.
  constructor(url, { early = false } = {}) {
    this.url = url;
    this.early = early ? takeEarlySocket(url) : null;  // not yet handed to #open
    this.socket = null;   // open
    this.opening = null;  // promise of the socket being opened
    this.pending = null;  // { ws, resolve, reject, timeout } of the event in flight
    this.closed = false;
  }

  // Resolves with an open socket; rejects (unopened) when it cannot be opened.
  connect() {
    if (this.closed) return Promise.reject(new TransportError('closed', 'retry'));
    if (this.socket) return Promise.resolve(this.socket);
    if (!this.opening) {
      // Cleared once settled (at once for an early socket already open), after being set.
      const opening = this.#open();
      this.opening = opening;
      const clear = () => { if (this.opening === opening) this.opening = null; };
      opening.then(clear, clear);
    }
    return this.opening;
  }

  #open() {
    return new Promise((resolve, reject) => {
      let ws = this.early;
      this.early = null;
      try {
        if (!ws) ws = new WebSocket(this.url);
      } catch (err) {
        reject(new TransportError(String(err), 'unopened'));
        return;
      }
      let settled = false;
      const refused = () => {
        clearTimeout(timer);
        if (settled) return;
        settled = true;
        reject(new TransportError('event socket refused', 'unopened'));
      };
      const timer = setTimeout(() => { refused(); ws.close(); }, config.socketOpenTimeoutMs);
      const opened = () => {
        clearTimeout(timer);
        if (settled) return ws.close();
        settled = true;
        if (this.closed) {
          ws.close();
          reject(new TransportError('closed', 'retry'));
          return;
        }
        this.socket = ws;
        resolve(ws);
      };
      ws.onerror = () => { if (this.socket !== ws) refused(); };
      ws.onclose = (e) => {
        if (this.socket !== ws) return refused();
        this.socket = null;
        this.#fail(ws, REFUSING_CLOSE_CODES.has(e.code)
          ? new TransportError(`event refused (socket closed with ${e.code})`, 'refused')
          : new TransportError('event socket closed', 'broken'));
      };
      ws.onmessage = (msg) => this.#answered(ws, msg.data);
      // An early socket may have opened before it was taken.
      if (ws.readyState === WebSocket.OPEN) opened();
      else ws.onopen = opened;
    });
  }

  async send(body) {
    const ws = await this.connect();
    // Closed in the moment between opening and sending: a frame sent now would go nowhere.
    if (ws.readyState !== WebSocket.OPEN) {
      if (this.socket === ws) this.socket = null;
      throw new TransportError('event socket closed', 'broken');
    }
    return new Promise((resolve, reject) => {
      // An answer that takes too long is given up with its socket; the next send opens another.
      const timeout = setTimeout(() => {
        this.#fail(ws, new TransportError('event socket timed out', 'broken'));
        this.#drop(ws);
      }, requestTimeoutMs());
      this.pending = { ws, resolve, reject, timeout };
      try {
        ws.send(body);
      } catch (err) {
        this.#fail(ws, new TransportError(String(err), 'broken'));
        this.#drop(ws);
      }
    });
  }

  #answered(ws, data) {
    const pending = this.pending;
    if (!pending || pending.ws !== ws) return;
    let answer;
    try {
      answer = JSON.parse(data);
    } catch (err) {
      this.#fail(ws, new TransportError('unreadable answer', 'broken'));
      this.#drop(ws);
      return;
    }
    this.#settle();
    if (answer && typeof answer.status === 'number' && answer.seq === undefined) {
      pending.reject(new TransportError(`status ${answer.status}`, failureOfStatus(answer.status)));
    } else {
      pending.resolve(answer);
    }
  }

  #settle() {
    clearTimeout(this.pending.timeout);
    this.pending = null;
  }

  #fail(ws, err) {
    const pending = this.pending;
    if (!pending || pending.ws !== ws) return;
    this.#settle();
    pending.reject(err);
  }

  #drop(ws) {
    if (this.socket === ws) this.socket = null;
    ws.onclose = null;
    ws.onmessage = null;
    ws.close();
  }

  // Closes the socket; the event in flight, if any, rejects.
  close() {
    this.closed = true;
    if (this.early) this.early.close();
    this.early = null;
    const ws = this.socket;
    if (ws) {
      this.#fail(ws, new TransportError('closed', 'retry'));
      this.#drop(ws);
    }
  }
}
