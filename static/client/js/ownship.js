// The own unit on the map, the status displays fed by the local sync status route, the manual
// reconnection, and the page's start-up: once the map has loaded, read the configuration, load
// every data set once, then poll the local server.

const LINK_LABELS = {
  online: { text: 'En ligne', cls: 'text-emerald-400' },
  connecting: { text: 'Connexion…', cls: 'text-amber-400' },
  offline: { text: 'Hors-ligne', cls: 'text-rose-400' },
  disabled: { text: 'Autonome', cls: 'text-slate-400' },
};
const UNKNOWN_LINK = { text: '--', cls: 'text-slate-400' };
// The kinds of change the crew makes, as the notice of refused changes names them.
const CHANGE_KINDS = { track: 'piste', zone: 'zone', message: 'message' };
// The settings block lists this many refused changes; beyond it, the first ones and a count.
const SET_ASIDE_LISTED = 5;
const STATUS_COLOUR_CLASS = /^text-(emerald|amber|rose|slate)-\d+$/;

function isNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// Absolute value with 4 decimals, then the hemisphere letter by sign (zero counting as N or E).
function hemisphereText(value, positive, negative, unit) {
  return Math.abs(value).toFixed(4) + unit + (value >= 0 ? positive : negative);
}

function positionText(p, unit) {
  return hemisphereText(p.latitude, 'N', 'S', unit) + ', ' + hemisphereText(p.longitude, 'E', 'W', unit);
}

function centerOnOwnship() {
  const p = ownship.position;
  if (!p) return;
  if (window.innerWidth < NARROW_SCREEN_PX && currentView !== 'map') switchView('map');
  map.flyTo({ center: [p.longitude, p.latitude], zoom: 12.5 });
}

function ownshipPopupHtml() {
  const p = ownship.position;
  const name = config.vessel_name || 'Mon Bâtiment';
  const callsign = config.callsign || 'OWN';
  const speed = isNumber(p.speed_knots) && p.speed_knots !== 0 ? p.speed_knots.toFixed(1) + ' kts' : '--';
  const course = isNumber(p.course_deg) && p.course_deg !== 0 ? p.course_deg.toFixed(0) + '°' : '--';
  return (
    '<div class="text-slate-900 text-xs leading-snug">' +
    '<div>⚓ <b>' + escHtml(name) + '</b> (' + escHtml(callsign) + ')</div>' +
    '<div>Statut : ' + escHtml('Position propre (Ownship)') + '</div>' +
    '<div>Position : ' + escHtml(positionText(p, '')) + '</div>' +
    '<div>Vitesse : ' + escHtml(speed) + ' | Cap : ' + escHtml(course) + '</div>' +
    '</div>'
  );
}

function ownshipRotation() {
  const course = ownship.position.course_deg;
  return 'rotate(' + (isNumber(course) ? course : 0) + 'deg)';
}

function updateOwnshipMarker() {
  const p = ownship.position;
  const html = ownshipPopupHtml();
  const existing = mapMarkers.OWNSHIP;
  if (existing) {
    existing.setLngLat([p.longitude, p.latitude]);
    existing.getElement().firstChild.style.transform = ownshipRotation();
    existing.getPopup().setHTML(html);
    return;
  }
  const el = document.createElement('div');
  el.className = 'ship-marker';
  const disc = document.createElement('div');
  disc.style.cssText =
    'position:relative;width:22px;height:22px;border-radius:50%;background:#22C55E;' +
    'border:2.5px solid #FFFFFF;box-shadow:0 0 12px rgba(34,197,94,0.8);box-sizing:border-box;';
  disc.style.transform = ownshipRotation();
  const arrow = document.createElement('div');
  arrow.style.cssText =
    'position:absolute;left:50%;top:-7px;transform:translateX(-50%);width:0;height:0;' +
    'border-left:5px solid transparent;border-right:5px solid transparent;border-bottom:7px solid #FFFFFF;';
  disc.appendChild(arrow);
  el.appendChild(disc);
  const popup = new maplibregl.Popup({ offset: 15 }).setHTML(html);
  mapMarkers.OWNSHIP = new maplibregl.Marker({ element: el }).setLngLat([p.longitude, p.latitude]).setPopup(popup).addTo(map);
}

function setStatusText(el, text, cls) {
  el.textContent = text;
  for (const c of Array.from(el.classList)) {
    if (STATUS_COLOUR_CLASS.test(c)) el.classList.remove(c);
  }
  el.classList.add(cls);
}

function changeName(change) {
  return (CHANGE_KINDS[change.kind] || 'opération') + ' « ' + change.name + ' »';
}

// The notice of the changes that the COP server refused and the station keeps to send again
// (GET /api/sync/status, "set_aside"): a short line for the header, the detail with what to do for
// the settings' link block. Empty texts when there are none. Plain texts, written as text.
function setAsideNotice(changes) {
  if (!changes.length) return { header: '', detail: '' };
  const names = changes.map(changeName);
  if (names.length === 1) {
    return {
      header: '⚠ Refus du serveur : ' + names[0],
      detail:
        'Modification refusée par le serveur : ' + names[0] + '.\n' +
        "Conservée à bord, elle sera renvoyée d'elle-même plus tard ; " +
        '« Reconnecter maintenant » la renvoie tout de suite, ou corrigez-la.',
    };
  }
  const listed = names.length > SET_ASIDE_LISTED ? names.slice(0, SET_ASIDE_LISTED - 1) : names;
  const lines = listed.map((n) => '• ' + n);
  if (listed.length < names.length) lines.push('• … et ' + (names.length - listed.length) + ' autres');
  return {
    header: '⚠ ' + names.length + ' refus du serveur : ' + names.join(', '),
    detail:
      names.length + ' modifications refusées par le serveur :\n' + lines.join('\n') + '\n' +
      "Conservées à bord, elles seront renvoyées d'elles-mêmes plus tard ; " +
      '« Reconnecter maintenant » les renvoie tout de suite, ou corrigez-les.',
  };
}

