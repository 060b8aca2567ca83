// Marine weather renderer: the colour field of the chosen quantity on a coarse 14 px grid
// stretched over `weather-bg-canvas`, direction strokes for waves, swell and currents, and
// drifting particles for wind and currents on `weather-canvas`. Both canvases let pointer events
// through to the map.

const WEATHER_MODES = {
  off: { title: '', unit: '', legend: [] },
  wind: {
    title: 'Vent 10 m (AROME)',
    unit: 'Nd',
    legend: [['0', '#246cc6'], ['12', '#2ecc71'], ['25', '#e67e22'], ['35', '#e74c3c'], ['48+', '#b430dc']],
  },
  gust: {
    title: 'Rafales 10 m (AROME)',
    unit: 'Nd',
    legend: [['0', '#246cc6'], ['15', '#2ecc71'], ['30', '#e67e22'], ['40', '#e74c3c'], ['55+', '#b430dc']],
  },
  wave: {
    title: 'État de la mer / Vagues (Copernicus)',
    unit: 'm',
    legend: [['0', '#1e78d2'], ['1.2', '#2ecc71'], ['2.5', '#f1c40f'], ['4.0', '#e67e22'], ['6+', '#dc303c']],
  },
  swell: {
    title: 'Houle primaire (Copernicus)',
    unit: 'm',
    legend: [['0', '#1e78d2'], ['1.2', '#2ecc71'], ['2.5', '#f1c40f'], ['4.0', '#e67e22'], ['6+', '#dc303c']],
  },
  current: {
    title: 'Courants de surface (Copernicus)',
    unit: 'Nd',
    legend: [['0', '#14468c'], ['0.8', '#2ecc71'], ['1.4', '#f1c40f'], ['2.2', '#e74c3c'], ['3.5+', '#be28d2']],
  },
};

// Colour scales of the field: [value, red, green, blue], ascending.
const WEATHER_SCALES = {
  wind: [
    [0, 36, 108, 198],
    [6, 34, 178, 224],
    [12, 46, 204, 113],
    [18, 241, 196, 15],
    [25, 230, 126, 34],
    [34, 231, 76, 60],
    [48, 180, 48, 220],
  ],
  wave: [
    [0, 30, 120, 210],
    [0.5, 34, 193, 214],
    [1.25, 46, 204, 113],
    [2.5, 241, 196, 15],
    [4.0, 230, 126, 34],
    [6.0, 220, 48, 60],
    [9.0, 175, 48, 220],
  ],
  current: [
    [0, 20, 70, 140],
    [0.4, 34, 180, 220],
    [0.8, 46, 204, 113],
    [1.4, 241, 196, 15],
    [2.2, 231, 76, 60],
    [3.5, 190, 40, 210],
  ],
};
const WEATHER_MODE_SCALE = { wind: 'wind', gust: 'wind', wave: 'wave', swell: 'wave', current: 'current' };

const WEATHER_CELL_PX = 14;
const WEATHER_FIELD_ALPHA = 118;
const WEATHER_PARTICLE_MODES = ['wind', 'current'];
const WEATHER_PARTICLE_MAX_AGE = 85;
// Particle drift in screen pixels per knot and frame.
const WEATHER_PARTICLE_SPEED = { wind: 0.12, current: 1.3 };
const WEATHER_PARTICLE_STYLE = { wind: 'rgba(255, 255, 255, 0.82)', current: 'rgba(125, 249, 255, 0.85)' };
// Currents slower than this have no direction stroke.
const WEATHER_CURRENT_STROKE_MIN_KTS = 0.05;

const weatherLayer = {
  mode: 'off',
  grid: null,
  frameIdx: 0,
  rafId: null,
  particles: [],
  fieldImage: null,
  bgDirty: true,
  flowField: null,
};

// [r, g, b] of a value on a scale: linear between entries, each channel rounded, clamped to the
// end colours outside the scale.
function weatherScaleColor(scale, value) {
  if (value <= scale[0][0]) return scale[0].slice(1);
  const last = scale[scale.length - 1];
  if (value >= last[0]) return last.slice(1);
  for (let i = 1; i < scale.length; i++) {
    const hi = scale[i];
    if (value > hi[0]) continue;
    const lo = scale[i - 1];
    const t = (value - lo[0]) / (hi[0] - lo[0]);
    return [1, 2, 3].map((c) => Math.round(lo[c] + (hi[c] - lo[c]) * t));
  }
  return last.slice(1);
}

