// Tracks on the map, the track list and the track form. The table comes from the local server;
// every change goes to its track routes.

const DEFAULT_CREATE_POINT = { lat: 48.385, lon: -4.492 };

function isFiniteNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function hemisphere(value, digits, positive, negative) {
  return Math.abs(value).toFixed(digits) + (value >= 0 ? positive : negative);
}

function trackPositionText(p, digits) {
  if (!p || !isFiniteNumber(p.latitude) || !isFiniteNumber(p.longitude)) return '--';
  return hemisphere(p.latitude, digits, 'N', 'S') + ', ' + hemisphere(p.longitude, digits, 'E', 'W');
}

const VESSEL_TYPE_COLOURS = [
  { words: ['tanker'], colour: '#990000' },
  { words: ['cargo', 'merchant'], stanag: ['TM', 'TMB'], colour: '#00A859' },
  { words: ['passenger', 'ferry'], colour: '#0066CC' },
  { words: ['sailing', 'pleasure', 'yacht'], stanag: ['YAC', 'MYAC'], colour: '#990099' },
  { words: ['high speed', 'hsc'], colour: '#E5A100' },
  { words: ['tug', 'towing', 'pilot', 'sar', 'law enforcement'], colour: '#00CCCC' },
];

function getClassificationColor(cls, type, t) {
  t = t || {};
  if (type === 'ownship') return '#0284C7';
  const names = ((t.label || '') + '\n' + (t.callsign || '')).toUpperCase();
  const vt = (t.vessel_type || '').toLowerCase();
  const stanag = (t.stanag1166 || '').toUpperCase();
  if (cls === 'hostile' || names.includes('WARSHIP') || vt.includes('warship') || vt.includes('military')) {
    return '#EF4444';
  }
  if (cls === 'suspect') return '#F59E0B';
  if (cls === 'friendly') return '#10B981';
  if (vt.includes('fishing') || stanag === 'TU') return '#FF8000';
  for (const rule of VESSEL_TYPE_COLOURS) {
    if (rule.words.some((w) => vt.includes(w)) || (rule.stanag || []).includes(stanag)) return rule.colour;
  }
  if (cls === 'neutral') return '#38BDF8';
  return '#94A3B8';
}

// The display values of a track, raw: callers escape them into markup or put them in text.
function trackDisplayValues(t) {
  const p = t.position || {};
  return {
    id: t.id,
    label: t.label,
    color: getClassificationColor(t.classification, t.track_type, t),
    mmsi: t.mmsi ? String(t.mmsi) : 'Non équipé',
    type: inferStanag1166(t),
    nat: t.nationality || 'UNK',
    source: t.source_id || 'LOCAL',
    classification: t.classification,
    speed: isFiniteNumber(p.speed_knots) ? p.speed_knots.toFixed(1) + ' kts' : '--',
    course: isFiniteNumber(p.course_deg) ? p.course_deg.toFixed(0) + '°' : '--',
  };
}

function trackDisplay(t) {
  const raw = trackDisplayValues(t);
  const out = {};
  for (const [k, v] of Object.entries(raw)) out[k] = escHtml(v);
  return out;
}

function ownTrackId() {
  return 'OWN-' + ((config && config.client_id) || '');
}

// One read of the track table at a time: a call made while one is in flight asks for one more
// read after it, so that answers are shown in the order they were asked for and a slow answer
// never puts an older picture over a newer one.
let tracksReading = null;
let tracksReadAgain = false;

function refreshTracks() {
  if (tracksReading) {
    tracksReadAgain = true;
    return tracksReading;
  }
  tracksReading = (async () => {
    try {
      do {
        tracksReadAgain = false;
        await readTracks();
      } while (tracksReadAgain);
    } finally {
      tracksReading = null;
    }
  })();
  return tracksReading;
}

