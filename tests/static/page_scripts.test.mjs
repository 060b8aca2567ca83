// The page's scripts, loaded for real in one context: their shared top-level names, the handlers
// of the document, the action dispatcher, the relay wrapper, the map helpers and the status texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { answer, documentText, FakeElement, loadPage, scriptPaths } from './harness.mjs';

test('the thirty scripts load in order and declare each top-level name once', () => {
  assert.equal(scriptPaths().length, 30);
  const seen = new Map();
  for (const file of scriptPaths()) {
    const source = fs.readFileSync(file, 'utf8');
    for (const m of source.matchAll(/^(?:async\s+)?(?:function\*?|let|const|var|class)\s+([A-Za-z_$][\w$]*)/gm)) {
      assert.ok(!seen.has(m[1]), `${m[1]} declared in ${seen.get(m[1])} and ${file}`);
      seen.set(m[1], file);
    }
  }
  const page = loadPage();
  assert.deepEqual(page.errors, []);
});

test('every function that the document names exists, or is still to be written', () => {
  const page = loadPage();
  const parseAction = page.global('parseAction');
  const attributes = [...documentText.matchAll(/\s(on(?:click|change|input|submit)|data-on-(?:click|change|input))="([^"]*)"/g)];
  const counts = {};
  for (const [, name] of attributes) counts[name] = (counts[name] || 0) + 1;
  assert.deepEqual(counts, {
    onclick: 34, onchange: 12, oninput: 1, onsubmit: 2,
    'data-on-click': 16, 'data-on-change': 4, 'data-on-input': 1,
  });
  const missing = new Set();
  for (const [, , text] of attributes) {
    for (const call of parseAction(text)) {
      const fn = page.global(`typeof ${call.path}`);
      if (fn !== 'function') missing.add(call.path);
    }
  }
  assert.deepEqual([...missing], []);
});

test('declared actions: calls, arguments and refusals', () => {
  const page = loadPage();
  const { context } = page;
  const runAction = page.global('runAction');
  const log = [];
  context.note = function (...args) {
    log.push({ self: this, args });
  };
  const el = new FakeElement('button');
  el.dataset.id = 'TRK-7';
  el.value = 'wind';
  const ev = { type: 'click' };
  const cases = [
    { src: "note(1); note('b')", expect: [[1], ['b']] },
    { src: "note('it\\'s', \"a\\\"b\", 'x\\ny')", expect: [["it's", 'a"b', 'xny']] },
    { src: 'note(-3.5, 12, true, false, null, undefined)', expect: [[-3.5, 12, true, false, null, undefined]] },
    { src: 'note(this.dataset.id, this.value)', expect: [['TRK-7', 'wind']] },
    { src: 'note(event)', expect: [[ev]] },
    { src: ';;note()', expect: [[]] },
  ];
  for (const c of cases) {
    log.length = 0;
    runAction(c.src, el, ev);
    assert.deepEqual(log.map((l) => l.args), c.expect, c.src);
  }
  // A method is called with its owner as `this`.
  context.print = function () {
    log.push({ self: this, args: [] });
  };
  log.length = 0;
  runAction('window.print()', el, ev);
  assert.equal(log[0].self, page.global('window'));

  const refused = [
    { src: 'nope()', message: 'Fonction inconnue : nope' },
    { src: 'this.dataset.id()', message: 'Fonction inconnue : this.dataset.id' },
    { src: "eval('note(1)')", message: 'Fonction inconnue : eval' },
    { src: "window.eval('note(1)')", message: 'Fonction inconnue : window.eval' },
    { src: "Function('note(1)')", message: 'Fonction inconnue : Function' },
    { src: "updateClock.constructor('note(1)')", message: 'Fonction inconnue : updateClock.constructor' },
    { src: "loadConfig.constructor('note(1)')", message: 'Fonction inconnue : loadConfig.constructor' },
    { src: "setTimeout('note(1)', 0)", message: 'Fonction inconnue : setTimeout' },
    { src: "setInterval('note(1)', 10)", message: 'Fonction inconnue : setInterval' },
    { src: 'setTimeout(note, 0)', message: 'Fonction inconnue : setTimeout' },
    { src: 'Reflect.apply(eval, null, this.args)', message: 'Fonction inconnue : Reflect.apply' },
    { src: 'Function.prototype.call.call(eval, null, this.title)', message: 'Fonction inconnue : Function.prototype.call.call' },
    { src: 'this.ownerDocument.write(this.title)', message: 'Fonction inconnue : this.ownerDocument.write' },
    { src: 'note(1', message: 'Action illisible : note(1' },
    { src: 'note(1;)', message: 'Action illisible : note(1;)' },
    { src: 'note', message: 'Action illisible : note' },
    { src: 'note(a(b))', message: 'Action illisible : note(a(b))' },
    { src: 'note(1) + note(2)', message: 'Action illisible : note(1) + note(2)' },
  ];
  for (const c of refused) {
    log.length = 0;
    assert.throws(() => runAction(c.src, el, ev), { message: c.message }, c.src);
    assert.deepEqual(log, [], `${c.src} ran nothing`);
  }
});

