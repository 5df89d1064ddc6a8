#!/usr/bin/env python3
"""Minidumps per second through the submission endpoint, symbols warm,
against the dump model's own rate for the same dump on the same cores; then
the costliest dump per byte for the walker, submitted with every thread to
walk, within time and memory bounds.

    bench/e2e/run.sh [--seconds S] [--cores N] [--connections C]
                     [--worst-limit-s L] [--rss-limit-mib M]

`e2e_dump prepare` builds the crasher of the tests with -O2
-fomit-frame-pointer, runs it, and writes the minidump of its capture, the
SYMB files of its modules (program and system libraries) and the worst-case
dump. `e2e_dump walk` loads the dump through the dump model on one thread
as ravlend's minidump adapter does, symbols warm, pinned to the first core:
that is the walking time. ravlend runs pinned to the same N cores with N
submission units and the symbol files in its project's symbol store; one
synchronous submission warms the symbols and shows the stack symbolicated,
then wrk posts the dump (asynchronously, C connections, on the other
cores) for S seconds, and the script waits until api/query counts every
accepted dump. The server's rate is the accepted dumps over the run plus the
time indexing needed to catch up. Exit status 1 when a bound is exceeded or
a dump was lost.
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
from ingest_bench import run_wrk, wait_indexed  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "post_dump.lua")


def wrk(port, path, dump, seconds, conns, cpus, threads):
    return run_wrk(port, LUA, {"DUMP_FILE": dump, "POST_PATH": path},
                   seconds, conns, cpus, threads)


def install_symbols(server, work):
    """The prepared SYMB files into the project's default tag folder."""
    tag = os.path.join(server.dir, "disk", "bench", "crashes", "minidump", "anon")
    shutil.copytree(os.path.join(work, "symbols", "anon"), tag, dirs_exist_ok=True)


def submit_sync(server, path, timeout):
    with open(path, "rb") as f:
        body = f.read()
    t0 = time.monotonic()
    status, reply = rb.http("POST", server.url(
        f"/post?format=minidump&sync=1&token={server.token}"
        + ("&_mod_faulting_tid=1" if "worst" in path else "")), body,
        timeout=timeout)
    return status, reply, time.monotonic() - t0


def main():
    ncpu = os.cpu_count() or 2
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--connections", type=int, default=8)
    p.add_argument("--worst-limit-s", type=float, default=10.0)
    p.add_argument("--rss-limit-mib", type=int, default=512)
    p.add_argument("--drain-limit-s", type=float, default=300.0)
    rb.add_common_args(p)
    p.set_defaults(cores=1)
    a = p.parse_args()

    build = rb.ensure_built("ravlend", "e2e_dump")
    binary = a.binary or os.path.join(build, "server", "ravlend")
    helper = os.path.join(build, "bench", "e2e", "e2e_dump")
    cpus = f"0-{a.cores - 1}"
    wcpus = f"{a.cores}-{ncpu - 1}" if a.cores < ncpu else f"0-{ncpu - 1}"
    threads = max(1, min(4, ncpu - a.cores))
    work = tempfile.mkdtemp(prefix="ravlen_e2e_", dir=a.dir)
    failures = []
    try:
        subprocess.run([helper, "prepare", work], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dump = os.path.join(work, "crash.dmp")
        walk = subprocess.run(["taskset", "-c", "0", helper, "walk", work,
                               str(a.seconds)], check=True, capture_output=True,
                              text=True).stdout.split()
        walk_rate, frames = float(walk[1]), int(walk[3])
        load = os.getloadavg()[0]
        print(f"e2e: a {os.path.getsize(dump) // 1024} KiB minidump of {frames} "
              f"crashed-thread frames; ravlend on cores {cpus} ({a.cores} "
              f"submission units), wrk ({threads} threads, {a.connections} "
              f"connections) on {wcpus} for {a.seconds} s; load average "
              f"{load:.1f} on {ncpu} cores at the start")

        server = rb.Ravlend(binary, units=a.cores, cpus=cpus, workdir=a.dir)
        try:
            server.tenant()
            install_symbols(server, work)
            status, reply, _ = submit_sync(server, dump, 120)
            fp = reply.split('"fingerprint":"')[1][:64] if status == 200 else ""
            q, doc = server.query({"filter": [{"fingerprint": [["equal", fp]]}],
                                   "select": ["callstack"]})
            if q != 200 or "crash_here" not in str(doc):
                failures.append(f"the warm-up dump was not symbolicated: {status} "
                                f"{reply} / {doc}")
            r = wrk(server.submit, f"/post?format=minidump&token={server.token}",
                    dump, a.seconds, a.connections, wcpus, threads)
            ok = r["requests"] - r["non2xx"]
            drain = wait_indexed(server, ok + 1, a.drain_limit_s)
            if drain is None:
                failures.append(f"{server.count()} of {ok + 1} accepted dumps indexed")
            rate = ok / (a.seconds + (drain or 0))
            rss, hwm = server.memory_kib()
        finally:
            server.stop()
        walk_ms, server_ms = 1000 / walk_rate, 1000 / rate if rate else float("inf")
        overhead = server_ms - walk_ms
        print("| in-process walk dumps/s | ravlend dumps/s | ratio | walk ms/dump | "
              "ravlend ms/dump | HTTP, storage, indexing ms/dump | that / walk |")
        print("|---|---|---|---|---|---|---|")
        print(f"| {walk_rate:.1f} | {rate:.1f} | {rate / walk_rate:.2f} | {walk_ms:.2f} | "
              f"{server_ms:.2f} | {overhead:.2f} | {overhead / walk_ms:.2f} |")
        print(f"wrk: {r['requests']} requests, {r['non2xx']} refused, "
              f"{r['rps']:.1f} accepted/s; indexing caught up {drain or 0:.1f} s "
              f"after the run; ravlend peak RSS {hwm // 1024} MiB")
        print("goal (HTTP, storage and indexing under half the walking time): " +
              ("met" if overhead < walk_ms / 2 else "NOT met"))

        # The worst case: every thread of the flood dump walked.
        worst = os.path.join(work, "worst.dmp")
        server = rb.Ravlend(binary, units=a.cores, cpus=cpus, workdir=a.dir)
        try:
            server.tenant()
            _, base_hwm = server.memory_kib()
            status, reply, took = submit_sync(server, worst,
                                              a.worst_limit_s + 60)
            _, hwm = server.memory_kib()
            after, _, _ = submit_sync(server, dump, 60)
        finally:
            server.stop()
        print(f"worst case: a {os.path.getsize(worst) >> 20} MiB dump of 4096 "
              f"threads full of return addresses, all walked: answered {status} "
              f"in {took:.2f} s (limit {a.worst_limit_s} s); ravlend peak RSS "
              f"{hwm // 1024} MiB, {base_hwm // 1024} MiB before (limit "
              f"{a.rss_limit_mib} MiB); the next dump answered {after}")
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
