"""Shared helpers for the end-to-end tests: run the real server binary and the development platform stand-in on
loopback, write configurations, make tokens, talk HTTP(S).

Every test script takes the server binary as its first argument and, optionally, `--dev-platform PATH` (default:
the dev-platform binary of the same build tree). Call `parse_args()` before `unittest.main`.
"""
import base64
import contextlib
import fcntl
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
import uuid

SERVER = None
DEV_PLATFORM = None

DEV_ISSUER = "http://127.0.0.1:8787"
DEV_PLATFORM_PORT = 8787
APP_ORIGIN = "brindlemoor://app"
DEV_ORIGIN = "http://127.0.0.1:5173"
UNIFORM_ERROR = {"error": "Request rejected. Check access and request details."}


def stop_process(proc, timeout):
    """Interrupts a process that still runs (a graceful stop), kills it after `timeout`, closes its pipes."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for pipe in (proc.stdout, proc.stderr):
        if pipe:
            pipe.close()


def parse_args(argv=None):
    """Takes the binaries off sys.argv and leaves the rest for unittest."""
    global SERVER, DEV_PLATFORM
    argv = list(sys.argv if argv is None else argv)
    if len(argv) < 2:
        sys.exit(f"usage: {argv[0]} PATH_TO_SERVER [--dev-platform PATH] [unittest args]")
    SERVER = os.path.abspath(argv[1])
    rest = argv[2:]
    if "--dev-platform" in rest:
        i = rest.index("--dev-platform")
        DEV_PLATFORM = os.path.abspath(rest[i + 1])
        del rest[i:i + 2]
    else:
        build = os.path.dirname(os.path.dirname(os.path.dirname(SERVER)))
        DEV_PLATFORM = os.path.join(build, "tools", "dev_platform", "dev-platform")
    sys.argv = [argv[0]] + rest


def clean_env(extra=None):
    """The environment without any BRINDLEMOOR_ variable, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRINDLEMOOR_")}
    env.update(extra or {})
    return env


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def run_server(*args, env=None, cwd=None, timeout=60):
    """Runs the server binary to completion."""
    return subprocess.run([SERVER, *args], capture_output=True, text=True, env=clean_env(env), cwd=cwd,
                          timeout=timeout)


# ---------------------------------------------------------------------------------------------------------------
# The development platform stand-in

