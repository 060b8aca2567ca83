// The page at scale, against the real back-end (the browser tests' rig), in headless Chromium at
// 1600×950 or in WebKitGTK 4.1, the engine of the station's window (MiniBrowser under Xvfb, driven
// through WebKitWebDriver): for each number of manual tracks, each with a 120-position trail, a
// fresh station is filled, the page opened and left alone, then a list card clicked. Each number is
// measured twice: with the picture still, and live, a tenth of the tracks moving every 2 s. Printed
// per row: the main thread's busy share, track refreshes drawn of those due (one every 2 s), DOM
// nodes, JS heap in use, and the time from the click on a card to its popup on screen. The empty
// page is the first row, the yardstick of the others.
//
//   KESTRAV_BROWSER_BACKEND=build/tests/browser_backend node bench/bench_page.mjs [N ...]
//
// KESTRAV_BENCH_SECONDS sets the measured window (20 s by default); KESTRAV_BENCH_ENGINE=webkit
// measures WebKitGTK. Chromium's busy share is the DevTools Protocol's TaskDuration over wall time;
// WebKitGTK's is the CPU time of its web process's main thread over wall time, which also counts
// the engine's work outside tasks. WebKitGTK gives neither a node count (the elements are counted)
// nor the heap in use.
import { launchBrowser, launchWebKit, startStation, stopStation } from '../tests/browser/rig.mjs';

const counts = process.argv.slice(2).map(Number).filter((n) => n >= 0);
const sizes = counts.length ? counts : [0, 300, 1000, 3000];
const windowSeconds = Number(process.env.KESTRAV_BENCH_SECONDS) || 20;
const webkit = process.env.KESTRAV_BENCH_ENGINE === 'webkit';
const TRAIL_LENGTH = 120;
const CLASSES = ['unknown', 'neutral', 'suspect', 'friendly', 'hostile'];
const TYPES = ['TU', 'TM', 'TMB', 'YAC', 'MYAC'];

// Track i, spread over the map's first view around Brest, its trail a straight run behind it.
function benchTrack(i, moved = 0) {
  const lat = 48.2 + ((i * 7919) % 1000) / 2500;
  const lon = -4.8 + ((i * 104729) % 1000) / 1600;
  const course = (i * 37) % 360;
  const start = Date.now() - TRAIL_LENGTH * 10000;
  const trail = [];
  for (let k = 0; k < TRAIL_LENGTH; k++) {
    const back = (TRAIL_LENGTH - k) * 0.0004;
    trail.push({
      latitude: lat - back * Math.cos((course * Math.PI) / 180),
      longitude: lon - back * Math.sin((course * Math.PI) / 180),
      altitude_m: null,
      speed_knots: 8.5,
      course_deg: course,
      heading_deg: course,
      timestamp: new Date(start + k * 10000).toISOString(),
    });
  }
  const now = new Date().toISOString();
  const ahead = moved * 0.0004;
  return {
    id: 'BENCH-' + String(i).padStart(5, '0'),
    track_type: 'manual',
    classification: CLASSES[i % CLASSES.length],
    label: 'Contact ' + i,
    callsign: null,
    mmsi: 227000000 + i,
    vessel_type: null,
    stanag1166: TYPES[i % TYPES.length],
    nationality: 'FRA',
    position: {
      latitude: lat + ahead * Math.cos((course * Math.PI) / 180),
      longitude: lon + ahead * Math.sin((course * Math.PI) / 180),
      altitude_m: null,
      speed_knots: 8.5,
      course_deg: course,
      heading_deg: course,
      timestamp: now,
    },
    trail,
    remarks: null,
    source_id: 'BENCH',
    updated_at: now,
  };
}

async function postTracks(base, ids, moved) {
  let next = 0;
  const worker = async () => {
    while (next < ids.length) {
      const i = ids[next++];
      const res = await fetch(base + '/api/tracks', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(benchTrack(i, moved)),
      });
      if (!res.ok) throw new Error(`track ${i} refused: ${res.status} ${await res.text()}`);
    }
  };
  await Promise.all(Array.from({ length: 16 }, worker));
}

