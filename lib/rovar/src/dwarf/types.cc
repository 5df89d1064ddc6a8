// The type graph: one type per DWARF object and DIE, built on first use.
#include "rovar/dwarf/types.h"

#include "asset.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Chains of typedefs and qualifiers are bounded: a crafted cycle ends as
// the bottom type rather than looping.
constexpr unsigned kMaxChain = 64;

// One static object stands for void and for types that cannot be built. It is in no reader's
// cache, so vx_dwarf_type_destroy never deletes it, and its size is zero.
vx_type bottom_type = [] {
	vx_type t = {};
	t.h.kind = VX_TYPE_KIND_BOTTOM;
	t.name = "void";
	t.ref = 1;
	return t;
}();

// out is written only on success.
bool
attr(vx_dwarf_die *die, uint64_t name, vx_dwarf_attr_pair *out)
{
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(die, name, &v, &a))
		return false;
	out->die = v;
	out->attribute = a;
	return true;
}

// Tells whether the value can be read as a plain number rather than as a block, an expression or a
// reference.
bool
constant(const vx_dwarf_attr_pair &p)
{
	return p.attribute->form_class &
	    (VX_DWARF_CLASS_CONSTANT | VX_DWARF_CLASS_VCONSTANT);
}

// A missing attribute, an unreadable one and a false one all give false.
bool
flag(vx_dwarf_die *die, uint64_t name)
{
	vx_dwarf_attr_pair p;
	bool value = false;
	return attr(die, name, &p) &&
	    vx_dwarf_attribute_flag_value(&p, &value) && value;
}

// The type unit holding a DIE read from .debug_types: its outermost DIE.
vx_dwarf_die *
type_unit_root(vx_dwarf_die *die)
{
	// A DIE that has a unit needs no root, because vx_dwarf_type_get then looks it up in the
	// reader by offset.
	if (die->cu != nullptr)
		return nullptr;
	while (die->parent != nullptr)
		die = die->parent;
	return die;
}

// A missing DW_AT_type is how DWARF spells void, so it gives the bottom type with ok still true. A
// failed lookup gives the bottom type with ok false; the result is never null.
vx_type *
target_of(vx_dwarf *dwarf, vx_dwarf_die *die, bool *ok)
{
	vx_dwarf_attr_pair p;
	*ok = true;
	if (!attr(die, DW_AT_type, &p))
		return vx_type_bottom();
	vx_type *t = nullptr;
	if (!vx_dwarf_type_get(&t, dwarf, &p, type_unit_root(die)) ||
	    t == nullptr) {
		*ok = false;
		return vx_type_bottom();
	}
	return t;
}

// Makes room for one more element, with capacities of 2, 6, 14 and so on. Elements are moved by
// realloc, so T must be trivially copyable. On failure the old array and capacity stay valid.
template <typename T>
bool
grow(T **array, uint32_t length, uint32_t *capacity)
{
	if (length < *capacity)
		return true;
	uint32_t cap = *capacity * 2 + 2;
	T *n = static_cast<T *>(realloc(*array, cap * sizeof(T)));
	if (n == nullptr)
		return false;
	*array = n;
	*capacity = cap;
	return true;
}

