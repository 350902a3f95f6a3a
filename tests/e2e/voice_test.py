#!/usr/bin/env python3
"""Drives calls over the real server's /socket on loopback: prepare with and without a relay, joining and the
voiceState/voicePresence broadcasts, relayed signals, leaving, disconnecting, deleting the call room, and
start-up refusals of the relay settings. Usage: voice_test.py PATH_TO_BINARY"""
import base64
import contextlib
import hashlib
import hmac
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import socket_test as st  # the shared socket helpers: stand-in platform, members, server, client

ENDED = "Your access to this call ended. Rejoin if relay access expired."
TURN_SECRET = "e2e-turn-secret-" + "x" * 24
TURN_URLS = ["turn:127.0.0.1:3478?transport=udp"]


class VoiceServer(st.Server):
    """A server whose configuration carries relay keys. The base class writes the configuration and starts the
    process inside its constructor, so the keys are merged in when it sets `config`."""

    def __init__(self, config_extra=None):
        self.config_extra = config_extra or {}
        super().__init__()

    def __setattr__(self, name, value):
        if name == "config" and isinstance(value, dict):
            value = {**value, **self.config_extra}
        object.__setattr__(self, name, value)


@contextlib.contextmanager
def relay_environment(env_extra):
    """Adds relay variables to the server's environment (the base class hands it none of BRINDLEMOOR_*)."""
    original = subprocess.Popen

    def popen(args, **kw):
        kw["env"] = {**kw.get("env", {}), **env_extra}
        return original(args, **kw)

    subprocess.Popen = popen
    try:
        yield
    finally:
        subprocess.Popen = original


class VoiceTestCase(unittest.TestCase):
    config_extra = None
    env_extra = None

    def setUp(self):
        with relay_environment(self.env_extra or {}):
            self.server = VoiceServer(self.config_extra)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.server.stop()

    def connect(self, member):
        client = self.server.connect(member)
        self.clients.append(client)
        client.member = member
        client.recv_type("snapshot")
        return client

    def claim(self, owner):
        client = self.connect(owner)
        reply = client.request({"type": "claim", "secret": self.server.owner_code, "requestId": str(uuid.uuid4())})
        self.assertEqual(reply["type"], "success", reply)
        return client

    def call_room(self, client):
        # The claim's snapshot broadcast arrives before its success reply.
        return next(r for r in client.snapshot["rooms"] if r["type"] == "call")

    def join(self, client, room, session):
        client.send({"type": "voiceJoin", "roomId": room["id"], "sessionId": session, "requestId": str(uuid.uuid4())})

    def state_with(self, client, count):
        """The first voiceState that lists `count` participants."""
        return client.until(lambda m: m["type"] == "voiceState" and len(m["participants"]) == count)[-1]

    def presence_with(self, client, room, user_ids):
        def matches(m):
            if m["type"] != "voicePresence":
                return False
            entry = next((r for r in m["rooms"] if r["roomId"] == room["id"]), None)
            return entry is not None and sorted(entry["userIds"]) == sorted(user_ids)
        return client.until(matches)[-1]


class CallsWithoutRelay(VoiceTestCase):
    def test_prepare_join_signal_leave_and_disconnect(self):
        owner, bea, cid = st.Member("Owner"), st.Member("Bea"), st.Member("Cid")
        owner_client = self.claim(owner)
        room = self.call_room(owner_client)
        bea_client = self.connect(bea)
        cid_client = self.connect(cid)

        request_id, owner_session = str(uuid.uuid4()), str(uuid.uuid4())
        prepared = owner_client.request({"type": "voicePrepare", "roomId": room["id"], "sessionId": owner_session,
                                         "requestId": request_id}, reply="voicePrepared")
        self.assertEqual(prepared, {"type": "voicePrepared", "requestId": request_id, "roomId": room["id"],
                                    "sessionId": owner_session, "relayAvailable": False})

        bea_session = str(uuid.uuid4())
        self.join(owner_client, room, owner_session)
        self.state_with(owner_client, 1)
        self.join(bea_client, room, bea_session)
        for client, session in ((owner_client, owner_session), (bea_client, bea_session)):
            state = self.state_with(client, 2)
            self.assertEqual(state["roomId"], room["id"])
            self.assertEqual(state["sessionId"], session)
            self.assertEqual(state["iceServers"], [])
            self.assertNotIn("iceExpiresAt", state)
            self.assertEqual(sorted((p["userId"], p["sessionId"]) for p in state["participants"]),
                             sorted([(owner.id, owner_session), (bea.id, bea_session)]))
            self.presence_with(client, room, [owner.id, bea.id])
        presence = self.presence_with(cid_client, room, [owner.id, bea.id])
        self.assertEqual(presence["serverId"], self.server.community_id)

        # A signal reaches the named peer only.
        signature = base64.b64encode(secrets.token_bytes(64)).decode()
        signal = {"type": "voiceSignal", "roomId": room["id"], "sessionId": owner_session, "targetId": bea.id,
                  "targetSessionId": bea_session, "payload": "offer-sdp", "publicKey": owner.public_key,
                  "signature": signature}
        owner_client.send(signal)
        relayed = bea_client.recv_type("voiceSignal")
        self.assertEqual(relayed, {**signal, "senderId": owner.id})
        cid_client.send({"type": "voicePrepare", "roomId": room["id"], "sessionId": str(uuid.uuid4()),
                         "requestId": str(uuid.uuid4())})
        seen = cid_client.until(lambda m: m["type"] == "voicePrepared")
        self.assertNotIn("voiceSignal", [m["type"] for m in seen])

        # Refusals come back as errors with the request's id.
        bad = dict(signal, signature=signature.rstrip("="))
        self.assertEqual(owner_client.request(bad, reply="never")["error"], "Invalid padding")
        join_id = str(uuid.uuid4())
        reply = owner_client.request({"type": "voiceJoin", "roomId": room["id"], "sessionId": str(uuid.uuid4()),
                                      "requestId": join_id}, reply="never")
        self.assertEqual(reply, {"type": "error", "error": "Leave your current call first", "requestId": join_id})

        # Leaving: the other participant sees the call without the leaver.
        bea_client.send({"type": "voiceLeave", "sessionId": bea_session})
        state = self.state_with(owner_client, 1)
        self.assertEqual(state["participants"], [{"userId": owner.id, "sessionId": owner_session}])
        self.presence_with(cid_client, room, [owner.id])

        # Disconnecting leaves as well.
        owner_client.close()
        self.presence_with(cid_client, room, [])

    def test_deleting_the_call_room_ends_the_call(self):
        owner, bea = st.Member("Owner"), st.Member("Bea")
        owner_client = self.claim(owner)
        room = self.call_room(owner_client)
        bea_client = self.connect(bea)
        session = str(uuid.uuid4())
        self.join(bea_client, room, session)
        self.state_with(bea_client, 1)

        reply = owner_client.request({"type": "deleteRoom", "roomId": room["id"], "expectedName": room["name"]})
        self.assertEqual(reply["type"], "success", reply)
        ended = bea_client.recv_type("voiceEnded")
        self.assertEqual(ended, {"type": "voiceEnded", "sessionId": session, "reason": ENDED})
        presence = bea_client.recv_type("voicePresence")
        self.assertNotIn(room["id"], [r["roomId"] for r in presence["rooms"]])


