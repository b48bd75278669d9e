// Uploads that survive a broken link: an independent tus client (tus-js-client) through a proxy
// that cuts its connection twice, and the page's own upload window while the test takes the link
// away for three seconds.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import * as tus from 'tus-js-client';
import {
  control, demoBinary, launchBrowser, openApp, settle, signIn, sql, startNetdisk, startServer,
} from './lib.mjs';

const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const fileSha = (file) => sha(fs.readFileSync(file));

// A TCP relay between a client and the server. It counts what the client sends, can cut every
// connection it carries, and can refuse new ones for a while.
async function startRelay(targetPort) {
  const sockets = new Set();
  const relay = {
    sent: 0,             // bytes from clients to the server so far
    onSent: () => {},    // called after each piece the client sent
    offsets: [],         // Upload-Offset of each PATCH seen, in order
    port: 0,
    server: null,
    // Closes every connection it carries.
    cut() {
      for (const s of sockets) s.destroy();
      sockets.clear();
    },
    // Cuts everything and refuses connections (nothing listens) for `ms`.
    async breakFor(ms) {
      await new Promise((resolve) => { relay.server.close(() => resolve()); relay.cut(); });
      await new Promise((resolve) => setTimeout(resolve, ms));
      await listen(relay.port);
    },
    close() {
      relay.cut();
      return new Promise((resolve) => relay.server.close(() => resolve()));
    },
  };
  const carry = (client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    sockets.add(client);
    sockets.add(upstream);
    const drop = () => { client.destroy(); upstream.destroy(); sockets.delete(client); sockets.delete(upstream); };
    client.on('error', drop).on('close', drop);
    upstream.on('error', drop).on('close', drop);
    client.on('data', (d) => {
      const head = d.subarray(0, 4096).toString('latin1');
      if (head.startsWith('PATCH ')) {
        const m = /\r\nupload-offset: *(\d+)/i.exec(head);
        if (m) relay.offsets.push(Number(m[1]));
      }
      relay.sent += d.length;
      upstream.write(d);
      relay.onSent();
    });
    upstream.pipe(client);
  };
  const listen = (port) => new Promise((resolve, reject) => {
    relay.server = net.createServer(carry);
    relay.server.once('error', reject);
    relay.server.listen(port, '127.0.0.1', () => {
      relay.port = relay.server.address().port;
      resolve();
    });
  });
  await listen(0);
  return relay;
}

// ---- an independent client, against the layer's demo server ----------------------------------

let demo;
let demoRoot;
let browser;

before(async () => {
  demoRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-tus-'));
  demo = await startServer(demoBinary(), ['--root', demoRoot]);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (demo) await demo.stop();
  if (demoRoot) fs.rmSync(demoRoot, { recursive: true, force: true });
});

// A page of the demo driven by hand: its session, its browser cookie and its controls.
async function demoPage(url) {
  const r = await fetch(`${url}/`);
  const cookie = r.headers.get('set-cookie').split(';')[0];
  const html = await r.text();
  const bootText = /<script type="application\/json" id="ui-boot">(.*?)<\/script>/s.exec(html)[1];
  const boot = JSON.parse(bootText);
  const ids = Object.fromEntries(boot.answer.changes[0].controls.map((c) => [c.name, c.id]));
  let seq = 0;
  const event = async (e) => {
    const answer = await fetch(`${url}/~ui/event`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: cookie },
      body: JSON.stringify({ session: boot.session, seq: ++seq, event: e }),
    });
    assert.equal(answer.status, 200);
    return answer.json();
  };
  return { session: boot.session, cookie, ids, event };
}

