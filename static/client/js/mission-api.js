// Mission client: the calls of the relayed mission and landmark routes and how their failures
// reach the screens, the status labels, the coordinate, date and unit formats of the mission
// screens, and the full-screen overlays in which those screens open.

const MISSION_STATUSES = [
  { value: 'draft', label: 'Brouillon', badge: 'border-slate-500 text-slate-300' },
  { value: 'sent', label: 'Envoyée', badge: 'border-amber-500 text-amber-300' },
  { value: 'done', label: 'Terminée', badge: 'border-emerald-500 text-emerald-300' },
];

// Landmarks of the COP server as last loaded (the mission editor's choices, the catalogue).
let landmarkCatalog = [];

// The answer's JSON (null for a 204). A refusal throws the server's or relay's text; a write the
// relay kept for later throws the relay's sentence from the fetch wrapper.
async function missionFetch(path, options = {}) {
  const res = await fetch(path, { ...options, headers: getAuthHeaders() });
  if (res.status === 204) return null;
  let body = null;
  try {
    body = JSON.parse(await res.text());
  } catch (e) {
    body = null;
  }
  if (!res.ok) {
    const text = body && typeof body.error === 'string' && body.error ? body.error : null;
    throw new Error(text ? relayRefusalText(text) : 'Erreur serveur ' + res.status);
  }
  return body;
}

// The relay's offline refusals end with the failure's own words in brackets, often the network
// library's English text: the screen keeps the sentence, the console gets the detail (at the
// debug level: the missions poll meets the same refusal every few seconds while offline).
function relayRefusalText(text) {
  const m = /^(Liaison COP hors ligne[^(]*?) \((.*)\)\.$/s.exec(text);
  if (!m) return text;
  console.debug('Relay refusal', m[2]);
  return m[1] + '.';
}

function missionSend(path, method, payload) {
  return missionFetch(path, { method, body: JSON.stringify(payload) });
}

// The path of one mission, its id encoded as a single segment.
function missionPath(id, tail = '') {
  return '/api/v1/missions/' + pathId(id) + tail;
}

async function loadLandmarkCatalog() {
  let list = [];
  try {
    const answer = await missionFetch('/api/v1/landmarks');
    if (Array.isArray(answer)) list = answer;
  } catch (e) {
    list = [];
  }
  landmarkCatalog = list;
  return list;
}

function unitProfiles() {
  return userProfiles.filter((p) => p && String(p.role || '').toLowerCase() === 'unit');
}

function unitName(id) {
  const p = userProfiles.find((u) => u && u.id === id);
  if (!p) return id === null || id === undefined ? '' : String(id);
  return p.callsign || p.display_name || p.username || '';
}

function missionStatus(value) {
  return MISSION_STATUSES.find((s) => s.value === value) || null;
}

function missionStatusLabel(value) {
  const s = missionStatus(value);
  return s ? s.label : value === null || value === undefined ? '' : String(value);
}

function missionStatusBadge(value) {
  const s = missionStatus(value);
  return (
    '<span class="inline-block px-1.5 py-0.5 rounded border text-[10px] font-bold ' +
    (s ? s.badge : '') + '">' + escHtml(missionStatusLabel(value)) + '</span>'
  );
}

// Degrees and decimal minutes with a decimal comma: 48°13,60 N.
function missionDm(value, isLat) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '';
  const letter = isLat ? (value >= 0 ? 'N' : 'S') : value >= 0 ? 'E' : 'W';
  const abs = Math.abs(value);
  let deg = Math.floor(abs);
  let min = Math.round((abs - deg) * 6000) / 100;
  if (min >= 60) {
    deg += 1;
    min = 0;
  }
  return deg + '°' + min.toFixed(2).replace('.', ',') + ' ' + letter;
}

function readableDate(iso) {
  if (!iso) return null;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d;
}

function missionDateLabel(iso) {
  const d = readableDate(iso);
  return d ? d.toLocaleString('fr-FR', { dateStyle: 'short', timeStyle: 'short' }) : '';
}

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

// The value of a local date-time input: the time (now when none) in the browser's time zone.
function toLocalInput(iso) {
  const d = iso ? readableDate(iso) : new Date();
  if (!d) return '';
  return (
    String(d.getFullYear()).padStart(4, '0') + '-' + twoDigits(d.getMonth() + 1) + '-' + twoDigits(d.getDate()) +
    'T' + twoDigits(d.getHours()) + ':' + twoDigits(d.getMinutes())
  );
}

// A local date-time input's value as ISO 8601 UTC; null when empty or unreadable.
function fromLocalInput(value) {
  if (!value) return null;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

function openOverlay(id, title, width = 'max-w-3xl') {
  closeOverlay(id);
  const layer = document.createElement('div');
  layer.id = id;
  layer.className = 'mission-overlay fixed inset-0 bg-black/60 flex items-center justify-center p-2';
  layer.style.zIndex = '3000';
  layer.innerHTML =
    '<div class="overlay-panel w-full ' + width + ' max-h-[94vh] overflow-y-auto rounded-xl border ' +
    'border-[#37424E] bg-[#212B35] shadow-2xl">' +
    '<div class="overlay-head no-print flex items-center justify-between gap-2 px-4 py-2 border-b border-[#37424E]">' +
    '<h2 class="font-display font-bold text-sm">' + escHtml(title) + '</h2>' +
    '<button type="button" aria-label="Fermer" class="btn-outline px-2 py-0.5 rounded text-xs" ' +
    'data-on-click="closeOverlay(this.dataset.overlay)" data-overlay="' + escHtml(id) + '">✕</button>' +
    '</div><div class="overlay-body p-4 space-y-3 text-sm"></div></div>';
  document.body.appendChild(layer);
  return layer.querySelector('.overlay-body');
}

function closeOverlay(id) {
  const el = document.getElementById(id);
  if (el) el.remove();
}

// Hides an open overlay without closing it (a map pick), or shows it again.
function setOverlayHidden(id, hidden) {
  const el = document.getElementById(id);
  if (el) el.classList.toggle('hidden', hidden);
}
