#!/usr/bin/env python3
"""api/query over HTTP on a project filled through the real submission path,
against the same queries in SQLite (in-process, with a covering index for
each query and ANALYZE) and DuckDB (in memory, through Node.js, with
--duckdb-threads threads: by default as many as the processors this run may
use) over the same rows loaded in the same run.

    bench/query/run.sh [--rows N] [--runs N] [--no-duckdb] [--budget S]
                       [--duckdb-threads T]

The rows are the column database benchmark's kind (bench/run.sh): seeded,
a timestamp rising with jitter, a top frame Zipf over 50k functions (so as
many fingerprints), os, version, hostname and module dictionaries, a
counter, a flag and a crash reason on 5% of the rows. Each row is posted as
a JSON crash report; the bench waits until the project holds every row.
SQLite and DuckDB group by the top frame's function where ravlend groups by
the fingerprint (one fingerprint per function; the frame is also stored as
an attribute, which maps ravlend's fingerprints to functions for the
answer check). Every answer is checked against SQLite's before any time is
printed. The peers do the work ravlend does: Q4's five folds (the head
version too, that of each group's first row, which is not checked: ravlend's
rows are in the order they arrived from the parallel loaders), Q5's ten
most frequent versions of each os with their counts, the number of
versions and the rest (checked up to ties at the tenth).

Per query: ravlend's engine time (the query program plus its JSON document,
as the reply's runtime section reports them), the HTTP round trip measured
by the client, SQLite's and DuckDB's time with their rows read; medians of
the warm runs. Then the worst case: a regular expression no page can
settle, grouped by the unique uuid with no limit, under a query budget of
--budget seconds: it must answer (rows or a clear error) within the budget
plus --slack seconds, with ravlend's peak memory under --rss-limit-mib;
otherwise the bench prints OUTSIDE and exits with status 1.
"""

import argparse
import bisect
import csv
import http.client
import json
import multiprocessing
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import ravlend_bench as rb  # noqa: E402

ROOT = rb.ROOT
OSES = ["linux", "windows", "macos", "android", "ios", "freebsd", "ps5",
        "switch", "xbox", "chromeos"]
REASONS = ["SIGSEGV", "SIGABRT", "SIGBUS", "EXCEPTION_ACCESS_VIOLATION",
           "SIGILL", "SIGFPE", "out of memory", "stack overflow"]
T0 = 1700000000


def generate(n, seed=42):
    """The rows, as dicts, in submission order."""
    rnd = random.Random(seed)
    funcs = 50000
    weights = [1.0 / (k + 1) for k in range(funcs)]
    cum, acc = [], 0.0
    for w in weights:
        acc += w
        cum.append(acc)
    versions = [f"1.{a}.{b}" for a in range(10) for b in range(10)]
    ts = T0
    rows = []
    for i in range(n):
        ts += rnd.randint(1, 3)  # distinct, so a sorted page has one order
        f = bisect.bisect_left(cum, rnd.random() * acc)
        row = {
            "id": i + 1,
            "timestamp": ts,
            "frame": f"crash_site_{f}",
            "os": OSES[min(int(rnd.expovariate(0.5)), len(OSES) - 1)],
            "version": versions[rnd.randrange(len(versions))],
            "hostname": f"host-{rnd.randrange(10000)}",
            "module": f"libmod{rnd.randrange(1000)}.so",
            "counter": rnd.randrange(1000),
            "flag_a": rnd.random() < 0.3,
            "uuid": "%08x-%04x-4%03x-8%03x-%012x" % (
                rnd.getrandbits(32), rnd.getrandbits(16), rnd.getrandbits(12),
                rnd.getrandbits(12), i + 1),
            "crash_reason": REASONS[rnd.randrange(len(REASONS))]
            if rnd.random() < 0.05 else None,
        }
        rows.append(row)
    return rows


def report(row):
    attrs = {k: row[k] for k in ("os", "version", "hostname", "module",
                                 "counter", "frame")}
    attrs["flag_a"] = 1 if row["flag_a"] else 0
    if row["crash_reason"] is not None:
        attrs["crash_reason"] = row["crash_reason"]
    return json.dumps({
        "uuid": row["uuid"], "timestamp": row["timestamp"], "lang": "c",
        "langVersion": "11", "agent": "bench", "agentVersion": "1",
        "mainThread": "1", "classifiers": ["bench"], "attributes": attrs,
        "threads": {"1": {"name": "main", "stack": [
            {"funcName": row["frame"]}, {"funcName": "main"}]}}})


