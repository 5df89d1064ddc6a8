// The live-process target on Linux: ptrace attach and stop, task
// enumeration, registers, /proc maps, status and environment, memory reads
// through /proc/PID/mem, and detach with signal re-injection.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "rovar/target/target.h"
#include "td.h"

namespace {

// Bits of vx_target_process::flags. os_stop sets TARGET_STOPPED, op_attach sets TARGET_ATTACHED as
// its last step, and op_detach clears both.
enum : uint32_t {
	TARGET_ATTACHED = 0x1,
	TARGET_STOPPED = 0x2,
	TARGET_TD = 0x4
};
// Bits of one thread's record. THREAD_STOPPED lets os_stop return without waiting for an event
// that was already consumed.
enum : uint32_t { THREAD_STOPPED = 0x1, THREAD_TD = 0x2 };

// State of one live target: op_process_live allocates it, target->md holds it and op_deinit frees
// it.
struct vx_target_process {
	pid_t pid;
	uint32_t flags;
	// Tids holding a ptrace attachment that still has to be undone, the main pid included. The
	// order carries no meaning, since attached_remove reshuffles it.
	std::vector<pid_t> attached;
	struct {
		int fd;
	} memory;
};

// Created by op_attach, reached through p->target.md and freed by op_md_destroy.
struct vx_target_process_md {
	// Null until a TLS lookup starts the thread-library agent; op_md_destroy releases it as a
	// vx_td.
	void *td;
	// Signal that op_detach sends to the process unless its flags choose another; 0 means none.
	int inject;
};

struct vx_target_process_thread {
	vx_td_thread td; // valid when flags has THREAD_TD
	uint32_t flags;
};

vx_target_process *
live(vx_process *p)
{
	return static_cast<vx_target_process *>(p->target.target->md);
}

void
sleep_ns(long ns)
{
	// ns goes straight into tv_nsec, so it must stay below one second (1000000000).
	struct timespec req = {0, ns}, rem;
	// An interrupted nanosleep leaves the unslept time in rem; going on with that keeps the total
	// at ns instead of starting over.
	while (nanosleep(&req, &rem) != 0 && errno == EINTR)
		req = rem;
}

void
capture_registers(
    vx_register_set *r, const user_regs_struct &g, const user_fpregs_struct *fp)
{
	// fp may be null, which means that no floating point registers were read.
	vx_target_registers_capture(r, &g, fp);
}

void
attached_remove(vx_target_process *t, pid_t tid)
{
	for (size_t i = 0; i < t->attached.size(); i++)
		if (t->attached[i] == tid) {
			// The last element fills the gap: removing 10 from {10, 11, 12} leaves {12, 11}.
			t->attached[i] = t->attached.back();
			t->attached.pop_back();
			return;
		}
}

// Waits for the stop that an earlier PTRACE_ATTACH brings about; it sends no signal itself. On the
// first stop of the process it also works out which signal op_detach must hand back, and stores it
// in md->inject.
bool
os_stop(vx_process *p, pid_t tid, int timeout_ms, vx_error *error)
{
	vx_target_process *t = live(p);
	auto *md = static_cast<vx_target_process_md *>(p->target.md);
	vx_thread *thread = vx_process_thread_get(p, tid);
	auto *tt = thread
	    ? static_cast<vx_target_process_thread *>(thread->target.md)
	    : nullptr;
	// The process-wide bit answers for the main thread alone; other tids rely on the flag in their
	// own record.
	if (tid == t->pid && (t->flags & TARGET_STOPPED)) {
		vx_log_debug(
		    "Process %ju is already stopped\n", (uintmax_t)tid);
		return true;
	}
	if (tt != nullptr && (tt->flags & THREAD_STOPPED)) {
		vx_log_debug("Thread %ju is already stopped\n", (uintmax_t)tid);
		return true;
	}
	vx_log_debug("Stop target: %ju\n", (uintmax_t)tid);
	int remaining = timeout_ms;
	unsigned sleeps = 0;
	bool signalled = false;
	int status = 0;
	for (;;) {
		// __WALL makes waitpid accept threads made by clone as well as ordinary children. WNOHANG
		// returns 0 when nothing has happened, so the loop can keep its own time-out.
		pid_t r = waitpid(tid, &status, __WALL | WNOHANG);
		if (r == -1 && errno == EINTR)
			continue;
		if (r == -1 && errno == ECHILD) {
			// Retried like "no event yet", but within the same time-out.
			vx_log_debug(
			    "Received child stop notification; retrying\n");
			r = 0;
		} else if (r == -1) {
			vx_error_set(error, "waitpid", errno);
			return false;
		}
		if (r == tid) {
			if (WIFEXITED(status) || WIFSIGNALED(status)) {
				vx_error_set(error,
				    "process already exited with code",
				    (status >> 8) & 0xff);
				return false;
			}
			if (WIFSTOPPED(status)) {
				vx_log_debug(
				    "Process %ju stopped with signal %d\n",
				    (uintmax_t)tid, WSTOPSIG(status));
				signalled = true;
				break;
			}
			vx_error_set(error,
			    "process stopped with unexpected status", status);
			return false;
		}
		vx_log_debug(
		    "No matched event: %d != %ju\n", r, (uintmax_t)tid);
		// Each sleep is half a millisecond, so two of them use up one unit of remaining: a
		// timeout_ms of 1000 allows 2000 sleeps.
		sleep_ns(500000);
		if (++sleeps % 2 == 0)
			remaining--;
		// PTRACE_GETREGS works just on a stopped tracee, so it serves as a last probe: a thread
		// whose stop event was consumed earlier still counts as stopped. signalled stays false
		// then, and no signal is recorded.
		if (remaining <= 0) {
			user_regs_struct g;
			if (ptrace(PTRACE_GETREGS, tid, nullptr, &g) == 0)
				break;
			vx_error_set(error, "timed out", 0);
			return false;
		}
	}
	// Runs for the first stop of the process; once TARGET_STOPPED is set, stops of further threads
	// leave md->inject alone.
	if (signalled && !(t->flags & TARGET_STOPPED) && md != nullptr) {
		int sig = WSTOPSIG(status);
		bool job_control = sig == SIGSTOP || sig == SIGTSTP ||
		    sig == SIGTTIN || sig == SIGTTOU;
		siginfo_t si;
		// For the four job-control signals, PTRACE_GETSIGINFO tells two cases apart: it fails with
		// EINVAL in a group-stop and succeeds in a signal-delivery-stop. Other signals cannot
		// cause a group-stop and skip the query.
		if (job_control &&
		    ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) != 0) {
			// Saved first, because the logging below may change errno.
			int e = errno;
			vx_log_debug(
			    "Failed to retrieve siginfo for process %ju: %s\n",
			    (uintmax_t)tid, strerror(e));
			if (e == ESRCH) {
				vx_log_debug(
				    "Process %ju was killed from under us\n",
				    (uintmax_t)tid);
				vx_error_set(error, "waitpid", e);
				return false;
			}
			if (e == EINVAL) {
				vx_log_debug("Process %ju is in group-stop "
				             "state; re-injecting SIGSTOP\n",
				    (uintmax_t)tid);
				// The process was already stopped by job control, so the signal is kept for
				// op_detach to send again.
				md->inject = sig;
			} else {
				vx_log_debug(
				    "Failed to read signal information from "
				    "process %ju: %s\n",
				    (uintmax_t)tid, strerror(e));
			}
		} else {
			// A SIGSTOP here is taken as the one PTRACE_ATTACH sends and is dropped. Another
			// signal, say SIGUSR1, was meant for the process and was held up by the stop, so it is
			// kept for op_detach.
			if (sig != SIGSTOP)
				md->inject = sig;
			vx_log_debug(
			    "Process %ju is in signal-delivery-stop state\n",
			    (uintmax_t)tid);
		}
	}
	vx_log_debug("Thread %ju stopped\n", (uintmax_t)tid);
	// While op_attach waits for the main thread there is no thread record yet, so tt is null and
	// this bit alone records the stop.
	t->flags |= TARGET_STOPPED;
	if (tt != nullptr)
		tt->flags |= THREAD_STOPPED;
	return true;
}

