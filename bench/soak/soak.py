#!/usr/bin/python3
"""A long mixed load on one release ravlend, then two restarts on the same
store: what an operator's server lives through, measured every 30 s.

    make soak SOAK_ARGS="--minutes 40"
    bench/soak/soak.py --binary build/release/server/ravlend \
        --e2e-dump build/bench/bench/e2e/e2e_dump [--minutes M] [--scale S]

The load (every rate times --scale; one submission unit, storage "sync"
off):
- JSON reports of 1-64 KiB (sizes spread evenly on a log scale), 30% of
  them gzip-compressed, at 330/s into project "main", 11/s of them with
  sync=1;
- 44/s into project "retained", whose retention rule deletes every report
  at least --retention-s (120) seconds old;
- forms (/api/minidump/post) with a JSON report and an attachment, 5/s;
- minidumps of a 64 KiB and a 1 MiB process (bench/e2e's e2e_dump), 2/s
  and 0.25/s, with the symbol files of their program and libraries
  (symdump) uploaded first;
- a query every 2 s, an api/get of a stored report every second;
- a new version of a module's symbols every 3 minutes;
- every minute a login, api/session, an api/mox get, a change of a
  user's e-mail address and a logout;
- every 3 minutes a project "churn" created under the same name, given a
  token, fed 10 sync=1 reports, counted and deleted with cascade.

Every submission carries `soak_seq`, a number unique in the run (its send
time in milliseconds times 65536 plus the sender and a counter), stored as
a uint64 attribute. Each 30 s the script records the server's anonymous
resident memory, its descriptors (eventfds apart), its threads, the
latency of each request kind (median, 99th percentile, largest), the
requests answered other than 2xx, and the stalls of the submissions: gaps
in which no paced submission sender got an answer, over --stall-ms (200),
and the longest gap.

After the load the script waits until every acknowledged report is
indexed, counts project "main" back (rows, distinct soak_seq; missing: an
acknowledged soak_seq not stored; twice: rows over distinct values),
stops the server, starts it again at once and counts again; stops it,
waits until the load's end is --retention-s + 30 s past, starts it a
third time, counts again and checks that retention catches up. A start
that fails (the process ends before it is ready, e.g. an abort) is
reported with its exit status, its time and the end of its log, and
retried up to --start-attempts times. Each start's log stays in the run
folder (--dir; removed at the end unless --keep or a start failed).

Exit status: 0 when every acknowledged report was found once after each
start and no start failed; 1 otherwise; 2 when the inputs could not be
made.
"""

import argparse
import gzip
import http.client
import json
import math
import multiprocessing as mp
import os
import queue
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid
from urllib.parse import quote, urlencode

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PASSWORD = "soak-password-1"
SUBMISSION_KINDS = ("json", "json_gz", "sync", "retained", "form",
                    "dump64k", "dump1m")
KIND_ORDER = SUBMISSION_KINDS + ("query", "get", "symbols", "login",
                                 "session", "mox", "config", "logout",
                                 "churn_create", "churn_post", "churn_count",
                                 "churn_delete")


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, flush=True)


# ---------------------------------------------------------------- requests

class Client:
    """One keep-alive connection to host:port; reconnects after an error."""

    def __init__(self, port, timeout=60.0):
        self.port, self.timeout = port, timeout
        self.conn = None

    def request(self, method, path, body=None, headers=None):
        """(status, body bytes); status 0 when the connection failed."""
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(
                    "127.0.0.1", self.port, timeout=self.timeout)
            written = False
            try:
                self.conn.request(method, path, body=body,
                                  headers=headers or {})
                written = True
                r = self.conn.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return r.status, data
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
                # A keep-alive connection the server closed between two
                # requests: once more on a new one.
                if attempt == 1:
                    return 0, b""
                if written and method == "POST":
                    # The server may have stored the first: a report sent
                    # again this way may be counted twice.
                    log(f"sent again after no answer: {method} {path[:80]}")
        return 0, b""


def once(port, method, path, body=None, headers=None, timeout=120.0):
    c = Client(port, timeout)
    try:
        return c.request(method, path, body, headers)
    finally:
        if c.conn:
            c.conn.close()


def parse(data):
    try:
        return json.loads(data)
    except ValueError:
        return None


# ---------------------------------------------------------------- bodies

FRAMES = ["parse_header", "read_chunk", "decode_frame", "apply_filter",
          "render_tile", "flush_queue", "commit_batch", "on_timer",
          "dispatch_event", "handle_request", "worker_loop", "main"]


def json_report(rng, size, filler):
    """A JSON report of about `size` bytes: one of 200 call stacks, a new
    uuid, padded with an unindexed annotation."""
    crash = rng.randrange(200)
    stack = [{"funcName": f"{FRAMES[(crash + i) % len(FRAMES)]}_{crash % 17}"}
             for i in range(3 + crash % 5)]
    doc = {"uuid": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
           "timestamp": int(time.time()), "lang": "c", "langVersion": "11",
           "agent": "soak", "agentVersion": "1", "mainThread": "1",
           "classifiers": ["segv"],
           "threads": {"1": {"name": "main", "stack": stack}},
           "annotations": {"log": ""}}
    text = json.dumps(doc)
    pad = max(0, size - len(text))
    start = rng.randrange(len(filler) - pad) if pad < len(filler) else 0
    doc["annotations"]["log"] = filler[start:start + pad]
    return json.dumps(doc).encode()


def report_size(rng):
    """1-64 KiB, evenly on a log scale."""
    return int(1024 * math.exp(rng.random() * math.log(64)))


def make_filler(rng, n=1 << 17):
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789")
                     for _ in range(rng.randrange(3, 12))) for _ in range(2000)]
    out, total = [], 0
    while total < n:
        w = rng.choice(words)
        out.append(w)
        total += len(w) + 1
    return " ".join(out)[:n]


def multipart(fields, files):
    boundary = "soak" + uuid.uuid4().hex
    parts = []
    for name, value in fields:
        parts.append(f"--{boundary}\r\nContent-Disposition: form-data; "
                     f"name=\"{name}\"\r\n\r\n{value}\r\n".encode())
    for name, filename, data in files:
        parts.append(f"--{boundary}\r\nContent-Disposition: form-data; "
                     f"name=\"{name}\"; filename=\"{filename}\"\r\n"
                     f"Content-Type: application/octet-stream\r\n\r\n".encode()
                     + data + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), f"multipart/form-data; boundary={boundary}"


