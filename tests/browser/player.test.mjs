// The audio player library (assets/audiojs) in Chromium, both its readable and its minified
// file: a small server of its own serves the library, test pages and generated WAV tones.
// Run: cd tests/browser && node --test player.test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './lib.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const libFolder = path.join(repo, 'assets', 'audiojs');
const WAIT = { timeout: 15000 };

// A mono 16-bit PCM WAV file holding a sine tone.
function wav(seconds, rate = 22050, hz = 440) {
  const samples = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + samples * 2, 4);
  buf.write('WAVE', 8);
  buf.write('fmt ', 12);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);            // PCM
  buf.writeUInt16LE(1, 22);            // one channel
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);     // bytes per second
  buf.writeUInt16LE(2, 32);            // bytes per frame
  buf.writeUInt16LE(16, 34);           // bits per sample
  buf.write('data', 36);
  buf.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) {
    buf.writeInt16LE(Math.round(Math.sin((2 * Math.PI * hz * i) / rate) * 8000), 44 + i * 2);
  }
  return buf;
}

const tones = { '/tone.wav': wav(2.5), '/long.wav': wav(30) };

const PAGE_CSS = `
.audiojsZ { width: 400px; height: 40px; background: #f00; }
.play-pauseZ { float: left; width: 25px; height: 40px; }
.scrubberZ { position: relative; float: left; width: 200px; height: 10px; margin: 15px 10px; background: #c00; }
.progressZ, .loadedZ { position: absolute; left: 0; top: 0; height: 10px; width: 0; }
.timeZ { float: left; }
`;

function markup(src, useSource) {
  const audio = useSource
    ? `<audio preload="auto" autoplay><source src="${src}" type="audio/wav"></audio>`
    : `<audio preload="auto" autoplay src="${src}"></audio>`;
  return `<div class="audiojsZ">${audio}<div class="play-pauseZ"><p class="playZ"></p><p class="pauseZ"></p>`
    + '<p class="loadingZ"></p><p class="errorZ"></p></div><div class="scrubberZ"><div class="progressZ"></div>'
    + '<div class="loadedZ"></div></div><div class="timeZ"><em class="playedZ">00:00</em>/<strong class="durationZ">'
    + '00:00</strong></div><div class="error-messageZ"></div></div>';
}

// The page's call of the library; window.order records when ready() ran against the script.
const INLINE = `
window.order = window.order || [];
order.push('before');
audiojs.events.ready(function() {
  order.push('ready:' + document.readyState);
  var as = document.getElementsByTagName('audio');
  window.player = audiojs.create(as[0], { css: false, createPlayer: { markup: false, playPauseClass: 'play-pauseZ', scrubberClass: 'scrubberZ', progressClass: 'progressZ', loaderClass: 'loadedZ', timeClass: 'timeZ', durationClass: 'durationZ', playedClass: 'playedZ', errorMessageClass: 'error-messageZ', playingClass: 'playingZ', loadingClass: 'loadingZ', errorClass: 'errorZ' } });
});
order.push('after');
`;

// /page?lib=&src=&mode=static|late&twice=1&source=1
//   static: the library is a script of the head and the inline call follows the markup, so
//           ready() is called while the document is still loading;
//   late:   after the window's load event the page inserts the library's script and then the
//           inline call, as a fragment inserted into a loaded page does.
//   twice:  the library is loaded a second time before the call; window.firstRef is the first.
function page(q) {
  const lib = `/audiojs/${q.get('lib')}`;
  const body = markup(q.get('src') || '/tone.wav', q.get('source') === '1');
  const twice = q.get('twice') === '1';
  if (q.get('mode') === 'late') {
    return `<!doctype html><html><head><meta charset="utf-8"><style>${PAGE_CSS}</style></head><body>${body}
<script>
function addScript(src, text, done) {
  var s = document.createElement('script');
  if (src) { s.src = src; s.onload = done; } else s.text = text;
  document.body.appendChild(s);
  if (!src && done) done();
}
window.addEventListener('load', function () {
  addScript(${JSON.stringify(lib)}, null, function () {
    window.firstRef = window.audiojs;
    var call = function () { addScript(null, ${JSON.stringify(INLINE)}); };
    if (${twice}) { window.firstRef.mark = 1; addScript(${JSON.stringify(lib)}, null, call); } else call();
  });
});
</script></body></html>`;
  }
  const second = twice ? `<script>window.firstRef = audiojs; audiojs.mark = 1;</script><script src="${lib}"></script>` : '';
  return `<!doctype html><html><head><meta charset="utf-8"><style>${PAGE_CSS}</style>
<script src="${lib}"></script>${second}</head><body>${body}<script>${INLINE}</script></body></html>`;
}