// The track table is fetched and parsed off the page's thread, by a worker made from this
// function's text (so the page still loads its scripts only): a table of a thousand tracks with
// their trails weighs megabytes. Each track is parsed as soon as its text has arrived, so parsing
// keeps pace with the transfer instead of following it. Each read answers with the tracks less
// their trails, which the page shows nowhere. A trail is most of a track's text: it is cut out
// unparsed, and its text kept for an edit to send back, parsed only then. Tables read are
// numbered; each answer also names the tracks whose text (trail left out) is the same as in the
// table before it, which the page need not draw again.
function trackTableReader() {
  let trails = new Map();
  let texts = new Map();
  let table = 0;

  // Reads a JSON array from a byte stream. Each element is given to `each` once its text is whole,
  // as its text less the value of the element's own "trail" key, and that value's text ('' when
  // the element has none). Anything but one array, or an element that does not parse, is refused.
  async function readArray(body, each) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    // The element being read: its text in the pieces before this one, and where it begins in this
    // one (0 when it began before); -1 between elements. Offsets within the element are counted
    // from its beginning, whatever piece they fall in.
    let parts = [];
    let partsLength = 0;
    let start = -1;
    let depth = 0; // 1 inside the array, 2 inside an element's own object
    let opened = false;
    let closed = false;
    let inString = false;
    let escaped = false;
    let afterComma = false;
    // Within an element's own object: whether a key is due, how much of "trail" the key being read
    // has matched (-1: another key or a value), and the trail's key, value and end once found.
    let inObject = false;
    let keyDue = false;
    let keyMatch = -1;
    let keyAt = -1;
    let trailKey = -1;
    let trailColon = false;
    let trailValue = -1;
    let trailEnd = -1;
    const element = (text, at) => {
      if (start < 0) throw new Error('empty list element');
      const whole = parts.length ? parts.join('') + text.slice(0, at) : text.slice(start, at);
      if (trailEnd < 0) {
        each(whole, '');
      } else {
        // The key and its value go, with the comma after them, or else the one before them.
        let head = whole.slice(0, trailKey);
        let tail = whole.slice(trailEnd);
        if (tail[0] === ',') tail = tail.slice(1);
        else head = head.trimEnd().replace(/,$/, '');
        each(head + tail, whole.slice(trailValue, trailEnd));
      }
      parts = [];
      partsLength = 0;
      start = -1;
      trailKey = trailValue = trailEnd = -1;
      trailColon = false;
    };
    for (;;) {
      const { done, value } = await reader.read();
      const text = done ? decoder.decode() : decoder.decode(value, { stream: true });
      if (start >= 0) start = 0;
      for (let at = 0; at < text.length; at++) {
        const c = text.charCodeAt(at);
        if (inString) {
          if (escaped) {
            escaped = false;
            keyMatch = -1;
          } else if (c === 92) {
            escaped = true;
          } else if (c === 34) {
            inString = false;
            if (keyMatch === 5) trailKey = keyAt;
            keyMatch = -1;
          } else if (keyMatch >= 0) {
            keyMatch = keyMatch < 5 && c === 'trail'.charCodeAt(keyMatch) ? keyMatch + 1 : -1;
          }
          continue;
        }
        const blank = c === 32 || c === 10 || c === 13 || c === 9;
        if (depth === 0) {
          if (blank) continue;
          if (c !== 91 || opened) throw new Error(closed ? 'trailing characters' : 'not a list');
          opened = true;
          depth = 1;
          continue;
        }
        if (depth === 1) {
          if (c === 44) {
            element(text, at);
            afterComma = true;
            continue;
          }
          if (c === 93) {
            if (start >= 0 || afterComma) element(text, at);
            depth = 0;
            closed = true;
            continue;
          }
          if (c === 125) throw new Error('not a list');
          if (start < 0 && !blank) {
            start = at;
            inObject = keyDue = c === 123;
          }
        } else if (depth === 2 && inObject && !blank) {
          const offset = partsLength + at - start;
          if (trailKey >= 0 && trailValue < 0) {
            if (c === 58 && !trailColon) trailColon = true;
            else if (!trailColon || c === 58 || c === 44 || c === 125) throw new Error('bad trail');
            else trailValue = offset;
          } else if ((c === 44 || c === 125) && trailValue >= 0 && trailEnd < 0) {
            trailEnd = offset;
          }
          if (c === 34 && keyDue) {
            keyAt = offset;
            keyMatch = 0;
          }
          keyDue = c === 44;
        }
        if (c === 34) inString = true;
        else if (c === 91 || c === 123) depth++;
        else if (c === 93 || c === 125) depth--;
      }
      // The part of the element read so far is kept for its end; the rest was given away.
      if (start >= 0) {
        parts.push(text.slice(start));
        partsLength += text.length - start;
      }
      if (done) break;
    }
    if (!closed) throw new Error('not a list');
  }

  self.onmessage = async (e) => {
    const { id, url, trailOf } = e.data;
    if (trailOf !== undefined) {
      try {
        const trail = trails.has(trailOf) ? JSON.parse(trails.get(trailOf)) : [];
        self.postMessage({ id, trail: Array.isArray(trail) ? trail : [] });
      } catch (err) {
        self.postMessage({ id, error: 'trail of ' + trailOf + ': ' + String(err) });
      }
      return;
    }
    try {
      const res = await fetch(url);
      const kept = new Map();
      const written = new Map();
      const list = [];
      await readArray(res.body, (rest, trail) => {
        const t = JSON.parse(rest);
        list.push(t);
        if (!t || typeof t !== 'object') return;
        if (trail) kept.set(t.id, trail);
        written.set(t.id, rest);
      });
      const same = [...written].filter(([key, text]) => texts.get(key) === text).map(([key]) => key);
      trails = kept;
      texts = written;
      self.postMessage({ id, list, table: ++table, same });
    } catch (err) {
      self.postMessage({ id, error: String(err) });
    }
  };
}

