#!/usr/bin/env python3
"""Repeats the attacks of clients that never authenticate (and one of members) against a server on loopback and
reports, per attack, the server's peak resident memory and the slowest /health answer (probed every 0.2 s from
another loopback address) and member socket round trip. Reports only; bounded in time, loopback only.
Usage: attacks.py PATH_TO_BINARY [SECONDS per attack, default 10]
Needs Debian's python3 (python3-websocket, python3-cryptography)."""
import os
import resource
import socket
import struct
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "lib"))
import http2_test as h2  # noqa: E402
import socket_test as st  # noqa: E402
from brindlemoor_e2e import rss_kib  # noqa: E402

BODY = 5 * 1024 * 1024 - 1
CHUNK = b"x" * 65536


class Watch:
    """Samples memory, /health and a member's socket round trip while an attack runs."""

    def __init__(self, server, member_client):
        self.server, self.client = server, member_client
        self.stop = threading.Event()
        self.peak = 0
        self.health_worst = 0.0
        self.health_failures = 0
        self.socket_worst = 0.0
        self.socket_failures = 0

    def health(self):
        started = time.monotonic()
        try:
            s = socket.socket()
            s.settimeout(5)
            s.bind(("127.0.0.250", 0))
            s.connect(("127.0.0.1", self.server.port))
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            ok = s.recv(65536).startswith(b"HTTP/1.1 200")
            s.close()
        except OSError:
            ok = False
        took = time.monotonic() - started
        self.health_worst = max(self.health_worst, took)
        if not ok or took > 1:
            self.health_failures += 1

    def round_trip(self):
        started = time.monotonic()
        try:
            self.client.send({"type": "nothing-such", "requestId": str(uuid.uuid4())})
            ok = self.client.recv_type("error", timeout=5) is not None
        except Exception:
            ok = False
        took = time.monotonic() - started
        self.socket_worst = max(self.socket_worst, took)
        if not ok or took > 1:
            self.socket_failures += 1

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kib(self.server.process.pid))
            self.health()
            self.round_trip()
            self.stop.wait(0.2)


def body_connections(port, count, stop, sources):
    """`count` connections each sending a 5 MiB - 1 body to /files as fast as the server takes it; a refused or
    closed one is opened again."""
    socks = [None] * count

    def opened(i):
        s = socket.socket()
        s.setblocking(False)
        s.bind((sources[i % len(sources)], 0))
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        return [s, b"PUT /files/x HTTP/1.1\r\nHost: x\r\nOrigin: brindlemoor://app\r\n"
                   b"Content-Length: %d\r\n\r\n" % BODY, 0]

    while not stop.is_set():
        for i in range(count):
            if socks[i] is None:
                try:
                    socks[i] = opened(i)
                except OSError:
                    continue
            s, head, sent = socks[i]
            try:
                if head:
                    n = s.send(head)
                    socks[i][1] = head[n:]
                elif sent < BODY:
                    socks[i][2] += s.send(CHUNK[:min(len(CHUNK), BODY - sent)])
                try:
                    if s.recv(65536, socket.MSG_DONTWAIT) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                socks[i] = None
        time.sleep(0.01)
    for entry in socks:
        if entry:
            entry[0].close()


def http2_streams(port, stop, streams=100):
    """One HTTP/2 connection with 100 streams each sending a 5 MiB - 1 body, within the windows it is given;
    refused streams are opened again."""
    while not stop.is_set():
        try:
            conn = h2.RawH2(port, settings=((1, 0), (2, 0), (4, 1 << 30)))
        except OSError:
            time.sleep(0.1)
            continue
        conn.sock.settimeout(0.05)
        window = {}
        sent = {}
        conn_window = 65535
        next_id = 1

        def open_stream():
            nonlocal next_id
            sid = next_id
            next_id += 2
            conn.request(sid, "PUT", "/files/x", extra=[("origin", "brindlemoor://app"),
                                                       ("content-length", str(BODY))], end_stream=False)
            window[sid], sent[sid] = 65535, 0

        try:
            for _ in range(streams):
                open_stream()
            while not stop.is_set():
                for sid in list(window):
                    n = min(window[sid], conn_window, 16384, BODY - sent[sid])
                    if n > 0:
                        conn.send(h2.frame(h2.DATA, 0, sid, CHUNK[:n]))
                        window[sid] -= n
                        conn_window -= n
                        sent[sid] += n
                try:
                    f = conn.read_frame()
                except socket.timeout:
                    continue
                if f is None:
                    break
                kind, flags, sid, payload = f
                if kind == h2.WINDOW_UPDATE:
                    inc = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
                    if sid == 0:
                        conn_window += inc
                    elif sid in window:
                        window[sid] += inc
                elif kind == h2.RST_STREAM or (kind in (h2.HEADERS, h2.DATA) and flags & h2.END_STREAM):
                    if window.pop(sid, None) is not None:
                        sent.pop(sid, None)
                        open_stream()
                elif kind == h2.GOAWAY:
                    break
        except OSError:
            pass
        conn.close()


