#!/usr/bin/env python3
"""Runs the certbot deploy hook exactly as the README prints it (the block is read from README.md, so the two
cannot drift), against a scratch folder instead of /etc/brindlemoor/tls, with the real `check-tls` of the build
and stand-ins for the tools that need root or systemd (chown, runuser, systemctl), which log their calls.

usage: deploy_hook_test.py PATH_TO_BINARY [unittest args]
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")
BINARY = None
DOMAIN = "community.example.org"
LIVE_FOLDER_LINE = "tls=/etc/brindlemoor/tls"

# Stand-ins: each logs its call; runuser runs the command after "--" as the current user.
STUBS = {
    "chown": 'echo "chown $*" >>"$BM_LOG"',
    "systemctl": 'echo "systemctl $*" >>"$BM_LOG"',
    "runuser": 'echo "runuser $*" >>"$BM_LOG"\nwhile [ "$1" != "--" ]; do shift; done\nshift\nexec "$@"',
}


def readme_hook():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    blocks = re.findall(r"^```sh\n(#!/bin/sh\n# certbot runs this.*?)^```$", text, re.M | re.S)
    if len(blocks) != 1:
        raise AssertionError(f"README.md: expected one deploy hook block, found {len(blocks)}")
    return blocks[0]


def make_pair(folder, name):
    cert, key = os.path.join(folder, f"{name}.crt"), os.path.join(folder, f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={DOMAIN}"],
                   check=True, capture_output=True, timeout=60)
    return read(cert), read(key)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o600):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


class DeployHook(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="bm-deploy-hook-")
        hook = readme_hook()
        if hook.count(LIVE_FOLDER_LINE + "\n") != 1:
            raise AssertionError(f"the README's hook no longer sets {LIVE_FOLDER_LINE!r} once")
        cls.hook_text = hook
        pairs = os.path.join(cls.tmp, "pairs")
        os.makedirs(pairs)
        cls.live_pair = make_pair(pairs, "live")
        cls.renewed_pair = make_pair(pairs, "renewed")
        cls.other_pair = make_pair(pairs, "other")
        cls.stubs = os.path.join(cls.tmp, "bin")
        os.makedirs(cls.stubs)
        for name, body in STUBS.items():
            write(os.path.join(cls.stubs, name), ("#!/bin/sh\n" + body + "\n").encode(), 0o755)
        os.symlink(BINARY, os.path.join(cls.stubs, "brindlemoor-server"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def fresh(self):
        """A scratch root of its own for one run of the hook."""
        self.run_dir = tempfile.mkdtemp(dir=self.tmp)
        self.addCleanup(shutil.rmtree, self.run_dir)
        self.tls = os.path.join(self.run_dir, "etc", "brindlemoor", "tls")
        self.lineage = os.path.join(self.run_dir, "letsencrypt", "live", DOMAIN)
        self.log = os.path.join(self.run_dir, "log")
        self.hook = os.path.join(self.run_dir, "hook")
        write(self.hook, self.hook_text.replace(LIVE_FOLDER_LINE, f"tls={self.tls}").encode(), 0o755)

    def install_live(self):
        write(os.path.join(self.tls, "fullchain.pem"), self.live_pair[0], 0o644)
        write(os.path.join(self.tls, "privkey.pem"), self.live_pair[1], 0o600)

    def renew(self, chain, key, domains=f"{DOMAIN} www.{DOMAIN}"):
        write(os.path.join(self.lineage, "fullchain.pem"), chain, 0o644)
        write(os.path.join(self.lineage, "privkey.pem"), key, 0o600)
        env = dict(os.environ, PATH=self.stubs + ":" + os.environ["PATH"], BM_LOG=self.log,
                   RENEWED_LINEAGE=self.lineage, RENEWED_DOMAINS=domains)
        return subprocess.run(["/bin/sh", self.hook], env=env, capture_output=True, text=True, timeout=60)

    def calls(self):
        return read(self.log).decode() if os.path.exists(self.log) else ""

    def live(self):
        return tuple(read(os.path.join(self.tls, name)) if os.path.exists(os.path.join(self.tls, name)) else None
                     for name in ("fullchain.pem", "privkey.pem"))

    def leftovers(self):
        return sorted(n for n in os.listdir(self.tls) if n not in ("fullchain.pem", "privkey.pem"))

    def test_a_good_pair_replaces_the_live_one_and_restarts(self):
        for name, has_live in [("over a live pair", True), ("first run, no live pair yet", False)]:
            with self.subTest(name):
                self.fresh()
                if has_live:
                    self.install_live()
                result = self.renew(*self.renewed_pair)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.live(), self.renewed_pair)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.tls, "fullchain.pem")).st_mode), 0o644)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.tls, "privkey.pem")).st_mode), 0o600)
                self.assertEqual(self.leftovers(), [])
                calls = self.calls()
                self.assertIn("chown brindlemoor:brindlemoor", calls)
                self.assertIn("runuser -u brindlemoor -- brindlemoor-server check-tls", calls)
                self.assertTrue(calls.endswith("systemctl restart brindlemoor\n"), calls)

    def test_a_bad_pair_leaves_the_live_pair_and_exits_non_zero(self):
        cases = [
            ("the key of another certificate", lambda: (self.renewed_pair[0], self.other_pair[1])),
            ("a chain that is no certificate", lambda: (b"not a certificate\n", self.renewed_pair[1])),
            ("an empty key file", lambda: (self.renewed_pair[0], b"")),
        ]
        for name, pair in cases:
            with self.subTest(name):
                self.fresh()
                self.install_live()
                result = self.renew(*pair())
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("the live pair is unchanged", result.stderr)
                self.assertEqual(self.live(), self.live_pair)
                self.assertEqual(self.leftovers(), [])
                self.assertNotIn("systemctl", self.calls())

    def test_a_renewal_of_another_domain_changes_nothing(self):
        self.fresh()
        self.install_live()
        result = self.renew(*self.renewed_pair, domains=f"other.example.org {DOMAIN}.example")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.live(), self.live_pair)
        self.assertEqual(self.calls(), "")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
