// The page on a slow link, in Chromium through the browser tests' playwright-core (the
// system's browser, never a downloaded one):
//   node bench/slowlink.mjs URL
// The line is 1.6 Mbit/s down, 750 kbit/s up with 150 ms latency (CDP
// Network.emulateNetworkConditions). Loads the page in a fresh profile (cold), then opens it
// again in the same profile (warm), and once more warm without the line's limits (the page's own
// cost on this machine, its peer). For each load prints when the list's first row was shown
// (ms from the navigation's start), how many requests reached the network until it was quiet
// (cache hits not counted; the event socket counted) and how many bytes came over it (headers
// and bodies as encoded on the wire, the socket's frames not included); what the warm load
// asked for goes to standard error.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/browser/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
];
const LINK = { offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8 };

const [url] = process.argv.slice(2);
if (!url) {
  console.error('usage: node bench/slowlink.mjs URL');
  process.exit(2);
}

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', LINK);
  let tally;
  const fromCache = new Set();
  // The requests of this load by id, with what they asked for: one of the load before that
  // finishes late (a picture) is not counted again.
  const urls = new Map();
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, `${e.request.method} ${new URL(e.request.url).pathname}`));
  cdp.on('Network.requestServedFromCache', (e) => fromCache.add(e.requestId));
  cdp.on('Network.responseReceived', (e) => {
    if (e.response.fromDiskCache || e.response.fromPrefetchCache || e.response.fromServiceWorker) fromCache.add(e.requestId);
  });
  cdp.on('Network.loadingFinished', (e) => {
    if (fromCache.has(e.requestId) || !urls.has(e.requestId)) return;
    tally.requests += 1;
    tally.bytes += e.encodedDataLength;
    tally.asked.push(urls.get(e.requestId));
  });
  cdp.on('Network.webSocketCreated', (e) => {
    tally.requests += 1;
    tally.asked.push(`socket ${new URL(e.url).pathname}`);
  });

  const load = async () => {
    tally = { requests: 0, bytes: 0, asked: [] };
    fromCache.clear();
    urls.clear();
    await page.goto(url, { waitUntil: 'commit' });
    await page.waitForFunction(() => document.querySelector('[data-form="frmMain"] [data-name="grid"] tbody tr'),
      null, { timeout: 60000, polling: 'raf' });
    const shown = await page.evaluate(() => performance.now());
    // The load is whole once its pictures are in too: what the next one finds in the cache.
    await page.evaluate(() => window.ui.idle());
    await page.waitForLoadState('networkidle');
    return { shown, ...tally };
  };
  const cold = await load();
  const warm = await load();
  // The peer: a warm load with no line between, which is what the page itself costs here.
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  const local = await load();
  console.log([
    'slowlink',
    `cold_first_row_ms=${cold.shown.toFixed(0)}`, `cold_requests=${cold.requests}`, `cold_bytes=${cold.bytes}`,
    `warm_first_row_ms=${warm.shown.toFixed(0)}`, `warm_requests=${warm.requests}`, `warm_bytes=${warm.bytes}`,
    `unthrottled_warm_first_row_ms=${local.shown.toFixed(0)}`,
  ].join(' '));
  console.error(`slowlink: the warm load asked for ${warm.asked.join(', ')}`);
  await context.close();
} finally {
  await browser.close();
}
