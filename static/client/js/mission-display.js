// Missions on the main map: the zones and route of the active missions (every mission not yet
// "done"), refreshed periodically; the "Mission en cours" panel behind a toggle remembered in local
// storage; and the completion form, after which the server adds the route travelled and the
// contacts met to the mission's log.

const MISSION_ZONE_SOURCE = 'mission-zone';
const MISSION_ZONE_LAYERS = ['mission-zone-fill', 'mission-zone-line'];
const MISSION_DISPLAY_KEY = 'kestrav-mission-display';
const MISSION_DISPLAY_REFRESH_MS = 60000;

// The missions of the last load whose status is not "done", in the server's order.
let activeMissions = [];
let missionDisplayTimer = null;

function missionZoneData(missions) {
  const features = (missions || [])
    .filter((m) => m && m.status !== 'done' && m.zone)
    .map((m) => zoneToGeoJSONFeature(m.zone))
    .filter(Boolean);
  return { type: 'FeatureCollection', features };
}

function setMissionZones(missions) {
  const data = missionZoneData(missions);
  const source = map.getSource(MISSION_ZONE_SOURCE);
  if (source) {
    source.setData(data);
    return;
  }
  map.addSource(MISSION_ZONE_SOURCE, { type: 'geojson', data });
  map.addLayer({
    id: 'mission-zone-fill',
    type: 'fill',
    source: MISSION_ZONE_SOURCE,
    paint: { 'fill-color': MISSION_ZONE_COLOR, 'fill-opacity': 0.08 },
  });
  map.addLayer({
    id: 'mission-zone-line',
    type: 'line',
    source: MISSION_ZONE_SOURCE,
    paint: { 'line-color': MISSION_ZONE_COLOR, 'line-width': 2, 'line-dasharray': [3, 2] },
  });
}

function showMissionOverlay(m) {
  setMissionZones([m]);
  showMissionRoute((m && m.waypoints) || [], false);
}

function clearMissionOverlay() {
  for (const id of MISSION_ZONE_LAYERS) {
    if (map.getLayer(id)) map.removeLayer(id);
  }
  if (map.getSource(MISSION_ZONE_SOURCE)) map.removeSource(MISSION_ZONE_SOURCE);
  clearMissionRoute();
}

function missionDisplayOn() {
  try {
    return localStorage.getItem(MISSION_DISPLAY_KEY) === '1';
  } catch (e) {
    return false;
  }
}

function toggleMissionDisplay() {
  try {
    localStorage.setItem(MISSION_DISPLAY_KEY, missionDisplayOn() ? '0' : '1');
  } catch (e) {
    // Storage refused: the toggle stays as it was.
  }
  applyMissionDisplay();
}

function stopMissionDisplayTimer() {
  if (missionDisplayTimer !== null) clearInterval(missionDisplayTimer);
  missionDisplayTimer = null;
}

async function applyMissionDisplay() {
  stopMissionDisplayTimer();
  const on = missionDisplayOn();
  const btn = document.getElementById('mission-display-btn');
  if (btn) btn.classList.toggle('text-cyan-300', on);
  if (!on) {
    const panel = document.getElementById('mission-active-panel');
    if (panel) panel.remove();
  }
  await refreshActiveMissions();
  // Another start may have run during the wait: only one periodic refresh is ever kept.
  stopMissionDisplayTimer();
  missionDisplayTimer = setInterval(refreshActiveMissions, MISSION_DISPLAY_REFRESH_MS);
}

function startMissionDisplay() {
  mapLoaded.then(applyMissionDisplay);
}

async function refreshActiveMissions() {
  let list = [];
  try {
    const answer = await missionFetch('/api/v1/missions');
    if (Array.isArray(answer)) list = answer.filter((m) => m && m.status !== 'done');
  } catch (e) {
    list = [];
  }
  activeMissions = list;
  renderActiveMissionsOnMap();
}

function syncMissionMapOverlay() {
  return refreshActiveMissions();
}

// While the mission editor is open the map shows its draft: a refresh answered meanwhile updates
// the panel only, and the map shows the active missions again from the first refresh after it closes.
function renderActiveMissionsOnMap() {
  if (!document.getElementById('mission-editor-overlay')) {
    setMissionZones(activeMissions);
    showMissionRoute(activeMissions.length === 1 ? activeMissions[0].waypoints || [] : []);
  }
  if (missionDisplayOn()) renderActiveMissionPanel();
}

function crewText(crew) {
  return (Array.isArray(crew) ? crew : [])
    .map((c) => (c.role ? c.name + ' (' + c.role + ')' : c.name))
    .join(', ');
}

