// The mission logs in headless Chromium against the real back-end, whose relay reaches the fake COP
// server with a signed-in session: a supervisor creates a mission, picks its waypoints on the map,
// gets one preview for five quick changes, saves, opens an escaped sheet, prints it and completes
// the mission; a unit sees the form read-only; the active missions on the map; the mission zone,
// crew and briefing; the landmark catalogue; a completion kept by the relay while the server is out
// of reach.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCop } from './fake_cop.mjs';
import { launchBrowser, startStation as startBackend, stopStation } from './rig.mjs';
const kHostile = '<img src=x onerror="window.__pwned=1">';
const kQueued = 'Liaison COP hors ligne : saisie conservée sur le poste, envoyée au retour de la liaison.';

let cop;
let browser;
const stations = [];

function profile(id, role, callsign) {
  return {
    id, username: callsign.toLowerCase(), display_name: callsign, role, callsign,
    created_at: '2026-01-01T00:00:00Z', last_active: '2026-01-01T00:00:00Z',
  };
}

const kUnits = [profile('U-1', 'unit', 'ALFA'), profile('U-2', 'unit', 'BRAVO')];

// A station signed in as the profile, its relay reaching the fake COP server.
async function startStation(user) {
  const station = await startBackend('kestrav-missions-', [cop.httpsUrl, cop.caFile, 'tok-page', JSON.stringify(user)]);
  stations.push(station);
  return station;
}

function mission(id, changes = {}) {
  return {
    id, title: 'Ronde ' + id, unit_id: 'U-1', scheduled_at: '2026-11-10T07:15:00Z', time_zone: 'A', declination_deg: -3,
    speeds_kn: [6, 10], cruise_speed_kn: 10, fuel_lph: 40, fuel_margin_pct: 30,
    waypoints: [
      { name: 'DEP', latitude: 48.36, longitude: -4.56, landmark_ids: [], observations: '' },
      { name: '1', latitude: 48.3, longitude: -4.65, landmark_ids: ['L-1'], observations: '' },
    ],
    tide: { port: 'Brest', coefficient: '95', entries: [] }, notes: '', status: 'sent', sent_at: '2026-11-10T07:00:00Z',
    zone: null, crew: [], briefing: null, debrief: null, created_by: 'PC', created_at: '2026-11-09T10:00:00Z',
    updated_at: '2026-11-09T10:00:00Z', ...changes,
  };
}

function zone(id, lat) {
  return {
    id, name: 'Secteur ' + id, zone_type: 'mission', shape: 'rectangle', color: '#EF4444', center_lat: null,
    center_lon: null, radius_nm: null, min_lat: lat, min_lon: -4.7, max_lat: lat + 0.05, max_lon: -4.6,
    points: [[-4.7, lat], [-4.6, lat], [-4.6, lat + 0.05], [-4.7, lat + 0.05], [-4.7, lat]], remarks: null,
    created_at: '2026-11-09T10:00:00Z',
  };
}

const kSheet = {
  rows: [
    { name: 'DEP', latitude: 48.36, longitude: -4.56, times: [], bearings: [], observations: 'Départ\n' + kHostile },
    {
      name: '1', latitude: 48.3, longitude: -4.65, course_mag_deg: 228, distance_nm: 4.82, times: ['0h48', '0h29'],
      bearings: [{ name: 'Phare du Minou', bearing_mag_deg: 5 }], observations: '',
    },
  ],
  total_distance_nm: 4.82, total_times: ['0h48', '0h29'], fuel_outbound_l: 19.3, fuel_round_trip_l: 38.6,
  ephemeris: null, landmarks: [{ name: 'Phare du Minou', latitude: 48.3383, longitude: -4.6167, light: 'Fl(2) WR 6s' }],
};

