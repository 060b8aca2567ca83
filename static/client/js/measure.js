// The map's ruler: great-circle distance, initial true bearing and its reciprocal between two
// clicked points, or from a track to a clicked point.

const MEASURE_EARTH_R = 6371000;
const MEASURE_NM_M = 1852;
const MEASURE_BTN_ON =
  'flex items-center space-x-1.5 btn-primary px-3 py-1.5 rounded-xl shadow cursor-pointer text-xs';
const MEASURE_BTN_OFF =
  'flex items-center space-x-1.5 btn-outline hover:border-accent-500 px-3 py-1.5 rounded-xl transition shadow cursor-pointer text-xs';

const measureState = { active: false, step: 0, p1: null, p2: null };
let measureLayersReady = false;

function toRad(deg) {
  return (deg * Math.PI) / 180;
}

function measureDistanceMeters(lat1, lon1, lat2, lon2) {
  const dPhi = toRad(lat2 - lat1);
  const dLambda = toRad(lon2 - lon1);
  const a =
    Math.sin(dPhi / 2) ** 2 + Math.cos(toRad(lat1)) * Math.cos(toRad(lat2)) * Math.sin(dLambda / 2) ** 2;
  return MEASURE_EARTH_R * 2 * Math.atan2(Math.sqrt(a), Math.sqrt(1 - a));
}

function measureBearingDeg(lat1, lon1, lat2, lon2) {
  const phi1 = toRad(lat1);
  const phi2 = toRad(lat2);
  const dLambda = toRad(lon2 - lon1);
  const y = Math.sin(dLambda) * Math.cos(phi2);
  const x = Math.cos(phi1) * Math.sin(phi2) - Math.sin(phi1) * Math.cos(phi2) * Math.cos(dLambda);
  return ((Math.atan2(y, x) * 180) / Math.PI + 360) % 360;
}

function measureFigure(value) {
  return value.toFixed(value >= 10 ? 1 : 2);
}

function measureAngle(deg) {
  return String(Math.round(deg)).padStart(3, '0') + '°';
}

// The four readings from the first point to the second, both [longitude, latitude].
function measureReadings(p1, p2) {
  const d = measureDistanceMeters(p1[1], p1[0], p2[1], p2[0]);
  const bearing = measureBearingDeg(p1[1], p1[0], p2[1], p2[0]);
  return {
    nm: measureFigure(d / MEASURE_NM_M) + ' NM',
    km: '(' + measureFigure(d / 1000) + ' km)',
    azimuth: measureAngle(bearing),
    reverse: measureAngle((bearing + 180) % 360),
  };
}

function measureElement(id) {
  return document.getElementById(id);
}

function measureFeatures(p1, p2) {
  const features = [];
  for (const p of [p1, p2]) {
    if (p) features.push({ type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: p } });
  }
  if (p1 && p2) {
    features.push({ type: 'Feature', properties: {}, geometry: { type: 'LineString', coordinates: [p1, p2] } });
  }
  return { type: 'FeatureCollection', features };
}

function drawMeasure(p1, p2) {
  const source = map.getSource('measure-source');
  if (source) source.setData(measureFeatures(p1, p2));
}

function ensureMeasureLayers() {
  if (measureLayersReady) return;
  map.addSource('measure-source', { type: 'geojson', data: measureFeatures(null, null) });
  map.addLayer({
    id: 'measure-line',
    type: 'line',
    source: 'measure-source',
    filter: ['==', ['geometry-type'], 'LineString'],
    paint: { 'line-color': '#00D2FF', 'line-width': 2.5, 'line-dasharray': [2, 2] },
  });
  map.addLayer({
    id: 'measure-points',
    type: 'circle',
    source: 'measure-source',
    filter: ['==', ['geometry-type'], 'Point'],
    paint: {
      'circle-radius': 5,
      'circle-color': '#00D2FF',
      'circle-stroke-color': '#FFFFFF',
      'circle-stroke-width': 2,
    },
  });
  measureLayersReady = true;
}

function showMeasureReadings(p1, p2) {
  const r = measureReadings(p1, p2);
  measureElement('measure-dist-nm').textContent = r.nm;
  measureElement('measure-dist-km').textContent = r.km;
  measureElement('measure-azimuth').textContent = r.azimuth;
  measureElement('measure-azimuth-rev').textContent = r.reverse;
  measureElement('measure-values').classList.remove('hidden');
}

function resetMeasurePoints() {
  measureState.step = 0;
  measureState.p1 = null;
  measureState.p2 = null;
  drawMeasure(null, null);
  measureElement('measure-step-text').textContent = 'Cliquez le point de départ (ou une piste)';
  measureElement('measure-values').classList.add('hidden');
  measureElement('measure-reset-btn').classList.add('hidden');
}

function toggleMeasureTool(forceState) {
  measureState.active = typeof forceState === 'boolean' ? forceState : !measureState.active;
  const btn = measureElement('btn-measure');
  if (measureState.active) ensureMeasureLayers();
  resetMeasurePoints();
  btn.className = measureState.active ? MEASURE_BTN_ON : MEASURE_BTN_OFF;
  measureElement('measure-banner').classList.toggle('hidden', !measureState.active);
  map.getCanvas().style.cursor = measureState.active ? 'crosshair' : '';
}

function onMeasureMapClick(lngLat) {
  if (!measureState.active) return;
  const point = [lngLat.lng, lngLat.lat];
  if (measureState.step === 2) resetMeasurePoints();
  if (measureState.step === 0) {
    measureState.p1 = point;
    measureState.step = 1;
    measureElement('measure-step-text').textContent = 'Point 1 fixé → Cliquez le point d\'arrivée';
    drawMeasure(point, null);
    return;
  }
  measureState.p2 = point;
  measureState.step = 2;
  drawMeasure(measureState.p1, point);
  showMeasureReadings(measureState.p1, point);
  measureElement('measure-step-text').textContent = 'Mesure effectuée';
  measureElement('measure-reset-btn').classList.remove('hidden');
}

function onMeasureMouseMove(lngLat) {
  if (!measureState.active || measureState.step !== 1 || !measureState.p1) return;
  const point = [lngLat.lng, lngLat.lat];
  drawMeasure(measureState.p1, point);
  showMeasureReadings(measureState.p1, point);
}

function startMeasureFromTrack(trackId) {
  const t = tracks[trackId];
  if (!t || !t.position) return;
  if (!measureState.active) toggleMeasureTool(true);
  else resetMeasurePoints();
  measureState.p1 = [t.position.longitude, t.position.latitude];
  measureState.step = 1;
  measureElement('measure-step-text').textContent =
    'Origine : ' + t.label + ' → Cliquez la cible ou le 2e point';
  drawMeasure(measureState.p1, null);
  revealMapOnMobile();
}

function onMeasureKeyDown(ev) {
  if (ev.key === 'Escape' && measureState.active) toggleMeasureTool(false);
}

map.on('click', (e) => onMeasureMapClick(e.lngLat));
map.on('mousemove', (e) => onMeasureMouseMove(e.lngLat));
document.addEventListener('keydown', onMeasureKeyDown);
