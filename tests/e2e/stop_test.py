#!/usr/bin/env python3
"""Graceful stops with connections of every kind open: member sockets, idle and busy HTTP/1.1 and HTTP/2
connections, under load. The server must end with status 0 and nothing on standard error, which is also how a
sanitizer build reports a fault at the stop. Usage: stop_test.py PATH_TO_BINARY"""
import os
import signal
import socket
import sys
import threading
import time
import unittest
import uuid

import websocket  # python3-websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import http2_test as h2  # noqa: E402
import socket_test as st  # noqa: E402


def hammer(port, stop):
    """Plain /health requests on fresh and kept-alive connections until `stop` is set or the server goes."""
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                for _ in range(20):
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                    if not s.recv(65536):
                        break
        except OSError:
            if stop.wait(0.01):
                return


class Stop(unittest.TestCase):
    def run_stop(self, sig, load):
        server = st.Server()
        self.addCleanup(server.stop)
        sockets = []
        for name in ("Ada", "Bea"):
            client = server.connect(st.Member(name))
            client.recv_type("snapshot")
            sockets.append(client)
        idle = socket.create_connection(("127.0.0.1", server.port))
        half = socket.create_connection(("127.0.0.1", server.port))
        half.sendall(b"GET /health HTTP/1.1\r\n")  # a head that never ends
        conn2 = h2.RawH2(server.port)
        conn2.request(1, "GET", "/health")
        self.assertEqual(conn2.response(1)[0], 200)
        stop = threading.Event()
        workers = [threading.Thread(target=hammer, args=(server.port, stop)) for _ in range(4 if load else 0)]
        for w in workers:
            w.start()
        time.sleep(0.5 if load else 0)
        try:
            server.process.send_signal(sig)
            self.assertEqual(server.process.wait(timeout=30), 0)
        finally:
            stop.set()
            for w in workers:
                w.join()
            for c in sockets:
                c.close()
            for s in (idle, half):
                s.close()
            conn2.close()
        self.assertEqual(server.process.stderr.read(), "")

    def test_stop_with_sockets_open(self):
        cases = [("SIGINT", signal.SIGINT, False), ("SIGTERM", signal.SIGTERM, False),
                 ("SIGINT under load", signal.SIGINT, True), ("SIGTERM under load", signal.SIGTERM, True)]
        for name, sig, load in cases:
            with self.subTest(name):
                self.run_stop(sig, load)


class StopMidBurst(unittest.TestCase):
    """A stop while members keep sending: every socket gets its 1001 close frame, also those whose own envelope
    waits in the commit queue at that moment, before the process ends."""

    MEMBERS = 30
    ROUNDS = 3

    def test_every_member_gets_1001(self):
        for round_ in range(self.ROUNDS):
            with self.subTest(round=round_):
                self.run_round()

    def run_round(self):
        server = st.Server()
        self.addCleanup(server.stop)
        owner = server.connect(st.Member("Owner"))
        owner.recv_type("snapshot")
        reply = owner.request({"type": "claim", "secret": server.owner_code, "requestId": str(uuid.uuid4())})
        self.assertEqual(reply["type"], "success", reply)
        room = next(r["id"] for r in owner.snapshot["rooms"] if r["type"] == "chat")
        reply = owner.request({"type": "envelope", "id": str(uuid.uuid4()), "roomId": room, "kind": "init",
                               "data": "QUJD"})
        self.assertEqual(reply["type"], "success", reply)
        members = [server.connect(st.Member(f"M{i}")) for i in range(self.MEMBERS)]
        for m in members:
            m.recv_type("snapshot")
        ends = [None] * len(members)
        sending = threading.Event()
        sending.set()

        def member(i, client):
            """One envelope in flight at a time while sending; reads everything, and records how it ended."""
            client.ws.settimeout(0.05)
            waiting = False
            while True:
                if sending.is_set() and not waiting:
                    try:
                        client.send({"type": "envelope", "id": str(uuid.uuid4()), "roomId": room, "kind": "join",
                                     "data": "QUJD" * 20})
                        waiting = True
                    except OSError:
                        pass
                try:
                    opcode, data = client.ws.recv_data(control_frame=True)
                except websocket.WebSocketTimeoutException:
                    continue
                except (websocket.WebSocketConnectionClosedException, OSError):
                    ends[i] = "ended without a close frame"
                    return
                if opcode == websocket.ABNF.OPCODE_CLOSE:
                    ends[i] = (int.from_bytes(data[:2], "big"), data[2:].decode())
                    return
                if opcode == websocket.ABNF.OPCODE_TEXT and (b'"success"' in data or b'"error"' in data):
                    waiting = False

        threads = [threading.Thread(target=member, args=(i, c)) for i, c in enumerate(members)]
        for t in threads:
            t.start()
        time.sleep(1.0)
        try:
            server.process.send_signal(signal.SIGTERM)
            self.assertEqual(server.process.wait(timeout=30), 0)
        finally:
            sending.clear()
            for t in threads:
                t.join(timeout=30)
            for c in members + [owner]:
                c.close()
        self.assertEqual(ends, [(1001, "Reconnect to the community")] * len(members))
        self.assertEqual(server.process.stderr.read(), "")


if __name__ == "__main__":
    st.BINARY = h2.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
