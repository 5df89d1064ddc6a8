#!/usr/bin/env python3
"""Submissions per second and latency of a running ravlend against nginx
storing the same POST bodies, in one run; then a flood of tiny reports over
many connections with ravlend's memory and recovery time bounded.

    bench/ingest/run.sh [--seconds S] [--cores N] [--connections C]
                        [--sizes 4096,1048576] [--flood-connections F]
                        [--flood-seconds S] [--rss-limit-mib M]

Each server is pinned to cores 0..N-1 and wrk to the cores after them.
ravlend gets N submission units; it stores each report, indexes its
attributes and fingerprints its call stack. nginx gets N workers and writes
each request body to a file of its own (client_body_in_file_only clean: the
body is on disk before the request goes on, and the file is removed after
the reply), then proxies the request without its body to a location that
answers 204. Exit status 1 when a bound of the flood is exceeded or a run
lost submissions.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import ravlend_bench as rb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "post.lua")


def to_ms(text):
    m = re.match(r"([0-9.]+)(us|ms|s|m)$", text)
    if not m:
        return float("nan")
    v, unit = float(m.group(1)), m.group(2)
    return {"us": v / 1000, "ms": v, "s": v * 1000, "m": v * 60000}[unit]


def wrk(port, path, size, seconds, conns, cpus, threads):
    """Runs wrk posting bodies of `size` bytes to `path`."""
    return run_wrk(port, LUA, {"BODY_SIZE": str(size), "POST_PATH": path},
                   seconds, conns, cpus, threads)


def run_wrk(port, lua, variables, seconds, conns, cpus, threads):
    """Runs wrk with a Lua script and its environment variables; a dict of
    rate, percentiles, requests and failures."""
    env = dict(os.environ, **variables)
    cmd = ["taskset", "-c", cpus, "wrk", f"-t{threads}", f"-c{conns}",
           f"-d{seconds}s", "--latency", "--timeout", "30s", "-s", lua,
           f"http://127.0.0.1:{port}"]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True,
                         check=True).stdout
    r = {"out": out}
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    r["rps"] = float(m.group(1)) if m else 0.0
    m = re.search(r"(\d+) requests in", out)
    r["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    r["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                  r"timeout (\d+)", out)
    r["socket_errors"] = sum(int(x) for x in m.groups()) if m else 0
    for p in ("50", "99"):
        m = re.search(r"^\s+" + p + r"%\s+(\S+)", out, re.M)
        r["p" + p] = to_ms(m.group(1)) if m else float("nan")
    return r


def wait_indexed(server, want, timeout):
    """Seconds until the project holds `want` rows; None when it never did."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if server.count() >= want:
            return time.monotonic() - start
        time.sleep(0.2)
    return None


def run_ravlend(binary, size, a, cpus, wcpus, threads):
    server = rb.Ravlend(binary, units=a.cores, cpus=cpus, workdir=a.dir)
    try:
        token = server.tenant()
        sampler = rb.Sampler(server.pid)
        sampler.start()
        r = wrk(server.submit, f"/post?format=json&token={token}", size,
                a.seconds, a.connections, wcpus, threads)
        ok = r["requests"] - r["non2xx"]
        drain = wait_indexed(server, ok, max(120.0, 4.0 * a.seconds))
        samples = sampler.stop()
        r["indexed"] = server.count()
        r["drain_s"] = drain
        r["rss_first"] = samples[0][1] if samples else 0
        r["rss_last"] = samples[-1][1] if samples else 0
        r["rss_max"] = max((s[1] for s in samples), default=0)
        return r
    finally:
        server.stop()


def run_nginx(size, a, cpus, wcpus, threads):
    nginx = subprocess.run(["sh", "-c", "command -v nginx || echo /usr/sbin/nginx"],
                           capture_output=True, text=True).stdout.strip()
    work = tempfile.mkdtemp(prefix="ravlen_ingest_nginx_", dir=a.dir)
    os.chmod(work, 0o755)  # nginx workers run as an unprivileged user
    os.makedirs(work + "/body", exist_ok=True)
    os.chmod(work + "/body", 0o777)
    port, inner = rb.free_port(), rb.free_port()
    conf = f"""
worker_processes {a.cores};
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx.err warn;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 60s;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/tmp;
    fastcgi_temp_path {work}/tmp;
    uwsgi_temp_path {work}/tmp;
    scgi_temp_path {work}/tmp;
    upstream stored {{ server 127.0.0.1:{inner}; keepalive 64; }}
    server {{
        listen 127.0.0.1:{port};
        client_max_body_size 4m;
        client_body_buffer_size 16k;
        location / {{
            client_body_in_file_only clean;
            proxy_pass_request_body off;
            proxy_set_header Content-Length "";
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_pass http://stored;
        }}
    }}
    server {{
        listen 127.0.0.1:{inner};
        location / {{ return 204; }}
    }}
}}
"""
    with open(work + "/nginx.conf", "w") as f:
        f.write(conf)
    proc = subprocess.Popen(["taskset", "-c", cpus, nginx, "-c",
                             work + "/nginx.conf", "-p", work],
                            stderr=subprocess.DEVNULL)
    try:
        if not rb.wait_port(port):
            raise RuntimeError("nginx did not start")
        return wrk(port, "/post", size, a.seconds, a.connections, wcpus, threads)
    finally:
        proc.terminate()
        proc.wait()
        subprocess.run(["rm", "-rf", work])


