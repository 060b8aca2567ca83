// The navigation sheet ("Fiche navigation") of a mission: title, preparation, table of legs with
// one time per speed, totals, fuel, tide, ephemeris, landmarks, notes and debrief, built from the
// mission and the sheet that the COP server computes; shown in the editor's preview and in its
// own printable overlay. Every server text is escaped before its line breaks become <br>.

function sheetMissing(v) {
  return v === null || v === undefined;
}

function sheetNum(v, decimals) {
  if (sheetMissing(v)) return '';
  return Number(v).toFixed(decimals).replace('.', ',');
}

function sheetDeg(v) {
  if (sheetMissing(v)) return '';
  return String(Math.round(Number(v))).padStart(3, '0') + '°';
}

function sheetDeclination(deg) {
  const n = typeof deg === 'number' && !Number.isNaN(deg) ? deg : 0;
  return Math.abs(n).toFixed(1).replace('.', ',') + '°' + (n < 0 ? 'W' : 'E');
}

// A server text as markup: escaped, then its line breaks kept.
function sheetText(s) {
  return escHtml(s).replace(/\r\n|\r|\n/g, '<br>');
}

function sheetList(v) {
  return Array.isArray(v) ? v : [];
}

function sheetCell(v) {
  return '<td class="px-1.5 py-1 border border-slate-600">' + v + '</td>';
}

function sheetHeadCell(v, attrs = '') {
  return '<th class="px-1.5 py-1 border border-slate-600 text-left" ' + attrs + '>' + v + '</th>';
}

function sheetTimeCells(speeds, times) {
  const list = sheetList(times);
  return speeds.map((_, k) => sheetCell(sheetMissing(list[k]) ? '' : escHtml(list[k]))).join('');
}

function sheetTableHtml(m, sheet) {
  const speeds = sheetList(m.speeds_kn);
  const head =
    '<div class="sheet-head font-bold">TOUTES HEURES ' + escHtml(m.time_zone) + ' — W = ' +
    sheetDeclination(m.declination_deg) + '</div>';
  const columns =
    sheetHeadCell('WPT') + sheetHeadCell('Position') + sheetHeadCell('Cap °M') + sheetHeadCell('Dist. NM') +
    speeds.map((s) => sheetHeadCell(sheetNum(s, 0) + ' nd')).join('') +
    sheetHeadCell('Relèvements') + sheetHeadCell('Observations');
  const rows = sheetList(sheet.rows)
    .map(
      (r) =>
        '<tr>' +
        sheetCell('<b>' + escHtml(r.name) + '</b>') +
        sheetCell(missionDm(r.latitude, true) + '<br>' + missionDm(r.longitude, false)) +
        sheetCell(sheetDeg(r.course_mag_deg)) +
        sheetCell(sheetNum(r.distance_nm, 2)) +
        sheetTimeCells(speeds, r.times) +
        sheetCell(sheetList(r.bearings).map((b) => escHtml(b.name) + ' ' + sheetDeg(b.bearing_mag_deg)).join('<br>')) +
        sheetCell(sheetText(r.observations)) +
        '</tr>',
    )
    .join('');
  const total =
    '<tr class="font-bold"><td colspan="3" class="px-1.5 py-1 border border-slate-600">TOTAL</td>' +
    sheetCell(sheetNum(sheet.total_distance_nm, 2)) + sheetTimeCells(speeds, sheet.total_times) +
    '<td colspan="2" class="border border-slate-600"></td></tr>';
  return (
    head + '<table class="sheet-table w-full text-xs border-collapse"><thead><tr>' + columns + '</tr></thead><tbody>' +
    rows + total + '</tbody></table>'
  );
}

function sheetFuelHtml(m, sheet) {
  if (sheetMissing(sheet.fuel_outbound_l)) return "<p>Essence : consommation de l'unité non renseignée.</p>";
  return (
    '<p>Essence à ' + sheetNum(m.cruise_speed_kn, 0) + ' nd, ' + sheetNum(m.fuel_lph, 1) + ' L/h, marge ' +
    sheetNum(m.fuel_margin_pct, 0) + ' % : <b>aller ' + sheetNum(sheet.fuel_outbound_l, 1) + ' L — aller-retour ' +
    sheetNum(sheet.fuel_round_trip_l, 1) + ' L</b></p>'
  );
}

function sheetTideHtml(m) {
  const tide = m.tide || {};
  const entries = sheetList(tide.entries);
  if (!tide.port && !tide.coefficient && !entries.length) return '';
  return (
    '<p>Marée ' + escHtml(tide.port) +
    (tide.coefficient ? ' — coef. ' + escHtml(tide.coefficient) : '') +
    (entries.length
      ? ' : ' + entries.map((e) => escHtml(e.time) + ' ' + sheetNum(e.height_m, 2) + ' m').join(' · ')
      : '') +
    '</p>'
  );
}

function sheetEphemerisHtml(sheet) {
  const e = sheet.ephemeris;
  if (!e) return '';
  const time = (t) => (t ? escHtml(t) : '—');
  return (
    '<p>Aube ' + time(e.dawn) + ' · Lever soleil ' + time(e.sunrise) + ' · Coucher soleil ' + time(e.sunset) +
    ' · Crépuscule ' + time(e.dusk) + '</p>' +
    '<p>Lever lune ' + time(e.moonrise) + ' · Coucher lune ' + time(e.moonset) + ' · ' + escHtml(e.moon_phase) +
    ' (' + escHtml(e.moon_illumination_pct) + ' %)</p>'
  );
}

