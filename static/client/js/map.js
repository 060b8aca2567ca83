// The map (MapLibre GL JS), its base layers and sea-mark overlay, the data filters, the history
// line of a track and the switching between views. Every image comes from the station: raster
// tiles from its tile route, label glyphs from its glyph route. Also the page-wide helpers
// escHtml and inferStanag1166.

const NARROW_SCREEN_PX = 768;
const VIEWS = ['map', 'tracks', 'chat', 'fleet', 'settings'];
const SIDE_MODULES = ['tracks', 'chat', 'fleet', 'settings'];
const BASE_MAPS = ['osm', 'dark', 'sat', 'ign-plan', 'ign-ortho'];

// MapLibre fetches tiles from its workers, which do not resolve paths against the page: the
// templates are made absolute on the page's own origin.
function stationUrl(path) {
  return window.location.origin + path;
}

function rasterSource(layer, attribution) {
  return {
    type: 'raster',
    tiles: [stationUrl('/api/v1/tiles/' + layer + '/{z}/{x}/{y}')],
    tileSize: 256,
    attribution,
  };
}

const MAP_STYLE = {
  version: 8,
  glyphs: stationUrl('/static/glyphs/{fontstack}/{range}.pbf'),
  sources: {
    osm: rasterSource('osm', '&copy; OpenStreetMap'),
    dark: rasterSource('dark', '&copy; CARTO'),
    sat: rasterSource('sat', 'Tiles &copy; Esri'),
    'ign-plan': rasterSource('ign-plan', '&copy; IGN Géoplateforme'),
    'ign-ortho': rasterSource('ign-ortho', '&copy; IGN Géoplateforme'),
    openseamap: rasterSource('seamark', '&copy; OpenSeaMap'),
  },
  layers: [
    { id: 'osm-layer', type: 'raster', source: 'osm', minzoom: 0, maxzoom: 19 },
    { id: 'dark-layer', type: 'raster', source: 'dark', layout: { visibility: 'none' } },
    { id: 'sat-layer', type: 'raster', source: 'sat', layout: { visibility: 'none' } },
    { id: 'ign-plan-layer', type: 'raster', source: 'ign-plan', minzoom: 0, maxzoom: 19, layout: { visibility: 'none' } },
    { id: 'ign-ortho-layer', type: 'raster', source: 'ign-ortho', minzoom: 0, maxzoom: 19, layout: { visibility: 'none' } },
    { id: 'openseamap-layer', type: 'raster', source: 'openseamap', minzoom: 0, maxzoom: 18 },
  ],
};

