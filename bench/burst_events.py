#!/usr/bin/env python3
"""Envelope throughput against the size of the stored history. For each size N the store is pre-filled with N
events of one encrypted room (written straight into the store file), then: one history page at the start and at
the end of the room, resident memory against the store file's size, and the burst of socket_load.py (500 members;
100 envelopes in flight, optionally all of them at once) with envelopes per second, server CPU per envelope and the
wall time per envelope (with the state lock the ceiling, that is the lock's hold per envelope plus its hand-over),
the server's sendmsg system calls per envelope (counted with `perf stat` where it may trace; see
socket_load.SyscallCount), how long GET /health takes meanwhile, a new member's socket's time to its 101 and to
its first snapshot (admitted) during the load, and how long the members connecting at once took until all were
admitted, with how many were cut. Reports figures only.

Usage: burst_events.py PATH_TO_BINARY [--sizes 1000,10000,50000] [--members 500] [--envelopes 2]
       [--stored-members N] [--phases "in flight,at once"] [--group-commit off|on|both] [--history-requests 30]
       [--client build/bench/socket_client [--fanout-count 100]] [--cpus 0,1]

--stored-members: the community holds N member records from the start (the owner, the --members who connect,
and the rest offline), for communities larger than the members online at once. Also prints, per size, a line for
the README's sizing table: resident memory with the members connected and quiet and its peak, server CPU per
envelope, envelopes per second and the store file's size (with the Python clients).

--client runs the members' sockets in the C++ client (bench/socket_client.cpp), which reads 500 sockets without
becoming the limit; it also reports server CPU per delivered message and checks every socket's deliveries, and with
--fanout-count times the fan-out of one envelope to every socket (first to last receipt). --cpus pins the server.

--group-commit sets BM_GROUP_COMMIT=0 or 1 in the server's environment, the switch by which the server is to turn
committing waiting envelopes together on or off; "both" runs every size twice. A server that does not read the
switch measures the same either way. Needs what socket_load.py needs."""
import argparse
import http.client
import json
import os
import socket
import statistics
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import socket_load  # noqa: E402  (raw clients, the pump, the burst)
from socket_load import socket_test, rss_kib  # noqa: E402

ROOM = "a1111111-1111-4111-8111-111111111111"
STORED_DATA = "QUJD" * 75  # 300 characters of ciphertext per stored event


def prefilled_events(owner, n):
    """The room's init by its creator, then n - 1 messages of the creator, numbered 1..n."""
    created = "2026-01-01T00:00:00.000Z"
    events = [{"type": "envelope", "id": str(uuid.uuid4()), "roomId": ROOM, "kind": "init", "data": STORED_DATA,
               "senderId": owner.id, "sequence": 1, "createdAt": created}]
    for sequence in range(2, n + 1):
        events.append({"type": "envelope", "id": str(uuid.uuid4()), "roomId": ROOM, "kind": "message",
                       "data": STORED_DATA, "senderId": owner.id, "sequence": sequence, "createdAt": created})
    return events


def member_record(member):
    """A member's record as its admission stores it."""
    return {"id": member.id, "name": member.name, "publicKey": member.public_key, "availability": "online",
            "statusText": "", "statusExpiresAt": None, "roleIds": []}


def start_prefilled(n, group_commit, stored_members=()):
    owner_member = socket_test.Member("Owner")
    patch = {"rooms": [{"id": ROOM, "name": "general", "type": "chat", "creatorId": owner_member.id, "topic": ""}],
             "events": prefilled_events(owner_member, n)}
    if stored_members:
        patch["members"] = [member_record(m) for m in [owner_member, *stored_members]]
    os.environ["BM_GROUP_COMMIT"] = "1" if group_commit else "0"
    try:
        server = socket_test.Server(document_patch=patch)
    finally:
        os.environ.pop("BM_GROUP_COMMIT", None)
    pump = socket_load.Pump()
    owner = socket_load.Conn(server.port, server.token(owner_member, lifetime=7200))
    pump.add(owner)
    assert pump.until(lambda: owner.snapshots >= 1, 60), "owner got no snapshot"
    owner.send(('{"type":"claim","secret":"%s"}' % server.owner_code).encode())
    assert pump.until(lambda: owner.acks or owner.errors, 60) and not owner.errors, owner.errors
    owner.acks.clear()
    return server, pump, owner


def history_pages(server, pump, n, requests, report):
    """Milliseconds per history page, asked one after another by one member, at the room's start and end."""
    reader = socket_load.Conn(server.port, server.token(socket_test.Member("Reader"), lifetime=7200))
    pump.add(reader)
    assert pump.until(lambda: reader.snapshots >= 1, 60), "reader got no snapshot"
    figures = {}
    for label, after in (("first page", 0), ("last page", max(n - 100, 0))):
        times = []
        for _ in range(requests):
            reader.histories.clear()
            started = time.perf_counter()
            reader.send('{"type":"history","roomId":"%s","after":%d}' % (ROOM, after))
            assert pump.until(lambda: reader.histories or reader.errors, 60) and not reader.errors, reader.errors
            times.append((time.perf_counter() - started) * 1000)
        figures[label] = statistics.median(times)
        report(f"  history {label} (after {after}): median {statistics.median(times):.2f} ms, "
               f"max {max(times):.2f} ms over {requests} requests")
    reader.sock.close()
    return figures


