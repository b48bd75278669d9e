// The main page in Chromium against the real server: listing, categories and scopes, the clock,
// the banner, and the end of the session.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { control, launchBrowser, openApp, settle, sql, startNetdisk } from './lib.mjs';

let server;
let browser;

before(async () => {
  server = await startNetdisk((db) => {
    const rows = [
    ['年度报告.pdf', '20190701100000000.pdf', '1572864', '2019-07-01 10:00:00', 'doc', 1, 'alice'],
    ['<b>会议纪要</b>.doc', '20190718104525123.doc', '10485760', '2019-07-18 10:45:25', 'doc', 1, 'bob'],
    ['预算.xls', '20190710090000000.xls', '100', '2019-07-10 09:00:00', 'doc', 1, 'carol'],
    ['私人笔记.txt', '20190719090000000.txt', '10', '2019-07-19 09:00:00', 'doc', 0, 'alice'],
    ['风景.jpg', '20190705080000000.jpg', '2097152', '2019-07-05 08:00:00', 'pic', 1, 'bob'],
    ];
    for (const [title, res, size, date, type, share, owner] of rows) {
      sql(db, `insert into tbFile (FTitleName, FResName, FPlayURL, FSize, FDate, FType, FIsShare, FOwner) values ` +
        `('${title}', '${res}', '', '${size}', '${date}', '${type}', ${share}, '${owner}')`);
    }
  });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function gridTexts(page) {
  return page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr').evaluateAll(
    (trs) => trs.map((tr) => [...tr.querySelectorAll('td')].filter((td) => td.offsetParent !== null)
      .map((td) => td.textContent)));
}

describe('main page', () => {
  test('opens titled 网盘 with the public documents newest first, sizes in megabytes', async () => {
    const { page, context, problems } = await openApp(browser, `${server.url}/`);
    assert.equal(await page.title(), '网盘');
    assert.deepEqual(await gridTexts(page), [
      ['<b>会议纪要</b>.doc', '10', '2019-07-18 10:45:25', 'bob'],
      ['预算.xls', '0.00', '2019-07-10 09:00:00', 'carol'],
      ['年度报告.pdf', '1.5', '2019-07-01 10:00:00', 'alice'],
    ]);
    const headers = await page.locator('[data-name="grid"] thead th').allTextContents();
    assert.deepEqual(headers.slice(0, 4), ['文件名', '大小(M)', '上传日期', '分享者']);
    // The markup in a title is text, not an element.
    assert.equal(await page.locator('[data-name="grid"] tbody b').count(), 0);
    const selected = page.locator('[data-name="grid"] tbody tr[aria-selected="true"]');
    assert.equal(await selected.count(), 1);
    if (process.env.NETDISK_SCREENSHOT) await page.screenshot({ path: process.env.NETDISK_SCREENSHOT });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the clock shows date, weekday and time and ticks every second', async () => {
    const { page, context } = await openApp(browser, `${server.url}/`);
    const clock = control(page, 'frmMain', 'lbTime');
    const first = await clock.textContent();
    assert.match(first, /^\d{4}年\d{2}月\d{2}日 {2}星期[日一二三四五六] {2}\d{2}:\d{2}:\d{2}$/);
    await page.waitForFunction((before) =>
      document.querySelector('[data-form="frmMain"] [data-name="lbTime"]').textContent !== before, first);
    await context.close();
  });

  test('category and scope buttons re-list', async () => {
    const { page, context } = await openApp(browser, `${server.url}/`);
    await control(page, 'frmMain', 'btnFltPic').click();
    await settle(page);
    assert.deepEqual((await gridTexts(page)).map((r) => r[0]), ['风景.jpg']);
    const marker = await control(page, 'frmMain', 'plFocus').boundingBox();
    const button = await control(page, 'frmMain', 'btnFltPic').boundingBox();
    assert.equal(marker.x, button.x);
    await control(page, 'frmMain', 'btnFltVideo').click();
    await settle(page);
    assert.deepEqual(await gridTexts(page), []);
    await control(page, 'frmMain', 'btnFltDoc').click();
    await control(page, 'frmMain', 'btnPubFile').click();
    await settle(page);
    assert.equal((await gridTexts(page)).length, 3);
    // Signed out, the own-files button is not offered.
    assert.equal(await control(page, 'frmMain', 'btnMyFile').isVisible(), false);
    await context.close();
  });

  test('the banner slides down, waits and slides back up', async () => {
    const { page, context } = await openApp(browser, `${server.url}/`);
    const topOf = () => page.evaluate(() =>
      document.querySelector('[data-form="frmMain"] [data-name="plTopHint"]').offsetTop);
    assert.equal(await topOf(), -63);
    await control(page, 'frmMain', 'btnFltMusic').click();
    await settle(page);
    assert.equal(await control(page, 'frmMain', 'lbTopHint').textContent(), '双击音乐名即可试听哦');
    await page.waitForFunction(() =>
      document.querySelector('[data-form="frmMain"] [data-name="plTopHint"]').offsetTop === -3, null, { timeout: 5000 });
    await page.waitForFunction(() =>
      document.querySelector('[data-form="frmMain"] [data-name="plTopHint"]').offsetTop === -63, null, { timeout: 10000 });
    await context.close();
  });

  test('关闭 ends the session; a later event of it gets the invalid-session page', async () => {
    const { page, context } = await openApp(browser, `${server.url}/`);
    const session = await page.evaluate(() => JSON.parse(document.getElementById('ui-boot').textContent).session);
    await control(page, 'frmMain', 'lbExit').click();
    await page.waitForFunction(() => document.body && document.body.textContent.includes('已安全退出，欢迎再次使用'));
    const link = page.locator('a', { hasText: '点击这里访问Tovra' });
    assert.equal(await link.getAttribute('href'), '/');
    await new Promise((r) => setTimeout(r, 3500));  // past the ended session's grace
    const answer = await page.evaluate(async (id) => {
      const r = await fetch('/~ui/event', { method: 'POST', body: JSON.stringify({ session: id, seq: 99, event: { type: 'click', id: 2 } }) });
      return r.json();
    }, session);
    assert.match(answer.document, /欢迎您再次使用/);
    await link.click();
    await page.waitForFunction(() => document.title === '网盘');
    await context.close();
  });
});
