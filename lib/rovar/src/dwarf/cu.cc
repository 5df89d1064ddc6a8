// Compilation units: headers, loading, the per-object tree with reference
// counts, iteration, PC and offset searches, .debug_aranges, range lists
// and type-unit signatures.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dwarf/call_site.h"
#include "dwarf/reader.h"
#include "rovar/dwarf/dwarf.h"
#include "rovar/process.h"
#include "so.h"

namespace {

// Tells a walk how to go on. After ok the whole header is filled in; after refused, start, end and
// class_ are set, so the walk can step to end; after broken, end is not set and must not be read.
enum class header_result { ok, refused, broken };

// Offsets count from the start of .debug_info, except abbrev_offset, which points into the
// abbreviation section. The unit is the half-open window [start, end), where start is the length
// field itself and die_offset is the first byte after the header.
struct unit_header {
	uint64_t start, end, abbrev_offset, die_offset;
	unsigned version, addr_size;
	vx_dwarf_debug_class class_;
};

// Reads the header of the unit at offset. A unit whose length is sound but
// whose version or address size is not supported is "refused": its end is
// known, so a walk can go on with the next unit.
header_result
read_unit_header(vx_dwarf *dwarf, uint64_t offset, unit_header *h)
{
	const vx_dwarf_section &info = dwarf->debug_info;
	uint64_t size = static_cast<uint64_t>(info.end - info.start);
	if (info.start == nullptr || offset >= size) {
		vx_log_error("CU offset is out of bounds: %llx (%p)\n",
		    (unsigned long long)offset, (const void *)info.start);
		return header_result::broken;
	}
	vx_reader r(info.start + offset, info.end);
	uint64_t length = r.u32();
	h->class_ = VX_DWARF_DEBUG_CLASS_32;
	// In the 32-bit format the length is the first word. The value 0xffffffff is an escape: the
	// real length follows in 8 bytes, and offsets within the unit are 8 bytes wide too.
	if (length == 0xffffffff) {
		length = r.u64();
		h->class_ = VX_DWARF_DEBUG_CLASS_64;
	}
	// The length counts the bytes after the length field, so it is compared with what is left once
	// that field has been read. A length that does not fit leaves no way to find the next unit,
	// hence broken and not refused.
	if (!r.ok || length > r.left()) {
		vx_log_error(
		    "CU at %#llx extends past the end of .debug_info\n",
		    (unsigned long long)offset);
		return header_result::broken;
	}
	h->start = offset;
	// A 32-bit unit at 0x100 with length 0x40 has its length field up to 0x104 and so ends at
	// 0x144. In the 64-bit format the field takes 12 bytes and the same length gives 0x14c.
	h->end = static_cast<uint64_t>(r.p - info.start) + length;
	// A second reader that stops at the unit's end keeps a very short unit from taking its header
	// fields out of the next one.
	vx_reader u(r.p, r.p + length);
	h->version = u.u16();
	if (!u.ok)
		return header_result::refused;
	if (h->version < 2 || h->version > 4) {
		// Every walk over the units meets a refused unit again, and
		// system debug files hold thousands of them: each version is
		// reported once per object.
		// Said once per object, by this reader or the line reader.
		if (dwarf->refused_versions.insert(h->version).second &&
		    vx_bf_dwarf_unread(dwarf->bf, h->version))
			vx_log_error("CU found with unsupported DWARF version: "
			             "%u (unit at %#llx in %s)%s\n",
			    h->version, (unsigned long long)offset,
			    dwarf->bf != nullptr ? dwarf->bf->path : "?",
			    vx_bf_dwarf_unread_advice(dwarf->bf).c_str());
		else
			vx_log_debug("Unit of DWARF version %u at %#llx "
			             "skipped\n",
			    h->version, (unsigned long long)offset);
		return header_result::refused;
	}
	h->abbrev_offset =
	    h->class_ == VX_DWARF_DEBUG_CLASS_64 ? u.u64() : u.u32();
	h->addr_size = u.u8();
	if (!u.ok)
		return header_result::refused;
	if (h->addr_size != 4 && h->addr_size != 8) {
		vx_log_error(
		    "Only 32-bit and 64-bit addresses are supported.\n");
		return header_result::refused;
	}
	// With 32-bit offsets the header is 4 + 2 + 4 + 1 = 11 bytes, so a unit at 0x100 has its first
	// DIE at 0x10b; with 64-bit offsets it is 12 + 2 + 8 + 1 = 23 bytes.
	h->die_offset = static_cast<uint64_t>(u.p - info.start);
	return header_result::ok;
}

// Finds the cached unit that holds offset, which may lie anywhere in the unit, header included.
// upper_bound gives the first unit that starts after offset, so the one before it is the sole
// candidate; its end must still be checked, since the units between may not have been read. No
// reference is taken, and failed units are returned too.
vx_dwarf_cu *
cached_unit(vx_dwarf *dwarf, uint64_t offset)
{
	auto it = dwarf->cu.cache.upper_bound(offset);
	if (it == dwarf->cu.cache.begin())
		return nullptr;
	--it;
	vx_dwarf_cu *cu = it->second;
	return offset >= cu->start && offset < cu->end ? cu : nullptr;
}

// Copies the name and PC range out of the unit DIE. It can run twice for one unit, first on the
// lone DIE read at creation and again when all DIEs are loaded, so the old name is freed before it
// is replaced. The name is duplicated because the lone DIE is destroyed right after.
bool
cu_init(vx_dwarf_cu *cu, vx_dwarf_die *die)
{
	if (die->tag != DW_TAG_compile_unit &&
	    die->tag != DW_TAG_partial_unit) {
		vx_log_error("Initial DIE %p from CU %p was not of type "
		             "compile_unit or partial_unit (%#llx)\n",
		    (void *)die, (void *)cu, (unsigned long long)die->tag);
		return false;
	}
	free(cu->name);
	cu->name = die->name ? strdup(die->name) : nullptr;
	vx_dwarf_die_attr *lv, *hv;
	const vx_dwarf_attribute *la, *ha;
	if (vx_dwarf_die_attr_get(die, DW_AT_low_pc, &lv, &la) &&
	    vx_dwarf_die_attr_get(die, DW_AT_high_pc, &hv, &ha)) {
		cu->low_pc = lv->value;
		// The form decides what the high PC means: an address is the end itself, a constant is a
		// size. With low PC 0x1000, a data4 value of 0x80 gives the end 0x1080.
		switch (ha->form) {
		case DW_FORM_addr:
			cu->high_pc = hv->value;
			break;
		case DW_FORM_data1:
		case DW_FORM_data2:
		case DW_FORM_data4:
		case DW_FORM_data8:
		case DW_FORM_udata:
			cu->high_pc = lv->value + hv->value;
			break;
		default:
			vx_log_error("Unrecognized high_pc form %#llx\n",
			    (unsigned long long)ha->form);
			return false;
		}
	} else {
		// A high PC of 0 is the mark that unit_ranged tests for, so it has to stay 0 here even
		// when a low PC is stored.
		cu->low_pc = cu->high_pc = 0;
		// A unit with only a low PC still has a base for its lists.
		if (vx_dwarf_die_attr_get(die, DW_AT_low_pc, &lv, &la))
			cu->low_pc = lv->value;
		vx_log_debug("CU %s (%#llx) has no PC range.\n",
		    cu->name ? cu->name : "", (unsigned long long)cu->start);
	}
	return true;
}

// Whether the unit DIE gave a PC range. A unit whose code lies in several
// ranges (DW_AT_ranges) keeps only its low PC, as the base of its lists,
// and has no range of its own.
bool
unit_ranged(const vx_dwarf_cu *cu)
{
	return cu->high_pc != 0;
}

// Gives back one reference; the unit may be freed by it, so the caller must not use the pointer
// afterwards.
void
cu_release(vx_dwarf_cu *cu)
{
	if (cu == nullptr)
		return;
	vx_dwarf_cu_destroy(cu, cu->dwarf);
}

// Reads DIEs of a unit window [die_offset, end) at the section cursor.
bool
read_top_level(vx_dwarf_cu *cu)
{
	vx_dwarf *dwarf = cu->dwarf;
	vx_dwarf_section *ds = &dwarf->debug_info;
	// The cursor and u_end belong to the section and are shared by all its readers. u_end is
	// narrowed to this unit for the loop and widened to the section's end after it.
	ds->cursor = ds->start + cu->die_offset;
	ds->u_end = ds->start + cu->end;
	bool initialised = false;
	while (ds->cursor < ds->u_end) {
		vx_dwarf_die *die = vx_dwarf_die_read(ds, cu, dwarf, cu->start,
		    cu->abbrev_offset, cu->class_, cu->addr_size, 0,
		    VX_DWARF_DIE_READ_CHILDREN | VX_DWARF_DIE_READ_INDEX);
		if (die == nullptr) {
			// A padding zero between top-level DIEs is skipped; anything else
			// ended the unit (the reader moved the cursor to its end).
			continue;
		}
		// Top-level DIEs form a singly linked list through linkage, in section order. die.last
		// makes each append cheap, and the null link ends the list.
		die->linkage = nullptr;
		if (cu->die.last != nullptr)
			cu->die.last->linkage = die;
		else
			cu->die.first = die;
		cu->die.last = die;
		// The first compile or partial unit DIE alone describes the unit; later top-level DIEs are
		// linked in but do not change its name or range.
		if (!initialised &&
		    (die->tag == DW_TAG_compile_unit ||
		        die->tag == DW_TAG_partial_unit)) {
			if (!cu_init(cu, die)) {
				vx_log_warning(
				    "Failed to initialize CU from DIE.\n");
				return false;
			}
			initialised = true;
		}
	}
	ds->u_end = ds->end;
	return true;
}

} // namespace