class CallsWithOwnRelay(VoiceTestCase):
    config_extra = {"turn": {"urls": TURN_URLS, "credentialTtlSeconds": 600}}
    env_extra = {"BRINDLEMOOR_TURN_SECRET": TURN_SECRET}

    def test_prepare_offers_the_relay_and_join_receives_credentials(self):
        owner = st.Member("Owner")
        owner_client = self.claim(owner)
        room = self.call_room(owner_client)
        session = str(uuid.uuid4())
        prepared = owner_client.request({"type": "voicePrepare", "roomId": room["id"], "sessionId": session,
                                         "requestId": str(uuid.uuid4())}, reply="voicePrepared")
        self.assertTrue(prepared["relayAvailable"])

        before = int(time.time())
        self.join(owner_client, room, session)
        state = self.state_with(owner_client, 1)
        after = int(time.time())
        self.assertNotIn("iceExpiresAt", state)
        self.assertEqual(len(state["iceServers"]), 1)
        entry = state["iceServers"][0]
        self.assertEqual(entry["urls"], TURN_URLS)
        expiry, user_key = entry["username"].split(":")
        self.assertTrue(before + 600 <= int(expiry) <= after + 600)
        message = b"brindlemoor-turn\x00" + owner.id.encode() + b"\x00" + session.encode()
        self.assertEqual(user_key, hmac.new(TURN_SECRET.encode(), message, hashlib.sha256).hexdigest()[:32])
        expected = base64.b64encode(hmac.new(TURN_SECRET.encode(), entry["username"].encode(), hashlib.sha1).digest())
        self.assertEqual(entry["credential"], expected.decode())


class RelaySettingsAtStart(unittest.TestCase):
    def serve(self, config_extra, env_extra):
        """Runs `serve` on a new community; gives the finished process (it must refuse to start)."""
        folder = tempfile.mkdtemp(prefix="bm-voice-e2e-")
        try:
            platform = st.Platform()
            config = {"id": str(uuid.uuid4()), "name": "Brindle", "issuer": st.ISSUER, "publicJwk": platform.jwk,
                      "storageKey": base64.b64encode(secrets.token_bytes(32)).decode(),
                      "setupHash": hashlib.sha256(b"owner-code").hexdigest(), **config_extra}
            path = os.path.join(folder, "server.json")
            with open(path, "w") as f:
                json.dump(config, f)
            env = {k: v for k, v in os.environ.items() if not k.startswith("BRINDLEMOOR_")}
            env.update(env_extra)
            return subprocess.run([st.BINARY, "serve", "--config", path, "--port", str(st.free_port())],
                                  capture_output=True, text=True, env=env, timeout=60)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_inconsistent_relay_settings_stop_the_start(self):
        cases = [
            ({}, {"BRINDLEMOOR_TURN_SECRET": TURN_SECRET}, "TURN secret requires configuration"),
            ({"turn": {"urls": TURN_URLS}}, {}, "TURN secret missing"),
            ({"iceServers": {}}, {}, "Invalid static ICE configuration"),
            ({"turn": {"urls": TURN_URLS}, "cloudflareTurn": None}, {}, "Choose one relay provider"),
            ({"turn": {"urls": TURN_URLS}}, {"BRINDLEMOOR_TURN_SECRET": "short secret"}, "Invalid TURN secret"),
        ]
        for config_extra, env_extra, sentence in cases:
            with self.subTest(sentence):
                result = self.serve(config_extra, env_extra)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, f"Error: {sentence}\n")


if __name__ == "__main__":
    st.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
