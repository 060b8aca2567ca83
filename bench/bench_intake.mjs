// Intake through the whole program: the desktop program (the real executable, its window on the
// page under a private Xvfb server) started on a fresh data folder whose AIS source is a TCP
// server of this script. Each round sends the recorded AIS traffic (the GPSD sample repeated to
// 128,030 sentences, LF line ends) followed by a position report of a vessel of the round's own,
// and times it from the first byte until GET /api/tracks/AIS-{mmsi} of that vessel answers 200:
// the queue keeps the order, so every sentence before it has been processed by then. Beside it,
// in the same round, GPSD's `gpsdecode` decodes the same file (one process reading it, writing
// its JSON to /dev/null). Printed per round: sentences per second of both and their ratio, the
// wall time, the station's CPU time over the round (every thread of its process, from
// /proc/PID/task/*/schedstat) and the main thread's part of it (GTK and the window), the times
// its threads went to sleep waiting for something (voluntary context switches), and how long
// the feeder's send took. The medians follow.
//
//   node bench/bench_intake.mjs [PROGRAM] [ROUNDS]     (defaults: build/src/app/kestrav, 7)
//
// KESTRAV_BENCH_SETTLE sets the seconds left to the page to load before the first round (5).
// Run it under `taskset` like the other benchmarks; the machine's other load shows in the figures.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const program = path.resolve(process.argv[2] || path.join(root, 'build/src/app/kestrav'));
const rounds = Number(process.argv[3]) || 7;
const settleMs = Number(process.env.KESTRAV_BENCH_SETTLE ?? 5) * 1000;
const REPEATS = 1085; // copies of the sample (118 sentences) per round
const POLL_MS = 2;
const MARKER_BASE = 999999000; // round r's marker vessel is MMSI MARKER_BASE + r

// Not yet in a display: the same script again under xvfb-run, as the window test runs.
if (!process.env.KESTRAV_BENCH_IN_XVFB) {
  const run = spawnSync(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1920x1080x24 -nolisten tcp', process.execPath,
      fileURLToPath(import.meta.url), program, String(rounds)],
    { stdio: 'inherit', env: { ...process.env, KESTRAV_BENCH_IN_XVFB: '1', NO_AT_BRIDGE: '1' } },
  );
  process.exit(run.status ?? 1);
}

// ---- Traffic

// The sample's sentences ("!" lines), each ended by a line feed.
function sampleSentences() {
  const text = fs.readFileSync(path.join(root, 'tests/data/ais/sample.aivdm'), 'utf8');
  const lines = text.split('\n').map((l) => l.replace(/\r$/, '')).filter((l) => l.startsWith('!'));
  return { text: lines.map((l) => l + '\n').join(''), count: lines.length };
}

function checksum(body) {
  let x = 0;
  for (const c of Buffer.from(body, 'latin1')) x ^= c;
  return x.toString(16).toUpperCase().padStart(2, '0');
}

// A one-fragment AIVDM position report (message type 1) of a vessel at 48° N 4° W, 10 kn, 090°.
function positionReport(mmsi) {
  const fields = [
    [1, 6], [0, 2], [mmsi, 30], [0, 4], [0, 8], [100, 10], [1, 1],
    [-4 * 600000, 28], [48 * 600000, 27], [900, 12], [90, 9], [0, 31],
  ];
  let bits = '';
  for (const [value, width] of fields) bits += (value >>> 0).toString(2).padStart(32, '0').slice(-width);
  let payload = '';
  for (let i = 0; i < bits.length; i += 6) {
    const v = parseInt(bits.slice(i, i + 6), 2);
    payload += String.fromCharCode(v < 40 ? v + 48 : v + 56);
  }
  const body = `AIVDM,1,1,,A,${payload},0`;
  return `!${body}*${checksum(body)}`;
}

const sample = sampleSentences();
const bulk = sample.text.repeat(REPEATS);
const sentencesPerRound = sample.count * REPEATS + 1;

// ---- The station's threads, from /proc

// Per thread: CPU time (ns, from schedstat) and voluntary context switches. A thread that ends
// during a round takes its share with it; the program's threads live as long as it does.
function threads(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const cpuNs = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const sleeps = Number(status.match(/^voluntary_ctxt_switches:\s*(\d+)/m)[1]);
      out.set(tid, { cpuNs, sleeps });
    } catch {
      // the thread ended between the listing and the reads
    }
  }
  return out;
}

// What the threads used between two readings: CPU seconds (all, and the main thread's), sleeps.
function used(pid, before, after) {
  let cpuNs = 0;
  let mainNs = 0;
  let sleeps = 0;
  for (const [tid, now] of after) {
    const then = before.get(tid) ?? { cpuNs: 0, sleeps: 0 };
    cpuNs += now.cpuNs - then.cpuNs;
    sleeps += now.sleeps - then.sleeps;
    if (tid === String(pid)) mainNs = now.cpuNs - then.cpuNs;
  }
  return { cpu: cpuNs / 1e9, main: mainNs / 1e9, sleeps };
}

// ---- The station and its TCP source

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrav-bench-intake-'));
const feeder = net.createServer();
const connections = [];
feeder.on('connection', (socket) => connections.push(socket));
await new Promise((resolve) => feeder.listen(0, '127.0.0.1', resolve));

