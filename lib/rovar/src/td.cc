/*
 * Uses libthread_db to enumerate a process's threads, read their registers and locate their TLS
 * blocks. Control passes both ways: a vx_td_* function calls the library, which calls back into
 * the ps_* functions for symbols, memory and registers, with the process pointer as its opaque
 * handle. The process's map therefore has to be usable before vx_td_init creates the agent.
 * Iteration callbacks get their state through the closure argument, and a non-zero return ends the
 * pass. The agent lives in vx_td until vx_td_deinit, and thread handles refer to it.
 */
#include "td.h"

#include <sys/ptrace.h>
#include <sys/user.h>

// The C library's headers of the thread debugging interface declare C
// functions without saying so.
extern "C" {
#include <proc_service.h>
#include <thread_db.h>
}

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "rovar/pmap.h"
#include "rovar/target/target.h"

namespace {

// libthread_db treats ps_prochandle as opaque and hands back the pointer given to td_ta_new, so
// this undoes the cast made in vx_td_init.
vx_process *
process_of(struct ps_prochandle *ph)
{
	return reinterpret_cast<vx_process *>(ph);
}

// Closure for find_lwp: lwp is the input, and handle is meaningful only once found is true.
struct lwp_search {
	pid_t lwp;
	td_thrhandle_t handle;
	bool found;
};

int
find_lwp(const td_thrhandle_t *th, void *closure)
{
	auto *s = static_cast<lwp_search *>(closure);
	td_thrinfo_t info;
	// A thread whose information cannot be read is passed over, so that it does not hide a later
	// match.
	if (td_thr_get_info(th, &info) != TD_OK)
		return 0;
	if (info.ti_lid == s->lwp) {
		// The handle is copied because the iterator's own is only good during the callback.
		s->handle = *th;
		s->found = true;
		return 1;
	}
	return 0;
}

} // namespace

// Handles are moved with memcpy in both directions, in vx_td_thread_copy and vx_td_thread_init, so
// a difference in size would cut them short or read past the end.
static_assert(sizeof(vx_td_thread) == sizeof(td_thrhandle_t),
    "a thread handle kept as the thread library's own");

void
vx_td_thread_copy(vx_td_thread *thread, const void *handle)
{
	memcpy(thread, handle, sizeof *thread);
}

int
vx_td_thread_stop(const td_thrhandle_t *th, void *closure)
{
	auto *p = static_cast<vx_process *>(closure);
	td_thrinfo_t info;
	// Zombie threads and those in an unknown state are left alone; returning 0 moves on to the
	// next one.
	if (td_thr_get_info(th, &info) != TD_OK ||
	    info.ti_state == TD_THR_UNKNOWN || info.ti_state == TD_THR_ZOMBIE)
		return 0;
	// The filter's answer steers the pass: -1 ends the iteration, 0 skips this thread and any
	// other value attaches it.
	switch (vx_process_include(p, info.ti_lid)) {
	case -1:
		return 1;
	case 0:
		return 0;
	default: {
		// The error is local and dropped: one thread that cannot be attached does not stop the
		// others from being tried.
		vx_error e = {};
		vx_process_thread_attach(p, info.ti_lid, &e);
		return 0;
	}
	}
}

int
vx_td_thread_snapshot(const td_thrhandle_t *th, void *closure)
{
	auto *p = static_cast<vx_process *>(closure);
	td_thrinfo_t info;
	if (td_thr_get_info(th, &info) != TD_OK) {
		vx_log_error("Failed to acquire thread information.\n");
		return 0;
	}
	vx_error e = {};
	// Gives the log line below a message even if the populate call fails without setting one.
	vx_error_set(&e, "unknown error", 0);
	// A failure for the main thread, whose id equals the process id, is not logged. No failure
	// here ends the pass.
	if (!vx_process_td_thread_populate(
	        p, pid_t(info.ti_lid), const_cast<td_thrhandle_t *>(th), &e) &&
	    pid_t(info.ti_lid) != p->pid)
		vx_log_error("Failed to store thread_db data for thread %ju: "
		             "%s (%llu)\n",
		    (uintmax_t)info.ti_lid, vx_error_message(&e),
		    (unsigned long long)e.error);
	return 0;
}