// Adds the base classes and instance members found among the DIE's children. A base or member
// whose type cannot be loaded is skipped with a message; only a member without a type attribute
// fails the whole type.
bool
fill_tuple(vx_type *t, vx_dwarf *dwarf, vx_dwarf_die *die)
{
	uint32_t field_cap = 0, parent_cap = 0;
	for (vx_dwarf_die *c = die->children.first; c != nullptr;
	     c = c->linkage) {
		if (c->tag == DW_TAG_inheritance) {
			vx_dwarf_attr_pair type_p, off;
			if (!attr(c, DW_AT_type, &type_p)) {
				vx_log_warning(
				    "Skipping parent class with no type\n");
				continue;
			}
			if (!attr(c, DW_AT_data_member_location, &off)) {
				vx_log_warning(
				    "Skipping parent class with no offset\n");
				continue;
			}
			vx_type *pt = nullptr;
			if (!vx_dwarf_type_get(
			        &pt, dwarf, &type_p, type_unit_root(c))) {
				vx_log_warning(
				    "Failed to find type for parent class\n");
				continue;
			}
			auto &ps = t->k.tpl.parents;
			if (!grow(&ps.parent, ps.length, &parent_cap)) {
				vx_log_error("failed to add parent\n");
				continue;
			}
			// The location is kept as an attribute, not a number, since a virtual base's offset is
			// an expression to be evaluated on a live object.
			ps.parent[ps.length++] = {pt, off};
		} else if (c->tag == DW_TAG_member) {
			// A static data member is a declaration, not part of
			// the instance: reading it at the instance's address
			// would show the wrong bytes. So is a member of a
			// structure or class without any place in it.
			vx_dwarf_attr_pair place;
			// Union members are exempt from the location test: DWARF lets them omit it, as they
			// all start at offset zero.
			if (flag(c, DW_AT_declaration) ||
			    (t->k.tpl.type != VX_TYPE_TUPLE_UNION &&
			        !attr(c, DW_AT_data_member_location, &place) &&
			        !attr(c, 0x6b /* DW_AT_data_bit_offset */,
			            &place))) {
				vx_log_debug("Static member %s.%s left out\n",
				    t->name ? t->name : "",
				    c->name ? c->name : "");
				continue;
			}
			vx_dwarf_attr_pair type_p;
			if (!attr(c, DW_AT_type, &type_p))
				return false;
			vx_type *ft = nullptr;
			if (!vx_dwarf_type_get(
			        &ft, dwarf, &type_p, type_unit_root(c))) {
				vx_log_error(
				    "Failed to load type: %s.%s (skipping)\n",
				    t->name ? t->name : "",
				    c->name ? c->name : "");
				continue;
			}
			auto &fs = t->k.tpl.fields;
			if (!grow(&fs.field, fs.length, &field_cap)) {
				vx_log_error("Failed to load member: %s.%s\n",
				    t->name ? t->name : "",
				    c->name ? c->name : "");
				continue;
			}
			vx_dwarf_attr_pair off;
			uint64_t offset =
			    attr(c, DW_AT_data_member_location, &off) &&
			        constant(off)
			    ? off.die->value
			    : 0;
			fs.field[fs.length++] = {
			    flag(c, 0x61 /* DW_AT_mutable */) ? VX_TYPE_MUTABLE
			                                      : 0u,
			    c->name, offset, ft, c};
		}
	}
	return true;
}

// An enumeration takes the signedness of its underlying type, else of its
// own encoding; without either it is signed.
void
enum_encoding(vx_type *t, vx_dwarf_die *die)
{
	vx_dwarf_attr_pair e;
	// The underlying type is followed through typedefs and qualifiers, so an enumeration based on
	// a typedef of unsigned char is unsigned. When that yields no base type, the enumeration's own
	// encoding is tried, and failing that the signed default from vx_dwarf_type_get stands.
	if (die->flags & VX_DIE_TYPE) {
		vx_type *u = vx_dwarf_die_type_get(die);
		vx_type *ub = u != nullptr ? vx_type_base(u) : nullptr;
		if (ub != nullptr && ub->h.kind == VX_TYPE_KIND_BASE) {
			t->encoding.value = ub->encoding.value;
			return;
		}
	}
	if (attr(die, DW_AT_encoding, &e) && constant(e))
		t->encoding.value = static_cast<uint32_t>(e.die->value);
}

// An enumerator's name as the program spells it in full: an enum class's
// under the enumeration's name, any other under the enumeration's scopes
// ("ns::RED", "Level::High"); kept by the enumerator's reader.
const char *
enumerator_label(vx_dwarf_die *enumeration, vx_dwarf_die *e)
{
	if (e->dwarf == nullptr || enumeration->cu == nullptr)
		return e->name;
	std::string prefix = vx_dwarf_die_scopes(enumeration);
	if (flag(enumeration, 0x6d /* DW_AT_enum_class */) &&
	    enumeration->name != nullptr)
		prefix += std::string(enumeration->name) + "::";
	if (prefix.empty())
		return e->name;
	// The full name is composed once per enumerator and looked up by its DIE offset afterwards. If
	// storing it runs out of memory, the short name is used instead.
	try {
		auto &names = e->dwarf->qualified_names;
		auto it = names.find(e->offset);
		if (it == names.end())
			it = names.emplace(e->offset, prefix + e->name).first;
		return it->second.c_str();
	} catch (...) {
		return e->name;
	}
}