def flood(binary, a, cpus, wcpus, threads):
    """Tiny reports over many connections; checks the bounds. Returns the
    result and a list of bounds exceeded."""
    server = rb.Ravlend(binary, units=a.cores, cpus=cpus, workdir=a.dir)
    failures = []
    try:
        token = server.tenant()
        start = time.monotonic()
        r = wrk(server.submit, f"/post?format=json&token={token}", 0,
                a.flood_seconds, a.flood_connections, wcpus, threads)
        ok = r["requests"] - r["non2xx"]
        # Every accepted report is indexed within the bound, and a new one
        # is answered synchronously within the bound meanwhile.
        t0 = time.monotonic()
        status, body = rb.http(
            "POST", server.url(f"/post?format=json&sync=1&token={token}"),
            '{"uuid":"ffffffff-0000-4000-8000-000000000001","timestamp":1,'
            '"lang":"c","langVersion":"11","mainThread":"1","classifiers":["x"],'
            '"threads":{"1":{"stack":[{"funcName":"after_flood"}]}}}',
            timeout=a.recover_limit_s + 5)
        r["sync_s"] = time.monotonic() - t0
        drain = wait_indexed(server, ok + 1, a.drain_limit_s)
        r["drain_s"] = drain
        r["wall_s"] = time.monotonic() - start
        r["rss_kib"], r["hwm_kib"] = server.memory_kib()
        r["ok"] = ok
        if status != 200:
            failures.append(f"the synchronous report after the flood got {status}: {body}")
        if r["sync_s"] > a.recover_limit_s:
            failures.append(f"the synchronous report took {r['sync_s']:.1f} s "
                            f"(limit {a.recover_limit_s} s)")
        if drain is None:
            failures.append(f"not every accepted report was indexed within "
                            f"{a.drain_limit_s} s ({server.count()} of {ok + 1})")
        if r["hwm_kib"] > a.rss_limit_mib * 1024:
            failures.append(f"peak resident memory {r['hwm_kib'] // 1024} MiB "
                            f"(limit {a.rss_limit_mib} MiB)")
        if ok == 0:
            failures.append("no report was accepted")
        return r, failures
    finally:
        server.stop()


def main():
    ncpu = os.cpu_count() or 2
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--sizes", default="4096,1048576")
    p.add_argument("--flood-connections", type=int, default=2000)
    p.add_argument("--flood-seconds", type=int, default=10)
    p.add_argument("--rss-limit-mib", type=int, default=1024)
    p.add_argument("--recover-limit-s", type=float, default=10.0)
    p.add_argument("--drain-limit-s", type=float, default=300.0)
    p.add_argument("--no-nginx", action="store_true")
    rb.add_common_args(p)
    a = p.parse_args()

    binary = rb.server_binary(a)
    cpus = f"0-{a.cores - 1}"
    wcpus = f"{a.cores}-{ncpu - 1}" if a.cores < ncpu else f"0-{ncpu - 1}"
    threads = max(1, min(4, ncpu - a.cores))
    load = os.getloadavg()[0]
    print(f"ingest: {a.seconds} s per run, {a.connections} connections, servers "
          f"on cores {cpus}, wrk ({threads} threads) on {wcpus}; load average "
          f"{load:.1f} on {ncpu} cores at the start")
    print("| body | ravlend req/s | nginx req/s | ratio | ravlend p50/p99 ms | "
          "nginx p50/p99 ms | indexed/s | ravlend RSS first/max/last MiB |")
    print("|---|---|---|---|---|---|---|---|")
    lost = []
    for size in [int(s) for s in a.sizes.split(",") if s]:
        r = run_ravlend(binary, size, a, cpus, wcpus, threads)
        n = None if a.no_nginx else run_nginx(size, a, cpus, wcpus, threads)
        ok = r["requests"] - r["non2xx"]
        if r["drain_s"] is None or r["indexed"] < ok:
            lost.append(f"{size}-byte run: {r['indexed']} of {ok} accepted reports indexed")
        if r["non2xx"] or r["socket_errors"]:
            print(f"ravlend {size}: {r['non2xx']} non-2xx replies, "
                  f"{r['socket_errors']} socket errors", file=sys.stderr)
        indexed_rate = ok / (a.seconds + (r["drain_s"] or 0))
        ratio = f"{r['rps'] / n['rps']:.2f}" if n and n["rps"] else "-"
        label = f"{size // 1024} KiB" if size < 1 << 20 else f"{size >> 20} MiB"
        print(f"| {label} | {r['rps']:.0f} | {n['rps'] if n else 0:.0f} | {ratio} | "
              f"{r['p50']:.2f}/{r['p99']:.2f} | "
              f"{(n['p50'] if n else 0):.2f}/{(n['p99'] if n else 0):.2f} | "
              f"{indexed_rate:.0f} | {r['rss_first'] // 1024}/"
              f"{r['rss_max'] // 1024}/{r['rss_last'] // 1024} |")
        sys.stdout.flush()

    r, failures = flood(binary, a, cpus, wcpus, threads)
    print(f"flood: {a.flood_connections} connections for {a.flood_seconds} s of "
          f"~330-byte reports: {r['rps']:.0f} req/s, p99 {r['p99']:.1f} ms, "
          f"{r['ok']} accepted, {r['non2xx']} refused, {r['socket_errors']} socket "
          f"errors; a synchronous report after it answered in {r['sync_s']:.2f} s "
          f"(limit {a.recover_limit_s} s); all indexed "
          + (f"{r['drain_s']:.1f} s after the flood" if r["drain_s"] is not None
             else "NEVER") +
          f" (limit {a.drain_limit_s} s); peak RSS {r['hwm_kib'] // 1024} MiB "
          f"(limit {a.rss_limit_mib} MiB)")
    for f in lost + failures:
        print("OUTSIDE: " + f)
    return 1 if lost or failures else 0


if __name__ == "__main__":
    sys.exit(main())
