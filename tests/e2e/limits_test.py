#!/usr/bin/env python3
"""What a client that never authenticates can take: connection caps, the server-wide body budget and the
deadlines trickling cannot refresh. Small limits come through BRINDLEMOOR_TEST_TRANSPORT_LIMITS.
Usage: limits_test.py PATH_TO_BINARY"""
import base64
import hashlib
import http.client
import json
import os
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import brindlemoor_e2e as e2e  # noqa: E402
import http2_test as h2  # noqa: E402
import socket_test as community  # noqa: E402  (the store writer, token signer and members)

LIMITS = "connections=3,per_peer=2,body_budget=1048576,head_ms=1500,idle_ms=1500"
REFUSED_STREAM = 7
CHUNK = 524288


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


def connect_from(source, port, timeout=None):
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def health_from(source, port):
    with connect_from(source, port) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        s.settimeout(10)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data.split(b" ", 2)[1]


def health_when_idle_gives_way(source, port, seconds=3):
    """/health from `source`, asked again while a place that is about to be idle is still refused."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return health_from(source, port)
        except (ConnectionResetError, IndexError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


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

    def test_connections_idle_between_requests_give_way_longest_idle_first(self):
        # Connections that finished a request and wait for the next give way to a newcomer when a cap is full:
        # per peer, a third connection from an address ends that address's longest idle one, and is served.
        held = [self.proven("127.0.0.1"), self.proven("127.0.0.1")]
        self.assertEqual(health_from("127.0.0.1", self.port), b"200")
        self.assertTrue(closed_by_server(held[0], 2))
        self.assertFalse(closed_by_server(held[1], 0.1))
        time.sleep(0.3)  # the server sees the /health connection close
        # In total: with three open, one each from three addresses, a fourth address ends the longest idle one.
        later = [self.eventually(lambda: self.proven("127.0.0.2")), self.eventually(lambda: self.proven("127.0.0.3"))]
        self.assertEqual(health_from("127.0.0.4", self.port), b"200")
        self.assertTrue(closed_by_server(held[1], 2))
        self.assertFalse(closed_by_server(later[0], 0.1))

    def test_a_client_holding_one_gets_its_second_while_another_holds_two(self):
        # The cap of three is full: one address holds two kept-alive connections, a client one. Taking one of
        # the two would only swap the peers' places, so the client's second connection takes its own first's.
        others = [self.proven("127.0.0.1"), self.proven("127.0.0.1")]
        first = self.eventually(lambda: self.proven("127.0.0.2"))
        time.sleep(1.2)  # the server has the three waiting for their next requests, the first past a second
        self.assertEqual(health_from("127.0.0.2", self.port), b"200")
        self.assertTrue(closed_by_server(first, 2))
        for s in others:
            self.assertFalse(closed_by_server(s, 0.1))

    def test_a_client_using_its_connection_takes_an_unused_place_from_a_peer_holding_one_more(self):
        # The cap of three is full: one address holds two connections idle for over a second, a client one it
        # has kept alive through two requests and just used. Its second connection takes one of the idle two.
        others = [self.proven("127.0.0.1"), self.proven("127.0.0.1")]
        time.sleep(1.2)
        first = self.eventually(lambda: self.proven("127.0.0.2"))
        first.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(first.recv(65536).startswith(b"HTTP/1.1 200 "))
        self.assertEqual(health_from("127.0.0.2", self.port), b"200")
        self.assertTrue(closed_by_server(others[0], 2))
        self.assertFalse(closed_by_server(others[1], 0.1))
        self.assertFalse(closed_by_server(first, 0.1))

    def eventually(self, attempt):
        """`attempt()` again while the server refuses it for a place it has not yet seen freed (10 s at most)."""
        deadline = time.monotonic() + 10
        while True:
            try:
                return attempt()
            except (ConnectionResetError, BrokenPipeError, IndexError):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)

    def proven(self, source):
        """A kept-alive connection that finished one request."""
        s = self.hold(source)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(10)
        head = s.recv(65536)
        if not head:  # closed unread: the place it needed is not free (yet)
            raise ConnectionResetError("closed unread")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
        return s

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
        # A body within the budget still reaches the gateway (which refuses the route uniformly). The places of
        # the connections just closed are free once the server has seen them close.
        status, _, _ = self.eventually(lambda: self.server.request("PUT", "/files/x", body=b"x" * 500000))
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

    def test_a_body_cut_short_by_the_peer_ends_the_connection(self):
        # The peer declares a body, sends one byte of it and closes its side: the server answers and closes
        # instead of keeping the connection (and its slot and body reservation) until the body's deadline.
        with connect_from("127.0.0.1", self.port) as s:
            s.sendall(b"POST /membership/leave HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx")
            s.shutdown(socket.SHUT_WR)
            self.assertTrue(closed_by_server(s, 10))


class Slots(e2e.TempDirTestCase, unittest.TestCase):
    """Connections that sent nothing give their places to newcomers."""

    def test_every_slot_held_by_silent_connections_still_answers_a_new_client(self):
        config, _ = e2e.write_config(self.dir)
        limits = "connections=4,per_peer=2,head_ms=60000"  # even shortened near the caps, 6 s at least
        server = e2e.Server(config, env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": limits}).start()
        self.addCleanup(server.stop)

        def silent(source):
            s = connect_from(source, server.port)
            self.addCleanup(s.close)
            time.sleep(0.1)  # accepted in this order
            return s

        first = [silent(f"127.0.0.{i}") for i in (1, 2, 3, 4)]
        started = time.monotonic()
        self.assertEqual(health_from("127.0.0.9", server.port), b"200")
        self.assertLess(time.monotonic() - started, 1)
        # The oldest silent connection made room.
        self.assertTrue(closed_by_server(first[0], 2))
        self.assertFalse(closed_by_server(first[1], 0.1))
        # Three left: one more fits. The next from the same address, which holds as many as any other, takes
        # its own oldest's place, not an older one elsewhere.
        mine = [silent("127.0.0.6"), silent("127.0.0.6")]
        self.assertTrue(closed_by_server(mine[0], 2))
        self.assertFalse(closed_by_server(first[1], 0.1))
        # Its next connection, a request this time, makes room from its own again.
        self.assertEqual(health_from("127.0.0.6", server.port), b"200")
        self.assertTrue(closed_by_server(mine[1], 2))
        self.assertFalse(closed_by_server(first[1], 0.1))
        self.assertFalse(closed_by_server(first[2], 0.1))


def in_flight_from(source, port):
    """A connection whose request waits for a body it was promised: in flight until the body's deadline."""
    s = connect_from(source, port)
    s.sendall(b"POST /access HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n")
    return s


