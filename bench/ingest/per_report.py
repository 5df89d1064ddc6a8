#!/usr/bin/env python3
"""Heap allocations and system calls per JSON report, by unit, on one
release ravlend (one submission unit) under wrk: evidence of direction for
the per-report work, not a rate.

    python3 bench/ingest/per_report.py --binary build/release/server/ravlend \
        [--size 4096] [--mode keepalive|close] [--seconds 3] \
        [--connections 2] [--cpus 4] [--wrk-cpus 6] [--sync off|on] \
        [--what allocs,syscalls,cpu,faults,flushes,wakeups] [--units 1]
        [--server ravlend|nginx]

`--server nginx` counts the system calls of nginx storing each body (the
ingest benchmarks' peer, one worker) instead, for the same load.

"allocs" counts malloc, calloc and realloc of each thread through uprobes
on libc (perf probe; added for the run and removed after when they were not
there before); "syscalls" attaches strace -c to every thread; "cpu" counts
each thread's processor time (perf stat task-clock; under load, compare
binaries one after the other, for direction only); "faults" counts each
thread's page faults (a count, not a time: it holds under load); "flushes" counts the
flush calls of every thread (fdatasync: a file's data; fsync: a bucket
directory) and the other calls a round costs (eventfd writes and reads,
futex, context switches) through perf's tracepoints, and the write and flush
requests that reached the disk holding --dir (its /sys/dev/block stat;
other programs writing to that disk meanwhile count too), with "sync" on
(--sync on) the group commit's cost per report; "wakeups" counts, by
thread, the writes and reads of 8 bytes (a tracepoint filter on the size:
what a unit's wake-up through its event descriptor writes and the woken
unit reads; no other descriptor of the server is written 8 bytes at a time)
and the times a thread went to sleep. Each runs while
wrk posts and until every accepted report is indexed, and print counts per
accepted report. Probes slow each call a lot: keep --connections low, so
that the indexing unit keeps up and no submission is refused. Needs root.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import ravlend_bench as rb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LIBC = "/lib/x86_64-linux-gnu/libc.so.6"
PROBES = ["malloc", "calloc", "realloc"]


def wait_indexed(server, want, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end and server.count() < want:
        time.sleep(0.2)


def load(server, a):
    env = dict(os.environ, BODY_SIZE=str(a.size), CLOSE="1" if a.mode == "close" else "0",
               POST_PATH=server.post_path)
    cmd = ["taskset", "-c", a.wrk_cpus, "wrk", "-t1", f"-c{a.connections}",
           f"-d{a.seconds}s", "-s", os.path.join(HERE, "post.lua"),
           f"http://127.0.0.1:{server.post_port}/"]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True).stdout
    m = re.search(r"(\d+) requests in", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return (int(m.group(1)) if m else 0), (int(bad.group(1)) if bad else 0)


def thread_names(pid):
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[tid] = f.read().strip()
        except OSError:
            pass
    return names


def measured(server, a, tracer):
    """Runs the load while `tracer` (attached to the server, ended by
    SIGINT) counts, until the reports are indexed; the accepted reports."""
    base = server.count()
    holder = subprocess.Popen(tracer, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(2)  # the tracer attaches
    requests, refused = load(server, a)
    wait_indexed(server, base + requests - refused)
    os.killpg(holder.pid, 2)
    holder.wait()
    if refused:
        print(f"  {refused} refused: lower --connections", file=sys.stderr)
    return requests - refused


def per_thread(server, a, events, filters=None):
    """Counts `events` (perf stat) on each thread while the load runs: the
    accepted reports, and {thread name: {event: count}}. `filters` gives
    a tracepoint filter to some events (by position in `events`)."""
    out = f"{server.dir}/perf_stat.txt"
    args = []
    for i, e in enumerate(events.split(",")):
        args += ["-e", e]
        if filters and i in filters:
            args += ["--filter", filters[i]]
    n = measured(server, a, ["perf", "stat", "--per-thread"] + args +
                 ["-p", str(server.pid), "-o", out, "--", "sleep", "3600"])
    names = thread_names(server.pid)
    per = {}
    for line in open(out):
        m = re.match(r"\s*(\S+)-(\d+)\s+([\d,.]+)\s+(?:msec\s+)?(\S+)", line)
        if m:
            key = names.get(m.group(2), m.group(1))
            counts = per.setdefault(key, {})
            counts[m.group(4)] = counts.get(m.group(4), 0) + float(m.group(3).replace(",", ""))
    return n, per


def allocs(server, a):
    have = subprocess.run(["perf", "probe", "-l"], capture_output=True, text=True).stdout
    added = []
    for p in PROBES:
        if f"probe_libc:{p} " not in have:
            subprocess.run(["perf", "probe", "-q", "-x", LIBC, "--add", p], check=True)
            added.append(p)
    try:
        n, per = per_thread(server, a, ",".join(f"probe_libc:{p}" for p in PROBES))
    finally:
        for p in added:
            subprocess.run(["perf", "probe", "-q", "--del", f"probe_libc:{p}"])
    per = {t: {e.split(":")[-1]: v for e, v in c.items()} for t, c in per.items()}
    print(f"allocations per report ({n} reports, {a.size} B, {a.mode}):")
    total = 0
    for name, counts in sorted(per.items(), key=lambda kv: -sum(kv[1].values())):
        s = sum(counts.values())
        total += s
        if s >= n / 10:
            print(f"  {name:24s} " + " ".join(f"{p} {counts.get(p, 0) / n:.1f}" for p in PROBES))
    print(f"  all threads {total / n:.1f}")


def cpu(server, a):
    n, per = per_thread(server, a, "task-clock")
    per = {t: c.get("task-clock", 0.0) for t, c in per.items()}
    print(f"processor time per report ({n} reports, {a.size} B, {a.mode}):")
    total = 0.0
    for name, ms in sorted(per.items(), key=lambda kv: -kv[1]):
        total += ms
        if ms * 1000 / n >= 1:
            print(f"  {name:24s} {ms * 1000 / n:.1f} us")
    print(f"  all threads {total * 1000 / n:.1f} us")


def faults(server, a):
    n, per = per_thread(server, a, "page-faults")
    per = {t: c.get("page-faults", 0.0) for t, c in per.items()}
    print(f"page faults per report ({n} reports, {a.size} B, {a.mode}, "
          f"{a.units} units):")
    total = 0.0
    for name, count in sorted(per.items(), key=lambda kv: -kv[1]):
        total += count
        if count >= n / 10:
            print(f"  {name:24s} {count / n:.1f}")
    print(f"  all threads {total / n:.1f}")


def disk_stat(path):
    """(write requests, flush requests) completed by the disk holding path."""
    st = os.stat(path)
    with open(f"/sys/dev/block/{os.major(st.st_dev)}:{os.minor(st.st_dev)}/stat") as f:
        v = [int(x) for x in f.read().split()]
    return v[4], (v[15] if len(v) > 15 else 0)


FLUSH_EVENTS = ["syscalls:sys_enter_fdatasync", "syscalls:sys_enter_fsync",
                "syscalls:sys_enter_write", "syscalls:sys_enter_read",
                "syscalls:sys_enter_futex", "context-switches"]


def flushes(server, a):
    before = disk_stat(server.dir)
    n, per = per_thread(server, a, ",".join(FLUSH_EVENTS))
    after = disk_stat(server.dir)
    print(f"flushes per report ({n} reports, {a.size} B, {a.mode}, "
          f"{a.connections} connections, sync {a.sync}):")
    total = {}
    for name, counts in sorted(per.items()):
        for e, v in counts.items():
            total[e] = total.get(e, 0) + v
        if counts.get(FLUSH_EVENTS[0], 0) + counts.get(FLUSH_EVENTS[1], 0) >= n / 20:
            print(f"  {name:24s} " + " ".join(
                f"{e.split('_')[-1]} {counts.get(e, 0) / n:.2f}" for e in FLUSH_EVENTS[:2]))
    print("  all threads " + " ".join(
        f"{e.split('_')[-1]} {total.get(e, 0) / n:.2f}" for e in FLUSH_EVENTS))
    print(f"  disk: write requests {(after[0] - before[0]) / n:.2f}, "
          f"flush requests {(after[1] - before[1]) / n:.2f}")


WAKEUP_EVENTS = ["syscalls:sys_enter_write", "syscalls:sys_enter_read",
                 "syscalls:sys_enter_epoll_wait", "context-switches"]


def wakeups(server, a):
    n, per = per_thread(server, a, ",".join(WAKEUP_EVENTS),
                        {0: "count == 8", 1: "count == 8"})
    names = ["eventfd writes", "eventfd reads", "epoll_wait", "switches"]
    print(f"wake-ups per report ({n} reports, {a.size} B, {a.mode}, "
          f"{a.connections} connections, sync {a.sync}):")
    total = [0.0] * len(WAKEUP_EVENTS)
    for name, counts in sorted(per.items()):
        v = [counts.get(e, 0) for e in WAKEUP_EVENTS]
        total = [t + x for t, x in zip(total, v)]
        if v[0] + v[1] >= n / 20:
            print(f"  {name:24s} " + " ".join(
                f"{k} {x / n:.2f}" for k, x in zip(names, v)))
    print("  all threads " + " ".join(
        f"{k} {x / n:.2f}" for k, x in zip(names, total)))


class NginxStore:
    """nginx storing each body (bench/lib's "store" peer), one worker, as
    the subject of "syscalls" (--server nginx): every request it answered
    counts as accepted."""

    def __init__(self, a):
        self.nginx = rb.Nginx(1, cpus=a.cpus, workdir=a.dir, mode="store")
        self.dir, self.pid = self.nginx.dir, self.nginx.pid
        self.post_path, self.post_port = "/post", self.nginx.port
        self.answered = 0

    def count(self):
        return self.answered

    def tenant(self):
        pass

    def stop(self):
        self.nginx.stop()


def syscalls(server, a):
    out = f"{server.dir}/strace.txt"
    args = []
    for pid in [server.pid] + rb._children(server.pid):
        for tid in os.listdir(f"/proc/{pid}/task"):
            args += ["-p", tid]
    if isinstance(server, NginxStore):
        # nginx keeps no count: the requests wrk had answered.
        holder = subprocess.Popen(["strace", "-c", "-f", "-o", out] + args,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        time.sleep(2)
        requests, refused = load(server, a)
        time.sleep(1)
        os.killpg(holder.pid, 2)
        holder.wait()
        n = requests - refused
    else:
        n = measured(server, a, ["strace", "-c", "-f", "-o", out] + args)
    print(f"system calls per report ({a.server}, {n} reports, {a.size} B, "
          f"{a.mode}, sync {a.sync}):")
    total = 0
    for line in open(out):
        f = line.split()
        if len(f) >= 5 and re.match(r"^[\d.]+$", f[0]) and f[-1] != "total":
            calls = int(f[3])
            total += calls
            if calls >= n / 20:
                print(f"  {f[-1]:16s} {calls / n:.2f}")
    print(f"  all {total / n:.1f}" if n else "  no report answered")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--size", type=int, default=4096)
    p.add_argument("--mode", default="keepalive", choices=["keepalive", "close"])
    p.add_argument("--seconds", type=int, default=3)
    p.add_argument("--connections", type=int, default=2)
    p.add_argument("--cpus", default="4")
    p.add_argument("--wrk-cpus", default="6")
    p.add_argument("--what", default="allocs,syscalls")
    p.add_argument("--units", type=int, default=1,
                   help="submission units (and dispatcher units) of ravlend")
    p.add_argument("--dir", default="/var/tmp")
    p.add_argument("--sync", default="off", choices=["off", "on"],
                   help="the storage block's \"sync\"")
    p.add_argument("--server", default="ravlend", choices=["ravlend", "nginx"],
                   help="the subject: ravlend, or nginx storing each body "
                   "(\"syscalls\" only)")
    a = p.parse_args()
    if a.server == "nginx":
        a.what, a.sync = "syscalls", "off"
        server = NginxStore(a)
    else:
        server = rb.Ravlend(a.binary, units=a.units, cpus=a.cpus, workdir=a.dir,
                            sync=a.sync == "on")
    try:
        if a.server == "ravlend":
            server.tenant()
            server.post_path = f"/post?format=json&token={server.token}"
            server.post_port = server.submit
        for what in a.what.split(","):
            {"allocs": allocs, "syscalls": syscalls, "cpu": cpu,
             "faults": faults, "flushes": flushes,
             "wakeups": wakeups}[what](server, a)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
