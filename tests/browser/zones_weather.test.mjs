// Tactical zones and the weather layer in headless Chromium against the real back-end, which has
// no COP session here: zone reads fall back to the page's local copy and zone writes are kept by
// the station's relay. A circle drawn by two clicks, a polygon closed by a double-click, an
// import with a hostile name, the list and its export, a reload restored from local storage, a
// write the relay kept sent only once, and the grid request after two quick pans.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser, startStation, stopStation, until } from './rig.mjs';

const kHostile = '<img src=x onerror="window.__pwned=1">';

let station;
let base;
let browser;

before(async () => {
  station = await startStation('kestrav-browser-');
  base = station.base;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopStation(station);
});

async function relayPending() {
  const res = await fetch(base + '/api/relay/status');
  return (await res.json()).pending;
}

// A started page in its own browser context (own local storage); tiles answer 204. Dialogs are
// recorded and accepted; every zone request the page sends is recorded.
async function openPage(context) {
  const ctx = context || (await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true }));
  const page = await ctx.newPage();
  const errors = [];
  const dialogs = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  page.on('request', (r) => {
    if (r.url().includes('/api/v1/')) requests.push({ method: r.method(), url: r.url(), at: Date.now() });
  });
  await page.route('**/api/v1/tiles/**', (route) => route.fulfill({ status: 204, body: '' }));
  // Zone labels need the label font's glyphs; a station without them gets an empty glyph set,
  // since a failed glyph range keeps MapLibre from drawing the zones' tiles at all.
  await page.route('**/static/glyphs/**', async (route) => {
    const res = await route.fetch();
    if (res.status() === 404) await route.fulfill({ status: 200, contentType: 'application/x-protobuf', body: '' });
    else await route.fulfill({ response: res });
  });
  await page.goto(base + '/');
  await page.waitForFunction(() => document.getElementById('status-sensors').textContent.startsWith('GPS'), null, {
    timeout: 30000,
  });
  // The page starts with a flight to the own ship; a popup or a view is only stable once it ends
  // (on a loaded machine a click could meet a popup still moving with the map).
  await page.waitForFunction(() => !map.isMoving(), null, { timeout: 30000 });
  await page.waitForFunction(() => !!map.getSource('tactical-zones-source'));
  return { ctx, page, errors, dialogs, requests };
}

const zones = (page) => page.evaluate(() => Object.values(tacticalZones));
const mapFeatures = (page) => page.evaluate(() => map.getSource('tactical-zones-source').serialize().data.features);

test('a circle by two clicks, a polygon by double-click; the relay keeps each write once', async () => {
  const { ctx, page, errors, dialogs, requests } = await openPage();
  const pendingBefore = await relayPending();

  await page.click('#btn-draw-zones');
  await page.fill('#draw-free-name', 'Cercle Alpha');
  await page.click('text=Zone Circulaire');
  assert.ok(await page.isHidden('#modal-draw'));
  assert.equal(await page.textContent('#draw-banner-text'), 'Cliquez sur la carte pour définir le CENTRE du cercle');
  await page.mouse.click(500, 400);
  await page.mouse.move(560, 400);
  // The preview follows the pointer: a 65-position ring.
  const preview = await page.evaluate(() => map.getSource('tactical-draw-preview').serialize().data.features);
  assert.equal(preview[0].geometry.coordinates[0].length, 65);
  await page.mouse.click(600, 400);
  await until(async () => (await zones(page)).length === 1, 'the circle saved');
  const [circle] = await zones(page);
  assert.equal(circle.name, 'Cercle Alpha');
  assert.equal(circle.shape, 'circle');
  assert.ok(circle.radius_nm > 0.1, String(circle.radius_nm));
  assert.match(circle.id, /^ZONE-[0-9A-Z]{1,7}$/);
  assert.ok(await page.isHidden('#draw-banner'));

  const zoomBefore = await page.evaluate(() => map.getZoom());
  await page.click('#btn-draw-zones');
  await page.fill('#draw-free-name', 'Polygone Bravo');
  await page.click('text=Polygone Libre');
  await page.mouse.click(400, 300);
  await page.mouse.click(500, 300);
  assert.ok(await page.isHidden('#draw-finish-btn'));
  await page.mouse.click(500, 380);
  assert.ok(await page.isVisible('#draw-finish-btn'));
  await page.mouse.dblclick(430, 380);
  await until(async () => (await zones(page)).length === 2, 'the polygon saved');
  const polygon = (await zones(page)).find((z) => z.name === 'Polygone Bravo');
  // The two clicks of the double-click each add the vertex.
  assert.equal(polygon.points.length, 5);
  assert.deepEqual(polygon.points[3], polygon.points[4]);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await page.evaluate(() => map.getZoom()), zoomBefore);
  assert.equal((await mapFeatures(page)).length, 2);

  // With no session the relay kept both writes; the page holds them and later passes send nothing.
  assert.equal(await relayPending(), pendingBefore + 2);
  const outbox = await page.evaluate(() => JSON.parse(localStorage.getItem('kestrav-zones-outbox')));
  assert.deepEqual(outbox.map((o) => [o.type, o.held]), [['upsert', true], ['upsert', true]]);
  await page.evaluate(async () => {
    for (let i = 0; i < 3; i++) await fetchZones();
  });
  assert.equal(requests.filter((r) => r.method === 'POST').length, 2);
  assert.equal(await relayPending(), pendingBefore + 2);
  assert.deepEqual(errors, []);
  assert.deepEqual(dialogs, []);
  await ctx.close();
});

