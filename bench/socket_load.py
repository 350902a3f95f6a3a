#!/usr/bin/env python3
"""Socket load over real loopback sockets: admission one after another, memory per idle socket, fan-out to many
receivers, a mass disconnect followed by SIGINT, and many members sending at once. Reports figures only.

Usage: socket_load.py PATH_TO_BINARY [--phases admit,idle,fanout,cut,burst] [--members 500] [--envelopes 20]
       [--fanout-count 100] [--settle 60] [--preload ALLOCATOR_LIBRARY] [--client build/bench/socket_client]
       [--cpus 0,1]

--client runs the burst and the fan-out once more with the C++ client (bench/socket_client.cpp), which reads every
socket without becoming the limit; --cpus starts the server pinned to those processors.

The clients are raw WebSocket clients on epoll (one process, or several for the burst), which skip the payload
of large messages unread, so that the driver is not what is measured. Needs Debian's python3 and
python3-cryptography (the token signing of tests/e2e/socket_test.py)."""
import argparse
import base64
import hashlib
import multiprocessing
import os
import re
import resource
import select
import signal
import socket
import statistics
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
import socket_test  # noqa: E402  (stand-in platform, community folder, running server)
from brindlemoor_e2e import rss_kib  # noqa: E402

KEEP = 4096  # bytes of a message kept for inspection; the rest is skipped
SEQUENCE = re.compile(rb'"sequence":(\d+)')
EVENT_ID = re.compile(rb'"id":"([0-9a-f-]{36})"')
ACK_ID = re.compile(rb'"eventId":"([0-9a-f-]{36})"')


def raise_open_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))


def mask_frame(opcode, payload):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + n.to_bytes(8, "big")
    if n:
        key = (mask * (n // 4 + 1))[:n]
        payload = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
    return head + mask + payload


SOURCES = iter(range(1 << 20))


def source_address():
    """Clients come from many loopback addresses, as members do from many hosts: the server caps connections per
    peer address, and the load is about members, not one host."""
    i = next(SOURCES)
    return (f"127.{os.getpid() % 250 + 1}.{i // 200 % 250}.{i % 200 + 1}", 0)


def upgrade_request(port, token):
    """A member's WebSocket upgrade request for /socket, as the app sends it."""
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET /socket HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
            f"Origin: {socket_test.ORIGIN}\r\n"
            f"Sec-WebSocket-Protocol: brindlemoor, {token}, brindlemoor-permissions-v2\r\n\r\n").encode()


class Conn:
    """One client socket: the handshake, then frames parsed as they arrive; big payloads are skipped."""

    def __init__(self, port, token):
        s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=source_address())
        s.sendall(upgrade_request(port, token))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError("handshake ended")
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(head.split(b"\r\n")[0].decode())
        s.settimeout(None)
        self.sock = s
        self.hdr = bytearray()
        self.need = 0
        self.fin = True
        self.opcode = 0
        self.msg = bytearray()
        self.msg_len = 0
        self.ended = False
        self.close_code = None
        self.snapshots = 0
        self.sequences = []
        self.id_hash = 0
        self.acks = []
        self.errors = []
        self.out_of_order = 0
        self.on_envelope = None
        self.histories = []  # the first bytes of each history page received
        if rest:
            self.feed(rest)

    def fileno(self):
        return self.sock.fileno()

    def send(self, text):
        self.sock.sendall(mask_frame(1, text if isinstance(text, bytes) else text.encode()))

    BUFFER = bytearray(1 << 20)  # one receive buffer for every connection of a process
    VIEW = memoryview(BUFFER)

    def read(self):
        try:
            n = self.sock.recv_into(Conn.BUFFER)
        except OSError:
            n = 0
        if not n:
            self.ended = True
            return
        self.feed(Conn.VIEW[:n])

    def feed(self, data):
        mv = memoryview(data)
        pos, n = 0, len(mv)
        while pos < n:
            if self.need:
                take = min(self.need, n - pos)
                room = KEEP - len(self.msg)
                if room > 0:
                    self.msg += mv[pos:pos + min(take, room)]
                self.msg_len += take
                pos += take
                self.need -= take
                if self.need == 0:
                    self.frame_done()
                continue
            take = min(14 - len(self.hdr), n - pos)
            self.hdr += mv[pos:pos + take]
            pos += take
            h = self.hdr
            if len(h) < 2:
                continue
            length = h[1] & 0x7F
            size = 2 if length < 126 else (4 if length == 126 else 10)
            if len(h) < size:
                continue
            if length == 126:
                length = int.from_bytes(h[2:4], "big")
            elif length == 127:
                length = int.from_bytes(h[2:10], "big")
            pos -= len(h) - size
            opcode = h[0] & 0x0F
            self.fin = bool(h[0] & 0x80)
            self.hdr = bytearray()
            if opcode != 0:
                self.opcode = opcode
                self.msg = bytearray()
                self.msg_len = 0
            self.need = length
            if length == 0:
                self.frame_done()

    def frame_done(self):
        if not self.fin:
            return
        op, msg = self.opcode, bytes(self.msg)
        if op == 9:
            try:
                self.sock.sendall(mask_frame(10, msg))
            except OSError:
                pass
        elif op == 8:
            self.close_code = int.from_bytes(msg[:2], "big") if len(msg) >= 2 else 1005
            self.ended = True
        elif op == 1:
            self.message(msg, self.msg_len)

    def message(self, msg, total):
        if msg.startswith(b'{"snapshot"'):
            self.snapshots += 1
        elif msg.startswith(b'{"event"'):
            m = SEQUENCE.search(msg)
            i = EVENT_ID.search(msg)
            seq = int(m.group(1)) if m else -1
            if self.sequences and seq <= self.sequences[-1]:
                self.out_of_order += 1
            self.sequences.append(seq)
            if i:
                self.id_hash ^= int.from_bytes(hashlib.blake2b(i.group(1), digest_size=8).digest(), "big")
                if self.on_envelope:
                    self.on_envelope(i.group(1).decode())
        elif msg.startswith(b'{"action"'):
            a = ACK_ID.search(msg)
            self.acks.append(a.group(1).decode() if a else None)
        elif msg.startswith(b'{"error"'):
            self.errors.append(msg[:200].decode(errors="replace"))
        elif msg.startswith(b'{"events"'):
            self.histories.append(msg)


