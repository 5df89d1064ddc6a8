#!/usr/bin/env python3
"""Allocations a dump report costs ravlend, by thread (counts, not times:
the same on a quiet or a loaded machine).

    python3 bench/e2e/malloc_per_report.py --binary build/bench/server/ravlend \\
        --dir DIR [--dump process-64k] [--reports 200] [--warm 20]

DIR is prepared by `e2e_dump prepare DIR`. Compiles malloc_count.c (an
LD_PRELOAD allocation counter a thread) into DIR, starts one release
ravlend with it (one unit), installs DIR's symbols in its project, posts
one synchronous dump that must come back symbolicated and `--warm` more,
then counts the allocations of each thread while `--reports` dumps (the
variants of DIR/<dump>.<n>.dmp in turn) are posted one after the other
and indexed, and prints the count a report by thread name (the submission
unit, the processing units, ...) and for the whole server."""
import argparse
import collections
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.dirname(__file__))
import ravlend_bench as rb  # noqa: E402
import e2e_bench as e2e  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SLOTS = 4096


def snapshot(path, pid):
    """Count by thread name of the threads alive (a name: the threads of
    that name together)."""
    with open(path, "rb") as f:
        data = f.read()
    used = min(struct.unpack_from("<I", data, 0)[0], SLOTS)
    by_name = collections.Counter()
    for i in range(used):
        tid, _, n = struct.unpack_from("<IIQ", data, 8 + 16 * i)
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as c:
                name = c.read().strip()
        except OSError:
            name = "(ended)"
        by_name[name] += n
    return by_name


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--dump", default="process-64k")
    p.add_argument("--reports", type=int, default=200)
    p.add_argument("--warm", type=int, default=20)
    a = p.parse_args()
    shim = os.path.join(a.dir, "malloc_count.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim,
                    os.path.join(HERE, "malloc_count.c")], check=True)
    counts = os.path.join(a.dir, "malloc_counts")
    bodies = []
    for v in range(e2e.VARIANTS):
        with open(os.path.join(a.dir, f"{a.dump}.{v}.dmp"), "rb") as f:
            bodies.append(f.read())
    saved = dict(os.environ)
    os.environ["LD_PRELOAD"] = shim
    os.environ["MALLOC_COUNT_FILE"] = counts
    try:
        server = rb.Ravlend(a.binary, units=1)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        server.tenant()
        e2e.install_symbols(server, a.dir)
        status, reply, _ = e2e.submit_sync(
            server, os.path.join(a.dir, "crash.dmp"), 120)
        if status != 200 or "crash_here" not in str(server.query(
                {"select": ["callstack"]})[1]):
            sys.exit(f"malloc_per_report: the warm-up dump was not "
                     f"symbolicated: {status} {reply}")

        def post(n, first):
            for i in range(n):
                status, reply = rb.http("POST", server.url(
                    f"/post?format=minidump&token={server.token}"),
                    bodies[(first + i) % len(bodies)])
                if status != 200:
                    sys.exit(f"malloc_per_report: {status} {reply}")

        def wait_indexed(total):
            """Polls until the reports are indexed; the polls made."""
            end = time.monotonic() + 600
            polls = 1
            while server.count() < total:
                if time.monotonic() > end:
                    sys.exit("malloc_per_report: reports not indexed")
                time.sleep(0.5)
                polls += 1
            time.sleep(1.0)  # what follows the index (finalisation)
            return polls

        post(a.warm, 0)
        wait_indexed(1 + a.warm)
        # What a poll of the count itself costs, taken off below.
        idle = snapshot(counts, server.pid)
        for _ in range(10):
            server.count()
        poll = snapshot(counts, server.pid)
        poll = {k: (poll[k] - idle[k]) / 10 for k in poll}
        before = snapshot(counts, server.pid)
        post(a.reports, a.warm)
        polls = wait_indexed(1 + a.warm + a.reports)
        after = snapshot(counts, server.pid)
        for k in poll:
            after[k] -= round(poll[k] * polls)
    finally:
        server.stop()
    print(f"malloc calls a {a.dump} report ({a.reports} reports, one unit, "
          "symbols warm), by thread:")
    print("| thread | malloc calls a report |")
    print("|---|---|")
    total = 0
    for name in sorted(set(after) | set(before)):
        d = after[name] - before[name]
        total += d
        if d:
            print(f"| {name} | {d / a.reports:.1f} |")
    print(f"| whole server | {total / a.reports:.1f} |")


if __name__ == "__main__":
    main()
