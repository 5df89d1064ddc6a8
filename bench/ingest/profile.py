#!/usr/bin/env python3
"""Where each report's processor time goes, ravlend and its peer side by
side, for every figure of the ingestion goal: a profile to take on a quiet
machine, whose tables show what stands between each figure and the goal.

    python3 bench/ingest/profile.py [--binary B] [--helper H]
        [--cases json4k-ka,json4k-close,json4k-2u,json32k-ka,json32k-2u,sync,
                 dump64k,dump1m]
        [--subjects ravlend,nginx,walk] [--seconds 4] [--connections C]
        [--server-cpus 4,5] [--wrk-cpus 6,7] [--frequency 3000]
        [--keep-data DIR] [--dir D] [--smoke] [--check]

Cases (default all):
  json4k-ka     JSON 4 KiB, 1 unit, keep-alive (64 connections)
  json4k-close  JSON 4 KiB, 1 unit, a new connection per report
  json4k-2u     JSON 4 KiB, 2 units (nginx 2 workers), keep-alive
  json32k-ka    JSON 32 KiB, 1 unit, keep-alive
  json32k-2u    JSON 32 KiB, 2 units (nginx 2 workers), keep-alive: beside
                json32k-ka, what a second unit costs a report
  sync          JSON 4 KiB, 8 clients: ravlend "sync" off and on, and nginx
  dump64k       the 64 KiB minidumps (1 unit, keep-alive, 8 connections),
                and the in-process walk of the same dumps
  dump1m        the ~900 KiB minidumps, likewise
The JSON bodies are bench/ingest/post.lua's; the minidumps are
bench/e2e/e2e_dump's rotating dumps with the streams of a Linux crash
reporter, posted by post_dump.lua with the project's symbols installed.

Method. Each server runs pinned to the first N of --server-cpus, wrk to
--wrk-cpus, after a one-second warm-up run that is not measured. While wrk
posts (--seconds) and until every accepted report is indexed, `perf record
-e cpu-clock -g` samples the server's process (nginx: its master and
workers) every 1/--frequency s of its processor time. Reports: ravlend's
accepted reports as api/query counts them (each run checks they all are);
nginx's 2xx replies. Processor time: the process's utime + stime from
/proc over the load and the indexing (as the ingest benchmark measures
it), divided by the reports. Each category's share of the samples times
that time per report gives its µs per report; perf's own clock (samples
times the period) is shown beside /proc's as a check. The in-process walk
(`e2e_dump walk`, the dumps in the same turn, pinned to the first server
core, --seconds after one cold load) is recorded whole: its time per dump
is perf's clock over the dumps it walked (rate x seconds + 1), which on a
quiet machine is 1 / its rate.
Work the kernel does in its own threads (writeback, the journal) is in
neither process and in no figure.

Categories. A sample in the kernel is attributed by its call chain, not by
its leaf symbol (in this VM `pvm_irq_enable` soaks up the time of every
point where interrupts are enabled again):
  1. a network receive in a softirq (net_rx_action, process_backlog)
     -> kernel network, whatever it interrupted;
  2. the system call is the first __x64_sys_* / __do_sys_* / ksys_* frame
     from the entry side; fsync, fdatasync, sync_file_range -> flushes
     (with what they wait on);
  3. a context switch (__schedule, finish_task_switch) anywhere else ->
     scheduling and hand-offs;
  4. by the system call (SYSCALLS below); read, write, readv, writev and
     close by what the chain reaches: sockets -> network, eventfd, pipes ->
     hand-offs, ext4 and the page cache -> file data, a file's release ->
     metadata;
  5. no system call: page faults of user space -> page faults; entry or
     exit code (do_syscall_64, syscall_exit_to_user_mode) -> system-call
     entry/exit; timers and other interrupts -> kernel other.
A sample on one of libc's system-call wrappers (write, __libc_recv) is
where the kernel returned to user space: system-call entry/exit.
A sample in user space is attributed by its leaf (user call chains are
not kept in a build without frame pointers): libc's malloc family and
operator new/delete -> memory allocator; json-c -> JSON parsing;
libhttp_parser and nginx's ngx_http_parse_* -> HTTP parsing; libcrypto ->
fingerprint and hashing; and in ravlend (or e2e_dump) by the source file
that defines the symbol, found in the object files of its build tree
(OBJECT_RULES): lib/rvldb -> column database; dumpkit, libminidump and
the minidump adapter -> minidump parsing and stack walking; the JSON
adapter (the skimmer and view) and the typed JSON readers -> JSON parsing;
the HTTP request parser -> HTTP parsing; the digest and call stack code
(the fingerprint) -> fingerprint and hashing; everything else -> other
user space.

Output: per case a table of µs per report (and share) per category for
each subject, then the symbols (user space) or "system call: function"
(kernel) that cost the most in the largest categories. --check exits 1
unless every subject's shares sum to 100% and the categories every server
shows (network, file metadata, system-call entry/exit; JSON parsing for
ravlend's JSON, the walk for the walk) are among them; exit status 77 when
perf cannot record here.
"""

