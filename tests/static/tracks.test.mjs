// Tracks: colours, the deletion right, the body sent by the form, the list, popups and copy text,
// run in the real scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, loadPage } from './harness.mjs';
import { setGlobal } from './globals.mjs';

// Markers of the stubbed map also need removing and their popup toggled.
function trackPage(options) {
  const page = loadPage(options);
  const Marker = page.context.maplibregl.Marker;
  Marker.prototype.remove = function () {
    this.removed = true;
  };
  Marker.prototype.togglePopup = function () {
    this.toggled = (this.toggled || 0) + 1;
  };
  page.context.updateOwnshipMarker = () => {};
  return page;
}

test('colour of a track: first rule that applies', () => {
  const page = loadPage();
  const colour = page.global('getClassificationColor');
  const cases = [
    [{ track_type: 'ownship', classification: 'hostile' }, '#0284C7'],
    [{ classification: 'hostile' }, '#EF4444'],
    [{ classification: 'friendly', label: 'uss warship one' }, '#EF4444'],
    [{ classification: 'friendly', callsign: 'WARSHIP7' }, '#EF4444'],
    [{ classification: 'neutral', vessel_type: 'Military ops' }, '#EF4444'],
    [{ classification: 'suspect', vessel_type: 'fishing' }, '#F59E0B'],
    [{ classification: 'friendly', vessel_type: 'tanker' }, '#10B981'],
    [{ classification: 'neutral', vessel_type: 'Fishing' }, '#FF8000'],
    [{ classification: 'unknown', stanag1166: 'tu' }, '#FF8000'],
    [{ classification: 'unknown', vessel_type: 'Tanker' }, '#990000'],
    [{ classification: 'unknown', vessel_type: 'Cargo' }, '#00A859'],
    [{ classification: 'unknown', stanag1166: 'TMB' }, '#00A859'],
    [{ classification: 'unknown', vessel_type: 'Passenger' }, '#0066CC'],
    [{ classification: 'unknown', stanag1166: 'MYAC' }, '#990099'],
    [{ classification: 'unknown', vessel_type: 'High Speed Craft' }, '#E5A100'],
    [{ classification: 'unknown', vessel_type: 'Law Enforcement' }, '#00CCCC'],
    [{ classification: 'neutral' }, '#38BDF8'],
    [{ classification: 'unknown' }, '#94A3B8'],
  ];
  for (const [t, expected] of cases) assert.equal(colour(t.classification, t.track_type, t), expected, JSON.stringify(t));
});

test('deletion right: by type, role and creator', () => {
  const page = loadPage();
  const deletable = page.global('trackDeletable');
  const supervisor = { role: 'admin', callsign: 'PC' };
  const osc = { role: 'osc', callsign: 'OSC1' };
  const unit = { role: 'unit', callsign: 'ALFA' };
  const named = { role: 'unit', display_name: 'Alfa Un' };
  const cases = [
    [supervisor, { track_type: 'ais' }, false],
    [supervisor, { track_type: 'ownship' }, true],
    [osc, { track_type: 'ownship' }, false],
    [osc, { track_type: 'manual', created_by: 'OTHER' }, true],
    [unit, { track_type: 'manual', created_by: 'ALFA' }, true],
    [unit, { track_type: 'manual', created_by: 'OTHER' }, false],
    [unit, { track_type: 'manual' }, false],
    [named, { track_type: 'manual', created_by: 'Alfa Un' }, true],
    [null, { track_type: 'manual', created_by: 'CFG' }, true],
    [null, { track_type: 'manual', created_by: 'OTHER' }, false],
  ];
  for (const [profile, t, expected] of cases) {
    setGlobal(page, 'currentProfile', profile);
    setGlobal(page, 'config', { callsign: 'CFG' });
    assert.equal(deletable(t), expected, JSON.stringify([profile, t]));
  }
  setGlobal(page, 'config', {});
  assert.equal(deletable({ track_type: 'manual' }), false);
});

