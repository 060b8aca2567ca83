// The operational chat and the fleet's stations, both from the local server's routes. The
// recipients offered depend on the operator's role, the chat channels and the tactical bubbles.

const SUPERVISOR_RECIPIENT = 'usr-superviseur';
const STATION_STATUS = {
  online: { colour: '#22C55E', text: 'EN LIGNE' },
  degraded: { colour: '#F59E0B', text: 'DÉGRADÉ' },
};
const STATION_OFFLINE = { colour: '#94A3B8', text: 'HORS LIGNE' };

// The recipients offered, as [value, text] pairs, for the role, the channels, the stations
// (id to station), this station's id and the bubbles.
function chatRecipients(supervisor, osc, channels, stations, ownId, bubbles) {
  const out = [];
  const otherStations = () =>
    Object.values(stations)
      .filter((c) => c.id !== ownId)
      .map((c) => [c.id, c.callsign + ' (' + c.id + ')']);
  if (supervisor) out.push(['GENERAL', 'Tous les bâtiments (Général)']);
  for (const c of channels) out.push([c.id, 'Canal : ' + c.name]);
  if (supervisor) {
    out.push(...otherStations());
  } else if (osc) {
    out.push([SUPERVISOR_RECIPIENT, 'Superviseur Central (PC)'], ...otherStations());
  } else {
    const oscId = bubbles && bubbles[0] ? bubbles[0].osc_id : null;
    if (oscId) out.push([oscId, 'OSC (' + oscId + ')']);
    out.push([SUPERVISOR_RECIPIENT, 'Superviseur Central (PC)']);
  }
  return out;
}

// The recipient kept after a rebuild: the former one while offered, else the bubble's channel,
// else the first entry.
function chosenRecipient(values, former) {
  if (values.includes(former)) return former;
  const bubble = values.find((v) => v.startsWith('CH-BUBBLE-'));
  return bubble || values[0] || '';
}

function updateChatChannelOptions() {
  const select = document.getElementById('chat-channel-select');
  const former = select.value;
  const entries = chatRecipients(
    isCurrentSupervisor(),
    isCurrentOsc(),
    chatChannels,
    clients,
    config && config.client_id,
    tacticalBubbles,
  );
  select.replaceChildren(
    ...entries.map(([value, text]) => {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = text;
      return option;
    }),
  );
  select.value = chosenRecipient(
    entries.map(([value]) => value),
    former,
  );
  onChatChannelChange();
}

// The indicator's text and colour class for a recipient.
function chatTarget(value) {
  if (value === 'GENERAL') return { text: 'Envoi vers : Tous (Général)', cls: 'text-emerald-400' };
  if (value.startsWith('CH-')) {
    const channel = chatChannels.find((c) => c.id === value);
    const members = channel ? ' (' + (channel.member_ids || []).length + ' unités)' : '';
    return { text: 'Envoi vers le canal : ' + chatChannelName(value) + members, cls: 'text-sky-400' };
  }
  const station = clients[value];
  return { text: 'Envoi direct vers : ' + (station ? station.callsign : value), cls: 'text-caution-400' };
}

function onChatChannelChange() {
  selectedChatChannel = document.getElementById('chat-channel-select').value;
  const target = chatTarget(selectedChatChannel);
  const indicator = document.getElementById('chat-target-indicator');
  indicator.textContent = target.text;
  indicator.className = 'text-[11px] ' + target.cls;
  renderMessages();
}

// The messages shown for a recipient.
function messagesFor(list, recipient) {
  if (recipient === 'GENERAL') return list;
  if (recipient.startsWith('CH-')) return list.filter((m) => m.channel === recipient);
  return list.filter((m) => m.channel === 'GENERAL' || m.channel === recipient || m.sender_id === recipient);
}

function utcTimeText(iso) {
  const d = iso ? new Date(iso) : null;
  if (!d || Number.isNaN(d.getTime())) return '--:--:-- UTC';
  const two = (n) => String(n).padStart(2, '0');
  return two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds()) + ' UTC';
}

function messageBadge(channel) {
  if (channel === 'GENERAL') return { text: 'GÉNÉRAL', cls: 'bg-emerald-900/60 text-emerald-300' };
  if (String(channel).startsWith('CH-')) {
    return { text: 'CANAL : ' + chatChannelName(channel), cls: 'bg-sky-900/60 text-sky-300' };
  }
  return { text: 'PRIVÉ : ' + channel, cls: 'bg-amber-900/60 text-amber-300' };
}

function messageCardHtml(m) {
  const badge = messageBadge(m.channel);
  return (
    '<div class="flex items-center justify-between gap-2 text-[11px]">' +
    '<span class="font-bold text-accent-400">' + escHtml(m.sender_callsign || m.sender_id) + '</span>' +
    '<span class="px-1 rounded text-[10px] ' + badge.cls + '">' + escHtml(badge.text) + '</span>' +
    '<span class="readout text-slate-400">' + escHtml(utcTimeText(m.created_at)) + '</span>' +
    '</div>' +
    '<div class="text-sm break-words">' + escHtml(m.text) + '</div>'
  );
}

