// The per-object DWARF reader: sections, abbreviations, DIEs and their
// index, units, address lookups and type-unit signatures.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "rovar/bf.h"
#include "rovar/dwarf/constants.h"

struct vx_dwarf;
struct vx_dwarf_cu;
struct vx_dwarf_die;
struct vx_type;
struct vx_dwarf_expr;
struct vx_unwind_cursor;
struct vx_dwarf_call_site;

struct vx_dwarf_section {
	const uint8_t *start;
	const uint8_t *cursor;
	const uint8_t *end;
	const uint8_t *u_end; // end of the unit being read
	uint64_t offset;      // file offset of the section as stored
	unsigned flags;       // bit 0: start owns an inflated buffer
};

// Attribute form classes.
enum : uint32_t {
	VX_DWARF_CLASS_ADDRESS = 0x1,
	VX_DWARF_CLASS_BLOCK = 0x2,
	VX_DWARF_CLASS_CONSTANT = 0x4,
	VX_DWARF_CLASS_VCONSTANT = 0x8,
	VX_DWARF_CLASS_FLAG = 0x10,
	VX_DWARF_CLASS_REFERENCE = 0x20,
	VX_DWARF_CLASS_OFFSET = 0x40,
	VX_DWARF_CLASS_STRING = 0x80,
	VX_DWARF_CLASS_EXPRLOC = 0x100,
	VX_DWARF_CLASS_UNIT_REFERENCE = 0x200,
};

struct vx_dwarf_attribute {
	uint64_t name;
	uint32_t form;
	uint32_t form_class;
};

struct vx_dwarf_abbrev {
	struct {
		uint64_t offset;
		uint64_t code;
	} key;
	uint64_t tag;
	bool children;
	struct {
		vx_dwarf_attribute *entry;
		uint32_t length;
		uint32_t capacity;
	} attributes;
};

struct vx_dwarf_die_attr {
	uint64_t value;
	uint64_t length;
};

struct vx_dwarf_attr_pair {
	vx_dwarf_die_attr *die;
	const vx_dwarf_attribute *attribute;
};

// DIE flag bits.
enum : unsigned {
	VX_DIE_ARTIFICIAL = 0x1,
	VX_DIE_CONST_VALUE = 0x2,
	VX_DIE_LOCATION = 0x4,
	VX_DIE_TYPE = 0x8,
	VX_DIE_RANGE_CACHED = 0x10,
	VX_DIE_NO_RANGE = 0x20,
	VX_DIE_LOW_PC = 0x40,
	VX_DIE_RANGES = 0x80,
	VX_DIE_ABSTRACT_ORIGIN = 0x100,
	VX_DIE_DECLARATION_REF = 0x200,
	VX_DIE_UNUSABLE = 0x80000000, // some value of the DIE could not be read
};

struct vx_dwarf_die_list {
	vx_dwarf_die *first;
	vx_dwarf_die *last;
};

struct vx_dwarf_die {
	unsigned flags;
	const char *name;
	uint64_t line;
	uint8_t accessibility;
	vx_dwarf_attr_pair location;
	vx_dwarf_attr_pair type;
	uint64_t low_pc, high_pc;
	uint64_t ao_offset;
	vx_dwarf_cu *cu;
	vx_dwarf_die *ao;
	vx_dwarf_die *parent;
	struct {
		vx_dwarf_die *die;
		vx_dwarf *dwarf;
	} counterpart;
	uint64_t offset;
	uint64_t tag;
	vx_dwarf_abbrev *abbrev;
	vx_dwarf_die_list children;
	vx_dwarf_die *linkage;  // next sibling
	vx_dwarf_die *aux;      // next in the unit's types or subprograms list
	vx_dwarf_call_site *cs; // call sites of a function, newest first
	vx_dwarf *dwarf;        // reader the DIE was read by
	bool indexed;           // entered into the DIE index
	vx_dwarf_die_attr attr[];
};

// The "lookup failed" marker of `ao`.
#define VX_DWARF_DIE_FAILED (reinterpret_cast<vx_dwarf_die *>(~uintptr_t{0}))

struct vx_dwarf_cu {
	uint64_t start, end;
	uint64_t abbrev_offset;
	uint64_t die_offset;
	uint64_t low_pc, high_pc;
	unsigned state; // 0x1 loaded, 0x2 failed
	unsigned addr_size;
	unsigned ref;
	unsigned version;
	vx_dwarf_debug_class class_;
	char *name;
	vx_dwarf *dwarf;
	vx_dwarf_die_list die;
	vx_dwarf_die_list types;
	vx_dwarf_die_list subprograms;
	struct {
		vx_dwarf_call_site *first, *last;
	} call_site; // in creation order
};

enum vx_dwarf_debug_state {
	VX_DWARF_DEBUG_STATE_HEADER = 0,
	VX_DWARF_DEBUG_STATE_RESOLVE = 1,
	VX_DWARF_DEBUG_STATE_STOP = 2,
	VX_DWARF_DEBUG_STATE_COMPLETED = 3,
	VX_DWARF_DEBUG_STATE_FAIL = 4,
};

