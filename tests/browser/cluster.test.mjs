// Two servers behind the sticky haproxy front of scripts/cluster.sh, on one database and one
// files folder, in Chromium, started from a folder only its owner may enter (as a home folder is):
// what one server did is seen through the other, a database restart ends no page, a server that
// dies takes only its own browsers' sessions with it, and a server drained by the front lets its
// download finish.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { control, form, freePort, launchBrowser, netdiskBinary, repo, settle, signIn } from './lib.mjs';
import { accepts, deleteSelected, downloadLink, fetchFrom, fillRegistration, frontStates, pinnedTo, register, rows, uploadFile } from './cluster-lib.mjs';

let root;
let cluster;   // the cluster script
let front;     // the front's URL
let servers;   // name -> { pid, port }, and haproxy
let browser;
let clusterOutput = '';
let pgPort;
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
  assert.equal(fs.statSync(root).mode & 0o777, 0o700, 'the program folder is its owner\'s alone');
  const port = await freePort();
  pgPort = await freePort();
  const args = [path.join(repo, 'scripts', 'cluster.sh'), '--bin', netdiskBinary, '--servers', '2',
    '--port', String(port), '--bind', '127.0.0.1', '--root', root, '--pg-port', String(pgPort)];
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

// psql on the cluster's database with the given environment; its status and output.
function psql(args, env = {}) {
  const clean = { ...process.env, ...env };
  delete clean.PGPASSWORD;
  if (!env.PGPASSFILE) delete clean.PGPASSFILE;
  const r = spawnSync('psql', ['-X', '-tA', '-h', '127.0.0.1', '-p', String(pgPort), ...args],
    { env: { ...clean, PGCONNECT_TIMEOUT: '5' }, encoding: 'utf8', input: '' });
  return { status: r.status, out: (r.stdout || '').trim(), err: r.stderr || '' };
}

test('the cluster\'s database signs in with a generated password as a role that owns it and no more', { skip: !onPostgres }, () => {
  const pgpass = path.join(root, 'postgresql', 'pgpass');
  assert.equal(fs.statSync(pgpass).mode & 0o777, 0o600);
  const password = fs.readFileSync(pgpass, 'utf8').trim().split(':').pop();
  assert.match(password, /^[0-9a-f]{48}$/);
  assert.equal(clusterOutput.includes(password), false, 'the password is never printed');
  for (const name of ['s1', 's2']) {
    assert.equal(fs.readFileSync(path.join(root, 'cluster', name, 'log'), 'utf8').includes(password), false, name);
  }
  const asOwner = psql(['-U', 'netdisk', '-d', 'nd', '-c',
    "SELECT r.rolsuper, r.rolcreatedb, r.rolcreaterole, pg_get_userbyid(d.datdba) FROM pg_roles r, pg_database d " +
    "WHERE r.rolname = current_user AND d.datname = 'nd'"], { PGPASSFILE: pgpass });
  assert.equal(asOwner.status, 0, asOwner.err);
  assert.equal(asOwner.out, 'f|f|f|netdisk');
  // Nobody signs in over TCP without the password, the superuser neither.
  for (const user of ['netdisk', 'postgres']) {
    const r = psql(['-w', '-U', user, '-d', 'nd', '-c', 'SELECT 1']);
    assert.notEqual(r.status, 0, user);
    assert.match(r.err, /password/, user);
  }
  // The servers are reached through the front only.
  for (const name of ['s1', 's2']) {
    const r = spawnSync('curl', ['-s', '-o', '/dev/null', '--max-time', '5', `http://127.0.0.2:${servers[name].port}/~health`]);
    assert.notEqual(r.status, 0, `${name} answers on another address than 127.0.0.1`);
  }
});

test('a database restart ends no page: the front keeps the servers, the pages get the alert and go on', { skip: !onPostgres }, async () => {
  const one = await pinnedTo(browser, front, 's1');
  await register(one.page, 'gina', 'pw g');
  await form(one.page, 'frmLogin').locator('[data-role="close"]').click();
  await settle(one.page);
  await signIn(one.page, 'gina', 'pw g');
  const two = await pinnedTo(browser, front, 's2');
  await signIn(two.page, 'gina', 'pw g');
  const pgDir = path.join(root, 'postgresql');
  execFileSync('bash', [pgScratch, 'stop', pgDir], { stdio: 'ignore' });
  try {
    for (const app of [one, two]) {
      await control(app.page, 'frmMain', 'btnMyFile').click();
      await app.page.locator('[role="dialog"]', { hasText: 'database' }).waitFor({ timeout: 30000 });
    }
    // Past the front's checks (every second, two failures make a server down).
    const checked = Date.now();
    while (Date.now() - checked < 3000) await new Promise((r) => setTimeout(r, 250));
    assert.deepEqual(frontStates(path.join(root, 'cluster', 'haproxy.sock')), { 'servers/s1': 'UP', 'servers/s2': 'UP', 'sessions/s1': 'UP', 'sessions/s2': 'UP' });
  } finally {
    execFileSync('bash', [pgScratch, 'start', '--password', pgDir, String(pgPort)], { stdio: 'ignore' });
  }
  for (const app of [one, two]) {
    await app.page.locator('[role="dialog"]', { hasText: 'database' }).locator('button').first().click();
    await control(app.page, 'frmMain', 'btnMyFile').click();
    await settle(app.page);
    assert.equal(await app.page.locator('[role="dialog"]', { hasText: 'database' }).count(), 0);
    assert.equal(await control(app.page, 'frmMain', 'lbUser').textContent(), 'gina', 'still signed in');
    assert.equal(await app.page.getByText('服务已中断，请刷新').count(), 0);
    assert.deepEqual(app.problems, []);
    await app.context.close();
  }
});

