#!/usr/bin/env python3
"""Drives the real server's /socket over loopback: handshake refusals, admission and limits, commands and
their fan-out, history, re-authentication, close codes, oversized messages and a client that stops reading.
Usage: socket_test.py PATH_TO_BINARY"""
import base64
import hashlib
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import brindlemoor_e2e as e2e  # noqa: E402
import websocket  # python3-websocket
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

BINARY = None
ISSUER = "http://127.0.0.1:8787"
ORIGIN = "brindlemoor://app"
EVERYONE = "00000000-0000-4000-8000-000000000000"
DENIED = "Community access denied"
LIMITED = "Connection limit reached. Retry in one minute."


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Platform:
    """Stand-in platform key: signs member session tokens."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        numbers = self.key.public_key().public_numbers()
        self.jwk = {"kty": "EC", "crv": "P-256", "x": b64url(numbers.x.to_bytes(32, "big")),
                    "y": b64url(numbers.y.to_bytes(32, "big")), "alg": "ES256", "use": "sig"}

    def sign(self, claims):
        header = b64url(json.dumps({"alg": "ES256", "typ": "JWT"}).encode())
        payload = b64url(json.dumps(claims).encode())
        der = self.key.sign(f"{header}.{payload}".encode(), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        return f"{header}.{payload}.{b64url(r.to_bytes(32, 'big') + s.to_bytes(32, 'big'))}"


class Member:
    def __init__(self, name):
        self.name = name
        key = secrets.token_bytes(32)
        self.public_key = base64.b64encode(key).decode()
        self.id = "bm_" + hashlib.sha256(key).hexdigest()


class Server:
    """One community folder and one running `serve` on a free loopback port."""

    def __init__(self, document_patch=None, tls=False, env=None):
        self.platform = Platform()
        self.folder = tempfile.mkdtemp(prefix="bm-socket-e2e-")
        self.tls = tls
        self.owner_code = b64url(secrets.token_bytes(24))
        self.storage_key = secrets.token_bytes(32)
        self.community_id = str(uuid.uuid4())
        self.config = {"id": self.community_id, "name": "Brindle", "issuer": ISSUER,
                       "publicJwk": self.platform.jwk, "storageKey": base64.b64encode(self.storage_key).decode(),
                       "setupHash": hashlib.sha256(self.owner_code.encode()).hexdigest()}
        with open(os.path.join(self.folder, "server.json"), "w") as f:
            json.dump(self.config, f)
        if document_patch is not None:
            self.write_store(document_patch)
        self.tls_args = list(e2e.make_test_certificate(self.folder)) if tls else None
        self.env = env
        self.start()

    def start(self):
        self.port = free_port()
        args = [BINARY, "serve", "--config", os.path.join(self.folder, "server.json"), "--port", str(self.port)]
        if self.tls_args:
            args += ["--tls-cert", self.tls_args[0], "--tls-key", self.tls_args[1]]
        self.process = subprocess.Popen(
            args,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=e2e.clean_env(self.env))
        banner = self.process.stdout.readline()
        if "ready at" not in banner:
            self.process.kill()
            raise RuntimeError("server did not start: " + banner + self.process.stderr.read())

    def kill_and_restart(self):
        """kill -9, then a new serve on the same folder (on a new port: the old one may still be in TIME_WAIT)."""
        self.process.kill()
        self.process.communicate()
        self.start()

    def write_store(self, patch):
        """A community written straight into the store file, for states no command can reach quickly."""
        document = {"id": self.community_id, "name": "Brindle", "ownerId": None,
                    "setupHash": self.config["setupHash"], "rooms": [], "members": [],
                    "roles": [{"id": EVERYONE, "name": "@everyone", "color": "#99aab5",
                               "permissions": ["viewChannel", "sendMessages", "connect"], "position": 0}],
                    "events": [], "audit": [], "access": {"passwordHash": "", "revision": 0, "approved": {}},
                    "transfer": None}
        document.update(patch)
        nonce = secrets.token_bytes(12)
        sealed = AESGCM(self.storage_key).encrypt(nonce, json.dumps(document).encode(),
                                                   b"brindlemoor-community-store-v1")
        with open(os.path.join(self.folder, "community.enc"), "wb") as f:
            f.write(b"BM01" + nonce + sealed[-16:] + sealed[:-16])

    def token(self, member, lifetime=600):
        now = int(time.time())
        return self.platform.sign({"aud": f"brindlemoor-server:{self.community_id}", "iss": ISSUER,
                                   "sub": member.id, "iat": now, "exp": now + lifetime, "name": member.name,
                                   "publicKey": member.public_key, "sid": str(uuid.uuid4())})

    def connect(self, member, v2=True, lifetime=600, token=None):
        protocols = ["brindlemoor", token or self.token(member, lifetime)]
        if v2:
            protocols.append("brindlemoor-permissions-v2")
        scheme, sslopt = ("wss", {"cert_reqs": ssl.CERT_NONE}) if self.tls else ("ws", None)
        ws = websocket.create_connection(f"{scheme}://127.0.0.1:{self.port}/socket", subprotocols=protocols,
                                         origin=ORIGIN, timeout=15, sslopt=sslopt)
        return Client(ws)

    def handshake(self, headers):
        """A raw upgrade request; gives (status, body)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        base = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                "Sec-WebSocket-Key": base64.b64encode(secrets.token_bytes(16)).decode()}
        base.update(headers)
        conn.request("GET", "/socket", headers={k: v for k, v in base.items() if v is not None})
        response = conn.getresponse()
        body = response.read().decode() if response.status != 101 else ""
        conn.close()
        return response.status, body

    def stop(self):
        e2e.stop_process(self.process, timeout=20)
        shutil.rmtree(self.folder, ignore_errors=True)