struct vx_dwarf_aranges {
	uint64_t address;
	uint64_t length;
	uint64_t die_offset;
	vx_dwarf_cu *cu;
};

struct vx_dwarf_sig8 {
	uint64_t type_signature;
	const uint8_t *start;
	uint64_t unit_length;
	uint64_t debug_abbrev_offset;
	uint8_t address_size;
	uint64_t type_offset;
	vx_dwarf_die *die;
};

struct vx_dwarf_abbrev_key_hash {
	uint64_t seed;
	size_t operator()(const std::pair<uint64_t, uint64_t> &k) const;
};

struct vx_dwarf {
	vx_dwarf_debug_class class_;
	uint64_t relocate;
	uint64_t base_addr;
	uint64_t link_map;
	uint64_t tls_base;
	vx_dwarf_section debug_aranges, debug_info, debug_loc, debug_abbrev,
	    debug_str, debug_types, debug_ranges, debug_frame;
	struct {
		unsigned address_size;
		unsigned version;
		vx_dwarf_debug_state state;
		vx_dwarf_debug_class class_;
		const uint8_t *cursor;
		const uint8_t *set_end;
		uint64_t die_offset;
		std::vector<vx_dwarf_aranges> entries;
	} aranges;
	struct {
		std::map<uint64_t, vx_dwarf_cu *> cache; // by start offset
		const uint8_t *cursor;
	} cu;
	struct {
		std::unordered_map<uint64_t, vx_dwarf_sig8 *> ref_sig8;
		bool sig8_ready;
		// Types built from DIEs, by {type unit, offset or signature}.
		std::map<std::pair<bool, uint64_t>, vx_type *> cache;
		// Arrays whose lengths a frame holds, by the type and the
		// lengths read (vx_variable_value).
		std::map<std::pair<vx_type *, std::vector<uint32_t>>, vx_type *>
		    sized;
	} type;
	std::unordered_map<std::pair<uint64_t, uint64_t>, vx_dwarf_abbrev *,
	    vx_dwarf_abbrev_key_hash>
	    abbrev{16, vx_dwarf_abbrev_key_hash{0}};
	std::unordered_map<uint64_t, vx_dwarf_die *> die;
	void *asset;
	vx_dwarf *alternate;
	vx_bf *alternate_bf;
	vx_bf *bf;
	// Unit versions refused and reported once for this object.
	std::set<unsigned> refused_versions;
	// Qualified names of functions built so far, by DIE offset.
	std::unordered_map<uint64_t, std::string> qualified_names;
};

// Binding and sections.
bool vx_dwarf_bf_init(vx_dwarf *dwarf, vx_bf *bf);
bool vx_dwarf_bf_section(vx_dwarf_section *ds, vx_bf *bf, const char *name);
void vx_dwarf_asset_set(vx_dwarf *dwarf, void *asset);
void vx_dwarf_destroy(vx_dwarf *dwarf);
// Resolves a .gnu_debugaltlink path as the DWARF layer does; empty when
// the path is refused.
std::string vx_dwarf_altlink_path(const char *link);

// Abbreviations.
vx_dwarf_abbrev *vx_dwarf_abbrev_get(
    vx_dwarf *dwarf, uint64_t offset, uint64_t code);
uint32_t vx_dwarf_form_class(uint32_t form);

// DIEs.
enum : unsigned long {
	VX_DWARF_DIE_READ_CHILDREN = 0x1,
	VX_DWARF_DIE_READ_INDEX = 0x2,
};
vx_dwarf_die *vx_dwarf_die_read(vx_dwarf_section *ds, vx_dwarf_cu *cu,
    vx_dwarf *dwarf, uint64_t cu_start, uint64_t abbrev_offset,
    vx_dwarf_debug_class offset_class, unsigned addr_size, unsigned version,
    unsigned long flags);
vx_dwarf_die *vx_dwarf_die_get(vx_dwarf *dwarf, uint64_t offset);
bool vx_dwarf_die_add(vx_dwarf *dwarf, vx_dwarf_die *die);
vx_dwarf_die *vx_dwarf_die_find(vx_dwarf_die *die, uint64_t offset);
void vx_dwarf_die_destroy(vx_dwarf *dwarf, vx_dwarf_die *die);
void vx_dwarf_die_print(unsigned level, vx_dwarf_die *die);
bool vx_dwarf_die_attr_get(vx_dwarf_die *die, uint64_t name,
    vx_dwarf_die_attr **value, const vx_dwarf_attribute **attribute);
bool vx_dwarf_die_either_attr_get(vx_dwarf_die *die, uint64_t a, uint64_t b,
    vx_dwarf_die_attr **value, const vx_dwarf_attribute **attribute);
