// The aerodromes and heliports of the station's built-in snapshot: a symbol layer with a popup
// holding the runways, the radios and the detailed sections.

let aerodromeSnapshot = null;
let aerodromesById = {};

const AERODROME_IMAGES = {
  'ad-civil': { colour: '#0EA5E9', letter: 'A' },
  'ad-military': { colour: '#65A30D', letter: 'A' },
  'ad-heli': { colour: '#D946EF', letter: 'H' },
};

function aerodromeIcon(a) {
  if (a.category === 'heliport') return 'ad-heli';
  if (a.military && !a.civil) return 'ad-military';
  return 'ad-civil';
}

function aerodromeKind(a) {
  if (a.category === 'heliport') return 'HÉLISTATION';
  if (a.military && !a.civil) return 'AÉRODROME MILITAIRE';
  return 'AÉRODROME';
}

function aerodromeFeatures(list) {
  return {
    type: 'FeatureCollection',
    features: list.map((a) => ({
      type: 'Feature',
      properties: { id: a.id, icon: aerodromeIcon(a), label: a.icao || a.name },
      geometry: { type: 'Point', coordinates: [a.longitude, a.latitude] },
    })),
  };
}

// Runway lines: an entry whose next entry has the same length and width forms a pair with it.
function runwayLines(runways) {
  const lines = [];
  for (let i = 0; i < runways.length; i++) {
    const r = runways[i];
    const next = runways[i + 1];
    let name = r.designator;
    if (next && next.length_m === r.length_m && next.width_m === r.width_m) {
      name = r.designator + '/' + next.designator;
      i++;
    }
    const hasLength = r.length_m !== null && r.length_m !== undefined;
    const width = r.width_m === null || r.width_m === undefined ? '?' : r.width_m;
    lines.push({
      name,
      dimensions: hasLength ? r.length_m + ' × ' + width + ' m' : '',
      surface: r.surface ? String(r.surface).split(' / ')[0] : '',
    });
  }
  return lines;
}

function aerodromePopupHtml(a, snapshot) {
  const parts = ['<div class="text-slate-900 text-xs leading-snug" style="max-height:360px;overflow-y:auto">'];
  parts.push('<div class="font-bold text-sm">' + escHtml(a.name) + '</div>');
  parts.push('<div>' + escHtml((a.icao ? a.icao + ' · ' : '') + aerodromeKind(a)) + '</div>');
  const elevation = a.elevation_ft === null || a.elevation_ft === undefined ? '?' : a.elevation_ft;
  parts.push('<div>' + escHtml(a.status) + ' · Alt. ' + escHtml(elevation) + ' ft</div>');
  const runways = Array.isArray(a.runways) ? a.runways : [];
  if (runways.length) {
    parts.push('<div class="mt-1 font-semibold">Pistes</div>');
    for (const line of runwayLines(runways)) {
      parts.push(
        '<div>' + escHtml(line.name) + (line.dimensions ? ' — ' + escHtml(line.dimensions) : '') +
          (line.surface ? ' — ' + escHtml(line.surface) : '') + '</div>',
      );
    }
  }
  const radios = Array.isArray(a.radios) ? a.radios : [];
  if (radios.length) {
    parts.push('<div class="mt-1 font-semibold">Fréquences</div>');
    for (const r of radios) {
      parts.push('<div>' + escHtml(r.service) + ' ' + escHtml(r.callsign) + ' <b>' + escHtml(r.frequency) + '</b></div>');
    }
  }
  const sections = Array.isArray(a.sections) ? a.sections : [];
  if (!sections.length) {
    parts.push('<div class="mt-1 italic">Fiche détaillée non disponible dans l\'instantané.</div>');
  }
  for (const s of sections) {
    parts.push('<details class="mt-1"' + (s.title === 'Horaires' ? ' open' : '') + '>');
    parts.push('<summary class="font-semibold cursor-pointer">' + escHtml(s.title) + '</summary>');
    for (const [label, value] of s.fields || []) {
      parts.push('<div>' + escHtml(label) + ' : ' + escHtml(value) + '</div>');
    }
    parts.push('</details>');
  }
  const cycle = snapshot && snapshot.airac_cycle ? ' · AIRAC ' + snapshot.airac_cycle : '';
  parts.push('<div class="mt-1 text-[10px] text-slate-500">' + escHtml(((snapshot && snapshot.source) || '') + cycle) + '</div>');
  parts.push('</div>');
  return parts.join('');
}

