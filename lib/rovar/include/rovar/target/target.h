// Targets: the source of a process's state (a live process or an ELF core
// file). Every target type supplies the same operation table; the process
// record calls it and never needs to know which kind of target it has.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "rovar/process.h"

// vx_target_register pairs one of these values with an operation table, and the target record
// carries the same type next to its table pointer.
enum vx_target_type {
	VX_TARGET_PROCESS = 0,
	VX_TARGET_CORE = 1,
	VX_TARGET_KVM = 2
};
enum vx_target_load_result {
	// Success is 0, so the result has to be compared by name: used as a condition, success reads
	// as false and both other outcomes as true.
	VX_TARGET_LOAD_SUCCESS = 0,
	VX_TARGET_LOAD_FAILURE = 1,
	VX_TARGET_LOAD_IGNORE = 2,
};

// One slot per operation. A target may leave an operation out, in which case the forwarders
// declared in process.h report it as unsupported; code that calls a slot directly has to test it
// for null first.
struct vx_target_adapter {
	// The two loaders receive the target record and no process, since they describe the source
	// before a process record is attached to it.
	vx_target_load_result (*process_live)(vx_target *target, pid_t pid,
	    const vx_process_options *options, vx_error *error);
	vx_target_load_result (*process_core)(vx_target *target,
	    const char *core, const char *executable,
	    const vx_process_options *options, vx_error *error);
	bool (*attach)(vx_process *process, vx_error *error);
	bool (*detach)(vx_process *process, unsigned flags, vx_error *error);
	bool (*process_stop)(
	    vx_process *process, pid_t tid, int timeout_ms, vx_error *error);
	bool (*thread_attach)(vx_process *process, pid_t tid, vx_error *error);
	bool (*thread_detach)(
	    vx_thread *thread, unsigned flags, vx_error *error);
	// The count is signed because vx_process_read reports a failure as -1, which keeps it apart
	// from a read of 0 bytes.
	ssize_t (*read)(vx_process *process, uint64_t address, void *buffer,
	    size_t length, vx_error *error);
	bool (*thread_tls_base)(vx_thread *thread, uint64_t *link_map,
	    uint64_t *base, vx_error *error);
	// Three outcomes: a thread without signal information is VX_PROCESS_SIGINFO_NONE, which is
	// neither success (0) nor a failure that fills the error.
	vx_process_siginfo_result (*thread_siginfo)(
	    vx_thread *thread, siginfo_t *info, vx_error *error);
	bool (*get_elf_image)(vx_process *process, uint64_t address,
	    uint64_t *base, uint64_t *offset, char *path, size_t size,
	    vx_error *error);
	// Needs no process argument, because the cursor carries pointers to its process and thread.
	vx_unwind_result (*unwind)(vx_unwind_cursor *cursor, vx_error *error);
	vx_bf *(*backing_file)(vx_process *process, uint64_t address);
	vx_bf *(*backing_file_path)(
	    vx_process *process, const char *path, const char **stored);
	bool (*target_stop)(
	    vx_process *process, int timeout_ms, vx_error *error);
	bool (*target_continue)(vx_process *process, vx_error *error);
	bool (*thread_stop)(vx_process *process, pid_t tid, vx_error *error);
	bool (*thread_continue)(
	    vx_process *process, pid_t tid, vx_error *error);
	bool (*thread_info)(
	    vx_process *process, pid_t tid, void *out, vx_error *error);
	bool (*thread_cpu)(vx_thread *thread, int *out, vx_error *error);
	bool (*td_thread_populate)(
	    vx_process *process, pid_t tid, void *handle, vx_error *error);
	void (*deinit)(vx_target *target);
	void (*md_destroy)(vx_process *process, void *md);
	void (*thread_destroy)(vx_thread *thread);
	// Yields an array and its length; vx_process_environ_free takes the same pair.
	vx_process_environ_entry *(*get_environ)(
	    vx_process *process, size_t *count, vx_error *error);
	vx_pmap *(*pmap_get)(vx_process *process, vx_pmap_type type);
};

// The caller's target record.
struct vx_target {
	vx_target_type type;
	// Held by pointer, so the table has to outlive the targets that refer to it; a table with
	// static storage does.
	const vx_target_adapter *adapter;
	void *md;
};

bool vx_target_init(void);
bool vx_target_register(vx_target_type type, const vx_target_adapter *adapter);
bool vx_target_process_init(void);
bool vx_target_core_elf_init(void);
bool vx_target_kvm_init(void);
// Answers with a bool where the process_live slot has three outcomes, so a caller here tests plain
// truth.
bool vx_target_process(vx_target *target, pid_t pid,
    const vx_process_options *options, vx_error *error);
bool vx_target_core(vx_target *target, const char *core, const char *executable,
    const vx_process_options *options, vx_error *error);
void vx_target_deinit(vx_target *target);

// Has the signature of the pmap_get slot, so a target can place it in its table without a wrapper.
vx_pmap *vx_target_default_pmap_get(vx_process *process, vx_pmap_type type);
bool vx_target_default_pmaps_init(vx_process *process);
void vx_target_default_pmaps_deinit(vx_process *process);

// Operations both targets answer alike.
bool vx_target_default_get_elf_image(vx_process *process, uint64_t address,
    uint64_t *base, uint64_t *offset, char *path, size_t size, vx_error *error);
// This and the two defaults around it match the signatures of their slots, so both targets can
// share them directly.
vx_bf *vx_target_default_backing_file(vx_process *process, uint64_t address);
vx_bf *vx_target_default_backing_file_path(
    vx_process *process, const char *path, const char **stored);

// The live target's state of the stopped process (exposed for tests).
enum vx_target_process_state {
	// These numbers are not those of vx_thread_status: stopped is 1 here and 6 there, and 0 means
	// running here but unknown there. Convert by case, never by cast; a zeroed variable of this
	// type reads as running.
	VX_TARGET_PROCESS_STATE_RUNNING = 0,
	VX_TARGET_PROCESS_STATE_STOPPED = 1,
	VX_TARGET_PROCESS_STATE_TRACED = 2,
	VX_TARGET_PROCESS_STATE_ZOMBIE = 3,
	VX_TARGET_PROCESS_STATE_SLEEPING = 4,
	VX_TARGET_PROCESS_STATE_UNINTERRUPTIBLE = 5,
	VX_TARGET_PROCESS_STATE_DEAD = 6,
	VX_TARGET_PROCESS_STATE_UNKNOWN = 7,
};
bool vx_target_process_os_state(
    pid_t pid, vx_target_process_state *state, vx_error *error);
bool vx_target_process_os_maps(
    vx_process *process, const char *path, vx_error *error);

// Operating-system hooks (Linux x86-64).
const char *vx_os_pmap_alias(const char *symbol);
// Has the signature of the unwind slot and the same result values.
vx_unwind_result vx_os_unwind(vx_unwind_cursor *cursor, vx_error *error);
vx_unwind_frame_type vx_os_unwind_frame_type(const vx_unwind_cursor *cursor);

// Stores a thread's registers from the kernel's x86-64 general-register
// block (user_regs_struct) and, when given, its 512-byte floating-point
// block into a register set.
void vx_target_registers_capture(
    vx_register_set *registers, const void *gregs, const void *fpregs);