bool
op_process_stop(vx_process *p, pid_t tid, int timeout_ms, vx_error *error)
{
	return os_stop(p, tid, timeout_ms, error);
}

// Builds the thread's record, adds it to the process and then attaches with ptrace. The main
// thread skips the ptrace step because op_attach has already done it. The call does not wait for
// the stop; read_thread_registers does that when it needs to.
bool
op_thread_attach(vx_process *p, pid_t tid, vx_error *error)
{
	vx_target_process *t = live(p);
	vx_log_debug("Attach to thread %ju attempted.\n", (uintmax_t)tid);
	auto *thread = new (std::nothrow) vx_thread();
	auto *tt = new (std::nothrow) vx_target_process_thread();
	if (thread == nullptr || tt == nullptr) {
		if (thread == nullptr)
			vx_log_warning("Failed to allocate thread.\n");
		else
			vx_log_warning("Failed to allocate thread target.\n");
		delete thread;
		delete tt;
		if (tid != t->pid)
			ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
		vx_error_set(error, "failed to attach", 0);
		return false;
	}
	thread->process = p;
	thread->pid = p->pid;
	thread->tid = tid;
	thread->target.md = tt;
	thread->cursor.process = p;
	thread->cursor.thread = thread;
	// From here on the process refers to the record, so the later failure paths must remove it
	// before deleting it.
	if (!vx_process_thread_add(p, thread)) {
		delete tt;
		delete thread;
		vx_error_set(error, "failed to store", 0);
		return false;
	}
	if (tid != t->pid) {
		try {
			// Room is made before attaching, so that the push_back below cannot throw and lose
			// track of a thread that is already attached.
			t->attached.reserve(t->attached.size() + 1);
		} catch (...) {
			vx_process_thread_remove(thread);
			delete tt;
			delete thread;
			vx_error_set(error, "failed to store", 0);
			return false;
		}
		if (ptrace(PTRACE_ATTACH, tid, nullptr, nullptr) != 0) {
			// errno has to be read before the clean-up calls, which may overwrite it.
			vx_error_set(error, "failed to attach", errno);
			vx_process_thread_remove(thread);
			delete tt;
			delete thread;
			return false;
		}
		t->attached.push_back(tid);
	}
	vx_log_debug("Attached to thread %ju.\n", (uintmax_t)tid);
	return true;
}

