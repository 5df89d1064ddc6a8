// The type cache: where the definition of a structure, union, class or
// enumeration lives, for declarations that only name it. Built from the
// DWARF of a program's objects, kept as a sorted image inside an asset file
// and searched in place.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "rovar/containers.h"
#include "rovar/dwarf/dwarf.h"

// The signature of a type DIE: a tag letter, the names of its enclosing
// scopes innermost first (each ended by 0x1e), its own name. Empty when
// the DIE has no name; false for any other tag.
bool vx_tc_signature(vx_dwarf_die *die, std::string *out);

struct vx_tc_context;
vx_tc_context *vx_tc_context_init(void);
void vx_tc_context_destroy(vx_tc_context *context);
// Indexes the units of bf accepted by cu_list (none: every unit), and
// those of the shared objects it needs as far as the resolver reaches
// (none: bf alone); alias, when given, is the path recorded for bf.
bool vx_tc_bf(vx_tc_context *context, vx_bf *bf, const char *alias,
    vx_so_resolver *resolver, vx_array_cu cu_list);
size_t vx_tc_size(void *context);
bool vx_tc_write(void *buffer, void *context);

struct vx_tc {
	const uint8_t *data;
	size_t length;
	uint32_t n_file, n_cu, n_entry, strtab_len;
	const uint8_t *files, *cus, *entries;
	const char *strtab;
	void *asset;
	std::vector<vx_bf *> *bfs; // per file: opened, none yet, or failed
};

bool vx_tc_init(vx_tc *cache, void *asset, const void *data, size_t length);
void vx_tc_close(vx_tc *cache);
// Finds the definition of a declaration DIE and records it as the DIE's
// definition.
bool vx_tc_find(vx_tc *cache, vx_dwarf_die *die);

struct vx_tc_iterator {
	vx_tc *cache;
	uint32_t index;
};
struct vx_tc_iterator_entry {
	const char *signature;
	const char *path;
	uint64_t cu_offset;
	uint64_t offset;
};
void vx_tc_iterator_init(vx_tc_iterator *it, vx_tc *cache);
bool vx_tc_iterator_next(vx_tc_iterator *it, vx_tc_iterator_entry *out);
