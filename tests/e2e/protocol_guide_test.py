#!/usr/bin/env python3
"""Runs every example of docs/protocol.md, in the order written, against one real server, so that the protocol
guide cannot drift from what the server does. Usage: protocol_guide_test.py PATH_TO_BINARY [unittest args]

The guide's fenced blocks are its examples. Each one's info string names its step:

  ```json ACTOR sends          a WebSocket text frame on ACTOR's socket (```text ACTOR sends: sent as written)
  ```json ACTOR receives       a message ACTOR's socket receives
  ```text ACTOR closed         the close frame that ends ACTOR's socket: "CODE REASON"
  ```http ACTOR request        an HTTP request (request line, headers, blank line, body)
  ```http ACTOR response       the reply to ACTOR's request just before: status line, the headers shown, body

A request for GET /socket answered by 101 opens ACTOR's socket with exactly the headers shown. A block with any
other info string fails the test, so every example stays checked.

Placeholders, written <name>: in what a client sends they stand for a value given here (tokens, member ids, the
owner code, an image) or taken from an earlier reply. In what the server answers, the first <name> takes the
value found there and later ones must equal it; a JSON string that is only "<name>" matches a value of any type.
A JSON object in an answer must have exactly the keys shown; a list, exactly the elements shown, in order.
"receives" takes the first message of ACTOR's socket, received so far or still to come, that matches and arrived
after the message ACTOR's previous "receives" took: the guide shows each actor's messages in the order they
arrive, so a client written in its order does not wait for a message that came before. Messages it skips are
ones the guide does not show (a client sees them all, the guide shows the ones it explains); one that a later
step of the same actor expects fails that step as out of order.
"""
import base64
import copy
import hashlib
import http.client
import json
import os
import re
import sys
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "lib"))
import socket_test as st  # noqa: E402  the signing stand-in platform, members and one running server
import images_test  # noqa: E402  a PNG writer
import websocket  # noqa: E402  python3-websocket

GUIDE = os.path.join(HERE, "..", "..", "docs", "protocol.md")
PLACEHOLDER = re.compile(r"<([A-Za-z][A-Za-z0-9]*)>")
WAIT = 15  # seconds at most for one awaited message, a failure bound only


class Example:
    def __init__(self, line, lang, actor, verb, text):
        self.line, self.lang, self.actor, self.verb, self.text = line, lang, actor, verb, text

    def __repr__(self):
        return f"docs/protocol.md:{self.line} ```{self.lang} {self.actor} {self.verb}"


VERBS = {("json", "sends"), ("text", "sends"), ("json", "receives"), ("text", "closed"), ("http", "request"),
         ("http", "response")}


