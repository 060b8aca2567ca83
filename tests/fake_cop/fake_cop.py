#!/usr/bin/env python3
"""A fake COP server for the station's loopback tests (Python 3 standard library only).

It makes a test certificate authority and a server certificate for 127.0.0.1 and localhost with
the `openssl` command, then listens on 127.0.0.1 with three listeners that serve the same routes:
HTTPS with TLS 1.3, HTTPS limited to TLS 1.2, and plain HTTP. Its first line on standard output
is one JSON object: {"https_port", "tls12_port", "http_port", "ca_file"}.

The test drives it through standard input, one JSON command per line, and reads one JSON reply
per line on standard output ({"ok": true, ...} or {"ok": false, "error": "..."}). The process ends
when standard input closes. Commands:

  {"cmd": "user", "username", "password", "token", "profile": {...}}
      adds (or replaces, by username) an account accepted by POST /api/v1/auth/login, which then
      answers {"token", "user"}; any other user name or password gets 401.
  {"cmd": "route", "method", "path", "responses": [{"status", "body" or "body_hex",
      "content_type", "headers": {...}, "delay_s", "hold", "drop", "short_body"}]}
      answers method + path (the path without its query; a path ending in "*" matches by prefix)
      with the responses in turn, the last one again once the others are used; "body_hex" gives
      the body's bytes in hexadecimal (an image, say); "hold" waits for the "release" command
      before answering; "drop" closes the
      connection without an answer; "short_body" announces more body than it sends and closes.
      A route replaces the built-in login and channels answers. Any method can be routed,
      non-standard ones included; a HEAD answer carries no body.
  {"cmd": "unroute", "method", "path"}
  {"cmd": "channels", "body": "<JSON text>"}: the answer of GET /api/v1/chat/channels (bearer
      token of a known account required, 401 otherwise).
  {"cmd": "requests"} -> {"requests": [{"method", "target", "headers": [[name, value]...],
      "body", "port"}...]}   every HTTP request received, in order
  {"cmd": "release"}: lets every held answer go, and those held later, until the next clear
  {"cmd": "clear"}: forgets the recorded requests and frames
  {"cmd": "reset"}: also forgets accounts, routes, channels and the WebSocket's behaviour, cuts
      the open WebSockets, counts accepted upgrades from 0 again and accepts connections again
  {"cmd": "down"} / {"cmd": "up"}: stops / starts accepting connections on every listener (a
      stopped listener refuses connections; live connections are closed)
  {"cmd": "silent", "on": true|false}: the path to the station dies without closing, as behind a
      proxy that acknowledges and drops. With on, every listener keeps the connections it accepts
      open, reads and drops whatever arrives on them and answers nothing (a request that comes on
      a connection already open is read, then left unanswered likewise); open WebSockets stay
      open, what arrives on them is dropped unrecorded and nothing is answered (no pong, no
      close). Off serves new connections normally again and cuts the WebSockets that lived
      through it, as a stream that lost bytes cannot go on. A reset turns it off.
  {"cmd": "ws", "path", "status", "silent", "on_open": [texts]}: the WebSocket route (default
      path "/ws"); status, when set, refuses every upgrade with it; silent accepts connections
      and never answers the upgrade; on_open frames are sent right after each upgrade.
  {"cmd": "ws_send", "text"} / {"cmd": "ws_send_binary", "data_hex"} / {"cmd": "ws_ping"}:
      to every open WebSocket; {"cmd": "ws_send", "size": n} sends a text frame of n bytes "a"
      (the station may refuse it and close while it goes out); {"cmd": "ws_send", "text",
      "pong"} sends the text frame and a pong carrying pong in one write
  {"cmd": "ws_close", "then", "code"}: sends a close frame (code 1000 unless given) on every open
      WebSocket; "then": "cut" then cuts the connection (no TLS close_notify), "reset" resets it
      (RST)
  {"cmd": "ws_pong", "text"} / {"cmd": "ws_pong", "ahead": n}: a pong of the peer's own on every
      open WebSocket, carrying text, or the payload of the last ping received on it with its
      trailing number raised by n (a pong numbered ahead of the station's pings)
  {"cmd": "ws_refuse", "text", "code"}: from now on, a text frame holding text makes the peer end
      the link once it has read it, as a server that fails on an operation: with a close frame of
      that code (then the connection cut), or without code by cutting the connection; without text,
      stops refusing
  {"cmd": "ws_limit", "bytes": n}: from now on, a message over n bytes makes the peer close the
      link with 1009 from the head of the frame that takes it over, unread, as a server with a
      message size limit (0: no limit)
  {"cmd": "rate", "bytes_per_s": n}: the path to the station carries n bytes a second each way on
      the WebSockets, open ones included (0: no limit): the peer reads and sends at that pace with
      small socket buffers, and "ws_send" returns before its frame has gone out
  {"cmd": "ws_drop"}: cuts every open WebSocket without a close frame
  {"cmd": "frames"} -> {"frames": [{"conn", "opcode", "text"}...], "open": n, "accepted": n}
      every frame received from the station, in order (text frames decoded, others hex)
"""

