// The browser client against the layer's demo server: one page, its dialog, a question, a
// message, the timer, the grid, an upload, a moved control and the end of the session.
// Run: node --test tests/browser/   (NETDISK_BUILD names the build folder; else the newest build*/)
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { control, demoBinary, form, launchBrowser, openApp, settle, startServer } from './lib.mjs';

let server;
let browser;
let root;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-smoke-'));
  server = await startServer(demoBinary(), ['--root', root]);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const REFUSED = '输入的内容过长或无法识别，服务器没有接受这次操作。';

async function open(options) {
  const app = await openApp(browser, `${server.url}/`, undefined, options);
  return app;
}

describe('page', () => {
  test('renders the page, sends typed text with the click and shows the answer', async () => {
    const { page, context, problems } = await open();
    assert.equal(await page.locator('#ui-loading').isVisible(), false);
    const name = control(page, 'frmDemo', 'edName');
    assert.equal(await name.getAttribute('placeholder'), '请输入名字');
    assert.equal(await name.inputValue(), '');
    await name.fill('张三');
    await control(page, 'frmDemo', 'btnHello').click();
    await settle(page);
    assert.equal(await control(page, 'frmDemo', 'lbOut').textContent(), '你好，张三');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a lost answer is asked for again with the same number and values', async () => {
    const { page, context } = await open({ transport: 'post' });
    const sent = [];
    let mode = 'lose once';
    await page.route('**/~ui/event', async (route) => {
      sent.push(JSON.parse(route.request().postData()));
      if (mode === 'lose once') {
        mode = 'show status';
        return route.abort('failed');
      }
      // The second try comes after the page said it is retrying.
      if (mode === 'show status') await page.locator('.ui-status').waitFor();
      mode = 'pass';
      return route.continue();
    });
    await control(page, 'frmDemo', 'edName').fill('李四');
    await control(page, 'frmDemo', 'btnHello').click();
    await settle(page);
    assert.equal(await control(page, 'frmDemo', 'lbOut').textContent(), '你好，李四');
    assert.equal(sent.length, 2);
    assert.deepEqual(sent[1], sent[0]);
    assert.equal(sent[0].event.type, 'click');
    assert.ok(sent[0].values.some((v) => v.text === '李四'));
    assert.equal(await page.locator('.ui-status').count(), 0);
    await context.close();
  });

  // What a status answered to an event does: a front's 410 (its server marked down) and 503
  // are asked again; 400 and 413 refuse that event, whose number goes to the next one; any
  // other ends the page.
  const STATUSES = [
    { status: 410, outcome: 'retried' },
    { status: 503, outcome: 'retried' },
    { status: 400, outcome: 'refused' },
    { status: 413, outcome: 'refused' },
    { status: 403, outcome: 'fatal' },
  ];
  for (const { status, outcome } of STATUSES) {
    test(`an event answered ${status} is ${outcome}`, async () => {
      const { page, context } = await open({ transport: 'post' });
      const sent = [];
      let answerNext = status;
      await page.route('**/~ui/event', async (route) => {
        const body = JSON.parse(route.request().postData());
        sent.push(body);
        if (answerNext && body.event.type === 'click') {
          const given = answerNext;
          answerNext = 0;
          return route.fulfill({ status: given, contentType: 'application/json', body: '{"error":"no"}' });
        }
        return route.continue();
      });
      await control(page, 'frmDemo', 'edName').fill('周七');
      await control(page, 'frmDemo', 'btnHello').click();
      await settle(page);
      const clicks = sent.filter((e) => e.event.type === 'click');
      if (outcome === 'fatal') {
        assert.equal(await page.locator('.ui-fatal').textContent(), '服务已中断，请刷新');
        assert.equal(clicks.length, 1);
        await context.close();
        return;
      }
      assert.equal(await page.locator('.ui-fatal').count(), 0);
      if (outcome === 'retried') {
        assert.equal(clicks.length, 2);
        assert.deepEqual(clicks[1], clicks[0]);
        assert.equal(await control(page, 'frmDemo', 'lbOut').textContent(), '你好，周七');
      } else {
        const box = page.locator('[role="dialog"].ui-msgbox');
        assert.equal(await box.locator('.ui-msgbox-text').textContent(), REFUSED);
        await box.getByRole('button', { name: '确定' }).click();
        assert.equal(clicks.length, 1, 'a refused event is not sent again');
        await control(page, 'frmDemo', 'edName').fill('吴八');
        await control(page, 'frmDemo', 'btnHello').click();
        await settle(page);
        assert.equal(await control(page, 'frmDemo', 'lbOut').textContent(), '你好，吴八');
        const next = sent.filter((e) => e.event.type === 'click')[1];
        assert.equal(next.seq, clicks[0].seq, 'the refused number goes to the next event');
      }
      await context.close();
    });
  }

  test('a right-anchored control keeps its distance to the right edge when the window is resized', async () => {
    const { page, context } = await open();
    const right = async () => {
      const b = await control(page, 'frmDemo', 'lbCount').boundingBox();
      return b.x + b.width;
    };
    // Designed at 800 wide with its right edge at 110.
    assert.equal(await right(), 1280 - 690);
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.waitForFunction(() => {
      const e = document.querySelector('[data-name="lbCount"]');
      return e.offsetLeft + e.offsetWidth === 1000 - 690;
    });
    await context.close();
  });

  test('grid: a click selects the row locally and on the server', async () => {
    const { page, context } = await open();
    const grid = control(page, 'frmDemo', 'grid');
    assert.deepEqual(await grid.locator('thead th').allTextContents(), ['名称', '大小']);
    assert.equal(await grid.locator('tbody tr').first().locator('td').first().textContent(), '<b>a</b>');
    assert.equal(await grid.locator('tbody tr').first().getAttribute('aria-selected'), 'true');
    await grid.locator('tbody tr').nth(2).locator('td').first().click();
    await settle(page);
    assert.equal(await grid.locator('tbody tr').nth(2).getAttribute('aria-selected'), 'true');
    assert.equal(await grid.locator('tbody tr[aria-selected="true"]').count(), 1);
    assert.equal(await control(page, 'frmDemo', 'lbOut').textContent(), 'row 2');
    await context.close();
  });

  test('the page is masked with its text while a click on the trigger is handled', async () => {
    const a = await open();
    const b = await open();
    await control(a.page, 'frmDemo', 'btnSlow').click();
    const mask = a.page.locator('.ui-busy');
    assert.equal(await mask.textContent(), '页面载入中');
    // The slow handler waits until another session lets it go.
    await control(b.page, 'frmDemo', 'btnRelease').click();
    await settle(a.page);
    assert.equal(await control(a.page, 'frmDemo', 'lbOut').textContent(), 'released');
    assert.equal(await mask.count(), 0);
    await a.context.close();
    await b.context.close();
  });

  test('timer ticks until the server stops it; html runs its script', async () => {
    const { page, context } = await open();
    await control(page, 'frmDemo', 'btnStart').click();
    await page.waitForFunction(() => document.querySelector('[data-name="lbCount"]').textContent === '5');
    assert.equal(await page.locator('#hb').textContent(), 'ran');
    await page.waitForTimeout(350);
    await settle(page);
    assert.equal(await control(page, 'frmDemo', 'lbCount').textContent(), '5');
    await context.close();
  });
});