before(async () => {
  cop = await FakeCop.start();
  await cop.route('GET', '/api/v1/profiles', { body: kUnits });
  await cop.route('GET', '/api/v1/bubbles', { body: [] });
  await cop.route('GET', '/api/v1/zones', { body: [] });
  await cop.route('GET', '/api/v1/landmarks', {
    body: [{ id: 'L-1', name: 'Phare du Minou', latitude: 48.3383, longitude: -4.6167, light: 'Fl(2) WR 6s' }],
  });
  await cop.route('GET', '/api/v1/missions', { body: [] });
  await cop.route('POST', '/api/v1/missions/preview', { body: kSheet });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const s of stations) await stopStation(s);
  if (cop) await cop.close();
});

// The page of a station, tiles answered 204, once the account and its units are loaded.
async function openStationPage(station, { width = 1280 } = {}) {
  const page = await browser.newPage({ viewport: { width, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('dialog', (d) => d.accept());
  await page.route('**/api/v1/tiles/**', (route) => route.fulfill({ status: 204, body: '' }));
  await page.goto(station.base + '/');
  const loaded = await page.evaluate(() =>
    Promise.race([mapLoaded.then(() => true), new Promise((r) => setTimeout(() => r(false), 30000))]));
  assert.ok(loaded, 'the map loaded within 30 s');
  await page.waitForFunction(() => currentProfile !== null && userProfiles.length === 2, null, { timeout: 30000 });
  return { page, errors };
}

async function openMissionsWindow(page) {
  await page.click('button[title="Missions, points de route, fiche de navigation"]');
  await page.waitForSelector('#missions-overlay #missions-table > *');
}

async function previewRequests() {
  return (await cop.requests('POST', '/api/v1/missions/preview')).map((r) => JSON.parse(r.body));
}

test('a supervisor creates a mission, picks waypoints, previews, saves, prints its sheet and completes it', async () => {
  const station = await startStation(profile('S-1', 'supervisor', 'PC'));
  const { page, errors } = await openStationPage(station);
  await openMissionsWindow(page);
  assert.equal(await page.textContent('#missions-overlay h2'), 'Journaux de mission');
  assert.equal(await page.textContent('#missions-table'), 'Aucune mission.');
  assert.deepEqual(await page.$$eval('#mf-unit option', (os) => os.map((o) => o.textContent)), [
    'Toutes les unités', 'ALFA', 'BRAVO',
  ]);
  assert.ok(await page.isVisible('text=Amers et feux'));

  await page.click('text=+ Nouvelle mission');
  await page.waitForSelector('#mission-editor-overlay');
  assert.equal(await page.textContent('#mission-editor-overlay h2'), 'Nouvelle mission');
  await page.selectOption('#mission-form select[data-f="unit_id"]', 'U-1');
  await page.waitForFunction(() => document.getElementById('mission-preview').textContent.startsWith('Ajoutez'));
  assert.equal(await page.textContent('#mission-preview'), 'Ajoutez des points tournants pour calculer la fiche.');

  // Three points clicked on the map; the editor hides meanwhile.
  await cop.clear();
  await page.click('text=Pointer sur la carte');
  assert.equal(await page.isVisible('#mission-editor-overlay'), false);
  assert.equal(await page.textContent('#mission-pick-banner span'), 'Cliquez sur la carte pour ajouter les points tournants');
  const box = await page.locator('#map canvas').boundingBox();
  for (const [dx, dy] of [[0.5, 0.5], [0.6, 0.6], [0.7, 0.5]]) {
    await page.mouse.click(box.x + box.width * dx, box.y + box.height * dy);
  }
  await page.click('#mission-pick-banner button');
  // The route as "Terminer" draws it: the refresh of the active missions (every 5 s with the zone
  // poll) redraws the map from the server's list afterwards, so it is read at once.
  assert.equal(await page.evaluate(() => map.getSource('mission-route').serialize().data.features.length), 4);
  assert.equal(await page.isVisible('#mission-editor-overlay'), true);
  assert.deepEqual(await page.$$eval('#mission-waypoints input[data-f="name"]', (is) => is.map((i) => i.value)), ['DEP', '1', '2']);
  assert.match(await page.inputValue('#mission-waypoints input[data-wp="0"][data-f="latitude"]'), /^\d+°\d+,\d\d N$/);
  assert.equal(await page.locator('#mission-waypoints input[data-wp="0"][data-f="course_override"]').count(), 0);
  await page.waitForFunction(() => document.getElementById('mission-preview').textContent.includes('TOTAL'));
  assert.equal((await previewRequests()).length, 1);

  // Five changes within 400 ms of one another: one request, carrying the last.
  await cop.clear();
  await page.locator('#mission-form input[data-f="title"]').pressSequentially('Ronde');
  let previews = [];
  for (let i = 0; i < 100 && previews.length === 0; i++) {
    await page.waitForTimeout(100);
    previews = await previewRequests();
  }
  // Time for a second request, were the changes not held back until 400 ms after the last.
  await page.waitForTimeout(800);
  previews = await previewRequests();
  assert.equal(previews.length, 1);
  assert.equal(previews[0].title, 'Ronde');
  assert.equal(previews[0].waypoints.length, 3);
  assert.match(await page.textContent('#mission-preview'), /TOTAL\s*4,82/);

  const saved = mission('M-1', { title: 'Ronde ' + kHostile, notes: 'Ligne 1\n<b>Ligne 2</b>', status: 'draft', sent_at: null });
  await cop.route('POST', '/api/v1/missions', { status: 201, body: saved });
  await cop.route('GET', '/api/v1/missions/M-1', { body: saved });
  await cop.route('GET', '/api/v1/missions/M-1/sheet', { body: kSheet });
  await page.click('#mission-editor-overlay button:has-text("Enregistrer")');
  await page.waitForSelector('text=Mission enregistrée.');
  const [post] = await cop.requests('POST', '/api/v1/missions');
  const sent = JSON.parse(post.body);
  assert.deepEqual(Object.keys(sent), [
    'title', 'unit_id', 'scheduled_at', 'time_zone', 'declination_deg', 'speeds_kn', 'cruise_speed_kn', 'fuel_lph',
    'fuel_margin_pct', 'waypoints', 'tide', 'notes', 'status', 'zone', 'crew', 'briefing',
  ]);
  assert.equal(sent.unit_id, 'U-1');
  assert.equal(await page.textContent('#mission-editor-overlay h2'), 'Mission — Ronde ' + kHostile + ' (Brouillon)');
  assert.equal(await page.locator('#mission-form select[data-f="unit_id"]').count(), 0);

  await page.click('text=Fiche à imprimer');
  await page.waitForSelector('#mission-sheet-overlay .mission-print');
  const sheet = page.locator('#mission-sheet-overlay .mission-print');
  assert.match(await sheet.textContent(), /FICHE NAVIGATION — Ronde <img src=x onerror="window.__pwned=1">/);
  assert.match(await sheet.innerHTML(), /Départ<br>&lt;img src=x onerror="window.__pwned=1"&gt;/);
  assert.match(await sheet.innerHTML(), /Ligne 1<br>&lt;b&gt;Ligne 2&lt;\/b&gt;/);
  assert.match(await sheet.textContent(), /Phare du Minou 005°/);
  assert.match(await sheet.textContent(), /Essence à 10 nd, 40,0 L\/h, marge 30 % : aller 19,3 L — aller-retour 38,6 L/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // Printing shows the sheet alone.
  await page.emulateMedia({ media: 'print' });
  const printed = {
    sheet: await sheet.isVisible(),
    buttons: await page.isVisible('#mission-sheet-overlay .no-print'),
    map: await page.isVisible('#map-section'),
    header: await page.isVisible('header'),
    editor: await page.isVisible('#mission-editor-overlay'),
    list: await page.isVisible('#missions-overlay'),
  };
  assert.deepEqual(printed, { sheet: true, buttons: false, map: false, header: false, editor: false, list: false });
  await page.emulateMedia({ media: 'screen' });
  assert.equal(await page.isVisible('#mission-sheet-overlay .no-print'), true);
  await page.click('#mission-sheet-overlay [aria-label="Fermer"]');
  await page.click('#mission-editor-overlay [aria-label="Fermer"]');

  // The list offers the completion of a sent mission.
  const sentMission = { ...saved, status: 'sent', sent_at: '2026-11-10T07:00:00Z' };
  await cop.route('GET', '/api/v1/missions', { body: [sentMission] });
  await cop.route('GET', '/api/v1/missions/M-1', { body: sentMission });
  await cop.route('POST', '/api/v1/missions/M-1/complete', { status: 204, body: '' });
  await page.selectOption('#mf-status', 'sent');
  await page.waitForSelector('#missions-table >> text=Terminer');
  await page.click('#missions-table >> text=Terminer');
  await page.waitForSelector('#mission-complete-overlay #mc-fuel');
  assert.equal(await page.inputValue('#mc-start'), await page.evaluate(() => toLocalInput('2026-11-10T07:00:00Z')));
  await page.fill('#mc-fuel', '42,5');
  await page.fill('#mc-report', 'RAS\nMer belle');
  await page.click('#mission-complete-overlay button:has-text("Terminer la mission")');
  await page.waitForSelector('#mission-sheet-overlay .mission-print');
  assert.equal(await page.locator('#mission-complete-overlay').count(), 0);
  const [done] = await cop.requests('POST', '/api/v1/missions/M-1/complete');
  const body = JSON.parse(done.body);
  assert.deepEqual(Object.keys(body), ['started_at', 'ended_at', 'report', 'fuel_used_l']);
  assert.equal(body.started_at, '2026-11-10T07:00:00.000Z');
  assert.equal(body.report, 'RAS\nMer belle');
  assert.equal(body.fuel_used_l, 42.5);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('a unit sees a mission read-only, with its preview', async () => {
  await cop.route('GET', '/api/v1/missions', { body: [mission('M-2')] });
  await cop.route('GET', '/api/v1/missions/M-2', { body: mission('M-2') });
  const station = await startStation(kUnits[0]);
  const { page, errors } = await openStationPage(station);
  await openMissionsWindow(page);
  const bar = {
    unit: await page.locator('#mf-unit').count(),
    create: await page.locator('text=+ Nouvelle mission').count(),
    landmarks: await page.locator('text=Amers et feux').count(),
    statusSelect: await page.locator('#missions-table select').count(),
    remove: await page.locator('#missions-table >> text=Supprimer').count(),
  };
  assert.deepEqual(bar, { unit: 0, create: 0, landmarks: 0, statusSelect: 0, remove: 0 });
  assert.match(await page.textContent('#missions-table'), /^Ronde M-2 · ALFA · \d\d\/11\/2026 \d\d:\d\dEnvoyée2 waypoint\(s\) · envoyée le \d\d\/11\/2026 \d\d:\d\dConsulter · Fiche · Carte$/);
  await cop.clear();
  await page.click('#missions-table >> text=Consulter');
  await page.waitForSelector('#mission-editor-overlay');
  assert.equal(await page.isDisabled('#mission-form input[data-f="title"]'), true);
  assert.equal(await page.isDisabled('#mission-form button:has-text("+ Point")'), true);
  assert.equal(await page.locator('#mission-editor-overlay button:has-text("Enregistrer")').count(), 0);
  assert.equal(await page.locator('#mission-editor-overlay button:has-text("Fiche à imprimer")').count(), 1);
  await page.waitForFunction(() => document.getElementById('mission-preview').textContent.includes('TOTAL'));
  assert.equal((await previewRequests()).length, 1);
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('the active missions on the map: two zones and no route, then one zone with its route', async () => {
  await cop.route('GET', '/api/v1/missions', {
    body: [
      mission('M-3', { zone: zone('Z-3', 48.2), crew: [{ name: 'Le Goff', role: 'Patron' }, { name: 'Kerlann', role: '' }] }),
      mission('M-4', { zone: zone('Z-4', 48.4), status: 'draft', sent_at: null }),
      mission('M-5', { zone: zone('Z-5', 48.6), status: 'done' }),
    ],
  });
  const station = await startStation(profile('S-2', 'supervisor', 'PC'));
  const { page, errors } = await openStationPage(station);
  await page.evaluate(() => localStorage.setItem('kestrav-mission-display', 'oui'));
  await page.click('#mission-display-btn');
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrav-mission-display')), '1');
  await page.waitForSelector('#mission-active-panel');
  // Waits until the map's mission sources hold these zones and this many route features.
  const drawn = (expected) =>
    page.waitForFunction((e) => {
      const zones = map.getSource('mission-zone');
      const route = map.getSource('mission-route');
      if (!zones || !route) return false;
      const got = { zones: zones.serialize().data.features.map((f) => f.id), route: route.serialize().data.features.length };
      return JSON.stringify(got) === JSON.stringify(e);
    }, expected);
  await drawn({ zones: ['Z-3', 'Z-4'], route: 0 });
  const panel = await page.textContent('#mission-active-panel');
  assert.match(panel, /^Mission en cours✕Ronde M-3 · ALFAÉquipage : Le Goff \(Patron\), KerlannAucun relevé\.CentrerTerminer la missionRonde M-4/);
  assert.ok(!panel.includes('M-5'));
  assert.ok(await page.evaluate(() => document.getElementById('mission-display-btn').classList.contains('text-cyan-300')));

  await cop.route('GET', '/api/v1/missions', { body: [mission('M-3', { zone: zone('Z-3', 48.2) })] });
  await page.evaluate(() => refreshActiveMissions());
  await drawn({ zones: ['Z-3'], route: 3 });

  await page.click('#mission-active-panel [title="Masquer la mission"]');
  assert.equal(await page.locator('#mission-active-panel').count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrav-mission-display')), '0');
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('the mission zone, crew and briefing of the editor', async () => {
  const tactical = { ...zone('T-1', 48.1), zone_type: 'surveillance', color: '#EF4444' };
  await cop.route('GET', '/api/v1/zones', { body: [tactical] });
  await cop.route('GET', '/api/v1/missions', { body: [] });
  const briefing = {
    captured_at: '2026-11-10T08:15:00Z', source: 'AROME', wind_speed_kts: 14.6, wind_direction_deg: 270, wind_gusts_kts: 20,
    beaufort: 4, beaufort_label: 'Jolie brise', wave_height_m: 1.2, douglas_degree: 3, sea_state_label: 'Peu agitée',
    swell_height_m: 1.5, swell_direction_deg: 280, swell_period_s: 9, current_speed_kts: 0.8, current_direction_deg: 45,
    ais_vessels: 7, air_temperature_c: 12, pressure_hpa: 1015,
  };
  await cop.route('POST', '/api/v1/missions/briefing', { body: briefing });
  const station = await startStation(profile('S-5', 'supervisor', 'PC'));
  const { page, errors } = await openStationPage(station);
  await page.waitForFunction(() => tacticalZones['T-1'] !== undefined, null, { timeout: 15000 });
  await page.evaluate(() => openMissionEditor());
  await page.waitForSelector('#mission-prep select');
  const briefButton = '#mission-prep button:has-text("Relever météo et AIS")';
  assert.equal(await page.isDisabled(briefButton), true);
  assert.equal(await page.textContent('#mission-prep select option'), '— aucune —');

  await page.selectOption('#mission-prep select', 'T-1');
  const chosen = await page.evaluate(() => ({ mission: missionDraft.zone, tactical: tacticalZones['T-1'].zone_type }));
  assert.deepEqual(chosen.mission, { ...tactical, zone_type: 'mission' });
  assert.equal(chosen.tactical, 'surveillance');
  assert.equal(await page.textContent('#mission-prep select option'), 'Secteur T-1 (retenue)');
  assert.equal(await page.evaluate(() => map.getPaintProperty('mission-zone-line', 'line-color')), '#22D3EE');
  await page.waitForFunction(() => map.getSource('mission-zone')?.serialize().data.features?.[0]?.id === 'T-1');

  await cop.clear();
  await page.click(briefButton);
  await page.waitForSelector('#mission-briefing >> text=7 bâtiment(s) AIS');
  assert.match(
    await page.textContent('#mission-briefing'),
    /: vent 270° 15 nd \(rafales 20\), Beaufort 4 Jolie brise · mer 1\.2 m, Douglas 3 Peu agitée · houle 1\.5 m 280° 9 s · courant 0\.8 nd 45° · 7 bâtiment\(s\) AIS sur zone · AROME$/,
  );
  const [asked] = await cop.requests('POST', '/api/v1/missions/briefing');
  assert.deepEqual(JSON.parse(asked.body), { zone: { ...tactical, zone_type: 'mission' } });
  assert.ok(await page.isVisible('#mission-prep button:has-text("Actualiser le relevé")'));

  await page.click('#mission-prep button:has-text("✕ Retirer")');
  assert.deepEqual(await page.evaluate(() => [missionDraft.zone, missionDraft.briefing]), [null, null]);
  assert.equal(await page.textContent('#mission-briefing'), 'Aucun relevé.');
  assert.equal(await page.isDisabled(briefButton), true);

  await page.click('#mission-prep button:has-text("Autour de la route")');
  assert.equal(await page.textContent('#mission-msg'), 'Ajoutez des points tournants avant de tracer la zone.');
  assert.equal(await page.getAttribute('#mission-msg', 'class'), 'text-xs text-red-300');
  await page.click('#mission-waypoints button:has-text("+ Point")');
  await page.click('#mission-prep button:has-text("Autour de la route")');
  const around = await page.evaluate(() => ({ zone: missionDraft.zone, point: missionDraft.waypoints[0] }));
  assert.equal(around.zone.name, 'Zone mission');
  assert.equal(around.zone.shape, 'rectangle');
  assert.equal(around.zone.color, '#22D3EE');
  assert.match(around.zone.id, /^ZONE-/);
  assert.ok(Math.abs(around.point.latitude - around.zone.min_lat - 1 / 60) < 1e-9);
  const dLon = 1 / 60 / Math.cos((Math.abs(around.point.latitude) * Math.PI) / 180);
  assert.ok(Math.abs(around.zone.max_lon - around.point.longitude - dLon) < 1e-9);

  // Drawing: two vertices keep the zone; three make a polygon.
  const box = await page.locator('#map canvas').boundingBox();
  const click = (dx, dy) => page.mouse.click(box.x + box.width * dx, box.y + box.height * dy);
  await page.click('#mission-prep button:has-text("Dessiner")');
  assert.equal(await page.textContent('#mission-pick-banner span'), 'Cliquez les sommets de la zone (3 au moins)');
  await click(0.4, 0.4);
  await click(0.6, 0.4);
  await page.click('#mission-pick-banner button');
  assert.equal(await page.textContent('#mission-msg'), 'Zone non retenue : 3 sommets au moins.');
  assert.equal(await page.evaluate(() => missionDraft.zone.id), around.zone.id);
  await page.click('#mission-prep button:has-text("Dessiner")');
  await click(0.4, 0.4);
  await click(0.6, 0.4);
  await click(0.5, 0.6);
  await page.click('#mission-pick-banner button');
  const drawn = await page.evaluate(() => missionDraft.zone);
  assert.equal(drawn.shape, 'polygon');
  assert.equal(drawn.points.length, 3);
  assert.equal(drawn.zone_type, 'mission');

  for (let i = 0; i < 13; i++) await page.click('#mission-prep button:has-text("+ Membre")');
  assert.equal(await page.locator('#mission-prep input[data-crew][data-f="name"]').count(), 12);
  await page.fill('#mission-prep input[data-crew="0"][data-f="role"]', 'Patron');
  assert.deepEqual(await page.evaluate(() => missionDraft.crew[0]), { name: '', role: 'Patron' });
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('the landmark catalogue: a position typed in degrees and minutes, a refusal, a position picked on the map', async () => {
  const station = await startStation(profile('S-4', 'supervisor', 'PC'));
  const { page, errors } = await openStationPage(station);
  await openMissionsWindow(page);
  await page.click('text=Amers et feux');
  await page.waitForSelector('#landmarks-overlay #lm-form input');
  assert.match(await page.textContent('#landmarks-overlay'), /Phare du Minou48°20,30 N 4°37,00 WFl\(2\) WR 6sModifier · Supprimer/);
  assert.equal(await page.textContent('#landmarks-overlay button.btn-primary'), 'Ajouter');

  await page.fill('#lm-name', '  ');
  await page.click('#lm-form button.btn-primary');
  assert.equal(await page.textContent('#lm-msg'), 'Nom et position valides requis.');
  await page.fill('#lm-name', 'Tourelle <b>');
  await page.fill('#lm-lat', '48°13,60 E');
  await page.click('#lm-form button.btn-primary');
  assert.equal(await page.textContent('#lm-msg'), 'Nom et position valides requis.');
  assert.equal((await cop.requests('POST', '/api/v1/landmarks')).length, 0);

  await cop.route('POST', '/api/v1/landmarks', { status: 201, body: { id: 'L-2' } });
  await page.fill('#lm-lat', '48°13,60 N');
  await page.fill('#lm-lon', '4 29.55 w');
  await page.fill('#lm-light', '   ');
  await page.click('#lm-form button.btn-primary');
  await page.waitForFunction(() => document.getElementById('lm-name') && document.getElementById('lm-name').value === '');
  const [post] = await cop.requests('POST', '/api/v1/landmarks');
  const sent = JSON.parse(post.body);
  assert.deepEqual(Object.keys(sent), ['name', 'latitude', 'longitude']);
  assert.equal(sent.name, 'Tourelle <b>');
  assert.ok(Math.abs(sent.latitude - (48 + 13.6 / 60)) < 1e-9);
  assert.ok(Math.abs(sent.longitude + 4.4925) < 1e-9);

  // The form hides for a map pick; the first click sets the position and brings it back.
  await page.click('text=Position sur la carte');
  assert.equal(await page.isVisible('#landmarks-overlay'), false);
  assert.equal(await page.isVisible('#missions-overlay'), false);
  assert.equal(await page.textContent('#mission-pick-banner span'), "Cliquez sur la position de l'amer");
  const box = await page.locator('#map canvas').boundingBox();
  await page.mouse.click(box.x + box.width * 0.6, box.y + box.height * 0.4);
  await page.waitForSelector('#landmarks-overlay', { state: 'visible' });
  assert.equal(await page.locator('#mission-pick-banner').count(), 0);
  assert.equal(await page.isVisible('#missions-overlay'), true);
  const picked = await page.evaluate(() => [landmarkDraft.latitude, landmarkDraft.longitude]);
  assert.equal(await page.inputValue('#lm-lat'), await page.evaluate((v) => missionDm(v, true), picked[0]));
  assert.deepEqual(errors.map(String), []);
  await page.close();
});

test('a completion kept by the relay shows its sentence and keeps the form open', async () => {
  await cop.route('GET', '/api/v1/missions', { body: [] });
  await cop.route('GET', '/api/v1/missions/M-6', { body: mission('M-6') });
  const station = await startStation(profile('S-3', 'supervisor', 'PC'));
  const { page, errors } = await openStationPage(station);
  await page.evaluate(() => openMissionComplete('M-6'));
  await page.waitForSelector('#mission-complete-overlay #mc-fuel');
  assert.equal(await page.textContent('#mission-complete-overlay h2'), 'Terminer la mission — Ronde M-6');
  await cop.down();
  try {
    await page.fill('#mc-report', 'Retour au port');
    await page.click('#mission-complete-overlay button:has-text("Terminer la mission")');
    await page.waitForFunction(() => document.getElementById('mc-msg').textContent !== '');
    assert.equal(await page.textContent('#mc-msg'), kQueued);
    assert.equal(await page.inputValue('#mc-report'), 'Retour au port');
    assert.equal(await page.locator('#mission-sheet-overlay').count(), 0);
    const status = await (await fetch(station.base + '/api/relay/status')).json();
    assert.equal(status.pending, 1);
  } finally {
    await cop.up();
  }
  assert.deepEqual(errors.map(String), []);
  await page.close();
});
