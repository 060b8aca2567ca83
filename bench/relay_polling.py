#!/usr/bin/env python3
"""The page's polling of the relayed lists on a narrow path to the COP server, measured from
outside the station.

The station (`build/tests/browser_backend DATA_FOLDER`: the whole back-end as the desktop program
starts it, without its window) signs in to the fake COP server of the tests (tests/fake_cop/
fake_cop.py) through a TCP path of this script that carries RATE bytes a second each way, shared
by every connection over it (the HTTPS requests and the COP WebSocket alike), as one small
satellite terminal does. The server answers GET /api/v1/zones with a list of about ZONES bytes
and GET /api/v1/missions with a short one. A poller asks the station for both every 5 seconds
for SECONDS, as the page does (each tick reads the zones, then the missions, whether or not the
last tick has its answers yet, with the page's Content-Type header). Some seconds in, the server
sends a picture of TRACKS tracks over the WebSocket; the script times it from then until
GET /api/tracks lists every one of them (polling goes on until it does).

Printed: the relayed GETs the server received, the poller's answers (200 from the server,
200 from the station's copy, 503, other), their times, and the picture's time.

  python3 bench/relay_polling.py [--program PATH] [--seconds 180] [--rate 16384]
      [--zones-bytes 225000] [--tracks 80] [--trail 64] [--picture-at 20] [--no-poll]
      [--no-picture]

Only loopback addresses are used. Run one at a time; the machine's other load shows little here,
the path's rate being the bound.
"""

import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN = "tok-bench"
PAGE_HEADERS = {"Content-Type": "application/json"}


