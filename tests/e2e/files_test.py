#!/usr/bin/env python3
"""File transfer over HTTP against the real server: the owner's limits, a member uploading a file of several
chunks into a chat room, another member downloading every chunk unchanged, and a member who may not view the
room being refused. Usage: files_test.py PATH_TO_BINARY"""
import http.client
import json
import os
import secrets
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import brindlemoor_e2e as e2e  # noqa: E402
import socket_test as community  # noqa: E402  (the store writer, token signer and members of the socket tests)

CHUNK_SIZE = 524288
CHUNK_OVERHEAD = 28
ROOM = "5a0e7d2c-4d0f-4b43-9d8e-0c4f0e1b6a11"


def profile(member):
    return {"id": member.id, "name": member.name, "publicKey": member.public_key, "roleIds": []}


class FileTransfer(unittest.TestCase):
    def setUp(self):
        self.owner, self.bea, self.cid = community.Member("Owner"), community.Member("Bea"), community.Member("Cid")
        patch = {
            "ownerId": self.owner.id,
            "members": [profile(m) for m in (self.owner, self.bea, self.cid)],
            "rooms": [{"id": ROOM, "name": "general", "type": "chat", "topic": "", "creatorId": self.owner.id,
                       "overwrites": [{"type": "member", "targetId": self.cid.id, "allow": [],
                                       "deny": ["viewChannel"]}]}],
        }
        self.server = community.Server(patch)
        self.addCleanup(self.server.stop)
        self.tokens = {m.id: self.server.token(m, lifetime=3600) for m in (self.owner, self.bea, self.cid)}

    def call(self, member, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            headers = {"Authorization": "Bearer " + self.tokens[member.id], "Origin": e2e.APP_ORIGIN}
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
                headers["Content-Type"] = "application/json"
            conn.request(method, path, body=body, headers=headers)
            res = conn.getresponse()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
        finally:
            conn.close()

    def ok_json(self, member, method, path, body=None):
        status, _, data = self.call(member, method, path, body)
        self.assertEqual(status, 200, f"{method} {path}: {data!r}")
        return json.loads(data)

    def refused(self, member, method, path, body=None):
        status, _, data = self.call(member, method, path, body)
        self.assertEqual((status, json.loads(data)), (400, e2e.UNIFORM_ERROR), f"{method} {path}")

    def test_limits_upload_and_download(self):
        limits = self.ok_json(self.owner, "PUT", "/files/limits",
                              {"maxFileBytes": 8 * CHUNK_SIZE, "storageBytes": 64 * CHUNK_SIZE})
        self.assertEqual((limits["maxFileBytes"], limits["storageBytes"], limits["usedBytes"]),
                         (8 * CHUNK_SIZE, 64 * CHUNK_SIZE, 0))
        self.assertGreater(limits["availableBytes"], 0)
        self.refused(self.bea, "PUT", "/files/limits", {"maxFileBytes": 0, "storageBytes": 0})
        self.refused(self.bea, "POST", "/files", {"roomId": ROOM, "size": 8 * CHUNK_SIZE + 1})

        size = 3 * CHUNK_SIZE + 1000
        upload = self.ok_json(self.bea, "POST", "/files", {"roomId": ROOM, "size": size})["id"]
        chunks = [secrets.token_bytes(min(CHUNK_SIZE, size - i * CHUNK_SIZE) + CHUNK_OVERHEAD) for i in range(4)]
        for index, chunk in enumerate(chunks):
            self.assertEqual(self.ok_json(self.bea, "PUT", f"/files/{upload}/{index}", chunk), {"ok": True})
        self.refused(self.owner, "GET", f"/files/{upload}/0")  # not complete yet
        self.assertEqual(self.ok_json(self.bea, "POST", f"/files/{upload}/complete"), {"ok": True})

        report = self.ok_json(self.owner, "GET", "/files/limits")
        self.assertEqual(report["usedBytes"], size + 4 * CHUNK_OVERHEAD)
        self.assertEqual(report["maxFileBytes"], 8 * CHUNK_SIZE)

        for index, chunk in enumerate(chunks):
            status, headers, data = self.call(self.owner, "GET", f"/files/{upload.upper()}/{index}")
            self.assertEqual(status, 200)
            self.assertEqual(data, chunk, f"chunk {index}")
            self.assertEqual(headers.get("content-type"), "application/octet-stream")
            self.assertEqual(headers.get("content-disposition"), "attachment")
            self.assertEqual(headers.get("cache-control"), "no-store")

        # Cid may not view the room: no download, no upload.
        self.refused(self.cid, "GET", f"/files/{upload}/0")
        self.refused(self.cid, "POST", "/files", {"roomId": ROOM, "size": 1})
        self.assertEqual(self.ok_json(self.cid, "GET", "/files/limits")["usedBytes"], size + 4 * CHUNK_OVERHEAD)

        # An unfinished upload is the uploader's to cancel; its chunk files go with it.
        pending = self.ok_json(self.bea, "POST", "/files", {"roomId": ROOM, "size": 10})["id"]
        self.ok_json(self.bea, "PUT", f"/files/{pending}/0", b"x" * 38)
        self.refused(self.owner, "DELETE", f"/files/{pending}")
        self.assertEqual(self.ok_json(self.bea, "DELETE", f"/files/{pending}"), {"ok": True})
        folder = os.path.join(self.server.folder, "files")
        self.assertEqual(sorted(os.listdir(folder)), sorted(f"{upload}-{i}" for i in range(4)))

    def test_a_cancel_killed_midway_leaves_the_whole_upload_or_nothing(self):
        size = 3 * CHUNK_SIZE
        reserved = size + 3 * CHUNK_OVERHEAD
        folder = os.path.join(self.server.folder, "files")
        outcomes = []
        for attempt in range(8):
            with self.subTest(attempt=attempt):
                upload = self.ok_json(self.bea, "POST", "/files", {"roomId": ROOM, "size": size})["id"]
                chunks = [secrets.token_bytes(CHUNK_SIZE + CHUNK_OVERHEAD) for _ in range(3)]
                for index, chunk in enumerate(chunks):
                    self.ok_json(self.bea, "PUT", f"/files/{upload}/{index}", chunk)
                # The DELETE is sent and the server killed at a moment that moves through its save and deletions.
                raw = socket.create_connection(("127.0.0.1", self.server.port))
                raw.sendall((f"DELETE /files/{upload} HTTP/1.1\r\nHost: x\r\nOrigin: {e2e.APP_ORIGIN}\r\n"
                             f"Authorization: Bearer {self.tokens[self.bea.id]}\r\nContent-Length: 0\r\n\r\n").encode())
                time.sleep(attempt * 0.003)
                self.server.kill_and_restart()
                raw.close()
                left = sorted(name for name in os.listdir(folder) if name.startswith(upload))
                used = self.ok_json(self.owner, "GET", "/files/limits")["usedBytes"]
                if used:
                    self.assertEqual(used, reserved)
                    self.assertEqual(left, [f"{upload}-{i}" for i in range(3)])
                    for index, chunk in enumerate(chunks):
                        with open(os.path.join(folder, f"{upload}-{index}"), "rb") as f:
                            self.assertEqual(f.read(), chunk)
                    self.assertEqual(self.ok_json(self.bea, "DELETE", f"/files/{upload}"), {"ok": True})
                else:
                    self.assertEqual(left, [])
                    self.refused(self.bea, "PUT", f"/files/{upload}/2", chunks[2])
                outcomes.append(bool(used))
        print(f"after the kills: {sum(outcomes)} whole, {len(outcomes) - sum(outcomes)} gone", file=sys.stderr)


if __name__ == "__main__":
    community.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