bool vx_dwarf_die_low_high(vx_dwarf_die *die, uint64_t *low, uint64_t *high);
const char *vx_dwarf_die_name(vx_dwarf_die *die);
// The name of a function DIE with its namespaces and classes
// ("ns::Class::method"), found through its declaration and abstract
// origin; kept as long as the DIE's reader. Its bare name when it has no
// enclosing scope.
const char *vx_dwarf_die_qualified_name(vx_dwarf_die *die);
// The namespaces and classes enclosing a DIE, outermost first, each
// followed by "::"; empty at file scope.
std::string vx_dwarf_die_scopes(vx_dwarf_die *die);
vx_dwarf_die *vx_dwarf_die_abstract_origin(vx_dwarf_die *die);
vx_dwarf_die *vx_dwarf_die_declaration_of(vx_dwarf_die *die);
bool vx_dwarf_attribute_flag_value(const vx_dwarf_attr_pair *pair, bool *value);
// Whether the DIE has the flag attribute `name` set.
bool vx_dwarf_die_flag(vx_dwarf_die *die, uint64_t name);
bool vx_dwarf_tag_is_type(uint64_t tag);

// Units.
enum : unsigned {
	VX_DWARF_CU_LOADED = 0x1,
	VX_DWARF_CU_FAILED = 0x2,
};
vx_dwarf_cu *vx_dwarf_cu_create(
    vx_dwarf *dwarf, uint64_t offset, unsigned flags);
vx_dwarf_cu *vx_dwarf_cu_get(vx_dwarf *dwarf, uint64_t offset);
bool vx_dwarf_cu_load(vx_dwarf_cu *cu);
void vx_dwarf_cu_destroy(vx_dwarf_cu *cu, vx_dwarf *dwarf);
// Frees every unit of the reader, failed ones included.
void vx_dwarf_cu_tree_destroy(vx_dwarf *dwarf);
vx_dwarf_cu *vx_dwarf_cu_offset(
    vx_dwarf *dwarf, uint64_t offset, vx_dwarf_die **die);
vx_dwarf_die *vx_dwarf_cu_resolve_pc(
    vx_dwarf_cu *cu, vx_dwarf *dwarf, uint64_t pc);
vx_dwarf_cu *vx_dwarf_cu_pc(vx_dwarf *dwarf, uint64_t pc, vx_dwarf_die **die);

typedef bool (*vx_dwarf_cu_filter)(const char *name, void *closure);
struct vx_dwarf_cu_iterator {
	vx_dwarf *dwarf;
	const uint8_t *cursor;
	vx_dwarf_cu *last;
	vx_dwarf_cu_filter filter;
	void *filter_closure;
	unsigned flags; // bit 0: the caller keeps the units
};
void vx_dwarf_cu_iterator_init(vx_dwarf_cu_iterator *it, vx_dwarf *dwarf,
    vx_dwarf_cu_filter filter, void *closure, unsigned flags);
vx_dwarf_cu *vx_dwarf_cu_iterator_next(vx_dwarf_cu_iterator *it);
void vx_dwarf_cu_iterator_close(vx_dwarf_cu_iterator *it);
bool vx_ac_cu_filter(const char *name, void *closure);

// Hands a unit's type DIEs to the process's type-name cache and its
// function DIEs to a subprogram record; both stop at the first failure.
struct vx_process;
struct vx_process_cu_subprograms;
bool vx_dwarf_cu_types_hoist(vx_process *process, vx_dwarf_cu *cu);
bool vx_dwarf_cu_subprograms_hoist(
    vx_process_cu_subprograms *record, vx_dwarf_cu *cu);

// Runs cb for an object (under alias) and for the shared objects it needs
// as far as the resolver's levels reach (1: the object alone; 0: no
// limit); true when every call succeeded.
struct vx_so_resolver;
typedef bool (*vx_ac_bf_cb)(
    vx_bf *bf, const char *alias, vx_array_cu cu_list, void *closure);
struct vx_ac_bf_context {
	vx_so_resolver *resolver;
	vx_ac_bf_cb cb;
	void *closure;
};
bool vx_ac_bf(vx_bf *bf, const char *alias, vx_so_resolver *resolver,
    vx_array_cu cu_list, vx_ac_bf_cb cb, void *closure);

// Lookups over the other sections.
vx_dwarf_aranges *vx_dwarf_aranges_resolve_pc(vx_dwarf *dwarf, uint64_t pc);
bool vx_dwarf_ranges(
    uint64_t pc, vx_dwarf *dwarf, uint64_t base, uint64_t offset);
// The [low, high) ranges of the range list at offset of .debug_ranges,
// read against the unit base; false when the list is missing or damaged.
bool vx_dwarf_range_list(vx_dwarf *dwarf, uint64_t base, uint64_t offset,
    std::vector<std::pair<uint64_t, uint64_t>> *out);
// The code ranges of a DIE: its low and high PC, else its range list
// (read against its unit's base c_base); false when it has neither.
bool vx_dwarf_die_pc_ranges(vx_dwarf_die *die, uint64_t c_base,
    std::vector<std::pair<uint64_t, uint64_t>> *out);
// Whether a DIE's code (its low and high PC, else its range list read
// against the unit base c_base) holds `pc`.
bool vx_dwarf_die_covers_pc(
    vx_dwarf_die *die, uint64_t pc, vx_dwarf *dwarf, uint64_t c_base);
bool vx_dwarf_sig8_init(vx_dwarf *dwarf);
vx_dwarf_sig8 *vx_dwarf_sig8_get(vx_dwarf *dwarf, uint64_t signature);
