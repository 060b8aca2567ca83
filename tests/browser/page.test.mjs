// The page in headless Chromium against the real back-end: start-up with no tile to be had, the
// header filled from the local routes, the layout at 600 and 1280 px, the update banner, and
// outside texts shown as text. Chromium renders WebGL in software (SwiftShader), so the map draws
// and fires "load" without a GPU.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startStation, stopStation } from './rig.mjs';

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

// A page whose tile requests all answer 204, as on a station with no COP server and an empty
// cache; `routes` answers other paths in place of the back-end.
async function openPage({ width = 1280, height = 800, address = '/', routes = {} } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  const tiles = { count: 0 };
  await page.route('**/api/v1/tiles/**', (route) => {
    tiles.count++;
    return route.fulfill({ status: 204, body: '' });
  });
  for (const [pattern, body] of Object.entries(routes)) {
    await page.route(pattern, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) }));
  }
  await page.goto(base + address);
  return { page, errors, tiles };
}

// The start-up runs on the map's "load" event; its first sync status read fills the sensor pill.
async function waitForStart(page) {
  await page.waitForFunction(() => document.getElementById('status-sensors').textContent.startsWith('GPS'), null, {
    timeout: 30000,
  });
}

async function postConfig(changes) {
  const current = await (await fetch(base + '/api/config')).json();
  const res = await fetch(base + '/api/config', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ ...current, ...changes }),
  });
  assert.equal(res.status, 200);
}

test('the page starts with no tile to be had and fills the header from the local routes', async () => {
  const { page, errors, tiles } = await openPage();
  await waitForStart(page);
  assert.ok(tiles.count > 0, 'the map asked for tiles');
  assert.match(await page.textContent('#clock'), /^\d\d:\d\d:\d\d UTC$/);
  const config = await (await fetch(base + '/api/config')).json();
  assert.equal(await page.textContent('#header-vessel-name'), config.vessel_name || 'Poste de Bord');
  assert.equal(await page.textContent('#header-client-id'), config.client_id);
  assert.match(await page.textContent('#status-sensors'), /^GPS( ✘)? \/ AIS( ✘)?$/);
  assert.notEqual(await page.textContent('#status-server-link'), '--');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(24, 31, 39)');
  assert.equal(await page.evaluate('document.querySelectorAll("script[src^=\'/static/client/js/\']").length'), 30);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('"/config" shows the same page with the settings dialog closed', async () => {
  const { page, errors } = await openPage({ address: '/config' });
  await waitForStart(page);
  assert.equal(await page.isVisible('#modal-config'), false);
  assert.equal(await page.inputValue('#trk-speed'), '12.0');
  // Without an account the only recipient offered is the supervisor.
  await page.waitForFunction(() => document.getElementById('chat-channel-select').textContent === 'Superviseur Central (PC)');
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('layout at 600 and 1280 px wide', async () => {
  const { page, errors } = await openPage({ width: 1280 });
  await waitForStart(page);
  const shown = async (selector) => page.isVisible(selector);
  const wide = {
    nav: await shown('#nav-btn-map'),
    bottomBar: await shown('#mob-nav-map'),
    pills: await shown('#status-sensors'),
    caption: await shown('text=Ma position'),
    sidebar: await shown('#tactical-sidebar'),
    map: await shown('#map-section'),
  };
  assert.deepEqual(wide, { nav: true, bottomBar: false, pills: true, caption: true, sidebar: true, map: true });

  await page.setViewportSize({ width: 600, height: 800 });
  await page.click('#mob-nav-chat');
  const narrowChat = {
    nav: await shown('#nav-btn-map'),
    bottomBar: await shown('#mob-nav-map'),
    pills: await shown('#status-sensors'),
    caption: await shown('text=Ma position'),
    chat: await shown('#module-chat'),
    map: await shown('#map-section'),
    fullWidth: await page.evaluate(() => document.getElementById('tactical-sidebar').classList.contains('w-full')),
  };
  assert.deepEqual(narrowChat, { nav: false, bottomBar: true, pills: false, caption: false, chat: true, map: false, fullWidth: true });

  // "Ma position" on a narrow screen showing another view goes back to the map first.
  await page.evaluate('centerOnOwnship()');
  assert.equal(await shown('#map-section'), true);
  assert.equal(await shown('#tactical-sidebar'), false);

  await page.click('#mob-nav-chat');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.waitForFunction(() => !document.getElementById('map-section').classList.contains('hidden'));
  assert.equal(await shown('#tactical-sidebar'), true);
  assert.equal(await shown('#module-chat'), true);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('the update banner shows the versions as text and stays closed once closed', async () => {
  const info = { current: '1.7.2', latest: kHostile, outdated: true };
  const { page, errors } = await openPage({ routes: { '**/api/app-update': info } });
  await page.waitForSelector('#app-update-banner');
  assert.equal(await page.getAttribute('#app-update-banner', 'role'), 'alert');
  assert.equal(await page.textContent('#app-update-banner span'), `Mise à jour disponible : v${kHostile} (installée : v1.7.2).`);
  assert.equal(await page.locator('#app-update-banner img').count(), 0);
  await page.click('#app-update-banner button[aria-label="Masquer"]');
  assert.equal(await page.locator('#app-update-banner').count(), 0);
  await page.evaluate('refreshUpdateBanner()');
  assert.equal(await page.locator('#app-update-banner').count(), 0);
  assert.equal(await page.evaluate('window.__pwned'), undefined);
  assert.deepEqual(errors.map(String), []);
  await page.close();

  const upToDate = await openPage({ routes: { '**/api/app-update': { current: '1.7.2', latest: null, outdated: true } } });
  await waitForStart(upToDate.page);
  await upToDate.page.evaluate('refreshUpdateBanner()');
  assert.equal(await upToDate.page.locator('#app-update-banner').count(), 0);
  await upToDate.page.close();
});

test('a hostile vessel name from the configuration shows as text and runs nothing', async () => {
  await postConfig({ vessel_name: kHostile, callsign: kHostile });
  const { page, errors } = await openPage();
  await waitForStart(page);
  await page.waitForFunction((name) => document.getElementById('header-vessel-name').textContent === name, kHostile);
  assert.equal(await page.textContent('#header-callsign'), kHostile);
  assert.equal(await page.inputValue('#set-vessel-name'), kHostile);
  // The own-ship popup builds markup: the name goes in escaped.
  await page.click('.ship-marker');
  await page.waitForSelector('.maplibregl-popup-content');
  assert.match(await page.textContent('.maplibregl-popup-content'), new RegExp(kHostile.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate('window.__pwned'), undefined);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});
