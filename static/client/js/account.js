// The signed-in COP account, its channels, units, bubbles and role. Every right that the page
// grants or withholds is decided from the role read here.

let currentProfile = null;
let chatChannels = [];
let userProfiles = [];
let tacticalBubbles = [];

const SUPERVISOR_ROLES = ['supervisor', 'superviseur', 'admin'];
const OSC_ROLES = ['osc', 'coordonnateur', 'coordinator'];

// Relayed calls carry no token: the local server adds the session's bearer token.
function getAuthHeaders() {
  return { 'Content-Type': 'application/json' };
}

function currentRole() {
  return currentProfile && currentProfile.role ? String(currentProfile.role).toLowerCase() : '';
}

function isCurrentSupervisor() {
  return !!currentProfile && SUPERVISOR_ROLES.includes(currentRole());
}

function isCurrentOsc() {
  return !!currentProfile && OSC_ROLES.includes(currentRole());
}

function canManageTactics() {
  return isCurrentSupervisor() || isCurrentOsc();
}

// The author recorded on what the operator makes: the profile's callsign, else its display name,
// or the configured callsign when no profile is loaded.
function currentAuthor() {
  if (currentProfile) return currentProfile.callsign || currentProfile.display_name || null;
  return (config && config.callsign) || null;
}

// An id put into a path: encoded as one path segment; "", "." and ".." are refused, since they
// would name another route once the address is normalised.
function pathId(id) {
  const text = id === null || id === undefined ? '' : String(id);
  if (text === '' || text === '.' || text === '..') throw new Error('Identifiant invalide.');
  return encodeURIComponent(text);
}

function applyRoleVisibility() {
  const btn = document.getElementById('btn-draw-zones');
  if (btn) btn.classList.toggle('hidden', !canManageTactics());
}

function profileInitials(p) {
  const source = (p && (p.callsign || p.display_name || p.username)) || '?';
  return String(source).slice(0, 2).toUpperCase();
}

function applyCurrentProfile() {
  const name = document.getElementById('account-name');
  const actions = document.getElementById('account-avatar-actions');
  if (!currentProfile) {
    name.textContent = 'Hors ligne : photo modifiable une fois la liaison COP ouverte.';
    actions.classList.add('hidden');
    return;
  }
  const p = currentProfile;
  name.textContent = p.callsign || p.display_name || p.username || '';
  actions.classList.remove('hidden');
  document.getElementById('account-avatar-remove').classList.toggle('hidden', !p.avatar);
  setAvatar('account-avatar', p);
  applyRoleVisibility();
}

function chatChannelName(id) {
  const channel = chatChannels.find((c) => c.id === id);
  return channel ? channel.name : id;
}

// An answer that is not a list of profiles leaves the units known so far.
async function fetchUnitProfiles() {
  const res = await fetch('/api/v1/profiles', { headers: getAuthHeaders() });
  if (!res.ok) return;
  let list;
  try {
    list = await res.json();
  } catch (e) {
    list = undefined;
  }
  if (Array.isArray(list)) userProfiles = list;
  else console.error('Profiles read error: not a list', list);
}

async function fetchBubbles() {
  try {
    const res = await fetch('/api/v1/bubbles', { headers: getAuthHeaders() });
    if (res.ok) tacticalBubbles = await res.json();
  } catch (e) {
    tacticalBubbles = [];
  }
}

async function fetchAccount() {
  try {
    const res = await fetch('/api/account');
    const account = await res.json();
    currentProfile = account.user || null;
    chatChannels = Array.isArray(account.channels) ? account.channels : [];
    if (currentProfile) {
      await Promise.all([fetchUnitProfiles(), fetchBubbles()]);
      if (typeof startMissionDisplay === 'function') startMissionDisplay();
    }
    applyCurrentProfile();
    updateChatChannelOptions();
  } catch (e) {
    console.error('Account fetch error', e);
  }
}
