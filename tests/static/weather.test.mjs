// The weather layer's pure parts run in the real scripts: grid step, view key and request path,
// bilinear sampling with missing corners, wind and current directions, the colour scales, the
// timeline and status texts, the popup lines, playback and the grid request rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, loadPage } from './harness.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));

function bounds(south, west, north, east) {
  return { getSouth: () => south, getWest: () => west, getNorth: () => north, getEast: () => east };
}

test('grid step by visible span, view key and request path', () => {
  const page = loadPage();
  const step = page.global('weatherGridStep');
  for (const [span, expected] of [[4, 0.12], [5, 0.12], [5.01, 0.2], [8, 0.2], [12, 0.2], [12.01, 0.35], [20, 0.35]]) {
    assert.equal(step(span), expected, `span ${span}`);
  }
  const area = page.global('weatherViewArea');
  const key = page.global('weatherViewKey');
  const path = page.global('weatherGridPath');
  const cases = [
    {
      b: bounds(48.1, -5.2, 48.9, -4.1),
      key: '96:98:-11:-8:0.12',
      path: '/api/v1/weather/grid?min_lat=48.100&min_lon=-5.200&max_lat=48.900&max_lon=-4.100&step=0.12',
    },
    {
      // The latitude span is the larger one here.
      b: bounds(40.0004, -1, 48.5, 1),
      key: '80:97:-2:2:0.2',
      path: '/api/v1/weather/grid?min_lat=40.000&min_lon=-1.000&max_lat=48.500&max_lon=1.000&step=0.2',
    },
    {
      // Clamped to ±80° and ±180°.
      b: bounds(-85, -200, 85, 190),
      key: '-160:160:-360:360:0.35',
      path: '/api/v1/weather/grid?min_lat=-80.000&min_lon=-180.000&max_lat=80.000&max_lon=180.000&step=0.35',
    },
  ];
  for (const c of cases) {
    const a = area(c.b);
    assert.equal(key(a), c.key);
    assert.equal(path(a), c.path);
  }
  // A small pan inside the same half-degree cells keeps the key.
  assert.equal(key(area(bounds(48.12, -5.15, 48.93, -4.02))), key(area(bounds(48.1, -5.2, 48.9, -4.1))));
});

test('bilinear sampling, missing corners and points outside the grid', () => {
  const page = loadPage();
  const sample = page.global('sampleWeatherGrid');
  const grid = { lats: [10, 11], lons: [20, 22] };
  // Values row by row from the south: SW, SE, NW, NE.
  const cases = [
    { values: [0, 4, 8, 12], lat: 10, lon: 20, expected: 0 },
    { values: [0, 4, 8, 12], lat: 11, lon: 22, expected: 12 },
    { values: [0, 4, 8, 12], lat: 10.5, lon: 21, expected: 6 },
    { values: [0, 4, 8, 12], lat: 10.25, lon: 20.5, expected: 0.75 * 1 + 0.25 * 9 },
    // A missing corner takes the first present one in the order SW, SE, NW, NE.
    { values: [null, 4, 8, 12], lat: 10.5, lon: 21, expected: 7 },
    { values: [0, null, null, 12], lat: 10.5, lon: 21, expected: 3 },
    { values: [null, null, null, 6], lat: 10.5, lon: 21, expected: 6 },
    { values: [null, null, null, null], lat: 10.5, lon: 21, expected: null },
    { values: [0, 4], lat: 10.5, lon: 21, expected: 1 },
    // Outside the grid.
    { values: [0, 4, 8, 12], lat: 9.99, lon: 21, expected: null },
    { values: [0, 4, 8, 12], lat: 10.5, lon: 22.01, expected: null },
  ];
  for (const c of cases) {
    const got = sample(grid, c.values, c.lat, c.lon);
    if (c.expected === null) assert.equal(got, null, JSON.stringify(c));
    else assert.ok(Math.abs(got - c.expected) < 1e-9, `${JSON.stringify(c)} gave ${got}`);
  }
  assert.equal(sample(null, [1], 10, 20), null);
  assert.equal(sample(grid, undefined, 10, 20), null);
  assert.equal(sample({ lats: [], lons: [20] }, [1], 10, 20), null);
  // One row: a zero extent counts as 1.
  assert.equal(sample({ lats: [10], lons: [20, 22] }, [2, 6], 10, 21), 4);
});