// /bare?lib=: three plain audio elements for create() with its defaults.
function bare(q) {
  return `<!doctype html><html><head><meta charset="utf-8"><script src="/audiojs/${q.get('lib')}"></script></head>
<body><div id="host"><p id="before">before</p><audio id="a1" preload="auto" src="/long.wav"></audio><p id="after">after</p></div>
<audio id="a2" preload="none" src="/tone.wav"></audio><audio id="a3" preload="none" src="/tone.wav"></audio></body></html>`;
}

function sendBytes(req, res, data, type) {
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
  if (range) {
    const start = range[1] === '' ? Math.max(0, data.length - Number(range[2])) : Number(range[1]);
    const end = range[1] !== '' && range[2] !== '' ? Math.min(Number(range[2]), data.length - 1) : data.length - 1;
    res.writeHead(206, {
      'Content-Type': type, 'Accept-Ranges': 'bytes', 'Content-Length': end - start + 1,
      'Content-Range': `bytes ${start}-${end}/${data.length}`,
    });
    res.end(data.subarray(start, end + 1));
    return;
  }
  res.writeHead(200, { 'Content-Type': type, 'Accept-Ranges': 'bytes', 'Content-Length': data.length });
  res.end(data);
}

const TYPES = { '.js': 'text/javascript; charset=utf-8', '.gif': 'image/gif', '.css': 'text/css' };

// /slow.wav answers only once the test calls releaseSlow(), so the player is seen loading.
let held = [];
function releaseSlow() {
  held.forEach(([req, res]) => sendBytes(req, res, tones['/tone.wav'], 'audio/wav'));
  held = [];
}

function handle(req, res) {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname === '/slow.wav') {
    held.push([req, res]);
    return;
  }
  if (url.pathname === '/page' || url.pathname === '/bare') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(url.pathname === '/page' ? page(url.searchParams) : bare(url.searchParams));
    return;
  }
  if (tones[url.pathname]) {
    sendBytes(req, res, tones[url.pathname], 'audio/wav');
    return;
  }
  if (url.pathname.startsWith('/audiojs/')) {
    const name = path.basename(url.pathname);
    const file = path.join(libFolder, name);
    if (fs.existsSync(file)) {
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(fs.readFileSync(file));
      return;
    }
  }
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('not found');
}

let server;
let base;
let browser;

before(async () => {
  server = http.createServer(handle);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  releaseSlow();
  if (browser) await browser.close();
  if (server) await new Promise((resolve) => server.close(resolve));
});

async function open(pathAndQuery) {
  const context = await browser.newContext();
  const pg = await context.newPage();
  const problems = [];
  pg.on('pageerror', (err) => problems.push(String(err)));
  await pg.goto(base + pathAndQuery);
  return { context, page: pg, problems };
}

const wrapperClasses = (pg) => pg.evaluate(() => [...document.querySelector('.audiojsZ').classList]);
const text = (pg, sel) => pg.locator(sel).textContent();
const widthPercent = (pg, sel) => pg.evaluate((s) => parseFloat(document.querySelector(s).style.width), sel);

test('the library files are there and the minified file is smaller', () => {
  const full = fs.readFileSync(path.join(libFolder, 'audio.js'), 'utf8');
  const min = fs.readFileSync(path.join(libFolder, 'audio.min.js'), 'utf8');
  assert.ok(min.length < full.length * 0.8, `audio.min.js (${min.length}) vs audio.js (${full.length})`);
  assert.ok(!min.includes('/*') && !min.includes('// '), 'audio.min.js still holds comments');
  assert.ok(full.includes('// ') && !min.includes('One player per element'));
  assert.equal(fs.readFileSync(path.join(libFolder, 'player-graphics.gif')).subarray(0, 6).toString(), 'GIF89a');
});

