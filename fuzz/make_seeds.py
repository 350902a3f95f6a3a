#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: DIR/<target>/<n> per seed. Usage: make_seeds.py DIR
Commands for the dispatcher are taken from the domain tests' command literals, plus one of each kind here.
Needs Debian's python3-cryptography (session tokens are signed with the fuzz target's test key)."""
import base64
import hashlib
import json
import os
import re
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The private half of the key in session_token_fuzz.cpp; it signs nothing but fuzz seeds.
TEST_KEY = 15590574052985058602304171096240657265392146663956784496365855711517358644854
COMMUNITY = "3f1c2a8e-4b5d-4e6f-8a7b-9c0d1e2f3a4b"
ISSUER = "http://127.0.0.1:8787"
NOW = 1748736000


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(claims, header=None):
    key = ec.derive_private_key(TEST_KEY, ec.SECP256R1())
    h = b64url(json.dumps(header or {"alg": "ES256", "typ": "JWT"}).encode())
    p = b64url(json.dumps(claims).encode())
    r, s = decode_dss_signature(key.sign(f"{h}.{p}".encode(), ec.ECDSA(hashes.SHA256())))
    return f"{h}.{p}.{b64url(r.to_bytes(32, 'big') + s.to_bytes(32, 'big'))}"


def tokens():
    identity = bytes(range(32))
    claims = {"aud": f"brindlemoor-server:{COMMUNITY}", "iss": ISSUER,
              "sub": "bm_" + hashlib.sha256(identity).hexdigest(), "iat": NOW - 60, "exp": NOW + 600,
              "name": "Ada", "publicKey": base64.b64encode(identity).decode(), "sid": "s-1"}
    yield token(claims)
    yield token(dict(claims, username="ada", image="https://127.0.0.1/a.png"))
    yield token(dict(claims, exp=NOW - 1))
    yield token(dict(claims, aud="brindlemoor-server:other"))
    yield token(claims, {"alg": "none"})
    yield "a.b.c"


def commands():
    literal = re.compile(r'R"\((\{"type".*?\})\)"', re.S)
    seen = set()
    for name in sorted(os.listdir(os.path.join(ROOT, "tests", "domain"))):
        if name.endswith(".cpp"):
            with open(os.path.join(ROOT, "tests", "domain", name)) as f:
                for text in literal.findall(f.read()):
                    if text not in seen:
                        seen.add(text)
                        yield text
    general, lounge = "a1111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"
    mod = "aaaaaaaa-0000-4000-8000-000000000001"
    for c in [{"type": "claim", "secret": "x"}, {"type": "acceptOwnership"},
              {"type": "offerOwnership", "memberId": "bm_alice"}, {"type": "updateServer", "name": "New"},
              {"type": "createRoom", "name": "r", "roomType": "chat"},
              {"type": "updateRoom", "roomId": general, "name": "g", "topic": "t"},
              {"type": "deleteRoom", "roomId": lounge},
              {"type": "createRole", "name": "n", "color": "#123456", "permissions": ["manageRoles"]},
              {"type": "updateRole", "roleId": mod, "permissions": ["administrator"]},
              {"type": "setRoles", "memberId": "bm_mia", "roleIds": [mod]},
              {"type": "setRoomPermissions", "roomId": general, "targetType": "member", "targetId": "bm_dave",
               "allow": ["sendMessages"], "deny": []},
              {"type": "envelope", "id": "e0000000-0000-4000-8000-000000000001", "roomId": general,
               "kind": "message", "data": "QUJD"}]:
        yield json.dumps(c)


def main():
    out = sys.argv[1]
    seeds = {
        "session_token_fuzz": list(tokens()),
        "dispatch_fuzz": [bytes([actor]) + c.encode() for c in commands() for actor in range(8)],
        "readers_fuzz": ["", "QUJD", "QUI=", "QUI", "_-8", "00ff", "00FF", "0", "3f1c2a8e-4b5d-4e6f-8a7b-9c0d1e2f3a4b",
                         '{"a":[1,2.5,-3e2,true,null,"\\u00e9"]}', "[[[[]]]]", '"\\ud83d\\ude00"'],
        "http1_gateway_fuzz": [
            "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
            "GET /files HTTP/1.1\r\nHost: x\r\nOrigin: brindlemoor://app\r\n\r\nGET / HTTP/1.1\r\nHost: y\r\n\r\n",
            "OPTIONS /files HTTP/1.1\r\nHost: x\r\nOrigin: http://127.0.0.1:5173\r\n"
            "Access-Control-Request-Method: PUT\r\n\r\n",
            "PUT /files/a HTTP/1.1\r\nHost: x\r\nOrigin: brindlemoor://app\r\nContent-Length: 5\r\n\r\nhello",
            "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n",
            "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
            "GET /socket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"],
    }
    for target, items in seeds.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for i, item in enumerate(items):
            with open(os.path.join(folder, f"seed-{i:04d}"), "wb") as f:
                f.write(item if isinstance(item, bytes) else item.encode())


if __name__ == "__main__":
    main()
