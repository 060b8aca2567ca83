// The page's tracks, ruler, chat, settings and aerodromes in headless Chromium against the real
// back-end: a track made through the map's context menu, track markers sharing compositing layers,
// an AIS track's edit, hostile names, the deletion refusal, a measure between two clicks, a chat
// sent and received, the recipient kept across rebuilds, the settings save and an aerodrome popup.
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

async function api(pathname, init) {
  const res = await fetch(base + pathname, init);
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

async function postJson(pathname, body) {
  return fetch(base + pathname, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

async function postConfig(changes) {
  const current = (await api('/api/config')).body;
  const res = await postJson('/api/config', { ...current, ...changes });
  assert.equal(res.status, 200);
}

// A started page; tiles answer 204 (no COP server, empty cache); `routes` answers other paths in
// place of the back-end. Dialogs are recorded and accepted.
async function openPage({ routes = {} } = {}) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  const dialogs = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.route('**/api/v1/tiles/**', (route) => route.fulfill({ status: 204, body: '' }));
  for (const [pattern, body] of Object.entries(routes)) {
    await page.route(pattern, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) }));
  }
  await page.goto(base + '/');
  await page.waitForFunction(() => document.getElementById('status-sensors').textContent.startsWith('GPS'), null, {
    timeout: 30000,
  });
  // The page starts with a flight to the own ship; a popup or a view is only stable once it ends
  // (on a loaded machine a click could meet a popup still moving with the map).
  await page.waitForFunction(() => !map.isMoving(), null, { timeout: 30000 });
  return { page, errors, dialogs };
}

// Polls a condition of the test's own state (dialogs seen) for up to 10 s.
async function until(condition) {
  for (let i = 0; i < 100 && !condition(); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(condition(), 'condition not met within 10 s');
}

async function waitForTrackListed(page, label) {
  await page.waitForFunction(
    (l) => [...document.querySelectorAll('#tracks-list [data-track-id]')].some((c) => c.textContent.includes(l)),
    label,
    { timeout: 10000 },
  );
}

test('a track made through the context menu form is listed and drawn; a refused one keeps the form', async () => {
  await postConfig({ callsign: 'ALFA', client_id: 'CLI-BROWSER' });
  const { page, errors, dialogs } = await openPage();
  await page.click('#map', { button: 'right', position: { x: 640, y: 400 } });
  await page.waitForSelector('#modal-track:not(.hidden)');
  assert.equal(await page.textContent('#modal-track-title'), "Créer une piste d'intérêt manuelle");
  await page.fill('#trk-label', 'Vedette rapide');
  await page.click('text=Enregistrer la piste');
  await page.waitForSelector('#modal-track.hidden', { state: 'attached' });
  await waitForTrackListed(page, 'Vedette rapide');
  const drawn = await page.evaluate(() => {
    const t = Object.values(tracks).find((x) => x.label === 'Vedette rapide');
    return { created_by: t.created_by, marker: !!mapMarkers[t.id], onMap: !!mapMarkers[t.id].getElement().isConnected };
  });
  assert.deepEqual(drawn, { created_by: 'ALFA', marker: true, onMap: true });

  // A latitude the station refuses: the form stays open with what was typed.
  await page.evaluate('openTrackModalForCreate(95, -4)');
  await page.fill('#trk-label', 'Hors limites');
  await page.click('text=Enregistrer la piste');
  await until(() => dialogs.length === 1);
  assert.equal(await page.isVisible('#modal-track'), true);
  assert.equal(await page.inputValue('#trk-label'), 'Hors limites');
  assert.equal(dialogs.length, 1);
  assert.ok(dialogs[0].length > 0);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

// MapLibre writes an identity 3D rotation into each marker's transform, which would make every
// marker a compositing layer of its own: with hundreds of tracks, hundreds of layers at every frame.
test('track markers are painted together, not each in a compositing layer of its own', async () => {
  const crowded = await startStation('kestrav-browser-markers-');
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    const count = 150;
    const now = new Date().toISOString();
    for (let i = 0; i < count; i++) {
      const position = {
        latitude: 48.25 + (i % 15) * 0.02,
        longitude: -4.75 + Math.floor(i / 15) * 0.04,
        altitude_m: null,
        speed_knots: 5,
        course_deg: (i * 24) % 360,
        heading_deg: (i * 24) % 360,
        timestamp: now,
      };
      const res = await fetch(crowded.base + '/api/tracks', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: 'TRK-L' + i, track_type: 'manual', classification: 'suspect', label: 'Contact ' + i,
          position, trail: [], source_id: 'LAYERS', updated_at: now }),
      });
      assert.equal(res.status, 201);
    }
    await page.route('**/api/v1/tiles/**', (route) => route.fulfill({ status: 204, body: '' }));
    await page.goto(crowded.base + '/');
    await page.waitForFunction(
      (n) => Object.keys(mapMarkers).filter((id) => id.startsWith('TRK-L')).length === n, count, { timeout: 30000 });
    const cdp = await page.context().newCDPSession(page);
    let layers = null;
    cdp.on('LayerTree.layerTreeDidChange', (e) => {
      if (e.layers) layers = e.layers;
    });
    await cdp.send('LayerTree.enable');
    await page.evaluate(() => map.panBy([4, 4], { duration: 0 }));
    await until(() => layers !== null);
    assert.ok(layers.length < count, `${layers.length} compositing layers for ${count} track markers`);
    // Placed and turned by its course (24°) with 2D functions only.
    const transform = await page.evaluate(() => mapMarkers['TRK-L1'].getElement().style.transform);
    assert.match(transform, /^translate\(-50%, -50%\) translate\(-?[\d.]+px, -?[\d.]+px\) rotateZ\(24deg\)$/);
    await cdp.detach();
  } finally {
    await page.close();
    await stopStation(crowded);
  }
});