describe('boxes and dialogs', () => {
  test('confirmation box answers yes, and closed from its close box', async () => {
    const { page, context } = await open();
    await control(page, 'frmDemo', 'edName').fill('<i>x</i>');
    await control(page, 'frmDemo', 'btnAsk').click();
    await settle(page);
    const box = page.locator('[role="dialog"].ui-msgbox');
    assert.equal(await box.locator('.ui-msgbox-text').innerText(), '确定吗？\n<i>x</i>');
    await box.getByRole('button', { name: '是' }).click();
    await settle(page);
    assert.equal(await control(page, 'frmDemo', 'lbOut').textContent(), 'frmDemo:yes');
    await control(page, 'frmDemo', 'btnAsk').click();
    await settle(page);
    await box.locator('[data-role="close"]').click();
    await settle(page);
    assert.equal(await box.count(), 0);
    assert.equal(await control(page, 'frmDemo', 'lbOut').textContent(), 'frmDemo:closed');
    await context.close();
  });

  test('a failing handler shows its message as plain text in a message box', async () => {
    const { page, context } = await open();
    await control(page, 'frmDemo', 'btnFail').click();
    await settle(page);
    const box = page.locator('[role="dialog"].ui-msgbox');
    assert.equal(await box.locator('.ui-msgbox-text').textContent(), '出错了：<不是标记>');
    await box.getByRole('button', { name: '确定' }).click();
    assert.equal(await box.count(), 0);
    await context.close();
  });

  test('modal dialog: centred, masks the page, activated, closed by its button', async () => {
    const { page, context } = await open();
    await control(page, 'frmDemo', 'btnDialog').click();
    await settle(page);
    const dlg = form(page, 'frmDemoDialog');
    assert.equal(await dlg.locator('.ui-caption').textContent(), '对话框');
    assert.equal(await control(page, 'frmDemoDialog', 'edNote').inputValue(), '来自页面');
    assert.equal(await control(page, 'frmDemoDialog', 'lbInfo').textContent(), 'activated 1');
    const box = await dlg.boundingBox();
    assert.ok(Math.abs(box.x + box.width / 2 - 640) <= 1, `centred horizontally: ${JSON.stringify(box)}`);
    // The page under the mask does not take clicks.
    await assert.rejects(control(page, 'frmDemo', 'btnHello').click({ timeout: 300 }));
    await control(page, 'frmDemoDialog', 'edNote').fill('备注一');
    await control(page, 'frmDemoDialog', 'btnOk').click();
    await settle(page);
    assert.equal(await dlg.count(), 0);
    assert.equal(await page.locator('.ui-modal-mask:visible').count(), 0);
    await control(page, 'frmDemo', 'btnHello').click({ timeout: 2000 });
    await context.close();
  });

  test('a control moved into a dialog is shown inside that dialog and goes back when it closes', async () => {
    const { page, context } = await open();
    await control(page, 'frmDemo', 'btnMove').click();
    await settle(page);
    assert.equal(await control(page, 'frmDemoDialog', 'lbBanner').textContent(), 'over the dialog');
    assert.equal(await control(page, 'frmDemo', 'plBanner').count(), 0);
    await form(page, 'frmDemoDialog').locator('[data-role="close"]').click();
    await settle(page);
    assert.equal(await form(page, 'frmDemoDialog').count(), 0);
    assert.equal(await control(page, 'frmDemo', 'lbBanner').textContent(), 'over the dialog');
    await context.close();
  });
});