function activeMissionBlockHtml(m) {
  const crew = Array.isArray(m.crew) && m.crew.length ? '<div>Équipage : ' + escHtml(crewText(m.crew)) + '</div>' : '';
  return (
    '<div class="border-t border-[#37424E] pt-2 space-y-1">' +
    '<div><b>' + escHtml(m.title) + '</b> · ' + escHtml(unitName(m.unit_id)) + '</div>' + crew +
    briefingSummaryHtml(m.briefing) +
    '<div class="flex gap-1.5">' +
    '<button type="button" class="btn-outline px-2 py-0.5 rounded text-xs" data-on-click="focusActiveMission(this.dataset.id)" data-id="' +
    escHtml(m.id) + '">Centrer</button>' +
    '<button type="button" class="btn-primary px-2 py-0.5 rounded text-xs" data-on-click="openMissionComplete(this.dataset.id)" data-id="' +
    escHtml(m.id) + '">Terminer la mission</button>' +
    '</div></div>'
  );
}

function renderActiveMissionPanel() {
  let panel = document.getElementById('mission-active-panel');
  if (!panel) {
    panel = document.createElement('div');
    panel.id = 'mission-active-panel';
    panel.className =
      'fixed bottom-3 left-3 w-80 max-w-[calc(100vw-1.5rem)] max-h-[60vh] overflow-y-auto rounded-lg border ' +
      'border-cyan-500 bg-[#212B35] p-3 text-xs space-y-2 shadow-lg';
    panel.style.zIndex = '1500';
    document.body.appendChild(panel);
  }
  panel.innerHTML =
    '<div class="flex items-center justify-between gap-2"><h3 class="font-display font-bold text-sm">Mission en cours</h3>' +
    '<button type="button" title="Masquer la mission" class="px-1 text-slate-300 hover:text-white" data-on-click="toggleMissionDisplay()">✕</button>' +
    '</div>' +
    (activeMissions.length
      ? activeMissions.map(activeMissionBlockHtml).join('')
      : '<p class="text-slate-400">Aucune mission envoyée.</p>');
}

function focusActiveMission(id) {
  const m = activeMissions.find((a) => String(a.id) === String(id));
  if (!m) return;
  const waypoints = Array.isArray(m.waypoints) ? m.waypoints : [];
  showMissionRoute(waypoints, true);
  if (waypoints.length) return;
  const feature = m.zone ? zoneToGeoJSONFeature(m.zone) : null;
  if (!feature) return;
  const ring = feature.geometry.coordinates[0];
  const bounds = ring.reduce((b, c) => b.extend(c), new maplibregl.LngLatBounds(ring[0], ring[0]));
  map.fitBounds(bounds, { padding: 80, maxZoom: 13 });
}

// The completion body: local times as ISO 8601 UTC (null when empty), the report as typed, the
// fuel as a number or null.
function missionCompleteBody(start, end, report, fuel) {
  return {
    started_at: fromLocalInput(start),
    ended_at: fromLocalInput(end),
    report,
    fuel_used_l: String(fuel).trim() === '' ? null : missionNumber(fuel),
  };
}

async function openMissionComplete(id) {
  let m;
  try {
    m = await missionFetch(missionPath(id));
  } catch (e) {
    alert(e.message);
    return;
  }
  m = m || {};
  const body = openOverlay('mission-complete-overlay', 'Terminer la mission — ' + (m.title || ''), 'max-w-xl');
  const input = 'field-input w-full rounded px-2 py-1 text-sm';
  body.innerHTML =
    '<div class="grid grid-cols-2 gap-2">' +
    '<label class="block text-[11px] text-slate-400">Début réel<input id="mc-start" type="datetime-local" class="' + input +
    '" value="' + escHtml(toLocalInput(m.sent_at || m.scheduled_at)) + '"></label>' +
    '<label class="block text-[11px] text-slate-400">Fin réelle<input id="mc-end" type="datetime-local" class="' + input +
    '" value="' + escHtml(toLocalInput()) + '"></label></div>' +
    '<label class="block text-[11px] text-slate-400">Carburant consommé (L)<input id="mc-fuel" type="text" inputmode="decimal" class="' +
    input + '"></label>' +
    '<label class="block text-[11px] text-slate-400">Compte rendu<textarea id="mc-report" rows="5" maxlength="4000" class="' +
    input + '"></textarea></label>' +
    '<p class="text-xs text-slate-400">La route parcourue et les contacts rencontrés (zone ou 3 NM autour de la trace) sont ajoutés au journal par le serveur.</p>' +
    '<div class="flex items-center gap-2"><button type="button" class="btn-primary px-3 py-1.5 rounded text-xs" ' +
    'data-on-click="submitMissionComplete(this.dataset.id)" data-id="' + escHtml(id) + '">Terminer la mission</button>' +
    '<span id="mc-msg" class="text-xs text-red-300"></span></div>';
}

async function submitMissionComplete(id) {
  const value = (elId) => {
    const el = document.getElementById(elId);
    return el ? el.value : '';
  };
  const body = missionCompleteBody(value('mc-start'), value('mc-end'), value('mc-report'), value('mc-fuel'));
  try {
    await missionSend(missionPath(id, '/complete'), 'POST', body);
  } catch (e) {
    const msg = document.getElementById('mc-msg');
    if (msg) msg.textContent = e.message;
    return;
  }
  closeOverlay('mission-complete-overlay');
  await refreshActiveMissions();
  if (document.getElementById('missions-table')) refreshMissionList();
  openMissionSheet(id);
}
