// Chat recipients and filters, fleet cards, the ruler's figures and clicks, photo sizes and the
// photo removal right, run in the real scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, loadPage } from './harness.mjs';
import { setGlobal } from './globals.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));

test('chat recipients by role', () => {
  const page = loadPage();
  const recipients = page.global('chatRecipients');
  const channels = [{ id: 'CH-BUBBLE-1', name: 'Bulle' }];
  const stations = { 'CLI-1': { id: 'CLI-1', callsign: 'MOI' }, 'CLI-2': { id: 'CLI-2', callsign: 'ALFA' } };
  const bubbles = [{ osc_id: 'osc-9' }];
  const cases = [
    [[true, false, [], {}, 'CLI-1', []], [['GENERAL', 'Tous les bâtiments (Général)']]],
    [[false, false, [], {}, '', []], [['usr-superviseur', 'Superviseur Central (PC)']]],
    [[true, false, channels, stations, 'CLI-1', bubbles], [
      ['GENERAL', 'Tous les bâtiments (Général)'], ['CH-BUBBLE-1', 'Canal : Bulle'], ['CLI-2', 'ALFA (CLI-2)'],
    ]],
    [[false, true, channels, stations, 'CLI-1', bubbles], [
      ['CH-BUBBLE-1', 'Canal : Bulle'], ['usr-superviseur', 'Superviseur Central (PC)'], ['CLI-2', 'ALFA (CLI-2)'],
    ]],
    [[false, false, channels, stations, 'CLI-1', bubbles], [
      ['CH-BUBBLE-1', 'Canal : Bulle'], ['osc-9', 'OSC (osc-9)'], ['usr-superviseur', 'Superviseur Central (PC)'],
    ]],
  ];
  for (const [args, expected] of cases) assert.deepEqual(plain(recipients(...args)), expected, JSON.stringify(args));

  const chosen = page.global('chosenRecipient');
  assert.equal(chosen(['osc-9', 'CH-BUBBLE-1', 'usr-superviseur'], 'GENERAL'), 'CH-BUBBLE-1');
  assert.equal(chosen(['osc-9', 'usr-superviseur'], 'GENERAL'), 'osc-9');
  assert.equal(chosen(['osc-9', 'usr-superviseur'], 'usr-superviseur'), 'usr-superviseur');
});

test('messages shown for a recipient, badges and times', () => {
  const page = loadPage();
  const messagesFor = page.global('messagesFor');
  const list = [
    { id: 1, channel: 'GENERAL', sender_id: 'CLI-3' },
    { id: 2, channel: 'CLI-2', sender_id: 'CLI-1' },
    { id: 3, channel: 'CLI-1', sender_id: 'CLI-2' },
    { id: 4, channel: 'CH-X', sender_id: 'CLI-2' },
    { id: 5, channel: 'CLI-4', sender_id: 'CLI-3' },
  ];
  const ids = (r) => messagesFor(list, r).map((m) => m.id);
  assert.deepEqual(ids('GENERAL'), [1, 2, 3, 4, 5]);
  assert.deepEqual(ids('CH-X'), [4]);
  assert.deepEqual(ids('CLI-2'), [1, 2, 3, 4]);
  const time = page.global('utcTimeText');
  assert.equal(time('2026-12-16T09:05:03.120Z'), '09:05:03 UTC');
  assert.equal(time(undefined), '--:--:-- UTC');
  const badge = page.global('messageBadge');
  assert.equal(badge('GENERAL').text, 'GÉNÉRAL');
  assert.equal(badge('CLI-2').text, 'PRIVÉ : CLI-2');
});

test('the recipient list keeps the choice across rebuilds and a unit never gets GENERAL', () => {
  const page = loadPage();
  const byId = (id) => page.context.document.getElementById(id);
  setGlobal(page, 'currentProfile', { role: 'unit' });
  setGlobal(page, 'chatChannels', [{ id: 'CH-BUBBLE-7', name: 'Bulle 7', member_ids: ['a', 'b'] }]);
  setGlobal(page, 'tacticalBubbles', [{ osc_id: 'osc-1' }]);
  page.global('updateChatChannelOptions')();
  assert.equal(page.global('selectedChatChannel'), 'CH-BUBBLE-7');
  assert.equal(byId('chat-target-indicator').textContent, 'Envoi vers le canal : Bulle 7 (2 unités)');
  byId('chat-channel-select').value = 'osc-1';
  page.global('onChatChannelChange')();
  page.global('updateChatChannelOptions')();
  assert.equal(page.global('selectedChatChannel'), 'osc-1');
  assert.equal(byId('chat-target-indicator').textContent, 'Envoi direct vers : osc-1');
});

