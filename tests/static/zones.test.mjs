// Zone geometry, the line parser, imports, the coordinate form, the drawing preview and clicks,
// and the zone store's outbox rules, run in the real scripts with a scripted fetch and an
// in-memory local storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, loadPage } from './harness.mjs';
import { setGlobal } from './globals.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));
const near = (a, b, eps = 1e-9) => Math.abs(a - b) < eps;

test('destination, distance, circle and rectangle rings', () => {
  const page = loadPage();
  const circle = page.global('buildCirclePolygon');
  const [ring] = circle(48, -4, 1);
  assert.equal(ring.length, 65);
  assert.deepEqual(ring[64], ring[0]);
  assert.ok(near(ring[0][0], -4) && near(ring[0][1], 48.01666, 1e-5), `first vertex ${ring[0]}`);
  // The second vertex lies clockwise from north (east of the centre).
  assert.ok(ring[1][0] > -4);
  assert.equal(circle(48, -4, 1, 8)[0].length, 9);

  const distance = page.global('haversineDistanceMeters');
  const destination = page.global('geoDestination');
  const distances = [
    [0, 0, 1, 0, 111194.93],
    [48, -4, 48, -3, 74403.0],
    [10, 20, 10, 20, 0],
  ];
  for (const [lat1, lon1, lat2, lon2, metres] of distances) {
    assert.ok(near(distance(lat1, lon1, lat2, lon2), metres, 1), `${lat1},${lon1} → ${lat2},${lon2}`);
  }
  const [lon, lat] = destination(48, -4, 10000, 135);
  assert.ok(near(distance(48, -4, lat, lon), 10000, 1e-6));
  // The longitude is not brought back within ±180°.
  assert.ok(destination(0, 179.9, 50000, 90)[0] > 180);

  const rect = page.global('buildRectanglePolygon');
  assert.deepEqual(plain(rect(1, 2, 3, 4)), [[[2, 1], [4, 1], [4, 3], [2, 3], [2, 1]]]);
  const fields = page.global('rectangleFields');
  const expected = { min_lat: 48.3, min_lon: -4.8, max_lat: 48.4, max_lon: -4.5,
    points: [[-4.8, 48.3], [-4.5, 48.3], [-4.5, 48.4], [-4.8, 48.4], [-4.8, 48.3]] };
  assert.deepEqual(plain(fields(48.4, -4.5, 48.3, -4.8)), expected);
  assert.deepEqual(plain(fields(48.3, -4.8, 48.4, -4.5)), expected);
});

