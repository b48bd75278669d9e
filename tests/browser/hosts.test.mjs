// Two servers on hosts of their own (network namespaces joined by a bridge, tests/netns/hosts.sh),
// PostgreSQL and the object store's gateway on another and the haproxy front on another, nothing
// shared on disk, in Chromium on this machine: what one server stored is listed, fetched in ranges
// and deleted through the other, and a server killed mid-upload leaves no stored object without a
// row once the sweep ran, and the other's pages going.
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
  // The sweep runs often and takes unfinished uploads soon, so that a killed server's goes in the test.
  const out = execFileSync('bash', [script, 'start', dir, '--bin', netdiskBinary, '--servers', '2', '--s3', '--',
    '--sweep-every', '2', '--stray-grace', '5', '--unfinished-age', '10'],
  { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  front = /hosts ready: (\S+)\//.exec(out)[1];
  hosts = Object.fromEntries(fs.readFileSync(path.join(dir, 'state'), 'utf8').trim().split('\n').map((l) => {
    const [name, ns, addr, pid] = l.split(' ');
    return [name, { ns, addr, pid: Number(pid) }];
  }));
  browser = await launchBrowser();
});

// A signed GET of the bucket with that query (curl signs it; the key goes on its stdin); the
// texts of every <tag> in the answer.
function bucket(query, tag) {
  const [, access, secret, at, name] = /^s3:\/\/([^:]+):([^@]+)@([^/]+)\/(.+)$/.exec(fs.readFileSync(path.join(dir, 's3'), 'utf8').trim());
  const xml = execFileSync('curl', ['-sS', '-f', '-K', '-', '--aws-sigv4', 'aws:amz:us-east-1:s3',
    '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD', `http://${at}/${name}?${query}`],
  { input: `user = "${access}:${secret}"\n`, encoding: 'utf8' });
  return [...xml.matchAll(new RegExp(`<${tag}>([^<]*)</${tag}>`, 'g'))].map((m) => m[1]);
}
const objects = () => bucket('list-type=2', 'Key');
const unfinished = () => bucket('uploads=', 'UploadId');

// The files below a folder, at any depth.
const filesBelow = (folder) => (fs.existsSync(folder)
  ? fs.readdirSync(folder, { recursive: true }).filter((f) => fs.statSync(path.join(folder, f)).isFile()) : []);

async function until(check, what, ms = 60000) {
  for (const end = Date.now() + ms; !check();) {
    assert.ok(Date.now() < end, what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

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
  assert.equal(objects().filter((k) => k.startsWith('doc/')).length, 1, 'the file is in the bucket');
  for (const host of ['s1', 's2']) assert.deepEqual(filesBelow(path.join(dir, host, 'files')), [], `nothing on ${host}'s disk`);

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

test('a host killed mid-upload leaves no stored object without a row once the sweep ran, and the other host\'s pages going', { skip: why }, async () => {
  const survivor = await pinnedTo(browser, front, 's2');
  await signIn(survivor.page, 'hana', 'pw h');
  const victim = await pinnedTo(browser, front, 's1');
  await signIn(victim.page, 'hana', 'pw h');
  const file = path.join(dir, 'big.bin');
  fs.writeFileSync(file, crypto.randomBytes(64 << 20));
  await control(victim.page, 'frmMain', 'btnUpload').click();
  await settle(victim.page);
  const win = victim.page.locator('[data-name="upFile"][role="dialog"]');
  await win.locator('input[type="file"]').setInputFiles(file);
  await win.locator('button', { hasText: '上传' }).click();
  await until(() => unfinished().length > 0, 'the upload\'s parts go to the bucket as they arrive');
  process.kill(hosts.s1.pid, 'SIGKILL');
  await until(() => unfinished().length === 0 && objects().length === 0,
    'the sweep on the other host takes the killed upload and its claim; no row names any object');

  for (let i = 0; i < 3; ++i) {
    await control(survivor.page, 'frmMain', i % 2 ? 'btnPubFile' : 'btnMyFile').click();
    await settle(survivor.page);
  }
  assert.equal(await control(survivor.page, 'frmMain', 'lbUser').textContent(), 'hana');
  assert.equal(await survivor.page.getByText('服务已中断，请刷新').count(), 0);
  assert.equal(await rows(survivor.page).count(), 0);
  assert.deepEqual(survivor.problems, []);
  await survivor.context.close();
  await victim.context.close();
});
