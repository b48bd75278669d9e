// One file sent to the server's resumable uploads (/~ui/tus) in chunks. When the link breaks
// (an error, a stall, the browser going offline) it asks the server how much it kept and goes on
// from there by itself, pausing longer each time, until it is done or stopped.
import { config } from './config.js';

const VERSION = '1.0.0';
const RETRYABLE = new Set([408, 423, 429, 500, 502, 503, 504]);

// base64 of a text's UTF-8 bytes, as Upload-Metadata carries values.
function base64(textValue) {
  let binary = '';
  for (const byte of new TextEncoder().encode(textValue)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// A refusal of the server: the upload cannot go on.
class Refused extends Error {
  constructor(status, reason) {
    super(reason);
    this.status = status;
  }
}

export class ResumableUpload {
  // on: { progress(sent, total), waiting(isWaiting), done(token), refused(reason) }
  constructor(file, { session, control, on }) {
    this.file = file;
    this.session = session;
    this.control = control;
    this.on = on;
    this.url = null;
    this.offset = 0;
    this.xhr = null;
    this.stopped = false;
    this.failures = 0;
    this.retryTimer = null;
    this.waiting = false;
    this.listeners = new AbortController();
    window.addEventListener('online', () => this.resumeNow(), { signal: this.listeners.signal });
  }

  start() {
    this.run(() => this.create());
  }

  // Stops sending; the server drops what it kept of the upload.
  cancel() {
    this.stop();
    if (this.url) {
      fetch(this.url, { method: 'DELETE', headers: { 'Tus-Resumable': VERSION }, keepalive: true })
        .catch(() => {});
    }
  }

  // Stops sending; what the server kept goes with the window or the session.
  abort() {
    this.stop();
  }

  stop() {
    this.stopped = true;
    this.listeners.abort();
    clearTimeout(this.retryTimer);
    if (this.xhr) {
      const xhr = this.xhr;
      this.xhr = null;
      xhr.abort();
    }
  }

  // Runs one step; a broken link is retried after a pause, a refusal ends the upload.
  async run(step) {
    try {
      await step();
    } catch (err) {
      if (this.stopped) return;
      if (err instanceof Refused) {
        this.stop();
        this.on.refused(err.message || String(err.status));
        return;
      }
      this.brokenLink();
    }
  }

  brokenLink() {
    this.failures += 1;
    this.setWaiting(true);
    const pause = Math.min(config.retryFirstMs * 2 ** (this.failures - 1), config.retryMaxMs);
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.resumeNow(), navigator.onLine === false ? config.retryMaxMs : pause);
  }

  // Asks the server for its offset and goes on from there (at once when the browser is back online).
  resumeNow() {
    if (this.stopped || !this.waiting || this.xhr) return;
    clearTimeout(this.retryTimer);
    this.run(() => (this.url ? this.resume() : this.create()));
  }

  setWaiting(waiting) {
    if (this.waiting === waiting) return;
    this.waiting = waiting;
    this.on.waiting(waiting);
  }

  async create() {
    const r = await this.request('POST', '/~ui/tus', {
      'Upload-Length': String(this.file.size),
      'Upload-Metadata': [
        `session ${base64(this.session)}`, `control ${base64(String(this.control))}`,
        `filename ${base64(this.file.name)}`,
      ].join(','),
    });
    if (r.status !== 201) throw this.refusal(r);
    this.url = r.getResponseHeader('Location');
    this.linkWorks();
    if (!this.finished(r)) await this.sendChunks();
  }

  async resume() {
    const r = await this.request('HEAD', this.url, {});
    if (r.status !== 200) throw this.refusal(r);
    this.offset = Number(r.getResponseHeader('Upload-Offset'));
    this.linkWorks();
    this.on.progress(this.offset, this.file.size);
    if (!this.finished(r)) await this.sendChunks();
  }

  async sendChunks() {
    while (!this.stopped) {
      const end = Math.min(this.offset + config.uploadChunkBytes, this.file.size);
      const r = await this.request('PATCH', this.url, {
        'Upload-Offset': String(this.offset),
        'Content-Type': 'application/offset+octet-stream',
      }, this.file.slice(this.offset, end));
      if (r.status === 409) return this.resume();  // the server kept another amount: ask it
      if (r.status !== 204) throw this.refusal(r);
      this.offset = Number(r.getResponseHeader('Upload-Offset'));
      this.linkWorks();
      this.on.progress(this.offset, this.file.size);
      if (this.finished(r)) return;
    }
  }

  finished(r) {
    const token = r.getResponseHeader('X-UI-Upload-Token');
    if (!token) return false;
    this.stop();
    this.on.done(token);
    return true;
  }

  linkWorks() {
    this.failures = 0;
    this.setWaiting(false);
  }

  refusal(r) {
    if (r.status === 0 || RETRYABLE.has(r.status)) return new Error(`status ${r.status}`);
    return new Refused(r.status, (r.responseText || '').trim() || r.statusText);
  }

  // One request; resolves with the finished XHR, rejects when the link broke or stalled.
  request(method, url, headers, body = null) {
    return new Promise((resolve, reject) => {
      if (this.stopped) return reject(new Error('stopped'));
      const xhr = new XMLHttpRequest();
      this.xhr = xhr;
      let stall = null;
      const watch = () => {
        clearTimeout(stall);
        stall = setTimeout(() => xhr.abort(), config.uploadStallMs);
      };
      const settle = (ok) => {
        clearTimeout(stall);
        if (this.xhr === xhr) this.xhr = null;
        if (ok) resolve(xhr); else reject(new Error(`${method} broke`));
      };
      xhr.open(method, url);
      xhr.setRequestHeader('Tus-Resumable', VERSION);
      for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v);
      if (body) {
        const from = this.offset;
        xhr.upload.onprogress = (e) => {
          watch();
          this.on.progress(from + e.loaded, this.file.size);
        };
      }
      xhr.onload = () => settle(true);
      xhr.onerror = () => settle(false);
      xhr.onabort = () => settle(false);
      xhr.ontimeout = () => settle(false);
      watch();
      xhr.send(body);
    });
  }
}
