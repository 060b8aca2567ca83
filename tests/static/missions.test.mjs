// The mission logs in the real scripts: coordinate reading and writing, the client's answers and
// failures, field conversions, waypoint names, the blank mission, the list query, the sheet's
// figures, the zone around the route, the preview's debounce and order, and the completion body.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, FakeElement, loadPage } from './harness.mjs';
import { setGlobal } from './globals.mjs';

function withElement(page, id, props = {}) {
  const el = new FakeElement('div', id);
  Object.assign(el, props);
  page.body.appendChild(el);
  return el;
}

// A plain copy out of the vm context, so that deepEqual compares values, not prototypes.
function plain(v) {
  return JSON.parse(JSON.stringify(v));
}

test('coordinates: reading, writing, and the round trip to the hundredth of a minute', () => {
  const page = loadPage();
  const parseCoord = page.global('parseCoord');
  const missionDm = page.global('missionDm');
  const reads = [
    ['4°29,55 W', false, -4.4925],
    ['-4.4925', false, -4.4925],
    ['48 13.6 N', true, 48 + 13.6 / 60],
    ['48°13,60 N', true, 48 + 13.6 / 60],
    ["48°13.6' n", true, 48 + 13.6 / 60],
    ['  48°°13,6N ', true, 48 + 13.6 / 60],
    ['48.5 S', true, -48.5],
    ['-4.4925 E', false, -4.4925],
    ['95', true, 95],
    ['12,5', false, 12.5],
    ['48.2 E', true, NaN],
    ['4 W', true, NaN],
    ['48 N', false, NaN],
    ['', true, NaN],
    ['N', true, NaN],
    ['48°', true, NaN],
    ['48 13 20', true, NaN],
    ['abc', false, NaN],
    [null, true, NaN],
  ];
  for (const [text, isLat, expected] of reads) {
    const got = parseCoord(text, isLat);
    if (Number.isNaN(expected)) assert.ok(Number.isNaN(got), `${text} → ${got}`);
    else assert.ok(Math.abs(got - expected) < 1e-9, `${text} → ${got}`);
  }
  const writes = [
    [48.2266667, true, '48°13,60 N'],
    [-4.4925, false, '4°29,55 W'],
    [47.99999, true, '48°0,00 N'],
    [0, true, '0°0,00 N'],
    [0, false, '0°0,00 E'],
    [-0.5, true, '0°30,00 S'],
    [179.999999, false, '180°0,00 E'],
    [null, true, ''],
    [undefined, false, ''],
    [NaN, true, ''],
    ['48.2', true, ''],
  ];
  for (const [value, isLat, expected] of writes) assert.equal(missionDm(value, isLat), expected, String(value));
  for (const value of [48.2266667, -4.4925, 0.00833, -89.99, 12.345678, 179.5, -0.004]) {
    for (const isLat of [true, false]) {
      const back = parseCoord(missionDm(value, isLat), isLat);
      assert.ok(Math.abs(back - value) <= 0.005 / 60 + 1e-12, `${value} → ${missionDm(value, isLat)} → ${back}`);
    }
  }
});