// The AIS source is this script's server; no GPS, no COP server (offline).
const dataDir = path.join(scratch, 'data', 'fr.brumel.kestrav');
fs.mkdirSync(dataDir, { recursive: true });
fs.writeFileSync(path.join(dataDir, 'kestrav-client.json'), JSON.stringify({
  client_id: 'CLI-BENCH1',
  vessel_name: 'Banc d\'essai',
  callsign: 'BENCH',
  server_url: 'https://127.0.0.1:1',
  ws_url: 'wss://127.0.0.1:1/ws',
  gps_source: 'none',
  gps_baudrate: 4800,
  ais_source: `tcp://127.0.0.1:${feeder.address().port}`,
  ais_baudrate: 38400,
  offline_mode: true,
}));

let output = '';
const station = spawn(program, [], {
  env: {
    ...process.env,
    XDG_DATA_HOME: path.join(scratch, 'data'),
    KESTRAV_LOG: 'info,kestrav::shell=debug',
    NO_COLOR: '1',
  },
  stdio: ['ignore', 'pipe', 'pipe'],
});
station.stdout.on('data', (chunk) => { output += chunk; });
station.stderr.on('data', (chunk) => { output += chunk; });
const ended = new Promise((resolve) => station.once('exit', resolve));

async function waitFor(test, what, limitMs = 60000) {
  const start = Date.now();
  while (!test()) {
    if (station.exitCode !== null) throw new Error(`the program ended (${station.exitCode}):\n${output}`);
    if (Date.now() - start > limitMs) throw new Error(`${what} did not come:\n${output}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function decodeSeconds(file) {
  const input = fs.openSync(file, 'r');
  const sink = fs.openSync('/dev/null', 'w');
  const start = process.hrtime.bigint();
  const run = spawnSync('gpsdecode', [], { stdio: [input, sink, 'inherit'] });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  fs.closeSync(input);
  fs.closeSync(sink);
  if (run.error || run.status !== 0) {
    throw new Error('gpsdecode failed (Debian package gpsd-clients): ' + (run.error?.message ?? run.status));
  }
  return seconds;
}

// Sends the round's bytes and waits for the marker's track; gives wall, send and the station's use.
async function stationRound(socket, base, bytes, mmsi) {
  const url = `${base}/api/tracks/AIS-${mmsi}`;
  const before = threads(station.pid);
  const start = process.hrtime.bigint();
  let send = NaN;
  socket.write(bytes, () => { send = Number(process.hrtime.bigint() - start) / 1e9; });
  for (;;) {
    const res = await fetch(url);
    await res.arrayBuffer();
    if (res.status === 200) break;
    if (res.status !== 404) throw new Error(`GET ${url}: ${res.status}`);
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  return { wall, send, ...used(station.pid, before, threads(station.pid)) };
}

const rows = [];
const loadBefore = os.loadavg()[0];
try {
  await waitFor(() => output.includes('page chargée'), 'the page');
  await waitFor(() => connections.length > 0, 'the TCP source\'s connection');
  await new Promise((r) => setTimeout(r, settleMs));
  const port = fs.readFileSync(path.join(dataDir, 'kestrav-client.port'), 'utf8').trim();
  const base = `http://127.0.0.1:${port}`;
  const input = path.join(scratch, 'traffic.aivdm');
  for (let round = 1; round <= rounds; round++) {
    const mmsi = MARKER_BASE + round;
    const bytes = Buffer.from(bulk + positionReport(mmsi) + '\n', 'latin1');
    fs.writeFileSync(input, bytes);
    const decode = decodeSeconds(input);
    const s = await stationRound(connections[0], base, bytes, mmsi);
    const gpsdecode = sentencesPerRound / decode;
    const rate = sentencesPerRound / s.wall;
    rows.push({ round, gpsdecode, station: rate, ratio: rate / gpsdecode, share: s.cpu / s.wall, ...s });
    console.error(`round ${round} done`);
  }
} finally {
  station.kill('SIGTERM');
  for (const socket of connections) socket.destroy();
  feeder.close();
  await ended;
  fs.rmSync(scratch, { recursive: true, force: true });
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
const thousands = (n) => Math.round(n).toLocaleString('en');
console.log(`Whole program: ${sentencesPerRound.toLocaleString('en')} AIS sentences over TCP to ${program}, marker read back over HTTP`);
console.log(`Machine's load average (1 min): ${loadBefore.toFixed(1)} at the start, ${os.loadavg()[0].toFixed(1)} at the end, ${os.cpus().length} processors`);
console.log('| round | gpsdecode sentences/s | station sentences/s | ratio | wall (s) | station CPU (s) | CPU / wall | main thread CPU (s) | sleeps | send (s) |');
console.log('|---|---|---|---|---|---|---|---|---|---|');
const line = (label, r) => console.log(
  `| ${label} | ${thousands(r.gpsdecode)} | ${thousands(r.station)} | ${r.ratio.toFixed(2)}× | ` +
    `${r.wall.toFixed(3)} | ${r.cpu.toFixed(3)} | ${r.share.toFixed(2)} | ${r.main.toFixed(3)} | ` +
    `${thousands(r.sleeps)} | ${r.send.toFixed(3)} |`,
);
for (const r of rows) line(r.round, r);
const keys = ['gpsdecode', 'station', 'ratio', 'share', 'wall', 'cpu', 'main', 'sleeps', 'send'];
const medians = Object.fromEntries(keys.map((k) => [k, median(rows.map((r) => r[k]))]));
line('median', medians);
