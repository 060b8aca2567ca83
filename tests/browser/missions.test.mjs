// The mission logs in headless Chromium against the real back-end, whose relay reaches the fake COP
// server with a signed-in session: a supervisor creates a mission, picks its waypoints on the map,
// gets one preview for five quick changes, saves, opens an escaped sheet, prints it and completes
// the mission; a unit sees the form read-only; the landmark catalogue; a completion kept by the
// relay while the server is out of reach.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { FakeCop } from './fake_cop.mjs';

const backendPath = process.env.KESTRAV_BROWSER_BACKEND;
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
function startStation(user) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrav-missions-'));
  return new Promise((resolve, reject) => {
    const child = spawn(backendPath, [dir, cop.httpsUrl, cop.caFile, 'tok-page', JSON.stringify(user)], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/port (\d+)/);
      if (m) {
        const station = { child, dir, base: `http://127.0.0.1:${m[1]}` };
        stations.push(station);
        resolve(station);
      }
    });
    child.on('exit', (code) => reject(new Error(`back-end ended with ${code}`)));
  });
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
  assert.ok(backendPath, 'KESTRAV_BROWSER_BACKEND names the back-end program');
  cop = await FakeCop.start();
  await cop.route('GET', '/api/v1/profiles', { body: kUnits });
  await cop.route('GET', '/api/v1/bubbles', { body: [] });
  await cop.route('GET', '/api/v1/zones', { body: [] });
  await cop.route('GET', '/api/v1/landmarks', {
    body: [{ id: 'L-1', name: 'Phare du Minou', latitude: 48.3383, longitude: -4.6167, light: 'Fl(2) WR 6s' }],
  });
  await cop.route('GET', '/api/v1/missions', { body: [] });
  await cop.route('POST', '/api/v1/missions/preview', { body: kSheet });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const s of stations) {
    const ended = new Promise((r) => s.child.once('exit', r));
    s.child.stdin.end();
    await ended;
    fs.rmSync(s.dir, { recursive: true, force: true });
  }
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
  await page.waitForFunction(() => missionMapLoaded && currentProfile !== null && userProfiles.length === 2, null, {
    timeout: 30000,
  });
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
  assert.equal(await page.isVisible('#mission-editor-overlay'), true);
  assert.deepEqual(await page.$$eval('#mission-waypoints input[data-f="name"]', (is) => is.map((i) => i.value)), ['DEP', '1', '2']);
  assert.match(await page.inputValue('#mission-waypoints input[data-wp="0"][data-f="latitude"]'), /^\d+°\d+,\d\d N$/);
  assert.equal(await page.locator('#mission-waypoints input[data-wp="0"][data-f="course_override"]').count(), 0);
  await page.waitForFunction(() => document.getElementById('mission-preview').textContent.includes('TOTAL'));
  assert.equal((await previewRequests()).length, 1);
  // The route is drawn once the map has taken the preview's answer (later than the text under load).
  await page.waitForFunction(() => map.getSource('mission-route')?.serialize().data.features?.length === 4);

  // Five changes within 400 ms of one another: one request, carrying the last.
  await cop.clear();
  await page.locator('#mission-form input[data-f="title"]').pressSequentially('Ronde', { delay: 60 });
  await page.waitForTimeout(1000);
  const previews = await previewRequests();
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