# ---------------------------------------------------------------- senders

SEQ_SENDERS = 64  # bits 10-15 of a soak_seq: one value per sending thread
GET_SENDER = SEQ_SENDERS - 1  # the api/get round's own sync reports


def new_seq(sender, counter):
    """A soak_seq: the send time in ms, the sending thread (unique in the
    run, below SEQ_SENDERS) and its counter. One thread never sends 1024
    requests within a millisecond, so no two requests share a value."""
    assert 0 <= sender < SEQ_SENDERS
    return (int(time.time() * 1000) << 16) | (sender << 10) | (counter & 1023)


def sender_main(kind, sender_id, first_thread, rate, threads, ctx, results,
                stop):
    """A paced sender of one kind: `threads` connections, each sending on
    its own schedule of rate/threads a second (the schedule is kept: after
    a slow answer the late requests go at once, as clients that queued
    them would). Results go to `results` every second as lists of (kind,
    answered at, latency ms, status, project, soak_seq or None)."""
    random.seed(sender_id * 7919 + os.getpid())
    filler = make_filler(random.Random(sender_id))
    dumps = {}
    if kind in ("dump64k", "dump1m"):
        size = kind[4:]
        for v in range(8):
            with open(os.path.join(ctx["inputs"], f"process-{size}.{v}.dmp"),
                      "rb") as f:
                dumps[v] = f.read()
    batch, lock = [], threading.Lock()

    def one_thread(tid):
        rng = random.Random(sender_id * 1000 + tid)
        client = Client(ctx["submit"], 120.0)
        period = threads / rate
        due = time.monotonic() + rng.random() * period
        counter = 0
        sid = first_thread + tid
        while not stop.is_set():
            now = time.monotonic()
            if due > now:
                if stop.wait(due - now):
                    break
            due += period
            counter += 1
            seq = new_seq(sid, counter)
            project, token = "main", ctx["token"]
            headers = {}
            if kind in ("json", "json_gz", "sync", "retained"):
                if kind == "retained":
                    project, token = "retained", ctx["retained_token"]
                body = json_report(rng, report_size(rng), filler)
                q = {"format": "json", "token": token, "soak_seq": seq}
                if kind == "sync":
                    q["sync"] = "1"
                if kind == "json_gz":
                    body = gzip.compress(body, 1)
                    headers["Content-Encoding"] = "gzip"
                path = "/post?" + urlencode(q)
            elif kind == "form":
                report = json_report(rng, rng.randrange(1024, 8192), filler)
                attach = filler[:rng.randrange(1024, 16384)].encode()
                body, ctype = multipart(
                    [("soak_seq", str(seq)), ("hostname", f"form-{tid}")],
                    [("upload_file", "report.json", report),
                     ("attachment_build.log", "build.log", attach)])
                headers["Content-Type"] = ctype
                path = "/api/minidump/post?" + urlencode(
                    {"format": "json", "token": token})
            else:
                body = dumps[counter % 8]
                path = "/post?" + urlencode(
                    {"format": "minidump", "token": token, "soak_seq": seq})
            t0 = time.monotonic()
            status, _ = client.request("POST", path, body, headers)
            t1 = time.monotonic()
            with lock:
                batch.append((kind, t1, (t1 - t0) * 1000, status, project,
                              seq))

    ts = [threading.Thread(target=one_thread, args=(i,), daemon=True)
          for i in range(threads)]
    for t in ts:
        t.start()
    while not stop.wait(1.0):
        with lock:
            out, batch[:] = list(batch), []
        if out:
            results.put(out)
    for t in ts:
        t.join(150)
    with lock:
        if batch:
            results.put(list(batch))


