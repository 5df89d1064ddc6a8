// The process record: the library's handle on one traced process, live or
// reconstructed from a core file. It owns the process map, the threads with
// their registers, the unwind method, a block cache of target memory and
// the per-process DWARF caches; everything that depends on the kind of
// target is delegated to the target's operation table.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "rovar/pmap.h"
#include "rovar/unwind.h"
#include "rovar/vx.h"

struct vx_process;
struct vx_thread;
struct vx_target;
// Asset settings of a process; its maps file stands in for the process's own.
struct vx_asset_config {
	const char *map_path;
};
struct vx_dwarf_cu;
struct vx_dwarf_die;
struct vx_dwarf_line;

enum vx_personality { VX_PERSONALITY_GDB = 0, VX_PERSONALITY_STRICT = 1 };
enum vx_unwind_type { VX_UNWIND_VX = 0 };

struct vx_process_options {
	pid_t *tid;
	size_t n_tid;
	const char *map_path;
	bool map_path_fallback;
	vx_asset_config *asset;
	size_t cache_size;
	vx_personality personality;
	vx_unwind_type unwind_type;
	uint32_t tailcall_limit;
};

enum vx_thread_status {
	VX_THREAD_STATUS_UNKNOWN = 0,
	VX_THREAD_STATUS_RUNNING = 1,
	VX_THREAD_STATUS_ZOMBIE = 2,
	VX_THREAD_STATUS_IDLE = 3,
	VX_THREAD_STATUS_SLEEPING = 4,
	VX_THREAD_STATUS_WAITING = 5,
	VX_THREAD_STATUS_STOPPED = 6,
	VX_THREAD_STATUS_BLOCKED = 7,
	VX_THREAD_STATUS_DEAD = 8,
	VX_THREAD_STATUS_TRACED = 9,
	VX_THREAD_STATUS_DISK = 10,
	VX_THREAD_STATUS_QUEUED = 11,
};

enum vx_process_siginfo_result {
	VX_PROCESS_SIGINFO_SUCCESS = 0,
	VX_PROCESS_SIGINFO_FAILURE = 1,
	VX_PROCESS_SIGINFO_NONE = 2,
};

enum : unsigned long { VX_THREAD_FAULTED = 0x1 };

// Per-frame callback of a synthesised thread: result bits 0x1 stop,
// 0x2 insert a frame, 0x4 replace the registers.
typedef unsigned (*vx_thread_unwind_cb)(
    vx_unwind_cursor *cursor, vx_register_set *out, void *closure);

struct vx_thread {
	vx_process *process;
	pid_t pid;
	pid_t tid;
	vx_thread_status status;
	struct {
		void *md;
	} target;
	vx_unwind_cursor cursor;
	vx_unwind_cursor *current;
	unsigned long flags;
	const char *name;
	vx_thread_unwind_cb unwind_cb;
	void *unwind_closure;
};

struct vx_process_cache_stat {
	uint64_t requests, req_bytes, hits, hit_bytes, mru_hits, mru_bytes,
	    misses, miss_bytes, errors, error_bytes;
};

struct vx_process_cache_block {
	uint64_t address;
	uint8_t *data;
	std::list<vx_process_cache_block *>::iterator
	    link; // in the used or the free list
};

struct vx_process_cache {
	std::map<uint64_t, vx_process_cache_block *> *lookup;
	std::list<vx_process_cache_block *> *lru; // least recently used first
	std::list<vx_process_cache_block *> *free;
	struct {
		uint64_t address;
		uint8_t *data;
	} mru;
	uint8_t *data;
	vx_process_cache_block *blocks;
	size_t block_size;
	uint32_t n_block;
	vx_process_cache_stat stat;
};

// The process method of unwinding; only the library's own exists.
struct vx_unwind {
	vx_unwind_type type;
	struct {
		bool (*init_live)(
		    vx_process *process, pid_t pid, vx_error *error);
		bool (*init_core)(
		    vx_process *process, const char *core, vx_error *error);
		bool (*init_kernel_core)(vx_process *process, const char *core,
		    vx_error *error, void *a, void *b);
		void (*deinit)(vx_process *process);
		bool (*cursor_init)(vx_unwind_cursor *cursor, vx_error *error);
		vx_unwind_result (*unwind)(
		    vx_unwind_cursor *cursor, vx_error *error);
	} adapter;
};