function renderMessages() {
  document.getElementById('nav-chat-count').textContent = String(messages.length);
  const container = document.getElementById('chat-messages-container');
  const shown = messagesFor(messages, selectedChatChannel);
  if (!shown.length) {
    const empty = document.createElement('div');
    empty.className = 'text-center text-xs text-slate-400 p-3';
    empty.textContent = 'Aucun message sur ce canal.';
    container.replaceChildren(empty);
  } else {
    container.replaceChildren(
      ...shown.map((m) => {
        const card = document.createElement('div');
        card.className = 'p-2 rounded-lg border border-[#37424E] bg-[#181F27]';
        card.innerHTML = messageCardHtml(m);
        return card;
      }),
    );
  }
  container.scrollTop = container.scrollHeight;
}

async function fetchMessages() {
  try {
    const res = await fetch('/api/messages');
    const list = await res.json();
    if (!Array.isArray(list)) throw new Error('not a list');
    messages = list;
  } catch (e) {
    console.error('Messages fetch error', e);
    return;
  }
  renderMessages();
}

function buildChatMessage(text, cfg, channel, now) {
  return {
    id: randomId('MSG-'),
    sender_id: (cfg && cfg.client_id) || 'CLI-001',
    sender_callsign: (cfg && cfg.callsign) || 'VEDETTE-IROISE',
    channel,
    text,
    priority: 'normal',
    created_at: now.toISOString(),
  };
}

// Sends the message. A refusal of the local server keeps the text in the input and shows the
// server's sentence; an accepted message empties the input.
async function submitChatMessage(event) {
  event.preventDefault();
  const input = document.getElementById('chat-input');
  const text = input.value.trim();
  if (!text) return;
  let res;
  try {
    res = await fetch('/api/messages', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(buildChatMessage(text, config, selectedChatChannel, new Date())),
    });
  } catch (e) {
    console.error('Chat post error', e);
    return;
  }
  if (!res.ok) {
    alert(await refusalText(res, 'Message refusé par le poste.'));
    return;
  }
  input.value = '';
  fetchMessages();
}

function stationPositionText(p) {
  if (!p || !isFiniteNumber(p.latitude) || !isFiniteNumber(p.longitude)) return 'Position : inconnue';
  const speed = isFiniteNumber(p.speed_knots) ? p.speed_knots.toFixed(1) : '--';
  return 'Pos : ' + trackPositionText(p, 3) + ' (' + speed + ' kts)';
}

function stationCardHtml(c) {
  const status = STATION_STATUS[c.status] || STATION_OFFLINE;
  const battery = 'Batterie : ' + (c.battery_percent ? c.battery_percent + '%' : 'Secteur');
  return (
    '<div class="flex items-center justify-between gap-2">' +
    '<span class="font-semibold">' + escHtml(c.callsign) + '</span>' +
    '<span class="flex items-center gap-1 text-[10px] font-bold"><span class="w-2 h-2 rounded-full" style="background:' +
    status.colour + '"></span>' + status.text + '</span>' +
    '</div>' +
    '<div class="text-[11px] text-slate-400 readout">ID : ' + escHtml(c.id) + '</div>' +
    '<div class="text-[11px] text-slate-400 readout">' + escHtml(stationPositionText(c.last_position)) + '</div>' +
    '<div class="text-[11px] text-slate-400 readout">' + escHtml(battery) +
    ' • GPS ' + (c.gps_fix ? 'OK' : '--') + ' • AIS ' + (c.ais_active ? 'OK' : '--') + '</div>'
  );
}

function focusStation(stationId) {
  const c = clients[stationId];
  const p = c && c.last_position;
  if (!p) return;
  revealMapOnMobile();
  map.flyTo({ center: [p.longitude, p.latitude], zoom: 12.5 });
}

function renderFleet() {
  const list = document.getElementById('fleet-list');
  const stations = Object.values(clients);
  document.getElementById('badge-fleet-count').textContent = String(stations.length);
  document.getElementById('nav-fleet-count').textContent = String(stations.length);
  list.replaceChildren(
    ...stations.map((c) => {
      const card = document.createElement('div');
      card.className = 'p-2 rounded-lg border border-[#37424E] bg-[#181F27] cursor-pointer';
      card.dataset.stationId = c.id;
      card.setAttribute('data-on-click', 'focusStation(this.dataset.stationId)');
      card.innerHTML = stationCardHtml(c);
      return card;
    }),
  );
}

async function fetchFleet() {
  try {
    const res = await fetch('/api/clients');
    const list = await res.json();
    if (!Array.isArray(list)) throw new Error('not a list');
    clients = {};
    for (const c of list) clients[c.id] = c;
  } catch (e) {
    console.error('Fleet fetch error', e);
    return;
  }
  renderFleet();
  updateChatChannelOptions();
}
