#!/usr/bin/env python3
"""`stage-update` against a local HTTPS stand-in for the release servers, trusted through SSL_CERT_FILE.
Usage: stage_update_test.py PATH_TO_SERVER"""
import base64
import hashlib
import http.server
import json
import os
import shutil
import ssl
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import brindlemoor_e2e as e2e  # noqa: E402

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402

TARGET = "x86_64-unknown-linux-gnu"
BINARY_NAME = "brindlemoor-server"
MANIFEST_LIMIT = 32768


class ReleaseHandler(http.server.BaseHTTPRequestHandler):
    """Answers from the server's route table: {path: {"status", "body", "framing", "declared", "location"}}.
    framing: "length" (Content-Length of the body, or `declared`), "close" (no length, body until close),
    "chunked"."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.seen.append((self.path, self.headers.get("Authorization")))
        route = self.server.routes.get(self.path, {"status": 404, "body": b"not here"})
        body = route.get("body", b"")
        framing = route.get("framing", "length")
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        if framing == "length":
            self.send_header("Content-Length", str(route.get("declared", len(body))))
        elif framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            if framing == "chunked":
                for i in range(0, len(body), 4096):
                    part = body[i:i + 4096]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.wfile.write(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True


class ReleaseServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, cert, key):
        super().__init__(("127.0.0.1", 0), ReleaseHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        self.routes = {}
        self.seen = []

    def url(self, path):
        return f"https://127.0.0.1:{self.server_address[1]}{path}"


class StageUpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cert_dir = tempfile.mkdtemp(prefix="bm-release-tls-")
        cls.cert, key = e2e.make_test_certificate(cls.cert_dir)
        cls.server = ReleaseServer(cls.cert, key)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.signing_key = Ed25519PrivateKey.generate()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.cert_dir, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bm-stage-")
        self.parent = os.path.join(self.dir, "staging")
        os.mkdir(self.parent)
        self.destination = os.path.join(self.parent, "next")
        self.key_file = os.path.join(self.dir, "release.key")
        public = self.signing_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        with open(self.key_file, "w") as f:
            f.write(public.hex().upper() + "\r\n")
        self.server.routes.clear()
        self.server.seen.clear()
        self.binary = os.urandom(100_000)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- fixtures ------------------------------------------------------------------------------------------------

    def manifest(self, **changes):
        """The Manifest fields in their order, for the binary at /bin."""
        fields = {
            "schema": 1,
            "version": "2.5.0-rc.1",
            "target": TARGET,
            "store_format": 1,
            "sequence": 42,
            "expires_at": int(time.time()) + 3600,
            "url": self.server.url("/bin"),
            "sha256": hashlib.sha256(self.binary).hexdigest(),
            "size": len(self.binary),
        }
        fields.update(changes)
        return fields

    def publish(self, manifest=None, payload=None, signature=None, binary=None, binary_route=None, pad_to=None):
        """Serves the signed manifest at /manifest.json and the binary at /bin; returns the manifest body."""
        if payload is None:
            payload = json.dumps(manifest if manifest is not None else self.manifest()).encode()
        if signature is None:
            signature = self.signing_key.sign(payload)
        body = json.dumps({"payload": base64.b64encode(payload).decode(),
                           "signature": base64.b64encode(signature).decode()}).encode()
        if pad_to is not None:
            body += b" " * (pad_to - len(body))
        self.server.routes["/manifest.json"] = {"body": body}
        route = {"body": self.binary if binary is None else binary}
        route.update(binary_route or {})
        self.server.routes["/bin"] = route
        return body

    def stage(self, manifest_url=None, target=TARGET, minimum_sequence=41, destination=None, key=None):
        return e2e.run_server(
            "stage-update", "--manifest-url", manifest_url or self.server.url("/manifest.json"),
            "--key", key or self.key_file, "--target", target, "--minimum-sequence", str(minimum_sequence),
            "--destination", destination or self.destination,
            env={"SSL_CERT_FILE": self.cert}, timeout=150)

    def assert_fails(self, result, report):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", report))
        self.assertEqual(os.listdir(self.parent), [], "no staging folder is left behind")

    def paths_requested(self):
        return [path for path, _ in self.server.seen]

    # -- success -------------------------------------------------------------------------------------------------

    def test_a_verified_release_is_staged_with_exactly_three_files(self):
        # The payload lists its keys in another order than the record; release.json follows the record.
        fields = self.manifest(sha256=hashlib.sha256(self.binary).hexdigest().upper())
        payload = json.dumps(dict(reversed(list(fields.items())))).encode()
        body = self.publish(payload=payload, binary_route={"framing": "chunked"})
        relative = os.path.relpath(self.destination, self.dir)
        result = e2e.subprocess.run(
            [e2e.SERVER, "stage-update", "--manifest-url", self.server.url("/manifest.json"), "--key",
             self.key_file, "--target", TARGET, "--minimum-sequence", "41", "--destination", relative],
            capture_output=True, text=True, env=e2e.clean_env({"SSL_CERT_FILE": self.cert}), cwd=self.dir,
            timeout=150)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, f"Verified release 2.5.0-rc.1 staged at {relative}\n", ""))
        self.assertEqual(sorted(os.listdir(self.destination)), [BINARY_NAME, "manifest.json", "release.json"])
        with open(os.path.join(self.destination, BINARY_NAME), "rb") as f:
            self.assertEqual(f.read(), self.binary)
        with open(os.path.join(self.destination, "manifest.json"), "rb") as f:
            self.assertEqual(f.read(), body)
        with open(os.path.join(self.destination, "release.json"), "rb") as f:
            release = f.read().decode()
        lines = release.split("\n")
        self.assertEqual(lines[0], "{")
        self.assertEqual(lines[1], '  "schema": 1,')
        self.assertEqual(lines[-2], f'  "size": {len(self.binary)}')
        self.assertEqual(lines[-1], "}")
        self.assertEqual(list(json.loads(release).keys()), list(self.manifest().keys()))
        self.assertEqual(json.loads(release), fields)
        self.assertEqual(self.paths_requested(), ["/manifest.json", "/bin"])
        self.assertEqual([auth for _, auth in self.server.seen], [None, None])

    def test_a_manifest_of_exactly_the_limit_and_an_upper_case_scheme_are_accepted(self):
        self.publish(pad_to=MANIFEST_LIMIT, binary_route={"framing": "close"})
        url = self.server.url("/manifest.json").replace("https://", "HTTPS://")
        result = self.stage(manifest_url=url)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(self.destination)), [BINARY_NAME, "manifest.json", "release.json"])

    # -- refusals after the download started: nothing is left --------------------------------------------------

    def test_download_faults_leave_no_staging_folder(self):
        other = bytearray(self.binary)
        other[500] ^= 1
        cases = [
            ("wrong checksum", {}, bytes(other), "Error: Binary checksum mismatch\n"),
            ("one byte short, no length", {"framing": "close"}, self.binary[:-1], "Error: Binary checksum mismatch\n"),
            ("one byte short, chunked", {"framing": "chunked"}, self.binary[:-1], "Error: Binary checksum mismatch\n"),
            ("one byte long, declared", {}, self.binary + b"x", "Error: Binary length mismatch\n"),
            ("one byte long, no length", {"framing": "close"}, self.binary + b"x",
             "Error: Binary exceeds signed size\n"),
            ("much longer, chunked", {"framing": "chunked"}, self.binary * 3, "Error: Binary exceeds signed size\n"),
            ("declared length differs", {"declared": len(self.binary) + 7}, self.binary,
             "Error: Binary length mismatch\n"),
            ("not found", {"status": 404}, b"gone", "Error: HTTP status client error (404 Not Found)\n"),
            ("server error", {"status": 503}, b"busy", "Error: HTTP status server error (503 Service Unavailable)\n"),
            # A redirect is not followed: its own (empty) body is taken as the binary.
            ("redirect", {"status": 302, "location": self.server.url("/bin")}, b"", "Error: Binary length mismatch\n"),
            ("redirect without length", {"status": 307, "location": self.server.url("/bin"), "framing": "close"},
             b"", "Error: Binary checksum mismatch\n"),
        ]
        for label, route, binary, report in cases:
            with self.subTest(label):
                self.server.seen.clear()
                self.publish(binary=binary, binary_route=route)
                self.assert_fails(self.stage(), report)
                self.assertEqual(self.paths_requested(), ["/manifest.json", "/bin"])

    def test_a_folder_someone_else_filled_meanwhile_stays(self):
        # The stand-in drops a file into the new folder before failing the download; clean-up removes only what
        # the run wrote.
        destination = self.destination

        class Dropping(dict):
            def get(self, path, default=None):
                if path == "/bin":
                    with open(os.path.join(destination, "operator-notes.txt"), "w") as f:
                        f.write("mine")
                return dict.get(self, path, default)

        routes = Dropping()
        saved, self.server.routes = self.server.routes, routes
        try:
            self.publish(binary_route={"status": 404})
            result = self.stage()
        finally:
            self.server.routes = saved
        self.assertEqual(result.returncode, 1)
        self.assertEqual(os.listdir(self.destination), ["operator-notes.txt"])

    # -- refusals before anything is written ---------------------------------------------------------------------

    def test_manifest_refusals(self):
        cases = [
            ("expired", self.manifest(expires_at=int(time.time()) - 1), {}, "Error: Release manifest expired\n"),
            ("not newer", self.manifest(sequence=41), {}, "Error: Release is not newer than the installed release\n"),
            ("older", self.manifest(sequence=3), {}, "Error: Release is not newer than the installed release\n"),
            ("other target", self.manifest(target="aarch64-unknown-linux-gnu"), {},
             "Error: Release architecture mismatch\n"),
            ("two faults: the earlier check speaks", self.manifest(target="aarch64-unknown-linux-gnu", sequence=1),
             {}, "Error: Release architecture mismatch\n"),
            ("unknown target on both sides", self.manifest(target="sparc-sun-solaris"),
             {"target": "sparc-sun-solaris"}, "Error: Unsupported release target\n"),
            ("binary over plain http", self.manifest(url=self.server.url("/bin").replace("https:", "http:")), {},
             "Error: Release URL must use HTTPS without credentials\n"),
            ("binary address with credentials", self.manifest(url=self.server.url("/bin").replace("//", "//u:p@")), {},
             "Error: Release URL must use HTTPS without credentials\n"),
            ("bad version", self.manifest(version="2.5.0+build"), {}, "Error: Invalid release version\n"),
            ("size zero", self.manifest(size=0), {}, "Error: Invalid binary size\n"),
            ("bad digest", self.manifest(sha256="00"), {}, "Error: Invalid binary digest\n"),
            ("format", self.manifest(store_format=2), {}, "Error: Unsupported release/store format\n"),
        ]
        for label, manifest, args, report in cases:
            with self.subTest(label):
                self.server.seen.clear()
                self.publish(manifest=manifest)
                self.assert_fails(self.stage(**args), report)
                self.assertEqual(self.paths_requested(), ["/manifest.json"])

    def test_signature_refusals(self):
        payload = json.dumps(self.manifest()).encode()
        other_key = Ed25519PrivateKey.generate()
        good = self.signing_key.sign(payload)
        cases = [
            ("signed by another key", {"signature": other_key.sign(payload)},
             "Error: Release signature invalid\n\nCaused by:\n    Ed25519 signature verification failed\n"),
            ("payload changed after signing", {"payload": payload + b" ", "signature": good},
             "Error: Release signature invalid\n\nCaused by:\n    Ed25519 signature verification failed\n"),
            ("63-byte signature", {"signature": good[:63]}, "Error: Ed25519 signature must be 64 bytes, not 63\n"),
        ]
        for label, parts, report in cases:
            with self.subTest(label):
                parts.setdefault("payload", payload)
                self.publish(payload=parts["payload"], signature=parts["signature"])
                self.assert_fails(self.stage(), report)

    def test_key_file_faults(self):
        self.publish()
        with open(self.key_file, "w") as f:
            f.write("ab" * 31 + "\n")
        self.assert_fails(self.stage(), "Error: Release key must be 32 bytes\n")

        # A malformed signature is found before the key's length is looked at.
        self.server.routes["/manifest.json"] = {
            "body": json.dumps({"payload": "e30=", "signature": "not base64!"}).encode()}
        self.assert_fails(self.stage(), "Error: Invalid byte at offset 3\n")

        # The key file is read only after the manifest has arrived.
        self.publish()
        self.server.seen.clear()
        self.assert_fails(self.stage(key=os.path.join(self.dir, "absent.key")),
                          "Error: No such file or directory\n")
        self.assertEqual(self.paths_requested(), ["/manifest.json"])

    def test_manifest_download_refusals(self):
        body = self.publish(pad_to=MANIFEST_LIMIT + 1)
        self.assertEqual(len(body), MANIFEST_LIMIT + 1)
        self.assert_fails(self.stage(), "Error: Download exceeds limit\n")
        self.server.routes["/manifest.json"]["framing"] = "chunked"
        self.assert_fails(self.stage(), "Error: Download exceeds limit\n")

        self.assert_fails(self.stage(manifest_url=self.server.url("/missing.json")), "Error: Download failed\n")
        self.server.routes["/moved.json"] = {"status": 301, "location": self.server.url("/manifest.json")}
        self.assert_fails(self.stage(manifest_url=self.server.url("/moved.json")), "Error: Download failed\n")

        # Credentials in the manifest address travel as Basic authorization and never show in an error.
        self.server.seen.clear()
        url = self.server.url("/missing.json").replace("//", "//operator:s3cret-pass@")
        result = self.stage(manifest_url=url)
        self.assert_fails(result, "Error: Download failed\n")
        self.assertEqual(self.server.seen,
                         [("/missing.json", "Basic " + base64.b64encode(b"operator:s3cret-pass").decode())])

        self.server.seen.clear()
        self.assert_fails(self.stage(manifest_url=self.server.url("/manifest.json").replace("https:", "http:")),
                          "Error: Manifest must use HTTPS\n")
        self.assertEqual(self.server.seen, [], "nothing is sent for a plain-http manifest address")

        # An address that does not parse fails with the parser's error, which does not quote it.
        result = self.stage(manifest_url="https//127.0.0.1/secret-token")
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertRegex(result.stderr, r"^Error: [^\n]+\n$")
        self.assertNotIn("secret-token", result.stderr)
        self.assertEqual(self.server.seen, [])
        self.assertEqual(os.listdir(self.parent), [])

    def test_an_existing_destination_is_left_as_it_was(self):
        self.publish()
        os.mkdir(self.destination)
        result = self.stage()
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "Error: Staging destination already exists\n"))
        self.assertEqual(os.listdir(self.parent), ["next"])
        self.assertEqual(os.listdir(self.destination), [])
        self.assertEqual(self.paths_requested(), ["/manifest.json"])

        # A file, and a link to an existing folder, count alike; neither is touched.
        os.rmdir(self.destination)
        with open(self.destination, "w") as f:
            f.write("keep")
        result = self.stage()
        self.assertEqual(result.stderr, "Error: Staging destination already exists\n")
        with open(self.destination) as f:
            self.assertEqual(f.read(), "keep")
        os.remove(self.destination)
        os.symlink(self.dir, self.destination)
        result = self.stage()
        self.assertEqual(result.stderr, "Error: Staging destination already exists\n")
        self.assertTrue(os.path.islink(self.destination))

    def test_a_missing_parent_is_the_systems_error(self):
        self.publish()
        result = self.stage(destination=os.path.join(self.parent, "absent", "next"))
        self.assert_fails(result, "Error: No such file or directory\n")

    def test_an_untrusted_server_is_a_client_error(self):
        self.publish()
        result = e2e.run_server(
            "stage-update", "--manifest-url", self.server.url("/manifest.json"), "--key", self.key_file,
            "--target", TARGET, "--minimum-sequence", "41", "--destination", self.destination,
            env={"SSL_CERT_FILE": os.path.join(self.cert_dir, "key.pem")}, timeout=150)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
        self.assertEqual(os.listdir(self.parent), [])


if __name__ == "__main__":
    e2e.parse_args()
    unittest.main()