test('declared actions run from the target outwards until propagation stops', () => {
  const page = loadPage();
  const { context } = page;
  const order = [];
  context.inner = (ev) => order.push('inner');
  context.stopping = (ev) => {
    order.push('stopping');
    ev.cancelBubble = true;
  };
  context.outer = () => order.push('outer');
  const dispatch = page.global('dispatchDeclaredAction');
  const outer = new FakeElement('div');
  outer.setAttribute('data-on-click', 'outer()');
  const middle = outer.appendChild(new FakeElement('div'));
  const inner = middle.appendChild(new FakeElement('button'));
  inner.setAttribute('data-on-click', 'inner(event)');
  dispatch({ type: 'click', target: inner, cancelBubble: false });
  assert.deepEqual(order, ['inner', 'outer']);

  order.length = 0;
  inner.setAttribute('data-on-click', 'stopping(event)');
  dispatch({ type: 'click', target: inner, cancelBubble: false });
  assert.deepEqual(order, ['stopping']);

  order.length = 0;
  dispatch({ type: 'change', target: inner, cancelBubble: false });
  assert.deepEqual(order, []);
  // One listener per kind of event, on the document, in the bubbling phase.
  for (const type of ['click', 'change', 'input', 'submit']) {
    assert.ok(page.documentListeners[type].some((l) => l.fn === dispatch && !l.capture), type);
  }
});