let trackReader = null;
let trackReaderAsked = 0;
const trackReaderWaiting = new Map();

// Sends a request to the track reader and gives its answer; a reader that fails answers every
// request waiting with its error.
function askTrackReader(request) {
  if (!trackReader) {
    const source = '(' + trackTableReader.toString() + ')();';
    trackReader = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    trackReader.onmessage = (e) => {
      const done = trackReaderWaiting.get(e.data.id);
      trackReaderWaiting.delete(e.data.id);
      if (done) done(e.data);
    };
    trackReader.onerror = (e) => {
      for (const done of trackReaderWaiting.values()) done({ error: String((e && e.message) || 'track reader failed') });
      trackReaderWaiting.clear();
    };
  }
  const id = ++trackReaderAsked;
  return new Promise((resolve) => {
    trackReaderWaiting.set(id, resolve);
    trackReader.postMessage({ ...request, id });
  });
}

// The trail of a track as the last table read holds it; a trail that cannot be read is an error
// rather than an empty trail, which an edit would send back in its place.
async function trackTrail(id) {
  const answer = await askTrackReader({ trailOf: id });
  if (answer.error) throw new Error(answer.error);
  return Array.isArray(answer.trail) ? answer.trail : [];
}

// The number of the worker's table that every card and marker shows, 0 when they may show
// something else (drawn from the page's copy, which other scripts may have changed).
let drawnTrackTable = 0;

async function readTracks() {
  let answer;
  try {
    answer = await askTrackReader({ url: stationUrl('/api/tracks') });
    if (answer.error) throw new Error(answer.error);
  } catch (e) {
    console.error('Fetch tracks error', e);
    return;
  }
  tracks = {};
  for (const t of answer.list) tracks[t.id] = t;
  const own = tracks[ownTrackId()];
  if (own && own.position) {
    ownship.position = own.position;
    updateOwnshipMarker();
  }
  const follows = drawnTrackTable !== 0 && drawnTrackTable === answer.table - 1;
  renderTracks(follows ? new Set(answer.same) : null);
  drawnTrackTable = answer.table;
}