// A failed detach is logged and still returns true. The tid leaves the attached list either way,
// so op_detach does not try it again.
bool
op_thread_detach(vx_thread *thread, unsigned, vx_error *)
{
	vx_target_process *t = live(thread->process);
	if (ptrace(PTRACE_DETACH, thread->tid, nullptr, nullptr) != 0)
		vx_log_error(
		    "Detach from %ju may have failed, please tend to it.\n",
		    (uintmax_t)thread->tid);
	attached_remove(t, thread->tid);
	return true;
}

// The first PTRACE_GETREGS doubles as a test for being stopped. A freshly attached thread may
// still be running, which makes it fail; os_stop then waits up to 3000 ms and the second attempt
// decides. An error from os_stop itself is just logged.
bool
read_thread_registers(vx_thread *thread)
{
	user_regs_struct g;
	pid_t tid = thread->tid;
	if (ptrace(PTRACE_GETREGS, tid, nullptr, &g) != 0) {
		vx_error e = {};
		if (!os_stop(thread->process, tid, 3000, &e))
			vx_log_debug("Failed to stop thread %ju: %s\n",
			    (uintmax_t)tid, vx_error_message(&e));
		if (ptrace(PTRACE_GETREGS, tid, nullptr, &g) != 0) {
			vx_log_warning(
			    "[%ju] Failed to get general registers: %s\n",
			    (uintmax_t)tid, strerror(errno));
			return false;
		}
	}
	user_fpregs_struct fp;
	// Floating point registers are optional here: without them the general ones are still
	// captured, with a null fp.
	bool have_fp = ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0;
	if (!have_fp)
		vx_log_warning(
		    "[%ju] Failed to get floating point registers: %s\n",
		    (uintmax_t)tid, strerror(errno));
	capture_registers(
	    &thread->cursor.registers, g, have_fp ? &fp : nullptr);
	thread->cursor.flags |= VX_UNWIND_REGISTERS;
	return true;
}

// Walks /proc/PID/task and, for each thread that is wanted and alive, makes a record and reads its
// registers. Trouble with one thread skips that thread; the call fails only if the directory path
// cannot be built or opened.
bool
os_thread_init(vx_process *p, vx_error *error)
{
	char path[4096];
	if (snprintf(path, sizeof path, "/proc/%ju/task", (uintmax_t)p->pid) >=
	    int(sizeof path)) {
		vx_error_set(error, "failed to create task path", 0);
		return false;
	}
	DIR *dir = opendir(path);
	if (dir == nullptr) {
		vx_error_set(error, "failed to open file", errno);
		return false;
	}
	while (struct dirent *d = readdir(dir)) {
		if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
			continue;
		char entry[4096];
		if (snprintf(entry, sizeof entry, "%s/%s", path, d->d_name) >=
		    int(sizeof entry)) {
			vx_log_error(
			    "Skipping thread: failed to write path (%s)\n",
			    d->d_name);
			continue;
		}
		struct stat st;
		if (stat(entry, &st) != 0) {
			vx_log_error(
			    "Skipping thread: failed to stat (%s)\n", entry);
			continue;
		}
		if (!S_ISDIR(st.st_mode))
			continue;
		char *end;
		errno = 0;
		unsigned long v = strtoul(d->d_name, &end, 10);
		// Rejects names that are empty, have trailing characters ("12a" leaves end at the 'a') or
		// overflow. The INT32_MAX limit keeps the cast to pid_t from changing the value.
		if (errno != 0 || *end != '\0' || end == d->d_name ||
		    v > INT32_MAX) {
			vx_log_error(
			    "Failed to parse tid: %s; skipping\n", d->d_name);
			continue;
		}
		pid_t tid = pid_t(v);
		// Zero skips this thread, a negative result ends the walk because all requested threads
		// are in, and a positive one goes on.
		int inc = vx_process_include(p, tid);
		if (inc == 0) {
			vx_log_debug(
			    "[%ju] Skipping thread; not in include list\n",
			    (uintmax_t)tid);
			continue;
		}
		if (inc < 0) {
			vx_log_debug("[%ju] Skipping thread; all requested "
			             "threads have been attached\n",
			    (uintmax_t)tid);
			break;
		}
		vx_target_process_state state = VX_TARGET_PROCESS_STATE_UNKNOWN;
		vx_error se = {};
		// A thread may exit between readdir and this read; its status file is then gone and the
		// thread is passed over.
		if (!vx_target_process_os_state(tid, &state, &se))
			continue;
		if (state == VX_TARGET_PROCESS_STATE_ZOMBIE ||
		    state == VX_TARGET_PROCESS_STATE_UNKNOWN) {
			vx_log_debug("Skipped unknown/zombie thread %ju\n",
			    (uintmax_t)tid);
			continue;
		}
		vx_log_debug("[%ju] Processing thread\n", (uintmax_t)tid);
		vx_error ae = {};
		if (!op_thread_attach(p, tid, &ae))
			vx_log_warning("[%ju] Failed to attach to thread\n",
			    (uintmax_t)tid);
		// op_thread_attach takes its record out again when ptrace fails, so this lookup also
		// filters out threads that could not be attached.
		vx_thread *thread = vx_process_thread_get(p, tid);
		if (thread == nullptr) {
			vx_log_warning(
			    "[%ju] Failed to find thread\n", (uintmax_t)tid);
			continue;
		}
		// The result is ignored on purpose of keeping the record: a thread without registers stays
		// in the process, with VX_UNWIND_REGISTERS unset.
		read_thread_registers(thread);
	}
	if (closedir(dir) != 0)
		vx_log_debug("Failed to close %s\n", path);
	return true;
}