test('the client: 204, refusals with and without a text, an unreadable body, a kept write', async () => {
  const cases = [
    [answer(204, ''), { result: null }],
    [answer(200, [{ id: 'M1' }]), { result: [{ id: 'M1' }] }],
    [answer(200, 'not json'), { result: null }],
    [answer(503, { error: 'Liaison COP hors ligne' }), { error: 'Liaison COP hors ligne' }],
    [answer(503, { error: 'Liaison COP hors ligne : modification impossible (Connection refused).' }),
      { error: 'Liaison COP hors ligne : modification impossible.', logged: 'Connection refused' }],
    [answer(503, { error: 'Liaison COP hors ligne et aucune copie locale (aucune session ouverte).' }),
      { error: 'Liaison COP hors ligne et aucune copie locale.', logged: 'aucune session ouverte' }],
    [answer(400, { error: 'Zone invalide (3 sommets au moins).' }), { error: 'Zone invalide (3 sommets au moins).' }],
    [answer(500, '<html>'), { error: 'Erreur serveur 500' }],
    [answer(404, { error: '' }), { error: 'Erreur serveur 404' }],
    [answer(202, { message: 'Saisie conservée : envoi au retour de la liaison.' }, { 'x-kestrav-queued': '1' }),
      { error: 'Saisie conservée : envoi au retour de la liaison.', relayQueued: true }],
    [answer(202, {}, { 'x-kestrav-queued': '1' }), { error: 'Saisie conservée sur le poste.', relayQueued: true }],
  ];
  for (const [reply, expected] of cases) {
    const page = loadPage({ fetchAnswer: () => reply });
    const call = page.global('missionSend')('/api/v1/missions/M%201', 'PUT', { id: 'M 1' });
    if ('result' in expected) {
      assert.deepEqual(plain(await call), expected.result);
    } else {
      const e = await call.then(() => null, (err) => err);
      assert.ok(e, 'throws');
      assert.equal(e.message, expected.error);
      assert.equal(e.relayQueued === true, !!expected.relayQueued);
      assert.deepEqual(page.debugs.filter((x) => x[0] === 'Relay refusal').map((x) => x[1]),
        expected.logged ? [expected.logged] : []);
    }
    const sent = page.fetches.find((f) => f.input.startsWith('/api/v1/missions'));
    assert.equal(sent.init.method, 'PUT');
    assert.equal(sent.init.body, '{"id":"M 1"}');
    assert.deepEqual(plain(sent.init.headers), { 'Content-Type': 'application/json' });
  }
});

