#!/usr/bin/env python3
"""The station's link to the COP server on a narrow or failing path, measured from outside.

Each scenario starts the fake COP server (tests/fake_cop/fake_cop.py), an AIS feed of this script
(a TCP server that the station's "tcp://" AIS source connects to, sending type 1 position reports
of moving vessels) and the desktop program under `xvfb-run -a`, on a data folder and a home of its
own in a temporary folder, signed in to the fake over plain ws/http (--tls: https/wss, trusted
through SSL_CERT_FILE), with the simulated GPS. The station is driven only from outside: its local
HTTP routes (GET /api/sync/status, POST /api/tracks, POST /api/sync/reconnect), the fake's
commands, the program's log and `ss -tni` on the station's sockets to the fake. Everything is
stopped and the temporary folder removed at the end of each scenario.

  python3 bench/narrow_link.py [--program PATH] [--scenario NAME ...] [--seconds S] [--vessels N]
                               [--tls] [--json FILE]

Scenarios (all of them in turn without --scenario; one program and one Xvfb at a time):
  ais80     a path of 16 kB/s each way, 80 AIS vessels whose trails are at their bound (each track
            pushed about 20 kB), 240 s: the link's sessions and ends with their texts, the bytes of
            the frames the server received and the connections that carried them, the peak Send-Q
            of the station's sockets and the FIN-WAIT-1 ones with bytes queued, and a crew change
            posted at 60 s: how long until the server has it.
  large     16 kB/s, no AIS: one manual track of about 600 kB (more than 30 s of the path), then a
            small change: is the large one confirmed (pending_ops 0), is "sync_since" sent after it.
  cuts      4 kB/s: a 16 kB manual track queued while the server is down, the path cut 1 s after
            each of 6 openings: is the track set aside, after which cut, and does it reach the
            server afterwards.
  restart   4 kB/s, the same track: the server closes at once after each of 6 openings (close 1012,
            close 1001, cut, in turn): is it set aside.
  setaside  the server refuses one operation (close 1008) until it is set aside, then a later
            change of the same track, then the refusal stops: pending_ops over 210 s online, a
            POST /api/sync/reconnect while online (is the operation sent, how long after), and the
            state the server ends with once the link is restarted with a reconnection asked for.
  resend    an operation the server refuses (close 1008) until it is set aside, then takes: how
            long until it goes again by itself, online; then another, and a reconnection asked for
            while online: how long until it goes.
  halfdead  the path to the server dies silently (fake "silent") while the server's side still
            sends a pong of its own every 5 s: how long the link stays "online" (cap 120 s), 40
            changes posted meanwhile, then the path back: how many reach the server, how many twice.

--seconds sets the main window of each scenario (ais80 240, large 180, cuts and restart the watch
after the last opening 60, setaside 210, halfdead the cap 120). Figures are printed as a table per
scenario, then as one JSON document (also written to --json FILE).
"""

import argparse
import collections
import http.client
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from datetime import datetime, timedelta, timezone
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FAKE = ROOT / "tests" / "fake_cop" / "fake_cop.py"
CLIENT_ID = "CLI-BA7C01"
USER, PASSWORD, TOKEN = "op", "pw", "tok-narrow"
PROFILE = {
    "id": "U1", "username": USER, "display_name": USER, "role": "operator",
    "preferences": {
        "theme": "flight", "speed_unit": "knots", "distance_unit": "nautical_miles",
        "coordinate_format": "dms", "selected_map_base": "osm", "show_trails": True,
        "show_osm_maritime": True, "show_infrastructures": True, "center_lat": 48.35,
        "center_lon": -4.6, "zoom_level": 10.5, "active_labels": ["label"],
        "notifications_enabled": True},
    "created_at": "2025-03-01T08:30:00Z", "last_active": "2025-03-01T08:30:00Z",
}
SET_ASIDE = "Opération mise de côté"
LINK_ENDED = re.compile(r"Liaison COP interrompue : (.*)$")
POLL_S = 0.5


