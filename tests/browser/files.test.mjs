// Upload, replace, download, share and delete in Chromium against the real server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { control, form, launchBrowser, openApp, settle, signIn as signInAs, sql, startNetdisk } from './lib.mjs';

let server;
let browser;
let upload;  // the file the user sends

before(async () => {
  server = await startNetdisk((db, root) => {
    // An account whose password is still kept in the clear signs in all the same.
    sql(db, "insert into tbUser (FUser, FPSW) values ('alice', 'pw')");
    upload = path.join(root, '报告 #1.pdf');
    fs.writeFileSync(upload, crypto.randomBytes(3 << 20));
  });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

const signIn = (page) => signInAs(page, 'alice', 'pw');

async function sendFile(page, file = upload) {
  await control(page, 'frmMain', 'btnUpload').click();
  await settle(page);
  const win = page.locator('[data-name="upFile"][role="dialog"]');
  await win.locator('input[type="file"]').setInputFiles(file);
  await win.locator('button', { hasText: '上传' }).click();
  return win;
}

// Fetches a URL from the page (with its browser's cookie); resolves to status and digest.
function fetchFrom(page, url) {
  return page.evaluate(async (u) => {
    const r = await fetch(u);
    const bytes = new Uint8Array(await r.arrayBuffer());
    const digest = await crypto.subtle.digest('SHA-256', bytes);
    return { status: r.status, sha: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
  }, url);
}

test('upload with progress, replace on request, download, share to a visitor, delete', async () => {
  const { page, context, problems } = await openApp(browser, `${server.url}/`);
  await signIn(page);
  assert.equal(await control(page, 'frmMain', 'lbUser').textContent(), 'alice');

  // Slow the line down so that the progress bar is seen moving.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 1 << 20 });
  await page.evaluate(() => {
    window.progressSeen = [];
    new MutationObserver(() => {
      const bar = document.querySelector('[data-name="upFile"] [role="progressbar"]');
      if (bar) window.progressSeen.push(Number(bar.getAttribute('aria-valuenow')));
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['aria-valuenow'] });
  });
  const win = await sendFile(page);
  await page.waitForFunction(() => !document.querySelector('[data-name="upFile"][role="dialog"]') ||
    document.querySelector('[data-name="upFile"][role="dialog"]').style.display === 'none', null, { timeout: 30000 });
  await settle(page);
  const seen = await page.evaluate(() => window.progressSeen);
  assert.ok(seen.some((v) => v > 0 && v < 100), `progress seen: ${seen.join(',')}`);
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  assert.equal(await control(page, 'frmMain', 'lbTopHint').textContent(),
    `文件: 报告 #1.pdf 已成功上传\n文件大小：${3 << 20}字节`);
  const firstRow = page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr').first();
  assert.equal(await firstRow.locator('td').first().textContent(), '报告 #1.pdf');
  assert.equal(await firstRow.locator('td').nth(1).textContent(), '3');
  void win;

  // The same file again: No keeps everything, Yes replaces it.
  await sendFile(page);
  await settle(page);
  const question = page.locator('[role="dialog"]', { hasText: '已经存在，继续上传将替换已有文件，继续吗？' });
  await question.locator('button', { hasText: '否' }).click();
  await settle(page);
  assert.equal(await control(page, 'frmMain', 'lbTopHint').textContent(), '上传已取消.');
  await sendFile(page);
  await settle(page);
  await question.locator('button', { hasText: '是' }).click();
  await settle(page);
  assert.equal(await control(page, 'frmMain', 'lbTopHint').textContent(),
    `文件: 报告 #1.pdf 已成功上传，文件大小：${3 << 20}字节`);
  assert.equal(await page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr').count(), 1);

  // Download through the dialog's link.
  await control(page, 'frmMain', 'btnDownload').click();
  await settle(page);
  const link = form(page, 'frmDownloadRes').locator('a', { hasText: '点击下载' });
  assert.equal(await link.getAttribute('target'), '_blank');
  const href = await link.getAttribute('href');
  assert.match(href, /^files\/doc\/\d{17}\.pdf$/);
  const expected = sha(fs.readFileSync(upload));
  assert.deepEqual(await fetchFrom(page, href), { status: 200, sha: expected });
  await form(page, 'frmDownloadRes').locator('[data-role="close"]').click();
  await settle(page);

  // A visitor in another browser gets nothing until the file is shared.
  const visitor = await openApp(browser, `${server.url}/`);
  assert.equal((await fetchFrom(visitor.page, href)).status, 404);
  await control(page, 'frmMain', 'btnShare').click();
  await settle(page);
  assert.equal(await control(page, 'frmMain', 'lbTopHint').textContent(), '操作完毕！');
  assert.deepEqual(await fetchFrom(visitor.page, href), { status: 200, sha: expected });
  await visitor.context.close();

  // Delete it.
  await control(page, 'frmMain', 'btnDel').click();
  await settle(page);
  await page.locator('[role="dialog"]', { hasText: '确认要删除以下文件吗？' }).locator('button', { hasText: '是' }).click();
  await settle(page);
  assert.equal(await control(page, 'frmMain', 'lbTopHint').textContent(), '操作成功！');
  assert.equal(await page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr').count(), 0);
  assert.equal((await fetchFrom(page, href)).status, 404);
  assert.deepEqual(problems, []);
  await context.close();
});

test('names with quotes, angle brackets, "#", "?" and "%" are stored, listed, downloaded and deleted intact', async () => {
  const { page, context, problems } = await openApp(browser, `${server.url}/`);
  await signIn(page);
  // The second name's extension, and so its stored name, carries the odd characters too.
  for (const name of ['q"uote\'s <b>#1?%41.zip', 'odd.z#"<%>?']) {
    const odd = path.join(server.root, name);
    fs.writeFileSync(odd, crypto.randomBytes(4096));
    await sendFile(page, odd);
    await page.waitForFunction(() => document.querySelector('[data-form="frmMain"] [data-name="lbTopHint"]')
      ?.textContent.includes('已成功上传'));
    await settle(page);
    const row = page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr').first();
    assert.equal(await row.locator('td').first().textContent(), name);
    assert.equal(await control(page, 'frmMain', 'lbTopHint').textContent(), `文件: ${name} 已成功上传\n文件大小：4096字节`);
    await control(page, 'frmMain', 'btnDownload').click();
    await settle(page);
    const href = await form(page, 'frmDownloadRes').locator('a', { hasText: '点击下载' }).getAttribute('href');
    assert.match(href, /^files\/other\/\d{17}\.[A-Za-z0-9%]+$/);
    assert.deepEqual(await fetchFrom(page, href), { status: 200, sha: sha(fs.readFileSync(odd)) }, name);
    await form(page, 'frmDownloadRes').locator('[data-role="close"]').click();
    await settle(page);
    await control(page, 'frmMain', 'btnDel').click();
    await settle(page);
    const question = page.locator('[role="dialog"]', { hasText: '确认要删除以下文件吗？' });
    assert.ok((await question.textContent()).includes(`文件名:${name}`), 'the name shows as text in the question');
    await question.locator('button', { hasText: '是' }).click();
    await settle(page);
    assert.equal(await page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr').count(), 0);
    assert.equal((await fetchFrom(page, href)).status, 404);
  }
  assert.deepEqual(problems, []);
  await context.close();
});
