// Two servers behind the sticky haproxy front of scripts/cluster.sh, on one database and one
// files folder, in Chromium: what one server did is seen through the other, and a server that
// dies takes only its own browsers' sessions with it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { control, form, freePort, launchBrowser, netdiskBinary, repo, settle, signIn } from './lib.mjs';

let root;
let cluster;   // the cluster script
let front;     // the front's URL
let servers;   // name -> { pid, port }, and haproxy
let browser;
let clusterOutput = '';
const pgScratch = path.join(repo, 'scripts', 'pg-scratch.sh');
const onPostgres = fs.existsSync(pgScratch);

function readState() {
  const lines = fs.readFileSync(path.join(root, 'cluster', 'state'), 'utf8').trim().split('\n');
  return Object.fromEntries(lines.map((l) => {
    const [name, pid, port] = l.split(' ');
    return [name, { pid: Number(pid), port: Number(port) }];
  }));
}

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'netdisk-cluster-'));
  fs.chmodSync(root, 0o755);  // PostgreSQL runs as its own user and must reach its data folder
  const port = await freePort();
  const args = [path.join(repo, 'scripts', 'cluster.sh'), '--bin', netdiskBinary, '--servers', '2',
    '--port', String(port), '--bind', '127.0.0.1', '--root', root, '--pg-port', String(await freePort())];
  // Without the PostgreSQL script the servers share one SQLite file, which works on one machine.
  if (!onPostgres) args.push('--database', path.join(root, 'db.mdb'));
  cluster = spawn('bash', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  cluster.stdout.on('data', (d) => { clusterOutput += d; });
  cluster.stderr.on('data', (d) => { clusterOutput += d; });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the cluster did not start:\n${clusterOutput}`)), 120000);
    cluster.stdout.on('data', () => {
      if (clusterOutput.includes('cluster ready on port')) { clearTimeout(timer); resolve(); }
    });
    cluster.once('exit', (code) => { clearTimeout(timer); reject(new Error(`cluster exited ${code}:\n${clusterOutput}`)); });
  });
  front = `http://127.0.0.1:${port}`;
  servers = readState();
  browser = await launchBrowser();
});

after(async () => {
  // A cluster that ended by itself says why in its output.
  if (cluster && cluster.exitCode !== null && cluster.exitCode !== 130) process.stderr.write(clusterOutput);
  if (browser) await browser.close();
  if (cluster && cluster.exitCode === null) {
    await new Promise((resolve) => { cluster.once('exit', resolve); cluster.kill('SIGTERM'); });
  }
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// A browser whose SRV cookie pins it to one server; checks that the front kept it there.
async function pinnedTo(name) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  await context.addCookies([{ name: 'SRV', value: name, url: front }]);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(String(err)));
  await page.goto(`${front}/`);
  await page.waitForFunction(() => window.ui && typeof window.ui.idle === 'function');
  await settle(page);
  const srv = (await context.cookies(front)).find((c) => c.name === 'SRV');
  assert.equal(srv?.value, name, 'the front keeps the browser on its server');
  return { context, page, problems };
}

function cardAtRest(page, formName, card) {
  return page.waitForFunction(([f, c]) =>
    document.querySelector(`[data-form="${f}"] [data-name="${c}"]`)?.offsetTop === 0, [formName, card]);
}

// Fills the registration dialog; the click that sends it is left to the caller.
async function fillRegistration(page, user, password) {
  await control(page, 'frmMain', 'lbUser').click();
  await cardAtRest(page, 'frmReg', 'imgReg');
  await control(page, 'frmReg', 'edUser').fill(user);
  await control(page, 'frmReg', 'edPSW').fill(password);
  await control(page, 'frmReg', 'edPSW2').fill(password);
}

async function register(page, user, password) {
  await fillRegistration(page, user, password);
  await control(page, 'frmReg', 'lbReg').click();
  await settle(page);
}