enum : unsigned long {
	VX_PROCESS_ATTACHED = 0x1,
	VX_PROCESS_TARGET_ATTACHED = 0x2,
	VX_PROCESS_ENVIRON = 0x4,
};
enum : unsigned long { VX_PROCESS_RESOURCE_PMAP = 0x1 };

struct vx_process_environ_entry {
	char *key;
	char *value;
};

// One [low, high) code range of a function; a function split into parts
// (DW_AT_ranges) has one per part.
struct vx_process_subprogram_range {
	uint64_t low, high;
	vx_dwarf_die *die;
};

struct vx_process_cu_subprograms {
	vx_dwarf_cu *cu;
	std::vector<vx_process_subprogram_range> subprograms; // by low PC
};

struct vx_type;

// One candidate of a type name: its DIE and the type once built.
struct vx_dwarf_typename_entry {
	vx_type *type;
	vx_dwarf_die *die;
};
// The candidates of one type name, newest first.
struct vx_dwarf_typename_type {
	std::string name;
	std::list<vx_dwarf_typename_entry> candidates;
};

enum vx_environ_iterator_result {
	VX_ENVIRON_ITER_OK = 0,
	VX_ENVIRON_ITER_ERROR = 1,
	VX_ENVIRON_ITER_DONE = 2,
};

struct vx_process_environ_iterator {
	size_t vcount; // entries fetched
	uint32_t index;
	vx_process *process;
	vx_process_environ_entry *environ; // the fetched array
};

struct vx_process {
	unsigned long flags;
	pid_t pid;
	vx_process_options options;
	unsigned long resources;
	vx_bf *executable;
	const char *exec_path;
	vx_pmap map;
	struct {
		vx_target *target;
		void *md;
	} target;
	vx_unwind unwind;
	vx_unwind_cursor cursor;
	std::unordered_map<pid_t, vx_thread *> *thread_map;
	std::list<vx_thread *> *threads; // newest first
	uint32_t n_threads;
	vx_thread *faulted;
	vx_process_cache read_cache;
	struct {
		void *cache; // call sites, owned by the call-site layer
	} dwarf_call_site;
	struct {
		std::unordered_map<std::string, std::string> *cache;
	} environ;
	struct {
		std::unordered_map<uint64_t, vx_dwarf_cu *> *cache;
		std::map<std::string, vx_dwarf_typename_type> *typenames;
		std::vector<vx_process_cu_subprograms *> *subprograms;
	} cu;
};

bool vx_process_attach(vx_process *process, vx_target *target,
    const vx_process_options *options, vx_error *error);
void vx_process_deinit(vx_process *process);
bool vx_process_detach(vx_process *process, unsigned flags, vx_error *error);
int vx_process_include(vx_process *process, pid_t tid);
vx_thread *vx_process_thread_get(vx_process *process, pid_t tid);
bool vx_process_thread_add(vx_process *process, vx_thread *thread);
void vx_process_thread_remove(vx_thread *thread);
bool vx_process_thread_synthesize(vx_process *process, pid_t pid, pid_t tid,
    const char *name, const vx_register_set *registers, vx_thread_unwind_cb cb,
    void *closure, vx_error *error);
vx_thread *vx_process_fault_get(vx_process *process);
void vx_process_cache_stat_get(
    vx_process_cache_stat *stat, vx_process *process);

// Forwarders to the target's operations ("operation unsupported" when
// the target has none).
bool vx_process_stop(
    vx_process *process, pid_t tid, int timeout_ms, vx_error *error);
bool vx_process_pstop(vx_process *process, int timeout_ms, vx_error *error);
bool vx_process_pcontinue(vx_process *process, vx_error *error);
bool vx_process_thread_stop(vx_process *process, pid_t tid, vx_error *error);
bool vx_process_thread_continue(
    vx_process *process, pid_t tid, vx_error *error);