bool
vx_td_thread_init(
    const vx_td_thread *handle, vx_thread *thread, vx_error *error)
{
	td_thrhandle_t th;
	memcpy(&th, handle, sizeof th);
	td_thrinfo_t info;
	if (td_thr_get_info(&th, &info) != TD_OK) {
		vx_error_set(error, "failed to acquire thread information", 0);
		return false;
	}
	pid_t lwp = pid_t(info.ti_lid);
	// At most two tries. If the first register read fails, the thread is stopped and read again;
	// with process 4200 and thread 4207, attempt 0 fails, 4207 is stopped, and attempt 1 decides.
	// The main thread and an id of 0 get no second try.
	for (int attempt = 0; attempt < 2; attempt++) {
		prgregset_t gregs;
		// For a running thread this comes back into ps_lgetregs, whose ptrace request needs a
		// thread that is attached and stopped.
		if (td_thr_getgregs(&th, gregs) == TD_OK) {
			prfpregset_t fpregs;
			if (td_thr_getfpregs(&th, &fpregs) != TD_OK) {
				vx_error_set(error,
				    "failed to get floating-point registers",
				    uint64_t(lwp));
				return false;
			}
			vx_target_registers_capture(
			    &thread->cursor.registers, gregs, &fpregs);
			// vx_unwind_next refuses a cursor without this flag, so it is set only once both
			// register blocks have been read.
			thread->cursor.flags |= VX_UNWIND_REGISTERS;
			return true;
		}
		if (attempt > 0 || lwp == 0 || lwp == thread->process->pid)
			break;
		vx_error e = {};
		// A failed stop is only logged; the second read still takes place and its result counts.
		if (!vx_process_stop(thread->process, lwp, 3000, &e))
			vx_log_debug("Failed to stop thread %ju: %s\n",
			    (uintmax_t)lwp, vx_error_message(&e));
	}
	vx_error_set(error, "failed to get thread registers", uint64_t(errno));
	return false;
}

bool
vx_td_init(vx_td *td, vx_process *p, unsigned flags, vx_error *error)
{
	// Cleared first, so that vx_td_deinit has nothing to release after a failure further down.
	td->agent = nullptr;
	td_err_e r = td_init();
	if (r != TD_OK) {
		vx_error_set(error, "failed to initialize libthread_db", r);
		return false;
	}
	td_thragent_t *agent = nullptr;
	// The library looks up symbols and reads memory through ps_pglobal_lookup and ps_pdread before
	// this returns, so the process must already be able to serve both.
	r = td_ta_new(reinterpret_cast<struct ps_prochandle *>(p), &agent);
	if (r == TD_NOLIBTHREAD) {
		vx_error_set(
		    error, "application not linked with thread library", 0);
		return false;
	}
	if (r != TD_OK) {
		vx_error_set(error, "failed to create handle", r);
		return false;
	}
	td->agent = agent;
	// Attaching comes before the snapshot, so the threads stopped here are already attached when
	// their handles are stored. The result of neither pass affects the return value.
	if (flags & 0x1) {
		vx_log_debug("Stopping all threads reported by thread_db\n");
		td_ta_thr_iter(agent, vx_td_thread_stop, p, TD_THR_ANY_STATE,
		    TD_THR_LOWEST_PRIORITY, TD_SIGNO_MASK,
		    TD_THR_ANY_USER_FLAGS);
	}
	vx_log_debug("Grabbing snapshot of target threads.\n");
	td_ta_thr_iter(agent, vx_td_thread_snapshot, p, TD_THR_ANY_STATE,
	    TD_THR_LOWEST_PRIORITY, TD_SIGNO_MASK, TD_THR_ANY_USER_FLAGS);
	return true;
}

void
vx_td_deinit(vx_td *td)
{
	if (td->agent != nullptr)
		td_ta_delete(static_cast<td_thragent_t *>(td->agent));
	td->agent = nullptr;
}