def post_slice(args):
    """One loader process: posts its bodies over one keep-alive connection."""
    port, path, bodies = args
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    failed = 0
    for b in bodies:
        for attempt in range(5):
            try:
                conn.request("POST", path, b, {"Content-Type": "application/json"})
                r = conn.getresponse()
                r.read()
                if r.status == 200:
                    break
                failed += 1
                time.sleep(0.1)
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                time.sleep(0.1)
    return failed


ATTRIBUTES = [("os", "dictionary"), ("version", "dictionary"),
              ("module", "dictionary"),
              ("counter", "uint32"), ("flag_a", "bitmap"),
              ("crash_reason", "dictionary"), ("frame", "dictionary")]


def queries(rows):
    lo = rows[len(rows) // 4]["timestamp"]
    hi = rows[len(rows) // 2]["timestamp"]
    return [
        ("Q1 equality count", "count",
         {"filter": [{"os": [["equal", "macos"]]}], "fold": {"os": [["head"]]}},
         "SELECT count(*) FROM crashes WHERE os = 'macos'"),
        ("Q2 time range + equality", "count",
         {"filter": [{"timestamp": [["at-least", str(lo)], ["less-than", str(hi)]],
                      "version": [["equal", "1.3.0"]]}],
          "fold": {"version": [["head"]]}},
         f"SELECT count(*) FROM crashes WHERE timestamp >= {lo} AND timestamp < {hi}"
         " AND version = '1.3.0'"),
        ("Q3 contains (10k hostnames)", "count",
         {"filter": [{"hostname": [["contains", "12"]]}],
          "fold": {"os": [["head"]]}},
         "SELECT count(*) FROM crashes WHERE instr(hostname, '12') > 0"),
        ("Q4 group by fingerprint, 5 folds, top 50", "groups",
         {"filter": [{"timestamp": [["is-set"]]}], "group": ["fingerprint"],
          "fold": {"hostname": [["unique"]], "counter": [["sum"]],
                   "timestamp": [["range"]], "version": [["head"]]},
          "order": [{"name": ";count", "ordering": "descending"}], "limit": 50},
         "SELECT g.fingerprint, g.n, g.hosts, g.total, g.lo, g.hi, c.version FROM"
         " (SELECT fingerprint, count(*) AS n, count(DISTINCT hostname) AS hosts,"
         " sum(counter) AS total, min(timestamp) AS lo, max(timestamp) AS hi,"
         " min(id) AS first_id FROM crashes GROUP BY fingerprint"
         " ORDER BY n DESC, first_id LIMIT 50) g"
         " JOIN crashes c ON c.id = g.first_id ORDER BY g.n DESC, g.first_id"),
        ("Q5 group by os, top-10 versions", "distribution",
         {"filter": [{"os": [["is-set"]]}], "group": ["os"],
          "fold": {"version": [["distribution", 10]]}},
         "SELECT os, version, n, keys, total FROM (SELECT os, version, count(*) AS n,"
         " row_number() OVER (PARTITION BY os ORDER BY count(*) DESC, min(id)) AS rn,"
         " count(*) OVER (PARTITION BY os) AS keys,"
         " sum(count(*)) OVER (PARTITION BY os) AS total"
         " FROM crashes GROUP BY os, version) WHERE rn <= 10 ORDER BY os, rn"),
        ("Q6 filter, sort time desc, page, 5 columns", "page",
         {"filter": [{"os": [["equal", "macos"]]}],
          "select": ["timestamp", "fingerprint", "version", "hostname", "flag_a"],
          "order": [{"name": "timestamp", "ordering": "descending"}],
          "offset": 1000, "limit": 100},
         "SELECT timestamp, fingerprint, version, hostname, flag_a FROM crashes"
         " WHERE os = 'macos' ORDER BY timestamp DESC, id LIMIT 100 OFFSET 1000"),
        ("Q7 is-set on a sparse column", "count",
         {"filter": [{"crash_reason": [["is-set"]]}], "fold": {"os": [["head"]]}},
         "SELECT count(*) FROM crashes WHERE crash_reason IS NOT NULL"),
    ]


def rvl_engine_ms(reply):
    rt = reply["_"]["runtime"]
    return (rt.get("total_time", 0) + rt.get("render", {}).get("time", 0)) / 1000.0


def rvl_answer(kind, reply, frame_of):
    """ravlend's answer in the peers' terms (functions for fingerprints)."""
    resp = reply["response"]
    if kind == "count":
        return [[str(sum(v[2] for v in resp["values"]))]]
    if kind == "groups":
        out = []
        for key, cols, n in resp["values"]:
            # Folds in the order of the reply's columns.
            named = {c[0]: v for c, v in zip(resp["columns"], cols)}
            out.append([frame_of.get(key, key), str(n),
                        str(named["unique(hostname)"][0]),
                        str(named["sum(counter)"][0]),
                        str(named["range(timestamp)"][0]),
                        str(named["range(timestamp)"][1])])
        return out
    if kind == "distribution":
        out = []
        for key, cols, n in resp["values"]:
            doc = cols[0][0]
            out.append(distribution_row(key, n, doc["keys"],
                                        [(str(v), c) for v, c in doc["vals"]]))
        return sorted(out)
    if kind == "page":
        return page_rows(resp, frame_of)
    raise ValueError(kind)


def page_rows(resp, frame_of):
    """The rows of a selection reply: 'values' holds, per column, [value,
    run length] pairs in row order."""
    names = [c[0] for c in resp["columns"]]
    columns = []
    for entry in resp["values"]:
        cells = []
        for pair in entry[1:]:
            value, run = pair[0], pair[1]
            cells.extend([value] * run)
        columns.append(cells)
    rows = []
    for i in range(len(columns[0]) if columns else 0):
        row = []
        for name, col in zip(names, columns):
            v = col[i]
            if name == "fingerprint":
                v = frame_of.get(v, v)
            if name == "flag_a":
                v = "1" if v in (1, True, "1", "true") else "0"
            row.append(str(v))
        rows.append(row)
    return rows


def distribution_row(os_name, total, keys, vals):
    """One os's distribution as both sides are compared: its rows, its
    number of versions, the counts of its top ten in order and the versions
    whose count is above the tenth's (ties at the cut may differ)."""
    counts = [int(c) for _, c in vals]
    cut = counts[-1] if counts else 0
    return [os_name, str(int(total)), str(int(keys)), str(counts),
            str(sorted(v for v, c in vals if int(c) > cut))]


def canon(kind, rows):
    if kind == "groups":
        # The head version (the last column) is computed, not compared.
        return [[str(c) for c in r[:6]] for r in rows]
    if kind == "distribution":
        by_os = {}
        for r in rows:
            by_os.setdefault(str(r[0]), []).append(r)
        return sorted(distribution_row(k, float(v[0][4]), float(v[0][3]),
                                       [(str(r[1]), int(float(r[2]))) for r in v])
                      for k, v in by_os.items())
    if kind == "page":
        return [[str(r[0]), str(r[1]), str(r[2]), str(r[3]),
                 "1" if r[4] in (1, True, "1", "true") else "0"] for r in rows]
    return [[str(c) for c in r] for r in rows]


def groups_match(a, b):
    """Top-50 group answers: the same counts in order, and the same groups
    for every count above the last one (ties at the cut may differ)."""
    if [r[1] for r in a] != [r[1] for r in b]:
        return False
    cut = a[-1][1] if a else "0"
    sa = sorted(r for r in a if int(r[1]) > int(cut))
    sb = sorted(r for r in b if int(r[1]) > int(cut))
    return sa == sb


def load_sqlite(rows):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE crashes (id INTEGER PRIMARY KEY, timestamp INTEGER,"
               " fingerprint TEXT, os TEXT, version TEXT, hostname TEXT, module TEXT,"
               " counter INTEGER, flag_a INTEGER, flag_b INTEGER, uuid TEXT,"
               " crash_reason TEXT)")
    db.executemany("INSERT INTO crashes VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                   [(r["id"], r["timestamp"], r["frame"], r["os"], r["version"],
                     r["hostname"], r["module"], r["counter"], int(r["flag_a"]), 0,
                     r["uuid"], r["crash_reason"]) for r in rows])
    # What a user tuning these queries would add: for each, an index that
    # answers it from the index alone (covering), then ANALYZE so the
    # planner knows the columns' spread.
    for name, cols in [
            ("os_ts", "os, timestamp"),                           # Q1
            ("version_ts", "version, timestamp"),                 # Q2
            ("hostname", "hostname"),                             # Q3
            ("fp_cover", "fingerprint, hostname, counter, timestamp"),  # Q4
            ("os_version", "os, version"),                        # Q5
            ("os_ts_cover", "os, timestamp, fingerprint, version, hostname,"
                            " flag_a"),                           # Q6
            ("timestamp", "timestamp")]:
        db.execute(f"CREATE INDEX i_{name} ON crashes ({cols})")
    db.execute("CREATE INDEX i_reason ON crashes (crash_reason)"             # Q7
               " WHERE crash_reason IS NOT NULL")
    db.execute("ANALYZE")
    db.commit()
    return db