// Returns the unit that holds offset with one reference for the caller, or null. Bit 0 of flags
// asks for all DIEs; without it just the unit DIE is read, for the name and PC range, and
// vx_dwarf_cu_load can read the rest later.
vx_dwarf_cu *
vx_dwarf_cu_create(vx_dwarf *dwarf, uint64_t offset, unsigned flags)
{
	if (vx_dwarf_cu *cached = cached_unit(dwarf, offset)) {
		if (!(cached->state & VX_DWARF_CU_FAILED)) {
			vx_log_debug("Cached CU found.\n");
			cached->ref++;
			// The reference was taken before loading, so a failed load has to give it back.
			if ((flags & 1) && !vx_dwarf_cu_load(cached)) {
				cu_release(cached);
				return nullptr;
			}
			return cached;
		}
		vx_log_error("Duplicate CU ranges: %p\n", (void *)cached);
		return nullptr;
	}
	unit_header h;
	if (read_unit_header(dwarf, offset, &h) != header_result::ok)
		return nullptr;
	auto *cu = static_cast<vx_dwarf_cu *>(calloc(1, sizeof(vx_dwarf_cu)));
	if (cu == nullptr)
		return nullptr;
	cu->start = h.start;
	cu->end = h.end;
	cu->abbrev_offset = h.abbrev_offset;
	cu->die_offset = h.die_offset;
	cu->addr_size = h.addr_size;
	cu->version = h.version;
	cu->class_ = h.class_;
	cu->dwarf = dwarf;
	cu->ref = 1;
	// The lookup at the top has ruled out a unit that already covers offset, so an overlap can
	// come only from a unit that starts further on. For a new unit [0x100, 0x144), a cached one
	// starting at 0x120 makes the creation fail, while one starting at 0x144 is fine.
	auto next = dwarf->cu.cache.lower_bound(cu->start);
	if (next != dwarf->cu.cache.end() && next->second->start < cu->end) {
		vx_log_error("Duplicate CU ranges: %p\n", (void *)next->second);
		free(cu);
		return nullptr;
	}
	// The unit enters the tree before its DIEs are read. If reading fails below it stays there
	// marked as failed, and later calls for the same offset are turned away without reading it
	// again.
	dwarf->cu.cache.emplace(cu->start, cu);
	if (flags & 1) {
		if (!vx_dwarf_cu_load(cu)) {
			vx_log_error(
			    "Failed to load DIEs for CU %p\n", (void *)cu);
			cu->state |= VX_DWARF_CU_FAILED;
			return nullptr;
		}
		return cu;
	}
	// Neither children nor the index are asked for here, which keeps creation cheap for callers
	// that first want to look at the name or the PC range.
	vx_dwarf_section *ds = &dwarf->debug_info;
	ds->cursor = ds->start + cu->die_offset;
	ds->u_end = ds->start + cu->end;
	vx_dwarf_die *die = vx_dwarf_die_read(ds, cu, dwarf, cu->start,
	    cu->abbrev_offset, cu->class_, cu->addr_size, 0, 0);
	ds->u_end = ds->end;
	// The lone unit DIE was appended to no list (it has no children read and
	// compile units are not types), so it can be freed directly.
	bool ok = die != nullptr && cu_init(cu, die);
	if (die == nullptr)
		vx_log_error(
		    "Failed to read initial DIE from CU %p\n", (void *)cu);
	else if (!ok)
		vx_log_error("Failed to initialize CU %#llx from DIE.\n",
		    (unsigned long long)cu->start);
	vx_dwarf_die_destroy(dwarf, die);
	if (!ok) {
		cu->state |= VX_DWARF_CU_FAILED;
		return nullptr;
	}
	return cu;
}

