// The registry of target types, the choice of a type for a live process or
// a core file, and the process-map operations both targets share.
#include "rovar/target/target.h"

#include <sys/user.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Each node holds its own copy of the adapter. Nodes stay allocated once linked in, so a target
// can keep a plain pointer into one (target->adapter) without owning it.
struct vx_target_implementation {
	vx_target_type type;
	vx_target_adapter adapter;
	vx_target_implementation *next;
};

vx_target_implementation *registry; // newest registration first

} // namespace

// Puts the new node at the head, so the type registered last is asked first. The caller's adapter
// is copied and need not outlive the call; on a failed allocation the list is unchanged.
bool
vx_target_register(vx_target_type type, const vx_target_adapter *adapter)
{
	auto *node = new (std::nothrow)
	    vx_target_implementation{type, *adapter, registry};
	if (node == nullptr)
		return false;
	registry = node;
	return true;
}

// Adds no type to the registry; it reports success so that the chain in vx_target_init can
// complete.
bool
vx_target_kvm_init(void)
{
	return true;
}

bool
vx_target_init(void)
{
	// Any node in the list ends the call here, so further types have to be registered after it.
	if (registry != nullptr) // filled once; start-up may run again
		return true;
	return vx_target_process_init() && vx_target_core_elf_init() &&
	    vx_target_kvm_init();
}

// Asks the registered types in turn until one answers something other than IGNORE. SUCCESS and
// FAILURE both end the search; on FAILURE the error is left to the hook.
bool
vx_target_process(vx_target *target, pid_t pid,
    const vx_process_options *options, vx_error *error)
{
	for (vx_target_implementation *n = registry; n != nullptr;
	     n = n->next) {
		if (n->adapter.process_live == nullptr)
			continue;
		// Set before the hook runs, because vx_pmap_get dispatches through a target's adapter and
		// may be needed while loading. Each unsuccessful way out sets it back to null.
		target->adapter = &n->adapter;
		switch (n->adapter.process_live(target, pid, options, error)) {
		case VX_TARGET_LOAD_SUCCESS:
			target->type = n->type;
			return true;
		case VX_TARGET_LOAD_FAILURE:
			target->adapter = nullptr;
			return false;
		case VX_TARGET_LOAD_IGNORE:
			// Leaves the switch only, so the loop goes on to the next type.
			break;
		}
	}
	target->adapter = nullptr;
	vx_error_set(error, "no target type found", 0);
	return false;
}

bool
vx_target_core(vx_target *target, const char *core, const char *executable,
    const vx_process_options *options, vx_error *error)
{
	// Hooks receive these stack buffers, so one that keeps a path beyond the call must copy it.
	// realpath requires room for PATH_MAX bytes.
	char core_path[PATH_MAX], exe_path[PATH_MAX];
	if (realpath(core, core_path) == nullptr) {
		vx_error_set(
		    error, "failed to canonicalize core file path", errno);
		return false;
	}
	if (realpath(executable, exe_path) == nullptr) {
		vx_error_set(
		    error, "failed to canonicalize executable path", errno);
		return false;
	}
	// realpath resolves a name without needing read permission on the file itself, so readability
	// is tested separately, before any type is asked.
	if (access(core_path, R_OK) != 0) {
		vx_error_set(error, "failed to access core file", errno);
		return false;
	}
	if (access(exe_path, R_OK) != 0) {
		vx_error_set(error, "failed to access executable", errno);
		return false;
	}
	for (vx_target_implementation *n = registry; n != nullptr;
	     n = n->next) {
		if (n->adapter.process_core == nullptr)
			continue;
		target->adapter = &n->adapter;
		switch (n->adapter.process_core(
		    target, core_path, exe_path, options, error)) {
		case VX_TARGET_LOAD_SUCCESS:
			target->type = n->type;
			return true;
		case VX_TARGET_LOAD_FAILURE:
			target->adapter = nullptr;
			vx_error_set(error, "failed to load target", 0);
			return false;
		case VX_TARGET_LOAD_IGNORE:
			break;
		}
	}
	target->adapter = nullptr;
	vx_error_set(error, "no target type found", 0);
	return false;
}

