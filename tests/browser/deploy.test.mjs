// The deployment files of docs/: nginx with docs/nginx-netdisk.conf (a self-signed certificate)
// in front of a real server, and the systemd unit docs/netdisk-server.service.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { control, form, freePort, launchBrowser, netdiskBinary, repo, settle, signIn, startServer } from './lib.mjs';
import { uploadFile } from './cluster-lib.mjs';

let root;
let server;
let nginx;
let nginxLog = '';
let httpPort;
let tlsPort;
let browser;
let secure;  // https://127.0.0.1:<tlsPort>

// Replaces each text of the site file, failing when the file no longer has it.
function rewrite(text, replacements) {
  for (const [from, to] of replacements) {
    assert.ok(text.includes(from), `the file has "${from}"`);
    text = text.split(from).join(to);
  }
  return text;
}

function waitForPort(port, limitMs = 20000) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => { sock.destroy(); resolve(); });
      sock.once('error', () => {
        sock.destroy();
        if (Date.now() - started > limitMs) reject(new Error(`nothing listens on ${port}:\n${nginxLog}`));
        else setTimeout(attempt, 100);
      });
    };
    attempt();
  });
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'netdisk-deploy-'));
  const db = path.join(root, 'db.mdb');
  execFileSync(netdiskBinary, ['--init-db', '--database', db]);
  server = await startServer(netdiskBinary, ['--root', root, '--database', db, '--trusted-proxy', '127.0.0.1']);

  const conf = path.join(root, 'nginx');
  fs.mkdirSync(conf);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-keyout', path.join(conf, 'key.pem'), '-out', path.join(conf, 'cert.pem')], { stdio: 'ignore' });
  httpPort = await freePort();
  tlsPort = await freePort();
  const site = rewrite(fs.readFileSync(path.join(repo, 'docs', 'nginx-netdisk.conf'), 'utf8'), [
    ['    listen [::]:80;\n', ''],
    ['    listen [::]:443 ssl http2;\n', ''],
    ['listen 80;', `listen 127.0.0.1:${httpPort};`],
    ['listen 443 ssl http2;', `listen 127.0.0.1:${tlsPort} ssl http2;`],
    ['/etc/ssl/netdisk/fullchain.pem', path.join(conf, 'cert.pem')],
    ['/etc/ssl/netdisk/privkey.pem', path.join(conf, 'key.pem')],
    ['server 127.0.0.1:8080;', `server 127.0.0.1:${server.port};`],
  ]);
  fs.writeFileSync(path.join(conf, 'site.conf'), site);
  const root_ = process.getuid() === 0 ? 'user root;\n' : '';
  fs.writeFileSync(path.join(conf, 'nginx.conf'), `${root_}daemon off;
worker_processes 1;
pid ${conf}/nginx.pid;
error_log ${conf}/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${conf}/body;
  proxy_temp_path ${conf}/proxy;
  fastcgi_temp_path ${conf}/fastcgi;
  uwsgi_temp_path ${conf}/uwsgi;
  scgi_temp_path ${conf}/scgi;
  include ${conf}/site.conf;
}
`);
  nginx = spawn('nginx', ['-p', conf, '-c', path.join(conf, 'nginx.conf')], { stdio: ['ignore', 'pipe', 'pipe'] });
  nginx.stdout.on('data', (d) => { nginxLog += d; });
  nginx.stderr.on('data', (d) => { nginxLog += d; });
  await waitForPort(tlsPort);
  secure = `https://127.0.0.1:${tlsPort}`;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (nginx && nginx.exitCode === null) {
    await new Promise((resolve) => { nginx.once('exit', resolve); nginx.kill('SIGTERM'); });
  }
  if (server) await server.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// One request through nginx over TLS from a chosen loopback address; resolves to status,
// headers and body.
function through(target, { headers = {}, localAddress = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port: tlsPort, path: target, headers, localAddress,
      rejectUnauthorized: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

const sessionOf = (page) => JSON.parse(/<script type="application\/json" id="ui-boot">(.*?)<\/script>/s.exec(page)[1]).session;

async function openSecure() {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(String(err)));
  await page.goto(`${secure}/`);
  await page.waitForFunction(() => window.ui && typeof window.ui.idle === 'function');
  await settle(page);
  return { context, page, problems };
}

test('plain HTTP is sent to HTTPS, and the page works over TLS', async () => {
  const redirect = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: httpPort, path: '/x?y=1', headers: { Host: 'disk.test' } }, (res) => {
      res.resume();
      resolve(res);
    }).on('error', reject);
  });
  assert.equal(redirect.statusCode, 301);
  assert.equal(redirect.headers.location, 'https://disk.test/x?y=1');
  const { page, context, problems } = await openSecure();
  await control(page, 'frmMain', 'lbLogin').click();
  await settle(page);
  assert.equal(await form(page, 'frmLogin').isVisible(), true);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the event socket upgrades through nginx', async () => {
  const first = await through('/');
  const session = sessionOf(first.body);
  // The socket is the session's browser's only: it carries the browser cookie the page set.
  const cookie = first.headers['set-cookie'].map((c) => c.split(';')[0]).join('; ');
  const reply = await new Promise((resolve, reject) => {
    const sock = tls.connect({ host: '127.0.0.1', port: tlsPort, rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] }, () => {
      sock.write(`GET /~ui/socket?session=${session} HTTP/1.1\r\nHost: 127.0.0.1:${tlsPort}\r\nUpgrade: websocket\r\n` +
        `Connection: Upgrade\r\nSec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\n` +
        `Sec-WebSocket-Version: 13\r\nOrigin: ${secure}\r\nCookie: ${cookie}\r\n\r\n`);
    });
    let text = '';
    sock.on('data', (d) => {
      text += d;
      if (text.includes('\r\n\r\n')) { sock.destroy(); resolve(text); }
    });
    sock.on('error', reject);
    setTimeout(() => { sock.destroy(); resolve(text); }, 10000);
  });
  assert.match(reply, /^HTTP\/1\.1 101 /, reply);
  assert.match(reply, /^upgrade: websocket\r$/im);
});