test('tus-js-client uploads 40 MiB through a proxy that cuts it twice, and goes on by itself', async () => {
  const relay = await startRelay(demo.port);
  try {
    const page = await demoPage(demo.url);
    await page.event({ type: 'click', id: page.ids.btnUpload });
    const bytes = crypto.randomBytes(40 << 20);
    const cuts = [10 << 20, 25 << 20];
    relay.onSent = () => {
      if (cuts.length && relay.sent > cuts[0]) {
        cuts.shift();
        relay.cut();
      }
    };
    let token = '';
    await new Promise((resolve, reject) => {
      const upload = new tus.Upload(bytes, {
        endpoint: `http://127.0.0.1:${relay.port}/~ui/tus`,
        headers: { Cookie: page.cookie },
        metadata: { session: page.session, control: String(page.ids.upFile), filename: '四十.bin' },
        retryDelays: [0, 200, 500, 1000],
        onAfterResponse: (req, res) => { token = res.getHeader('X-UI-Upload-Token') || token; },
        onError: reject,
        onSuccess: resolve,
      });
      upload.start();
    });
    assert.equal(cuts.length, 0, 'the proxy cut the upload twice');
    assert.ok(relay.offsets.length >= 3 && relay.offsets.slice(1).every((o) => o > 0),
      `after each cut the client went on from the offset the server kept: ${relay.offsets}`);
    assert.ok(token, 'the last PATCH carried the upload token');
    const answer = await page.event({ type: 'uploaded', id: page.ids.upFile, token });
    const label = answer.changes.find((c) => c.op === 'set' && c.id === page.ids.lbOut);
    assert.equal(label.props.text, `got 四十.bin ${40 << 20}`);
    const received = fs.readdirSync(path.join(demoRoot, 'temp'), { recursive: true })
      .map((f) => path.join(demoRoot, 'temp', f)).filter((f) => fs.statSync(f).isFile());
    assert.deepEqual(received.map(fileSha), [sha(bytes)]);
  } finally {
    await relay.close();
  }
});

// ---- the page's own upload window, against the disk ------------------------------------------

test('the page goes on with its upload after the link was gone for 3 s', async () => {
  const size = 60 << 20;
  let upload;
  const disk = await startNetdisk((db, root) => {
    sql(db, "insert into tbUser (FUser, FPSW) values ('alice', 'pw')");
    upload = path.join(root, '六十.bin');
    fs.writeFileSync(upload, crypto.randomBytes(size));
  });
  const relay = await startRelay(Number(new URL(disk.url).port));
  try {
    const { page, context, problems } = await openApp(browser, `http://127.0.0.1:${relay.port}/`);
    await signIn(page, 'alice', 'pw');
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    // A line slow enough that the break falls in the middle of the file.
    const line = { latency: 0, downloadThroughput: -1, uploadThroughput: 24 << 20 };
    await cdp.send('Network.emulateNetworkConditions', { offline: false, ...line });
    await control(page, 'frmMain', 'btnUpload').click();
    await settle(page);
    const win = page.locator('[data-name="upFile"][role="dialog"]');
    await win.locator('input[type="file"]').setInputFiles(upload);

    let broken = null;
    const offsetsBefore = [];
    relay.onSent = () => {
      if (broken || relay.sent < (20 << 20)) return;
      offsetsBefore.push(...relay.offsets);
      broken = (async () => {
        await cdp.send('Network.emulateNetworkConditions', { offline: true, ...line });
        await relay.breakFor(3000);
        await cdp.send('Network.emulateNetworkConditions', { offline: false, ...line });
      })();
    };
    await win.locator('button', { hasText: '上传' }).click();
    await page.waitForFunction(() => document.querySelector('.ui-upload-retry')?.style.display === '',
      null, { timeout: 30000 });
    assert.equal(await win.locator('.ui-upload-retry').textContent(), '网络连接中断，恢复后继续上传…');
    await broken;
    await page.waitForFunction(() => document.querySelector('[data-form="frmMain"] [data-name="lbTopHint"]')
      ?.textContent.includes('已成功上传'), null, { timeout: 120000 });
    assert.equal(await control(page, 'frmMain', 'lbTopHint').textContent(),
      `文件: 六十.bin 已成功上传\n文件大小：${size}字节`);

    const after = relay.offsets.slice(offsetsBefore.length);
    assert.ok(after.length > 0 && after.every((o) => o > 0),
      `the requests after the break went on from where the server was: ${after}`);
    const stored = fs.readdirSync(path.join(disk.root, 'files'), { recursive: true })
      .map((f) => path.join(disk.root, 'files', f)).filter((f) => fs.statSync(f).isFile());
    assert.deepEqual(stored.map(fileSha), [fileSha(upload)]);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await relay.close();
    await disk.stop();
  }
});