// Bilinear value of one of a frame's lists at a point, or null outside the grid or where the four
// surrounding nodes have no value. A missing corner takes the first present one (SW, SE, NW, NE).
function sampleWeatherGrid(grid, values, lat, lon) {
  if (!grid || !values || !Array.isArray(grid.lats) || !Array.isArray(grid.lons)) return null;
  const lats = grid.lats;
  const lons = grid.lons;
  const rows = lats.length;
  const cols = lons.length;
  if (rows === 0 || cols === 0) return null;
  if (lat < lats[0] || lat > lats[rows - 1] || lon < lons[0] || lon > lons[cols - 1]) return null;
  const latExtent = lats[rows - 1] - lats[0] || 1;
  const lonExtent = lons[cols - 1] - lons[0] || 1;
  const fy = ((lat - lats[0]) / latExtent) * (rows - 1);
  const fx = ((lon - lons[0]) / lonExtent) * (cols - 1);
  const y0 = Math.min(Math.max(Math.floor(fy), 0), rows - 1);
  const x0 = Math.min(Math.max(Math.floor(fx), 0), cols - 1);
  const y1 = Math.min(y0 + 1, rows - 1);
  const x1 = Math.min(x0 + 1, cols - 1);
  const ty = fy - y0;
  const tx = fx - x0;
  const at = (y, x) => {
    const v = values[y * cols + x];
    return v === undefined ? null : v;
  };
  const corners = [at(y0, x0), at(y0, x1), at(y1, x0), at(y1, x1)];
  const present = corners.find((v) => v !== null);
  if (present === undefined) return null;
  const [sw, se, nw, ne] = corners.map((v) => (v === null ? present : v));
  return (sw * (1 - tx) + se * tx) * (1 - ty) + (nw * (1 - tx) + ne * tx) * ty;
}

// Wind: speed and the direction it comes from, degrees clockwise from north.
function windFromComponents(u, v) {
  if (u === null || v === null) return null;
  return { speed: Math.sqrt(u * u + v * v), dir: (270 - (Math.atan2(v, u) * 180) / Math.PI + 360) % 360 };
}

// Current: speed and the direction it goes towards.
function currentFromComponents(u, v) {
  if (u === null || v === null) return null;
  return { speed: Math.sqrt(u * u + v * v), dir: (90 - (Math.atan2(v, u) * 180) / Math.PI + 360) % 360 };
}

function currentWeatherFrame() {
  const grid = weatherLayer.grid;
  if (!grid || !Array.isArray(grid.frames)) return null;
  return grid.frames[weatherLayer.frameIdx] || null;
}

// Every value of a frame at a point.
function sampleFrameAt(grid, frame, lat, lon) {
  const at = (key) => sampleWeatherGrid(grid, frame[key], lat, lon);
  return {
    wind: windFromComponents(at('u_kts'), at('v_kts')),
    gust: at('gust_kts'),
    mslp: at('mslp_hpa'),
    wave: at('wave_m'),
    waveDir: at('wave_dir'),
    wavePeriod: at('wave_per_s'),
    swell: at('swell_m'),
    swellDir: at('swell_dir'),
    current: currentFromComponents(at('cur_u_kts'), at('cur_v_kts')),
  };
}

function samplePointWeather(lat, lon) {
  const frame = currentWeatherFrame();
  if (!frame) return null;
  return sampleFrameAt(weatherLayer.grid, frame, lat, lon);
}

// The value the field colours in a mode, or null.
function weatherModeValue(mode, grid, frame, lat, lon) {
  const at = (key) => sampleWeatherGrid(grid, frame[key], lat, lon);
  if (mode === 'wind') {
    const w = windFromComponents(at('u_kts'), at('v_kts'));
    return w && w.speed;
  }
  if (mode === 'current') {
    const c = currentFromComponents(at('cur_u_kts'), at('cur_v_kts'));
    return c && c.speed;
  }
  if (mode === 'gust') return at('gust_kts');
  if (mode === 'wave') return at('wave_m');
  if (mode === 'swell') return at('swell_m');
  return null;
}

