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
