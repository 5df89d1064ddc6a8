#!/usr/bin/env python3
"""Minidumps per second through the submission endpoint, symbols warm,
against the dump model's own rate for the same dump and against nginx
storing the same bodies; then the costliest dump per byte for the walker,
submitted with every thread to walk, within time and memory bounds.

    bench/e2e/run.sh [--seconds S] [--connections C] [--units 1,2]
                     [--modes keepalive,close] [--sync off,on] [--runs N]
                     [--peers store,204,proxy] [--server-cpus LIST]
                     [--indexing-units N]
                     [--wrk-cpus LIST]
                     [--dumps crash,64k,1m,5m] [--dir D]
                     [--worst-limit-s L] [--rss-limit-mib M] [--smoke]

`e2e_dump prepare` builds the crasher of the tests with -O2
-fomit-frame-pointer, runs it, and writes the minidump of its capture
("crash", 13 KiB, one thread), dumps of a larger process around the same
crashed thread ("64k", "1m", "5m": more threads with larger stacks, more
modules, and the streams a Linux crash reporter adds: its own record,
/proc/cpuinfo, the process's status, command line, environment, auxiliary
vector and maps, the release text; eight variants of each, which the
submission runs post in turn), the SYMB files of its modules (program and system libraries) and
the worst-case dump. `e2e_dump walk` loads each dump (its variants in the
turn the submission runs post them) through the dump model
on one thread as ravlend's minidump adapter does, symbols warm, pinned to
the servers' first core, in every run: that is the walking time and its
processor time a dump. The goal's table gives, as the median (min-max) of
each run's ratio, ravlend's rate over nginx storing the same bodies (at
least 1.0) and ravlend's processor time a dump over nginx's storing plus
the walk's (at most 1.25); a last table gives ravlend's rate over the
walk's. Then the submission matrix of
bench/ingest (units, "sync", connection modes, nginx storing the same
bodies) with the symbol files in each ravlend's project and one synchronous
submission that warms the symbols and must come back symbolicated. Exit
status 1 when a bound is exceeded or a dump was lost.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
import ravlend_bench as rb  # noqa: E402
import ingest_bench as ib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "post_dump.lua")
DUMPS = {"crash": "crash.dmp", "64k": "process-64k.dmp",
         "1m": "process-1m.dmp", "5m": "process-5m.dmp"}
VARIANTS = 8  # e2e_dump's kVariants


def dump_bodies(work, names):
    """(name, path) of each dump of `names`: the process dumps as their
    variants joined by ":", which post_dump.lua posts in turn."""
    bodies = []
    for name in names:
        path = os.path.join(work, DUMPS[name])
        variants = [os.path.join(work, f"process-{name}.{v}.dmp")
                    for v in range(VARIANTS)]
        if name != "crash" and all(os.path.exists(v) for v in variants):
            path = ":".join(variants)
        bodies.append((name, path))
    return bodies


def install_symbols(server, work):
    """The prepared SYMB files into the project's default tag folder."""
    tag = os.path.join(server.dir, "disk", "bench", "crashes", "minidump", "anon")
    shutil.copytree(os.path.join(work, "symbols", "anon"), tag, dirs_exist_ok=True)


def submit_sync(server, path, timeout, every_thread=False):
    with open(path, "rb") as f:
        body = f.read()
    t0 = time.monotonic()
    status, reply = rb.http("POST", server.url(
        f"/post?format=minidump&sync=1&token={server.token}"
        + ("&_mod_faulting_tid=1" if every_thread else "")), body,
        timeout=timeout)
    return status, reply, time.monotonic() - t0