class Pace:
    """One direction of the shared path: take(n) returns once n more bytes have had the time to
    cross it, counted after every byte that any connection has sent that way before them."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.due = time.monotonic()

    def take(self, n):
        with self.lock:
            now = time.monotonic()
            self.due = max(self.due, now) + n / self.rate
            wait = self.due - now
        time.sleep(wait)


class NarrowPath:
    """A TCP path from 127.0.0.1:port to the server's port, RATE bytes a second each way for all
    its connections together. A connection closed on one side is closed on the other; what it
    still held is dropped, as a link does not carry bytes for a connection that has ended."""

    def __init__(self, target_port, rate):
        self.target = ("127.0.0.1", target_port)
        self.down_pace = Pace(rate)  # server to station
        self.up_pace = Pace(rate)
        self.step = max(256, rate // 20)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            station, _ = self.listener.accept()
            try:
                server = socket.create_connection(self.target)
            except OSError:
                station.close()
                continue
            # The sockets keep their buffers: shrunk under loopback's 64 kB segments on an open
            # connection, they stall it for minutes. The bytes that wait in them have not
            # crossed the path yet: the pace is taken as they leave.
            for s in (station, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pair = [station, server]
            threading.Thread(target=self.carry, args=(server, station, self.down_pace, pair),
                             daemon=True).start()
            threading.Thread(target=self.carry, args=(station, server, self.up_pace, pair),
                             daemon=True).start()

    def carry(self, source, sink, pace, pair):
        try:
            while True:
                data = source.recv(self.step)
                if not data:
                    break
                pace.take(len(data))
                sink.sendall(data)
        except OSError:
            pass
        for s in pair:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class FakeCop:
    def __init__(self, folder):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tests/fake_cop/fake_cop.py"), "--dir", folder],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())
        self.lock = threading.Lock()

    def command(self, **cmd):
        with self.lock:
            self.proc.stdin.write(json.dumps(cmd) + "\n")
            self.proc.stdin.flush()
            reply = json.loads(self.proc.stdout.readline())
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error"))
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def profile():
    return {"id": "U1", "username": "op", "display_name": "op", "role": "unit",
            "created_at": "2025-03-01T08:30:00Z", "last_active": "2025-03-01T08:30:00Z"}


def zones_body(size):
    """A list of polygon zones of about size bytes."""
    zones, total, i = [], 2, 0
    while total < size:
        ring = [[round(-4.6 + 0.001 * k, 6), round(48.3 + 0.0007 * ((k * 7) % 13), 6)]
                for k in range(40)]
        zone = {"id": f"Z{i}", "name": f"Zone {i}", "zone_type": "surveillance",
                "color": "#ff8800", "geometry": {"type": "Polygon", "coordinates": [ring]},
                "created_by": "U1", "updated_at": "2025-03-01T12:00:00Z"}
        text = json.dumps(zone, separators=(",", ":"))
        zones.append(text)
        total += len(text) + 1
        i += 1
    return "[" + ",".join(zones) + "]"


def missions_body():
    return json.dumps([{"id": f"M{i}", "title": f"Mission {i}", "status": "open",
                        "zone": None, "created_at": "2025-03-01T12:00:00Z"} for i in range(12)])


def picture_frame(tracks, trail):
    def position(i, k):
        return {"latitude": 48.3 + i * 0.001 + k * 0.0001, "longitude": -4.6 - k * 0.00013,
                "speed_knots": 7.5 + k * 0.01, "course_deg": 231.25, "heading_deg": 229.5,
                "timestamp": f"2025-03-01T12:{k // 60:02d}:{k % 60:02d}.250Z"}

    items = []
    for i in range(tracks):
        items.append({"id": f"TRK-BENCH{i}", "track_type": "manual", "classification": "unknown",
                      "label": f"Contact {i}", "position": position(i, trail),
                      "trail": [position(i, k) for k in range(trail)],
                      "source_id": "CLI-OTHER", "updated_at": "2025-03-01T12:30:00Z"})
    return json.dumps({"type": "sync_state",
                       "payload": {"tracks": items, "clients": [], "recent_messages": [],
                                   "server_time": "2025-03-01T12:30:00Z"}},
                      separators=(",", ":"))


def local_get(port, path, headers=None, timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers={"Host": f"127.0.0.1:{port}", **(headers or {})})
        res = conn.getresponse()
        body = res.read()
        return res.status, dict(res.getheaders()), body
    finally:
        conn.close()


class Poller:
    """The page's 5-second tick: zones then missions, ticks overlapping when answers are slow."""

    def __init__(self, port):
        self.port = port
        self.results = []  # (path, started, seconds, status, from_copy)
        self.lock = threading.Lock()
        self.threads = []

    def tick(self, started):
        for path in ("/api/v1/zones", "/api/v1/missions"):
            t0 = time.monotonic()
            try:
                status, headers, _ = local_get(self.port, path, PAGE_HEADERS)
                copy = any(k.lower() == "x-kestrav-cache" for k in headers)
            except OSError:
                status, copy = 0, False
            with self.lock:
                self.results.append((path, started, time.monotonic() - t0, status, copy))

    def start_tick(self, started):
        t = threading.Thread(target=self.tick, args=(started,), daemon=True)
        t.start()
        self.threads.append(t)

    def join(self):
        for t in self.threads:
            t.join()


