// Helpers for the browser tests: the server binary on a free port, Chromium through
// playwright-core (the system's browser, never a downloaded one), and waiting for the page to settle.
import { spawn } from 'node:child_process';
import net from 'node:net';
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

// Opens the bootstrap page and waits until its first answer is rendered and its first
// events (the page's activation) are answered.
export async function openApp(browser, url, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(String(err)));
  await page.goto(url);
  await page.waitForFunction(() => window.ui && typeof window.ui.idle === 'function');
  await settle(page);
  return { context, page, problems };
}

// A form's element, and a control found inside that form only.
export function form(page, name) {
  return page.locator(`[data-form="${name}"]`);
}

export function control(page, formName, controlName) {
  return form(page, formName).locator(`[data-name="${controlName}"]`);
}