test('wind comes from, current goes towards', () => {
  const page = loadPage();
  const wind = page.global('windFromComponents');
  const current = page.global('currentFromComponents');
  const cases = [
    [wind, 0, -10, 10, 0],
    [wind, 10, 0, 10, 270],
    [wind, 0, 10, 10, 180],
    [wind, -5, 0, 5, 90],
    [current, 0, 1, 1, 0],
    [current, 1, 0, 1, 90],
    [current, 0, -2, 2, 180],
    [current, -3, 0, 3, 270],
  ];
  for (const [fn, u, v, speed, dir] of cases) {
    const got = fn(u, v);
    assert.ok(Math.abs(got.speed - speed) < 1e-9 && Math.abs(got.dir - dir) < 1e-9, `${fn.name}(${u}, ${v})`);
  }
  assert.equal(wind(null, 3), null);
  assert.equal(current(2, null), null);
});

test('colour scales: linear between entries, channels rounded, clamped at both ends', () => {
  const page = loadPage();
  const color = page.global('weatherScaleColor');
  const scales = page.global('WEATHER_SCALES');
  const cases = [
    ['wind', -5, [36, 108, 198]],
    ['wind', 0, [36, 108, 198]],
    ['wind', 3, [35, 143, 211]],
    ['wind', 12, [46, 204, 113]],
    ['wind', 48, [180, 48, 220]],
    ['wind', 80, [180, 48, 220]],
    ['wave', 0.25, [32, 157, 212]],
    ['wave', 9.5, [175, 48, 220]],
    ['current', 0.2, [27, 125, 180]],
    ['current', 3.5, [190, 40, 210]],
  ];
  for (const [scale, value, expected] of cases) {
    assert.deepEqual(plain(color(scales[scale], value)), expected, `${scale} ${value}`);
  }
});

test('timeline label, status line and popup lines', () => {
  const page = loadPage();
  const label = page.global('weatherTimeLabel');
  assert.equal(label({ offset_hours: 6, valid_at: '2026-11-17T18:00:00Z' }), '+6h (11-17 18:00 UTC)');
  assert.equal(label({ offset_hours: 0, valid_at: '2026-01-02T03:04:00+00:00' }), '+0h (01-02 03:04 UTC)');

  const status = page.global('weatherStatusLine');
  const statusCases = [
    [{ attribution: 'AROME', arome_run_at: '2026-11-17T12:00:00Z', stale: false }, 'AROME • AROME run 12:00 UTC'],
    [{ attribution: 'X', stale: true }, 'X • Météo-France & Copernicus • ⚠️ Données anciennes (>6h)'],
    [{ attribution: 'Y', arome_run_at: null, stale: 'yes' }, 'Y • Météo-France & Copernicus'],
  ];
  for (const [meta, expected] of statusCases) assert.equal(status(meta), expected);

  const lines = page.global('weatherPopupLines');
  const none = {
    wind: null, gust: null, mslp: null, wave: null, waveDir: null, wavePeriod: null, swell: null, swellDir: null,
    current: null,
  };
  assert.deepEqual(plain(lines(none)), [
    ['💨 Vent : ', '—'],
    ['🌬️ Rafales : ', '—'],
    ['🌊 Vagues : ', '— (terre / hors zone)'],
    ['〰️ Houle : ', '—'],
    ['🧭 Courant : ', '—'],
    ['⏲️ Pression : ', '—'],
  ]);
  const full = {
    wind: { speed: 10, dir: 359.6 }, gust: 14.26, mslp: 1013.25, wave: 1.84, waveDir: 271.4, wavePeriod: 8.6,
    swell: 1.26, swellDir: 0, current: { speed: 1, dir: 0 },
  };
  assert.deepEqual(plain(lines(full)).map((l) => l[1]), [
    '10.0 Nd (360°)', '14.3 Nd', '1.8 m (9s, 271°)', '1.3 m ()', '1.00 Nd (0°)', '1013.3 hPa',
  ]);
  // A wave direction of exactly 0 and a period of 0 are not shown.
  assert.equal(lines({ ...full, waveDir: 0, wavePeriod: 0 })[2][1], '1.8 m ()');
});

