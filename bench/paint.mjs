// The page's first paint and its second load, in Chromium through the browser tests'
// playwright-core (the system's browser, never a downloaded one).
//   node bench/paint.mjs URL [URLS_FILE]
// Loads the page in a fresh browser, waits until its first answer is rendered and answered, then
// reloads it. Prints one line of key=value pairs: the paint entries of both loads (ms from the
// navigation's start) and, for the reload, how many of the layer's files (/~ui/) and the
// application's pictures (/~res/) came back 304 and how many 200. With URLS_FILE, writes the
// addresses of those files there, one a line, for a check by other means.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/browser/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
];

const [url, urlsFile] = process.argv.slice(2);
if (!url) {
  console.error('usage: node bench/paint.mjs URL [URLS_FILE]');
  process.exit(2);
}

// Which of the two kinds of file a response is, or null; the event and upload paths are no files.
function kindOf(address) {
  const path = new URL(address).pathname;
  if (['/~ui/event', '/~ui/upload', '/~ui/socket'].includes(path)) return null;
  if (path.startsWith('/~ui/')) return 'ui';
  if (path.startsWith('/~res/')) return 'res';
  return null;
}

async function settled(page) {
  await page.waitForFunction(() => window.ui && typeof window.ui.idle === 'function');
  await page.evaluate(() => window.ui.idle());
}

async function paints(page) {
  const entries = await page.evaluate(() => performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
  return Object.fromEntries(entries);
}

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  const page = await context.newPage();
  let statuses = [];
  page.on('response', (r) => {
    const kind = r.request().method() === 'GET' ? kindOf(r.url()) : null;
    if (kind) statuses.push({ kind, status: r.status(), url: r.url() });
  });
  // The status as it came over the wire, where Chromium tells it: it reports a favicon
  // revalidated with 304 as the 200 it had kept. The two events come in either order.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const urlOf = new Map();
  const wireStatus = new Map();
  cdp.on('Network.requestWillBeSent', (e) => urlOf.set(e.requestId, e.request.url));
  cdp.on('Network.responseReceivedExtraInfo', (e) => wireStatus.set(e.requestId, e.statusCode));
  const onTheWire = (list) => {
    const byUrl = new Map();
    for (const [id, status] of wireStatus) if (urlOf.has(id)) byUrl.set(urlOf.get(id), status);
    return list.map((s) => ({ ...s, status: byUrl.get(s.url) ?? s.status }));
  };

  await page.goto(url);
  await settled(page);
  const first = await paints(page);
  const firstFiles = statuses;

  statuses = [];
  wireStatus.clear();
  await page.reload();
  await settled(page);
  const second = await paints(page);
  statuses = onTheWire(statuses);

  const count = (kind, status) => statuses.filter((s) => s.kind === kind && s.status === status).length;
  const other = statuses.filter((s) => s.status !== 200 && s.status !== 304).length;
  const ms = (v) => (v === undefined ? 'none' : v.toFixed(1));
  console.log([
    'paint',
    `first_paint_ms=${ms(first['first-paint'])}`,
    `first_contentful_paint_ms=${ms(first['first-contentful-paint'])}`,
    `reload_first_paint_ms=${ms(second['first-paint'])}`,
    `reload_first_contentful_paint_ms=${ms(second['first-contentful-paint'])}`,
    `first_load_files=${firstFiles.length}`,
    `ui_304=${count('ui', 304)}`, `ui_200=${count('ui', 200)}`,
    `res_304=${count('res', 304)}`, `res_200=${count('res', 200)}`,
    `other_status=${other}`,
  ].join(' '));
  // The files that came whole again are named, so that a missing validator can be found.
  for (const s of statuses.filter((x) => x.status !== 304)) console.error(`paint: reload got ${s.status} for ${s.url}`);
  if (urlsFile) fs.writeFileSync(urlsFile, [...new Set(firstFiles.map((s) => s.url))].join('\n') + '\n');
  await context.close();
} finally {
  await browser.close();
}
