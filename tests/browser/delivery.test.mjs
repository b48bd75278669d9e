// How pages and files reach Chromium: a download keeps its row's title, the client's files come
// once under versioned names, and a second visit asks the server only for what changes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { control, form, launchBrowser, openApp, settle, sql, startNetdisk } from './lib.mjs';

const TITLE = '季度报告（终稿）v2.zip';
let server;
let browser;

before(async () => {
  server = await startNetdisk((db, root) => {
    fs.mkdirSync(path.join(root, 'files', 'doc'), { recursive: true });
    fs.writeFileSync(path.join(root, 'files', 'doc', '20261217095131030.zip'), 'PK zip bytes');
    sql(db, 'insert into tbFile (FTitleName, FResName, FPlayURL, FSize, FDate, FType, FIsShare, FOwner) values ' +
      `('${TITLE}', '20261217095131030.zip', '', '12', '2026-12-17 09:51:31', 'doc', 1, 'alice')`);
  });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// The requests of the access log written since `from` (its length then): method and path.
function requestsSince(from) {
  return server.output().slice(from).split('\n')
    .map((line) => /"(GET|POST|HEAD) ([^ "]+) HTTP/.exec(line))
    .filter(Boolean)
    .map((m) => `${m[1]} ${m[2]}`);
}

test('a download through the dialog is saved under the title of its row', async () => {
  const { page, context, problems } = await openApp(browser, `${server.url}/`);
  const row = page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr').first();
  assert.equal(await row.locator('td').first().textContent(), TITLE);
  await row.locator('td').first().click();
  await settle(page);
  await control(page, 'frmMain', 'btnDownload').click();
  await settle(page);
  // The link opens a new window, whose navigation becomes the download.
  const download = new Promise((resolve) => {
    page.on('download', resolve);
    context.on('page', (p) => p.on('download', resolve));
  });
  await form(page, 'frmDownloadRes').locator('a', { hasText: '点击下载' }).click();
  const d = await download;
  assert.equal(d.suggestedFilename(), TITLE);
  assert.equal(fs.readFileSync(await d.path(), 'utf8'), 'PK zip bytes');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a first visit fetches the client\'s script and style once; a second asks only for the page and its socket', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  const page = await context.newPage();
  const visit = async () => {
    const from = server.output().length;
    await page.goto(`${server.url}/`);
    await page.waitForFunction(() => window.ui && typeof window.ui.idle === 'function');
    await settle(page);
    // The access log is written by a thread of its own: give it a moment to catch up.
    await page.waitForTimeout(300);
    return requestsSince(from);
  };
  // The socket the page opens before its script runs is the one the client uses: one a visit.
  const sockets = (requests) => requests.filter((r) => r === 'GET /~ui/socket').length;
  const cold = await visit();
  const clientFiles = cold.filter((r) => r.startsWith('GET /~ui/') && !r.startsWith('GET /~ui/socket')).sort();
  assert.equal(clientFiles.length, 2, `the script and the style, each once:\n${cold.join('\n')}`);
  assert.match(clientFiles[0], /^GET \/~ui\/client\.[0-9a-f]{16}\.css$/);
  assert.match(clientFiles[1], /^GET \/~ui\/client\.[0-9a-f]{16}\.js$/);
  assert.equal(sockets(cold), 1, cold.join('\n'));

  const warm = await visit();
  const allowed = /^(GET \/|GET \/~ui\/socket|POST \/~ui\/event|GET \/audiojs\/.*)$/;
  assert.deepEqual(warm.filter((r) => !allowed.test(r)), [], `the warm visit asked for:\n${warm.join('\n')}`);
  assert.ok(warm.includes('GET /'), warm.join('\n'));
  assert.equal(sockets(warm), 1, warm.join('\n'));
  await context.close();
});