// Stricter than fill_tuple: one child that is no enumerator, or lacks a name or value, rejects the
// whole enumeration. The type's encoding must be final before this runs, because it decides the
// sign extension.
bool
fill_enum(vx_type *t, vx_dwarf_die *die)
{
	uint32_t cap = 0;
	for (vx_dwarf_die *c = die->children.first; c != nullptr;
	     c = c->linkage) {
		const char *problem = nullptr;
		vx_dwarf_attr_pair v;
		if (c->tag != DW_TAG_enumerator)
			problem = "Invalid tag for enum.\n";
		else if (c->name == nullptr)
			problem = "Enumerator missing name.\n";
		else if (!attr(c, DW_AT_const_value, &v))
			problem = "Enumerator missing value.\n";
		if (problem != nullptr) {
			vx_log(VX_LOG_ERROR, "%s", problem);
			vx_log_error("Failed to create enum.\n");
			return false;
		}
		auto &en = t->k.en;
		if (!grow(&en.map, en.length, &cap)) {
			vx_log_error("Failed to create enumerator mapping.\n");
			vx_log_error("Failed to create enum.\n");
			return false;
		}
		// A fixed-size constant holds the value in the form's width:
		// a signed enumeration's negative values are sign-extended.
		int64_t value = static_cast<int64_t>(v.die->value);
		unsigned width = 0;
		switch (v.attribute->form) {
		case DW_FORM_data1:
			width = 8;
			break;
		case DW_FORM_data2:
			width = 16;
			break;
		case DW_FORM_data4:
			width = 32;
			break;
		default:
			break;
		}
		// A one-byte 0xff in a signed enumeration has bit 7 set, so the bits above it are filled
		// and the value is -1; in an unsigned one it stays 255. Other forms leave width at 0 and
		// their value as read.
		if (width != 0 && vx_type_enum_signed(t) &&
		    (v.die->value >> (width - 1) & 1))
			value = static_cast<int64_t>(
			    v.die->value | ~((uint64_t{1} << width) - 1));
		en.map[en.length++] = {enumerator_label(die, c), value};
	}
	return true;
}

// The bit count must fit 16 bits: 8191 bytes give 65528, while 8192 would give 65536 and are
// reported as size 0.
uint16_t
bits_of(uint64_t bytes)
{
	uint64_t bits = bytes * 8;
	if (bits > UINT16_MAX) {
		vx_log_error(
		    "unsupported bit count: %llu\n", (unsigned long long)bits);
		return 0;
	}
	return static_cast<uint16_t>(bits);
}