// Looks in the tree alone and reads nothing, so a unit that was not created yet gives null. A unit
// that is found gains a reference the caller has to give back.
vx_dwarf_cu *
vx_dwarf_cu_get(vx_dwarf *dwarf, uint64_t offset)
{
	vx_dwarf_cu *cu = cached_unit(dwarf, offset);
	if (cu != nullptr)
		cu->ref++;
	return cu;
}

// Reads all DIEs of the unit once. Repeated calls return the first outcome: a loaded unit succeeds
// at once, and a failed one is not tried again.
bool
vx_dwarf_cu_load(vx_dwarf_cu *cu)
{
	if (cu->state & VX_DWARF_CU_LOADED) {
		vx_log_debug("DIEs already loaded for CU %p\n", (void *)cu);
		return true;
	}
	if (cu->state & VX_DWARF_CU_FAILED)
		return false;
	if (!read_top_level(cu)) {
		cu->state |= VX_DWARF_CU_FAILED;
		return false;
	}
	cu->state |= VX_DWARF_CU_LOADED;
	return true;
}

// Drops one reference. Only the last one frees the DIEs and call-site data and, unless the unit
// has failed, removes it from the tree and frees it.
void
vx_dwarf_cu_destroy(vx_dwarf_cu *cu, vx_dwarf *dwarf)
{
	if (cu->ref > 1) {
		cu->ref--;
		return;
	}
	cu->ref = 0;
	vx_dwarf_die *d = cu->die.first;
	while (d != nullptr) {
		// The link lives inside the DIE, so it has to be read before the DIE is destroyed.
		vx_dwarf_die *next = d->linkage;
		vx_dwarf_die_destroy(dwarf, d);
		d = next;
	}
	vx_dwarf_cs_destroy_cu(cu);
	// A failed unit outlives this call, so its lists must not go on pointing at the DIEs just
	// freed.
	cu->die = {};
	cu->types = {};
	cu->subprograms = {};
	cu->state &= ~VX_DWARF_CU_LOADED;
	// A failed unit stays in the tree so that it is never read again; it is
	// freed with the reader.
	if (cu->state & VX_DWARF_CU_FAILED)
		return;
	auto it = dwarf->cu.cache.find(cu->start);
	if (it != dwarf->cu.cache.end() && it->second == cu)
		dwarf->cu.cache.erase(it);
	free(cu->name);
	free(cu);
}

// Frees every unit of the tree, failed ones included (used at destroy).
void
vx_dwarf_cu_tree_destroy(vx_dwarf *dwarf)
{
	// Reference counts are not looked at, so no unit pointer handed out earlier may be used after
	// this.
	for (auto &[start, cu] : dwarf->cu.cache) {
		for (vx_dwarf_die *d = cu->die.first; d != nullptr;) {
			vx_dwarf_die *next = d->linkage;
			vx_dwarf_die_destroy(dwarf, d);
			d = next;
		}
		vx_dwarf_cs_destroy_cu(cu);
		free(cu->name);
		free(cu);
	}
	dwarf->cu.cache.clear();
}

// Finds the unit and the DIE at a .debug_info offset. If no cached unit holds the offset, the
// units are walked from the start of the section and loaded on the way. Units created by the walk
// keep their reference and so stay in the tree; a unit that was already cached gets no extra one.
vx_dwarf_cu *
vx_dwarf_cu_offset(vx_dwarf *dwarf, uint64_t offset, vx_dwarf_die **die)
{
	vx_dwarf_cu *cu = cached_unit(dwarf, offset);
	if (cu == nullptr) {
		uint64_t at = 0;
		uint64_t size = static_cast<uint64_t>(
		    dwarf->debug_info.end - dwarf->debug_info.start);
		while (at < size) {
			unit_header h;
			header_result hr = read_unit_header(dwarf, at, &h);
			if (hr == header_result::broken)
				return nullptr;
			if (hr == header_result::refused) {
				// The walk has not yet passed offset, so an end beyond it means the offset lies in
				// this refused unit, whose DIEs cannot be read.
				if (offset < h.end)
					return nullptr;
				at = h.end;
				continue;
			}
			// Looking in the tree first keeps the walk from adding a reference to a unit that is
			// already there.
			vx_dwarf_cu *c = cached_unit(dwarf, at);
			if (c == nullptr) {
				c = vx_dwarf_cu_create(dwarf, at, 0);
				if (c == nullptr)
					return nullptr;
				if (!vx_dwarf_cu_load(c))
					vx_log_debug("Failed to load DIEs for "
					             "CU @ %#llx\n",
					    (unsigned long long)at);
			}
			if (offset >= c->start && offset < c->end) {
				cu = c;
				break;
			}
			at = c->end;
		}
		if (cu == nullptr)
			return nullptr;
	}
	// The unit alone is not enough: if no DIE is found for the offset, the result is null and *die
	// is set to null. The earlier returns leave *die as it was.
	vx_dwarf_die *d = vx_dwarf_die_get(dwarf, offset);
	if (die != nullptr)
		*die = d;
	return d != nullptr ? cu : nullptr;
}

