// Station configuration: read through the local server into the header, the settings module and
// the settings dialog, with the serial ports and source presets as suggestions.

function setFieldValue(id, value) {
  const el = document.getElementById(id);
  if (el) el.value = value === null || value === undefined ? '' : value;
}

function setBoxChecked(id, checked) {
  const el = document.getElementById(id);
  if (el) el.checked = checked === true;
}

async function loadConfig() {
  let read;
  try {
    const res = await fetch('/api/config');
    if (!res.ok) throw new Error('HTTP ' + res.status);
    read = await res.json();
  } catch (e) {
    console.error('Config fetch failed', e);
    return;
  }
  config = read;
  document.getElementById('header-vessel-name').textContent = config.vessel_name || 'Poste de Bord';
  document.getElementById('header-callsign').textContent = config.callsign || 'CALLSIGN';
  document.getElementById('header-client-id').textContent = config.client_id || 'CLI-001';

  setFieldValue('set-server-url', config.server_url);
  setFieldValue('set-vessel-name', config.vessel_name);
  setFieldValue('set-callsign', config.callsign);
  setFieldValue('set-client-id', config.client_id);
  setFieldValue('set-username', config.username);
  setFieldValue('set-gps-source', config.gps_source || 'simulation');
  setFieldValue('set-ais-source', config.ais_source || 'simulation');
  setBoxChecked('set-offline-mode', config.offline_mode);
  setBoxChecked('set-record-nmea', config.record_nmea);
  setFieldValue('set-password', '');

  setFieldValue('cfg-vessel-name', config.vessel_name);
  setFieldValue('cfg-callsign', config.callsign);
  setFieldValue('cfg-client-id', config.client_id);
  setFieldValue('cfg-server-url', config.server_url);
  setFieldValue('cfg-gps-source', config.gps_source || 'simulation');
  setFieldValue('cfg-ais-source', config.ais_source || 'simulation');
  setBoxChecked('cfg-offline-mode', config.offline_mode);

  loadNmeaPortsDatalist();
}

// The serial ports the system reports, then the source presets, each once in first-seen order.
async function loadNmeaPortsDatalist() {
  const list = document.getElementById('datalist-nmea-sources');
  if (!list) return;
  let answer;
  try {
    const res = await fetch('/api/serial-ports');
    if (!res.ok) return;
    answer = await res.json();
  } catch (e) {
    return;
  }
  const names = [...new Set([...(answer.serial_ports || []), ...(answer.presets || [])])];
  list.replaceChildren(
    ...names.map((name) => {
      const option = document.createElement('option');
      option.value = String(name);
      return option;
    }),
  );
}

// The configuration sent by the settings module: the configuration as last read with the module's
// fields. A new object: the password typed goes only into the request body, never into `config`.
function moduleSettingsBody(read, fields) {
  const username = fields.username.trim();
  return {
    ...read,
    server_url: fields.server_url.trim(),
    vessel_name: fields.vessel_name.trim(),
    client_id: fields.client_id.trim(),
    gps_source: fields.gps_source.trim(),
    ais_source: fields.ais_source.trim(),
    callsign: fields.callsign.trim().toUpperCase(),
    offline_mode: fields.offline_mode,
    record_nmea: fields.record_nmea,
    username: username || null,
    password: fields.password === '' ? null : fields.password,
  };
}

// The configuration sent by the settings dialog.
function dialogSettingsBody(read, fields) {
  return {
    ...read,
    vessel_name: fields.vessel_name.trim(),
    client_id: fields.client_id.trim(),
    server_url: fields.server_url.trim(),
    gps_source: fields.gps_source.trim(),
    ais_source: fields.ais_source.trim(),
    callsign: fields.callsign.trim().toUpperCase(),
    offline_mode: fields.offline_mode,
  };
}

// The station's identity on the COP server and its own-ship id: the back-end refuses an empty one
// with the same sentence.
const CLIENT_ID_REQUIRED = "Identifiant du poste (Client ID) obligatoire : la configuration n'est pas modifiée.";

function fieldText(id) {
  return document.getElementById(id).value || '';
}

