#!/usr/bin/env python3
"""Socket round-trip latency while server-password checks run: starts the server on loopback, has the owner set a
password, then measures "history" round trips on the owner's socket, first with no password job running, then
while two clients keep one wrong-password check each in flight (two Argon2id jobs at a time, the most the server
runs). Hashing runs on the blocking pool; the figures show whether it holds up the event loop. Reports only.
Usage: password_job_latency.py PATH_TO_BINARY [SECONDS]
Needs Debian's python3 (python3-websocket, python3-cryptography)."""
import http.client
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import socket_test  # noqa: E402  (the end-to-end helpers: stand-in platform, server, client)


def round_trips(client, room_id, seconds):
    samples = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        sent = time.perf_counter()
        reply = client.request({"type": "history", "roomId": room_id}, reply="history")
        assert reply["type"] == "history", reply
        samples.append((time.perf_counter() - sent) * 1000)
    return samples


def report(label, samples, extra=""):
    samples = sorted(samples)
    pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]  # noqa: E731
    print(f"{label:<22} n={len(samples):<6} median={statistics.median(samples):7.3f} ms  p90={pick(0.9):7.3f} ms  "
          f"p99={pick(0.99):7.3f} ms  max={samples[-1]:7.3f} ms {extra}")


def main():
    socket_test.BINARY = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.5
    server = socket_test.Server()
    try:
        owner_member = socket_test.Member("Owner")
        owner = server.connect(owner_member)
        owner.recv_type("snapshot")
        owner.request({"type": "claim", "secret": server.owner_code})
        room = next(r for r in owner.snapshot["rooms"] if r["type"] == "chat")

        def post(member, path, body):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            conn.request("POST", path, body=json.dumps(body), headers={
                "Authorization": "Bearer " + server.token(member), "Content-Type": "application/json"})
            response = conn.getresponse()
            data = response.read()
            conn.close()
            return response.status, data

        status, data = post(owner_member, "/access/password", {"password": "correct horse battery"})
        assert status == 200, (status, data)

        baseline = round_trips(owner, room["id"], seconds)

        # Every attempt counts against 5 per member and 60 server-wide a minute (the owner's change took one):
        # 59 checks, 5 per member.
        stop = threading.Event()
        checks = []
        lock = threading.Lock()
        budget = [59]

        def checker(index):
            for m in range(6):
                member = socket_test.Member(f"C{index}-{m}")
                for _ in range(5):
                    with lock:
                        if stop.is_set() or budget[0] == 0:
                            return
                        budget[0] -= 1
                    started = time.perf_counter()
                    status, data = post(member, "/access", {"password": "wrong password"})
                    with lock:
                        checks.append((status if status != 429 else json.loads(data)["error"],
                                       time.perf_counter() - started))

        threads = [threading.Thread(target=checker, args=(i,), daemon=True) for i in range(2)]
        for t in threads:
            t.start()
        time.sleep(0.05)  # both clients have a check in flight
        loaded = []
        while any(t.is_alive() for t in threads):
            loaded += round_trips(owner, room["id"], 0.25)
        stop.set()

        statuses = sorted({str(s) for s, _ in checks})
        per_check = statistics.median(d for _, d in checks) * 1000 if checks else 0
        report("no password job", baseline)
        report("two password jobs", loaded,
               f"({len(checks)} checks, statuses {statuses}, median check {per_check:.1f} ms)")
        owner.close()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
