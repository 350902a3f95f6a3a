#!/usr/bin/env python3
"""Runs the real server and talks HTTP/2 to it: curl over TLS (ALPN "h2") and with prior knowledge on the plain
road, plus a small raw-frame client for what curl will not send (malformed frames, oversized header blocks,
resets mid-body, a graceful stop with a stream still open). Usage: http2_test.py PATH_TO_BINARY"""
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from brindlemoor_e2e import rss_kib  # noqa: E402

BINARY = None
UNIFORM = {"error": "Request rejected. Check access and request details."}
APP_ORIGIN = "brindlemoor://app"
DEV_ORIGIN = "http://127.0.0.1:5173"
MAX_BODY = 5 * 1024 * 1024

CONFIG = {
    "id": "3f1c2a8e-4b5d-4e6f-8a7b-9c0d1e2f3a4b",
    "name": "Moor",
    "issuer": "https://127.0.0.1:9",
    "storageKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One `serve` process in a fresh folder; plain unless a certificate pair is given."""

    def __init__(self, folder, tls=None, limits=None):
        self.port = free_port()
        config = os.path.join(folder, "server.json")
        with open(config, "w") as f:
            json.dump(CONFIG, f)
        args = [BINARY, "serve", "--config", config, "--port", str(self.port)]
        if tls:
            args += ["--tls-cert", tls[0], "--tls-key", tls[1]]
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRINDLEMOOR_")}
        if limits:
            env["BRINDLEMOOR_TEST_TRANSPORT_LIMITS"] = limits
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        banner = self.proc.stdout.readline()
        scheme = "https" if tls else "http"
        if banner != f"Brindlemoor native community ready at {scheme}://127.0.0.1:{self.port}\n":
            self.proc.kill()
            raise AssertionError(f"no banner: {banner!r} {self.proc.stderr.read()!r}")
        self.base = f"{scheme}://127.0.0.1:{self.port}"

    def interrupt(self, timeout=30):
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def curl(*args, http="--http2-prior-knowledge", timeout=60):
    """Runs curl; returns (http version, status, headers as a list of (name, value), body)."""
    with tempfile.NamedTemporaryFile() as head, tempfile.NamedTemporaryFile() as body:
        result = subprocess.run(["curl", "-sS", "-k", http, "-D", head.name, "-o", body.name,
                                 "-w", "%{http_version} %{http_code}", *args],
                                capture_output=True, text=True, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError(f"curl {args}: {result.returncode} {result.stderr}")
        version, status = result.stdout.split()
        headers = []
        with open(head.name, encoding="latin-1") as f:
            lines = f.read().splitlines()[1:]
        for line in lines:
            if ":" in line:
                name, value = line.split(":", 1)
                headers.append((name, value.strip()))
        with open(body.name, "rb") as f:
            return version, int(status), headers, f.read()


# ---- a raw HTTP/2 client: enough framing and HPACK to send anything and to read statuses ----

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, CANCEL = 0, 1, 2, 3, 8
REFUSED_STREAM, ENHANCE_YOUR_CALM = 7, 11


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, bits, first=0):
    limit = (1 << bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def header_block(pairs):
    """Literal fields without indexing and without Huffman: the server's decoder table never changes."""
    out = b""
    for name, value in pairs:
        name, value = name.encode(), value.encode()
        out += b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value
    return out


# Only the digits: statuses are all this client decodes.
HUFFMAN_DIGITS = {"00000": "0", "00001": "1", "00010": "2", "011001": "3", "011010": "4", "011011": "5",
                  "011100": "6", "011101": "7", "011110": "8", "011111": "9"}
STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def read_status(block):
    """The :status of a response header block. The client announced a header table of size 0, so the server's
    encoder uses the static table and literals only, after an optional table size update."""
    i = 0
    while block[i] & 0xE0 == 0x20:  # dynamic table size update
        i += 1
        while block[i - 1] & 0x1F == 0x1F and block[i] & 0x80:
            i += 1
    first = block[i]
    if first & 0x80:
        return STATIC_STATUS[first & 0x7F]
    assert first & 0x0F == 8 or first & 0x3F == 8, block[:8]
    length_byte = block[i + 1]
    raw = block[i + 2:i + 2 + (length_byte & 0x7F)]
    if not length_byte & 0x80:
        return int(raw.decode())
    bits = "".join(f"{b:08b}" for b in raw)
    digits, code = "", ""
    for bit in bits:
        code += bit
        if code in HUFFMAN_DIGITS:
            digits += HUFFMAN_DIGITS[code]
            code = ""
    return int(digits)


class RawH2:
    def __init__(self, port, settings=((1, 0), (2, 0)), tls=False, source=None,  # header table size 0, no push
                 receive_buffer=None):  # set before the connection's window is agreed
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(20)
        self.sock.connect(("127.0.0.1", port))
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2", "http/1.1"])
            self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")
            assert self.sock.selected_alpn_protocol() == "h2", self.sock.selected_alpn_protocol()
        self.buf = b""
        self.held = {}  # frames of streams nobody is reading yet
        payload = b"".join(struct.pack(">HI", k, v) for k, v in settings)
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, payload))

    def send(self, data):
        self.sock.sendall(data)

    def request(self, stream, method, path, extra=(), end_stream=True):
        pairs = [(":method", method), (":scheme", "http"), (":path", path), (":authority", "127.0.0.1")]
        flags = END_HEADERS | (END_STREAM if end_stream else 0)
        self.send(frame(HEADERS, flags, stream, header_block(pairs + list(extra))))

    def read_frame(self):
        """The next frame, or None when the server closed the connection. SETTINGS and PING are answered."""
        while True:
            while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
                try:
                    chunk = self.sock.recv(65536)
                except (ConnectionResetError, ssl.SSLError):
                    chunk = b""
                if not chunk:
                    return None
                self.buf += chunk
            length = int.from_bytes(self.buf[:3], "big")
            kind, flags = self.buf[3], self.buf[4]
            stream = struct.unpack(">I", self.buf[5:9])[0] & 0x7FFFFFFF
            payload = self.buf[9:9 + length]
            self.buf = self.buf[9 + length:]
            reply = None
            if kind == SETTINGS and not flags & ACK:
                reply = frame(SETTINGS, ACK, 0)
            elif kind == PING and not flags & ACK:
                reply = frame(PING, ACK, 0, payload)
            if reply is None:
                return kind, flags, stream, payload
            try:
                self.send(reply)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                return None  # the server has already ended the connection

    def response(self, stream):
        """(status, body) of one stream, or ("reset", code); frames of other streams are skipped."""
        status, body = None, b""
        while True:
            held = self.held.get(stream)
            f = held.pop(0) if held else self.read_frame()
            if f is None:
                raise AssertionError(f"connection closed before stream {stream} ended")
            kind, flags, sid, payload = f
            if kind == GOAWAY and struct.unpack(">I", payload[4:8])[0] != NO_ERROR:
                raise AssertionError(f"GOAWAY {payload!r}")
            if sid != stream:
                if sid:
                    self.held.setdefault(sid, []).append(f)
                continue
            if kind == HEADERS and status is None:
                status = read_status(payload)
            elif kind == DATA:
                body += payload
                if payload:  # keep the windows open for long bodies
                    inc = struct.pack(">I", len(payload))
                    self.send(frame(WINDOW_UPDATE, 0, 0, inc) + frame(WINDOW_UPDATE, 0, stream, inc))
            elif kind == RST_STREAM:
                return "reset", struct.unpack(">I", payload)[0]
            if flags & END_STREAM and kind in (HEADERS, DATA):
                return status, body

    def goaway(self):
        """(last stream id, error code) of the next GOAWAY, or None when the connection closes without one."""
        while True:
            f = self.read_frame()
            if f is None:
                return None
            if f[0] == GOAWAY:
                last, code = struct.unpack(">II", f[3][:8])
                return last & 0x7FFFFFFF, code

    def close(self):
        self.sock.close()