test('an upload far above nginx\'s default body limit streams through, and downloads back intact', async () => {
  const { page, context, problems } = await openSecure();
  await control(page, 'frmMain', 'lbUser').click();
  await page.waitForFunction(() => document.querySelector('[data-form="frmReg"] [data-name="imgReg"]')?.offsetTop === 0);
  await control(page, 'frmReg', 'edUser').fill('grace');
  await control(page, 'frmReg', 'edPSW').fill('pw g');
  await control(page, 'frmReg', 'edPSW2').fill('pw g');
  await control(page, 'frmReg', 'lbReg').click();
  await settle(page);
  await form(page, 'frmLogin').locator('[data-role="close"]').click();
  await settle(page);
  await signIn(page, 'grace', 'pw g');
  const file = path.join(root, 'big.zip');
  const bytes = crypto.randomBytes(8 << 20);  // nginx refuses bodies over 1 MiB unless told
  fs.writeFileSync(file, bytes);
  await uploadFile(page, file);
  await control(page, 'frmMain', 'btnDownload').click();
  await settle(page);
  const href = await form(page, 'frmDownloadRes').locator('a', { hasText: '点击下载' }).getAttribute('href');
  const got = await page.evaluate(async (u) => {
    const r = await fetch(u);
    const digest = await crypto.subtle.digest('SHA-256', new Uint8Array(await r.arrayBuffer()));
    return { status: r.status, sha: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
  }, href);
  assert.deepEqual(got, { status: 200, sha: crypto.createHash('sha256').update(bytes).digest('hex') });
  assert.deepEqual(problems, []);
  await context.close();
});

test('the server logs the client nginx saw, never the address the client claims', async () => {
  const answer = await through('/', { localAddress: '127.0.0.2', headers: { 'X-Forwarded-For': '203.0.113.9' } });
  assert.equal(answer.status, 200);
  // Only this request came from 127.0.0.2; its line may be written just after the answer.
  const line = () => server.output().split('\n').find((l) => l.startsWith('127.0.0.2 '));
  for (let i = 0; i < 50 && !line(); i++) await new Promise((r) => setTimeout(r, 100));
  assert.match(line() ?? '', /^127\.0\.0\.2 - - \[[^\]]+\] "GET \/ HTTP\/1\.1" 200 \d+ /, server.output());
  assert.equal(server.output().includes('203.0.113.9'), false);
});

test('the systemd unit passes systemd-analyze, and its ExecStart line serves', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'netdisk-unit-'));
  const port = await freePort();
  const unit = rewrite(fs.readFileSync(path.join(repo, 'docs', 'netdisk-server.service'), 'utf8'), [
    ['/srv/netdisk/netdisk-server', netdiskBinary],
    ['/srv/netdisk', folder],
    ['--port 8080', `--port ${port}`],
  ]);
  const unitFile = path.join(folder, 'netdisk-server.service');
  fs.writeFileSync(unitFile, unit);
  const analyze = spawnSync('systemd-analyze', ['verify', unitFile], { encoding: 'utf8' });
  if (analyze.error) t.diagnostic('systemd-analyze is not installed: the unit is not verified');
  else assert.equal(analyze.status, 0, analyze.stderr);

  const [, command] = /^ExecStart=(.*)$/m.exec(unit);
  const [binary, ...args] = command.split(/\s+/);
  const db = args[args.indexOf('--database') + 1];
  execFileSync(binary, ['--init-db', '--database', db]);
  const child = spawn(binary, args, { cwd: folder, stdio: 'ignore' });
  try {
    await waitForPort(port);
    const res = await fetch(`http://127.0.0.1:${port}/`);
    assert.equal(res.status, 200);
    assert.match(await res.text(), /<title>网盘<\/title>/);
  } finally {
    await new Promise((resolve) => { child.once('exit', resolve); child.kill('SIGTERM'); });
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
