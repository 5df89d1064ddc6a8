// Abbreviations, the DIE reader with every DWARF 2-4 and GNU form, the DIE
// index by offset and the attribute accessors.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

#include "dwarf/call_site.h"
#include "dwarf/reader.h"
#include "rovar/dwarf/dwarf.h"

namespace {

// Children nest by recursion; deeper nesting than any compiler emits is
// treated as a malformed unit rather than exhausting the stack.
constexpr unsigned kMaxDepth = 256;

// Stops at the smaller of u_end and end, so a unit whose stated length runs past its section still
// cannot lead the reader outside the section.
vx_reader
section_reader(const vx_dwarf_section &ds)
{
	return vx_reader(ds.cursor, ds.u_end < ds.end ? ds.u_end : ds.end);
}

// A string at offset inside a string section, or none when it does not end
// inside the section.
const char *
section_string(const vx_dwarf_section &ds, uint64_t offset, uint64_t *length)
{
	// An offset equal to the section size is refused too, since no byte is left for even an empty
	// string. An empty string inside the section is valid and gives length 0.
	if (ds.start == nullptr || offset >= uint64_t(ds.end - ds.start))
		return nullptr;
	const void *nul = memchr(ds.start + offset, '\0',
	    static_cast<size_t>(ds.end - ds.start - offset));
	if (nul == nullptr)
		return nullptr;
	*length = static_cast<uint64_t>(
	    static_cast<const uint8_t *>(nul) - (ds.start + offset));
	return reinterpret_cast<const char *>(ds.start + offset);
}

// The settings one vx_dwarf_die_read call passes unchanged through the whole recursion. cu may be
// null; die_read then leaves out the call-site, type and subprogram lists.
struct read_context {
	vx_dwarf *dwarf;
	vx_dwarf_cu *cu;
	uint64_t cu_start;
	uint64_t abbrev_offset;
	unsigned offset_size;
	unsigned addr_size;
	unsigned version;
	unsigned long flags;
};

// Reads one attribute value by its form. False: the value is not usable
// (the reader stays in step); the reader's ok flag turns false when the
// unit cannot be read further.
bool
read_form(vx_reader &r, const read_context &c, uint32_t &form,
    vx_dwarf_die_attr *slot)
{
	vx_dwarf *dwarf = c.dwarf;
	// DW_FORM_indirect names the real form in the data; a chain of them is
	// followed, each costing at least one byte. `form` becomes the real one.
	while (form == DW_FORM_indirect && r.ok)
		form = static_cast<uint32_t>(r.uleb());
	switch (form) {
	case DW_FORM_addr:
		// The load displacement is added here, so address values stored in a DIE are already
		// relocated. Code that uses them, such as vx_dwarf_die_low_high, must not add it again.
		slot->value = r.sized(c.addr_size) + dwarf->relocate;
		return r.ok;
	case DW_FORM_block1:
	case DW_FORM_block2:
	case DW_FORM_block4:
	case DW_FORM_block:
	case DW_FORM_exprloc: {
		uint64_t n = form == DW_FORM_block1 ? r.u8()
		    : form == DW_FORM_block2        ? r.u16()
		    : form == DW_FORM_block4        ? r.u32()
		                                    : r.uleb();
		// Taken after the length has been read, so it points at the first byte of the block. The
		// bytes are not copied: the stored pointer is good only while the section data stays in
		// memory.
		const uint8_t *p = r.p;
		if (!r.ok || !r.skip(n))
			return false;
		slot->value = reinterpret_cast<uintptr_t>(p);
		slot->length = n;
		return true;
	}
	case DW_FORM_data1:
	case DW_FORM_flag:
		slot->value = r.u8();
		return r.ok;
	case DW_FORM_data2:
		slot->value = r.u16();
		return r.ok;
	case DW_FORM_data4:
		slot->value = r.u32();
		return r.ok;
	case DW_FORM_data8:
		slot->value = r.u64();
		return r.ok;
	case DW_FORM_sdata:
		// The sign survives as two's complement: -1 is stored as 0xffffffffffffffff, and a user of
		// the value has to know the form to read it back as negative.
		slot->value = static_cast<uint64_t>(r.sleb());
		return r.ok;
	case DW_FORM_udata:
		slot->value = r.uleb();
		return r.ok;
	case DW_FORM_string: {
		size_t n = 0;
		const char *s = r.cstr(&n);
		if (s == nullptr)
			return false;
		slot->value = reinterpret_cast<uintptr_t>(s);
		slot->length = n;
		return true;
	}
	case DW_FORM_strp:
	case DW_FORM_GNU_strp_alt: {
		// The offset is consumed before the checks on the alternate file. A missing file then
		// costs just this attribute, and the next one is still read from the right place.
		uint64_t off = r.sized(c.offset_size);
		if (!r.ok)
			return false;
		const vx_dwarf_section *str = &dwarf->debug_str;
		if (form == DW_FORM_GNU_strp_alt) {
			if (dwarf->alternate == nullptr ||
			    dwarf->alternate->debug_str.start == nullptr) {
				vx_log_error(
				    "FORM_GNU_strp_alt encountered but missing "
				    "alternate section file.\n");
				return false;
			}
			str = &dwarf->alternate->debug_str;
		}
		// An offset outside the section leaves the reader's ok flag set, so die_read marks the DIE
		// unusable and goes on with the unit.
		uint64_t len = 0;
		const char *s = section_string(*str, off, &len);
		if (s == nullptr)
			return false;
		slot->value = reinterpret_cast<uintptr_t>(s);
		slot->length = len;
		return true;
	}
	case DW_FORM_ref1:
		// Unit-relative references are turned into offsets from the base of cu_start, so they can
		// be compared with DIE offsets. With cu_start 0x200, a ref4 of 0x35 becomes 0x235.
		slot->value = c.cu_start + r.u8();
		return r.ok;
	case DW_FORM_ref2:
		slot->value = c.cu_start + r.u16();
		return r.ok;
	case DW_FORM_ref4:
		slot->value = c.cu_start + r.u32();
		return r.ok;
	case DW_FORM_ref8:
		slot->value = c.cu_start + r.u64();
		return r.ok;
	case DW_FORM_ref_udata:
		slot->value = c.cu_start + r.uleb();
		return r.ok;
	case DW_FORM_ref_addr:
		slot->value = r.sized(c.version == 2 ? 8 : c.offset_size);
		return r.ok;
	case DW_FORM_sec_offset:
		slot->value = r.sized(c.offset_size);
		return r.ok;
	case DW_FORM_ref_sig8:
		slot->value = r.u64();
		return r.ok;
	case DW_FORM_flag_present:
		// This form has no bytes in the data: its presence in the abbreviation is the value, so
		// nothing is read and nothing can fail.
		slot->value = 1;
		return true;
	case DW_FORM_GNU_ref_alt:
		slot->value = r.sized(c.offset_size);
		if (dwarf->alternate == nullptr ||
		    dwarf->alternate->debug_info.start == nullptr) {
			vx_log_error("FORM_GNU_ref_alt encountered but missing "
			             "alternate section file.\n");
			return false;
		}
		return r.ok;
	case DW_FORM_GNU_addr_index:
		// The index is read and dropped to keep the reader in step; the attribute is then reported
		// as unusable.
		r.uleb();
		vx_log_error("DW_FORM_GNU_addr_index unsupported.\n");
		return false;
	case DW_FORM_GNU_str_index:
		r.uleb();
		vx_log_error("DW_FORM_GNU_str_index unsupported.\n");
		return false;
	}
	// The size of an unknown form is unknown: nothing after it in the unit
	// can be read in step.
	vx_log_warning("Unknown form: %llu\n", (unsigned long long)form);
	// Failing the reader, rather than just returning false, is what makes die_read give up the
	// rest of the unit.
	r.fail();
	return false;
}

// Frees a DIE after its children. The recursion goes as deep as the tree, which die_read limits to
// kMaxDepth levels.
void
die_free_tree(vx_dwarf *dwarf, vx_dwarf_die *die)
{
	vx_dwarf_die *child = die->children.first;
	while (child != nullptr) {
		// The link is stored inside the child, so it has to be saved before the child is freed.
		vx_dwarf_die *next = child->linkage;
		die_free_tree(dwarf, child);
		child = next;
	}
	if (die->indexed) {
		auto it = dwarf->die.find(die->offset);
		// The entry is erased only if it still refers to this DIE, so that freeing one DIE cannot
		// remove another one indexed under the same offset.
		if (it != dwarf->die.end() && it->second == die)
			dwarf->die.erase(it);
	}
	free(die);
}

// Appends through the linkage field, which keeps siblings in the order they were read. The links
// live in the DIEs, so a DIE can be in one such list at a time.
void
list_append(vx_dwarf_die_list *l, vx_dwarf_die *d)
{
	d->linkage = nullptr;
	if (l->last != nullptr)
		l->last->linkage = d;
	else
		l->first = d;
	l->last = d;
}

// The same append through the separate aux field, so that a DIE can be on a list of its unit while
// linkage still holds it among its parent's children.
void
aux_append(vx_dwarf_die_list *l, vx_dwarf_die *d)
{
	d->aux = nullptr;
	if (l->last != nullptr)
		l->last->aux = d;
	else
		l->first = d;
	l->last = d;
}

// A call-site DIE becomes a record of its unit, pushed on the list of the
// function that makes the call.
void
add_call_site(vx_dwarf *dwarf, vx_dwarf_die *die)
{
	vx_dwarf_call_site *cs = vx_dwarf_cs_create(dwarf, die);
	if (cs == nullptr)
		return;
	// A call may sit inside lexical blocks or inlined subroutines, so the walk climbs until it
	// meets the enclosing subprogram. It relies on die_read having set parent and tag of the outer
	// DIEs already.
	vx_dwarf_die *fn = die->parent;
	while (fn != nullptr && fn->tag != DW_TAG_subprogram)
		fn = fn->parent;
	if (fn == nullptr)
		return;
	// Pushed at the head, so the function's list runs in the reverse of the order in which its
	// call sites were read.
	cs->fn_linkage = fn->cs;
	fn->cs = cs;
	vx_log_debug("Added callsite %#llx to DIE %p / %#llx\n",
	    (unsigned long long)cs->key.ret_pc, (void *)fn,
	    (unsigned long long)fn->offset);
}

// Reads one DIE at the section's cursor and, when asked, its subtree by recursion. The cursor is
// the position shared by all levels. Null means the end of a sibling list as well as a failure;
// where the data can no longer be read in step, the cursor is also moved to u_end, so that the
// loops of the outer levels stop too.
vx_dwarf_die *
die_read(vx_dwarf_section *ds, const read_context &c, vx_dwarf_die *parent,
    unsigned depth)
{
	if (ds->cursor >= ds->u_end)
		return nullptr;
	vx_reader r = section_reader(*ds);
	const uint8_t *die_start = r.p;
	uint64_t code = r.uleb();
	// Stored before the test for code 0, so that the null entry ending a list of children is
	// consumed and the parent's next sibling is read from the byte after it.
	ds->cursor = r.p;
	if (!r.ok || code == 0)
		return nullptr;
	vx_dwarf_abbrev *abbrev =
	    vx_dwarf_abbrev_get(c.dwarf, c.abbrev_offset, code);
	// The outermost DIE has depth 0, so depths 0 to 255 are accepted and a DIE at depth 256 drops
	// the rest of the unit. Without an abbreviation the size of the DIE is unknown, so that case
	// ends the unit as well.
	if (abbrev == nullptr || depth >= kMaxDepth) {
		if (depth >= kMaxDepth)
			vx_log_warning("DIE nesting deeper than %u levels; "
			               "rest of unit skipped\n",
			    kMaxDepth);
		ds->cursor = ds->u_end;
		return nullptr;
	}
	uint32_t n = abbrev->attributes.length;
	// The DIE and its attribute values share one block, so one free releases both. attr[i] holds
	// the value for abbrev->attributes.entry[i], and the two must keep the same order. Zeroed
	// memory makes absent attributes, links and flags read as null or 0.
	auto *die = static_cast<vx_dwarf_die *>(
	    calloc(1, sizeof(vx_dwarf_die) + n * sizeof(vx_dwarf_die_attr)));
	if (die == nullptr) {
		vx_log_error("Failed to allocate DIE.\n");
		vx_log_error("Failed to create DIE.\n");
		return nullptr;
	}
	bool has_low = false, has_high = false, has_ranges = false;
	for (uint32_t i = 0; i < n; i++) {
		const vx_dwarf_attribute &a = abbrev->attributes.entry[i];
		vx_dwarf_die_attr *slot = &die->attr[i];
		// A copy, because read_form replaces it with the real form behind DW_FORM_indirect, while
		// the abbreviation is shared by other DIEs and must not change.
		uint32_t form = a.form;
		bool usable = read_form(r, c, form, slot);
		if (!r.ok) {
			// Truncated or unreadable: the unit cannot be read in step any more.
			free(die);
			ds->cursor = ds->u_end;
			return nullptr;
		}
		// The slot is cleared so that no partial value is used later. The DIE itself is kept, with
		// a flag telling that some attribute could not be read.
		if (!usable) {
			die->flags |= VX_DIE_UNUSABLE;
			slot->value = 0;
			slot->length = 0;
		}
		// The attributes handled here are copied to fields of the DIE for direct use; others are
		// found by name through vx_dwarf_die_attr_get.
		switch (a.name) {
		// Location and constant value share one field, so each case clears the flag of the other.
		// If a DIE has both, the one listed last in the abbreviation wins.
		case DW_AT_location:
			die->location = {slot, &a};
			die->flags = (die->flags & ~VX_DIE_CONST_VALUE) |
			    VX_DIE_LOCATION;
			break;
		case DW_AT_const_value:
			die->location = {slot, &a};
			die->flags = (die->flags & ~VX_DIE_LOCATION) |
			    VX_DIE_CONST_VALUE;
			break;
		// The value is used as a pointer, so it is accepted only for the forms where read_form
		// stored one. With a numeric form it would be an arbitrary address.
		case DW_AT_name:
			if (usable &&
			    (form == DW_FORM_string || form == DW_FORM_strp ||
			        form == DW_FORM_GNU_strp_alt))
				die->name =
				    reinterpret_cast<const char *>(slot->value);
			else
				die->name = nullptr;
			break;
		case DW_AT_low_pc:
			die->flags |= VX_DIE_LOW_PC;
			has_low = true;
			break;
		case DW_AT_high_pc:
			has_high = true;
			break;
		case DW_AT_abstract_origin:
			die->ao_offset = slot->value;
			die->flags |= VX_DIE_ABSTRACT_ORIGIN;
			break;
		// Uses the same ao_offset field as the abstract origin, and the flag tells which of the
		// two it holds. This is why a DIE with both is refused below.
		case DW_AT_declaration_ref:
			die->ao_offset = slot->value;
			die->flags |= VX_DIE_DECLARATION_REF;
			break;
		case DW_AT_accessibility:
			die->accessibility = static_cast<uint8_t>(slot->value);
			break;
		case DW_AT_artificial:
			// The value is tested because DW_FORM_flag can state an explicit 0, which means the
			// same as having no attribute.
			if (slot->value != 0)
				die->flags |= VX_DIE_ARTIFICIAL;
			break;
		case DW_AT_decl_line:
			die->line = slot->value;
			break;
		case DW_AT_type:
			die->type = {slot, &a};
			die->flags |= VX_DIE_TYPE;
			break;
		case DW_AT_ranges:
			die->flags |= VX_DIE_RANGES;
			has_ranges = true;
			break;
		}
	}
	// The children, if there are any, begin right after the last attribute, so the cursor must be
	// moved before the recursion.
	ds->cursor = r.p;
	if ((die->flags & VX_DIE_DECLARATION_REF) &&
	    (die->flags & VX_DIE_ABSTRACT_ORIGIN)) {
		vx_log_warning(
		    "DIE %p has both a declaration reference DIE and an "
		    "abstract origin (%#llx)\n",
		    (void *)die, (unsigned long long)die->ao_offset);
		free(die);
		return nullptr;
	}
	if (has_low && has_high && has_ranges)
		vx_log_debug(
		    "DIE %p has both low/high PC and ranges\n", (void *)die);
	// These fields are set before the children are read: add_call_site, running for a nested DIE,
	// walks up the parent links and looks at the tags.
	die->parent = parent;
	die->cu = c.cu;
	die->dwarf = c.dwarf;
	die->tag = abbrev->tag;
	die->abbrev = abbrev;
	// Counted from the section start to the abbreviation code of the DIE. It is the key used by
	// the index and by vx_dwarf_die_find.
	die->offset = static_cast<uint64_t>(die_start - ds->start);
	// The loop ends at the null entry that closes the list, or when the unit can be read no
	// further; children read until then stay attached. Without the flag, the cursor is left at the
	// first child.
	if ((c.flags & VX_DWARF_DIE_READ_CHILDREN) && abbrev->children) {
		while (vx_dwarf_die *child = die_read(ds, c, die, depth + 1))
			list_append(&die->children, child);
	}
	if (c.cu != nullptr && vx_dwarf_is_call_site_tag(die->tag))
		add_call_site(c.dwarf, die);
	// This runs after the children are done, so nested types come first: for a struct A containing
	// a struct B, the list gets B and then A. A DIE joins at most one of the two lists, as both
	// use its aux link.
	if (c.cu != nullptr) {
		if (vx_dwarf_tag_is_type(die->tag))
			aux_append(&c.cu->types, die);
		else if (die->tag == DW_TAG_subprogram)
			aux_append(&c.cu->subprograms, die);
	}
	// A duplicate offset does not fail the read. The DIE is still returned and stays in its tree,
	// but lookups by offset give the one added first.
	if ((c.flags & VX_DWARF_DIE_READ_INDEX) &&
	    !vx_dwarf_die_add(c.dwarf, die))
		vx_log_debug(
		    "Failed to add DIE with offset %#llx to DWARF lookup\n",
		    (unsigned long long)die->offset);
	return die;
}

} // namespace