import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def make_certificates(folder):
    """The test CA and the server certificate, P-256 keys, valid for two days."""
    ca_key = os.path.join(folder, "ca.key")
    ca_pem = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    pem = os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=Kestrav Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


class Peer:
    """Everything the handlers share, under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.users = {}  # username -> {"password", "token", "profile"}
        self.routes = {}  # (method, path) -> {"responses": [...], "next": i}
        self.channels_body = "[]"
        self.requests = []
        self.frames = []
        self.ws_path = "/ws"
        self.ws_status = None
        self.ws_silent = False
        self.ws_on_open = []
        self.ws_refuse = None  # {"text", "code"}
        self.ws_limit = 0  # frames announced over this many bytes are refused, 0 for no limit
        self.rate = 0  # bytes per second each way on the WebSockets, 0 for no limit
        self.sockets = {}  # conn id -> WebSocket
        self.accepted = 0
        self.servers = []
        self.down = False
        self.silent = False
        self.released = threading.Event()

    def known_token(self, token):
        return any(u["token"] == token for u in self.users.values())

    def find_route(self, method, path):
        route = self.routes.get((method, path))
        if route is None:
            for (m, p), r in self.routes.items():
                if m == method and p.endswith("*") and path.startswith(p[:-1]):
                    route = r
                    break
        if route is None:
            return None
        responses = route["responses"]
        answer = responses[min(route["next"], len(responses) - 1)]
        route["next"] += 1
        return answer


PEER = Peer()


class Pace:
    """One direction of a narrow path: take(n) returns once n more bytes have had the time to
    cross it at PEER.rate bytes a second, counted from the bytes before them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.due = time.monotonic()

    def take(self, n):
        with PEER.lock:
            rate = PEER.rate
        if not rate:
            return
        with self.lock:
            now = time.monotonic()
            self.due = max(self.due, now) + n / rate
            wait = self.due - now
        time.sleep(wait)

    @staticmethod
    def step():
        """The bytes moved at a time at the current rate: a twentieth of a second's worth."""
        with PEER.lock:
            rate = PEER.rate
        return max(256, rate // 20) if rate else 1 << 30


def narrow_buffers(sock):
    """Socket buffers of a few TLS records, so that the path holds little more than the pace lets
    through."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    except OSError:
        pass


class WebSocket:
    """The server side of one upgraded connection: a small RFC 6455 codec."""

    def __init__(self, conn_id, sock, rfile):
        self.id = conn_id
        self.sock = sock
        self.rfile = rfile
        self.send_lock = threading.Lock()
        self.closed = False
        self.reading = Pace()
        self.sending = Pace()
        self.last_ping = b""
        self.assembled = 0  # bytes of the message whose frames are being read

    @staticmethod
    def frame(opcode, payload):
        header = bytearray([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header.append(n)
        elif n < 65536:
            header.append(126)
            header += n.to_bytes(2, "big")
        else:
            header.append(127)
            header += n.to_bytes(8, "big")
        return bytes(header) + payload

    # The frames go out in one write, so that they arrive together.
    def send(self, opcode, payload, *more):
        frame = self.frame(opcode, payload) + b"".join(self.frame(o, p) for o, p in more)
        with self.send_lock:
            step = Pace.step()
            for at in range(0, len(frame), step):
                if self.closed:
                    return
                self.sock.sendall(frame[at:at + step])
                self.sending.take(min(step, len(frame) - at))

    def read_exact(self, n):
        parts = []
        left = n
        while left:
            data = self.rfile.read(min(left, Pace.step()))
            if not data:
                raise EOFError
            self.reading.take(len(data))
            parts.append(data)
            left -= len(data)
        return b"".join(parts)

    def read_frame(self):
        b0, b1 = self.read_exact(2)
        opcode = b0 & 0x0F
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self.read_exact(2), "big")
        elif n == 127:
            n = int.from_bytes(self.read_exact(8), "big")
        with PEER.lock:
            limit = PEER.ws_limit
        if limit and opcode in (0x0, 0x1, 0x2) and (self.assembled if opcode == 0x0 else 0) + n > limit:
            self.send(0x8, (1009).to_bytes(2, "big"))
            raise EOFError
        mask = self.read_exact(4) if b1 & 0x80 else None
        data = self.read_exact(n)
        if mask and n:
            # One big-integer XOR instead of a loop per byte: the benchmark sends megabytes.
            key = (mask * (n // 4 + 1))[:n]
            data = (int.from_bytes(data, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
        return bool(b0 & 0x80), opcode, data, mask is not None

    def run(self):
        """Reads until the station closes or the link is cut; answers pings and closes."""
        message, message_opcode = b"", None
        try:
            while True:
                fin, opcode, data, masked = self.read_frame()
                with PEER.lock:
                    silent = PEER.silent
                if silent:
                    continue
                if opcode in (0x1, 0x2, 0x0):
                    if opcode != 0x0:
                        message, message_opcode = b"", opcode
                    message += data
                    self.assembled = 0 if fin else len(message)
                    if not fin:
                        continue
                    opcode, data = message_opcode, message
                record = {"conn": self.id, "opcode": opcode, "masked": masked}
                if opcode == 0x1:
                    record["text"] = data.decode("utf-8", "replace")
                else:
                    record["hex"] = data.hex()
                with PEER.lock:
                    PEER.frames.append(record)
                    refuse = PEER.ws_refuse
                if opcode == 0x9:
                    self.last_ping = data
                    self.send(0xA, data)
                elif opcode == 0x8:
                    self.send(0x8, data[:2])
                    break
                elif opcode == 0x1 and refuse and refuse["text"] in record["text"]:
                    if refuse.get("code") is not None:
                        self.send(0x8, int(refuse["code"]).to_bytes(2, "big"))
                    break
        except (EOFError, OSError, ValueError):
            pass
        finally:
            self.cut()

    def cut(self, reset=False):
        """Cuts the connection once: shut down both ways, or with reset a RST when it closes (the
        reading thread is woken without a FIN)."""
        with self.send_lock:
            if self.closed:
                return
            self.closed = True
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.shutdown(socket.SHUT_RD)
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        with PEER.lock:
            # After a reset a newer link may hold the same number.
            if PEER.sockets.get(self.id) is self:
                del PEER.sockets[self.id]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # An answer goes out as two writes (head, then body): without this, the body waits for the
        # station's delayed acknowledgement of the head, some 40 ms per request.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with PEER.lock:
            silent = PEER.silent
        if silent:
            self.swallow()
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    def log_message(self, *args):
        pass

    def swallow(self):
        """Silent mode: reads and drops the connection's bytes, as they come (TLS records
        undecoded), until the station closes it or the listener goes down; answers nothing."""
        raw = socket.socket(fileno=os.dup(self.request.fileno()))
        raw.settimeout(1)
        with raw:
            while not self.server.stopping.is_set():
                try:
                    if not raw.recv(65536):
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
        raise ConnectionAbortedError("silent")

    def record(self, body):
        with PEER.lock:
            PEER.requests.append({
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "port": self.server.server_address[1],
            })

    def answer(self, status, body=b"", content_type=None, headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def short_answer(self, status, body):
        """Announces more body than it sends, then closes: an answer whose body cannot be read."""
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body) + 100))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True
        self.request.shutdown(socket.SHUT_RDWR)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        with PEER.lock:
            silent = PEER.silent
        if silent:
            self.swallow()
        path = urlsplit(self.path).path
        with PEER.lock:
            route = PEER.find_route(self.command, path)
            ws_path = PEER.ws_path
        if route is not None:
            if route.get("delay_s"):
                time.sleep(route["delay_s"])
            if route.get("hold"):
                PEER.released.wait()
            if route.get("drop"):
                self.close_connection = True
                self.request.shutdown(socket.SHUT_RDWR)
                return
            body = route.get("body", "")
            if "body_hex" in route:
                body = bytes.fromhex(route["body_hex"])
            if route.get("short_body"):
                self.short_answer(route.get("status", 200), body)
                return
            self.answer(route.get("status", 200), body, route.get("content_type"),
                        route.get("headers"))
        elif self.command == "GET" and path == ws_path:
            self.upgrade()
        elif self.command == "POST" and path == "/api/v1/auth/login":
            self.login(body)
        elif self.command == "GET" and path == "/api/v1/chat/channels":
            self.channels()
        else:
            self.answer(404, '{"error":"not found"}', "application/json")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any

    def __getattr__(self, name):
        # Any other method (the relay forwards non-standard ones as received) is served alike.
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)

    def bearer_ok(self):
        auth = self.headers.get("Authorization") or ""
        with PEER.lock:
            return auth.startswith("Bearer ") and PEER.known_token(auth[len("Bearer "):])

    def login(self, body):
        try:
            creds = json.loads(body)
            username, password = creds["username"], creds["password"]
        except (ValueError, KeyError, TypeError):
            self.answer(400, '{"error":"bad request"}', "application/json")
            return
        with PEER.lock:
            user = PEER.users.get(username)
        if user is None or user["password"] != password:
            self.answer(401, '{"error":"invalid credentials"}', "application/json")
            return
        answer = json.dumps({"token": user["token"], "user": user["profile"]})
        self.answer(200, answer, "application/json")

    def channels(self):
        if not self.bearer_ok():
            self.answer(401, '{"error":"unauthorized"}', "application/json")
            return
        with PEER.lock:
            body = PEER.channels_body
        self.answer(200, body, "application/json")

    def upgrade(self):
        with PEER.lock:
            status, silent, on_open = PEER.ws_status, PEER.ws_silent, list(PEER.ws_on_open)
        if silent:
            while not self.server.stopping.wait(1):
                pass
            return
        if status is not None:
            self.answer(status, "refused", "text/plain")
            return
        token = parse_qs(urlsplit(self.path).query).get("token", [None])[0]
        if self.headers.get("Upgrade", "").lower() != "websocket" or not token:
            self.answer(400, "not a websocket upgrade", "text/plain")
            return
        with PEER.lock:
            known = PEER.known_token(token)
        if not known:
            self.answer(401, "unknown token", "text/plain")
            return
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        with PEER.lock:
            PEER.accepted += 1
            ws = WebSocket(PEER.accepted, self.request, self.rfile)
            PEER.sockets[ws.id] = ws
            rate = PEER.rate
        if rate:
            narrow_buffers(self.request)
        for text in on_open:
            ws.send(0x1, text.encode("utf-8"))
        ws.run()
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, context):
        self.context = context
        self.stopping = threading.Event()
        self.live = set()
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.context is not None:
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        with PEER.lock:
            self.live.add(sock)
        return sock, addr

    def shutdown_request(self, request):
        with PEER.lock:
            self.live.discard(request)
        super().shutdown_request(request)

    def cut_live(self):
        with PEER.lock:
            live = list(self.live)
        for sock in live:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass  # a failed handshake or a cut connection is part of the tests


def serve(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return thread


def command(line):
    cmd = json.loads(line)
    name = cmd.get("cmd")
    with PEER.lock:
        if name == "user":
            PEER.users[cmd["username"]] = {
                "password": cmd["password"], "token": cmd["token"], "profile": cmd["profile"]}
        elif name == "route":
            PEER.routes[(cmd["method"], cmd["path"])] = {"responses": cmd["responses"], "next": 0}
        elif name == "unroute":
            PEER.routes.pop((cmd["method"], cmd["path"]), None)
        elif name == "channels":
            PEER.channels_body = cmd["body"]
        elif name == "requests":
            return {"requests": list(PEER.requests)}
        elif name == "frames":
            return {"frames": list(PEER.frames), "open": len(PEER.sockets),
                    "accepted": PEER.accepted}
        elif name == "release":
            PEER.released.set()
        elif name in ("clear", "reset"):
            PEER.requests.clear()
            PEER.frames.clear()
            PEER.released.clear()
            if name == "reset":
                PEER.users.clear()
                PEER.routes.clear()
                PEER.channels_body = "[]"
                PEER.ws_path, PEER.ws_status, PEER.ws_silent, PEER.ws_on_open = "/ws", None, False, []
                PEER.ws_refuse = None
                PEER.ws_limit = 0
                PEER.rate = 0
                PEER.silent = False
                PEER.accepted = 0
                sockets = list(PEER.sockets.values())
        elif name == "ws":
            PEER.ws_path = cmd.get("path", "/ws")
            PEER.ws_status = cmd.get("status")
            PEER.ws_silent = bool(cmd.get("silent"))
            PEER.ws_on_open = cmd.get("on_open", [])
        elif name in ("ws_send", "ws_send_binary", "ws_ping", "ws_pong", "ws_close", "ws_drop"):
            sockets = list(PEER.sockets.values())
            rate = PEER.rate
        elif name == "ws_refuse":
            PEER.ws_refuse = {"text": cmd["text"], "code": cmd.get("code")} if cmd.get("text") else None
        elif name == "ws_limit":
            PEER.ws_limit = int(cmd.get("bytes") or 0)
        elif name == "rate":
            PEER.rate = int(cmd.get("bytes_per_s") or 0)
            sockets = list(PEER.sockets.values()) if PEER.rate else []
        elif name == "silent":
            ending = PEER.silent and not cmd.get("on", True)
            PEER.silent = bool(cmd.get("on", True))
            sockets = list(PEER.sockets.values()) if ending else []
        elif name in ("down", "up"):
            pass
        else:
            raise ValueError("unknown command " + repr(name))
    if name == "ws_send":
        payload = b"a" * cmd["size"] if "size" in cmd else cmd["text"].encode("utf-8")

        def send_all():
            for ws in sockets:
                try:
                    ws.send(0x1, payload, *([(0xA, cmd["pong"].encode("utf-8"))] if "pong" in cmd else []))
                except OSError:
                    if "size" not in cmd:
                        raise

        if rate:
            threading.Thread(target=send_all, daemon=True).start()
        else:
            send_all()
    elif name == "ws_pong":
        for ws in sockets:
            payload = cmd.get("text", "").encode("utf-8")
            if "ahead" in cmd:
                stem = ws.last_ping.rstrip(b"0123456789")
                number = int(ws.last_ping[len(stem):] or b"0") + int(cmd["ahead"])
                payload = stem + str(number).encode()
            ws.send(0xA, payload)
    elif name == "rate":
        for ws in sockets:
            narrow_buffers(ws.sock)
    elif name == "ws_send_binary":
        for ws in sockets:
            ws.send(0x2, bytes.fromhex(cmd["data_hex"]))
    elif name == "ws_ping":
        for ws in sockets:
            ws.send(0x9, b"kestrav")
    elif name == "ws_close":
        for ws in sockets:
            ws.send(0x8, int(cmd.get("code", 1000)).to_bytes(2, "big"))
            if cmd.get("then") in ("cut", "reset"):
                ws.cut(reset=cmd["then"] == "reset")
    elif name in ("ws_drop", "silent"):
        for ws in sockets:
            ws.cut()
    elif name == "reset":
        # Links left open by an earlier test are cut, and the listeners are up again.
        for ws in sockets:
            ws.cut()
        set_down(False)
    elif name == "down":
        set_down(True)
    elif name == "up":
        set_down(False)
    return {}


def set_down(down):
    """Closes or reopens every listening socket on its own port. A stopped listener's port stays
    bound by a socket that does not listen, so connections to it are refused and no other
    program (a parallel test, an outgoing connection) can take the port before it listens again."""
    if PEER.down == down:
        return
    PEER.down = down
    for server in PEER.servers:
        if down:
            server.shutdown()
            server.stopping.set()
            server.socket.close()
            server.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.socket.bind(server.server_address)
            server.cut_live()
        else:
            server.stopping.clear()
            server.socket.listen(64)
            serve(server)


def main():
    folder = sys.argv[sys.argv.index("--dir") + 1]
    ca_file, cert, key = make_certificates(folder)

    tls13 = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls13.minimum_version = ssl.TLSVersion.TLSv1_3
    tls13.load_cert_chain(cert, key)
    tls12 = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls12.maximum_version = ssl.TLSVersion.TLSv1_2
    tls12.load_cert_chain(cert, key)

    https, old, plain = Server(tls13), Server(tls12), Server(None)
    PEER.servers = [https, old, plain]
    for server in PEER.servers:
        serve(server)
    print(json.dumps({"https_port": https.server_address[1], "tls12_port": old.server_address[1],
                      "http_port": plain.server_address[1], "ca_file": ca_file}), flush=True)

    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = {"ok": True, **command(line)}
        except Exception as e:  # the test sees the fault in the reply
            reply = {"ok": False, "error": "".join(traceback.format_exception_only(e)).strip()}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