class WithCertificate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="bm-h2-e2e-")
        cls.cert = os.path.join(cls.dir, "cert.pem")
        cls.key = os.path.join(cls.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", cls.key, "-out", cls.cert, "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start(self, tls, limits=None):
        folder = tempfile.mkdtemp(dir=self.dir)
        server = Server(folder, (self.cert, self.key) if tls else None, limits)
        self.addCleanup(server.stop)
        return server


class BothRoads(WithCertificate):
    """What curl sees over TLS with ALPN and on the plain road with prior knowledge."""

    ROADS = [("tls", True, "--http2"), ("plain", False, "--http2-prior-knowledge")]

    def test_health_over_http2(self):
        for name, tls, flag in self.ROADS:
            with self.subTest(road=name):
                server = self.start(tls)
                version, status, headers, body = curl(server.base + "/health", http=flag)
                self.assertEqual((version, status), ("2", 200))
                self.assertEqual(json.loads(body)["id"], CONFIG["id"])
                names = [n for n, _ in headers]
                self.assertEqual(names, [n.lower() for n in names])
                for forbidden in ("connection", "keep-alive", "transfer-encoding", "upgrade"):
                    self.assertNotIn(forbidden, names)
                # HEAD: the length the body would have, no body (curl -I writes only the head to the output).
                version, status, headers, head = curl("-I", server.base + "/health", http=flag)
                self.assertEqual((version, status), ("2", 200))
                self.assertTrue(head.endswith(b"\r\n\r\n"), head)
                self.assertEqual(int(dict(headers)["content-length"]), len(body))
                # The same port still speaks HTTP/1.1 to a client that does not open with the preface.
                version, status, _, _ = curl(server.base + "/health", http="--http1.1")
                self.assertEqual((version, status), ("1.1", 200))

    def test_gateway_rules_hold_per_stream(self):
        cors = {"access-control-allow-origin": DEV_ORIGIN,
                "access-control-allow-methods": "GET, PUT, POST, DELETE",
                "access-control-allow-headers": "Authorization, Content-Type"}
        cases = [
            # name, curl arguments, status, body, CORS headers expected
            ("preflight", ["-X", "OPTIONS", "-H", f"Origin: {DEV_ORIGIN}"], 204, b"", True),
            ("foreign origin refused", ["-X", "POST", "-H", "Origin: https://evil.example", "--data", "{}"],
             400, UNIFORM, False),
            ("origin case matters", ["-X", "POST", "-H", "Origin: BRINDLEMOOR://APP", "--data", "{}"],
             400, UNIFORM, False),
            ("route failure is uniform", ["-X", "POST", "-H", f"Origin: {DEV_ORIGIN}", "--data", "{}"],
             400, UNIFORM, True),
            ("safe method skips the origin check", ["-H", "Origin: https://evil.example"], 400, UNIFORM, False),
        ]
        for name, tls, flag in self.ROADS:
            server = self.start(tls)
            for case, args, status, body, with_cors in cases:
                with self.subTest(road=name, case=case):
                    version, got, headers, got_body = curl(*args, server.base + "/membership/leave", http=flag)
                    self.assertEqual((version, got), ("2", status))
                    self.assertEqual(json.loads(got_body) if got_body else b"", body)
                    h = dict(headers)
                    self.assertEqual(h.get("x-content-type-options"), "nosniff")
                    self.assertEqual(h.get("cache-control"), "no-store")
                    self.assertEqual(h.get("vary"), "Origin", "every gateway reply varies on the origin")
                    for k, v in cors.items():
                        self.assertEqual(h.get(k), v if with_cors else None, k)
            # The two direct paths carry none of the gateway's headers; other methods get 405.
            with self.subTest(road=name, case="direct paths"):
                version, status, headers, body = curl("-X", "PUT", server.base + "/health", http=flag)
                self.assertEqual((version, status, body), ("2", 405, b""))
                self.assertNotIn("x-content-type-options", dict(headers))

    def test_body_over_the_limit_gets_the_uniform_reply(self):
        path = os.path.join(self.dir, "big.bin")
        with open(path, "wb") as f:
            f.write(b"x" * (MAX_BODY + 1))
        for name, tls, flag in self.ROADS:
            server = self.start(tls)
            for how, extra in [("declared length", []),
                               ("length unknown until the end", ["-H", "Content-Length:", "-H",
                                                                 "Transfer-Encoding: chunked"])]:
                with self.subTest(road=name, how=how):
                    version, status, headers, body = curl(
                        "-X", "POST", "-H", f"Origin: {APP_ORIGIN}", *extra, "--data-binary", "@" + path,
                        server.base + "/membership/leave", http=flag)
                    self.assertEqual((version, status, json.loads(body)), ("2", 400, UNIFORM))
                    self.assertEqual(dict(headers).get("access-control-allow-origin"), APP_ORIGIN)
            # The connection and the server carry on.
            self.assertEqual(curl(server.base + "/health", http=flag)[:2], ("2", 200))

    def test_socket_stays_on_http1(self):
        for name, tls, flag in self.ROADS:
            with self.subTest(road=name):
                server = self.start(tls)
                version, status, _, body = curl(server.base + "/socket", http=flag)
                self.assertEqual((version, status), ("2", 400))
                self.assertEqual(body, b"Connection header did not include 'upgrade'")

    def test_concurrent_streams_share_one_connection(self):
        count = 6
        for name, tls, flag in self.ROADS:
            with self.subTest(road=name):
                server = self.start(tls)
                urls = [server.base + "/health"] * count
                outs = []
                for _ in urls:
                    outs += ["-o", os.devnull]
                if not tls:
                    # This curl cannot reuse a prior-knowledge connection; the raw client multiplexes instead.
                    conn = RawH2(server.port)
                    for sid in range(1, 2 * count, 2):
                        conn.request(sid, "GET", "/health")
                    for sid in reversed(range(1, 2 * count, 2)):
                        self.assertEqual(conn.response(sid)[0], 200)
                    conn.close()
                    continue
                # Without --parallel-immediate curl waits for the first connection and multiplexes on it.
                result = subprocess.run(
                    ["curl", "-sS", "-k", flag, "--parallel", "--parallel-max", str(count), *outs,
                     "-w", "%{http_version} %{http_code} %{num_connects}\n", *urls],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = [l.split() for l in result.stdout.splitlines()]
                self.assertEqual(len(lines), count)
                self.assertTrue(all(l[:2] == ["2", "200"] for l in lines), lines)
                self.assertEqual(sum(int(l[2]) for l in lines), 1, lines)


    def test_a_stream_waiting_for_its_body_holds_up_no_other(self):
        # Quick answers go out from the pass that read their request; a handler that waits must not keep the
        # connection from reading, nor lose its own answer once its body is complete.
        for name, tls, _ in self.ROADS:
            with self.subTest(road=name):
                server = self.start(tls)
                conn = RawH2(server.port, tls=tls)
                conn.request(1, "POST", "/membership/leave", extra=[("content-length", "10")], end_stream=False)
                conn.send(frame(DATA, 0, 1, b'{"'))
                for sid in (3, 5, 7):
                    conn.request(sid, "GET", "/health")
                    self.assertEqual(conn.response(sid)[0], 200)
                self.assertNotIn(1, conn.held)  # still waiting for the rest of its body
                conn.send(frame(DATA, END_STREAM, 1, b'a":1}   '))
                self.assertEqual(conn.response(1)[0], 400)
                conn.close()


class Misbehaving(WithCertificate):
    """Malformed and hostile input on the plain road: the server answers or drops that peer and keeps serving."""

    def setUp(self):
        self.server = self.start(tls=False)

    def assert_still_serving(self):
        conn = RawH2(self.server.port)
        conn.request(1, "GET", "/health")
        self.assertEqual(conn.response(1)[0], 200)
        conn.close()
        self.assertEqual(curl(self.server.base + "/health")[:2], ("2", 200))
        self.assertIsNone(self.server.proc.poll())

    def test_protocol_errors_end_only_that_connection(self):
        cases = [
            ("garbage after the preface", b"\x00" * 3 + b"\xfe\x00" + b"\x00" * 4 + b"not a frame at all" * 20),
            ("frame on stream 0 that needs a stream", frame(HEADERS, END_HEADERS | END_STREAM, 0, b"\x82")),
            ("frame over the size limit", frame(HEADERS, END_HEADERS, 1, header_block(
                [(":method", "POST"), (":scheme", "http"), (":path", "/x"), (":authority", "a")]))
             + frame(DATA, 0, 1, b"z" * 40000)),
            ("window overflow", frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF))),
            ("data on a stream never opened", frame(DATA, END_STREAM, 7, b"hello")),
            ("upper-case header name", frame(HEADERS, END_HEADERS | END_STREAM, 1, header_block(
                [(":method", "GET"), (":scheme", "http"), (":path", "/health"), (":authority", "a"),
                 ("X-Upper", "1")]))),
        ]
        for name, payload in cases:
            with self.subTest(case=name):
                conn = RawH2(self.server.port)
                conn.send(payload)
                # Either the connection ends with GOAWAY, or the one stream is reset; never a crash.
                while True:
                    f = conn.read_frame()
                    if f is None or f[0] in (GOAWAY, RST_STREAM):
                        break
                conn.close()
                self.assert_still_serving()

    def test_header_list_over_the_limit_resets_the_stream_then_closes_the_connection(self):
        conn = RawH2(self.server.port)
        fields = [(":method", "GET"), (":scheme", "http"), (":path", "/health"), (":authority", "a")]
        fields += [(f"x-filler-{i}", "v" * 8000) for i in range(10)]  # about 80 KiB in one header list
        block = header_block(fields)
        chunks = [block[i:i + 16384] for i in range(0, len(block), 16384)]

        def oversized(stream):
            data = frame(HEADERS, END_STREAM, stream, chunks[0])
            for i, chunk in enumerate(chunks[1:], 1):
                data += frame(CONTINUATION, END_HEADERS if i == len(chunks) - 1 else 0, stream, chunk)
            return data

        # The first list past the limit resets its stream, decoded no further.
        conn.send(oversized(1))
        self.assertEqual(conn.response(1), ("reset", INTERNAL_ERROR))
        # A 12000-byte token still fits, on the same connection.
        conn.request(3, "GET", "/health", extra=[("authorization", "Bearer " + "t" * 12000)])
        self.assertEqual(conn.response(3)[0], 200)
        # The second closes the connection.
        conn.send(oversized(5))
        self.assertEqual(conn.goaway()[1], ENHANCE_YOUR_CALM)
        conn.close()
        self.assert_still_serving()

    def test_stream_reset_mid_body(self):
        conn = RawH2(self.server.port)
        conn.request(1, "POST", "/membership/leave", extra=[("content-length", "100000")], end_stream=False)
        conn.send(frame(DATA, 0, 1, b"a" * 15000) + frame(DATA, 0, 1, b"b" * 15000))
        conn.send(frame(RST_STREAM, 0, 1, struct.pack(">I", CANCEL)))
        # The connection serves the next stream; the cancelled one never answers.
        conn.request(3, "GET", "/health")
        self.assertEqual(conn.response(3)[0], 200)
        # A body cut short by its own END_STREAM against its declared length is a stream error, not a crash.
        conn.request(5, "POST", "/membership/leave", extra=[("content-length", "100")], end_stream=False)
        conn.send(frame(DATA, END_STREAM, 5, b"short"))
        self.assertEqual(conn.response(5)[0], "reset")
        conn.request(7, "GET", "/health")
        self.assertEqual(conn.response(7)[0], 200)
        conn.close()
        self.assert_still_serving()

    def test_many_streams_beyond_the_concurrency_limit(self):
        conn = RawH2(self.server.port)
        # Wait for the server's SETTINGS to be acknowledged so its stream limit applies.
        conn.send(frame(PING, 0, 0, b"12345678"))
        while conn.read_frame()[0] != PING:
            pass
        # 150 streams whose bodies never come, in one write so they arrive together: all but four are refused
        # for their bodies, but only after nghttp2 has seen them all open.
        pairs = lambda sid: [(":method", "POST"), (":scheme", "http"), (":path", "/membership/leave"),
                             (":authority", "127.0.0.1")]
        conn.send(b"".join(frame(HEADERS, END_HEADERS, sid, header_block(pairs(sid))) for sid in range(1, 301, 2)))
        # Past the announced 32 (as many as may have handlers running) the peer is in breach: the connection
        # ends, naming stream 63 (the 32nd) as the last one taken.
        self.assertEqual(conn.goaway(), (63, PROTOCOL_ERROR))
        conn.close()
        self.assert_still_serving()