// The result is a set of bits, not a single class: data1 to data8 count as constant and as section
// offset, because the form alone does not tell which is meant. Test it with &.
uint32_t
vx_dwarf_form_class(uint32_t form)
{
	switch (form) {
	case DW_FORM_addr:
		return VX_DWARF_CLASS_ADDRESS;
	case DW_FORM_block1:
	case DW_FORM_block2:
	case DW_FORM_block4:
	case DW_FORM_block:
		return VX_DWARF_CLASS_BLOCK;
	case DW_FORM_data1:
	case DW_FORM_data2:
	case DW_FORM_data4:
	case DW_FORM_data8:
		return VX_DWARF_CLASS_CONSTANT | VX_DWARF_CLASS_OFFSET;
	case DW_FORM_sdata:
	case DW_FORM_udata:
		return VX_DWARF_CLASS_VCONSTANT;
	case DW_FORM_flag:
	case DW_FORM_flag_present:
		return VX_DWARF_CLASS_FLAG;
	case DW_FORM_ref_addr:
		return VX_DWARF_CLASS_REFERENCE;
	case DW_FORM_ref1:
	case DW_FORM_ref2:
	case DW_FORM_ref4:
	case DW_FORM_ref8:
	case DW_FORM_ref_udata:
		return VX_DWARF_CLASS_REFERENCE | VX_DWARF_CLASS_UNIT_REFERENCE;
	case DW_FORM_sec_offset:
		return VX_DWARF_CLASS_OFFSET;
	case DW_FORM_strp:
	case DW_FORM_GNU_strp_alt:
		return VX_DWARF_CLASS_STRING;
	case DW_FORM_exprloc:
		return VX_DWARF_CLASS_EXPRLOC;
	}
	return 0;
}