class Client:
    def __init__(self, ws):
        self.ws = ws
        self.snapshot = None  # the body of the latest snapshot received


    def send(self, message):
        self.ws.send(json.dumps(message))

    def recv(self, timeout=15):
        self.ws.settimeout(timeout)
        message = json.loads(self.ws.recv())
        if message.get("type") == "snapshot":
            self.snapshot = message["snapshot"]
        return message

    def until(self, predicate, timeout=15):
        """Gives every message up to and including the first that satisfies the predicate."""
        deadline = time.time() + timeout
        seen = []
        while True:
            seen.append(self.recv(max(0.1, deadline - time.time())))
            if predicate(seen[-1]):
                return seen

    def recv_type(self, kind, timeout=15):
        """Skips other messages until one of the given type arrives."""
        deadline = time.time() + timeout
        while True:
            message = self.recv(max(0.1, deadline - time.time()))
            if message["type"] == kind:
                return message

    def request(self, message, reply="success"):
        """Sends a command and waits for its own reply or an error."""
        self.send(message)
        while True:
            got = self.recv()
            if got["type"] in (reply, "error"):
                return got

    def close_frame(self, timeout=15):
        """Reads until the server's close frame; gives (code, reason)."""
        self.ws.settimeout(timeout)
        while True:
            opcode, data = self.ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                return int.from_bytes(data[:2], "big"), data[2:].decode()

    def ended(self, timeout=15):
        """True when the server ends the connection (close frame or end of stream) within the time."""
        self.ws.settimeout(timeout)
        try:
            while True:
                opcode, _ = self.ws.recv_data(control_frame=True)
                if opcode == websocket.ABNF.OPCODE_CLOSE:
                    return True
        except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
            return True
        except websocket.WebSocketTimeoutException:
            return False

    def failed_with(self, timeout=10, end_within=3):
        """Reads frames, never answering, until the server's close frame; gives its code once the server has also
        ended the TCP connection (well within the 5 s it would wait for a reply)."""
        self.ws.settimeout(timeout)
        while True:
            frame = self.ws.recv_frame()
            if frame.opcode == websocket.ABNF.OPCODE_CLOSE:
                break
        self.ws.sock.settimeout(end_within)
        try:
            rest = self.ws.sock.recv(1)
        except ConnectionResetError:
            rest = b""
        except socket.timeout:
            rest = None
        if rest != b"":
            raise AssertionError("the TCP connection stayed open after the close frame")
        return int.from_bytes(frame.data[:2], "big")

    def close(self):
        try:
            self.ws.close(timeout=1)
        except Exception:
            pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SocketTestCase(unittest.TestCase):
    document_patch = None

    def setUp(self):
        self.server = Server(self.document_patch)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.server.stop()

    def connect(self, member, **kw):
        client = self.server.connect(member, **kw)
        self.clients.append(client)
        return client

    def claim(self, owner):
        client = self.connect(owner)
        client.recv_type("snapshot")
        reply = client.request({"type": "claim", "secret": self.server.owner_code, "requestId": str(uuid.uuid4())})
        self.assertEqual(reply["type"], "success", reply)
        return client


