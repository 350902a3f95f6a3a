#!/usr/bin/env python3
"""/health requests per second over HTTP/1.1 (wrk) and over h2c (h2load), the same number of client connections
each, one request at a time per connection (no pipelining, one stream per connection), against one server on
loopback. Reports only. Usage: h2_vs_h1.py PATH_TO_BINARY [CONNECTIONS] [SECONDS] [CLIENT_THREADS] [ROUNDS]
Needs wrk and h2load (nghttp2-client)."""
import os
import re
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
import brindlemoor_e2e as e2e  # noqa: E402


def wrk(url, conns, seconds, threads):
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", url],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def h2load(url, conns, seconds, threads):
    out = subprocess.run(["h2load", "-t", str(threads), "-c", str(conns), "-m", "1", "-D", str(seconds), url],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = float(re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", out).group(1))
    failed = int(re.search(r"requests: .* (\d+) failed", out).group(1))
    return rate, failed


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measured(pid, run):
    """(requests per second, server CPU microseconds per request) of one run."""
    before = cpu_seconds(pid)
    rate, seconds = run()
    used = cpu_seconds(pid) - before
    return rate, used * 1e6 / max(1.0, rate * seconds)


def main():
    e2e.SERVER = os.path.abspath(sys.argv[1])
    conns = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 7
    h1s, h2s, failed = [], [], 0
    with tempfile.TemporaryDirectory() as folder:
        config, _ = e2e.write_config(folder)
        server = e2e.Server(config).start()
        try:
            url = f"http://127.0.0.1:{server.port}/health"
            pid = server.proc.pid
            wrk(url, conns, 1, threads)  # warm-up
            # Short runs in turn, so a change in the machine's load weighs on both protocols alike.
            for _ in range(rounds):
                h1s.append(measured(pid, lambda: (wrk(url, conns, seconds, threads), seconds)))

                def h2_run():
                    nonlocal failed
                    rate, f = h2load(url, conns, seconds, threads)
                    failed += f
                    return rate, seconds
                h2s.append(measured(pid, h2_run))
        finally:
            server.stop()
    med = lambda values: statistics.median(values)
    h1, h1_cpu = med([r for r, _ in h1s]), med([c for _, c in h1s])
    h2, h2_cpu = med([r for r, _ in h2s]), med([c for _, c in h2s])
    ratios = sorted(b[0] / a[0] for a, b in zip(h1s, h2s))
    print(f"connections {conns}, {rounds} rounds of {seconds} s per protocol, {threads} client threads (medians)")
    print(f"HTTP/1.1 (wrk):  {h1:10.0f} req/s  {h1_cpu:6.1f} us server CPU per request")
    print(f"h2c (h2load):    {h2:10.0f} req/s  {h2_cpu:6.1f} us server CPU per request  ({failed} failed)")
    print(f"h2c / HTTP/1.1:  {h2 / h1:10.2f}x  (per round: {' '.join(f'{r:.2f}' for r in ratios)})")


if __name__ == "__main__":
    main()