// Looks up an abbreviation by table offset and code, parsing .debug_abbrev from that offset on a
// miss and keeping the result. The entry belongs to the dwarf object, is freed by
// vx_dwarf_destroy, and is shared by the DIEs that use it, so callers must not free or change it.
vx_dwarf_abbrev *
vx_dwarf_abbrev_get(vx_dwarf *dwarf, uint64_t offset, uint64_t code)
{
	auto key = std::make_pair(offset, code);
	auto hit = dwarf->abbrev.find(key);
	if (hit != dwarf->abbrev.end())
		return hit->second;
	const vx_dwarf_section &ab = dwarf->debug_abbrev;
	if (ab.start == nullptr || offset >= uint64_t(ab.end - ab.start))
		return nullptr;
	vx_reader r(ab.start + offset, ab.end);
	while (r.ok && r.left() > 0) {
		uint64_t c = r.uleb();
		if (!r.ok)
			break;
		if (c == 0)
			continue; // the end of one table; the scan goes on into the next
		if (c != code) {
			// Other entries have to be parsed to be skipped, since they carry no length: a tag, a
			// children byte, then name and form pairs up to a pair of zeros.
			r.uleb();
			r.u8();
			for (;;) {
				uint64_t name = r.uleb(), form = r.uleb();
				if (!r.ok || (name == 0 && form == 0))
					break;
			}
			continue;
		}
		uint64_t tag = r.uleb();
		uint8_t children = r.u8();
		if (!r.ok)
			break;
		if (children > 1) {
			vx_log_error("Invalid children flag value.\n");
			return nullptr;
		}
		auto *a = static_cast<vx_dwarf_abbrev *>(
		    calloc(1, sizeof(vx_dwarf_abbrev)));
		if (a == nullptr)
			return nullptr;
		a->key.offset = offset;
		a->key.code = code;
		a->tag = tag;
		a->children = children != 0;
		for (;;) {
			uint64_t name = r.uleb(), form = r.uleb();
			if (!r.ok || (name == 0 && form == 0))
				break;
			if (a->attributes.length == a->attributes.capacity) {
				// The added 2 lets the list grow from nothing: capacity goes 0, 2, 6, 14 and so
				// on.
				uint32_t cap = a->attributes.capacity * 2 + 2;
				auto *grown = static_cast<vx_dwarf_attribute *>(
				    realloc(a->attributes.entry,
				        cap * sizeof(vx_dwarf_attribute)));
				if (grown == nullptr) {
					vx_log_error("Failed to grow attribute "
					             "entry list: %u -> %u\n",
					    a->attributes.capacity, cap);
					continue;
				}
				a->attributes.entry = grown;
				a->attributes.capacity = cap;
			}
			a->attributes.entry[a->attributes.length++] = {name,
			    static_cast<uint32_t>(form),
			    vx_dwarf_form_class(static_cast<uint32_t>(form))};
		}
		dwarf->abbrev.emplace(key, a);
		return a;
	}
	vx_log_error("Failed to find abbreviation code: %llu\n",
	    (unsigned long long)code);
	return nullptr;
}

