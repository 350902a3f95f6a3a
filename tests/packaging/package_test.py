#!/usr/bin/env python3
"""Checks the Debian package that scripts/package built, without installing it: its name and control fields, the
files it installs with their owners and modes, the systemd units' key lines (and `systemd-analyze verify` where
that tool exists; the template for several communities hardened line for line as the one community's unit), the machine-readable copyright and the changelog of this version, and the maintainer scripts,
run against a scratch root with stand-ins for the account tools.

usage: package_test.py PATH_TO_DEB [unittest args]
"""
import email.utils
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

DEB = None
UNIT = "usr/lib/systemd/system/brindlemoor.service"
TEMPLATE = "usr/lib/systemd/system/brindlemoor@.service"
BINARY = "usr/bin/brindlemoor-server"
DOC = "usr/share/doc/brindlemoor-server"
COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"

# Every file the package installs: path -> (mode, owner/group).
FILES = {
    BINARY: ("-rwxr-xr-x", "root/root"),
    UNIT: ("-rw-r--r--", "root/root"),
    TEMPLATE: ("-rw-r--r--", "root/root"),
    f"{DOC}/README.md": ("-rw-r--r--", "root/root"),
    f"{DOC}/copyright": ("-rw-r--r--", "root/root"),
    f"{DOC}/changelog.Debian.gz": ("-rw-r--r--", "root/root"),
}

