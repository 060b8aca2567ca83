// The editor's waypoints ("Points tournants": typed positions, order, imposed course and distance,
// landmarks taken, observations, points picked on the map) and tide (reference port, coefficient
// and up to 8 heights typed by hand), and the coordinate reader shared with the landmark catalogue.

const MISSION_MAX_TIDE_ENTRIES = 8;

// Decimal degrees, or degrees and minutes, with an optional hemisphere letter: "-4.4925",
// "4°29,55 W", "48 13.6 N". NaN when the text does not fit or names the other axis.
const COORD_PATTERN = /^(-)?(\d+(?:\.\d+)?)(?:[°\s]+(\d+(?:\.\d+)?)'?)?\s*([NSEW])?$/;

function parseCoord(text, isLat) {
  const normal = String(text === null || text === undefined ? '' : text)
    .trim()
    .toUpperCase()
    .replace(/,/g, '.');
  const m = COORD_PATTERN.exec(normal);
  if (!m) return NaN;
  const letter = m[4] || '';
  if (isLat ? letter === 'E' || letter === 'W' : letter === 'N' || letter === 'S') return NaN;
  const value = Number(m[2]) + (m[3] ? Number(m[3]) / 60 : 0);
  return m[1] || letter === 'S' || letter === 'W' ? -value : value;
}

// Named DEP when first, else by the list's length at that moment; names are never renumbered.
function newWaypoint(latitude, longitude) {
  const list = missionDraft.waypoints;
  return {
    name: list.length === 0 ? 'DEP' : String(list.length),
    latitude,
    longitude,
    landmark_ids: [],
    observations: '',
  };
}

function missionWaypoints() {
  if (!Array.isArray(missionDraft.waypoints)) missionDraft.waypoints = [];
  return missionDraft.waypoints;
}

function waypointInput(i, key, value, attrs = '') {
  return (
    '<input type="text" class="field-input w-full rounded px-1.5 py-0.5 text-xs" data-wp="' + i + '" data-f="' + key +
    '" value="' + escHtml(value) + '" ' + attrs + '>'
  );
}

function overrideText(v) {
  return v === null || v === undefined ? '' : String(v);
}

function waypointLandmarksHtml(i, w) {
  if (!landmarkCatalog.length) return '<span class="text-slate-500">Catalogue vide</span>';
  const chosen = (Array.isArray(w.landmark_ids) ? w.landmark_ids : []).map(String);
  return (
    '<select multiple class="field-input w-full rounded text-xs" data-wp="' + i + '" data-f="landmark_ids">' +
    landmarkCatalog
      .map(
        (l) => '<option value="' + escHtml(l.id) + '"' + (chosen.includes(String(l.id)) ? ' selected' : '') + '>' +
          escHtml(l.name) + '</option>',
      )
      .join('') +
    '</select>'
  );
}

function waypointRowHtml(w, i) {
  const overrides =
    i === 0
      ? '<td></td><td></td>'
      : '<td>' + waypointInput(i, 'course_override', overrideText(w.course_override), 'placeholder="calcul"') + '</td>' +
        '<td>' + waypointInput(i, 'distance_override', overrideText(w.distance_override), 'placeholder="calcul"') + '</td>';
  const tool = (label, action, title) =>
    '<button type="button" class="px-1 text-slate-300 hover:text-white" title="' + title + '" data-on-click="' + action +
    '">' + label + '</button>';
  return (
    '<tr class="align-top">' +
    '<td>' + waypointInput(i, 'name', w.name, 'maxlength="20"') + '</td>' +
    '<td>' + waypointInput(i, 'latitude', missionDm(w.latitude, true)) + '</td>' +
    '<td>' + waypointInput(i, 'longitude', missionDm(w.longitude, false)) + '</td>' +
    overrides +
    '<td>' + waypointLandmarksHtml(i, w) + '</td>' +
    '<td>' + waypointInput(i, 'observations', w.observations, 'maxlength="500"') + '</td>' +
    '<td class="whitespace-nowrap">' +
    tool('↑', 'moveWaypoint(' + i + ', -1)', 'Monter') +
    tool('↓', 'moveWaypoint(' + i + ', 1)', 'Descendre') +
    tool('✕', 'removeWaypoint(' + i + ')', 'Retirer') +
    '</td></tr>'
  );
}

function renderMissionWaypoints() {
  const box = document.getElementById('mission-waypoints');
  if (!box || !missionDraft) return;
  const list = missionWaypoints();
  const head = ['WPT', 'Latitude', 'Longitude', 'Cap °M', 'Dist. NM', 'Amers relevés', 'Observations', '']
    .map((h) => '<th class="text-left font-semibold px-1">' + escHtml(h) + '</th>')
    .join('');
  const rows = list.length
    ? list.map(waypointRowHtml).join('')
    : '<tr><td colspan="8" class="text-slate-400 px-1 py-2">Aucun point : ajoutez-en ou pointez-les sur la carte.</td></tr>';
  box.innerHTML =
    '<div class="flex flex-wrap items-center justify-between gap-2 mb-1">' +
    '<h3 class="text-xs font-bold">Points tournants (cap et distance imposés : branche qui arrive sur le point)</h3>' +
    '<div class="flex gap-1.5">' +
    '<button type="button" class="btn-outline px-2 py-0.5 rounded text-xs" data-on-click="addWaypointRow()">+ Point</button>' +
    '<button type="button" class="btn-outline px-2 py-0.5 rounded text-xs" data-on-click="pickWaypointsOnMap()">Pointer sur la carte</button>' +
    '</div></div>' +
    '<div class="overflow-x-auto"><table class="w-full text-xs"><thead><tr class="text-slate-400">' + head +
    '</tr></thead><tbody>' + rows + '</tbody></table></div>';
}

function setWaypointField(input) {
  if (!missionDraft) return;
  const w = missionWaypoints()[Number(input.dataset.wp)];
  if (!w) return;
  const key = input.dataset.f;
  switch (key) {
    case 'latitude':
    case 'longitude':
      w[key] = parseCoord(input.value, key === 'latitude');
      break;
    case 'course_override':
    case 'distance_override':
      if (String(input.value).trim() === '') delete w[key];
      else w[key] = missionNumber(input.value);
      break;
    case 'landmark_ids': {
      const chosen = [...input.selectedOptions].map((o) => o.value);
      w.landmark_ids = landmarkCatalog.filter((l) => chosen.includes(String(l.id))).map((l) => l.id);
      break;
    }
    case 'name':
    case 'observations':
      w[key] = input.value;
      break;
    default:
      return;
  }
  showMissionRoute(missionDraft.waypoints);
}

function refreshWaypoints() {
  renderMissionWaypoints();
  showMissionRoute(missionWaypoints());
  scheduleMissionPreview();
}

function addWaypointRow() {
  const list = missionWaypoints();
  const last = list[list.length - 1];
  let lat;
  let lon;
  if (last) {
    lat = last.latitude;
    lon = last.longitude;
  } else {
    const centre = map.getCenter();
    lat = centre.lat;
    lon = centre.lng;
  }
  list.push(newWaypoint(lat, lon));
  refreshWaypoints();
}

function moveWaypoint(i, delta) {
  const list = missionWaypoints();
  const j = i + delta;
  if (!list[i] || j < 0 || j >= list.length) return;
  [list[i], list[j]] = [list[j], list[i]];
  refreshWaypoints();
}

function removeWaypoint(i) {
  const list = missionWaypoints();
  if (i < 0 || i >= list.length) return;
  list.splice(i, 1);
  refreshWaypoints();
}

function pickWaypointsOnMap() {
  const draft = missionDraft;
  if (!draft) return;
  setOverlayHidden('mission-editor-overlay', true);
  showMissionRoute(missionWaypoints());
  startMissionPick(
    'Cliquez sur la carte pour ajouter les points tournants',
    (lat, lon) => {
      if (missionDraft !== draft) return;
      draft.waypoints.push(newWaypoint(lat, lon));
      showMissionRoute(draft.waypoints);
    },
    () => {
      setOverlayHidden('mission-editor-overlay', false);
      if (missionDraft === draft) refreshWaypoints();
    },
  );
}

function missionTideHtml(m) {
  const tide = (m && m.tide) || {};
  return (
    '<div class="space-y-1">' +
    '<div class="flex items-center justify-between gap-2"><h3 class="text-xs font-bold">Marée (saisie)</h3>' +
    '<button type="button" class="btn-outline px-2 py-0.5 rounded text-xs" data-on-click="addTideEntry()">+ Hauteur</button></div>' +
    '<div class="grid grid-cols-2 gap-2">' +
    mField('Port de référence', mInput('tide.port', tide.port, 'maxlength="40"')) +
    mField('Coefficient', mInput('tide.coefficient', tide.coefficient, 'maxlength="40"')) +
    '</div><div id="mission-tide" class="flex flex-wrap gap-2"></div></div>'
  );
}

function renderMissionTide() {
  const box = document.getElementById('mission-tide');
  if (!box || !missionDraft) return;
  box.innerHTML = missionTide()
    .entries.map(
      (e, i) =>
        '<div class="flex items-center gap-1">' +
        '<input type="text" class="field-input w-28 rounded px-1.5 py-0.5 text-xs" data-tide="' + i +
        '" data-f="time" maxlength="40" placeholder="PM 06H12" value="' + escHtml(e.time) + '">' +
        '<input type="text" class="field-input w-16 rounded px-1.5 py-0.5 text-xs" data-tide="' + i +
        '" data-f="height_m" placeholder="m" value="' + escHtml(overrideText(e.height_m)) + '">' +
        '<button type="button" class="px-1 text-slate-300 hover:text-white" data-on-click="removeTideEntry(' + i + ')">✕</button>' +
        '</div>',
    )
    .join('');
}

function setTideField(input) {
  if (!missionDraft) return;
  const entry = missionTide().entries[Number(input.dataset.tide)];
  if (!entry) return;
  if (input.dataset.f === 'height_m') entry.height_m = missionNumber(input.value);
  else if (input.dataset.f === 'time') entry.time = input.value;
}

function addTideEntry() {
  const entries = missionTide().entries;
  if (entries.length >= MISSION_MAX_TIDE_ENTRIES) return;
  entries.push({ time: '', height_m: 0 });
  renderMissionTide();
}

function removeTideEntry(i) {
  const entries = missionTide().entries;
  if (i < 0 || i >= entries.length) return;
  entries.splice(i, 1);
  renderMissionTide();
  scheduleMissionPreview();
}