// Reads the DIE at the section's cursor as the root of a tree. With a unit, the version comes from
// the unit and the argument must be 0; without one, the caller passes the version itself.
vx_dwarf_die *
vx_dwarf_die_read(vx_dwarf_section *ds, vx_dwarf_cu *cu, vx_dwarf *dwarf,
    uint64_t cu_start, uint64_t abbrev_offset,
    vx_dwarf_debug_class offset_class, unsigned addr_size, unsigned version,
    unsigned long flags)
{
	if (cu != nullptr && version != 0) {
		vx_log_error("Version must be 0 if cu is specified.\n");
		return nullptr;
	}
	// The offset size depends on whether the unit is in 32-bit or 64-bit DWARF format, not on the
	// size of a target address, so the two are kept apart.
	read_context c = {dwarf, cu, cu_start, abbrev_offset,
	    offset_class == VX_DWARF_DEBUG_CLASS_64 ? 8u : 4u, addr_size,
	    cu != nullptr ? cu->version : version, flags};
	return die_read(ds, c, nullptr, 0);
}

// Looks in the index only and reads nothing from the section: a DIE is found if it was read with
// VX_DWARF_DIE_READ_INDEX or passed to vx_dwarf_die_add, and has not been freed.
vx_dwarf_die *
vx_dwarf_die_get(vx_dwarf *dwarf, uint64_t offset)
{
	auto it = dwarf->die.find(offset);
	if (it == dwarf->die.end()) {
		vx_log_debug("Failed to find die with offset %#llx\n",
		    (unsigned long long)offset);
		return nullptr;
	}
	return it->second;
}