test('the sprite decodes to 30x120 with one picture per 30 px slot, each alone in its 25x40 box', async () => {
  const { context, page: pg } = await open('/audiojs/player-graphics.gif');
  const result = await pg.evaluate(async () => {
    const img = new Image();
    img.src = '/audiojs/player-graphics.gif';
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    const opaque = (x, y) => x < canvas.width && y < canvas.height && data[(y * canvas.width + x) * 4 + 3] > 0;
    const boxes = [];
    for (let k = 0; k < 4; k++) {
      // The box shown by background-position -2px -(30k+1)px: sprite columns 2..26, rows 30k+1..30k+40.
      let own = 0;
      let foreign = 0;
      let light = true;
      for (let y = 30 * k + 1; y <= 30 * k + 40; y++) {
        for (let x = 2; x <= 26; x++) {
          if (!opaque(x, y)) continue;
          if (y <= 30 * k + 29) own++; else foreign++;
          const i = (y * canvas.width + x) * 4;
          if (data[i] + data[i + 1] + data[i + 2] < 3 * 128) light = false;
        }
      }
      boxes.push({ own, foreign, light });
    }
    let outside = 0; // opaque pixels no box shows
    for (let y = 0; y < canvas.height; y++) {
      for (let x = 0; x < canvas.width; x++) if ((x < 2 || x > 26 || y % 30 === 0) && opaque(x, y)) outside++;
    }
    return { w: canvas.width, h: canvas.height, boxes, outside };
  });
  assert.equal(result.w, 30);
  assert.equal(result.h, 120);
  assert.equal(result.outside, 0);
  result.boxes.forEach((b, k) => {
    assert.ok(b.own >= 30, `picture ${k} has ${b.own} pixels`);
    assert.equal(b.foreign, 0, `box ${k} shows part of the next picture`);
    assert.ok(b.light, `picture ${k} is light`);
  });
  // The four pictures differ from one another.
  assert.equal(new Set(result.boxes.map((b) => b.own)).size, 4);
  await context.close();
});

