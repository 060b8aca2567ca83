// The COP link's status displays in headless Chromium against a station whose sync link logs in to
// the fake COP server: a change that the server refuses is set aside and named, as text, in the
// header and in the settings' link block while the link is online; once the server takes it again,
// "Reconnecter maintenant" sends it and the notice goes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCop } from './fake_cop.mjs';
import { launchBrowser, startStation, stopStation, until } from './rig.mjs';

const kLabel = 'Chalutier <b>POISON</b>';
const kOperator = {
  id: 'U-OP', username: 'op', display_name: 'OP', role: 'operator', callsign: 'OP',
  created_at: '2026-01-01T00:00:00Z', last_active: '2026-01-01T00:00:00Z',
};

let cop;
let browser;
let station;

before(async () => {
  cop = await FakeCop.start();
  await cop.command({ cmd: 'user', username: 'op', password: 'pw', token: 'tok-op', profile: kOperator });
  await cop.route('GET', '/api/v1/profiles', { body: [] });
  await cop.route('GET', '/api/v1/bubbles', { body: [] });
  const config = {
    client_id: 'CLI-LINK', vessel_name: 'Patrouilleur', callsign: 'PAT-01',
    server_url: cop.httpsUrl, ws_url: cop.httpsUrl.replace(/^https:/, 'wss:') + '/ws',
    gps_source: 'simulation', gps_baudrate: 4800, ais_source: 'simulation', ais_baudrate: 38400,
    offline_mode: false, username: 'op', password: 'pw', record_nmea: false,
  };
  station = await startStation('kestrav-link-', [], { config, env: { SSL_CERT_FILE: cop.caFile } });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopStation(station);
  if (cop) await cop.close();
});

async function syncStatus() {
  const res = await fetch(station.base + '/api/sync/status');
  return (await res.json()).sync;
}

test('a change the server refuses is named in the header and the settings until it is sent again', async () => {
  const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.route('**/api/v1/tiles/**', (route) => route.fulfill({ status: 204, body: '' }));
  await page.goto(station.base + '/');
  await until(async () => (await syncStatus()).link === 'online', 'the link online', 30);
  await page.waitForFunction(() => document.getElementById('status-server-link').textContent === 'En ligne', null, {
    timeout: 10000,
  });
  assert.equal(await page.isVisible('#status-set-aside'), false);

  // The server fails on every message that holds the track's label: after three sessions that it
  // ends on reading it, the station sets the change aside and the link stays online without it.
  await cop.command({ cmd: 'ws_refuse', text: 'POISON', code: 1008 });
  await page.evaluate('openTrackModalForCreate(48.3, -4.6)');
  await page.fill('#trk-label', kLabel);
  await page.click('text=Enregistrer la piste');
  await until(async () => {
    const sync = await syncStatus();
    return sync.link === 'online' && sync.set_aside.length === 1;
  }, 'the change set aside', 60);
  assert.deepEqual((await syncStatus()).set_aside, [{ kind: 'track', name: kLabel }]);

  // The notice shows whatever the link's state; here, once the page has read it online again.
  const header = '⚠ Refus du serveur : piste « Chalutier <b>POISON</b> »';
  await page.waitForFunction(
    (t) =>
      document.getElementById('status-set-aside').textContent === t &&
      document.getElementById('status-server-link').textContent.startsWith('En ligne'),
    header,
    { timeout: 10000 },
  );
  await page.evaluate("switchView('settings')");
  const shown = await page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const aside = document.getElementById('status-set-aside');
    const detail = document.getElementById('set-link-set-aside');
    return {
      link: text('status-server-link'),
      linkError: text('set-link-error'),
      title: aside.title,
      detail: detail.textContent,
      // Written as text: the label's markup makes no element.
      elements: aside.childElementCount + detail.childElementCount,
    };
  });
  assert.match(shown.link, /^En ligne \(\d+ en attente\)$/);
  assert.equal(shown.linkError, '');
  const detail =
    'Modification refusée par le serveur : piste « Chalutier <b>POISON</b> ».\n' +
    "Conservée à bord, elle sera renvoyée d'elle-même plus tard ; " +
    '« Reconnecter maintenant » la renvoie tout de suite, ou corrigez-la.';
  assert.equal(shown.detail, detail);
  assert.equal(shown.title, detail);
  assert.equal(shown.elements, 0);
  assert.equal(await page.isVisible('#status-set-aside'), true);
  assert.equal(await page.isVisible('#set-link-set-aside'), true);

  // The server takes it now: the crew's reconnection sends it again and the notice goes.
  await cop.command({ cmd: 'ws_refuse' });
  await cop.clear();
  await page.click('button:has-text("Reconnecter maintenant")');
  await page.waitForSelector('#status-set-aside', { state: 'hidden', timeout: 20000 });
  await page.waitForSelector('#set-link-set-aside', { state: 'hidden', timeout: 5000 });
  assert.equal(await page.textContent('#set-link-set-aside'), '');
  const { frames } = await cop.command({ cmd: 'frames' });
  assert.ok(frames.some((f) => f.text && f.text.includes('POISON')), 'the track sent again');
  assert.deepEqual((await syncStatus()).set_aside, []);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});