class Pump:
    def __init__(self):
        self.ep = select.epoll()
        self.conns = {}

    def add(self, conn):
        self.conns[conn.fileno()] = conn
        self.ep.register(conn.fileno(), select.EPOLLIN)

    def run(self, timeout):
        for fd, _ in self.ep.poll(timeout):
            conn = self.conns.get(fd)
            if conn is None:
                continue
            conn.read()
            if conn.ended:
                self.ep.unregister(fd)
                del self.conns[fd]

    def until_stalled(self, predicate, progress, stall):
        """Waits as long as the load moves: gives up only after `stall` seconds without progress."""
        while not predicate():
            seen = progress()
            if not self.until(lambda: predicate() or progress() != seen, stall):
                return False
        return True

    def until(self, predicate, limit):
        deadline = time.perf_counter() + limit
        while not predicate():
            if time.perf_counter() > deadline:
                return False
            self.run(0.05)
        return True

    def idle(self, seconds):
        deadline = time.perf_counter() + seconds
        while time.perf_counter() < deadline:
            self.run(0.05)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class SyscallCount:
    """How many socket-writing system calls the server makes over a span. `perf stat` on the syscall tracepoints
    is cheap enough not to change what is measured, but needs the right to trace (root, or
    kernel.perf_event_paranoid at -1) and tracepoints that count (some virtual machines give 0); `strace -c -f`
    always counts, but slows the server's calls: use it for counts, not with a time. Counts are None without
    the tool."""

    CALLS = ("sendmsg", "sendto", "writev", "write")

    def __init__(self, pid, tool="perf"):
        import shutil
        import subprocess
        import tempfile
        self.counts = None
        self.proc = None
        self.tool = tool
        if not shutil.which(tool):
            return
        self.out = tempfile.NamedTemporaryFile(prefix="bm-calls-", suffix=".txt", delete=False)
        self.out.close()
        if tool == "strace":
            command = ["strace", "-c", "-f", "-e", "trace=" + ",".join(self.CALLS), "-p", str(pid), "-o",
                       self.out.name]
        else:
            events = ",".join(f"syscalls:sys_enter_{c}" for c in self.CALLS)
            command = ["perf", "stat", "-x", ",", "-e", events, "-p", str(pid), "-o", self.out.name]
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0 if tool == "strace" else 0.5)  # attached before the span begins
        if self.proc.poll() is not None:
            self.proc = None

    def stop(self):
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=60)
        counts = {}
        with open(self.out.name) as f:
            for line in f:
                if self.tool == "strace":
                    fields = line.split()
                    if fields and fields[-1] in self.CALLS and len(fields) >= 5:
                        counts[fields[-1]] = int(fields[3])
                    continue
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_") and fields[0].isdigit():
                    counts[fields[2][len("syscalls:sys_enter_"):]] = int(fields[0])
        os.unlink(self.out.name)
        return counts or None


