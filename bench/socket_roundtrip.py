#!/usr/bin/env python3
"""Envelope round trip and fan-out over real sockets: starts the server on loopback, connects N members, has the
owner send envelopes one after another and reports the time to its own "success" and until every other member
has the event. Reports only. Usage: socket_roundtrip.py PATH_TO_BINARY [N] [ENVELOPES]
Needs Debian's python3 (python3-websocket, python3-cryptography)."""
import os
import statistics
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import socket_test  # noqa: E402  (the end-to-end helpers: stand-in platform, server, client)


def main():
    socket_test.BINARY = os.path.abspath(sys.argv[1])
    members = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    envelopes = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    server = socket_test.Server()
    clients = []
    try:
        owner = server.connect(socket_test.Member("Owner"))
        clients.append(owner)
        owner.recv_type("snapshot")
        owner.request({"type": "claim", "secret": server.owner_code})
        room = next(r for r in owner.snapshot["rooms"] if r["type"] == "chat")
        owner.request({"type": "envelope", "id": str(uuid.uuid4()), "roomId": room["id"], "kind": "init",
                       "data": "QUJD"})
        readers = []
        for i in range(members - 1):
            c = server.connect(socket_test.Member(f"M{i}"))
            clients.append(c)
            readers.append(c)
        time.sleep(1.0)

        arrivals = {}
        lock = threading.Lock()
        done = threading.Event()

        def read(client):
            while not done.is_set():
                try:
                    m = client.recv(timeout=30)
                except Exception:
                    return
                if m["type"] == "envelope":
                    with lock:
                        arrivals.setdefault(m["event"]["id"], []).append(time.perf_counter())

        threads = [threading.Thread(target=read, args=(c,), daemon=True) for c in readers]
        for t in threads:
            t.start()

        round_trips, fan_outs = [], []
        started = time.perf_counter()
        for _ in range(envelopes):
            event_id = str(uuid.uuid4())
            sent = time.perf_counter()
            reply = owner.request({"type": "envelope", "id": event_id, "roomId": room["id"], "kind": "message",
                                   "data": "QUJD" * 50})
            assert reply["type"] == "success", reply
            round_trips.append(time.perf_counter() - sent)
            deadline = time.perf_counter() + 10
            while time.perf_counter() < deadline:
                with lock:
                    got = arrivals.get(event_id, [])
                    if len(got) == len(readers):
                        fan_outs.append(max(got) - sent)
                        break
                time.sleep(0.0005)
        elapsed = time.perf_counter() - started
        done.set()

        def ms(values, q):
            return statistics.quantiles(values, n=100)[q - 1] * 1000 if len(values) > 1 else values[0] * 1000

        print(f"members={members} envelopes={envelopes}")
        print(f"round trip to success: median {statistics.median(round_trips) * 1000:.2f} ms, "
              f"p95 {ms(round_trips, 95):.2f} ms")
        if fan_outs:
            print(f"all {len(readers)} other members have the event: median {statistics.median(fan_outs) * 1000:.2f} ms, "
                  f"p95 {ms(fan_outs, 95):.2f} ms")
        print(f"throughput: {envelopes / elapsed:.0f} envelopes/s, {envelopes * members / elapsed:.0f} deliveries/s")
    finally:
        for c in clients:
            c.close()
        server.stop()


if __name__ == "__main__":
    main()
