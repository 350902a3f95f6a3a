#!/usr/bin/env python3
"""Chunked upload over HTTP against the real server: the time to upload a 64 MiB file (128 chunks) into a chat
room with a store of about 1 MB and of about 10 MB, against a plain write+fsync of the same chunk bytes into the
same folder in the same run, and the socket round trip (a history request) of another member before and while
the upload runs. Every chunk waits for one store save of its progress (the state lock is held for that save,
not for the chunk's own write and flush), so the round trips show what that costs the rest of the community.
Beside the plain write it measures the upload's own floor in the same folder: per chunk, the chunk's write+fsync
and then one whole-store save of a store the same size (AES-256-GCM seal of the store's bytes, temporary file,
fsync, rename, folder fsync), which is what every chunk must cost at the least. Reports only.
Usage: files_upload.py PATH_TO_BINARY [--tls] [STORE_MB ...]     (default: 1 10; --tls: the upload over TLS)
Needs Debian's python3 (python3-websocket, python3-cryptography) and /files in the route table."""
import http.client
import json
import os
import secrets
import ssl
import statistics
import sys
import threading
import time
import uuid

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import socket_test  # noqa: E402  (the end-to-end helpers: stand-in platform, server, client)

CHUNK_SIZE = 524288
CHUNK_OVERHEAD = 28
CHUNKS = 128
ROOM = "5a0e7d2c-4d0f-4b43-9d8e-0c4f0e1b6a11"
EVENT_BYTES = 475  # one stored envelope event of the padding, sealed, about


def profile(member):
    return {"id": member.id, "name": member.name, "publicKey": member.public_key, "roleIds": []}


def padding_events(store_bytes):
    return [{"type": "envelope", "id": str(uuid.uuid4()), "roomId": ROOM, "kind": "message", "data": "Q" * 200,
             "senderId": "bm_" + "0" * 64, "sequence": i + 1, "createdAt": "2025-03-04T05:06:07.089Z"}
            for i in range(store_bytes // EVENT_BYTES)]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))] if ordered else float("nan")


def summary(values):
    return (f"n={len(values)} median {statistics.median(values) * 1000:.2f} ms, p95 {percentile(values, 95) * 1000:.2f}"
            f" ms, max {max(values) * 1000:.2f} ms") if values else "n=0"


class RoundTrips(threading.Thread):
    """Another member asking for room history over its socket, one request after another, until stopped."""

    def __init__(self, client):
        super().__init__(daemon=True)
        self.client, self.times, self.stop = client, [], threading.Event()

    def run(self):
        while not self.stop.is_set():
            sent = time.perf_counter()
            reply = self.client.request({"type": "history", "roomId": ROOM, "after": 10 ** 9}, reply="history")
            if reply.get("type") != "history":
                raise RuntimeError(reply)
            self.times.append(time.perf_counter() - sent)


def write_synced(path, data, flags=os.O_EXCL, mode=0o666):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | flags, mode)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)


def raw_write(folder, chunks):
    started = time.perf_counter()
    for index, chunk in enumerate(chunks):
        write_synced(os.path.join(folder, f"raw-{index}"), chunk)
    return time.perf_counter() - started


def floor_write(folder, chunks, store_bytes):
    """The chunk's own write and flush, then a whole-store save of `store_bytes`, for every chunk."""
    key = AESGCM(AESGCM.generate_key(bit_length=256))
    store = os.path.join(folder, "store.enc")
    started = time.perf_counter()
    for index, chunk in enumerate(chunks):
        write_synced(os.path.join(folder, f"floor-{index}"), chunk)
        write_synced(store + ".tmp", key.encrypt(os.urandom(12), store_bytes, None), os.O_TRUNC, 0o600)
        os.rename(store + ".tmp", store)
        dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    return time.perf_counter() - started


def run(store_mb, chunks):
    owner, bea, dan = socket_test.Member("Owner"), socket_test.Member("Bea"), socket_test.Member("Dan")
    patch = {"ownerId": owner.id, "members": [profile(m) for m in (owner, bea, dan)],
             "rooms": [{"id": ROOM, "name": "general", "type": "chat", "topic": "", "creatorId": owner.id,
                        "overwrites": []}],
             "events": padding_events(store_mb * 1000 * 1000)}
    server = socket_test.Server(patch, tls=TLS)
    try:
        store_size = os.path.getsize(os.path.join(server.folder, "community.enc"))
        token = server.token(bea, lifetime=3600)
        if TLS:
            conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=120,
                                               context=ssl._create_unverified_context())
        else:
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
        headers = {"Authorization": "Bearer " + token, "Origin": "brindlemoor://app"}

        def call(method, path, body=None):
            conn.request(method, path, body=body, headers=headers)
            res = conn.getresponse()
            data = res.read()
            if res.status != 200:
                raise RuntimeError(f"{method} {path}: {res.status} {data[:200]!r} (is /files routed?)")
            return data

        dan_client = server.connect(dan)
        dan_client.recv_type("snapshot")
        idle = RoundTrips(dan_client)
        idle.start()
        time.sleep(2.0)
        idle.stop.set()
        idle.join()

        during = RoundTrips(dan_client)
        during.start()
        started = time.perf_counter()
        upload = json.loads(call("POST", "/files", json.dumps({"roomId": ROOM, "size": CHUNK_SIZE * CHUNKS})))["id"]
        chunk_times = []
        for index, chunk in enumerate(chunks):
            sent = time.perf_counter()
            call("PUT", f"/files/{upload}/{index}", chunk)
            chunk_times.append(time.perf_counter() - sent)
        call("POST", f"/files/{upload}/complete")
        upload_seconds = time.perf_counter() - started
        during.stop.set()
        during.join()
        conn.close()
        dan_client.close()

        raw_folder = os.path.join(server.folder, "raw")
        os.makedirs(raw_folder)
        raw_seconds = raw_write(raw_folder, chunks)
        with open(os.path.join(server.folder, "community.enc"), "rb") as f:
            store_bytes = f.read()
        floor_seconds = floor_write(raw_folder, chunks, store_bytes)

        mib = CHUNK_SIZE * CHUNKS / 1048576
        print(f"store {store_size / 1e6:.2f} MB ({len(patch['events'])} events){', over TLS' if TLS else ''}:")
        print(f"  upload {mib:.0f} MiB in {CHUNKS} chunks: {upload_seconds:.2f} s ({mib / upload_seconds:.1f} MiB/s);"
              f" per chunk {summary(chunk_times)}")
        print(f"  raw write+fsync of the same bytes: {raw_seconds:.2f} s; ratio upload/raw {upload_seconds / raw_seconds:.1f}")
        print(f"  floor (chunk write+fsync and a whole-store save per chunk): {floor_seconds:.2f} s"
              f" ({floor_seconds / raw_seconds:.1f}x raw); ratio upload/floor {upload_seconds / floor_seconds:.2f}")
        print(f"  other member's socket round trip, idle:        {summary(idle.times)}")
        print(f"  other member's socket round trip, during upload: {summary(during.times)}")
        sys.stdout.flush()
    finally:
        server.stop()


TLS = False


def main():
    global TLS
    socket_test.BINARY = os.path.abspath(sys.argv[1])
    TLS = "--tls" in sys.argv[2:]
    sizes = [int(a) for a in sys.argv[2:] if a != "--tls"] or [1, 10]
    chunks = [secrets.token_bytes(CHUNK_SIZE + CHUNK_OVERHEAD) for _ in range(CHUNKS)]
    for store_mb in sizes:
        run(store_mb, chunks)


if __name__ == "__main__":
    main()
