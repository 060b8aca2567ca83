// The zone store: the page's copy of the COP server's zones in memory and in local storage, an
// outbox of zone changes not yet delivered, and the synchronisation with the relayed routes
// /api/v1/zones every 5 seconds and when the machine's network comes back.
//
// A change that the station's relay has already queued (its answer carried x-kestrav-queued) is
// kept in the outbox marked `held`: it still shows over the server's list but is not sent again,
// since the relay delivers it when the link returns; every pass sending it again would reach the
// server once per pass. A held change leaves the outbox only with a fresh list (not the relay's
// copy) asked for once the relay's queue was seen empty: the relay has then delivered it or given
// it up, and the list shows the outcome.

const ZONES_CACHE_KEY = 'kestrav-tactical-zones';
const ZONES_OUTBOX_KEY = 'kestrav-zones-outbox';
const ZONES_POLL_MS = 5000;

let tacticalZones = {};

// The changes being sent right now, by zone: a list applied while one is on its way (a poll's)
// still shows it, and it leaves when its send has ended, settled or put in the outbox.
const zoneOpsInFlight = new Map();

// The operations that show over a list: the outbox's, then those being sent.
function pendingZoneOps(outbox) {
  return [...outbox, ...zoneOpsInFlight.values()];
}

function readZonesOutbox() {
  try {
    const text = localStorage.getItem(ZONES_OUTBOX_KEY);
    const list = text ? JSON.parse(text) : [];
    return Array.isArray(list) ? list : [];
  } catch (e) {
    return [];
  }
}

function writeZonesOutbox(list) {
  try {
    localStorage.setItem(ZONES_OUTBOX_KEY, JSON.stringify(list));
  } catch (e) {
    // Storage full or unavailable: the zones still work in memory.
  }
}

// Puts an operation at the end of the outbox in place of any earlier one for the same zone.
function queueZoneOp(op) {
  const list = readZonesOutbox().filter((entry) => entry && entry.id !== op.id);
  list.push(op);
  writeZonesOutbox(list);
}

function removeZoneOps(id) {
  writeZonesOutbox(readZonesOutbox().filter((entry) => entry && entry.id !== id));
}

function saveZonesCache() {
  try {
    localStorage.setItem(ZONES_CACHE_KEY, JSON.stringify(tacticalZones));
  } catch (e) {
    // Storage full or unavailable: the zones still work in memory.
  }
}

function readZonesCache() {
  try {
    const zones = JSON.parse(localStorage.getItem(ZONES_CACHE_KEY));
    return zones && typeof zones === 'object' && !Array.isArray(zones) ? zones : {};
  } catch (e) {
    return {};
  }
}

function applyZonesOutbox(zones, outbox) {
  for (const op of outbox) {
    if (!op) continue;
    if (op.type === 'delete') delete zones[op.id];
    else if (op.type === 'upsert' && op.zone) zones[op.id] = op.zone;
  }
  return zones;
}

// The outbox operation for a failed write: held when the relay queued it.
function failedZoneOp(op, error) {
  return error && error.relayQueued ? { ...op, held: true } : op;
}

function sendZoneOp(op) {
  if (op.type === 'delete') {
    return fetch('/api/v1/zones/' + encodeURIComponent(op.id), { method: 'DELETE', headers: getAuthHeaders() });
  }
  return fetch('/api/v1/zones', { method: 'POST', headers: getAuthHeaders(), body: JSON.stringify(op.zone) });
}

// One flush pass: pending operations in order until one is neither settled (2xx, 400, 404) nor
// queued by the relay. At the end, what the pass settled leaves the outbox and what the relay
// queued is marked held, both matched on their whole content against the outbox as stored then,
// so operations queued while the pass ran are kept.
async function flushZonesOutbox() {
  const ops = readZonesOutbox();
  if (!ops.length) return;
  const settled = new Set();
  const held = new Set();
  for (const op of ops) {
    if (!op || op.held) continue;
    try {
      const res = await sendZoneOp(op);
      if (!(res.ok || res.status === 400 || res.status === 404)) break;
      settled.add(JSON.stringify(op));
    } catch (e) {
      if (!(e && e.relayQueued)) break;
      held.add(JSON.stringify(op));
    }
  }
  if (!settled.size && !held.size) return;
  const now = [];
  for (const entry of readZonesOutbox()) {
    const text = JSON.stringify(entry);
    if (settled.has(text)) continue;
    now.push(held.has(text) ? { ...entry, held: true } : entry);
  }
  writeZonesOutbox(now);
}