function filterTracksList() {
  renderTracks();
  drawnTrackTable = 0;
}

// Whether a track matches the list's filter text (already trimmed and lower-cased).
function trackMatchesFilter(t, text) {
  if (!text) return true;
  const fields = [
    (t.label || '').toLowerCase(),
    t.mmsi ? String(t.mmsi) : '',
    (t.stanag1166 || '').toLowerCase(),
    (t.nationality || '').toLowerCase(),
  ];
  return fields.some((f) => f.includes(text));
}

function trackCardHtml(t) {
  const d = trackDisplay(t);
  return (
    '<div class="flex items-center justify-between gap-2">' +
    '<div class="flex items-center gap-2 min-w-0">' +
    '<span class="w-2.5 h-2.5 rounded-full shrink-0" style="background:' + d.color + '"></span>' +
    '<span class="font-semibold truncate">' + d.label + '</span>' +
    '<span class="text-[10px] px-1 rounded bg-slate-700">' + d.type + '</span>' +
    '<span class="text-[10px] px-1 rounded bg-slate-700">' + d.nat + '</span>' +
    '</div>' +
    '<button class="text-xs" title="Modifier la piste" data-track-id="' + d.id + '"' +
    ' data-on-click="event.stopPropagation(); openTrackModalForEdit(this.dataset.trackId)">✏️</button>' +
    '</div>' +
    '<div class="text-[11px] text-slate-400 readout">MMSI : ' + d.mmsi + ' • Vitesse : ' + d.speed + '</div>' +
    '<div class="text-[11px] text-slate-400 readout">Pos : ' + escHtml(trackPositionText(t.position, 3)) +
    ' • Source : ' + d.source + '</div>'
  );
}

// The popup is toggled at once and the flight starts at the next frame: each frame of a flight
// moves every marker, which takes a frame of its own with thousands of tracks, so the popup shows
// in the frame before.
function focusTrack(trackId) {
  const t = tracks[trackId];
  if (!t || !t.position) return;
  revealMapOnMobile();
  const marker = mapMarkers[trackId];
  if (marker) marker.togglePopup();
  const center = [t.position.longitude, t.position.latitude];
  requestAnimationFrame(() => map.flyTo({ center, zoom: 12.5 }));
}

function trackPopupHtml(t) {
  const d = trackDisplay(t);
  const id = d.id;
  const photos = Array.isArray(t.photos) && t.photos.length ? ' ' + t.photos.length : '';
  const button = (action, text, title) =>
    '<button class="btn-outline px-1.5 py-0.5 rounded text-[11px]" data-track-id="' + id + '"' +
    (title ? ' title="' + title + '"' : '') +
    ' data-on-click="' + action + '(this.dataset.trackId)">' + text + '</button>';
  return (
    '<div class="text-slate-900 text-xs leading-snug select-text">' +
    '<div class="font-bold">' + d.label + '</div>' +
    '<div>ID: ' + id + ' <span class="px-1 rounded bg-slate-200">' + d.type + '</span></div>' +
    '<div>Type STANAG 1166 : ' + d.type + '</div>' +
    '<div>Pavillon (1059) : ' + d.nat + '</div>' +
    '<div>MMSI : ' + d.mmsi + '</div>' +
    '<div>Diffusé par : ' + d.source + '</div>' +
    '<div>Classification : ' + d.classification + '</div>' +
    '<div>Position : ' + escHtml(trackPositionText(t.position, 4)) + '</div>' +
    '<div>Cinématique : ' + d.speed + ' | Cap ' + d.course + '</div>' +
    (t.remarks ? '<div><i>' + escHtml(t.remarks) + '</i></div>' : '') +
    '<div class="flex flex-wrap gap-1 mt-1">' +
    button('traceTrackRoute', 'Route') +
    button('startMeasureFromTrack', 'Mesurer', 'Mesurer distance et azimut depuis cette piste') +
    button('openTrackPhotos', '📷' + photos, 'Photos de la piste (liaison COP, copie locale hors ligne)') +
    '<button class="btn-outline px-1.5 py-0.5 rounded text-[11px]" title="Copier les détails de la piste"' +
    ' data-track-id="' + id + '" data-on-click="copyTrackInfo(this.dataset.trackId, this)">Copier</button>' +
    button('openTrackModalForEdit', 'Modifier') +
    '</div></div>'
  );
}

