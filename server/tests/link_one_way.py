#!/usr/bin/env python3
"""Checks that the server's area libraries link one way.

Usage: link_one_way.py <areas file> [nm]

The areas file has one line per area library, written by CMake at generate
time: "<name>\t<archive>\t<linked items, ;-separated>". The check fails when
the declared links between areas form a cycle, or when an archive uses a
symbol that another area defines without reaching that area through its
declared links (a static link would then depend on the order of the
archives on the command line).
"""
import subprocess
import sys


def read_areas(path):
    areas = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, archive, links = line.split("\t")
            areas[name] = (archive, [x for x in links.split(";") if x])
    for name, (archive, links) in areas.items():
        areas[name] = (archive, sorted({x for x in links if x in areas}))
    return areas


def symbols(nm, archive, *flags):
    out = subprocess.run([nm, "--format=posix", *flags, archive],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        # Member headers ("lib.a[x.o]:") and blank lines carry no symbol.
        if len(parts) >= 2 and not parts[0].endswith(":"):
            yield parts[0], parts[1]


def find_cycle(graph):
    state = {}
    stack = []

    def visit(n):
        state[n] = "open"
        stack.append(n)
        for m in graph[n]:
            if state.get(m) == "open":
                return stack[stack.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = "done"
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def reachable(graph, start):
    seen, todo = set(), [start]
    while todo:
        for m in graph[todo.pop()]:
            if m not in seen:
                seen.add(m)
                todo.append(m)
    return seen


def main():
    areas = read_areas(sys.argv[1])
    nm = sys.argv[2] if len(sys.argv) > 2 else "nm"
    graph = {n: links for n, (_, links) in areas.items()}
    failures = []

    cycle = find_cycle(graph)
    if cycle:
        failures.append("declared links form a cycle: " + " -> ".join(cycle))

    # Strong definitions only: weak and common symbols (inline functions,
    # template instances) are defined wherever they are used.
    defined_by = {}
    for name, (archive, _) in areas.items():
        for sym, kind in symbols(nm, archive, "--defined-only", "-g"):
            if kind in "TDBR":
                defined_by.setdefault(sym, name)
    for name, (archive, _) in sorted(areas.items()):
        reach = reachable(graph, name)
        missing = {}
        for sym, _ in symbols(nm, archive, "--undefined-only"):
            owner = defined_by.get(sym)
            if owner is not None and owner != name and owner not in reach:
                missing.setdefault(owner, sym)
        for owner, sym in sorted(missing.items()):
            failures.append(f"{name} uses {owner} ({sym}) without "
                            f"linking it")

    for f in failures:
        print(f)
    print(f"{len(areas)} areas, {len(failures)} faults")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