const HTML_SPECIAL = /[&<>"']/;

function escHtml(s) {
  if (s === null || s === undefined) return '';
  const text = String(s);
  if (!HTML_SPECIAL.test(text)) return text;
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function inferStanag1166(t) {
  if (t && t.stanag1166) return t.stanag1166;
  if (!t) return 'TU';
  const vt = (t.vessel_type || '').toLowerCase();
  const l = (t.label || '').toUpperCase();
  if (vt.includes('fishing') || l.startsWith('F/V') || l.includes('PECHE') || l.includes('CHALUT')) return 'TU';
  if (vt.includes('sailing')) return 'YAC';
  if (vt.includes('pleasure') || vt.includes('yacht')) return 'MYAC';
  if (vt.includes('bulk') || vt.includes('tanker')) return 'TMB';
  if (['cargo', 'passenger', 'ferry', 'merchant'].some((w) => vt.includes(w))) return 'TM';
  return t.track_type === 'ais' ? 'TM' : 'TU';
}

// Text in a popup can be selected without starting a pan of the map.
function keepPopupPointer(ev) {
  const target = ev.target;
  if (!target || !target.closest) return;
  if (target.closest('.maplibregl-popup-content') && !target.closest('button')) ev.stopPropagation();
}

if (window.pmtiles) {
  const pmtilesProtocol = new pmtiles.Protocol();
  maplibregl.addProtocol('pmtiles', pmtilesProtocol.tile);
}
for (const type of ['pointerdown', 'mousedown', 'touchstart']) {
  document.addEventListener(type, keepPopupPointer, true);
}

const map = new maplibregl.Map({
  container: 'map',
  style: MAP_STYLE,
  center: [-4.492, 48.385],
  zoom: 10.5,
});
map.addControl(new maplibregl.NavigationControl(), 'top-left');

// The map's "load", kept: it fires once, and the scripts after this one that wait for it are still
// being fetched when it may fire (the parser waits for each, the map's loading does not), so a
// handler they add themselves can come too late and never run.
const mapLoaded = new Promise((resolve) => map.once('load', resolve));

map.on('contextmenu', (e) => {
  if (e.originalEvent) e.originalEvent.preventDefault();
  openTrackModalForCreate(e.lngLat.lat, e.lngLat.lng);
});

// MapLibre fires "load" only while it redraws, and nothing redraws after the last tile failed: on
// a station that has no tile at all (no COP server, empty cache) the page would never start. A
// failed tile asks for one more frame. Tiles the station cannot supply are expected; other
// errors go to the console.
map.on('error', (e) => {
  map.triggerRepaint();
  if (!e || !e.tile) console.error('Map error', e && e.error);
});

function setLayerVisible(layerId, visible) {
  if (map.getLayer(layerId)) map.setLayoutProperty(layerId, 'visibility', visible ? 'visible' : 'none');
}

function setBaseMap(styleId) {
  for (const id of BASE_MAPS) setLayerVisible(id + '-layer', id === styleId);
  const select = document.getElementById('map-style-select');
  if (select && select.value !== styleId) select.value = styleId;
}

function toggleSeaMap() {
  setLayerVisible('openseamap-layer', document.getElementById('layer-openseamap').checked);
}

function toggleTrails() {
  showTrails = document.getElementById('layer-trails').checked;
  if (!showTrails) clearRoute();
}

function clearRoute() {
  if (map.getLayer('route-line')) map.removeLayer('route-line');
  if (map.getSource('route')) map.removeSource('route');
}

async function traceTrackRoute(trackId) {
  let history;
  try {
    const res = await fetch('/api/tracks/' + pathId(trackId) + '/history');
    history = await res.json();
  } catch (e) {
    console.error('Track history error', e);
    return;
  }
  if (!Array.isArray(history) || history.length < 2) {
    alert('Historique insuffisant pour cette piste.');
    return;
  }
  const coordinates = history.map((p) => [p.longitude, p.latitude]);
  clearRoute();
  map.addSource('route', {
    type: 'geojson',
    data: { type: 'Feature', properties: {}, geometry: { type: 'LineString', coordinates } },
  });
  map.addLayer({
    id: 'route-line',
    type: 'line',
    source: 'route',
    paint: { 'line-color': '#FACC15', 'line-width': 4, 'line-dasharray': [2, 1] },
  });
  const bounds = coordinates.reduce(
    (b, c) => b.extend(c),
    new maplibregl.LngLatBounds(coordinates[0], coordinates[0]),
  );
  map.fitBounds(bounds, { padding: 60 });
}

function isBoxChecked(id) {
  const box = document.getElementById(id);
  return !!box && box.checked;
}

function isTrackVisible(t) {
  const type = inferStanag1166(t);
  if (type === 'TU' || t.track_type === 'manual') return isBoxChecked('filter-fishing');
  if (type === 'TM' || type === 'TMB') return isBoxChecked('filter-merchant');
  return true;
}

const INFRA_FILTER_BOX = {
  cross_mrcc: 'filter-cross',
  semaphore: 'filter-semaphores',
  naval_base: 'filter-naval-bases',
};

// Shows or hides an element, writing its style only when that changes.
function setShown(el, shown) {
  const display = shown ? '' : 'none';
  if ((el.style.display || '') !== display) el.style.display = display;
}

// MapLibre writes "rotateX(0deg)" into each marker's transform. An identity rotation draws
// nothing, but the engines take any 3D transform as a reason for a compositing layer of the
// element's own, and a layer per marker costs every frame more than thousands of markers painted
// together. The marker element's transform is kept without it.
function keepMarkerTransformFlat(el) {
  const style = el.style;
  Object.defineProperty(style, 'transform', {
    configurable: true,
    get: () => style.getPropertyValue('transform'),
    set: (value) => style.setProperty('transform', String(value).replace(/\s*rotateX\(0deg\)/, '')),
  });
}

function updateFilters() {
  for (const entry of infraMarkers) {
    const box = INFRA_FILTER_BOX[entry.category] || INFRA_FILTER_BOX.semaphore;
    setShown(entry.el, isBoxChecked(box));
  }
  for (const id of Object.keys(mapMarkers)) {
    if (id === 'OWNSHIP' || !tracks[id]) continue;
    setShown(mapMarkers[id].getElement(), isTrackVisible(tracks[id]));
  }
}

function isNarrowScreen() {
  return window.innerWidth < NARROW_SCREEN_PX;
}

function switchView(viewName) {
  currentView = viewName;
  for (const v of VIEWS) {
    const chosen = v === viewName;
    const nav = document.getElementById('nav-btn-' + v);
    if (nav) {
      nav.className = chosen
        ? 'px-3.5 py-1.5 rounded-lg bg-[#212B35] text-accent-400 font-semibold border border-accent-500/40 shadow transition'
        : 'px-3.5 py-1.5 rounded-lg text-slate-300 hover:text-white transition';
    }
    const mob = document.getElementById('mob-nav-' + v);
    if (mob) {
      mob.className = chosen
        ? 'flex flex-col items-center justify-center text-accent-400 text-[10px] font-bold'
        : 'flex flex-col items-center justify-center text-slate-400 text-[10px] font-medium';
    }
  }
  for (const m of SIDE_MODULES) {
    const module = document.getElementById('module-' + m);
    if (!module) continue;
    module.classList.toggle('hidden', m !== viewName);
    module.classList.toggle('flex', m === viewName);
  }
  const sidebar = document.getElementById('tactical-sidebar');
  const mapSection = document.getElementById('map-section');
  let mapShown = true;
  if (isNarrowScreen()) {
    const onMap = viewName === 'map';
    sidebar.classList.toggle('hidden', onMap);
    sidebar.classList.toggle('w-full', !onMap);
    mapSection.classList.toggle('hidden', !onMap);
    mapShown = onMap;
  } else {
    sidebar.classList.remove('hidden', 'w-full');
    mapSection.classList.remove('hidden');
  }
  if (mapShown) setTimeout(() => map.resize(), 100);
}

function revealMapOnMobile() {
  if (isNarrowScreen() && currentView !== 'map') switchView('map');
}

window.addEventListener('resize', () => switchView(currentView));

const INFRA_STYLE = {
  cross_mrcc: { symbol: '📡', label: 'CROSS / MRCC' },
  semaphore: { symbol: '🗼', label: 'SÉMAPHORE' },
  naval_base: { symbol: '⚓', label: 'BASE NAVALE' },
};

function infraPopupHtml(infra, style) {
  return (
    '<div class="text-slate-900 text-xs leading-snug">' +
    '<div class="font-bold">' + escHtml(infra.name) + '</div>' +
    '<div>' + escHtml(style.label) + '</div>' +
    (infra.vhf_channel ? '<div>VHF : ' + escHtml(infra.vhf_channel) + '</div>' : '') +
    (infra.telephone ? '<div>Tél : ' + escHtml(infra.telephone) + '</div>' : '') +
    (infra.details ? '<div><i>' + escHtml(infra.details) + '</i></div>' : '') +
    '</div>'
  );
}

// The coastal infrastructures (rescue centres, signal stations, naval bases) served by the station.
async function fetchInfrastructures() {
  let list;
  try {
    const res = await fetch('/api/infrastructures');
    list = await res.json();
    if (!Array.isArray(list)) throw new Error('not a list');
  } catch (e) {
    console.error('infrastructures error', e);
    return;
  }
  for (const entry of infraMarkers) entry.marker.remove();
  infraMarkers = list.map((infra) => {
    const category = INFRA_STYLE[infra.category] ? infra.category : 'semaphore';
    const style = INFRA_STYLE[category];
    const el = document.createElement('div');
    el.textContent = style.symbol;
    el.style.cssText = 'font-size:20px;cursor:pointer;filter:drop-shadow(0 0 3px #000);';
    const popup = new maplibregl.Popup({ offset: 14 }).setHTML(infraPopupHtml(infra, style));
    const marker = new maplibregl.Marker({ element: el })
      .setLngLat([infra.longitude, infra.latitude])
      .setPopup(popup)
      .addTo(map);
    return { marker, category, el };
  });
  updateFilters();
}
