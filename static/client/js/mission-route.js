// The mission route on the map (points, labels and the line through them) and the map pick mode,
// in which each click on the map hands a position to a mission screen until "Terminer".

const MISSION_ROUTE_SOURCE = 'mission-route';
const MISSION_ROUTE_LAYERS = ['mission-route-line', 'mission-route-points', 'mission-route-labels'];
const MISSION_ROUTE_COLOR = '#F59E0B';

// The pick in progress: { onPoint, onDone, covering }, or null.
let missionPick = null;

function validPoint(w) {
  return !!w && Number.isFinite(w.latitude) && Number.isFinite(w.longitude);
}

// Points labelled by name (or by their rank among the kept points), and the line through them.
function missionRouteData(waypoints) {
  const kept = (waypoints || []).filter(validPoint);
  const features = kept.map((w, i) => ({
    type: 'Feature',
    properties: { label: w.name ? String(w.name) : String(i + 1) },
    geometry: { type: 'Point', coordinates: [w.longitude, w.latitude] },
  }));
  if (kept.length >= 2) {
    features.push({
      type: 'Feature',
      properties: {},
      geometry: { type: 'LineString', coordinates: kept.map((w) => [w.longitude, w.latitude]) },
    });
  }
  return { type: 'FeatureCollection', features };
}

function addMissionRouteLayers() {
  map.addLayer({
    id: 'mission-route-line',
    type: 'line',
    source: MISSION_ROUTE_SOURCE,
    filter: ['==', ['geometry-type'], 'LineString'],
    paint: { 'line-color': MISSION_ROUTE_COLOR, 'line-width': 3 },
  });
  map.addLayer({
    id: 'mission-route-points',
    type: 'circle',
    source: MISSION_ROUTE_SOURCE,
    filter: ['==', ['geometry-type'], 'Point'],
    paint: {
      'circle-radius': 5,
      'circle-color': MISSION_ROUTE_COLOR,
      'circle-stroke-color': '#0F172A',
      'circle-stroke-width': 1.5,
    },
  });
  map.addLayer({
    id: 'mission-route-labels',
    type: 'symbol',
    source: MISSION_ROUTE_SOURCE,
    filter: ['==', ['geometry-type'], 'Point'],
    layout: {
      'text-field': ['get', 'label'],
      'text-font': ['Open Sans Bold'],
      'text-size': 11,
      'text-offset': [0, 1.2],
      'text-allow-overlap': true,
    },
    paint: { 'text-color': '#FFFFFF', 'text-halo-color': '#0F172A', 'text-halo-width': 2 },
  });
}

function showMissionRoute(waypoints, fit = false) {
  const kept = (waypoints || []).filter(validPoint);
  const data = missionRouteData(kept);
  const source = map.getSource(MISSION_ROUTE_SOURCE);
  if (source) {
    source.setData(data);
  } else {
    map.addSource(MISSION_ROUTE_SOURCE, { type: 'geojson', data });
    addMissionRouteLayers();
  }
  if (fit && kept.length) {
    const first = [kept[0].longitude, kept[0].latitude];
    const bounds = kept.reduce(
      (b, w) => b.extend([w.longitude, w.latitude]),
      new maplibregl.LngLatBounds(first, first),
    );
    map.fitBounds(bounds, { padding: 80, maxZoom: 13 });
  }
}

function clearMissionRoute() {
  for (const id of MISSION_ROUTE_LAYERS) {
    if (map.getLayer(id)) map.removeLayer(id);
  }
  if (map.getSource(MISSION_ROUTE_SOURCE)) map.removeSource(MISSION_ROUTE_SOURCE);
}

// While a pick runs, the mission overlays still open (the list under the editor, a sheet) are
// hidden as well, so that the map and the banner can be reached; they come back when it ends.
function startMissionPick(message, onPoint, onDone) {
  stopMissionPick(false);
  const covering = [...document.querySelectorAll('.mission-overlay:not(.hidden)')];
  for (const overlay of covering) overlay.classList.add('hidden');
  missionPick = { onPoint, onDone, covering };
  const banner = document.createElement('div');
  banner.id = 'mission-pick-banner';
  banner.className =
    'fixed top-3 left-1/2 -translate-x-1/2 flex items-center gap-3 px-3 py-2 rounded-lg border ' +
    'border-amber-500 bg-[#212B35] text-sm shadow-lg';
  banner.style.zIndex = '2500';
  banner.innerHTML =
    '<span>' + escHtml(message) + '</span>' +
    '<button type="button" class="btn-primary px-2.5 py-1 rounded text-xs" data-on-click="stopMissionPick(true)">Terminer</button>';
  document.body.appendChild(banner);
  map.getCanvas().style.cursor = 'crosshair';
  revealMapOnMobile();
}

function stopMissionPick(notify) {
  const banner = document.getElementById('mission-pick-banner');
  if (banner) banner.remove();
  if (!missionPick) return;
  const pick = missionPick;
  missionPick = null;
  map.getCanvas().style.cursor = '';
  for (const overlay of pick.covering) overlay.classList.remove('hidden');
  if (notify && pick.onDone) pick.onDone();
}

map.on('click', (e) => {
  if (missionPick && missionPick.onPoint) missionPick.onPoint(e.lngLat.lat, e.lngLat.lng);
});