const FORM = {
  label: '  Vedette  ', stanag1166: 'TU', nationality: 'FRA', latitude: '48.5', longitude: '-4.25',
  speed: '12.0', course: '180', mmsi: '', classification: 'suspect', remarks: '  ',
};
const NOW = new Date(Date.UTC(2026, 11, 16, 9, 5, 3, 7));

test('the body of a new track: keys in order, defaults and null fields', () => {
  const page = loadPage();
  const build = page.global('buildTrackBody');
  const body = JSON.parse(JSON.stringify(build(FORM, null, 'CLI-7', NOW)));
  assert.match(body.id, /^TRK-[0-9A-Z]{1,7}$/);
  assert.deepEqual(Object.keys(body), [
    'id', 'track_type', 'classification', 'label', 'callsign', 'mmsi', 'vessel_type', 'stanag1166',
    'nationality', 'position', 'trail', 'remarks', 'source_id', 'updated_at',
  ]);
  assert.deepEqual({ ...body, id: undefined }, {
    id: undefined, track_type: 'manual', classification: 'suspect', label: 'Vedette', callsign: null,
    mmsi: null, vessel_type: null, stanag1166: 'TU', nationality: 'FRA',
    position: {
      latitude: 48.5, longitude: -4.25, altitude_m: null, speed_knots: 12, course_deg: 180,
      heading_deg: 180, timestamp: '2026-12-16T09:05:03.007Z',
    },
    trail: [], remarks: null, source_id: 'CLI-7', updated_at: '2026-12-16T09:05:03.007Z',
  });
  const cases = [
    [{ label: '' }, (b) => b.label, 'Contact Tactique'],
    [{ latitude: '', longitude: '' }, (b) => [b.position.latitude, b.position.longitude], [null, null]],
    [{ speed: '', course: 'abc' }, (b) => [b.position.speed_knots, b.position.course_deg, b.position.heading_deg], [0, 0, 0]],
    [{ mmsi: '227000001' }, (b) => b.mmsi, 227000001],
    [{ remarks: ' vu au radar ' }, (b) => b.remarks, 'vu au radar'],
  ];
  for (const [change, pick, expected] of cases) {
    assert.deepEqual(pick(build({ ...FORM, ...change }, null, 'CLI-7', NOW)), expected, JSON.stringify(change));
  }
  assert.equal(build(FORM, null, '', NOW).source_id, 'CLIENT');
});

test('editing an AIS track keeps its type, callsign, trail and source, and clears vessel_type', () => {
  const page = loadPage();
  const build = page.global('buildTrackBody');
  const ais = {
    id: 'AIS-227000001', track_type: 'ais', callsign: 'FABC', vessel_type: 'Cargo', source_id: 'AIS-RX',
    trail: [{ latitude: 48, longitude: -4 }], created_by: 'X', photos: [{ id: 'p' }],
  };
  const body = JSON.parse(JSON.stringify(build(FORM, ais, 'CLI-7', NOW)));
  assert.equal(body.id, 'AIS-227000001');
  assert.equal(body.track_type, 'ais');
  assert.equal(body.callsign, 'FABC');
  assert.deepEqual(body.trail, [{ latitude: 48, longitude: -4 }]);
  assert.equal(body.vessel_type, null);
  assert.equal(body.source_id, 'AIS-RX');
  for (const key of ['created_by', 'modified_by', 'photos']) assert.ok(!(key in body), key);
  const bare = build(FORM, { id: 'M1', track_type: 'manual' }, 'CLI-7', NOW);
  assert.ok(!('callsign' in bare));
});

test('positions with 3 and 4 decimals and hemisphere letters', () => {
  const page = loadPage();
  const text = page.global('trackPositionText');
  assert.equal(text({ latitude: -12.5, longitude: 45.25 }, 3), '12.500S, 45.250E');
  assert.equal(text({ latitude: -12.5, longitude: 45.25 }, 4), '12.5000S, 45.2500E');
  assert.equal(text({ latitude: 0, longitude: -0.5 }, 3), '0.000N, 0.500W');
});

const HOSTILE = '<img src=x onerror="alert(1)">\'");alert(2)//';