class Periodic:
    """The unpaced work, in the main process's threads: queries, api/get,
    symbol versions, the login round and the churn project. Each records
    (kind, answered at, ms, status, project, seq) into `self.out`."""

    def __init__(self, ctx, args, stop, skip=()):
        self.ctx, self.args, self.stop, self.skip = ctx, args, stop, skip
        self.out, self.lock = [], threading.Lock()
        self.objects = []
        self.churn_rounds = []  # (round, posted 2xx, counted)
        self.threads = []
        self.local = threading.local()

    def record(self, kind, t0, status, project=None, seq=None):
        t1 = time.monotonic()
        with self.lock:
            self.out.append((kind, t1, (t1 - t0) * 1000, status, project, seq))

    def take(self):
        with self.lock:
            out, self.out = self.out, []
        return out

    def start(self):
        for fn, every in ((self.query, 2.0), (self.get, 1.0),
                          (self.symbols, 180.0), (self.login, 60.0),
                          (self.churn, 180.0)):
            if fn.__name__ in self.skip:
                continue
            t = threading.Thread(target=self.loop, args=(fn, every),
                                 daemon=True)
            t.start()
            self.threads.append(t)

    def join(self):
        for t in self.threads:
            t.join(300)

    def loop(self, fn, every):
        due = time.monotonic()
        client = Client(self.ctx["console"], 120.0)
        self.local.sub = Client(self.ctx["submit"], 120.0)
        n = 0
        while not self.stop.is_set():
            try:
                fn(client, n)
            except Exception as e:  # a fault of the script, not the server
                log(f"periodic {fn.__name__} failed: {e!r}")
            n += 1
            due += every
            wait = due - time.monotonic()
            if wait > 0 and self.stop.wait(wait):
                break

    def query(self, client, n):
        docs = [{"group": ["fingerprint"], "fold": {
                    "timestamp": [["range"]], "hostname": [["unique"]]},
                 "limit": 20},
                {"filter": [{"timestamp": [["at-least",
                                           str(int(time.time()) - 60)]]}],
                 "select": ["fingerprint", "soak_seq"], "limit": 50},
                {"fold": {"soak_seq": [["range"]]}}]
        t0 = time.monotonic()
        status, _ = client.request(
            "POST", "/api/query?" + urlencode(
                {"universe": "soak", "project": "main",
                 "token": self.ctx["token"]}),
            json.dumps(docs[n % len(docs)]).encode())
        self.record("query", t0, status)

    def get(self, client, n):
        sub = self.local.sub
        if n % 30 == 0 or not self.objects:
            seq = new_seq(GET_SENDER, n)
            t0 = time.monotonic()
            body = json_report(random.Random(n), 2048, "x" * 4096)
            status, data = sub.request("POST", "/post?" + urlencode(
                {"format": "json", "sync": "1", "token": self.ctx["token"],
                 "soak_seq": seq}), body)
            self.record("sync", t0, status, "main", seq)
            reply = parse(data) or {}
            if status == 200 and reply.get("object"):
                self.objects.append(reply["object"])
                self.objects = self.objects[-50:]
        if not self.objects:
            return
        t0 = time.monotonic()
        status, _ = client.request("GET", "/api/get?" + urlencode(
            {"universe": "soak", "project": "main",
             "object": random.choice(self.objects), "resource": "json.gz",
             "token": self.ctx["token"]}))
        self.record("get", t0, status)

    def symbols(self, client, n):
        if n == 0:
            return  # the first versions were uploaded before the load
        text = self.ctx["symbol_text"]
        ident = uuid.uuid4().hex.upper() + "0"
        body = re.sub(r"^(MODULE \S+ \S+ )\S+", lambda m: m.group(1) + ident,
                      text, count=1, flags=re.M).encode()
        t0 = time.monotonic()
        status, _ = self.local.sub.request(
            "POST", "/post?" + urlencode({"format": "symbols", "sync": "1",
                                          "token": self.ctx["token"]}), body)
        self.record("symbols", t0, status)

    def session(self, client):
        """A login session of root, or None."""
        t0 = time.monotonic()
        status, data = client.request(
            "POST", "/api/login?universe=soak",
            urlencode({"username": "root", "password": PASSWORD}).encode(),
            {"Content-Type": "application/x-www-form-urlencoded"})
        self.record("login", t0, status)
        reply = parse(data) or {}
        return reply.get("token") if status == 200 else None

    def mox(self, client, session, actions, kind):
        t0 = time.monotonic()
        status, data = client.request(
            "POST", "/api/mox", json.dumps({"actions": actions}).encode(),
            {"X-Ravlen-Token": session})
        reply = parse(data) or {}
        ok = status == 200 and "error" not in reply and all(
            r.get("code") == 0 for r in reply.get("results", []))
        if not ok:
            log(f"api/mox ({kind}) refused: {status} {data[:300]!r}")
        # A refusal inside a 200 answer counts as a failure (status 299).
        self.record(kind, t0, status if status != 200 or ok else 299)
        return reply if ok else None

    def login(self, client, n):
        session = self.session(client)
        if not session:
            return
        h = {"X-Ravlen-Token": session}
        t0 = time.monotonic()
        status, _ = client.request("GET", "/api/session", headers=h)
        self.record("session", t0, status)
        self.mox(client, session, [{"action": "get",
                                    "type": "configuration/project"}], "mox")
        self.mox(client, session, [{
            "action": "modify", "type": "configuration/users",
            "key": {"username": "ops", "universe": 1},
            "fields": {"email": f"ops+{n}@example.org"}}], "config")
        t0 = time.monotonic()
        status, _ = client.request("POST", "/api/logout", b"", h)
        self.record("logout", t0, status)

    def churn(self, client, n):
        session = self.session(client)
        if not session:
            self.churn_rounds.append((n, 0, "no session"))
            return
        reply = self.mox(client, session, [{
            "action": "create", "type": "configuration/project",
            "object": {"universe": 1, "name": "churn", "owner": 1}}],
            "churn_create")
        text = json.dumps(reply)
        m = re.search(r'"pid": ?(\d+)', text)
        if not reply or not m:
            self.churn_rounds.append((n, 0, "not created"))
            return
        pid = int(m.group(1))
        reply = self.mox(client, session, [{
            "action": "create", "type": "configuration/api_token",
            "object": {"id": "00", "project": pid, "owner": 1,
                       "capabilities": "error:post sync:post query:post"}}],
            "churn_create")
        tokens = re.findall(r'"id": ?"([0-9a-f]{64})"', json.dumps(reply))
        posted = 0
        if tokens:
            sub = self.local.sub
            for i in range(10):
                t0 = time.monotonic()
                body = json_report(random.Random(n * 10 + i), 2048, "y" * 4096)
                status, _ = sub.request("POST", "/post?" + urlencode(
                    {"format": "json", "sync": "1", "token": tokens[-1]}),
                    body)
                self.record("churn_post", t0, status)
                posted += 200 <= status < 300
            t0 = time.monotonic()
            status, data = client.request("POST", "/api/query?" + urlencode(
                {"universe": "soak", "project": "churn", "token": tokens[-1]}),
                json.dumps({"fold": {"timestamp": [["range"]]}}).encode())
            self.record("churn_count", t0, status)
            counted = count_of(parse(data))
        else:
            counted = "no token"
        self.mox(client, session, [{
            "action": "delete", "type": "configuration/project",
            "key": {"universe": 1, "name": "churn"}, "cascade": True}],
            "churn_delete")
        client.request("POST", "/api/logout", b"",
                       {"X-Ravlen-Token": session})
        self.churn_rounds.append((n, posted, counted))


def count_of(reply):
    """The row count of a query without groups, or -1."""
    try:
        values = reply["response"]["values"]
        return int(values[0][-1]) if values else 0
    except (KeyError, IndexError, TypeError, ValueError):
        return -1


# ---------------------------------------------------------------- server

def proc_stats(pid):
    """Anonymous resident KiB, descriptors, eventfds, threads."""
    anon = threads = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    anon = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
    except OSError:
        return None
    fds = efds = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            fds += 1
            try:
                if "eventfd" in os.readlink(f"/proc/{pid}/fd/{fd}"):
                    efds += 1
            except OSError:
                pass
    except OSError:
        pass
    return {"anon_mib": anon / 1024, "fds": fds, "eventfds": efds,
            "threads": threads}


def describe_exit(status):
    if status is None:
        return "still running"
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = f"signal {-status}"
        return f"killed by {name}"
    return f"exit status {status}"