for (const lib of ['audio.min.js', 'audio.js']) {
  describe(lib, () => {
    test('formatTime writes mm:ss, minutes past 59 included', async () => {
      const { context, page: pg, problems } = await open(`/page?lib=${lib}&src=/tone.wav`);
      await pg.waitForFunction(() => window.player, null, WAIT);
      const out = await pg.evaluate(() => [0, 7, 7.9, 59.99, 60, 205, 3599, 4500, 6000.5, NaN, -3, Infinity, undefined]
        .map((s) => audiojs.helpers.formatTime(s)));
      assert.deepEqual(out, ['00:00', '00:07', '00:07', '00:59', '01:00', '03:25', '59:59', '75:00', '100:00',
        '00:00', '00:00', '00:00', '00:00']);
      assert.deepEqual(problems, []);
      await context.close();
    });

    test('autoplay: the wrapper shows playing, time advances, duration 00:02, then ended', async () => {
      const { context, page: pg, problems } = await open(`/page?lib=${lib}&src=/tone.wav&mode=static`);
      await pg.waitForFunction(() => window.player, null, WAIT);
      // Called while the document was loading, ready() waited for it to be parsed.
      assert.deepEqual(await pg.evaluate(() => window.order), ['before', 'after', 'ready:interactive']);
      await pg.waitForFunction(() => document.querySelector('.audiojsZ').classList.contains('playingZ'), null, WAIT);
      assert.equal(await pg.evaluate(() => window.player.playing), true);
      await pg.waitForFunction(() => document.querySelector('.playedZ').textContent !== '00:00', null, WAIT);
      assert.match(await text(pg, '.playedZ'), /^00:0[12]$/);
      assert.equal(await text(pg, '.durationZ'), '00:02');
      assert.ok(Math.abs(await pg.evaluate(() => window.player.duration) - 2.5) < 0.05);
      assert.ok(await widthPercent(pg, '.progressZ') > 0);
      assert.ok(await widthPercent(pg, '.loadedZ') > 0);
      await pg.waitForFunction(() => document.querySelector('audio').ended, null, WAIT);
      await pg.waitForFunction(() => !document.querySelector('.audiojsZ').classList.contains('playingZ'), null, WAIT);
      assert.equal(await text(pg, '.playedZ'), '00:02');
      assert.equal(await widthPercent(pg, '.progressZ'), 100);
      assert.equal(await pg.evaluate(() => window.player.playing), false);
      const classes = await wrapperClasses(pg);
      assert.ok(!classes.includes('errorZ') && !classes.includes('loadingZ'), classes.join(' '));
      assert.equal(await text(pg, '.error-messageZ'), '');
      assert.deepEqual(problems, []);
      await context.close();
    });

    test('late load: ready() runs at once; the play-pause box toggles and the scrubber seeks', async () => {
      const { context, page: pg, problems } = await open(`/page?lib=${lib}&src=/long.wav&mode=late`);
      await pg.waitForFunction(() => window.player, null, WAIT);
      // The document was complete: the callback ran synchronously, between the two pushes.
      assert.deepEqual(await pg.evaluate(() => window.order), ['before', 'ready:complete', 'after']);
      // Playback began before the player existed; the player still reflects it.
      await pg.waitForFunction(() => document.querySelector('.audiojsZ').classList.contains('playingZ'), null, WAIT);
      await pg.waitForFunction(() => document.querySelector('.durationZ').textContent === '00:30', null, WAIT);

      await pg.click('.play-pauseZ');
      await pg.waitForFunction(() => !document.querySelector('.audiojsZ').classList.contains('playingZ'), null, WAIT);
      assert.equal(await pg.evaluate(() => document.querySelector('audio').paused), true);
      assert.equal(await pg.evaluate(() => document.querySelector('audio').ended), false);
      assert.equal(await pg.evaluate(() => window.player.playing), false);

      await pg.click('.play-pauseZ');
      await pg.waitForFunction(() => document.querySelector('.audiojsZ').classList.contains('playingZ'), null, WAIT);
      assert.equal(await pg.evaluate(() => document.querySelector('audio').paused), false);

      await pg.evaluate(() => window.player.pause());
      await pg.waitForFunction(() => !document.querySelector('.audiojsZ').classList.contains('playingZ'), null, WAIT);

      // A click a quarter into the 200 px scrubber seeks to a quarter of 30 s.
      const box = await pg.locator('.scrubberZ').boundingBox();
      await pg.mouse.click(box.x + box.width * 0.25, box.y + box.height / 2);
      await pg.waitForFunction(() => Math.abs(document.querySelector('audio').currentTime - 7.5) < 0.2, null, WAIT);
      await pg.waitForFunction(() => document.querySelector('.playedZ').textContent === '00:07', null, WAIT);
      assert.ok(Math.abs(await widthPercent(pg, '.progressZ') - 25) < 1);

      // skipTo takes a fraction; outside 0..1 it stops at the ends.
      await pg.evaluate(() => window.player.skipTo(0.5));
      await pg.waitForFunction(() => document.querySelector('.playedZ').textContent === '00:15', null, WAIT);
      await pg.evaluate(() => window.player.skipTo(-2));
      await pg.waitForFunction(() => document.querySelector('.playedZ').textContent === '00:00', null, WAIT);
      assert.equal(await widthPercent(pg, '.progressZ'), 0);

      // The loaded bar follows the buffered end.
      await pg.waitForFunction(() => {
        const a = document.querySelector('audio');
        const w = parseFloat(document.querySelector('.loadedZ').style.width);
        return a.buffered.length && w > 0 && Math.abs(w - (a.buffered.end(a.buffered.length - 1) / a.duration) * 100) < 0.5;
      }, null, WAIT);
      assert.deepEqual(problems, []);
      await context.close();
    });

    test('while the file is still coming the wrapper shows loading, then playing', async () => {
      const { context, page: pg, problems } = await open(`/page?lib=${lib}&src=/slow.wav&mode=static`);
      await pg.waitForFunction(() => window.player, null, WAIT);
      await pg.waitForFunction(() => document.querySelector('.audiojsZ').classList.contains('loadingZ'), null, WAIT);
      assert.ok(!(await wrapperClasses(pg)).includes('playingZ'));
      assert.equal(await text(pg, '.durationZ'), '00:00');
      releaseSlow();
      await pg.waitForFunction(() => document.querySelector('.audiojsZ').classList.contains('playingZ'), null, WAIT);
      await pg.waitForFunction(() => !document.querySelector('.audiojsZ').classList.contains('loadingZ'), null, WAIT);
      assert.equal(await text(pg, '.durationZ'), '00:02');
      assert.deepEqual(problems, []);
      await context.close();
    });

    for (const [mode, source] of [['static', false], ['late', false], ['static', true], ['late', true]]) {
      test(`a missing file (${mode}, ${source ? '<source>' : 'src'}) shows the error state and a link`, async () => {
        const { context, page: pg, problems } = await open(`/page?lib=${lib}&src=/missing.wav&mode=${mode}&source=${source ? 1 : 0}`);
        await pg.waitForFunction(() => window.player, null, WAIT);
        await pg.waitForFunction(() => document.querySelector('.audiojsZ').classList.contains('errorZ'), null, WAIT);
        const message = await text(pg, '.error-messageZ');
        assert.ok(message.includes('无法播放该文件'), message);
        const href = await pg.evaluate(() => document.querySelector('.error-messageZ a').href);
        assert.equal(href, `${base}/missing.wav`);
        const classes = await wrapperClasses(pg);
        assert.ok(!classes.includes('playingZ') && !classes.includes('loadingZ'), classes.join(' '));
        // The page keeps all of its markup.
        assert.equal(await pg.locator('.audiojsZ audio, .play-pauseZ, .scrubberZ, .timeZ').count(), 4);
        assert.deepEqual(problems, []);
        await context.close();
      });
    }

    for (const mode of ['static', 'late']) {
      test(`loading the library twice (${mode}) keeps the first audiojs and one player`, async () => {
        const { context, page: pg, problems } = await open(`/page?lib=${lib}&src=/long.wav&mode=${mode}&twice=1`);
        await pg.waitForFunction(() => window.player, null, WAIT);
        assert.equal(await pg.evaluate(() => document.querySelectorAll('script[src*="/audiojs/"]').length), 2);
        assert.equal(await pg.evaluate(() => window.audiojs === window.firstRef && window.audiojs.mark), 1);
        assert.equal(await pg.evaluate(() => audiojs.players.length), 1);
        // A second create() of the same element gives the same player, so one click is one toggle.
        assert.equal(await pg.evaluate(() => audiojs.create(document.querySelector('audio'), { css: false, createPlayer: { markup: false } }) === window.player), true);
        await pg.waitForFunction(() => document.querySelector('.audiojsZ').classList.contains('playingZ'), null, WAIT);
        await pg.click('.play-pauseZ');
        await pg.waitForFunction(() => !document.querySelector('.audiojsZ').classList.contains('playingZ'), null, WAIT);
        assert.equal(await pg.evaluate(() => document.querySelector('audio').paused), true);
        assert.deepEqual(problems, []);
        await context.close();
      });
    }

    test('default markup and stylesheet; class names at the top level and in createPlayer', async () => {
      const { context, page: pg, problems } = await open(`/bare?lib=${lib}`);
      const r = await pg.evaluate(() => {
        const p1 = audiojs.create(document.getElementById('a1'));
        const p2 = audiojs.create(document.getElementById('a2'));
        const p3 = audiojs.create(document.getElementById('a3'), { css: false, playPauseClass: 'pp-top', createPlayer: { scrubberClass: 'scr' } });
        const names = (w) => [...w.children].map((c) => c.tagName.toLowerCase() + '.' + c.className);
        return {
          styles: document.querySelectorAll('style[data-audiojs]').length,
          wrap1: p1.wrapper.className,
          inHost: p1.wrapper.parentNode.id,
          order: [...document.getElementById('host').children].map((c) => c.id || c.className),
          children1: names(p1.wrapper),
          ppChildren: [...p1.wrapper.querySelector('.play-pause').children].map((c) => c.className),
          element1: p1.element === document.getElementById('a1'),
          children3: names(p3.wrapper),
          separate: p1.wrapper !== p2.wrapper,
        };
      });
      assert.equal(r.styles, 1);
      assert.equal(r.wrap1, 'audiojs');
      assert.equal(r.inHost, 'host');
      assert.deepEqual(r.order, ['before', 'audiojs', 'after']);
      assert.deepEqual(r.children1, ['audio.', 'div.play-pause', 'div.scrubber', 'div.time', 'div.error-message']);
      assert.deepEqual(r.ppChildren, ['play', 'pause', 'loading', 'error']);
      assert.equal(r.element1, true);
      assert.deepEqual(r.children3, ['audio.', 'div.pp-top', 'div.scr', 'div.time', 'div.error-message']);
      assert.equal(r.separate, true);
      assert.equal(await pg.locator('#a3').locator('xpath=..').locator('.scr .progress').count(), 1);
      assert.equal(await pg.locator('.audiojs .time .played').first().textContent(), '00:00');

      // The default stylesheet shows the play picture from the sprite beside the script, then pause.
      const look = () => pg.evaluate(() => {
        const w = audiojs.players[0].wrapper;
        const cs = (sel) => getComputedStyle(w.querySelector(sel));
        return {
          play: cs('.play-pause .play').display, pause: cs('.play-pause .pause').display,
          image: cs('.play-pause .play').backgroundImage, pos: cs('.play-pause .pause').backgroundPosition,
          bg: getComputedStyle(w).backgroundColor,
        };
      });
      const idle = await look();
      assert.equal(idle.play, 'block');
      assert.equal(idle.pause, 'none');
      assert.equal(idle.image, `url("${base}/audiojs/player-graphics.gif")`);
      assert.equal(idle.pos, '-2px -91px');
      assert.equal(idle.bg, 'rgb(255, 0, 0)');
      await pg.click('.audiojs .play-pause');
      await pg.waitForFunction(() => audiojs.players[0].wrapper.classList.contains('playing'), null, WAIT);
      const busy = await look();
      assert.equal(busy.play, 'none');
      assert.equal(busy.pause, 'block');
      assert.deepEqual(problems, []);
      await context.close();
    });
  });
}
