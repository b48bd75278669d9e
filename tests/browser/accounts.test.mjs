// Registration, sign-in and sign-out in Chromium against the real server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { captionLines, control, form, launchBrowser, openApp, settle, startNetdisk } from './lib.mjs';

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

// Waits until the dialog's card has slid into place.
function cardAtRest(page, formName, card) {
  return page.waitForFunction(([f, c]) =>
    document.querySelector(`[data-form="${f}"] [data-name="${c}"]`)?.offsetTop === 0, [formName, card]);
}

test('register, sign in, see the signed-in layout, sign out', async () => {
  const { page, context, problems } = await openApp(browser, `${server.url}/`);
  await control(page, 'frmMain', 'lbUser').click();
  await cardAtRest(page, 'frmReg', 'imgReg');
  await control(page, 'frmReg', 'edUser').fill('王<i>小明');
  await control(page, 'frmReg', 'edPSW').fill('口令 1');
  assert.equal(await control(page, 'frmReg', 'edPSW').getAttribute('type'), 'password');
  await control(page, 'frmReg', 'edPSW2').fill('口令 1');
  await control(page, 'frmReg', 'lbReg').click();
  await settle(page);
  assert.equal(await form(page, 'frmReg').count(), 0);
  assert.equal(await control(page, 'frmLogin', 'lbTopHint').textContent(), '注册成功，请登录');
  assert.equal(await form(page, 'frmLogin').isVisible(), true);

  await cardAtRest(page, 'frmLogin', 'imgLogin');
  assert.equal(await control(page, 'frmLogin', 'edUser').getAttribute('placeholder'), '请输入用户名');
  await control(page, 'frmLogin', 'edUser').fill('王<i>小明');
  await control(page, 'frmLogin', 'edPSW').fill('口令 1');
  await page.keyboard.press('Enter');  // no default button: nothing happens
  await settle(page);
  assert.equal(await form(page, 'frmLogin').count(), 1);
  await control(page, 'frmLogin', 'lbLogin').click();
  await settle(page);
  assert.equal(await form(page, 'frmLogin').count(), 0);
  assert.equal(await control(page, 'frmMain', 'lbUser').textContent(), '王<i>小明');
  assert.equal(await control(page, 'frmMain', 'lbLogin').textContent(), '注销');
  assert.equal(await control(page, 'frmMain', 'lbTopHint').textContent(),
    '您好，王<i>小明！\n点击[公共资源]可以查看全部共享的资源');
  // A name with markup characters is text in the banner and the header, never an element.
  assert.equal(await control(page, 'frmMain', 'lbTopHint').locator('i').count(), 0);
  assert.equal(await control(page, 'frmMain', 'lbUser').locator('i').count(), 0);
  for (const name of ['btnMyFile', 'btnUpload', 'btnShare', 'btnDel', 'btnPlayUrlSet'])
    assert.equal(await control(page, 'frmMain', name).isVisible(), true, name);
  // Captions keep the lines the design draws: "我的文件" at 21 px on one, "设为" / "共享" on two.
  const lines = new Map(await captionLines(page, 'frmMain'));
  assert.deepEqual(lines.get('btnMyFile'), [1]);
  assert.deepEqual(lines.get('btnShare'), [1, 1]);
  for (const [name, runs] of lines) assert.ok(runs.length > 0 && runs.every((n) => n === 1), `${name}: ${runs}`);
  await control(page, 'frmMain', 'btnPlayUrlSet').click();
  await settle(page);
  assert.equal(await control(page, 'frmMain', 'plMenu').isVisible(), true);

  await control(page, 'frmMain', 'lbLogin').click();
  await settle(page);
  assert.equal(await control(page, 'frmMain', 'lbTopHint').textContent(), '已注销登录');
  assert.equal(await control(page, 'frmMain', 'lbLogin').textContent(), '登录');
  assert.equal(await control(page, 'frmMain', 'lbUser').textContent(), '注册新用户');
  assert.equal(await control(page, 'frmMain', 'btnMyFile').isVisible(), false);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a wrong password is refused over the login dialog', async () => {
  const { page, context } = await openApp(browser, `${server.url}/`);
  await control(page, 'frmMain', 'lbLogin').click();
  await cardAtRest(page, 'frmLogin', 'imgLogin');
  await control(page, 'frmLogin', 'edUser').fill('<script>x</script>');
  await control(page, 'frmLogin', 'edPSW').fill('nope');
  await control(page, 'frmLogin', 'lbLogin').click();
  await settle(page);
  assert.equal(await control(page, 'frmLogin', 'lbTopHint').textContent(), '用户名或密码无效！');
  await form(page, 'frmLogin').locator('[data-role="close"]').click();
  await settle(page);
  assert.equal(await form(page, 'frmLogin').count(), 0);
  assert.equal(await control(page, 'frmMain', 'plTopHint').count(), 1, 'the banner is back on the page');
  await context.close();
});

// What a password manager reads: each field's purpose, an id and a name, and the fields of one
// dialog inside one form element.
test('the sign-in and registration fields say what a password manager may fill in', async () => {
  const { page, context } = await openApp(browser, `${server.url}/`);
  const fields = (formName) => page.evaluate((f) =>
    [...document.querySelectorAll(`[data-form="${f}"] input`)].map((i) => ({
      name: i.dataset.name, autocomplete: i.getAttribute('autocomplete'), type: i.type,
      hasId: i.id !== '' && document.querySelectorAll(`[id="${i.id}"]`).length === 1,
      fieldName: i.name, form: i.form ? i.form.closest('[data-form]').dataset.form : null,
    })), formName);
  const expected = {
    frmLogin: [['edUser', 'username', 'text'], ['edPSW', 'current-password', 'password']],
    frmReg: [['edUser', 'username', 'text'], ['edPSW', 'new-password', 'password'], ['edPSW2', 'new-password', 'password']],
  };
  for (const [formName, opener, card] of [['frmLogin', 'lbLogin', 'imgLogin'], ['frmReg', 'lbUser', 'imgReg']]) {
    await control(page, 'frmMain', opener).click();
    await cardAtRest(page, formName, card);
    const got = await fields(formName);
    assert.deepEqual(got.map((f) => [f.name, f.autocomplete, f.type]), expected[formName], formName);
    for (const f of got) {
      assert.ok(f.hasId, `${formName}.${f.name} has an id of its own`);
      assert.equal(f.fieldName, f.name, `${formName}.${f.name} is named`);
      assert.equal(f.form, formName, `${formName}.${f.name} is inside its dialog's form element`);
    }
    await form(page, formName).locator('[data-role="close"]').click();
    await settle(page);
  }
  await context.close();
});