bool
vx_dwarf_die_add(vx_dwarf *dwarf, vx_dwarf_die *die)
{
	auto [it, added] = dwarf->die.emplace(die->offset, die);
	if (!added) {
		vx_log_debug(
		    "Duplicate DIE found in cache: [%p] %#llx == [%p] %#llx\n",
		    (void *)it->second, (unsigned long long)it->second->offset,
		    (void *)die, (unsigned long long)die->offset);
		return false;
	}
	// Set for the DIE that really is in the index, so that die_free_tree knows whether there is an
	// entry to remove.
	die->indexed = true;
	return true;
}

// Searches the tree below die, and die itself, without using the index. die must not be null.
vx_dwarf_die *
vx_dwarf_die_find(vx_dwarf_die *die, uint64_t offset)
{
	// Iterative depth-first search: crafted nesting cannot exhaust the stack.
	std::vector<vx_dwarf_die *> todo{die};
	while (!todo.empty()) {
		vx_dwarf_die *d = todo.back();
		todo.pop_back();
		if (d->offset == offset)
			return d;
		vx_dwarf_die *first = d->children.first;
		// Descendants come after their parent in the section, so none has an offset below that of
		// the first child. When the wanted offset is smaller, the whole subtree can be left out.
		if (first == nullptr || offset < first->offset)
			continue;
		std::vector<vx_dwarf_die *> kids;
		for (vx_dwarf_die *c = first; c != nullptr; c = c->linkage) {
			if (c->offset == offset)
				return c;
			kids.push_back(c);
		}
		// Pushed in reverse because the last one pushed is taken first: children at 0x20, 0x40 and
		// 0x60 are then visited in that order.
		for (auto it = kids.rbegin(); it != kids.rend(); ++it)
			todo.push_back(*it);
	}
	return nullptr;
}