test('a hostile name runs nothing: list, popup and copy text', () => {
  const page = trackPage();
  const t = {
    id: 'AIS-1"><b>', track_type: 'ais', classification: 'neutral', label: HOSTILE, mmsi: 227000001,
    remarks: HOSTILE, nationality: HOSTILE, position: { latitude: 48, longitude: -4, speed_knots: 3, course_deg: 90 },
  };
  setGlobal(page, 'tracks', { [t.id]: t });
  page.global('renderTracks')();
  const card = page.context.document.getElementById('tracks-list').children[0];
  const popup = page.global('mapMarkers')[t.id].getPopup().show().html;
  for (const html of [card.innerHTML, popup]) {
    assert.ok(!html.includes('<img'), html);
    assert.ok(!html.includes('"><b>'), html);
    for (const m of html.matchAll(/data-on-click="([^"]*)"/g)) {
      assert.match(m[1], /^(event\.stopPropagation\(\); )?[A-Za-z]+\(this\.dataset\.trackId(, this)?\)$/);
    }
  }
  assert.equal(card.dataset.trackId, t.id);
  assert.equal(card.getAttribute('data-on-click'), 'focusTrack(this.dataset.trackId)');
  const lines = page.global('trackInfoText')(t).split('\n');
  assert.equal(lines[0], HOSTILE + ' (ID: ' + t.id + ')');
  assert.equal(lines.at(-1), 'Remarques : ' + HOSTILE);
});

test('copy text: seven lines without MMSI or remarks', () => {
  const page = loadPage();
  const t = { id: 'M1', label: 'Vedette', classification: 'suspect', track_type: 'manual', position: { latitude: 48.5, longitude: -4.25 } };
  assert.deepEqual(page.global('trackInfoText')(t).split('\n'), [
    'Vedette (ID: M1)', 'Type STANAG : TU', 'Pavillon : UNK', 'Diffusé par : LOCAL',
    'Classification : suspect', 'Position : 48.5000N, 4.2500W', 'Cinématique : -- | Cap --',
  ]);
});

