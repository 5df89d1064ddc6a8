"""What the benchmark scripts share: a ravlend started on free loopback
ports with a temporary configuration, given a universe, a superuser, a
project and an API token through api/mox (as the README walkthrough does),
then stopped; nginx as the peer; wrk runs; processor time from /proc.

Used by bench/http, bench/ingest, bench/e2e and bench/query, whose --smoke
runs (bench.<name>.smoke in `make test`) keep all of it working.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


# Set by bench/quiet.sh: each server's data removed after its run is also
# written out and dropped from the caches before the next run starts. On
# an ext4 without a journal, a new inode is not taken from the inodes freed
# in the last minutes while their blocks are cached: every file created
# after a run's removal walks past the thousands its predecessor freed (an
# openat cost several times a file's whole creation with "sync" on), a
# toll of the benchmarks' order rather than of either server.
SETTLE_DISK = os.environ.get("RVL_BENCH_SETTLE_DISK") == "1"


def remove_run_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    if not SETTLE_DISK:
        return
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError:
        pass


def build_dir():
    return os.environ.get("BUILD", os.path.join(ROOT, "build")) + "/bench"


def ensure_built(*targets):
    """Configures the release benchmark build when needed and builds targets."""
    build = build_dir()
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DRVL_TESTS=OFF",
                        "-DRVL_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", os.environ.get("JOBS", "3"),
                    "--target", *targets], check=True, stdout=subprocess.DEVNULL)
    return build


def add_common_args(parser, disk=False):
    """--cores, --dir, --binary and --smoke, shared by the benchmarks. The
    data lives in /dev/shm unless `disk` (then /var/tmp, a real file
    system, by default)."""
    ncpu = os.cpu_count() or 2
    parser.add_argument("--cores", type=int, default=max(1, ncpu // 2),
                        help="server cores and submission units")
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    parser.add_argument("--dir", default="/var/tmp" if disk else shm,
                        help="where the server's temporary data lives")
    parser.add_argument("--binary", default=None,
                        help="a ravlend to run instead of building the release one")
    parser.add_argument("--smoke", action="store_true",
                        help="seconds, tiny sizes: shows that the benchmark works")
    parser.add_argument("--server-cpus", default=None,
                        help="the cores of the servers (ravlend and its peer "
                             "alike), a taskset list such as 4,5 or 4-5: a "
                             "run of N units or workers takes the first N")
    parser.add_argument("--wrk-cpus", default=None,
                        help="the cores of wrk, a taskset list (by default "
                             "the cores after the servers')")


def cpu_list(text):
    """The processors of a taskset list ("4,5", "4-7", "0-1,6")."""
    out = []
    for part in str(text).split(","):
        if "-" in part:
            lo, hi = part.split("-")
            out += range(int(lo), int(hi) + 1)
        elif part.strip():
            out.append(int(part))
    return out


def pinning(cores, args=None):
    """(server cpus, wrk cpus, wrk threads) of a run of `cores` units or
    workers: the first `cores` of --server-cpus (cores 0..cores-1 by
    default) and --wrk-cpus (the cores after the servers' by default; all
    of them on a machine that has no others). wrk runs a thread per core
    of its own, four at most."""
    ncpu = os.cpu_count() or 2
    given = getattr(args, "server_cpus", None)
    server = cpu_list(given)[:cores] if given else list(range(min(cores, ncpu)))
    if given and len(server) < cores:
        raise SystemExit(f"--server-cpus {given} has fewer than {cores} cores")
    wgiven = getattr(args, "wrk_cpus", None)
    if wgiven:
        wrk = cpu_list(wgiven)
    else:
        wrk = [c for c in range(ncpu) if c > max(server)] or list(range(ncpu))
    if set(server) & set(wrk):
        print(f"note: wrk shares cores with the servers ({server} / {wrk})",
              file=sys.stderr)
    return (",".join(map(str, server)), ",".join(map(str, wrk)),
            max(1, min(4, len(wrk))))


def load_line():
    """The machine's load as the tables state it."""
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (5 min {five:.1f}) on {os.cpu_count()} cores"