void
vx_dwarf_die_destroy(vx_dwarf *dwarf, vx_dwarf_die *die)
{
	if (die != nullptr)
		die_free_tree(dwarf, die);
}

// Values are printed as raw numbers: for strings and blocks that is the pointer stored by
// read_form, followed by the length.
void
vx_dwarf_die_print(unsigned level, vx_dwarf_die *die)
{
	vx_log(level, "DIE %#llx tag %#llx\n", (unsigned long long)die->offset,
	    (unsigned long long)die->tag);
	for (uint32_t i = 0; i < die->abbrev->attributes.length; i++)
		vx_log(level, "  %#llx = %#llx (%llu)\n",
		    (unsigned long long)die->abbrev->attributes.entry[i].name,
		    (unsigned long long)die->attr[i].value,
		    (unsigned long long)die->attr[i].length);
}

// Resolves ao_offset once and remembers the outcome in die->ao: null means not tried yet,
// VX_DWARF_DIE_FAILED means tried and not found. A failure is final for this DIE, so the target
// has to be in the index before the first call.
static vx_dwarf_die *
origin_lookup(vx_dwarf_die *die, unsigned flag)
{
	if (!(die->flags & flag) || die->ao == VX_DWARF_DIE_FAILED)
		return nullptr;
	if (die->ao == nullptr) {
		vx_dwarf_die *found =
		    vx_dwarf_die_get(die->dwarf, die->ao_offset);
		die->ao = found != nullptr ? found : VX_DWARF_DIE_FAILED;
	}
	return die->ao == VX_DWARF_DIE_FAILED ? nullptr : die->ao;
}

vx_dwarf_die *
vx_dwarf_die_abstract_origin(vx_dwarf_die *die)
{
	return origin_lookup(die, VX_DIE_ABSTRACT_ORIGIN);
}
// A counterpart that has been set on the DIE takes precedence over the reference read from its
// attributes.
vx_dwarf_die *
vx_dwarf_die_declaration_of(vx_dwarf_die *die)
{
	if (die->counterpart.die != nullptr)
		return die->counterpart.die;
	return origin_lookup(die, VX_DIE_DECLARATION_REF);
}

// Looks at the DIE first and then at the declarations it refers to, so an attribute of a
// definition overrides the one on its declaration. Abstract origins are not followed. The results
// point into the DIE and abbreviation where the match was found, and are left untouched when there
// is none.
bool
vx_dwarf_die_attr_get(vx_dwarf_die *die, uint64_t name,
    vx_dwarf_die_attr **value, const vx_dwarf_attribute **attribute)
{
	// The declaration reference chain is bounded: a crafted cycle ends the search.
	for (unsigned hop = 0; die != nullptr && hop < 64; hop++) {
		for (uint32_t i = 0; i < die->abbrev->attributes.length; i++) {
			if (die->abbrev->attributes.entry[i].name == name) {
				if (value != nullptr)
					*value = &die->attr[i];
				if (attribute != nullptr)
					*attribute =
					    &die->abbrev->attributes.entry[i];
				return true;
			}
		}
		die = vx_dwarf_die_declaration_of(die);
	}
	return false;
}

// Finds whichever of the two names comes first in the abbreviation, with no preference for a.
// Unlike vx_dwarf_die_attr_get, it looks at this DIE alone.
bool
vx_dwarf_die_either_attr_get(vx_dwarf_die *die, uint64_t a, uint64_t b,
    vx_dwarf_die_attr **value, const vx_dwarf_attribute **attribute)
{
	for (uint32_t i = 0; i < die->abbrev->attributes.length; i++) {
		uint64_t n = die->abbrev->attributes.entry[i].name;
		if (n == a || n == b) {
			if (value != nullptr)
				*value = &die->attr[i];
			if (attribute != nullptr)
				*attribute = &die->abbrev->attributes.entry[i];
			return true;
		}
	}
	return false;
}

// Works out the address range on the first call and then answers from the fields in the DIE.
// Either output pointer may be null. A DIE without a low PC is flagged, so later calls return
// false at once.
bool
vx_dwarf_die_low_high(vx_dwarf_die *die, uint64_t *low, uint64_t *high)
{
	if (!(die->flags & VX_DIE_RANGE_CACHED)) {
		if (die->flags & VX_DIE_NO_RANGE)
			return false;
		if (!(die->flags & VX_DIE_LOW_PC)) {
			vx_log_debug("DIE %p / %#llx has no address range\n",
			    (void *)die, (unsigned long long)die->offset);
			die->flags |= VX_DIE_NO_RANGE;
			return false;
		}
		vx_dwarf_die_attr *lv, *hv;
		const vx_dwarf_attribute *la, *ha;
		if (!vx_dwarf_die_attr_get(die, DW_AT_low_pc, &lv, &la) ||
		    !vx_dwarf_die_attr_get(die, DW_AT_high_pc, &hv, &ha)) {
			vx_log_debug("Failed to find expected low/high PC "
			             "attributes in DIE %p / %#llx\n",
			    (void *)die, (unsigned long long)die->offset);
			return false;
		}
		die->low_pc = lv->value;
		bool constant = ha->form_class &
		    (VX_DWARF_CLASS_CONSTANT | VX_DWARF_CLASS_VCONSTANT);
		// A constant high PC is a length, not an address: low 0x401000 with constant 0x40 gives
		// 0x401040. In address form it was relocated by read_form, just like the low PC, and is
		// used as it is.
		die->high_pc = constant ? lv->value + hv->value : hv->value;
		die->flags |= VX_DIE_RANGE_CACHED;
	}
	if (low != nullptr)
		*low = die->low_pc;
	if (high != nullptr)
		*high = die->high_pc;
	return true;
}

