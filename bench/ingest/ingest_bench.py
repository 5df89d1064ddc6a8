#!/usr/bin/env python3
"""Submissions per second, processor time per report and latency of ravlend
against nginx storing the same POST bodies, in one run; then a flood of tiny
reports over many connections with ravlend's memory and recovery time
bounded.

    bench/ingest/run.sh [--seconds S] [--connections C] [--sizes 2048,20480]
                        [--units 1,2] [--modes keepalive,close] [--runs N]
                        [--sync off,on] [--peers store,204,proxy] [--dir D]
                        [--server-cpus LIST] [--wrk-cpus LIST]
                        [--flood-connections F] [--flood-seconds S]
                        [--rss-limit-mib M] [--no-flood]
                        [--memory-reports N] [--memory-body B]
                        [--memory-idle-s S] [--smoke]

For each body size and unit count, nginx runs once per connection mode and
ravlend once per "sync" setting, both modes on the same server. Each server
is pinned to the first N cores of --server-cpus (N units or workers;
cores 0..N-1 by default) and wrk to --wrk-cpus (the cores after them by
default). ravlend stores each report, indexes its attributes and fingerprints
its call stack; nginx keeps each request body in a file of its own
(client_body_in_file_only on) and answers 200 once it is there, the ratios'
peer; the table also gives nginx discarding the bodies (`return 204`) and
storing them through a proxy (the peer of earlier tables). "close" sends
"Connection: close" with every request: a new connection per report. The
data of both lives in --dir (/var/tmp, a disk file system, by default).
Processor time is read from /proc/<pid>/stat before and after the run
(ravlend's until every report is indexed; nginx's master and workers).
The summary gives, per row, the median (min-max) over the --runs runs of
the ratios taken within each run (against nginx storing, processor time,
N units over one, "sync" on over off). --memory-reports N then fills one
ravlend with N small reports and gives its resident memory per stored
report, and again after --memory-idle-s idle seconds. Exit status 1 when
a bound of the flood is exceeded or a run lost submissions.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import ravlend_bench as rb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "post.lua")
MODES = {"keepalive": "0", "close": "1"}


def wrk(port, path, size, seconds, conns, cpus, threads, mode="keepalive",
        cpu_pid=None, lua=LUA, body_var="BODY_SIZE"):
    """wrk posting bodies (of `size` bytes, or the file `size` names) to
    `path`."""
    return rb.run_wrk(port, lua, {body_var: str(size), "POST_PATH": path,
                                  "CLOSE": MODES[mode]},
                      seconds, conns, cpus, threads, cpu_pid=cpu_pid)


def wait_indexed(server, want, timeout):
    """Seconds until the project holds `want` rows; None when it never did."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if server.count() >= want:
            return time.monotonic() - start
        time.sleep(0.2)
    return None


def measure_ravlend(server, path, body, a, wcpus, threads, mode, base,
                    lua=LUA, body_var="BODY_SIZE"):
    """One wrk run on a running ravlend whose project held `base` rows;
    waits until every accepted report is indexed. Adds the indexed rate
    and processor time per accepted report, run and indexing together."""
    before = rb.cpu_seconds(server.pid)
    sampler = rb.Sampler(server.pid)
    sampler.start()
    r = wrk(server.submit, path, body, a.seconds, a.connections, wcpus,
            threads, mode, lua=lua, body_var=body_var)
    ok = r["requests"] - r["non2xx"]
    r["ok"] = ok
    r["drain_s"] = wait_indexed(server, base + ok, a.drain_limit_s)
    used = rb.cpu_seconds(server.pid) - before
    rss = [kib for _, kib in sampler.stop()] or [0]
    r["rss_mib"] = (rss[0] >> 10, max(rss) >> 10, rss[-1] >> 10)
    r["cpu_us"] = used * 1e6 / ok if ok else float("nan")
    r["indexed"] = server.count() - base
    r["indexed_rate"] = ok / (a.seconds + (r["drain_s"] or 0))
    return r


def measure_nginx(cores, cpus, body, a, wcpus, threads, mode, lua=LUA,
                  body_var="BODY_SIZE", kind="store"):
    nginx = rb.Nginx(cores, cpus=cpus, workdir=a.dir, mode=kind)
    try:
        return wrk(nginx.port, "/post", body, a.seconds, a.connections,
                   wcpus, threads, mode, cpu_pid=nginx.pid, lua=lua,
                   body_var=body_var)
    finally:
        nginx.stop()


