// Tactical zones on the map and in the zones dialog: the zone layers and their popup, the tabs and
// the list of active zones, centring and the GeoJSON export; also the drawing state, its banner
// and the live preview of a shape being drawn. Zone texts (names, types, remarks) reach the page
// as text only; an identifier travels in a data attribute read back by the declared action.

const ZONE_SWATCH_FALLBACK = '#EF4444';
const DRAW_TABS = ['free', 'coords', 'import', 'list'];
const DRAW_TAB_ON = 'flex-1 py-2.5 text-center text-accent-400 border-b-2 border-accent-500';
const DRAW_TAB_OFF = 'flex-1 py-2.5 text-center text-slate-400 hover:text-slate-200';
const COORD_SHAPES = ['circle', 'rectangle', 'polygon'];

const drawingState = {
  active: false,
  shape: null,
  step: 0,
  center: null,
  corner1: null,
  points: [],
  name: '',
  zone_type: '',
  color: ZONE_DEFAULT_COLOR,
  remarks: '',
};

function zoneElement(id) {
  return document.getElementById(id);
}

function featureCollection(features = []) {
  return { type: 'FeatureCollection', features };
}

// ---- Drawing banner and preview ----

function setDrawBanner(text) {
  zoneElement('draw-banner-text').textContent = text;
}

function setDrawPreview(geometry) {
  const source = map.getSource('tactical-draw-preview');
  if (!source) return;
  source.setData(featureCollection(geometry ? [{ type: 'Feature', properties: {}, geometry }] : []));
}

// The preview of the shape being drawn with the pointer at (lat, lon), or null for none.
function drawPreviewGeometry(state, lat, lon) {
  if (state.shape === 'circle' && state.step === 1 && state.center) {
    const radiusNm = haversineDistanceMeters(state.center[0], state.center[1], lat, lon) / METERS_PER_NM;
    return { type: 'Polygon', coordinates: buildCirclePolygon(state.center[0], state.center[1], radiusNm) };
  }
  if (state.shape === 'rectangle' && state.step === 1 && state.corner1) {
    return { type: 'Polygon', coordinates: [rectangleFields(state.corner1[0], state.corner1[1], lat, lon).points] };
  }
  if (state.shape === 'polygon' && state.points.length >= 1) {
    const line = [...state.points, [lon, lat]];
    if (line.length >= 3) line.push(line[0]);
    return line.length >= 4 ? { type: 'Polygon', coordinates: [line] } : { type: 'LineString', coordinates: line };
  }
  return null;
}

function addPreviewLayers() {
  map.addLayer({
    id: 'tactical-preview-fill',
    type: 'fill',
    source: 'tactical-draw-preview',
    paint: { 'fill-color': '#38BDF8', 'fill-opacity': 0.3 },
  });
  map.addLayer({
    id: 'tactical-preview-line',
    type: 'line',
    source: 'tactical-draw-preview',
    paint: { 'line-color': '#38BDF8', 'line-width': 2, 'line-dasharray': [2, 2] },
  });
}

// ---- Dialog ----

function openDrawModal() {
  zoneElement('modal-draw').classList.remove('hidden');
  renderZonesList();
}

function closeDrawModal() {
  zoneElement('modal-draw').classList.add('hidden');
}

function switchDrawTab(tab) {
  for (const t of DRAW_TABS) {
    zoneElement('draw-tab-' + t).classList.toggle('hidden', t !== tab);
    zoneElement('draw-tab-' + t + '-btn').className = t === tab ? DRAW_TAB_ON : DRAW_TAB_OFF;
  }
  if (tab === 'list') renderZonesList();
}

function onCoordShapeTypeChange(shape) {
  for (const s of COORD_SHAPES) zoneElement('draw-form-' + s).classList.toggle('hidden', s !== shape);
}

// ---- Zones on the map ----

// The zones' source and the drawing preview's, both empty until the first pass and move.
function addZoneSources() {
  map.addSource('tactical-zones-source', { type: 'geojson', data: featureCollection() });
  map.addSource('tactical-draw-preview', { type: 'geojson', data: featureCollection() });
}

