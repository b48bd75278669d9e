// The music preview and the video links in Chromium against the real server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { control, form, launchBrowser, openApp, repo, settle, signIn as signInAs, sql, startNetdisk } from './lib.mjs';

let server;
let browser;
let root;
let tone;

before(async () => {
  server = await startNetdisk((db, folder) => prepare(db, folder), ['--mms-host', 'media.example']);
  browser = await launchBrowser();
});

function prepare(db, folder) {
  root = folder;
  sql(db, "insert into tbUser (FUser, FPSW) values ('alice', 'pw')");
  // A row of alice's whose stored file has gone.
  sql(db, "insert into tbFile (FTitleName, FResName, FPlayURL, FSize, FDate, FType, FOwner) " +
    "values ('缺失.ogg', '20190101000000000.ogg', '', '8573', '2019-01-01 00:00:00', 'music', 'alice')");
  tone = path.join(root, '<i>清晨&.ogg');
  execFileSync('sox', ['-n', '-r', '44100', '-c', '1', path.join(root, 'tone.ogg'), 'synth', '3', 'sine', '440']);
  fs.renameSync(path.join(root, 'tone.ogg'), tone);
  // The server's program folder holds the player library beside it.
  fs.mkdirSync(path.join(root, 'audiojs'));
  for (const f of fs.readdirSync(path.join(repo, 'assets', 'audiojs')))
    fs.copyFileSync(path.join(repo, 'assets', 'audiojs', f), path.join(root, 'audiojs', f));
}

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const signIn = (page) => signInAs(page, 'alice', 'pw');

const player = (page) => form(page, 'frmPlayMusic');

test('a music row plays in the preview; a missing file shows the error state', async () => {
  const { page, context, problems } = await openApp(browser, `${server.url}/`);
  await signIn(page);
  await control(page, 'frmMain', 'btnUpload').click();
  await settle(page);
  const win = page.locator('[data-name="upFile"][role="dialog"]');
  await win.locator('input[type="file"]').setInputFiles(tone);
  await win.locator('button', { hasText: '上传' }).click();
  await page.waitForFunction(() => document.querySelector('[data-form="frmMain"] [data-name="lbTopHint"]')
    ?.textContent.includes('已成功上传'));
  await settle(page);
  const row = page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr').first();
  assert.equal(await row.locator('td').first().textContent(), '<i>清晨&.ogg');
  await row.dblclick();
  await settle(page);
  assert.equal(await player(page).isVisible(), true);
  assert.equal(await player(page).locator('p').first().textContent(), '试听曲目：<i>清晨&.ogg');
  await page.waitForFunction(() => document.querySelector('.audiojsZ')?.classList.contains('playingZ'), null,
    { timeout: 15000 });
  await page.waitForFunction(() => document.querySelector('.audiojsZ .playedZ')?.textContent !== '00:00', null,
    { timeout: 15000 });
  await player(page).locator('button', { hasText: '不想听了' }).click();
  await settle(page);
  assert.equal(await player(page).count(), 0);

  // A row whose stored file has gone: the preview opens and the player shows its error.
  const missing = page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr').nth(1);
  assert.equal(await missing.locator('td').first().textContent(), '缺失.ogg');
  await missing.dblclick();
  await settle(page);
  assert.equal(await player(page).locator('p').first().textContent(), '试听曲目：缺失.ogg');
  await page.waitForFunction(() => document.querySelector('.audiojsZ')?.classList.contains('errorZ'), null,
    { timeout: 15000 });
  assert.equal(await page.locator('.audiojsZ .error-messageZ').isVisible(), true);
  assert.deepEqual(problems, []);
  await context.close();
});

// A signed-in page with the video-link editor open for a new link.
async function openLinkEditor() {
  const opened = await openApp(browser, `${server.url}/`);
  await signIn(opened.page);
  await control(opened.page, 'frmMain', 'btnPlayUrlSet').click();
  await settle(opened.page);
  await control(opened.page, 'frmMain', 'btnMMS_ADD').click();
  await settle(opened.page);
  return opened;
}

test('Tab in the video-link editor goes address, name, save, cancel and round again; Shift+Tab back', async () => {
  const { page, context } = await openLinkEditor();
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return `${el.closest('[data-form]')?.dataset.form}.${el.dataset.name ?? el.dataset.role ?? el.tagName}`;
  });
  const seen = [];
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Tab');
    seen.push(await focused());
  }
  await page.keyboard.press('Shift+Tab');
  seen.push(await focused());
  // From the close box Tab goes to the first stop too.
  await control(page, 'frmPlayUrlEd', 'edVideoName').focus();
  await form(page, 'frmPlayUrlEd').locator('[data-role="close"]').focus();
  await page.keyboard.press('Tab');
  seen.push(await focused());
  const ed = (name) => `frmPlayUrlEd.${name}`;
  assert.deepEqual(seen, [ed('edPlayURL'), ed('edVideoName'), ed('BitBtn1'), ed('BitBtn2'), ed('edPlayURL'),
    ed('BitBtn2'), ed('edPlayURL')]);
  await context.close();
});

test('an MMS link is added, listed in the video category and launched', async () => {
  const { page, context } = await openLinkEditor();
  assert.equal(await control(page, 'frmPlayUrlEd', 'edPlayURL').inputValue(), 'mms://media.example/video/');
  await control(page, 'frmPlayUrlEd', 'edVideoName').fill('开学典礼');
  await control(page, 'frmPlayUrlEd', 'edPlayURL').fill('mms://media.example/video/kx.wmv');
  await control(page, 'frmPlayUrlEd', 'BitBtn1').click();
  await settle(page);
  assert.equal(await form(page, 'frmPlayUrlEd').count(), 0);
  await control(page, 'frmMain', 'btnFltVideo').click();
  await settle(page);
  const first = page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr').first();
  assert.equal(await first.locator('td').first().textContent(), '开学典礼');
  // Watch the launcher come and go, and the address its frame was given.
  await page.evaluate(() => {
    window.launcherSeen = [];
    new MutationObserver(() => {
      const frame = document.querySelector('[data-form="frmPlayUrl"] iframe');
      if (frame && !window.launcherSeen.includes(frame.getAttribute('src'))) window.launcherSeen.push(frame.getAttribute('src'));
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  await control(page, 'frmMain', 'btnView').click();
  await settle(page);
  assert.deepEqual(await page.evaluate(() => window.launcherSeen), ['mms://media.example/video/kx.wmv']);
  assert.equal(await form(page, 'frmPlayUrl').count(), 0, 'the launcher closed itself');
  await context.close();
});