bool
vx_td_tls_base(vx_td *td, vx_thread *thread, const void *handle,
    uint64_t *link_map, uint64_t *base, vx_error *error)
{
	if (td == nullptr || td->agent == nullptr) {
		vx_error_set(error, "thread_db failed initialization", 0);
		return false;
	}
	// Done before *link_map is first read below, so a value that this load stores there is the one
	// used.
	if (!vx_pmap_linker_load(&thread->process->map)) {
		vx_error_set(error, "failed to process linker map entries", 0);
		return false;
	}
	td_thrhandle_t th;
	if (handle != nullptr) {
		th = *static_cast<const td_thrhandle_t *>(handle);
	} else {
		// Without a handle, the thread is searched for by its kernel id among all those the agent
		// lists, at the cost of a full pass in the worst case.
		lwp_search s = {thread->tid, {}, false};
		td_ta_thr_iter(static_cast<td_thragent_t *>(td->agent),
		    find_lwp, &s, TD_THR_ANY_STATE, TD_THR_LOWEST_PRIORITY,
		    TD_SIGNO_MASK, TD_THR_ANY_USER_FLAGS);
		if (!s.found) {
			vx_error_set(error,
			    "failed to acquire thread information",
			    uint64_t(thread->tid));
			return false;
		}
		th = s.handle;
	}
	vx_log_debug("Looking up TLS base for link map %#llx\n",
	    (unsigned long long)*link_map);
	void *address = nullptr;
	// Offset 0 asks for the start of the object's TLS block in this thread; a caller adds a
	// variable's own offset to the result.
	td_err_e r = td_thr_tls_get_addr(
	    &th, psaddr_t(uintptr_t(*link_map)), 0, &address);
	if (r != TD_OK) {
		vx_error_set(error, "failed to determine TLS address", r);
		return false;
	}
	*base = uint64_t(uintptr_t(address));
	return true;
}