def rss_bytes(pid):
    return rss_kib(pid) * 1024


def malformed_request(stream):
    """A request nghttp2 answers with RST_STREAM PROTOCOL_ERROR: a connection-specific header."""
    pairs = [(":method", "GET"), (":scheme", "http"), (":path", "/health"), (":authority", "a"),
             ("connection", "close")]
    return frame(HEADERS, END_HEADERS | END_STREAM, stream, header_block(pairs))


def window_overflow(stream):
    """A stream whose window is pushed past 2^31 - 1: RST_STREAM FLOW_CONTROL_ERROR."""
    pairs = [(":method", "GET"), (":scheme", "http"), (":path", "/health"), (":authority", "a")]
    grow = struct.pack(">I", 0x7FFFFFFF)
    return (frame(HEADERS, END_HEADERS, stream, header_block(pairs)) + frame(WINDOW_UPDATE, 0, stream, grow)
            + frame(WINDOW_UPDATE, 0, stream, grow))


def empty_data(stream):
    """A body that never comes: one request, then empty DATA frames that end nothing."""
    if stream == 1:
        pairs = [(":method", "POST"), (":scheme", "http"), (":path", "/membership/leave"), (":authority", "a"),
                 ("content-length", "10")]
        return frame(HEADERS, END_HEADERS, 1, header_block(pairs))
    return frame(DATA, 0, 1) * 500