// Prepares the target without touching ptrace; op_attach does that later. target->md is set on
// success alone, and each failure path frees t itself.
vx_target_load_result
op_process_live(
    vx_target *target, pid_t pid, const vx_process_options *, vx_error *error)
{
	auto *t = new (std::nothrow) vx_target_process();
	if (t == nullptr) {
		vx_error_set(error, "failed to allocate target", 0);
		return VX_TARGET_LOAD_FAILURE;
	}
	t->pid = pid;
	try {
		// Reserved up front so that op_attach can add the main pid after PTRACE_ATTACH without
		// allocating memory.
		t->attached.reserve(16);
	} catch (...) {
		delete t;
		vx_error_set(error, "failed to create attachment list", 0);
		return VX_TARGET_LOAD_FAILURE;
	}
	// Nothing here writes to the process: the memory file is opened for
	// reading only.
	char path[64];
	snprintf(path, sizeof path, "/proc/%ju/mem", (uintmax_t)pid);
	t->memory.fd = open(path, O_RDONLY | O_CLOEXEC);
	if (t->memory.fd < 0) {
		vx_error_set(error, "failed to open path", errno);
		delete t;
		return VX_TARGET_LOAD_FAILURE;
	}
	target->md = t;
	return VX_TARGET_LOAD_SUCCESS;
}

bool op_detach(vx_process *p, unsigned flags, vx_error *);