test('relay wrapper: queued writes reject, cached reads show, other routes pass untouched', async () => {
  let next;
  const page = loadPage({
    fetchAnswer: (url) => (url === '/api/relay/status' ? answer(200, { pending: 3, last_reject: null }) : next),
  });
  const { context } = page;
  const notice = page.global('relayNotice');
  const banner = page.global('relayBanner');
  await new Promise((r) => setImmediate(r));
  assert.equal(banner.textContent, "3 saisie(s) en attente d'envoi");

  const cachedAt = '2026-03-01T10:00:00Z';
  const cases = [
    { name: 'queued write with the relay sentence', url: '/api/v1/missions', init: { method: 'POST' },
      res: answer(202, { message: 'Mission conservée' }, { 'x-kestrav-queued': '1' }), rejects: 'Mission conservée' },
    { name: 'queued write without a message', url: '/api/v1/zones', init: { method: 'PUT' },
      res: answer(202, 'not json', { 'x-kestrav-queued': '1' }), rejects: 'Saisie conservée sur le poste.' },
    { name: 'read from the cache', url: '/api/v1/missions', res: answer(200, [], { 'x-kestrav-cache': cachedAt }),
      cachedAt },
    { name: 'tile answers never change the notice', url: '/api/v1/tiles/osm/1/2/3', res: answer(200, ''), cachedAt },
    { name: 'local routes outside /api/v1/ pass untouched', url: '/api/config', res: answer(200, {}), cachedAt },
    { name: 'a failed read leaves the notice', url: '/api/v1/missions', res: answer(502, {}), cachedAt },
    { name: 'a write leaves the notice', url: '/api/v1/missions', init: { method: 'POST' }, res: answer(201, {}), cachedAt },
    { name: 'a fresh read clears it', url: '/api/v1/missions', init: { method: 'GET' }, res: answer(200, []), cachedAt: null },
  ];
  for (const c of cases) {
    next = c.res;
    if (c.rejects) {
      await assert.rejects(context.fetch(c.url, c.init), { message: c.rejects }, c.name);
    } else {
      const res = await context.fetch(c.url, c.init);
      assert.equal(res.status, c.res.status, c.name);
      assert.equal(notice.cachedAt, c.cachedAt, c.name);
    }
  }

  notice.cachedAt = null;
  notice.pending = 3;
  notice.lastReject = 'zone hors bulle';
  page.global('renderRelayBanner')();
  assert.equal(banner.textContent, "3 saisie(s) en attente d'envoi • Refus du serveur : zone hors bulle");
  assert.ok(!banner.classList.contains('hidden'));
  notice.pending = 0;
  notice.lastReject = null;
  page.global('renderRelayBanner')();
  assert.ok(banner.classList.contains('hidden'));
});

// The parser waits for each script while the map goes on loading: on a busy machine the map fires
// "load" before the scripts after its own have run. The page must start all the same, and show the
// missions once the account is read.
test('the page starts and shows the missions when the map loaded before the later scripts ran', async () => {
  const profile = { id: 'U-1', username: 'op', role: 'operator' };
  const page = loadPage({
    mapLoadsAfter: 'map.js',
    fetchAnswer: (url) => (url === '/api/account' ? answer(200, { user: profile, channels: [] }) : answer(404, '')),
  });
  const asked = (url) => page.fetches.some((f) => String(f.input) === url);
  for (let i = 0; i < 20 && !asked('/api/v1/missions'); i++) await new Promise((r) => setImmediate(r));
  for (const url of ['/api/config', '/api/tracks', '/api/sync/status', '/api/account', '/api/v1/missions']) {
    assert.ok(asked(url), url + ' asked');
  }
  const periods = page.timers.filter((t) => t.repeat).map((t) => t.ms);
  assert.ok(periods.includes(2000), 'the 2-second poll runs');
  assert.ok(periods.includes(page.global('MISSION_DISPLAY_REFRESH_MS')), 'the missions refresh runs');
});

test('the clock shows the UTC time of day', () => {
  const page = loadPage();
  const RealDate = Date;
  page.context.Date = class extends RealDate {
    constructor() {
      super(RealDate.UTC(2026, 2, 1, 9, 5, 3));
    }
  };
  page.global('updateClock')();
  assert.equal(page.context.document.getElementById('clock').textContent, '09:05:03 UTC');
});

test('destination point from a bearing and a distance', () => {
  const page = loadPage();
  const destinationPoint = page.global('destinationPoint');
  const cases = [
    { origin: [48.35, -4.55], bearing: 90, nm: 10, expect: ['48.349728', '-4.299384'] },
    { origin: [48.35, -4.55], bearing: 0, nm: 60, expect: ['49.349326', '-4.550000'] },
    { origin: [0, 179.9], bearing: 90, nm: 60, expect: ['0.000000', '-179.100674'] },
    { origin: [0, -179.9], bearing: 270, nm: 60, expect: ['0.000000', '179.100674'] },
  ];
  for (const c of cases) {
    const d = destinationPoint({ latitude: c.origin[0], longitude: c.origin[1] }, c.bearing, c.nm);
    assert.ok(Math.abs(d.latitude - Number(c.expect[0])) < 5e-7, JSON.stringify(c));
    assert.ok(Math.abs(d.longitude - Number(c.expect[1])) < 5e-7, JSON.stringify(c));
  }
});