test('a hostile message text is shown as text', () => {
  const page = loadPage();
  setGlobal(page, 'messages', [{ channel: 'GENERAL', sender_callsign: '<b>x</b>', text: '<img src=x onerror=alert(1)>' }]);
  page.global('renderMessages')();
  const html = page.context.document.getElementById('chat-messages-container').children[0].innerHTML;
  assert.ok(!html.includes('<img') && !html.includes('<b>x'), html);
});

test('sending: the body, a refusal keeps the text, an accepted message empties the input', async () => {
  const replies = [answer(400, 'Message trop long.'), answer(201, '')];
  const page = loadPage({ fetchAnswer: (url, init) => (init && init.method === 'POST' ? replies.shift() : answer(200, [])) });
  const input = page.context.document.getElementById('chat-input');
  setGlobal(page, 'config', { client_id: 'CLI-9', callsign: 'ALFA' });
  setGlobal(page, 'selectedChatChannel', 'CH-1');
  input.value = '  Bonjour  ';
  const ev = { preventDefault() { this.prevented = true; } };
  await page.global('submitChatMessage')(ev);
  assert.ok(ev.prevented);
  assert.deepEqual(page.alerts, ['Message trop long.']);
  assert.equal(input.value, '  Bonjour  ');
  await page.global('submitChatMessage')(ev);
  assert.equal(input.value, '');
  const sent = page.fetches.filter((f) => f.init && f.init.method === 'POST').map((f) => JSON.parse(f.init.body));
  assert.match(sent[0].id, /^MSG-[0-9A-Z]{1,7}$/);
  assert.deepEqual(Object.keys(sent[0]), ['id', 'sender_id', 'sender_callsign', 'channel', 'text', 'priority', 'created_at']);
  assert.deepEqual([sent[0].sender_id, sent[0].sender_callsign, sent[0].channel, sent[0].text, sent[0].priority], ['CLI-9', 'ALFA', 'CH-1', 'Bonjour', 'normal']);
  assert.match(sent[0].created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  const defaults = page.global('buildChatMessage')('x', {}, 'GENERAL', new Date());
  assert.deepEqual([defaults.sender_id, defaults.sender_callsign], ['CLI-001', 'VEDETTE-IROISE']);
});

test('fleet cards: status, position, battery and sensors', () => {
  const page = loadPage();
  const position = page.global('stationPositionText');
  assert.equal(position({ latitude: 48.35, longitude: -4.55, speed_knots: 0 }), 'Pos : 48.350N, 4.550W (0.0 kts)');
  assert.equal(position({ latitude: -12.5, longitude: 45.25 }), 'Pos : 12.500S, 45.250E (-- kts)');
  assert.equal(position(null), 'Position : inconnue');
  const card = page.global('stationCardHtml');
  const cases = [
    [{ id: 'C1', callsign: 'A', status: 'online', battery_percent: 0, gps_fix: true }, ['EN LIGNE', '#22C55E', 'Batterie : Secteur', 'GPS OK', 'AIS --']],
    [{ id: 'C2', callsign: 'B', status: 'degraded', battery_percent: 57, ais_active: true }, ['DÉGRADÉ', '#F59E0B', 'Batterie : 57%', 'GPS --', 'AIS OK']],
    [{ id: 'C3', callsign: '<i>x</i>', status: 'gone' }, ['HORS LIGNE', '#94A3B8', '&lt;i&gt;x&lt;/i&gt;']],
  ];
  for (const [c, parts] of cases) {
    const html = card(c);
    for (const part of parts) assert.ok(html.includes(part), part + ' in ' + html);
  }
});

// The ruler on the stubbed map: sources keep the data set on them, the canvas has a style.
function measurePage() {
  const page = loadPage();
  const map = page.global('map');
  const canvas = { style: {} };
  map.getCanvas = () => canvas;
  const addSource = map.addSource.bind(map);
  map.addSource = (id, source) => addSource(id, { ...source, setData(d) { this.data = d; } });
  return { page, map, canvas };
}

test('ruler figures: distance in NM and km, bearing and reciprocal', () => {
  const { page } = measurePage();
  const readings = page.global('measureReadings');
  const cases = [
    [[-4.492, 48.385], [-4.55, 48.35], { nm: '3.13 NM', km: '(5.79 km)', azimuth: '228°', reverse: '048°' }],
    [[-5, 48], [-5, 49], { nm: '60.0 NM', km: '(111.2 km)', azimuth: '000°', reverse: '180°' }],
    [[-5, 48], [-5, 48], { nm: '0.00 NM', km: '(0.00 km)', azimuth: '000°', reverse: '180°' }],
  ];
  for (const [p1, p2, expected] of cases) assert.deepEqual(plain(readings(p1, p2)), expected);
  assert.equal(page.global('measureAngle')(359.6), '360°');
});

test('ruler clicks: first point, second point, a third click starts again; Escape switches off', () => {
  const { page, map, canvas } = measurePage();
  const byId = (id) => page.context.document.getElementById(id);
  page.global('toggleMeasureTool')();
  assert.ok(!byId('measure-banner').classList.contains('hidden'));
  assert.equal(canvas.style.cursor, 'crosshair');
  assert.match(byId('btn-measure').className, /btn-primary/);
  const click = page.global('onMeasureMapClick');
  click({ lng: -5, lat: 48 });
  assert.equal(byId('measure-step-text').textContent, "Point 1 fixé → Cliquez le point d'arrivée");
  page.global('onMeasureMouseMove')({ lng: -5, lat: 49 });
  assert.equal(byId('measure-dist-nm').textContent, '60.0 NM');
  click({ lng: -5, lat: 48.5 });
  assert.equal(byId('measure-step-text').textContent, 'Mesure effectuée');
  assert.equal(byId('measure-dist-nm').textContent, '30.0 NM');
  assert.ok(!byId('measure-reset-btn').classList.contains('hidden'));
  assert.equal(map.getSource('measure-source').data.features.length, 3);
  click({ lng: -4, lat: 47 });
  assert.equal(page.global('measureState.step'), 1);
  assert.deepEqual([...page.global('measureState.p1')], [-4, 47]);
  page.global('onMeasureKeyDown')({ key: 'Escape' });
  assert.equal(page.global('measureState.active'), false);
  assert.ok(byId('measure-banner').classList.contains('hidden'));
  assert.equal(map.getSource('measure-source').data.features.length, 0);
  click({ lng: -4, lat: 47 });
  assert.equal(page.global('measureState.step'), 0);

  setGlobal(page, 'tracks', { T1: { id: 'T1', label: 'Cargo', position: { latitude: 48, longitude: -5 } } });
  page.global('startMeasureFromTrack')('T1');
  assert.equal(page.global('measureState.active'), true);
  assert.equal(byId('measure-step-text').textContent, 'Origine : Cargo → Cliquez la cible ou le 2e point');
  page.global('startMeasureFromTrack')('nope');
  assert.deepEqual([...page.global('measureState.p1')], [-5, 48]);
});

test('photo sizes sent and the photo removal right', () => {
  const page = loadPage();
  const size = page.global('photoSendSize');
  assert.deepEqual(plain(size(4000, 3000)), { width: 1280, height: 960 });
  assert.deepEqual(plain(size(1000, 3000)), { width: 427, height: 1280 });
  assert.deepEqual(plain(size(800, 600)), { width: 800, height: 600 });
  const canDelete = page.global('canDeletePhoto');
  const cases = [
    [{ role: 'admin', callsign: 'PC' }, 'OTHER', true],
    [{ role: 'osc', callsign: 'OSC' }, 'OTHER', false],
    [{ role: 'unit', callsign: 'ALFA' }, 'ALFA', true],
    [{ role: 'unit', display_name: 'Alfa' }, 'Alfa', true],
    [null, 'CFG', true],
    [null, 'OTHER', false],
  ];
  setGlobal(page, 'config', { callsign: 'CFG' });
  for (const [profile, by, expected] of cases) {
    setGlobal(page, 'currentProfile', profile);
    assert.equal(canDelete({ taken_by: by }), expected, JSON.stringify([profile, by]));
  }
});