function initTacticalZonesLayers() {
  addZoneSources();
  map.addLayer({
    id: 'tactical-zones-fill',
    type: 'fill',
    source: 'tactical-zones-source',
    paint: { 'fill-color': ['get', 'color'], 'fill-opacity': 0.22 },
  });
  map.addLayer({
    id: 'tactical-zones-outline',
    type: 'line',
    source: 'tactical-zones-source',
    paint: { 'line-color': ['get', 'color'], 'line-width': 2.5, 'line-dasharray': [3, 2] },
  });
  map.addLayer({
    id: 'tactical-zones-labels',
    type: 'symbol',
    source: 'tactical-zones-source',
    layout: {
      'text-field': ['get', 'name'],
      'text-font': ['Open Sans Bold'],
      'text-size': 11,
      'text-anchor': 'center',
      'text-allow-overlap': true,
    },
    paint: { 'text-color': '#FFFFFF', 'text-halo-color': '#0F172A', 'text-halo-width': 2 },
  });
  addPreviewLayers();
  map.on('click', 'tactical-zones-fill', onZoneLayerClick);
  map.on('mouseenter', 'tactical-zones-fill', () => {
    if (!drawingState.active) map.getCanvas().style.cursor = 'pointer';
  });
  map.on('mouseleave', 'tactical-zones-fill', () => {
    if (!drawingState.active) map.getCanvas().style.cursor = '';
  });
  return fetchZones();
}

function updateMapZonesSource() {
  const source = map.getSource('tactical-zones-source');
  if (!source) return;
  const features = Object.values(tacticalZones).map(zoneToGeoJSONFeature).filter(Boolean);
  source.setData(featureCollection(features));
  zoneElement('draw-zones-count').textContent = String(Object.keys(tacticalZones).length);
}

function zoneTextElement(tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  el.textContent = text;
  return el;
}

function zoneTypeBadge(zoneType) {
  return zoneTextElement(
    'span',
    'px-1.5 py-0.5 rounded bg-slate-700 text-slate-200 text-[9px] font-bold tracking-wide',
    String(zoneType ?? '').toUpperCase(),
  );
}

function zoneButton(text, title, action, zoneId, className) {
  const btn = zoneTextElement('button', className, text);
  if (title) btn.title = title;
  btn.dataset.zoneId = zoneId;
  btn.setAttribute('data-on-click', action + '(this.dataset.zoneId)');
  return btn;
}

// The popup of a clicked zone, from its feature's properties.
function zonePopupNode(p) {
  const box = document.createElement('div');
  box.className = 'text-slate-900 text-xs leading-snug space-y-0.5';
  const head = document.createElement('div');
  head.className = 'flex items-center gap-1.5';
  head.append(zoneTextElement('b', '', String(p.name ?? '')), zoneTypeBadge(p.zone_type));
  box.appendChild(head);
  box.appendChild(zoneTextElement('div', '', 'Forme : ' + String(p.shape ?? '')));
  const radius = Number(p.radius_nm);
  if (p.radius_nm !== null && p.radius_nm !== undefined && radius) {
    box.appendChild(
      zoneTextElement('div', '', 'Rayon : ' + radius.toFixed(2) + ' NM (' + (radius * 1.852).toFixed(1) + ' km)'),
    );
  }
  if (p.remarks) box.appendChild(zoneTextElement('i', 'block', String(p.remarks)));
  box.appendChild(
    zoneButton('Supprimer', '', 'deleteZone', p.id, 'mt-1 px-2 py-0.5 rounded bg-rose-700 text-white text-[10px]'),
  );
  return box;
}

function onZoneLayerClick(e) {
  if (drawingState.active || !e.features || !e.features.length) return;
  new maplibregl.Popup({ offset: 10 })
    .setLngLat(e.lngLat)
    .setDOMContent(zonePopupNode(e.features[0].properties || {}))
    .addTo(map);
}

