#!/usr/bin/env python3
"""Drives the real `serve` on loopback: start-up refusals, the store and lock, the routes, the gateway, TLS, and the
graceful stop. Usage: serve_test.py PATH_TO_SERVER [--dev-platform PATH]"""
import base64
import json
import os
import secrets
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import brindlemoor_e2e as e2e  # noqa: E402
from brindlemoor_e2e import header  # noqa: E402

NON_LOOPBACK = "Error: A non-loopback listener requires TLS certificate and key files\n"


class StartRefusals(e2e.TempDirTestCase, unittest.TestCase):
    def test_listener_rule_and_port(self):
        config, _ = e2e.write_config(self.dir)
        cases = [
            (["--host", "0.0.0.0", "--port", "8788"], NON_LOOPBACK),
            (["--host", "::", "--port", "8788"], NON_LOOPBACK),
            (["--host", "::ffff:127.0.0.1", "--port", "8788"], NON_LOOPBACK),
            (["--host", "0.0.0.0", "--port", "0"], NON_LOOPBACK),  # the listener rule comes first
            (["--host", "127.0.0.1", "--port", "0"], "Error: Invalid port\n"),
            (["--host", "::1", "--port", "0"], "Error: Invalid port\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                r = e2e.run_server("serve", "--config", config, *args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "community.enc")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "community.lock")))

    def test_configuration_refusals(self):
        cases = [
            ("key of 31 bytes", {"storageKey": base64.b64encode(b"k" * 31).decode()},
             "Error: Storage key must be 32 bytes\n"),
            ("key of 33 bytes", {"storageKey": base64.b64encode(b"k" * 33).decode()},
             "Error: Storage key must be 32 bytes\n"),
            ("key missing", {"storageKey": None}, "Error: Storage key must be 32 bytes\n"),
        ]
        for label, extra, stderr in cases:
            with self.subTest(label):
                config, _ = e2e.write_config(self.dir, extra=extra)
                r = e2e.run_server("serve", "--config", config, "--port", str(e2e.free_port()))
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", stderr))
        unpadded = base64.b64encode(b"k" * 32).decode().rstrip("=")
        config, _ = e2e.write_config(self.dir, extra={"storageKey": unpadded})
        r = e2e.run_server("serve", "--config", config, "--port", str(e2e.free_port()))
        self.assertEqual(r.returncode, 1)
        self.assertNotIn("32 bytes", r.stderr, "the decoder refuses before the length check")
        # A NUL byte after the value is no white space: the whole file must be one JSON value.
        config, _ = e2e.write_config(self.dir)
        with open(config, "ab") as f:
            f.write(b"\0 anything")
        r = e2e.run_server("serve", "--config", config, "--port", str(e2e.free_port()))
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertIn("NUL byte", r.stderr)

    def test_port_in_use_is_the_system_error(self):
        config, _ = e2e.write_config(self.dir)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            r = e2e.run_server("serve", "--config", config, "--port", str(port))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "Error: Address already in use\n")
        # The store road ran before the bind: the store exists.
        self.assertTrue(os.path.exists(os.path.join(self.dir, "community.enc")))

    def test_missing_certificate_fails_after_the_store_was_saved(self):
        config, _ = e2e.write_config(self.dir)
        cert = os.path.join(self.dir, "absent-cert.pem")
        r = e2e.run_server("serve", "--config", config, "--port", str(e2e.free_port()), "--tls-cert", cert,
                           "--tls-key", os.path.join(self.dir, "absent-key.pem"))
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(f"Error: failed to read from file `{cert}`\n\nCaused by:\n    "),
                        r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "community.enc")))