class FairShares(unittest.TestCase):
    """Every place held: what is idle gives way, a request in flight and an admitted socket never do."""

    def test_idle_connections_give_way_busy_ones_and_sockets_do_not(self):
        owner = community.Member("Owner")
        patch = {"ownerId": owner.id,
                 "members": [{"id": owner.id, "name": owner.name, "publicKey": owner.public_key, "roleIds": []}]}
        # A body may take 7 s (5 s, then a byte a second): the requests in flight stay in flight meanwhile.
        server = community.Server(patch, env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS":
                                              "connections=3,per_peer=2,body_rate=1"})
        self.addCleanup(server.stop)
        self.addCleanup(server.process.kill)  # the requests left in flight are not what this is about
        member = server.connect(owner)
        self.addCleanup(member.close)
        member.recv_type("snapshot")
        busy = in_flight_from("127.0.0.2", server.port)
        self.addCleanup(busy.close)
        idle = socket.socket()
        self.addCleanup(idle.close)
        idle.bind(("127.0.0.3", 0))
        idle.connect(("127.0.0.1", server.port))
        idle.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        idle.settimeout(10)
        self.assertTrue(idle.recv(65536).startswith(b"HTTP/1.1 200 "))
        # A loaded server (the sanitizer build beside other tests) may not have read the waiting request's head
        # yet, and until it has, that connection is an unproven one that would rightly give way first.
        time.sleep(0.3)
        # Full: the socket, the request in flight and the idle connection. A new address is answered in the
        # idle one's place. The idle one counts as busy until the server is back waiting for its next head, which
        # under load may come after the client has read the answer: ask again for a moment.
        self.assertEqual(health_when_idle_gives_way("127.0.0.4", server.port), b"200")
        self.assertTrue(closed_by_server(idle, 2))
        self.assertFalse(closed_by_server(busy, 0.1))
        # With nothing idle left, a newcomer is closed unread.
        time.sleep(0.3)  # the server sees the /health connection close
        second = in_flight_from("127.0.0.5", server.port)
        self.addCleanup(second.close)
        self.assertFalse(closed_by_server(second, 0.3))
        with connect_from("127.0.0.6", server.port) as refused:
            refused.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(closed_by_server(refused, 2))
        # The request in flight gets its answer, and the socket still answers.
        busy.sendall(b"{}")
        busy.settimeout(10)
        head = busy.recv(65536)
        self.assertTrue(head.startswith(b"HTTP/1.1 ") and not head.startswith(b"HTTP/1.1 503"), head[:40])
        member.send({"type": "nothing-such", "requestId": str(uuid.uuid4())})
        self.assertIsNotNone(member.recv_type("error", timeout=5))