// The coarse field of a frame: RGBA per cell, the flow vector per cell (NaN where absent) and the
// direction strokes. `rowLat[y]` and `colLon[x]` give each coarse row's latitude and column's
// longitude, so the map projection runs once per row and once per column.
function buildWeatherField(mode, grid, frame, rowLat, colLon) {
  const gw = colLon.length;
  const gh = rowLat.length;
  const rgba = new Uint8ClampedArray(gw * gh * 4);
  const u = new Float32Array(gw * gh).fill(NaN);
  const v = new Float32Array(gw * gh).fill(NaN);
  const strokes = [];
  const scale = WEATHER_SCALES[WEATHER_MODE_SCALE[mode]];
  const flowKeys = mode === 'current' ? ['cur_u_kts', 'cur_v_kts'] : ['u_kts', 'v_kts'];
  for (let y = 0; y < gh; y++) {
    for (let x = 0; x < gw; x++) {
      const lat = rowLat[y];
      const lon = colLon[x];
      const i = y * gw + x;
      const value = weatherModeValue(mode, grid, frame, lat, lon);
      if (value !== null && scale) {
        const [r, g, b] = weatherScaleColor(scale, value);
        rgba.set([r, g, b, WEATHER_FIELD_ALPHA], i * 4);
      }
      const fu = sampleWeatherGrid(grid, frame[flowKeys[0]], lat, lon);
      const fv = sampleWeatherGrid(grid, frame[flowKeys[1]], lat, lon);
      if (fu !== null && fv !== null) {
        u[i] = fu;
        v[i] = fv;
      }
    }
  }
  if (mode === 'wave' || mode === 'swell' || mode === 'current') {
    for (let y = 2; y < gh; y += 4) {
      for (let x = 2; x < gw; x += 4) {
        const dir = weatherStrokeDirection(mode, grid, frame, rowLat[y], colLon[x]);
        if (dir !== null) strokes.push({ x: x + 0.5, y: y + 0.5, dir });
      }
    }
  }
  return { gw, gh, rgba, flow: { gw, gh, step: WEATHER_CELL_PX, u, v }, strokes };
}

// Direction of travel at a stroke cell, clockwise from screen-up, or null for no stroke.
function weatherStrokeDirection(mode, grid, frame, lat, lon) {
  if (mode === 'current') {
    const c = currentFromComponents(
      sampleWeatherGrid(grid, frame.cur_u_kts, lat, lon),
      sampleWeatherGrid(grid, frame.cur_v_kts, lat, lon),
    );
    return c && c.speed > WEATHER_CURRENT_STROKE_MIN_KTS ? c.dir : null;
  }
  const from = sampleWeatherGrid(grid, mode === 'wave' ? frame.wave_dir : frame.swell_dir, lat, lon);
  return from === null ? null : from + 180;
}

function weatherCanvases() {
  return { bg: document.getElementById('weather-bg-canvas'), fg: document.getElementById('weather-canvas') };
}

function weatherSectionSize() {
  const section = document.getElementById('map-section');
  return {
    w: Math.max(1, Math.round(section ? section.clientWidth : 1)),
    h: Math.max(1, Math.round(section ? section.clientHeight : 1)),
  };
}

// Rebuilds the coarse image of the shown frame and draws it stretched over the background canvas.
function drawWeatherField(bg) {
  const ctx = bg.getContext('2d');
  ctx.clearRect(0, 0, bg.width, bg.height);
  weatherLayer.fieldImage = null;
  weatherLayer.flowField = null;
  const frame = currentWeatherFrame();
  if (!frame || weatherLayer.mode === 'off') return;
  const gw = Math.max(2, Math.ceil(bg.width / WEATHER_CELL_PX));
  const gh = Math.max(2, Math.ceil(bg.height / WEATHER_CELL_PX));
  const rowLat = [];
  const colLon = [];
  for (let y = 0; y < gh; y++) rowLat.push(map.unproject([0, y * WEATHER_CELL_PX]).lat);
  for (let x = 0; x < gw; x++) colLon.push(map.unproject([x * WEATHER_CELL_PX, 0]).lng);
  const field = buildWeatherField(weatherLayer.mode, weatherLayer.grid, frame, rowLat, colLon);
  const coarse = document.createElement('canvas');
  coarse.width = gw;
  coarse.height = gh;
  const cctx = coarse.getContext('2d');
  cctx.putImageData(new ImageData(field.rgba, gw, gh), 0, 0);
  if (field.strokes.length) {
    cctx.strokeStyle = 'rgba(255, 255, 255, 0.85)';
    cctx.lineWidth = 1.1;
    cctx.beginPath();
    for (const s of field.strokes) {
      const rad = (s.dir * Math.PI) / 180;
      const dx = Math.sin(rad) * 1.8;
      const dy = -Math.cos(rad) * 1.8;
      cctx.moveTo(s.x - dx, s.y - dy);
      cctx.lineTo(s.x + dx, s.y + dy);
    }
    cctx.stroke();
  }
  weatherLayer.fieldImage = coarse;
  weatherLayer.flowField = field.flow;
  ctx.imageSmoothingEnabled = true;
  ctx.drawImage(coarse, 0, 0, bg.width, bg.height);
}