// Fills one dimension from its subrange, then recurses for the next one, so the chain runs from
// the outermost dimension inwards. Every dimension keeps the same final element type, and depth
// counts from 0.
bool
fill_dimension(
    vx_type_arr *arr, vx_dwarf_die *sub, vx_type *element, uint32_t depth)
{
	arr->depth = depth;
	arr->type = element;
	arr->start = 0;
	vx_dwarf_attr_pair b;
	uint64_t end = 0;
	// An upper bound takes precedence over a count when both are present.
	bool have = attr(sub, DW_AT_upper_bound, &b);
	bool count = !have && attr(sub, DW_AT_count, &b);
	if (have || count) {
		if (constant(b)) {
			// An upper bound is inclusive and a count is not: bound 9 and count 10 both give an
			// end of 10. The sum is 64 bits wide, so a bound of 0xffffffff becomes 2^32 and is
			// rejected below instead of wrapping to 0.
			end = static_cast<uint32_t>(b.die->value) +
			    (have ? 1ull : 0ull);
		} else if (b.attribute->form_class &
		    (VX_DWARF_CLASS_BLOCK | VX_DWARF_CLASS_EXPRLOC |
		        VX_DWARF_CLASS_REFERENCE)) {
			vx_log_debug("Deferring array type synthesis.\n");
			// A bound known only at run time is kept as an attribute, with count telling how to
			// read it. Until it is evaluated the dimension has an end of 0.
			arr->ub = b;
			arr->count = count;
		} else {
			vx_log_error("Unsupported form: %#llx\n",
			    (unsigned long long)b.attribute->form);
			return false;
		}
	} else {
		vx_log_debug("No upper bound, assuming zero size.\n");
	}
	if (end > UINT32_MAX) {
		vx_log_error("Array dimension too large\n");
		return false;
	}
	arr->end = static_cast<uint32_t>(end);
	uint64_t element_bytes = vx_type_sizeof(element) / 8;
	vx_dwarf_die *next = sub->linkage;
	// Children other than subranges may stand between two dimensions and are passed over.
	while (next != nullptr && next->tag != DW_TAG_subrange_type)
		next = next->linkage;
	vx_type *eb = vx_type_base(element);
	uint64_t block = 0;
	if (next != nullptr ||
	    (eb != nullptr && eb->h.kind == VX_TYPE_KIND_ARRAY)) {
		auto *inner =
		    static_cast<vx_type_arr *>(calloc(1, sizeof(vx_type_arr)));
		if (inner == nullptr) {
			vx_log_error("Failed to allocate array dimension.\n");
			return false;
		}
		// Linked before it is filled, so free_dimensions can reach it if a later step fails. The
		// zeroed memory already ends the chain.
		arr->dim = inner;
		if (next != nullptr) {
			if (!fill_dimension(inner, next, element, depth + 1))
				return false;
			// For int a[2][3] the element has 4 bytes and the inner dimension 3 items, so the
			// outer block is 12 bytes, the distance from one row to the next.
			uint64_t product = element_bytes;
			for (vx_type_arr *d = inner; d != nullptr; d = d->dim)
				product *= uint64_t(d->end - d->start);
			block = product;
		} else {
			// A typedef'd array as element: its dimensions continue this one,
			// copied so that each type owns its own chain.
			const vx_type_arr *src = &eb->k.arr;
			vx_type_arr *dst = inner;
			for (uint32_t d = depth + 1;; d++) {
				*dst = *src;
				// The copied dimensions are renumbered to follow this one: the typedef's first has
				// depth 0 in its own type and depth + 1 here.
				dst->depth = d;
				// The copy brought along the source's link, which must be cleared before any exit,
				// or two types would free the same memory.
				dst->dim = nullptr;
				if (src->dim == nullptr)
					break;
				dst->dim = static_cast<vx_type_arr *>(
				    calloc(1, sizeof(vx_type_arr)));
				if (dst->dim == nullptr) {
					vx_log_error("Failed to allocate array "
					             "dimension.\n");
					return false;
				}
				dst = dst->dim;
				src = src->dim;
			}
			vx_dwarf_attr_pair size;
			block = attr(eb->die, DW_AT_byte_size, &size) &&
			        constant(size)
			    ? size.die->value
			    : uint64_t(eb->k.arr.end - eb->k.arr.start) *
			        eb->k.arr.block;
		}
	} else {
		// The last dimension's block covers its whole extent: five 32-bit items give 5 * 32 / 8 =
		// 20 bytes.
		block = uint64_t(arr->end - arr->start) *
		    vx_type_sizeof(element) / 8;
	}
	if (block > UINT32_MAX) {
		vx_log_error("Array dimension too large\n");
		return false;
	}
	arr->block = static_cast<uint32_t>(block);
	return true;
}

// The first dimension is part of the type itself, so only those chained behind it are freed.
void
free_dimensions(vx_type *t)
{
	vx_type_arr *d = t->k.arr.dim;
	while (d != nullptr) {
		vx_type_arr *next = d->dim;
		free(d);
		d = next;
	}
}