class Handshake(SocketTestCase):
    def test_refusals_share_fixed_texts(self):
        alice = Member("Alice")
        token = self.server.token(alice)
        good = f"brindlemoor, {token}"
        cases = [
            ("origin with a trailing slash", {"Origin": "brindlemoor://app/", "Sec-WebSocket-Protocol": good}, 403, DENIED),
            ("origin in upper case", {"Origin": "HTTP://127.0.0.1:5173", "Sec-WebSocket-Protocol": good}, 403, DENIED),
            ("no subprotocol", {"Origin": ORIGIN}, 403, DENIED),
            ("wrong first item", {"Sec-WebSocket-Protocol": f"Brindlemoor, {token}"}, 403, DENIED),
            ("four items", {"Sec-WebSocket-Protocol": f"{good}, brindlemoor-permissions-v2, x"}, 403, DENIED),
            ("trailing comma", {"Sec-WebSocket-Protocol": f"{good},"}, 403, DENIED),
            ("bad token", {"Sec-WebSocket-Protocol": "brindlemoor, not.a.token"}, 403, DENIED),
            ("wrong version", {"Sec-WebSocket-Version": "8", "Sec-WebSocket-Protocol": good}, 400,
             "`Sec-WebSocket-Version` header did not include '13'"),
            ("no key", {"Sec-WebSocket-Key": None, "Sec-WebSocket-Protocol": good}, 400,
             "`Sec-WebSocket-Key` header missing"),
        ]
        for label, headers, status, body in cases:
            with self.subTest(label):
                self.assertEqual(self.server.handshake(headers), (status, body))
        # No origin at all is accepted; the reply names only the base protocol.
        client = self.connect(alice)
        self.assertEqual(client.ws.getsubprotocol(), "brindlemoor")
        self.assertEqual(client.recv()["type"], "snapshot")

    def test_fifth_connection_of_a_member_is_refused(self):
        alice = Member("Alice")
        for _ in range(4):
            self.connect(alice).recv_type("snapshot")
        status, body = self.server.handshake({"Origin": ORIGIN,
                                              "Sec-WebSocket-Protocol": f"brindlemoor, {self.server.token(alice)}"})
        self.assertEqual((status, body), (429, LIMITED))
        # Closing one frees its place at once.
        self.clients.pop().close()
        deadline = time.time() + 10
        while time.time() < deadline:
            status, _ = self.server.handshake({"Sec-WebSocket-Protocol": f"brindlemoor, {self.server.token(alice)}"})
            if status == 101:
                break
            time.sleep(0.1)
        self.assertEqual(status, 101)

    def reopen(self, token, close_frame):
        """One quick cycle of a reconnect loop: open, and at once close again (with a close frame, or by ending the
        TCP connection), waiting for nothing more. Gives the handshake's status."""
        request = ("GET /socket HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   f"Origin: {ORIGIN}\r\nSec-WebSocket-Protocol: brindlemoor, {token}\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=15) as sock:
            sock.sendall(request)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                head += chunk
            status = int(head.split(b" ", 2)[1]) if head else 0
            if status == 101 and close_frame:
                sock.sendall(raw_frame(websocket.ABNF.OPCODE_CLOSE, (1000).to_bytes(2, "big")))
        return status

    def test_quick_reopens_give_their_places_back_at_once(self):
        """Members in reconnect loops hold one socket at a time: a socket closed while its admission still waits
        to be saved gives its place back, so each member's 20 attempts of the minute are all admitted and the
        21st is refused as ever. A few members at once keep admissions waiting behind each other's saves."""
        members = [Member(f"Looper {i}") for i in range(4)]
        tokens = {m.id: self.server.token(m) for m in members}
        statuses = {}

        def loop(index, member):
            statuses[member.id] = [self.reopen(tokens[member.id], close_frame=index % 2 == 0) for _ in range(20)]

        threads = [threading.Thread(target=loop, args=(i, m)) for i, m in enumerate(members)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        for i, member in enumerate(members):
            with self.subTest(member=i):
                self.assertEqual(statuses.get(member.id), [101] * 20)
                self.assertEqual(self.server.handshake({"Sec-WebSocket-Protocol": f"brindlemoor, {tokens[member.id]}"}),
                                 (429, LIMITED))


class PasswordGate(SocketTestCase):
    approved = Member("Approved")
    document_patch = {"access": {"passwordHash": "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", "revision": 1,
                                 "approved": {approved.id: True}}}

    def test_unapproved_member_needs_the_password(self):
        stranger = Member("Stranger")
        header = {"Origin": ORIGIN, "Sec-WebSocket-Protocol": f"brindlemoor, {self.server.token(stranger)}"}
        self.assertEqual(self.server.handshake(header), (403, "Server password required"))
        client = self.connect(self.approved)
        snapshot = client.recv_type("snapshot")["snapshot"]
        self.assertTrue(snapshot["passwordProtected"])


class Community(SocketTestCase):
    def test_admission_claim_and_first_snapshot(self):
        owner = Member("Owner")
        client = self.connect(owner, v2=False)
        first = client.recv()
        self.assertEqual(first["type"], "snapshot")
        snap = first["snapshot"]
        self.assertIsNone(snap["ownerId"])
        self.assertEqual(snap["onlineCount"], 1)
        self.assertEqual([m["id"] for m in snap["members"]], [owner.id])
        self.assertNotIn("availability", snap["members"][0])  # no capability: reduced form
        reply = client.request({"type": "claim", "secret": "x" * 20})
        self.assertEqual(reply, {"type": "error", "error": "Invalid setup code"})
        request_id = str(uuid.uuid4()).upper()
        reply = client.request({"type": "claim", "secret": self.server.owner_code, "requestId": request_id})
        self.assertEqual(reply, {"type": "success", "action": "claim", "requestId": request_id})
        # The snapshot that the claim broadcast came before the success reply; a new one shows the owner.
        other = self.connect(Member("Bea"))
        snap = other.recv_type("snapshot")["snapshot"]
        self.assertEqual(snap["ownerId"], owner.id)
        self.assertEqual(sorted(r["type"] for r in snap["rooms"]), ["call", "chat"])

    def test_invalid_frames(self):
        client = self.connect(Member("Alice"))
        client.recv_type("snapshot")
        client.recv_type("voicePresence")  # every snapshot broadcast ends with the voice presence
        client.ws.send("{not json")
        self.assertEqual(client.recv(), {"type": "error", "error": "Invalid JSON"})
        # Nothing but white space may follow the value, not even after a NUL byte.
        client.ws.send('{"type":"nothing-such"}\0{"more":1}')
        self.assertEqual(client.recv(), {"type": "error", "error": "Invalid JSON"})
        # A failed envelope names its event id (null without one); a requestId that is no UUID is not echoed.
        client.send({"type": "envelope", "requestId": "nope"})
        reply = client.recv()
        self.assertEqual((reply["type"], reply["eventId"], "requestId" in reply), ("error", None, False))
        request_id = "{" + str(uuid.uuid4()).upper() + "}"
        client.send({"type": "envelope", "id": 7, "requestId": request_id})
        reply = client.recv()
        self.assertEqual((reply["eventId"], reply["requestId"]), (7, request_id))
        client.ws.send_binary(b"\x00")
        self.assertTrue(client.ended(timeout=10))

    def test_envelope_fan_out_history_and_reauthenticate(self):
        owner, bea, cid = Member("Owner"), Member("Bea"), Member("Cid")
        owner_client = self.claim(owner)
        bea_client = self.connect(bea)
        cid_client = self.connect(cid)
        cid_client.recv_type("snapshot")  # admitted: Cid is a member before an overwrite names him
        room = next(r for r in owner_client.snapshot["rooms"] if r["type"] == "chat")
        reply = owner_client.request({"type": "setRoomPermissions", "roomId": room["id"], "overwrites": [
            {"type": "member", "targetId": cid.id, "allow": [], "deny": ["viewChannel"]}]})
        self.assertEqual(reply["type"], "success", reply)

        event_id = str(uuid.uuid4())
        reply = owner_client.request({"type": "envelope", "id": event_id, "roomId": room["id"], "kind": "init",
                                      "data": "QUJD"})
        self.assertEqual(reply, {"type": "success", "action": "envelope", "eventId": event_id})
        got = bea_client.recv_type("envelope")
        self.assertEqual(got["event"]["id"], event_id)
        self.assertEqual(got["event"]["sequence"], 1)
        # Cid may not see the room: everything he gets up to a later rename is snapshots and voice presence.
        owner_client.request({"type": "updateServer", "name": "Renamed"})
        seen = cid_client.until(lambda m: m["type"] == "snapshot" and m["snapshot"]["name"] == "Renamed")
        self.assertLessEqual({m["type"] for m in seen}, {"snapshot", "voicePresence"})

        # History pages of 100.
        for i in range(100):
            owner_client.request({"type": "envelope", "id": str(uuid.uuid4()), "roomId": room["id"],
                                  "kind": "message", "data": "QUJD"})
        page = bea_client.request({"type": "history", "roomId": room["id"]}, reply="history")
        self.assertEqual((len(page["events"]), page["more"]), (100, True))
        last = page["events"][-1]["sequence"]
        page = bea_client.request({"type": "history", "roomId": room["id"], "after": last}, reply="history")
        self.assertEqual((len(page["events"]), page["more"]), (1, False))
        self.assertEqual(page["events"][0]["sequence"], 101)
        reply = cid_client.request({"type": "history", "roomId": room["id"]}, reply="history")
        self.assertEqual(reply["error"], "View channel permission required")

        # Re-authentication with a later expiry.
        token = self.server.token(bea, lifetime=1200)
        bea_client.send({"type": "reauthenticate", "token": token})
        renewed = bea_client.recv_type("reauthenticated")
        expected = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "==="))["exp"] * 1000
        self.assertEqual(renewed["expiresAt"], expected)
        reply = bea_client.request({"type": "reauthenticate", "token": self.server.token(cid)}, reply="reauthenticated")
        self.assertEqual(reply["error"], "Cannot change identity or shorten access")


