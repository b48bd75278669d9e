// A small HTML5 audio player for the network disk's music preview: it wraps an <audio>
// element with a play/pause box, a scrubber (loaded and played bars) and the played and
// total time, and keeps them in step with the element's events.
//
//   audiojs.events.ready(fn)        runs fn once the document is parsed; when it already is
//                                   (readyState !== 'loading'), fn runs at once, synchronously.
//   audiojs.create(audio, options)  returns the player of that element (one per element).
//   audiojs.helpers.formatTime(s)   seconds as mm:ss.
//
// Loading this file a second time keeps the first window.audiojs and its players.
(function (window, document) {
  'use strict';

  if (window.audiojs) return;

  // Where this script came from; the default stylesheet finds the sprite next to it.
  var scriptBase = (function () {
    var script = document.currentScript;
    var src = script && script.src ? script.src : '';
    if (!src) {
      var scripts = document.getElementsByTagName('script');
      for (var i = scripts.length - 1; i >= 0; i--) {
        var s = scripts[i].getAttribute('src') || '';
        if (s.indexOf('audio.js') !== -1 || s.indexOf('audio.min.js') !== -1) { src = scripts[i].src; break; }
      }
    }
    return src ? src.slice(0, src.lastIndexOf('/') + 1) : '';
  })();

  var defaults = {
    css: true,
    imageLocation: null,          // the sprite's URL; null: player-graphics.gif beside this script
    errorText: '无法播放该文件',
    linkText: '打开文件',
    createPlayer: {
      markup: true,
      wrapperClass: 'audiojs',
      playPauseClass: 'play-pause',
      playClass: 'play',
      pauseClass: 'pause',
      scrubberClass: 'scrubber',
      progressClass: 'progress',
      loaderClass: 'loaded',
      timeClass: 'time',
      durationClass: 'duration',
      playedClass: 'played',
      errorMessageClass: 'error-message',
      playingClass: 'playing',
      loadingClass: 'loading',
      errorClass: 'error'
    }
  };

  var classKeys = Object.keys(defaults.createPlayer).filter(function (k) { return k !== 'markup'; });

  // Seconds as mm:ss; minutes are not wrapped into hours (4500 s is 75:00). Anything that is
  // not a finite, non-negative number shows as 00:00.
  function formatTime(seconds) {
    if (typeof seconds !== 'number' || !isFinite(seconds) || seconds < 0) return '00:00';
    var total = Math.floor(seconds);
    var m = Math.floor(total / 60);
    var s = total % 60;
    return (m < 10 ? '0' : '') + m + ':' + (s < 10 ? '0' : '') + s;
  }

  // The options of one player: defaults, then the class names given at the top level of the
  // options, then those given in options.createPlayer.
  function mergeOptions(options) {
    options = options || {};
    var result = {};
    Object.keys(defaults).forEach(function (k) {
      if (k !== 'createPlayer') result[k] = k in options ? options[k] : defaults[k];
    });
    var cp = {};
    var given = options.createPlayer || {};
    Object.keys(defaults.createPlayer).forEach(function (k) {
      cp[k] = defaults.createPlayer[k];
      if (k in options && k !== 'markup') cp[k] = options[k];
      if (k in given) cp[k] = given[k];
    });
    result.createPlayer = cp;
    return result;
  }

  function first(root, className) {
    return root.getElementsByClassName(className)[0] || null;
  }

  function el(tag, className) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    return e;
  }

  // Builds the default markup around the audio element: the element moves into a new wrapper
  // that takes its place in the page.
  function buildMarkup(audio, c) {
    var wrapper = el('div', c.wrapperClass);
    audio.parentNode.insertBefore(wrapper, audio);
    wrapper.appendChild(audio);
    var pp = wrapper.appendChild(el('div', c.playPauseClass));
    pp.appendChild(el('p', c.playClass));
    pp.appendChild(el('p', c.pauseClass));
    pp.appendChild(el('p', c.loadingClass));
    pp.appendChild(el('p', c.errorClass));
    var scrubber = wrapper.appendChild(el('div', c.scrubberClass));
    scrubber.appendChild(el('div', c.progressClass));
    scrubber.appendChild(el('div', c.loaderClass));
    var time = wrapper.appendChild(el('div', c.timeClass));
    time.appendChild(el('em', c.playedClass)).textContent = '00:00';
    time.appendChild(document.createTextNode('/'));
    time.appendChild(el('strong', c.durationClass)).textContent = '00:00';
    wrapper.appendChild(el('div', c.errorMessageClass));
    return wrapper;
  }

  // The default look, for the class names in effect; each distinct stylesheet goes in once.
  var injectedCss = {};

  function injectCss(o) {
    var c = o.createPlayer;
    var img = 'url("' + (o.imageLocation || scriptBase + 'player-graphics.gif') + '")';
    var w = '.' + c.wrapperClass;
    var pp = w + ' .' + c.playPauseClass;
    var rules = [
      w + '{position:relative;width:460px;height:40px;overflow:hidden;background:#f00;color:#fff;font:12px/40px monospace;border:1px solid #c00;box-sizing:content-box}',
      w + ' audio{position:absolute;left:-1px;width:1px;height:1px;opacity:0}',
      pp + '{float:left;width:25px;height:40px;padding:0 6px;cursor:pointer;border-right:1px solid #c00}',
      pp + ' p{display:none;width:25px;height:40px;margin:0;background:' + img + ' no-repeat -2px -1px}',
      pp + ' .' + c.playClass + '{display:block}',
      pp + ' .' + c.pauseClass + '{background-position:-2px -91px}',
      pp + ' .' + c.loadingClass + '{background-position:-2px -31px}',
      pp + ' .' + c.errorClass + '{background-position:-2px -61px}',
      w + '.' + c.playingClass + ' .' + c.playPauseClass + ' .' + c.playClass + '{display:none}',
      w + '.' + c.playingClass + ' .' + c.playPauseClass + ' .' + c.pauseClass + '{display:block}',
      w + '.' + c.loadingClass + ' .' + c.playPauseClass + ' p{display:none}',
      w + '.' + c.loadingClass + ' .' + c.playPauseClass + ' .' + c.loadingClass + '{display:block}',
      w + '.' + c.errorClass + ' .' + c.playPauseClass + ' p{display:none}',
      w + '.' + c.errorClass + ' .' + c.playPauseClass + ' .' + c.errorClass + '{display:block}',
      w + ' .' + c.scrubberClass + '{position:relative;float:left;width:280px;height:14px;margin:13px 10px;background:#c00;overflow:hidden;cursor:pointer}',
      w + ' .' + c.progressClass + '{position:absolute;left:0;top:0;height:14px;width:0;background:#fff;z-index:1}',
      w + ' .' + c.loaderClass + '{position:absolute;left:0;top:0;height:14px;width:0;background:#f88}',
      w + ' .' + c.timeClass + '{float:left;padding:0 8px;border-left:1px solid #c00}',
      w + ' .' + c.timeClass + ' em,' + w + ' .' + c.timeClass + ' strong{font-style:normal;font-weight:normal;padding:0 2px}',
      w + ' .' + c.errorMessageClass + '{display:none;float:left;margin:0 10px;white-space:nowrap;overflow:hidden}',
      w + ' .' + c.errorMessageClass + ' a{color:#fff}',
      w + '.' + c.errorClass + ' .' + c.scrubberClass + ',' + w + '.' + c.errorClass + ' .' + c.timeClass + '{display:none}',
      w + '.' + c.errorClass + ' .' + c.errorMessageClass + '{display:block}'
    ];
    var text = rules.join('\n');
    if (injectedCss[text]) return;
    injectedCss[text] = true;
    var style = el('style');
    style.setAttribute('data-audiojs', '');
    style.textContent = text;
    (document.head || document.documentElement).appendChild(style);
  }

  function percent(fraction) {
    if (!isFinite(fraction) || fraction < 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    return (Math.round(fraction * 10000) / 100) + '%';
  }

  // The URL the element plays, or tried to: the chosen source, else its src, else its first <source>.
  function sourceUrl(audio) {
    if (audio.currentSrc) return audio.currentSrc;
    if (audio.getAttribute('src')) return audio.src;
    var source = audio.getElementsByTagName('source')[0];
    return source ? source.src : '';
  }

  function Player(audio, o) {
    var c = o.createPlayer;
    var self = this;
    var wrapper = c.markup === false ? audio.parentNode : buildMarkup(audio, c);
    var playPause = first(wrapper, c.playPauseClass);
    var scrubber = first(wrapper, c.scrubberClass);
    var progress = first(wrapper, c.progressClass);
    var loaded = first(wrapper, c.loaderClass);
    var played = first(wrapper, c.playedClass);
    var durationEl = first(wrapper, c.durationClass);
    var message = first(wrapper, c.errorMessageClass);
    var classes = wrapper.classList;

    this.element = audio;
    this.wrapper = wrapper;
    this.settings = o;
    this.playing = false;
    this.duration = 0;
    this.failed = false;

    function knownDuration() {
      var d = audio.duration;
      return isFinite(d) && d > 0 ? d : 0;
    }

    function showDuration() {
      self.duration = knownDuration();
      if (durationEl) durationEl.textContent = formatTime(self.duration);
    }

    function showTime() {
      if (played) played.textContent = formatTime(audio.currentTime);
      var d = knownDuration();
      if (progress) progress.style.width = percent(d ? audio.currentTime / d : 0);
    }

    // The loaded bar reaches the end of the furthest buffered range.
    function showLoaded() {
      var d = knownDuration();
      var b = audio.buffered;
      if (!loaded || !d || !b || !b.length) return;
      loaded.style.width = percent(b.end(b.length - 1) / d);
    }

    function setPlaying(on) {
      self.playing = on;
      classes.toggle(c.playingClass, on);
    }

    function setLoading(on) {
      classes.toggle(c.loadingClass, on);
    }

    function showError() {
      if (self.failed) return;
      self.failed = true;
      setPlaying(false);
      setLoading(false);
      classes.add(c.errorClass);
      if (!message) return;
      message.textContent = o.errorText + ' ';
      var url = sourceUrl(audio);
      if (url) {
        var a = el('a');
        a.href = url;
        a.textContent = o.linkText;
        message.appendChild(a);
      }
    }

    function clearError() {
      if (!self.failed) return;
      self.failed = false;
      classes.remove(c.errorClass);
      if (message) message.textContent = '';
    }

    // No source could be used: the element's own error, or every <source> failed (the element
    // then waits without a source, networkState NETWORK_NO_SOURCE).
    function checkFailed() {
      if (audio.error || (audio.networkState === 3 && (audio.getAttribute('src') || audio.getElementsByTagName('source').length))) {
        showError();
      }
    }

    var on = function (type, fn, capture) { audio.addEventListener(type, fn, !!capture); };

    on('loadstart', function () { clearError(); setLoading(true); });
    on('waiting', function () { setLoading(true); });
    on('canplay', function () { setLoading(false); });
    on('suspend', function () { if (audio.paused && audio.readyState < 3) setLoading(false); });
    on('play', function () { setPlaying(true); });
    on('playing', function () { setLoading(false); setPlaying(true); });
    on('pause', function () { setPlaying(false); });
    on('ended', function () { setPlaying(false); showTime(); });
    on('timeupdate', showTime);
    on('seeked', showTime);
    on('progress', showLoaded);
    on('durationchange', function () { showDuration(); showLoaded(); });
    on('loadedmetadata', function () { showDuration(); showLoaded(); showTime(); });
    on('canplaythrough', showLoaded);
    // Errors of <source> children do not bubble, but a capturing listener sees them; the element
    // moves on to its next source, so only a failure of them all counts.
    on('error', function (e) {
      if (e.target === audio) showError();
      else setTimeout(checkFailed, 0);
    }, true);

    if (playPause) {
      playPause.addEventListener('click', function (e) {
        e.preventDefault();
        self.playPause();
      });
    }
    if (scrubber) {
      scrubber.addEventListener('click', function (e) {
        var rect = scrubber.getBoundingClientRect();
        if (rect.width > 0) self.skipTo((e.clientX - rect.left) / rect.width);
      });
    }

    // The element may have loaded, failed or started playing (autoplay) before this player was
    // made: show where it is now.
    showDuration();
    showTime();
    showLoaded();
    if (!audio.paused && !audio.ended) setPlaying(true);
    if (audio.networkState === 2 && audio.readyState < 3) setLoading(true);
    checkFailed();
    // Right after a source is set the element reports no source until its load begins, so the
    // check is repeated once that has had the chance to happen.
    setTimeout(checkFailed, 0);
  }

  Player.prototype.play = function () {
    var p = this.element.play();
    // A refused play (autoplay policy, no source) ends in a 'pause' or 'error' event already.
    if (p && typeof p.catch === 'function') p.catch(function () {});
  };

  Player.prototype.pause = function () {
    this.element.pause();
  };

  Player.prototype.playPause = function () {
    if (this.element.paused || this.element.ended) this.play();
    else this.pause();
  };

  // Seeks to a fraction (0..1) of the duration; does nothing while the duration is unknown.
  Player.prototype.skipTo = function (fraction) {
    var d = this.element.duration;
    if (!isFinite(d) || d <= 0 || typeof fraction !== 'number' || isNaN(fraction)) return;
    fraction = Math.max(0, Math.min(1, fraction));
    this.element.currentTime = fraction * d;
  };

  var players = [];

  function create(audio, options) {
    if (!audio || audio.tagName !== 'AUDIO') throw new TypeError('audiojs.create needs an <audio> element');
    // One player per element, so a second call adds no second set of listeners.
    for (var i = 0; i < players.length; i++) {
      if (players[i].element === audio) return players[i];
    }
    var o = mergeOptions(options);
    if (o.css) injectCss(o);
    var player = new Player(audio, o);
    players.push(player);
    return player;
  }

  function ready(fn) {
    if (document.readyState !== 'loading') {
      fn();
      return;
    }
    document.addEventListener('DOMContentLoaded', function once() {
      document.removeEventListener('DOMContentLoaded', once);
      fn();
    });
  }

  window.audiojs = {
    create: create,
    players: players,
    events: { ready: ready },
    helpers: { formatTime: formatTime, mergeOptions: mergeOptions },
    defaults: defaults
  };
})(window, document);
