// Helpers for the suites that drive the disk through a front (haproxy before several servers,
// nginx before one): browsers pinned to one server, accounts, uploads and fetches, and the
// front's own view.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import net from 'node:net';
import { control, form, settle } from './lib.mjs';

// A browser whose SRV cookie pins it to one server of the front; checks that the front kept it there.
export async function pinnedTo(browser, front, name) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  await context.addCookies([{ name: 'SRV', value: name, url: front }]);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(String(err)));
  await page.goto(`${front}/`);
  await page.waitForFunction(() => window.ui && typeof window.ui.idle === 'function');
  await settle(page);
  const srv = (await context.cookies(front)).find((c) => c.name === 'SRV');
  assert.equal(srv?.value, name, 'the front keeps the browser on its server');
  return { context, page, problems };
}

function cardAtRest(page, formName, card) {
  return page.waitForFunction(([f, c]) =>
    document.querySelector(`[data-form="${f}"] [data-name="${c}"]`)?.offsetTop === 0, [formName, card]);
}

// Fills the registration dialog; the click that sends it is left to the caller.
export async function fillRegistration(page, user, password) {
  await control(page, 'frmMain', 'lbUser').click();
  await cardAtRest(page, 'frmReg', 'imgReg');
  await control(page, 'frmReg', 'edUser').fill(user);
  await control(page, 'frmReg', 'edPSW').fill(password);
  await control(page, 'frmReg', 'edPSW2').fill(password);
}

export async function register(page, user, password) {
  await fillRegistration(page, user, password);
  await control(page, 'frmReg', 'lbReg').click();
  await settle(page);
}

// Sends a file through the page's upload window and waits for the success banner.
export async function uploadFile(page, file) {
  await control(page, 'frmMain', 'btnUpload').click();
  await settle(page);
  const win = page.locator('[data-name="upFile"][role="dialog"]');
  await win.locator('input[type="file"]').setInputFiles(file);
  await win.locator('button', { hasText: '上传' }).click();
  await page.waitForFunction(() => document.querySelector('[data-form="frmMain"] [data-name="lbTopHint"]')
    ?.textContent.includes('已成功上传'), null, { timeout: 60000 });
  await settle(page);
}

// The download link of the selected row, from its download dialog (closed again).
export async function downloadLink(page) {
  await control(page, 'frmMain', 'btnDownload').click();
  await settle(page);
  const href = await form(page, 'frmDownloadRes').locator('a', { hasText: '点击下载' }).getAttribute('href');
  await form(page, 'frmDownloadRes').locator('[data-role="close"]').click();
  await settle(page);
  return href;
}

// Fetches a URL from the page (with its browser's cookies, and a Range when given): status and
// digest. The digest is taken here: a page of a plain-HTTP origin other than localhost has no
// crypto.subtle.
export async function fetchFrom(page, url, range) {
  const { status, body } = await page.evaluate(async ([u, r]) => {
    const res = await fetch(u, r ? { headers: { Range: r } } : {});
    const bytes = new Uint8Array(await res.arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return { status: res.status, body: btoa(text) };
  }, [url, range]);
  return { status, sha: crypto.createHash('sha256').update(Buffer.from(body, 'base64')).digest('hex') };
}

export const rows = (page) => page.locator('[data-form="frmMain"] [data-name="grid"] tbody tr');

// Deletes the selected row through its question and checks the banner.
export async function deleteSelected(page) {
  await control(page, 'frmMain', 'btnDel').click();
  await settle(page);
  await page.locator('[role="dialog"]', { hasText: '确认要删除以下文件吗？' }).locator('button', { hasText: '是' }).click();
  await settle(page);
  assert.equal(await control(page, 'frmMain', 'lbTopHint').textContent(), '操作成功！');
}

// Each server's state in each backend as the front's admin socket tells it ("UP", "DOWN", "MAINT").
export function frontStates(socket) {
  const csv = execFileSync('socat', ['-t', '5', 'stdio', `UNIX-CONNECT:${socket}`], { input: 'show stat\n', encoding: 'utf8' });
  const [head, ...lines] = csv.replace(/^# /, '').trim().split('\n');
  const at = head.split(',').indexOf('status');
  const states = {};
  for (const line of lines) {
    const f = line.split(',');
    if (/^s\d+$/.test(f[1])) states[`${f[0]}/${f[1]}`] = f[at];
  }
  return states;
}

// Whether something accepts connections at host:port.
export const accepts = (port, host = '127.0.0.1') => new Promise((resolve) => {
  const probe = net.connect(port, host);
  probe.once('connect', () => { probe.destroy(); resolve(true); });
  probe.once('error', () => resolve(false));
});