class Endings(SocketTestCase):
    def test_access_expiry_closes_with_4001(self):
        client = self.connect(Member("Alice"), lifetime=2)
        client.recv_type("snapshot")
        self.assertEqual(client.close_frame(timeout=10), (4001, "Renew community access"))

    def test_close_does_not_wait_for_the_clients_reply(self):
        owner, bea = Member("Owner"), Member("Bea")
        owner_client = self.claim(owner)
        silent = self.connect(bea, lifetime=2)  # never reads, so never answers the close frame
        owner_client.until(lambda m: m["type"] == "snapshot" and
                           any(x["id"] == bea.id and x["online"] for x in m["snapshot"]["members"]))
        # The others see Bea leave while her socket still waits for the close reply she never sends.
        owner_client.until(lambda m: m["type"] == "snapshot" and
                           any(x["id"] == bea.id and not x["online"] for x in m["snapshot"]["members"]))
        silent.ws.settimeout(10)
        while silent.ws.recv_frame().opcode != websocket.ABNF.OPCODE_CLOSE:
            pass  # recv_frame reads without answering the close frame
        silent.ws.sock.setblocking(False)
        try:
            still_open = silent.ws.sock.recv(1) != b""
        except BlockingIOError:
            still_open = True  # nothing to read and no end of stream
        except OSError:
            still_open = False
        self.assertTrue(still_open, "the exit path waited for the client's close reply")

    def test_text_ending_inside_a_character_closes_with_1007(self):
        # "abc" and the first two bytes of a three-byte character, then an empty final frame: invalid as a whole
        # although each frame looks fine on its own.
        client = self.connect(Member("Alice"))
        client.recv_type("snapshot")
        client.ws.send_frame(websocket.ABNF.create_frame(b"abc\xe2\x82", websocket.ABNF.OPCODE_TEXT, fin=0))
        client.ws.send_frame(websocket.ABNF.create_frame(b"", websocket.ABNF.OPCODE_CONT, fin=1))
        # The close fails the connection: the server ends TCP at once instead of waiting for the reply (which
        # this client never sends) for its 5 s limit.
        self.assertEqual(client.failed_with(), 1007)

    def test_oversized_message_ends_the_connection(self):
        client = self.connect(Member("Alice"))
        client.recv_type("snapshot")
        client.ws.send("x" * 250001)
        self.assertTrue(client.ended(timeout=10))
        # A message of exactly the limit is still read (and refused as JSON).
        other = self.connect(Member("Bea"))
        other.recv_type("snapshot")
        other.ws.send(" " * 249999 + "x")
        self.assertEqual(other.recv_type("error")["error"], "Invalid JSON")

    def test_shutdown_closes_with_1001(self):
        client = self.connect(Member("Alice"))
        client.recv_type("snapshot")
        self.server.process.send_signal(signal.SIGINT)
        self.assertEqual(client.close_frame(timeout=10), (1001, "Reconnect to the community"))
        self.assertEqual(self.server.process.wait(timeout=20), 0)

    def test_client_that_stops_reading_is_dropped_without_stalling_others(self):
        owner, bea = Member("Owner"), Member("Bea")
        owner_client = self.claim(owner)
        room = next(r for r in owner_client.snapshot["rooms"] if r["type"] == "chat")
        stalled = self.connect(bea)
        stalled.ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        owner_client.request({"type": "envelope", "id": str(uuid.uuid4()), "roomId": room["id"], "kind": "init",
                              "data": "QUJD"})
        payload = base64.b64encode(secrets.token_bytes(120000)).decode()
        dropped = False
        started = time.time()
        # Bea never reads: her socket fills up. The owner keeps sending and keeps getting quick replies.
        while time.time() - started < 60:
            sent_at = time.time()
            reply = owner_client.request({"type": "envelope", "id": str(uuid.uuid4()), "roomId": room["id"],
                                          "kind": "message", "data": payload})
            self.assertEqual(reply["type"], "success", reply)
            self.assertLess(time.time() - sent_at, 3.0)
            snapshot_seen = self.owner_sees_offline(owner_client, bea)
            if snapshot_seen:
                dropped = True
                break
        self.assertTrue(dropped, "the stalled member was never dropped")

    def owner_sees_offline(self, client, member):
        """Drains what is waiting; true once the latest snapshot (also those that arrived while a request waited for
        its reply) shows the member offline."""
        try:
            while True:
                client.recv(0.05)
        except websocket.WebSocketTimeoutException:
            pass
        members = (client.snapshot or {}).get("members", [])
        return any(m["id"] == member.id and not m["online"] for m in members)