// Prepares a walk from the first unit. Bit 0 of flags leaves the references of the returned units
// with the caller; without it the iterator gives each one back on the next step or at close.
void
vx_dwarf_cu_iterator_init(vx_dwarf_cu_iterator *it, vx_dwarf *dwarf,
    vx_dwarf_cu_filter filter, void *closure, unsigned flags)
{
	it->dwarf = dwarf;
	it->cursor = dwarf->debug_info.start;
	it->last = nullptr;
	it->filter = filter;
	it->filter_closure = closure;
	it->flags = flags;
}

// Without bit 0 of the flags, the unit returned before is released first, so its pointer is good
// just until this call unless the caller holds a reference of its own.
vx_dwarf_cu *
vx_dwarf_cu_iterator_next(vx_dwarf_cu_iterator *it)
{
	vx_dwarf *dwarf = it->dwarf;
	if (!(it->flags & 1) && it->last != nullptr)
		cu_release(it->last);
	it->last = nullptr;
	while (it->cursor != nullptr && it->cursor < dwarf->debug_info.end) {
		uint64_t at =
		    static_cast<uint64_t>(it->cursor - dwarf->debug_info.start);
		unit_header h;
		header_result hr = read_unit_header(dwarf, at, &h);
		if (hr == header_result::broken) {
			it->cursor = dwarf->debug_info.end;
			return nullptr;
		}
		// The cursor moves on before the unit is judged, so each continue below goes to the next
		// unit and cannot meet the same one again.
		it->cursor = dwarf->debug_info.start + h.end;
		if (hr == header_result::refused)
			continue; // this unit alone is skipped
		// Only the unit DIE is read at this point, so the filter can turn a unit down by name
		// before the cost of loading all its DIEs.
		vx_dwarf_cu *cu = vx_dwarf_cu_create(dwarf, at, 0);
		if (cu == nullptr)
			continue; // failed to initialise; the error was logged
		if (it->filter != nullptr &&
		    !it->filter(cu->name ? cu->name : "", it->filter_closure)) {
			vx_log_debug(
			    "Skipping CU %s\n", cu->name ? cu->name : "");
			cu_release(cu);
			continue;
		}
		if (!vx_dwarf_cu_load(cu)) {
			vx_log_warning(
			    "Failed to load DIE information for CU %p\n",
			    (void *)cu);
			return nullptr;
		}
		it->last = cu;
		return cu;
	}
	return nullptr;
}

// Needed when a walk is left early, to give back the unit returned last. Calling it twice does no
// harm, because last is cleared.
void
vx_dwarf_cu_iterator_close(vx_dwarf_cu_iterator *it)
{
	if (!(it->flags & 1) && it->last != nullptr)
		cu_release(it->last);
	it->last = nullptr;
}

// A unit filter for the iterator; closure is the list of name patterns. A null or empty list lets
// every unit through, otherwise one matching pattern is enough.
bool
vx_ac_cu_filter(const char *name, void *closure)
{
	auto list = static_cast<vx_array_cu>(closure);
	if (list == nullptr || vx_array_cu_size(list) == 0)
		return true;
	for (uint32_t i = 0; i < vx_array_cu_size(list); i++) {
		const char *pattern = *vx_array_cu_get(list, i);
		// A pattern that starts with a slash must equal the whole name. Others match anywhere in
		// it, so "foo.c" accepts "src/foo.c" but also "src/myfoo.c".
		if (pattern[0] == '/' ? strcmp(name, pattern) == 0
		                      : strstr(name, pattern) != nullptr)
			return true;
	}
	return false;
}

// Tells whether a high PC with this form is a size to add to the low PC. The forms are the ones
// cu_init adds in the same way; subprogram_at takes a value of another form as an address.
static bool
high_is_constant(const vx_dwarf_attribute *a)
{
	switch (a->form) {
	case DW_FORM_data1:
	case DW_FORM_data2:
	case DW_FORM_data4:
	case DW_FORM_data8:
	case DW_FORM_udata:
		return true;
	}
	return false;
}

namespace {

// The function among the children of a unit or namespace DIE whose code
// holds pc: its own low and high PC, or its range list (a function split
// into hot and cold parts); functions of nested namespaces too.
vx_dwarf_die *
subprogram_at(
    vx_dwarf *dwarf, vx_dwarf_die *parent, uint64_t c_base, uint64_t pc)
{
	// Goes depth first in DIE order and returns the first function that holds pc. Functions nested
	// in other functions or in types are not visited, as the descent follows namespaces alone.
	for (vx_dwarf_die *c = parent->children.first; c != nullptr;
	     c = c->linkage) {
		if (c->tag == DW_TAG_namespace) {
			if (vx_dwarf_die *d =
			        subprogram_at(dwarf, c, c_base, pc))
				return d;
			continue;
		}
		if (c->tag != DW_TAG_subprogram)
			continue;
		vx_dwarf_die_attr *lv = nullptr, *hv = nullptr, *rv = nullptr;
		const vx_dwarf_attribute *ha = nullptr;
		// The abbreviation's entries and the DIE's values run in parallel: attr[i] is the value of
		// entry[i]. One pass collects the attributes needed below.
		for (uint32_t i = 0; i < c->abbrev->attributes.length; i++) {
			const uint64_t name =
			    c->abbrev->attributes.entry[i].name;
			if (name == DW_AT_low_pc)
				lv = &c->attr[i];
			else if (name == DW_AT_ranges)
				rv = &c->attr[i];
			else if (name == DW_AT_high_pc) {
				hv = &c->attr[i];
				ha = &c->abbrev->attributes.entry[i];
			}
		}
		// A low and high PC together take precedence over a range list. With low 0x1000 and a
		// constant high of 0x40, the function holds 0x1000 to 0x103f.
		if (lv != nullptr && hv != nullptr) {
			uint64_t high = high_is_constant(ha)
			    ? lv->value + hv->value
			    : hv->value;
			if (lv->value <= pc && pc < high)
				return c;
		} else if (rv != nullptr &&
		    vx_dwarf_ranges(pc, dwarf, c_base, rv->value)) {
			return c;
		}
	}
	return nullptr;
}

} // namespace