function sheetLandmarksHtml(sheet) {
  const list = sheetList(sheet.landmarks);
  if (!list.length) return '';
  return (
    '<table class="sheet-table w-full text-xs border-collapse"><thead><tr>' +
    sheetHeadCell('Feux et amers') + sheetHeadCell('Position') + sheetHeadCell('Caractéristique') +
    '</tr></thead><tbody>' +
    list
      .map(
        (l) =>
          '<tr>' + sheetCell(escHtml(l.name)) +
          sheetCell(missionDm(l.latitude, true) + ' ' + missionDm(l.longitude, false)) +
          sheetCell(l.light ? escHtml(l.light) : 'amer de jour') + '</tr>',
      )
      .join('') +
    '</tbody></table>'
  );
}

function sheetFooterHtml(m, sheet) {
  return (
    '<div class="sheet-foot space-y-1 mt-2 text-xs">' + sheetFuelHtml(m, sheet) + sheetTideHtml(m) +
    sheetEphemerisHtml(sheet) + sheetLandmarksHtml(sheet) + (m.notes ? '<p>' + sheetText(m.notes) + '</p>' : '') +
    '</div>'
  );
}

function sheetTitleHtml(m) {
  return (
    '<div class="sheet-title flex flex-wrap items-baseline justify-between gap-2">' +
    '<span class="font-display font-bold text-base">FICHE NAVIGATION — ' + escHtml(m.title) + '</span>' +
    '<span class="text-xs">' + escHtml(unitName(m.unit_id)) + ' · ' + escHtml(missionDateLabel(m.scheduled_at)) +
    '</span></div>'
  );
}

function sheetPrepHtml(m) {
  const parts = [];
  if (m.zone) parts.push('<p><b>Zone :</b> ' + escHtml(m.zone.name) + '</p>');
  const crew = sheetList(m.crew);
  if (crew.length) {
    parts.push(
      '<table class="sheet-table text-xs border-collapse"><thead><tr>' + sheetHeadCell('Équipage') +
        sheetHeadCell('Fonction') + '</tr></thead><tbody>' +
        crew.map((c) => '<tr>' + sheetCell(escHtml(c.name)) + sheetCell(escHtml(c.role)) + '</tr>').join('') +
        '</tbody></table>',
    );
  }
  if (m.briefing) parts.push(briefingSummaryHtml(m.briefing));
  return parts.length ? '<div class="sheet-foot space-y-1 my-2 text-xs">' + parts.join('') + '</div>' : '';
}

// Whole minutes between two times, rounded; null when either is missing or unreadable.
function debriefMinutes(startedAt, endedAt) {
  const start = readableDate(startedAt);
  const end = readableDate(endedAt);
  if (!start || !end) return null;
  return Math.round((end.getTime() - start.getTime()) / 60000);
}

// "1 h 35" for 95 minutes.
function debriefDurationText(minutes) {
  const sign = minutes < 0 ? '-' : '';
  const abs = Math.abs(minutes);
  return sign + Math.floor(abs / 60) + ' h ' + twoDigits(abs % 60);
}

function sheetDebriefHtml(d) {
  if (!d) return '';
  const minutes = debriefMinutes(d.started_at, d.ended_at);
  const figures = [];
  figures.push(
    (minutes === null ? '' : '(' + debriefDurationText(minutes) + ') · ') + sheetNum(d.distance_nm, 1) + ' NM parcourus' +
      (sheetMissing(d.fuel_used_l) ? '' : ' · carburant ' + sheetNum(d.fuel_used_l, 0) + ' L'),
  );
  const contacts = sheetList(d.contacts);
  const contactsHtml = contacts.length
    ? '<table class="sheet-table w-full text-xs border-collapse"><thead><tr>' + sheetHeadCell('Premier passage') +
      sheetHeadCell('Contact') + sheetHeadCell('Type') + sheetHeadCell('Classification') + '</tr></thead><tbody>' +
      contacts
        .map(
          (c) =>
            '<tr>' + sheetCell(escHtml(missionDateLabel(c.first_seen))) + sheetCell(escHtml(c.label || c.track_id)) +
            sheetCell(escHtml(c.track_type)) + sheetCell(escHtml(c.classification)) + '</tr>',
        )
        .join('') +
      '</tbody></table>'
    : '<p>Aucun contact rencontré.</p>';
  return (
    '<div class="sheet-foot space-y-1 mt-2 text-xs">' +
    '<p><b>Compte rendu :</b> du ' + escHtml(missionDateLabel(d.started_at)) + ' au ' +
    escHtml(missionDateLabel(d.ended_at)) + '</p>' +
    '<p>' + figures.join('') + '</p>' +
    (d.report ? '<p>' + sheetText(d.report) + '</p>' : '') +
    contactsHtml + '</div>'
  );
}

async function openMissionSheet(id) {
  let mission;
  let sheet;
  try {
    [mission, sheet] = await Promise.all([missionFetch(missionPath(id)), missionFetch(missionPath(id, '/sheet'))]);
  } catch (e) {
    alert(e.message);
    return;
  }
  mission = mission || {};
  sheet = sheet || {};
  const body = openOverlay('mission-sheet-overlay', 'Fiche navigation', 'max-w-5xl');
  body.innerHTML =
    '<div class="no-print flex gap-2">' +
    '<button type="button" class="btn-primary px-3 py-1.5 rounded text-xs" data-on-click="print()">Imprimer / PDF</button>' +
    '<button type="button" class="btn-outline px-3 py-1.5 rounded text-xs" data-on-click="showMissionOnMap(this.dataset.id)" data-id="' +
    escHtml(id) + '">Voir sur la carte</button></div>' +
    '<div class="mission-sheet mission-print space-y-2">' + sheetTitleHtml(mission) + sheetPrepHtml(mission) +
    sheetTableHtml(mission, sheet) + sheetFooterHtml(mission, sheet) + sheetDebriefHtml(mission.debrief) + '</div>';
}