// Fills a type from its DIE; false marks the type BOTTOM and fails.
bool
fill(vx_type *t, vx_dwarf *dwarf, vx_dwarf_die *die)
{
	vx_log_debug("Type tag %#llx\n", (unsigned long long)die->tag);
	bool ok = true;
	vx_dwarf_attr_pair size;
	switch (die->tag) {
	case DW_TAG_array_type: {
		// The kind is set before the element is resolved, because the type is already in the cache
		// and a cycle can reach it from there.
		t->h.kind = VX_TYPE_KIND_ARRAY;
		vx_type *element = target_of(dwarf, die, &ok);
		if (!ok)
			vx_log_error("Failed to determine base type.\n");
		vx_dwarf_die *sub = die->children.first;
		if (sub == nullptr || sub->tag != DW_TAG_subrange_type) {
			vx_log_error("Array bounds could not be determined.\n");
			// An array without usable bounds becomes the bottom kind but still counts as success,
			// so a structure holding it can be loaded.
			t->h.kind = VX_TYPE_KIND_BOTTOM;
			return true;
		}
		if (!fill_dimension(&t->k.arr, sub, element, 0)) {
			t->h.kind = VX_TYPE_KIND_BOTTOM;
			return true;
		}
		return true;
	}
	case DW_TAG_structure_type:
	case DW_TAG_union_type:
	case DW_TAG_class_type:
	case DW_TAG_interface_type: {
		t->h.kind = VX_TYPE_KIND_TUPLE;
		t->k.tpl.type = die->tag == DW_TAG_structure_type
		    ? VX_TYPE_TUPLE_STRUCT
		    : die->tag == DW_TAG_union_type ? VX_TYPE_TUPLE_UNION
		    : die->tag == DW_TAG_class_type ? VX_TYPE_TUPLE_CLASS
		                                    : VX_TYPE_TUPLE_INTERFACE;
		// A size marks a definition. Without one the DIE has to be a declaration, whose body is
		// then sought in the type cache.
		bool sized = attr(die, DW_AT_byte_size, &size) ||
		    attr(die, DW_AT_bit_size, &size);
		vx_dwarf_die *body = die;
		vx_dwarf *body_dwarf = dwarf;
		if (!sized) {
			if (!flag(die, DW_AT_declaration)) {
				vx_log_error("Failed to resolve type: %s\n",
				    t->name ? t->name : "");
				t->h.kind = VX_TYPE_KIND_BOTTOM;
				return false;
			}
			vx_dwarf *found = nullptr;
			body = vx_tc_lookup(dwarf, die, &found);
			if (body == nullptr) {
				vx_log_debug("Unmatched declaration %s\n",
				    t->name ? t->name : "");
				// Opaque types are ordinary, so an unmatched declaration succeeds as the bottom
				// kind. An unmatched enumeration, further down, fails instead.
				t->h.kind = VX_TYPE_KIND_BOTTOM;
				return true;
			}
			vx_log_debug(
			    "Using definition from type cache for DIE %s\n",
			    t->name ? t->name : "");
			vx_dwarf_asset_set(found, dwarf->asset);
			// Body and reader change together, since the definition's attributes and references
			// are offsets in its own object. The type itself keeps the declaration's DIE and name.
			body_dwarf = found;
			sized = attr(body, DW_AT_byte_size, &size) ||
			    attr(body, DW_AT_bit_size, &size);
		}
		// A size in bits is capped at 65535, whereas a size in bytes too large for the field
		// becomes 0 in bits_of.
		if (sized && constant(size))
			t->encoding.n_bit =
			    size.attribute->name == DW_AT_bit_size
			    ? static_cast<uint16_t>(std::min<uint64_t>(
			          size.die->value, UINT16_MAX))
			    : bits_of(size.die->value);
		if (!fill_tuple(t, body_dwarf, body)) {
			if (die->tag == DW_TAG_union_type)
				vx_log_error("Failed to create union.\n");
			else if (die->tag == DW_TAG_class_type)
				vx_log_error("Failed to create class.\n");
			else if (die->tag == DW_TAG_interface_type)
				vx_log_error("Failed to create interface.\n");
			t->h.kind = VX_TYPE_KIND_BOTTOM;
			return false;
		}
		return true;
	}
	case DW_TAG_enumeration_type: {
		t->h.kind = VX_TYPE_KIND_ENUM;
		vx_dwarf_die *body = die;
		if (flag(die, DW_AT_declaration)) {
			vx_dwarf *found = nullptr;
			body = vx_tc_lookup(dwarf, die, &found);
			if (body == nullptr) {
				vx_log_error("Unmatched enum declaration %s\n",
				    t->name ? t->name : "");
				t->h.kind = VX_TYPE_KIND_BOTTOM;
				return false;
			}
			vx_log_debug(
			    "Found enum declaration %s in type cache\n",
			    t->name ? t->name : "");
			vx_dwarf_asset_set(found, dwarf->asset);
		}
		if (attr(body, DW_AT_byte_size, &size) && constant(size))
			t->encoding.n_bit = bits_of(size.die->value);
		// Must come before fill_enum, which asks for the signedness to extend negative values.
		enum_encoding(t, body);
		if (!fill_enum(t, body)) {
			t->h.kind = VX_TYPE_KIND_BOTTOM;
			return false;
		}
		return true;
	}
	case DW_TAG_pointer_type:
	case DW_TAG_reference_type:
	case DW_TAG_rvalue_reference_type:
	case DW_TAG_subroutine_type:
		t->h.kind = die->tag == DW_TAG_subroutine_type
		    ? VX_TYPE_KIND_FUNCTION
		    : VX_TYPE_KIND_POINTER;
		// Pointer width follows the object's class, so no size attribute is needed on the DIE.
		// Function types get no size.
		if (t->h.kind == VX_TYPE_KIND_POINTER)
			t->encoding.n_bit =
			    dwarf->class_ == VX_DWARF_DEBUG_CLASS_64 ? 64 : 32;
		t->k.target = target_of(dwarf, die, &ok);
		if (!ok)
			vx_log_error("Failed to load target type for [%s]\n",
			    t->name ? t->name : "");
		// A failed target still leaves a usable pointer or function type, which then refers to the
		// bottom type.
		return true;
	case DW_TAG_typedef:
	case DW_TAG_const_type:
	case DW_TAG_volatile_type:
	case DW_TAG_restrict_type:
	case DW_TAG_shared_type:
		if (die->tag == DW_TAG_typedef) {
			t->h.kind = VX_TYPE_KIND_ALIAS;
		} else {
			// Each qualifier is a type of its own: const volatile int is a chain of two that ends
			// at the base type.
			t->h.kind = VX_TYPE_KIND_QUALIFIER;
			t->qualifiers |= die->tag == DW_TAG_const_type
			    ? VX_TYPE_CONST
			    : die->tag == DW_TAG_volatile_type
			    ? VX_TYPE_VOLATILE
			    : die->tag == DW_TAG_restrict_type
			    ? VX_TYPE_RESTRICT
			    : VX_TYPE_SHARED;
		}
		t->k.target = target_of(dwarf, die, &ok);
		// Unlike a pointer, a typedef or qualifier has no form of its own without its target, so
		// this fails.
		if (!ok) {
			t->h.kind = VX_TYPE_KIND_BOTTOM;
			return false;
		}
		return true;
	case DW_TAG_base_type: {
		t->h.kind = VX_TYPE_KIND_BASE;
		vx_dwarf_attr_pair enc;
		if (attr(die, DW_AT_encoding, &enc))
			t->encoding.value =
			    static_cast<uint32_t>(enc.die->value);
		if (attr(die, DW_AT_byte_size, &size))
			t->encoding.n_bit = bits_of(size.die->value);
		return true;
	}
	case DW_TAG_string_type:
	case DW_TAG_ptr_to_member_type:
	case DW_TAG_packed_type:
	case DW_TAG_unspecified_type:
		t->h.kind = VX_TYPE_KIND_BOTTOM;
		return true;
	}
	vx_log_error("Unknown tag: %#llx\n", (unsigned long long)die->tag);
	t->h.kind = VX_TYPE_KIND_BOTTOM;
	return true;
}

} // namespace