// Finds the DIE for pc in one unit whose DIEs must already be loaded: a function, or in assembler
// units a label. A unit without a range of its own cannot be ruled out early and is searched in
// full.
vx_dwarf_die *
vx_dwarf_cu_resolve_pc(vx_dwarf_cu *cu, vx_dwarf *dwarf, uint64_t pc)
{
	if (unit_ranged(cu) && (pc < cu->low_pc || pc > cu->high_pc))
		return nullptr;
	for (vx_dwarf_die *top = cu->die.first; top != nullptr;
	     top = top->linkage) {
		if (top->tag != DW_TAG_compile_unit &&
		    top->tag != DW_TAG_partial_unit) {
			vx_log_debug("DIE not CU (%#llx).\n",
			    (unsigned long long)top->tag);
			continue;
		}
		vx_dwarf_die_attr *lang;
		const vx_dwarf_attribute *la;
		bool assembler =
		    vx_dwarf_die_attr_get(top, DW_AT_language, &lang, &la) &&
		    (la->form_class &
		        (VX_DWARF_CLASS_CONSTANT | VX_DWARF_CLASS_VCONSTANT)) &&
		    lang->value == DW_LANG_Mips_Assembler;
		// Units in assembler are searched by label. A label has a start but no end, so the nearest
		// one at or below pc wins: with labels at 0x1000, 0x1020 and 0x1040, pc 0x1030 gives the
		// one at 0x1020. Of two labels at one address the later is taken.
		if (assembler) {
			vx_dwarf_die *best = nullptr;
			uint64_t best_low = 0;
			for (vx_dwarf_die *c = top->children.first;
			     c != nullptr; c = c->linkage) {
				if (c->tag != DW_TAG_label)
					continue;
				vx_dwarf_die_attr *v;
				if (!vx_dwarf_die_either_attr_get(c,
				        DW_AT_low_pc, DW_AT_low_pc, &v,
				        nullptr))
					continue;
				if (v->value <= pc &&
				    (best == nullptr || v->value >= best_low)) {
					best = c;
					best_low = v->value;
				}
			}
			if (best != nullptr)
				return best;
			continue;
		}
		if (vx_dwarf_die *d = subprogram_at(dwarf, top, cu->low_pc, pc))
			return d;
	}
	vx_log_debug("%#llx => NULL\n", (unsigned long long)pc);
	return nullptr;
}

// Walks the unit headers in section order until a unit resolves pc. The unit is returned with a
// reference for the caller; those tried in vain are released on the way.
vx_dwarf_cu *
vx_dwarf_cu_pc(vx_dwarf *dwarf, uint64_t pc, vx_dwarf_die **die)
{
	uint64_t at = 0;
	uint64_t size = static_cast<uint64_t>(
	    dwarf->debug_info.end - dwarf->debug_info.start);
	while (dwarf->debug_info.start != nullptr && at < size) {
		unit_header h;
		header_result hr = read_unit_header(dwarf, at, &h);
		if (hr == header_result::broken)
			return nullptr;
		if (hr == header_result::refused) {
			at = h.end;
			continue;
		}
		// Whether cached or new, the unit holds one reference of ours from here on, so the
		// releases below balance in both cases.
		vx_dwarf_cu *cu = cached_unit(dwarf, at);
		if (cu != nullptr)
			cu->ref++;
		else
			cu = vx_dwarf_cu_create(dwarf, at, 0);
		if (cu == nullptr) {
			at = h.end;
			continue;
		}
		bool ranged = unit_ranged(cu);
		// A unit without its own range might hold pc anywhere, so it is loaded and searched. A
		// ranged unit is loaded only if pc lies in [low_pc, high_pc).
		if (!ranged || (cu->low_pc <= pc && pc < cu->high_pc)) {
			if (!vx_dwarf_cu_load(cu)) {
				vx_log_warning(
				    "Failed to load DIEs for CU @ %#llx\n",
				    (unsigned long long)at);
			} else if (vx_dwarf_die *d =
			               vx_dwarf_cu_resolve_pc(cu, dwarf, pc)) {
				if (die != nullptr)
					*die = d;
				return cu;
			}
			cu_release(cu);
			// The unit range that holds pc settles the search: if no DIE was found in it, no
			// further unit is tried.
			if (ranged)
				return nullptr;
		} else {
			cu_release(cu);
		}
		// The end comes from the local header, because the unit may have been freed by the release
		// above.
		at = h.end;
	}
	return nullptr;
}