test('an AIS track: a hostile name runs nothing, and its edit keeps the AIS fields', async () => {
  const ais = {
    id: 'AIS-227000001', track_type: 'ais', classification: 'neutral', label: kHostile, callsign: 'FABC',
    mmsi: 227000001, vessel_type: 'Cargo', remarks: kHostile,
    position: { latitude: 48.3, longitude: -4.6, altitude_m: null, speed_knots: 10, course_deg: 45, heading_deg: 45, timestamp: new Date().toISOString() },
    trail: [{ latitude: 48.29, longitude: -4.61, altitude_m: null, speed_knots: 10, course_deg: 45, heading_deg: 45, timestamp: new Date(Date.now() - 60000).toISOString() }],
    source_id: 'AIS-RX', updated_at: new Date().toISOString(),
  };
  assert.equal((await postJson('/api/tracks', ais)).status < 300, true);
  const { page, errors } = await openPage();
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await waitForTrackListed(page, kHostile);
  // As a click on its card does: the popup opens and the map flies to the track. The track lies
  // below the map's bottom edge at the start; a click on a popup out of sight would only land if
  // the map's box stayed scrolled as the click's scroll into view left it, which a busy page may undo
  // between the button's press and release.
  await page.evaluate((id) => focusTrack(id), ais.id);
  await page.waitForSelector('.maplibregl-popup-content');
  await page.waitForFunction(() => !map.isMoving(), null, { timeout: 30000 });
  assert.ok((await page.textContent('.maplibregl-popup-content')).includes(kHostile));
  // "Copié !" shows for less than two seconds: a busy page may pass it between two looks, so the
  // page itself notes when a button says it.
  await page.evaluate(() => {
    window.__copiedShown = false;
    new MutationObserver(() => {
      if ([...document.querySelectorAll('.maplibregl-popup-content button')].some((b) => b.textContent === 'Copié !')) {
        window.__copiedShown = true;
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.bringToFront();
  await page.click('.maplibregl-popup-content button:text("Copier")');
  await page.waitForFunction(() => window.__copiedShown, null, { timeout: 30000 });
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied.split('\n')[0], kHostile + ' (ID: ' + ais.id + ')');
  assert.equal(await page.locator('img[src="x"]').count(), 0);

  await page.click(`#tracks-list [data-track-id="${ais.id}"] button[title="Modifier la piste"]`);
  await page.waitForSelector('#modal-track:not(.hidden)');
  assert.equal(await page.isVisible('#btn-delete-track'), false);
  await page.fill('#trk-remarks', 'Revu');
  await page.click('text=Enregistrer la piste');
  await page.waitForSelector('#modal-track.hidden', { state: 'attached' });
  const stored = (await api('/api/tracks/' + ais.id)).body;
  assert.equal(stored.track_type, 'ais');
  assert.equal(stored.callsign, 'FABC');
  assert.equal(stored.remarks, 'Revu');
  assert.ok(!('vessel_type' in stored) || stored.vessel_type === null);
  assert.ok(stored.trail.length >= 1);
  assert.equal(await page.evaluate('window.__pwned'), undefined);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test("a non-creator's delete shows the station's refusal and keeps the form", async () => {
  await postConfig({ callsign: 'ALFA' });
  const made = await postJson('/api/tracks', {
    id: 'TRK-OWNED', track_type: 'manual', classification: 'suspect', label: 'Contact Alfa', mmsi: null,
    position: { latitude: 48.2, longitude: -4.7, altitude_m: null, speed_knots: 0, course_deg: 0, heading_deg: 0, timestamp: new Date().toISOString() },
    trail: [], remarks: null, source_id: 'CLI-BROWSER', updated_at: new Date().toISOString(),
  });
  assert.ok(made.status < 300);
  await postConfig({ callsign: 'BRAVO' });
  const { page, errors, dialogs } = await openPage();
  await waitForTrackListed(page, 'Contact Alfa');
  await page.evaluate("openTrackModalForEdit('TRK-OWNED')");
  assert.equal(await page.isVisible('#btn-delete-track'), false);
  await page.evaluate('deleteCurrentTrack()');
  await until(() => dialogs.length === 2);
  assert.equal(dialogs[0], "Voulez-vous supprimer cette piste d'intérêt ?");
  assert.ok(dialogs[1] && dialogs[1] !== 'Suppression refusée.', String(dialogs[1]));
  assert.equal(await page.isVisible('#modal-track'), true);
  assert.equal((await api('/api/tracks/TRK-OWNED')).status, 200);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('a measurement between two clicked points', async () => {
  const { page, errors } = await openPage();
  await page.click('#btn-measure');
  assert.equal(await page.textContent('#measure-step-text'), 'Cliquez le point de départ (ou une piste)');
  const box = await page.locator('#map').boundingBox();
  const points = [
    { x: Math.round(box.width * 0.3), y: Math.round(box.height * 0.3) },
    { x: Math.round(box.width * 0.7), y: Math.round(box.height * 0.7) },
  ];
  for (const p of points) await page.click('#map', { position: p });
  assert.equal(await page.textContent('#measure-step-text'), 'Mesure effectuée');
  const expected = await page.evaluate((pts) => {
    const ll = pts.map((p) => map.unproject([p.x, p.y]).toArray());
    return measureReadings(ll[0], ll[1]);
  }, points);
  assert.equal(await page.textContent('#measure-dist-nm'), expected.nm);
  assert.equal(await page.textContent('#measure-azimuth'), expected.azimuth);
  assert.match(expected.nm, /^\d+\.\d{1,2} NM$/);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#measure-banner'), false);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('a chat sent, another message picked up by the poll, and the recipient kept across the 5 s rebuild', async () => {
  await postConfig({ callsign: 'ALFA', client_id: 'CLI-BROWSER' });
  for (const [id, callsign] of [['CLI-B', 'BRAVO'], ['CLI-C', 'CHARLIE']]) {
    const res = await postJson('/api/clients', {
      id, callsign, status: 'online', gps_fix: true, ais_active: false, last_seen: new Date().toISOString(),
    });
    assert.ok(res.status < 300, `station ${id}: ${res.status}`);
  }
  const supervisor = { user: { id: 'u-pc', username: 'pc', role: 'supervisor', callsign: 'PC' }, channels: [] };
  const { page, errors } = await openPage({ routes: { '**/api/account': supervisor } });
  await page.click('#nav-btn-chat');
  await page.waitForSelector('#chat-channel-select option[value="CLI-C"]', { state: 'attached', timeout: 10000 });
  await page.selectOption('#chat-channel-select', 'CLI-C');
  assert.equal(await page.textContent('#chat-target-indicator'), 'Envoi direct vers : CHARLIE');
  await page.fill('#chat-input', 'Cap au 270');
  await page.press('#chat-input', 'Enter');
  await page.waitForFunction(() => document.getElementById('chat-messages-container').textContent.includes('Cap au 270'));
  assert.equal(await page.inputValue('#chat-input'), '');

  // A message reaching the station's log by another way shows at the next 5 s poll. (The local
  // route stamps this station as the sender; other stations' messages come over the sync link.)
  const received = await postJson('/api/messages', {
    id: 'MSG-OTHER', sender_id: 'CLI-C', sender_callsign: 'CHARLIE', channel: 'GENERAL',
    text: kHostile, priority: 'normal', created_at: new Date().toISOString(),
  });
  assert.ok(received.status < 300);
  await page.waitForFunction((t) => document.getElementById('chat-messages-container').textContent.includes(t), kHostile, {
    timeout: 12000,
  });
  // One more fleet poll rebuilds the list; the choice stays.
  await page.waitForTimeout(5500);
  assert.equal(await page.inputValue('#chat-channel-select'), 'CLI-C');
  assert.equal(await page.textContent('#chat-target-indicator'), 'Envoi direct vers : CHARLIE');
  assert.equal(await page.locator('#chat-messages-container img').count(), 0);
  assert.equal(await page.evaluate('window.__pwned'), undefined);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('the settings saved with an empty password send null and keep the configuration free of it', async () => {
  const { page, errors, dialogs } = await openPage();
  await page.click('#nav-btn-settings');
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/config')) bodies.push(JSON.parse(r.postData()));
  });
  await page.fill('#set-callsign', ' delta ');
  await page.fill('#set-password', '');
  await page.click('text=Enregistrer les réglages & Reconnecter');
  await page.waitForFunction(() => document.getElementById('header-callsign').textContent === 'DELTA');
  assert.equal(bodies.length, 1);
  assert.equal(bodies[0].password, null);
  assert.equal(bodies[0].callsign, 'DELTA');
  assert.deepEqual(dialogs, ['Réglages enregistrés avec succès dans kestrav-client.json !']);
  await page.fill('#set-password', 'secret ');
  await page.click('text=Enregistrer les réglages & Reconnecter');
  await page.waitForFunction(() => document.getElementById('set-password').value === '');
  assert.equal(bodies[1].password, 'secret ');
  assert.equal(await page.evaluate("'password' in config"), false);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('an aerodrome popup', async () => {
  const { page, errors } = await openPage();
  await page.waitForFunction(() => aerodromeSnapshot && map.getLayer('aerodromes-icons'), null, { timeout: 10000 });
  const target = await page.evaluate(() => {
    const a = aerodromeSnapshot.aerodromes.find((x) => x.icao === 'LFRB') || aerodromeSnapshot.aerodromes[0];
    map.jumpTo({ center: [a.longitude, a.latitude], zoom: 11 });
    return a.name;
  });
  await page.evaluate(() => new Promise((r) => map.once('idle', r)));
  const box = await page.locator('#map').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForSelector('.maplibregl-popup-content');
  const text = await page.textContent('.maplibregl-popup-content');
  assert.ok(text.includes(target), text);
  assert.ok(/AÉRODROME|HÉLISTATION/.test(text), text);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});