def raw_frame(opcode, payload=b"", fin=True, mask=True, rsv=0):
    """One client frame as bytes, any of its rules broken on request."""
    n = len(payload)
    first = (0x80 if fin else 0) | rsv << 4 | opcode
    if n < 126:
        head = bytes([first, (0x80 if mask else 0) | n])
    elif n < 65536:
        head = bytes([first, (0x80 if mask else 0) | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([first, (0x80 if mask else 0) | 127]) + n.to_bytes(8, "big")
    if not mask:
        return head + payload
    key = secrets.token_bytes(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def message_frames(parts):
    """One text message whose frames carry `parts` (bytes each) in order."""
    return b"".join(raw_frame(websocket.ABNF.OPCODE_TEXT if i == 0 else websocket.ABNF.OPCODE_CONT, part,
                              fin=i == len(parts) - 1) for i, part in enumerate(parts))


def fragments(text, count):
    """`text` as one text message in `count` frames (the first ones of one byte each)."""
    data = text.encode()
    return message_frames([data[i:i + 1] for i in range(count - 1)] + [data[count - 1:]])


def pieces(text, size):
    """`text` as one text message in frames of `size` bytes (the last one what is left)."""
    data = text.encode()
    return message_frames([data[i:i + size] for i in range(0, len(data), size)])


# A history request padded with white space to 240,000 bytes (under the 250,000-byte limit).
HISTORY = json.dumps({"type": "history", "roomId": str(uuid.uuid4())}).ljust(240000)


class Framing(SocketTestCase):
    """The server's own frame reader: messages in many frames, control frames between them, and each broken rule
    failing the connection with its close code and an immediate end of TCP."""

    def test_frames(self):
        ping = websocket.ABNF.OPCODE_PING
        close = websocket.ABNF.OPCODE_CLOSE
        cases = [
            # label, bytes sent, what follows: ("error", sentence) reply, ("pong", payload), or ("fail", close code)
            ("a message in 128 frames is read whole", fragments(" " * 127 + "x", 128), ("error", "Invalid JSON")),
            # Past 128 frames, each further one must be paid for by 64 bytes of the message on average.
            ("130 one-byte frames are read whole", fragments(" " * 129 + "x", 130), ("error", "Invalid JSON")),
            ("the 131st one-byte frame is cut", fragments(" " * 130 + "x", 131), ("fail", 1008)),
            ("128 empty frames and three of 64 bytes are read whole",
             message_frames([b""] * 128 + [b" " * 64] * 2 + [b" " * 63 + b"x"]), ("error", "Invalid JSON")),
            ("one byte short of that is cut",
             message_frames([b""] * 128 + [b" " * 64] * 2 + [b" " * 62 + b"x"]), ("fail", 1008)),
            ("a long message in one-byte frames is cut", fragments(" " * 5000, 5000), ("fail", 1008)),
            *[(f"a 240,000-byte history request in {size}-byte frames is answered", pieces(HISTORY, size),
               ("error", "Chat room not found")) for size in (64, 100, 1024, 4099, 240000)],
            ("250,100 bytes in 100-byte frames: too large", pieces(" " * 250099 + "x", 100), ("fail", 1009)),
            ("a ping between frames is answered",
             raw_frame(1, b"{", fin=False) + raw_frame(ping, b"hi") + raw_frame(0, b"}"), ("pong", b"hi")),
            ("a continuation without a start", raw_frame(0, b"x"), ("fail", 1002)),
            ("an unmasked frame", raw_frame(1, b"{}", mask=False), ("fail", 1002)),
            ("a reserved bit", raw_frame(1, b"{}", rsv=4), ("fail", 1002)),
            ("a reserved opcode", raw_frame(3, b"x"), ("fail", 1002)),
            ("a new message inside another", raw_frame(1, b"{", fin=False) + raw_frame(1, b"}"), ("fail", 1002)),
            ("a ping longer than 125 bytes", raw_frame(ping, b"p" * 126), ("fail", 1002)),
            ("a fragmented ping", raw_frame(ping, b"p", fin=False), ("fail", 1002)),
            ("a close with a code nobody may send", raw_frame(close, (1005).to_bytes(2, "big")), ("fail", 1002)),
            ("a close reason that is not UTF-8", raw_frame(close, (1000).to_bytes(2, "big") + b"\xff"),
             ("fail", 1007)),
            ("invalid UTF-8 in a text message", raw_frame(1, b'"\xc0\xaf"'), ("fail", 1007)),
        ]
        for i, (label, data, (outcome, expected)) in enumerate(cases):
            with self.subTest(label):
                client = self.connect(Member(f"Framer {i}"))
                client.recv_type("voicePresence")  # the admission's messages are all in
                client.ws.sock.sendall(data)
                if outcome == "error":
                    self.assertEqual(client.recv_type("error")["error"], expected)
                elif outcome == "pong":
                    client.ws.settimeout(10)
                    frame = client.ws.recv_frame()
                    while frame.opcode != websocket.ABNF.OPCODE_PONG:
                        frame = client.ws.recv_frame()
                    self.assertEqual(frame.data, expected)
                    self.assertEqual(client.recv_type("error")["type"], "error")  # then "{}" itself was handled
                else:
                    self.assertEqual(client.failed_with(), expected)
                client.close()

    def test_the_peers_close_is_answered_and_ends_the_connection(self):
        client = self.connect(Member("Closer"))
        client.recv_type("voicePresence")
        client.ws.sock.sendall(raw_frame(websocket.ABNF.OPCODE_CLOSE, (4000).to_bytes(2, "big") + b"bye"))
        self.assertEqual(client.failed_with(), 4000)


class ProxiedMembers(unittest.TestCase):
    """Behind a reverse proxy every connection comes from one address: admitted member sockets leave that
    address's count, so more members connect than the per-address cap allows connections."""

    def test_admitted_sockets_leave_the_per_address_count(self):
        server = Server(env={"BRINDLEMOOR_TEST_TRANSPORT_LIMITS": "per_peer=2"})
        self.addCleanup(server.stop)
        clients = []
        for i in range(5):
            client = server.connect(Member(f"M{i}"))
            self.addCleanup(client.close)
            client.recv_type("snapshot")
            clients.append(client)
        # The address's own HTTP requests (the proxy's /health) are still served.
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        conn.request("GET", "/health")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        for c in clients:
            c.send({"type": "nothing-such", "requestId": str(uuid.uuid4())})
            self.assertIsNotNone(c.recv_type("error", timeout=10))


class SocketVolume(unittest.TestCase):
    """What a member's sockets may bring in is one allowance for all of them (here 100,000 bytes, then 100,000 a
    second): past it their reader pauses, so later messages wait and are answered late, never refused or cut; another
    member is not slowed."""

    def test_a_member_past_the_allowance_is_paused_not_closed(self):
        server = Server(env={"BRINDLEMOOR_TEST_SOCKET_ALLOWANCE": "100000,100000"})
        self.addCleanup(server.stop)
        sender, other = Member("Sender"), Member("Other")
        owner = server.connect(Member("Owner"))
        self.addCleanup(owner.close)
        owner.recv_type("snapshot")
        self.assertEqual(owner.request({"type": "claim", "secret": server.owner_code})["type"], "success")
        room = next(r for r in owner.snapshot["rooms"] if r["type"] == "chat")
        first, second = server.connect(sender), server.connect(sender)
        bystander = server.connect(other)
        for c in (first, second, bystander):
            self.addCleanup(c.close)
            c.recv_type("snapshot")
        started = time.monotonic()
        # 300,000 bytes over two sockets: 200,000 past the burst, two seconds to pay off.
        volume = {"type": "volume", "pad": "x" * 99_950}
        for client in (first, second, first):
            client.send(volume)
        for client in (first, second, first):
            self.assertEqual(client.recv_type("error", timeout=10)["error"], "Unsupported command")
        # Another member's message is answered at once meanwhile.
        before = time.monotonic()
        self.assertEqual(bystander.request({"type": "volume"})["error"], "Unsupported command")
        self.assertLess(time.monotonic() - before, 1.0)
        event_id = str(uuid.uuid4())
        reply = second.request({"type": "envelope", "id": event_id, "roomId": room["id"], "kind": "init",
                                "data": "QUJD"})
        self.assertEqual(reply["eventId"], event_id)  # the room's rules answer it: the owner created the room
        self.assertGreater(time.monotonic() - started, 1.0)


class TlsSocket(SocketTestCase):
    """The socket over TLS, where a message longer than one record is written in several pieces."""

    def setUp(self):
        self.server = Server(tls=True)
        self.clients = []

    def test_snapshot_longer_than_several_records_arrives_whole(self):
        members = [Member(f"Member with a long display name {i:03d}") for i in range(200)]
        for member in members:  # each admission stores the member, who then stays listed while offline
            client = self.server.connect(member)
            client.recv_type("snapshot")
            client.close()
        last = self.connect(Member("Last"))
        frame = last.ws.recv()
        self.assertGreater(len(frame), 3 * 16384)
        snapshot = json.loads(frame)["snapshot"]
        self.assertLessEqual({m.id for m in members}, {m["id"] for m in snapshot["members"]})
        # The connection carries on after the long message.
        last.send({"type": "nonsense", "requestId": "r1"})
        self.assertEqual(last.recv_type("error")["type"], "error")


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