function centerOnZone(id) {
  const z = tacticalZones[id];
  if (!z) return;
  closeDrawModal();
  if (z.shape === 'circle' && hasZoneValue(z.center_lat) && hasZoneValue(z.center_lon)) {
    map.flyTo({ center: [z.center_lon, z.center_lat], zoom: 11 });
  } else if (hasZoneValue(z.min_lat) && hasZoneValue(z.min_lon) && hasZoneValue(z.max_lat) && hasZoneValue(z.max_lon)) {
    map.fitBounds([[z.min_lon, z.min_lat], [z.max_lon, z.max_lat]], { padding: 40 });
  } else if (Array.isArray(z.points) && z.points.length > 0) {
    const bounds = z.points.reduce((b, p) => b.extend(p), new maplibregl.LngLatBounds(z.points[0], z.points[0]));
    map.fitBounds(bounds, { padding: 40 });
  }
}

// ---- List ----

function zoneSwatchColor(color) {
  return typeof color === 'string' && /^#[0-9A-Fa-f]{6}$/.test(color) ? color : ZONE_SWATCH_FALLBACK;
}

// A position as absolute values with hemisphere letters, 2 decimals: "48.30N 4.80W".
function zoneCornerText(lat, lon) {
  return (
    Math.abs(lat).toFixed(2) + (lat < 0 ? 'S' : 'N') + ' ' + Math.abs(lon).toFixed(2) + (lon < 0 ? 'W' : 'E')
  );
}

function zoneDimensionsText(z) {
  if (z.shape === 'circle' && z.radius_nm) {
    return 'Rayon : ' + z.radius_nm + ' NM (' + (Number(z.radius_nm) * 1.852).toFixed(1) + ' km)';
  }
  if (z.shape === 'rectangle' && hasZoneValue(z.min_lat) && hasZoneValue(z.min_lon) && hasZoneValue(z.max_lat) && hasZoneValue(z.max_lon)) {
    return 'Emprise : ' + zoneCornerText(z.min_lat, z.min_lon) + ' à ' + zoneCornerText(z.max_lat, z.max_lon);
  }
  if (Array.isArray(z.points) && z.points.length > 0) return z.points.length + ' sommets';
  return '';
}

function zoneListEntry(z) {
  const row = document.createElement('div');
  row.className = 'flex items-center gap-2 p-2 rounded-lg bg-[#181F27] border border-[#37424E]';
  const swatch = document.createElement('span');
  swatch.className = 'w-3 h-3 rounded-full shrink-0';
  swatch.style.backgroundColor = zoneSwatchColor(z.color);
  const body = document.createElement('div');
  body.className = 'flex-1 min-w-0';
  const head = document.createElement('div');
  head.className = 'flex items-center gap-1.5';
  head.append(zoneTextElement('b', 'truncate', String(z.name ?? '')), zoneTypeBadge(z.zone_type));
  body.append(
    head,
    zoneTextElement(
      'div',
      'text-[10px] text-slate-400 font-mono',
      String(z.shape ?? '').toUpperCase() + ' • ' + zoneDimensionsText(z),
    ),
  );
  row.append(
    swatch,
    body,
    zoneButton('Centrer', 'Centrer la carte', 'centerOnZone', z.id, 'btn-outline px-2 py-1 rounded text-[10px]'),
    zoneButton('Suppr', 'Supprimer', 'deleteZone', z.id, 'px-2 py-1 rounded text-[10px] bg-rose-700 hover:bg-rose-600 text-white'),
  );
  return row;
}

function renderZonesList() {
  const list = zoneElement('draw-zones-list');
  if (!list) return;
  const zones = Object.values(tacticalZones);
  zoneElement('draw-zones-count').textContent = String(zones.length);
  if (!zones.length) {
    list.replaceChildren(
      zoneTextElement(
        'div',
        'text-xs text-slate-400 italic',
        'Aucune zone tactique active. Tracez-en une à main levée ou saisissez des coordonnées.',
      ),
    );
    return;
  }
  list.replaceChildren(...zones.map(zoneListEntry));
}

// ---- Export ----

function zonesExportFileName(now) {
  return 'zones-tactiques-' + now.toISOString().slice(0, 10) + '.geojson';
}

function exportZonesGeoJSON() {
  const features = Object.values(tacticalZones).map(zoneToGeoJSONFeature).filter(Boolean);
  const blob = new Blob([JSON.stringify(featureCollection(features), null, 2)], { type: 'application/geo+json' });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = zonesExportFileName(new Date());
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}
