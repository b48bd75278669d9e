// A page of the disk and its connection: an event the server refuses, a front that answers for
// a server it has marked down, the socket coming back after the page fell back to POST, and the
// socket the page opened before its script ran opened again once it breaks.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { TRANSPORT, control, form, launchBrowser, openApp, settle, startNetdisk } from './lib.mjs';

let server;
let browser;

before(async () => {
  server = await startNetdisk();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const REFUSED = '输入的内容过长或无法识别，服务器没有接受这次操作。';

async function openLogin(page) {
  await control(page, 'frmMain', 'lbLogin').click();
  await page.waitForFunction(() =>
    document.querySelector('[data-form="frmLogin"] [data-name="imgLogin"]')?.offsetTop === 0);
}

test('a password too long for an event is refused with a message before it is sent, and the page goes on', async () => {
  const { page, context, problems } = await openApp(browser, `${server.url}/`);
  const session = await page.evaluate(() => window.ui.session);
  const huge = [];
  page.on('request', (r) => {
    if (r.url().includes('/~ui/event') && (r.postData() || '').length > 1_000_000) huge.push('post');
  });
  page.on('websocket', (ws) => ws.on('framesent', (f) => {
    if (String(f.payload).length > 1_000_000) huge.push('socket');
  }));
  await openLogin(page);
  // The user name's field takes no more than its ten characters.
  await control(page, 'frmLogin', 'edUser').fill('a'.repeat(1_200_000));
  assert.equal(await control(page, 'frmLogin', 'edUser').inputValue(), 'a'.repeat(10));
  // The password's has no length of its own. Pasted, not typed: 1.2 MB would go with the next
  // event (the clock's tick or a click), over the 1 MiB the server takes. Sent, it would cut the
  // socket mid-frame (Chromium sees 1006, not the server's 1009) or get a 413.
  await control(page, 'frmLogin', 'edPSW').fill('a'.repeat(1_200_000));
  const box = page.locator('[role="dialog"].ui-msgbox');
  await box.waitFor();
  assert.equal(await box.locator('.ui-msgbox-text').textContent(), REFUSED);
  await box.getByRole('button', { name: '确定' }).click();
  // The dialog and the session are still there: a sign-in with a shorter name is answered.
  await control(page, 'frmLogin', 'edUser').fill('nobody');
  await control(page, 'frmLogin', 'edPSW').fill('口令');
  await control(page, 'frmLogin', 'lbLogin').click();
  await settle(page);
  assert.equal(await control(page, 'frmLogin', 'lbTopHint').textContent(), '用户名或密码无效！');
  assert.deepEqual(huge, [], 'an event over the limit is never sent');
  assert.equal(await page.locator('.ui-fatal').count(), 0);
  assert.equal(await page.evaluate(() => window.ui.session), session);
  assert.equal(await page.evaluate(() => window.ui.transport), TRANSPORT);
  assert.deepEqual(problems, []);
  await context.close();
});

// Waits until check() holds, polling; gives up after a while naming what it waited for.
async function until(check, what, limitMs = 30000) {
  for (const start = Date.now(); !check();) {
    if (Date.now() - start > limitMs) throw new Error(`no ${what} after ${limitMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A front of the server that can be taken down as a proxy takes down a server it has
// marked down: the connections through it are cut and every request is answered 410.
function startFront(upstreamPort) {
  const open = new Set();
  const front = { down: false, gone: { post: 0, socket: 0 } };
  const listener = net.createServer((client) => {
    client.on('error', () => {});
    if (front.down) {
      client.once('data', (head) => {
        const line = head.toString('latin1');
        if (/^GET \/~ui\/socket/.test(line)) front.gone.socket += 1;
        if (/^POST \/~ui\/event/.test(line)) front.gone.post += 1;
        client.end('HTTP/1.1 410 Gone\r\nContent-Type: application/json\r\nContent-Length: 16\r\n' +
          'Connection: close\r\n\r\n{"error":"gone"}');
      });
      return;
    }
    const upstream = net.connect(upstreamPort, '127.0.0.1');
    upstream.on('error', () => client.destroy());
    const pair = { client, upstream };
    open.add(pair);
    client.on('close', () => { upstream.destroy(); open.delete(pair); });
    upstream.on('close', () => client.destroy());
    client.pipe(upstream).pipe(client);
  });
  return new Promise((resolve) => listener.listen(0, '127.0.0.1', () => {
    front.url = `http://127.0.0.1:${listener.address().port}`;
    front.takeDown = () => {
      front.down = true;
      for (const { client, upstream } of open) { client.destroy(); upstream.destroy(); }
    };
    front.bringUp = () => { front.down = false; };
    front.close = () => new Promise((done) => { front.takeDown(); listener.close(done); });
    resolve(front);
  }));
}

test('while the front answers 410 for its server the page retries; it goes on with its session, and back to its socket', async () => {
  const front = await startFront(Number(new URL(server.url).port));
  const { page, context, problems } = await openApp(browser, `${front.url}/`);
  const session = await page.evaluate(() => window.ui.session);
  const framesSent = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => framesSent.push(JSON.parse(f.payload))));
  front.takeDown();
  // The clock's ticks meet the front's 410s; the page says it is retrying.
  await page.locator('.ui-status').waitFor();
  await until(() => front.gone.post >= 2, 'events answered 410');
  front.bringUp();
  await page.locator('.ui-status').waitFor({ state: 'detached', timeout: 30000 });
  await openLogin(page);
  assert.equal(await form(page, 'frmLogin').isVisible(), true);
  assert.equal(await page.evaluate(() => window.ui.session), session);
  assert.equal(await page.locator('.ui-fatal').count(), 0);
  if (TRANSPORT === 'socket') {
    assert.ok(front.gone.socket >= 1, 'the socket was asked for while the front was down');
    // The page tries its socket again, the pause doubling, and takes it once it opens.
    await page.waitForFunction(() => window.ui.transport === 'socket', null, { timeout: 60000 });
    const before = framesSent.length;
    await form(page, 'frmLogin').locator('[data-role="close"]').click();
    await settle(page);
    assert.equal(await form(page, 'frmLogin').count(), 0);
    assert.ok(framesSent.slice(before).some((e) => e.event.type === 'close'), 'the close went over the socket');
  } else {
    assert.equal(front.gone.socket, 0, 'a page kept on POST never asks for the socket');
    assert.equal(await page.evaluate(() => window.ui.transport), 'post');
  }
  assert.deepEqual(problems, []);
  await context.close();
  await front.close();
});

test('the socket the page opened before its script ran is opened again when it breaks', { skip: TRANSPORT !== 'socket' }, async () => {
  const front = await startFront(Number(new URL(server.url).port));
  // The client's script comes late, so that the page's own socket is open when the client takes it.
  const prepare = (context) => context.route('**/~ui/client.*.js', async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 500));
    await route.continue();
  });
  const { page, context, problems } = await openApp(browser, `${front.url}/`, undefined, { prepare });
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  front.takeDown();
  front.bringUp();
  await openLogin(page);
  assert.equal(await form(page, 'frmLogin').isVisible(), true);
  assert.equal(await page.evaluate(() => window.ui.transport), 'socket');
  assert.equal(sockets.length, 1, 'a new socket carried the click');
  assert.equal(await page.locator('.ui-fatal').count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
  await front.close();
});