import argparse
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import ravlend_bench as rb  # noqa: E402
import ingest_bench as ib  # noqa: E402
import e2e_bench as eb  # noqa: E402

CATEGORIES = [
    ("net", "kernel network"),
    ("fdata", "kernel file data"),
    ("fmeta", "kernel file metadata"),
    ("flush", "flushes"),
    ("sched", "scheduling and hand-offs"),
    ("entry", "system-call entry/exit"),
    ("fault", "page faults"),
    ("kother", "kernel other"),
    ("alloc", "memory allocator"),
    ("http", "HTTP parsing"),
    ("json", "JSON parsing"),
    ("dump", "minidump parsing and stack walking"),
    ("hash", "fingerprint and hashing"),
    ("rvldb", "column database"),
    ("user", "other user space"),
]
NAMES = dict(CATEGORIES)

SYSCALLS = {
    "net": "accept accept4 recvfrom recvmsg recvmmsg sendto sendmsg sendmmsg "
           "shutdown socket setsockopt getsockopt getsockname getpeername "
           "connect listen bind",
    "fdata": "pread64 pwrite64 preadv pwritev preadv2 pwritev2 fallocate "
             "ftruncate truncate copy_file_range",
    "fmeta": "open openat openat2 creat rename renameat renameat2 stat lstat "
             "fstat newstat newlstat newfstat newfstatat statx unlink unlinkat "
             "mkdir mkdirat rmdir link linkat symlink symlinkat getdents "
             "getdents64 access faccessat faccessat2 chmod fchmod fchmodat "
             "chown fchown fchownat utimensat readlink readlinkat lseek",
    "flush": "fsync fdatasync sync_file_range syncfs sync msync",
    "sched": "epoll_wait epoll_pwait epoll_pwait2 epoll_ctl futex nanosleep "
             "clock_nanosleep sched_yield poll ppoll select pselect6 eventfd2 "
             "io_uring_enter",
}
SYSCALL_CATEGORY = {name: cat for cat, names in SYSCALLS.items()
                    for name in names.split()}
# read, write, close and the like: by what the chain reaches.
FD_MARKERS = [
    ("net", re.compile(r"^(tcp_|inet_|sock_|__sock_|sk_|skb_|__skb|ip_|__ip_|"
                       r"unix_|__sys_sendmsg|__sys_recvmsg|__dev_queue_xmit)")),
    ("sched", re.compile(r"^(eventfd_|pipe_|anon_pipe)")),
    ("fdata", re.compile(r"^(ext4_file_|ext4_buffered|ext4_da_write|ext4_dio|"
                         r"generic_perform_write|filemap_|generic_file_|iomap_|"
                         r"copy_page_|zero_user|__generic_file)")),
    ("fmeta", re.compile(r"^(__fput|ext4_release_file|dput|filp_close)")),
]
SYSCALL_FRAME = re.compile(r"^(?:__x64_sys_|__ia32_sys_|__do_sys_|__se_sys_|"
                           r"ksys_)(\w+?)(?:\.\w+\.\d+)?$")
SOFTIRQ_NET = re.compile(r"^(net_rx_action|process_backlog|__napi_poll|"
                         r"__netif_receive_skb)")
SWITCH = re.compile(r"^(__schedule|schedule|finish_task_switch|"
                    r"preempt_schedule\w*|schedule_hrtimeout\w*)(\.\w+\.\d+)?$")