def never_reading(port, make, count, tls=False):
    """Sends `make(stream)` for `count` streams 1, 3, 5, ... without reading (until the server stops taking
    them), then reads what came: the error code of the server's GOAWAY, or None. What is sent stays below what
    the server reads and drops after a GOAWAY, so the connection ends with a close, not a reset that would
    discard the GOAWAY on its way."""
    conn = RawH2(port, tls=tls)
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    conn.sock.settimeout(2)
    try:
        for stream in range(1, 2 * count, 2):
            conn.send(make(stream))
    except (OSError, ssl.SSLError):
        pass  # the server has stopped reading, or closed
    conn.sock.settimeout(10)
    try:
        found = conn.goaway()
    except (OSError, ssl.SSLError):
        found = None
    conn.close()
    return None if found is None else found[1]


class Floods(WithCertificate):
    """Clients that cost the server work for nothing are cut with GOAWAY ENHANCE_YOUR_CALM, and what they cost
    meanwhile stays within bounds."""

    def test_never_reading_clients_are_cut_and_memory_stays_bounded(self):
        cases = [("malformed requests", malformed_request), ("window overflows", window_overflow)]
        for road, tls in [("plain", False), ("tls", True)]:
            server = self.start(tls, limits="response_budget=4194304")
            for name, make in cases:
                with self.subTest(road=road, case=name):
                    before = rss_bytes(server.proc.pid)
                    codes, peak = [], [before]
                    done = threading.Event()

                    def sample():
                        while not done.wait(0.05):
                            peak.append(rss_bytes(server.proc.pid))

                    watcher = threading.Thread(target=sample)
                    watcher.start()
                    clients = [threading.Thread(target=lambda: codes.append(never_reading(server.port, make, 2000, tls)))
                               for _ in range(4)]
                    for c in clients:
                        c.start()
                    for c in clients:
                        c.join()
                    done.set()
                    watcher.join()
                    self.assertEqual(codes, [ENHANCE_YOUR_CALM] * 4)
                    self.assertLess(max(peak) - before, 64 << 20, f"{before} -> {max(peak)}")
                    self.assertEqual(curl(server.base + "/health",
                                          http="--http2" if tls else "--http2-prior-knowledge")[:2], ("2", 200))

    def test_a_client_that_never_reads_is_not_read_either(self):
        # Well-formed requests, their answers never read: the server stops taking requests (it stops reading, or
        # cuts the connection) long before the client runs out of streams, and its memory stays bounded.
        server = self.start(False, limits="response_budget=4194304")
        pairs = [(":method", "GET"), (":scheme", "http"), (":path", "/health"), (":authority", "a")]
        conn = RawH2(server.port)
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        conn.sock.settimeout(2)
        before = rss_bytes(server.proc.pid)
        sent, stopped = 0, None
        try:
            for stream in range(1, 400001, 200):
                conn.send(b"".join(frame(HEADERS, END_HEADERS | END_STREAM, sid, header_block(pairs))
                                   for sid in range(stream, stream + 200, 2)))
                sent += 100
        except (OSError, ssl.SSLError) as e:
            stopped = e
        grown = rss_bytes(server.proc.pid) - before
        conn.close()
        self.assertIsNotNone(stopped, f"all {sent} requests were taken")
        self.assertLess(grown, 64 << 20)
        self.assertEqual(curl(server.base + "/health")[:2], ("2", 200))

    def test_empty_data_flood_is_cut(self):
        server = self.start(False)
        self.assertEqual(never_reading(server.port, empty_data, 30), ENHANCE_YOUR_CALM)
        self.assertEqual(curl(server.base + "/health")[:2], ("2", 200))

    def test_empty_data_does_not_keep_a_connection_open(self):
        server = self.start(False, limits="idle_ms=1000,head_ms=1000")
        conn = RawH2(server.port)
        # The request's own stream stays open from the client's side: its empty frames reach the session.
        pairs = [(":method", "GET"), (":scheme", "http"), (":path", "/health"), (":authority", "a")]
        conn.send(frame(HEADERS, END_HEADERS, 1, header_block(pairs)))
        self.assertEqual(conn.response(1)[0], 200)
        started = time.monotonic()
        conn.sock.settimeout(0.1)
        found = None
        while time.monotonic() - started < 5 and found is None:
            try:
                conn.send(frame(DATA, 0, 1))
                f = conn.read_frame()
                if f is not None and f[0] == GOAWAY:
                    found = struct.unpack(">II", f[3][:8])[1]
            except (socket.timeout, OSError):
                pass
        conn.close()
        self.assertEqual(found, NO_ERROR)
        self.assertLess(time.monotonic() - started, 3)