// .debug_aranges: parsed lazily, answering lookups while it goes.
vx_dwarf_aranges *
vx_dwarf_aranges_resolve_pc(vx_dwarf *dwarf, uint64_t pc)
{
	// The state is kept between calls: HEADER and RESOLVE alternate for each set, STOP means the
	// section is read, COMPLETED that the entries are sorted, and FAIL ends all lookups. While
	// parsing goes on only new entries are compared with pc; one read by an earlier call is found
	// by the binary search once the section is finished.
	auto &a = dwarf->aranges;
	const vx_dwarf_section &sec = dwarf->debug_aranges;
	// The table holds link-time addresses, so the load offset is taken off pc before comparing.
	uint64_t target = pc - dwarf->relocate;
	if (sec.start == nullptr && a.state < VX_DWARF_DEBUG_STATE_STOP)
		a.state = VX_DWARF_DEBUG_STATE_STOP;
	while (a.state == VX_DWARF_DEBUG_STATE_HEADER ||
	    a.state == VX_DWARF_DEBUG_STATE_RESOLVE) {
		if (a.cursor >= sec.end) {
			a.state = VX_DWARF_DEBUG_STATE_STOP;
			break;
		}
		if (a.state == VX_DWARF_DEBUG_STATE_HEADER) {
			vx_reader r(a.cursor, sec.end);
			uint64_t length = r.u32();
			a.class_ = VX_DWARF_DEBUG_CLASS_32;
			if (length == 0xffffffff) {
				length = r.u64();
				a.class_ = VX_DWARF_DEBUG_CLASS_64;
			}
			if (!r.ok || length > r.left()) {
				a.state = VX_DWARF_DEBUG_STATE_FAIL;
				return nullptr;
			}
			a.set_end = r.p + length;
			vx_reader s(r.p, a.set_end);
			a.version = s.u16();
			if (a.version < 2 || a.version > 4) {
				vx_log_error(
				    "DWARF version %u is unsupported.\n",
				    a.version);
				a.state = VX_DWARF_DEBUG_STATE_FAIL;
				return nullptr;
			}
			a.die_offset = a.class_ == VX_DWARF_DEBUG_CLASS_64
			    ? s.u64()
			    : s.u32();
			a.address_size = s.u8();
			uint8_t segment = s.u8();
			if (!s.ok ||
			    (a.address_size != 4 && a.address_size != 8)) {
				vx_log_error("Only 32-bit and 64-bit "
				             "architectures are supported.\n");
				a.state = VX_DWARF_DEBUG_STATE_FAIL;
				return nullptr;
			}
			if (segment != 0) {
				vx_log_error("Segmented .debug_range is "
				             "currently unsupported.\n");
				a.state = VX_DWARF_DEBUG_STATE_FAIL;
				return nullptr;
			}
			uint64_t pos = static_cast<uint64_t>(s.p - sec.start);
			// The address pairs start at a multiple of twice the address size, counted from the
			// section start. A 32-bit set at 0 has a 12-byte header; with 8-byte addresses the
			// pairs start at 16. The minimum keeps the cursor inside the set when no room is left
			// after padding.
			uint64_t align = 2 * a.address_size;
			pos = (pos + align - 1) / align * align;
			a.cursor = std::min(sec.start + pos, a.set_end);
			a.state = VX_DWARF_DEBUG_STATE_RESOLVE;
			continue;
		}
		// RESOLVE
		vx_reader r(a.cursor, a.set_end);
		bool set_done = false;
		while (r.left() >= 2u * a.address_size) {
			uint64_t address = r.sized(a.address_size);
			uint64_t length = r.sized(a.address_size);
			if (address == 0 && length == 0) {
				set_done = true;
				break;
			}
			a.entries.push_back(
			    {address, length, a.die_offset, nullptr});
			// Saved after each entry, so that a call after an early return goes on behind it and
			// does not add the same entry twice.
			a.cursor = r.p;
			// Subtracting avoids forming address + length, which could overflow for a range at the
			// top of the address space.
			if (target >= address && target - address < length) {
				vx_log_debug("Short-circuit for %llx\n",
				    (unsigned long long)pc);
				// The pointer leads into the entries, which later lookups may extend and finally
				// sort, so it should be used before the next lookup.
				return &a.entries.back();
			}
		}
		(void)set_done;
		vx_log_debug("Next header.\n");
		a.cursor = a.set_end;
		a.state = VX_DWARF_DEBUG_STATE_HEADER;
	}
	// Sorting happens once, when the last set has been read; from then on each lookup goes
	// straight to the binary search.
	if (a.state == VX_DWARF_DEBUG_STATE_STOP) {
		std::sort(a.entries.begin(), a.entries.end(),
		    [](const vx_dwarf_aranges &x, const vx_dwarf_aranges &y) {
			    return x.address < y.address;
		    });
		a.state = VX_DWARF_DEBUG_STATE_COMPLETED;
	}
	if (a.state != VX_DWARF_DEBUG_STATE_COMPLETED)
		return nullptr;
	// The entry before the first one that starts after target is the only candidate. With entries
	// 0x1000 (length 0x100) and 0x2000 (length 0x80), target 0x2010 falls in the second, while
	// 0x1200 steps back to the first and lies 0x200 into it, past its end.
	auto it = std::upper_bound(a.entries.begin(), a.entries.end(), target,
	    [](uint64_t v, const vx_dwarf_aranges &e) {
		    return v < e.address;
	    });
	while (it != a.entries.begin()) {
		--it;
		if (target - it->address < it->length)
			return &*it;
		break;
	}
	vx_log_debug("DIE offset for %llx not found (%zu).\n",
	    (unsigned long long)pc, a.entries.size());
	return nullptr;
}