ENTRY = re.compile(r"^(do_syscall_64|entry_SYSCALL|syscall_exit|"
                   r"exit_to_user_mode|syscall_enter_from_user_mode|"
                   r"syscall_trace_enter|__syscall_exit)")
FAULT = re.compile(r"^(asm_exc_page_fault|exc_page_fault|do_user_addr_fault|"
                   r"handle_mm_fault)")
INTERRUPT = re.compile(r"^(asm_sysvec_|asm_common_interrupt|sysvec_|"
                       r"irqentry_|irq_exit)")
# Frames that only enable interrupts or release a lock: skipped when a
# kernel sample is named.
TRIVIAL = re.compile(r"^(pvm_|__raw_callee_save|_raw_spin_unlock|"
                     r"__local_bh_enable|native_irq)")

ALLOC = re.compile(r"^(_int_malloc|_int_free|_int_realloc|_int_memalign|"
                   r"malloc|free|calloc|realloc|cfree|sysmalloc|"
                   r"malloc_consolidate|unlink_chunk|tcache_\w+|"
                   r"__libc_(malloc|free|calloc|realloc|memalign)|"
                   r"__GI___libc_(malloc|free|calloc|realloc)|_mid_memalign|"
                   r"posix_memalign|aligned_alloc|__posix_memalign|"
                   r"_Zn[wa]\w+|_Zd[la]\w+|"
                   r"(__interceptor_|___interceptor_)?(malloc|free|calloc|realloc)|"
                   r"_ZN6__asan9Allocator\w+|_ZN11__sanitizer\w*Allocator\w+)"
                   r"(\.\w+\.\d+)?$")
# The source files of ravlend's (and e2e_dump's) own symbols, by the
# path of their object files in the build tree.
OBJECT_RULES = [
    ("rvldb", re.compile(r"/rvldb[^/]*\.dir/|/lib/rvldb/")),
    ("dump", re.compile(r"dumpkit|minidump|/adapters/native/")),
    ("json", re.compile(r"/adapters/json/|/json_access\.cc\.o$|"
                        r"/request_json\.cc\.o$|/qf[^/]*\.dir/json\.cc\.o$")),
    ("http", re.compile(r"/http/request\.cc\.o$")),
    ("hash", re.compile(r"/base/digest\.cc\.o$|/callstack/")),
]
DSO_RULES = [
    ("json", re.compile(r"libjson-c\.so")),
    ("http", re.compile(r"libhttp_parser\.so")),
    ("hash", re.compile(r"libcrypto\.so")),
]


# libc's system-call wrappers, by their names (__GI___libc_open: open).
WRAPPED = set(SYSCALL_CATEGORY) | set(
    "read write readv writev close recv send pread pwrite open ioctl fcntl fstatat "
    "epoll_wait accept4 eventfd_write eventfd_read".split())


def wrapper(sym):
    return re.sub(r"64$", "", re.sub(r"^(__GI_)?(__libc_|___|__)?", "", sym))


def is_kernel(dso):
    return dso.startswith("[kernel") or dso.startswith("[ext4") or (
        dso.startswith("[") and dso not in ("[unknown]", "[vdso]", "[vsyscall]",
                                            "[heap]", "[stack]", "[anon]"))


def clean(sym):
    sym = re.sub(r"@.*$", "", sym)
    return re.sub(r"\.(part|isra|constprop|cold|lto_priv)\.?\d*$", "", sym)


def system_call(names):
    """The system call of a kernel chain (leaf first): the first
    __x64_sys_* (or __do_sys_*, ksys_*) frame from the entry side, else
    the handler do_syscall_64 called (do_writev: writev); None outside
    one."""
    for n in reversed(names):
        m = SYSCALL_FRAME.match(n)
        if m:
            return m.group(1)
    if "do_syscall_64" in names:
        i = names.index("do_syscall_64")
        if i > 0 and not TRIVIAL.match(names[i - 1]) and not ENTRY.match(names[i - 1]):
            return re.sub(r"^(do_sys_|do_|__sys_|sys_)", "", names[i - 1])
    return None