// Takes the DIE's own name, then that of its declaration, then that of its abstract origin. Each
// is followed a single step; vx_dwarf_die_qualified_name follows longer chains.
const char *
vx_dwarf_die_name(vx_dwarf_die *die)
{
	if (die->name != nullptr)
		return die->name;
	vx_dwarf_die *spec = vx_dwarf_die_declaration_of(die);
	if (spec != nullptr && spec->name != nullptr)
		return spec->name;
	vx_dwarf_die *origin = vx_dwarf_die_abstract_origin(die);
	return origin != nullptr ? origin->name : nullptr;
}

// Walks outwards from the parent and puts each scope in front: a method of class B in namespace A
// gives "B::" and then "A::B::". The DIE's own name is not included. Functions and blocks add
// nothing, and neither does a class without a name.
std::string
vx_dwarf_die_scopes(vx_dwarf_die *die)
{
	std::string scopes;
	for (vx_dwarf_die *p = die->parent; p != nullptr; p = p->parent) {
		const char *scope = nullptr;
		switch (p->tag) {
		case DW_TAG_namespace:
			scope = p->name != nullptr ? p->name
			                           : "(anonymous namespace)";
			break;
		case DW_TAG_class_type:
		case DW_TAG_structure_type:
		case DW_TAG_union_type:
		case DW_TAG_interface_type:
			scope = vx_dwarf_die_name(p);
			break;
		default:
			break;
		}
		if (scope != nullptr)
			scopes.insert(0, std::string(scope) + "::");
	}
	return scopes;
}

namespace {

// A demangled function name without the return type the demangler puts
// before a template function's name ("int f<int>(int)" is "f<int>(int)"),
// as gdb shows it: what comes before the last space outside brackets
// ahead of the parameter list.
std::string
without_return_type(const std::string &name)
{
	int depth = 0;
	size_t last_space = std::string::npos;
	for (size_t i = 0; i < name.size(); i++) {
		const char c = name[i];
		// The brackets here belong to the name and do not open the parameter list. Adding 9, with
		// the loop's own step, moves past all ten characters.
		if (depth == 0 && name.compare(i, 10, "operator()") == 0) {
			i += 9;
			continue;
		}
		if (depth == 0 && name.compare(i, 8, "operator") == 0)
			break; // an operator's own characters are no brackets
		// Spaces inside brackets do not count, so "f<unsigned int>()" stays whole. In "int
		// f<int>(int)" the last space outside brackets is at index 3, the scan stops at "(", and
		// the text from index 4 is kept.
		if (c == '<' || c == '[')
			depth++;
		else if (c == '>' || c == ']')
			depth--;
		else if (c == '(' && depth == 0)
			break;
		else if (c == '(')
			depth++;
		else if (c == ')')
			depth--;
		else if (c == ' ' && depth == 0)
			last_space = i;
	}
	return last_space == std::string::npos ? name
	                                        : name.substr(last_space + 1);
}

// The demangled linkage name of a function, from its DIE or the DIEs it
// completes; empty without one.
std::string
demangled_linkage_name(vx_dwarf_die *die)
{
	// vx_dwarf_die_attr_get already searches the declarations; this loop adds the step to an
	// abstract origin, from which the search starts again. The limit on hops ends a cycle of
	// references.
	for (unsigned hop = 0; die != nullptr && hop < 16; hop++) {
		vx_dwarf_die_attr *value;
		const vx_dwarf_attribute *attribute;
		if ((vx_dwarf_die_attr_get(
		         die, DW_AT_linkage_name, &value, &attribute) ||
		        vx_dwarf_die_attr_get(die, DW_AT_MIPS_linkage_name,
		            &value, &attribute)) &&
		    (attribute->form_class & VX_DWARF_CLASS_STRING)) {
			const char *linkage = reinterpret_cast<const char *>(
			    static_cast<uintptr_t>(value->value));
			int status = -1;
			// The demangler allocates the result with malloc, hence the free below. It returns
			// null for a name that is not mangled, such as that of a C function, and the caller
			// gets an empty string.
			char *plain = abi::__cxa_demangle(
			    linkage, nullptr, nullptr, &status);
			if (plain == nullptr)
				return "";
			std::string out = without_return_type(plain);
			free(plain);
			return out;
		}
		vx_dwarf_die *next = vx_dwarf_die_declaration_of(die);
		if (next == nullptr)
			next = vx_dwarf_die_abstract_origin(die);
		if (next == die)
			break;
		die = next;
	}
	return "";
}

} // namespace

