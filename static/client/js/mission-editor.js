// The mission editor: header fields and their conversions, the sections of the preparation,
// waypoints and tide, saving to the COP server, and the navigation sheet previewed by the server
// 400 ms after the last change.

const MISSION_PREVIEW_DELAY_MS = 400;

// The mission open in the editor, changed in place as the operator types.
let missionDraft = null;
let missionPreviewTimer = null;
// Number of the latest preview asked for: only its answer is shown.
let missionPreviewSeq = 0;
// The new draft whose creation the relay kept for later: saving it again would create it twice.
let missionQueuedCreation = null;

// A new mission; the server gives its id, author and times.
function blankMission() {
  return {
    title: '',
    unit_id: '',
    scheduled_at: new Date().toISOString(),
    time_zone: 'A',
    declination_deg: 0,
    speeds_kn: [6, 9, 10, 12, 15],
    cruise_speed_kn: 10,
    fuel_lph: null,
    fuel_margin_pct: 30,
    waypoints: [],
    tide: { port: '', coefficient: '', entries: [] },
    notes: '',
    status: 'draft',
    zone: null,
    crew: [],
    briefing: null,
  };
}

async function openMissionEditor(id) {
  await loadLandmarkCatalog();
  if (id === undefined || id === null || id === '') {
    missionDraft = blankMission();
  } else {
    try {
      missionDraft = await missionFetch(missionPath(id));
    } catch (e) {
      alert(e.message);
      return;
    }
  }
  renderMissionEditor();
}

// One labelled field of the editor.
function mField(label, control, wide) {
  return (
    '<label class="block text-[11px] text-slate-400' + (wide ? ' sm:col-span-2' : '') + '">' + escHtml(label) +
    control + '</label>'
  );
}

function mInput(key, value, attrs = '') {
  return (
    '<input type="text" class="field-input w-full rounded px-2 py-1 text-sm" data-f="' + key + '" value="' +
    escHtml(value) + '" ' + attrs + '>'
  );
}

function missionNumberText(v) {
  return v === null || v === undefined ? '' : String(v);
}

function missionHeaderHtml(m) {
  const fields = [mField('Titre', mInput('title', m.title, 'maxlength="80"'), true)];
  if (!m.id && canManageTactics()) {
    const units = visibleUnitsForFilter()
      .map(
        (u) => '<option value="' + escHtml(u.id) + '"' + (u.id === m.unit_id ? ' selected' : '') + '>' +
          escHtml(unitName(u.id)) + '</option>',
      )
      .join('');
    fields.push(
      mField(
        'Unité titulaire',
        '<select class="field-input w-full rounded px-2 py-1 text-sm" data-f="unit_id"><option value="">— choisir —</option>' +
          units + '</select>',
      ),
    );
  }
  fields.push(
    mField(
      'Date et heure (navigateur)',
      '<input type="datetime-local" class="field-input w-full rounded px-2 py-1 text-sm" data-f="scheduled_at" value="' +
        escHtml(toLocalInput(m.scheduled_at)) + '">',
    ),
    mField('Fuseau (toutes heures)', mInput('time_zone', m.time_zone, 'maxlength="1"')),
    mField('Déclinaison (3°W = -3)', mInput('declination_deg', missionNumberText(m.declination_deg))),
    mField(
      'Vitesses (nd, séparées par des espaces)',
      mInput('speeds_kn', Array.isArray(m.speeds_kn) ? m.speeds_kn.join(' ') : ''),
    ),
    mField("Vitesse retenue pour l'essence (nd)", mInput('cruise_speed_kn', missionNumberText(m.cruise_speed_kn))),
    mField(
      'Consommation (L/h)',
      mInput('fuel_lph', missionNumberText(m.fuel_lph), 'placeholder="dernière valeur de l\'unité"'),
    ),
    mField("Marge d'essence (%)", mInput('fuel_margin_pct', missionNumberText(m.fuel_margin_pct))),
  );
  return '<div class="grid grid-cols-1 sm:grid-cols-4 gap-2">' + fields.join('') + '</div>';
}

function renderMissionEditor() {
  const m = missionDraft;
  if (!m) return;
  const editable = !m.id || canEditMission(m);
  const title = m.id ? 'Mission — ' + (m.title || '') + ' (' + missionStatusLabel(m.status) + ')' : 'Nouvelle mission';
  const body = openOverlay('mission-editor-overlay', title, 'max-w-6xl');
  const buttons = [];
  if (editable) {
    buttons.push('<button type="button" class="btn-primary px-3 py-1.5 rounded text-xs" data-on-click="saveMission()">Enregistrer</button>');
  }
  if (m.id) {
    buttons.push(
      '<button type="button" class="btn-outline px-3 py-1.5 rounded text-xs" data-on-click="openMissionSheet(this.dataset.id)" data-id="' +
        escHtml(m.id) + '">Fiche à imprimer</button>',
    );
  }
  buttons.push('<button type="button" class="btn-outline px-3 py-1.5 rounded text-xs" data-on-click="showMissionDraftOnMap()">Voir sur la carte</button>');
  body.innerHTML =
    '<fieldset id="mission-form" class="space-y-3"' + (editable ? '' : ' disabled') + '>' +
    missionHeaderHtml(m) +
    '<div id="mission-prep"></div><div id="mission-waypoints"></div>' + missionTideHtml(m) +
    mField(
      'Notes',
      '<textarea class="field-input w-full rounded px-2 py-1 text-sm" data-f="notes" rows="2" maxlength="2000">' +
        escHtml(m.notes) + '</textarea>',
    ) +
    '</fieldset>' +
    '<div class="flex flex-wrap items-center gap-2">' + buttons.join('') + '<span id="mission-msg" class="text-xs"></span></div>' +
    '<div id="mission-preview" class="mission-sheet"></div>';
  renderMissionPrep();
  renderMissionWaypoints();
  renderMissionTide();
  body.addEventListener('input', onMissionFormInput);
  scheduleMissionPreview();
}

