#!/usr/bin/env python3
"""Allocations a dump report costs ravlend, by thread, or its instructions
or system calls (counts, not times: the same on a quiet or a loaded
machine).

    python3 bench/e2e/malloc_per_report.py --binary build/bench/server/ravlend \\
        --dir DIR [--dump process-64k] [--reports 200] [--warm 20] \\
        [--what mallocs|instructions|syscalls] [--top 40]

DIR is prepared by `e2e_dump prepare DIR`. Compiles malloc_count.c (an
LD_PRELOAD allocation counter a thread) into DIR, starts one release
ravlend with it (one unit), installs DIR's symbols in its project, posts
one synchronous dump that must come back symbolicated and `--warm` more,
then counts the allocations of each thread while `--reports` dumps (the
variants of DIR/<dump>.<n>.dmp in turn) are posted one after the other
and indexed, and prints the count a report by thread name (the submission
unit, the processing units, ...) and for the whole server.

`--what instructions` runs ravlend under `valgrind --tool=callgrind`
instead (instrumentation off until the warm-up is indexed) and prints the
user-space instructions a report of the whole server, then the `--top`
functions by inclusive and by exclusive instructions a report (from
`callgrind_annotate`). `--what syscalls` counts the system calls of every
thread by call (`strace -c -f`, which slows the server but not its
count) a report. Either way the count's own
polls are measured alone and taken off."""
import argparse
import collections
import glob
import http.client
import os
import re
import signal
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


def callgrind_copy(binary, out):
    """A copy of `binary` that valgrind can run: its reading of the time
    stamp counter with the processor's number (rdtscp, which valgrind does
    not decode) made a plain rdtsc. The server picks rdtscp when the
    processor has it, and the number read is not used."""
    with open(binary, "rb") as f:
        data = bytearray(f.read())
    syms = subprocess.run(["nm", binary], capture_output=True, text=True,
                          check=True).stdout
    m = re.search(r"^([0-9a-f]+) t _ZL11rdtscp_readv$", syms, re.M)
    if m:
        vaddr = int(m.group(1), 16)
        heads = subprocess.run(["readelf", "-lW", binary],
                               capture_output=True, text=True,
                               check=True).stdout
        for line in heads.splitlines():
            f = line.split()
            if len(f) > 5 and f[0] == "LOAD":
                off, va, size = int(f[1], 16), int(f[2], 16), int(f[4], 16)
                if va <= vaddr < va + size:
                    at = vaddr - va + off
                    if data[at:at + 3] == b"\x0f\x01\xf9":
                        data[at:at + 3] = b"\x0f\x31\x90"
    with open(out, "wb") as f:
        f.write(data)
    os.chmod(out, 0o755)