// The proc-service side. libthread_db binds to these from the program's
// dynamic symbol table.
extern "C" {

ps_err_e
ps_pglobal_lookup(struct ps_prochandle *ph, const char *object,
    const char *name, psaddr_t *out)
{
	vx_process *p = process_of(ph);
	vx_log_debug("%s@%s\n", name, object ? object : "");
	uint64_t address = 0;
	// The address comes from this call alone. That is why the wider search below, which yields
	// only a symbol, is followed by a second call with no object name.
	vx_bf_symbol *s = vx_pmap_symbol_name(
	    &p->map, object, name, nullptr, nullptr, &address);
	// The runtime library may name an object that is not mapped (its
	// symbols moved into the C library): look through every mapped file,
	// opening them as needed.
	if (s == nullptr && vx_process_symbol_lookup(p, name) != nullptr)
		s = vx_pmap_symbol_name(
		    &p->map, nullptr, name, nullptr, nullptr, &address);
	if (s == nullptr) {
		vx_log_debug("Failed symbol look-up (%s)\n", name);
		return PS_NOSYM;
	}
	vx_log_debug("%s@%s found at %#llx\n", name, object ? object : "",
	    (unsigned long long)address);
	*out = psaddr_t(uintptr_t(address));
	return PS_OK;
}

ps_err_e
ps_pdread(struct ps_prochandle *ph, psaddr_t address, void *buffer, size_t size)
{
	vx_process *p = process_of(ph);
	vx_log_debug("[%ju] Read %zu bytes from %p to %p.\n", (uintmax_t)p->pid,
	    size, address, buffer);
	vx_error e = {};
	// A short read counts as a failure: 4 bytes out of 8 give PS_BADADDR, since libthread_db
	// expects the buffer to be filled.
	if (vx_process_read(p, uint64_t(uintptr_t(address)), buffer, size,
	        &e) != ssize_t(size)) {
		vx_log_debug("[%ju] Failed read.\n", (uintmax_t)p->pid);
		return PS_BADADDR;
	}
	return PS_OK;
}

ps_err_e
ps_pdwrite(
    struct ps_prochandle *ph, psaddr_t address, const void *buffer, size_t size)
{
	vx_log_debug("[%ju] Write %zu bytes to %p from %p.\n",
	    (uintmax_t)process_of(ph)->pid, size, address, buffer);
	// Writes are refused, which keeps libthread_db from changing the target's memory; its
	// operations that depend on a write fail.
	return PS_ERR;
}

ps_err_e
ps_lgetregs(struct ps_prochandle *ph, lwpid_t lwp, prgregset_t regs)
{
	vx_log_debug("[%ju][%ju] getregs\n", (uintmax_t)process_of(ph)->pid,
	    (uintmax_t)lwp);
	// Read into a local first, so regs is untouched when ptrace fails. prgregset_t is an array
	// type and cannot be assigned, hence the copy.
	user_regs_struct g;
	if (ptrace(PTRACE_GETREGS, lwp, nullptr, &g) != 0)
		return PS_ERR;
	static_assert(sizeof g == sizeof(prgregset_t));
	__builtin_memcpy(regs, &g, sizeof g);
	return PS_OK;
}

ps_err_e
ps_lgetfpregs(struct ps_prochandle *ph, lwpid_t lwp, prfpregset_t *regs)
{
	vx_log_debug("[%ju][%ju] getfpregs\n", (uintmax_t)process_of(ph)->pid,
	    (uintmax_t)lwp);
	return ptrace(PTRACE_GETFPREGS, lwp, nullptr, regs) == 0 ? PS_OK
	                                                         : PS_ERR;
}

ps_err_e
ps_lsetregs(struct ps_prochandle *, lwpid_t, const prgregset_t)
{
	return PS_ERR;
}

ps_err_e
ps_lsetfpregs(struct ps_prochandle *, lwpid_t, const prfpregset_t *)
{
	return PS_ERR;
}

pid_t
ps_getpid(struct ps_prochandle *ph)
{
	return process_of(ph)->pid;
}

// The callbacks libthread_db may ask for besides the exported ones: reads
// go through the process, writes are refused, and stopping or continuing
// goes to the target.

ps_err_e
ps_pread(struct ps_prochandle *ph, psaddr_t address, void *buffer, size_t size)
{
	return ps_pdread(ph, address, buffer, size);
}

ps_err_e
ps_pwrite(
    struct ps_prochandle *ph, psaddr_t address, const void *buffer, size_t size)
{
	return ps_pdwrite(ph, address, buffer, size);
}

void
ps_plog(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vfprintf(stderr, format, ap);
	va_end(ap);
}

ps_err_e
ps_lstop(struct ps_prochandle *ph, lwpid_t lwp)
{
	// The proc-service interface returns only a code, so the error text is dropped here and in the
	// functions below.
	vx_error e = {};
	return vx_process_thread_stop(process_of(ph), pid_t(lwp), &e) ? PS_OK
	                                                              : PS_ERR;
}

ps_err_e
ps_lcontinue(struct ps_prochandle *ph, lwpid_t lwp)
{
	vx_error e = {};
	return vx_process_thread_continue(process_of(ph), pid_t(lwp), &e)
	    ? PS_OK
	    : PS_ERR;
}

ps_err_e
ps_linfo(struct ps_prochandle *ph, lwpid_t lwp, void *out)
{
	vx_error e = {};
	return vx_process_thread_info(process_of(ph), pid_t(lwp), out, &e)
	    ? PS_OK
	    : PS_ERR;
}

ps_err_e
ps_pstop(struct ps_prochandle *ph)
{
	vx_error e = {};
	return vx_process_pstop(process_of(ph), 0, &e) ? PS_OK : PS_ERR;
}

ps_err_e
ps_pcontinue(struct ps_prochandle *ph)
{
	vx_error e = {};
	return vx_process_pcontinue(process_of(ph), &e) ? PS_OK : PS_ERR;
}

} // extern "C"

bool
vx_td_tls_base_lazy(void **agent, vx_thread *thread, uint64_t *link_map,
    uint64_t *base, vx_error *error)
{
	// Only a fully started agent is stored in *agent. After a failure it stays null, and the next
	// TLS request tries again.
	if (*agent == nullptr) {
		auto *td = new (std::nothrow) vx_td();
		// Flags of 0 take the snapshot of handles without attaching any thread.
		if (td == nullptr ||
		    !vx_td_init(td, thread->process, 0, error)) {
			delete td;
			return false;
		}
		*agent = td;
	}
	return vx_td_tls_base(static_cast<vx_td *>(*agent), thread, nullptr,
	    link_map, base, error);
}
