#!/usr/bin/env python3
"""Resident memory of ravlend per stored report: a release ravlend on one
unit takes JSON reports of --size bytes from wrk (keep-alive) until its
project holds --reports of them; then its resident memory (VmRSS) before
the first report, after the last one is indexed and after --idle seconds
without traffic, and the bytes each stored report added.

    bench/ingest/memory_bench.py [--reports 1000000] [--size 2048]
                                 [--idle 120] [--dir D] [--binary PATH]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import ravlend_bench as rb  # noqa: E402

LUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "post.lua")


def rss_parts(pid):
    """Anonymous and file-backed resident memory (KiB)."""
    parts = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:", "RssShmem:")):
                key, value = line.split()[:2]
                parts[key.rstrip(":")] = int(value)
    return parts


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reports", type=int, default=1000000)
    p.add_argument("--size", type=int, default=2048)
    p.add_argument("--idle", type=int, default=120)
    p.add_argument("--connections", type=int, default=32)
    rb.add_common_args(p, disk=True)
    a = p.parse_args()
    if a.smoke:
        a.reports, a.idle = min(a.reports, 2000), min(a.idle, 2)
    binary = rb.server_binary(a)
    cpus, wcpus, threads = rb.pinning(1)
    server = rb.Ravlend(binary, units=1, cpus=cpus, workdir=a.dir)
    try:
        server.tenant()
        base = server.memory_kib()[0]
        path = f"/post?format=json&token={server.token}"
        stored = 0
        while stored < a.reports:
            left = a.reports - stored
            seconds = max(1, min(30, left // 20000 + 1))
            rb.run_wrk(server.submit, LUA,
                       {"BODY_SIZE": str(a.size), "POST_PATH": path,
                        "CLOSE": "0"},
                       seconds, a.connections, wcpus, threads)
            stored = server.count()
            if stored < 0:
                sys.exit("the project cannot be counted")
        loaded = server.memory_kib()[0]
        time.sleep(a.idle)
        idle = server.memory_kib()[0]
        stored = server.count()
        print(f"{stored} reports of {a.size} B; {rb.load_line()}")
        print(f"resident memory {base >> 10} MiB at start, {loaded >> 10} MiB "
              f"stored, {idle >> 10} MiB after {a.idle} s idle")
        print(f"{(loaded - base) * 1024 / stored:.0f} B per report stored, "
              f"{(idle - base) * 1024 / stored:.0f} B after idle")
        print("after idle, " + ", ".join(
            f"{k} {v >> 10} MiB" for k, v in rss_parts(server.pid).items()))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