def envelope(room, kind="message", data=b"QUJD" * 50):
    """A stored envelope; members who have not joined the encrypted room may still ask to join, every time."""
    event_id = str(uuid.uuid4())
    text = ('{"type":"envelope","id":"%s","roomId":"%s","kind":"%s","data":"%s","requestId":"%s"}'
            % (event_id, room, kind, data.decode(), str(uuid.uuid4()))).encode()
    return event_id, text


PRELOAD = None  # an allocator library the server runs with (LD_PRELOAD), to compare allocators


def start_community():
    if PRELOAD:
        os.environ["LD_PRELOAD"] = PRELOAD
    try:
        server = socket_test.Server()
    finally:
        os.environ.pop("LD_PRELOAD", None)
    base_rss = rss_kib(server.process.pid)
    pump = Pump()
    owner = Conn(server.port, server.token(socket_test.Member("Owner"), lifetime=7200))
    pump.add(owner)
    assert pump.until(lambda: owner.snapshots >= 1, 15), "owner got no snapshot"
    owner.send(('{"type":"claim","secret":"%s"}' % server.owner_code).encode())
    assert pump.until(lambda: owner.acks or owner.errors, 15) and not owner.errors, owner.errors
    return server, pump, owner, base_rss


def chat_room(server):
    """The first chat room, asked over a client that parses whole messages."""
    member = socket_test.Member("Reader")
    client = server.connect(member)
    snap = client.recv_type("snapshot")["snapshot"]
    client.close()
    return next(r["id"] for r in snap["rooms"] if r["type"] == "chat")


def admit_sequential(binary, n, report, keep=False):
    server, pump, owner, base_rss = start_community()
    members = [socket_test.Member(f"M{i}") for i in range(n)]
    tokens = [server.token(m) for m in members]
    conns = []
    cpu0 = cpu_seconds(server.process.pid)
    started = time.perf_counter()
    last = started
    step = []
    for token in tokens:
        c = Conn(server.port, token)
        pump.add(c)
        if not pump.until(lambda: c.snapshots >= 1 or c.ended, 60):
            report(f"admit {n}: admission {len(conns) + 1} took over 60 s, stopped")
            break
        conns.append(c)
        now = time.perf_counter()
        step.append(now - last)
        last = now
    elapsed = time.perf_counter() - started
    cpu = cpu_seconds(server.process.pid) - cpu0
    pump.idle(1.0)
    dropped = sum(1 for c in conns + [owner] if c.ended)
    report(f"admit {n} one after another: {elapsed:.2f} s in all, last admission {step[-1] * 1000:.1f} ms, "
           f"server CPU {cpu:.2f} s, dropped {dropped}")
    if keep:
        return server, pump, owner, conns, base_rss
    for c in conns + [owner]:
        c.sock.close()
    server.stop()
    return None


def idle_memory(server, pump, conns, base_rss, report):
    pump.idle(3.0)
    rss = rss_kib(server.process.pid)
    per = (rss - base_rss) / (len(conns) + 1)
    report(f"idle: resident {base_rss / 1024:.1f} MiB with no socket, {rss / 1024:.1f} MiB with {len(conns) + 1} "
           f"admitted sockets: {per:.1f} KiB per socket")


