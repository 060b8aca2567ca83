// Making tactical zones: drawing a circle, rectangle or polygon by clicks on the map, typing its
// coordinates, or importing GeoJSON or a list of coordinates. Every zone made here goes to the
// zone store's saveZone. Imported text is read with JSON.parse only.

// Radius unit factors of the coordinate form; any other unit counts as nautical miles.
const NM_PER_UNIT = { km: 1 / 1.852, m: 1 / 1852 };
const MIN_DRAWN_RADIUS_NM = 0.1;
const COORD_ZONE_COLOR = '#38BDF8';
const IMPORT_ZONE_NAME = 'Zone Importée';
const IMPORT_ZONE_COLOR = '#F59E0B';

const DRAW_START_PROMPTS = {
  circle: 'Cliquez sur la carte pour définir le CENTRE du cercle',
  rectangle: 'Cliquez sur la carte pour définir le PREMIER COIN du rectangle',
};
const DRAW_POLYGON_PROMPT = 'Cliquez sur la carte pour poser les SOMMETS du polygone (au moins 3 points)';

function roundZoneFigure(v) {
  return Math.round(v * 100) / 100;
}

// [lon, lat] pairs from lines of "lat, lon" or "lat lon". A comma always separates, never marks
// decimals; lines whose first two pieces are not numbers are skipped.
function parseLatLonLines(text) {
  const points = [];
  for (const raw of String(text).split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const pieces = line.replace(/,/g, ' ').split(/\s+/);
    const lat = parseFloat(pieces[0]);
    const lon = parseFloat(pieces[1]);
    if (Number.isFinite(lat) && Number.isFinite(lon)) points.push([lon, lat]);
  }
  return points;
}

// A ring worth importing: at least three positions, each starting with two finite numbers.
function isImportableRing(ring) {
  return (
    Array.isArray(ring) &&
    ring.length >= 3 &&
    ring.every((p) => Array.isArray(p) && p.length >= 2 && Number.isFinite(p[0]) && Number.isFinite(p[1]))
  );
}

function importedZoneFields(geometry, properties, defaultName, defaults) {
  const ring = Array.isArray(geometry.coordinates) ? geometry.coordinates[0] : null;
  if (!isImportableRing(ring)) return null;
  const p = properties && typeof properties === 'object' ? properties : {};
  return {
    name: p.name || defaultName,
    zone_type: p.zone_type || defaults.zone_type,
    shape: 'polygon',
    color: p.color || defaults.color,
    points: ring,
  };
}

function isPolygonGeometry(g) {
  return !!g && g.type === 'Polygon';
}

// The zone fields read from pasted or file text: a FeatureCollection, a Feature or a bare Polygon,
// or, when the text is not JSON, a list of coordinates. Valid JSON is never read as coordinates.
function zonesFromImportText(text, defaults) {
  let data;
  try {
    data = JSON.parse(text);
    if (data === null) throw new TypeError('null');
  } catch (e) {
    const points = parseLatLonLines(text);
    if (points.length < 3) return [];
    return [{ name: defaults.name, zone_type: defaults.zone_type, shape: 'polygon', color: defaults.color, points }];
  }
  const zones = [];
  if (data.type === 'FeatureCollection' && Array.isArray(data.features)) {
    data.features.forEach((f, i) => {
      if (!f || !isPolygonGeometry(f.geometry)) return;
      const fields = importedZoneFields(f.geometry, f.properties, defaults.name + ' ' + (i + 1), defaults);
      if (fields) zones.push(fields);
    });
  } else if (data.type === 'Feature' && isPolygonGeometry(data.geometry)) {
    const fields = importedZoneFields(data.geometry, data.properties, defaults.name, defaults);
    if (fields) zones.push(fields);
  } else if (data.type === 'Polygon' && Array.isArray(data.coordinates)) {
    const fields = importedZoneFields(data, null, defaults.name, defaults);
    if (fields) zones.push(fields);
  }
  return zones;
}

// The fields of a zone typed in the coordinate form, or the alert refusing it. `form` holds the
// fields' texts.
function coordinateZoneFields(shape, form) {
  if (shape === 'rectangle') {
    const north = parseFloat(form.north);
    const south = parseFloat(form.south);
    const west = parseFloat(form.west);
    const east = parseFloat(form.east);
    if ([north, south, west, east].some(Number.isNaN) || !(south < north) || !(west < east)) {
      return { error: 'Emprise rectangulaire invalide (vérifiez Nord > Sud et Est > Ouest).' };
    }
    return { fields: rectangleFields(south, west, north, east) };
  }
  if (shape === 'polygon') {
    const points = parseLatLonLines(String(form.points).trim());
    if (points.length < 3) return { error: 'Veuillez renseigner au moins 3 points valides (lat, lon).' };
    return { fields: { points } };
  }
  const lat = parseFloat(form.lat);
  const lon = parseFloat(form.lon);
  // An empty, zero or unreadable radius takes the default; a negative one is refused.
  let radius = parseFloat(form.radius);
  if (!radius) radius = 5;
  radius *= NM_PER_UNIT[form.unit] || 1;
  if (Number.isNaN(lat) || Number.isNaN(lon) || !(radius > 0)) return { error: 'Coordonnées ou rayon invalides.' };
  return { fields: { center_lat: lat, center_lon: lon, radius_nm: roundZoneFigure(radius) } };
}

function drawValue(id) {
  return zoneElement(id).value;
}

// ---- Drawing on the map ----

