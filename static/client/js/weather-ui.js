// Marine weather controls: the mode select, the grid request for the visible area (through the
// relay, which answers with its newest grid while the COP server is out of reach), the timeline
// with its playback, the map hooks and the point popup. Texts from the server are set as text.

const WEATHER_PLAY_MS = 1400;
const WEATHER_REDRAW_MS = 150;
const WEATHER_FETCH_DELAY_MS = 350;

let weatherLastViewKey = null;
let weatherPlayTimer = null;
let weatherRedrawTimer = null;
let weatherFetchTimer = null;
let weatherPopup = null;

function weatherElement(id) {
  return document.getElementById(id);
}

// Node spacing asked of the server for a visible span in degrees.
function weatherGridStep(span) {
  if (span > 12) return 0.35;
  if (span > 5) return 0.2;
  return 0.12;
}

// The visible area clamped to latitudes ±80 and longitudes ±180.
function weatherViewArea(bounds) {
  const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
  const area = {
    minLat: clamp(bounds.getSouth(), -80, 80),
    maxLat: clamp(bounds.getNorth(), -80, 80),
    minLon: clamp(bounds.getWest(), -180, 180),
    maxLon: clamp(bounds.getEast(), -180, 180),
  };
  area.step = weatherGridStep(Math.max(area.maxLat - area.minLat, area.maxLon - area.minLon));
  return area;
}

// Half-degree key of an area: small pans inside it ask for nothing new.
function weatherViewKey(area) {
  return [
    Math.floor(2 * area.minLat),
    Math.ceil(2 * area.maxLat),
    Math.floor(2 * area.minLon),
    Math.ceil(2 * area.maxLon),
    area.step,
  ].join(':');
}

function weatherGridPath(area) {
  return (
    '/api/v1/weather/grid?min_lat=' + area.minLat.toFixed(3) +
    '&min_lon=' + area.minLon.toFixed(3) +
    '&max_lat=' + area.maxLat.toFixed(3) +
    '&max_lon=' + area.maxLon.toFixed(3) +
    '&step=' + area.step
  );
}

function setWeatherStatus(text) {
  const el = weatherElement('weather-status-text');
  if (el) el.textContent = text;
}

function renderWeatherLegend(mode) {
  const def = WEATHER_MODES[mode];
  weatherElement('weather-legend-title').textContent = def.title;
  const scale = weatherElement('weather-legend-scale');
  scale.replaceChildren();
  for (const [text, color] of def.legend) {
    const entry = document.createElement('span');
    entry.className = 'flex items-center gap-1 px-1 text-[10px] text-slate-300';
    const square = document.createElement('span');
    square.className = 'inline-block';
    square.style.width = '10px';
    square.style.height = '10px';
    square.style.background = color;
    const label = document.createElement('span');
    label.textContent = text;
    entry.append(square, label);
    scale.appendChild(entry);
  }
  if (def.unit) {
    const unit = document.createElement('span');
    unit.className = 'px-1 text-[10px] text-slate-400';
    unit.textContent = '(' + def.unit + ')';
    scale.appendChild(unit);
  }
}

function closeWeatherPopup() {
  if (weatherPopup) weatherPopup.remove();
  weatherPopup = null;
}

function setWeatherMode(mode) {
  const chosen = WEATHER_MODES[mode] ? mode : 'off';
  weatherLayer.mode = chosen;
  const bar = weatherElement('weather-timeline-bar');
  if (chosen === 'off') {
    bar.classList.add('hidden');
    stopWeatherPlayback();
    clearWeatherCanvases();
    closeWeatherPopup();
    return;
  }
  bar.classList.remove('hidden');
  renderWeatherLegend(chosen);
  fetchWeatherGridForViewport(false);
  startWeatherAnimation();
}

async function fetchWeatherGridForViewport(force) {
  if (weatherLayer.mode === 'off') return;
  const area = weatherViewArea(map.getBounds());
  const key = weatherViewKey(area);
  if (!force && key === weatherLastViewKey && weatherLayer.grid) return;
  weatherLastViewKey = key;
  setWeatherStatus('Chargement AROME + Copernicus…');
  try {
    const res = await fetch(weatherGridPath(area), { headers: getAuthHeaders() });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    weatherLayer.grid = await res.json();
    renderWeatherTimelineMeta();
    startWeatherAnimation();
  } catch (e) {
    setWeatherStatus('Météo indisponible : ' + ((e && e.message) || 'erreur'));
  }
}

function weatherTwoDigits(n) {
  return String(n).padStart(2, '0');
}

// "+6h (11-17 18:00 UTC)".
function weatherTimeLabel(frame) {
  const at = new Date(frame.valid_at);
  const when = Number.isNaN(at.getTime())
    ? '--:--'
    : weatherTwoDigits(at.getUTCMonth() + 1) + '-' + weatherTwoDigits(at.getUTCDate()) + ' ' +
      weatherTwoDigits(at.getUTCHours()) + ':' + weatherTwoDigits(at.getUTCMinutes());
  return '+' + frame.offset_hours + 'h (' + when + ' UTC)';
}

function weatherStatusLine(meta) {
  const m = meta || {};
  const run = m.arome_run_at ? 'AROME run ' + String(m.arome_run_at).slice(11, 16) + ' UTC' : 'Météo-France & Copernicus';
  return (m.attribution ?? '') + ' • ' + run + (m.stale === true ? ' • ⚠️ Données anciennes (>6h)' : '');
}

function weatherFrames() {
  const grid = weatherLayer.grid;
  return grid && Array.isArray(grid.frames) ? grid.frames : [];
}

