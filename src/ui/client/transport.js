// How one event reaches the server: send(eventJson) resolves with the answer, or rejects with a
// TransportError that says whether asking again may help.
import { config } from './config.js';

export class TransportError extends Error {
  constructor(message, fatal) {
    super(message);
    this.name = 'TransportError';
    this.fatal = fatal;
  }
}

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
      if (res.status >= 500 || res.status === 408 || res.status === 429) {
        throw new TransportError(`HTTP ${res.status}`, false);
      }
      if (!res.ok) throw new TransportError(`HTTP ${res.status}`, true);
      return await res.json();
    } catch (err) {
      if (err instanceof TransportError) throw err;
      throw new TransportError(String(err), false);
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