test('refresh: list, counters, filter, markers following the table', async () => {
  let list = [
    { id: 'A', label: 'Alpha', track_type: 'manual', classification: 'suspect', mmsi: 227000001, stanag1166: 'TU', position: { latitude: 48, longitude: -4, course_deg: 90 } },
    { id: 'B', label: 'Bravo', track_type: 'ais', classification: 'neutral', nationality: 'FRA', position: { latitude: 48.1, longitude: -4.1 } },
    { id: 'OWN-CLI-1', label: 'Moi', track_type: 'ownship', position: { latitude: 47, longitude: -3 } },
    { id: 'OWN-CLI-2', label: 'Autre', track_type: 'ownship', position: { latitude: 47.5, longitude: -3.5 } },
  ];
  const page = trackPage({ fetchAnswer: (url) => (url === '/api/tracks' ? answer(200, list) : answer(404, '')) });
  setGlobal(page, 'config', { client_id: 'CLI-1' });
  const byId = (id) => page.context.document.getElementById(id);
  await page.global('refreshTracks')();
  assert.equal(byId('badge-tracks-count').textContent, '2');
  assert.equal(byId('nav-tracks-count').textContent, '2');
  assert.deepEqual(byId('tracks-list').children.map((c) => c.dataset.trackId), ['A', 'B']);
  assert.deepEqual(Object.keys(page.global('mapMarkers')).sort(), ['A', 'B', 'OWN-CLI-2']);
  assert.deepEqual({ ...page.global('ownship.position') }, { latitude: 47, longitude: -3 });

  for (const [text, expected] of [['fra', ['B']], ['2270', ['A']], [' ALPHA ', ['A']], ['tu', ['A']]]) {
    byId('filter-tracks-input').value = text;
    page.global('filterTracksList')();
    assert.deepEqual(byId('tracks-list').children.map((c) => c.dataset.trackId), expected, text);
  }
  byId('filter-tracks-input').value = 'zzz';
  page.global('filterTracksList')();
  assert.equal(byId('tracks-list').children[0].textContent, "Aucune piste d'intérêt trouvée.");
  assert.equal(byId('badge-tracks-count').textContent, '2');

  const markerA = page.global('mapMarkers').A;
  list = [{ ...list[0], classification: 'hostile', position: { latitude: 48.2, longitude: -4, course_deg: 180 } }];
  await page.global('refreshTracks')();
  assert.equal(page.global('mapMarkers').A, markerA);
  assert.deepEqual([...markerA.lngLat], [-4, 48.2]);
  assert.match(markerA.getElement().children[0].style.cssText, /background:#EF4444;/);
  assert.equal(markerA.getRotation(), 180);
  assert.deepEqual(Object.keys(page.global('mapMarkers')), ['A']);
});

test("a card's click toggles the popup at once and starts the flight at the next frame", () => {
  const page = trackPage();
  const frames = [];
  page.context.requestAnimationFrame = (f) => frames.push(f);
  page.context.revealMapOnMobile = () => {};
  const marker = new page.context.maplibregl.Marker({ element: null });
  setGlobal(page, 'tracks', { A: { id: 'A', position: { latitude: 48.2, longitude: -4.1 } }, B: { id: 'B', position: null } });
  setGlobal(page, 'mapMarkers', { A: marker });
  const calls = page.global('map').calls;
  const before = calls.length;

  page.global('focusTrack')('A');
  assert.equal(marker.toggled, 1);
  assert.equal(calls.length, before);
  assert.equal(frames.length, 1);
  frames[0]();
  assert.deepEqual(JSON.parse(JSON.stringify(calls.slice(before))), [['flyTo', { center: [-4.1, 48.2], zoom: 12.5 }]]);

  for (const id of ['B', 'Z']) page.global('focusTrack')(id);
  assert.equal(frames.length, 1);
  assert.equal(marker.toggled, 1);
});

test('a read draws again only the tracks whose text changed; a drawing from the changed page copy is undone by the next read', async () => {
  const base = (id, label) => ({ id, label, track_type: 'manual', classification: 'suspect', position: { latitude: 48, longitude: -4, course_deg: 90 } });
  let list = [base('A', 'Alpha'), base('B', 'Bravo')];
  const page = trackPage({ fetchAnswer: (url) => (url === '/api/tracks' ? answer(200, list) : answer(404, '')) });
  const drawn = [];
  for (const name of ['trackCardHtml', 'trackPopupHtml']) {
    const build = page.context[name];
    page.context[name] = (t) => {
      drawn.push(name + ' ' + t.id);
      return build(t);
    };
  }
  const refresh = page.global('refreshTracks');
  const cardText = (id) =>
    page.context.document.getElementById('tracks-list').children.find((c) => c.dataset.trackId === id).innerHTML;

  await refresh();
  assert.deepEqual(drawn.sort(), ['trackCardHtml A', 'trackCardHtml B', 'trackPopupHtml A', 'trackPopupHtml B']);
  const cases = [
    ['the same table', [base('A', 'Alpha'), base('B', 'Bravo')], []],
    ['B renamed', [base('A', 'Alpha'), base('B', 'Bravo 2')], ['trackCardHtml B', 'trackPopupHtml B']],
    ['only the trail changed', [{ ...base('A', 'Alpha'), trail: [{ latitude: 47 }] }, base('B', 'Bravo 2')], []],
    ['C added', [base('A', 'Alpha'), base('B', 'Bravo 2'), base('C', 'Charlie')], ['trackCardHtml C', 'trackPopupHtml C']],
  ];
  for (const [name, table, expected] of cases) {
    drawn.length = 0;
    list = table;
    await refresh();
    assert.deepEqual(drawn.sort(), expected, name);
  }
  assert.match(cardText('B'), /Bravo 2/);

  // Another script changes the page's copy and the list is drawn from it; the next read, the same
  // table as before, draws the station's track again.
  page.global('tracks').A = base('A', 'Changé');
  page.global('filterTracksList')();
  assert.match(cardText('A'), /Changé/);
  await refresh();
  assert.match(cardText('A'), /Alpha/);
  assert.doesNotMatch(cardText('A'), /Changé/);
});

test('the table is parsed piece by piece as it arrives: texts holding brackets, commas, escapes and accents read whole, each trail cut out and kept for an edit; anything but one array is refused', async () => {
  let table = '';
  const page = trackPage({ fetchAnswer: (url) => (url === '/api/tracks' ? answer(200, table) : answer(404, '')) });
  const track = (id, label, extra = {}) => ({ id, label, track_type: 'manual', classification: 'suspect', position: { latitude: 48, longitude: -4 }, ...extra });
  const point = (latitude, timestamp) => ({ latitude, longitude: -4, timestamp });
  // Trails first, between other keys, last, alone, empty and missing; texts in and around them
  // that look like a trail's key.
  const good = [
    track('A', 'Quai [nord], "môle" \\ ouest }{', { remarks: 'Évité à 12 h, cap 270°, "trail":[]' }),
    { trail: [point(47.9, '{"trail":[1]}')], ...track('B', '"trail"', { photos: [{ trail: 'x' }] }) },
    track('C', '⚓ 港', { callsign: '[]{},"', trail: [point(47.8, 'a,b'), point(47.85, ']')] }),
    { trail: [] },
    track('E', 'trail', { trail: [] }),
  ];
  const show = () => Object.values(page.global('tracks')).map((t) => JSON.parse(JSON.stringify(t)));
  const strip = (list) => list.map(({ trail, ...rest }) => rest);
  const trailOf = page.global('trackTrail');
  for (const text of [JSON.stringify(good), JSON.stringify(good, null, 2), ' \n[ ' + good.map((t) => JSON.stringify(t)).join(' ,\n') + ' ]\n ']) {
    table = text;
    await page.global('refreshTracks')();
    assert.deepEqual(show(), strip(good), text);
    for (const t of good.filter((t) => t.id)) assert.deepEqual(await trailOf(t.id), t.trail || [], t.id + ' in ' + text);
  }
  table = '[]';
  await page.global('refreshTracks')();
  assert.deepEqual(show(), []);

  table = JSON.stringify(good);
  await page.global('refreshTracks')();
  for (const bad of ['', '{}', '"[1]"', 'null', '[1,]', '[,1]', '[1 2]', '[{"id":"A"}}]', '[{"id":"A"}] x', '[][]',
    '[{"id":"A"}', '[{"id":"A]', '[{"id":"A","trail":}]', '[{"id":"A","trail" []}]', '[{"id":"A","trail"::[]}]']) {
    table = bad;
    page.errors.length = 0;
    await page.global('refreshTracks')();
    assert.ok(page.errors.some((e) => e[0] === 'Fetch tracks error'), bad);
    assert.deepEqual(show(), strip(good), bad);
  }

  // A trail is parsed only for an edit: one that does not parse is an error, never an empty trail.
  table = '[{"id":"A","trail":[1 2]}]';
  await page.global('refreshTracks')();
  assert.deepEqual(show(), [{ id: 'A' }]);
  await assert.rejects(trailOf('A'), /trail of A/);
});

function openEdit(page, t, profile) {
  setGlobal(page, 'tracks', { [t.id]: t });
  setGlobal(page, 'currentProfile', profile);
  page.global('openTrackModalForEdit')(t.id);
}

test('the form keeps a refused entry open with the server sentence; an accepted save closes it', async () => {
  const replies = [answer(409, 'La position propre est alimentée par le GPS', { 'content-type': 'text/plain; charset=utf-8' }), answer(200, '')];
  const page = trackPage({ fetchAnswer: (url, init) => (url === '/api/tracks' && init ? replies.shift() : answer(200, [])) });
  const byId = (id) => page.context.document.getElementById(id);
  page.global('openTrackModalForCreate')(48, -4);
  assert.equal(byId('trk-lat').value, '48.000000');
  byId('trk-label').value = 'Mon contact';
  await page.global('submitTrackForm')();
  assert.deepEqual(page.alerts, ['La position propre est alimentée par le GPS']);
  assert.ok(!byId('modal-track').classList.contains('hidden'));
  assert.equal(byId('trk-label').value, 'Mon contact');
  await page.global('submitTrackForm')();
  assert.ok(byId('modal-track').classList.contains('hidden'));
});

test('a missing or out-of-range field is named in French and nothing is sent', async () => {
  const cases = [
    { lat: '', lon: '-4', mmsi: '', says: 'Latitude manquante : saisissez une valeur entre -90 et 90°.' },
    { lat: '90.5', lon: '-4', mmsi: '', says: 'Latitude hors limites : elle doit être comprise entre -90 et 90°.' },
    { lat: '48', lon: '', mmsi: '', says: 'Longitude manquante : saisissez une valeur entre -180 et 180°.' },
    { lat: '48', lon: '-180.01', mmsi: '', says: 'Longitude hors limites : elle doit être comprise entre -180 et 180°.' },
    { lat: '48', lon: '-4', mmsi: '1234567890', says: 'MMSI invalide : un nombre entier de 9 chiffres au plus.' },
    { lat: '48', lon: '-4', mmsi: '22-7', says: 'MMSI invalide : un nombre entier de 9 chiffres au plus.' },
  ];
  for (const c of cases) {
    const page = trackPage({ fetchAnswer: () => answer(200, []) });
    const byId = (id) => page.context.document.getElementById(id);
    page.global('openTrackModalForCreate')(48, -4);
    byId('trk-lat').value = c.lat;
    byId('trk-lon').value = c.lon;
    byId('trk-mmsi').value = c.mmsi;
    await page.global('submitTrackForm')();
    assert.deepEqual(page.alerts, [c.says], JSON.stringify(c));
    assert.deepEqual(page.fetches.filter((f) => f.init && f.init.method === 'POST'), []);
    assert.ok(!byId('modal-track').classList.contains('hidden'));
  }
  // The limits themselves are accepted.
  assert.equal(trackPage().global('trackFormProblem')({ latitude: '-90', longitude: '180', mmsi: '227006760' }), null);
});

test('the edit form and the delete button', async () => {
  const page = trackPage();
  const byId = (id) => page.context.document.getElementById(id);
  const ais = { id: 'AIS-1', label: 'Cargo', track_type: 'ais', classification: 'neutral', source_id: 'RX', position: { latitude: 48, longitude: -4, speed_knots: 3.5 } };
  openEdit(page, ais, { role: 'admin' });
  assert.equal(byId('modal-track-title').textContent, 'Modifier la piste : Cargo');
  assert.equal(byId('modal-track-subtitle').textContent, 'ID : AIS-1 • Diffusé par : RX');
  assert.deepEqual([byId('trk-speed').value, byId('trk-course').value, byId('trk-stanag1166').value], ['3.5', '0', 'TM']);
  assert.ok(byId('btn-delete-track').classList.contains('hidden'));
  assert.equal(byId('trk-classification').disabled, false);
  openEdit(page, { ...ais, track_type: 'manual', created_by: 'X' }, { role: 'unit', callsign: 'ALFA' });
  assert.ok(byId('btn-delete-track').classList.contains('hidden'));
  assert.equal(byId('trk-classification').disabled, true);
  page.global('openTrackModalForCreate')();
  assert.deepEqual([byId('trk-lat').value, byId('trk-lon').value], ['48.385000', '-4.492000']);
  assert.equal(byId('trk-remarks').value, 'Navire non répondant AIS');
});

test('deletion: a 403 shows the refusal and keeps the form; another answer closes it', async () => {
  const cases = [
    [answer(403, { error: 'Seul le créateur peut supprimer cette piste.' }), 'Seul le créateur peut supprimer cette piste.', false],
    [answer(403, 'refus'), 'Suppression refusée.', false],
    [answer(204, ''), null, true],
  ];
  for (const [reply, alertText, closed] of cases) {
    const page = trackPage({ fetchAnswer: (url, init) => (init && init.method === 'DELETE' ? reply : answer(200, [])) });
    page.context.confirm = () => true;
    const byId = (id) => page.context.document.getElementById(id);
    openEdit(page, { id: 'M/1', label: 'x', track_type: 'manual', created_by: 'ALFA', position: { latitude: 1, longitude: 1 } }, { role: 'unit', callsign: 'ALFA' });
    await page.global('deleteCurrentTrack')();
    assert.ok(page.fetches.some((f) => f.input === '/api/tracks/M%2F1' && f.init.method === 'DELETE'));
    assert.deepEqual(page.alerts, alertText ? [alertText] : []);
    assert.equal(byId('modal-track').classList.contains('hidden'), closed);
  }
});

test('overlapping refreshes: answers are shown in the order they were asked for, a late one never goes back', async () => {
  // Every read of the table waits until the test answers it; read n lists one track labelled "vn".
  const waiting = [];
  const page = trackPage({
    fetchAnswer: (url) => {
      if (url !== '/api/tracks') return answer(404, '');
      const n = waiting.length + 1;
      return new Promise((resolve) => {
        waiting.push({ n, send: () => resolve(answer(200, [{ id: 'A', label: 'v' + n, track_type: 'manual' }])) });
      });
    },
  });
  const shown = [];
  const render = page.global('renderTracks');
  setGlobal(page, 'renderTracks', () => {
    shown.push(page.global('tracks').A.label);
    render();
  });
  const refresh = page.global('refreshTracks');
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  const calls = [refresh(), refresh(), refresh()];
  await settle();
  // Answer the newest read first, as a loaded server may.
  let answered = 0;
  while (answered < waiting.length) {
    const open = waiting.filter((w) => !w.done);
    for (const w of open.reverse()) {
      w.done = true;
      answered++;
      w.send();
      await settle();
    }
  }
  await Promise.all(calls);
  assert.ok(shown.length >= 1);
  assert.deepEqual(shown, [...shown].sort((a, b) => Number(a.slice(1)) - Number(b.slice(1))), 'never back in time');
  assert.equal(shown.at(-1), 'v' + waiting.length, 'the last read asked for is the one shown');
  assert.ok(waiting.length >= 2, 'a call made during a read is not lost');
});

test('a refresh touches only what changed: marker position, rotation, look and popup, and list cards', async () => {
  const base = (id, lat) => ({ id, label: id, track_type: 'manual', classification: 'suspect', position: { latitude: lat, longitude: -4, course_deg: 90 } });
  let list = [base('A', 48), base('B', 48.1), base('C', 48.2)];
  const page = trackPage({ fetchAnswer: (url) => (url === '/api/tracks' ? answer(200, list) : answer(404, '')) });
  const moves = [];
  const turns = [];
  const Marker = page.context.maplibregl.Marker;
  const setLngLat = Marker.prototype.setLngLat;
  Marker.prototype.setLngLat = function (p) {
    moves.push(p);
    return setLngLat.call(this, p);
  };
  const setRotation = Marker.prototype.setRotation;
  Marker.prototype.setRotation = function (degrees) {
    turns.push(degrees);
    return setRotation.call(this, degrees);
  };
  const refresh = page.global('refreshTracks');
  const cards = () => [...page.context.document.getElementById('tracks-list').children];
  await refresh();
  const markers = { ...page.global('mapMarkers') };
  const bodies = Object.fromEntries(Object.entries(markers).map(([id, m]) => [id, m.getElement().firstChild]));
  // A closed popup holds no markup until it opens; once open it shows the track.
  assert.equal(markers.A.getPopup().html, undefined);
  markers.A.getPopup().show();
  assert.match(markers.A.getPopup().html, /Position : 48\.0000N/);
  const firstCards = cards();
  moves.length = 0;

  // The same table again: nothing is written.
  const popupA = markers.A.getPopup();
  popupA.setHTML = () => assert.fail('popup rewritten with the same text');
  await refresh();
  assert.deepEqual(moves, []);
  assert.deepEqual(turns, []);
  assert.deepEqual(cards(), firstCards);
  for (const [id, m] of Object.entries(page.global('mapMarkers'))) {
    assert.equal(m, markers[id]);
    assert.equal(m.getElement().firstChild, bodies[id]);
  }

  // B moves, C turns: B's marker moves, C's marker turns with its element untouched, A's open popup
  // and card stay.
  delete popupA.setHTML;
  list = [base('A', 48), base('B', 48.15), { ...base('C', 48.2), position: { latitude: 48.2, longitude: -4, course_deg: 180 } }];
  await refresh();
  assert.deepEqual(moves.map((p) => [...p]), [[-4, 48.15]]);
  assert.deepEqual(turns, [180]);
  assert.equal(markers.C.getElement().firstChild, bodies.C);
  assert.equal(markers.C.getRotation(), 180);
  assert.equal(markers.B.getRotation(), 90);
  const now = cards();
  assert.equal(now[0], firstCards[0]);
  assert.notEqual(now[1], firstCards[1]);
  assert.match(now[1].innerHTML, /48\.150N/);
  assert.equal(now[2], firstCards[2], 'the course is not on the card');
  assert.deepEqual(now.map((c) => c.dataset.trackId), ['A', 'B', 'C']);

  // A's open popup follows its track at once; B's closed popup gets its text when it opens.
  list = [base('A', 48.05), base('B', 48.15), list[2]];
  await refresh();
  assert.match(popupA.html, /Position : 48\.0500N/);
  assert.equal(markers.B.getPopup().html, undefined);
  markers.B.getPopup().show();
  assert.match(markers.B.getPopup().html, /Position : 48\.1500N/);

  // Another set of tracks rebuilds the list in its order.
  list = [list[2], list[0]];
  await refresh();
  assert.deepEqual(cards().map((c) => c.dataset.trackId), ['C', 'A']);
  assert.deepEqual(Object.keys(page.global('mapMarkers')).sort(), ['A', 'C']);
});

test('the table is read off the page: tracks without trails, an edit sends back the trail read, a bad read keeps the table', async () => {
  const trail = [{ latitude: 47.9, longitude: -4 }, { latitude: 47.95, longitude: -4 }];
  const ais = { id: 'AIS-1', label: 'Cargo', track_type: 'ais', classification: 'neutral', callsign: 'FXYZ',
    position: { latitude: 48, longitude: -4 }, trail };
  let table = answer(200, [ais]);
  const posts = [];
  const page = trackPage({
    fetchAnswer: (url, init) => {
      if (url !== '/api/tracks') return answer(404, '');
      if (init && init.method === 'POST') {
        posts.push(JSON.parse(init.body));
        return answer(200, '');
      }
      return table;
    },
  });
  setGlobal(page, 'currentProfile', { role: 'admin' });
  await page.global('refreshTracks')();
  assert.equal(page.global('tracks')['AIS-1'].trail, undefined);
  assert.equal(page.global('tracks')['AIS-1'].callsign, 'FXYZ');

  page.global('openTrackModalForEdit')('AIS-1');
  page.context.document.getElementById('trk-label').value = 'Cargo 2';
  await page.global('submitTrackForm')();
  assert.equal(posts.length, 1);
  assert.deepEqual(posts[0].trail, trail);
  assert.equal(posts[0].label, 'Cargo 2');
  assert.equal(posts[0].callsign, 'FXYZ');

  for (const bad of [answer(200, { not: 'a list' }), answer(500, '<html>')]) {
    table = bad;
    page.errors.length = 0;
    await page.global('refreshTracks')();
    assert.ok(page.errors.some((e) => e[0] === 'Fetch tracks error'));
    assert.deepEqual(Object.keys(page.global('tracks')), ['AIS-1']);
  }

  // A trail that cannot be read sends nothing, rather than an edit that would empty the trail.
  table = answer(200, '[' + JSON.stringify({ ...ais, trail: 0 }).replace('"trail":0', '"trail":[1 2]') + ']');
  await page.global('refreshTracks')();
  page.global('openTrackModalForEdit')('AIS-1');
  page.errors.length = 0;
  await page.global('submitTrackForm')();
  assert.equal(posts.length, 1);
  assert.ok(page.errors.some((e) => e[0] === 'Track save error'));
  assert.equal(page.context.document.getElementById('modal-track').classList.contains('hidden'), false);
});