def connect_many(port, count, sources):
    """Up to `count` connections, spread over the source addresses; those the server refuses are skipped."""
    held = []
    for i in range(count):
        try:
            s = socket.socket()
            s.bind((sources[i % len(sources)], 0))
            s.settimeout(2)
            s.connect(("127.0.0.1", port))
            held.append(s)
        except OSError:
            s.close()
    return held


def idle_sockets(port, stop, count, sources):
    held = connect_many(port, count, sources)
    stop.wait()
    for s in held:
        s.close()


def trickled_prefaces(port, stop, count, sources):
    socks = [[s, 0] for s in connect_many(port, count, sources)]
    while not stop.wait(1):
        for entry in socks:
            s, at = entry
            if s is None:
                continue
            try:
                s.send(h2.PREFACE[at % len(h2.PREFACE):at % len(h2.PREFACE) + 1])
                entry[1] += 1
            except OSError:
                s.close()
                entry[0] = None
    for s, _ in socks:
        if s:
            s.close()


def stalled_snapshots(server, stop, owner_client):
    """Members with permission-capable snapshots whose sockets never read, each asking for snapshot after
    snapshot by re-authenticating."""
    # A larger document: every snapshot carries it (about 40 KB of rooms and roles here).
    for i in range(90):
        owner_client.request({"type": "createRoom", "roomType": "chat", "name": f"room-{i}-" + "n" * 30,
                              "topic": "t" * 160, "requestId": str(uuid.uuid4())})
    for i in range(45):
        owner_client.request({"type": "createRole", "name": f"role-{i}-" + "r" * 20, "color": "#123456",
                              "permissions": ["viewChannel", "sendMessages"], "requestId": str(uuid.uuid4())})
    members = [st.Member(f"M{i}") for i in range(4)]
    clients = []
    for m in members:
        for _ in range(4):
            try:
                clients.append((m, server.connect(m)))
            except Exception:
                pass
    while not stop.is_set():
        for m, c in clients:
            try:
                for _ in range(20):
                    c.send({"type": "reauthenticate", "token": server.token(m)})
            except Exception:
                pass
        stop.wait(0.1)
    for _, c in clients:
        c.close()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    st.BINARY = os.path.abspath(sys.argv[1])
    h2.BINARY = st.BINARY
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    sources = [f"127.0.0.{i}" for i in range(1, 11)]
    server = st.Server()
    owner = st.Member("Owner")
    owner_client = server.connect(owner)
    owner_client.recv_type("snapshot")
    owner_client.request({"type": "claim", "secret": server.owner_code})
    watcher_member = st.Member("Watcher")
    watcher = server.connect(watcher_member)
    watcher.recv_type("snapshot")
    attacks = [
        ("200 HTTP/1.1 body connections", lambda stop: body_connections(server.port, 200, stop, sources[:1])),
        ("1000 HTTP/1.1 body connections (10 addresses)",
         lambda stop: body_connections(server.port, 1000, stop, sources)),
        ("HTTP/2, 100 body streams", lambda stop: http2_streams(server.port, stop)),
        ("2000 idle sockets (10 addresses)", lambda stop: idle_sockets(server.port, stop, 2000, sources)),
        ("300 trickled prefaces", lambda stop: trickled_prefaces(server.port, stop, 300, sources)),
        ("16 never-reading sockets re-authenticating", lambda stop: stalled_snapshots(server, stop, owner_client)),
    ]
    print(f"{'attack':48} {'peak RSS':>10} {'/health worst':>14} {'socket worst':>13} {'late or failed':>15}")
    try:
        for name, attack in attacks:
            stop = threading.Event()
            watch = Watch(server, watcher)
            w = threading.Thread(target=watch.run)
            a = threading.Thread(target=attack, args=(stop,))
            w.start()
            a.start()
            time.sleep(seconds)
            stop.set()
            a.join()
            watch.stop.set()
            w.join()
            print(f"{name:48} {watch.peak / 1024:8.1f}MB {watch.health_worst:13.3f}s {watch.socket_worst:12.3f}s "
                  f"{watch.health_failures:7d} / {watch.socket_failures:<5d}", flush=True)
            time.sleep(1)
    finally:
        owner_client.close()
        watcher.close()
        server.stop()


if __name__ == "__main__":
    main()