function startDrawingAction(shape) {
  Object.assign(drawingState, {
    active: true,
    shape,
    step: 0,
    center: null,
    corner1: null,
    points: [],
    name: drawValue('draw-free-name').trim() || 'Zone ' + shape,
    zone_type: drawValue('draw-free-type'),
    color: drawValue('draw-free-color') || ZONE_DEFAULT_COLOR,
    remarks: drawValue('draw-free-remarks').trim(),
  });
  closeDrawModal();
  zoneElement('draw-banner').classList.remove('hidden');
  zoneElement('draw-finish-btn').classList.add('hidden');
  map.getCanvas().style.cursor = 'crosshair';
  setDrawBanner(DRAW_START_PROMPTS[shape] || DRAW_POLYGON_PROMPT);
}

function cancelInteractiveDrawing() {
  drawingState.active = false;
  zoneElement('draw-banner').classList.add('hidden');
  zoneElement('draw-finish-btn').classList.add('hidden');
  map.getCanvas().style.cursor = '';
  setDrawPreview(null);
}

// Ends the drawing before saving, so clicks during the save are ignored.
function commitDrawnZone(shapeFields) {
  const { name, zone_type, shape, color, remarks } = drawingState;
  cancelInteractiveDrawing();
  return saveZone(newZone({ name, zone_type, shape, color, ...shapeFields, remarks: remarks || null }));
}

function onDrawingClick(lat, lon) {
  const s = drawingState;
  if (s.shape === 'circle') {
    if (s.step === 0) {
      s.center = [lat, lon];
      s.step = 1;
      setDrawBanner('Déplacez la souris pour ajuster le rayon, puis cliquez pour valider le cercle');
      return;
    }
    const radius = Math.max(
      MIN_DRAWN_RADIUS_NM,
      haversineDistanceMeters(s.center[0], s.center[1], lat, lon) / METERS_PER_NM,
    );
    commitDrawnZone({ center_lat: s.center[0], center_lon: s.center[1], radius_nm: roundZoneFigure(radius) });
    return;
  }
  if (s.shape === 'rectangle') {
    if (s.step === 0) {
      s.corner1 = [lat, lon];
      s.step = 1;
      setDrawBanner('Cliquez sur le coin opposé pour valider le rectangle');
      return;
    }
    commitDrawnZone(rectangleFields(s.corner1[0], s.corner1[1], lat, lon));
    return;
  }
  s.points.push([lon, lat]);
  setDrawBanner('Sommet ' + s.points.length + " posé. Cliquez pour en ajouter d'autres ou terminez.");
  if (s.points.length >= 3) zoneElement('draw-finish-btn').classList.remove('hidden');
}

function finishInteractiveDrawing() {
  if (!drawingState.active || drawingState.shape !== 'polygon') return;
  if (drawingState.points.length < 3) {
    alert('Le polygone nécessite au moins 3 sommets.');
    return;
  }
  commitDrawnZone({ points: drawingState.points.slice() });
}

map.on('click', (e) => {
  if (drawingState.active) onDrawingClick(e.lngLat.lat, e.lngLat.lng);
});

map.on('mousemove', (e) => {
  if (!drawingState.active || !map.getSource('tactical-draw-preview')) return;
  const geometry = drawPreviewGeometry(drawingState, e.lngLat.lat, e.lngLat.lng);
  if (geometry) setDrawPreview(geometry);
});

map.on('dblclick', (e) => {
  if (!drawingState.active || drawingState.shape !== 'polygon') return;
  e.preventDefault();
  finishInteractiveDrawing();
});

// ---- Entry by coordinates ----

async function submitCoordinateZone() {
  const checked = document.querySelector('input[name="coord-shape-type"]:checked');
  const shape = checked ? checked.value : 'circle';
  const made = coordinateZoneFields(shape, {
    lat: drawValue('draw-coord-circle-lat'),
    lon: drawValue('draw-coord-circle-lon'),
    radius: drawValue('draw-coord-circle-radius'),
    unit: drawValue('draw-coord-circle-unit'),
    north: drawValue('draw-coord-rect-maxlat'),
    south: drawValue('draw-coord-rect-minlat'),
    west: drawValue('draw-coord-rect-minlon'),
    east: drawValue('draw-coord-rect-maxlon'),
    points: drawValue('draw-coord-poly-points'),
  });
  if (made.error) {
    alert(made.error);
    return;
  }
  await saveZone(
    newZone({
      name: drawValue('draw-coord-name').trim() || 'Zone ' + shape,
      zone_type: drawValue('draw-coord-type'),
      shape,
      color: drawValue('draw-coord-color') || COORD_ZONE_COLOR,
      ...made.fields,
    }),
  );
  closeDrawModal();
}

// ---- Import ----

// A file name less its last extension: "zones.v2.geojson" gives "zones.v2".
function importBaseName(fileName) {
  return String(fileName).replace(/\.[^/.]+$/, '');
}

async function onImportFileSelected(event) {
  const file = event && event.target && event.target.files ? event.target.files[0] : null;
  if (!file) return;
  let text;
  try {
    text = await file.text();
  } catch (e) {
    console.error('Import file error', e);
    return;
  }
  zoneElement('draw-import-text').value = text;
  zoneElement('draw-import-name').value = importBaseName(file.name);
}

async function submitImportZone() {
  const text = drawValue('draw-import-text').trim();
  if (!text) {
    alert('Veuillez saisir ou coller un contenu GeoJSON ou une liste de coordonnées.');
    return;
  }
  const zones = zonesFromImportText(text, {
    name: drawValue('draw-import-name').trim() || IMPORT_ZONE_NAME,
    zone_type: drawValue('draw-import-type'),
    color: drawValue('draw-import-color') || IMPORT_ZONE_COLOR,
  });
  if (!zones.length) {
    alert('Impossible de décoder les données de zone. Format GeoJSON ou liste de coordonnées attendu.');
    return;
  }
  for (const fields of zones) await saveZone(newZone(fields));
  alert(zones.length + ' zone(s) importée(s) avec succès.');
  closeDrawModal();
}