// The held operations (as their stored text) that the relay no longer holds: all of them when
// its queue is empty now, none when it still holds writes or cannot say.
async function heldZoneOpsSettled() {
  const held = readZonesOutbox().filter((entry) => entry && entry.held);
  if (!held.length) return new Set();
  try {
    const res = await nativeFetch('/api/relay/status');
    const status = res.ok ? await res.json() : null;
    if (!status || status.pending !== 0) return new Set();
  } catch (e) {
    return new Set();
  }
  return new Set(held.map((entry) => JSON.stringify(entry)));
}

// Applies a zone list from the server (or from the relay's copy): the pending operations show
// through, then the cache, map and list are refreshed. `settledHeld` names the held operations
// that this list already reflects; they leave the outbox.
function applyServerZones(list, settledHeld) {
  if (!Array.isArray(list)) return;
  const zones = {};
  for (const z of list) {
    if (z && typeof z === 'object' && z.id) zones[z.id] = z;
  }
  const outbox = readZonesOutbox();
  const kept = outbox.filter((entry) => !(entry && entry.held && settledHeld.has(JSON.stringify(entry))));
  if (kept.length !== outbox.length) writeZonesOutbox(kept);
  tacticalZones = applyZonesOutbox(zones, pendingZoneOps(kept));
  saveZonesCache();
  updateMapZonesSource();
  renderZonesList();
}

async function fetchZones() {
  await flushZonesOutbox();
  const settledHeld = await heldZoneOpsSettled();
  try {
    const res = await fetch('/api/v1/zones', { headers: getAuthHeaders() });
    if (res.ok) {
      const list = await res.json();
      if (Array.isArray(list)) {
        applyServerZones(list, res.headers.get('x-kestrav-cache') ? new Set() : settledHeld);
        return;
      }
    }
  } catch (e) {
    console.error('Zones read error', e);
  }
  tacticalZones = applyZonesOutbox(readZonesCache(), pendingZoneOps(readZonesOutbox()));
  updateMapZonesSource();
}

// Sends a change made on the page, then `onAnswer` (the server's answer) or the outbox (no answer)
// takes it over; until then, lists applied meanwhile show it.
async function sendNewZoneOp(op, onAnswer) {
  zoneOpsInFlight.set(op.id, op);
  try {
    onAnswer(await sendZoneOp(op));
  } catch (e) {
    queueZoneOp(failedZoneOp(op, e));
  } finally {
    if (zoneOpsInFlight.get(op.id) === op) zoneOpsInFlight.delete(op.id);
  }
}

async function saveZone(zone) {
  tacticalZones[zone.id] = zone;
  saveZonesCache();
  updateMapZonesSource();
  renderZonesList();
  const op = { type: 'upsert', id: zone.id, zone };
  await sendNewZoneOp(op, (res) => {
    if (!res.ok) queueZoneOp(op);
  });
}

async function deleteZone(id) {
  delete tacticalZones[id];
  saveZonesCache();
  updateMapZonesSource();
  renderZonesList();
  const op = { type: 'delete', id };
  await sendNewZoneOp(op, (res) => {
    if (res.ok || res.status === 404) removeZoneOps(id);
    else queueZoneOp(op);
  });
}

async function clearAllZones() {
  if (!confirm('Supprimer toutes les zones tactiques ?')) return;
  for (const id of Object.keys(tacticalZones)) await deleteZone(id);
}

async function zonesPollTick() {
  try {
    await fetchZones();
  } catch (e) {
    console.error('fetchZones', e);
  }
  if (typeof refreshActiveMissions === 'function') {
    try {
      await refreshActiveMissions();
    } catch (e) {
      console.error('refreshActiveMissions', e);
    }
  }
}

setInterval(zonesPollTick, ZONES_POLL_MS);

window.addEventListener('online', async () => {
  try {
    await flushZonesOutbox();
    await fetchZones();
  } catch (e) {
    console.error('Zones sync error', e);
  }
});