describe('upload and session end', () => {
  test('upload window sends the file and hands it to the handler', async () => {
    const { page, context } = await open();
    await control(page, 'frmDemo', 'btnUpload').click();
    await settle(page);
    const win = page.locator('[data-name="upFile"][role="dialog"]');
    assert.equal(await win.locator('.ui-caption').textContent(), '资源上传');
    await win.getByRole('button', { name: '上传' }).click();
    const box = page.locator('[role="dialog"].ui-msgbox');
    assert.equal(await box.locator('.ui-msgbox-text').textContent(), '请选中至少一个文件');
    await box.getByRole('button', { name: '确定' }).click();
    await win.locator('input[type="file"]').setInputFiles({
      name: '报告 #1.txt', mimeType: 'text/plain', buffer: Buffer.alloc(123456, 65),
    });
    await win.getByRole('button', { name: '上传' }).click();
    await settle(page);
    assert.equal(await control(page, 'frmDemo', 'lbOut').textContent(), 'got 报告 #1.txt 123456');
    assert.equal(await win.count(), 0);
    await context.close();
  });

  test('ending the session replaces the document and sends nothing more', async () => {
    const { page, context } = await open();
    const requests = [];
    page.on('request', (r) => { if (r.url().includes('/~ui/event')) requests.push(r.url()); });
    page.on('websocket', (ws) => ws.on('framesent', (f) => requests.push(f.payload)));
    await control(page, 'frmDemo', 'btnEnd').click();
    await page.locator('p.end').waitFor();
    assert.equal(await page.locator('p.end').textContent(), '再见');
    const sent = requests.length;
    await page.waitForTimeout(300);
    assert.equal(requests.length, sent);
    await context.close();
  });
});

// The counts a page's label showed, answer by answer, of the frames that reached the page.
function countsIn(answer) {
  return (answer.changes || []).filter((c) => c.op === 'set' && c.props && /^\d+$/.test(c.props.text ?? ''))
    .map((c) => Number(c.props.text));
}

// Opens a page whose event socket runs through the test. Each frame the page sends is kept in
// relay.sent and goes on to the server unless fromPage(body, cut) says false; each answer goes
// to the page unless fromServer(answer, cut) says false. cut(code) closes both sides, the page's
// with that close code (none: as a network drop would).
async function openRelayed({ fromPage = () => true, fromServer = () => true }) {
  const relay = { sockets: 0, sent: [] };
  const app = await open({
    transport: 'socket',
    prepare: (ctx) => ctx.routeWebSocket(/\/~ui\/socket/, (ws) => {
      relay.sockets += 1;
      const upstream = ws.connectToServer();
      const cut = (code) => {
        ws.close(code ? { code, reason: 'cut' } : undefined);
        upstream.close();
      };
      ws.onMessage((m) => {
        const body = JSON.parse(m);
        relay.sent.push(body);
        if (fromPage(body, cut) !== false) upstream.send(m);
      });
      upstream.onMessage((m) => { if (fromServer(JSON.parse(m), cut) !== false) ws.send(m); });
    }),
  });
  return { ...app, relay };
}

