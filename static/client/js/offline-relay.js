// Relay wrapper: every call of a relayed server route (under /api/v1/, tiles aside) goes through
// it. A write kept in the station's queue rejects with the relay's sentence; a read served from
// the station's copy, the writes waiting and the server's last refusal show in one banner.

const nativeFetch = window.fetch.bind(window);
const relayNotice = { cachedAt: null, pending: 0, lastReject: null };

const relayBanner = document.createElement('div');
relayBanner.id = 'relay-offline-banner';
relayBanner.className =
  'hidden fixed bottom-3 left-1/2 -translate-x-1/2 z-50 max-w-[36rem] px-3 py-1.5 rounded-lg border ' +
  'border-amber-700 bg-amber-950/90 text-amber-200 font-mono text-xs shadow-lg cursor-pointer';
relayBanner.title = 'Cliquer pour effacer le refus affiché';
relayBanner.addEventListener('click', clearRelayReject);
document.body.appendChild(relayBanner);

function renderRelayBanner() {
  const parts = [];
  if (relayNotice.cachedAt) {
    parts.push('Copie locale du ' + new Date(relayNotice.cachedAt).toLocaleString('fr-FR'));
  }
  if (relayNotice.pending) parts.push(relayNotice.pending + " saisie(s) en attente d'envoi");
  if (relayNotice.lastReject) parts.push('Refus du serveur : ' + relayNotice.lastReject);
  relayBanner.textContent = parts.join(' • ');
  relayBanner.classList.toggle('hidden', parts.length === 0);
}

async function refreshRelayStatus() {
  try {
    const res = await nativeFetch('/api/relay/status');
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const status = await res.json();
    relayNotice.pending = status.pending || 0;
    relayNotice.lastReject = status.last_reject || null;
    renderRelayBanner();
  } catch (e) {
    console.error('Relay status error', e);
  }
}

// A click on the banner withdraws the refusal shown, once the relay has answered.
async function clearRelayReject() {
  try {
    await nativeFetch('/api/relay/status', { method: 'DELETE' });
  } catch (e) {
    return;
  }
  relayNotice.lastReject = null;
  renderRelayBanner();
}

function isReadRequest(init) {
  return !init || !init.method || init.method === 'GET';
}

window.fetch = async function (input, init) {
  const res = await nativeFetch(input, init);
  const address = typeof input === 'string' ? input : String((input && input.url) || input);
  if (!address.includes('/api/v1/') || address.includes('/api/v1/tiles/')) return res;
  if (res.headers.get('x-kestrav-queued')) {
    let body = {};
    try {
      body = (await res.clone().json()) || {};
    } catch (e) {
      body = {};
    }
    refreshRelayStatus();
    const message = typeof body.message === 'string' && body.message ? body.message : null;
    // Marked so that callers with an outbox of their own know the station already holds it.
    const kept = new Error(message || 'Saisie conservée sur le poste.');
    kept.relayQueued = true;
    throw kept;
  }
  const cachedAt = res.headers.get('x-kestrav-cache');
  if (cachedAt) relayNotice.cachedAt = cachedAt;
  else if (res.ok && isReadRequest(init)) relayNotice.cachedAt = null;
  renderRelayBanner();
  return res;
};

refreshRelayStatus();
setInterval(refreshRelayStatus, 10000);