// Attaches to and stops the main thread, loads the memory maps, collects the other threads, finds
// the executable and starts the unwinder. The order matters: thread records and registers need a
// stopped process, and the executable is looked up in the loaded maps.
bool
op_attach(vx_process *p, vx_error *error)
{
	vx_target_process *t = live(p);
	if (t->flags & TARGET_ATTACHED) {
		vx_error_set(error, "already attached", 0);
		return false;
	}
	auto *md = new (std::nothrow) vx_target_process_md();
	if (md == nullptr) {
		vx_error_set(error, "failed to create target metadata", 0);
		return false;
	}
	// Stored before attaching because os_stop reaches md->inject through it. A failure below
	// leaves it in place for op_md_destroy.
	p->target.md = md;
	p->pid = t->pid;
	if (ptrace(PTRACE_ATTACH, t->pid, nullptr, nullptr) != 0) {
		vx_error_set(error, "failed to attach", errno);
		return false;
	}
	t->attached.push_back(t->pid);
	// For failures while the main thread is the sole attachment and the default maps are not yet
	// set up.
	auto fail_early = [&]() {
		ptrace(PTRACE_DETACH, t->pid, nullptr, nullptr);
		attached_remove(t, t->pid);
		t->flags &= ~TARGET_STOPPED;
		return false;
	};
	if (!os_stop(p, t->pid, 1000, error))
		return fail_early();
	if (!vx_target_default_pmaps_init(p)) {
		vx_error_set(error, "failed to initialize process map", 0);
		return fail_early();
	}
	// For failures after the maps are set up: it detaches each recorded thread and then tears the
	// maps down.
	auto fail = [&]() {
		// The loop below detaches the main thread if it has a record. Otherwise it needs its own
		// PTRACE_DETACH; doing both would make the second one fail.
		bool main_has_record =
		    vx_process_thread_get(p, t->pid) != nullptr;
		for (vx_thread *th : *p->threads)
			op_thread_detach(th, 0, nullptr);
		if (!main_has_record)
			ptrace(PTRACE_DETACH, t->pid, nullptr, nullptr);
		t->attached.clear();
		t->flags &= ~TARGET_STOPPED;
		vx_target_default_pmaps_deinit(p);
		return false;
	};
	const char *maps = nullptr;
	// A map file named by the asset option replaces the one in /proc.
	if (p->options.asset != nullptr)
		maps = p->options.asset->map_path;
	if (!vx_target_process_os_maps(p, maps, error))
		return fail();
	vx_unwind_cursor_init_process(&p->cursor, p);
	vx_pmap_const(&p->map);
	vx_error te = {};
	// Failing to list the threads is not fatal, since the main thread can still be added below.
	if (!os_thread_init(p, &te))
		vx_log_debug("Failed to read OS thread information: %s\n",
		    vx_error_message(&te));
	// Reached when the walk did not record the main thread. The include check keeps it out when
	// the options did not ask for it.
	if (vx_process_thread_get(p, t->pid) == nullptr &&
	    vx_process_include(p, t->pid) == 1) {
		vx_log_debug("Synthesize process state.\n");
		if (!op_thread_attach(p, t->pid, error))
			return fail();
		vx_thread *main = vx_process_thread_get(p, t->pid);
		if (main == nullptr) {
			vx_error_set(error, "failed to find main thread", 0);
			return fail();
		}
		user_regs_struct g;
		// Unlike in read_thread_registers, both register sets are required here. No wait is
		// needed, because os_stop has already stopped the main thread.
		if (ptrace(PTRACE_GETREGS, t->pid, nullptr, &g) != 0) {
			vx_error_set(error, "failed to get GPR", errno);
			return fail();
		}
		user_fpregs_struct fp;
		if (ptrace(PTRACE_GETFPREGS, t->pid, nullptr, &fp) != 0) {
			vx_error_set(error,
			    "failed to get floating point registers", errno);
			return fail();
		}
		capture_registers(&main->cursor.registers, g, &fp);
		main->cursor.flags |= VX_UNWIND_REGISTERS;
	}
	char exe[4096];
	vx_error xe = {};
	if (!vx_os_readexec(uint64_t(p->pid), exe, sizeof exe, &xe)) {
		vx_log_warning(
		    "Failed to determine executable path for process %ju.\n",
		    (uintmax_t)p->pid);
		// An empty path makes p->executable null below, so an unreadable link ends in the same
		// failure as an executable missing from the maps.
		exe[0] = '\0';
	} else {
		vx_log_debug("Found executable file %s for process %ju\n", exe,
		    (uintmax_t)p->pid);
	}
	p->executable =
	    exe[0] ? vx_pmap_bf_path(&p->map, exe, &p->exec_path) : nullptr;
	if (p->executable == nullptr) {
		vx_error_set(error, "failed to load executable file", 0);
		return fail();
	}
	if (!vx_unwind_init_live(p, p->pid, error)) {
		vx_unwind_deinit(p);
		vx_error_set(error, "Failed to initialize unwind cursor", 0);
		return fail();
	}
	// Set last, so a failed attach does not make a later call report "already attached".
	t->flags |= TARGET_ATTACHED;
	return true;
}

// Releases the other threads first and the main thread last. Detach errors are logged and do not
// stop the rest, so the call returns true in any case.
bool
op_detach(vx_process *p, unsigned flags, vx_error *)
{
	vx_target_process *t = live(p);
	for (pid_t tid : t->attached) {
		if (tid == t->pid)
			continue;
		if (ptrace(PTRACE_DETACH, tid, nullptr, nullptr) != 0)
			vx_log_error("Detach from %ju may have failed.  Please "
			             "tend to it.\n",
			    (uintmax_t)tid);
	}
	t->attached.clear();
	if (t->pid != 0) {
		auto *md = static_cast<vx_target_process_md *>(p->target.md);
		// Flag 0x2 wins over 0x4, and both win over the recorded signal: flags 0x6 gives SIGSTOP,
		// while flags 0 gives md->inject, or 0 without metadata.
		int sig = (flags & 0x2) ? SIGSTOP
		    : (flags & 0x4)     ? SIGCONT
		    : md                ? md->inject
		                        : 0;
		if (sig != 0) {
			vx_log_debug(
			    "Process %ju: sending signal %d before detaching\n",
			    (uintmax_t)t->pid, sig);
			// Sent with kill while the main thread is still attached; the PTRACE_DETACH that
			// follows therefore passes no signal of its own.
			kill(t->pid, sig);
		}
		if (ptrace(PTRACE_DETACH, t->pid, nullptr, nullptr) != 0)
			vx_log_error("Failed to detach with signal (%d), "
			             "please tend to pid(%ju).\n",
			    sig, (uintmax_t)t->pid);
	}
	t->flags &= ~(TARGET_ATTACHED | TARGET_STOPPED);
	return true;
}

