// The landmark catalogue ("Amers et feux"): day marks and lights of the COP server used on the
// mission sheets, listed and edited by a supervisor from the missions window.

// The entry being edited or added.
let landmarkDraft = null;

function blankLandmark() {
  const centre = map.getCenter();
  return { name: '', latitude: centre.lat, longitude: centre.lng, light: '' };
}

async function openLandmarkCatalog() {
  if (!isCurrentSupervisor()) return;
  await loadLandmarkCatalog();
  landmarkDraft = blankLandmark();
  const body = openOverlay('landmarks-overlay', 'Amers et feux', 'max-w-3xl');
  body.innerHTML = '<div id="lm-form" class="space-y-2"></div><div id="lm-table"></div>';
  renderLandmarkForm();
  renderLandmarkTable();
}

function renderLandmarkTable() {
  const box = document.getElementById('lm-table');
  if (!box) return;
  if (!landmarkCatalog.length) {
    box.innerHTML = '<p class="text-slate-400 text-xs">Aucun amer : ajoutez ceux relevés sur les fiches.</p>';
    return;
  }
  const button = (label, action, id, colour) =>
    '<button type="button" class="hover:underline ' + colour + '" data-on-click="' + action +
    '(this.dataset.id)" data-id="' + escHtml(id) + '">' + label + '</button>';
  box.innerHTML =
    '<table class="w-full text-xs"><thead><tr class="text-slate-400 text-left"><th>Nom</th><th>Position</th><th>Feu</th><th></th></tr></thead><tbody>' +
    landmarkCatalog
      .map(
        (l) =>
          '<tr class="border-t border-[#37424E]"><td>' + escHtml(l.name) + '</td><td>' +
          escHtml(missionDm(l.latitude, true) + ' ' + missionDm(l.longitude, false)) + '</td><td>' +
          (l.light ? escHtml(l.light) : '—') + '</td><td class="whitespace-nowrap">' +
          button('Modifier', 'editLandmark', l.id, 'text-accent-400') + ' · ' +
          button('Supprimer', 'deleteLandmark', l.id, 'text-red-300') + '</td></tr>',
      )
      .join('') +
    '</tbody></table>';
}

function renderLandmarkForm() {
  const box = document.getElementById('lm-form');
  if (!box || !landmarkDraft) return;
  const d = landmarkDraft;
  const input = 'field-input w-full rounded px-2 py-1 text-sm';
  const hasId = d.id !== undefined && d.id !== null;
  box.innerHTML =
    '<div class="grid grid-cols-1 sm:grid-cols-4 gap-2">' +
    '<label class="block text-[11px] text-slate-400">Nom<input id="lm-name" type="text" maxlength="40" class="' + input +
    '" value="' + escHtml(d.name) + '"></label>' +
    '<label class="block text-[11px] text-slate-400">Latitude<input id="lm-lat" type="text" class="' + input +
    '" value="' + escHtml(missionDm(d.latitude, true)) + '"></label>' +
    '<label class="block text-[11px] text-slate-400">Longitude<input id="lm-lon" type="text" class="' + input +
    '" value="' + escHtml(missionDm(d.longitude, false)) + '"></label>' +
    '<label class="block text-[11px] text-slate-400">Feu (vide = amer de jour)<input id="lm-light" type="text" maxlength="40" placeholder="Oc (4) WRG 12s" class="' +
    input + '" value="' + escHtml(d.light) + '"></label></div>' +
    '<div class="flex flex-wrap items-center gap-2">' +
    '<button type="button" class="btn-primary px-3 py-1 rounded text-xs" data-on-click="saveLandmark()">' +
    (hasId ? 'Enregistrer' : 'Ajouter') + '</button>' +
    '<button type="button" class="btn-outline px-3 py-1 rounded text-xs" data-on-click="pickLandmarkOnMap()">Position sur la carte</button>' +
    (hasId ? '<button type="button" class="btn-outline px-3 py-1 rounded text-xs" data-on-click="editLandmark()">Annuler</button>' : '') +
    '<span id="lm-msg" class="text-xs text-red-300"></span></div>';
}

function editLandmark(id) {
  const found = landmarkCatalog.find((l) => id !== undefined && String(l.id) === String(id));
  landmarkDraft = found ? JSON.parse(JSON.stringify(found)) : blankLandmark();
  renderLandmarkForm();
}

// The form's values into the working entry: name and light trimmed, the light left out when empty.
function readLandmarkForm() {
  const value = (id) => {
    const el = document.getElementById(id);
    return el ? el.value : '';
  };
  const entry = {
    ...landmarkDraft,
    name: value('lm-name').trim(),
    latitude: parseCoord(value('lm-lat'), true),
    longitude: parseCoord(value('lm-lon'), false),
  };
  const light = value('lm-light').trim();
  if (light) entry.light = light;
  else delete entry.light;
  landmarkDraft = entry;
  return entry;
}

function setLandmarkMessage(text) {
  const msg = document.getElementById('lm-msg');
  if (msg) msg.textContent = text;
}

async function saveLandmark() {
  const entry = readLandmarkForm();
  if (!entry.name || !Number.isFinite(entry.latitude) || !Number.isFinite(entry.longitude)) {
    setLandmarkMessage('Nom et position valides requis.');
    return;
  }
  try {
    if (entry.id !== undefined && entry.id !== null) {
      await missionSend('/api/v1/landmarks/' + pathId(entry.id), 'PUT', entry);
    } else {
      await missionSend('/api/v1/landmarks', 'POST', entry);
    }
  } catch (e) {
    setLandmarkMessage(e.message);
    return;
  }
  openLandmarkCatalog();
}

async function deleteLandmark(id) {
  if (!confirm('Supprimer cet amer du catalogue ?')) return;
  try {
    await missionFetch('/api/v1/landmarks/' + pathId(id), { method: 'DELETE' });
  } catch (e) {
    alert(e.message);
    return;
  }
  openLandmarkCatalog();
}

function pickLandmarkOnMap() {
  readLandmarkForm();
  setOverlayHidden('landmarks-overlay', true);
  startMissionPick(
    "Cliquez sur la position de l'amer",
    (lat, lon) => {
      landmarkDraft.latitude = lat;
      landmarkDraft.longitude = lon;
      stopMissionPick(true);
    },
    () => {
      setOverlayHidden('landmarks-overlay', false);
      renderLandmarkForm();
    },
  );
}