// Builds the name with its scopes. The result points either at the plain DWARF name or at a string
// kept in the dwarf object's qualified_names, so the caller must not free it. It is null for a
// null DIE and where no name is found.
const char *
vx_dwarf_die_qualified_name(vx_dwarf_die *die)
{
	if (die == nullptr)
		return nullptr;
	// The DIE that sits in its scope: a definition names its
	// declaration (inside the class), a concrete instance its origin.
	vx_dwarf_die *decl = die;
	// A concrete instance may lead to its origin and from there to the declaration in the class,
	// so both kinds of link are followed until neither goes further.
	for (unsigned hop = 0; hop < 16; hop++) {
		vx_dwarf_die *next = vx_dwarf_die_declaration_of(decl);
		if (next == nullptr)
			next = vx_dwarf_die_abstract_origin(decl);
		if (next == nullptr || next == decl)
			break;
		decl = next;
	}
	const char *name = vx_dwarf_die_name(die);
	if (decl->name != nullptr)
		name = decl->name;
	if (name == nullptr || decl->dwarf == nullptr)
		return name;
	const std::string scopes = vx_dwarf_die_scopes(decl);
	// A class without a name among the scopes (a lambda's).
	bool unnamed = false;
	for (vx_dwarf_die *p = decl->parent; p != nullptr; p = p->parent)
		unnamed = unnamed ||
		    ((p->tag == DW_TAG_class_type ||
		         p->tag == DW_TAG_structure_type) &&
		        vx_dwarf_die_name(p) == nullptr);
	// With no scope to add and no lambda involved, the DWARF name is already complete, and it is
	// returned without making a cache entry.
	if (scopes.empty() && !unnamed &&
	    std::strstr(name, "(lambda at ") == nullptr)
		return name;
	auto &names = decl->dwarf->qualified_names;
	// Keyed by the offset of the declaration, so a definition and its concrete instances share one
	// entry, made by the first of them that is asked for.
	auto it = names.find(decl->offset);
	if (it == names.end()) {
		try {
			std::string qualified = scopes + name;
			// clang names a lambda's class after its place
			// ("(lambda at /build/dir/f.cc:12:5)") in the
			// templates it instantiates, and leaves the class
			// itself without a name: such a function is named by
			// its linkage name, as gdb names it
			// ("f()::$_0::operator()(int) const"), so that no
			// build directory or line enters the name. (g++'s
			// lambdas, "{lambda(int)#1}" in their linkage names,
			// keep their DWARF names, as gdb shows them.)
			const bool lambda_place =
			    qualified.find("(lambda at ") != std::string::npos;
			if (lambda_place || unnamed) {
				// The DIE asked for is tried first, as it may carry a linkage name of its own that
				// the declaration lacks.
				std::string plain = demangled_linkage_name(die);
				if (plain.empty())
					plain = demangled_linkage_name(decl);
				if (!plain.empty() &&
				    (lambda_place ||
				        plain.find("::$_") != std::string::npos))
					qualified = plain;
			}
			it = names.emplace(decl->offset, qualified).first;
		} catch (...) {
			// If building or storing the string throws, for instance when memory runs out, the
			// caller still gets the unqualified name.
			return name;
		}
	}
	return it->second.c_str();
}

// Returns whether the attribute has a flag form at all; the flag itself goes to *value, which is
// left alone when the result is false.
bool
vx_dwarf_attribute_flag_value(const vx_dwarf_attr_pair *pair, bool *value)
{
	if (pair->attribute->form == DW_FORM_flag) {
		*value = pair->die->value != 0;
		return true;
	}
	if (pair->attribute->form == DW_FORM_flag_present) {
		*value = true;
		return true;
	}
	return false;
}

// Decides which DIEs die_read puts on the types list of their unit, so adding a tag here also
// changes what that list holds.
bool
vx_dwarf_tag_is_type(uint64_t tag)
{
	switch (tag) {
	case DW_TAG_array_type:
	case DW_TAG_class_type:
	case DW_TAG_enumeration_type:
	case DW_TAG_pointer_type:
	case DW_TAG_reference_type:
	case DW_TAG_string_type:
	case DW_TAG_structure_type:
	case DW_TAG_subroutine_type:
	case DW_TAG_typedef:
	case DW_TAG_union_type:
	case DW_TAG_ptr_to_member_type:
	case DW_TAG_base_type:
	case DW_TAG_const_type:
	case DW_TAG_packed_type:
	case DW_TAG_volatile_type:
	case DW_TAG_restrict_type:
	case DW_TAG_interface_type:
	case DW_TAG_unspecified_type:
	case DW_TAG_shared_type:
	case DW_TAG_rvalue_reference_type:
		return true;
	}
	return false;
}

// A missing attribute and one that is not in flag form both count as false. Because of
// vx_dwarf_die_attr_get, a flag set on the declaration also holds for its definition.
bool
vx_dwarf_die_flag(vx_dwarf_die *die, uint64_t name)
{
	vx_dwarf_die_attr *value = nullptr;
	const vx_dwarf_attribute *attribute = nullptr;
	if (!vx_dwarf_die_attr_get(die, name, &value, &attribute))
		return false;
	vx_dwarf_attr_pair p{value, attribute};
	bool set = false;
	return vx_dwarf_attribute_flag_value(&p, &set) && set;
}