namespace {

// How a walk came to its end: stopped by the visitor, ended at the list's end entry, or damaged.
enum class range_walk { stopped, ended, damaged };

// The .debug_ranges list at `offset`, entry by entry: a base-address entry
// moves the base, every range that is not empty is given to visit(low,
// high) until visit returns true. A list that runs out before its end entry
// (or lies outside the section) is damaged.
template <typename Visit>
range_walk
walk_range_list(vx_dwarf *dwarf, uint64_t base, uint64_t offset, Visit visit)
{
	const vx_dwarf_section &sec = dwarf->debug_ranges;
	if (offset >= uint64_t(sec.end - sec.start))
		return range_walk::damaged;
	// Both halves of an entry have the width given by the object's class, and a first half with
	// all bits set in that width marks a base-address entry.
	unsigned width = dwarf->class_ == VX_DWARF_DEBUG_CLASS_64 ? 8 : 4;
	uint64_t all_ones = width == 8 ? ~uint64_t{0} : 0xffffffffu;
	vx_reader r(sec.start + offset, sec.end);
	while (r.left() >= 2u * width) {
		uint64_t begin = r.sized(width), end = r.sized(width);
		// With no load offset, the entry (0xffffffff, 0x4000) followed by (0x10, 0x20) yields the
		// range [0x4010, 0x4020). The new base holds until the next such entry.
		if (begin == all_ones) {
			// A base-address entry holds a link-time address.
			base = end + dwarf->relocate;
			continue;
		}
		if (begin == 0 && end == 0)
			return range_walk::ended;
		if (begin < end && visit(base + begin, base + end))
			return range_walk::stopped;
	}
	return range_walk::damaged;
}

} // namespace

// Tells whether a range of the list holds pc. base is used until the list sets its own. A match
// found before a damaged spot still counts; without a match, an ended and a damaged list both give
// false.
bool
vx_dwarf_ranges(uint64_t pc, vx_dwarf *dwarf, uint64_t base, uint64_t offset)
{
	if (dwarf->debug_ranges.start == nullptr) {
		vx_log_warning(
		    "Ranges search but lacking ranges information.\n");
		return false;
	}
	if (walk_range_list(
	        dwarf, base, offset, [pc](uint64_t lo, uint64_t hi) {
		        return lo <= pc && pc < hi;
	        }) == range_walk::stopped) {
		vx_log_debug("Match has been found.\n");
		return true;
	}
	vx_log_debug("No match found.\n");
	return false;
}

// Appends every non-empty range of the list to out; the visitor returns false so that the walk
// goes on to the end. On false, out may already hold ranges from the part before the damage.
bool
vx_dwarf_range_list(vx_dwarf *dwarf, uint64_t base, uint64_t offset,
    std::vector<std::pair<uint64_t, uint64_t>> *out)
{
	return dwarf->debug_ranges.start != nullptr &&
	    walk_range_list(
	        dwarf, base, offset, [out](uint64_t lo, uint64_t hi) {
		        out->emplace_back(lo, hi);
		        return false;
	        }) == range_walk::ended;
}

// Gives the code of a DIE as ranges: one from its low and high PC if it has both, otherwise its
// range list. The closing test looks at the whole vector, so out should be empty on entry for the
// result to speak of this DIE.
bool
vx_dwarf_die_pc_ranges(vx_dwarf_die *die, uint64_t c_base,
    std::vector<std::pair<uint64_t, uint64_t>> *out)
{
	uint64_t low = 0, high = 0;
	if (vx_dwarf_die_low_high(die, &low, &high)) {
		out->emplace_back(low, high);
		return true;
	}
	vx_dwarf_die_attr *value;
	const vx_dwarf_attribute *attribute;
	if (die->dwarf == nullptr ||
	    !vx_dwarf_die_attr_get(die, DW_AT_ranges, &value, &attribute))
		return false;
	return vx_dwarf_range_list(die->dwarf, c_base, value->value, out) &&
	    !out->empty();
}

bool
vx_dwarf_die_covers_pc(
    vx_dwarf_die *die, uint64_t pc, vx_dwarf *dwarf, uint64_t c_base)
{
	vx_dwarf_die_attr *value;
	const vx_dwarf_attribute *attribute;
	// A low PC decides how the DIE is judged: its range list is consulted only when there is none.
	if (vx_dwarf_die_attr_get(die, DW_AT_low_pc, &value, &attribute)) {
		uint64_t low, high;
		if (!vx_dwarf_die_low_high(die, &low, &high)) {
			vx_log_error(
			    "Failed to read low/high PC for DIE %p / %s\n",
			    (void *)die, vx_dwarf_die_name(die));
			return false;
		}
		return low <= pc && pc < high;
	}
	if (vx_dwarf_die_attr_get(die, DW_AT_ranges, &value, &attribute))
		return vx_dwarf_ranges(pc, dwarf, c_base, value->value);
	return false;
}

// Has to run before the first vx_dwarf_sig8_get, which reads on from the cursor set here.
bool
vx_dwarf_sig8_init(vx_dwarf *dwarf)
{
	dwarf->type.ref_sig8.reserve(64);
	dwarf->type.sig8_ready = true;
	dwarf->debug_types.cursor = dwarf->debug_types.start;
	return true;
}