bool
vx_dwarf_type_init(vx_dwarf *dwarf)
{
	// Only empties the map and frees nothing, so types already built must have gone through
	// vx_dwarf_type_destroy first.
	dwarf->type.cache.clear();
	return true;
}

void
vx_dwarf_type_destroy(vx_dwarf *dwarf)
{
	// These types own just their dimension chain and text, so no member arrays are freed for them.
	for (auto &[key, t] : dwarf->type.sized) {
		free_dimensions(t);
		free(t->pp);
		delete t;
	}
	dwarf->type.sized.clear();
	for (auto &[key, t] : dwarf->type.cache) {
		// All of these run whatever the type's kind, as pointers that the kind never used are
		// still null.
		free_dimensions(t);
		free(t->k.en.map);
		free(t->k.tpl.fields.field);
		free(t->k.tpl.parents.parent);
		free(t->pp);
		delete t;
	}
	dwarf->type.cache.clear();
}

vx_type *
vx_type_bottom(void)
{
	return &bottom_type;
}

// Returns the one type for a reference and builds it on first use. On false, out may still have
// been set to a type of the bottom kind, when the DIE was found but could not be filled.
bool
vx_dwarf_type_get(vx_type **out, vx_dwarf *dwarf,
    const vx_dwarf_attr_pair *location, vx_dwarf_die *root)
{
	if (location == nullptr || location->die == nullptr ||
	    location->attribute == nullptr)
		return false;
	uint64_t offset = location->die->value;
	uint32_t form = location->attribute->form;
	bool alternate = false;
	if (form == DW_FORM_GNU_ref_alt && dwarf->alternate != nullptr) {
		// From here on the alternate object's reader is used, so the type is cached and later
		// freed there.
		dwarf = dwarf->alternate;
		alternate = true;
	}
	bool type_unit = form == DW_FORM_ref_sig8;
	// A type signature and a section offset can have the same value, so the key also says which of
	// the two it is.
	auto key = std::make_pair(type_unit, offset);
	auto hit = dwarf->type.cache.find(key);
	if (hit != dwarf->type.cache.end()) {
		hit->second->ref++;
		*out = hit->second;
		return true;
	}
	vx_dwarf_die *die = nullptr;
	if (alternate) {
		if (vx_dwarf_cu_offset(dwarf, offset, &die) == nullptr ||
		    die == nullptr) {
			vx_log_error(
			    "Failed to find type: %#llu %llu (%p %p)\n",
			    (unsigned long long)offset,
			    (unsigned long long)form, (void *)dwarf,
			    (void *)die);
			return false;
		}
	} else if (type_unit) {
		vx_dwarf_sig8 *sig = vx_dwarf_sig8_get(dwarf, offset);
		// The type lies at the unit's type offset; the unit's first child is
		// often a namespace.
		if (sig != nullptr)
			die = vx_dwarf_die_find(sig->die,
			    static_cast<uint64_t>(
			        sig->start - dwarf->debug_types.start) +
			        sig->type_offset);
	} else if (root != nullptr &&
	    (location->attribute->form_class & VX_DWARF_CLASS_UNIT_REFERENCE)) {
		// The stored value includes the address of .debug_types, while DIEs in a type unit are
		// found by their offset in that section, so the address is subtracted.
		die = vx_dwarf_die_find(root,
		    offset -
		        reinterpret_cast<uintptr_t>(dwarf->debug_types.start));
	} else {
		// The exact offset is tried first, and the unit covering it is searched only when that
		// finds nothing.
		die = vx_dwarf_die_get(dwarf, offset);
		if (die == nullptr)
			vx_dwarf_cu_offset(dwarf, offset, &die);
	}
	if (die == nullptr)
		return false;
	auto *t = new (std::nothrow) vx_type();
	if (t == nullptr)
		return false;
	t->ref = 1;
	t->die = die;
	t->key = {type_unit, offset};
	t->name = vx_dwarf_die_name(die);
	t->encoding.value = DW_ATE_signed;
	t->dwarf = dwarf;
	// Cached before it is filled, so a structure with a pointer to itself finds this entry instead
	// of recursing forever. A type that fails to fill stays here as the bottom kind, and the next
	// request for it succeeds with that.
	dwarf->type.cache.emplace(key, t);
	*out = t;
	return fill(t, dwarf, die);
}

