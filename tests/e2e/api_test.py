#!/usr/bin/env python3
"""Drives the API routes of the real server over HTTP/1.1, HTTP/2 and /socket, with tokens and management tickets
from the development platform: server password access, leaving, renaming through a ticket.
Usage: api_test.py PATH_TO_SERVER [--dev-platform PATH]"""
import base64
import json
import os
import secrets
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import brindlemoor_e2e as e2e  # noqa: E402
import websocket  # python3-websocket

EVERYONE = "00000000-0000-4000-8000-000000000000"
PASSWORD = "correct horse battery"


class Community:
    """A community folder whose owner is the platform identity "owner", and its running server."""

    def __init__(self, platform, folder):
        self.platform = platform
        self.storage_key = secrets.token_bytes(32)
        self.config_path, self.config = e2e.write_config(
            folder, platform=platform, storage_key=base64.b64encode(self.storage_key).decode())
        self.id = self.config["id"]
        self.owner = self.member("owner")
        self.write_store(folder, {"ownerId": self.owner["memberId"]})
        os.environ.pop("GIPHY_API_KEY", None)
        self.server = e2e.Server(self.config_path).start()

    def member(self, identity):
        return self.platform.token(self.id, identity, name=identity.capitalize())

    def write_store(self, folder, patch):
        document = {"id": self.id, "name": "Brindle", "ownerId": None, "setupHash": None, "rooms": [],
                    "members": [],
                    "roles": [{"id": EVERYONE, "name": "@everyone", "color": "#99aab5",
                               "permissions": ["viewChannel", "sendMessages", "connect"], "position": 0}],
                    "events": [], "audit": [], "access": {"passwordHash": "", "revision": 0, "approved": {}},
                    "transfer": None}
        document.update(patch)
        e2e.write_store(os.path.join(folder, "community.enc"), self.storage_key, document)

    def api(self, method, path, member=None, body=None, token=None):
        headers = {"Origin": e2e.APP_ORIGIN}
        if member or token:
            headers["Authorization"] = "Bearer " + (token or member["token"])
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        status, _, data = self.server.request(method, path, headers=headers, body=body)
        return status, json.loads(data) if data else None

    def connect(self, member):
        protocols = ["brindlemoor", member["token"], "brindlemoor-permissions-v2"]
        ws = websocket.create_connection(f"ws://127.0.0.1:{self.server.port}/socket", subprotocols=protocols,
                                         origin=e2e.APP_ORIGIN, timeout=15)
        return Socket(ws)

    def stop(self):
        self.server.stop()


class Socket:
    def __init__(self, ws):
        self.ws = ws

    def snapshot(self, predicate=lambda s: True, timeout=15):
        """The first snapshot body that satisfies the predicate; other messages are skipped."""
        deadline = time.time() + timeout
        while True:
            self.ws.settimeout(max(0.1, deadline - time.time()))
            message = json.loads(self.ws.recv())
            if message.get("type") == "snapshot" and predicate(message["snapshot"]):
                return message["snapshot"]

    def close_code(self, timeout=15):
        self.ws.settimeout(timeout)
        while True:
            opcode, data = self.ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                return int.from_bytes(data[:2], "big")

    def close(self):
        try:
            self.ws.close(timeout=1)
        except Exception:
            pass