class DevPlatform:
    """The stand-in's signing key lives in `key_dir`; `token` and `jwk` need no running server."""

    def __init__(self, key_dir):
        self.key_dir = key_dir
        self.proc = None

    def _run(self, *args):
        out = subprocess.run([DEV_PLATFORM, *args, "--key-dir", self.key_dir], capture_output=True, text=True,
                             timeout=30, check=True)
        return out.stdout.strip()

    def jwk(self):
        return json.loads(self._run("jwk"))

    def token(self, community_id, identity, name=None, lifetime=86400, issuer=DEV_ISSUER):
        """A member session token: {"token", "memberId", "publicKey"}. One identity name is one member."""
        args = ["token", "--community", community_id, "--identity", identity, "--issuer", issuer,
                "--lifetime", str(lifetime), "--json"]
        if name is not None:
            args += ["--name", name]
        return json.loads(self._run(*args))

    def ticket(self, community_id, member_id, scope, lifetime=300, issuer=DEV_ISSUER):
        return self._run("ticket", "--community", community_id, "--member", member_id, "--scope", scope,
                         "--issuer", issuer, "--lifetime", str(lifetime))

    def start(self, port=DEV_PLATFORM_PORT):
        self.proc = subprocess.Popen([DEV_PLATFORM, "serve", "--key-dir", self.key_dir, "--port", str(port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("Development platform ready"):
            self.stop()
            raise RuntimeError("development platform did not start: " + line + self.proc.stderr.read())
        return self

    def stop(self):
        if self.proc:
            stop_process(self.proc, timeout=10)
        self.proc = None


@contextlib.contextmanager
def platform_port_lock():
    """`setup` only accepts the platform at 127.0.0.1:8787, so tests that run it take turns on that port."""
    path = os.path.join(tempfile.gettempdir(), "brindlemoor-e2e-platform-8787.lock")
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def run_setup(platform, config_path, name="Brindlemoor Test"):
    """Runs the real `setup` against the stand-in on port 8787. Returns (community id, owner code)."""
    with platform_port_lock():
        platform.start()
        try:
            result = run_server("setup", "--config", config_path, "--name", name, "--issuer", DEV_ISSUER)
        finally:
            platform.stop()
    if result.returncode != 0:
        raise RuntimeError("setup failed: " + result.stderr)
    with open(config_path) as f:
        config = json.load(f)
    with open(os.path.join(os.path.dirname(config_path), "setup-code.txt")) as f:
        code = f.read().strip()
    return config["id"], code


def write_config(folder, platform=None, community_id=None, name="Brindlemoor Test", storage_key=None,
                 extra=None, file_name="server.json"):
    """A configuration as `setup` would write it, without the owner code (setupHash null) unless `extra` has it.
    Returns (path, config)."""
    os.makedirs(folder, exist_ok=True)
    config = {
        "id": community_id or str(uuid.uuid4()),
        "name": name,
        "issuer": DEV_ISSUER,
        "publicJwk": platform.jwk() if platform else {"kty": "EC", "crv": "P-256", "x": "", "y": ""},
        "storageKey": storage_key if storage_key is not None else base64.b64encode(secrets.token_bytes(32)).decode(),
        "setupHash": None,
    }
    config.update(extra or {})
    path = os.path.join(folder, file_name)
    with open(path, "w") as f:
        json.dump(config, f)
    return path, config


def write_store(path, storage_key, document):
    """Seals a community document straight into a store file (`storage_key`: the 32 key bytes), for states no
    command reaches quickly. Needs python3-cryptography."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    nonce = secrets.token_bytes(12)
    sealed = AESGCM(storage_key).encrypt(nonce, json.dumps(document).encode(), b"brindlemoor-community-store-v1")
    with open(path, "wb") as f:
        f.write(b"BM01" + nonce + sealed[-16:] + sealed[:-16])


def make_test_certificate(folder):
    """A self-signed certificate for localhost and 127.0.0.1. Returns (cert path, key path)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
    return cert, key


# ---------------------------------------------------------------------------------------------------------------
# The server

class Server:
    """A running `serve`. Start with `start()`; the banner line is read before it returns."""

    def __init__(self, config_path, host="127.0.0.1", port=None, tls=None, env=None, cwd=None):
        self.config_path = config_path
        self.host = host
        self.port = port or free_port(host)
        self.tls = tls  # (cert, key) or None
        self.env = env
        self.cwd = cwd
        self.proc = None
        self.banner = None
        self._stdout_rest = []
        self._stderr = []

    def args(self):
        a = ["serve", "--config", self.config_path, "--host", self.host, "--port", str(self.port)]
        if self.tls:
            a += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        return a

    def start(self, timeout=30):
        self.proc = subprocess.Popen([SERVER, *self.args()], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=clean_env(self.env), cwd=self.cwd)
        err_thread = threading.Thread(target=lambda: self._stderr.append(self.proc.stderr.read()), daemon=True)
        err_thread.start()
        self._err_thread = err_thread
        deadline = time.monotonic() + timeout
        line = self.proc.stdout.readline().decode()
        if not line:
            self.proc.wait(timeout=max(1, deadline - time.monotonic()))
            err_thread.join(timeout=5)
            raise RuntimeError(f"serve exited with {self.proc.returncode}: {self.stderr()}")
        self.banner = line
        return self

    @property
    def scheme(self):
        return "https" if self.tls else "http"

    def url_host(self):
        return f"[{self.host}]" if ":" in self.host else self.host

    def connection(self, timeout=10):
        if self.tls:
            ctx = ssl.create_default_context(cafile=self.tls[0])
            return http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=ctx)
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, headers=None, body=None, timeout=10):
        """One request on a fresh connection: (status, headers as a list of (lower name, value), body bytes)."""
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            data = res.read()
            return res.status, [(k.lower(), v) for k, v in res.getheaders()], data
        finally:
            conn.close()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=30):
        """Waits for the exit; returns (status, rest of standard output, standard error)."""
        rest = self.proc.stdout.read().decode()
        self.proc.wait(timeout=timeout)
        self._err_thread.join(timeout=5)
        self._stdout_rest.append(rest)
        return self.proc.returncode, rest, self.stderr()

    def stderr(self):
        return b"".join(self._stderr).decode()

    def stop(self):
        """Graceful stop when still running (for clean-ups)."""
        if self.proc:
            stop_process(self.proc, timeout=20)


def header(headers, name):
    """The first value of a header in a list of (lower name, value), or None."""
    for k, v in headers:
        if k == name:
            return v
    return None


class TempDirTestCase:
    """Mix-in: self.dir is a fresh folder, removed after the test."""

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="bm-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)


# Resident memory of a process in KiB (0 once it has gone), for the load scripts in bench/.
def rss_kib(pid, field="VmRSS"):
    """Resident memory now, or with field="VmHWM" the highest it has been."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0
