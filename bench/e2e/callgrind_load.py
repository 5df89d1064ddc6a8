#!/usr/bin/env python3
"""Instructions and allocations of one warm dump load, counted by callgrind
(load-independent: the same figures on a quiet or a loaded machine).

    python3 bench/e2e/callgrind_load.py --helper build/bench/bench/e2e/e2e_dump \\
        --dir DIR [--dumps process-64k.0.dmp,maps-40k.dmp,maps-none.dmp]

For each dump, runs `valgrind --tool=callgrind` over `e2e_dump walk DIR 0
DUMP` (a cold load, then one warm load; with --no-symbols, without the
symbols, so that the walk scans the stacks and reads the maps stream), dumping the counts after the
loader and after the unload, and prints for the warm load and its unload:
the instructions, the calls to malloc (operator new included), the walk's
instructions (Stackwalker::Walk and below) and the reading's (the rest of
the load: header, streams, module list, maps, process state)."""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile


def parse(path):
    """Totals, inclusive costs by function name and calls to malloc."""
    names = {}
    total = 0
    malloc_calls = 0
    walk = 0
    fn = None
    cfn = None
    with open(path, errors="replace") as f:
        for line in f:
            m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
            if m:
                kind, ident, name = m.groups()
                if name:
                    names[ident] = name.strip()
                if kind == "fn":
                    fn = names.get(ident)
                else:
                    cfn = names.get(ident)
                continue
            m = re.match(r"calls=(\d+)", line)
            if m:
                calls = int(m.group(1))
                cost_line = next(f)
                cost = int(cost_line.split()[1]) if len(cost_line.split()) > 1 else 0
                if cfn == "malloc" or (cfn or "").endswith(":malloc"):
                    malloc_calls += calls
                # The walk: every call into Stackwalker::Walk from outside it.
                if (cfn or "").startswith("dumpkit::Stackwalker::Walk(") and \
                        not (fn or "").startswith("dumpkit::Stackwalker::Walk("):
                    walk += cost
                continue
            m = re.match(r"summary: (\d+)", line) or re.match(r"totals: (\d+)", line)
            if m:
                total = max(total, int(m.group(1)))
    return total, malloc_calls, walk


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--dumps", default="process-64k.0.dmp")
    ap.add_argument("--no-symbols", action="store_true",
                    help="walk without symbols: the walk scans the stacks")
    args = ap.parse_args()
    print("| dump | load instructions | load mallocs | walk | reading | unload mallocs |")
    print("|---|---|---|---|---|---|")
    for dump in args.dumps.split(","):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "callgrind.out")
            subprocess.run(["valgrind", "--tool=callgrind",
                            "--callgrind-out-file=" + out,
                            "--dump-after=bp_minidump_load_with_resolver*",
                            "--dump-after=bp_minidump_unload*",
                            args.helper, "walk", args.dir, "0", dump]
                           + (["no-symbols"] if args.no_symbols else []),
                           check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            parts = sorted(glob.glob(out + ".*"),
                           key=lambda p: int(p.rsplit(".", 1)[1]))
            if len(parts) < 4:
                sys.exit("callgrind_load: fewer parts than two loads")
            # Parts 1 and 2: the cold load and its unload; 3 and 4: warm.
            load = parse(parts[2])
            unload = parse(parts[3])
            print(f"| {dump} | {load[0]:,} | {load[1]:,} | {load[2]:,} | "
                  f"{load[0] - load[2]:,} | {unload[1]:,} |")


if __name__ == "__main__":
    main()
