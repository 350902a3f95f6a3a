#!/usr/bin/env python3
"""Runs the real program for the commands that need no server: help, version, usage errors, the two checks,
an existing setup and release staging. Usage: cli_commands_test.py PATH_TO_BINARY"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BINARY = None

TOP_HELP = """Brindlemoor community server

Usage: brindlemoor-server <COMMAND>

Commands:
  check-tls
  serve
  check-store
  setup
  stage-update
  help          Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version
"""


def run(*args, env=None, cwd=None):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("BRINDLEMOOR_")}
    full_env.update(env or {})
    return subprocess.run([BINARY, *args], capture_output=True, text=True, env=full_env, cwd=cwd, timeout=60)


class CommandLine(unittest.TestCase):
    def check(self, args, status, stdout, stderr, env=None):
        result = run(*args, env=env)
        self.assertEqual(result.returncode, status, args)
        self.assertEqual(result.stdout, stdout, args)
        self.assertEqual(result.stderr, stderr, args)

    def test_help_version_and_usage_errors(self):
        usage_error = lambda sentence: (
            f"error: {sentence}\n\nUsage: brindlemoor-server <COMMAND>\n\nFor more information, try '--help'.\n")
        cases = [
            ([], 2, "", TOP_HELP),
            (["--help"], 0, TOP_HELP, ""),
            (["help"], 0, TOP_HELP, ""),
            (["--version"], 0, "brindlemoor-server 0.2.0-rc.3\n", ""),
            (["-V"], 0, "brindlemoor-server 0.2.0-rc.3\n", ""),
            (["launch"], 2, "", usage_error("unrecognized subcommand 'launch'")),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args):
                self.check(args, status, stdout, stderr)

    def test_environment_reaches_serve_only(self):
        result = run("serve", env={"BRINDLEMOOR_SERVER_PORT": "abc"})
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr, "error: invalid value 'abc' for '--port <PORT>': invalid digit found in "
                                        "string\n\nFor more information, try '--help'.\n")
        result = run("help", "serve", env={"BRINDLEMOOR_SERVER_PORT": "9000"})
        self.assertEqual(result.returncode, 0)
        self.assertIn("[env: BRINDLEMOOR_SERVER_PORT=9000] [default: 8788]", result.stdout)


class Subcommands(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bm-cli-e2e-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_check_tls_missing_certificate_reports_one_cause(self):
        cert = os.path.join(self.dir, "missing.pem")
        result = run("check-tls", "--cert", cert, "--key", os.path.join(self.dir, "also-missing.pem"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr,
                         f"Error: failed to read from file `{cert}`\n\nCaused by:\n    No such file or directory\n")

    @unittest.skipUnless(shutil.which("openssl"), "needs the openssl tool to make a certificate")
    def test_check_tls_verifies_a_pair(self):
        cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        result = run("check-tls", "--cert", cert, "--key", key)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "TLS certificate and key verified\n", ""))

    def test_check_store_without_store(self):
        config = os.path.join(self.dir, "server.json")
        with open(config, "w") as f:
            f.write('{"id": "x", "storageKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}')
        result = run("check-store", "--config", config)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "Error: No such file or directory\n"))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "community.enc")))

    def test_check_store_on_a_file_that_is_no_configuration(self):
        # Files an operator may name by mistake: the check says what is wrong with the file named, not that the
        # store beside it is missing.
        cases = [
            ("JSON without a storage key", '{"name": "not a configuration"}'),
            ("a storage key of the wrong length", '{"id": "x", "storageKey": "AAECAwQ="}'),
        ]
        for name, text in cases:
            with self.subTest(name):
                config = os.path.join(self.dir, "other.json")
                with open(config, "w") as f:
                    f.write(text)
                result = run("check-store", "--config", config)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", "Error: Storage key must be 32 bytes\n"))

    def test_setup_keeps_an_existing_configuration(self):
        config = os.path.join(self.dir, "server.json")
        with open(config, "w") as f:
            f.write("{}")
        result = run("setup", "--config", config, "--name", "Moor")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "Existing configuration preserved\n", ""))
        with open(config) as f:
            self.assertEqual(f.read(), "{}")

    def test_stage_update_refuses_a_plain_http_manifest_before_sending(self):
        # Port 9 (discard) is never contacted: the address is refused as it stands. The full staging runs against
        # a local HTTPS stand-in in stage_update_test.py.
        result = run("stage-update", "--manifest-url", "http://127.0.0.1:9/m.json", "--key", "k", "--target",
                     "x86_64-unknown-linux-gnu", "--minimum-sequence", "1", "--destination",
                     os.path.join(self.dir, "stage"))
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "Error: Manifest must use HTTPS\n"))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "stage")))

if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
