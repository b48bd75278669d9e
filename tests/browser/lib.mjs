// Helpers for the browser tests: the server binary on a free port, Chromium through
// playwright-core (the system's browser, never a downloaded one), and waiting for the page to settle.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
  '--autoplay-policy=no-user-gesture-required',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function waitForPort(port, child, limitMs = 20000) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const attempt = () => {
      if (child.exitCode !== null) return reject(new Error(`server exited with ${child.exitCode}`));
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => { sock.destroy(); resolve(); });
      sock.once('error', () => {
        sock.destroy();
        if (Date.now() - started > limitMs) reject(new Error(`server did not listen on ${port}`));
        else setTimeout(attempt, 100);
      });
    };
    attempt();
  });
}

// Starts a server binary with --port <free port> and extra arguments; resolves once it listens.
export async function startServer(binary, args = [], options = {}) {
  const port = await freePort();
  const child = spawn(binary, ['--port', String(port), ...args], {
    stdio: ['ignore', 'pipe', 'pipe'], ...options,
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  await waitForPort(port, child);
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    output: () => output,
    stop() {
      if (child.exitCode !== null) return Promise.resolve();
      return new Promise((resolve) => {
        child.once('exit', () => resolve());
        child.kill('SIGTERM');
      });
    },
  };
}

// Resolves when the client has no event queued or in flight and no upload running.
export function settle(page) {
  return page.evaluate(() => window.ui.idle());
}

// What carries the pages' events in this run: 'socket' (the page's event socket) or 'post'
// (NETDISK_TRANSPORT=post: every page opened with ?transport=post). The suites run over both.
export const TRANSPORT = process.env.NETDISK_TRANSPORT === 'post' ? 'post' : 'socket';

// The address with ?transport=post added when the events are to go over POST.
export function withTransport(url, transport = TRANSPORT) {
  if (transport !== 'post') return url;
  const u = new URL(url);
  u.searchParams.set('transport', 'post');
  return u.toString();
}

// Opens the bootstrap page and waits until its first answer is rendered and its first
// events (the page's activation) are answered, over the transport asked for (this run's unless
// told); prepare(context) runs before the page is opened.
export async function openApp(browser, url, viewport = { width: 1280, height: 800 },
  { transport = TRANSPORT, prepare = async () => {}, expectTransport = transport } = {}) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN' });
  await prepare(context);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(String(err)));
  await page.goto(withTransport(url, transport));
  await page.waitForFunction(() => window.ui && typeof window.ui.idle === 'function');
  await settle(page);
  const used = await page.evaluate(() => window.ui.transport);
  if (used !== expectTransport) throw new Error(`events go over ${used}, not ${expectTransport}`);
  return { context, page, problems };
}

// A form's element, and a control found inside that form only.
export function form(page, name) {
  return page.locator(`[data-form="${name}"]`);
}

export function control(page, formName, controlName) {
  return form(page, formName).locator(`[data-name="${controlName}"]`);
}

// For every shown button of a form: its name and, per run of caption text, how many lines
// that run takes ("设为<br>共享" is two runs, each on a line of its own).
export function captionLines(page, formName) {
  return page.evaluate((f) => [...document.querySelectorAll(`[data-form="${f}"] button[data-name]`)]
    .filter((b) => b.getClientRects().length > 0)
    .map((b) => {
      const lines = [];
      const walk = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if (!n.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        lines.push(range.getClientRects().length);
      }
      return [b.dataset.name, lines];
    }), formName);
}

// ---- the disk itself --------------------------------------------------------------------------

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const repo = repoRoot;
export const netdiskBinary = path.join(process.env.NETDISK_BUILD || path.join(repoRoot, 'build'), 'netdisk-server');

// The binary of NETDISK_BUILD, else the most recently built of the build folders' binaries (the
// client is compiled into it, so an older build serves an older client).
export function demoBinary() {
  if (process.env.NETDISK_BUILD) return path.join(process.env.NETDISK_BUILD, 'ui_demo_server');
  const found = fs.readdirSync(repoRoot)
    .filter((d) => d.startsWith('build'))
    .map((d) => path.join(repoRoot, d, 'ui_demo_server'))
    .filter((p) => fs.existsSync(p))
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  if (!found.length) throw new Error('ui_demo_server not built (cmake --build build --target ui_demo_server)');
  return found[0];
}

// Runs a statement on a database file (fixtures only; the server binds every value itself).
export function sql(db, statement) {
  execFileSync('sqlite3', [db, statement]);
}

// A program folder of its own with a fresh database that prepare(db, root) may fill, and the
// server on it. stop() ends the server and removes the folder.
export async function startNetdisk(prepare = () => {}, args = []) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'netdisk-browser-'));
  const db = path.join(root, 'db.mdb');
  execFileSync(netdiskBinary, ['--init-db', '--database', db]);
  await prepare(db, root);
  const server = await startServer(netdiskBinary, ['--root', root, '--database', db, ...args]);
  return {
    root, db, url: server.url, output: server.output,
    async stop() {
      await server.stop();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// Opens the login dialog, waits for its card to come to rest and signs in.
export async function signIn(page, user, password) {
  await control(page, 'frmMain', 'lbLogin').click();
  await page.waitForFunction(() =>
    document.querySelector('[data-form="frmLogin"] [data-name="imgLogin"]')?.offsetTop === 0);
  await control(page, 'frmLogin', 'edUser').fill(user);
  await control(page, 'frmLogin', 'edPSW').fill(password);
  await control(page, 'frmLogin', 'lbLogin').click();
  await settle(page);
}