function renderWeatherTimelineMeta() {
  const frames = weatherFrames();
  if (!frames.length) return;
  if (weatherLayer.frameIdx >= frames.length || weatherLayer.frameIdx < 0) weatherLayer.frameIdx = 0;
  const slider = weatherElement('weather-time-slider');
  slider.max = String(frames.length - 1);
  slider.value = String(weatherLayer.frameIdx);
  weatherElement('weather-time-label').textContent = weatherTimeLabel(frames[weatherLayer.frameIdx]);
  setWeatherStatus(weatherStatusLine(weatherLayer.grid.meta));
}

function onWeatherTimeInput(val) {
  const idx = parseInt(val, 10);
  weatherLayer.frameIdx = Number.isNaN(idx) ? 0 : idx;
  weatherLayer.bgDirty = true;
  renderWeatherTimelineMeta();
  if (!WEATHER_PARTICLE_MODES.includes(weatherLayer.mode)) startWeatherAnimation();
}

function toggleWeatherPlayback() {
  if (weatherPlayTimer !== null) {
    stopWeatherPlayback();
    return;
  }
  weatherElement('weather-play-btn').textContent = '⏸';
  weatherPlayTimer = setInterval(() => {
    const count = weatherFrames().length || 1;
    onWeatherTimeInput((weatherLayer.frameIdx + 1) % count);
  }, WEATHER_PLAY_MS);
}

function stopWeatherPlayback() {
  if (weatherPlayTimer !== null) clearInterval(weatherPlayTimer);
  weatherPlayTimer = null;
  const btn = weatherElement('weather-play-btn');
  if (btn) btn.textContent = '▶';
}

function isWeatherClickExcluded(e) {
  if (measureState.active) return true;
  const target = e.originalEvent && e.originalEvent.target;
  if (!target || !target.closest) return false;
  return !!(target.closest('.ship-marker') || target.closest('.maplibregl-popup'));
}

function initWeatherMapHooks() {
  map.on('move', () => {
    if (weatherLayer.mode === 'off' || weatherRedrawTimer !== null) return;
    weatherRedrawTimer = setTimeout(() => {
      weatherRedrawTimer = null;
      startWeatherAnimation();
    }, WEATHER_REDRAW_MS);
  });
  map.on('moveend', () => {
    if (weatherLayer.mode === 'off') return;
    startWeatherAnimation();
    if (weatherFetchTimer !== null) clearTimeout(weatherFetchTimer);
    weatherFetchTimer = setTimeout(() => {
      weatherFetchTimer = null;
      fetchWeatherGridForViewport(false);
    }, WEATHER_FETCH_DELAY_MS);
  });
  map.on('click', (e) => {
    if (weatherLayer.mode === 'off' || isWeatherClickExcluded(e)) return;
    showWeatherPointPopup(e.lngLat);
  });
}

function isGivenNonZero(v) {
  return v !== null && v !== 0;
}

// The popup's lines, label and value, for the values at a point.
function weatherPopupLines(s) {
  const wave =
    s.wave === null
      ? '— (terre / hors zone)'
      : s.wave.toFixed(1) + ' m (' +
        (isGivenNonZero(s.wavePeriod) ? Math.round(s.wavePeriod) + 's, ' : '') +
        (isGivenNonZero(s.waveDir) ? Math.round(s.waveDir) + '°' : '') + ')';
  const swell =
    s.swell === null
      ? '—'
      : s.swell.toFixed(1) + ' m (' + (isGivenNonZero(s.swellDir) ? Math.round(s.swellDir) + '°' : '') + ')';
  return [
    ['💨 Vent : ', s.wind ? s.wind.speed.toFixed(1) + ' Nd (' + Math.round(s.wind.dir) + '°)' : '—'],
    ['🌬️ Rafales : ', s.gust === null ? '—' : s.gust.toFixed(1) + ' Nd'],
    ['🌊 Vagues : ', wave],
    ['〰️ Houle : ', swell],
    ['🧭 Courant : ', s.current ? s.current.speed.toFixed(2) + ' Nd (' + Math.round(s.current.dir) + '°)' : '—'],
    ['⏲️ Pression : ', s.mslp === null ? '—' : s.mslp.toFixed(1) + ' hPa'],
  ];
}

function weatherPopupNode(frame, lat, lon, sample) {
  const box = document.createElement('div');
  box.className = 'text-slate-900 text-xs leading-snug';
  const head = document.createElement('div');
  head.className = 'font-bold';
  head.textContent = '🌊 Météo Marine +' + frame.offset_hours + 'h';
  const where = document.createElement('div');
  where.className = 'font-mono text-[10px] text-slate-600';
  where.textContent = lat.toFixed(4) + '° N, ' + lon.toFixed(4) + '° E';
  box.append(head, where);
  for (const [label, value] of weatherPopupLines(sample)) {
    const line = document.createElement('div');
    line.textContent = label + value;
    box.appendChild(line);
  }
  const foot = document.createElement('div');
  foot.className = 'mt-1 text-[9px] text-slate-500';
  foot.textContent = 'AROME Météo-France & Copernicus Marine';
  box.appendChild(foot);
  return box;
}

function showWeatherPointPopup(lngLat) {
  const frame = currentWeatherFrame();
  if (!frame) return;
  closeWeatherPopup();
  const sample = samplePointWeather(lngLat.lat, lngLat.lng);
  weatherPopup = new maplibregl.Popup({ closeOnClick: true, maxWidth: '280px' })
    .setLngLat(lngLat)
    .setDOMContent(weatherPopupNode(frame, lngLat.lat, lngLat.lng, sample))
    .addTo(map);
}