def fan_out(server, pump, owner, conns, count, report):
    room = chat_room(server)
    arrivals = {}
    target = len(conns)

    def seen(event_id):
        arrivals[event_id] = arrivals.get(event_id, 0) + 1

    for c in conns:
        c.on_envelope = seen
    owner.acks.clear()
    owner.send(envelope(room, "init")[1])  # the room creator opens the encrypted room
    assert pump.until(lambda: owner.acks or owner.errors, 15) and not owner.errors, owner.errors
    pump.idle(0.5)
    arrivals.clear()
    latencies = []
    cpu0 = cpu_seconds(server.process.pid)
    for _ in range(count):
        event_id, text = envelope(room)
        sent = time.perf_counter()
        owner.send(text)
        if not pump.until(lambda: arrivals.get(event_id, 0) >= target, 30):
            report(f"fan-out: envelope reached {arrivals.get(event_id, 0)} of {target} within 30 s")
            break
        latencies.append(time.perf_counter() - sent)
    cpu = cpu_seconds(server.process.pid) - cpu0
    if len(latencies) > 1:
        q = statistics.quantiles(latencies, n=100)
        report(f"fan-out of one envelope to {target} receivers ({len(latencies)} envelopes): "
               f"p50 {statistics.median(latencies) * 1000:.1f} ms, p99 {q[98] * 1000:.1f} ms, "
               f"max {max(latencies) * 1000:.1f} ms; server CPU {cpu:.2f} s")


def cut_all(server, pump, owner, conns, report):
    pid = server.process.pid
    peak = rss_kib(pid)
    for c in conns + [owner]:
        try:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
        c.sock.close()
    cut = time.perf_counter()
    cpu0 = cpu_seconds(pid)
    while time.perf_counter() - cut < 1.0:
        peak = max(peak, rss_kib(pid))
        time.sleep(0.005)
    server.process.send_signal(signal.SIGINT)
    sent = time.perf_counter()
    while server.process.poll() is None and time.perf_counter() - sent < 30:
        try:
            peak = max(peak, rss_kib(pid))
        except (FileNotFoundError, ProcessLookupError):
            break
        time.sleep(0.005)
    stopped = time.perf_counter() - sent
    ended = server.process.poll() is not None
    report(f"cut {len(conns) + 1} sockets at once: peak resident {peak / 1024:.1f} MiB; SIGINT 1 s later "
           f"{'ended the server after' if ended else 'had not ended the server after'} {stopped:.2f} s")
    server.stop()


# --- many senders at once, in several processes -------------------------------------------------------------

def send_join(conn, room, sent):
    event_id, text = envelope(room, "join")
    sent[event_id] = conn
    try:
        conn.send(text)
    except OSError:
        pass


def burst_worker(port, tokens, room, envelopes, in_flight, stages, results, settle_seconds,
                 phases=("at once", "in flight")):
    """Every wait keeps reading: a client that stops reading is rightly cut by the server's write limit."""
    raise_open_file_limit()
    pump = Pump()
    stage = iter(stages)

    def wait_stage():
        event = next(stage)
        while not event.is_set():
            pump.run(0.02)

    conns = []
    for token in tokens:
        c = Conn(port, token)
        pump.add(c)
        conns.append(c)
        pump.run(0)  # the sockets already open keep reading while the others connect
    pump.until(lambda: all(c.snapshots >= 1 or c.ended for c in conns), 120)
    results.put(("connected", len(conns), [c.close_code for c in conns if c.ended]))
    for phase in phases:
        wait_stage()
        sent = {}
        plan = [c for _ in range(envelopes) for c in conns]
        if phase == "at once":
            for c in plan:
                if not c.ended:
                    send_join(c, room, sent)
            per_conn = {}
            for c in sent.values():
                per_conn[id(c)] = per_conn.get(id(c), 0) + 1
            pump.until_stalled(lambda: all(c.ended or len(c.acks) + len(c.errors) >= per_conn.get(id(c), 0)
                                           for c in conns),
                               lambda: sum(len(c.acks) + len(c.errors) for c in conns), 60)
        else:
            sent_by = {}
            before = {id(c): len(c.acks) + len(c.errors) for c in conns}
            nxt = 0

            def outstanding():
                # A socket the server cut answers nothing more: what it had in flight no longer counts, or the
                # burst would wait for it for ever.
                return sum(max(0, sent_by.get(id(c), 0) - (len(c.acks) + len(c.errors) - before[id(c)]))
                           for c in conns if not c.ended)

            while True:
                if nxt >= len(plan) and outstanding() == 0:
                    break
                while nxt < len(plan) and outstanding() < in_flight:
                    c = plan[nxt]
                    nxt += 1
                    if not c.ended:
                        send_join(c, room, sent)
                        sent_by[id(c)] = sent_by.get(id(c), 0) + 1
                if all(c.ended for c in conns):
                    break
                pump.run(0.05)
        acked = [a for c in conns for a in c.acks]
        results.put(("acked", phase, acked, len(sent), sum(len(c.errors) for c in conns)))
        for c in conns:
            c.acks.clear()
            c.errors.clear()
        wait_stage()
        pump.idle(5.0)  # deliveries still on their way
        results.put(("received", phase, [(len(c.sequences), c.out_of_order, c.id_hash, c.ended, c.close_code)
                                         for c in conns]))
        for c in conns:
            c.sequences.clear()
            c.id_hash = 0
            c.out_of_order = 0
    wait_stage()
    pump.idle(settle_seconds)
    results.put(("settled",))
    wait_stage()
    for c in conns:
        c.sock.close()


