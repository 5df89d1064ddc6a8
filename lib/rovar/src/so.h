// The shared-object path resolver: finds the file the dynamic linker would
// most likely load for a name, without running it; an iterator over the
// dependency graph of a set of objects and one over a traced process's
// LD_PRELOAD list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rovar/bf.h"
#include "rovar/containers.h"
#include "rovar/vx.h"

struct vx_process;

enum vx_so_linking { VX_SO_STATIC = 0, VX_SO_DYNAMIC = 1 };

struct vx_so_resolver {
	vx_bf_class linking_class;
	vx_so_linking linking_type;
	// Replacement paths: name → path.
	std::unordered_map<std::string, std::string> *custom_paths;
	vx_lut custom_dirs; // owned strings, searched in the order added
	uint32_t n_custom_dir;
	const char *rpath, *runpath; // of the object being examined
	uint32_t flag;               // 0x1: rpath owned, 0x2: runpath owned
	uint32_t levels;
};

enum : uint32_t { VX_SO_RPATH_OWNED = 0x1, VX_SO_RUNPATH_OWNED = 0x2 };

enum vx_so_iterator_result {
	VX_SO_ITER_OK = 0,
	VX_SO_ITER_DONE = 1,
	VX_SO_ITER_ERROR = 2,
	VX_SO_ITER_FAILED = 3,
};

enum : uint32_t { VX_SO_NEEDED_UNRESOLVED = 0x1, VX_SO_NEEDED_RESOLVED = 0x2 };

struct vx_so_needed_node {
	char *so_path;
	uint32_t flag;
	uint32_t level;
};
struct vx_so_needed_entry {
	const char *so_path;
};

struct vx_so_needed_iterator {
	vx_bf **bf;
	size_t bf_count;
	vx_so_resolver resolver;
	bool own_resolver; // the resolver was made here, not copied
	uint32_t bf_index;
	const char *obj_path;
	const char *rpath, *runpath;
	uint32_t depth; // 0: no limit
	uint32_t level;
	std::vector<vx_so_needed_node> *helper_list; // objects still to read
	std::vector<vx_so_needed_node> *yield_list;  // found, not yet returned
	vx_so_needed_node yield;                     // the entry last returned
	vx_so_needed_node helper;
	std::unordered_set<std::string> *lookup;
};

struct vx_so_preloaded_iterator {
	uint32_t index;
	vx_process *process;
	char *parse_string; // copy of the value, released as a whole
	char *cursor;       // the rest still to split; none at the end
	bool started;
	char *tmp; // 4096-byte result buffer
	vx_so_resolver resolver;
};
struct vx_so_preloaded_entry {
	const char *so_path;
};

bool vx_so_resolver_init(vx_so_resolver *resolver);
void vx_so_resolver_destroy(vx_so_resolver *resolver);
bool vx_so_resolver_set_class(vx_so_resolver *resolver, unsigned c);
bool vx_so_resolver_custom_dir_add(
    vx_so_resolver *resolver, const char *directory);
bool vx_so_resolver_custom_path_add(
    vx_so_resolver *resolver, const char *name, const char *path);
// result: a buffer of 4096 bytes.
bool vx_so_resolve(char *result, vx_so_resolver *resolver, const char *name);
bool vx_so_resolve_sep(
    const char *name, const char *list, char *result, vx_so_resolver *resolver);
bool vx_so_resolve_directory(const char *name, const char *directory,
    char *result, vx_so_resolver *resolver);

bool vx_so_needed_iterator_init(vx_so_needed_iterator *it, vx_bf **bf,
    size_t count, vx_so_resolver *resolver, uint32_t depth);
vx_so_iterator_result vx_so_needed_iterator_next(
    vx_so_needed_iterator *it, vx_so_needed_entry *entry, vx_error *error);
void vx_so_needed_iterator_deinit(vx_so_needed_iterator *it);

bool vx_so_preloaded_iterator_init(
    vx_so_preloaded_iterator *it, vx_process *process);
vx_so_iterator_result vx_so_preloaded_iterator_next(
    vx_so_preloaded_iterator *it, vx_so_preloaded_entry *entry,
    vx_error *error);
void vx_so_preloaded_iterator_deinit(vx_so_preloaded_iterator *it);
const char *vx_so_preloaded_path(const vx_so_preloaded_entry *entry);