// A page whose map shows a fixed area, with animation frames counted rather than run.
function weatherPage(fetchAnswer) {
  const page = loadPage({ fetchAnswer });
  page.context.requestAnimationFrame = () => 1;
  page.context.cancelAnimationFrame = () => {};
  page.context.clearInterval = () => {};
  page.global('map').getBounds = () => bounds(48.1, -5.2, 48.9, -4.1);
  for (const id of ['weather-bg-canvas', 'weather-canvas']) {
    page.context.document.getElementById(id).getContext = () => ({ clearRect() {} });
  }
  return page;
}

const nineFrames = {
  lats: [48, 49],
  lons: [-6, -4],
  frames: Array.from({ length: 9 }, (_, i) => ({ offset_hours: i, valid_at: `2026-11-17T${String(12 + i).padStart(2, '0')}:00:00Z` })),
  meta: { attribution: '<b>Météo</b>', arome_run_at: '2026-11-17T12:00:00Z', stale: false },
};

test('grid request: once per view key, the status line on failure, playback wrapping', async () => {
  let grid = answer(503, { error: 'x' });
  const page = weatherPage((url) => (url.startsWith('/api/v1/weather/') ? grid : answer(404, '')));
  const byId = (id) => page.context.document.getElementById(id);
  const gridCalls = () => page.fetches.filter((f) => String(f.input).startsWith('/api/v1/weather/'));
  const fetchGrid = page.global('fetchWeatherGridForViewport');

  await fetchGrid(false);
  assert.equal(gridCalls().length, 0, 'nothing while the mode is off');

  page.global('setWeatherMode')('wind');
  await new Promise((r) => setImmediate(r));
  assert.equal(gridCalls().length, 1);
  assert.equal(gridCalls()[0].input, '/api/v1/weather/grid?min_lat=48.100&min_lon=-5.200&max_lat=48.900&max_lon=-4.100&step=0.12');
  assert.equal(byId('weather-status-text').textContent, 'Météo indisponible : HTTP 503');
  assert.ok(!byId('weather-timeline-bar').classList.contains('hidden'));
  assert.equal(byId('weather-legend-title').textContent, 'Vent 10 m (AROME)');

  // A grid without frames draws nothing and leaves the loading text.
  grid = answer(200, { lats: [48], lons: [-5], frames: [], meta: {} });
  await fetchGrid(false);
  assert.equal(byId('weather-status-text').textContent, 'Chargement AROME + Copernicus…');

  // The same view is asked again only when forced, once a grid is held.
  grid = answer(200, nineFrames);
  await fetchGrid(false);
  assert.equal(gridCalls().length, 2);
  await fetchGrid(true);
  assert.equal(gridCalls().length, 3);
  assert.equal(byId('weather-status-text').textContent, '<b>Météo</b> • AROME run 12:00 UTC');
  page.global('weatherLayer').grid = null;

  // Without a grid held the same view is asked again; with one, not until the key changes.
  grid = answer(200, nineFrames);
  await fetchGrid(false);
  assert.equal(gridCalls().length, 4);
  assert.equal(byId('weather-time-slider').max, '8');
  await fetchGrid(false);
  assert.equal(gridCalls().length, 4);

  // Playback steps every 1,400 ms and wraps after the last frame.
  page.global('toggleWeatherPlayback')();
  assert.equal(byId('weather-play-btn').textContent, '⏸');
  const tick = page.timers.find((t) => t.repeat && t.ms === 1400);
  const seen = [];
  for (let i = 0; i < 9; i++) {
    tick.fn();
    seen.push(page.global('weatherLayer.frameIdx'));
  }
  assert.deepEqual(seen, [1, 2, 3, 4, 5, 6, 7, 8, 0]);
  tick.fn();
  tick.fn();
  assert.equal(byId('weather-time-label').textContent, '+2h (11-17 14:00 UTC)');
  page.global('toggleWeatherPlayback')();
  assert.equal(byId('weather-play-btn').textContent, '▶');

  // Switching off keeps the grid: switching on again over the same area asks for nothing.
  page.global('setWeatherMode')('off');
  assert.ok(byId('weather-timeline-bar').classList.contains('hidden'));
  page.global('setWeatherMode')('wave');
  await new Promise((r) => setImmediate(r));
  assert.equal(gridCalls().length, 4);
  assert.equal(page.global('samplePointWeather')(48.5, -5).wind, null);
});