class Ipv6Peers(e2e.TempDirTestCase, unittest.TestCase):
    def test_an_ipv6_peer_has_one_share(self):
        # Every address of a /64 counts as one peer; on loopback only ::1 is there, so this shows the IPv6 count
        # itself (the /64 rule has its unit test).
        config, _ = e2e.write_config(self.dir)
        server = e2e.Server(config, host="::1", env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "per_peer=2"}).start()
        self.addCleanup(server.stop)
        held = []
        for _ in range(2):
            s = socket.create_connection(("::1", server.port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 "))
            held.append(s)
        # The share is full: a third connection ends the longest idle of the two.
        with socket.create_connection(("::1", server.port), timeout=10) as third:
            third.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(third.recv(65536).startswith(b"HTTP/1.1 200 "))
        self.assertTrue(closed_by_server(held[0], 5))
        self.assertFalse(closed_by_server(held[1], 0.1))
        held.pop().close()
        deadline = time.monotonic() + 10
        while True:  # the server notices the close on its own time
            with socket.create_connection(("::1", server.port), timeout=10) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                try:
                    if s.recv(65536).startswith(b"HTTP/1.1 200 "):
                        break
                except ConnectionResetError:
                    pass
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)


def client_hello_head(declared):
    """The first bytes of a TLS connection: a handshake record whose ClientHello declares `declared` bytes."""
    body = b"\x03\x03" + secrets.token_bytes(32)
    return b"\x16\x03\x01" + struct.pack(">H", 16384) + b"\x01" + declared.to_bytes(3, "big") + body


def tls_client(port, alpn, source="127.0.0.1"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    return ctx.wrap_socket(raw, server_hostname="localhost")


def slow_tls_health(port, source, pause):
    """/health over TLS from `source`, each flight of the client's handshake and its request sent `pause` seconds
    after what it answers: a client on a link with that round trip. The status, or None when the server closed."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with connect_from(source, port) as s:
        s.settimeout(10)

        def exchange(expect_reply=True):
            data = outgoing.read()
            if data:
                time.sleep(pause)
                s.sendall(data)
            if expect_reply:
                got = s.recv(65536)
                if not got:
                    raise ConnectionResetError("closed")
                incoming.write(got)

        try:
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    exchange()
            tls.write(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while b"\r\n" not in answer:
                exchange()
                try:
                    answer += tls.read(65536)
                except ssl.SSLWantReadError:
                    pass
                exchange(False)
            return answer.split(b" ", 2)[1]
        except (OSError, ssl.SSLError):
            return None


class TlsHandshakes(e2e.TempDirTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        config, _ = e2e.write_config(self.dir)
        self.server = e2e.Server(config, tls=e2e.make_test_certificate(self.dir),
                                 env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "handshakes=4,handshakes_per_peer=2"})
        self.server.start()
        self.addCleanup(self.server.stop)
        self.port = self.server.port

    def test_a_client_hello_over_16_kib_is_closed_before_the_handshake(self):
        # Each case from an address of its own, so that the handshakes of the cases before (which the server may
        # not have counted out yet) do not shorten this one's deadline: the handshake limit is then 10 s and never
        # below 2 s, so a close within 2 s is the check's, and one that has not come within 1 s is no close.
        cases = ((131000, True), (16385, True), (600, False))
        for i, (declared, closed) in enumerate(cases):
            with self.subTest(declared=declared), connect_from(f"127.0.3.{i + 1}", self.port) as s:
                s.sendall(client_hello_head(declared))
                self.assertEqual(closed_by_server(s, 2 if closed else 1), closed)

    def test_handshakes_in_progress_are_capped_oldest_first(self):
        def half_open(source):
            s = connect_from(source, self.port)
            self.addCleanup(s.close)
            s.sendall(b"\x16\x03")  # a record head cut short: the server waits for the rest
            return s
        # Per address: two in progress; a third from the address ends its oldest.
        a = [half_open("127.0.0.1"), half_open("127.0.0.1")]
        time.sleep(0.2)
        a.append(half_open("127.0.0.1"))
        self.assertTrue(closed_by_server(a[0], 2))
        self.assertFalse(closed_by_server(a[1], 0.2))
        # Server-wide: four in progress; a fifth ends the oldest of all (at once: a[1]'s own deadline, shortened
        # at its full cap, is 2 s), and a whole handshake still completes.
        b = [half_open("127.0.0.2"), half_open("127.0.0.3")]
        time.sleep(0.2)
        with tls_client(self.port, ["http/1.1"], "127.0.0.4") as c:
            self.assertTrue(closed_by_server(a[1], 0.5))
            self.assertFalse(closed_by_server(b[1], 0.1))
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(c.recv(65536).startswith(b"HTTP/1.1 200 "))

    def test_only_the_protocol_alpn_agreed_is_spoken(self):
        http1 = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [("h2 after http/1.1", ["http/1.1"], h2.PREFACE + h2.frame(h2.SETTINGS, 0, 0), None),
                 ("http/1.1 after h2", ["h2"], http1, None),
                 ("http/1.1 as agreed", ["http/1.1"], http1, b"HTTP/1.1 200 "),
                 ("h2 as agreed", ["h2"], h2.PREFACE + h2.frame(h2.SETTINGS, 0, 0), b"\x00\x00")]
        for name, alpn, sent, answer in cases:
            with self.subTest(name), tls_client(self.port, alpn) as c:
                self.assertEqual(c.selected_alpn_protocol(), alpn[0])
                c.sendall(sent)
                c.settimeout(5)
                try:
                    got = c.recv(65536)
                except (ConnectionResetError, ssl.SSLError):
                    got = b""
                if answer is None:
                    self.assertEqual(got, b"")
                else:
                    self.assertTrue(got.startswith(answer), got[:40])


class TlsFairShares(e2e.TempDirTestCase, unittest.TestCase):
    def test_a_slow_handshake_completes_while_strangers_churn_the_handshake_cap(self):
        config, _ = e2e.write_config(self.dir)
        server = e2e.Server(config, tls=e2e.make_test_certificate(self.dir),
                            env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "handshakes=8,handshakes_per_peer=2"}).start()
        self.addCleanup(server.stop)
        # Four addresses hold two unfinished handshakes each and open another at once for each one closed.
        stop = threading.Event()
        opened = [0]

        def strangers():
            import selectors
            sel = selectors.DefaultSelector()

            def open_one(source):
                try:
                    s = connect_from(source, server.port)
                    s.sendall(b"\x16\x03")
                    s.setblocking(False)
                    sel.register(s, selectors.EVENT_READ, source)
                    opened[0] += 1
                except OSError:
                    pass
            for i in range(8):
                open_one(f"127.0.5.{i % 4 + 1}")
            while not stop.is_set():
                for key, _ in sel.select(timeout=0.1):
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    if not stop.is_set():
                        open_one(key.data)
            for key in list(sel.get_map().values()):
                key.fileobj.close()
        churn = threading.Thread(target=strangers)
        churn.start()
        self.addCleanup(churn.join)
        self.addCleanup(stop.set)
        time.sleep(0.3)
        # Three round trips of 0.2 s each from another address: the strangers keep reconnecting meanwhile.
        self.assertEqual(slow_tls_health(server.port, "127.0.5.9", 0.2), b"200")
        self.assertGreater(opened[0], 8)

    def test_a_flood_past_its_rate_is_refused_alone_while_others_are_served(self):
        # One address opens connections as fast as it can, far past its rate, and resets each; the listener never
        # pauses for it (how long others' handshakes take beside it is the attack bench's figure): another
        # address's handshakes are all served meanwhile, and the flooding address's own are refused at once.
        config, _ = e2e.write_config(self.dir)
        server = e2e.Server(config, tls=e2e.make_test_certificate(self.dir),
                            env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "conn_burst=2,conn_rate=1"}).start()
        self.addCleanup(server.stop)
        stop = threading.Event()
        flooded = [0]

        def flood():
            reset = struct.pack("ii", 1, 0)
            while not stop.is_set() and flooded[0] < 200000:
                with socket.socket() as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
                    try:
                        s.bind(("127.0.7.1", 0))
                        s.connect(("127.0.0.1", server.port))
                        flooded[0] += 1
                    except OSError:
                        pass
        flooder = threading.Thread(target=flood)
        flooder.start()
        self.addCleanup(flooder.join)
        self.addCleanup(stop.set)
        time.sleep(0.3)
        for i in range(20):  # each from an address of its own, within its own rate
            with self.subTest(i), tls_client(server.port, ["http/1.1"], f"127.0.7.{i + 10}") as c:
                c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertTrue(c.recv(65536).startswith(b"HTTP/1.1 200 "))
        with connect_from("127.0.7.1", server.port) as over:
            self.assertTrue(closed_by_server(over, 2))
        self.assertGreater(flooded[0], 100)

    def test_a_connection_past_the_rate_whose_turn_comes_soon_waits_for_it(self):
        # A burst of one, then ten a second: the address's next connection waits a tenth of a second for its
        # turn, behind nothing, and is then served whole.
        config, _ = e2e.write_config(self.dir)
        limits = {"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "conn_burst=1,conn_rate=10"}
        server = e2e.Server(config, tls=e2e.make_test_certificate(self.dir), env=limits).start()
        self.addCleanup(server.stop)
        spent = connect_from("127.0.6.5", server.port)
        self.addCleanup(spent.close)
        with tls_client(server.port, ["http/1.1"], "127.0.6.5") as c:
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(c.recv(65536).startswith(b"HTTP/1.1 200 "))

    def test_an_address_past_its_connection_rate_is_closed_at_once_on_tls_only(self):
        config, _ = e2e.write_config(self.dir)
        limits = {"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "conn_burst=3,conn_rate=2"}
        server = e2e.Server(config, tls=e2e.make_test_certificate(self.dir), env=limits).start()
        self.addCleanup(server.stop)
        held = [connect_from("127.0.6.1", server.port) for _ in range(3)]
        for s in held:
            self.addCleanup(s.close)
        with connect_from("127.0.6.1", server.port) as over:
            started = time.monotonic()
            self.assertTrue(closed_by_server(over, 2))
            self.assertLess(time.monotonic() - started, 0.5)
        self.assertFalse(closed_by_server(held[0], 0.1))
        # Another address is served, and the first may connect again after half a second.
        with tls_client(server.port, ["http/1.1"], "127.0.6.2") as c:
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(c.recv(65536).startswith(b"HTTP/1.1 200 "))
        time.sleep(0.6)
        with tls_client(server.port, ["http/1.1"], "127.0.6.1") as c:
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(c.recv(65536).startswith(b"HTTP/1.1 200 "))
        # The plain road (behind a reverse proxy, every connection the proxy's) has no such rate.
        server.stop()
        plain = e2e.Server(config, env=limits).start()
        self.addCleanup(plain.stop)
        for _ in range(8):
            self.assertEqual(health_from("127.0.6.1", plain.port), b"200")


class OwnChurn(e2e.TempDirTestCase, unittest.TestCase):
    def test_on_the_plain_road_a_peer_at_its_share_replaces_its_own_at_its_rate(self):
        # An address holds its share of two; its newcomers take their places from its own at its rate (a burst of
        # one, then five a second): one at once, the next in its turn, and one whose turn is further off is
        # closed unread. Another address is not rated.
        config, _ = e2e.write_config(self.dir)
        limits = {"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "connections=20,per_peer=2,conn_burst=1,conn_rate=5"}
        server = e2e.Server(config, env=limits).start()
        self.addCleanup(server.stop)
        held = []
        for _ in range(2):
            s = connect_from("127.0.8.1", server.port, timeout=10)
            self.addCleanup(s.close)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 "))
            held.append(s)
        time.sleep(0.3)  # the server has both waiting for their next requests
        newcomers = [connect_from("127.0.8.1", server.port, timeout=10) for _ in range(3)]
        for s in newcomers:
            self.addCleanup(s.close)
        self.assertTrue(closed_by_server(newcomers[2], 0.2))
        for s in newcomers[:2]:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 "))
        for s in held:
            self.assertTrue(closed_by_server(s, 2))
        self.assertEqual(health_from("127.0.8.2", server.port), b"200")


class MemberBodies(unittest.TestCase):
    """Strangers holding the whole body budget leave a member's chunk upload its reserve; one member's token on
    many bodies, or a signed-in non-member's, does not take it away."""

    def community(self, limits, *others):
        """A community of an owner (and `others`) with one chat room; gives (server, owner, room)."""
        owner = community.Member("Owner")
        room = "5a0e7d2c-4d0f-4b43-9d8e-0c4f0e1b6a11"
        patch = {"ownerId": owner.id,
                 "members": [{"id": m.id, "name": m.name, "publicKey": m.public_key, "roleIds": []}
                             for m in (owner, *others)],
                 "rooms": [{"id": room, "name": "general", "type": "chat", "topic": "", "creatorId": owner.id,
                            "overwrites": []}]}
        server = community.Server(patch, env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": limits})
        self.addCleanup(server.stop)
        # Not a graceful stop: the connections left with their bodies unfinished are not what these tests are
        # about, and the stop would wait for them.
        self.addCleanup(server.process.kill)
        return server, owner, room

    def fill_budget(self, server):
        """Strangers from five addresses declare bodies until the budget is spent (each keeps its bodies open)."""
        held = []
        for i in range(5):
            held += declared_bodies(server.port, 4, 200 * 1024, source=f"127.0.1.{i + 1}")
        self.addCleanup(lambda: [s.close() for s in held])
        time.sleep(0.3)
        with connect_from("127.0.2.1", server.port) as s:
            s.sendall(b"POST /membership/leave HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n")
            s.settimeout(10)
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 503 "))  # the budget is full for strangers

    def test_a_members_chunk_upload_is_not_refused_for_strangers_bodies(self):
        server, owner, room = self.community("body_budget=1048576,member_reserve=1048576")
        token = server.token(owner, lifetime=3600)

        def call(method, path, body, headers=None):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            try:
                h = {"Authorization": "Bearer " + token, "Origin": e2e.APP_ORIGIN, **(headers or {})}
                conn.request(method, path, body=body, headers=h)
                res = conn.getresponse()
                return res.status, res.read()
            finally:
                conn.close()

        status, data = call("POST", "/files", json.dumps({"roomId": room, "size": CHUNK}).encode(),
                            {"Content-Type": "application/json"})
        self.assertEqual(status, 200, data)
        upload = json.loads(data)["id"]
        self.fill_budget(server)
        # The member's 512 KiB chunk is taken all the same.
        status, data = call("PUT", f"/files/{upload}/0", secrets.token_bytes(CHUNK + 28))
        self.assertEqual(status, 200, data)
        self.assertEqual(json.loads(data), {"ok": True})

    def test_one_token_holds_its_share_and_a_non_member_none(self):
        # A 2 MiB reserve, a member's share a chunk and a little.
        hoarder = community.Member("Hoarder")
        server, owner, room = self.community("body_budget=1048576,member_reserve=2097152,member_share=540000",
                                             hoarder)
        outsider = community.Member("Outsider")  # signed in, its token verifies, but not a member
        token = server.token(owner, lifetime=3600)
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        conn.request("POST", "/files", body=json.dumps({"roomId": room, "size": CHUNK}).encode(),
                     headers={"Authorization": "Bearer " + token, "Origin": e2e.APP_ORIGIN,
                              "Content-Type": "application/json"})
        res = conn.getresponse()
        data = res.read()
        self.assertEqual(res.status, 200, data)
        upload = json.loads(data)["id"]
        self.fill_budget(server)
        # The hoarder's first body draws on the reserve (it is held, unanswered); the next ones do not fit its
        # share, from this address or another; the outsider's does not draw at all.
        hoarder_token = server.token(hoarder, lifetime=3600)
        first = declared_bodies(server.port, 1, CHUNK + 28, source="127.0.3.1", token=hoarder_token)
        self.addCleanup(lambda: [s.close() for s in first])
        first[0].settimeout(1)
        self.assertRaises(socket.timeout, first[0].recv, 65536)
        cases = [("the hoarder's second body", "127.0.3.1", hoarder_token),
                 ("the hoarder's third, from another address", "127.0.3.2", hoarder_token),
                 ("a non-member's verified token", "127.0.3.3", server.token(outsider, lifetime=3600))]
        for name, source, bearer in cases:
            with self.subTest(name):
                [s] = declared_bodies(server.port, 1, 65537, source=source, token=bearer)
                with s:
                    s.settimeout(10)
                    self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 503 "))
        # Another member's chunk still fits the reserve.
        conn.request("PUT", f"/files/{upload}/0", body=secrets.token_bytes(CHUNK + 28),
                     headers={"Authorization": "Bearer " + token, "Origin": e2e.APP_ORIGIN})
        res = conn.getresponse()
        data = res.read()
        conn.close()
        self.assertEqual(res.status, 200, data)
        self.assertEqual(json.loads(data), {"ok": True})

    def test_an_unapproved_members_token_draws_nothing_once_a_password_is_set(self):
        member = community.Member("Member")
        server, owner, room = self.community("body_budget=1048576,member_reserve=2097152", member)
        owner_token, member_token = server.token(owner, lifetime=3600), server.token(member, lifetime=3600)
        self.fill_budget(server)

        def draws(token, source):
            """Whether a body with `token` is taken from the reserve (held unanswered) rather than refused."""
            [s] = declared_bodies(server.port, 1, 65537, source=source, token=token)
            with s:
                s.settimeout(1)
                try:
                    return not s.recv(65536).startswith(b"HTTP/1.1 503 ")
                except socket.timeout:
                    return True
        self.assertTrue(draws(member_token, "127.0.3.1"))
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        conn.request("POST", "/access/password", body=json.dumps({"password": "a server password"}).encode(),
                     headers={"Authorization": "Bearer " + owner_token, "Origin": e2e.APP_ORIGIN,
                              "Content-Type": "application/json"})
        res = conn.getresponse()
        self.assertEqual(res.status, 200, res.read())
        conn.close()
        # Not approved: its token verifies and it is still a member, but it draws nothing; the owner still does.
        self.assertFalse(draws(member_token, "127.0.3.2"))
        self.assertTrue(draws(owner_token, "127.0.3.3"))


# ---- clients that take what everybody shares (also driven by bench/attacks.py) ----

NOT_STORED = "/expressions/" + "0" * 64 + ".webp"  # a route that takes the state lock, without a token


def rapid_resets(port, stop, pairs=100, source="127.0.0.1"):
    """HEADERS + RST_STREAM pairs on one connection after another until `stop`; gives the connections used."""
    connections = 0
    while not stop.is_set():
        try:
            conn = h2.RawH2(port, source=source)
            conn.sock.settimeout(2)
        except OSError:
            time.sleep(0.05)
            continue
        connections += 1
        sid = 1
        try:
            while not stop.is_set():
                batch = b""
                for _ in range(pairs):
                    fields = [(":method", "GET"), (":scheme", "http"), (":path", NOT_STORED), (":authority", "a")]
                    batch += h2.frame(h2.HEADERS, h2.END_HEADERS | h2.END_STREAM, sid, h2.header_block(fields))
                    batch += h2.frame(h2.RST_STREAM, 0, sid, struct.pack(">I", h2.CANCEL))
                    sid += 2
                conn.send(batch)
                try:  # whatever the server sent meanwhile; an end means: reconnect
                    if conn.sock.recv(65536, socket.MSG_DONTWAIT) == b"":
                        break
                except BlockingIOError:
                    pass
        except OSError:
            pass
        conn.close()
    return connections


def zero_window_gets(port, path, count, source="127.0.0.1"):
    """One HTTP/2 connection that asks for `path` `count` times with every window shut; it never reads."""
    conn = h2.RawH2(port, settings=((1, 0), (2, 0), (4, 0)), source=source)
    for i in range(count):
        conn.request(1 + 2 * i, "GET", path)
    return conn


def never_reading_gets(port, path, count, source="127.0.0.1"):
    """`count` HTTP/1.1 connections that ask for `path` and never read; the receive buffers kept small."""
    held = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            held.append(s)
        except OSError:
            s.close()
    return held


def declared_bodies(port, count, length, source="127.0.0.1", token=None):
    """`count` connections that each declare a body of `length` bytes (with `token` as their bearer) and send one
    byte of it."""
    held = []
    auth = b"Authorization: Bearer %s\r\n" % token.encode() if token else b""
    for _ in range(count):
        s = socket.socket()
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(b"POST /membership/leave HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\nx" % (auth, length))
            held.append(s)
        except OSError:
            s.close()
    return held


def store_with_image(folder, size, storage_key_b64=None):
    """A configuration whose community shows a banner of `size` random bytes. Returns (config path, image path)."""
    key = secrets.token_bytes(32)
    config, values = e2e.write_config(folder, storage_key=base64.b64encode(key).decode())
    data = secrets.token_bytes(size)
    digest = hashlib.sha256(data).hexdigest()
    os.makedirs(os.path.join(folder, "branding"), exist_ok=True)
    with open(os.path.join(folder, "branding", f"banner-{digest}.webp"), "wb") as f:
        f.write(data)
    path = f"/branding/banner/{digest}.webp"
    document = {"id": values["id"], "name": "Moor", "ownerId": None, "setupHash": None, "rooms": [], "members": [],
                "roles": [{"id": "00000000-0000-4000-8000-000000000000", "name": "@everyone",
                           "color": "#99aab5", "permissions": ["viewChannel"], "position": 0}],
                "events": [], "audit": [], "access": {"passwordHash": "", "revision": 0, "approved": {}},
                "transfer": None, "branding": {"icon": None, "banner": path}}
    e2e.write_store(os.path.join(folder, "community.enc"), key, document)
    return config, path


class HealthProbe(threading.Thread):
    """Asks /health from another address every 0.1 s; keeps the slowest answer (a failure counts as 10 s)."""

    def __init__(self, port, source="127.0.0.2"):
        super().__init__(daemon=True)
        self.port, self.source = port, source
        self.stop = threading.Event()
        self.worst = 0.0

    def run(self):
        while not self.stop.wait(0.1):
            started = time.monotonic()
            try:
                ok = health_from(self.source, self.port) == b"200"
            except (OSError, IndexError):
                ok = False
            self.worst = max(self.worst, time.monotonic() - started if ok else 10.0)

    def finish(self):
        self.stop.set()
        self.join()
        return self.worst


SHARED = ("per_peer=64,body_budget=1048576,body_rate=65536,response_budget=4194304,response_conn=2097152,"
          "h2_handlers=8,stall_ms=1000")
MB = 1024 * 1024


class LedgerRefusals(e2e.TempDirTestCase, unittest.TestCase):
    """The ledger's refusal at accept on the plain road, with a small capacity: a new connection is charged what
    it may come to hold before it shows anything, and an answered one no longer is."""

    def test_a_peers_burst_is_refused_past_its_share_and_answered_connections_make_room(self):
        config, _ = e2e.write_config(self.dir)
        server = e2e.Server(config, env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "memory=2097152"}).start()
        self.addCleanup(server.stop)
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        # Another peer holds a connection: the fair share is half the capacity.
        held.append(connect_from("127.0.0.62", server.port))
        refused_at = None
        for i in range(40):
            s = connect_from("127.0.0.61", server.port)
            if closed_by_server(s, 0.3):
                s.close()
                refused_at = i
                break
            held.append(s)
        # Silent connections cost little in memory so far, but far more if each asked and did not read.
        self.assertIsNotNone(refused_at, "a burst of silent connections was never refused")
        self.assertGreaterEqual(refused_at, 8)
        self.assertEqual(health_from("127.0.0.63", server.port), b"200")
        for s in held[1:]:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            s.settimeout(5)
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))

        def taken():
            s = connect_from("127.0.0.61", server.port)
            held.append(s)
            return not closed_by_server(s, 0.3)
        self.assertTrue(any(taken() or time.sleep(0.1) for _ in range(20)),
                        "answered connections still count as unproven")