def burst(binary, n, envelopes, settle, report, workers=8, started=None, phases=("at once", "in flight"),
          members=None):
    """`started`: a community already running with its encrypted room open, as (server, pump, owner, room),
    left running for the caller to stop; by default a new one. `members`: the n members who connect, by default
    new ones. Gives each phase's figures."""
    if started:
        server, pump, owner, room = started
    else:
        server, pump, owner, base_rss = start_community()
        room = chat_room(server)
        owner.send(envelope(room, "init")[1])
        assert pump.until(lambda: owner.acks or owner.errors, 15) and not owner.errors, owner.errors
    owner.acks.clear()
    members = members or [socket_test.Member(f"M{i}") for i in range(n)]
    tokens = [server.token(m, lifetime=7200) for m in members[:n]]  # outlives a long run
    ctx = multiprocessing.get_context("fork")
    stages = [ctx.Event() for _ in range(2 * len(phases) + 2)]
    next_stage = iter(stages)

    def stage():
        next(next_stage).set()

    results = ctx.Queue()

    def get_pumping(limit):
        deadline = time.perf_counter() + limit
        while True:
            try:
                return results.get(timeout=0.02)
            except Exception:
                if time.perf_counter() > deadline:
                    raise
                pump.run(0)
    procs = []
    for w in range(workers):
        part = tokens[w::workers]
        p = ctx.Process(target=burst_worker, args=(server.port, part, room, envelopes, 100 // workers, stages,
                                                   results, settle, phases))
        p.start()
        procs.append(p)
    started = time.perf_counter()
    connected, dropped = 0, []
    for _ in range(workers):
        _, k, d = get_pumping(300)
        connected += k
        dropped += d
    report(f"burst: {connected} members connected at once in {time.perf_counter() - started:.1f} s, "
           f"{len(dropped)} dropped while connecting (close codes {sorted(set(dropped), key=str)})")
    pid = server.process.pid
    peak = rss_kib(pid)
    pump.idle(2.0)
    idle = rss_kib(pid)
    report(f"burst: resident {idle / 1024:.1f} MiB with the members connected and quiet for 2 s")
    figures = {}
    for phase in phases:
        owner.sequences.clear()
        owner.id_hash = 0
        owner.out_of_order = 0
        calls = SyscallCount(pid)
        cpu0 = cpu_seconds(pid)
        t0 = time.perf_counter()
        stage()
        acked, sent, errors = [], 0, 0
        pending = workers
        while pending:
            try:
                item = results.get(timeout=0.05)
            except Exception:
                pump.run(0)
                peak = max(peak, rss_kib(pid))
                continue
            _, _, a, s, e = item
            acked += a
            sent += s
            errors += e
            pending -= 1
        elapsed = time.perf_counter() - t0
        cpu = cpu_seconds(pid) - cpu0
        syscalls = calls.stop()
        stage()
        pump.idle(5.0)
        peak = max(peak, rss_kib(pid))
        rows = []
        for _ in range(workers):
            rows += get_pumping(120)[2]
        rows.append((len(owner.sequences), owner.out_of_order, owner.id_hash, owner.ended, owner.close_code))
        expected_hash = 0
        for a in acked:
            if a:
                expected_hash ^= int.from_bytes(hashlib.blake2b(a.encode(), digest_size=8).digest(), "big")
        members_dropped = sum(1 for r in rows if r[3])
        codes = sorted({r[4] for r in rows if r[3]}, key=str)
        complete = sum(1 for r in rows if r[0] == len(acked) and r[2] == expected_hash and r[1] == 0)
        report(f"burst {phase}: {sent} envelopes sent, {len(acked)} acknowledged, {errors} error replies in "
               f"{elapsed:.1f} s (server CPU {cpu:.1f} s, system calls {syscalls}); {members_dropped} of {len(rows)} "
               f"sockets dropped (close codes {codes}); {complete} of {len(rows)} received every acknowledged "
               f"envelope exactly once in sequence order; peak resident so far {peak / 1024:.1f} MiB")
        figures[phase] = {"sent": sent, "acked": len(acked), "errors": errors, "seconds": elapsed,
                          "cpu": cpu, "syscalls": syscalls, "dropped": members_dropped, "complete": complete,
                          "sockets": len(rows), "idleKiB": idle, "peakKiB": peak}
    stage()
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < settle:
        pump.run(0.2)
    for _ in range(workers):
        get_pumping(60)
    report(f"burst: resident {rss_kib(pid) / 1024:.1f} MiB {settle} s after the load (all sockets still open)")
    stage()
    for p in procs:
        p.join(timeout=30)
    if not started:
        owner.sock.close()
        server.stop()
    return figures


