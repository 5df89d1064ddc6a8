"""A ravlend for the benchmarks: started on free loopback ports with a
temporary configuration, given a universe, a superuser, a project and an API
token through api/mox (as the README walkthrough does), then stopped.

Used by bench/ingest and bench/query; nothing here is part of `make test`.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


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


def add_common_args(parser):
    """--cores, --dir and --binary, shared by the benchmarks."""
    ncpu = os.cpu_count() or 2
    parser.add_argument("--cores", type=int, default=max(1, ncpu // 2),
                        help="server cores and submission units")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the server's temporary data lives")
    parser.add_argument("--binary", default=None,
                        help="a ravlend to run instead of building the release one")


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
    when given."""

    def __init__(self, binary, units=1, cpus=None, workdir=None,
                 extra_config=None):
        self.dir = tempfile.mkdtemp(prefix="ravlen_bench_", dir=workdir)
        conf = {
            "storage": {"disks": [{"name": "disk", "path": self.dir + "/disk",
                                   "concurrency": units}]},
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
                                     stderr=self.log)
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
        self.stop()
        raise RuntimeError(f"ravlend never bound {kind}; see {self.log_path}")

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
        shutil.rmtree(self.dir, ignore_errors=True)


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
