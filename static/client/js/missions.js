// The mission logs ("Journaux de mission"): the filterable list of the COP server's missions with,
// per mission, its status, sheet, drawing on the map and, for those who manage tactics, editing,
// completion and deletion.

// The missions of the last list load, in the server's order.
let missionList = [];

function canEditMission() {
  return canManageTactics();
}

// The tactical bubble the signed-in user leads as coordinator, else the one that holds them.
function currentUserBubble() {
  if (!currentProfile || !Array.isArray(tacticalBubbles)) return null;
  const id = currentProfile.id;
  return (
    tacticalBubbles.find((b) => b && b.osc_id === id) ||
    tacticalBubbles.find((b) => b && Array.isArray(b.unit_ids) && b.unit_ids.includes(id)) ||
    null
  );
}

function visibleUnitsForFilter() {
  if (isCurrentSupervisor()) return unitProfiles();
  const bubble = currentUserBubble();
  if (!bubble || !Array.isArray(bubble.unit_ids)) return [];
  return unitProfiles().filter((p) => bubble.unit_ids.includes(p.id));
}

function missionFilterValue(id) {
  const el = document.getElementById(id);
  return el && el.value ? String(el.value) : '';
}

function missionQuery() {
  const parts = [];
  const unit = missionFilterValue('mf-unit');
  const status = missionFilterValue('mf-status');
  if (unit) parts.push('unit_id=' + encodeURIComponent(unit));
  if (status) parts.push('status=' + encodeURIComponent(status));
  return parts.length ? '?' + parts.join('&') : '';
}

function missionStatusOptions(selected) {
  return MISSION_STATUSES.map(
    (s) =>
      '<option value="' + s.value + '"' + (s.value === selected ? ' selected' : '') + '>' + escHtml(s.label) + '</option>',
  ).join('');
}

function missionFilterBarHtml() {
  const manager = canManageTactics();
  const parts = [];
  if (manager) {
    parts.push(
      '<select id="mf-unit" class="field-input rounded px-2 py-1 text-xs" data-on-change="refreshMissionList()">' +
        '<option value="">Toutes les unités</option>' +
        visibleUnitsForFilter()
          .map((u) => '<option value="' + escHtml(u.id) + '">' + escHtml(unitName(u.id)) + '</option>')
          .join('') +
        '</select>',
    );
  }
  parts.push(
    '<select id="mf-status" class="field-input rounded px-2 py-1 text-xs" data-on-change="refreshMissionList()">' +
      '<option value="">Tous les statuts</option>' + missionStatusOptions(null) + '</select>',
  );
  if (isCurrentSupervisor()) {
    parts.push('<button type="button" class="btn-outline px-2 py-1 rounded text-xs" data-on-click="openLandmarkCatalog()">Amers et feux</button>');
  }
  if (manager) {
    parts.push('<button type="button" class="btn-primary px-2 py-1 rounded text-xs" data-on-click="openMissionEditor()">+ Nouvelle mission</button>');
  }
  return '<div class="flex flex-wrap items-center gap-2">' + parts.join('') + '</div>';
}

function openMissions() {
  const body = openOverlay('missions-overlay', 'Journaux de mission', 'max-w-4xl');
  body.innerHTML = missionFilterBarHtml() + '<div id="missions-table" class="space-y-1.5"></div>';
  refreshMissionList();
}

function missionActionButton(label, action, id, colour) {
  return (
    '<button type="button" class="hover:underline ' + colour + '" data-on-click="' + action +
    '(this.dataset.id)" data-id="' + escHtml(id) + '">' + label + '</button>'
  );
}

function missionRowHtml(m, manager) {
  const status = manager
    ? '<select class="field-input rounded px-1.5 py-0.5 text-xs" data-on-change="setMissionStatus(this.dataset.id, this.value)" data-id="' +
      escHtml(m.id) + '">' + missionStatusOptions(m.status) + '</select>'
    : missionStatusBadge(m.status);
  const actions = [
    missionActionButton(manager ? 'Modifier' : 'Consulter', 'openMissionEditor', m.id, 'text-accent-400'),
    missionActionButton('Fiche', 'openMissionSheet', m.id, 'text-accent-400'),
    missionActionButton('Carte', 'showMissionOnMap', m.id, 'text-accent-400'),
  ];
  if (manager && m.status === 'sent') {
    actions.push(missionActionButton('Terminer', 'openMissionComplete', m.id, 'text-emerald-300'));
  }
  if (manager) actions.push(missionActionButton('Supprimer', 'deleteMission', m.id, 'text-red-300'));
  const count = Array.isArray(m.waypoints) ? m.waypoints.length : 0;
  return (
    '<div class="rounded border border-[#37424E] bg-[#181F27] px-3 py-2 text-xs space-y-1">' +
    '<div class="flex items-center justify-between gap-2"><div class="min-w-0">' +
    '<b>' + escHtml(m.title) + '</b> · ' + escHtml(unitName(m.unit_id)) + ' · ' + escHtml(missionDateLabel(m.scheduled_at)) +
    '</div><div class="shrink-0">' + status + '</div></div>' +
    '<div class="flex items-center justify-between gap-2 text-slate-400"><div>' + count + ' waypoint(s)' +
    (m.sent_at ? ' · envoyée le ' + escHtml(missionDateLabel(m.sent_at)) : '') +
    '</div><div class="shrink-0">' + actions.join(' · ') + '</div></div></div>'
  );
}

async function refreshMissionList() {
  const box = document.getElementById('missions-table');
  if (!box) return;
  if (missionFilterValue('mf-status') === 'done' && !missionDisplayOn()) clearMissionOverlay();
  try {
    const list = await missionFetch('/api/v1/missions' + missionQuery());
    missionList = Array.isArray(list) ? list : [];
    const manager = canManageTactics();
    box.innerHTML = missionList.length
      ? missionList.map((m) => missionRowHtml(m, manager)).join('')
      : '<p class="text-slate-400">Aucune mission.</p>';
  } catch (e) {
    box.innerHTML = '<p class="text-red-300">' + escHtml(e.message) + '</p>';
  }
}

async function setMissionStatus(id, status) {
  try {
    await missionSend(missionPath(id, '/status'), 'POST', { status });
    syncMissionMapOverlay();
  } catch (e) {
    alert(e.message);
  }
  await refreshMissionList();
}

async function deleteMission(id) {
  if (!confirm('Supprimer définitivement cette mission ?')) return;
  try {
    await missionFetch(missionPath(id), { method: 'DELETE' });
    syncMissionMapOverlay();
  } catch (e) {
    alert(e.message);
  }
  await refreshMissionList();
}

function findListedMission(id) {
  return missionList.find((m) => m && String(m.id) === String(id)) || null;
}

function showMissionOnMap(id) {
  const m = findListedMission(id);
  if (!m) return;
  closeOverlay('missions-overlay');
  showMissionOverlay(m);
  showMissionRoute(m.waypoints || [], true);
  revealMapOnMobile();
}