TABLE_HEAD = ("| connection | units | sync | ravlend req/s | nginx store req/s | ratio | "
              "ravlend CPU us/req | nginx store CPU us/req | CPU ratio | "
              "ravlend p50/p99 ms | nginx store p50/p99 ms | p99 ratio | "
              "nginx 204 req/s | nginx proxy req/s |")
TABLE_RULE = "|---" * 15 + "|"
NO_PEER = {"rps": 0, "cpu_us": float("nan"), "p50": float("nan"),
           "p99": float("nan")}


def table_row(label, mode, units, sync, r, peers):
    """A row: ravlend against nginx storing the same bodies; the rates of
    nginx discarding them (204) and storing them through a proxy after."""
    peers = peers or {}
    n = peers.get("store", NO_PEER)
    return (f"| {label} | {mode} | {units} | {sync} | {r['rps']:.0f} | "
            f"{n['rps']:.0f} | {rb.ratio(r['rps'], n['rps'])} | {r['cpu_us']:.0f} | "
            f"{n['cpu_us']:.0f} | {rb.ratio(r['cpu_us'], n['cpu_us'])} | "
            f"{r['p50']:.2f}/{r['p99']:.2f} | {n['p50']:.2f}/{n['p99']:.2f} | "
            f"{rb.ratio(r['p99'], n['p99'])} | "
            f"{peers.get('204', NO_PEER)['rps']:.0f} | "
            f"{peers.get('proxy', NO_PEER)['rps']:.0f} |")


def matrix(binary, bodies, a, run_ravlend_extra=None, lua=LUA,
           body_var="BODY_SIZE"):
    """Prints the table rows for every body in `bodies` ((label, value)
    pairs), unit count, "sync" setting and connection mode; returns the
    lost submissions and the results (label, mode, units, sync, ravlend's,
    nginx's). `run_ravlend_extra(server)` prepares each ravlend (symbols, a
    warm-up) before it is measured and returns the rows it added."""
    lost, results, rss_lines = [], [], []
    print("| body " + TABLE_HEAD)
    print(TABLE_RULE)
    for label, body in bodies:
        for units in a.units:
            cpus, wcpus, threads = rb.pinning(units, a)
            peers = {} if a.no_nginx else {
                mode: {kind: measure_nginx(units, cpus, body, a, wcpus,
                                           threads, mode, lua, body_var, kind)
                       for kind in a.peers}
                for mode in a.modes}
            for sync in a.sync:
                server = rb.Ravlend(binary, units=units, cpus=cpus,
                                    workdir=a.dir, sync=sync == "on",
                                    extra_config=indexing_config(a))
                try:
                    server.tenant()
                    base = run_ravlend_extra(server) if run_ravlend_extra else 0
                    for mode in a.modes:
                        path = f"/post?format={a.format}&token={server.token}"
                        r = measure_ravlend(server, path, body, a, wcpus,
                                            threads, mode, base, lua, body_var)
                        base += r["indexed"]
                        if r["drain_s"] is None or r["indexed"] < r["ok"]:
                            lost.append(f"{label} {mode} {units} units sync {sync}: "
                                        f"{r['indexed']} of {r['ok']} accepted "
                                        f"reports indexed")
                        if r["non2xx"] or r["socket_errors"] or not r["ok"]:
                            lost.append(f"{label} {mode} {units} units sync {sync}: "
                                        f"{r['ok']} accepted, {r['non2xx']} refused, "
                                        f"{r['socket_errors']} socket errors")
                        print(table_row(label, mode, units, sync, r,
                                        peers.get(mode)))
                        results.append((label, mode, units, sync, r,
                                        peers.get(mode)))
                        rss_lines.append(
                            f"{label} {mode} {units} units sync {sync}: "
                            f"{base} reports stored, ravlend RSS %d MiB at the "
                            f"start, %d at most, %d at the end" % r["rss_mib"])
                        print(rss_lines[-1], file=sys.stderr)
                        sys.stderr.flush()
                        sys.stdout.flush()
                finally:
                    server.stop()
    for line in rss_lines:
        print(line)
    return lost, results


def spread(values):
    """median (min-max) of the finite values, as the summary shows them."""
    v = sorted(x for x in values if x == x)
    if not v:
        return "-"
    mid = v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2
    return f"{mid:.2f} ({v[0]:.2f}-{v[-1]:.2f})" if len(v) > 1 else f"{mid:.2f}"