def callgrind_totals(path, top):
    """Total instructions of a callgrind dump, and its `top` functions by
    inclusive and by exclusive instructions: (total, [(inclusive, name)],
    [(exclusive, name)])."""
    def annotate(*flags):
        out = subprocess.run(["callgrind_annotate", *flags, path],
                             capture_output=True, text=True,
                             check=True).stdout
        rows = []
        for line in out.splitlines():
            m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)", line)
            if m and "PROGRAM TOTALS" not in line:
                rows.append((int(m.group(1).replace(",", "")), m.group(2)))
        return out, rows
    out, excl = annotate("--threshold=100")
    m = re.search(r"([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", out)
    total = int(m.group(1).replace(",", "")) if m else 0
    _, incl = annotate("--inclusive=yes", "--threshold=100")
    return total, incl[:top], excl[:top]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--dump", default="process-64k")
    p.add_argument("--reports", type=int, default=200)
    p.add_argument("--warm", type=int, default=20)
    p.add_argument("--what", default="mallocs",
                   choices=["mallocs", "instructions", "syscalls"])
    p.add_argument("--top", type=int, default=40)
    p.add_argument("--keepalive", action="store_true",
                   help="post every report on one connection kept alive "
                   "(by default a connection a report)")
    a = p.parse_args()
    counts = os.path.join(a.dir, "malloc_counts")
    bodies = []
    for v in range(e2e.VARIANTS):
        with open(os.path.join(a.dir, f"{a.dump}.{v}.dmp"), "rb") as f:
            bodies.append(f.read())
    saved = dict(os.environ)
    binary = a.binary
    if a.what == "mallocs":
        shim = os.path.join(a.dir, "malloc_count.so")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", shim,
                        os.path.join(HERE, "malloc_count.c")], check=True)
        os.environ["LD_PRELOAD"] = shim
        os.environ["MALLOC_COUNT_FILE"] = counts
    elif a.what == "instructions":
        # valgrind runs in the process it starts: the server's pid is the
        # one callgrind_control addresses.
        binary = os.path.join(a.dir, "ravlend_callgrind.sh")
        out = os.path.join(a.dir, "callgrind.out")
        for old in glob.glob(out + "*"):
            os.unlink(old)
        with open(binary, "w") as f:
            f.write("#!/bin/sh\nexec valgrind --tool=callgrind "
                    "--instr-atstart=no --dump-instr=no "
                    f"--log-file={a.dir}/callgrind.log "
                    f"--callgrind-out-file={out} "
                    f"{a.dir}/ravlend_callgrind \"$@\"\n")
        os.chmod(binary, 0o755)
        callgrind_copy(a.binary, os.path.join(a.dir, "ravlend_callgrind"))
    try:
        server = rb.Ravlend(binary, units=1)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    dumps = []

    def measure_start():
        if a.what == "mallocs":
            return snapshot(counts, server.pid)
        if a.what == "instructions":
            subprocess.run(["callgrind_control", "-i", "on",
                            str(server.pid)], check=True,
                           stdout=subprocess.DEVNULL)
            return None
        out = os.path.join(a.dir, "strace.txt")
        tracer = subprocess.Popen(
            ["strace", "-c", "-f", "-o", out, "-p", str(server.pid)],
            stderr=subprocess.DEVNULL)
        time.sleep(2)  # until strace has attached to every thread
        return tracer, out

    def measure_end(started):
        """What a measure counted since `started`: a Counter by name."""
        if a.what == "mallocs":
            now = snapshot(counts, server.pid)
            return collections.Counter(
                {k: now[k] - started[k] for k in set(now) | set(started)})
        if a.what == "instructions":
            before = set(glob.glob(os.path.join(a.dir, "callgrind.out*")))
            subprocess.run(["callgrind_control", "-d", str(server.pid)],
                           check=True, stdout=subprocess.DEVNULL)
            made = sorted(set(glob.glob(
                os.path.join(a.dir, "callgrind.out*"))) - before)
            dumps.append(made[-1])
            total, _, _ = callgrind_totals(made[-1], 0)
            return collections.Counter({"instructions": total})
        tracer, out = started
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
        calls = collections.Counter()
        with open(out) as f:
            for line in f:
                fields = line.split()
                # % time, seconds, usecs/call, calls, [errors], syscall
                if len(fields) >= 5 and fields[3].isdigit() and \
                        fields[-1] != "total":
                    calls[fields[-1]] = int(fields[3])
        return calls

    try:
        server.tenant()
        e2e.install_symbols(server, a.dir)
        status, reply, _ = e2e.submit_sync(
            server, os.path.join(a.dir, "crash.dmp"), 120)
        if status != 200 or "crash_here" not in str(server.query(
                {"select": ["callstack"]})[1]):
            sys.exit(f"malloc_per_report: the warm-up dump was not "
                     f"symbolicated: {status} {reply}")

        conn = http.client.HTTPConnection("127.0.0.1", server.submit,
                                          timeout=600)

        def post_kept(body):
            conn.request("POST", f"/post?format=minidump&token={server.token}",
                         body)
            reply = conn.getresponse()
            return reply.status, reply.read()

        def post(n, first):
            for i in range(n):
                body = bodies[(first + i) % len(bodies)]
                status, reply = post_kept(body) if a.keepalive else rb.http(
                    "POST", server.url(
                        f"/post?format=minidump&token={server.token}"), body)
                if status != 200:
                    sys.exit(f"malloc_per_report: {status} {reply}")

        def wait_indexed(total):
            """Polls until the reports are indexed; the polls made."""
            end = time.monotonic() + 1800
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
        started = measure_start()
        for _ in range(10):
            server.count()
        poll = measure_end(started)
        poll = {k: poll[k] / 10 for k in poll}
        started = measure_start()
        post(a.reports, a.warm)
        polls = wait_indexed(1 + a.warm + a.reports)
        counted = measure_end(started)
        for k in poll:
            counted[k] -= round(poll[k] * polls)
    finally:
        server.stop()
    what = {"mallocs": "malloc calls", "instructions": "instructions",
            "syscalls": "system calls"}[a.what]
    print(f"{what} a {a.dump} report ({a.reports} reports, one unit, "
          "symbols warm, " + ("one connection kept alive" if a.keepalive
                              else "a connection a report") + ")"
          + {"mallocs": ", by thread:", "syscalls": ", by call:"}.get(
              a.what, ":"))
    print(f"| {'call' if a.what == 'syscalls' else 'thread'} | {what} "
          "a report |")
    print("|---|---|")
    total = 0
    for name in sorted(counted):
        d = counted[name]
        total += d
        if d and a.what in ("mallocs", "syscalls"):
            print(f"| {name} | {d / a.reports:.1f} |")
    print(f"| whole server | {total / a.reports:.1f} |")
    if a.what == "instructions":
        _, incl, excl = callgrind_totals(dumps[-1], a.top)
        for title, rows in (("inclusive", incl), ("exclusive", excl)):
            print(f"\nTop functions by {title} instructions a report "
                  "(polls not taken off):")
            print("| instructions a report | function |")
            print("|---|---|")
            for n, name in rows:
                print(f"| {n / a.reports:,.0f} | {name} |")


if __name__ == "__main__":
    main()