// The look of a track marker's square; its turn by the course is the marker's rotation, so that a
// marker is one transformed element (each transform is one more piece for the engine to lay out
// into layers, and thousands of markers move at every frame of a map move).
function trackMarkerShape(t) {
  const round = t.track_type === 'ownship' ? '50%' : '4px';
  return (
    'position:relative;width:20px;height:20px;box-sizing:border-box;border-radius:' + round + ';' +
    'background:' + getClassificationColor(t.classification, t.track_type, t) + ';' +
    'border:2px solid #FFFFFF;box-shadow:0 0 10px rgba(0,0,0,0.5);'
  );
}

function trackMarkerCourse(t) {
  return t.position && isFiniteNumber(t.position.course_deg) ? t.position.course_deg : 0;
}

function drawTrackMarkerElement(el, look) {
  const body = document.createElement('div');
  body.style.cssText = look;
  const heading = document.createElement('div');
  heading.style.cssText =
    'position:absolute;left:calc(50% - 4px);top:-8px;width:0;height:0;' +
    'border-left:4px solid transparent;border-right:4px solid transparent;border-bottom:6px solid #FFFFFF;';
  body.appendChild(heading);
  el.replaceChildren(body);
}

// What each track's marker shows as last drawn: its position, the look of its element, its course
// and the text of its popup. A refresh touches a marker's position, element, rotation or popup only
// when what it shows has changed. A popup's markup is written when it opens, or at once while it is
// open, so closed popups hold none and an open one keeps its selection and a "Copié !" through polls.
const trackMarkerViews = new Map();

function writeTrackPopup(popup, view) {
  if (view.written === view.html) return;
  popup.setHTML(view.html);
  view.written = view.html;
}

function placeTrackMarker(t) {
  if (!t.position) return;
  const { latitude, longitude } = t.position;
  const look = trackMarkerShape(t);
  const course = trackMarkerCourse(t);
  const html = trackPopupHtml(t);
  const known = mapMarkers[t.id];
  const view = trackMarkerViews.get(t.id);
  if (known && view) {
    if (view.latitude !== latitude || view.longitude !== longitude) {
      known.setLngLat([longitude, latitude]);
      view.latitude = latitude;
      view.longitude = longitude;
    }
    if (view.look !== look) {
      known.getElement().firstChild.style.cssText = look;
      view.look = look;
    }
    if (view.course !== course) {
      known.setRotation(course);
      view.course = course;
    }
    if (view.html !== html) {
      view.html = html;
      if (known.getPopup().isOpen()) writeTrackPopup(known.getPopup(), view);
    }
    return;
  }
  if (known) known.remove();
  const fresh = { latitude, longitude, look, course, html, written: null };
  const el = document.createElement('div');
  el.className = 'ship-marker';
  keepMarkerTransformFlat(el);
  drawTrackMarkerElement(el, look);
  const popup = new maplibregl.Popup({ offset: 15 });
  popup.on('open', () => writeTrackPopup(popup, fresh));
  trackMarkerViews.set(t.id, fresh);
  mapMarkers[t.id] = new maplibregl.Marker({ element: el, rotation: course })
    .setLngLat([longitude, latitude])
    .setPopup(popup)
    .addTo(map);
}

function removeTrackMarker(id) {
  if (!mapMarkers[id]) return;
  mapMarkers[id].remove();
  delete mapMarkers[id];
  trackMarkerViews.delete(id);
}

// The cards of the list as last built, in order: the track id and the card's markup.
let trackListCards = [];