test('the radar form fills the position or says what it needs', () => {
  const page = loadPage();
  const byId = (id) => page.context.document.getElementById(id);
  // A bearing outside 0 to 360 gives the position of the same bearing brought into that range.
  const same = (az, dist) => {
    byId('trk-radar-az').value = az;
    byId('trk-radar-dist').value = dist;
    page.global('applyRadarOffset')();
    return [byId('trk-lat').value, byId('trk-lon').value];
  };
  const ok = 'Position calculée depuis votre unité.';
  const cases = [
    { az: '90', dist: '10', lat: '48.349728', lon: '-4.299384', status: ok },
    { az: '0', dist: '60', lat: '49.349326', lon: '-4.550000', status: ok },
    { az: '370', dist: '60', lat: same('10', '60')[0], lon: same('10', '60')[1], status: ok },
    { az: '-30', dist: '1', lat: same('330', '1')[0], lon: same('330', '1')[1], status: ok },
    { az: '45', dist: '0', lat: 'kept', lon: 'kept', status: 'Azimut (0-360°) et distance (> 0 NM) requis.' },
    { az: '45', dist: '', lat: 'kept', lon: 'kept', status: 'Azimut (0-360°) et distance (> 0 NM) requis.' },
    { az: '', dist: '3', lat: 'kept', lon: 'kept', status: 'Azimut (0-360°) et distance (> 0 NM) requis.' },
  ];
  for (const c of cases) {
    byId('trk-lat').value = 'kept';
    byId('trk-lon').value = 'kept';
    byId('trk-radar-az').value = c.az;
    byId('trk-radar-dist').value = c.dist;
    page.global('applyRadarOffset')();
    assert.deepEqual([byId('trk-lat').value, byId('trk-lon').value, byId('trk-radar-status').textContent],
      [c.lat, c.lon, c.status], JSON.stringify(c));
  }
});

test('STANAG 1166 inference and the data filters', () => {
  const page = loadPage();
  const infer = page.global('inferStanag1166');
  const cases = [
    [{ stanag1166: 'YAC', vessel_type: 'Cargo' }, 'YAC'],
    [null, 'TU'],
    [{ label: 'F/V Men Ru', track_type: 'ais' }, 'TU'],
    [{ label: 'Navire de peche', track_type: 'ais' }, 'TU'],
    [{ label: 'chalutier', vessel_type: 'Fishing' }, 'TU'],
    [{ vessel_type: 'Sailing' }, 'YAC'],
    [{ vessel_type: 'Pleasure Craft' }, 'MYAC'],
    [{ vessel_type: 'Tanker - Hazard A' }, 'TMB'],
    [{ vessel_type: 'Passenger' }, 'TM'],
    [{ track_type: 'ais' }, 'TM'],
    [{ track_type: 'manual' }, 'TU'],
    [{ stanag1166: '', track_type: 'ais', vessel_type: 'bulk carrier' }, 'TMB'],
  ];
  for (const [track, expected] of cases) assert.equal(infer(track), expected, JSON.stringify(track));

  const byId = (id) => page.context.document.getElementById(id);
  const visible = page.global('isTrackVisible');
  const tracks = {
    manualMerchant: { track_type: 'manual', stanag1166: 'TM' },
    aisCargo: { track_type: 'ais', vessel_type: 'Cargo' },
    yacht: { track_type: 'ais', vessel_type: 'Sailing' },
  };
  for (const [fishing, merchant, expect] of [
    [true, true, [true, true, true]],
    [false, true, [false, true, true]],
    [true, false, [true, false, true]],
  ]) {
    byId('filter-fishing').checked = fishing;
    byId('filter-merchant').checked = merchant;
    assert.deepEqual(Object.values(tracks).map((t) => visible(t)), expect);
  }
});