def summary(runs):
    """Per row, the median (min-max) over the runs of the ratios taken
    within each run: against nginx storing the bodies, processor time per
    report; then, from the same runs, two units (or more) over one, and
    "sync" on over off."""
    rows, rates = {}, {}
    for k, results in enumerate(runs):
        for label, mode, units, sync, r, peers in results:
            n = (peers or {}).get("store", NO_PEER)
            key = (label, mode, units, sync)
            rows.setdefault(key, []).append(
                (r["rps"] / n["rps"] if n["rps"] else float("nan"),
                 r["cpu_us"] / n["cpu_us"] if n["cpu_us"] == n["cpu_us"]
                 and n["cpu_us"] else float("nan"),
                 r["cpu_us"], n["cpu_us"]))
            rates[(k,) + key] = (r["rps"], n["rps"])
    print()
    print(f"Over {len(runs)} run(s), median (min-max) of each run's ratio:")
    print("| body | connection | units | sync | ravlend / nginx store | CPU ratio "
          "| ravlend CPU us/req | nginx store CPU us/req |")
    print("|---|---|---|---|---|---|---|---|")
    for (label, mode, units, sync), v in rows.items():
        print(f"| {label} | {mode} | {units} | {sync} | {spread(x[0] for x in v)} | "
              f"{spread(x[1] for x in v)} | {spread(x[2] for x in v)} | "
              f"{spread(x[3] for x in v)} |")

    def within(key_of, pick):
        """Ratios of two rows of one run: {(row): [ratio per run]}."""
        out = {}
        for (k, label, mode, units, sync), (rv, ng) in rates.items():
            other = key_of(k, label, mode, units, sync)
            if other is None or other not in rates:
                continue
            orv, ong = rates[other]
            num, den = pick((rv, ng), (orv, ong))
            if den:
                out.setdefault((label, mode, units, sync), []).append(num / den)
        return out

    scale = within(lambda k, l, m, u, s: (k, l, m, 1, s) if u > 1 else None,
                   lambda x, y: (x[0], y[0]))
    nscale = within(lambda k, l, m, u, s: (k, l, m, 1, s) if u > 1 else None,
                    lambda x, y: (x[1], y[1]))
    if scale:
        print()
        print("| body | connection | units | sync | ravlend N units / 1 unit | "
              "nginx N workers / 1 worker |")
        print("|---|---|---|---|---|---|")
        for (label, mode, units, sync), v in scale.items():
            print(f"| {label} | {mode} | {units} | {sync} | {spread(v)} | "
                  f"{spread(nscale.get((label, mode, units, sync), []))} |")
    sync = within(lambda k, l, m, u, s: (k, l, m, u, "off") if s == "on" else None,
                  lambda x, y: (x[0], y[0]))
    if sync:
        print()
        print("| body | connection | units | ravlend sync on / sync off |")
        print("|---|---|---|---|")
        for (label, mode, units, _), v in sync.items():
            print(f"| {label} | {mode} | {units} | {spread(v)} |")


def memory(binary, a):
    """Resident memory per stored report: ravlend (one unit) fills a
    project with --memory-reports small reports, then idles
    --memory-idle-s seconds. Returns the bounds exceeded."""
    cpus, wcpus, threads = rb.pinning(1, a)
    server = rb.Ravlend(binary, units=1, cpus=cpus, workdir=a.dir)
    failures = []
    try:
        token = server.tenant()
        time.sleep(1)
        start, _ = server.memory_kib()
        ok, t0 = 0, time.monotonic()
        path = f"/post?format=json&token={token}"
        while ok < a.memory_reports:
            r = wrk(server.submit, path, a.memory_body, 2 if a.smoke else 10,
                    a.connections, wcpus, threads)
            stored = r["requests"] - r["non2xx"]
            if stored <= 0:
                failures.append(f"memory: a round stored no report "
                                f"({r['non2xx']} refused)")
                return failures
            ok += stored
        if wait_indexed(server, ok, a.drain_limit_s) is None:
            failures.append(f"memory: {server.count()} of {ok} reports indexed")
        filled, _ = server.memory_kib()
        took = time.monotonic() - t0
        time.sleep(a.memory_idle_s)
        idle, hwm = server.memory_kib()
        per = (filled - start) * 1024 / ok if ok else float("nan")
        print(f"resident memory: {start / 1024:.0f} -> {filled / 1024:.0f} MiB over "
              f"{ok} stored {a.memory_body}-byte reports (filled in {took:.0f} s): "
              f"{per:.0f} B per report; {idle / 1024:.0f} MiB after {a.memory_idle_s} s "
              f"idle ({(idle - filled) * 1024 / ok if ok else 0:+.0f} B per report), "
              f"peak {hwm / 1024:.0f} MiB")
        return failures
    finally:
        server.stop()