class Server:
    """ravlend -f on one store folder, started and stopped many times."""

    def __init__(self, binary, folder, units, cpus, symconvert):
        self.binary, self.dir, self.cpus = binary, folder, cpus
        self.proc = None
        self.starts = 0
        os.makedirs(folder, exist_ok=True)
        conf = {
            "storage": {"sync": False,
                        "disks": [{"name": "disk", "path": folder + "/disk",
                                   "concurrency": units,
                                   "reserve": 256 << 20}]},
            "configuration": folder + "/db/config.db",
            "varprefix": folder + "/run",
            "listener": {
                "http-console": {"threads": 1, "bind": [
                    {"hostname": "127.0.0.1", "service": "0"}]},
                "write": {"threads": units, "http_bind": [
                    {"hostname": "127.0.0.1", "service": "0"}]},
            },
            "console": {"bind": {"hostname": "127.0.0.1", "service": "0"}},
            "symbol_converters": {"pdb": symconvert},
        }
        self.conf = folder + "/ravlend.conf"
        with open(self.conf, "w") as f:
            json.dump(conf, f)

    def start(self, timeout):
        """Starts the server and waits until it is ready. Returns None, or
        a text saying how the start failed."""
        self.starts += 1
        self.log_path = os.path.join(self.dir, f"ravlend-start{self.starts}.log")
        cmd = [self.binary, "-f", "-c", self.conf]
        if self.cpus:
            cmd = ["taskset", "-c", self.cpus] + cmd
        self.logf = open(self.log_path, "w")
        self.t_start = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdout=self.logf,
                                     stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        ports = {}
        pattern = re.compile(r"Listener type (\S+) took free port (\d+)")
        end = self.t_start + timeout
        ready = False
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                break
            with open(self.log_path, errors="replace") as f:
                for m in pattern.finditer(f.read()):
                    ports[m.group(1)] = int(m.group(2))
            if "http/writer" in ports and "http/console" in ports:
                try:
                    status, _ = once(ports["http/writer"], "OPTIONS", "/post",
                                     timeout=2)
                except OSError:
                    status = 0
                if status == 200:
                    ready = True
                    break
            time.sleep(0.1)
        self.ready_s = time.monotonic() - self.t_start
        if ready:
            self.submit = ports["http/writer"]
            self.console = ports["http/console"]
            self.admin = ports.get("http/mox", self.console)
            return None
        status = self.proc.poll()
        if status is None:
            self.proc.kill()
            self.proc.wait()
            what = f"not ready after {timeout:.0f} s (killed)"
        else:
            what = f"{describe_exit(status)} {self.ready_s:.1f} s after start"
        return what + "\n" + self.log_tail()

    def log_tail(self, n=25):
        with open(self.log_path, errors="replace") as f:
            lines = f.readlines()
        picked = [l for l in lines if "Expression '" in l or "ERROR" in l
                  or "Assertion" in l or "abort" in l.lower()]
        tail = lines[-n:]
        out = "".join("    " + l for l in tail)
        extra = [l for l in picked[-10:] if l not in tail]
        if extra:
            out = ("    [earlier] " + "    [earlier] ".join(extra)) + out
        return out

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=180):
        """SIGTERM; (seconds, exit description)."""
        if self.proc is None:
            return 0.0, "not running"
        t0 = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.logf.close()
                return time.monotonic() - t0, "did not stop: killed"
        self.logf.close()
        return time.monotonic() - t0, describe_exit(self.proc.returncode)

    def error_lines(self):
        """ERROR and FATAL lines of every start's log."""
        out = []
        for i in range(1, self.starts + 1):
            p = os.path.join(self.dir, f"ravlend-start{i}.log")
            try:
                with open(p, errors="replace") as f:
                    for line in f:
                        if "ERROR" in line or "FATAL" in line or \
                                "Expression '" in line:
                            out.append(f"start {i}: {line.rstrip()}")
            except OSError:
                pass
        return out


# ---------------------------------------------------------------- run

def mox_open(port, actions):
    status, data = once(port, "POST", "/api/mox",
                        json.dumps({"actions": actions}).encode())
    reply = parse(data)
    if status != 200 or reply is None or any(
            r.get("code") != 0 for r in reply.get("results", [])):
        raise RuntimeError(f"api/mox refused ({status}): {data[:500]!r}")
    return reply


def setup_tenant(srv, retention_s):
    """Universe "soak", superuser root, projects "main" and "retained"
    (its retention rule), their attributes, a token each."""
    actions = [
        {"action": "create", "type": "configuration/universe",
         "object": {"name": "soak"}},
        {"action": "create", "type": "configuration/users",
         "object": {"username": "root", "email": "root@example.org",
                    "method": "password", "password": PASSWORD.encode().hex(),
                    "universe": 1, "superuser": 1}},
        {"action": "create", "type": "configuration/project",
         "object": {"universe": 1, "name": "main", "owner": 1}},
        {"action": "create", "type": "configuration/project",
         "object": {"universe": 1, "name": "retained", "owner": 1}},
    ]
    for pid in (1, 2):
        actions.append({"action": "create", "type": "configuration/attribute",
                        "object": {"project": pid, "name": "soak_seq",
                                   "type": "uint64", "format": "none",
                                   "description": "soak sequence"}})
    actions.append({"action": "create", "type": "configuration/users",
                    "object": {"username": "ops", "email": "ops@example.org",
                               "method": "password",
                               "password": PASSWORD.encode().hex(),
                               "universe": 1, "role": "member",
                               "superuser": 0}})
    rules = [{"criteria": [{"type": "object-age", "op": "at-least",
                            "time": str(retention_s)}],
              "actions": [{"type": "delete-all", "subsets": ["physical"]}]}]
    actions.append({"action": "create", "type": "configuration/project_retention",
                    "object": {"project": 2, "rules": rules}})
    caps = "error:post sync:post query:post object:get symbol:post"
    for pid in (1, 2):
        actions.append({"action": "create", "type": "configuration/api_token",
                        "object": {"id": "00", "project": pid, "owner": 1,
                                   "capabilities": caps}})
    reply = json.dumps(mox_open(srv.admin, actions))
    tokens = re.findall(r'"id": ?"([0-9a-f]{64})"', reply)
    if len(tokens) < 2:
        raise RuntimeError(f"no tokens in {reply[:500]}")
    return tokens[-2], tokens[-1]