// A 26 px diamond of the colour with its white letter, as image data for the map.
function aerodromeImage(colour, letter) {
  const size = 26;
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  const ctx = canvas.getContext('2d');
  ctx.beginPath();
  ctx.moveTo(size / 2, 1);
  ctx.lineTo(size - 1, size / 2);
  ctx.lineTo(size / 2, size - 1);
  ctx.lineTo(1, size / 2);
  ctx.closePath();
  ctx.fillStyle = colour;
  ctx.fill();
  ctx.strokeStyle = '#FFFFFF';
  ctx.lineWidth = 2;
  ctx.stroke();
  ctx.fillStyle = '#FFFFFF';
  ctx.font = 'bold 12px sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(letter, size / 2, size / 2 + 1);
  return ctx.getImageData(0, 0, size, size);
}

function onAerodromeClick(e) {
  const feature = e.features && e.features[0];
  const a = feature && aerodromesById[feature.properties.id];
  if (!a) return;
  new maplibregl.Popup({ offset: 12, maxWidth: '340px' })
    .setLngLat([a.longitude, a.latitude])
    .setHTML(aerodromePopupHtml(a, aerodromeSnapshot))
    .addTo(map);
}

function toggleAerodromes() {
  if (!map.getLayer('aerodromes-icons')) return;
  const box = document.getElementById('filter-aerodromes');
  map.setLayoutProperty('aerodromes-icons', 'visibility', !box || box.checked ? 'visible' : 'none');
}

async function fetchAerodromes() {
  let snapshot;
  try {
    const res = await fetch('/api/v1/aerodromes', { headers: getAuthHeaders() });
    snapshot = await res.json();
  } catch (e) {
    console.error('aerodromes', e);
    return;
  }
  if (!snapshot || !Array.isArray(snapshot.aerodromes)) return;
  aerodromeSnapshot = snapshot;
  aerodromesById = {};
  for (const a of snapshot.aerodromes) aerodromesById[a.id] = a;
  const data = aerodromeFeatures(snapshot.aerodromes);
  const source = map.getSource('aerodromes');
  if (source) {
    source.setData(data);
  } else {
    for (const [name, image] of Object.entries(AERODROME_IMAGES)) {
      if (!map.hasImage(name)) map.addImage(name, aerodromeImage(image.colour, image.letter));
    }
    map.addSource('aerodromes', { type: 'geojson', data });
    map.addLayer({
      id: 'aerodromes-icons',
      type: 'symbol',
      source: 'aerodromes',
      layout: {
        'icon-image': ['get', 'icon'],
        'icon-size': ['interpolate', ['linear'], ['zoom'], 5, 0.6, 10, 1],
        'icon-allow-overlap': true,
        'text-field': ['step', ['zoom'], '', 9, ['get', 'label']],
        'text-font': ['Open Sans Bold'],
        'text-size': 10,
        'text-offset': [0, 1.4],
        'text-optional': true,
      },
      paint: { 'text-color': '#FFFFFF', 'text-halo-color': '#0F172A', 'text-halo-width': 2 },
    });
    map.on('click', 'aerodromes-icons', onAerodromeClick);
    map.on('mouseenter', 'aerodromes-icons', () => {
      map.getCanvas().style.cursor = 'pointer';
    });
    map.on('mouseleave', 'aerodromes-icons', () => {
      map.getCanvas().style.cursor = measureState.active ? 'crosshair' : '';
    });
  }
  toggleAerodromes();
}