class SharedBudgets(e2e.TempDirTestCase, unittest.TestCase):
    """What all clients share stays bounded when one of them takes what it can: handlers, unsent responses and
    the body budget."""

    def setUp(self):
        super().setUp()
        config, self.image = store_with_image(self.dir, MB)
        self.server = e2e.Server(config, env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": SHARED}).start()
        self.addCleanup(self.server.stop)
        self.port = self.server.port

    def rss(self):
        return e2e.rss_kib(self.server.proc.pid) * 1024

    def test_rapid_resets_with_reconnects_cost_neither_memory_nor_health(self):
        before = self.rss()
        probe = HealthProbe(self.port)
        probe.start()
        stop = threading.Event()
        timer = threading.Timer(5, stop.set)
        timer.start()
        connections = rapid_resets(self.port, stop)
        worst = probe.finish()
        self.assertGreater(connections, 1)  # the server closed connections that kept resetting
        self.assertLess(self.rss() - before, 50 * MB)
        self.assertLess(worst, 1.0)
        # A well-behaved stream on a fresh connection is served.
        conn = h2.RawH2(self.port)
        self.addCleanup(conn.close)
        conn.request(1, "GET", "/health")
        self.assertEqual(conn.response(1)[0], 200)

    def test_unread_responses_stay_within_the_response_budget(self):
        # Served in full to a client that reads.
        status, headers, data = self.server.request("GET", self.image)
        self.assertEqual((status, len(data)), (200, MB))
        before = self.rss()
        conn = zero_window_gets(self.port, self.image, 100)
        self.addCleanup(conn.close)
        held = never_reading_gets(self.port, self.image, 20)
        for s in held:
            self.addCleanup(s.close)
        # Most streams are refused (too many handlers or too much unsent), and those answered wait at window 0
        # only until the stall time resets them.
        codes = {}
        conn.sock.settimeout(5)
        while len(codes) < 100:
            f = conn.read_frame()
            self.assertIsNotNone(f)
            if f[0] == h2.RST_STREAM:
                codes[f[2]] = struct.unpack(">I", f[3])[0]
        self.assertIn(REFUSED_STREAM, codes.values())
        self.assertIn(h2.CANCEL, codes.values())
        self.assertLess(self.rss() - before, 4 * MB + 16 * MB)  # the budget, and room for the server's own
        self.assertEqual(health_from("127.0.0.2", self.port), b"200")

    def test_one_peers_declared_bodies_leave_room_for_anothers_small_request(self):
        # Peer A declares bodies filling the whole budget and sends a byte of each.
        held = declared_bodies(self.port, 4, 262144) + declared_bodies(self.port, 16, 65536)
        for s in held:
            self.addCleanup(s.close)
        time.sleep(0.5)  # the bodies' reservations are taken before their bytes are read
        for source in ("127.0.0.2", "127.0.0.3"):
            with self.subTest(source=source):
                # Peer B's small body and a body it declares at a quarter of the budget still fit.
                for length in (100, 200000):
                    with connect_from(source, self.port) as s:
                        s.sendall(b"POST /membership/leave HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                                  % length + b"{" * length)
                        s.settimeout(10)
                        self.assertNotEqual(s.recv(65536).split(b" ", 2)[1], b"503")
        # Peer A's bodies trickle below the minimum rate: they are cut within seconds, not after the body time.
        started = time.monotonic()
        for s in held:
            self.assertTrue(closed_by_server(s, 15))
        self.assertLess(time.monotonic() - started, 15)


def parked_download(port, path, source):
    """An HTTP/2 connection that asks for `path` with every window wide open and does not read: once the socket
    buffers are full, the server's write of it waits."""
    conn = h2.RawH2(port, settings=((1, 0), (2, 0), (4, 1 << 30)), source=source)
    conn.send(h2.frame(h2.WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30)))
    conn.request(1, "GET", path)
    return conn


def read_parked(conn, size, outcome):
    """Reads what the server sent until the download is in, or the connection ends: `outcome` gets the code of a
    GOAWAY, or "served" with the bytes of the download."""
    conn.sock.settimeout(10)
    got = 0
    try:
        while got < size:
            f = conn.read_frame()
            if f is None:
                outcome.append(("closed", got))
                return
            kind, flags, sid, payload = f
            if kind == h2.GOAWAY:
                outcome.append(("goaway", struct.unpack(">I", payload[4:8])[0]))
                return
            if kind == h2.DATA and sid == 1:
                got += len(payload)
    except (OSError, ssl.SSLError):
        outcome.append(("closed", got))
        return
    outcome.append(("served", got))


class ParkedReaders(e2e.TempDirTestCase, unittest.TestCase):
    """What HTTP/2 connections hold while their writes wait for peers that do not read stays within one
    server-wide budget: past it, the longest-waiting writes are cut with GOAWAY, and the others are served."""

    def test_non_readers_past_the_budget_get_goaway(self):
        size = 2 * MB
        config, image = store_with_image(self.dir, size)
        # Each connection's waiting write holds 64 KiB and more: a few fit.
        server = e2e.Server(config, env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "parked_budget=262144"}).start()
        self.addCleanup(server.stop)
        conns = [parked_download(server.port, image, f"127.0.4.{i + 1}") for i in range(6)]
        for c in conns:
            self.addCleanup(c.close)
        time.sleep(0.3)  # the downloads fill the sockets, and their writes wait
        fresh = h2.RawH2(server.port, source="127.0.4.100")
        self.addCleanup(fresh.close)
        fresh.request(1, "GET", "/health")
        self.assertEqual(fresh.response(1)[0], 200)
        # A connection cut gets a second to take what is still being written: everybody reads now.
        outcomes = [[] for _ in conns]
        readers = [threading.Thread(target=read_parked, args=(c, size, o)) for c, o in zip(conns, outcomes)]
        for r in readers:
            r.start()
        for r in readers:
            r.join()
        found = [o[0] for o in outcomes]
        cut = [f for f in found if f[0] == "goaway"]
        self.assertGreaterEqual(len(cut), 1, found)
        self.assertEqual(set(cut), {("goaway", h2.ENHANCE_YOUR_CALM)}, found)
        self.assertEqual(found.count(("served", size)) + len(cut), len(conns), found)
        self.assertGreaterEqual(found.count(("served", size)), 1, found)
        self.assertEqual(health_from("127.0.4.101", server.port), b"200")


class IdleTls(e2e.TempDirTestCase, unittest.TestCase):
    def test_a_kept_alive_tls_connection_serves_its_next_requests(self):
        # Between requests the connection gives back its buffers (the TLS records' and the request head's); what
        # comes next is read as before: after a pause, pipelined, and split over two writes.
        config, _ = e2e.write_config(self.dir)
        server = e2e.Server(config, tls=e2e.make_test_certificate(self.dir)).start()
        self.addCleanup(server.stop)
        request = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
        large = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 20000 + b"\r\n\r\n"
        cases = [("a large head", [large], 1), ("after a pause", [request], 1), ("pipelined", [request * 3], 3),
                 ("split over two writes", [request[:10], request[10:]], 1), ("a large head again", [large], 1)]
        with tls_client(server.port, ["http/1.1"]) as c:
            c.settimeout(10)
            for name, writes, answers in cases:
                with self.subTest(name):
                    time.sleep(0.3)  # idle: nothing waits in any buffer
                    for w in writes:
                        c.sendall(w)
                        time.sleep(0.1)
                    data = b""
                    while data.count(b"HTTP/1.1 200 ") < answers or not data.endswith(b"}"):
                        chunk = c.recv(65536)
                        self.assertTrue(chunk, data)
                        data += chunk
                    self.assertEqual(data.count(b"HTTP/1.1 "), answers, data)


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



def read_until_closed(sock, timeout=10):
    sock.settimeout(timeout)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


class BodyFraming(e2e.TempDirTestCase, unittest.TestCase):
    def test_transfer_encoding_other_than_one_plain_chunked_is_refused_and_closed(self):
        config, _ = e2e.write_config(self.dir)
        server = e2e.Server(config).start()
        self.addCleanup(server.stop)
        # What follows each request would be read as a second request if the framing were guessed.
        follow = b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n"
        head = b"POST /health HTTP/1.1\r\nHost: a\r\n"
        cases = [("HTTP/1.0 with chunked", b"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
                 ("split by obs-fold", head + b"Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n"),
                 ("folded after chunked", head + b"Transfer-Encoding: chunked\r\n , identity\r\n\r\n0\r\n\r\n"),
                 ("identity, chunked", head + b"Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n"),
                 ("chunked twice", head + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
                 ("xchunked", head + b"Transfer-Encoding: xchunked\r\n\r\n"),
                 ("gzip", head + b"Transfer-Encoding: gzip\r\n\r\n")]
        for name, request in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                s.sendall(request + follow)
                data = read_until_closed(s)
                self.assertTrue(data.startswith(b"HTTP/1.1 400"), data[:40])
                self.assertEqual(data.count(b"HTTP/1.1 "), 1)
        # One plain chunked coding on HTTP/1.1 is read as such and the connection kept for the next request.
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n" + follow)
            data = b""
            while data.count(b"HTTP/1.1 200") < 2 and (chunk := s.recv(65536)):
                data += chunk
            self.assertEqual(data.count(b"HTTP/1.1 200"), 2, data[:80])


class TlsSuites(e2e.TempDirTestCase, unittest.TestCase):
    def test_tls12_without_forward_secrecy_or_aead_fails_the_handshake(self):
        import ssl
        import subprocess
        cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        # An RSA certificate: the one kind that static-RSA key exchange could use.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
        folder = os.path.join(self.dir, "server")
        os.mkdir(folder)
        server = h2.Server(folder, (cert, key))
        self.addCleanup(server.stop)
        cases = [("static RSA, CBC", ssl.TLSVersion.TLSv1_2, "AES128-SHA", None),
                 ("ECDHE, CBC", ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-SHA", None),
                 ("ECDHE, GCM", ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2"),
                 ("a TLS 1.3 client", ssl.TLSVersion.TLSv1_3, None, "TLSv1.3")]
        for name, version, ciphers, agreed in cases:
            with self.subTest(name):
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                ctx.maximum_version = version
                if ciphers:
                    ctx.set_ciphers(ciphers + ":@SECLEVEL=0")
                with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
                    if agreed is None:
                        with self.assertRaises(ssl.SSLError):
                            ctx.wrap_socket(raw, server_hostname="localhost")
                    else:
                        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                            self.assertEqual(s.version(), agreed)
                            s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))


if __name__ == "__main__":
    e2e.parse_args()
    h2.BINARY = e2e.SERVER
    community.BINARY = e2e.SERVER
    unittest.main(verbosity=2)