// Fetches a URL from the page (with its browser's cookies): status and digest.
function fetchFrom(page, url) {
  return page.evaluate(async (u) => {
    const r = await fetch(u);
    const digest = await crypto.subtle.digest('SHA-256', new Uint8Array(await r.arrayBuffer()));
    return { status: r.status, sha: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
  }, url);
}

const rows = (page) => page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr');

test('an account registered through one server signs in through the other', async () => {
  const one = await pinnedTo('s1');
  const two = await pinnedTo('s2');
  await register(one.page, 'carol', '口令 c');
  assert.equal(await control(one.page, 'frmLogin', 'lbTopHint').textContent(), '注册成功，请登录');
  await signIn(two.page, 'carol', '口令 c');
  assert.equal(await control(two.page, 'frmMain', 'lbUser').textContent(), 'carol');
  // The front passed the event socket's upgrade to each server.
  for (const name of ['s1', 's2']) {
    const log = fs.readFileSync(path.join(root, 'cluster', name, 'log'), 'utf8');
    assert.match(log, /"GET \/~ui\/socket HTTP\/1\.1" 101 /, name);
  }
  assert.deepEqual([...one.problems, ...two.problems], []);
  await one.context.close();
  await two.context.close();
});

test('a file uploaded through one server is listed, downloaded and deleted through the other, private to others', async () => {
  const one = await pinnedTo('s1');
  const two = await pinnedTo('s2');
  await register(one.page, 'erin', 'pw e');
  await form(one.page, 'frmLogin').locator('[data-role="close"]').click();  // the dialog registration opened
  await settle(one.page);
  await signIn(one.page, 'erin', 'pw e');
  await signIn(two.page, 'erin', 'pw e');
  const file = path.join(root, 'plan.pdf');
  const bytes = crypto.randomBytes(1 << 20);
  fs.writeFileSync(file, bytes);
  await control(one.page, 'frmMain', 'btnUpload').click();
  await settle(one.page);
  const win = one.page.locator('[data-name="upFile"][role="dialog"]');
  await win.locator('input[type="file"]').setInputFiles(file);
  await win.locator('button', { hasText: '上传' }).click();
  await one.page.waitForFunction(() => document.querySelector('[data-form="frmMain"] [data-name="lbTopHint"]')
    ?.textContent.includes('已成功上传'), null, { timeout: 30000 });
  await settle(one.page);

  await control(two.page, 'frmMain', 'btnMyFile').click();
  await settle(two.page);
  assert.equal(await rows(two.page).count(), 1);
  assert.equal(await rows(two.page).first().locator('td').first().textContent(), 'plan.pdf');
  await control(two.page, 'frmMain', 'btnDownload').click();
  await settle(two.page);
  const href = await form(two.page, 'frmDownloadRes').locator('a', { hasText: '点击下载' }).getAttribute('href');
  const expected = crypto.createHash('sha256').update(bytes).digest('hex');
  assert.deepEqual(await fetchFrom(two.page, href), { status: 200, sha: expected });
  await form(two.page, 'frmDownloadRes').locator('[data-role="close"]').click();
  await settle(two.page);
  // Not shared: a visitor on either server gets nothing.
  for (const name of ['s1', 's2']) {
    const visitor = await pinnedTo(name);
    assert.equal((await fetchFrom(visitor.page, href)).status, 404, name);
    await visitor.context.close();
  }

  await control(two.page, 'frmMain', 'btnDel').click();
  await settle(two.page);
  await two.page.locator('[role="dialog"]', { hasText: '确认要删除以下文件吗？' }).locator('button', { hasText: '是' }).click();
  await settle(two.page);
  assert.equal(await control(two.page, 'frmMain', 'lbTopHint').textContent(), '操作成功！');
  await control(one.page, 'frmMain', 'btnMyFile').click();
  await settle(one.page);
  assert.equal(await rows(one.page).count(), 0, 'the other server lists it no more');
  assert.equal((await fetchFrom(one.page, href)).status, 404);
  assert.deepEqual(fs.readdirSync(path.join(root, 'files', 'doc')), [], 'the shared folder has no file left');
  assert.deepEqual([...one.problems, ...two.problems], []);
  await one.context.close();
  await two.context.close();
});

test('two registrations of one name at once through the two servers give one account', async () => {
  const one = await pinnedTo('s1');
  const two = await pinnedTo('s2');
  await fillRegistration(one.page, 'frank', 'pw one');
  await fillRegistration(two.page, 'frank', 'pw two');
  await Promise.all([control(one.page, 'frmReg', 'lbReg').click(), control(two.page, 'frmReg', 'lbReg').click()]);
  await Promise.all([settle(one.page), settle(two.page)]);
  const outcome = async (page) => ((await form(page, 'frmReg').count()) === 0
    ? control(page, 'frmLogin', 'lbTopHint').textContent()
    : control(page, 'frmReg', 'lbTopHint').textContent());
  const said = [await outcome(one.page), await outcome(two.page)];
  assert.deepEqual([...said].sort(), ['注册成功，请登录', '该用户名已被他人使用，请更换'].sort(), said.join(' / '));
  const winner = said[0] === '注册成功，请登录' ? 'pw one' : 'pw two';
  const loser = winner === 'pw one' ? 'pw two' : 'pw one';
  await one.context.close();
  await two.context.close();
  // The account is the winner's, whichever server is asked.
  for (const name of ['s1', 's2']) {
    const app = await pinnedTo(name);
    await signIn(app.page, 'frank', loser);
    assert.equal(await control(app.page, 'frmLogin', 'lbTopHint').textContent(), '用户名或密码无效！', name);
    await control(app.page, 'frmLogin', 'edPSW').fill(winner);
    await control(app.page, 'frmLogin', 'lbLogin').click();
    await settle(app.page);
    assert.equal(await control(app.page, 'frmMain', 'lbUser').textContent(), 'frank', name);
    await app.context.close();
  }
});

test('a server that dies takes only its own sessions; a reload lands on the live one', async () => {
  const doomed = await pinnedTo('s1');
  const survivor = await pinnedTo('s2');
  process.kill(servers.s1.pid, 'SIGKILL');
  // The live server's browser goes on working.
  await control(survivor.page, 'frmMain', 'lbLogin').click();
  await settle(survivor.page);
  assert.equal(await form(survivor.page, 'frmLogin').isVisible(), true);
  // The dead server's browser is told so.
  await control(doomed.page, 'frmMain', 'lbLogin').click();
  await doomed.page.getByText('服务已中断，请刷新').waitFor({ timeout: 60000 });
  // A reload is sent to the live server, which pins the browser to itself.
  await doomed.page.reload();
  await doomed.page.waitForFunction(() => window.ui && typeof window.ui.idle === 'function');
  await settle(doomed.page);
  const srv = (await doomed.context.cookies(front)).find((c) => c.name === 'SRV');
  assert.equal(srv?.value, 's2');
  await signIn(doomed.page, 'carol', '口令 c');
  assert.equal(await control(doomed.page, 'frmMain', 'lbUser').textContent(), 'carol');
  await doomed.context.close();
  await survivor.context.close();
});

test('SIGINT to the cluster stops every server, haproxy and the database', async () => {
  const exited = new Promise((resolve) => cluster.once('exit', (code, signal) => resolve(code ?? signal)));
  cluster.kill('SIGINT');
  assert.equal(await exited, 130);
  for (const [name, { pid }] of Object.entries(servers)) assert.equal(alive(pid), false, name);
  if (onPostgres) {
    assert.equal(fs.existsSync(path.join(root, 'postgresql', 'data', 'postmaster.pid')), false, 'PostgreSQL stopped');
  }
});
