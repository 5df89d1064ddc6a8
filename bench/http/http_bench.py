#!/usr/bin/env python3
"""Requests per second, processor time per request and latency of the HTTP
engine's trivial route against nginx answering from its configuration
(`return 200`) and nginx serving a 2-byte file, in one run; then the
engine's worst case: a flood of connections whose requests carry headers
just under the engine's limit (8 KiB), then a header far beyond it, with
its memory and recovery bounded.

    bench/http/run.sh [--cores N] [--seconds S] [--connections C]
                      [--modes keepalive,close] [--flood-connections F]
                      [--rss-limit-mib M] [--server PATH] [--smoke]

`http_bench` serves "ping" (a 2-byte body) from N processing units on a
loopback port; nginx (nginx-light) gets N workers, access log off. Each
server is pinned to cores 0..N-1 (N = 1, then half the cores) and wrk to
the others. "close" sends "Connection: close": a new connection per
request. Processor time comes from /proc/<pid>/stat before and after each
run (nginx's master and workers). Exit status 1 when a bound is exceeded.
"""

import argparse
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import ravlend_bench as rb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "request.lua")


class Engine:
    """http_bench on `units` units pinned with `cpus`."""

    def __init__(self, binary, units, cpus):
        self.port = rb.free_port()
        self.proc = subprocess.Popen(
            ["taskset", "-c", cpus, binary, "--units", str(units),
             "--port", str(self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=rb.server_env())
        self.pid = self.proc.pid
        if not rb.wait_port(self.port):
            self.stop()
            raise RuntimeError("http_bench did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


def measure(server, a, mode, wcpus, threads, conns=None, header=0):
    return rb.run_wrk(server.port, LUA,
                      {"CLOSE": "1" if mode == "close" else "0",
                       "HEADER_BYTES": str(header)},
                      a.seconds, conns or a.connections, wcpus, threads,
                      path="/ping", cpu_pid=server.pid)


def ping(port, timeout):
    """Seconds until /ping answers 200 on a new connection, None if not."""
    t0 = time.monotonic()
    try:
        status, _ = rb.http("GET", f"http://127.0.0.1:{port}/ping",
                            timeout=timeout)
    except OSError:
        return None
    return time.monotonic() - t0 if status == 200 else None


def oversized_header(port, size, timeout):
    """Sends a request whose one header is `size` bytes; the status line
    read back (empty when the server closed), or None when it neither
    answered nor closed within `timeout`."""
    s = socket.create_connection(("127.0.0.1", port), timeout)
    try:
        s.settimeout(timeout)
        try:
            s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: "
                      + b"a" * size + b"\r\n\r\n")
        except OSError:
            pass  # closed while sending: refused early
        try:
            return s.recv(200).split(b"\r\n")[0].decode("latin-1")
        except socket.timeout:
            return None
        except OSError:
            return ""
    finally:
        s.close()


def worst(binary, a, failures):
    units = a.cores
    cpus, wcpus, threads = rb.pinning(units, a)
    server = Engine(binary, units, cpus)
    try:
        _, start_hwm = rb.proc_memory_kib(server.pid)
        seconds, a.seconds = a.seconds, a.flood_seconds
        r = measure(server, a, "keepalive", wcpus, threads,
                    conns=a.flood_connections, header=a.flood_header)
        a.seconds = seconds
        _, hwm = rb.proc_memory_kib(server.pid)
        status = oversized_header(server.port, 1 << 20, a.recover_limit_s)
        after = ping(server.port, a.recover_limit_s)
        print(f"worst case: {a.flood_connections} connections with "
              f"{a.flood_header}-byte headers for {a.flood_seconds} s on {units} "
              f"units: {r['rps']:.0f} req/s, p99 {r['p99']:.1f} ms, "
              f"{r['non2xx']} refused, {r['socket_errors']} socket errors; peak RSS {hwm // 1024} MiB "
              f"(limit {a.rss_limit_mib} MiB), "
              f"{(hwm - start_hwm) / a.flood_connections:.0f} KiB per connection "
              f"above the start; a 1 MiB header got "
              f"{status!r}; /ping after it answered "
              + (f"in {after:.3f} s" if after is not None else "NEVER")
              + f" (limit {a.recover_limit_s} s)")
        if hwm > a.rss_limit_mib * 1024:
            failures.append(f"peak resident memory {hwm // 1024} MiB")
        if status is None:
            failures.append("the 1 MiB header was neither refused nor closed")
        elif status.split(" ")[1:2] == ["200"]:
            failures.append("the 1 MiB header was accepted")
        if after is None or after > a.recover_limit_s:
            failures.append("/ping did not answer after the flood")
        if server.proc.poll() is not None:
            failures.append(f"http_bench exited ({server.proc.returncode})")
        if r["requests"] == 0 or r["non2xx"]:
            failures.append(f"{r['requests']} requests of the flood answered, "
                            f"{r['non2xx']} refused")
    finally:
        server.stop()


def main():
    ncpu = os.cpu_count() or 2
    p = argparse.ArgumentParser()
    p.add_argument("--cores", type=int, default=max(1, ncpu // 2))
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--modes", default="keepalive,close")
    p.add_argument("--flood-connections", type=int, default=2000)
    p.add_argument("--flood-seconds", type=int, default=10)
    p.add_argument("--flood-header", type=int, default=7000)
    p.add_argument("--rss-limit-mib", type=int, default=256)
    p.add_argument("--recover-limit-s", type=float, default=5.0)
    p.add_argument("--server", default=None,
                   help="an http_bench to run instead of building the release one")
    p.add_argument("--smoke", action="store_true")
    a = p.parse_args()
    if a.smoke:
        a.cores, a.seconds, a.connections = 1, 1, 4
        a.flood_connections, a.flood_seconds = 200, 1
    binary = a.server or os.path.join(rb.ensure_built("http_bench"), "bench",
                                      "http", "http_bench")
    have_nginx = os.path.exists(rb.nginx_binary())
    if not have_nginx:
        print("nginx is missing (scripts/deps/bench.txt): the engine alone")

    print(f"HTTP engine vs nginx: {a.seconds} s per run, {a.connections} "
          f"connections, servers on cores 0..N-1, wrk on the others; "
          f"{rb.load_line()} at the start")
    print("| cores | connection | ravlen req/s | nginx return req/s | nginx file req/s | "
          "ratio return | ratio file | ravlen CPU us/req | nginx return CPU us/req | "
          "ravlen p99 ms | nginx return p99 ms | nginx file p99 ms |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    failures = []
    for n in sorted({1, a.cores}):
        cpus, wcpus, threads = rb.pinning(n, a)
        for mode in [m for m in a.modes.split(",") if m]:
            server = Engine(binary, n, cpus)
            try:
                r = measure(server, a, mode, wcpus, threads)
            finally:
                server.stop()
            peers = {}
            for kind in ("return", "file") if have_nginx else ():
                nginx = rb.Nginx(n, cpus=cpus, mode=kind)
                try:
                    peers[kind] = measure(nginx, a, mode, wcpus, threads)
                finally:
                    nginx.stop()
            nan = {"rps": 0.0, "cpu_us": float("nan"), "p99": float("nan")}
            ret, fil = peers.get("return", nan), peers.get("file", nan)
            if r["non2xx"] or r["socket_errors"] or not r["requests"]:
                failures.append(f"{n} cores {mode}: {r['requests']} requests, "
                                f"{r['non2xx']} non-2xx, {r['socket_errors']} "
                                f"socket errors")
            print(f"| {n} | {mode} | {r['rps']:.0f} | {ret['rps']:.0f} | "
                  f"{fil['rps']:.0f} | {rb.ratio(r['rps'], ret['rps'])} | "
                  f"{rb.ratio(r['rps'], fil['rps'])} | {r['cpu_us']:.1f} | "
                  f"{ret['cpu_us']:.1f} | {r['p99']:.2f} | {ret['p99']:.2f} | "
                  f"{fil['p99']:.2f} |")
            sys.stdout.flush()
    print(f"load at the end: {rb.load_line()}")
    worst(binary, a, failures)
    for f in failures:
        print("OUTSIDE: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