async function fill(base, n) {
  await postTracks(base, Array.from({ length: n }, (_, i) => i), 0);
  const listed = await (await fetch(base + '/api/tracks')).json();
  const trails = listed.filter((t) => Array.isArray(t.trail) && t.trail.length === TRAIL_LENGTH).length;
  if (trails !== n) throw new Error(`${trails} of ${n} tracks hold their ${TRAIL_LENGTH}-position trail`);
  // The station's own sample tracks are listed beside the bench's.
  return listed.filter((t) => t.track_type !== 'ownship').length;
}

function metricsOf(answer) {
  return Object.fromEntries(answer.metrics.map((m) => [m.name, m.value]));
}

// A page opened in Chromium: evaluate, click, and the counters of its main thread.
async function openChromium(browser, address) {
  const page = await browser.newPage({ viewport: { width: 1600, height: 950 } });
  // No tile at all, as on a station without a COP server and an empty cache.
  await page.route('**/api/v1/tiles/**', (route) => route.fulfill({ status: 204, body: '' }));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(address);
  let cdp = null;
  return {
    errors,
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    click: (x, y) => page.mouse.click(x, y),
    async counters() {
      if (!cdp) {
        cdp = await page.context().newCDPSession(page);
        await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
      }
      const m = metricsOf(await cdp.send('Performance.getMetrics'));
      return { wall: m.Timestamp, busy: m.TaskDuration, nodes: m.Nodes, heapMb: m.JSHeapUsedSize / 1048576 };
    },
    async close() {
      if (cdp) await cdp.detach();
      await page.close();
    },
  };
}

// The page in WebKitGTK's one window; a page error is caught by the page's own handlers and
// gathered here.
async function openWebKit(browser, address) {
  await browser.goto(address);
  return {
    errors: [],
    evaluate: (fn, arg) => browser.evaluate(fn, arg),
    click: (x, y) => browser.click(x, y),
    async counters() {
      const elements = await browser.evaluate(() => document.getElementsByTagName('*').length);
      return { wall: performance.now() / 1000, busy: browser.pageThreadSeconds(), nodes: elements, heapMb: null };
    },
    async close() {
      const errors = await browser.evaluate(() => window.__benchErrors || []);
      this.errors.push(...errors);
    },
  };
}

// Every 2 s, the next tenth of the tracks steps ahead on its course.
function startMoving(base, n) {
  let round = 0;
  let stopped = false;
  const done = (async () => {
    while (!stopped) {
      const started = Date.now();
      round++;
      const ids = [];
      for (let i = round % 10; i < n; i += 10) ids.push(i);
      await postTracks(base, ids, round);
      await new Promise((r) => setTimeout(r, Math.max(0, 2000 - (Date.now() - started))));
    }
  })();
  return async () => {
    stopped = true;
    await done;
  };
}