def classify_kernel(names):
    """(category, key) of a kernel call chain (leaf first, symbol names)."""
    leaf = next((n for n in names if not TRIVIAL.match(n)), names[0] if names else "?")
    if any(SOFTIRQ_NET.match(n) for n in names):
        return "net", "softirq: " + leaf
    call = system_call(names)
    if call in ("fsync", "fdatasync", "sync_file_range", "syncfs", "sync", "msync"):
        return "flush", f"{call}: {leaf}"
    if any(SWITCH.match(n) for n in names):
        return "sched", f"{call or 'context switch'}: {leaf}"
    if call:
        cat = SYSCALL_CATEGORY.get(call)
        if cat is None:
            for c, marker in FD_MARKERS:
                if any(marker.match(n) for n in names):
                    cat = c
                    break
        if cat is None:
            cat = "fmeta" if call == "close" else "kother"
        return cat, f"{call}: {leaf}"
    if any(FAULT.match(n) for n in names):
        return "fault", leaf
    if any(ENTRY.match(n) for n in names):
        return "entry", "entry/exit: " + leaf
    if any(INTERRUPT.match(n) for n in names):
        return "kother", "interrupt: " + leaf
    return "kother", leaf


def classify(frames, objects=None):
    """The category and the key (a symbol, or "system call: function") of
    one sample: `frames` its call chain as (symbol, dso) pairs, leaf first;
    `objects` {symbol: category} of the server's own symbols (from its
    build tree). A pure function: bench/ingest/profile_test.py."""
    objects = objects or {}
    kernel = []
    for sym, dso in frames:
        if not is_kernel(dso):
            break
        kernel.append(clean(sym))
    if kernel:
        cat, key = classify_kernel(kernel)
        if key.startswith("interrupt: ") and len(frames) > len(kernel):
            # The interrupted code names an interrupt of user space.
            key = "interrupt: in " + clean(frames[len(kernel)][0])
        return cat, key
    if not frames:
        return "user", "[unknown]"
    sym, dso = frames[0]
    sym = clean(sym)
    base = os.path.basename(dso)
    if ALLOC.match(sym) and (base.startswith(("libc.", "libc-", "libstdc++",
                                              "libasan")) or sym.startswith("_Z")):
        return "alloc", sym
    for cat, rule in DSO_RULES:
        if rule.search(base):
            return cat, sym
    if base.startswith("libc.") and wrapper(sym) in WRAPPED:
        # Samples on a system call's wrapper fall where the kernel returned.
        return "entry", "return to user: " + wrapper(sym)
    if sym.startswith("ngx_http_parse"):
        return "http", sym
    if sym in objects:
        return objects[sym], sym
    return "user", sym if sym != "[unknown]" else f"[unknown] ({base})"


def build_root(binary):
    """The build tree a binary was linked in (its CMakeCache.txt), or None."""
    d = os.path.dirname(os.path.abspath(binary))
    while d != "/":
        if os.path.exists(os.path.join(d, "CMakeCache.txt")):
            return d
        d = os.path.dirname(d)
    return None


NM_LINE = re.compile(r"^(.*\.o):[0-9a-f]*\s+(\w)\s+(\S+)$")