def log(text):
    print(f"[narrow_link {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


class Stop(Exception):
    """SIGTERM or SIGINT: the scenario unwinds through its clean-up."""


def on_signal(signum, frame):
    raise Stop(signal.Signals(signum).name)


def wait_until(test, limit, step=0.05):
    """test()'s first true value within limit seconds, else None."""
    end = time.monotonic() + limit
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(step)


# ---- The fake COP server


class Fake:
    """fake_cop.py as a child process: one JSON command a line in, one reply a line out."""

    def __init__(self, folder):
        folder.mkdir()
        self.stderr = open(folder / "stderr.txt", "wb")
        self.proc = subprocess.Popen(
            [sys.executable, str(FAKE), "--dir", str(folder)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self.stderr, text=True, encoding="utf-8")
        self.lock = threading.Lock()
        first = self.proc.stdout.readline()
        if not first:
            raise RuntimeError("the fake COP server did not start")
        self.ports = json.loads(first)

    def raw(self, cmd):
        """The reply's line as it came (a "frames" reply can be megabytes: searched unparsed)."""
        with self.lock:
            self.proc.stdin.write(json.dumps(cmd) + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the fake COP server ended")
        return line

    def cmd(self, name, **args):
        reply = json.loads(self.raw({"cmd": name, **args}))
        if not reply.get("ok"):
            raise RuntimeError(f"fake {name}: {reply.get('error')}")
        return reply

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()


def frame_bytes(frame):
    return len(frame["text"].encode("utf-8")) if "text" in frame else len(frame.get("hex", "")) // 2


def messages(frames):
    """(conn, message) of every text frame that is a JSON message, in the order received."""
    out = []
    for f in frames:
        if "text" not in f:
            continue
        try:
            out.append((f["conn"], json.loads(f["text"])))
        except ValueError:
            pass
    return out


def upserts(frames, track_id):
    """(conn, track) of each track_upsert of that id the server received, in order, batches
    opened."""
    out = []
    for conn, m in messages(frames):
        ops = m.get("payload", {}).get("ops", []) if m.get("type") == "offline_batch" else [m]
        for op in ops:
            if op.get("type") == "track_upsert" and op.get("payload", {}).get("id") == track_id:
                out.append((conn, op["payload"]))
    return out


# ---- The AIS feed


def armour(bits):
    bits += "0" * (-len(bits) % 6)
    out = []
    for i in range(0, len(bits), 6):
        v = int(bits[i:i + 6], 2)
        out.append(chr(v + 48 if v < 40 else v + 56))
    return "".join(out)


def aivdm_position(mmsi, lat, lon, speed_kn, course_deg):
    """A one-fragment "!AIVDM" message 1 (168 bits), laid out as the built-in simulation's."""
    fields = [
        (1, 6), (0, 2), (mmsi, 30), (0, 4), (0, 8), (min(int(speed_kn * 10), 1022), 10), (1, 1),
        (int(lon * 600000), 28), (int(lat * 600000), 27), (int(course_deg * 10), 12),
        (int(round(course_deg)) % 360, 9), (0, 31)]
    bits = "".join(format(v & ((1 << w) - 1), f"0{w}b") for v, w in fields)
    body = f"AIVDM,1,1,,A,{armour(bits)},0"
    check = 0
    for c in body.encode("ascii"):
        check ^= c
    return f"!{body}*{check:02X}\r\n"


class Vessel:
    def __init__(self, i):
        self.mmsi = 227100000 + i
        self.lat = 48.20 + (i // 10) * 0.02
        self.lon = -4.90 + (i % 10) * 0.03
        self.speed = 8.0 + (i % 9)
        self.course = (i * 37) % 360

    def advance(self, seconds):
        nm = self.speed * seconds / 3600.0
        c = math.radians(self.course)
        self.lat += nm * math.cos(c) / 60.0
        self.lon += nm * math.sin(c) / (60.0 * math.cos(math.radians(self.lat)))

    def report(self):
        return aivdm_position(self.mmsi, self.lat, self.lon, self.speed, self.course)


class AisFeed:
    """A TCP server on loopback that the station's AIS source connects to. The first connection
    gets `warmup` reports of every vessel at once (the trails at their bound from the first push),
    then every connection gets a report of every vessel each `period` seconds."""

    def __init__(self, vessels, warmup=120, period=2.0):
        self.vessels = [Vessel(i) for i in range(vessels)]
        self.warmup, self.period = warmup, period
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.clients = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.warmed = threading.Event()
        self.sent = 0
        threading.Thread(target=self.accept, daemon=True).start()
        threading.Thread(target=self.feed, daemon=True).start()

    def accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self.lock:
                self.clients.append(conn)

    def round(self):
        for v in self.vessels:
            v.advance(self.period)
        return "".join(v.report() for v in self.vessels).encode("ascii")

    def send(self, data):
        with self.lock:
            clients = list(self.clients)
        for conn in clients:
            try:
                conn.sendall(data)
                self.sent += data.count(b"\n")
            except OSError:
                with self.lock:
                    self.clients.remove(conn)
                conn.close()

    def feed(self):
        if not self.vessels:
            return
        while not self.stopping.is_set() and not self.clients:
            self.stopping.wait(0.1)
        self.send(b"".join(self.round() for _ in range(self.warmup)))
        self.warmed.set()
        while not self.stopping.wait(self.period):
            self.send(self.round())

    def close(self):
        self.stopping.set()
        self.server.close()
        with self.lock:
            for conn in self.clients:
                conn.close()
            self.clients.clear()


# ---- The station


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def manual_track(track_id, label, trail=0, remarks=None):
    """A manual track's JSON; a full trail (120) makes it about 16 kB."""
    base = datetime(2025, 3, 1, 12, 0, tzinfo=timezone.utc)
    points = [{
        "latitude": round(48.3 + i * 0.0001, 6), "longitude": round(-4.6 - i * 0.00013, 6),
        "speed_knots": round(7.5 + i * 0.01, 2), "course_deg": 231.25, "heading_deg": 229.5,
        "timestamp": iso(base + timedelta(seconds=i * 5, milliseconds=250))} for i in range(trail)]
    track = {
        "id": track_id, "track_type": "manual", "classification": "unknown", "label": label,
        "position": {"latitude": 48.3, "longitude": -4.6, "timestamp": iso(base)},
        "trail": points, "source_id": CLIENT_ID, "updated_at": iso(base)}
    if remarks is not None:
        track["remarks"] = remarks
    return json.dumps(track, ensure_ascii=False, separators=(",", ":"))


class Station:
    """The desktop program under `xvfb-run -a`, in a process group of its own, its stdout and
    stderr in one log file."""

    def __init__(self, program, folder, fake, feed_port, tls):
        self.folder = folder
        data = folder / "data"
        self.dir = data / "fr.brumel.kestrav"
        self.dir.mkdir(parents=True)
        home = folder / "home"
        home.mkdir()
        if tls:
            base = f"127.0.0.1:{fake.ports['https_port']}"
            urls = (f"https://{base}", f"wss://{base}/ws")
        else:
            base = f"127.0.0.1:{fake.ports['http_port']}"
            urls = (f"http://{base}", f"ws://{base}/ws")
        self.server_port = int(base.rsplit(":", 1)[1])
        (self.dir / "kestrav-client.json").write_text(json.dumps({
            "client_id": CLIENT_ID, "vessel_name": "Banc liaison", "callsign": "BANC",
            "server_url": urls[0], "ws_url": urls[1], "gps_source": "simulation",
            "gps_baudrate": 4800, "ais_source": f"tcp://127.0.0.1:{feed_port}",
            "ais_baudrate": 38400, "offline_mode": False, "username": USER,
            "password": PASSWORD}))
        env = dict(os.environ)
        env.pop("SSL_CERT_DIR", None)
        env.update({
            "HOME": str(home), "XDG_DATA_HOME": str(data), "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_CACHE_HOME": str(home / ".cache"), "XDG_STATE_HOME": str(home / ".state"),
            "KESTRAV_LOG": "info", "NO_COLOR": "1", "NO_AT_BRIDGE": "1"})
        if tls:
            env["SSL_CERT_FILE"] = fake.ports["ca_file"]
        self.log_path = folder / "station.log"
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -nolisten tcp", str(program)],
            env=env, cwd=folder, stdin=subprocess.DEVNULL, stdout=self.log_file,
            stderr=subprocess.STDOUT, start_new_session=True)
        self.program = os.path.realpath(program)
        self.port = None

    def wait_ready(self, limit=90):
        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError("the program ended:\n" + self.log_tail())
            try:
                self.port = int((self.dir / "kestrav-client.port").read_text().strip())
                return self.request("GET", "/api/sync/status")[0] == 200
            except (OSError, ValueError):
                return False
        if not wait_until(ready, limit, 0.2):
            raise RuntimeError("the station's HTTP interface did not answer:\n" + self.log_tail())

    def log_tail(self, n=30):
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-n:])
        except OSError:
            return ""

    def request(self, method, path, body=None, timeout=15):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            data = body.encode("utf-8") if isinstance(body, str) else body
            conn.request(method, path, body=data, headers=headers)
            answer = conn.getresponse()
            return answer.status, answer.read()
        finally:
            conn.close()

    def status(self):
        status, body = self.request("GET", "/api/sync/status")
        if status != 200:
            raise RuntimeError(f"GET /api/sync/status: {status}")
        return json.loads(body)["sync"]

    def post_track(self, body):
        status, answer = self.request("POST", "/api/tracks", body)
        if status != 201:
            raise RuntimeError(f"POST /api/tracks: {status} {answer[:200]!r}")

    def reconnect(self):
        status, _ = self.request("POST", "/api/sync/reconnect", "")
        if status != 202:
            raise RuntimeError(f"POST /api/sync/reconnect: {status}")

    def pid(self):
        """The program's process: the child of xvfb-run that runs the program file."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                if ppid == self.proc.pid and os.path.realpath(f"/proc/{entry}/exe") == self.program:
                    return int(entry)
            except (OSError, ValueError, IndexError):
                continue
        return None

    def stop(self):
        """SIGTERM to the program (xvfb-run then ends its Xvfb), then whatever is left of the group
        killed."""
        pid = self.pid()
        if pid is not None:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.log_file.close()


# ---- Watches


class Watches:
    """Threads sampling the station: its link status, its log lines, its sockets to the fake."""

    def __init__(self, station):
        self.station = station
        self.t0 = time.monotonic()
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.last = None  # the last status read
        self.links = []  # (t, link, last_error) at each change
        self.pending_log = []  # (t, pending_ops)
        self.lines = []  # (t, text)
        self.sockets = {"peak_send_q": 0, "peak_send_q_by_state": {}, "peak_total_send_q": 0,
                        "fin_wait1_with_bytes": 0, "fin_wait1_max_at_once": 0,
                        "fin_wait1_peak_send_q": 0, "fin_wait1_longest_s": 0,
                        "fin_wait1_at_end": 0, "fin_wait1_bytes_at_end": 0}
        self.fin_seen = {}  # local address of a FIN-WAIT-1 socket with bytes -> [first, last]
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self.watch_status, self.watch_log, self.watch_sockets)]
        for t in self.threads:
            t.start()

    def now(self):
        return time.monotonic() - self.t0

    def close(self):
        self.stopping.set()
        for t in self.threads:
            t.join(10)

    def watch_status(self):
        while not self.stopping.wait(POLL_S):
            try:
                s = self.station.status()
            except (OSError, RuntimeError, ValueError):
                continue
            t = self.now()
            with self.lock:
                if not self.links or (self.links[-1][1], self.links[-1][2]) != (s["link"],
                                                                                s["last_error"]):
                    self.links.append((t, s["link"], s["last_error"]))
                self.pending_log.append((t, s["pending_ops"]))
                self.last = s

    def watch_log(self):
        at, rest = 0, b""
        while not self.stopping.wait(0.2):
            try:
                with open(self.station.log_path, "rb") as f:
                    f.seek(at)
                    chunk = f.read()
            except OSError:
                continue
            at += len(chunk)
            rest += chunk
            *whole, rest = rest.split(b"\n")
            t = self.now()
            with self.lock:
                self.lines.extend((t, line.decode("utf-8", "replace")) for line in whole)

    def watch_sockets(self):
        port = self.station.server_port
        while not self.stopping.wait(POLL_S):
            try:
                out = subprocess.run(["ss", "-tniH", "state", "all", f"( dport = :{port} )"],
                                     capture_output=True, text=True, timeout=10).stdout
            except (OSError, subprocess.SubprocessError):
                continue
            t = self.now()
            total, fins, fin_bytes = 0, 0, 0
            s = self.sockets
            for line in out.splitlines():
                if line[:1].isspace():
                    continue  # the -i line of the socket above
                parts = line.split()
                if len(parts) < 5:
                    continue
                state, send_q, local = parts[0], int(parts[2]), parts[3]
                total += send_q
                s["peak_send_q"] = max(s["peak_send_q"], send_q)
                peaks = s["peak_send_q_by_state"]
                peaks[state] = max(peaks.get(state, 0), send_q)
                if state == "FIN-WAIT-1" and send_q > 0:
                    fins += 1
                    fin_bytes += send_q
                    self.fin_seen.setdefault(local, [t, t])[1] = t
                    s["fin_wait1_peak_send_q"] = max(s["fin_wait1_peak_send_q"], send_q)
            s["peak_total_send_q"] = max(s["peak_total_send_q"], total)
            s["fin_wait1_max_at_once"] = max(s["fin_wait1_max_at_once"], fins)
            s["fin_wait1_at_end"], s["fin_wait1_bytes_at_end"] = fins, fin_bytes
            s["fin_wait1_with_bytes"] = len(self.fin_seen)
            s["fin_wait1_longest_s"] = round(max((b - a for a, b in self.fin_seen.values()),
                                                 default=0))

    # Readings for the scenarios

    def link(self):
        with self.lock:
            return self.last["link"] if self.last else None

    def status(self):
        with self.lock:
            return dict(self.last) if self.last else None

    def pending(self):
        with self.lock:
            return self.last["pending_ops"] if self.last else None

    def log_since(self, since, text):
        with self.lock:
            return [(t, line) for t, line in self.lines if t >= since and text in line]

    def ends_since(self, since):
        """(t, text) of each "Liaison COP interrompue" line from since."""
        out = []
        for t, line in self.log_since(since, "Liaison COP interrompue"):
            m = LINK_ENDED.search(line)
            if m:
                out.append((t, m.group(1)))
        return out

    def online_seconds(self, since, until):
        with self.lock:
            links = list(self.links)
        total = 0.0
        for i, (t, link, _) in enumerate(links):
            end = links[i + 1][0] if i + 1 < len(links) else until
            a, b = max(t, since), min(end, until)
            if link == "online" and b > a:
                total += b - a
        return total

    def pending_values(self, since, until=math.inf):
        with self.lock:
            return [p for t, p in self.pending_log if since <= t <= until]


class Rig:
    """One fake, one feed, one station and their watches, in a temporary folder of their own."""

    def __init__(self, args, vessels, before_station=None):
        self.args = args
        self.folder = Path(tempfile.mkdtemp(prefix="kestrav-narrow-"))
        self.fake = self.feed = self.station = self.watches = None
        try:
            self.fake = Fake(self.folder / "fake")
            self.fake.cmd("user", username=USER, password=PASSWORD, token=TOKEN, profile=PROFILE)
            if before_station:
                before_station(self.fake)
            self.feed = AisFeed(vessels)
            self.station = Station(args.program, self.folder, self.fake, self.feed.port, args.tls)
            self.station.wait_ready()
            self.watches = Watches(self.station)
            if vessels and not self.feed.warmed.wait(60):
                raise RuntimeError("the station's AIS source did not connect to the feed")
        except BaseException:
            self.close()
            raise

    def close(self):
        for part in (self.watches, self.station, self.feed, self.fake):
            if part is None:
                continue
            try:
                part.stop() if isinstance(part, Station) else part.close()
            except Exception as e:  # the rest is still cleaned up
                log(f"clean-up of {type(part).__name__}: {e}")
        shutil.rmtree(self.folder, ignore_errors=True)

    def now(self):
        return self.watches.now()

    def wait_online(self, limit=90):
        """The time the link came online; fails the scenario when it does not."""
        t = self.wait_link("online", limit)
        if t is None:
            raise RuntimeError("the link did not come online:\n" + self.station.log_tail())
        return t

    def wait_link(self, wanted, limit):
        """The time at which the link shows `wanted` (a state, or a test of it), within limit."""
        test = wanted if callable(wanted) else (lambda link: link == wanted)
        return wait_until(lambda: test(self.watches.link()) and self.now(), limit, 0.1)

    def accepted(self):
        return self.fake.cmd("frames")["accepted"]


# ---- Scenarios


def ends_summary(ends):
    return dict(collections.Counter(text for _, text in ends).most_common())


def scenario_ais80(args):
    seconds = args.seconds or 240
    vessels = 80 if args.vessels is None else args.vessels
    rig = Rig(args, vessels, lambda fake: fake.cmd("rate", bytes_per_s=16 * 1024))
    try:
        t0 = rig.wait_online()
        log(f"ais80: online; {seconds} s with {vessels} vessels at 16 kB/s")
        crew_id, crew_posted, crew_seen, sessions_at_post = "TRK-EQUIPAGE", None, None, None
        while rig.now() < t0 + seconds:
            if crew_posted is None and rig.now() >= t0 + 60:
                rig.station.post_track(manual_track(crew_id, "Contact équipage"))
                crew_posted = rig.now()
                sessions_at_post = rig.accepted()
            if crew_posted is not None and crew_seen is None:
                if crew_id in rig.fake.raw({"cmd": "frames"}):
                    crew_seen = rig.now()
            time.sleep(1)
        end = rig.now()
        reply = rig.fake.cmd("frames")
        frames = reply["frames"]
        per_conn = collections.Counter()
        for f in frames:
            per_conn[f["conn"]] += frame_bytes(f)
        ends = rig.watches.ends_since(t0)
        status = rig.watches.status()
        return {
            "path_bytes_per_s": 16 * 1024, "vessels": vessels, "seconds": round(end - t0),
            "ais_sentences_fed": rig.feed.sent,
            "sessions_opened": reply["accepted"],
            "link_ends": len(ends), "link_end_texts": ends_summary(ends),
            "link_end_times_s": [round(t - t0) for t, _ in ends],
            "online_share": round(rig.watches.online_seconds(t0, end) / (end - t0), 2),
            "server_received_bytes": sum(per_conn.values()),
            "server_received_frames": len(frames),
            "connections_carrying_frames": len(per_conn),
            "bytes_per_connection": [per_conn[c] for c in sorted(per_conn)],
            "path_capacity_bytes": 16 * 1024 * round(end - t0),
            **rig.watches.sockets,
            "crew_change_posted_at_s": None if crew_posted is None else round(crew_posted - t0),
            "crew_change_to_server_s": None if crew_seen is None else round(crew_seen - crew_posted),
            "crew_change_in_server_frames": len(upserts(frames, crew_id)),
            "sessions_opened_before_crew_change": sessions_at_post,
            "crew_change_carried_by_session": [conn for conn, _ in upserts(frames, crew_id)],
            "pending_ops_end": status["pending_ops"], "link_end_state": status["link"],
        }
    finally:
        rig.close()


def scenario_large(args):
    seconds = args.seconds or 180
    vessels = args.vessels or 0
    rate = 16 * 1024
    rig = Rig(args, vessels, lambda fake: fake.cmd("rate", bytes_per_s=rate))
    try:
        t0 = rig.wait_online()
        remarks = "Relevé de passerelle, contact suivi au radar et à la jumelle. " * 9800
        large = manual_track("TRK-GRAND", "Grand relevé", trail=120, remarks=remarks)
        accepted_before = rig.accepted()
        rig.station.post_track(large)
        posted = rig.now()
        time.sleep(1)
        rig.station.post_track(manual_track("TRK-PETIT", "Petit changement"))
        log(f"large: {len(large)} B posted, then a small change; {seconds} s at 16 kB/s")
        zero_at = None
        while rig.now() < posted + seconds:
            if zero_at is None and 0 in rig.watches.pending_values(posted + 1.5):
                zero_at = rig.now()
            time.sleep(1)
        end = rig.now()
        reply = rig.fake.cmd("frames")
        frames = reply["frames"]
        large_got = upserts(frames, "TRK-GRAND")
        small_got = upserts(frames, "TRK-PETIT")
        since_conns = sorted({conn for conn, m in messages(frames)
                              if m.get("type") == "sync_since" and conn > accepted_before})
        ends = rig.watches.ends_since(posted)
        pend = rig.watches.pending_values(posted + 1.5)
        return {
            "path_bytes_per_s": rate, "vessels": vessels, "seconds": round(end - posted),
            "large_body_bytes": len(large.encode("utf-8")),
            "large_frame_bytes": max((frame_bytes(f) for f in frames
                                      if "TRK-GRAND" in f.get("text", "")), default=None),
            "large_path_seconds": round(len(large.encode("utf-8")) / rate, 1),
            "sessions_after_post": reply["accepted"] - accepted_before,
            "link_ends": len(ends), "link_end_texts": ends_summary(ends),
            "online_share": round(rig.watches.online_seconds(posted, end) / (end - posted), 2),
            "large_received_by_server_times": len(large_got),
            "small_received_by_server_times": len(small_got),
            "pending_ops_min": min(pend) if pend else None,
            "pending_ops_end": pend[-1] if pend else None,
            "all_confirmed_after_s": None if zero_at is None else round(zero_at - posted),
            "sessions_sending_sync_since_after_post": len(since_conns),
            **{k: rig.watches.sockets[k] for k in ("peak_send_q", "fin_wait1_peak_send_q")},
        }
    finally:
        rig.close()


def opening_series(args, name, act):
    """cuts and restart: a 16 kB track queued while the server is down, then six openings at
    4 kB/s, each ended by act(rig, opened_at); then the link left alone for the watch."""
    watch = args.seconds or 60
    rig = Rig(args, args.vessels or 0, lambda fake: fake.cmd("down"))
    try:
        if rig.wait_link("offline", 60) is None:
            raise RuntimeError("the link did not show offline with the server down")
        track = manual_track("TRK-SAIN", "Piste saine", trail=120)
        rig.station.post_track(track)
        if not wait_until(lambda: rig.watches.pending() == 1, 10):
            raise RuntimeError("the track is not in the outbox")
        rig.fake.cmd("rate", bytes_per_s=4 * 1024)
        rig.fake.cmd("up")
        rig.station.reconnect()
        start = rig.now()
        log(f"{name}: {len(track)} B queued; six openings at 4 kB/s")
        openings = []
        for k in range(1, 7):
            opened = wait_until(lambda: rig.accepted() >= k and rig.now(), 75)
            if opened is None:
                break
            act(rig, k, opened)
            wait_until(lambda: rig.watches.ends_since(opened), 20, 0.1)
            time.sleep(POLL_S * 2)
            s = rig.watches.status()
            openings.append({
                "opening": k, "at_s": round(opened - start, 1),
                "set_aside_logged": bool(rig.watches.log_since(start, SET_ASIDE)),
                "pending_ops": s["pending_ops"], "last_error": s["last_error"]})
        last = rig.now()
        log(f"{name}: {len(openings)} openings ended; watching {watch} s")
        wait_until(lambda: rig.watches.pending() == 0, watch, 0.5)
        frames = rig.fake.cmd("frames")["frames"]
        got = upserts(frames, "TRK-SAIN")
        aside = rig.watches.log_since(start, SET_ASIDE)
        s = rig.watches.status()
        first_aside = next((o["opening"] for o in openings if o["set_aside_logged"]), None)
        return {
            "track_body_bytes": len(track.encode("utf-8")), "openings": len(openings),
            "set_aside": bool(aside), "set_aside_after_opening": first_aside,
            "set_aside_log": aside[0][1].split(" : ", 1)[-1] if aside else None,
            "link_end_texts": ends_summary(rig.watches.ends_since(start)),
            "per_opening": openings,
            # The fake also records a frame that was already in its socket buffer when it cut.
            "track_recorded_by_server_times": len(got),
            "track_received_after_last_opening": any(conn > len(openings) for conn, _ in got),
            "after_s": round(rig.now() - last), "pending_ops_end": s["pending_ops"],
            "link_end_state": s["link"], "last_error_end": s["last_error"],
        }
    finally:
        rig.close()


def scenario_cuts(args):
    def cut(rig, k, opened):
        time.sleep(max(0.0, opened + 1.0 - rig.now()))
        rig.fake.cmd("ws_drop")
    return opening_series(args, "cuts", cut)


RESTARTS = [{"cmd": "ws_close", "code": 1012, "then": "cut"},
            {"cmd": "ws_close", "code": 1001, "then": "cut"},
            {"cmd": "ws_drop"}]


def scenario_restart(args):
    def close(rig, k, opened):
        cmd = dict(RESTARTS[(k - 1) % len(RESTARTS)])
        rig.fake.cmd(cmd.pop("cmd"), **cmd)
    return opening_series(args, "restart", close)


def scenario_setaside(args):
    window = args.seconds or 210
    rig = Rig(args, args.vessels or 0)
    try:
        rig.wait_online()
        mark, tid = "MARQUE-REFUSEE", "TRK-REFUS"
        rig.fake.cmd("ws_refuse", text=mark, code=1008)
        accepted0 = rig.accepted()
        start = rig.now()
        rig.station.post_track(manual_track(tid, "Version 1", remarks=mark))
        aside = wait_until(lambda: rig.watches.log_since(start, SET_ASIDE), 180, 0.2)
        aside_at = rig.now()
        out = {"set_aside": bool(aside),
               "set_aside_after_s": round(aside_at - start, 1) if aside else None,
               # The session open when the operation was posted, and those opened after it.
               "server_closes_until_set_aside": rig.accepted() - accepted0 + 1}
        # The later change of the same track, while the first is set aside (and still refused).
        rig.station.post_track(manual_track(tid, "Version 2"))
        later_at = rig.now()
        got = wait_until(lambda: "Version 2" in rig.fake.raw({"cmd": "frames"}), 60, 0.5)
        out["later_change_received_after_s"] = round(rig.now() - later_at, 1) if got else None
        rig.fake.cmd("ws_refuse")
        marks = lambda: sum(1 for f in rig.fake.cmd("frames")["frames"] if mark in f.get("text", ""))
        refused_marks = marks()
        log(f"setaside: refusal off; {window} s online")
        w0 = rig.now()
        time.sleep(window)
        w1 = rig.now()
        pend = rig.watches.pending_values(w0, w1)
        s = rig.watches.status()
        out.update({
            "window_s": round(w1 - w0), "pending_ops_values": sorted(set(pend)),
            "online_share": round(rig.watches.online_seconds(w0, w1) / (w1 - w0), 2),
            "last_error_in_window": s["last_error"],
            "refused_op_sent_in_window": marks() > refused_marks})
        # A reconnection asked for while online.
        online = s["link"] == "online"
        before = marks()
        asked = rig.now()
        rig.station.reconnect()
        sent = wait_until(lambda: marks() > before and rig.now(), 30, 0.5)
        out.update({"reconnect_asked_while_online": online,
                    "reconnect_sends_refused_op": bool(sent),
                    "reconnect_sent_after_s": round(sent - asked, 1) if sent else None,
                    "pending_ops_after_reconnect": rig.watches.status()["pending_ops"]})
        # The link restarted, with a reconnection asked for while it waits: what the server keeps.
        if rig.watches.status()["pending_ops"]:
            rig.fake.cmd("ws_drop")
            rig.wait_link(lambda link: link not in ("online", None), 30)
            rig.station.reconnect()
            wait_until(lambda: rig.watches.pending() == 0, 60, 0.5)
        frames = rig.fake.cmd("frames")["frames"]
        versions = [t["label"] for _, t in upserts(frames, tid)]
        out.update({"server_received_versions": versions,
                    "server_ends_with": versions[-1] if versions else None,
                    "later_change_stands": bool(versions) and versions[-1] == "Version 2",
                    "pending_ops_end": rig.watches.status()["pending_ops"]})
        return out
    finally:
        rig.close()


def scenario_resend(args):
    window = args.seconds or 240
    rig = Rig(args, args.vessels or 0)
    try:
        rig.wait_online()
        out = {}

        def refused_then_taken(mark, tid, label):
            """Posts a track the server refuses until it is set aside, then stops refusing."""
            count = lambda: sum(1 for f in rig.fake.cmd("frames")["frames"]
                                if mark in f.get("text", ""))
            rig.fake.cmd("ws_refuse", text=mark, code=1008)
            start = rig.now()
            rig.station.post_track(manual_track(tid, label, remarks=mark))
            aside = wait_until(lambda: rig.watches.log_since(start, SET_ASIDE), 180, 0.2)
            if not aside:
                raise RuntimeError("never set aside:\n" + rig.station.log_tail())
            wait_until(lambda: rig.watches.status().get("set_aside"), 30, 0.2)
            shown_aside = rig.watches.status().get("set_aside")
            rig.fake.cmd("ws_refuse")
            return count, count(), shown_aside

        # Set aside, then left alone: it goes again by itself while the link is healthy.
        count, before, shown_aside = refused_then_taken("MARQUE-SEULE", "TRK-SEULE",
                                                        "Chalutier SEUL")
        t0 = rig.now()
        log(f"resend: set aside; up to {window} s for it to go again by itself")
        sent = wait_until(lambda: count() > before and rig.now(), window, 0.5)
        out.update({"status_set_aside_shown": shown_aside,
                    "sent_again_by_itself_after_s": round(sent - t0, 1) if sent else None,
                    "pending_ops_after": rig.watches.status()["pending_ops"],
                    "set_aside_after": rig.watches.status().get("set_aside")})
        # Set aside, then a reconnection asked for while online.
        count, before, _ = refused_then_taken("MARQUE-DEMANDE", "TRK-DEMANDE", "Chalutier DEMANDE")
        rig.wait_link("online", 60)
        online = rig.watches.link() == "online"
        accepted = rig.accepted()
        asked = rig.now()
        rig.station.reconnect()
        sent = wait_until(lambda: count() > before and rig.now(), 30, 0.2)
        wait_until(lambda: rig.watches.pending() == 0, 30, 0.2)
        out.update({"reconnect_asked_while_online": online,
                    "reconnect_sent_after_s": round(sent - asked, 1) if sent else None,
                    "sessions_opened_by_request": rig.accepted() - accepted,
                    "pending_ops_end": rig.watches.status()["pending_ops"],
                    "set_aside_end": rig.watches.status().get("set_aside")})
        return out
    finally:
        rig.close()


def scenario_halfdead(args):
    cap = args.seconds or 120
    rig = Rig(args, args.vessels or 0)
    try:
        rig.wait_online()
        accepted0 = rig.accepted()
        rig.fake.cmd("silent", on=True)
        start = rig.now()
        log(f"halfdead: silent, a pong every 5 s, 40 changes; cap {cap} s")
        ids = [f"TRK-MUET{i:02d}" for i in range(1, 41)]
        posted, next_pong, left = 0, start, None
        while rig.now() < start + cap:
            now = rig.now()
            if now >= next_pong:
                rig.fake.cmd("ws_pong", text="x")
                next_pong += 5
            if posted < len(ids) and now >= start + posted * 0.75:
                rig.station.post_track(manual_track(ids[posted], f"Changement {posted + 1}"))
                posted += 1
            if left is None and rig.watches.link() != "online":
                left = rig.now()
            if left is not None and posted == len(ids):
                break
            time.sleep(0.05)
        silent_for = rig.now() - start
        rig.fake.cmd("silent", on=False)
        back = rig.now()
        wait_until(lambda: rig.watches.link() == "online" and rig.watches.pending() == 0, 90, 0.5)
        frames = rig.fake.cmd("frames")
        counts = collections.Counter()
        for i in ids:
            counts[i] = len(upserts(frames["frames"], i))
        s = rig.watches.status()
        return {
            "silent_s": round(silent_for), "changes_posted": posted,
            "left_online_after_s": round(left - start, 1) if left else None,
            "online_whole_cap": left is None, "cap_s": cap,
            "link_end_texts": ends_summary(rig.watches.ends_since(start)),
            "reached_server": sum(1 for i in ids if counts[i] >= 1),
            "reached_twice_or_more": sum(1 for i in ids if counts[i] >= 2),
            "sessions_after_path_back": frames["accepted"] - accepted0,
            "after_path_back_s": round(rig.now() - back), "pending_ops_end": s["pending_ops"],
            "link_end_state": s["link"],
        }
    finally:
        rig.close()


SCENARIOS = {"ais80": scenario_ais80, "large": scenario_large, "cuts": scenario_cuts,
             "restart": scenario_restart, "setaside": scenario_setaside,
             "resend": scenario_resend, "halfdead": scenario_halfdead}


# ---- Output


def shown(value):
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) >= 100_000:
        return f"{value:,} ({value / 1e6:.2f} MB)"
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False)
    return str(value)


def table(name, figures):
    lines = [f"\n## {name}", "", "| figure | value |", "|---|---|"]
    for key, value in figures.items():
        if key == "per_opening":
            for o in value:
                lines.append(f"| opening {o['opening']} (+{o['at_s']} s) | set aside "
                             f"{o['set_aside_logged']}, pending {o['pending_ops']}, "
                             f"last_error {o['last_error']!r} |")
            continue
        lines.append(f"| {key} | {shown(value)} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=str(ROOT / "build" / "src" / "app" / "kestrav"))
    parser.add_argument("--scenario", action="append", choices=sorted(SCENARIOS),
                        help="repeatable; all of them when not given")
    parser.add_argument("--seconds", type=float, help="the main window of each scenario")
    parser.add_argument("--vessels", type=int, help="AIS vessels (ais80: 80, others: 0)")
    parser.add_argument("--tls", action="store_true", help="https/wss instead of http/ws")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    if not os.access(args.program, os.X_OK):
        parser.error(f"no program at {args.program}")
    for tool in ("xvfb-run", "ss"):
        if shutil.which(tool) is None:
            parser.error(f"{tool} is missing")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    results = {"program": os.path.realpath(args.program), "tls": args.tls,
               "load_at_start": os.getloadavg()[0], "scenarios": {}}
    status = 0
    for name in args.scenario or list(SCENARIOS):
        log(f"{name}: starting")
        started = time.monotonic()
        try:
            figures = SCENARIOS[name](args)
        except Stop as e:
            log(f"{name}: stopped by {e}")
            return 130
        except Exception as e:  # the other scenarios still run
            log(f"{name}: failed: {''.join(traceback.format_exception(e)).strip()}")
            figures, status = {"error": str(e)}, 1
        figures["scenario_wall_s"] = round(time.monotonic() - started)
        results["scenarios"][name] = figures
        print(table(name, figures), flush=True)
    results["load_at_end"] = os.getloadavg()[0]
    document = json.dumps(results, ensure_ascii=False, indent=1)
    print("\n" + document)
    if args.json:
        Path(args.json).write_text(document + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