function postConfig(body) {
  return fetch('/api/config', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

async function saveSettingsFromModule() {
  const body = moduleSettingsBody(config, {
    server_url: fieldText('set-server-url'),
    vessel_name: fieldText('set-vessel-name'),
    client_id: fieldText('set-client-id'),
    gps_source: fieldText('set-gps-source'),
    ais_source: fieldText('set-ais-source'),
    callsign: fieldText('set-callsign'),
    offline_mode: document.getElementById('set-offline-mode').checked,
    record_nmea: document.getElementById('set-record-nmea').checked,
    username: fieldText('set-username'),
    password: fieldText('set-password'),
  });
  if (!body.client_id) {
    alert(CLIENT_ID_REQUIRED);
    return;
  }
  let res;
  try {
    res = await postConfig(body);
  } catch (e) {
    console.error('Config save failed');
    return;
  }
  await loadConfig();
  updateOwnshipMarker();
  if (res.ok) alert('Réglages enregistrés avec succès dans kestrav-client.json !');
  else alert(await refusalText(res, 'Réglages refusés par le poste.'));
}

// The French sentence of a refusal: the "error" text of a JSON answer, the short sentence of a
// plain-text answer when `plainText` is set, else the given text.
async function refusalText(res, fallback, plainText = true) {
  let text = '';
  try {
    text = (await res.text()).trim();
  } catch (e) {
    return fallback;
  }
  try {
    const body = JSON.parse(text);
    return body && typeof body.error === 'string' && body.error ? body.error : fallback;
  } catch (e) {
    return (plainText && text) || fallback;
  }
}

function openConfigModal() {
  document.getElementById('modal-config').classList.remove('hidden');
}

function closeConfigModal() {
  document.getElementById('modal-config').classList.add('hidden');
}

async function saveConfig(event) {
  event.preventDefault();
  const body = dialogSettingsBody(config, {
    vessel_name: fieldText('cfg-vessel-name'),
    client_id: fieldText('cfg-client-id'),
    server_url: fieldText('cfg-server-url'),
    gps_source: fieldText('cfg-gps-source'),
    ais_source: fieldText('cfg-ais-source'),
    callsign: fieldText('cfg-callsign'),
    offline_mode: document.getElementById('cfg-offline-mode').checked,
  });
  const status = document.getElementById('cfg-status-msg');
  if (!body.client_id) {
    status.textContent = '✘ ' + CLIENT_ID_REQUIRED;
    return;
  }
  let accepted = false;
  try {
    accepted = (await postConfig(body)).ok;
  } catch (e) {
    accepted = false;
  }
  if (!accepted) {
    status.textContent = '✘ Erreur lors de la sauvegarde';
    return;
  }
  status.textContent = '✔ Enregistré dans kestrav-client.json !';
  setTimeout(closeConfigModal, 1000);
  await loadConfig();
  updateOwnshipMarker();
}

// The health address of the server typed in the module, or null when the text is not an http(s)
// address: the test opens nothing else.
function healthUrl(text) {
  const base = text.trim().replace(/\/$/, '');
  return /^https?:\/\/[^/?#\s]+/i.test(base) ? base + '/health' : null;
}

function healthLine(cls, text) {
  const line = document.createElement('span');
  line.className = cls;
  line.textContent = text;
  return line;
}

async function testServerHealth() {
  const result = document.getElementById('set-health-result');
  result.textContent = 'Test de connexion en cours...';
  const url = healthUrl(fieldText('set-server-url'));
  try {
    if (!url) throw new Error('not an http(s) address');
    const res = await fetch(url);
    if (!res.ok) {
      result.replaceChildren(healthLine('text-rose-400', '✘ Erreur HTTP : ' + res.status));
      return;
    }
    const health = await res.json();
    result.replaceChildren(
      healthLine(
        'text-emerald-400 font-bold',
        '✔ Santé serveur : OK (' + (health.service || 'kestrav') + ' v' + (health.version || '0.1.0') + ')',
      ),
    );
  } catch (e) {
    result.replaceChildren(healthLine('text-rose-400', '✘ Serveur injoignable'));
  }
}

const MERGE_MAX_NM = 25;
const MERGE_MAX_CANDIDATES = 40;

// Tracks that the edited one may be merged into: the other non-own-ship tracks within 25 NM,
// nearest first (ties in table order), at most 40.
function mergeCandidates(t, table) {
  if (!t || t.track_type === 'ownship') return [];
  const from = t.position || {};
  return Object.values(table)
    .filter((o) => o.id !== t.id && o.track_type !== 'ownship' && o.position)
    .map((o) => ({
      track: o,
      nm:
        measureDistanceMeters(from.latitude, from.longitude, o.position.latitude, o.position.longitude) / 1852,
    }))
    .filter((c) => c.nm <= MERGE_MAX_NM)
    .sort((a, b) => a.nm - b.nm)
    .slice(0, MERGE_MAX_CANDIDATES);
}

function mergeOptionText(c) {
  const t = c.track;
  return t.label + ' (' + (t.mmsi ? 'MMSI ' + t.mmsi : t.id) + ') — ' + c.nm.toFixed(2) + ' NM';
}

function populateMergeTargets(t) {
  const section = document.getElementById('trk-merge-section');
  const select = document.getElementById('trk-merge-target');
  if (!section || !select) return;
  const candidates = mergeCandidates(t, tracks);
  select.replaceChildren(
    ...candidates.map((c) => {
      const option = document.createElement('option');
      option.value = c.track.id;
      option.textContent = mergeOptionText(c);
      return option;
    }),
  );
  section.classList.toggle('hidden', candidates.length === 0);
}

async function mergeCurrentTrack() {
  const source = document.getElementById('trk-id').value;
  const target = document.getElementById('trk-merge-target').value;
  if (!source || !target || source === target) return;
  const label = tracks[target] ? tracks[target].label : target;
  if (!confirm('Fusionner cette piste avec « ' + label + ' » ?')) return;
  let res;
  try {
    res = await fetch('/api/tracks/merge', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ source_id: source, target_id: target }),
    });
  } catch (e) {
    alert('Erreur réseau lors de la fusion.');
    return;
  }
  if (!res.ok) {
    alert('Fusion impossible.');
    return;
  }
  toggleTrackModal(false);
  refreshTracks();
}