class Serving(e2e.TempDirTestCase, unittest.TestCase):
    def start(self, **kwargs):
        server = e2e.Server(self.config, **kwargs).start()
        self.addCleanup(server.stop)
        return server

    def setUp(self):
        super().setUp()
        self.config, self.values = e2e.write_config(self.dir, extra={"region": "eu-west"})

    def test_first_start_creates_the_store_before_the_banner(self):
        server = e2e.Server(self.config)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "community.enc")))
        server.start()
        self.addCleanup(server.stop)
        self.assertEqual(server.banner, f"Brindlemoor native community ready at http://127.0.0.1:{server.port}\n")
        self.assertTrue(os.path.exists(os.path.join(self.dir, "community.enc")))
        self.assertTrue(os.path.exists(os.path.join(self.dir, "community.lock")))

    def test_health_document(self):
        server = self.start()
        status, headers, body = server.request("GET", "/health", headers={"Origin": e2e.APP_ORIGIN})
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "content-type"), "application/json")
        for name in ("access-control-allow-origin", "x-content-type-options", "cache-control", "vary"):
            self.assertIsNone(header(headers, name), name)
        info = json.loads(body)
        self.assertEqual(sorted(info), ["branding", "development", "id", "implementation", "issuer", "name",
                                        "onlineCount", "passwordAccess", "protocol", "region", "service", "status",
                                        "version"])
        self.assertEqual(info["id"], self.values["id"])
        self.assertEqual(info["name"], self.values["name"])
        self.assertEqual(info["issuer"], e2e.DEV_ISSUER)
        self.assertIs(info["development"], True)
        self.assertEqual(info["region"], "eu-west")
        self.assertEqual(info["onlineCount"], 0)
        self.assertEqual(info["branding"], {"banner": None, "icon": None})
        self.assertEqual((info["service"], info["status"], info["version"]),
                         ("Brindlemoor community", "ok", "0.2.0-rc.3"))
        # The document is compact JSON.
        self.assertEqual(body.decode(), json.dumps(info, separators=(",", ":"), sort_keys=True))

        status, headers, head_body = server.request("HEAD", "/health")
        self.assertEqual(status, 200)
        self.assertEqual(head_body, b"")
        self.assertEqual(header(headers, "content-length"), str(len(body)))

        status, _, query_body = server.request("GET", "/health?verbose=1")
        self.assertEqual((status, json.loads(query_body)["id"]), (200, self.values["id"]))

    def test_router_own_answers_and_gateway_fallback(self):
        server = self.start()
        for method, path in [("PUT", "/health"), ("POST", "/health"), ("DELETE", "/socket"), ("OPTIONS", "/health")]:
            with self.subTest(method=method, path=path):
                status, headers, body = server.request(method, path, headers={"Origin": e2e.APP_ORIGIN})
                self.assertEqual(status, 405)
                self.assertEqual(body, b"")
                self.assertIsNone(header(headers, "x-content-type-options"))
                self.assertIsNone(header(headers, "access-control-allow-origin"))
        for path in ["/health/", "/socket/", "/membership/leave", "/"]:
            with self.subTest(path=path):
                status, headers, body = server.request("GET", path)
                self.assertEqual(status, 400)
                self.assertEqual(json.loads(body), e2e.UNIFORM_ERROR)
                self.assertEqual(header(headers, "x-content-type-options"), "nosniff")
                self.assertEqual(header(headers, "cache-control"), "no-store")

    def test_gateway_origin_and_preflight(self):
        server = self.start()
        status, headers, body = server.request("OPTIONS", "/files", headers={"Origin": e2e.DEV_ORIGIN})
        self.assertEqual((status, body), (204, b""))
        self.assertIsNone(header(headers, "content-length"), "a 204 carries no Content-Length")
        self.assertEqual(header(headers, "access-control-allow-origin"), e2e.DEV_ORIGIN)
        self.assertEqual(header(headers, "vary"), "Origin")
        self.assertEqual(header(headers, "access-control-allow-methods"), "GET, PUT, POST, DELETE")
        self.assertEqual(header(headers, "access-control-allow-headers"), "Authorization, Content-Type")
        self.assertEqual(header(headers, "x-content-type-options"), "nosniff")
        self.assertEqual(header(headers, "cache-control"), "no-store")

        for method, origin in [("OPTIONS", "https://evil.example"), ("POST", "BRINDLEMOOR://APP")]:
            with self.subTest(method=method, origin=origin):
                status, headers, body = server.request(method, "/files", headers={"Origin": origin}, body=b"{}")
                self.assertEqual(status, 400)
                self.assertEqual(json.loads(body), e2e.UNIFORM_ERROR)
                self.assertIsNone(header(headers, "access-control-allow-origin"))

    def test_large_headers_and_keep_alive(self):
        server = self.start()
        conn = server.connection()
        try:
            # Session tokens of up to 12000 bytes travel in headers.
            conn.request("GET", "/health", headers={"Authorization": "Bearer " + "a" * 12000})
            first = conn.getresponse()
            self.assertEqual(first.status, 200)
            first.read()
            conn.request("POST", "/files", body=b"x" * 1000, headers={"Origin": e2e.APP_ORIGIN})
            second = conn.getresponse()
            self.assertEqual(second.status, 400)
            second.read()
            conn.request("GET", "/health")  # the same connection is still usable
            third = conn.getresponse()
            self.assertEqual(third.status, 200)
            third.read()
        finally:
            conn.close()

    def test_oversized_body_is_refused_and_the_server_carries_on(self):
        server = self.start()
        status, _, body = server.request("PUT", "/files/x", body=b"x" * (5 * 1024 * 1024 + 1))
        self.assertEqual((status, json.loads(body)), (400, e2e.UNIFORM_ERROR))
        self.assertEqual(server.request("GET", "/health")[0], 200)

    def test_socket_without_upgrade_is_refused(self):
        server = self.start()
        status, _, _ = server.request("GET", "/socket")
        self.assertIn(status, (400, 426))

    def test_second_serve_on_the_same_folder_is_refused_while_the_first_serves(self):
        first = self.start()
        r = e2e.run_server("serve", "--config", self.config, "--port", str(e2e.free_port()))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "Error: Another process owns this instance\n\nCaused by:\n"
                                   "    Resource temporarily unavailable\n")
        self.assertEqual(first.request("GET", "/health")[0], 200)
        # check-store takes no lock and still works.
        check = e2e.run_server("check-store", "--config", self.config)
        self.assertEqual(check.returncode, 0, check.stderr)

    def test_interrupt_stops_with_status_zero_and_only_the_banner(self):
        server = self.start()
        # An idle kept-alive connection does not hold the stop up.
        idle = server.connection()
        idle.request("GET", "/health")
        idle.getresponse().read()
        server.interrupt()
        # No socket connection is open, so nothing holds the listener: the stop goes on at once, with no fixed
        # pause before it (the sockets' own close handshakes are what a stop waits for; see stop_test.py).
        status, rest, stderr = server.wait(timeout=20)
        idle.close()
        self.assertEqual((status, rest, stderr), (0, "", ""))

        # A restart on the same port right after works, and finds the lock free.
        again = e2e.Server(self.config, port=server.port).start()
        self.addCleanup(again.stop)
        self.assertEqual(again.request("GET", "/health")[0], 200)
        again.interrupt()
        self.assertEqual(again.wait()[0], 0)

    def test_ipv6_loopback_banner_has_no_brackets(self):
        server = self.start(host="::1")
        self.assertEqual(server.banner, f"Brindlemoor native community ready at http://::1:{server.port}\n")
        self.assertEqual(server.request("GET", "/health")[0], 200)

    def test_tls_road(self):
        cert, key = e2e.make_test_certificate(self.dir)
        server = self.start(tls=(cert, key))
        self.assertEqual(server.banner, f"Brindlemoor native community ready at https://127.0.0.1:{server.port}\n")
        status, _, body = server.request("GET", "/health")
        self.assertEqual((status, json.loads(body)["id"]), (200, self.values["id"]))
        status, headers, _ = server.request("OPTIONS", "/files", headers={"Origin": e2e.APP_ORIGIN})
        self.assertEqual((status, header(headers, "access-control-allow-origin")), (204, e2e.APP_ORIGIN))
        # A client that never finishes its handshake does not hold anything up.
        with socket.create_connection(("127.0.0.1", server.port)) as silent:
            self.assertEqual(server.request("GET", "/health")[0], 200)
            server.interrupt()
            status, rest, stderr = server.wait(timeout=30)
        self.assertEqual((status, rest, stderr), (0, "", ""))

    def test_non_loopback_host_with_tls_starts(self):
        cert, key = e2e.make_test_certificate(self.dir)
        server = e2e.Server(self.config, host="0.0.0.0", tls=(cert, key)).start()
        self.addCleanup(server.stop)
        self.assertEqual(server.banner, f"Brindlemoor native community ready at https://0.0.0.0:{server.port}\n")
        server.host = "127.0.0.1"
        self.assertEqual(server.request("GET", "/health")[0], 200)


if __name__ == "__main__":
    e2e.parse_args()
    unittest.main()