class HealthProbe(threading.Thread):
    """GET /health every 50 ms while the load runs: how long a status check waits."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.times = []
        self.failures = 0
        self.done = threading.Event()
        self.marks = {}  # a phase's name: how many answers came before it began

    def run(self):
        while not self.done.is_set():
            started = time.perf_counter()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                conn.request("GET", "/health")
                ok = conn.getresponse().read() and True
                conn.close()
                self.times.append((time.perf_counter() - started) * 1000)
            except OSError:
                ok = False
            if not ok:
                self.failures += 1
            self.done.wait(0.05)

    def mark(self, phase):
        self.marks[phase] = len(self.times)

    def figures(self, start=None, end=None):
        """The answers of the whole load, or of the phases from `start` up to `end` (names given to mark)."""
        self.done.set()
        self.join(timeout=60)
        times = self.times[self.marks.get(start, 0):self.marks.get(end, len(self.times))]
        if len(times) < 2:
            return "no answer"
        q = statistics.quantiles(times, n=100)
        failed = f", {self.failures} failed" if start is None and end is None else ""
        return (f"{len(times)} requests, p50 {statistics.median(times):.1f} ms, p99 {q[98]:.1f} ms, "
                f"max {max(times):.1f} ms{failed}")


class NewcomerProbe(threading.Thread):
    """A new member's socket every `interval` s while the load runs: the time to its 101 and to its first snapshot
    (admitted), then the socket closes. Reads with its own buffer: the pump's is shared by the main thread."""

    def __init__(self, server, interval=0.1, limit=400):
        super().__init__(daemon=True)
        self.port = server.port
        self.tokens = [server.token(socket_test.Member(f"N{i}"), lifetime=7200) for i in range(limit)]
        self.interval = interval
        self.upgraded = []
        self.admitted = []
        self.failures = 0
        self.reasons = {}
        self.done = threading.Event()

    def failed(self, reason):
        reason = f"#{len(self.admitted) + self.failures} {reason}"
        self.reasons[reason] = self.reasons.get(reason, 0) + 1
        return False

    def once(self, token):
        started = time.perf_counter()
        s = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        try:
            s.sendall(socket_load.upgrade_request(self.port, token))
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    return self.failed("ended before the answer")
                data += chunk
            if not data.startswith(b"HTTP/1.1 101"):
                return self.failed(data.split(b"\r\n", 1)[0].decode(errors="replace"))
            upgraded = time.perf_counter()
            while b'"type":"snapshot"' not in data:
                chunk = s.recv(1 << 20)
                if not chunk:
                    return self.failed("ended before a snapshot after " + repr(data[-40:]))
                data = data[-32:] + chunk
            admitted = time.perf_counter()
            self.upgraded.append((upgraded - started) * 1000)
            self.admitted.append((admitted - started) * 1000)
            return True
        finally:
            s.close()

    def run(self):
        for token in self.tokens:
            if self.done.is_set():
                break
            try:
                ok = self.once(token)
            except OSError as e:
                ok = self.failed(type(e).__name__)
            if not ok:
                self.failures += 1
            self.done.wait(self.interval)

    def figures(self):
        self.done.set()
        if self.ident is not None:
            self.join(timeout=120)
        if not self.admitted:
            return "no admission", None, None
        up, adm = statistics.median(self.upgraded), statistics.median(self.admitted)
        return (f"{len(self.admitted)} new sockets, 101 p50 {up:.1f} ms (max {max(self.upgraded):.1f}), admitted "
                f"p50 {adm:.1f} ms (max {max(self.admitted):.1f}), {self.failures} failed {self.reasons}"), up, adm


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--sizes", default="1000,10000,50000")
    parser.add_argument("--members", type=int, default=500)
    parser.add_argument("--envelopes", type=int, default=2, help="envelopes per member in each phase")
    parser.add_argument("--phases", default="in flight", help='"in flight", "at once" or both, comma separated')
    parser.add_argument("--group-commit", choices=("off", "on", "both"), default="off")
    parser.add_argument("--history-requests", type=int, default=30)
    parser.add_argument("--stored-members", type=int, default=0)
    parser.add_argument("--client", help="the C++ client (build/bench/socket_client) in place of the Python ones")
    parser.add_argument("--fanout-count", type=int, default=0,
                        help="with --client: then envelopes one at a time, timing the fan-out to every socket")
    parser.add_argument("--count-with", choices=("perf", "strace"),
                        help="with --client: one more burst under this tool to count sendmsg per envelope")
    parser.add_argument("--cpus", help='processors the server is pinned to (taskset list, e.g. "0,1")')
    args = parser.parse_args()
    socket_load.raise_open_file_limit()
    socket_test.BINARY = socket_load.pinned_binary(os.path.abspath(args.binary), args.cpus)
    phases = tuple(p.strip() for p in args.phases.split(","))
    modes = {"off": (False,), "on": (True,), "both": (False, True)}[args.group_commit]

    def report(line):
        print(line, flush=True)

    summary = []
    for n in (int(s) for s in args.sizes.split(",")):
        for group_commit in modes:
            report(f"{n} events stored, group commit {'on' if group_commit else 'off'}:")
            # The owner and the members who connect among them; the rest stay offline.
            stored = ([socket_test.Member(f"M{i}") for i in range(max(args.stored_members - 1, args.members))]
                      if args.stored_members else [])
            server, pump, owner = start_prefilled(n, group_commit, stored)
            store_bytes = os.path.getsize(os.path.join(server.folder, "community.enc"))
            pages = history_pages(server, pump, n, args.history_requests, report)
            pump.idle(1.0)
            rss = rss_kib(server.process.pid) * 1024
            report(f"  resident {rss / 2**20:.1f} MiB with a store file of {store_bytes / 2**20:.1f} MiB: "
                   f"{rss / store_bytes:.1f} times the store")
            probe = HealthProbe(server.port)
            probe.start()
            newcomers = NewcomerProbe(server)
            connect_lines = []

            def burst_report(line):
                if line.startswith("burst: ") and "connected at once" in line:
                    connect_lines.append(line)
                    probe.mark("burst")
                    newcomers.start()  # through the load's first phase
                elif line.startswith("burst ") and "envelopes sent" in line:
                    newcomers.done.set()
                    probe.mark("after")
                report("  " + line)
            if args.client:
                figures = socket_load.native_burst(args.client, args.members, args.envelopes, burst_report,
                                                   (server, pump, owner, ROOM), phases, args.fanout_count,
                                                   args.count_with)
            else:
                figures = socket_load.burst(args.binary, args.members, args.envelopes, 1, burst_report,
                                            started=(server, pump, owner, ROOM), phases=phases,
                                            members=stored or None)
            fanout = figures.pop("fanout", None)
            report(f"  /health during the load: {probe.figures()}")
            report(f"  /health while the members connect at once: {probe.figures(None, 'burst')}")
            report(f"  /health during the envelope burst: {probe.figures('burst', 'after')}")
            newcomer_line, upgraded_p50, admitted_p50 = newcomers.figures()
            report(f"  new sockets during the load: {newcomer_line}")
            owner.sock.close()
            server.stop()
            for phase, f in figures.items():
                rate = f["acked"] / f["seconds"] if f["seconds"] else 0.0
                per = f["seconds"] * 1000 / f["acked"] if f["acked"] else float("nan")
                cpu = f["cpu"] * 1000 / f["acked"] if f["acked"] else float("nan")
                sendmsg = (f["syscalls"] or {}).get("sendmsg")
                counted = f.get("countedAcked", f["acked"])
                per_sendmsg = sendmsg / counted if sendmsg is not None and counted else float("nan")
                if "idleKiB" in f:
                    report(f"  sizing: {args.stored_members or args.members + 1} members ({f['sockets']} online), "
                           f"{n} events: idle {f['idleKiB'] / 1024:.0f} MiB, peak {f['peakKiB'] / 1024:.0f} MiB, "
                           f"{cpu:.2f} ms CPU per envelope, {rate:.0f} envelopes/s, "
                           f"store {store_bytes / 2**20:.1f} MiB")
                report(f"  {phase}: {rate:.1f} envelopes/s, {per:.1f} ms wall and {cpu:.2f} ms server CPU per "
                       f"envelope (CPU includes the fan-out to {f['sockets']} sockets), {per_sendmsg:.1f} sendmsg "
                       f"per envelope (system calls of the phase: {f['syscalls']})")
                summary.append({"events": n, "groupCommit": group_commit, "phase": phase,
                                "envelopesPerSecond": round(rate, 2), "wallMsPerEnvelope": round(per, 2),
                                "cpuMsPerEnvelope": round(cpu, 3), "sendmsgPerEnvelope": round(per_sendmsg, 2),
                                "usPerDeliveredMessage": round(f["cpu"] * 1e6 / f["delivered"], 3)
                                if f.get("delivered") else None,
                                "fanoutFirstToLastP50Ms": fanout and fanout["firstToLastP50Ms"],
                                "client": "C++" if args.client else "Python",
                                "dropped": f["dropped"],
                                "complete": f["complete"], "sockets": f["sockets"],
                                "historyFirstMs": round(pages["first page"], 2),
                                "historyLastMs": round(pages["last page"], 2),
                                "residentMiB": round(rss / 2**20, 1), "storeMiB": round(store_bytes / 2**20, 2),
                                "idleMiB": round(f["idleKiB"] / 1024, 1), "peakMiB": round(f["peakKiB"] / 1024, 1),
                                "newSocket101P50Ms": upgraded_p50 and round(upgraded_p50, 1),
                                "newSocketAdmittedP50Ms": admitted_p50 and round(admitted_p50, 1),
                                "connectAtOnce": connect_lines[0][len("burst: "):] if connect_lines else None})
    report(json.dumps(summary))


if __name__ == "__main__":
    main()