test('an account registered through one server signs in through the other', async () => {
  const one = await pinnedTo(browser, front, 's1');
  const two = await pinnedTo(browser, front, 's2');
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
  const one = await pinnedTo(browser, front, 's1');
  const two = await pinnedTo(browser, front, 's2');
  await register(one.page, 'erin', 'pw e');
  await form(one.page, 'frmLogin').locator('[data-role="close"]').click();  // the dialog registration opened
  await settle(one.page);
  await signIn(one.page, 'erin', 'pw e');
  await signIn(two.page, 'erin', 'pw e');
  const file = path.join(root, 'plan.pdf');
  const bytes = crypto.randomBytes(1 << 20);
  fs.writeFileSync(file, bytes);
  await uploadFile(one.page, file);

  await control(two.page, 'frmMain', 'btnMyFile').click();
  await settle(two.page);
  assert.equal(await rows(two.page).count(), 1);
  assert.equal(await rows(two.page).first().locator('td').first().textContent(), 'plan.pdf');
  const href = await downloadLink(two.page);
  const expected = crypto.createHash('sha256').update(bytes).digest('hex');
  assert.deepEqual(await fetchFrom(two.page, href), { status: 200, sha: expected });
  // Not shared: a visitor on either server gets nothing.
  for (const name of ['s1', 's2']) {
    const visitor = await pinnedTo(browser, front, name);
    assert.equal((await fetchFrom(visitor.page, href)).status, 404, name);
    await visitor.context.close();
  }

  await deleteSelected(two.page);
  await control(one.page, 'frmMain', 'btnMyFile').click();
  await settle(one.page);
  assert.equal(await rows(one.page).count(), 0, 'the other server lists it no more');
  assert.equal((await fetchFrom(one.page, href)).status, 404);
  assert.deepEqual(fs.readdirSync(path.join(root, 'cluster', 'files', 'doc')), [], 'the shared folder has no file left');
  assert.deepEqual([...one.problems, ...two.problems], []);
  await one.context.close();
  await two.context.close();
});

test('two registrations of one name at once through the two servers give one account', async () => {
  const one = await pinnedTo(browser, front, 's1');
  const two = await pinnedTo(browser, front, 's2');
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
    const app = await pinnedTo(browser, front, name);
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
  const doomed = await pinnedTo(browser, front, 's1');
  const survivor = await pinnedTo(browser, front, 's2');
  process.kill(servers.s1.pid, 'SIGKILL');
  // The live server's browser goes on working.
  await control(survivor.page, 'frmMain', 'lbLogin').click();
  await settle(survivor.page);
  assert.equal(await form(survivor.page, 'frmLogin').isVisible(), true);
  // The dead server's browser is told so at its next event (its clock ticks every second).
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

test('a server the front drains lets the download it is sending finish, then it is gone', async () => {
  const bytes = crypto.randomBytes(64 << 20);
  fs.writeFileSync(path.join(root, 'cluster', 's2', 'audiojs', 'big.bin'), bytes);
  // The answer's body stays unread (a response is paused until read) while the server is stopped.
  const res = await new Promise((resolve, reject) => {
    http.get(`${front}/audiojs/big.bin`, { headers: { Cookie: 'SRV=s2' } }, resolve).on('error', reject);
  });
  assert.equal(res.statusCode, 200);
  const stop = spawn('bash', [path.join(repo, 'scripts', 'cluster.sh'), 'stop-server', '--root', root, 's2'], { stdio: 'ignore' });
  const stopped = new Promise((resolve) => stop.on('exit', resolve));
  // The front sends it nothing new, and the server got its SIGTERM (it accepts no more).
  while (frontStates(path.join(root, 'cluster', 'haproxy.sock'))['servers/s2'] !== 'MAINT' || await accepts(servers.s2.port)) await new Promise((r) => setTimeout(r, 50));
  const chunks = [];
  for await (const chunk of res) chunks.push(chunk);
  assert.equal(Buffer.concat(chunks).equals(bytes), true, 'the whole file came');
  assert.equal(await stopped, 0);
  assert.equal(alive(servers.s2.pid), false, 's2 exited');
});

test('SIGINT to the cluster stops every server and haproxy, and removes the database and the files', async () => {
  const exited = new Promise((resolve) => cluster.once('exit', (code, signal) => resolve(code ?? signal)));
  const data = onPostgres ? fs.realpathSync(path.join(root, 'postgresql', 'data')) : null;
  cluster.kill('SIGINT');
  assert.equal(await exited, 130);
  for (const [name, { pid }] of Object.entries(servers)) assert.equal(alive(pid), false, name);
  if (onPostgres) {
    assert.equal(fs.existsSync(data), false, `PostgreSQL's data ${data} is gone`);
    assert.equal(fs.existsSync(path.join(root, 'postgresql')), false);
    assert.equal(fs.existsSync(path.join(root, 'cluster', 'files')), false);
  }
});
