// Two servers on hosts of their own (network namespaces joined by a bridge, tests/netns/hosts.sh),
// PostgreSQL on another and the haproxy front on another, in Chromium on this machine: what one
// server stored is listed, fetched in ranges and deleted through the other, and a server killed
// leaves the other's pages going.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { control, form, launchBrowser, netdiskBinary, repo, settle, signIn, TRANSPORT } from './lib.mjs';
import { deleteSelected, downloadLink, fetchFrom, pinnedTo, register, rows, uploadFile } from './cluster-lib.mjs';

const script = path.join(repo, 'tests', 'netns', 'hosts.sh');
const why = process.getuid?.() !== 0 ? 'network namespaces need root'
  : spawnSync('ip', ['netns', 'list']).status !== 0 ? 'no ip netns here'
    : TRANSPORT === 'post' ? 'the hosts run once, with the events over the socket' : false;

let dir;
let front;
let hosts;    // name -> { ns, addr, pid }
let browser;

before(async () => {
  if (why) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'netdisk-hosts-'));
  const out = execFileSync('bash', [script, 'start', dir, '--bin', netdiskBinary, '--servers', '2',
    '--files', path.join(dir, 'shared')], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  front = /hosts ready: (\S+)\//.exec(out)[1];
  hosts = Object.fromEntries(fs.readFileSync(path.join(dir, 'state'), 'utf8').trim().split('\n').map((l) => {
    const [name, ns, addr, pid] = l.split(' ');
    return [name, { ns, addr, pid: Number(pid) }];
  }));
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (dir) {
    spawnSync('bash', [script, 'stop', dir], { stdio: 'inherit' });
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a file uploaded through one host is listed, fetched in ranges and deleted through the other', { skip: why }, async () => {
  const one = await pinnedTo(browser, front, 's1');
  const two = await pinnedTo(browser, front, 's2');
  await register(one.page, 'hana', 'pw h');
  await form(one.page, 'frmLogin').locator('[data-role="close"]').click();
  await settle(one.page);
  await signIn(one.page, 'hana', 'pw h');
  await signIn(two.page, 'hana', 'pw h');
  const file = path.join(dir, 'notes.txt');
  const bytes = crypto.randomBytes(3 << 20);
  fs.writeFileSync(file, bytes);
  await uploadFile(one.page, file);

  await control(two.page, 'frmMain', 'btnMyFile').click();
  await settle(two.page);
  assert.equal(await rows(two.page).count(), 1);
  assert.equal(await rows(two.page).first().locator('td').first().textContent(), 'notes.txt');
  const href = await downloadLink(two.page);
  const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
  assert.deepEqual(await fetchFrom(two.page, href), { status: 200, sha: sha(bytes) });
  const ranges = [['bytes=0-99', 0, 100], ['bytes=1048576-2097151', 1 << 20, 2 << 20], [`bytes=-5`, bytes.length - 5, bytes.length]];
  for (const [range, from, to] of ranges) {
    assert.deepEqual(await fetchFrom(two.page, href, range), { status: 206, sha: sha(bytes.subarray(from, to)) }, range);
  }
  await deleteSelected(two.page);
  await control(one.page, 'frmMain', 'btnMyFile').click();
  await settle(one.page);
  assert.equal(await rows(one.page).count(), 0, 'the other host lists it no more');
  assert.equal((await fetchFrom(one.page, href)).status, 404);
  assert.deepEqual([...one.problems, ...two.problems], []);
  await one.context.close();
  await two.context.close();
});

test('a host killed leaves the other host\'s pages going', { skip: why }, async () => {
  const survivor = await pinnedTo(browser, front, 's2');
  await signIn(survivor.page, 'hana', 'pw h');
  process.kill(hosts.s1.pid, 'SIGKILL');
  for (let i = 0; i < 3; ++i) {
    await control(survivor.page, 'frmMain', i % 2 ? 'btnPubFile' : 'btnMyFile').click();
    await settle(survivor.page);
  }
  assert.equal(await control(survivor.page, 'frmMain', 'lbUser').textContent(), 'hana');
  assert.equal(await survivor.page.getByText('服务已中断，请刷新').count(), 0);
  assert.deepEqual(survivor.problems, []);
  await survivor.context.close();
});