function trackCardElement(id, html) {
  const card = document.createElement('div');
  card.className = 'track-card p-2 rounded-lg border border-[#37424E] bg-[#181F27] hover:border-accent-500 cursor-pointer';
  card.dataset.trackId = id;
  card.setAttribute('data-on-click', 'focusTrack(this.dataset.trackId)');
  card.innerHTML = html;
  return card;
}

// Rebuilds the list from the listed tracks. A list of the same tracks in the same order has only
// its changed cards replaced; any other is built off the document and put in at once. The cards of
// the tracks in `drawn` (ids whose track is as last drawn) keep their markup.
function renderTrackList(list, listed, drawn) {
  const before = trackListCards;
  const known = new Map(before.map((c) => [c.id, c.html]));
  const cards = listed.map((t) => ({
    id: t.id,
    html: (drawn.has(t.id) && known.get(t.id)) || trackCardHtml(t),
  }));
  trackListCards = cards;
  if (!cards.length) {
    const empty = document.createElement('div');
    empty.className = 'p-3 text-center text-xs text-slate-400';
    empty.textContent = "Aucune piste d'intérêt trouvée.";
    list.replaceChildren(empty);
    return;
  }
  const shown = list.children;
  const sameTracks =
    before.length === cards.length &&
    shown.length === cards.length &&
    cards.every((c, i) => c.id === before[i].id);
  if (!sameTracks) {
    list.replaceChildren(...cards.map((c) => trackCardElement(c.id, c.html)));
    return;
  }
  cards.forEach((c, i) => {
    if (c.html !== before[i].html) shown[i].replaceWith(trackCardElement(c.id, c.html));
  });
}

// Draws the list and the markers from `tracks`. `drawn`, when given, holds the ids of the tracks
// unchanged since the last drawing: their cards and markers are left as they are.
function renderTracks(drawn) {
  drawn = drawn || new Set();
  const list = document.getElementById('tracks-list');
  const own = ownTrackId();
  const all = Object.values(tracks);
  const ofInterest = all.filter((t) => t.track_type !== 'ownship');
  document.getElementById('badge-tracks-count').textContent = String(ofInterest.length);
  document.getElementById('nav-tracks-count').textContent = String(ofInterest.length);

  const text = (document.getElementById('filter-tracks-input').value || '').trim().toLowerCase();
  renderTrackList(list, ofInterest.filter((t) => trackMatchesFilter(t, text)), drawn);

  for (const t of all) {
    if (t.track_type === 'ownship' && t.id === own) continue;
    if (drawn.has(t.id) && mapMarkers[t.id] && trackMarkerViews.has(t.id)) continue;
    placeTrackMarker(t);
  }
  for (const id of Object.keys(mapMarkers)) {
    if (id === 'OWNSHIP' || tracks[id]) continue;
    removeTrackMarker(id);
  }
  updateFilters();
}

// The track's details as plain text, one line each.
function trackInfoText(t) {
  const d = trackDisplayValues(t);
  const lines = [
    d.label + ' (ID: ' + d.id + ')',
    'Type STANAG : ' + d.type,
    'Pavillon : ' + d.nat,
  ];
  if (t.mmsi) lines.push('MMSI : ' + d.mmsi);
  lines.push(
    'Diffusé par : ' + d.source,
    'Classification : ' + d.classification,
    'Position : ' + trackPositionText(t.position, 4),
    'Cinématique : ' + d.speed + ' | Cap ' + d.course,
  );
  if (t.remarks) lines.push('Remarques : ' + t.remarks);
  return lines.join('\n');
}

async function copyTrackInfo(trackId, btn) {
  const t = tracks[trackId];
  if (!t || !navigator.clipboard) return;
  try {
    await navigator.clipboard.writeText(trackInfoText(t));
  } catch (e) {
    return;
  }
  if (!btn) return;
  const former = btn.textContent;
  btn.textContent = 'Copié !';
  setTimeout(() => {
    btn.textContent = former;
  }, 1800);
}

function toggleTrackModal(show) {
  document.getElementById('modal-track').classList.toggle('hidden', !show);
}