def prepare_inputs(args):
    """The dumps (e2e_dump prepare) and the text symbol files (symdump) of
    the program they crashed in and of its libraries, made once."""
    inputs = os.path.abspath(args.inputs)
    args.inputs = inputs
    done = os.path.join(inputs, "process-1m.7.dmp")
    if not os.path.exists(done):
        os.makedirs(inputs, exist_ok=True)
        log(f"making the dumps in {inputs} (e2e_dump prepare)")
        r = subprocess.run([args.e2e_dump, "prepare", inputs, "64"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0 or not os.path.exists(done):
            raise RuntimeError("e2e_dump prepare failed:\n" +
                               r.stdout.decode(errors="replace")[-3000:])
    folder = os.path.join(inputs, "sym")
    if os.path.isdir(folder) and os.listdir(folder):
        return
    os.makedirs(folder + ".new", exist_ok=True)
    crasher = os.path.join(inputs, "crasher")
    libs = re.findall(r"(/\S+) \(0x", subprocess.run(
        ["ldd", crasher], stdout=subprocess.PIPE, check=True).stdout.decode())
    for obj in [crasher] + libs:
        out = os.path.join(folder + ".new", os.path.basename(obj) + ".sym")
        with open(out, "wb") as f:
            r = subprocess.run([args.symdump, "-d", "/usr/lib/debug", obj],
                               stdout=f, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise RuntimeError(f"symdump {obj} failed: {r.stderr[-500:]!r}")
    os.rename(folder + ".new", folder)


def symbol_files(inputs):
    folder = os.path.join(inputs, "sym")
    return sorted(os.path.join(folder, f) for f in os.listdir(folder))


def query_main(srv, token, doc, project="main"):
    status, data = once(srv.console, "POST", "/api/query?" + urlencode(
        {"universe": "soak", "project": project, "token": token}),
        json.dumps(doc).encode())
    return status, parse(data)


def count_project(srv, token, project="main"):
    """(rows, distinct soak_seq, smallest soak_seq) or None. In "retained"
    the rows of reports that retention deleted stay, marked "_deleted":
    only the others count."""
    doc = {"fold": {"soak_seq": [["unique"], ["range"]]}}
    if project == "retained":
        doc["filter"] = [{"_deleted": [["equal", "0"]]}]
    status, reply = query_main(srv, token, doc, project)
    if status != 200 or reply is None:
        return None
    try:
        values = reply["response"]["values"]
        if not values:
            return 0, 0, None
        row = values[0]
        folds = row[1]
        rows = int(row[-1])
        unique = int(folds[0][0] if isinstance(folds[0], list) else folds[0])
        rng = folds[1]
        low = int(rng[0]) if rng and rng[0] is not None else None
        return rows, unique, low
    except (KeyError, IndexError, TypeError, ValueError):
        log(f"unexpected count reply: {json.dumps(reply)[:400]}")
        return None


def seqs_present(srv, token, seqs):
    """How many of `seqs` are stored (one query each; used for the
    submissions that got no answer)."""
    found = 0
    for s in seqs:
        status, reply = query_main(srv, token, {"filter": [{"soak_seq": [
            ["equal", str(s)]]}], "fold": {"soak_seq": [["unique"]]}})
        c = count_of(reply) if status == 200 else -1
        found += c > 0
    return found


def settle_count(srv, token, expected, limit_s):
    """Counts project "main" until the rows reach `expected` or stop
    changing for 30 s; (rows, unique, seconds waited)."""
    t0 = time.monotonic()
    last, same_since = None, time.monotonic()
    while True:
        c = count_project(srv, token)
        now = time.monotonic()
        if c is not None:
            if c[0] >= expected:
                return c, now - t0
            if last is None or c[0] != last[0]:
                same_since = now
            last = c
            if now - same_since > 30:
                return c, now - t0
        if now - t0 > limit_s or not srv.alive():
            return last, now - t0
        time.sleep(2)


def retained_files(folder):
    """Report files of project "retained" on the disk."""
    n = 0
    for _, _, files in os.walk(os.path.join(folder, "disk", "soak", "retained",
                                            "_objects")):
        n += sum(1 for f in files if f.startswith("tx."))
    return n


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


class Window:
    """The answers of one sampling period."""

    def __init__(self):
        self.lat = {}
        self.bad = {}
        self.answers = []

    def add(self, rec):
        kind, t1, ms, status = rec[:4]
        self.lat.setdefault(kind, []).append(ms)
        if not 200 <= status < 300:
            self.bad[kind] = self.bad.get(kind, 0) + 1
        if kind in SUBMISSION_KINDS:
            self.answers.append(t1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=os.path.join(
        ROOT, "build", "release", "server", "ravlend"))
    ap.add_argument("--e2e-dump", default=os.path.join(
        ROOT, "build", "bench", "bench", "e2e", "e2e_dump"))
    ap.add_argument("--symconvert", default=os.path.join(
        ROOT, "build", "release", "server", "symconvert"))
    ap.add_argument("--symdump", default=os.path.join(
        ROOT, "build", "release", "lib", "dumpkit", "symdump"))
    ap.add_argument("--inputs", default=os.path.join(ROOT, "build", "soak-inputs"),
                    help="the dumps and symbols (made once by e2e_dump)")
    ap.add_argument("--dir", default=None,
                    help="the run folder (store, logs, samples); default "
                         "/var/tmp/ravlen-soak-<time>")
    ap.add_argument("--keep", action="store_true",
                    help="keep the run folder (store included)")
    ap.add_argument("--minutes", type=float, default=40)
    ap.add_argument("--scale", type=float, default=1.0,
                    help="every rate of the load times this")
    ap.add_argument("--sample-s", type=float, default=30)
    ap.add_argument("--retention-s", type=int, default=120)
    ap.add_argument("--retention-wait-s", type=float, default=90,
                    help="after the last start, how long to wait for "
                         "retention to delete what is past its age")
    ap.add_argument("--stall-ms", type=float, default=200)
    ap.add_argument("--units", type=int, default=1)
    ap.add_argument("--server-cpus", default=None, help="taskset list")
    ap.add_argument("--start-timeout-s", type=float, default=600)
    ap.add_argument("--start-attempts", type=int, default=3)
    ap.add_argument("--skip", default="",
                    help="leave out kinds of load: a comma-separated list of "
                         "json,json_gz,sync,retained,form,dump64k,dump1m,"
                         "query,get,symbols,login,churn")
    ap.add_argument("--snapshot", action="store_true",
                    help="copy the store (disk/ and db/) to the run folder "
                         "before each restart (small runs: the copies are "
                         "as large as the store)")
    ap.add_argument("--json-senders", type=int, default=4,
                    help="processes sending the async JSON reports")
    args = ap.parse_args()

    for p in (args.binary, args.e2e_dump, args.symdump, args.symconvert):
        if not os.access(p, os.X_OK):
            print(f"soak: {p} is missing: build it first (make soak does)",
                  file=sys.stderr)
            return 2
    try:
        prepare_inputs(args)
    except RuntimeError as e:
        print(f"soak: {e}", file=sys.stderr)
        return 2
    folder = args.dir or time.strftime("/var/tmp/ravlen-soak-%Y%m%dT%H%M%S")
    srv = Server(args.binary, folder, args.units, args.server_cpus,
                 os.path.abspath(args.symconvert))
    samples_path = os.path.join(folder, "samples.jsonl")
    result = {"command": " ".join(sys.argv), "scale": args.scale,
              "minutes": args.minutes, "starts": [], "counts": [],
              "load_start": os.getloadavg()}
    failed = False

    def start(label):
        """Starts the server (up to --start-attempts times)."""
        nonlocal failed
        for attempt in range(1, args.start_attempts + 1):
            if args.snapshot and srv.starts > 0:
                copy = os.path.join(folder, f"store-before-start{srv.starts + 1}")
                for part in ("disk", "db"):
                    shutil.copytree(os.path.join(folder, part),
                                    os.path.join(copy, part), symlinks=True)
                log(f"store copied to {copy}")
            err = srv.start(args.start_timeout_s)
            entry = {"label": label, "attempt": attempt,
                     "ready_s": round(srv.ready_s, 1),
                     "log": os.path.basename(srv.log_path)}
            if err is None:
                entry["ok"] = True
                result["starts"].append(entry)
                log(f"{label}: ready in {srv.ready_s:.1f} s "
                    f"(attempt {attempt}, pid {srv.pid})")
                return True
            failed = True
            entry["ok"] = False
            entry["failure"] = err.split("\n")[0]
            result["starts"].append(entry)
            log(f"START FAILED: {label}, attempt {attempt}: {err}")
        return False

    log(f"run folder {folder}; {load_line()}")
    if not start("first start"):
        return finish(result, srv, folder, args, True, samples_path)
    token, retained_token = setup_tenant(srv, args.retention_s)
    sym = symbol_files(args.inputs)
    ctx = {"submit": srv.submit, "console": srv.console, "token": token,
           "retained_token": retained_token, "inputs": args.inputs,
           "main_pid": 1}
    sub = Client(srv.submit, 120)
    ctx["submit_client"] = sub
    program = None
    for path in sym:
        with open(path, "rb") as f:
            body = f.read()
        status, data = sub.request("POST", "/post?" + urlencode(
            {"format": "symbols", "sync": "1", "token": token}), body)
        if status != 200:
            log(f"symbol upload of {path} answered {status}: {data[:200]!r}")
        if program is None and path.endswith("crasher.sym"):
            program = body.decode(errors="replace")
    ctx["symbol_text"] = program or open(sym[0], errors="replace").read()
    log(f"{len(sym)} symbol files uploaded")

    s = args.scale
    plan = [("json", 319 * 0.7, 3), ("json_gz", 319 * 0.3, 2),
            ("sync", 11, 4), ("retained", 44, 2), ("form", 5, 1),
            ("dump64k", 2, 1), ("dump1m", 0.25, 1)]
    stop = mp.Event()
    results = mp.Queue()
    procs = []
    sender_id = 0
    sending_threads = 0  # each thread's soak_seq values carry its number
    skip = set(filter(None, args.skip.split(",")))
    for kind, rate, threads in plan:
        if kind in skip:
            continue
        n = args.json_senders if kind in ("json", "json_gz") else 1
        n = max(1, min(n, int(rate * s / 10) or 1))
        for _ in range(n):
            sender_id += 1
            child_ctx = {k: v for k, v in ctx.items()
                         if k not in ("submit_client", "symbol_text")}
            if sending_threads + threads > GET_SENDER:
                raise SystemExit(f"more than {GET_SENDER} sending threads")
            p = mp.Process(target=sender_main, args=(
                kind, sender_id, sending_threads, rate * s / n, threads,
                child_ctx, results, stop), daemon=True)
            sending_threads += threads
            p.start()
            procs.append(p)
    periodic = Periodic(ctx, args, threading.Event(), skip)
    periodic.start()

    acked = set()
    unanswered = []
    retained_acked = 0
    totals, bad_totals = {}, {}
    samples = []
    all_lat = {}
    t0 = time.monotonic()
    end = t0 + args.minutes * 60
    window = Window()
    last_answer = t0
    longest_stall = (0.0, 0.0)
    stall_count = 0

    def drain(block_s):
        nonlocal retained_acked
        deadline = time.monotonic() + block_s
        recs = []
        while True:
            left = deadline - time.monotonic()
            try:
                if left > 0:
                    recs += results.get(timeout=left)
                else:
                    recs += results.get_nowait()
            except queue.Empty:
                break
        recs += periodic.take()
        for rec in recs:
            kind, t1, ms, status, project, seq = rec
            window.add(rec)
            totals[kind] = totals.get(kind, 0) + 1
            all_lat.setdefault(kind, []).append(ms)
            if not 200 <= status < 300:
                bad_totals[kind] = bad_totals.get(kind, 0) + 1
            if seq is not None and project == "main":
                if 200 <= status < 300:
                    acked.add(seq)
                else:
                    unanswered.append(seq)
            elif project == "retained" and 200 <= status < 300:
                retained_acked += 1

    def take_sample(minute, phase):
        nonlocal window, last_answer, longest_stall, stall_count
        st = proc_stats(srv.pid) if srv.alive() else None
        answers = sorted(window.answers)
        gap, at = 0.0, None
        stalls = 0
        prev = last_answer
        for t in answers:
            if t - prev > gap:
                gap, at = t - prev, prev
            if (t - prev) * 1000 >= args.stall_ms:
                stalls += 1
            prev = t
        if answers:
            last_answer = answers[-1]
        if phase == "load":
            stall_count += stalls
            if gap > longest_stall[0]:
                longest_stall = (gap, (at - t0) / 60)
        lat = {k: [round(pct(v, 50), 1), round(pct(v, 99), 1),
                   round(max(v), 1), len(v)] for k, v in window.lat.items()}
        retained = None
        if srv.alive():
            try:
                r = count_project(srv, retained_token, "retained")
            except OSError:
                r = None
            if r is not None:
                retained = [r[0], round(time.time() - (r[2] >> 16) / 1000, 1)
                            if r[2] is not None else None]
        if retained is not None:
            retained.append(retained_files(folder))
        sample = {"minute": round(minute, 2), "phase": phase,
                  "retained": retained,
                  "alive": srv.alive(), "stats": st,
                  "acked": len(acked), "latency_ms": lat,
                  "non_2xx": dict(window.bad),
                  "longest_gap_ms": round(gap * 1000, 1),
                  "stalls": stalls, "load": os.getloadavg()[0]}
        samples.append(sample)
        with open(samples_path, "a") as f:
            f.write(json.dumps(sample) + "\n")
        sm = ", ".join(f"{k} {v[0]}/{v[1]}/{v[2]}ms n={v[3]}"
                       for k, v in sorted(lat.items())
                       if k in SUBMISSION_KINDS or k == "query")
        if st:
            log(f"[{minute:5.1f} min {phase}] anon {st['anon_mib']:.0f} MiB, "
                f"fds {st['fds']} (eventfd {st['eventfds']}), threads "
                f"{st['threads']}; acked {len(acked)}; gap "
                f"{gap * 1000:.0f} ms, stalls {stalls}; non-2xx "
                f"{dict(window.bad) or 0}; retained rows, oldest s, files "
                f"{retained}; load {sample['load']:.1f}")
            log(f"    p50/p99/max: {sm}")
        else:
            log(f"[{minute:5.1f} min {phase}] SERVER NOT RUNNING "
                f"({describe_exit(srv.proc.poll())})")
        window = Window()

    take_sample(0.0, "load")
    next_sample = t0 + args.sample_s
    died = False
    while time.monotonic() < end:
        drain(min(1.0, max(0.0, next_sample - time.monotonic())))
        if time.monotonic() >= next_sample:
            take_sample((time.monotonic() - t0) / 60, "load")
            next_sample += args.sample_s
        if not srv.alive():
            died = True
            log(f"SERVER DIED DURING THE LOAD: {describe_exit(srv.proc.poll())}"
                f"\n{srv.log_tail()}")
            break
    log("load ends; waiting for the senders")
    stop.set()
    periodic.stop.set()
    t_stop = time.monotonic()
    while any(p.is_alive() for p in procs) and time.monotonic() - t_stop < 200:
        drain(0.5)
    periodic.join()
    drain(1.0)
    for p in procs:
        if p.is_alive():
            p.kill()
    take_sample((time.monotonic() - t0) / 60, "load")
    load_end = time.monotonic()
    result["load_end"] = os.getloadavg()
    result["churn"] = periodic.churn_rounds
    result["totals"] = totals
    result["non_2xx"] = bad_totals
    result["retained_acked"] = retained_acked
    result["unanswered"] = len(unanswered)
    result["latency_total"] = {k: [round(pct(v, 50), 1), round(pct(v, 99), 1),
                                   round(max(v), 1), len(v)]
                               for k, v in all_lat.items()}
    result["stalls"] = {"count": stall_count,
                        "longest_ms": round(longest_stall[0] * 1000, 1),
                        "at_minute": round(longest_stall[1], 1)}
    log(f"acknowledged {len(acked)} reports of project main "
        f"({len(unanswered)} sent without a 2xx answer); retained "
        f"{retained_acked}; stalls over {args.stall_ms:.0f} ms: {stall_count}, "
        f"longest {longest_stall[0] * 1000:.0f} ms")

    present_unanswered = None

    def count(label):
        nonlocal present_unanswered
        c, waited = settle_count(srv, token, len(acked), 900)
        if c is None:
            entry = {"label": label, "error": "no count"}
        else:
            rows, unique, _ = c
            if present_unanswered is None and unanswered:
                present_unanswered = seqs_present(srv, token, unanswered[:200])
            extra = present_unanswered or 0
            entry = {"label": label, "acknowledged": len(acked),
                     "stored": rows, "distinct": unique,
                     "missing": max(0, len(acked) - (unique - extra)),
                     "twice": rows - unique, "waited_s": round(waited, 1)}
        r = count_project(srv, retained_token, "retained")
        if r is not None:
            rows, _, low = r
            entry["retained_files"] = retained_files(folder)
            entry["retained_rows"] = rows
            entry["retained_oldest_s"] = (
                round(time.time() - (low >> 16) / 1000, 1)
                if low is not None else None)
        result["counts"].append(entry)
        log(f"count {label}: {entry}")
        return entry

    if not died:
        count("after the load")
    st = proc_stats(srv.pid) if srv.alive() else None
    result["before_stop_stats"] = st
    secs, how = srv.stop()
    result["stops"] = [{"after": "load", "seconds": round(secs, 1),
                        "exit": how}]
    log(f"stopped in {secs:.1f} s: {how}")

    if start("restart 1 (at once)"):
        count("after restart 1")
        take_sample((time.monotonic() - t0) / 60, "restart 1")
        secs, how = srv.stop()
        result["stops"].append({"after": "restart 1", "seconds": round(secs, 1),
                                "exit": how})
        log(f"stopped in {secs:.1f} s: {how}")
    wait_until = load_end + args.retention_s + 30
    if time.monotonic() < wait_until:
        log(f"waiting {wait_until - time.monotonic():.0f} s: the second restart "
            f"comes past the retention age ({args.retention_s} s)")
        time.sleep(max(0, wait_until - time.monotonic()))
    if start("restart 2 (past the retention age)"):
        count("after restart 2")
        take_sample((time.monotonic() - t0) / 60, "restart 2")
        # Retention after the restart: the oldest report of "retained".
        t_r = time.monotonic()
        oldest = None
        while time.monotonic() - t_r < args.retention_wait_s:
            r = count_project(srv, retained_token, "retained")
            if r is not None:
                rows, _, low = r
                oldest = (rows, round(time.time() - (low >> 16) / 1000, 1)
                          if low is not None else None)
                if rows == 0 or retained_files(folder) == 0:
                    break
            time.sleep(5)
        result["retention_after_restart"] = {
            "files": retained_files(folder),
            "rows": oldest[0] if oldest else None,
            "oldest_s": oldest[1] if oldest else None,
            "seconds_after_ready": round(time.monotonic() - t_r, 1)}
        log(f"retained after restart 2: {result['retention_after_restart']}")
        take_sample((time.monotonic() - t0) / 60, "restart 2")
        secs, how = srv.stop()
        result["stops"].append({"after": "restart 2", "seconds": round(secs, 1),
                                "exit": how})
        log(f"stopped in {secs:.1f} s: {how}")
    return finish(result, srv, folder, args, failed or died, samples_path,
                  samples)


def load_line():
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (5 min {five:.1f}) on {os.cpu_count()} cores"


def finish(result, srv, folder, args, failed, samples_path, samples=()):
    result["errors"] = srv.error_lines()[:50]
    result["samples"] = list(samples)
    ok = not failed
    for c in result["counts"]:
        if c.get("missing", 1) != 0 or c.get("twice", 1) != 0:
            ok = False
    with open(os.path.join(folder, "result.json"), "w") as f:
        json.dump(result, f, indent=1)
    table = tables(result, args)
    with open(os.path.join(folder, "table.md"), "w") as f:
        f.write(table)
    print(table, flush=True)
    if args.keep or not ok:
        log(f"the run folder stays: {folder}")
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if ok else 1


def tables(result, args):
    out = []
    la, le = result["load_start"], result.get("load_end", result["load_start"])
    out.append(f"Run: `{result['command']}`; load average {la[0]:.1f} at the "
               f"start, {le[0]:.1f} at the end of the load, on "
               f"{os.cpu_count()} cores.\n")
    for s in result["starts"]:
        if not s["ok"]:
            out.append(f"**START FAILED**: {s['label']}, attempt {s['attempt']}: "
                       f"{s['failure']} (log {s['log']})\n")
    tot = result.get("totals", {})
    subs = sum(tot.get(k, 0) for k in SUBMISSION_KINDS)
    out.append(f"Submissions answered during the load: {subs} "
               f"({subs / max(1, result['minutes'] * 60):.0f}/s; "
               + ", ".join(f"{k} {tot.get(k, 0)}" for k in SUBMISSION_KINDS)
               + ").\n")
    out.append("| count | acknowledged | stored | missing | twice | "
               "retained rows (oldest s), files |")
    out.append("|---|---|---|---|---|---|")
    for c in result["counts"]:
        if "error" in c:
            out.append(f"| {c['label']} | {c['error']} | | | | |")
            continue
        out.append(f"| {c['label']} | {c['acknowledged']} | {c['stored']} | "
                   f"{c['missing']} | {c['twice']} | {c.get('retained_rows')} "
                   f"({c.get('retained_oldest_s')}), {c.get('retained_files')} |")
    out.append("")
    out.append("| minute | anonymous MiB | descriptors | eventfds | threads | "
               "JSON p50/p99/max ms | longest gap ms | retained rows "
               "(oldest s) files | load |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    marks = [m * 10 for m in range(int(args.minutes // 10) + 1)]
    if args.minutes < 10:
        marks = sorted({0, round(args.minutes / 2), round(args.minutes)})
    chosen = []
    load = [s for s in result["samples"] if s["phase"] == "load"]
    for m in marks:
        if load:
            chosen.append(min(load, key=lambda s: abs(s["minute"] - m)))
    chosen += [s for s in result["samples"] if s["phase"] != "load"]
    for s in chosen:
        st = s["stats"] or {}
        j = s["latency_ms"].get("json", ["-", "-", "-"])
        r = s.get("retained")
        ret = f"{r[0]} ({r[1]}) {r[2]}" if r else "-"
        label = f"{s['minute']:.1f}" + ("" if s["phase"] == "load"
                                         else f" ({s['phase']})")
        out.append(f"| {label} | {st.get('anon_mib', 0):.0f} | "
                   f"{st.get('fds', '-')} | {st.get('eventfds', '-')} | "
                   f"{st.get('threads', '-')} | {j[0]}/{j[1]}/{j[2]} | "
                   f"{s['longest_gap_ms']} | {ret} | {s['load']:.1f} |")
    out.append("")
    st = result.get("stalls", {})
    out.append(f"Submission stalls (no paced sender answered for "
               f"{args.stall_ms:.0f} ms or more): {st.get('count')}; the "
               f"longest {st.get('longest_ms')} ms at minute "
               f"{st.get('at_minute')}.")
    if "retention_after_restart" in result:
        r = result["retention_after_restart"]
        out.append(f"Retention after restart 2: {r['files']} report files and "
                   f"{r['rows']} rows left, the "
                   f"oldest {r['oldest_s']} s old, {r['seconds_after_ready']} "
                   f"s after ready.")
    starts = ", ".join(f"{s['label']} {'ready in ' + str(s['ready_s']) + ' s' if s['ok'] else 'FAILED'}"
                       for s in result["starts"])
    out.append(f"Starts: {starts}. Stops: " + ", ".join(
        f"after {s['after']} {s['seconds']} s ({s['exit']})"
        for s in result.get("stops", [])) + ".")
    out.append(f"Churn rounds (round, 2xx posts, counted): "
               f"{result.get('churn')}.")
    out.append("")
    out.append("| kind | requests | non-2xx | p50 ms | p99 ms | max ms |")
    out.append("|---|---|---|---|---|---|")
    lt = result.get("latency_total", {})
    for k in sorted(lt, key=lambda k: KIND_ORDER.index(k)
                    if k in KIND_ORDER else 99):
        v = lt[k]
        out.append(f"| {k} | {v[3]} | {result['non_2xx'].get(k, 0)} | {v[0]} "
                   f"| {v[1]} | {v[2]} |")
    if result["errors"]:
        out.append("")
        out.append(f"ERROR lines of the logs ({len(result['errors'])} shown):")
        out += ["    " + e for e in result["errors"][:20]]
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    sys.exit(main())
