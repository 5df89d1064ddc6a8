#!/usr/bin/env python3
"""The longest submission stall while the configuration changes: a paced
sender posts a 1 KiB JSON report (sync=1) every 10 ms to project "crashes"
on its own keep-alive connection, first alone ("quiet"), then while another
thread creates projects and adds attributes to them, and a retention rule
deletes every report of project "retained" (fed by a second sender) once a
second old ("changes"). Each phase prints the replies, the longest reply,
the 99th percentile and the replies over --stall-ms."""

import argparse
import http.client
import json
import os
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import ravlend_bench as rb  # noqa: E402


def report():
    """A new host name each time: a new value of a dictionary column, which
    the column database writes to its table file."""
    u = str(uuid.uuid4())
    doc = {"uuid": u, "timestamp": int(time.time()),
           "attributes": {"hostname": "host-" + u},
           "lang": "c", "langVersion": "11", "agent": "stall",
           "agentVersion": "1", "mainThread": "1", "classifiers": ["segv"],
           "threads": {"1": {"name": "main", "stack": [{"funcName": "f"}]}},
           "annotations": {"log": ""}}
    pad = 1024 - len(json.dumps(doc))
    doc["annotations"]["log"] = "x" * max(0, pad)
    return json.dumps(doc).encode()


def sender(port, token, seconds, period, out, stop=None):
    """Posts every `period` seconds; appends each reply's latency (ms)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    path = f"/post?format=json&sync=1&token={token}"
    end = time.monotonic() + seconds
    nxt = time.monotonic()
    while time.monotonic() < end and not (stop and stop.is_set()):
        t0 = time.monotonic()
        c.request("POST", path, report())
        r = c.getresponse()
        r.read()
        out.append(((time.monotonic() - t0) * 1000, r.status))
        nxt += period
        time.sleep(max(0.0, nxt - time.monotonic()))


def changes(srv, stop, done):
    """Creates a project and adds two attributes to it, over and over."""
    n = 0
    while not stop.is_set():
        n += 1
        reply = srv.mox([{"action": "create",
                          "type": "configuration/project",
                          "object": {"universe": 1, "name": f"made{n}",
                                     "owner": 1}}])
        pid = reply["results"][0]["result"]["pid"]
        for a in ("first", "second"):
            srv.mox([{"action": "create", "type": "configuration/attribute",
                      "object": {"project": pid, "name": f"{a}{n}",
                                 "type": "dictionary", "description": a}}])
        done.append(n)


def figures(name, lat, stall_ms):
    ms = sorted(x for x, _ in lat)
    bad = sum(1 for _, s in lat if s != 200)
    p99 = ms[int(len(ms) * 0.99) - 1] if ms else 0
    over = sum(1 for x in ms if x > stall_ms)
    return (f"| {name} | {len(ms)} | {bad} | {ms[-1] if ms else 0:.1f} | "
            f"{p99:.1f} | {over} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    rb.add_common_args(ap, disk=True)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--stall-ms", type=float, default=100)
    args = ap.parse_args()
    srv = rb.Ravlend(rb.server_binary(args), units=1, workdir=args.dir)
    try:
        token = srv.tenant()
        reply = json.dumps(srv.mox([
            {"action": "create", "type": "configuration/project",
             "object": {"universe": 1, "name": "retained", "owner": 1}},
            {"action": "create", "type": "configuration/api_token",
             "object": {"id": "00", "project": 2, "owner": 1,
                        "capabilities": "error:post sync:post"}}]))
        import re
        retained = re.findall(r'"id": ?"([0-9a-f]{64})"', reply)[-1]
        rows = ["| phase | replies | not 200 | longest ms | p99 ms | "
                f"over {args.stall_ms:.0f} ms |", "|---|---|---|---|---|---|"]
        for phase in ("quiet", "changes"):
            stop = threading.Event()
            made = []
            lat, feed = [], []
            threads = [threading.Thread(target=sender, args=(
                srv.submit, retained, args.seconds, 0.005, feed, stop))]
            if phase == "changes":
                srv.mox([{"action": "create",
                          "type": "configuration/project_retention",
                          "object": {"project": 2, "rules": json.dumps([
                              {"criteria": [{"type": "object-age",
                                             "op": "at-least",
                                             "time": "1"}],
                               "actions": [{"type": "delete-all"}]}])}}])
                threads.append(threading.Thread(
                    target=changes, args=(srv, stop, made)))
            for t in threads:
                t.start()
            sender(srv.submit, token, args.seconds, 0.010, lat)
            stop.set()
            for t in threads:
                t.join()
            rows.append(figures(phase, lat, args.stall_ms))
            if phase == "changes":
                rows.append(f"(changes: {len(made)} projects made, with two "
                            f"attributes each; {len(feed)} reports fed to "
                            "the retained project)")
        print("\n".join(rows))
    finally:
        srv.stop()


if __name__ == "__main__":
    main()