describe('event socket', () => {
  test('a socket that breaks with an answer on its way is opened again and the event is answered once', async () => {
    let dropped = null;
    const counts = [];
    const { page, context, relay } = await openRelayed({
      fromServer(answer, cut) {
        // The answer to the second tick is lost with its socket, as on a network drop.
        if (!dropped && countsIn(answer).includes(2)) {
          dropped = answer.seq;
          cut();
          return false;
        }
        counts.push(...countsIn(answer));
        return true;
      },
    });
    await control(page, 'frmDemo', 'btnStart').click();
    await page.waitForFunction(() => document.querySelector('[data-name="lbCount"]').textContent === '5');
    await settle(page);
    assert.ok(dropped, 'an answer was dropped');
    assert.equal(relay.sockets, 2);
    assert.equal(await page.evaluate(() => window.ui.transport), 'socket');
    // The lost tick went again with its number and was answered from what the server kept:
    // had it run twice, a count would be missing.
    assert.equal(relay.sent.filter((e) => e.seq === dropped).length, 2);
    assert.deepEqual(counts, [1, 2, 3, 4, 5]);
    assert.equal(await page.locator('.ui-fatal').count(), 0);
    await context.close();
  });

  test('a socket the server refuses (another browser\'s cookie) leaves the page on POST until it opens again', async () => {
    const url = new URL(server.url);
    const posted = [];
    const framesSent = [];
    const { page, context } = await open({
      transport: 'socket',
      expectTransport: 'post',
      // A cookie for the socket's path alone goes first there: the upgrade is not this browser's.
      prepare: (ctx) => ctx.addCookies([{ name: 'ui_browser', value: 'f'.repeat(32), domain: url.hostname, path: '/~ui/socket' }]),
    });
    page.on('request', (r) => { if (r.url().includes('/~ui/event')) posted.push(r.url()); });
    page.on('websocket', (ws) => ws.on('framesent', (f) => framesSent.push(JSON.parse(f.payload))));
    await control(page, 'frmDemo', 'edName').fill('王五');
    await control(page, 'frmDemo', 'btnHello').click();
    await settle(page);
    assert.equal(await control(page, 'frmDemo', 'lbOut').textContent(), '你好，王五');
    assert.ok(posted.length >= 1);
    assert.equal(framesSent.length, 0);
    // The refusal ends (the path's cookie now says this browser): a later try opens the socket.
    const own = (await context.cookies(server.url)).find((c) => c.name === 'ui_browser' && c.path === '/');
    await context.addCookies([{ name: 'ui_browser', value: own.value, domain: url.hostname, path: '/~ui/socket' }]);
    await page.waitForFunction(() => window.ui.transport === 'socket', null, { timeout: 30000 });
    await control(page, 'frmDemo', 'edName').fill('郑九');
    await control(page, 'frmDemo', 'btnHello').click();
    await settle(page);
    assert.equal(await control(page, 'frmDemo', 'lbOut').textContent(), '你好，郑九');
    assert.ok(framesSent.some((e) => e.event.type === 'click'), 'the click went over the socket');
    assert.equal(await page.locator('.ui-fatal').count(), 0);
    await context.close();
  });

  // The server closes a socket with 1009 for a frame over its limit, 1008 or 1003 for one it
  // does not take: that event is refused, never sent again; the next one opens a new socket.
  for (const code of [1003, 1008, 1009]) {
    test(`a socket closed with ${code} refuses its event; the page goes on over a new socket`, async () => {
      let refuseNext = false;
      const { page, context, relay } = await openRelayed({
        fromPage(body, cut) {
          if (!refuseNext || body.event.type !== 'click') return true;
          refuseNext = false;
          cut(code);
          return false;
        },
      });
      refuseNext = true;
      await control(page, 'frmDemo', 'edName').fill('冯十');
      await control(page, 'frmDemo', 'btnHello').click();
      const box = page.locator('[role="dialog"].ui-msgbox');
      await box.waitFor();
      assert.equal(await box.locator('.ui-msgbox-text').textContent(), REFUSED);
      await box.getByRole('button', { name: '确定' }).click();
      await settle(page);
      assert.equal(relay.sockets, 1, 'no new socket for the refused event');
      await control(page, 'frmDemo', 'edName').fill('陈一');
      await control(page, 'frmDemo', 'btnHello').click();
      await settle(page);
      assert.equal(await control(page, 'frmDemo', 'lbOut').textContent(), '你好，陈一');
      const clicks = relay.sent.filter((e) => e.event.type === 'click');
      assert.equal(clicks.length, 2);
      assert.equal(clicks[1].seq, clicks[0].seq, 'the refused number goes to the next event');
      assert.equal(relay.sockets, 2);
      assert.equal(await page.evaluate(() => window.ui.transport), 'socket');
      assert.equal(await page.locator('.ui-fatal').count(), 0);
      await context.close();
    });
  }
});
