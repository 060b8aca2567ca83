// Account, roles, avatar and settings of the page, run in the real scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { answer, loadPage } from './harness.mjs';
import { setGlobal } from './globals.mjs';

test('roles: supervisor, on-scene coordinator and tactics manager', () => {
  const page = loadPage();
  const cases = [
    [{ role: 'Superviseur' }, [true, false, true]],
    [{ role: 'SUPERVISOR' }, [true, false, true]],
    [{ role: 'admin' }, [true, false, true]],
    [{ role: 'coordinator' }, [false, true, true]],
    [{ role: 'OSC' }, [false, true, true]],
    [{ role: 'Coordonnateur' }, [false, true, true]],
    [{ role: 'unit' }, [false, false, false]],
    [{}, [false, false, false]],
    [null, [false, false, false]],
  ];
  for (const [profile, expected] of cases) {
    setGlobal(page, 'currentProfile', profile);
    const got = [
      page.global('isCurrentSupervisor()'),
      page.global('isCurrentOsc()'),
      page.global('canManageTactics()'),
    ];
    assert.deepEqual(got, expected, JSON.stringify(profile));
  }
});

test('ids in a path are encoded, and "", "." and ".." refused', () => {
  const page = loadPage();
  const pathId = page.global('pathId');
  assert.equal(pathId('TRK-1'), 'TRK-1');
  assert.equal(pathId('a/b?c#d'), 'a%2Fb%3Fc%23d');
  assert.equal(pathId(42), '42');
  for (const bad of ['', '.', '..', null, undefined]) assert.throws(() => pathId(bad), /Identifiant invalide/);
});