def flood(binary, a):
    """Tiny reports over many connections; checks the bounds. Returns the
    result and a list of bounds exceeded."""
    units = max(a.units)
    cpus, wcpus, threads = rb.pinning(units, a)
    server = rb.Ravlend(binary, units=units, cpus=cpus, workdir=a.dir)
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


def add_matrix_args(p, seconds=10, connections=64):
    """The options of a submission matrix (ingest and e2e)."""
    p.add_argument("--seconds", type=int, default=seconds)
    p.add_argument("--connections", type=int, default=connections)
    p.add_argument("--units", default="1,2",
                   help="submission units (and nginx workers), a list")
    p.add_argument("--modes", default="keepalive,close",
                   help="keepalive, close (a new connection per request)")
    p.add_argument("--sync", default="off,on",
                   help="the storage block's \"sync\": off, on")
    p.add_argument("--drain-limit-s", type=float, default=300.0)
    p.add_argument("--runs", type=int, default=1,
                   help="the whole matrix this many times; above 1, a summary "
                        "of each row's ratios follows")
    p.add_argument("--no-nginx", action="store_true")
    p.add_argument("--indexing-units", type=int, default=0,
                   help="ravlend's indexing units (0: one a usable core); "
                        "fewer than the submission units make the "
                        "backlog of reports waiting for their indexing")
    p.add_argument("--peers", default=",".join(rb.NGINX_PEERS),
                   help="the nginx peers: store (the ratios' peer), 204, proxy")
    rb.add_common_args(p, disk=True)


def indexing_config(a):
    """The configuration's "indexing" block of --indexing-units."""
    n = getattr(a, "indexing_units", 0)
    return {"indexing": {"cores": n}} if n > 0 else None


def parse_matrix_args(a, smoke_units="1"):
    if a.smoke:
        a.seconds, a.connections = 1, 4
        a.units, a.sync = smoke_units, "off"
        a.drain_limit_s = 60.0
    a.units = [int(u) for u in str(a.units).split(",") if u]
    a.modes = [m for m in a.modes.split(",") if m]
    a.sync = [s for s in a.sync.split(",") if s]
    a.peers = [k for k in a.peers.split(",") if k]
    for k in a.peers:
        if k not in rb.NGINX_PEERS:
            sys.exit(f"unknown nginx peer {k}")
    for m in a.modes:
        if m not in MODES:
            sys.exit(f"unknown connection mode {m}")
    if not rb.shutil.which("nginx") and not os.path.exists(rb.nginx_binary()):
        print("nginx is missing (scripts/deps/bench.txt): ravlend alone")
        a.no_nginx = True


def main():
    p = argparse.ArgumentParser()
    add_matrix_args(p)
    p.add_argument("--sizes", default="2048,20480")
    p.add_argument("--flood-connections", type=int, default=2000)
    p.add_argument("--flood-seconds", type=int, default=10)
    p.add_argument("--rss-limit-mib", type=int, default=1024)
    p.add_argument("--recover-limit-s", type=float, default=10.0)
    p.add_argument("--no-flood", action="store_true",
                   help="leave the flood (the worst case) out")
    p.add_argument("--memory-reports", type=int, default=0,
                   help="then resident memory over this many stored reports")
    p.add_argument("--memory-body", type=int, default=2048)
    p.add_argument("--memory-idle-s", type=int, default=60)
    a = p.parse_args()
    a.format = "json"
    if a.smoke:
        a.sizes, a.flood_connections, a.flood_seconds = "2048", 100, 1
        if a.memory_reports:
            a.memory_reports, a.memory_idle_s = min(a.memory_reports, 2000), 1
    parse_matrix_args(a)

    binary = rb.server_binary(a)
    cpus, wcpus, _ = rb.pinning(max(a.units), a)
    print(f"ingest: {a.seconds} s per run, {a.connections} connections, servers "
          f"on cores {cpus} (the first N for N units), wrk on {wcpus}; data in {a.dir}; "
          f"{rb.load_line()} at the start")
    sizes = [int(s) for s in a.sizes.split(",") if s]
    lost, runs = [], []
    for _ in range(a.runs if sizes else 0):
        run_lost, results = matrix(
            binary, [(f"{s / 1024:g} KiB", s) for s in sizes], a)
        lost += run_lost
        runs.append(results)
    if runs and runs[0]:
        summary(runs)
    print(f"load at the end: {rb.load_line()}")
    failures = memory(binary, a) if a.memory_reports else []
    if a.no_flood:
        for f in lost + failures:
            print("OUTSIDE: " + f)
        return 1 if lost or failures else 0

    r, more = flood(binary, a)
    failures += more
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