// A DIE without a type of its own takes it from its declaration or, failing that, its abstract
// origin, as an inlined variable does. A type that failed to fill is still returned, as the bottom
// kind; null means that none was found within the hop limit.
vx_type *
vx_dwarf_die_type_get(vx_dwarf_die *die)
{
	for (unsigned hop = 0; die != nullptr && hop < kMaxChain; hop++) {
		if (die->flags & VX_DIE_TYPE) {
			vx_type *t = nullptr;
			vx_dwarf_type_get(
			    &t, die->dwarf, &die->type, type_unit_root(die));
			return t;
		}
		vx_dwarf_die *next = vx_dwarf_die_declaration_of(die);
		die =
		    next != nullptr ? next : vx_dwarf_die_abstract_origin(die);
	}
	return nullptr;
}

// Counts the unbroken run of enclosing blocks: a variable two blocks deep in a function gives 2, a
// parameter gives 0.
unsigned
vx_variable_scope_depth(const vx_variable *v)
{
	unsigned depth = 0;
	for (vx_dwarf_die *p = v->die != nullptr ? v->die->parent : nullptr;
	     p != nullptr && p->tag == DW_TAG_lexical_block; p = p->parent)
		depth++;
	return depth;
}

// Typedefs and qualifiers are looked through first. References share the pointer kind, so only the
// DIE's tag tells them apart.
bool
vx_type_is_reference(vx_type *t)
{
	vx_type *b = vx_type_base(t);
	return b != nullptr && b->h.kind == VX_TYPE_KIND_POINTER &&
	    b->die != nullptr &&
	    (b->die->tag == DW_TAG_reference_type ||
	        b->die->tag == DW_TAG_rvalue_reference_type);
}