test('initials and the picture address a badge may show', () => {
  const page = loadPage();
  const initials = page.global('profileInitials');
  assert.equal(initials({ callsign: 'iroise', display_name: 'Zed' }), 'IR');
  assert.equal(initials({ display_name: 'léa' }), 'LÉ');
  assert.equal(initials({ username: 'x' }), 'X');
  assert.equal(initials({}), '?');
  const source = page.global('avatarImageSource');
  const cases = [
    ['data:image/jpeg;base64,AAAA', 'data:image/jpeg;base64,AAAA'],
    ['https://cop.example/a.png', 'https://cop.example/a.png'],
    ['HTTP://cop.example/a.png', 'HTTP://cop.example/a.png'],
    ['javascript:alert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['" onerror="alert(1)', null],
    ['', null],
    [null, null],
  ];
  for (const [avatar, expected] of cases) assert.equal(source({ avatar }), expected, String(avatar));
});

test('the badge shows the picture as an image property, or the initials', () => {
  const page = loadPage();
  const setAvatar = page.global('setAvatar');
  const badge = page.context.document.getElementById('account-avatar');
  setAvatar('account-avatar', { callsign: 'ALFA', avatar: 'data:image/png;base64,AA' });
  assert.equal(badge.children.length, 1);
  assert.equal(badge.children[0].tagName, 'IMG');
  assert.equal(badge.children[0].src, 'data:image/png;base64,AA');
  assert.ok(badge.classList.contains('overflow-hidden'));
  setAvatar('account-avatar', { callsign: 'ALFA', avatar: 'x" onerror="alert(1)' });
  assert.equal(badge.textContent, 'AL');
});

test('the centred square of a picture and the 96 px size', () => {
  const page = loadPage();
  const crop = page.global('avatarCrop');
  assert.deepEqual({ ...crop(400, 300) }, { side: 300, x: 50, y: 0 });
  assert.deepEqual({ ...crop(300, 400) }, { side: 300, x: 0, y: 50 });
  assert.equal(page.global('AVATAR_SIZE_PX'), 96);
});

test('account line, avatar buttons and the Zones button follow the profile', async () => {
  const answers = {
    '/api/account': answer(200, { user: { id: 'u1', role: 'unit', callsign: 'ALFA' }, channels: [{ id: 'CH-1', name: 'Un', member_ids: [] }] }),
    '/api/v1/profiles': answer(200, [{ id: 'u1' }, { id: 'u2' }]),
    '/api/v1/bubbles': answer(500, ''),
  };
  const page = loadPage({ fetchAnswer: (url) => answers[url] || answer(404, '') });
  const byId = (id) => page.context.document.getElementById(id);
  page.global('applyCurrentProfile')();
  assert.equal(byId('account-name').textContent, 'Hors ligne : photo modifiable une fois la liaison COP ouverte.');
  assert.ok(byId('account-avatar-actions').classList.contains('hidden'));
  assert.ok(!byId('btn-draw-zones').classList.contains('hidden'));

  await page.global('fetchAccount')();
  assert.equal(byId('account-name').textContent, 'ALFA');
  assert.ok(!byId('account-avatar-actions').classList.contains('hidden'));
  assert.ok(byId('account-avatar-remove').classList.contains('hidden'));
  assert.ok(byId('btn-draw-zones').classList.contains('hidden'));
  assert.equal(page.global('userProfiles.length'), 2);
  assert.equal(page.global("chatChannelName('CH-1')"), 'Un');
  assert.equal(page.global("chatChannelName('CH-9')"), 'CH-9');
  assert.deepEqual(page.errors.filter((e) => e[0] !== 'Relay status error'), []);
});

test('a profiles answer that is not a list keeps the units known and is logged', async () => {
  let profiles = answer(200, [{ id: 'u1', role: 'unit' }, { id: 'u2', role: 'unit' }]);
  const page = loadPage({
    fetchAnswer: (url) => {
      if (url === '/api/account') return answer(200, { user: { id: 'o1', role: 'supervisor', callsign: 'PC' }, channels: [] });
      if (url === '/api/v1/profiles') return profiles;
      return answer(404, '');
    },
  });
  await page.global('fetchAccount')();
  assert.deepEqual(page.global('unitProfiles().map((p) => p.id)'), ['u1', 'u2']);
  for (const [name, wrong] of [
    ['an object', answer(200, { profiles: [] })],
    ['null', answer(200, 'null')],
    ['unreadable text', answer(200, '<html>')],
  ]) {
    profiles = wrong;
    page.errors.length = 0;
    page.context.document.getElementById('account-name').textContent = '';
    await page.global('fetchAccount')();
    assert.deepEqual(page.global('unitProfiles().map((p) => p.id)'), ['u1', 'u2'], name);
    assert.equal(page.context.document.getElementById('account-name').textContent, 'PC', name);
    assert.ok(page.errors.some((e) => String(e[0]).startsWith('Profiles read error')), name);
  }
});

test('removing the picture sends a null avatar to the encoded profile path', async () => {
  const page = loadPage({ fetchAnswer: () => answer(200, { id: 'a/b', callsign: 'ALFA' }) });
  setGlobal(page, 'currentProfile', { id: 'a/b', callsign: 'ALFA', avatar: 'data:image/png;base64,AA' });
  await page.global('removeAvatar')();
  const sent = page.fetches.filter((f) => f.input.startsWith('/api/v1/profiles/'));
  assert.equal(sent.length, 1);
  assert.equal(sent[0].input, '/api/v1/profiles/a%2Fb/avatar');
  assert.equal(sent[0].init.body, '{"avatar":null}');

  const refused = loadPage({ fetchAnswer: () => answer(503, { error: 'x' }) });
  setGlobal(refused, 'currentProfile', { id: 'u1' });
  await refused.global('removeAvatar')();
  assert.deepEqual(refused.alerts, ['Image refusée par le serveur.']);

  const dots = loadPage();
  setGlobal(dots, 'currentProfile', { id: '..' });
  await dots.global('removeAvatar')();
  assert.equal(dots.fetches.filter((f) => f.input.startsWith('/api/v1/profiles/')).length, 0);
  assert.deepEqual(dots.alerts, ['Identifiant invalide.']);
});

test('the module body: trimmed fields, capital callsign, null password when empty', () => {
  const page = loadPage();
  const build = page.global('moduleSettingsBody');
  const read = { client_id: 'CLI-1', ws_url: 'wss://x', gps_baudrate: 4800 };
  const fields = {
    server_url: ' https://cop.example ', vessel_name: ' Iroise ', client_id: ' CLI-2 ',
    gps_source: ' COM3 ', ais_source: '', callsign: ' iroise ', offline_mode: true, record_nmea: false,
    username: '  ', password: '',
  };
  const cases = [
    [{}, { password: null, username: null }],
    [{ password: 'secret ', username: ' op ' }, { password: 'secret ', username: 'op' }],
  ];
  for (const [change, expected] of cases) {
    const body = build(read, { ...fields, ...change });
    assert.deepEqual(JSON.parse(JSON.stringify(body)), {
      client_id: 'CLI-2', ws_url: 'wss://x', gps_baudrate: 4800, server_url: 'https://cop.example',
      vessel_name: 'Iroise', gps_source: 'COM3', ais_source: '', callsign: 'IROISE', offline_mode: true,
      record_nmea: false, ...expected,
    });
  }
  assert.deepEqual(read, { client_id: 'CLI-1', ws_url: 'wss://x', gps_baudrate: 4800 });
});

test('saving the module posts the password once and never keeps it in the configuration', async () => {
  const page = loadPage({
    fetchAnswer: (url, init) => (url === '/api/config' && !init ? answer(200, { client_id: 'CLI-1', callsign: 'ALFA' }) : answer(200, {})),
  });
  setGlobal(page, 'config', { client_id: 'CLI-1', ws_url: 'wss://x' });
  page.context.updateOwnshipMarker = () => {};
  vm.runInContext('updateOwnshipMarker = globalThis.updateOwnshipMarker', page.context);
  const byId = (id) => page.context.document.getElementById(id);
  byId('set-client-id').value = 'CLI-1';
  byId('set-password').value = 'hunter2 ';
  byId('set-callsign').value = 'alfa';
  await page.global('saveSettingsFromModule')();
  const post = page.fetches.find((f) => f.init && f.init.method === 'POST');
  assert.equal(JSON.parse(post.init.body).password, 'hunter2 ');
  assert.equal(JSON.parse(post.init.body).ws_url, 'wss://x');
  assert.equal(page.global("'password' in config"), false);
  assert.equal(byId('set-password').value, '');
  assert.deepEqual(page.alerts, ['Réglages enregistrés avec succès dans kestrav-client.json !']);
  assert.ok(!JSON.stringify(page.errors).includes('hunter2'));
});

test('an empty Client ID is refused in French by the module and the dialog, before anything is sent', async () => {
  const refusal = "Identifiant du poste (Client ID) obligatoire : la configuration n'est pas modifiée.";
  for (const blank of ['', '   ']) {
    const page = loadPage({ fetchAnswer: () => answer(200, {}) });
    setGlobal(page, 'config', { client_id: 'CLI-1' });
    const byId = (id) => page.context.document.getElementById(id);
    byId('set-client-id').value = blank;
    byId('cfg-client-id').value = blank;
    await page.global('saveSettingsFromModule')();
    await page.global('saveConfig')({ preventDefault() {} });
    assert.deepEqual(page.fetches.filter((f) => f.init && f.init.method === 'POST'), []);
    assert.deepEqual(page.alerts, [refusal]);
    assert.equal(byId('cfg-status-msg').textContent, '✘ ' + refusal);
    assert.equal(page.global('config').client_id, 'CLI-1');
  }
});

test('the server test opens only an http(s) health address', async () => {
  const page = loadPage();
  const healthUrl = page.global('healthUrl');
  const cases = [
    ['https://cop.example/', 'https://cop.example/health'],
    ['  http://127.0.0.1:8443 ', 'http://127.0.0.1:8443/health'],
    ['https://cop.example/base', 'https://cop.example/base/health'],
    ['javascript:alert(1)//', null],
    ['file:///etc/passwd', null],
    ['cop.example', null],
    ['', null],
  ];
  for (const [text, expected] of cases) assert.equal(healthUrl(text), expected, text);

  const runs = [
    ['https://cop.example/', answer(200, { service: '<b>cop</b>', version: '2.1' }), '✔ Santé serveur : OK (<b>cop</b> v2.1)', 'text-emerald-400 font-bold'],
    ['https://cop.example', answer(200, {}), '✔ Santé serveur : OK (kestrav v0.1.0)', 'text-emerald-400 font-bold'],
    ['https://cop.example', answer(502, ''), '✘ Erreur HTTP : 502', 'text-rose-400'],
    ['javascript:alert(1)', answer(200, {}), '✘ Serveur injoignable', 'text-rose-400'],
  ];
  for (const [typed, reply, text, cls] of runs) {
    const p = loadPage({ fetchAnswer: () => reply });
    const result = p.context.document.getElementById('set-health-result');
    p.context.document.getElementById('set-server-url').value = typed;
    await p.global('testServerHealth')();
    assert.equal(result.children[0].textContent, text);
    assert.equal(result.children[0].className, cls);
    const called = p.fetches.map((f) => f.input).filter((u) => u.endsWith('/health'));
    assert.deepEqual(called, text === '✘ Serveur injoignable' ? [] : ['https://cop.example/health']);
  }
});

// A track `nm` nautical miles north of 48 N 5 W.
function trackAt(id, nm, extra = {}) {
  const dLat = ((nm * 1852) / 6371000) * (180 / Math.PI);
  return { id, label: 'L-' + id, track_type: 'manual', position: { latitude: 48 + dLat, longitude: -5 }, ...extra };
}

test('merge candidates: within 25 NM, nearest first, at most 40, never an own ship', () => {
  const page = loadPage();
  const candidates = page.global('mergeCandidates');
  const origin = trackAt('O', 0);
  const ids = (list) => [...list].map((c) => c.track.id);
  const table = (list) => Object.fromEntries([origin, ...list].map((t) => [t.id, t]));

  assert.deepEqual(ids(candidates(origin, table([trackAt('A', 24.99999), trackAt('B', 25.01)]))), ['A']);
  assert.deepEqual(ids(candidates(origin, table([trackAt('C', 5), trackAt('D', 1), trackAt('E', 1)]))), ['D', 'E', 'C']);
  assert.deepEqual(ids(candidates(origin, table([trackAt('F', 1, { track_type: 'ownship' })]))), []);
  assert.deepEqual(ids(candidates({ ...origin, track_type: 'ownship' }, table([trackAt('G', 1)]))), []);
  assert.deepEqual(ids(candidates(null, table([trackAt('G', 1)]))), []);
  const fifty = Array.from({ length: 50 }, (_, i) => trackAt('T' + i, 24 - i * 0.4));
  const chosen = ids(candidates(origin, table(fifty)));
  assert.equal(chosen.length, 40);
  assert.equal(chosen[0], 'T49');
  assert.ok(!chosen.includes('T0') && !chosen.includes('T9') && chosen.includes('T10'));
});

test('the merge block lists candidates as text and merges on consent', async () => {
  const page = loadPage({ fetchAnswer: () => answer(200, '') });
  const origin = trackAt('O', 0);
  const near = trackAt('N', 1, { label: '<img src=x onerror=alert(1)>', mmsi: 227000000 });
  setGlobal(page, 'tracks', { O: origin, N: near, M: trackAt('M', 2) });
  page.global('populateMergeTargets')(origin);
  const byId = (id) => page.context.document.getElementById(id);
  const options = byId('trk-merge-target').children;
  assert.deepEqual(options.map((o) => [o.value, o.textContent]), [
    ['N', '<img src=x onerror=alert(1)> (MMSI 227000000) — 1.00 NM'],
    ['M', 'L-M (M) — 2.00 NM'],
  ]);
  assert.ok(!byId('trk-merge-section').classList.contains('hidden'));

  const asked = [];
  page.context.confirm = (q) => (asked.push(q), true);
  byId('trk-id').value = 'O';
  byId('trk-merge-target').value = 'N';
  await page.global('mergeCurrentTrack')();
  assert.deepEqual(asked, ['Fusionner cette piste avec « <img src=x onerror=alert(1)> » ?']);
  const post = page.fetches.find((f) => f.input === '/api/tracks/merge');
  assert.equal(post.init.body, '{"source_id":"O","target_id":"N"}');

  const refused = loadPage({ fetchAnswer: () => answer(409, '') });
  refused.context.confirm = () => true;
  refused.context.document.getElementById('trk-id').value = 'O';
  refused.context.document.getElementById('trk-merge-target').value = 'X';
  await refused.global('mergeCurrentTrack')();
  assert.deepEqual(refused.alerts, ['Fusion impossible.']);
});