def goal_table(runs, walk_cpus):
    """The goal of dumps through HTTP, each figure the median (min-max) of
    the runs' ratios: ravlend's rate over nginx storing the same bodies (at
    least 1.0), and ravlend's processor time per dump over nginx's storing
    plus the in-process walk of the same dumps (at most 1.25: storing,
    walking and indexing, and a quarter more)."""
    rows = {}
    for results, walk_cpu in zip(runs, walk_cpus):
        for name, mode, units, sync, r, peers in results:
            n = (peers or {}).get("store", ib.NO_PEER)
            bound = n["cpu_us"] + walk_cpu[name]
            rows.setdefault((name, mode, units, sync), []).append(
                (r["rps"] / n["rps"] if n["rps"] else float("nan"),
                 r["cpu_us"] / bound if bound == bound and bound else float("nan"),
                 r["cpu_us"], n["cpu_us"], walk_cpu[name]))
    print()
    print(f"The goal, over {len(runs)} run(s), median (min-max) of each run's "
          "ratio: ravlend / nginx store at least 1.0; ravlend's CPU / (nginx "
          "store's CPU + the walk's CPU) at most 1.25:")
    print("| dump | connection | units | sync | ravlend / nginx store | ravlend CPU / "
          "(nginx store + walk) | ravlend CPU us/dump | nginx store CPU us/dump | "
          "walk CPU us/dump |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (name, mode, units, sync), v in rows.items():
        print(f"| {name} | {mode} | {units} | {sync} | "
              + " | ".join(ib.spread(x[i] for x in v) for i in range(5)) + " |")


def main():
    p = argparse.ArgumentParser()
    ib.add_matrix_args(p, seconds=10, connections=8)
    p.add_argument("--dumps", default="crash,64k,1m,5m")
    p.add_argument("--worst-limit-s", type=float, default=10.0)
    p.add_argument("--worst-threads", type=int, default=4096)
    p.add_argument("--rss-limit-mib", type=int, default=512)
    p.add_argument("--helper", default=None,
                   help="an e2e_dump to run instead of building the release one")
    a = p.parse_args()
    a.format = "minidump"
    if a.smoke:
        a.dumps, a.worst_threads = "64k", 256
    ib.parse_matrix_args(a)

    if a.binary and a.helper:
        binary, helper = a.binary, a.helper
    else:
        build = rb.ensure_built("ravlend", "e2e_dump")
        binary = a.binary or os.path.join(build, "server", "ravlend")
        helper = a.helper or os.path.join(build, "bench", "e2e", "e2e_dump")
    work = tempfile.mkdtemp(prefix="ravlen_e2e_", dir=a.dir)
    failures = []
    try:
        subprocess.run([helper, "prepare", work, str(a.worst_threads)],
                       check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        crash = os.path.join(work, "crash.dmp")
        cpus, wcpus, _ = rb.pinning(max(a.units), a)
        print(f"e2e: {a.seconds} s per run, {a.connections} connections, servers "
              f"on cores {cpus} (the first N for N units), wrk on {wcpus}; "
              f"data in {a.dir}; {rb.load_line()} at the start")
        server_cpus, _, _ = rb.pinning(1, a)

        def walk_rates():
            """Each dump walked in-process on the servers' first core."""
            print(f"| dump | bytes | in-process walk dumps/s (core {server_cpus}) | "
                  "frames | walk CPU us/dump |")
            print("|---|---|---|---|---|")
            rates, cpu = {}, {}
            for name, path in bodies:
                # The same dumps in the same turn as the submission runs.
                files = ":".join(os.path.basename(p) for p in path.split(":"))
                walk = subprocess.run(
                    ["taskset", "-c", server_cpus, helper, "walk", work,
                     str(0.5 if a.smoke else a.seconds), files],
                    check=True, capture_output=True, text=True).stdout.split()
                rates[name] = float(walk[1])
                cpu[name] = float(walk[5])
                print(f"| {name} | {os.path.getsize(path.split(':')[0])} | "
                      f"{rates[name]:.1f} | "
                      f"{walk[3]} | {cpu[name]:.1f} |")
            sys.stdout.flush()
            return rates, cpu

        bodies = dump_bodies(work, [d for d in a.dumps.split(",") if d])

        def warm(server):
            install_symbols(server, work)
            status, reply, _ = submit_sync(server, crash, 120)
            fp = reply.split('"fingerprint":"')[1][:64] if status == 200 else ""
            q, doc = server.query({"filter": [{"fingerprint": [["equal", fp]]}],
                                   "select": ["callstack"]})
            if q != 200 or "crash_here" not in str(doc):
                failures.append(f"the warm-up dump was not symbolicated: {status} "
                                f"{reply} / {doc}")
            return 1

        runs, walks, walk_cpus = [], [], []
        for _ in range(a.runs):
            walk_rate, walk_cpu = walk_rates()
            lost, results = ib.matrix(binary, bodies, a, warm, lua=LUA,
                                      body_var="DUMP_FILE")
            failures += lost
            runs.append(results)
            walks.append(walk_rate)
            walk_cpus.append(walk_cpu)
        ib.summary(runs)
        goal_table(runs, walk_cpus)
        print()
        print("| dump | connection | units | sync | ravlend dumps/s | walk dumps/s x units "
              "| ravlend / walk | ravlend ms/dump/unit | walk ms/dump | HTTP, storage, "
              "indexing ms/dump |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        through = {}
        for results, walk_rate in zip(runs, walks):
            for name, mode, units, sync, r, _ in results:
                walk = walk_rate[name] * units
                rate = r["indexed_rate"]
                ms = 1000 * units / rate if rate else float("inf")
                wms = 1000 / walk_rate[name]
                through.setdefault((name, mode, units, sync), []).append(rate / walk)
                print(f"| {name} | {mode} | {units} | {sync} | {rate:.1f} | "
                      f"{walk:.1f} | {rate / walk:.2f} | {ms:.2f} | {wms:.2f} | "
                      f"{ms - wms:.2f} |")
        print()
        print(f"Over {len(runs)} run(s), median (min-max) of each run's ratio of "
              "ravlend's rate through HTTP to the in-process walk's (x units):")
        print("| dump | connection | units | sync | ravlend / walk |")
        print("|---|---|---|---|---|")
        for (name, mode, units, sync), v in through.items():
            print(f"| {name} | {mode} | {units} | {sync} | {ib.spread(v)} |")
        print(f"load at the end: {rb.load_line()}")

        # The worst case: every thread of the flood dump walked.
        worst = os.path.join(work, "worst.dmp")
        units = max(a.units)
        cpus, _, _ = rb.pinning(units, a)
        server = rb.Ravlend(binary, units=units, cpus=cpus, workdir=a.dir)
        try:
            server.tenant()
            _, base_hwm = server.memory_kib()
            status, reply, took = submit_sync(server, worst,
                                              a.worst_limit_s + 60, True)
            _, hwm = server.memory_kib()
            after, _, _ = submit_sync(server, crash, 60)
        finally:
            server.stop()
        print(f"worst case: a {os.path.getsize(worst) >> 20} MiB dump of "
              f"{a.worst_threads} threads full of return addresses, all walked: "
              f"answered {status} in {took:.2f} s (limit {a.worst_limit_s} s); "
              f"ravlend peak RSS {hwm // 1024} MiB, {base_hwm // 1024} MiB before "
              f"(limit {a.rss_limit_mib} MiB); the next dump answered {after}")
        if status != 200:
            failures.append(f"the worst-case dump got {status}: {reply[:200]}")
        if took > a.worst_limit_s:
            failures.append(f"the worst-case dump took {took:.1f} s")
        if hwm > a.rss_limit_mib * 1024:
            failures.append(f"peak resident memory {hwm // 1024} MiB")
        if after != 200:
            failures.append(f"the dump after the worst case got {after}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("OUTSIDE: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