test('escHtml', () => {
  const esc = loadPage().global('escHtml');
  const cases = [
    [null, ''],
    [undefined, ''],
    ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
    ["l'Aber & co", 'l&#39;Aber &amp; co'],
    [42, '42'],
  ];
  for (const [input, expected] of cases) assert.equal(esc(input), expected);
});

test('base layers: exactly one shows', () => {
  const page = loadPage();
  const map = page.global('map');
  const visibility = () =>
    ['osm', 'dark', 'sat', 'ign-plan', 'ign-ortho'].map((id) => map.getLayer(id + '-layer').layout.visibility);
  page.global('setBaseMap')('sat');
  assert.deepEqual(visibility(), ['none', 'none', 'visible', 'none', 'none']);
  assert.equal(page.context.document.getElementById('map-style-select').value, 'sat');
  page.global('setBaseMap')('nothing');
  assert.deepEqual(visibility(), ['none', 'none', 'none', 'none', 'none']);
  assert.deepEqual(Object.keys(map.options.style.sources), ['osm', 'dark', 'sat', 'ign-plan', 'ign-ortho', 'openseamap']);
  assert.equal(map.options.style.sources.openseamap.tiles[0], 'http://127.0.0.1:8080/api/v1/tiles/seamark/{z}/{x}/{y}');
});

test('sync status texts', () => {
  const page = loadPage();
  const view = page.global('syncStatusView');
  const status = (sync, sensors = {}) => ({
    sync: { link: 'online', pending_ops: 0, last_sync: null, last_error: null, set_aside: [], ...sync },
    sensors: { gps_fix: true, ais_active: true, recording: null, ...sensors },
  });
  const offline = view(status({ link: 'offline', pending_ops: 3, last_error: 'refus' }));
  assert.deepEqual([offline.header, offline.link.cls, offline.linkError, offline.pending],
    ['Hors-ligne (3 en attente)', 'text-rose-400', 'refus', 3]);
  assert.equal(view(status({ link: 'online', last_error: 'ancienne' })).linkError, '');
  assert.deepEqual({ ...view(status({ link: 'weird' })).link }, { text: '--', cls: 'text-slate-400' });
  const half = view(status({}, { ais_active: false }));
  assert.deepEqual([half.sensors, half.sensorsCls, half.sensorsDot],
    ['GPS / AIS ✘', 'text-amber-400', 'w-2 h-2 rounded-full bg-amber-500']);
  const none = view(status({}, { gps_fix: false, ais_active: false }));
  assert.deepEqual([none.sensors, none.sensorsCls, none.gpsFix.text], ['GPS ✘ / AIS ✘', 'text-rose-400', 'Pas de fix']);
  assert.equal(view(status({}, { recording: 'C:\\Kestrav\\recordings\\nmea-1.log' })).recording, 'nmea-1.log');
  assert.equal(view(status({}, { recording: '/data/recordings/nmea-2.log' })).recording, 'nmea-2.log');
  assert.equal(view(status({})).recording, 'inactif');
  assert.throws(() => view({ sync: {} }));

  const ownship = page.global('ownship');
  ownship.position = { latitude: -12.5, longitude: 45.25, speed_knots: 0, course_deg: 0 };
  const own = view(status({}));
  assert.deepEqual([own.ownPos, own.ownSpeed], ['12.5000°S, 45.2500°E', '0.0 kts | 0°']);
  const popup = page.global('ownshipPopupHtml')();
  assert.match(popup, /Position : 12\.5000S, 45\.2500E/);
  assert.match(popup, /Vitesse : -- \| Cap : --/);
  ownship.position = { latitude: 0, longitude: 0, speed_knots: null };
  assert.equal(view(status({})).ownPos, '0.0000°N, 0.0000°E');
  assert.equal(view(status({})).ownSpeed, '-- | --');
});