class PeersThatTakeNothing(WithCertificate):
    """A client that asks for answers and takes none of them is cut after the paused write's time, though the
    kernel's buffers took every write the server made; one that reads them at the same pace keeps its
    connection."""

    PAUSED = "paused_ms=1000"

    def ask_every_fifth_of_a_second(self, conn, seconds, read):
        """GET /health on streams 1, 3, ... for `seconds`, reading each answer or none; the statuses read, and
        whether the server cut the connection meanwhile."""
        pairs = [(":method", "GET"), (":scheme", "http"), (":path", "/health"), (":authority", "a")]
        statuses, stream, until = [], 1, time.monotonic() + seconds
        try:
            while time.monotonic() < until:
                conn.send(frame(HEADERS, END_HEADERS | END_STREAM, stream, header_block(pairs)))
                if read:
                    statuses.append(conn.response(stream)[0])
                stream += 2
                time.sleep(0.2)
        except OSError:  # ssl.SSLError included: the connection was reset
            return statuses, True
        return statuses, False

    def test_a_client_that_takes_none_of_its_answers_is_cut(self):
        for road, tls in [("plain", False), ("tls", True)]:
            with self.subTest(road=road):
                server = self.start(tls, limits=self.PAUSED)
                # A small receive buffer: the answers soon wait in the server's socket, never in its own buffers.
                conn = RawH2(server.port, tls=tls, receive_buffer=4096)
                self.addCleanup(conn.close)
                _, cut = self.ask_every_fifth_of_a_second(conn, 15, read=False)
                self.assertTrue(cut, "still open after 15 s")  # the idle time (30 s) never ran out meanwhile
                reader = RawH2(server.port, tls=tls, receive_buffer=4096)
                self.addCleanup(reader.close)
                statuses, cut = self.ask_every_fifth_of_a_second(reader, 4, read=True)
                self.assertFalse(cut)
                self.assertEqual(set(statuses), {200})
                self.assertGreater(len(statuses), 10)