// May return fewer bytes than length, as pread does, so callers have to check the count.
ssize_t
op_read(vx_process *p, uint64_t address, void *buffer, size_t length,
    vx_error *error)
{
	vx_target_process *t = live(p);
	// off_t is signed, so a higher address such as 0xffffffffff600000 would turn into a negative
	// offset.
	if (address > uint64_t(INT64_MAX)) {
		vx_error_set(error, "read failed", address);
		return -1;
	}
	ssize_t n;
	do {
		n = pread(t->memory.fd, buffer, length, off_t(address));
	} while (n < 0 && errno == EINTR);
	if (n < 0) {
		// The error carries the failing address instead of errno.
		vx_error_set(error, "read failed", address);
		return -1;
	}
	return n;
}

// The thread-library agent starts with the first TLS lookup: its symbol
// look-ups may open every mapped object, which a capture without TLS
// variables need not pay.
bool
op_tls_base(
    vx_thread *thread, uint64_t *link_map, uint64_t *base, vx_error *error)
{
	auto *md =
	    static_cast<vx_target_process_md *>(thread->process->target.md);
	// The address of md->td is passed so that the agent made for the first lookup can be kept
	// there and used again by later ones.
	return vx_td_tls_base_lazy(&md->td, thread, link_map, base, error);
}

vx_process_siginfo_result
op_siginfo(vx_thread *, siginfo_t *, vx_error *)
{
	return VX_PROCESS_SIGINFO_NONE;
}

// This stub and the ones after it fill adapter slots that a live target does not support: they set
// an error and return false.
bool
op_unsupported_stop(vx_process *, int, vx_error *error)
{
	vx_error_set(error, "operation unsupported", 0);
	return false;
}
bool
op_unsupported_continue(vx_process *, vx_error *error)
{
	vx_error_set(error, "operation unsupported", 0);
	return false;
}
bool
op_unsupported_tid(vx_process *, pid_t, vx_error *error)
{
	vx_error_set(error, "operation unsupported", 0);
	return false;
}
bool
op_thread_info(vx_process *, pid_t, void *, vx_error *error)
{
	vx_error_set(error, "operation unsupported", 0);
	return false;
}
bool
op_thread_cpu(vx_thread *, int *, vx_error *error)
{
	vx_error_set(error, "operation not supported", 0);
	return false;
}
bool
op_td_populate(vx_process *p, pid_t tid, void *handle, vx_error *error)
{
	vx_thread *thread = vx_process_thread_get(p, tid);
	if (thread == nullptr)
		return true; // a thread left out of the capture
	auto *t = static_cast<vx_target_process_thread *>(thread->target.md);
	vx_td_thread_copy(&t->td, handle);
	// Set as soon as the handle is copied, so it holds even if vx_td_thread_init fails.
	t->flags |= THREAD_TD;
	return vx_td_thread_init(&t->td, thread, error);
}

// Closes the memory file and frees the state but detaches nothing. op_detach must come first, as
// it reads the same state.
void
op_deinit(vx_target *target)
{
	auto *t = static_cast<vx_target_process *>(target->md);
	if (t == nullptr)
		return;
	if (t->memory.fd >= 0)
		close(t->memory.fd);
	delete t;
}

void
op_md_destroy(vx_process *, void *md)
{
	auto *m = static_cast<vx_target_process_md *>(md);
	// td stays null when no TLS lookup was made. The agent is shut down before its memory is
	// freed.
	if (m->td != nullptr) {
		vx_td_deinit(static_cast<vx_td *>(m->td));
		delete static_cast<vx_td *>(m->td);
	}
	delete m;
}

void
op_thread_destroy(vx_thread *thread)
{
	delete static_cast<vx_target_process_thread *>(thread->target.md);
	thread->target.md = nullptr;
}

// Reads in chunks until end of file, because /proc files report no usable size in advance.
bool
read_whole(const char *path, std::string *out, vx_error *error)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		vx_error_set(error, "failed to open environ file", errno);
		return false;
	}
	// Drops whatever out held before, so its contents come from this file alone.
	out->clear();
	char chunk[4096];
	for (;;) {
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		out->append(chunk, size_t(n));
	}
	close(fd);
	return true;
}

