// The editor's preparation block: the mission zone (a copy of a tactical zone, a rectangle around
// the route with a one-mile margin, or a polygon drawn on the map), the crew, and the briefing of
// weather, sea state and AIS traffic over the zone that the COP server computes on request.

const MISSION_MAX_CREW = 12;
const MISSION_ROUTE_MARGIN_NM = 1;
const MISSION_ZONE_COLOR = '#22D3EE';

function missionZoneName() {
  return 'Zone ' + ((missionDraft && missionDraft.title) || 'mission');
}

function tacticalZoneList() {
  return typeof tacticalZones === 'object' && tacticalZones ? Object.values(tacticalZones) : [];
}

function missionZoneSectionHtml(m) {
  const current = m.zone ? escHtml(m.zone.name) + ' (retenue)' : '— aucune —';
  const options = tacticalZoneList()
    .filter((z) => z && z.id !== undefined && z.id !== null)
    .map((z) => '<option value="' + escHtml(z.id) + '">' + escHtml(z.name) + '</option>')
    .join('');
  return (
    '<div class="flex-1 min-w-[14rem] space-y-1.5"><h3 class="text-xs font-bold">Zone de mission</h3>' +
    '<select class="field-input w-full rounded px-2 py-1 text-xs" data-on-change="useTacticalZone(this.value)">' +
    '<option value="">' + current + '</option>' + options + '</select>' +
    '<div class="flex flex-wrap gap-1.5">' +
    '<button type="button" class="btn-outline px-2 py-0.5 rounded text-xs" data-on-click="zoneAroundRoute()">Autour de la route</button>' +
    '<button type="button" class="btn-outline px-2 py-0.5 rounded text-xs" data-on-click="drawMissionZone()">Dessiner</button>' +
    (m.zone
      ? '<button type="button" class="btn-outline px-2 py-0.5 rounded text-xs text-red-300" data-on-click="clearMissionZone()">✕ Retirer</button>'
      : '') +
    '</div></div>'
  );
}

function missionCrewSectionHtml(m) {
  const crew = Array.isArray(m.crew) ? m.crew : [];
  const members = crew.length
    ? crew
        .map(
          (c, i) =>
            '<div class="flex items-center gap-1">' +
            '<input type="text" class="field-input flex-1 rounded px-1.5 py-0.5 text-xs" data-crew="' + i +
            '" data-f="name" maxlength="40" placeholder="Nom" value="' + escHtml(c.name) + '">' +
            '<input type="text" class="field-input flex-1 rounded px-1.5 py-0.5 text-xs" data-crew="' + i +
            '" data-f="role" maxlength="40" placeholder="Fonction" value="' + escHtml(c.role) + '">' +
            '<button type="button" class="px-1 text-slate-300 hover:text-white" data-on-click="removeCrewMember(' + i + ')">✕</button>' +
            '</div>',
        )
        .join('')
    : '<p class="text-slate-400 text-xs">Aucun membre saisi.</p>';
  return (
    '<div class="flex-1 min-w-[14rem] space-y-1.5"><div class="flex items-center justify-between gap-2">' +
    '<h3 class="text-xs font-bold">Équipage</h3>' +
    '<button type="button" class="btn-outline px-2 py-0.5 rounded text-xs" data-on-click="addCrewMember()">+ Membre</button>' +
    '</div>' + members + '</div>'
  );
}

function missionBriefingSectionHtml(m) {
  return (
    '<div class="space-y-1.5"><div class="flex items-center justify-between gap-2">' +
    '<h3 class="text-xs font-bold">Météo, état de mer et AIS sur zone</h3>' +
    '<button type="button" class="btn-outline px-2 py-0.5 rounded text-xs" data-on-click="refreshMissionBriefing()"' +
    (m.zone ? '' : ' disabled') + '>' + (m.briefing ? 'Actualiser le relevé' : 'Relever météo et AIS') + '</button>' +
    '</div><div id="mission-briefing">' + briefingSummaryHtml(m.briefing) + '</div></div>'
  );
}

function renderMissionPrep() {
  const box = document.getElementById('mission-prep');
  if (!box || !missionDraft) return;
  const m = missionDraft;
  box.innerHTML =
    '<div class="rounded border border-[#37424E] p-3 space-y-3">' +
    '<div class="flex flex-wrap gap-4">' + missionZoneSectionHtml(m) + missionCrewSectionHtml(m) + '</div>' +
    missionBriefingSectionHtml(m) + '</div>';
}

function setMissionZone(zone) {
  if (!missionDraft) return;
  missionDraft.zone = zone || null;
  missionDraft.briefing = null;
  renderMissionPrep();
  showMissionOverlay(missionDraft);
}

// A copy of the tactical zone (same id, name, colour and geometry) as the mission zone.
function useTacticalZone(id) {
  if (!id || typeof tacticalZones !== 'object' || !tacticalZones) return;
  if (!Object.prototype.hasOwnProperty.call(tacticalZones, id)) return;
  const copy = JSON.parse(JSON.stringify(tacticalZones[id]));
  setMissionZone({ ...copy, zone_type: 'mission' });
}

function clearMissionZone() {
  setMissionZone(null);
}