bool vx_process_thread_info(
    vx_process *process, pid_t tid, void *out, vx_error *error);
bool vx_process_thread_cpu(vx_thread *thread, int *out, vx_error *error);
bool vx_process_td_thread_populate(
    vx_process *process, pid_t tid, void *handle, vx_error *error);
bool vx_process_get_elf_image(vx_process *process, uint64_t address,
    uint64_t *base, uint64_t *offset, char *path, size_t size,
    vx_error *error);
// The bytes of one of the object's own sections as the process holds them
// (a new buffer, the caller's to free), or none.
uint8_t *vx_process_section_read(
    vx_process *process, vx_bf *bf, const char *name, size_t *length);
// The function of an address (its DIE's name) and, with a line record,
// its source line; false when either cannot be found.
bool vx_process_resolve_pc(vx_process *process, uint64_t address,
    vx_dwarf_line *line, const char **function, unsigned long line_flags,
    unsigned long frame_flags);
bool vx_process_thread_attach(vx_process *process, pid_t tid, vx_error *error);
bool vx_process_thread_detach(
    vx_thread *thread, unsigned flags, vx_error *error);
vx_process_siginfo_result vx_process_thread_siginfo(
    vx_thread *thread, siginfo_t *info, vx_error *error);
bool vx_thread_tls_base(
    vx_thread *thread, uint64_t *link_map, uint64_t *base, vx_error *error);
vx_bf *vx_process_backing_file(vx_process *process, uint64_t address);
vx_bf *vx_process_backing_file_path(
    vx_process *process, const char *path, const char **stored);
vx_unwind_result vx_process_unwind(vx_unwind_cursor *cursor, vx_error *error);
vx_process_environ_entry *vx_process_environ(
    vx_process *process, size_t *count, vx_error *error);
void vx_process_environ_free(vx_process_environ_entry *entries, size_t count);
bool vx_process_environ_lookup(
    vx_process *process, const char *key, const char **value, vx_error *error);

// Reads target memory; the count read, or -1 with the error filled.
ssize_t vx_process_read(vx_process *process, uint64_t address, void *buffer,
    size_t length, vx_error *error);
vx_bf_symbol *vx_process_symbol_lookup(vx_process *process, const char *name);
// Enters a unit into the process's caches and hoists its call sites, its
// type names and its functions; a unit is entered once.
void vx_process_cu_cache(vx_process *process, vx_dwarf_cu *cu);
// Adds a candidate for the name of a type DIE (type: the built type, or
// none yet); a DIE without name is skipped.
bool vx_process_cache_type(
    vx_process *process, vx_dwarf_die *die, vx_type *type);
// Adds a function DIE that has a PC range to a unit's record.
bool vx_process_cache_subprogram(
    vx_process_cu_subprograms *record, vx_dwarf_die *die);
// The cached function DIE whose range holds pc, in the unit given or in
// any unit entered.
vx_dwarf_die *vx_process_subprogram_get(
    vx_process *process, vx_dwarf_cu *cu, uint64_t pc);
// The type of a name (from the unit given, or any), built on first use.
vx_type *vx_process_typename_get(
    vx_process *process, const char *name, vx_dwarf_cu *cu, vx_error *error);
// Every cached type that can be built: a new array (the caller's to free;
// the types are not).
vx_type **vx_process_types(vx_process *process, size_t *count, vx_error *error);

// The target's environment, entry by entry; what is seen enters the
// process's environment cache.
bool vx_process_environ_iterator_init(
    vx_process_environ_iterator *it, vx_process *process);
vx_environ_iterator_result vx_process_environ_iterator_next(
    vx_process_environ_iterator *it, vx_process_environ_entry *entry);
void vx_process_environ_iterator_deinit(vx_process_environ_iterator *it);

typedef bool (*vx_process_linker_cb)(
    const char *name, uint64_t bias, uint64_t entry, void *closure);
bool vx_process_linker_load(
    vx_process *process, vx_process_linker_cb cb, void *closure);

// The process most recently attached (library-wide).
vx_process *vx_process_unw(void);