void
vx_target_deinit(vx_target *target)
{
	// The hook runs while md is still set. Clearing adapter afterwards makes a second call skip
	// the hook.
	if (target->adapter != nullptr && target->adapter->deinit != nullptr)
		target->adapter->deinit(target);
	target->adapter = nullptr;
	target->md = nullptr;
}

vx_pmap *
vx_target_default_pmap_get(vx_process *process, vx_pmap_type type)
{
	// Both kinds of lookup share the one map in the process; for another kind the caller gets
	// null.
	if (type == VX_PMAP_EXECUTABLE || type == VX_PMAP_MEMORY)
		return &process->map;
	return nullptr;
}

bool
vx_target_default_pmaps_init(vx_process *process)
{
	if (!vx_pmap_init(&process->map, process))
		return false;
	// Set only after the map is initialised; the matching deinit releases the map only if it finds
	// this bit, then clears it, so repeated calls do nothing.
	process->resources |= VX_PROCESS_RESOURCE_PMAP;
	return true;
}

void
vx_target_default_pmaps_deinit(vx_process *process)
{
	if (!(process->resources & VX_PROCESS_RESOURCE_PMAP))
		return;
	vx_pmap_deinit(&process->map);
	process->resources &= ~VX_PROCESS_RESOURCE_PMAP;
}

vx_pmap *
vx_pmap_get(vx_process *process, vx_pmap_type type)
{
	const vx_target_adapter *a =
	    process->target.target ? process->target.target->adapter : nullptr;
	if (a == nullptr || a->pmap_get == nullptr)
		return nullptr;
	return a->pmap_get(process, type);
}

bool
vx_target_default_get_elf_image(vx_process *process, uint64_t address,
    uint64_t *base, uint64_t *offset, char *path, size_t size, vx_error *error)
{
	return vx_unwind_get_elf_image(
	    process, address, base, offset, path, size, error);
}

vx_bf *
vx_target_default_backing_file(vx_process *process, uint64_t address)
{
	return vx_pmap_bf_addr(
	    vx_pmap_get(process, VX_PMAP_EXECUTABLE), address);
}

vx_bf *
vx_target_default_backing_file_path(
    vx_process *process, const char *path, const char **stored)
{
	vx_pmap *map = vx_pmap_get(process, VX_PMAP_EXECUTABLE);
	return map ? vx_pmap_bf_path(map, path, stored) : nullptr;
}

const char *
vx_os_pmap_alias(const char *)
{
	return nullptr;
}

// Leaves the cursor untouched. unwind_vx ignores this result and goes on to the machine's default
// step.
vx_unwind_result
vx_os_unwind(vx_unwind_cursor *, vx_error *)
{
	return VX_UNWIND_RESULT_FAILURE;
}

vx_unwind_frame_type
vx_os_unwind_frame_type(const vx_unwind_cursor *)
{
	return VX_UNWIND_FRAME_NORMAL;
}

void
vx_target_registers_capture(
    vx_register_set *r, const void *gregs, const void *fpregs)
{
	user_regs_struct g;
	memcpy(&g, gregs, sizeof g);
	// The order here is the slot order: v[1] is rdx, not rbx, v[6] is rbp and v[16] is rip. A
	// missing entry would compile and leave the last slot zero.
	const uint64_t v[VX_REG_COUNT] = {g.rax, g.rdx, g.rcx, g.rbx, g.rsi,
	    g.rdi, g.rbp, g.rsp, g.r8, g.r9, g.r10, g.r11, g.r12, g.r13, g.r14,
	    g.r15, g.rip, g.cs, g.ss, g.ds, g.es, g.fs, g.gs, g.eflags};
	for (int i = 0; i < VX_REG_COUNT; i++)
		vx_register_set_value(r, i, v[i]);
	r->fp = g.rbp;
	r->sp = g.rsp;
	r->ip = g.rip;
	// Without a floating-point block, fpregs and fpregs_set keep what they held before.
	if (fpregs != nullptr) {
		static_assert(sizeof(user_fpregs_struct) == sizeof r->fpregs,
		    "the kernel's floating-point block");
		memcpy(r->fpregs, fpregs, sizeof r->fpregs);
		r->fpregs_set = true;
	}
}