async function measure(browser, base, n, live, listed) {
  const page = await (webkit ? openWebKit : openChromium)(browser, base + '/');
  await page.evaluate(async (want) => {
    window.__benchErrors = [];
    window.addEventListener('error', (e) => window.__benchErrors.push(String(e.message)));
    while (document.getElementById('badge-tracks-count')?.textContent !== String(want)) {
      await new Promise((r) => setTimeout(r, 100));
    }
  }, listed);
  // Count the refreshes drawn: every drawing of the table goes through renderTracks.
  await page.evaluate(() => {
    window.__renders = 0;
    const render = renderTracks;
    renderTracks = function (...args) {
      render(...args);
      window.__renders++;
    };
  });
  const stopMoving = live ? startMoving(base, n) : null;
  // The tracks stop moving whatever happens, so that the station can be stopped.
  const popupMs = [];
  let before, after, renders, wall;
  try {
    await new Promise((r) => setTimeout(r, 2000));
    before = await page.counters();
    const rendersBefore = await page.evaluate(() => window.__renders);
    await new Promise((r) => setTimeout(r, windowSeconds * 1000));
    after = await page.counters();
    renders = (await page.evaluate(() => window.__renders)) - rendersBefore;
    wall = after.wall - before.wall;

    // Five clicks on different cards, 0.7 s apart so that they meet the refreshes at different
    // moments; each timed from the click event's own time stamp (the input's arrival) to the first
    // frame after its popup is in the document.
    for (let k = 0; n > 0 && k < 5; k++) {
      await page.evaluate(() => {
        for (const m of Object.values(mapMarkers)) if (m.getPopup() && m.getPopup().isOpen()) m.togglePopup();
        window.__popup = new Promise((resolve) => {
          let clickAt = null;
          document.addEventListener('click', (e) => (clickAt = clickAt ?? e.timeStamp), { capture: true, once: true });
          const seen = new MutationObserver(() => {
            if (clickAt === null || !document.querySelector('.maplibregl-popup')) return;
            seen.disconnect();
            requestAnimationFrame(() => resolve(performance.now() - clickAt));
          });
          seen.observe(document.body, { childList: true, subtree: true });
        });
      });
      // The list may be rebuilt between this look-up and the click: a card of the same place is
      // hit. The card is measured two frames after the scroll, once the cards brought into view
      // have taken their height (out of view they are laid out at an estimated one); a card
      // replaced meanwhile is looked up again.
      const box = await page.evaluate(async (index) => {
        for (;;) {
          const card = document.getElementById('tracks-list').children[index];
          card.scrollIntoView({ block: 'center' });
          for (let f = 0; f < 2; f++) await new Promise((r) => requestAnimationFrame(r));
          const r = card.getBoundingClientRect();
          if (card.isConnected && r.top >= 0 && r.bottom <= innerHeight) return { x: r.left, y: r.top, height: r.height };
        }
      }, Math.min(5 + 7 * k, n - 1));
      await page.click(box.x + 20, box.y + box.height - 6);
      // A popup not shown within 15 s is counted as missing rather than waited for.
      popupMs.push(
        await page.evaluate(() => Promise.race([window.__popup, new Promise((r) => setTimeout(() => r(null), 15000))])),
      );
      await new Promise((r) => setTimeout(r, 700));
    }
  } finally {
    if (stopMoving) await stopMoving();
  }
  await page.close();
  return {
    n,
    live,
    busy: (after.busy - before.busy) / wall,
    renders,
    due: Math.floor(wall / 2),
    nodes: after.nodes,
    heapMb: after.heapMb,
    popupMs,
    errors: page.errors,
  };
}

const browser = await (webkit ? launchWebKit() : launchBrowser());
const rows = [];
try {
  for (const n of sizes) {
    for (const live of n > 0 ? [false, true] : [false]) {
      const station = await startStation('kestrav-bench-page-');
      try {
        const listed = await fill(station.base, n);
        rows.push(await measure(browser, station.base, n, live, listed));
      } finally {
        await stopStation(station);
      }
      const r = rows.at(-1);
      const errors = r.errors.length ? '; page errors: ' + r.errors.join(' | ') : '';
      console.error(`${n} tracks${live ? ', live,' : ''} measured${errors}`);
    }
  }
} finally {
  await browser.close();
}

const empty = rows.find((r) => r.n === 0);
const engine = webkit ? 'WebKitGTK 4.1 (MiniBrowser under Xvfb, drawn on the CPU)' : 'headless Chromium (SwiftShader)';
console.log(`Page at 1600×950, ${engine}, ${windowSeconds} s per row`);
console.log('| tracks | picture | main thread busy | × empty page | refreshes drawn / due | DOM nodes | JS heap | card click → popup (median / worst of 5) |');
console.log('|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  const ratio = empty && empty.busy > 0 ? (r.busy / empty.busy).toFixed(1) + '×' : '--';
  const sorted = r.popupMs.filter((ms) => ms !== null).sort((a, b) => a - b);
  const missing = r.popupMs.length - sorted.length;
  let popup = sorted.length ? `${sorted[sorted.length >> 1].toFixed(0)} / ${sorted.at(-1).toFixed(0)} ms` : '--';
  if (missing) popup += ` (${missing} not shown)`;
  console.log(
    `| ${r.n.toLocaleString('en')} | ${r.live ? 'live' : 'still'} | ${r.busy.toFixed(3)} | ${ratio} | ${r.renders} / ${r.due} | ` +
      `${Math.round(r.nodes).toLocaleString('en')}${webkit ? ' elements' : ''} | ${r.heapMb === null ? '--' : r.heapMb.toFixed(1) + ' MB'} | ${popup} |`,
  );
}