// Returns an array from calloc whose keys and values come from strndup and strdup, so all of it is
// released with free. On failure it returns null and leaves the count at 0.
vx_process_environ_entry *
op_environ(vx_process *p, size_t *count, vx_error *error)
{
	*count = 0;
	char path[128];
	snprintf(path, sizeof path, "/proc/%ju/task/%ju/environ",
	    (uintmax_t)p->pid, (uintmax_t)p->pid);
	std::string data;
	if (!read_whole(path, &data, error)) {
		snprintf(
		    path, sizeof path, "/proc/%ju/environ", (uintmax_t)p->pid);
		if (!read_whole(path, &data, error)) {
			// Changes the message but passes on the error code that read_whole stored.
			vx_error_set(error,
			    "failed to retrieve environment data",
			    error ? error->error : 0);
			return nullptr;
		}
	}
	vx_log_debug(
	    "read %lu bytes from environ source\n", (unsigned long)data.size());
	std::vector<vx_process_environ_entry> entries;
	auto fail = [&]() -> vx_process_environ_entry * {
		vx_process_environ_free(nullptr, 0);
		for (auto &e : entries) {
			free(e.key);
			free(e.value);
		}
		vx_error_set(error, "failed to build environ entry", 0);
		return nullptr;
	};
	size_t at = 0;
	while (at < data.size()) {
		// Entries are separated by NUL bytes; a last one without a NUL runs to the end of the
		// data.
		size_t end = data.find('\0', at);
		if (end == std::string::npos)
			end = data.size();
		// An empty entry ends the list: "A=1" followed by two NULs gives one entry, and anything
		// after them is ignored.
		if (end == at)
			break;
		std::string item = data.substr(at, end - at);
		size_t eq = item.find('=');
		if (eq == std::string::npos)
			return fail();
		// Splits at the first '=', so "A=b=c" becomes key "A" and value "b=c", and "A=" gets an
		// empty value.
		vx_process_environ_entry e = {
		    strndup(item.c_str(), eq), strdup(item.c_str() + eq + 1)};
		if (e.key == nullptr || e.value == nullptr) {
			free(e.key);
			free(e.value);
			return fail();
		}
		entries.push_back(e);
		at = end + 1;
	}
	// The extra element stays zeroed after the last entry and keeps the request above zero bytes
	// when the environment is empty.
	auto *out = static_cast<vx_process_environ_entry *>(
	    calloc(entries.size() + 1, sizeof(vx_process_environ_entry)));
	if (out == nullptr)
		return fail();
	// Copies the pointers, so the strings now belong to the returned array and the vector must not
	// free them.
	std::copy(entries.begin(), entries.end(), out);
	*count = entries.size();
	return out;
}

// The initializers are positional and must follow the member order of vx_target_adapter. The
// second slot is left null.
const vx_target_adapter kLiveAdapter = {
    op_process_live,
    nullptr,
    op_attach,
    op_detach,
    op_process_stop,
    op_thread_attach,
    op_thread_detach,
    op_read,
    op_tls_base,
    op_siginfo,
    vx_target_default_get_elf_image,
    vx_unwind_next,
    vx_target_default_backing_file,
    vx_target_default_backing_file_path,
    op_unsupported_stop,
    op_unsupported_continue,
    op_unsupported_tid,
    op_unsupported_tid,
    op_thread_info,
    op_thread_cpu,
    op_td_populate,
    op_deinit,
    op_md_destroy,
    op_thread_destroy,
    op_environ,
    vx_target_default_pmap_get,
};

} // namespace

bool
vx_target_process_init(void)
{
	return vx_target_register(VX_TARGET_PROCESS, &kLiveAdapter);
}

// Accepts a thread id as well as a process id, since /proc/TID/status can be opened for both. If
// no "State:" line turns up it returns true with *state untouched, so callers should set it
// beforehand, as os_thread_init does.
bool
vx_target_process_os_state(
    pid_t pid, vx_target_process_state *state, vx_error *error)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%ju/status", (uintmax_t)pid);
	FILE *f = fopen(path, "re");
	if (f == nullptr) {
		vx_error_set(error, "failed to open status file", errno);
		return false;
	}
	char line[128];
	while (fgets(line, sizeof line, f) != nullptr) {
		if (strncmp(line, "State:", 6) != 0)
			continue;
		vx_log_debug("Status %s", line);
		// The words after the letter matter: "T (stopped)" is a job-control stop, while "t
		// (tracing stop)" and "T (tracing stop)" mean traced.
		if (strstr(line, "T (stop"))
			*state = VX_TARGET_PROCESS_STATE_STOPPED;
		else if (strstr(line, "t (") || strstr(line, "T (trac"))
			*state = VX_TARGET_PROCESS_STATE_TRACED;
		else if (strstr(line, "Z ("))
			*state = VX_TARGET_PROCESS_STATE_ZOMBIE;
		else if (strstr(line, "R ("))
			*state = VX_TARGET_PROCESS_STATE_RUNNING;
		else if (strstr(line, "S ("))
			*state = VX_TARGET_PROCESS_STATE_SLEEPING;
		else if (strstr(line, "D ("))
			*state = VX_TARGET_PROCESS_STATE_UNINTERRUPTIBLE;
		else if (strstr(line, "X ("))
			*state = VX_TARGET_PROCESS_STATE_DEAD;
		else
			*state = VX_TARGET_PROCESS_STATE_UNKNOWN;
		break;
	}
	fclose(f);
	return true;
}