class IdleBuffers(WithCertificate):
    """What a connection keeps while it waits for its next request."""

    def grown_per_connection(self, server, open_one, count=150):
        """Resident memory per connection left open after `open_one` served one exchange on it."""
        warm = [open_one() for _ in range(10)]  # the allocator's first arenas and the threads' first buffers
        before = rss_bytes(server.proc.pid)
        held = [open_one() for _ in range(count)]
        grown = rss_bytes(server.proc.pid) - before
        for c in warm + held:
            c.close()
        return grown / count

    def test_an_idle_http1_connection_gives_back_its_head_buffer(self):
        # A 48 KiB head (a long cookie) grows the read buffer; a connection waiting for its next request keeps
        # only what the next head needs, not the 48 KiB.
        server = self.start(False)

        def open_one():
            s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\nX-Pad: " + b"p" * (48 * 1024) + b"\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got or not got.endswith(b"}"):
                chunk = s.recv(65536)
                self.assertTrue(chunk, got)
                got += chunk
            self.assertTrue(got.startswith(b"HTTP/1.1 200"), got[:40])
            return s

        self.assertLess(self.grown_per_connection(server, open_one), 24 * 1024)


class GracefulStop(WithCertificate):
    def test_interrupt_with_an_open_stream_lets_it_finish(self):
        for name, tls in [("plain", False), ("tls", True)]:
            with self.subTest(road=name):
                server = self.start(tls)
                conn = RawH2(server.port, tls=tls)
                conn.request(1, "POST", "/membership/leave", extra=[("origin", APP_ORIGIN)], end_stream=False)
                conn.send(frame(DATA, 0, 1, b"{"))
                # Make sure the server has taken stream 1 before the stop begins.
                conn.send(frame(PING, 0, 0, b"abcdefgh"))
                while conn.read_frame()[0] != PING:
                    pass
                server.proc.send_signal(signal.SIGINT)
                self.assertEqual(conn.goaway(), (1, NO_ERROR))
                # The stream announced as taken still completes after GOAWAY.
                conn.send(frame(DATA, END_STREAM, 1, b"}"))
                self.assertEqual(conn.response(1)[0], 400)
                self.assertIsNone(conn.read_frame())  # then the server closes the connection
                conn.close()
                self.assertEqual(server.proc.wait(timeout=20), 0)

    def test_interrupt_with_idle_connections_exits_zero(self):
        for name, tls, flag in BothRoads.ROADS:
            with self.subTest(road=name):
                server = self.start(tls)
                self.assertEqual(curl(server.base + "/health", http=flag)[:2], ("2", 200))
                conn = RawH2(server.port, tls=tls)
                conn.request(1, "GET", "/health")
                self.assertEqual(conn.response(1)[0], 200)
                server.proc.send_signal(signal.SIGINT)
                self.assertEqual(conn.goaway(), (1, NO_ERROR))
                self.assertEqual(server.proc.wait(timeout=30), 0)
                self.assertEqual(server.proc.stdout.read(), "")  # nothing after the banner
                self.assertEqual(server.proc.stderr.read(), "")
                conn.close()


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
