// Aerodromes (runway pairing, symbols, popup) and coastal infrastructures, and the photo gallery,
// run in the real scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, loadPage } from './harness.mjs';
import { setGlobal } from './globals.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));

test('runway lines: pairs of equal size, dimensions and the French half of the surface', () => {
  const page = loadPage();
  const lines = page.global('runwayLines');
  const cases = [
    [
      [
        { designator: '11', length_m: 2165, width_m: 30, surface: 'Revêtue / Paved' },
        { designator: '29', length_m: 2165, width_m: 30, surface: 'Revêtue / Paved' },
      ],
      [{ name: '11/29', dimensions: '2165 × 30 m', surface: 'Revêtue' }],
    ],
    [
      [
        { designator: '04', length_m: 1200, width_m: 30, surface: 'Herbe' },
        { designator: '22', length_m: 1100, width_m: 30, surface: 'Herbe' },
      ],
      [{ name: '04', dimensions: '1200 × 30 m', surface: 'Herbe' }, { name: '22', dimensions: '1100 × 30 m', surface: 'Herbe' }],
    ],
    [[{ designator: 'H1', surface: 'Béton\u00a0/\u00a0Concrete' }], [{ name: 'H1', dimensions: '', surface: 'Béton\u00a0/\u00a0Concrete' }]],
    [[{ designator: '08', length_m: 800 }], [{ name: '08', dimensions: '800 × ? m', surface: '' }]],
  ];
  for (const [runways, expected] of cases) assert.deepEqual(plain(lines(runways)), expected);
});

test('aerodrome symbols, kinds, labels and popup', () => {
  const page = loadPage();
  const icon = page.global('aerodromeIcon');
  const kind = page.global('aerodromeKind');
  const cases = [
    [{ category: 'aerodrome', civil: true, military: true }, 'ad-civil', 'AÉRODROME'],
    [{ category: 'aerodrome', civil: false, military: true }, 'ad-military', 'AÉRODROME MILITAIRE'],
    [{ category: 'aerodrome', civil: false, military: false }, 'ad-civil', 'AÉRODROME'],
    [{ category: 'heliport', civil: false, military: true }, 'ad-heli', 'HÉLISTATION'],
  ];
  for (const [a, i, k] of cases) assert.deepEqual([icon(a), kind(a)], [i, k]);
  const features = page.global('aerodromeFeatures')([{ id: 'h1', name: 'Hôpital', icao: null, category: 'heliport', latitude: 48, longitude: -4 }]);
  assert.equal(features.features[0].properties.label, 'Hôpital');

  const html = page.global('aerodromePopupHtml')(
    { name: '<b>Brest</b>', icao: 'LFRB', category: 'aerodrome', civil: true, status: 'Ouvert', elevation_ft: 325, runways: [], radios: [{ service: 'TWR', callsign: 'Brest', frequency: '118.500' }], sections: [{ title: 'Horaires', fields: [['Lundi', 'H24']] }, { title: 'Carburant', fields: [] }] },
    { source: 'SIA', airac_cycle: '2513' },
  );
  for (const part of ['&lt;b&gt;Brest&lt;/b&gt;', 'LFRB · AÉRODROME', 'Ouvert · Alt. 325 ft', 'Fréquences', '<b>118.500</b>', '<details class="mt-1" open>', 'Lundi : H24', 'SIA · AIRAC 2513']) {
    assert.ok(html.includes(part), part);
  }
  assert.ok(!html.includes('Pistes'));
  const bare = page.global('aerodromePopupHtml')({ name: 'X', category: 'aerodrome', status: 'Fermé' }, { source: 'SIA' });
  assert.ok(bare.includes("Fiche détaillée non disponible dans l'instantané."));
  assert.ok(bare.includes('Alt. ? ft'));
});

