// The global-variable cache: a sorted index of the named global, namespace
// and static member variables of objects (qualified name, unit, object,
// DIE offset), built from DWARF, kept as an image inside an asset file and
// searched in place.
#pragma once

#include <cstdint>
#include <vector>

#include "rovar/containers.h"
#include "rovar/dwarf/dwarf.h"

struct vx_gvc_context;
vx_gvc_context *vx_gvc_context_create(uint64_t flags);
void vx_gvc_context_destroy(vx_gvc_context *context);
// Indexes the units of bf accepted by cu_list (none: every unit), and
// those of the shared objects it needs as far as the resolver reaches
// (none: bf alone); alias, when given, is the path recorded for bf.
bool vx_gvc_bf(vx_gvc_context *context, vx_bf *bf, const char *alias,
    vx_so_resolver *resolver, vx_array_cu cu_list);
size_t vx_gvc_size(void *context);
bool vx_gvc_write(void *buffer, void *context);

struct vx_gvc {
	const uint8_t *data;
	uint32_t n_file, n_cu, n_entry, strtab_len;
	const uint8_t *files, *cus, *entries, *reverse;
	uint32_t cu_basename_offset;
	const char *strtab;
	void *asset;
	std::vector<vx_bf *> bfs; // per file: opened, none yet, or failed
};

bool vx_gvc_init(vx_gvc *cache, void *asset, const void *data, size_t length);
void vx_gvc_close(vx_gvc *cache);
// Lets go of the objects the cache opened to resolve its entries: they
// carry the load addresses of the process they were found in.
void vx_gvc_objects_release(vx_gvc *cache);
// The object paths of the cache (strings inside the image).
std::vector<const char *> vx_gvc_object_list(vx_gvc *cache);

enum vx_gvc_iterator_type {
	VX_GVC_ITERATOR_NORMAL = 0,
	VX_GVC_ITERATOR_CU = 1,
	VX_GVC_ITERATOR_OBJECT = 2
};
enum : unsigned { VX_GVC_RESOLVE = 0x1, VX_GVC_BASENAME = 0x2 };

struct vx_gvc_iterator {
	vx_gvc *cache;
	char *symbol;
	vx_gvc_iterator_type type;
	unsigned flags;
	uint32_t index, end_index;
	uint32_t chunk_index, chunk_end_index;
	char *obj_name;
	bool failed; // the last false from next was an error, not the end
};

struct vx_gvc_iterator_entry {
	unsigned flags; // VX_GVC_RESOLVE when the DWARF fields are filled
	const char *symbol;
	const char *path;
	const char *cu_name;
	vx_bf *bf;
	vx_dwarf *dwarf;
	vx_dwarf_die *die;
	vx_dwarf_cu *cu;
};

bool vx_gvc_iterator_init(vx_gvc_iterator *it, vx_gvc *cache,
    const char *obj_name, const char *cu_name, const char *symbol,
    unsigned flags);
bool vx_gvc_iterator_next(vx_gvc_iterator *it, vx_gvc_iterator_entry *out);
void vx_gvc_iterator_deinit(vx_gvc_iterator *it);