test('unit names, unit profiles and the status badge', () => {
  const page = loadPage();
  setGlobal(page, 'userProfiles', [
    { id: 'u1', role: 'Unit', callsign: 'ALFA', display_name: 'Alpha' },
    { id: 'u2', role: 'unit', callsign: '', display_name: 'Bravo', username: 'b' },
    { id: 'u3', role: 'unit', username: 'charlie' },
    { id: 's1', role: 'supervisor', callsign: 'PC' },
  ]);
  const unitName = page.global('unitName');
  assert.deepEqual(['u1', 'u2', 'u3', 's1', 'nobody'].map(unitName), ['ALFA', 'Bravo', 'charlie', 'PC', 'nobody']);
  assert.deepEqual(plain(page.global('unitProfiles()').map((p) => p.id)), ['u1', 'u2', 'u3']);
  const badge = page.global('missionStatusBadge');
  assert.match(badge('sent'), /border-amber-500 text-amber-300">Envoyée</);
  assert.match(badge('done'), /border-emerald-500 text-emerald-300">Terminée</);
  assert.match(badge('draft'), /border-slate-500 text-slate-300">Brouillon</);
  assert.match(badge('<x>'), /font-bold ">&lt;x&gt;</);
});

test('the blank mission: its keys in order, sent as they are by a first save', async () => {
  const page = loadPage({ fetchAnswer: () => answer(201, { id: 'M1' }) });
  const blank = page.global('blankMission()');
  assert.deepEqual(Object.keys(blank), [
    'title', 'unit_id', 'scheduled_at', 'time_zone', 'declination_deg', 'speeds_kn', 'cruise_speed_kn', 'fuel_lph',
    'fuel_margin_pct', 'waypoints', 'tide', 'notes', 'status', 'zone', 'crew', 'briefing',
  ]);
  const { scheduled_at: scheduled, ...rest } = plain(blank);
  assert.match(scheduled, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual(rest, {
    title: '', unit_id: '', time_zone: 'A', declination_deg: 0, speeds_kn: [6, 9, 10, 12, 15], cruise_speed_kn: 10,
    fuel_lph: null, fuel_margin_pct: 30, waypoints: [], tide: { port: '', coefficient: '', entries: [] }, notes: '',
    status: 'draft', zone: null, crew: [], briefing: null,
  });
  setGlobal(page, 'missionDraft', blank);
  // The editor's markup is the browser tests' business.
  page.context.renderMissionEditor = () => {};
  await page.global('saveMission')();
  const post = page.fetches.find((f) => f.input === '/api/v1/missions');
  assert.equal(post.init.method, 'POST');
  assert.equal(post.init.body, JSON.stringify(blank));
  assert.equal(page.global('missionDraft.id'), 'M1');
});

test('field conversions of the editor', () => {
  const page = loadPage();
  const missionNumber = page.global('missionNumber');
  const numbers = [
    ['-3,5', -3.5], [' 12 ', 12], ['', 0], ['   ', 0], ['1,5,2', NaN], ['dix', NaN], ['0.25', 0.25], [null, 0],
  ];
  for (const [text, expected] of numbers) {
    const got = missionNumber(text);
    if (Number.isNaN(expected)) assert.ok(Number.isNaN(got), String(text));
    else assert.equal(got, expected, String(text));
  }
  const set = page.global('setMissionField');
  const cases = [
    ['speeds_kn', '6 9;10/12', 'speeds_kn', [6, 9, 10, 12]],
    ['speeds_kn', '  7,5 ;; 8  ', 'speeds_kn', [7.5, 8]],
    ['speeds_kn', '', 'speeds_kn', []],
    ['declination_deg', '-3,5', 'declination_deg', -3.5],
    ['declination_deg', '', 'declination_deg', 0],
    ['declination_deg', 'est', 'declination_deg', null],
    ['cruise_speed_kn', '11', 'cruise_speed_kn', 11],
    ['fuel_margin_pct', '25,0', 'fuel_margin_pct', 25],
    ['fuel_lph', '  ', 'fuel_lph', null],
    ['fuel_lph', '42,5', 'fuel_lph', 42.5],
    ['time_zone', ' z ', 'time_zone', 'Z'],
    ['title', ' Ronde <b> ', 'title', ' Ronde <b> '],
    ['notes', 'a\nb', 'notes', 'a\nb'],
    ['tide.port', ' Brest ', 'tide', { port: ' Brest ', coefficient: '', entries: [] }],
    ['tide.coefficient', '95', 'tide', { port: '', coefficient: '95', entries: [] }],
  ];
  for (const [key, text, stored, expected] of cases) {
    setGlobal(page, 'missionDraft', page.global('blankMission()'));
    set(key, text);
    // NaN goes out as null, as the JSON writer sends it.
    assert.deepEqual(JSON.parse(JSON.stringify(page.global(`missionDraft.${stored}`) ?? null)), expected, `${key} ${text}`);
  }
  setGlobal(page, 'missionDraft', page.global('blankMission()'));
  const before = page.global('missionDraft.scheduled_at');
  set('scheduled_at', '');
  assert.equal(page.global('missionDraft.scheduled_at'), before);
  set('scheduled_at', '2026-11-10T08:15');
  assert.equal(page.global('missionDraft.scheduled_at'), new Date(2026, 10, 10, 8, 15).toISOString());
  assert.equal(page.global('toLocalInput')(page.global('missionDraft.scheduled_at')), '2026-11-10T08:15');
});

test('waypoints: names after removals, moves, overrides and the tide limit', () => {
  const page = loadPage();
  page.global('map').getCenter = () => ({ lat: 48.3, lng: -4.5 });
  setGlobal(page, 'missionDraft', page.global('blankMission()'));
  const names = () => plain(page.global('missionDraft.waypoints').map((w) => w.name));
  const add = page.global('addWaypointRow');
  add();
  add();
  add();
  assert.deepEqual(names(), ['DEP', '1', '2']);
  page.global('removeWaypoint')(1);
  add();
  assert.deepEqual(names(), ['DEP', '2', '2']);
  page.global('moveWaypoint')(0, -1);
  page.global('moveWaypoint')(2, 1);
  assert.deepEqual(names(), ['DEP', '2', '2']);
  page.global('missionDraft.waypoints[1]').name = 'B';
  page.global('moveWaypoint')(1, -1);
  assert.deepEqual(names(), ['B', 'DEP', '2']);
  assert.deepEqual(plain(page.global('missionDraft.waypoints[0]')), {
    name: 'B', latitude: 48.3, longitude: -4.5, landmark_ids: [], observations: '',
  });

  const field = (wp, f, value) => ({ dataset: { wp: String(wp), f }, value });
  const setField = page.global('setWaypointField');
  setField(field(1, 'course_override', '090'));
  setField(field(1, 'distance_override', '2,5'));
  setField(field(1, 'latitude', '48°13,60 N'));
  setField(field(1, 'longitude', '48°13,60 N'));
  setField(field(7, 'name', 'ignored'));
  let w = plain(page.global('missionDraft.waypoints[1]'));
  assert.equal(w.course_override, 90);
  assert.equal(w.distance_override, 2.5);
  assert.ok(Math.abs(w.latitude - (48 + 13.6 / 60)) < 1e-9);
  assert.equal(w.longitude, null);
  setField(field(1, 'course_override', '  '));
  w = plain(page.global('missionDraft.waypoints[1]'));
  assert.ok(!('course_override' in w));
  assert.equal(w.distance_override, 2.5);

  const addTide = page.global('addTideEntry');
  for (let i = 0; i < 10; i++) addTide();
  assert.equal(page.global('missionDraft.tide.entries.length'), 8);
  page.global('setTideField')({ dataset: { tide: '0', f: 'height_m' }, value: '4,35' });
  page.global('setTideField')({ dataset: { tide: '0', f: 'time' }, value: 'PM 06H12' });
  assert.deepEqual(plain(page.global('missionDraft.tide.entries[0]')), { time: 'PM 06H12', height_m: 4.35 });
  assert.deepEqual(page.alerts, []);
});

test('the list query: unit then status, encoded, nothing when neither is chosen', () => {
  const cases = [
    ['', '', ''],
    ['u1', '', '?unit_id=u1'],
    ['', 'done', '?status=done'],
    ['U 1&x', 'sent', '?unit_id=U%201%26x&status=sent'],
  ];
  for (const [unit, status, expected] of cases) {
    const page = loadPage();
    withElement(page, 'mf-status', { value: status });
    withElement(page, 'mf-unit', { value: unit });
    assert.equal(page.global('missionQuery()'), expected);
  }
  assert.equal(loadPage().global('missionQuery()'), '');
});

test("a coordinator's units come from the bubble they lead, else the one that holds them", () => {
  const page = loadPage();
  setGlobal(page, 'userProfiles', [
    { id: 'u1', role: 'unit' }, { id: 'u2', role: 'unit' }, { id: 'u3', role: 'unit' }, { id: 'o1', role: 'osc' },
  ]);
  setGlobal(page, 'tacticalBubbles', [
    { id: 'B1', osc_id: 'o9', unit_ids: ['u1', 'o1'] },
    { id: 'B2', osc_id: 'o1', unit_ids: ['u2', 'u3', 'ghost'] },
  ]);
  const units = () => plain(page.global('visibleUnitsForFilter()').map((u) => u.id));
  const cases = [
    [{ id: 'o1', role: 'osc' }, ['u2', 'u3']],
    [{ id: 'o2', role: 'coordinator' }, []],
    [{ id: 's1', role: 'supervisor' }, ['u1', 'u2', 'u3']],
    [null, []],
  ];
  for (const [profile, expected] of cases) {
    setGlobal(page, 'currentProfile', profile);
    assert.deepEqual(units(), expected, JSON.stringify(profile));
  }
  setGlobal(page, 'tacticalBubbles', [{ id: 'B1', osc_id: 'o9', unit_ids: ['u1', 'o1'] }]);
  setGlobal(page, 'currentProfile', { id: 'o1', role: 'osc' });
  assert.equal(page.global('currentUserBubble().id'), 'B1');
});

test('sheet figures and the debrief duration', () => {
  const page = loadPage();
  const sheetNum = page.global('sheetNum');
  const sheetDeg = page.global('sheetDeg');
  const sheetDeclination = page.global('sheetDeclination');
  assert.deepEqual(
    [sheetNum(null, 2), sheetNum(undefined, 1), sheetNum(12.346, 2), sheetNum(0, 0), sheetNum(3.04, 1)],
    ['', '', '12,35', '0', '3,0'],
  );
  assert.deepEqual([sheetDeg(359.6), sheetDeg(5), sheetDeg(null), sheetDeg(123.4)], ['360°', '005°', '', '123°']);
  assert.deepEqual(
    [sheetDeclination(-3), sheetDeclination(0), sheetDeclination(2.4), sheetDeclination('x'), sheetDeclination(NaN)],
    ['3,0°W', '0,0°E', '2,4°E', '0,0°E', '0,0°E'],
  );
  const minutes = page.global('debriefMinutes');
  const text = page.global('debriefDurationText');
  const durations = [
    ['2026-11-10T08:00:00Z', '2026-11-10T09:35:00Z', 95, '1 h 35'],
    ['2026-11-10T08:00:00Z', '2026-11-10T08:00:29Z', 0, '0 h 00'],
    ['2026-11-10T08:00:00Z', '2026-11-10T08:00:30Z', 1, '0 h 01'],
    ['2026-11-10T08:00:00Z', '2026-11-11T10:05:00Z', 1565, '26 h 05'],
    ['2026-11-10T08:00:00Z', '2026-11-10T07:50:00Z', -10, '-0 h 10'],
  ];
  for (const [start, end, m, t] of durations) {
    assert.equal(minutes(start, end), m, `${start} ${end}`);
    assert.equal(text(m), t);
  }
  assert.equal(minutes(null, '2026-11-10T08:00:00Z'), null);
  assert.equal(minutes('2026-11-10T08:00:00Z', 'hier'), null);

  const debrief = page.global('sheetDebriefHtml');
  const base = { started_at: '2026-11-10T08:00:00Z', ended_at: '2026-11-10T09:35:00Z', distance_nm: 12.34, report: '', contacts: [] };
  assert.match(debrief(base), /\(1 h 35\) · 12,3 NM parcourus<\/p>/);
  assert.match(debrief({ ...base, fuel_used_l: 40.4 }), /12,3 NM parcourus · carburant 40 L/);
  assert.match(debrief(base), /Aucun contact rencontré\./);
  assert.match(debrief({ ...base, report: 'a<b>\nc' }), /<p>a&lt;b&gt;<br>c<\/p>/);
  assert.equal(debrief(null), '');
});

test('the zone around the route: one mile of margin, the longitude margin capped near the poles', () => {
  const page = loadPage();
  const bounds = page.global('routeZoneBounds');
  const cases = [
    [[{ latitude: 48, longitude: -4.5 }, { latitude: 48, longitude: -4.4 }], 0.01667, 0.02491],
    [[{ latitude: -48, longitude: 10 }], 0.01667, 0.02491],
    [[{ latitude: 89.9, longitude: 0 }, { latitude: 10, longitude: 1 }], 0.01667, 0.16667],
    [[{ latitude: 0, longitude: 0 }], 0.01667, 0.01667],
  ];
  // Margins to five decimals.
  const near = (a, b) => Math.abs(a - b) < 5e-6;
  for (const [points, dLat, dLon] of cases) {
    const b = bounds(points);
    const lats = points.map((p) => p.latitude);
    const lons = points.map((p) => p.longitude);
    assert.ok(near(Math.min(...lats) - b.minLat, dLat), JSON.stringify(b));
    assert.ok(near(b.maxLat - Math.max(...lats), dLat), JSON.stringify(b));
    assert.ok(near(Math.min(...lons) - b.minLon, dLon), JSON.stringify(b));
    assert.ok(near(b.maxLon - Math.max(...lons), dLon), JSON.stringify(b));
  }
  assert.equal(bounds([{ latitude: NaN, longitude: 1 }, { latitude: null, longitude: 2 }]), null);
  assert.equal(bounds([]), null);
});

test('the route on the map: labels of the kept points and the line', () => {
  const page = loadPage();
  const data = page.global('missionRouteData');
  const labels = (wps) => plain(data(wps).features.filter((f) => f.geometry.type === 'Point').map((f) => f.properties.label));
  const lines = (wps) => data(wps).features.filter((f) => f.geometry.type === 'LineString').length;
  const cases = [
    [[{ name: 'DEP', latitude: 48, longitude: -4 }, { name: '', latitude: 48.1, longitude: -4.1 }], ['DEP', '2'], 1],
    [[{ name: '', latitude: NaN, longitude: -4 }, { name: '', latitude: 48.1, longitude: -4.1 }, { name: 'X', latitude: 48.2, longitude: -4.2 }], ['1', 'X'], 1],
    [[{ name: 'A', latitude: 48, longitude: -4 }], ['A'], 0],
    [[{ name: 'A', latitude: '48', longitude: -4 }], [], 0],
    [[], [], 0],
  ];
  for (const [wps, expected, lineCount] of cases) {
    assert.deepEqual(labels(wps), expected);
    assert.equal(lines(wps), lineCount);
  }
  assert.deepEqual(plain(data([{ name: 'A', latitude: 48, longitude: -4 }]).features[0].geometry.coordinates), [-4, 48]);
});

test('five quick changes make one preview, 400 ms after the last; only the latest answer is shown', async () => {
  const pending = [];
  const page = loadPage({
    fetchAnswer: (url) => (url === '/api/v1/missions/preview' ? new Promise((resolve) => pending.push(resolve)) : answer(404, '')),
  });
  setGlobal(page, 'missionDraft', page.global('blankMission()'));
  const input = page.global('onMissionFormInput');
  for (const text of ['R', 'Ro', 'Ron', 'Rond', 'Ronde']) input({ target: { dataset: { f: 'title' }, value: text } });
  const live = page.timers.filter((t) => !t.cleared && t.ms === 400);
  assert.equal(page.timers.filter((t) => t.ms === 400).length, 5);
  assert.equal(live.length, 1);
  assert.equal(page.global('missionDraft.title'), 'Ronde');
  // A crew change schedules nothing.
  setGlobal(page, 'missionDraft.crew', [{ name: '', role: '' }]);
  input({ target: { dataset: { crew: '0', f: 'name' }, value: 'Le Goff' } });
  assert.equal(page.timers.filter((t) => t.ms === 400).length, 5);
  assert.equal(page.global('missionDraft.crew[0].name'), 'Le Goff');

  const box = withElement(page, 'mission-preview');
  await page.global('refreshMissionPreview')();
  assert.equal(box.innerHTML, '<p class="text-slate-400">Ajoutez des points tournants pour calculer la fiche.</p>');
  assert.equal(pending.length, 0);

  setGlobal(page, 'missionDraft.waypoints', [{ name: 'DEP', latitude: 48, longitude: -4, landmark_ids: [], observations: '' }]);
  setGlobal(page, 'missionDraft.title', '');
  const first = page.global('refreshMissionPreview')();
  const second = page.global('refreshMissionPreview')();
  assert.equal(pending.length, 2);
  const sent = page.fetches.filter((f) => f.input === '/api/v1/missions/preview');
  assert.equal(JSON.parse(sent[0].init.body).title, 'Aperçu');
  assert.equal(page.global('missionDraft.title'), '');
  pending[1](answer(200, { rows: [], total_distance_nm: 2 }));
  await second;
  pending[0](answer(200, { rows: [], total_distance_nm: 1 }));
  await first;
  assert.match(box.innerHTML, /TOTAL<\/td><td[^>]*>2,00</);
});

test('a new mission whose creation was kept offline asks before a second creation', async () => {
  const page = loadPage({
    fetchAnswer: () => answer(202, { message: 'Saisie conservée.' }, { 'x-kestrav-queued': '1' }),
  });
  const confirms = [];
  let consent = false;
  page.context.confirm = (text) => {
    confirms.push(text);
    return consent;
  };
  const msg = withElement(page, 'mission-msg');
  setGlobal(page, 'missionDraft', page.global('blankMission()'));
  const posts = () => page.fetches.filter((f) => f.input === '/api/v1/missions').length;
  await page.global('saveMission')();
  assert.equal(posts(), 1);
  assert.equal(msg.textContent, 'Saisie conservée.');
  assert.equal(msg.className, 'text-xs text-red-300');
  assert.equal(page.global('missionDraft.id'), undefined);
  await page.global('saveMission')();
  assert.equal(posts(), 1);
  assert.equal(confirms.length, 1);
  consent = true;
  await page.global('saveMission')();
  assert.equal(posts(), 2);
  // Another new mission asks nothing.
  setGlobal(page, 'missionDraft', page.global('blankMission()'));
  await page.global('saveMission')();
  assert.equal(posts(), 3);
  assert.equal(confirms.length, 2);
});

test('the completion body and the sheet texts', () => {
  const page = loadPage();
  const body = page.global('missionCompleteBody');
  assert.deepEqual(plain(body('', '', '   ', '  ')), { started_at: null, ended_at: null, report: '   ', fuel_used_l: null });
  assert.deepEqual(plain(body('2026-11-10T08:00', '2026-11-10T09:35', 'RAS', '40,5')), {
    started_at: new Date(2026, 10, 10, 8, 0).toISOString(),
    ended_at: new Date(2026, 10, 10, 9, 35).toISOString(),
    report: 'RAS',
    fuel_used_l: 40.5,
  });
  const mission = {
    title: 'T', time_zone: 'B', declination_deg: -3, speeds_kn: [6, 10], cruise_speed_kn: 10, fuel_lph: null,
    fuel_margin_pct: 30, notes: '<i>x</i>\ny', tide: { port: 'Brest', coefficient: '', entries: [{ time: 'PM 06H12', height_m: 6.1 }] },
  };
  const sheet = {
    rows: [
      { name: 'DEP', latitude: 48.2266667, longitude: -4.4925, times: [], bearings: [], observations: 'o<1>\n2' },
      { name: '1', latitude: 48.3, longitude: -4.5, course_mag_deg: 5, distance_nm: 3.456, times: ['0h35', '0h21'],
        bearings: [{ name: 'Phare', bearing_mag_deg: 359.6 }], observations: '' },
    ],
    total_distance_nm: 3.456, total_times: ['0h35', '0h21'], fuel_outbound_l: 12.04, fuel_round_trip_l: 24.08,
    ephemeris: { dawn: '07:10', sunrise: '', sunset: '17:20', dusk: '17:55', moonrise: '', moonset: '03:00', moon_phase: 'Gibbeuse', moon_illumination_pct: 80 },
    landmarks: [{ name: 'Phare', latitude: 48.2266667, longitude: -4.4925, light: '' }],
  };
  const table = page.global('sheetTableHtml')(mission, sheet);
  assert.match(table, /TOUTES HEURES B — W = 3,0°W/);
  assert.match(table, />6 nd<.*>10 nd</);
  assert.match(table, /48°13,60 N<br>4°29,55 W/);
  assert.match(table, /Phare 360°/);
  assert.match(table, /o&lt;1&gt;<br>2/);
  assert.match(table, /TOTAL<\/td><td[^>]*>3,46<\/td><td[^>]*>0h35<\/td><td[^>]*>0h21</);
  const foot = page.global('sheetFooterHtml')(mission, sheet);
  assert.match(foot, /Essence à 10 nd,  L\/h, marge 30 % : <b>aller 12,0 L — aller-retour 24,1 L<\/b>/);
  assert.match(foot, /Marée Brest : PM 06H12 6,10 m/);
  assert.match(foot, /Aube 07:10 · Lever soleil — · Coucher soleil 17:20 · Crépuscule 17:55/);
  assert.match(foot, /Lever lune — · Coucher lune 03:00 · Gibbeuse \(80 %\)/);
  assert.match(foot, /48°13,60 N 4°29,55 W<\/td><td[^>]*>amer de jour/);
  assert.match(foot, /&lt;i&gt;x&lt;\/i&gt;<br>y/);
  assert.match(page.global('sheetFooterHtml')(mission, {}), /Essence : consommation de l'unité non renseignée\./);
  assert.equal(page.global('sheetPrepHtml')({ zone: null, crew: [], briefing: null }), '');
  assert.equal(page.global('sheetPrepHtml')({}), '');
  assert.match(page.global('sheetPrepHtml')({ zone: { name: 'Z<1>' } }), /<b>Zone :<\/b> Z&lt;1&gt;/);
});

test('the briefing summary', () => {
  const page = loadPage();
  const summary = page.global('briefingSummaryHtml');
  assert.match(summary(null), /Aucun relevé\./);
  const b = {
    captured_at: '2026-11-10T08:15:00Z', source: 'AROME', wind_speed_kts: 14.6, wind_direction_deg: 270.4, wind_gusts_kts: 20,
    beaufort: 4, beaufort_label: 'Jolie brise', wave_height_m: 1.24, douglas_degree: 3, sea_state_label: 'Peu agitée',
    swell_height_m: null, swell_direction_deg: 280, swell_period_s: 9, current_speed_kts: NaN, current_direction_deg: 45,
    ais_vessels: 7,
  };
  const text = summary(b).replace(/<[^>]+>/g, '');
  assert.ok(
    text.endsWith(
      ' : vent 270° 15 nd (rafales 20), Beaufort 4 Jolie brise · mer 1.2 m, Douglas 3 Peu agitée · houle — m 280° 9 s · ' +
        'courant — nd 45° · 7 bâtiment(s) AIS sur zone · AROME',
    ),
    text,
  );
  assert.ok(text.startsWith('Relevé du '));
});

test('the list: the "done" filter clears the mission drawing, a refused status change still reloads the list', async () => {
  const answers = {
    'GET /api/v1/missions?status=done': answer(200, []),
    'POST /api/v1/missions/M%201/status': answer(409, { error: 'Statut refusé' }),
    'GET /api/v1/missions': answer(200, [{ id: 'M 1', title: 'A<b>', status: 'sent', waypoints: [] }]),
  };
  const page = loadPage({ fetchAnswer: (url, init) => answers[`${(init && init.method) || 'GET'} ${url}`] || answer(404, '') });
  setGlobal(page, 'currentProfile', { id: 'S-1', role: 'supervisor' });
  const table = withElement(page, 'missions-table');
  const status = withElement(page, 'mf-status', { value: 'done' });
  page.global('showMissionOverlay')({ status: 'sent', zone: null, waypoints: [{ name: 'A', latitude: 48, longitude: -4 }] });
  const map = page.global('map');
  assert.ok(map.getSource('mission-zone') && map.getSource('mission-route'));
  await page.global('refreshMissionList')();
  assert.equal(map.getSource('mission-zone'), undefined);
  assert.equal(map.getSource('mission-route'), undefined);
  assert.equal(table.innerHTML, '<p class="text-slate-400">Aucune mission.</p>');

  status.value = '';
  await page.global('setMissionStatus')('M 1', 'done');
  assert.deepEqual(page.alerts, ['Statut refusé']);
  const calls = page.fetches.map((f) => `${(f.init && f.init.method) || 'GET'} ${f.input}`).filter((c) => c.includes('missions'));
  assert.deepEqual(calls, ['GET /api/v1/missions?status=done', 'POST /api/v1/missions/M%201/status', 'GET /api/v1/missions']);
  assert.match(table.innerHTML, /<b>A&lt;b&gt;<\/b>/);
  assert.match(table.innerHTML, /data-on-change="setMissionStatus\(this.dataset.id, this.value\)" data-id="M 1"/);

  page.context.confirm = () => false;
  await page.global('deleteMission')('M 1');
  assert.equal(page.fetches.filter((f) => f.init && f.init.method === 'DELETE').length, 0);
});

test('an active missions refresh answered while the editor is open leaves its draft on the map', async () => {
  const active = { id: 'A1', status: 'sent', zone: null, waypoints: [{ name: 'B', latitude: 47, longitude: -3 }] };
  const page = loadPage({ fetchAnswer: () => answer(200, [active]) });
  const map = page.global('map');
  const draftRoute = [{ name: 'A', latitude: 48, longitude: -4 }, { name: 'C', latitude: 48.5, longitude: -4.5 }];
  const editor = withElement(page, 'mission-editor-overlay');
  page.global('showMissionOverlay')({ status: 'draft', zone: null, waypoints: draftRoute });
  const routeCoordinates = () => JSON.stringify(map.getSource('mission-route')?.data);
  const drawn = routeCoordinates();
  await page.global('refreshActiveMissions')();
  assert.deepEqual(routeCoordinates(), drawn);

  editor.remove();
  page.elements.delete('mission-editor-overlay');
  await page.global('refreshActiveMissions')();
  assert.notDeepEqual(routeCoordinates(), drawn);
});