// Finds a type unit by signature, reading .debug_types only as far as needed. Units passed on the
// way are cached, and the cursor stays behind the last one read, so the next miss resumes there.
// The result belongs to the cache.
vx_dwarf_sig8 *
vx_dwarf_sig8_get(vx_dwarf *dwarf, uint64_t signature)
{
	auto hit = dwarf->type.ref_sig8.find(signature);
	if (hit != dwarf->type.ref_sig8.end()) {
		vx_log_debug("Found match: %p / %#llx\n", (void *)hit->second,
		    (unsigned long long)signature);
		return hit->second;
	}
	vx_dwarf_section *ds = &dwarf->debug_types;
	if (ds->start == nullptr) {
		vx_log_error("Missing .debug_types section.\n");
		return nullptr;
	}
	if (ds->cursor >= ds->end) {
		vx_log_debug("Section already processed.\n");
		return nullptr;
	}
	while (ds->cursor < ds->end) {
		const uint8_t *unit = ds->cursor;
		vx_reader r(unit, ds->end);
		uint64_t length = r.u32();
		bool is64 = false;
		if (length == 0xffffffff) {
			length = r.u64();
			is64 = true;
		}
		// Without a sound length the next unit cannot be found, so the cursor goes to the end and
		// later calls see the section as processed.
		if (!r.ok || length > r.left()) {
			ds->cursor = ds->end;
			return nullptr;
		}
		const uint8_t *unit_end = r.p + length;
		vx_reader u(r.p, unit_end);
		unsigned version = u.u16();
		// Any version but 4 gives up the whole section, not just this unit: clearing start makes
		// later misses return at once. Types cached before stay available.
		if (version != 4) {
			vx_log_error("Types entry has incorrect version: %#x\n",
			    version);
			ds->start = nullptr;
			ds->cursor = ds->end = ds->u_end = nullptr;
			return nullptr;
		}
		auto *s = new (std::nothrow) vx_dwarf_sig8();
		if (s == nullptr) {
			vx_log_error("Failed to allocate sig8.\n");
			return nullptr;
		}
		s->start = unit;
		s->unit_length = length;
		s->debug_abbrev_offset = is64 ? u.u64() : u.u32();
		s->address_size = u.u8();
		s->type_signature = u.u64();
		s->type_offset = is64 ? u.u64() : u.u32();
		// The length was sound, so a unit with a short header or an odd address size is skipped by
		// itself.
		if (!u.ok || (s->address_size != 4 && s->address_size != 8)) {
			delete s;
			ds->cursor = unit_end;
			continue;
		}
		ds->cursor = u.p;
		ds->u_end = unit_end;
		// Type-unit DIEs stay out of the .debug_info index: their offsets are
		// in another section and would collide with it.
		s->die = vx_dwarf_die_read(ds, nullptr, dwarf,
		    reinterpret_cast<uintptr_t>(unit), s->debug_abbrev_offset,
		    is64 ? VX_DWARF_DEBUG_CLASS_64 : VX_DWARF_DEBUG_CLASS_32,
		    s->address_size, version, VX_DWARF_DIE_READ_CHILDREN);
		ds->u_end = ds->end;
		// The next unit starts at unit_end wherever the DIE reader left the cursor.
		ds->cursor = unit_end;
		if (s->die == nullptr) {
			vx_log_warning("Failed to read for: %#llx\n",
			    (unsigned long long)s->type_signature);
			delete s;
			return nullptr;
		}
		auto [it, added] =
		    dwarf->type.ref_sig8.emplace(s->type_signature, s);
		// The first unit with a signature is kept. The duplicate cannot be the one wanted, since
		// that signature was not in the cache when the call began, so the search goes on.
		if (!added) {
			vx_log_warning("Failed to cache sig8: %#llx\n",
			    (unsigned long long)s->type_signature);
			vx_dwarf_die_destroy(dwarf, s->die);
			delete s;
			continue;
		}
		if (s->type_signature == signature) {
			vx_log_debug("Read match %p / %#llx\n", (void *)s,
			    (unsigned long long)signature);
			return s;
		}
	}
	return nullptr;
}

// Hands the unit's type DIEs to the process. They are chained through aux, apart from the linkage
// chain of siblings. The first failure ends the walk, with the earlier types already handed over.
bool
vx_dwarf_cu_types_hoist(vx_process *process, vx_dwarf_cu *cu)
{
	for (vx_dwarf_die *d = cu->types.first; d != nullptr; d = d->aux)
		if (!vx_process_cache_type(process, d, nullptr))
			return false;
	return true;
}

bool
vx_dwarf_cu_subprograms_hoist(
    vx_process_cu_subprograms *record, vx_dwarf_cu *cu)
{
	for (vx_dwarf_die *d = cu->subprograms.first; d != nullptr;
	     d = d->aux) {
		if (!vx_process_cache_subprogram(record, d)) {
			vx_log_debug(
			    "[%p:%#llx] Failed to cache subprogram die\n",
			    (void *)cu, (unsigned long long)d->offset);
			return false;
		}
	}
	return true;
}

// Runs cb on bf and then on the shared objects it needs. A failure on bf itself ends the call; a
// failure on a needed object makes the result false, but the others are still visited.
bool
vx_ac_bf(vx_bf *bf, const char *alias, vx_so_resolver *resolver,
    vx_array_cu cu_list, vx_ac_bf_cb cb, void *closure)
{
	vx_ac_bf_context context = {resolver, cb, closure};
	if (!context.cb(bf, alias, cu_list, context.closure)) {
		vx_log_debug("callback failed %s\n", bf->path);
		return false;
	}
	if (resolver == nullptr || resolver->levels == 1)
		return true;
	// One level stands for bf itself, so levels of 3 asks the iterator for a depth of 2. A depth
	// of 0 arises only from levels of 0, as 1 has returned above.
	uint32_t depth = resolver->levels == 0 ? 0 : resolver->levels - 1;
	vx_so_needed_iterator it;
	if (!vx_so_needed_iterator_init(&it, &bf, 1, resolver, depth)) {
		vx_log_warning("Failed to get shared objects: %s\n",
		    "failed to initialize iterator");
		return false;
	}
	bool ok = true;
	for (;;) {
		vx_so_needed_entry entry = {};
		vx_error error = {};
		vx_so_iterator_result r =
		    vx_so_needed_iterator_next(&it, &entry, &error);
		if (r == VX_SO_ITER_DONE)
			break;
		if (r == VX_SO_ITER_ERROR) {
			vx_log_warning("Failed to get shared objects: %s\n",
			    vx_error_message(&error));
			ok = false;
			break;
		}
		// An object that cannot be resolved, or opened below, is passed over without changing the
		// result; an iterator error ends the loop and makes it false.
		if (r == VX_SO_ITER_FAILED) {
			vx_log_debug("Failed to resolve shared object: %s\n",
			    entry.so_path != nullptr ? entry.so_path : "");
			continue;
		}
		vx_bf *needed = vx_bf_open(entry.so_path, 0, 0);
		if (needed == nullptr) {
			vx_log_error("failed to open: %s\n", entry.so_path);
			continue;
		}
		if (!context.cb(needed, nullptr, cu_list, context.closure)) {
			vx_log_debug("callback failed  %s\n", entry.so_path);
			ok = false;
		}
		// Opened for this round only: the callback gets the object, with a null alias, for the
		// length of its call.
		vx_bf_close(needed);
	}
	vx_so_needed_iterator_deinit(&it);
	return ok;
}