function weatherParticleCount(w, h) {
  return Math.min(750, Math.max(300, Math.round((w * h) / 2000)));
}

function randomWeatherParticle(w, h, age) {
  return { x: Math.random() * w, y: Math.random() * h, age };
}

function createWeatherParticles(w, h) {
  const count = weatherParticleCount(w, h);
  weatherLayer.particles = [];
  for (let i = 0; i < count; i++) {
    weatherLayer.particles.push(randomWeatherParticle(w, h, Math.floor(Math.random() * 85)));
  }
}

// One frame of particles: older strokes fade to 90 % and each particle moves along its cell's
// flow vector, or is replaced when too old, out of the canvas or over a cell without flow.
function drawWeatherParticles(fg) {
  const ctx = fg.getContext('2d');
  const w = fg.width;
  const h = fg.height;
  ctx.globalCompositeOperation = 'destination-in';
  ctx.fillStyle = 'rgba(0, 0, 0, 0.9)';
  ctx.fillRect(0, 0, w, h);
  ctx.globalCompositeOperation = 'source-over';
  const flow = weatherLayer.flowField;
  const speed = WEATHER_PARTICLE_SPEED[weatherLayer.mode];
  ctx.strokeStyle = WEATHER_PARTICLE_STYLE[weatherLayer.mode];
  ctx.lineWidth = 1.4;
  ctx.beginPath();
  for (const p of weatherLayer.particles) {
    if (p.age > WEATHER_PARTICLE_MAX_AGE || p.x < 0 || p.y < 0 || p.x >= w || p.y >= h) {
      Object.assign(p, randomWeatherParticle(w, h, 0));
      continue;
    }
    const cx = Math.floor(p.x / WEATHER_CELL_PX);
    const cy = Math.floor(p.y / WEATHER_CELL_PX);
    const inField = flow && cx < flow.gw && cy < flow.gh;
    const u = inField ? flow.u[cy * flow.gw + cx] : NaN;
    const v = inField ? flow.v[cy * flow.gw + cx] : NaN;
    if (Number.isNaN(u) || Number.isNaN(v)) {
      p.age = 99;
      continue;
    }
    const nx = p.x + u * speed;
    const ny = p.y - v * speed;
    ctx.moveTo(p.x, p.y);
    ctx.lineTo(nx, ny);
    p.x = nx;
    p.y = ny;
    p.age++;
  }
  ctx.stroke();
}

// One step of the drawing loop, run on an animation frame.
function weatherDrawStep() {
  weatherLayer.rafId = null;
  const { bg, fg } = weatherCanvases();
  if (!bg || !fg || weatherLayer.mode === 'off' || !weatherLayer.grid) return;
  const { w, h } = weatherSectionSize();
  if (bg.width !== w || bg.height !== h || fg.width !== w || fg.height !== h) {
    bg.width = w;
    bg.height = h;
    fg.width = w;
    fg.height = h;
    weatherLayer.bgDirty = true;
    createWeatherParticles(w, h);
  }
  if (weatherLayer.bgDirty) {
    weatherLayer.bgDirty = false;
    drawWeatherField(bg);
  }
  if (!WEATHER_PARTICLE_MODES.includes(weatherLayer.mode)) {
    fg.getContext('2d').clearRect(0, 0, fg.width, fg.height);
    return;
  }
  drawWeatherParticles(fg);
  weatherLayer.rafId = requestAnimationFrame(weatherDrawStep);
}

function startWeatherAnimation() {
  if (weatherLayer.rafId !== null) cancelAnimationFrame(weatherLayer.rafId);
  weatherLayer.rafId = null;
  weatherLayer.bgDirty = true;
  if (weatherLayer.mode !== 'off') weatherLayer.rafId = requestAnimationFrame(weatherDrawStep);
}

function clearWeatherCanvases() {
  if (weatherLayer.rafId !== null) cancelAnimationFrame(weatherLayer.rafId);
  weatherLayer.rafId = null;
  const { bg, fg } = weatherCanvases();
  for (const c of [bg, fg]) {
    if (c) c.getContext('2d').clearRect(0, 0, c.width, c.height);
  }
}