def listed(port, ids):
    try:
        status, _, body = local_get(port, "/api/tracks", timeout=30)
    except OSError:
        return False
    if status != 200:
        return False
    text = body.decode("utf-8", "replace")
    return all(f'"id":"{i}"' in text for i in ids)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build/tests/browser_backend"))
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--rate", type=int, default=16384)
    parser.add_argument("--zones-bytes", type=int, default=225000)
    parser.add_argument("--tracks", type=int, default=80)
    parser.add_argument("--trail", type=int, default=64)
    parser.add_argument("--picture-at", type=float, default=20)
    parser.add_argument("--no-poll", action="store_true")
    parser.add_argument("--no-picture", action="store_true")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="kestrav-relay-polling-")
    peer = FakeCop(folder)
    station = None
    try:
        peer.command(cmd="user", username="op", password="pw", token=TOKEN, profile=profile())
        zones = zones_body(args.zones_bytes)
        peer.command(cmd="route", method="GET", path="/api/v1/zones",
                     responses=[{"status": 200, "body": zones}])
        peer.command(cmd="route", method="GET", path="/api/v1/missions",
                     responses=[{"status": 200, "body": missions_body()}])
        path = NarrowPath(peer.info["https_port"], args.rate)

        data = os.path.join(folder, "station")
        os.makedirs(data)
        config = {"client_id": "CLI-BE0001", "vessel_name": "Banc d'essai", "callsign": "BANC",
                  "server_url": f"https://127.0.0.1:{path.port}",
                  "ws_url": f"wss://127.0.0.1:{path.port}/ws",
                  "gps_source": "simulation", "gps_baudrate": 4800,
                  "ais_source": "simulation", "ais_baudrate": 38400,
                  "offline_mode": False, "username": "op", "password": "pw",
                  "record_nmea": False}
        with open(os.path.join(data, "kestrav-client.json"), "w") as f:
            json.dump(config, f)
        env = {k: v for k, v in os.environ.items() if k != "SSL_CERT_DIR"}
        env["SSL_CERT_FILE"] = peer.info["ca_file"]
        station = subprocess.Popen([args.program, data], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                   text=True)
        port = int(station.stdout.readline().split()[1])

        deadline = time.monotonic() + 120
        while True:
            _, _, body = local_get(port, "/api/sync/status")
            if b'"link":"online"' in body:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the link did not come online: " + body.decode())
            time.sleep(0.2)
        peer.command(cmd="clear")

        frame = picture_frame(args.tracks, args.trail)
        ids = [f"TRK-BENCH{i}" for i in range(args.tracks)]
        poller = Poller(port)
        t0 = time.monotonic()
        next_tick = t0
        picture_sent = None
        picture_time = None
        while True:
            now = time.monotonic()
            if not args.no_poll and now - t0 < args.seconds and now >= next_tick:
                poller.start_tick(now - t0)
                next_tick += 5
            if picture_sent is None and not args.no_picture and now - t0 >= args.picture_at:
                # The peer's send returns once the whole frame has left it, on the narrow path.
                threading.Thread(target=peer.command, kwargs={"cmd": "ws_send", "text": frame},
                                 daemon=True).start()
                picture_sent = time.monotonic()
            if picture_sent is not None and picture_time is None and listed(port, ids):
                picture_time = time.monotonic() - picture_sent
            picture_done = args.no_picture or picture_time is not None
            if picture_done and (args.no_poll or now - t0 >= args.seconds):
                break
            time.sleep(0.25)
        poller.join()
        requests = peer.command(cmd="requests")["requests"]
    finally:
        if station is not None:
            station.stdin.close()
            station.wait(timeout=30)
        peer.close()
        shutil.rmtree(folder, ignore_errors=True)

    picture = "no picture" if args.no_picture else \
        f"picture {args.tracks} tracks, one frame of {len(frame)} B"
    print(f"path: {args.rate} B/s each way, shared; zones list {len(zones)} B; {picture}")
    for target in ("/api/v1/zones", "/api/v1/missions"):
        seen = sum(1 for r in requests if r["method"] == "GET" and r["target"] == target)
        mine = [r for r in poller.results if r[0] == target]
        live = sum(1 for r in mine if r[3] == 200 and not r[4])
        copy = sum(1 for r in mine if r[3] == 200 and r[4])
        unavailable = sum(1 for r in mine if r[3] == 503)
        other = len(mine) - live - copy - unavailable
        times = sorted(r[2] for r in mine)
        median = f"{statistics.median(times):.1f}" if times else "-"
        worst = f"{times[-1]:.1f}" if times else "-"
        print(f"{target}: asked {len(mine)}, server received {seen}; answers 200 {live}, "
              f"200 from the copy {copy}, 503 {unavailable}, other {other}; "
              f"seconds median {median}, max {worst}")
    if picture_time is not None:
        print(f"picture listed {picture_time:.1f} s after the server sent it")


if __name__ == "__main__":
    main()
