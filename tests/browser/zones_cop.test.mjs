// A zone saved while the COP server is out of reach, in headless Chromium against a signed-in
// station whose relay reaches the fake COP server: the relay keeps the write, the page holds it
// instead of sending it again on every pass, and once the server is back it receives the zone
// exactly once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCop } from './fake_cop.mjs';
import { launchBrowser, startStation, stopStation, until } from './rig.mjs';

const kSupervisor = {
  id: 'U-SUP', username: 'pc', display_name: 'PC', role: 'supervisor', callsign: 'PC',
  created_at: '2026-01-01T00:00:00Z', last_active: '2026-01-01T00:00:00Z',
};

let cop;
let browser;
let station;

before(async () => {
  cop = await FakeCop.start();
  await cop.route('GET', '/api/v1/profiles', { body: [] });
  await cop.route('GET', '/api/v1/bubbles', { body: [] });
  await cop.route('GET', '/api/v1/zones', { body: [] });
  await cop.route('POST', '/api/v1/zones', { status: 201, body: {} });
  station = await startStation('kestrav-zones-', [cop.httpsUrl, cop.caFile, 'tok-zones', JSON.stringify(kSupervisor)]);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopStation(station);
  if (cop) await cop.close();
});

async function relayPending() {
  const res = await fetch(station.base + '/api/relay/status');
  return (await res.json()).pending;
}

test('a zone saved while the server is down reaches it exactly once when it is back', async () => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.route('**/api/v1/tiles/**', (route) => route.fulfill({ status: 204, body: '' }));
  await page.goto(station.base + '/');
  await page.waitForFunction(() => !!map.getSource('tactical-zones-source'), null, { timeout: 30000 });
  // A first pass reads the server's (empty) list, which the relay keeps a copy of.
  await until(async () => (await cop.requests('GET', '/api/v1/zones')).length > 0, 'the first zone read');

  await cop.down();
  await page.click('#btn-draw-zones');
  await page.click('#draw-tab-coords-btn');
  await page.fill('#draw-coord-name', 'Zone hors ligne');
  await page.click('text=Créer la zone');
  await page.waitForFunction(() => Object.values(tacticalZones).some((z) => z.name === 'Zone hors ligne'));
  const zone = await page.evaluate(() => Object.values(tacticalZones).find((z) => z.name === 'Zone hors ligne'));
  assert.deepEqual(
    [zone.shape, zone.center_lat, zone.center_lon, zone.radius_nm, zone.color],
    ['circle', 48.35, -4.65, 5, '#38bdf8'],
  );
  await until(async () => (await relayPending()) === 1, 'the write kept by the relay');

  // Passes while the server is away: the relay's copy of the list is applied, the zone stays shown
  // and nothing is sent again.
  await page.evaluate(async () => {
    for (let i = 0; i < 3; i++) await fetchZones();
  });
  assert.equal(await relayPending(), 1);
  assert.ok(await page.evaluate((id) => !!tacticalZones[id], zone.id));

  // The server is back (and will list the zone once it has it); the relay's replay delivers it.
  await cop.route('GET', '/api/v1/zones', { body: [zone] });
  await cop.up();
  await until(async () => (await relayPending()) === 0, 'the replay of the kept write', 30);
  await page.evaluate(async () => {
    for (let i = 0; i < 3; i++) await fetchZones();
  });
  const posts = await cop.requests('POST', '/api/v1/zones');
  assert.equal(posts.length, 1);
  assert.deepEqual(JSON.parse(posts[0].body), zone);
  // The fresh list settled the held write; the zone is shown from the server's list.
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('kestrav-zones-outbox'))), []);
  assert.deepEqual(await page.evaluate(() => Object.keys(tacticalZones)), [zone.id]);
  assert.deepEqual(errors, []);
  await page.close();
});