// The texts of every status display, from one answer of GET /api/sync/status.
function syncStatusView(status) {
  const sync = status.sync;
  const sensors = status.sensors;
  const link = LINK_LABELS[sync.link] || UNKNOWN_LINK;
  const pending = sync.pending_ops || 0;
  const gps = sensors.gps_fix === true;
  const ais = sensors.ais_active === true;
  const both = gps && ais;
  const p = ownship.position;
  return {
    link,
    pending,
    header: link.text + (pending ? ' (' + pending + ' en attente)' : ''),
    lastSync: sync.last_sync ? new Date(sync.last_sync).toLocaleTimeString('fr-FR') : '--',
    linkError: sync.link === 'online' ? '' : sync.last_error || '',
    // Shown while it lasts, whatever the link's state.
    setAside: setAsideNotice(sync.set_aside),
    sensors: (gps ? 'GPS' : 'GPS ✘') + ' / ' + (ais ? 'AIS' : 'AIS ✘'),
    sensorsCls: both ? 'text-emerald-400' : gps || ais ? 'text-amber-400' : 'text-rose-400',
    sensorsDot: 'w-2 h-2 rounded-full ' + (both ? 'bg-emerald-500 animate-pulse' : 'bg-amber-500'),
    gpsFix: gps ? { text: 'Fix acquis', cls: 'text-emerald-400' } : { text: 'Pas de fix', cls: 'text-rose-400' },
    recording: sensors.recording ? String(sensors.recording).split(/[\\/]/).pop() : 'inactif',
    ownPos: p ? positionText(p, '°') : '--',
    ownSpeed: p
      ? (isNumber(p.speed_knots) ? p.speed_knots.toFixed(1) + ' kts' : '--') +
        ' | ' +
        (isNumber(p.course_deg) ? p.course_deg.toFixed(0) + '°' : '--')
      : '--',
  };
}

// Writes the notice of refused changes, as text, only when it changes: the status is polled, and
// most polls have none to show.
function showSetAside(el, text, title) {
  if (el.textContent === text && el.title === title) return;
  el.textContent = text;
  el.title = title;
  el.classList.toggle('hidden', !text);
}

async function refreshSyncStatus() {
  let view;
  try {
    const res = await fetch('/api/sync/status');
    if (!res.ok) throw new Error('HTTP ' + res.status);
    view = syncStatusView(await res.json());
  } catch (e) {
    console.error('Sync status error', e);
    return;
  }
  const byId = (id) => document.getElementById(id);
  setStatusText(byId('status-server-link'), view.header, view.link.cls);
  setStatusText(byId('set-link-label'), view.link.text, view.link.cls);
  byId('set-pending-label').textContent = String(view.pending);
  byId('set-last-sync-label').textContent = view.lastSync;
  byId('set-link-error').textContent = view.linkError;
  showSetAside(byId('status-set-aside'), view.setAside.header, view.setAside.detail);
  showSetAside(byId('set-link-set-aside'), view.setAside.detail, '');
  setStatusText(byId('status-sensors'), view.sensors, view.sensorsCls);
  byId('status-sensors-dot').className = view.sensorsDot;
  setStatusText(byId('set-gps-fix-label'), view.gpsFix.text, view.gpsFix.cls);
  byId('set-recording-label').textContent = view.recording;
  byId('set-own-pos-label').textContent = view.ownPos;
  byId('set-own-speed-label').textContent = view.ownSpeed;
}

async function forceReconnect() {
  await fetch('/api/sync/reconnect', { method: 'POST' });
  setTimeout(refreshSyncStatus, 500);
}

// Runs one step of the start-up or of a poll: a failure, thrown or rejected, goes to the console
// and never stops the other steps or the timers.
function startStep(name, step) {
  try {
    const done = step();
    if (done && typeof done.catch === 'function') done.catch((e) => console.error(name, e));
    return done;
  } catch (e) {
    console.error(name, e);
    return undefined;
  }
}

async function startPage() {
  try {
    await startStep('loadConfig', () => loadConfig());
  } catch (e) {
    // Already reported by startStep; the start goes on with the configuration as it was.
  }
  startStep('fetchInfrastructures', () => fetchInfrastructures());
  startStep('fetchAerodromes', () => fetchAerodromes());
  startStep('updateOwnshipMarker', () => updateOwnshipMarker());
  startStep('centerOnOwnship', () => centerOnOwnship());
  startStep('refreshTracks', () => refreshTracks());
  startStep('fetchMessages', () => fetchMessages());
  startStep('fetchFleet', () => fetchFleet());
  startStep('fetchAccount', () => fetchAccount());
  startStep('initWeatherMapHooks', () => initWeatherMapHooks());
  startStep('initTacticalZonesLayers', () => initTacticalZonesLayers());
  startStep('refreshSyncStatus', () => refreshSyncStatus());
  setInterval(() => {
    startStep('refreshTracks', () => refreshTracks());
    startStep('refreshSyncStatus', () => refreshSyncStatus());
  }, 2000);
  setInterval(() => {
    startStep('fetchMessages', () => fetchMessages());
    startStep('fetchFleet', () => fetchFleet());
  }, 5000);
  setInterval(() => startStep('fetchAccount', () => fetchAccount()), 30000);
}

mapLoaded.then(startPage);