def object_index(binaries):
    """{symbol: category} of the functions defined by the object files of
    the binaries' build trees that OBJECT_RULES place (tests left out)."""
    index = {}
    for root in sorted({r for r in map(build_root, binaries) if r}):
        objs = []
        for d, dirs, files in os.walk(root):
            dirs[:] = [x for x in dirs if "test" not in x and x != "_deps"]
            for f in files:
                if f.endswith(".o"):
                    path = os.path.join(d, f)
                    cat = next((c for c, r in OBJECT_RULES if r.search(path)), None)
                    if cat:
                        objs.append((path, cat))
        for i in range(0, len(objs), 200):
            chunk = dict(objs[i:i + 200])
            out = subprocess.run(["nm", "-A", "--defined-only", *chunk],
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                m = NM_LINE.match(line)
                if m and m.group(2) in "tTwW" and m.group(1) in chunk:
                    index.setdefault(m.group(3), chunk[m.group(1)])
    return index


def parse_perf(path, demangle=False):
    """The samples of a perf.data: [(thread name, period, frames)], each
    frame (symbol, object); C++ symbols demangled when asked."""
    cmd = ["perf", "script", "-i", path, "-F", "comm,tid,period,ip,sym,dso"]
    if not demangle:
        cmd.append("--no-demangle")
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    samples, frames, head = [], None, None
    frame = re.compile(r"^\s+[0-9a-f]+ (.*) \((.*)\)$")
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line[0].isspace():
            if head:
                samples.append((head[0], head[1], frames))
            f = line.split()
            head, frames = (" ".join(f[:-2]), int(f[-1])), []
            continue
        m = frame.match(line)
        if m and frames is not None:
            sym = m.group(1)
            sym = re.sub(r"\+0x[0-9a-f]+$", "", sym)
            frames.append((sym, m.group(2)))
    if head:
        samples.append((head[0], head[1], frames))
    return samples


class Profile:
    """A subject's samples by category, key and thread."""

    def __init__(self, samples, objects):
        self.total = 0
        self.cats = collections.Counter()
        self.keys = collections.defaultdict(collections.Counter)
        self.threads = collections.Counter()
        self.clock_s = 0.0
        for comm, period, frames in samples:
            cat, key = classify(frames, objects)
            self.total += 1
            self.cats[cat] += 1
            self.keys[cat][key] += 1
            self.threads[comm] += 1
            self.clock_s += period / 1e9

    def share(self, cat):
        return self.cats[cat] / self.total if self.total else 0.0


def perf_works(tmp):
    """Whether perf can sample cpu-clock with call chains here."""
    try:
        r = subprocess.run(["perf", "record", "-e", "cpu-clock", "-g", "-N", "-q",
                            "-o", os.path.join(tmp, "probe.data"), "--", "true"],
                           capture_output=True, timeout=60)
        return r.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class Recorder:
    """perf record of running processes, from start() until stop()."""

    def __init__(self, path, a):
        self.path, self.a = path, a

    def start(self, pids):
        self.proc = subprocess.Popen(
            ["perf", "record", "-e", "cpu-clock", "-c", str(self.a.period), "-g",
             "-N", "-q", "-o", self.path, "-p", ",".join(map(str, pids))],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        end = time.monotonic() + 30
        while time.monotonic() < end and not (
                os.path.exists(self.path) and os.path.getsize(self.path) > 0):
            time.sleep(0.05)
        time.sleep(0.5)  # every thread attached

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        self.proc.wait()


CASES = {
    "json4k-ka": ("JSON 4 KiB, 1 unit, keep-alive", "json", 4096, 1, "keepalive", 64),
    "json4k-close": ("JSON 4 KiB, 1 unit, a new connection per report", "json",
                     4096, 1, "close", 64),
    "json4k-2u": ("JSON 4 KiB, 2 units, keep-alive", "json", 4096, 2, "keepalive", 64),
    "json32k-ka": ("JSON 32 KiB, 1 unit, keep-alive", "json", 32768, 1, "keepalive", 64),
    "json32k-2u": ("JSON 32 KiB, 2 units, keep-alive", "json", 32768, 2, "keepalive", 64),
    "sync": ("JSON 4 KiB, 1 unit, keep-alive, 8 clients, \"sync\" off and on",
             "json", 4096, 1, "keepalive", 8),
    "dump64k": ("minidumps of 64 KiB, 1 unit, keep-alive", "dump", "64k", 1,
                "keepalive", 8),
    "dump1m": ("minidumps of ~900 KiB, 1 unit, keep-alive", "dump", "1m", 1,
               "keepalive", 8),
}


class Session:
    """What the cases share: binaries, the dumps' work directory, the
    object index, where perf's files go."""

    def __init__(self, a):
        self.a = a
        self.tmp = tempfile.mkdtemp(prefix="ravlen_profile_", dir=a.dir)
        self.data = a.keep_data or self.tmp
        os.makedirs(self.data, exist_ok=True)
        self.work = None
        self.objects = object_index([a.binary] + ([a.helper] if a.helper else []))
        self.failures = []

    def dumps(self):
        if self.work is None:
            self.work = os.path.join(self.tmp, "dumps")
            os.makedirs(self.work)
            subprocess.run([self.a.helper, "prepare", self.work, "16"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.work

    def record(self, name, pids, run):
        """Runs `run()` while perf records `pids`; (its result, Profile)."""
        path = os.path.join(self.data, name + ".perf.data")
        rec = Recorder(path, self.a)
        rec.start(pids)
        try:
            result = run()
        finally:
            rec.stop()
        return result, self.profile(path)

    def profile(self, path):
        """The Profile of a perf.data, which is removed unless kept."""
        prof = Profile(parse_perf(path), self.objects)
        if not self.a.keep_data:
            os.remove(path)
        return prof

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def setup(s, case):
    """What a server run of a case takes: its kind, units, connection mode;
    the pinning; wrk's script, variable and bodies; the load (what
    ib.measure_ravlend and ib.wrk read)."""
    _, kind, body, units, mode, conns = CASES[case]
    c = types.SimpleNamespace(kind=kind, units=units, mode=mode)
    c.cpus, c.wcpus, c.threads = rb.pinning(units, s.a)
    if kind == "json":
        c.lua, c.var, c.value = ib.LUA, "BODY_SIZE", body
    else:
        c.lua, c.var = eb.LUA, "DUMP_FILE"
        _, c.value = eb.dump_bodies(s.dumps(), [body])[0]
    c.load = types.SimpleNamespace(seconds=s.a.seconds, drain_limit_s=120.0,
                                   connections=s.a.connections or conns)
    c.warm = types.SimpleNamespace(**dict(vars(c.load), seconds=s.a.warmup_s))
    return c


def profile_ravlend(s, case, label, sync=False):
    c = setup(s, case)
    server = rb.Ravlend(s.a.binary, units=c.units, cpus=c.cpus, workdir=s.a.dir,
                        sync=sync)
    try:
        server.tenant()
        base = 0
        if c.kind == "dump":
            eb.install_symbols(server, s.dumps())
            status, _, _ = eb.submit_sync(server, os.path.join(s.dumps(), "crash.dmp"), 120)
            base = 1 if status == 200 else 0
        fmt = "minidump" if c.kind == "dump" else "json"
        path = f"/post?format={fmt}&token={server.token}"

        def run(load, base):
            return ib.measure_ravlend(server, path, c.value, load, c.wcpus, c.threads,
                                      c.mode, base, c.lua, c.var)
        if s.a.warmup_s:
            base += run(c.warm, base)["indexed"]
        r, prof = s.record(f"{case}-{label}", [server.pid], lambda: run(c.load, base))
        if r["drain_s"] is None or r["indexed"] < r["ok"] or r["non2xx"]:
            s.failures.append(f"{case} {label}: {r['indexed']} of {r['ok']} accepted "
                              f"reports indexed, {r['non2xx']} refused")
        return {"label": label, "reports": r["ok"], "cpu_us": r["cpu_us"],
                "note": f"{r['ok']} reports accepted, {r['indexed']} counted by "
                        f"api/query, {r['rps']:.0f} req/s", "profile": prof}
    finally:
        server.stop()


def profile_nginx(s, case):
    c = setup(s, case)
    nginx = rb.Nginx(c.units, cpus=c.cpus, workdir=s.a.dir, mode="store")
    try:
        def run(load):
            return ib.wrk(nginx.port, "/post", c.value, load.seconds, load.connections,
                          c.wcpus, c.threads, c.mode, cpu_pid=nginx.pid, lua=c.lua,
                          body_var=c.var)
        # The master listens before it starts its workers.
        end = time.monotonic() + 30
        while len(rb._children(nginx.pid)) < c.units and time.monotonic() < end:
            time.sleep(0.05)
        if s.a.warmup_s:
            run(c.warm)
        pids = [nginx.pid] + rb._children(nginx.pid)
        r, prof = s.record(f"{case}-nginx", pids, lambda: run(c.load))
        ok = r["requests"] - r["non2xx"]
        if r["non2xx"] or not ok:
            s.failures.append(f"{case} nginx: {ok} stored, {r['non2xx']} refused")
        return {"label": "nginx store", "reports": ok, "cpu_us": r["cpu_us"],
                "note": f"{ok} bodies stored, {r['rps']:.0f} req/s", "profile": prof}
    finally:
        nginx.stop()


WALK = "in-process walk"


def profile_walk(s, case):
    """The in-process walk of the case's dumps on the first server core."""
    _, _, body, _, _, _ = CASES[case]
    work = s.dumps()
    _, path = eb.dump_bodies(work, [body])[0]
    files = ":".join(os.path.basename(p) for p in path.split(":"))
    cpus, _, _ = rb.pinning(1, s.a)
    data = os.path.join(s.data, f"{case}-walk.perf.data")
    out = subprocess.run(
        ["perf", "record", "-e", "cpu-clock", "-c", str(s.a.period), "-g", "-N",
         "-q", "-o", data, "--", "taskset", "-c", cpus, s.a.helper, "walk", work,
         str(s.a.seconds), files], check=True, capture_output=True, text=True).stdout
    f = out.split()
    rate = float(f[f.index("walk") + 1])
    prof = s.profile(data)
    dumps = int(rate * s.a.seconds) + 1
    return {"label": WALK, "reports": dumps,
            "cpu_us": prof.clock_s * 1e6 / dumps,
            "note": f"{dumps} dumps walked, {rate:.1f} dumps/s on core {cpus} "
                    f"(processor time: perf's clock)", "profile": prof}


def demangle(names):
    """Readable names (no parameter lists) of mangled symbols."""
    if not names or not shutil.which("c++filt"):
        return {n: n for n in names}
    out = subprocess.run(["c++filt", "-p"], input="\n".join(names),
                         capture_output=True, text=True).stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def us(x):
    return f"{x:.1f}" if x == x else "-"


def report(case, subjects, a):
    title = CASES[case][0]
    print(f"\n### {case}: {title}\n")
    for r in subjects:
        p = r["profile"]
        threads = ", ".join(f"{t} {n * 100 / p.total:.0f}%"
                            for t, n in p.threads.most_common(4)) if p.total else "-"
        print(f"- {r['label']}: {r['note']}; {us(r['cpu_us'])} µs CPU a report "
              f"(perf's clock {us(p.clock_s * 1e6 / r['reports']) if r['reports'] else '-'}); "
              f"{p.total} samples; threads {threads}")
    print()
    print("| category | " + " | ".join(f"{r['label']} µs/report | %" for r in subjects) + " |")
    print("|---|" + "---|---|" * len(subjects))
    for cat, name in CATEGORIES:
        if not any(r["profile"].cats[cat] for r in subjects):
            continue
        cells = []
        for r in subjects:
            sh = r["profile"].share(cat)
            cells.append(f"{us(sh * r['cpu_us'])} | {sh * 100:.1f}")
        print(f"| {name} | " + " | ".join(cells) + " |")
    print("| total | " + " | ".join(
        f"{us(r['cpu_us'])} | {sum(r['profile'].share(c) for c, _ in CATEGORIES) * 100:.1f}"
        for r in subjects) + " |")
    for r in subjects:
        p = r["profile"]
        if not p.total:
            continue
        print(f"\nTop of {r['label']}'s largest categories (µs per report):")
        per = r["cpu_us"] / p.total
        for cat, n in p.cats.most_common(a.top_categories):
            # Kernel keys ("system call: function") by system call, with
            # their costliest functions.
            groups = collections.defaultdict(collections.Counter)
            for k, c in p.keys[cat].items():
                g, _, leaf = k.partition(": ")
                groups[g][leaf] += c
            top = sorted(groups.items(), key=lambda kv: -sum(kv[1].values()))
            top = top[:a.top_symbols]
            names = demangle([g for g, _ in top])
            parts = []
            for g, leaves in top:
                inner = ", ".join(f"{leaf} {us(c * per)}" for leaf, c in
                                  leaves.most_common(3) if leaf)
                parts.append(f"{names[g]} {us(sum(leaves.values()) * per)}" +
                             (f" ({inner})" if inner else ""))
            print(f"- {NAMES[cat]} {us(n * per)}: " + "; ".join(parts))
    sys.stdout.flush()


# The categories every subject of a submission case shows (--check); the
# walk receives and stores nothing; ravlend also parses its reports.
SERVER_CATEGORIES = ("net", "fmeta", "entry")


def check(case, subjects):
    """The categorisation's own check (--check): each subject's shares sum
    to 100% and the categories it must show are there."""
    bad = []
    for r in subjects:
        p = r["profile"]
        total = sum(p.share(c) for c, _ in CATEGORIES)
        if not p.total or abs(total - 1) > 0.005:
            bad.append(f"{case} {r['label']}: shares sum to {total * 100:.1f}%")
            continue
        want = (("dump",) if r["label"] == WALK else SERVER_CATEGORIES +
                (("json",) if r["label"].startswith("ravlend") and
                 CASES[case][1] == "json" else ()))
        for c in want:
            if not p.cats[c]:
                bad.append(f"{case} {r['label']}: no sample in {NAMES[c]}")
    return bad


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--subjects", default="ravlend,nginx,walk")
    p.add_argument("--seconds", type=int, default=4)
    p.add_argument("--warmup-s", type=int, default=1)
    p.add_argument("--connections", type=int, default=0,
                   help="instead of each case's own (64 for JSON, 8 for sync "
                        "and minidumps)")
    p.add_argument("--frequency", type=int, default=3000,
                   help="samples per second of processor time")
    p.add_argument("--top-categories", type=int, default=4)
    p.add_argument("--top-symbols", type=int, default=5)
    p.add_argument("--keep-data", default=None,
                   help="keep perf's files (<case>-<subject>.perf.data) here")
    p.add_argument("--helper", default=None,
                   help="an e2e_dump to run instead of building the release one")
    p.add_argument("--check", action="store_true",
                   help="exit 1 when a subject's categories do not add up")
    rb.add_common_args(p, disk=True)
    a = p.parse_args()
    if a.smoke:
        a.seconds, a.warmup_s = 1, 0
        a.connections = a.connections or 4
        if a.cases == ",".join(CASES):
            a.cases = "json4k-ka"
    a.period = 10 ** 9 // a.frequency
    cases = [c for c in a.cases.split(",") if c]
    for c in cases:
        if c not in CASES:
            sys.exit(f"unknown case {c} (cases: {', '.join(CASES)})")
    subjects = set(x for x in a.subjects.split(",") if x)
    if not shutil.which("nginx") and not os.path.exists(rb.nginx_binary()):
        print("nginx is missing (scripts/deps/bench.txt): ravlend alone")
        subjects.discard("nginx")
    tmp = tempfile.mkdtemp(prefix="ravlen_perf_probe_")
    works = perf_works(tmp)
    shutil.rmtree(tmp, ignore_errors=True)
    if not works:
        print("perf cannot record cpu-clock with call chains here: skipped")
        return 77
    dumps = any(CASES[c][1] == "dump" for c in cases)
    if not (a.binary and (a.helper or not dumps)):
        build = rb.ensure_built("ravlend", *(["e2e_dump"] if dumps else []))
        a.binary = a.binary or os.path.join(build, "server", "ravlend")
        a.helper = a.helper or os.path.join(build, "bench", "e2e", "e2e_dump")
    cpus, wcpus, _ = rb.pinning(max(CASES[c][3] for c in cases), a)
    print(f"profile: {a.seconds} s of load a case after {a.warmup_s} s of warm-up; "
          f"servers on cores {cpus} (the first N for N units), wrk on {wcpus}; "
          f"perf record -e cpu-clock -g every {a.period / 1000:.0f} µs of processor "
          f"time; data in {a.dir}; {rb.load_line()} at the start")
    s = Session(a)
    bad = []
    try:
        for case in cases:
            kind = CASES[case][1]
            done = []
            if "ravlend" in subjects:
                if case == "sync":
                    done.append(profile_ravlend(s, case, "ravlend sync off"))
                    done.append(profile_ravlend(s, case, "ravlend sync on", sync=True))
                else:
                    done.append(profile_ravlend(s, case, "ravlend"))
            if "nginx" in subjects:
                done.append(profile_nginx(s, case))
            if "walk" in subjects and kind == "dump":
                done.append(profile_walk(s, case))
            report(case, done, a)
            if a.check:
                bad += check(case, done)
    finally:
        s.close()
    print(f"\nload at the end: {rb.load_line()}")
    for f in s.failures + bad:
        print("OUTSIDE: " + f)
    return 1 if s.failures or bad else 0


if __name__ == "__main__":
    sys.exit(main())