// Encodings not listed count as signed, in line with the default that vx_dwarf_type_get sets.
bool
vx_type_enum_signed(const vx_type *t)
{
	switch (t->encoding.value) {
	case DW_ATE_boolean:
	case DW_ATE_unsigned:
	case DW_ATE_unsigned_char:
	case DW_ATE_UTF:
		return false;
	default:
		return true;
	}
}

// Strips typedefs and qualifiers: const uint32_t goes through the qualifier and the typedef to the
// base type in two hops. The answer is stored on the starting type only, so a cyclic chain is
// reported once for it and is the bottom type from then on.
vx_type *
vx_type_base(vx_type *type)
{
	if (type == nullptr)
		return nullptr;
	if (type->base != nullptr)
		return type->base;
	vx_type *t = type;
	unsigned hops = 0;
	while ((t->h.kind == VX_TYPE_KIND_ALIAS ||
	           t->h.kind == VX_TYPE_KIND_QUALIFIER) &&
	    t->k.target != nullptr) {
		if (++hops > kMaxChain) {
			vx_log_error("Type chain of %s is cyclic or too long\n",
			    type->name ? type->name : "<anonymous>");
			t = vx_type_bottom();
			break;
		}
		t = t->k.target;
	}
	type->base = t;
	return t;
}

// The result is in bits, not bytes, so an int gives 32 and callers divide by 8; a null type gives
// 0.
uint64_t
vx_type_sizeof(vx_type *type)
{
	vx_type *b = vx_type_base(type);
	return b != nullptr ? b->encoding.n_bit : 0;
}

// Removes one pointer level and keeps any typedef on the target. An array gives its final element
// type however many dimensions it has, so int[2][3] yields int.
vx_type *
vx_type_deref(vx_type *type)
{
	vx_type *b = vx_type_base(type);
	if (b == nullptr)
		return nullptr;
	if (b->h.kind == VX_TYPE_KIND_POINTER)
		return b->k.target;
	if (b->h.kind == VX_TYPE_KIND_ARRAY)
		return b->k.arr.type;
	return nullptr;
}

// The library's one type cache is the one of its asset record.
vx_dwarf_die *
vx_tc_lookup(vx_dwarf *dwarf, vx_dwarf_die *declaration, vx_dwarf **found)
{
	*found = nullptr;
	// The definition may lie in another object, so callers must read the returned DIE through the
	// reader in found. When there is no cache or no match, the result and found are both null.
	vx_tc *cache = vx_asset_type_cache(vx_asset_monolithic_instance());
	if (cache == nullptr || !vx_tc_find(cache, declaration))
		return nullptr;
	*found = declaration->counterpart.dwarf != nullptr
	    ? declaration->counterpart.dwarf
	    : dwarf;
	return declaration->counterpart.die;
}