function setTrackField(id, value) {
  document.getElementById(id).value = value === null || value === undefined ? '' : String(value);
}

function openTrackModalForCreate(lat, lon) {
  const point = lat === undefined || lon === undefined ? DEFAULT_CREATE_POINT : { lat, lon };
  setTrackField('trk-id', '');
  document.getElementById('modal-track-title').textContent = "Créer une piste d'intérêt manuelle";
  document.getElementById('modal-track-subtitle').textContent = 'Position issue du clic droit ou saisie manuelle';
  setTrackField('trk-label', '');
  setTrackField('trk-stanag1166', 'TU');
  setTrackField('trk-stanag1059', 'UNK');
  setTrackField('trk-lat', Number(point.lat).toFixed(6));
  setTrackField('trk-lon', Number(point.lon).toFixed(6));
  setTrackField('trk-speed', '12.0');
  setTrackField('trk-course', '180');
  setTrackField('trk-mmsi', '');
  setTrackField('trk-classification', 'suspect');
  // A new contact is the operator's own: its first classification is theirs to choose, whatever
  // an earlier edit left.
  document.getElementById('trk-classification').disabled = false;
  setTrackField('trk-remarks', 'Navire non répondant AIS');
  document.getElementById('btn-delete-track').classList.add('hidden');
  if (typeof populateMergeTargets === 'function') populateMergeTargets(null);
  toggleTrackModal(true);
}

function openTrackModalForEdit(trackId) {
  const t = tracks[trackId];
  if (!t) return;
  const p = t.position || {};
  setTrackField('trk-id', t.id);
  document.getElementById('modal-track-title').textContent = 'Modifier la piste : ' + t.label;
  document.getElementById('modal-track-subtitle').textContent =
    'ID : ' + t.id + ' • Diffusé par : ' + (t.source_id || (config && config.client_id) || 'LOCAL');
  setTrackField('trk-label', t.label);
  setTrackField('trk-stanag1166', inferStanag1166(t));
  setTrackField('trk-stanag1059', t.nationality || 'UNK');
  setTrackField('trk-lat', isFiniteNumber(p.latitude) ? p.latitude.toFixed(6) : '');
  setTrackField('trk-lon', isFiniteNumber(p.longitude) ? p.longitude.toFixed(6) : '');
  setTrackField('trk-speed', isFiniteNumber(p.speed_knots) ? p.speed_knots : '0');
  setTrackField('trk-course', isFiniteNumber(p.course_deg) ? p.course_deg : '0');
  setTrackField('trk-mmsi', t.mmsi || '');
  setTrackField('trk-classification', t.classification || 'unknown');
  document.getElementById('trk-classification').disabled = !canManageTactics();
  setTrackField('trk-remarks', t.remarks || '');
  document.getElementById('btn-delete-track').classList.toggle('hidden', !trackDeletable(t));
  populateMergeTargets(canManageTactics() ? t : null);
  toggleTrackModal(true);
}

function numberOrNull(text) {
  if (String(text).trim() === '') return null;
  const n = parseFloat(text);
  return Number.isFinite(n) ? n : null;
}

function numberOrZero(text) {
  const n = parseFloat(text);
  return Number.isFinite(n) ? n : 0;
}