def timed_sqlite(db, sql, runs):
    times, rows = [], None
    for i in range(runs + 1):
        t = time.perf_counter()
        rows = db.execute(sql).fetchall()
        if i:
            times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times), rows


def run_duckdb(rows, qs, runs, workdir, duck=None, install=True, threads=1):
    duck = duck or os.path.join(rb.build_dir(), "duckdb")
    if install and not os.path.isdir(os.path.join(duck, "node_modules", "@duckdb",
                                                  "node-api")):
        subprocess.run(["npm", "install", "--prefix", duck, "--no-audit", "--no-fund",
                        "@duckdb/node-api"], capture_output=True)
    if not os.path.isdir(os.path.join(duck, "node_modules", "@duckdb", "node-api")):
        return None
    csv_path = os.path.join(workdir, "rows.csv")
    with open(csv_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["id", "timestamp", "fingerprint", "os", "version", "hostname",
                    "module", "counter", "flag_a", "flag_b", "uuid", "crash_reason"])
        for r in rows:
            w.writerow([r["id"], r["timestamp"], r["frame"], r["os"], r["version"],
                        r["hostname"], r["module"], r["counter"],
                        "true" if r["flag_a"] else "false", "false", r["uuid"],
                        r["crash_reason"] or ""])
    script = os.path.join(duck, "duckdb_bench.mjs")
    subprocess.run(["cp", os.path.join(ROOT, "bench", "duckdb_bench.mjs"), script],
                   check=True)
    proc = subprocess.Popen(
        ["node", "duckdb_bench.mjs", json.dumps({"csv": csv_path, "memory": True,
                                                  "threads": threads})],
        cwd=duck, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if not proc.stdout.readline():
            print("DuckDB failed to load", file=sys.stderr)
            return None
        out = {}
        for q in qs:
            proc.stdin.write(json.dumps({"sql": q[3], "runs": runs + 1}) + "\n")
            proc.stdin.flush()
            reply = json.loads(proc.stdout.readline())
            # The first run warms up.
            out[q[0]] = (statistics.median(reply["times_ms"][1:] or [0]),
                         reply["rows"])
        return out
    finally:
        proc.stdin.close()
        proc.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=1000000)
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--loaders", type=int, default=8)
    p.add_argument("--budget", type=int, default=5)
    p.add_argument("--slack", type=float, default=2.0)
    p.add_argument("--rss-limit-mib", type=int, default=4096)
    p.add_argument("--no-duckdb", action="store_true")
    p.add_argument("--duckdb-dir", default=None,
                   help="where @duckdb/node-api is (or is installed)")
    p.add_argument("--duckdb-threads", type=int,
                   default=len(os.sched_getaffinity(0)),
                   help="DuckDB's threads (0: its own choice); by default the "
                        "processors this run may use")
    rb.add_common_args(p)
    a = p.parse_args()
    if a.smoke:
        # DuckDB only when it is already there: a smoke run installs nothing.
        a.rows, a.runs, a.loaders, a.budget = 500, 1, 2, 2
    binary = rb.server_binary(a)

    rows = generate(a.rows)
    qs = queries(rows)
    print(f"query: {a.rows} rows, {a.runs} warm runs per query; "
          f"{rb.load_line()} at the start")
    server = rb.Ravlend(binary, units=a.cores, workdir=a.dir,
                        extra_config={"rvldb": {"query_budget": a.budget}})
    failures = []
    try:
        token = server.tenant(ATTRIBUTES)
        t = time.monotonic()
        bodies = [report(r) for r in rows]
        path = f"/post?format=json&token={token}"
        step = (len(bodies) + a.loaders - 1) // a.loaders
        with multiprocessing.Pool(a.loaders) as pool:
            failed = sum(pool.map(post_slice, [
                (server.submit, path, bodies[i:i + step])
                for i in range(0, len(bodies), step)]))
        del bodies
        posted = time.monotonic() - t
        while server.count() < a.rows and time.monotonic() - t < 3600:
            time.sleep(0.5)
        loaded = time.monotonic() - t
        count = server.count()
        print(f"ravlend: {count} rows submitted in {posted:.1f} s, indexed after "
              f"{loaded:.1f} s ({failed} retried posts)")
        if count != a.rows:
            print(f"OUTSIDE: the project holds {count} rows, not {a.rows}")
            return 1

        # Fingerprint -> function, from the frame attribute.
        status, reply = server.query({"group": ["fingerprint"],
                                      "fold": {"frame": [["head"]]}})
        frame_of = {v[0]: v[1][0][0] for v in reply["response"]["values"]}

        t = time.monotonic()
        sq = load_sqlite(rows)
        print(f"SQLite: loaded, indexed and analysed in {time.monotonic() - t:.1f} s")
        for name, _, _, sql in qs:
            plan = "; ".join(r[-1] for r in sq.execute("EXPLAIN QUERY PLAN " + sql))
            print(f"SQLite plan of {name.split()[0]}: {plan}")
        duck = None if a.no_duckdb else run_duckdb(rows, qs, a.runs, server.dir,
                                                    a.duckdb_dir, not a.smoke,
                                                    a.duckdb_threads)

        print("| query | ravlend engine ms | ravlend HTTP ms | HTTP/engine | "
              "SQLite ms | DuckDB ms | HTTP/SQLite | HTTP/DuckDB |")
        print("|---|---|---|---|---|---|---|---|")
        conn = http.client.HTTPConnection("127.0.0.1", server.console, timeout=600)
        qpath = (f"/api/query?universe=bench&project=crashes&token={token}")
        for name, kind, doc, sql in qs:
            engine, wall, reply = [], [], None
            body = json.dumps(doc)
            for i in range(a.runs + 1):
                # The round trip on a kept-alive connection: request sent,
                # whole reply read; parsed afterwards.
                t = time.perf_counter()
                conn.request("POST", qpath, body)
                r = conn.getresponse()
                text = r.read()
                elapsed = (time.perf_counter() - t) * 1000
                status = r.status
                try:
                    reply = json.loads(text)
                except ValueError:
                    reply = text[:300]
                if status != 200 or not isinstance(reply, dict) or "response" not in reply:
                    print(f"OUTSIDE: {name}: {status} {str(reply)[:300]}")
                    return 1
                if i:
                    wall.append(elapsed)
                    engine.append(rvl_engine_ms(reply))
            mine = rvl_answer(kind, reply, frame_of)
            s_ms, s_rows = timed_sqlite(sq, sql, a.runs)
            want = canon(kind, [list(r) for r in s_rows])
            same = groups_match(mine, want) if kind == "groups" else mine == want
            if not same:
                failures.append(f"{name}: ravlend {mine[:3]} vs SQLite {want[:3]}")
            d_ms = "-"
            if duck and name in duck:
                d_ms = duck[name][0]
                dwant = canon(kind, duck[name][1])
                if not (groups_match(want, dwant) if kind == "groups" else want == dwant):
                    failures.append(f"{name}: DuckDB {dwant[:3]} vs SQLite {want[:3]}")
            e, w = statistics.median(engine), statistics.median(wall)
            print(f"| {name} | {e:.2f} | {w:.2f} | {w / e if e else 0:.2f} | "
                  f"{s_ms:.2f} | {d_ms if d_ms == '-' else f'{d_ms:.2f}'} | "
                  f"{w / s_ms:.3f} | "
                  f"{'-' if d_ms == '-' else f'{w / d_ms:.3f}'} |")
            sys.stdout.flush()

        # The worst case: a pattern no page bound settles, every row its own
        # group, no limit.
        doc = {"filter": [{"hostname": [["regular-expression", "^h(o|s)*t-.*[13579]$"]]}],
               "group": ["_tx"],
               "fold": {"hostname": [["unique"]], "counter": [["histogram"]],
                        "module": [["distribution", 1000]], "timestamp": [["bin", 64]]}}
        t = time.monotonic()
        status, reply = server.query(doc, timeout=a.budget + a.slack + 60)
        took = time.monotonic() - t
        _, hwm = server.memory_kib()
        answer = ("rows" if isinstance(reply, dict) and "response" in reply
                  else str(reply)[:200])
        print(f"worst case: {status} ({answer}) in {took:.2f} s with a budget of "
              f"{a.budget} s (limit {a.budget + a.slack} s); ravlend peak RSS "
              f"{hwm // 1024} MiB (limit {a.rss_limit_mib} MiB)")
        if took > a.budget + a.slack:
            failures.append(f"the worst case took {took:.1f} s")
        if hwm > a.rss_limit_mib * 1024:
            failures.append(f"peak RSS {hwm // 1024} MiB")
        if status == 200 and answer != "rows" and "error" not in answer:
            failures.append(f"the worst case answered neither rows nor an error: {answer}")
    finally:
        server.stop()
    for f in failures:
        print("OUTSIDE: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