def read_examples(path):
    """The fenced blocks of the guide, in order; refuses a block that is not a known step."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    examples, block = [], None
    for number, line in enumerate(lines, 1):
        if block is None and line.startswith("```"):
            words = line[3:].split()
            if len(words) != 3 or (words[0], words[2]) not in VERBS:
                raise AssertionError(f"docs/protocol.md:{number}: a block that is not an example step: {line!r}")
            block = (number, words, [])
        elif block is not None and line.strip() == "```":
            number0, words, body = block
            examples.append(Example(number0, words[0], words[1], words[2], "\n".join(body)))
            block = None
        elif block is not None:
            block[2].append(line)
    if block is not None:
        raise AssertionError(f"docs/protocol.md:{block[0]}: unclosed block")
    return examples


class Mismatch(Exception):
    pass


class Values:
    """Named values: given ones (some made on first use, like tickets that must be fresh) and captured ones."""

    def __init__(self, given, lazy):
        self.bound = dict(given)
        self.lazy = dict(lazy)

    def get(self, name):
        if name not in self.bound and name in self.lazy:
            self.bound[name] = self.lazy.pop(name)()
        if name not in self.bound:
            raise KeyError(f"<{name}> is used before any reply gave it")
        return self.bound[name]

    def fill_text(self, text):
        return PLACEHOLDER.sub(lambda m: str(self.get(m.group(1))), text)

    def fill_json(self, value):
        if isinstance(value, str):
            whole = PLACEHOLDER.fullmatch(value)
            return copy.deepcopy(self.get(whole.group(1))) if whole else self.fill_text(value)
        if isinstance(value, list):
            return [self.fill_json(v) for v in value]
        if isinstance(value, dict):
            return {k: self.fill_json(v) for k, v in value.items()}
        return value

    # Matching gives the new bindings, or raises Mismatch; nothing is bound when it fails.
    def match_text(self, expected, actual, new, where):
        parts = PLACEHOLDER.split(expected)
        pattern = "".join(re.escape(p) if i % 2 == 0 else f"(?P<{p}__{i}>.*?)" for i, p in enumerate(parts))
        m = re.fullmatch(pattern, actual, re.S)
        if not m:
            raise Mismatch(f"{where}: expected {expected!r}, got {actual!r}")
        for key, value in m.groupdict().items():
            self.bind(key.split("__")[0], value, new, where, as_text=True)

    def bind(self, name, value, new, where, as_text=False):
        if name in new:
            known = new[name]
        elif name in self.bound or name in self.lazy:
            known = self.get(name)
        else:
            new[name] = value
            return
        if (str(known) if as_text else known) != value:
            raise Mismatch(f"{where}: <{name}> was {known!r}, here {value!r}")

    def match_json(self, expected, actual, new, where="reply"):
        if isinstance(expected, str):
            whole = PLACEHOLDER.fullmatch(expected)
            if whole:
                return self.bind(whole.group(1), actual, new, where)
            if not isinstance(actual, str):
                raise Mismatch(f"{where}: expected {expected!r}, got {str(actual)[:600]}")
            return self.match_text(expected, actual, new, where)
        if isinstance(expected, dict):
            shown = [k for k in expected if k != "..."]
            partial = expected.get("...") == "..."
            if not isinstance(actual, dict) or not (set(shown) <= set(actual) if partial
                                                     else sorted(shown) == sorted(actual)):
                raise Mismatch(f"{where}: expected keys {sorted(expected)}, got {str(actual)[:600]}")
            for key in shown:
                self.match_json(expected[key], actual[key], new, f"{where}.{key}")
            return None
        if isinstance(expected, list):
            if not isinstance(actual, list) or len(expected) != len(actual):
                raise Mismatch(f"{where}: expected {len(expected)} elements, got {str(actual)[:600]}")
            for i, (e, a) in enumerate(zip(expected, actual)):
                self.match_json(e, a, new, f"{where}[{i}]")
            return None
        if type(expected) is not type(actual) or expected != actual:
            raise Mismatch(f"{where}: expected {expected!r}, got {actual!r}")
        return None


def parse_http(text):
    """Start line, headers as (name, value) pairs, body text."""
    head, _, body = text.partition("\n\n")
    lines = head.split("\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return lines[0], headers, body


class Socket:
    def __init__(self, ws):
        self.ws = ws
        self.waiting = []  # received after the last matched message, not yet matched by a step
        self.passed = []  # received before the last matched message: a step that expects one is out of order
        self.last = None  # the step that took the last matched message

    def read(self, deadline):
        self.ws.settimeout(max(0.1, deadline - time.monotonic()))
        opcode, data = self.ws.recv_data(control_frame=True)
        return opcode, data


class ProtocolGuide(unittest.TestCase):
    def setUp(self):
        self.examples = read_examples(GUIDE)
        self.server = st.Server()
        self.addCleanup(self.server.stop)
        self.sockets = {}
        self.addCleanup(self.close_sockets)
        members = {name: st.Member(name.capitalize()) for name in ("ada", "bea", "cy")}
        platform, community = self.server.platform, self.server.community_id

        def ticket(scope):
            now = int(time.time())
            return platform.sign({"aud": f"brindlemoor-management:{community}", "iss": st.ISSUER,
                                  "sub": members["ada"].id, "scope": scope, "iat": now, "exp": now + 300})

        given = {"communityId": community, "ownerCode": self.server.owner_code,
                 "iconPng": images_test.png(64, 64, 5)}
        lazy = {"verifyTicket": lambda: ticket("owner:verify"),
                "configureTicket": lambda: ticket("owner:configure"),
                # A second token for Ada that lasts longer, for reauthenticate; Cy's lasts five seconds.
                "adaLaterToken": lambda: self.server.token(members["ada"], lifetime=7200),
                "cyToken": lambda: self.server.token(members["cy"], lifetime=5)}
        for name, member in members.items():
            given[f"{name}Id"] = member.id
            given[f"{name}Key"] = member.public_key
            lazy.setdefault(f"{name}Token", (lambda m: lambda: self.server.token(m, lifetime=3600))(member))
        self.values = Values(given, lazy)

    def close_sockets(self):
        for s in self.sockets.values():
            try:
                s.ws.close(timeout=1)
            except Exception:
                pass

    def test_every_example_of_the_guide(self):
        self.assertGreater(len(self.examples), 40, "the guide has lost its examples")
        pending = None
        for example in self.examples:
            try:
                if example.verb == "request":
                    self.assertIsNone(pending, f"{pending!r} has no response block")
                    pending = example
                    continue
                if example.verb == "response":
                    self.assertIsNotNone(pending, f"{example!r} answers no request")
                    self.assertEqual(pending.actor, example.actor, f"{example!r} answers another actor")
                    self.http(pending, example)
                    pending = None
                elif example.verb == "sends":
                    self.send(example)
                elif example.verb == "receives":
                    self.receive(example)
                elif example.verb == "closed":
                    self.closed(example)
            except (Mismatch, KeyError, AssertionError, OSError, websocket.WebSocketException) as e:
                self.fail(f"{example!r}: {e}")
        self.assertIsNone(pending, f"{pending!r} has no response block")

    # ---------------------------------------------------------------------------------------------------------
    def http(self, request, response):
        head, _, raw_body = request.text.partition("\n\n")
        start, headers, _ = parse_http(self.values.fill_text(head))
        method, target, version = start.split(" ")
        self.assertEqual(version, "HTTP/1.1", request)
        whole = PLACEHOLDER.fullmatch(raw_body.strip())  # a binary body given by name, such as an image
        payload = self.values.get(whole.group(1)) if whole else self.values.fill_text(raw_body).encode()
        status_line, expected_headers, expected_body = parse_http(response.text)
        expected_status = status_line.split(" ", 2)
        if target == "/socket" and expected_status[1] == "101":
            return self.open_socket(request.actor, headers, expected_headers)
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            conn.request(method, target, body=payload if payload else None, headers=dict(headers))
            res = conn.getresponse()
            data = res.read()
            got_headers = {k.lower(): v for k, v in res.getheaders()}
            status = ["HTTP/1.1", str(res.status), res.reason]
        finally:
            conn.close()
        self.assertEqual(status, expected_status, f"{response!r}: {data[:300]!r}")
        new = {}
        for name, value in expected_headers:
            got = got_headers.get(name.lower())
            if got is None:
                raise Mismatch(f"header {name} missing; got {got_headers}")
            self.values.match_text(value, got, new, f"header {name}")
        whole = PLACEHOLDER.fullmatch(expected_body.strip())
        if whole:
            self.values.bind(whole.group(1), data, new, "body")
        elif got_headers.get("content-type") == "application/json":
            self.values.match_json(json.loads(expected_body), json.loads(data), new, "body")
        else:
            self.values.match_text(expected_body, data.decode(), new, "body")
        self.values.bound.update(new)

    def open_socket(self, actor, headers, expected_headers):
        self.assertNotIn(actor, self.sockets, f"{actor} already has a socket")
        sent = {k: v for k, v in headers if k.lower() not in ("host", "upgrade", "connection")}
        ws = websocket.create_connection(f"ws://127.0.0.1:{self.server.port}/socket", header=sent,
                                         suppress_origin=True, timeout=WAIT)
        self.sockets[actor] = Socket(ws)
        self.assertEqual(ws.getstatus(), 101)
        got = {k.lower(): v for k, v in ws.getheaders().items()}
        new = {}
        for name, value in expected_headers:
            self.values.match_text(value, got.get(name.lower(), ""), new, f"header {name}")
        self.values.bound.update(new)

    def socket(self, example):
        self.assertIn(example.actor, self.sockets, f"{example!r}: {example.actor} has no open socket")
        return self.sockets[example.actor]

    def send(self, example):
        s = self.socket(example)
        if example.lang == "json":
            s.ws.send(json.dumps(self.values.fill_json(json.loads(example.text))))
        else:
            s.ws.send(self.values.fill_text(example.text))

    def receive(self, example):
        s = self.socket(example)
        expected = json.loads(example.text)
        deadline = time.monotonic() + WAIT
        checked = 0
        while True:
            while checked < len(s.waiting):
                new = {}
                try:
                    self.values.match_json(expected, s.waiting[checked], new)
                except Mismatch:
                    checked += 1
                    continue
                s.passed.extend(s.waiting[:checked])
                del s.waiting[:checked + 1]
                s.last = example
                self.values.bound.update(new)
                return
            if time.monotonic() > deadline:
                break
            try:
                opcode, data = s.read(deadline)
            except websocket.WebSocketTimeoutException:
                break
            if opcode == websocket.ABNF.OPCODE_TEXT:
                s.waiting.append(json.loads(data))
            elif opcode == websocket.ABNF.OPCODE_CLOSE:
                break
        for earlier in s.passed:
            try:
                self.values.match_json(expected, earlier, {})
            except Mismatch:
                continue
            raise Mismatch(f"out of order: it arrived before the message of {s.last!r}")
        same = [m for m in s.waiting if isinstance(m, dict) and m.get("type") == expected.get("type")]
        reasons = []
        for candidate in same:
            try:
                self.values.match_json(expected, candidate, {})
            except Mismatch as e:
                reasons.append(str(e))
        raise Mismatch(f"no such message; of its type {len(same)} arrived: {reasons}")

    def closed(self, example):
        s = self.socket(example)
        code, _, reason = example.text.strip().partition(" ")
        deadline = time.monotonic() + WAIT
        while True:
            opcode, data = s.read(deadline)
            if opcode == websocket.ABNF.OPCODE_TEXT:
                s.waiting.append(json.loads(data))
            elif opcode == websocket.ABNF.OPCODE_CLOSE:
                self.assertEqual((int.from_bytes(data[:2], "big"), data[2:].decode()), (int(code), reason), example)
                break
        s.ws.shutdown()
        del self.sockets[example.actor]


if __name__ == "__main__":
    st.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