// The track sent by the form. `form` holds the fields' texts; `edited` is the track whose id
// stands in the form, or null; `clientId` the configured client id; `now` the instant of the save.
function buildTrackBody(form, edited, clientId, now) {
  const stamp = now.toISOString();
  const course = numberOrZero(form.course);
  const body = {
    id: edited ? edited.id : randomId('TRK-'),
    track_type: edited ? edited.track_type : 'manual',
    classification: form.classification,
    label: form.label.trim() || 'Contact Tactique',
  };
  if (!edited) body.callsign = null;
  else if (edited.callsign !== null && edited.callsign !== undefined) body.callsign = edited.callsign;
  Object.assign(body, {
    mmsi: String(form.mmsi).trim() === '' ? null : parseInt(form.mmsi, 10),
    vessel_type: null,
    stanag1166: form.stanag1166,
    nationality: form.nationality,
    position: {
      latitude: numberOrNull(form.latitude),
      longitude: numberOrNull(form.longitude),
      altitude_m: null,
      speed_knots: numberOrZero(form.speed),
      course_deg: course,
      heading_deg: course,
      timestamp: stamp,
    },
    trail: edited && Array.isArray(edited.trail) ? edited.trail : [],
    remarks: form.remarks.trim() || null,
    source_id: (edited && edited.source_id) || clientId || 'CLIENT',
    updated_at: stamp,
  });
  if (Number.isNaN(body.mmsi)) body.mmsi = null;
  return body;
}

function trackFormFields() {
  const value = (id) => document.getElementById(id).value || '';
  return {
    label: value('trk-label'),
    stanag1166: value('trk-stanag1166'),
    nationality: value('trk-stanag1059'),
    latitude: value('trk-lat'),
    longitude: value('trk-lon'),
    speed: value('trk-speed'),
    course: value('trk-course'),
    mmsi: value('trk-mmsi'),
    classification: value('trk-classification'),
    remarks: value('trk-remarks'),
  };
}

// The French sentence naming the first field the local server would refuse (missing or out of
// range), or null when the form can be sent.
function trackFormProblem(form) {
  const coordinate = (text, name, limit) => {
    if (String(text).trim() === '') return name + ' manquante : saisissez une valeur entre -' + limit + ' et ' + limit + '°.';
    const n = Number(text);
    if (!Number.isFinite(n) || Math.abs(n) > limit)
      return name + ' hors limites : elle doit être comprise entre -' + limit + ' et ' + limit + '°.';
    return null;
  };
  const mmsi = String(form.mmsi).trim();
  return (
    coordinate(form.latitude, 'Latitude', 90) ||
    coordinate(form.longitude, 'Longitude', 180) ||
    (mmsi !== '' && !/^\d{1,9}$/.test(mmsi) ? 'MMSI invalide : un nombre entier de 9 chiffres au plus.' : null)
  );
}

// Saves the form; a field the local server would refuse is named first, and nothing is sent. A
// refusal of the local server keeps the form open with what was typed and
// shows the server's sentence; an accepted save closes it.
async function submitTrackForm() {
  const form = trackFormFields();
  const problem = trackFormProblem(form);
  if (problem) {
    alert(problem);
    return;
  }
  const known = tracks[document.getElementById('trk-id').value] || null;
  let res;
  try {
    const edited = known && { ...known, trail: await trackTrail(known.id) };
    const body = buildTrackBody(form, edited, config && config.client_id, new Date());
    res = await fetch('/api/tracks', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch (e) {
    console.error('Track save error', e);
    return;
  }
  if (!res.ok) {
    alert(await refusalText(res, 'Piste refusée par le poste.'));
    return;
  }
  toggleTrackModal(false);
  refreshTracks();
}

// Whether the delete button shows: mirrors the local server's rule.
function trackDeletable(t) {
  if (!t) return false;
  if (t.track_type === 'ais') return false;
  if (t.track_type === 'ownship') return isCurrentSupervisor();
  if (canManageTactics()) return true;
  const author = currentAuthor();
  return !!t.created_by && !!author && t.created_by === author;
}

async function deleteCurrentTrack() {
  const id = document.getElementById('trk-id').value;
  if (!id) return;
  if (!confirm("Voulez-vous supprimer cette piste d'intérêt ?")) return;
  let res;
  try {
    res = await fetch('/api/tracks/' + pathId(id), { method: 'DELETE' });
  } catch (e) {
    console.error('Track delete error', e);
    return;
  }
  if (res.status === 403) {
    alert(await refusalText(res, 'Suppression refusée.', false));
    return;
  }
  removeTrackMarker(id);
  toggleTrackModal(false);
  refreshTracks();
}
