#!/usr/bin/env python3
"""Where a minidump's processor time goes in ravlend: one release ravlend
(one submission unit, symbols warm) under wrk posting the e2e bench's
rotating dumps, sampled by perf with call stacks; each sample goes to the
first phase below whose functions are on its stack, and each phase gets
its share of the processor time per dump. The in-process walk of the same
dumps (e2e_dump walk, on the server's core) is printed beside it: what the
HTTP path adds is the total less the walk.

    python3 bench/e2e/dump_phases.py --binary build/release/server/ravlend \
        --helper build/release/bench/e2e/e2e_dump [--dumps 64k,1m] \
        [--seconds 5] [--connections 8] [--cpus 4] [--wrk-cpus 6,7]

perf's sampling slows ravlend: the shares are the evidence, the microseconds
are the shares of the processor time measured during the sampled run.
Needs perf (linux-perf) and root.
"""

import argparse
import collections
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "ingest"))
import ravlend_bench as rb  # noqa: E402
import e2e_bench as eb  # noqa: E402
import ingest_bench as ib  # noqa: E402

# bench/ingest/profile.py, by its path: "profile" alone names a module of
# Python's own.
_spec = importlib.util.spec_from_file_location(
    "ingest_profile", os.path.join(os.path.dirname(__file__), "..", "ingest",
                                   "profile.py"))
profile = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(profile)

HERE = os.path.dirname(os.path.abspath(__file__))

# (phase, functions): the first phase with one of its functions on a
# sample's stack takes the sample; the last takes what is left.
PHASES = [
    ("receive: socket reads", ["raw_read"]),
    ("store: pwrite of the body", ["__libc_pwrite64", "__libc_pwrite"]),
    ("store: kept copy of the body", ["rvl_disk_buffer_write"]),
    ("store: create the file, reserve", ["post_object_open"]),
    ("store: commit (scrub, trailer, renames, publish)", ["post_commit"]),
    ("reply", ["(anonymous namespace)::response_write", "response_end",
               "response_headers_write"]),
    ("HTTP parse, rest of the request", ["session_read"]),
    ("walk: stack walker", ["dumpkit::Stackwalker::Walk"]),
    ("walk: module list (read, copy)", ["dumpkit::Minidump::GetModuleList",
                                        "dumpkit::MinidumpModuleList::Copy"]),
    ("walk: rest of the load", ["bp_minidump_load"]),
    ("walk: unload", ["bp_minidump_unload"]),
    ("callstack attributes, fingerprint", ["rvl_dumpkit_callstack_store"]),
    ("modules without symbols", ["rvl_symdb_dumpkit_process"]),
    ("crash, system, process attributes",
     ["bp_minidump_lx_status", "store_crashinfo", "store_systeminfo",
      "store_process", "store_classifiers"]),
    ("buffer close", ["_rvl_buffer_close"]),
    ("finalize: attributes into the column database",
     ["rvl_object_writer_kvs_commit"]),
    ("finalize: state rename", ["rvl_disk_object_finalize"]),
    ("finalize: rest", ["rvl_object_finalize"]),
    ("indexing: rest of the handler", ["minidump_handler", "rvl_object_consume"]),
    ("event loop, hand-offs", []),
]


def stacks(perf_data):
    """The set of function names on each sample's stack."""
    return [{sym for sym, _ in frames}
            for _, _, frames in profile.parse_perf(perf_data, demangle=True)]


def classify(samples):
    counts = collections.Counter()
    for s in samples:
        for name, functions in PHASES:
            if not functions or any(f in s for f in functions):
                counts[name] += 1
                break
    return counts


def measure(binary, work, files, a):
    server = rb.Ravlend(binary, units=1, cpus=a.cpus, workdir=a.dir)
    try:
        server.tenant()
        eb.install_symbols(server, work)
        status, reply, _ = eb.submit_sync(server, os.path.join(work, "crash.dmp"), 120)
        if status != 200:
            raise SystemExit(f"the warm-up dump got {status}: {reply}")
        data = os.path.join(server.dir, "perf.data")
        before = rb.cpu_seconds(server.pid)
        perf = subprocess.Popen(["perf", "record", "--call-graph", "dwarf,32768",
                                 "-F", str(a.frequency), "-o", data, "-p",
                                 str(server.pid)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        env = dict(os.environ, DUMP_FILE=files,
                   POST_PATH=f"/post?format=minidump&token={server.token}")
        out = subprocess.run(
            ["taskset", "-c", a.wrk_cpus, "wrk", "-t1", f"-c{a.connections}",
             f"-d{a.seconds}s", "--timeout", "30s", "-s",
             os.path.join(HERE, "post_dump.lua"),
             f"http://127.0.0.1:{server.submit}"],
            env=env, capture_output=True, text=True).stdout
        m = re.search(r"(\d+) requests in", out)
        n = int(m.group(1)) if m else 0
        ib.wait_indexed(server, n + 1, 120)
        used = rb.cpu_seconds(server.pid) - before
        perf.send_signal(2)
        perf.wait()
        return n, used, classify(stacks(data))
    finally:
        server.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--helper", required=True, help="e2e_dump of the same build")
    p.add_argument("--dumps", default="64k,1m")
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--connections", type=int, default=8)
    p.add_argument("--cpus", default="4")
    p.add_argument("--wrk-cpus", default="6,7")
    p.add_argument("--frequency", type=int, default=499)
    p.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="ravlen_phases_", dir=a.dir)
    try:
        subprocess.run([a.helper, "prepare", work, "16"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in a.dumps.split(","):
            names = [f"process-{name}.{v}.dmp" for v in range(eb.VARIANTS)]
            files = ":".join(os.path.join(work, f) for f in names)
            walk = subprocess.run(
                ["taskset", "-c", a.cpus.split(",")[0], a.helper, "walk", work,
                 str(a.seconds), ":".join(names)],
                check=True, capture_output=True, text=True).stdout.split()
            walk_us = 1e6 / float(walk[1])
            n, used, counts = measure(a.binary, work, files, a)
            total = sum(counts.values()) or 1
            per_dump = used * 1e6 / n if n else float("nan")
            print(f"{name}: {n} dumps, {per_dump:.0f} us of processor time a dump "
                  f"under perf; in-process walk {walk_us:.0f} us a dump; "
                  f"{total} samples; {rb.load_line()}")
            print("| phase | share | us/dump |")
            print("|---|---|---|")
            for phase, _ in PHASES:
                share = counts[phase] / total
                print(f"| {phase} | {100 * share:.1f}% | {share * per_dump:.0f} |")
            print()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