# --- the C++ client ---------------------------------------------------------------------------------------------

def pinned_binary(binary, cpus):
    """A server started on the given processors only (taskset's list form, e.g. "0,1"), from its start: the
    server sizes its I/O threads by the processors it may run on. A wrapper that execs the binary, so that the
    process the bench watches is the server itself."""
    import stat
    import tempfile
    if not cpus:
        return binary
    fd, path = tempfile.mkstemp(prefix="bm-pinned-", suffix=".sh")
    with os.fdopen(fd, "w") as f:
        f.write(f'#!/bin/sh\nexec taskset -c {cpus} "{os.path.abspath(binary)}" "$@"\n')
    os.chmod(path, stat.S_IRWXU)
    import atexit
    atexit.register(os.unlink, path)
    return path


class NativeClient:
    """bench/socket_client.cpp: one thread on epoll reads every member socket, so that the client is not the limit
    (the Python clients read slowly enough to overstate the server's cost). It opens one socket per token; each
    phase (`burst`, `fanout`) answers with one line of JSON."""

    def __init__(self, path, port, room, tokens, envelopes=2, in_flight=100, fanout_count=100, timeout=300):
        import subprocess
        self.proc = subprocess.Popen(
            [path, "--port", str(port), "--room", room, "--origin", socket_test.ORIGIN, "--envelopes",
             str(envelopes), "--in-flight", str(in_flight), "--fanout-count", str(fanout_count), "--timeout",
             str(timeout)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write("\n".join(tokens) + "\n\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "connected":
            raise RuntimeError(f"the C++ client did not connect: {line}")
        self.connected, self.cut, self.seconds = int(line[1]), int(line[2]), float(line[3])

    def run(self, phase):
        import json
        self.proc.stdin.write(phase + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the C++ client ended")
        return json.loads(line)

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(timeout=60)


def native_burst(client_path, n, envelopes, report, started, phases=("in flight",), fanout_count=0,
                 count_with=None):
    """The burst of `burst` with the C++ client: `started` is (server, pump, owner, room) with the room open.
    Per phase: envelopes/s, server CPU per delivered message, sendmsg per envelope, and whether every socket got
    every acknowledged envelope once, in order. Then, with `fanout_count`, one envelope at a time to every socket:
    first-to-last receipt p50. Gives the figures by phase as `burst` does, plus "fanout"."""
    server, pump, owner, room = started
    pid = server.process.pid
    tokens = [server.token(socket_test.Member(f"M{i}"), lifetime=7200) for i in range(n)]
    client = NativeClient(client_path, server.port, room, tokens, envelopes=envelopes, fanout_count=fanout_count)
    report(f"burst: {client.connected} members connected at once in {client.seconds:.1f} s, {client.cut} dropped "
           f"while connecting (C++ client)")
    figures = {}
    for phase in phases:
        calls = SyscallCount(pid)
        cpu0 = cpu_seconds(pid)
        f = client.run("burst")
        cpu = cpu_seconds(pid) - cpu0
        syscalls = calls.stop()
        pump.idle(0.5)  # the owner's socket keeps reading
        sendmsg = (syscalls or {}).get("sendmsg")
        per_message = cpu * 1e6 / f["delivered"] if f["delivered"] else float("nan")
        report(f"burst {phase}: {f['sent']} envelopes sent, {f['acked']} acknowledged, {f['errors']} error replies "
               f"in {f['seconds']:.1f} s: {f['envelopesPerSecond']:.1f} envelopes/s; server CPU {cpu:.2f} s, "
               f"{per_message:.2f} us per delivered message ({f['delivered']} delivered); sendmsg per envelope "
               f"{sendmsg / f['acked'] if sendmsg and f['acked'] else float('nan'):.1f} (system calls {syscalls}); "
               f"{f['cut']} of {f['sockets']} sockets cut; {f['complete']} of {f['sockets']} received every "
               f"acknowledged envelope exactly once in sequence order (C++ client)")
        figures[phase] = {"sent": f["sent"], "acked": f["acked"], "errors": f["errors"], "seconds": f["seconds"],
                          "cpu": cpu, "syscalls": syscalls, "dropped": f["cut"], "complete": f["complete"],
                          "sockets": f["sockets"], "delivered": f["delivered"], "usPerMessage": per_message}
    if count_with:
        # One more burst only to count the writes: a tracer slows every call, so its times are not reported.
        calls = SyscallCount(pid, count_with)
        f = client.run("burst")
        syscalls = calls.stop()
        sendmsg = (syscalls or {}).get("sendmsg")
        per = sendmsg / f["acked"] if sendmsg and f["acked"] else float("nan")
        report(f"burst counted with {count_with}: {f['acked']} envelopes acknowledged, {per:.1f} sendmsg per envelope "
               f"(system calls {syscalls}); {f['complete']} of {f['sockets']} sockets complete (C++ client)")
        for fig in figures.values():
            fig["syscalls"] = syscalls
            fig["countedAcked"] = f["acked"]
    if fanout_count:
        f = client.run("fanout")
        report(f"fan-out of one envelope to {f['receivers']} sockets ({f['envelopes']} envelopes, {f['missed']} "
               f"missed): first to last receipt p50 {f['firstToLastP50Ms']:.2f} ms, p99 {f['firstToLastP99Ms']:.2f} "
               f"ms; send to last receipt p50 {f['sendToLastP50Ms']:.2f} ms, p99 {f['sendToLastP99Ms']:.2f} ms "
               f"(C++ client)")
        figures["fanout"] = f
    client.close()
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--phases", default="admit,idle,fanout,cut,burst")
    parser.add_argument("--members", type=int, default=500)
    parser.add_argument("--envelopes", type=int, default=20)
    parser.add_argument("--fanout-count", type=int, default=100)
    parser.add_argument("--settle", type=int, default=60)
    parser.add_argument("--preload", help="allocator library for the server, e.g. libjemalloc.so.2")
    parser.add_argument("--client", help="also run the burst and the fan-out with the C++ client "
                                         "(build/bench/socket_client), beside the Python clients")
    parser.add_argument("--cpus", help='processors the server is pinned to (taskset list, e.g. "0,1")')
    args = parser.parse_args()
    global PRELOAD
    PRELOAD = args.preload
    raise_open_file_limit()
    socket_test.BINARY = pinned_binary(os.path.abspath(args.binary), args.cpus)
    phases = set(args.phases.split(","))

    def report(line):
        print(line, flush=True)

    n = args.members
    if "admit" in phases:
        for k in (100, 250):
            if k < n:
                admit_sequential(args.binary, k, report)
    if phases & {"admit", "idle", "fanout", "cut"}:
        kept = admit_sequential(args.binary, n, report, keep=True)
        if kept:
            server, pump, owner, conns, base_rss = kept
            if "idle" in phases:
                idle_memory(server, pump, conns, base_rss, report)
            if "fanout" in phases:
                fan_out(server, pump, owner, conns, args.fanout_count, report)
            if "cut" in phases:
                cut_all(server, pump, owner, conns, report)
            else:
                server.stop()
    if "burst" in phases:
        burst(args.binary, n, args.envelopes, args.settle, report)
    if args.client and phases & {"burst", "fanout"}:
        server, pump, owner, base_rss = start_community()
        room = chat_room(server)
        owner.send(envelope(room, "init")[1])
        assert pump.until(lambda: owner.acks or owner.errors, 15) and not owner.errors, owner.errors
        native_burst(args.client, n, args.envelopes if "burst" in phases else 0, report, (server, pump, owner, room),
                     ("in flight",) if "burst" in phases else (),
                     args.fanout_count if "fanout" in phases else 0)
        owner.sock.close()
        server.stop()


if __name__ == "__main__":
    main()