test('an import with a hostile name, the list, the export file and a reload from local storage', async () => {
  const { ctx, page, errors, dialogs } = await openPage();
  const collection = {
    type: 'FeatureCollection',
    features: [
      { type: 'Feature', geometry: { type: 'Point', coordinates: [-4.5, 48.3] }, properties: {} },
      {
        type: 'Feature',
        geometry: { type: 'Polygon', coordinates: [[[-4.6, 48.3], [-4.5, 48.3], [-4.5, 48.4], [-4.6, 48.3]]] },
        properties: { name: kHostile, color: 'url(javascript:alert(1))', zone_type: kHostile },
      },
      { type: 'Feature', geometry: { type: 'Polygon', coordinates: [[[0, 0], [1, 'x'], [1, 1]]] }, properties: {} },
      { type: 'Feature', geometry: { type: 'Polygon', coordinates: [[[-4.4, 48.2], [-4.3, 48.2], [-4.3, 48.3]]] } },
    ],
  };
  await page.click('#btn-draw-zones');
  await page.click('#draw-tab-import-btn');
  assert.equal(await page.getAttribute('#draw-tab-import-btn', 'class'),
    'flex-1 py-2.5 text-center text-accent-400 border-b-2 border-accent-500');
  await page.setInputFiles('#draw-import-file', {
    name: 'secteur.nord.geojson',
    mimeType: 'application/geo+json',
    buffer: Buffer.from(JSON.stringify(collection)),
  });
  await page.waitForFunction(() => document.getElementById('draw-import-name').value === 'secteur.nord');
  assert.deepEqual(JSON.parse(await page.inputValue('#draw-import-text')), collection);
  await page.click('text=Importer et afficher sur la carte');
  await until(() => dialogs.length === 1, 'the import alert');
  assert.deepEqual(dialogs, ['2 zone(s) importée(s) avec succès.']);
  assert.ok(await page.isHidden('#modal-draw'));
  assert.deepEqual((await zones(page)).map((z) => z.name).sort(), [kHostile, 'secteur.nord 4'].sort());

  // A hostile name and type stay text; a colour that is not "#" and six digits gets the red swatch.
  await page.click('#btn-draw-zones');
  await page.click('#draw-tab-list-btn');
  assert.equal(await page.textContent('#draw-zones-count'), '2');
  const entries = await page.$$eval('#draw-zones-list > div', (rows) =>
    rows.map((r) => ({ text: r.textContent, swatch: r.firstElementChild.style.backgroundColor, imgs: r.querySelectorAll('img').length })));
  const hostile = entries.find((e) => e.text.includes(kHostile));
  assert.equal(hostile.imgs, 0);
  assert.equal(hostile.swatch, 'rgb(239, 68, 68)');
  assert.ok(hostile.text.includes('POLYGON • 4 sommets'), hostile.text);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The export: the UTC date in the name, the drawable zones as a FeatureCollection.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('text=Exporter GeoJSON')]);
  const today = new Date().toISOString().slice(0, 10);
  assert.equal(download.suggestedFilename(), `zones-tactiques-${today}.geojson`);
  const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  assert.equal(exported.type, 'FeatureCollection');
  assert.equal(exported.features.length, 2);
  assert.equal(exported.features.find((f) => f.properties.name === kHostile).properties.color, 'url(javascript:alert(1))');

  // After a reload the zones come back from local storage (no session: the zone read is refused).
  const before = (await zones(page)).map((z) => z.id).sort();
  await page.reload();
  await page.waitForFunction(() => !!map.getSource('tactical-zones-source'), null, { timeout: 30000 });
  await page.waitForFunction(() => Object.keys(tacticalZones).length === 2);
  assert.deepEqual((await zones(page)).map((z) => z.id).sort(), before);
  await until(async () => (await mapFeatures(page)).length === 2, 'the zones drawn after the reload');

  // Clicking a zone opens its popup; "Supprimer" removes it.
  const feature = (await mapFeatures(page)).find((f) => f.properties.name !== kHostile);
  await page.evaluate(() => map.jumpTo({ center: [-4.35, 48.23], zoom: 11 }));
  await page.waitForFunction(() => {
    const p = map.project([-4.35, 48.23]);
    return map.queryRenderedFeatures([p.x, p.y], { layers: ['tactical-zones-fill'] }).length > 0;
  });
  const point = await page.evaluate(() => map.project([-4.35, 48.23]));
  const box = await page.locator('#map').boundingBox();
  await page.mouse.click(box.x + point.x, box.y + point.y);
  await page.waitForSelector('.maplibregl-popup');
  assert.ok((await page.textContent('.maplibregl-popup')).includes('Forme : polygon'));
  await page.click('.maplibregl-popup >> text=Supprimer');
  await page.waitForFunction((id) => !tacticalZones[id], feature.properties.id);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('one grid request after two quick pans, with the exact query', async () => {
  const { ctx, page, errors, requests } = await openPage();
  const grid = () => requests.filter((r) => r.url.includes('/api/v1/weather/grid'));
  await page.selectOption('#weather-mode-select', 'wind');
  await until(() => grid().length === 1, 'the first grid request');
  assert.ok(await page.isVisible('#weather-timeline-bar'));
  assert.equal(await page.textContent('#weather-legend-title'), 'Vent 10 m (AROME)');
  await page.waitForFunction(() => document.getElementById('weather-status-text').textContent.startsWith('Météo indisponible'));
  assert.equal(await page.textContent('#weather-status-text'), 'Météo indisponible : HTTP 503');

  // Two movements ending 200 ms apart; no grid is held, so the unchanged view is asked again. They
  // start once no grid request is due, and only the requests after them are counted.
  await page.waitForFunction(() => weatherFetchTimer === null);
  const asked = grid().length;
  const secondEnd = await page.evaluate(
    () =>
      new Promise((resolve) => {
        map.panBy([600, 0], { animate: false });
        setTimeout(() => {
          map.panBy([600, 0], { animate: false });
          resolve(performance.timeOrigin + performance.now());
        }, 200);
      }),
  );
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(grid().length - asked, 1, grid().map((r) => r.url).join('\n'));
  const sent = grid()[asked];
  assert.ok(sent.at - secondEnd >= 340, `sent ${sent.at - secondEnd} ms after the second pan`);

  const [[west, south], [east, north]] = await page.evaluate(() => map.getBounds().toArray());
  const span = Math.max(north - south, east - west);
  const step = span > 12 ? 0.35 : span > 5 ? 0.2 : 0.12;
  const expected = `/api/v1/weather/grid?min_lat=${south.toFixed(3)}&min_lon=${west.toFixed(3)}` +
    `&max_lat=${north.toFixed(3)}&max_lon=${east.toFixed(3)}&step=${step}`;
  assert.equal(sent.url, base + expected);

  await page.selectOption('#weather-mode-select', 'off');
  assert.ok(await page.isHidden('#weather-timeline-bar'));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a grid drawn, its timeline and the point popup', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const lats = [47, 48, 49, 50];
  const lons = [-7, -6, -5, -4, -3, -2];
  const n = lats.length * lons.length;
  const frame = (h) => ({
    valid_at: `2026-11-17T${String(12 + h).padStart(2, '0')}:00:00Z`,
    offset_hours: h,
    u_kts: Array(n).fill(0), v_kts: Array(n).fill(-10), gust_kts: Array(n).fill(14.26), mslp_hpa: Array(n).fill(1013.2),
    wave_m: Array(n).fill(null), wave_dir: Array(n).fill(null), wave_per_s: Array(n).fill(null),
    swell_m: Array(n).fill(1.2), swell_dir: Array(n).fill(250), cur_u_kts: Array(n).fill(0), cur_v_kts: Array(n).fill(1),
  });
  const body = {
    lats, lons, frames: [frame(0), frame(6)],
    meta: { attribution: kHostile, arome_run_at: '2026-11-17T12:00:00Z', stale: true },
  };
  await context.route('**/api/v1/weather/grid**', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) }));
  const { page, errors } = await openPage(context);
  await page.selectOption('#weather-mode-select', 'wind');
  await page.waitForFunction(() => document.getElementById('weather-time-label').textContent.startsWith('+0h'));
  // A move of the map may ask for the grid again: wait for the answer's status line.
  const status = `${kHostile} • AROME run 12:00 UTC • ⚠️ Données anciennes (>6h)`;
  await page.waitForFunction((s) => document.getElementById('weather-status-text').textContent === s, status);
  await page.fill('#weather-time-slider', '1');
  await page.dispatchEvent('#weather-time-slider', 'input');
  assert.equal(await page.textContent('#weather-time-label'), '+6h (11-17 18:00 UTC)');
  // The field is drawn: the background canvas holds coloured pixels.
  await page.waitForFunction(() => {
    const c = document.getElementById('weather-bg-canvas');
    const d = c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data;
    return d[3] > 0;
  });
  await page.mouse.click(700, 450);
  await page.waitForSelector('.maplibregl-popup');
  const text = await page.textContent('.maplibregl-popup');
  for (const part of ['🌊 Météo Marine +6h', '💨 Vent : 10.0 Nd (0°)', '🌬️ Rafales : 14.3 Nd',
    '🌊 Vagues : — (terre / hors zone)', '〰️ Houle : 1.2 m (250°)', '🧭 Courant : 1.00 Nd (0°)',
    '⏲️ Pression : 1013.2 hPa', 'AROME Météo-France & Copernicus Marine']) {
    assert.ok(text.includes(part), `${part} in ${text}`);
  }
  // The field lies under the markers and under its own popup (hit-testing follows the painting
  // order once the canvases take the pointer), and the legend shows its unit whole.
  const onTop = (selector) =>
    page.evaluate((sel) => {
      const canvases = [...document.querySelectorAll('#weather-bg-canvas, #weather-canvas')];
      for (const c of canvases) c.style.pointerEvents = 'auto';
      const r = document.querySelector(sel).getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      for (const c of canvases) c.style.pointerEvents = '';
      return !!hit && !!hit.closest(sel);
    }, selector);
  assert.ok(await onTop('.maplibregl-popup-content'), 'the popup over the field');
  assert.ok(await onTop('.ship-marker'), 'a marker over the field');
  const legend = await page.evaluate(() => {
    const scale = document.getElementById('weather-legend-scale');
    const unit = scale.lastElementChild;
    const box = scale.getBoundingClientRect();
    const r = unit.getBoundingClientRect();
    return { text: unit.textContent, inside: r.top >= box.top && r.bottom <= box.bottom && r.right <= box.right,
      whole: scale.scrollHeight <= scale.clientHeight && unit.scrollWidth <= unit.clientWidth + 1 };
  });
  assert.deepEqual(legend, { text: '(Nd)', inside: true, whole: true });
  // With the ruler on, a map click gives no weather popup.
  await page.evaluate(() => document.querySelector('.maplibregl-popup').remove());
  await page.evaluate(() => toggleMeasureTool(true));
  await page.mouse.click(650, 420);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.$('.maplibregl-popup:has-text("Météo Marine")'), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});