// Draws the draft's zone and route, fits the route and closes the editor (the draft is kept).
function showMissionDraftOnMap() {
  if (!missionDraft) return;
  showMissionOverlay(missionDraft);
  showMissionRoute(missionDraft.waypoints || [], true);
  closeOverlay('mission-editor-overlay');
  revealMapOnMobile();
}

// Typed number: trimmed, first comma as decimal point; empty is 0, anything else unreadable NaN.
function missionNumber(v) {
  const text = String(v === null || v === undefined ? '' : v).trim().replace(',', '.');
  if (text === '') return 0;
  return Number(text);
}

function missionTide() {
  if (!missionDraft.tide || typeof missionDraft.tide !== 'object') {
    missionDraft.tide = { port: '', coefficient: '', entries: [] };
  }
  if (!Array.isArray(missionDraft.tide.entries)) missionDraft.tide.entries = [];
  return missionDraft.tide;
}

function setMissionField(key, value) {
  if (!missionDraft) return;
  if (key.startsWith('tide.')) {
    const part = key.slice(5);
    if (part === 'port' || part === 'coefficient') missionTide()[part] = value;
    return;
  }
  switch (key) {
    case 'declination_deg':
    case 'cruise_speed_kn':
    case 'fuel_margin_pct':
      missionDraft[key] = missionNumber(value);
      break;
    case 'fuel_lph':
      missionDraft.fuel_lph = String(value).trim() === '' ? null : missionNumber(value);
      break;
    case 'speeds_kn':
      missionDraft.speeds_kn = String(value)
        .split(/[\s;/]+/)
        .filter((piece) => piece !== '')
        .map(missionNumber);
      break;
    case 'scheduled_at': {
      const iso = fromLocalInput(value);
      if (iso) missionDraft.scheduled_at = iso;
      break;
    }
    case 'time_zone':
      missionDraft.time_zone = String(value).trim().toUpperCase();
      break;
    default:
      missionDraft[key] = value;
  }
}

function onMissionFormInput(ev) {
  const t = ev.target;
  if (!t || !t.dataset) return;
  if (t.dataset.wp !== undefined) {
    setWaypointField(t);
  } else if (t.dataset.tide !== undefined) {
    setTideField(t);
  } else if (t.dataset.crew !== undefined) {
    setCrewField(t);
    return;
  } else if (t.dataset.f !== undefined) {
    setMissionField(t.dataset.f, t.value);
  } else {
    return;
  }
  scheduleMissionPreview();
}

function setMissionMessage(text, ok) {
  const el = document.getElementById('mission-msg');
  if (!el) return;
  el.textContent = text;
  el.className = 'text-xs ' + (ok ? 'text-emerald-300' : 'text-red-300');
}

async function saveMission() {
  const draft = missionDraft;
  if (!draft) return;
  const isNew = !draft.id;
  if (
    isNew && missionQueuedCreation === draft &&
    !confirm("La création de cette mission attend déjà sur le poste d'être envoyée au serveur. En enregistrer une seconde ?")
  ) {
    return;
  }
  let saved;
  try {
    saved = isNew
      ? await missionSend('/api/v1/missions', 'POST', draft)
      : await missionSend(missionPath(draft.id), 'PUT', draft);
  } catch (e) {
    if (isNew && e.relayQueued) missionQueuedCreation = draft;
    if (missionDraft === draft) setMissionMessage(e.message, false);
    return;
  }
  if (missionDraft === draft) {
    if (saved && typeof saved === 'object') missionDraft = saved;
    if (isNew) renderMissionEditor();
    setMissionMessage('Mission enregistrée.', true);
  }
  refreshMissionList();
}

function scheduleMissionPreview() {
  clearTimeout(missionPreviewTimer);
  missionPreviewTimer = setTimeout(refreshMissionPreview, MISSION_PREVIEW_DELAY_MS);
}

async function refreshMissionPreview() {
  const box = document.getElementById('mission-preview');
  if (!box || !missionDraft) return;
  const seq = ++missionPreviewSeq;
  const draft = missionDraft;
  if (!Array.isArray(draft.waypoints) || draft.waypoints.length === 0) {
    box.innerHTML = '<p class="text-slate-400">Ajoutez des points tournants pour calculer la fiche.</p>';
    return;
  }
  let html;
  try {
    const sheet = await missionSend('/api/v1/missions/preview', 'POST', { ...draft, title: draft.title || 'Aperçu' });
    html = sheetTableHtml(draft, sheet || {}) + sheetFooterHtml(draft, sheet || {});
  } catch (e) {
    html = '<p class="text-red-300">' + escHtml(e.message) + '</p>';
  }
  if (seq !== missionPreviewSeq) return;
  const current = document.getElementById('mission-preview');
  if (current) current.innerHTML = html;
}
