"""TLS end to end on the real binary: the handshake and the protocol ALPN chooses, connections that sat idle
(their record buffers given back) serving again with messages many records long, and the graceful stop.

Usage: tls_test.py PATH_TO_BINARY"""
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import http2_test as h2  # noqa: E402
import socket_test as st  # noqa: E402
import websocket  # noqa: E402  python3-websocket

HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


def tls_socket(port, alpn=None, version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    if alpn is not None:
        ctx.set_alpn_protocols(alpn)
    if version is not None:
        ctx.minimum_version = ctx.maximum_version = version
    sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10), server_hostname="localhost")
    sock.settimeout(10)
    return sock


def http1_health(sock):
    """One /health on a kept-alive HTTP/1.1 connection: the status line's code."""
    sock.sendall(HEALTH)
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith(b"}"):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.split(b" ")[1] if data.startswith(b"HTTP/1.1 ") else data


class H2OnSocket(h2.RawH2):
    """The raw HTTP/2 client on a TLS socket made here (any ALPN, or none)."""

    def __init__(self, sock):
        self.sock, self.buf, self.held = sock, b"", {}
        self.sock.sendall(h2.PREFACE + h2.frame(h2.SETTINGS, 0, 0, struct.pack(">HI", 1, 0)))


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = st.Server(tls=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_handshake_and_the_protocol_alpn_chooses(self):
        # (case, offered, TLS version, chosen, spoken): no ALPN at all leaves the choice to the first bytes.
        cases = [("both offered, TLS 1.3", ["h2", "http/1.1"], None, "h2", "h2"),
                 ("http/1.1 only", ["http/1.1"], None, "http/1.1", "http/1.1"),
                 ("none of ours", ["spdy/3"], None, None, "http/1.1"),
                 ("no ALPN, HTTP/1.1", None, None, None, "http/1.1"),
                 ("no ALPN, h2 preface", None, None, None, "h2"),
                 ("TLS 1.2", ["h2", "http/1.1"], ssl.TLSVersion.TLSv1_2, "h2", "h2")]
        for name, offered, version, chosen, spoken in cases:
            with self.subTest(name):
                sock = tls_socket(self.server.port, offered, version)
                try:
                    self.assertEqual(sock.selected_alpn_protocol(), chosen)
                    if version == ssl.TLSVersion.TLSv1_2:
                        self.assertEqual(sock.version(), "TLSv1.2")
                        self.assertTrue(sock.cipher()[0].startswith("ECDHE-"), sock.cipher())
                    if spoken == "h2":
                        conn = H2OnSocket(sock)
                        conn.request(1, "GET", "/health")
                        self.assertEqual(conn.response(1)[0], 200)
                    else:
                        self.assertEqual(http1_health(sock), b"200")
                finally:
                    sock.close()

    def test_idle_connections_serve_again_with_long_messages(self):
        # Idle long enough that every buffer went back; then answers longer than several records each.
        owner_member, reader_member = st.Member("Owner"), st.Member("Reader")
        owner = self.server.connect(owner_member)
        owner.recv_type("snapshot")
        owner.request({"type": "claim", "secret": self.server.owner_code, "requestId": str(uuid.uuid4())})
        reader = self.server.connect(reader_member)
        reader.recv_type("snapshot")
        http1 = tls_socket(self.server.port, ["http/1.1"])
        conn = h2.RawH2(self.server.port, tls=True)
        try:
            self.assertEqual(http1_health(http1), b"200")
            conn.request(1, "GET", "/health")
            self.assertEqual(conn.response(1)[0], 200)
            room = next(r["id"] for r in owner.snapshot["rooms"] if r["type"] == "chat")
            reply = owner.request({"type": "envelope", "id": str(uuid.uuid4()), "roomId": room, "kind": "init",
                                   "data": "QUJD"})
            self.assertEqual(reply["type"], "success", reply)
            reader.recv_type("envelope")
            for round_ in range(2):
                with self.subTest(round=round_):
                    time.sleep(1.5)
                    data = "QUJD" * 30000  # 120,000 characters: eight records
                    reply = owner.request({"type": "envelope", "id": str(uuid.uuid4()), "roomId": room,
                                           "kind": "message", "data": data})
                    self.assertEqual(reply["type"], "success", str(reply)[:200])
                    self.assertEqual(reader.recv_type("envelope")["event"]["data"], data)
                    self.assertEqual(http1_health(http1), b"200")
                    stream = 3 + 2 * round_
                    conn.request(stream, "GET", "/health")
                    self.assertEqual(conn.response(stream)[0], 200)
        finally:
            conn.close()
            http1.close()
            owner.close()
            reader.close()


class StopOverTls(unittest.TestCase):
    def test_stop_sends_1001_and_goaway(self):
        server = st.Server(tls=True)
        self.addCleanup(server.stop)
        member = server.connect(st.Member("M"))
        member.recv_type("snapshot")
        conn = h2.RawH2(server.port, tls=True)
        conn.request(1, "GET", "/health")
        self.assertEqual(conn.response(1)[0], 200)
        ends = {}

        def read_close():
            member.ws.settimeout(15)
            try:
                while True:
                    opcode, data = member.ws.recv_data(control_frame=True)
                    if opcode == websocket.ABNF.OPCODE_CLOSE:
                        ends["socket"] = int.from_bytes(data[:2], "big")
                        return
            except (websocket.WebSocketException, OSError) as e:
                ends["socket"] = repr(e)

        reader = threading.Thread(target=read_close)
        reader.start()
        server.process.send_signal(signal.SIGTERM)
        goaway = conn.goaway()
        reader.join(20)
        self.assertEqual(server.process.wait(timeout=30), 0)
        self.assertEqual(ends.get("socket"), 1001)
        self.assertIsNotNone(goaway)
        self.assertEqual(goaway[1], h2.NO_ERROR)
        conn.close()


if __name__ == "__main__":
    st.BINARY = os.path.abspath(sys.argv.pop(1))
    h2.BINARY = st.BINARY
    unittest.main(verbosity=2)