test('coastal infrastructures: symbols by category, escaped popups, filter boxes', async () => {
  const list = [
    { name: 'CROSS Corsen', category: 'cross_mrcc', latitude: 48.4, longitude: -4.8, vhf_channel: '16', telephone: '196' },
    { name: '<script>x</script>', category: 'lighthouse', latitude: 48.3, longitude: -4.6, details: 'veille' },
  ];
  const page = loadPage({ fetchAnswer: (url) => (url === '/api/infrastructures' ? answer(200, list) : answer(404, '')) });
  page.context.maplibregl.Marker.prototype.remove = function () {};
  await page.global('fetchInfrastructures')();
  const markers = page.global('infraMarkers');
  assert.deepEqual(markers.map((m) => [m.category, m.el.textContent]), [['cross_mrcc', '📡'], ['semaphore', '🗼']]);
  const popup = markers[1].marker.getPopup().html;
  assert.ok(popup.includes('&lt;script&gt;') && popup.includes('SÉMAPHORE') && popup.includes('<i>veille</i>'));
  assert.ok(markers[0].marker.getPopup().html.includes('VHF : 16') && markers[0].marker.getPopup().html.includes('Tél : 196'));
  const byId = (id) => page.context.document.getElementById(id);
  byId('filter-cross').checked = true;
  byId('filter-semaphores').checked = false;
  page.global('updateFilters')();
  assert.deepEqual(markers.map((m) => m.el.style.display), ['', 'none']);
});

test('the photo gallery: cells, removal right, thumbnails through encoded paths', async () => {
  const page = loadPage({ fetchAnswer: () => answer(404, '') });
  setGlobal(page, 'currentProfile', { role: 'unit', callsign: 'ALFA' });
  setGlobal(page, 'tracks', {
    'T/1': { id: 'T/1', label: '<b>Cargo</b>', photos: [{ id: 'p1', taken_by: 'ALFA', taken_at: '2026-12-16T09:00:00Z' }, { id: 'p 2', taken_by: 'BRAVO' }] },
    T2: { id: 'T2', label: 'Vide' },
  });
  page.context.URL = { revokeObjectURL() {}, createObjectURL() { return 'blob:x'; } };
  await page.global('openTrackPhotos')('T/1');
  const overlay = page.context.document.getElementById('track-photos-overlay');
  assert.ok(overlay);
  const panel = overlay.children[0];
  assert.equal(panel.children[0].children[0].textContent, 'Photos — <b>Cargo</b>');
  const grid = panel.children[2];
  const removable = grid.children.map((cell) => cell.children.some((c) => c.textContent === 'Retirer'));
  assert.deepEqual(removable, [true, false]);
  const remove = grid.children[0].children[2];
  assert.equal(remove.getAttribute('data-on-click'), 'deleteTrackPhoto(this.dataset.track, this.dataset.photo)');
  assert.deepEqual([remove.dataset.track, remove.dataset.photo], ['T/1', 'p1']);
  await new Promise((r) => setImmediate(r));
  const thumbs = page.fetches.map((f) => f.input).filter((u) => u.startsWith('/api/v1/photos/'));
  assert.deepEqual(thumbs, ['/api/v1/photos/p1?size=thumb', '/api/v1/photos/p%202?size=thumb']);

  await page.global('openTrackPhotos')('T2');
  const again = page.context.document.getElementById('track-photos-overlay');
  assert.notEqual(again, overlay);
  assert.equal(again.children[0].children[2].children[0].textContent, 'Aucune photo pour cette piste.');
});

test('removing a photo: a refusal alerts, success rebuilds without it', async () => {
  for (const [reply, alerts, left] of [[answer(403, ''), ['Suppression impossible.'], 2], [answer(204, ''), [], 1]]) {
    const page = loadPage({ fetchAnswer: (url, init) => (init && init.method === 'DELETE' ? reply : answer(404, '')) });
    setGlobal(page, 'currentProfile', { role: 'admin', callsign: 'PC' });
    setGlobal(page, 'tracks', { T1: { id: 'T1', label: 'x', photos: [{ id: 'p1' }, { id: 'p2' }] } });
    await page.global('deleteTrackPhoto')('T1', 'p1');
    assert.ok(page.fetches.some((f) => f.input === '/api/v1/tracks/T1/photos/p1'));
    assert.deepEqual(page.alerts, alerts);
    assert.equal(page.global('tracks.T1.photos.length'), left);
  }
});