// The route's bounds widened by one nautical mile; the longitude margin stops at ten times the
// latitude margin near the poles. Null without a valid point.
function routeZoneBounds(waypoints) {
  const points = (waypoints || []).filter(validPoint);
  if (!points.length) return null;
  const lats = points.map((w) => w.latitude);
  const lons = points.map((w) => w.longitude);
  const dLat = MISSION_ROUTE_MARGIN_NM / 60;
  const widest = Math.max(...lats.map(Math.abs));
  const dLon = dLat / Math.max(Math.cos((widest * Math.PI) / 180), 0.1);
  return {
    minLat: Math.min(...lats) - dLat,
    minLon: Math.min(...lons) - dLon,
    maxLat: Math.max(...lats) + dLat,
    maxLon: Math.max(...lons) + dLon,
  };
}

function zoneAroundRoute() {
  if (!missionDraft) return;
  const b = routeZoneBounds(missionDraft.waypoints);
  if (!b) {
    setMissionMessage('Ajoutez des points tournants avant de tracer la zone.', false);
    return;
  }
  setMissionZone(
    newZone({
      name: missionZoneName(),
      zone_type: 'mission',
      shape: 'rectangle',
      color: MISSION_ZONE_COLOR,
      ...rectangleFields(b.minLat, b.minLon, b.maxLat, b.maxLon),
    }),
  );
}

function missionPolygon(points) {
  return newZone({
    name: missionZoneName(),
    zone_type: 'mission',
    shape: 'polygon',
    color: MISSION_ZONE_COLOR,
    points: points.map((p) => [p[0], p[1]]),
  });
}

function drawMissionZone() {
  const draft = missionDraft;
  if (!draft) return;
  const vertices = [];
  setOverlayHidden('mission-editor-overlay', true);
  startMissionPick(
    'Cliquez les sommets de la zone (3 au moins)',
    (lat, lon) => {
      vertices.push([lon, lat]);
      if (vertices.length >= 3) showMissionOverlay({ ...draft, zone: missionPolygon(vertices) });
    },
    () => {
      setOverlayHidden('mission-editor-overlay', false);
      if (missionDraft !== draft) return;
      if (vertices.length >= 3) setMissionZone(missionPolygon(vertices));
      else setMissionMessage('Zone non retenue : 3 sommets au moins.', false);
    },
  );
}

function setCrewField(input) {
  if (!missionDraft || !Array.isArray(missionDraft.crew)) return;
  const member = missionDraft.crew[Number(input.dataset.crew)];
  const key = input.dataset.f;
  if (member && (key === 'name' || key === 'role')) member[key] = input.value;
}

function addCrewMember() {
  if (!missionDraft) return;
  if (!Array.isArray(missionDraft.crew)) missionDraft.crew = [];
  if (missionDraft.crew.length >= MISSION_MAX_CREW) return;
  missionDraft.crew.push({ name: '', role: '' });
  renderMissionPrep();
}

function removeCrewMember(i) {
  if (!missionDraft || !Array.isArray(missionDraft.crew)) return;
  if (i < 0 || i >= missionDraft.crew.length) return;
  missionDraft.crew.splice(i, 1);
  renderMissionPrep();
}

async function refreshMissionBriefing() {
  const draft = missionDraft;
  if (!draft || !draft.zone) return;
  const box = document.getElementById('mission-briefing');
  if (box) box.textContent = 'Relevé en cours…';
  try {
    draft.briefing = await missionSend('/api/v1/missions/briefing', 'POST', { zone: draft.zone });
  } catch (e) {
    if (missionDraft === draft) setMissionMessage(e.message, false);
  }
  if (missionDraft === draft) renderMissionPrep();
}

// A wind, sea, swell or current figure with a decimal point, or "—".
function briefingFigure(v, decimals) {
  return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(decimals) : '—';
}

function briefingSummaryHtml(b) {
  if (!b) return '<p class="text-slate-400 text-xs">Aucun relevé.</p>';
  const f = briefingFigure;
  return (
    '<p class="font-mono text-[11px] leading-snug">' +
    'Relevé du ' + escHtml(missionDateLabel(b.captured_at)) + ' : ' +
    'vent ' + f(b.wind_direction_deg, 0) + '° ' + f(b.wind_speed_kts, 0) + ' nd (rafales ' + f(b.wind_gusts_kts, 0) +
    '), Beaufort ' + escHtml(b.beaufort) + ' ' + escHtml(b.beaufort_label) + ' · ' +
    'mer ' + f(b.wave_height_m, 1) + ' m, Douglas ' + escHtml(b.douglas_degree) + ' ' + escHtml(b.sea_state_label) + ' · ' +
    'houle ' + f(b.swell_height_m, 1) + ' m ' + f(b.swell_direction_deg, 0) + '° ' + f(b.swell_period_s, 0) + ' s · ' +
    'courant ' + f(b.current_speed_kts, 1) + ' nd ' + f(b.current_direction_deg, 0) + '° · ' +
    '<b>' + escHtml(b.ais_vessels) + ' bâtiment(s) AIS</b> sur zone' +
    (b.source ? ' · ' + escHtml(b.source) : '') +
    '</p>'
  );
}