test('a zone as a GeoJSON feature', () => {
  const page = loadPage();
  const feature = page.global('zoneToGeoJSONFeature');
  const ring = (z) => feature(z) && plain(feature(z).geometry.coordinates[0]);
  const tri = [[0, 0], [1, 0], [1, 1]];
  const cases = [
    { name: 'circle at 0,0 with radius 0 draws', zone: { shape: 'circle', center_lat: 0, center_lon: 0, radius_nm: 0 }, length: 65 },
    { name: 'circle without radius falls back to points', zone: { shape: 'circle', center_lat: 1, center_lon: 1, points: tri },
      ring: [...tri, [0, 0]] },
    { name: 'rectangle bounds', zone: { shape: 'rectangle', min_lat: 1, min_lon: 2, max_lat: 3, max_lon: 4 },
      ring: [[2, 1], [4, 1], [4, 3], [2, 3], [2, 1]] },
    { name: 'closed polygon unchanged', zone: { shape: 'polygon', points: [...tri, [0, 0]] }, ring: [...tri, [0, 0]] },
    { name: 'last differs by latitude only', zone: { shape: 'polygon', points: [[0, 0], [1, 1], [0, 2]] },
      ring: [[0, 0], [1, 1], [0, 2], [0, 0]] },
    { name: 'two points', zone: { shape: 'polygon', points: [[0, 0], [1, 1]] }, ring: null },
    { name: 'nothing', zone: { shape: 'rectangle', min_lat: 1 }, ring: null },
  ];
  for (const c of cases) {
    if (c.length) assert.equal(ring(c.zone).length, c.length, c.name);
    else assert.deepEqual(ring(c.zone), c.ring, c.name);
  }
  const f = plain(feature({ id: 'ZONE-1', name: 'A', zone_type: 'search', shape: 'polygon', points: tri, color: '', radius_nm: 0 }));
  assert.deepEqual(f.properties, {
    id: 'ZONE-1', name: 'A', zone_type: 'search', color: '#EF4444', remarks: '', shape: 'polygon', radius_nm: null,
  });
  assert.equal(f.id, 'ZONE-1');
  assert.equal(f.geometry.type, 'Polygon');

  const randomId = page.global('randomId');
  for (let i = 0; i < 50; i++) assert.match(randomId('ZONE-'), /^ZONE-[0-9A-Z]{1,7}$/);
  const zone = page.global('newZone')({ name: 'B', shape: 'circle' });
  assert.deepEqual(Object.keys(zone), ['id', 'created_at', 'name', 'shape']);
  assert.match(zone.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal(page.global('newZone')({ id: 'ZONE-X' }).id, 'ZONE-X');
});

test('line parser: "lat, lon" or "lat lon", commas always separate', () => {
  const page = loadPage();
  const parse = page.global('parseLatLonLines');
  const cases = [
    ['48.35 -4.65', [[-4.65, 48.35]]],
    ['48.35, -4.65', [[-4.65, 48.35]]],
    ['  48.35\t -4.65  ', [[-4.65, 48.35]]],
    ['48,35', [[35, 48]]],
    ['48.35', []],
    ['nord, -4.65', []],
    ['48.35,,-4.65', [[-4.65, 48.35]]],
    ['48.35 -4.65 12\n\n  \n48.38,-4.60\nx y\n48.36 -4.50', [[-4.65, 48.35], [-4.6, 48.38], [-4.5, 48.36]]],
    ['', []],
  ];
  for (const [text, expected] of cases) assert.deepEqual(plain(parse(text)), expected, JSON.stringify(text));
});

test('import: FeatureCollection, Feature, Polygon, coordinate lists and refusals', () => {
  const page = loadPage();
  const read = page.global('zonesFromImportText');
  const defaults = { name: 'Zone Importée', zone_type: 'exclusion', color: '#F59E0B' };
  const ring = [[-4.6, 48.3], [-4.5, 48.3], [-4.5, 48.4], [-4.6, 48.3]];
  const poly = { type: 'Polygon', coordinates: [ring, [[0, 0], [1, 0], [1, 1], [0, 0]]] };
  const accepted = [
    {
      name: 'collection: a Point then a Polygon, named by its index',
      text: JSON.stringify({ type: 'FeatureCollection', features: [
        { type: 'Feature', geometry: { type: 'Point', coordinates: [0, 0] } },
        { type: 'Feature', geometry: poly, properties: {} },
      ] }),
      zones: [{ name: 'Zone Importée 2', zone_type: 'exclusion', shape: 'polygon', color: '#F59E0B', points: ring }],
    },
    {
      name: 'feature with its own properties',
      text: JSON.stringify({ type: 'Feature', geometry: poly, properties: { name: 'Alpha', zone_type: 'hazard', color: 'red' } }),
      zones: [{ name: 'Alpha', zone_type: 'hazard', shape: 'polygon', color: 'red', points: ring }],
    },
    {
      name: 'bare polygon',
      text: JSON.stringify(poly),
      zones: [{ name: 'Zone Importée', zone_type: 'exclusion', shape: 'polygon', color: '#F59E0B', points: ring }],
    },
    {
      name: 'positions with an altitude are kept as they are',
      text: JSON.stringify({ type: 'Polygon', coordinates: [[[0, 0, 5], [1, 0, 5], [1, 1, 5]]] }),
      zones: [{ name: 'Zone Importée', zone_type: 'exclusion', shape: 'polygon', color: '#F59E0B',
        points: [[0, 0, 5], [1, 0, 5], [1, 1, 5]] }],
    },
    {
      name: 'coordinate lines',
      text: '48.35, -4.65\n48.38, -4.60\n48.36, -4.50',
      zones: [{ name: 'Zone Importée', zone_type: 'exclusion', shape: 'polygon', color: '#F59E0B',
        points: [[-4.65, 48.35], [-4.6, 48.38], [-4.5, 48.36]] }],
    },
  ];
  for (const c of accepted) assert.deepEqual(plain(read(c.text, defaults)), c.zones, c.name);

  const refused = [
    ['a Point', JSON.stringify({ type: 'Point', coordinates: [1, 2] })],
    ['a number that would read as a coordinate', '48.35'],
    ['null', 'null'],
    ['a MultiPolygon', JSON.stringify({ type: 'MultiPolygon', coordinates: [[ring]] })],
    ['a ring of two pairs', JSON.stringify({ type: 'Polygon', coordinates: [[[0, 0], [1, 1]]] })],
    ['text numbers', JSON.stringify({ type: 'Polygon', coordinates: [[['0', '0'], ['1', '0'], ['1', '1']]] })],
    ['a ring of nulls', JSON.stringify({ type: 'Polygon', coordinates: [[null, null, null]] })],
    ['a single position', JSON.stringify({ type: 'Polygon', coordinates: [[0, 0], [1, 1], [1, 0]] })],
    ['positions of one number', JSON.stringify({ type: 'Polygon', coordinates: [[[0], [1], [2]]] })],
    ['a huge number', '{"type":"Polygon","coordinates":[[[1e999,0],[1,0],[1,1]]]}'],
    ['no coordinates', JSON.stringify({ type: 'Polygon' })],
    ['a collection of bad rings', JSON.stringify({ type: 'FeatureCollection', features: [
      { type: 'Feature', geometry: { type: 'Polygon', coordinates: [[[0, 0]]] } }, null] })],
    ['two coordinate lines', '48.35, -4.65\n48.38, -4.60'],
  ];
  for (const [name, text] of refused) assert.deepEqual(plain(read(text, defaults)), [], name);
  assert.equal(page.global('importBaseName')('zones.v2.geojson'), 'zones.v2');
  assert.equal(page.global('importBaseName')('zones'), 'zones');
});

test('coordinate form: circle units, rectangle checks, polygon points', () => {
  const page = loadPage();
  const fields = page.global('coordinateZoneFields');
  const circle = { lat: '48.35', lon: '-4.65', radius: '5.0', unit: 'nm' };
  const cases = [
    ['circle', circle, { fields: { center_lat: 48.35, center_lon: -4.65, radius_nm: 5 } }],
    ['circle', { ...circle, radius: '10', unit: 'km' }, { fields: { center_lat: 48.35, center_lon: -4.65, radius_nm: 5.4 } }],
    ['circle', { ...circle, radius: '', unit: 'm' }, { fields: { center_lat: 48.35, center_lon: -4.65, radius_nm: 0 } }],
    ['circle', { ...circle, radius: '0', unit: 'furlong' }, { fields: { center_lat: 48.35, center_lon: -4.65, radius_nm: 5 } }],
    ['circle', { ...circle, radius: '1.23456' }, { fields: { center_lat: 48.35, center_lon: -4.65, radius_nm: 1.23 } }],
    ['circle', { ...circle, lat: '' }, { error: 'Coordonnées ou rayon invalides.' }],
    ['circle', { ...circle, radius: '-2' }, { error: 'Coordonnées ou rayon invalides.' }],
    ['circle', { ...circle, radius: '-0.5', unit: 'km' }, { error: 'Coordonnées ou rayon invalides.' }],
    ['rectangle', { north: '48.4', south: '48.3', west: '-4.8', east: '-4.5' },
      { fields: { min_lat: 48.3, min_lon: -4.8, max_lat: 48.4, max_lon: -4.5,
        points: [[-4.8, 48.3], [-4.5, 48.3], [-4.5, 48.4], [-4.8, 48.4], [-4.8, 48.3]] } }],
    ['rectangle', { north: '48.3', south: '48.3', west: '-4.8', east: '-4.5' },
      { error: 'Emprise rectangulaire invalide (vérifiez Nord > Sud et Est > Ouest).' }],
    ['rectangle', { north: '48.4', south: '48.3', west: '-4.5', east: '-4.8' },
      { error: 'Emprise rectangulaire invalide (vérifiez Nord > Sud et Est > Ouest).' }],
    ['rectangle', { north: 'x', south: '48.3', west: '-4.8', east: '-4.5' },
      { error: 'Emprise rectangulaire invalide (vérifiez Nord > Sud et Est > Ouest).' }],
    ['polygon', { points: ' 1 2\n3 4\n5 6 ' }, { fields: { points: [[2, 1], [4, 3], [6, 5]] } }],
    ['polygon', { points: '1 2\n3 4' }, { error: 'Veuillez renseigner au moins 3 points valides (lat, lon).' }],
  ];
  for (const [shape, form, expected] of cases) {
    assert.deepEqual(plain(fields(shape, form)), expected, `${shape} ${JSON.stringify(form)}`);
  }
});

test('drawing preview by shape and step', () => {
  const page = loadPage();
  const preview = page.global('drawPreviewGeometry');
  const base = { shape: 'polygon', step: 0, center: null, corner1: null, points: [] };
  const kinds = (g) => g && [g.type, g.type === 'Polygon' ? g.coordinates[0].length : g.coordinates.length];
  assert.equal(preview(base, 1, 1), null);
  assert.deepEqual(kinds(preview({ ...base, points: [[0, 0]] }, 1, 1)), ['LineString', 2]);
  const triangle = preview({ ...base, points: [[0, 0], [1, 0]] }, 1, 1);
  assert.deepEqual(plain(triangle), { type: 'Polygon', coordinates: [[[0, 0], [1, 0], [1, 1], [0, 0]]] });
  assert.deepEqual(kinds(preview({ ...base, shape: 'circle', step: 1, center: [48, -4] }, 48.01, -4)), ['Polygon', 65]);
  assert.equal(preview({ ...base, shape: 'circle', step: 0 }, 48, -4), null);
  assert.deepEqual(plain(preview({ ...base, shape: 'rectangle', step: 1, corner1: [2, 3] }, 1, 4)), {
    type: 'Polygon', coordinates: [[[3, 1], [4, 1], [4, 2], [3, 2], [3, 1]]],
  });
});

// A page with an in-memory local storage and a fetch answered by `route(method, url, init)`; the
// relay's status gives `relay()` writes waiting.
function storePage(route, relay = () => 0) {
  const storage = new Map();
  const page = loadPage({
    fetchAnswer: (url, init) => {
      if (!url.startsWith('/api/v1/zones')) return answer(200, { last_reject: null, pending: relay() });
      return route((init && init.method) || 'GET', url, init);
    },
  });
  page.context.localStorage = {
    getItem: (k) => (storage.has(k) ? storage.get(k) : null),
    setItem: (k, v) => storage.set(k, String(v)),
    removeItem: (k) => storage.delete(k),
  };
  page.context.confirm = () => true;
  page.storage = storage;
  page.outbox = () => JSON.parse(storage.get('kestrav-zones-outbox') || '[]');
  page.zoneCalls = () =>
    page.fetches
      .filter((f) => String(f.input).startsWith('/api/v1/zones'))
      .map((f) => ((f.init && f.init.method) || 'GET') + ' ' + f.input);
  return page;
}

const queued = () => answer(202, { message: 'Saisie conservée.' }, { 'x-kestrav-queued': '1' });
const zoneA = { id: 'ZONE-A', name: 'A', shape: 'polygon', points: [[0, 0], [1, 0], [1, 1]] };
const zoneB = { id: 'ZONE-B', name: 'B', shape: 'polygon', points: [[0, 0], [2, 0], [2, 2]] };

test('save then delete: the outbox keeps only what the server has not settled', async () => {
  const cases = [
    { name: 'both fail', post: 500, del: 500, outbox: [{ type: 'delete', id: 'ZONE-A' }] },
    { name: 'delete answered 404', post: 500, del: 404, outbox: [] },
    { name: 'delete answered 204', post: 503, del: 204, outbox: [] },
    { name: 'save accepted, delete fails', post: 201, del: 502, outbox: [{ type: 'delete', id: 'ZONE-A' }] },
  ];
  for (const c of cases) {
    const page = storePage((method) => {
      if (method === 'POST') return answer(c.post, '');
      if (method === 'DELETE') return answer(c.del, '');
      return answer(200, []);
    });
    await page.global('saveZone')(zoneA);
    assert.deepEqual(Object.keys(page.global('tacticalZones')), ['ZONE-A'], c.name);
    await page.global('deleteZone')('ZONE-A');
    assert.deepEqual(page.outbox(), c.outbox, c.name);
    assert.deepEqual(JSON.parse(page.storage.get('kestrav-tactical-zones')), {}, c.name);
  }
  // A zone whose delete was settled does not come back at the next pass.
  const page = storePage((method) => (method === 'GET' ? answer(200, []) : answer(404, '')));
  await page.global('saveZone')(zoneA);
  await page.global('deleteZone')('ZONE-A');
  await page.global('fetchZones')();
  assert.deepEqual(plain(page.global('tacticalZones')), {});
});

test('flush: 2xx, 400 and 404 settle, 403 blocks what follows, a network failure stops', async () => {
  const cases = [
    { name: '404 and 400 settle', answers: { 'DELETE /api/v1/zones/ZONE-A': 404, 'POST /api/v1/zones': 400 },
      sent: ['DELETE /api/v1/zones/ZONE-A', 'POST /api/v1/zones'], left: [] },
    { name: '403 holds back', answers: { 'DELETE /api/v1/zones/ZONE-A': 403, 'POST /api/v1/zones': 201 },
      sent: ['DELETE /api/v1/zones/ZONE-A'], left: ['ZONE-A', 'ZONE-B'] },
    { name: 'second refused', answers: { 'DELETE /api/v1/zones/ZONE-A': 200, 'POST /api/v1/zones': 500 },
      sent: ['DELETE /api/v1/zones/ZONE-A', 'POST /api/v1/zones'], left: ['ZONE-B'] },
    { name: 'network failure', answers: { 'DELETE /api/v1/zones/ZONE-A': 'throw' },
      sent: ['DELETE /api/v1/zones/ZONE-A'], left: ['ZONE-A', 'ZONE-B'] },
  ];
  for (const c of cases) {
    const page = storePage((method, url) => {
      const status = c.answers[method + ' ' + url];
      if (status === 'throw') throw new TypeError('Failed to fetch');
      return answer(status, '');
    });
    page.storage.set('kestrav-zones-outbox', JSON.stringify([null, { type: 'delete', id: 'ZONE-A' },
      { type: 'upsert', id: 'ZONE-B', zone: zoneB }]));
    await page.global('flushZonesOutbox')();
    assert.deepEqual(page.zoneCalls(), c.sent, c.name);
    assert.deepEqual(page.outbox().filter(Boolean).map((o) => o.id), c.left, c.name);
    // What stays is sent again, first, at the next pass.
    if (c.left.length) {
      await page.global('flushZonesOutbox')();
      const first = c.left[0] === 'ZONE-A' ? 'DELETE /api/v1/zones/ZONE-A' : 'POST /api/v1/zones';
      assert.equal(page.zoneCalls()[c.sent.length], first, c.name);
    }
  }
  // The percent-encoded id, and the zone as the POST body.
  const page = storePage(() => answer(200, ''));
  page.storage.set('kestrav-zones-outbox', JSON.stringify([{ type: 'delete', id: 'ZONE A/1' },
    { type: 'upsert', id: 'ZONE-B', zone: zoneB }]));
  await page.global('flushZonesOutbox')();
  assert.deepEqual(page.zoneCalls(), ['DELETE /api/v1/zones/ZONE%20A%2F1', 'POST /api/v1/zones']);
  assert.deepEqual(JSON.parse(page.fetches.at(-1).init.body), zoneB);
  assert.equal(page.fetches.at(-1).init.headers['Content-Type'], 'application/json');
});

test('an operation queued while a pass runs is kept', async () => {
  let release;
  const page = storePage((method) => {
    if (method === 'DELETE') return new Promise((r) => (release = () => r(answer(204, ''))));
    return answer(500, '');
  });
  page.storage.set('kestrav-zones-outbox', JSON.stringify([{ type: 'delete', id: 'ZONE-A' }]));
  const pass = page.global('flushZonesOutbox')();
  await new Promise((r) => setImmediate(r));
  // A newer operation for the same zone and one for another zone arrive meanwhile.
  await page.global('saveZone')({ ...zoneA, name: 'A2' });
  await page.global('saveZone')(zoneB);
  release();
  await pass;
  assert.deepEqual(page.outbox().map((o) => [o.type, o.id, o.zone.name]), [['upsert', 'ZONE-A', 'A2'], ['upsert', 'ZONE-B', 'B']]);
});

test('a write the relay queued is held: not sent again, kept over fresh lists until the relay let it go', async () => {
  let link = 'down';
  let relayWaiting = 0;
  let serverZones = [];
  const page = storePage((method, url) => {
    if (method === 'GET') {
      return link === 'down'
        ? answer(200, serverZones, { 'x-kestrav-cache': '2026-12-16T10:00:00+00:00' })
        : answer(200, serverZones);
    }
    if (link === 'up') return answer(201, '');
    relayWaiting++;
    return queued();
  }, () => relayWaiting);
  await page.global('saveZone')(zoneA);
  assert.deepEqual(page.outbox(), [{ type: 'upsert', id: 'ZONE-A', zone: zoneA, held: true }]);
  // A later failure of another kind, behind the held one, is still sent by the passes.
  await page.global('deleteZone')('ZONE-OLD');
  assert.deepEqual(page.outbox().map((o) => [o.id, !!o.held]), [['ZONE-A', true], ['ZONE-OLD', true]]);

  for (let i = 0; i < 3; i++) await page.global('fetchZones')();
  assert.deepEqual(page.zoneCalls().filter((c) => !c.startsWith('GET')), [
    'POST /api/v1/zones', 'DELETE /api/v1/zones/ZONE-OLD',
  ]);
  // The relay's copy does not list it, the held write still shows.
  assert.deepEqual(Object.keys(page.global('tacticalZones')), ['ZONE-A']);
  assert.equal(page.outbox().length, 2);

  // The link is back but the relay's replay is refused for now (503, retried): fresh lists without
  // the zone leave it shown, in the outbox and in the cache, and nothing is sent again.
  link = 'up';
  for (let i = 0; i < 2; i++) await page.global('fetchZones')();
  assert.deepEqual(Object.keys(page.global('tacticalZones')), ['ZONE-A']);
  assert.deepEqual(Object.keys(JSON.parse(page.storage.get('kestrav-tactical-zones'))), ['ZONE-A']);
  assert.equal(page.outbox().length, 2);
  assert.equal(page.zoneCalls().filter((c) => !c.startsWith('GET')).length, 2);

  // The relay delivered its queue: the next fresh list settles the held writes.
  relayWaiting = 0;
  serverZones = [zoneA];
  await page.global('fetchZones')();
  assert.deepEqual(page.outbox(), []);
  assert.deepEqual(Object.keys(page.global('tacticalZones')), ['ZONE-A']);
  assert.equal(page.zoneCalls().filter((c) => !c.startsWith('GET')).length, 2);

  // A write the relay gave up (refused by the server) is gone from the fresh list and from the page.
  link = 'down';
  await page.global('saveZone')(zoneB);
  link = 'up';
  relayWaiting = 0;
  await page.global('fetchZones')();
  assert.deepEqual(page.outbox(), []);
  assert.deepEqual(Object.keys(page.global('tacticalZones')), ['ZONE-A']);
});

test('a change on its way shows over a list applied before its answer', async () => {
  const cases = [
    { name: 'save', type: 'upsert', listed: [], act: (page) => page.global('saveZone')(zoneA), shown: ['ZONE-A'] },
    { name: 'delete', type: 'delete', listed: [zoneA], act: (page) => page.global('deleteZone')('ZONE-A'), shown: [] },
  ];
  for (const c of cases) {
    let answerWrite;
    const page = storePage((method) => {
      if (method === 'GET') return answer(200, c.listed, { 'x-kestrav-cache': '2026-12-16T10:00:00+00:00' });
      return new Promise((resolve) => {
        answerWrite = resolve;
      });
    });
    const sent = c.act(page);
    await page.global('fetchZones')();
    assert.deepEqual(Object.keys(page.global('tacticalZones')), c.shown, c.name);
    answerWrite(queued());
    await sent;
    assert.deepEqual(page.outbox().map((o) => [o.type, o.id, o.held]), [[c.type, 'ZONE-A', true]], c.name);
    await page.global('fetchZones')();
    assert.deepEqual(Object.keys(page.global('tacticalZones')), c.shown, c.name);
  }
});

test('a pass held by a non-queued failure keeps the held write and the rest in order', async () => {
  const page = storePage((method) => (method === 'GET' ? answer(503, { error: 'x' }) : answer(403, '')));
  page.storage.set('kestrav-zones-outbox', JSON.stringify([
    { type: 'upsert', id: 'ZONE-A', zone: zoneA, held: true },
    { type: 'upsert', id: 'ZONE-B', zone: zoneB },
  ]));
  await page.global('fetchZones')();
  await page.global('fetchZones')();
  assert.deepEqual(page.zoneCalls(), ['POST /api/v1/zones', 'GET /api/v1/zones', 'POST /api/v1/zones', 'GET /api/v1/zones']);
  assert.deepEqual(JSON.parse(page.fetches.find((f) => f.init && f.init.method === 'POST').init.body), zoneB);
  assert.equal(page.outbox().length, 2);
});

test('server lists: duplicates, pending operations over them, a failed read from the cache', async () => {
  let get = () => answer(200, [{ id: 'ZONE-A', name: 'old' }, { id: 'ZONE-C', name: 'C' }, { name: 'no id' },
    { id: 'ZONE-A', name: 'new' }, { id: 'ZONE-D', name: 'D' }]);
  const page = storePage((method) => (method === 'GET' ? get() : answer(500, '')));
  page.storage.set('kestrav-zones-outbox', JSON.stringify([{ type: 'delete', id: 'ZONE-D' },
    { type: 'upsert', id: 'ZONE-C', zone: { id: 'ZONE-C', name: 'mine' } }]));
  await page.global('fetchZones')();
  assert.deepEqual(plain(page.global('tacticalZones')), {
    'ZONE-A': { id: 'ZONE-A', name: 'new' }, 'ZONE-C': { id: 'ZONE-C', name: 'mine' },
  });
  assert.deepEqual(Object.keys(JSON.parse(page.storage.get('kestrav-tactical-zones'))), ['ZONE-A', 'ZONE-C']);

  const fallbacks = [
    () => answer(503, { error: 'Liaison COP hors ligne' }),
    () => answer(200, { not: 'a list' }),
    () => answer(200, 'not json'),
    () => {
      throw new TypeError('Failed to fetch');
    },
  ];
  for (const fallback of fallbacks) {
    get = fallback;
    page.storage.set('kestrav-tactical-zones', JSON.stringify({ 'ZONE-E': { id: 'ZONE-E' }, 'ZONE-D': { id: 'ZONE-D' } }));
    await page.global('fetchZones')();
    assert.deepEqual(Object.keys(page.global('tacticalZones')).sort(), ['ZONE-C', 'ZONE-E']);
  }
  page.storage.set('kestrav-tactical-zones', '{broken');
  await page.global('fetchZones')();
  assert.deepEqual(Object.keys(page.global('tacticalZones')), ['ZONE-C']);
});

test('storage that refuses writes leaves the zones working in memory', async () => {
  const page = storePage((method) => (method === 'GET' ? answer(200, [zoneB]) : answer(500, '')));
  page.context.localStorage.setItem = () => {
    throw new Error('QuotaExceededError');
  };
  await page.global('saveZone')(zoneA);
  await page.global('fetchZones')();
  assert.deepEqual(Object.keys(page.global('tacticalZones')), ['ZONE-B']);
  assert.deepEqual(page.outbox(), []);
});

test('zone list: count, swatch, dimensions, hostile names as text; export file name', async () => {
  const page = storePage(() => answer(200, ''));
  const byId = (id) => page.context.document.getElementById(id);
  setGlobal(page, 'tacticalZones', {
    'ZONE-1': { id: 'ZONE-1', name: '<img src=x onerror=alert(1)>', zone_type: 'search', shape: 'circle',
      center_lat: 48, center_lon: -4, radius_nm: 2.5, color: 'red' },
    'ZONE-2': { id: 'ZONE-2', name: 'R', zone_type: 'hazard', shape: 'rectangle', min_lat: 48.3, min_lon: -4.8,
      max_lat: 48.4, max_lon: -4.5, color: '#12ab9F' },
    'ZONE-3': { id: "ZONE-3'\"", name: 'P', zone_type: 'exercise', shape: 'polygon', points: [[0, 0], [1, 1]] },
  });
  page.global('renderZonesList')();
  assert.equal(byId('draw-zones-count').textContent, '3');
  const rows = byId('draw-zones-list').children;
  assert.equal(rows.length, 3);
  const swatch = (row) => row.children[0].style.backgroundColor;
  const name = (row) => row.children[1].children[0].children[0].textContent;
  const badge = (row) => row.children[1].children[0].children[1].textContent;
  const line = (row) => row.children[1].children[1].textContent;
  assert.deepEqual(rows.map(swatch), ['#EF4444', '#12ab9F', '#EF4444']);
  assert.equal(name(rows[0]), '<img src=x onerror=alert(1)>');
  assert.equal(rows[0].innerHTML, undefined);
  assert.deepEqual(rows.map(badge), ['SEARCH', 'HAZARD', 'EXERCISE']);
  assert.deepEqual(rows.map(line), [
    'CIRCLE • Rayon : 2.5 NM (4.6 km)',
    'RECTANGLE • Emprise : 48.30N 4.80W à 48.40N 4.50W',
    'POLYGON • 2 sommets',
  ]);
  const buttons = rows[2].children.slice(2);
  assert.deepEqual(buttons.map((b) => [b.textContent, b.title, b.getAttribute('data-on-click'), b.dataset.zoneId]), [
    ['Centrer', 'Centrer la carte', 'centerOnZone(this.dataset.zoneId)', "ZONE-3'\""],
    ['Suppr', 'Supprimer', 'deleteZone(this.dataset.zoneId)', "ZONE-3'\""],
  ]);

  setGlobal(page, 'tacticalZones', {});
  page.global('renderZonesList')();
  assert.equal(byId('draw-zones-list').children[0].textContent,
    'Aucune zone tactique active. Tracez-en une à main levée ou saisissez des coordonnées.');

  const fileName = page.global('zonesExportFileName');
  // Shortly after local midnight east of Greenwich it is still the previous day in UTC.
  assert.equal(fileName(new Date('2026-12-17T00:30:00+02:00')), 'zones-tactiques-2026-12-16.geojson');
  assert.equal(fileName(new Date('2026-01-05T23:59:59Z')), 'zones-tactiques-2026-01-05.geojson');
});

test('centring on a zone by its shape', () => {
  const page = loadPage();
  const map = page.global('map');
  setGlobal(page, 'tacticalZones', {
    c: { shape: 'circle', center_lat: 48, center_lon: 0 },
    r: { shape: 'rectangle', min_lat: 1, min_lon: 2, max_lat: 3, max_lon: 4 },
    p: { shape: 'polygon', points: [[5, 1], [-2, 3], [0, -1]] },
    n: { shape: 'circle' },
  });
  const center = page.global('centerOnZone');
  for (const id of ['c', 'r', 'p', 'n', 'unknown']) center(id);
  assert.deepEqual(plain(map.calls), [
    ['flyTo', { center: [0, 48], zoom: 11 }],
    ['fitBounds', [[2, 1], [4, 3]], { padding: 40 }],
    ['fitBounds', { sw: [-2, -1], ne: [5, 3] }, { padding: 40 }],
  ]);
});

test('drawing by clicks: circle radius floor and rounding, rectangle corners, polygon finish', async () => {
  const page = storePage(() => answer(201, ''));
  const map = page.global('map');
  const canvas = { style: {} };
  map.getCanvas = () => canvas;
  const byId = (id) => page.context.document.getElementById(id);
  byId('draw-free-name').value = '  ';
  byId('draw-free-type').value = 'surveillance';
  byId('draw-free-color').value = '#00FF00';
  byId('draw-free-remarks').value = '';
  const click = (lat, lng) => {
    for (const fn of map.handlers.click) fn({ lngLat: { lat, lng }, originalEvent: {} });
  };
  const saved = () => Object.values(page.global('tacticalZones')).at(-1);

  page.global('startDrawingAction')('circle');
  assert.equal(byId('draw-banner-text').textContent, 'Cliquez sur la carte pour définir le CENTRE du cercle');
  assert.equal(canvas.style.cursor, 'crosshair');
  click(48, -4);
  assert.equal(byId('draw-banner-text').textContent,
    'Déplacez la souris pour ajuster le rayon, puis cliquez pour valider le cercle');
  click(48, -4);
  await new Promise((r) => setImmediate(r));
  const circle = saved();
  assert.deepEqual(Object.keys(circle), ['id', 'created_at', 'name', 'zone_type', 'shape', 'color', 'center_lat',
    'center_lon', 'radius_nm', 'remarks']);
  assert.deepEqual([circle.name, circle.zone_type, circle.color, circle.radius_nm, circle.remarks],
    ['Zone circle', 'surveillance', '#00FF00', 0.1, null]);
  assert.ok(byId('draw-banner').classList.contains('hidden'));
  assert.equal(canvas.style.cursor, '');

  byId('draw-free-name').value = ' Alpha ';
  byId('draw-free-remarks').value = ' cap 270 ';
  page.global('startDrawingAction')('circle');
  click(48, -4);
  click(48 + ((1.23456 * 1852) / 6371000) * (180 / Math.PI), -4);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual([saved().name, saved().radius_nm, saved().remarks], ['Alpha', 1.23, 'cap 270']);

  page.global('startDrawingAction')('rectangle');
  click(48.4, -4.5);
  click(48.3, -4.8);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(plain(saved().points), [[-4.8, 48.3], [-4.5, 48.3], [-4.5, 48.4], [-4.8, 48.4], [-4.8, 48.3]]);

  page.global('startDrawingAction')('polygon');
  click(1, 1);
  click(2, 2);
  page.global('finishInteractiveDrawing')();
  assert.deepEqual(page.alerts, ['Le polygone nécessite au moins 3 sommets.']);
  assert.ok(page.global('drawingState.active'));
  assert.ok(byId('draw-finish-btn').classList.contains('hidden'));
  click(3, 1);
  assert.equal(byId('draw-banner-text').textContent, "Sommet 3 posé. Cliquez pour en ajouter d'autres ou terminez.");
  assert.ok(!byId('draw-finish-btn').classList.contains('hidden'));
  let prevented = false;
  for (const fn of map.handlers.dblclick) fn({ preventDefault: () => (prevented = true) });
  await new Promise((r) => setImmediate(r));
  assert.ok(prevented);
  assert.deepEqual(plain(saved().points), [[1, 1], [2, 2], [1, 3]]);
  assert.equal(page.global('drawingState.active'), false);
  // Idle: clicks make nothing.
  const count = Object.keys(page.global('tacticalZones')).length;
  click(5, 5);
  assert.equal(Object.keys(page.global('tacticalZones')).length, count);
});

test('the map draws the zones with geometry while the count includes every zone', () => {
  const page = loadPage();
  const drawn = {};
  page.global('map').getSource = (id) => (id === 'tactical-zones-source' ? { setData: (d) => (drawn.data = d) } : undefined);
  setGlobal(page, 'tacticalZones', {
    a: { id: 'a', shape: 'circle', center_lat: 0, center_lon: 0, radius_nm: 1 },
    b: { id: 'b', shape: 'polygon', points: [[0, 0], [1, 0], [1, 1]] },
    c: { id: 'c', shape: 'polygon', points: [[0, 0]] },
  });
  page.global('updateMapZonesSource')();
  assert.deepEqual(plain(drawn.data.features.map((f) => f.id)), ['a', 'b']);
  assert.equal(page.context.document.getElementById('draw-zones-count').textContent, '3');
});

test('"Tout supprimer": cancelled deletes nothing, accepted deletes every zone one after the other', async () => {
  const page = storePage(() => answer(204, ''));
  const ask = [];
  for (const accepted of [false, true]) {
    page.context.confirm = (text) => {
      ask.push(text);
      return accepted;
    };
    setGlobal(page, 'tacticalZones', { 'ZONE-A': zoneA, 'ZONE-B': zoneB });
    await page.global('clearAllZones')();
  }
  assert.deepEqual(ask, ['Supprimer toutes les zones tactiques ?', 'Supprimer toutes les zones tactiques ?']);
  assert.deepEqual(page.zoneCalls(), ['DELETE /api/v1/zones/ZONE-A', 'DELETE /api/v1/zones/ZONE-B']);
  assert.deepEqual(plain(page.global('tacticalZones')), {});
});