// Adds each mapping in the maps text to p->map. A line with the wrong layout ends the call with an
// error, whereas one with bad numbers is logged and skipped.
bool
vx_target_process_os_maps(
    vx_process *p, const char *explicit_path, vx_error *error)
{
	FILE *f = nullptr;
	char path[128];
	if (explicit_path != nullptr) {
		f = fopen(explicit_path, "re");
	} else {
		snprintf(path, sizeof path, "/proc/%ju/task/%ju/maps",
		    (uintmax_t)p->pid, (uintmax_t)p->pid);
		f = fopen(path, "re");
		if (f == nullptr) {
			snprintf(path, sizeof path, "/proc/%ju/maps",
			    (uintmax_t)p->pid);
			f = fopen(path, "re");
		}
	}
	if (f == nullptr) {
		vx_error_set(error, "failed to open maps file", errno);
		return false;
	}
	char line[4097];
	bool ok = true;
	while (fgets(line, sizeof line, f) != nullptr) {
		size_t n = strlen(line);
		if (n > 0 && line[n - 1] == '\n') {
			line[--n] = '\0';
		} else if (n >= 4095 && !feof(f)) {
			vx_error_set(error, "invalid maps format", 0);
			ok = false;
			break;
		}
		if (n == 0 || strchr(line, '-') == nullptr)
			continue;
		// start-end perms offset dev inode path
		char *dash = strchr(line, '-');
		// In "1000-3000 r-xp 00000200 08:01 77  /a b" these find the dash and the spaces before
		// r-xp, 00000200 and 08:01. Once they are overwritten with NULs, line, dash + 1, sp1 + 1
		// and sp2 + 1 are strings for start, end, permissions and offset.
		char *sp1 = strchr(dash, ' ');
		char *sp2 = sp1 ? strchr(sp1 + 1, ' ') : nullptr;
		char *sp3 = sp2 ? strchr(sp2 + 1, ' ') : nullptr;
		if (sp1 == nullptr || sp2 == nullptr || sp3 == nullptr) {
			vx_error_set(error, "invalid maps format", 0);
			ok = false;
			break;
		}
		*dash = *sp1 = *sp2 = *sp3 = '\0';
		// The device, then the inode, then the path after the blanks.
		const char *file = "";
		if (char *inode = strchr(sp3 + 1, ' ')) {
			while (*inode == ' ')
				inode++;
			// A mapping without a name leaves file empty. A path keeps its inner spaces, since
			// everything after the leading blanks is taken.
			const char *after = strchr(inode, ' ');
			if (after != nullptr) {
				file = after;
				while (*file == ' ' || *file == '\t')
					file++;
			}
		}
		char *e1, *e2, *e3;
		// strtoull sets errno on overflow but does not clear it, so one reset here lets a single
		// check cover all three numbers.
		errno = 0;
		uint64_t start = strtoull(line, &e1, 16);
		uint64_t end = strtoull(dash + 1, &e2, 16);
		uint64_t offset = strtoull(sp2 + 1, &e3, 16);
		if (errno != 0 || *e1 != '\0' || *e2 != '\0' || *e3 != '\0' ||
		    end < start) {
			vx_log_error(
			    "Failed to process entry for [%s]\n", file);
			continue;
		}
		end = vx_pmap_align_end_addr(end);
		vx_pmap_mode_t mode = 0;
		// A '-' matches no case and adds nothing: "r-xp" gives the R, X and P bits.
		for (const char *c = sp1 + 1; *c; c++)
			switch (*c) {
			case 'x':
				mode |= VX_PMAP_MODE_X;
				break;
			case 'r':
				mode |= VX_PMAP_MODE_R;
				break;
			case 'w':
				mode |= VX_PMAP_MODE_W;
				break;
			case 'p':
				mode |= VX_PMAP_MODE_P;
				break;
			case 's':
				mode |= VX_PMAP_MODE_S;
				break;
			}
		// The kernel's special regions have bracketed names instead of paths; the exact match adds
		// a bit to the permissions found above.
		if (strcmp(file, "[stack]") == 0)
			mode |= VX_PMAP_MODE_STACK;
		else if (strcmp(file, "[vvar]") == 0)
			mode |= VX_PMAP_MODE_VVAR;
		else if (strcmp(file, "[vdso]") == 0)
			mode |= VX_PMAP_MODE_VDSO;
		else if (strcmp(file, "[vsyscall]") == 0)
			mode |= VX_PMAP_MODE_VSYSCALL;
		// The length comes from the aligned end. A mapping that cannot be added is logged, and the
		// call still succeeds.
		if (!vx_pmap_map(
		        &p->map, mode, file, start, end - start, offset))
			vx_log_error(
			    "Failed to process entry for [%s]\n", file);
	}
	fclose(f);
	return ok;
}
