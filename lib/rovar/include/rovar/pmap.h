// The process map: every mapping of a traced process's address space, each
// tied to a shared record of its backing file, with the object files behind
// those files opened on first use.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "rovar/bf.h"
#include "rovar/vx.h"

struct vx_process;

typedef uint32_t vx_pmap_mode_t;
// Each value is its own bit, so one mode can combine several: a readable, executable, private
// mapping is 0x2 | 0x1 | 0x8 = 0xb.
enum : vx_pmap_mode_t {
	VX_PMAP_MODE_X = 0x1,
	VX_PMAP_MODE_R = 0x2,
	VX_PMAP_MODE_W = 0x4,
	VX_PMAP_MODE_P = 0x8,
	VX_PMAP_MODE_S = 0x10,
	VX_PMAP_MODE_ANON = 0x20,
	VX_PMAP_MODE_STACK = 0x40,
	VX_PMAP_MODE_VVAR = 0x80,
	VX_PMAP_MODE_VDSO = 0x100,
	VX_PMAP_MODE_VSYSCALL = 0x200,
};

enum vx_pmap_type { VX_PMAP_EXECUTABLE = 0, VX_PMAP_MEMORY = 1 };
// Name lookups: a base name may match partially (libc, c: libc-2.17.so).
enum : unsigned { VX_PMAP_NAME_PARTIAL = 0x1 };

// Declared ahead of its definition because assets and entries point back at the map, which in turn
// points at them.
struct vx_pmap;

// The path's bytes follow the struct in the same allocation, so a record needs room for the struct
// plus the path and its terminator. `path` must stay the last member, and copying the struct by
// value loses the path.
struct vx_pmap_asset {
	vx_pmap *pmap;
	uint64_t base;
	uint32_t ref;
	uint32_t attempt;
	vx_bf *bf;
	vx_pmap_mode_t mode;
	char path[]; // the table key's storage
};

struct vx_pmap_entry {
	uint64_t base;
	// In bytes: a base of 0x1000 and a length of 0x2000 cover 0x1000 to 0x2fff.
	uint64_t length;
	// Kept for each mapping as well as on the asset, since one file is commonly mapped several
	// times with different rights, such as its code and its writable data.
	vx_pmap_mode_t mode;
	vx_pmap *map;
	vx_pmap_asset *asset;
	const char *basename;
	uint64_t offset;
};

enum : unsigned long { VX_PMAP_LINKED = 0x1, VX_PMAP_LINK_FAILED = 0x2 };

// No member has a constructor, so a new map holds indeterminate pointers until it is initialised.
struct vx_pmap {
	vx_process *process;
	unsigned long flags;
	struct {
		vx_pmap_entry *address;
		uint32_t address_length;
		uint32_t address_capacity;
		// Keys are paths or learned aliases; several keys may share an asset.
		std::unordered_map<std::string, vx_pmap_asset *> *file;
	} cache;
};

// These values are bits too, combined in the iterator's `type`: files and anonymous mappings
// together are 1 | 2 = 3.
enum vx_pmap_iter_type : unsigned {
	VX_PMAP_FILE = 1,
	VX_PMAP_ANON = 2,
	VX_PMAP_UNIQUE = 4,
	VX_PMAP_READ_CHUNK = 8,
};
// Success is 0, so compare results by name: a plain truth test would take an entry for the end.
enum vx_pmap_iterator_result {
	VX_PMAP_ITER_OK = 0,
	VX_PMAP_ITER_DONE = 1,
	VX_PMAP_ITER_ERROR = 2
};

struct vx_pmap_iterator {
	vx_process *process;
	vx_pmap *pmap;
	unsigned type;
	// Adding a key to the table can rehash it and invalidate this position, so the table must not
	// grow during a walk.
	std::unordered_map<std::string, vx_pmap_asset *>::iterator ht_iterator;
	bool ht_started;
	size_t chunk_size;
	uint32_t index;
};

struct vx_pmap_iterator_entry {
	vx_bf *bf;
	void *chunk;
	size_t chunk_size;
	const char *path;
	uint64_t base;
	size_t map_size;
	vx_pmap_mode_t mode;
};

bool vx_pmap_init(vx_pmap *map, vx_process *process);
void vx_pmap_deinit(vx_pmap *map);
bool vx_pmap_map(vx_pmap *map, vx_pmap_mode_t mode, const char *path,
    uint64_t base, uint64_t length, uint64_t offset);
bool vx_pmap_const(vx_pmap *map);
vx_pmap *vx_pmap_get(vx_process *process, vx_pmap_type type);
vx_pmap_entry *vx_pmap_find(vx_pmap *map, uint64_t address);
vx_bf *vx_pmap_bf_addr(vx_pmap *map, uint64_t address);
vx_bf *vx_pmap_bf_path(vx_pmap *map, const char *path, const char **stored);
vx_bf *vx_pmap_bf_name(
    vx_pmap *map, const char *name, unsigned flags, const char **stored);
vx_pmap_asset *vx_pmap_asset_path(vx_pmap *map, const char *path);
vx_pmap_asset *vx_pmap_asset_name(
    vx_pmap *map, const char *name, unsigned flags);
vx_bf *vx_pmap_alias_bf(vx_pmap *map, const char *name);
bool vx_pmap_alias_set(vx_pmap *map, const char *name, const char *alias_path);
vx_bf_symbol *vx_pmap_symbol_name(vx_pmap *map, const char *object_name,
    const char *symbol, const char **object_path, vx_bf **object,
    uint64_t *address);
bool vx_pmap_linker_load(vx_pmap *map);
const char *vx_pmap_entry_path(const vx_pmap_entry *entry);
const char *vx_pmap_pe_path(const vx_pmap_entry *entry);
vx_bf *vx_pmap_pe_bf(const vx_pmap_entry *entry);
bool vx_pmap_entry_readable(const vx_pmap_entry *entry);
bool vx_pmap_entry_anon(const vx_pmap_entry *entry);
uint64_t vx_pmap_align_end_addr(uint64_t address);
const char *vx_pmap_bf_realpath(const char *path, char *buffer);
bool vx_pmap_iterator_init(vx_pmap_iterator *it, vx_process *process,
    size_t chunk_size, unsigned type);
void vx_pmap_iterator_entry_init(vx_pmap_iterator_entry *entry);
// Tell DONE from ERROR when a loop ends, or a failed walk passes for a complete one.
vx_pmap_iterator_result vx_pmap_iterator_next(
    vx_pmap_iterator *it, vx_pmap_iterator_entry *entry, vx_error *error);
bool vx_pmap_stack_boundaries(
    vx_process *process, uint64_t *low, uint64_t *high);

// Sets an object's (and its paired file's) run-time mapping address.
void vx_pmap_bf_map_set(vx_bf *bf, uint64_t base);
