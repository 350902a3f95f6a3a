#!/usr/bin/env python3
"""The store's files on disk as an operator sees them: owner-only modes, and what a killed save left behind
removed at start-up. Usage: store_files_test.py PATH_TO_SERVER"""
import os
import stat
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import brindlemoor_e2e as e2e  # noqa: E402


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class StoreFiles(e2e.TempDirTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.config, _ = e2e.write_config(self.dir)

    def start(self):
        server = e2e.Server(self.config).start()
        self.addCleanup(server.stop)
        return server

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_store_and_lock_files_are_owner_only_whatever_the_umask(self):
        old = os.umask(0)  # the server inherits it: only its own modes can keep others out
        try:
            self.start()
        finally:
            os.umask(old)
        self.assertEqual(oct(mode_of(self.path("community.enc"))), oct(0o600))
        self.assertEqual(oct(mode_of(self.path("community.lock"))), oct(0o600))

    def test_start_up_removes_stale_temporary_store_files_and_nothing_else(self):
        stale = [f"community.{uuid.uuid4()}.tmp" for _ in range(2)]
        kept = ["notes.txt", f"community.{uuid.uuid4()}.tmp.bak", f"other.{uuid.uuid4()}.tmp",
                f"community.{str(uuid.uuid4()).upper()}.tmp"]
        for name in stale + kept:
            with open(self.path(name), "wb") as f:
                f.write(os.urandom(4096))
        server = self.start()
        self.assertEqual(server.request("GET", "/health")[0], 200)
        left = set(os.listdir(self.dir))
        for name in stale:
            self.assertNotIn(name, left)
        for name in kept + ["server.json", "community.enc", "community.lock"]:
            self.assertIn(name, left)

    def test_start_up_removes_image_temporaries_and_orphan_chunks_only(self):
        digest = "ab" * 32
        stale = [f"branding/.icon-{digest}.webp.{uuid.uuid4()}.tmp",
                 f"branding/.banner-{digest}.webp.{uuid.uuid4()}.tmp",
                 f"expressions/.{digest}.webp.{uuid.uuid4()}.tmp", f"files/{uuid.uuid4()}-0",
                 f"files/{uuid.uuid4()}-17"]
        kept = [f"branding/icon-{digest}.webp", f"expressions/{digest}.webp", "branding/notes.txt",
                f"expressions/.{digest}.webp.{uuid.uuid4()}.tmp.keep", f"expressions/.{digest}.webp.tmp",
                f"files/{uuid.uuid4()}-007", "files/readme", f".{digest}.webp.{uuid.uuid4()}.tmp"]
        for name in stale + kept:
            os.makedirs(os.path.dirname(self.path(name)) or self.dir, exist_ok=True)
            with open(self.path(name), "wb") as f:
                f.write(os.urandom(1024))
        server = self.start()
        self.assertEqual(server.request("GET", "/health")[0], 200)
        for name in stale:
            self.assertFalse(os.path.exists(self.path(name)), name)
        for name in kept:
            self.assertTrue(os.path.exists(self.path(name)), name)
        self.assertEqual(oct(mode_of(self.path("files"))), oct(0o700))

    def test_a_refused_second_start_removes_nothing(self):
        self.start()
        stale = self.path(f"community.{uuid.uuid4()}.tmp")
        image = self.path(f"expressions/.{'cd' * 32}.webp.{uuid.uuid4()}.tmp")
        os.makedirs(os.path.dirname(image), exist_ok=True)
        for name in (stale, image):
            with open(name, "wb") as f:
                f.write(b"a save in progress, as far as anyone else can tell")
        r = e2e.run_server("serve", "--config", self.config, "--port", str(e2e.free_port()))
        self.assertEqual(r.returncode, 1)
        self.assertIn("Another process owns this instance", r.stderr)
        self.assertTrue(os.path.exists(stale))
        self.assertTrue(os.path.exists(image))


if __name__ == "__main__":
    e2e.parse_args()
    unittest.main()
