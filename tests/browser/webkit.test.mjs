// The page in WebKitGTK 4.1, the engine of the station's window, against the real back-end: the
// track table is read by the page's worker (made from a blob address), which keeps the trails and
// gives one back for an edit, a change of the table is drawn at the next poll, and a track marker is
// placed without a 3D transform.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchWebKit, startStation, stopStation } from './rig.mjs';

let station;
let browser;

before(async () => {
  station = await startStation('kestrav-webkit-');
  browser = await launchWebKit();
});

after(async () => {
  if (browser) await browser.close();
  await stopStation(station);
});

function track(id, label, latitude, trail) {
  const position = (lat, at) => ({
    latitude: lat,
    longitude: -4.5,
    altitude_m: null,
    speed_knots: 6,
    course_deg: 90,
    heading_deg: 90,
    timestamp: at,
  });
  const now = new Date().toISOString();
  return {
    id,
    track_type: 'manual',
    classification: 'suspect',
    label,
    callsign: null,
    mmsi: null,
    vessel_type: null,
    stanag1166: 'TU',
    nationality: 'FRA',
    position: position(latitude, now),
    trail: trail.map((lat, k) => position(lat, new Date(Date.now() - (trail.length - k) * 60000).toISOString())),
    remarks: null,
    source_id: 'WEBKIT',
    updated_at: now,
  };
}

async function postTrack(body) {
  const res = await fetch(station.base + '/api/tracks', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.ok(res.ok, await res.text());
}

test('the worker reads the table, keeps the trails for an edit, and a change is drawn at the next poll', async () => {
  await postTrack(track('TRK-WEBKIT', 'Contact WebKit', 48.3, [48.27, 48.28, 48.29]));
  const listed = (await (await fetch(station.base + '/api/tracks')).json()).filter((t) => t.track_type !== 'ownship');
  await browser.goto(station.base + '/');

  const first = await browser.evaluate(async (want) => {
    while (document.getElementById('badge-tracks-count')?.textContent !== String(want)) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const t = tracks['TRK-WEBKIT'];
    return {
      worker: trackReader instanceof Worker,
      trailOnPage: 'trail' in t,
      trail: (await trackTrail('TRK-WEBKIT')).map((p) => p.latitude),
      card: !!document.querySelector('#tracks-list [data-track-id="TRK-WEBKIT"]'),
      marker: mapMarkers['TRK-WEBKIT'].getLngLat().lat,
    };
  }, listed.length);
  assert.deepEqual(first, { worker: true, trailOnPage: false, trail: [48.27, 48.28, 48.29], card: true, marker: 48.3 });

  // A change of the table reaches the list and the marker through the 2-second poll.
  await postTrack(track('TRK-WEBKIT', 'Contact déplacé', 48.31, [48.27, 48.28, 48.29]));
  const moved = await browser.evaluate(async () => {
    const card = () => document.querySelector('#tracks-list [data-track-id="TRK-WEBKIT"]')?.closest('.track-card');
    while (!card() || !card().textContent.includes('Contact déplacé')) await new Promise((r) => setTimeout(r, 50));
    const marker = mapMarkers['TRK-WEBKIT'];
    return { lat: marker.getLngLat().lat, transform: marker.getElement().style.transform };
  });
  assert.equal(moved.lat, 48.31);
  // The marker is placed and turned by its course with 2D functions only: a 3D one would give it a
  // compositing layer of its own.
  assert.match(moved.transform, /^translate\(-50%, -50%\) translate\(-?[\d.]+px, -?[\d.]+px\) rotateZ\(90deg\)$/);

  // An edit through the form sends back the trail that only the worker holds.
  await browser.evaluate(async () => {
    openTrackModalForEdit('TRK-WEBKIT');
    document.getElementById('trk-remarks').value = 'Vu depuis WebKit';
    await submitTrackForm();
  });
  const saved = await (await fetch(station.base + '/api/tracks/TRK-WEBKIT')).json();
  assert.equal(saved.remarks, 'Vu depuis WebKit');
  assert.deepEqual(
    saved.trail.slice(0, 3).map((p) => p.latitude),
    [48.27, 48.28, 48.29],
  );
});
