#!/usr/bin/env python3
"""What a client that never authenticates can take: connection caps, the server-wide body budget and the
deadlines trickling cannot refresh. Small limits come through BRINDLEMOOR_TEST_TRANSPORT_LIMITS.
Usage: limits_test.py PATH_TO_BINARY"""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import brindlemoor_e2e as e2e  # noqa: E402
import http2_test as h2  # noqa: E402

LIMITS = "connections=3,per_peer=2,body_budget=1048576,head_ms=1500,idle_ms=1500"
REFUSED_STREAM = 7


def closed_by_server(sock, timeout):
    """True when the server ends the connection within `timeout` (what it sends before is ignored)."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def connect_from(source, port):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def health_from(source, port):
    with connect_from(source, port) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        s.settimeout(10)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data.split(b" ", 2)[1]


class Limits(e2e.TempDirTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        config, _ = e2e.write_config(self.dir)
        self.server = e2e.Server(config, env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": LIMITS}).start()
        self.addCleanup(self.server.stop)
        self.port = self.server.port

    def hold(self, source):
        s = connect_from(source, self.port)
        self.addCleanup(s.close)
        return s

    def test_connection_caps_close_the_next_connection_unread(self):
        # Per peer: the third connection from one address is closed at once, another address is served.
        held = [self.hold("127.0.0.1"), self.hold("127.0.0.1")]
        self.assertTrue(closed_by_server(self.hold("127.0.0.1"), 5))
        self.assertEqual(health_from("127.0.0.2", self.port), b"200")
        # In total: with three open, a fourth address is refused too; a freed place is taken again.
        held.append(self.hold("127.0.0.3"))
        self.assertTrue(closed_by_server(self.hold("127.0.0.4"), 5))
        held.pop().close()
        deadline = time.monotonic() + 10
        while True:  # the server notices the close on its own time
            try:
                self.assertEqual(health_from("127.0.0.4", self.port), b"200")
                break
            except (ConnectionResetError, IndexError):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)

    def test_body_over_the_budget_is_refused_before_it_is_read(self):
        cases = [("HTTP/1.1", b"Content-Length: 2000000\r\n"),
                 ("chunked, reserved at the route's limit", b"Transfer-Encoding: chunked\r\n")]
        for name, length in cases:
            with self.subTest(name), connect_from("127.0.0.1", self.port) as s:
                s.sendall(b"POST /files/x HTTP/1.1\r\nHost: x\r\n" + length + b"\r\n")
                s.settimeout(10)
                head = s.recv(65536)  # answered although no byte of the body was sent
                self.assertTrue(head.startswith(b"HTTP/1.1 503 "), head)
                self.assertIn(b"\r\nretry-after: 5\r\n", head.lower())
                self.assertTrue(closed_by_server(s, 10))
        # A body within the budget still reaches the gateway (which refuses the route uniformly).
        status, _, _ = self.server.request("PUT", "/files/x", body=b"x" * 500000)
        self.assertEqual(status, 400)

    def test_http2_bodies_beyond_the_budget_and_the_stream_cap(self):
        conn = h2.RawH2(self.port)
        self.addCleanup(conn.close)
        conn.request(1, "POST", "/files/x", extra=[("content-length", "2000000")], end_stream=False)
        self.assertEqual(conn.response(1), (503, b"Server busy"))
        # Four streams may wait for their bodies; the fifth is refused, safe to retry.
        for sid in (3, 5, 7, 9, 11):
            conn.request(sid, "POST", "/files/x", extra=[("content-length", "10")], end_stream=False)
        self.assertEqual(conn.response(11), ("reset", REFUSED_STREAM))
        conn.send(h2.frame(h2.DATA, h2.END_STREAM, 3, b"0123456789"))
        self.assertEqual(conn.response(3)[0], 400)

    def test_trickled_preface_and_ping_only_connections_meet_the_deadline(self):
        # A byte of the preface every 0.2 s would take 4.8 s; the deadline is 1.5 s from the accept.
        with connect_from("127.0.0.1", self.port) as s:
            started = time.monotonic()
            closed = False
            for byte in h2.PREFACE:
                try:
                    s.sendall(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                if closed_by_server(s, 0.2):
                    closed = True
                    break
            self.assertTrue(closed)
            self.assertLess(time.monotonic() - started, 4)
        # The same for a head trickled over HTTP/1.1.
        with connect_from("127.0.0.1", self.port) as s:
            started = time.monotonic()
            for byte in b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100:
                try:
                    s.sendall(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    break
                if closed_by_server(s, 0.05):
                    break
            self.assertLess(time.monotonic() - started, 4)
        # HTTP/2 with only PINGs (answered) and SETTINGS, before any request (the first-head deadline) and after
        # one (the idle time): closed all the same, with GOAWAY, which the reset of the still-sending client may
        # overtake.
        for first_request in (False, True):
            with self.subTest(first_request=first_request):
                conn = h2.RawH2(self.port)
                self.addCleanup(conn.close)
                started = time.monotonic()
                if first_request:
                    conn.request(1, "GET", "/health")
                    self.assertEqual(conn.response(1)[0], 200)
                    started = time.monotonic()
                conn.sock.settimeout(0.2)
                ended = False
                while not ended and time.monotonic() - started < 6:
                    try:
                        conn.send(h2.frame(h2.PING, 0, 0, b"12345678") + h2.frame(h2.SETTINGS, 0, 0))
                        f = conn.read_frame()
                        ended = f is None or f[0] == h2.GOAWAY
                    except socket.timeout:
                        continue
                    except (BrokenPipeError, ConnectionResetError):
                        ended = True
                self.assertTrue(ended)
                self.assertLess(time.monotonic() - started, 5)


class HostHeader(e2e.TempDirTestCase, unittest.TestCase):
    def test_http11_needs_exactly_one_host(self):
        config, _ = e2e.write_config(self.dir)
        server = e2e.Server(config).start()
        self.addCleanup(server.stop)
        cases = [(b"GET /health HTTP/1.1\r\n\r\n", b"400"),
                 (b"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"400"),
                 (b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n", b"200"),
                 (b"GET /health HTTP/1.0\r\n\r\n", b"200")]
        for request, status in cases:
            with self.subTest(request), socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                s.sendall(request)
                self.assertEqual(s.recv(65536).split(b" ", 2)[1], status)


if __name__ == "__main__":
    e2e.parse_args()
    h2.BINARY = e2e.SERVER
    unittest.main(verbosity=2)