# Lines the unit must hold as they are (key=value), each for a reason the server or the README relies on.
UNIT_LINES = [
    "User=brindlemoor",                      # the account the maintainer scripts create
    "Group=brindlemoor",
    "ExecStart=/usr/bin/brindlemoor-server serve",
    "Environment=BRINDLEMOOR_SERVER_CONFIG=/var/lib/brindlemoor/server.json",
    "StateDirectory=brindlemoor",            # /var/lib/brindlemoor, writable under ProtectSystem=strict
    "StateDirectoryMode=0700",
    "UMask=0077",                            # the store, its lock and the chunk files owner-only
    "KillSignal=SIGTERM",                    # the graceful stop
    "NoNewPrivileges=yes",
    "CapabilityBoundingSet=",
    "ProtectSystem=strict",
    "ProtectHome=yes",
    "PrivateTmp=yes",
    "ProtectProc=invisible",
    "ProcSubset=pid",
    "MemoryDenyWriteExecute=yes",
    "SystemCallFilter=@system-service",
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
    "WantedBy=multi-user.target",
]
# The lines by which an instance NAME of the template differs from the one community's unit: its own folder.
TEMPLATE_LINES = {
    "Description=Brindlemoor community server": "Description=Brindlemoor community server (%i)",
    "Environment=BRINDLEMOOR_SERVER_CONFIG=/var/lib/brindlemoor/server.json":
        "Environment=BRINDLEMOOR_SERVER_CONFIG=/var/lib/brindlemoor/%i/server.json",
    "StateDirectory=brindlemoor": "StateDirectory=brindlemoor/%i",
}
# Without TLS the graceful stop waits for request bodies still arriving (120 s each) after the sockets' close
# handshakes (at most 3 s).
BODY_DEADLINE_SECONDS = 120
SOCKET_CLOSE_SECONDS = 3


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="bm-package-")
        cls.root = os.path.join(cls.tmp, "root")
        cls.control = os.path.join(cls.tmp, "control")
        run("dpkg-deb", "-x", DEB, cls.root)
        run("dpkg-deb", "-e", DEB, cls.control)
        with open(os.path.join(cls.root, UNIT)) as f:
            cls.unit = f.read()
        with open(os.path.join(cls.root, TEMPLATE)) as f:
            cls.template = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def field(self, name):
        return run("dpkg-deb", "-f", DEB, name).strip()

    def test_name_version_and_architecture(self):
        version = run(os.path.join(self.root, BINARY), "--version").split()[-1]
        arch = run("dpkg", "--print-architecture").strip()
        self.assertEqual(self.field("Package"), "brindlemoor-server")
        self.assertEqual(self.field("Version"), version.replace("-", "~"))
        self.assertEqual(self.field("Architecture"), arch)
        self.assertEqual(os.path.basename(DEB), f"brindlemoor-server_{version.replace('-', '~')}_{arch}.deb")

    def test_depends_on_the_shared_libraries_and_the_trust_store(self):
        depends = {re.split(r"[ (]", d.strip())[0] for d in self.field("Depends").split(",")}
        for package in ["libc6", "libstdc++6", "libssl3", "libcurl4", "libnghttp2-14", "libicu72", "libwebp7",
                        "libboost-url1.81.0", "ca-certificates", "adduser"]:
            self.assertIn(package, depends)

    def test_installs_exactly_its_files_with_owners_and_modes(self):
        listed = {}
        for line in run("dpkg-deb", "-c", DEB).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            if not mode.startswith("d"):
                listed[path.removeprefix("./")] = (mode, owner)
        self.assertEqual(listed, FILES)
        with open(os.path.join(self.root, BINARY), "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")

    def test_unit_key_lines(self):
        lines = {line.strip() for line in self.unit.splitlines() if not line.startswith("#")}
        for expected in UNIT_LINES:
            self.assertIn(expected, lines)
        for line in lines:  # no secret in the unit itself: relay secrets come from files it names
            self.assertNotRegex(line, r"BRINDLEMOOR_TURN_SECRET=|CLOUDFLARE_TURN_TOKEN=")
        stop = re.search(r"^TimeoutStopSec=(\d+)$", self.unit, re.M)
        self.assertIsNotNone(stop)
        self.assertGreater(int(stop.group(1)), BODY_DEADLINE_SECONDS + SOCKET_CLOSE_SECONDS)

    def test_template_is_the_unit_with_a_folder_per_instance(self):
        def settings(text):
            return [line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#")]
        expected = [TEMPLATE_LINES.get(line, line) for line in settings(self.unit)]
        self.assertEqual(settings(self.template), expected)

    def test_units_verify(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze not installed: the units are not verified")
        # `verify` wants the command to exist: point it at the binary from the package. The template is verified
        # as itself and as an instance.
        for name, text in [("brindlemoor.service", self.unit), ("brindlemoor@.service", self.template),
                           ("brindlemoor@second.service", self.template)]:
            unit = os.path.join(self.tmp, name)
            with open(unit, "w") as f:
                f.write(text.replace("ExecStart=/usr/bin/", f"ExecStart={self.root}/usr/bin/"))
            result = subprocess.run([analyze, "verify", unit], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, name + ": " + result.stdout + result.stderr)
            self.assertEqual(result.stderr.strip(), "", name)

    def test_copyright_is_machine_readable(self):
        with open(os.path.join(self.root, DOC, "copyright"), encoding="utf-8") as f:
            paragraphs = [p.strip("\n") for p in re.split(r"\n\s*\n", f.read()) if p.strip()]

        def fields(paragraph):
            parsed, name = {}, None
            for line in paragraph.split("\n"):
                if line[:1] in (" ", "\t"):
                    self.assertIsNotNone(name, f"a continuation line before any field: {line!r}")
                    parsed[name] += "\n" + line.strip()
                else:
                    name, _, value = line.partition(":")
                    self.assertNotIn(name, parsed, f"field {name} twice")
                    self.assertRegex(name, r"^[A-Za-z][A-Za-z-]*$")
                    parsed[name] = value.strip()
            return parsed

        header, *rest = [fields(p) for p in paragraphs]
        self.assertEqual(header.get("Format"), COPYRIGHT_FORMAT)
        self.assertEqual(header.get("Upstream-Name"), "brindlemoor-server")
        files = [p for p in rest if "Files" in p]
        self.assertEqual(files[0]["Files"], "*", "the first Files paragraph covers the whole source")
        defined = {p["License"].split("\n")[0] for p in rest if "Files" not in p and "License" in p}
        for paragraph in files:
            for name in ("Copyright", "License"):
                self.assertTrue(paragraph.get(name, "").strip(), f"{paragraph['Files']}: no {name}")
            short, _, text = paragraph["License"].partition("\n")
            self.assertTrue(text.strip() or short in defined, f"{paragraph['Files']}: licence {short} has no text")

    def test_changelog_names_this_version(self):
        path = os.path.join(self.root, DOC, "changelog.Debian.gz")
        with open(path, "rb") as f:
            raw = f.read()
        # gzip -9n: no file name (flag bit 3) and no time stamp in the header.
        self.assertEqual(raw[:3], b"\x1f\x8b\x08")
        self.assertEqual(raw[3] & 0x08, 0)
        self.assertEqual(raw[4:8], b"\0\0\0\0")
        plain = os.path.join(self.tmp, "changelog")
        with open(plain, "wb") as f:
            f.write(gzip.decompress(raw))
        entry = {}
        for line in run("dpkg-parsechangelog", "-l", plain).splitlines():
            name, _, value = line.partition(": ")
            if not line.startswith(" "):
                entry[name] = value
        self.assertEqual(entry["Source"], "brindlemoor-server")
        self.assertEqual(entry["Version"], self.field("Version"))
        self.assertEqual(entry["Maintainer"], self.field("Maintainer"))
        self.assertIsNotNone(email.utils.parsedate_to_datetime(entry["Date"]))

    def test_maintainer_scripts_are_executable_shell(self):
        for name in ["postinst", "prerm", "postrm"]:
            path = os.path.join(self.control, name)
            self.assertTrue(os.stat(path).st_mode & stat.S_IXUSR, name)
            run("sh", "-n", path)


# Stand-ins for the account and service tools: each logs its call; getent answers from the accounts made so far.
STUBS = {
    "getent": 'echo "getent $*" >>"$BM_LOG"; grep -qx "$1 $2" "$BM_ACCOUNTS" 2>/dev/null',
    "addgroup": 'echo "addgroup $*" >>"$BM_LOG"; for a; do n=$a; done; echo "group $n" >>"$BM_ACCOUNTS"',
    "adduser": 'echo "adduser $*" >>"$BM_LOG"; for a; do n=$a; done; echo "passwd $n" >>"$BM_ACCOUNTS"',
    "deluser": 'echo "deluser $*" >>"$BM_LOG"',
    "chown": 'echo "chown $*" >>"$BM_LOG"',
    "systemctl": 'echo "systemctl $*" >>"$BM_LOG"',
}


class MaintainerScripts(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bm-maint-")
        self.control = os.path.join(self.tmp, "control")
        run("dpkg-deb", "-e", DEB, self.control)
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(os.path.join(self.root, "var/lib"))
        stubs = os.path.join(self.tmp, "bin")
        os.makedirs(stubs)
        for name, body in STUBS.items():
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        self.log = os.path.join(self.tmp, "log")
        self.env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], DPKG_ROOT=self.root, BM_LOG=self.log,
                        BM_ACCOUNTS=os.path.join(self.tmp, "accounts"))
        self.state = os.path.join(self.root, "var/lib/brindlemoor")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def script(self, name, *args):
        open(self.log, "w").close()
        subprocess.run([os.path.join(self.control, name), *args], env=self.env, check=True, capture_output=True)

    def calls(self):
        with open(self.log) as f:
            return f.read()

    def test_first_configure_creates_the_account_and_the_owner_only_folder(self):
        self.script("postinst", "configure", "")
        log = self.calls()
        self.assertIn("addgroup --system --quiet brindlemoor", log)
        self.assertRegex(log, r"adduser --system .*--ingroup brindlemoor .*--no-create-home .* brindlemoor\n")
        self.assertIn(f"chown brindlemoor:brindlemoor {self.state}", log)
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o700)

    def test_configure_again_changes_nothing(self):
        self.script("postinst", "configure", "")
        os.chmod(self.state, 0o750)  # the operator's choice stays
        with open(os.path.join(self.state, "server.json"), "w") as f:
            f.write("{}")
        self.script("postinst", "configure", "0.1.0")
        log = self.calls()
        for tool in ["addgroup", "adduser", "chown"]:
            self.assertNotIn(tool, log)
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o750)
        self.assertTrue(os.path.exists(os.path.join(self.state, "server.json")))

    def test_purge_keeps_a_community_and_the_account(self):
        self.script("postinst", "configure", "")
        with open(os.path.join(self.state, "community.enc"), "w") as f:
            f.write("store")
        self.script("prerm", "remove")
        self.script("postrm", "remove")
        self.script("postrm", "purge")
        self.assertTrue(os.path.exists(os.path.join(self.state, "community.enc")))
        self.assertNotIn("deluser", self.calls())

    def test_purge_removes_the_enabled_links_and_keeps_the_instances_communities(self):
        self.script("postinst", "configure", "")
        wants = os.path.join(self.root, "etc/systemd/system/multi-user.target.wants")
        os.makedirs(wants)
        for name in ["brindlemoor.service", "brindlemoor@north.service", "brindlemoor@south.service", "other.service"]:
            os.symlink("/usr/lib/systemd/system/" + name, os.path.join(wants, name))
        os.makedirs(os.path.join(self.state, "north"))
        with open(os.path.join(self.state, "north", "community.enc"), "w") as f:
            f.write("store")
        self.script("postrm", "purge")
        self.assertEqual(os.listdir(wants), ["other.service"])
        self.assertTrue(os.path.exists(os.path.join(self.state, "north", "community.enc")))

    def test_purge_removes_an_empty_folder(self):
        self.script("postinst", "configure", "")
        self.script("postrm", "purge")
        self.assertFalse(os.path.exists(self.state))
        self.assertNotIn("deluser", self.calls())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    DEB = os.path.abspath(sys.argv.pop(1))
    unittest.main()
