// The client's numbers: timing of the event pipeline, stacking of windows, sizes the layout
// falls back to. The server may override entries through the boot data's "config".
export const config = {
  // The longest event body the server takes (UTF-8 bytes); a longer event is refused here.
  maxEventBytes: 1048576,
  // Longest wait for one answer before the request counts as lost.
  ajaxTimeoutMs: 30000000,
  minRequestTimeoutMs: 1000,
  maxRequestTimeoutMs: 2147483647, // the largest delay setTimeout honours
  // A lost answer is asked for again, the pause doubling from the first to the longest; after
  // this long of failures the page gives up.
  retryFirstMs: 500,
  retryMaxMs: 8000,
  giveUpMs: 30000,
  // Events go over the page's socket. Opening it may take this long before the page goes over
  // to POST; an event whose socket broke is sent again on a new one after this pause. A page on
  // POST tries the socket again after the first pause, doubling it up to the longest.
  socketOpenTimeoutMs: 10000,
  socketReconnectMs: 100,
  socketRetryFirstMs: 1000,
  socketRetryMaxMs: 60000,
  // Uploads go in chunks of this size; a chunk that makes no progress this long counts as a
  // broken link (the upload then asks the server where to go on, pausing as events do).
  uploadChunkBytes: 8 * 1024 * 1024,
  uploadStallMs: 20000,
  // While an event a person started is slow, grids of the front form show their loading text.
  gridLoadingDelayMs: 300,
  // Ticks of one timer waiting to be sent at once; a timer never piles up behind a slow answer.
  maxWaitingTicks: 1,
  defaultTimerIntervalMs: 1000,
  defaultColumnWidth: 80,
  // Part of a dragged window that stays on screen, so it can always be dragged back.
  dragKeepVisible: 40,
  z: {
    pageBusy: 900,
    windows: 1000,
    boxes: 8000,
    status: 9000,
    fatal: 10000,
  },
};

// Takes the server's settings: known keys only, numbers only.
export function applyConfig(values) {
  if (!values || typeof values !== 'object') return;
  for (const [key, value] of Object.entries(values)) {
    if (typeof config[key] === 'number' && typeof value === 'number' && Number.isFinite(value)) config[key] = value;
  }
}