class ApiTest(e2e.TempDirTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.platform = e2e.DevPlatform(os.path.join(self.dir, "platform"))
        self.community = Community(self.platform, os.path.join(self.dir, "community"))
        self.addCleanup(self.community.stop)
        self.sockets = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])

    def connect(self, member):
        socket = self.community.connect(member)
        self.sockets.append(socket)
        return socket

    def test_password_join_change_and_clear(self):
        c = self.community
        owner_socket = self.connect(c.owner)
        self.assertFalse(owner_socket.snapshot()["passwordProtected"])

        self.assertEqual(c.api("POST", "/access/password", c.owner, {"password": PASSWORD}), (200, {"ok": True}))
        owner_socket.snapshot(lambda s: s["passwordProtected"])

        alice = c.member("alice")
        with self.assertRaises(websocket.WebSocketBadStatusException):
            self.connect(alice)  # not approved yet
        self.assertEqual(c.api("POST", "/access", alice, {}), (401, {"error": "Enter the server password."}))
        self.assertEqual(c.api("POST", "/access", alice, {"password": "wrong"}),
                         (403, {"error": "Incorrect server password."}))
        self.assertEqual(c.api("POST", "/access", alice, {"password": PASSWORD}), (200, {"ok": True}))
        alice_socket = self.connect(alice)
        alice_socket.snapshot()

        # A new password revokes every approval: Alice's socket closes, the owner's gets a fresh snapshot.
        self.assertEqual(c.api("POST", "/access/password", c.owner, {"password": "another password"}),
                         (200, {"ok": True}))
        self.assertEqual(alice_socket.close_code(), 4004)
        owner_socket.snapshot(lambda s: s["passwordProtected"])
        self.assertEqual(c.api("GET", "/nowhere", alice), (400, e2e.UNIFORM_ERROR))

        self.assertEqual(c.api("POST", "/access/password", c.owner, {"password": ""}), (200, {"ok": True}))
        owner_socket.snapshot(lambda s: not s["passwordProtected"])
        self.connect(alice).snapshot()

    def test_owner_changes_the_password_while_the_server_wide_window_is_full(self):
        c = self.community
        self.assertEqual(c.api("POST", "/access/password", c.owner, {"password": PASSWORD}), (200, {"ok": True}))
        strangers = [c.member(f"stranger{i}") for i in range(13)]
        for stranger in strangers[:12]:
            for _ in range(5):
                self.assertEqual(c.api("POST", "/access", stranger, {"password": "wrong guess"}),
                                 (403, {"error": "Incorrect server password."}))
        busy = (429, {"error": "Server busy. Try again in one minute."})
        self.assertEqual(c.api("POST", "/access", strangers[12], {"password": "wrong guess"}), busy)
        # The owner's own changes neither count in nor are refused by the full window.
        self.assertEqual(c.api("POST", "/access/password", c.owner, {"password": "another password"}),
                         (200, {"ok": True}))
        self.assertEqual(c.api("POST", "/access/password", c.owner, {"password": ""}), (200, {"ok": True}))
        self.assertEqual(c.api("POST", "/access", strangers[12], {"password": "wrong guess"}), (200, {"ok": True}))

    def test_leave_closes_every_socket_of_the_member(self):
        c = self.community
        owner_socket = self.connect(c.owner)
        bob = c.member("bob")
        first, second = self.connect(bob), self.connect(bob)
        first.snapshot()
        second.snapshot()
        owner_socket.snapshot(lambda s: any(m["id"] == bob["memberId"] for m in s["members"]))

        self.assertEqual(c.api("POST", "/membership/leave", bob), (200, {"ok": True}))
        self.assertEqual(first.close_code(), 4003)
        self.assertEqual(second.close_code(), 4003)
        owner_socket.snapshot(lambda s: all(m["id"] != bob["memberId"] for m in s["members"]))
        self.assertEqual(c.api("POST", "/membership/leave", c.owner), (400, e2e.UNIFORM_ERROR))

    def test_rename_through_a_management_ticket(self):
        c = self.community
        owner_socket = self.connect(c.owner)
        owner_socket.snapshot()
        owner_id = c.owner["memberId"]

        verify = self.platform.ticket(c.id, owner_id, "owner:verify")
        self.assertEqual(c.api("GET", "/platform/ownership", token=verify),
                         (200, {"id": c.id, "name": "Brindle", "ownerId": owner_id}))
        self.assertEqual(c.api("POST", "/platform/ownership", body={"name": "X"}, token=verify),
                         (400, e2e.UNIFORM_ERROR))

        configure = self.platform.ticket(c.id, owner_id, "owner:configure")
        self.assertEqual(c.api("POST", "/platform/ownership", body={"name": "  Moorland  "}, token=configure),
                         (200, {"id": c.id, "name": "Moorland", "ownerId": owner_id}))
        owner_socket.snapshot(lambda s: s["name"] == "Moorland")
        status, _, body = c.server.request("GET", "/health")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["name"], "Moorland")

        stranger = self.platform.ticket(c.id, c.member("mallory")["memberId"], "owner:configure")
        self.assertEqual(c.api("POST", "/platform/ownership", body={"name": "Mine"}, token=stranger),
                         (400, e2e.UNIFORM_ERROR))

    def test_gif_search_without_a_key_and_http2(self):
        c = self.community
        alice = c.member("alice")
        self.assertEqual(c.api("GET", "/expressions/search?q=cats", alice), (400, e2e.UNIFORM_ERROR))  # no member yet
        self.connect(alice).snapshot()  # admission records the member
        self.assertEqual(c.api("GET", "/expressions/search?q=cats", alice), (200, {"configured": False, "items": []}))
        # The same routes over HTTP/2 with prior knowledge on the plain road.
        url = f"http://127.0.0.1:{c.server.port}"
        for args, expected in [
            (["-X", "POST", "-H", "Authorization: Bearer " + alice["token"], "-d", "{}", url + "/access"],
             {"ok": True}),
            (["-H", "Authorization: Bearer " + alice["token"], url + "/expressions/search"],
             {"configured": False, "items": []}),
        ]:
            out = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "-w", "\n%{http_version} %{http_code}",
                                  *args], capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            body, status_line = out.stdout.rsplit("\n", 1)
            self.assertEqual(status_line, "2 200")
            self.assertEqual(json.loads(body), expected)


if __name__ == "__main__":
    e2e.parse_args()
    unittest.main()