test('changes the server refused: named with their kind and what to do, whatever the link', () => {
  const view = loadPage().global('syncStatusView');
  const notice = (link, setAside) =>
    view({
      sync: { link, pending_ops: setAside.length, last_sync: null, last_error: 'coupure', set_aside: setAside },
      sensors: { gps_fix: true, ais_active: true, recording: null },
    }).setAside;
  const one = (kind, name) => [{ kind, name }];
  const again = "Conservée à bord, elle sera renvoyée d'elle-même plus tard ; " +
    '« Reconnecter maintenant » la renvoie tout de suite, ou corrigez-la.';
  const cases = [
    ['online', [], '', ''],
    ['online', one('track', 'Chalutier POISON'), '⚠ Refus du serveur : piste « Chalutier POISON »',
      'Modification refusée par le serveur : piste « Chalutier POISON ».\n' + again],
    ['offline', one('zone', 'Zone Alpha'), '⚠ Refus du serveur : zone « Zone Alpha »',
      'Modification refusée par le serveur : zone « Zone Alpha ».\n' + again],
    ['connecting', one('message', 'Rendez-vous au point…'), '⚠ Refus du serveur : message « Rendez-vous au point… »',
      'Modification refusée par le serveur : message « Rendez-vous au point… ».\n' + again],
    ['disabled', one('other', 'ais_target'), '⚠ Refus du serveur : opération « ais_target »',
      'Modification refusée par le serveur : opération « ais_target ».\n' + again],
    // Names are shown as text: markup and quotes pass unchanged, for textContent to write.
    ['online', one('track', 'Chalutier <b>POISON</b> & "Cie"'),
      '⚠ Refus du serveur : piste « Chalutier <b>POISON</b> & "Cie" »',
      'Modification refusée par le serveur : piste « Chalutier <b>POISON</b> & "Cie" ».\n' + again],
  ];
  for (const [link, setAside, header, detail] of cases) {
    assert.deepEqual({ ...notice(link, setAside) }, { header, detail }, `${link} ${JSON.stringify(setAside)}`);
  }

  const plural = "Conservées à bord, elles seront renvoyées d'elles-mêmes plus tard ; " +
    '« Reconnecter maintenant » les renvoie tout de suite, ou corrigez-les.';
  const three = notice('online', [
    { kind: 'track', name: 'TRK-9' },
    { kind: 'zone', name: '<i>Z</i>' },
    { kind: 'message', name: 'Bonjour' },
  ]);
  assert.deepEqual({ ...three }, {
    header: '⚠ 3 refus du serveur : piste « TRK-9 », zone « <i>Z</i> », message « Bonjour »',
    detail: '3 modifications refusées par le serveur :\n• piste « TRK-9 »\n• zone « <i>Z</i> »\n' +
      '• message « Bonjour »\n' + plural,
  });
  // Five are all listed; beyond five, the first four and a count of the others.
  const tracks = (n) => Array.from({ length: n }, (_, i) => ({ kind: 'track', name: 'P' + (i + 1) }));
  const listed = (n) => notice('online', tracks(n)).detail.split('\n').filter((l) => l.startsWith('• '));
  assert.deepEqual(listed(5), ['• piste « P1 »', '• piste « P2 »', '• piste « P3 »', '• piste « P4 »', '• piste « P5 »']);
  assert.deepEqual(listed(7), ['• piste « P1 »', '• piste « P2 »', '• piste « P3 »', '• piste « P4 »', '• … et 3 autres']);
  assert.match(notice('online', tracks(7)).detail, /^7 modifications refusées par le serveur :\n/);
});

test('setStatusText replaces only the state colour', () => {
  const page = loadPage();
  const el = new FakeElement('span');
  el.className = 'readout text-slate-400 text-xs';
  page.global('setStatusText')(el, 'En ligne', 'text-emerald-400');
  assert.equal(el.textContent, 'En ligne');
  assert.deepEqual([...el.classList].sort(), ['readout', 'text-emerald-400', 'text-xs']);
});