def server_binary(args):
    return args.binary or os.path.join(ensure_built("ravlend"), "server", "ravlend")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


# The memory bounds of the worst cases are the server's own: a sanitizer
# build keeps freed memory in its quarantine (256 MB by default), so its
# resident memory grows with the number of requests served, that is with the
# host's speed. Servers started here keep a small quarantine (an
# ASAN_OPTIONS that names one wins); a build without a sanitizer ignores it.
SERVER_QUARANTINE = "quarantine_size_mb=8:thread_local_quarantine_size_kb=256"


def server_env():
    """The environment of a server whose memory is bounded."""
    env = dict(os.environ)
    asan = env.get("ASAN_OPTIONS", "")
    if "quarantine_size_mb" not in asan:
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + SERVER_QUARANTINE
    return env


def proc_memory_kib(pid):
    """Resident and peak resident memory (KiB) of a running process."""
    rss = hwm = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
    except OSError:
        pass
    return rss, hwm


def _ticks(pid):
    """utime + stime of one process (all its threads), in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def _children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def cpu_seconds(pid):
    """Processor time used so far by a process and its living children
    (nginx's workers), from /proc/<pid>/stat."""
    total = 0
    for p in [pid] + _children(pid):
        try:
            total += _ticks(p)
        except (OSError, IndexError, ValueError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def to_ms(text):
    m = re.match(r"([0-9.]+)(us|ms|s|m)$", text)
    if not m:
        return float("nan")
    v, unit = float(m.group(1)), m.group(2)
    return {"us": v / 1000, "ms": v, "s": v * 1000, "m": v * 60000}[unit]


def run_wrk(port, lua, variables, seconds, conns, cpus, threads, path="",
            cpu_pid=None):
    """Runs wrk (pinned to `cpus`) with a Lua script and its environment
    variables; a dict of rate, percentiles, requests and failures, and with
    `cpu_pid` the processor time that process (and its children) used
    during the run, per request ("cpu_us")."""
    env = dict(os.environ, **variables)
    cmd = ["taskset", "-c", cpus, "wrk", f"-t{threads}", f"-c{conns}",
           f"-d{seconds}s", "--latency", "--timeout", "30s"]
    if lua:
        cmd += ["-s", lua]
    cmd.append(f"http://127.0.0.1:{port}{path}")
    before = cpu_seconds(cpu_pid) if cpu_pid else 0.0
    out = subprocess.run(cmd, env=env, capture_output=True, text=True,
                         check=True).stdout
    used = cpu_seconds(cpu_pid) - before if cpu_pid else 0.0
    r = {"out": out}
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    r["rps"] = float(m.group(1)) if m else 0.0
    m = re.search(r"(\d+) requests in", out)
    r["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    r["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                  r"timeout (\d+)", out)
    r["socket_errors"] = sum(int(x) for x in m.groups()) if m else 0
    for p in ("50", "99"):
        m = re.search(r"^\s+" + p + r"%\s+(\S+)", out, re.M)
        r["p" + p] = to_ms(m.group(1)) if m else float("nan")
    r["cpu_s"] = used
    r["cpu_us"] = used * 1e6 / r["requests"] if r["requests"] else float("nan")
    return r


def ratio(x, y, digits=2):
    """x / y as a table shows it; "-" when either is missing."""
    return f"{x / y:.{digits}f}" if y and x == x and y == y else "-"


def nginx_binary():
    return shutil.which("nginx") or "/usr/sbin/nginx"


# Debian's nginx-light comes with the echo module; its
# echo_read_request_body keeps a body in its file and lets the location
# answer 200 itself.
ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"

# The nginx peers of a submission run: the direct store decides the
# ratios; 204 (body discarded) and the store through a proxy are extra.
NGINX_PEERS = ("store", "204", "proxy")


class Nginx:
    """nginx (nginx-light) with `workers` workers pinned with `cpus`, on a
    free loopback port, access log off. `mode`:
      "file"   serves a 2-byte static file at every path;
      "return" answers 200 with a 2-byte body from its configuration;
      "store"  keeps each request body in a file of its own and answers 200
               once it is there, in the same location
               (client_body_in_file_only on, the body read by the echo
               module that nginx-light loads): what a user who keeps the
               bodies configures, and the least a crash server does per
               report;
      "204"    reads and discards each body, answering `return 204`;
      "proxy"  writes each body to a file (client_body_in_file_only clean,
               removed after the reply) and proxies the request without its
               body to a second server block answering 204: two HTTP
               exchanges per report (the peer of the earlier tables)."""

    def __init__(self, workers, cpus=None, workdir=None, mode="store"):
        self.dir = tempfile.mkdtemp(prefix="ravlen_bench_nginx_", dir=workdir)
        os.chmod(self.dir, 0o755)  # workers run as an unprivileged user
        for d in ("body", "www", "tmp"):
            os.makedirs(f"{self.dir}/{d}", exist_ok=True)
            os.chmod(f"{self.dir}/{d}", 0o777)
        with open(f"{self.dir}/www/ping", "w") as f:
            f.write("ok")
        self.port, inner = free_port(), free_port()
        location = {
            "file": f"root {self.dir}/www; try_files /ping =404;",
            "return": 'default_type text/plain; return 200 "ok";',
            "store": """client_body_in_file_only on;
            echo_read_request_body;
            echo_status 200;
            echo ok;""",
            "204": "return 204;",
            "proxy": """client_body_in_file_only clean;
            proxy_pass_request_body off;
            proxy_set_header Content-Length "";
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_pass http://stored;""",
        }[mode]
        load = (f"load_module {ECHO_MODULE};" if mode == "store" else "")
        conf = f"""{load}
worker_processes {workers};
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/nginx.err warn;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 60s;
    client_body_temp_path {self.dir}/body 1 2;
    proxy_temp_path {self.dir}/tmp;
    fastcgi_temp_path {self.dir}/tmp;
    uwsgi_temp_path {self.dir}/tmp;
    scgi_temp_path {self.dir}/tmp;
    upstream stored {{ server 127.0.0.1:{inner}; keepalive 64; }}
    server {{
        listen 127.0.0.1:{self.port};
        client_max_body_size 64m;
        client_body_buffer_size 16k;
        location / {{
            {location}
        }}
    }}
    server {{
        listen 127.0.0.1:{inner};
        location / {{ return 204; }}
    }}
}}
"""
        with open(self.dir + "/nginx.conf", "w") as f:
            f.write(conf)
        cmd = [nginx_binary(), "-c", self.dir + "/nginx.conf", "-p", self.dir]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.proc = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        if not wait_port(self.port):
            self.stop()
            raise RuntimeError("nginx did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        remove_run_dir(self.dir)


def http(method, url, body=None, timeout=600.0, headers=None):
    """(status, body text) of one request."""
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(url, data=data, method=method,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


class Ravlend:
    """ravlend -f on a temporary configuration; `units` submission units and
    as many dispatcher units on its one disk (each submission is written by
    one of the disk's dispatchers), pinned with `cpus` (a taskset list)
    when given; `sync`, the storage block's "sync" (each object flushed to
    the disk before it is acknowledged)."""

    def __init__(self, binary, units=1, cpus=None, workdir=None,
                 extra_config=None, sync=False):
        self.dir = tempfile.mkdtemp(prefix="ravlen_bench_", dir=workdir)
        conf = {
            "storage": {"sync": sync,
                        # A reserve in bytes rather than the default
                        # share of the file system: a host whose disk is
                        # over 95% full still runs the benchmark.
                        "disks": [{"name": "disk", "path": self.dir + "/disk",
                                   "concurrency": units,
                                   "reserve": 256 << 20}]},
            "configuration": self.dir + "/db/config.db",
            "varprefix": self.dir + "/run",
            "listener": {
                "http-console": {"threads": 1, "bind": [
                    {"hostname": "127.0.0.1", "service": "0"}]},
                "write": {"threads": units, "http_bind": [
                    {"hostname": "127.0.0.1", "service": "0"}]},
            },
            "console": {"bind": {"hostname": "127.0.0.1", "service": "0"}},
        }
        conf.update(extra_config or {})
        self.conf = self.dir + "/ravlend.conf"
        with open(self.conf, "w") as f:
            json.dump(conf, f)
        cmd = [binary, "-f", "-c", self.conf]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.log_path = self.dir + "/ravlend.log"
        self.log = open(self.log_path, "w+")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                     stderr=self.log, env=server_env())
        self.pid = self.proc.pid
        self.submit = self._port("http/writer")
        self.console = self._port("http/console")
        self.admin = self._port("http/mox")
        self._wait_ready()

    def _port(self, kind, timeout=120.0):
        pattern = re.compile(r"Listener type " + re.escape(kind) +
                             r" took free port (\d+)")
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with open(self.log_path) as f:
                m = pattern.search(f.read())
            if m:
                return int(m.group(1))
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        # The log goes with the run's directory: its end goes with the error.
        with open(self.log_path) as f:
            tail = "".join(f.readlines()[-20:])
        status = self.proc.poll()
        self.stop()
        raise RuntimeError(f"ravlend never bound {kind} (exit status {status}); "
                           f"the end of its log:\n{tail}")

    def _wait_ready(self, timeout=120.0):
        # The submission endpoint answers 503 until start-up is done.
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                status, _ = http("OPTIONS", self.url("/post"), timeout=2)
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("ravlend never became ready")

    def url(self, path, port=None):
        return f"http://127.0.0.1:{port or self.submit}{path}"

    def mox(self, actions):
        status, body = http("POST", self.url("/api/mox", self.admin),
                            json.dumps({"actions": actions}))
        reply = json.loads(body)
        for r in reply.get("results", []):
            if r.get("code") != 0:
                raise RuntimeError(f"api/mox refused: {body}")
        return reply

    def tenant(self, attributes=()):
        """Universe "bench", superuser "root", project "crashes", attributes
        (name, type) and an API token that may post, post synchronously and
        query; returns the token."""
        password = b"bench-password".hex()
        actions = [
            {"action": "create", "type": "configuration/universe",
             "object": {"name": "bench"}},
            {"action": "create", "type": "configuration/users",
             "object": {"username": "root", "email": "root@example.org",
                        "method": "password", "password": password,
                        "universe": 1, "superuser": 1}},
            {"action": "create", "type": "configuration/project",
             "object": {"universe": 1, "name": "crashes", "owner": 1}},
        ]
        for name, kind in attributes:
            actions.append({"action": "create", "type": "configuration/attribute",
                            "object": {"project": 1, "name": name, "type": kind,
                                       "description": name}})
        actions.append({"action": "create", "type": "configuration/api_token",
                        "object": {"id": "00", "project": 1, "owner": 1,
                                   "capabilities": "error:post sync:post query:post"}})
        reply = json.dumps(self.mox(actions))
        tokens = re.findall(r'"id": ?"([0-9a-f]{64})"', reply)
        if not tokens:
            raise RuntimeError(f"no token in {reply}")
        self.token = tokens[-1]
        return self.token

    def query(self, document, timeout=600.0):
        """api/query of the benchmark project: (status, parsed reply or text)."""
        status, body = http("POST", self.url(
            f"/api/query?universe=bench&project=crashes&token={self.token}",
            self.console), json.dumps(document), timeout=timeout)
        try:
            return status, json.loads(body)
        except ValueError:
            return status, body

    def count(self):
        """Rows of the project: the count of the one group of a fold."""
        status, reply = self.query({"fold": {"timestamp": [["range"]]}})
        if status != 200:
            return -1
        try:
            values = reply["response"]["values"]
            return int(values[0][2]) if values else 0
        except (KeyError, IndexError, TypeError, ValueError):
            return -1

    def memory_kib(self):
        return proc_memory_kib(self.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        remove_run_dir(self.dir)


class Sampler(threading.Thread):
    """Samples a process's resident memory every `period` seconds."""

    def __init__(self, pid, period=0.5):
        super().__init__(daemon=True)
        self.pid, self.period = pid, period
        self.samples = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            rss, _ = proc_memory_kib(self.pid)
            self.samples.append((time.monotonic(), rss))
            self.done.wait(self.period)

    def stop(self):
        self.done.set()
        self.join()
        return self.samples
