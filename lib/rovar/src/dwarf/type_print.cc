// The one-line type text, cached on the type.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "rovar/dwarf/constants.h"
#include "rovar/dwarf/dwarf.h"
#include "rovar/dwarf/types.h"

namespace {

// A null name and an empty one are shown alike, so the result is never null.
const char *
display_name(const vx_type *t)
{
	return t->name != nullptr && t->name[0] != '\0' ? t->name
	                                                : "<anonymous>";
}

// Renders into `out`; a type already being rendered (a cycle) appears by
// its display name.
void
render(vx_type *t, std::string &out, std::unordered_set<vx_type *> &open,
    unsigned depth)
{
	if (t == nullptr) {
		out += "void";
		return;
	}
	// The set stops cycles and the depth limit stops long chains that never repeat; both end in a
	// name instead of a deeper level.
	if (open.count(t) != 0 || depth > 64) {
		out += display_name(t);
		return;
	}
	open.insert(t);
	switch (t->h.kind) {
	case VX_TYPE_KIND_BOTTOM:
		out += "void";
		break;
	case VX_TYPE_KIND_ENUM:
		out += std::string("enum(") + display_name(t) + ")";
		break;
	case VX_TYPE_KIND_POINTER:
		// A pointer type without a DIE is shown as a plain pointer.
		out += t->die == nullptr                   ? "pointer("
		    : t->die->tag == DW_TAG_reference_type ? "reference("
		    : t->die->tag == DW_TAG_rvalue_reference_type
		    ? "rvalue_reference("
		    : "pointer(";
		// A pointer to const char becomes "pointer(const char)": the qualifier adds its word and
		// then renders its own target.
		render(t->k.target, out, open, depth + 1);
		out += ")";
		break;
	case VX_TYPE_KIND_ALIAS:
		out += std::string("typedef(") + display_name(t) + ", ";
		render(t->k.target, out, open, depth + 1);
		out += ")";
		break;
	case VX_TYPE_KIND_TUPLE: {
		static const char *const words[] = {
		    "struct", "union", "class", "interface"};
		unsigned w = t->k.tpl.type;
		out += w < 4 ? words[w] : "<tuple>";
		out += std::string("(") + display_name(t) + ")";
		break;
	}
	case VX_TYPE_KIND_ARRAY: {
		out += "array(";
		// Dimensions are listed outermost first, so int a[2][3] becomes "array([2][3], int)".
		for (const vx_type_arr *d = &t->k.arr; d != nullptr; d = d->dim)
			out += "[" + std::to_string(d->end - d->start) + "]";
		out += ", ";
		// The element's text comes from vx_type_pp and stays cached on the element, so the depth
		// count starts afresh there.
		const char *element =
		    t->k.arr.type != nullptr && open.count(t->k.arr.type) == 0
		    ? vx_type_pp(t->k.arr.type, VX_TYPE_LANG_C)
		    : nullptr;
		out += element != nullptr ? element : "<anonymous>";
		out += ")";
		break;
	}
	case VX_TYPE_KIND_BASE:
		out += display_name(t);
		break;
	case VX_TYPE_KIND_FUNCTION:
		out += "function(";
		render(t->k.target, out, open, depth + 1);
		out += ")";
		break;
	case VX_TYPE_KIND_QUALIFIER:
		if (t->qualifiers & VX_TYPE_VOLATILE)
			out += "volatile ";
		if (t->qualifiers & VX_TYPE_CONST)
			out += "const ";
		if (t->qualifiers & VX_TYPE_RESTRICT)
			out += "restrict ";
		if (t->qualifiers & VX_TYPE_PRIVATE)
			out += "private ";
		render(t->k.target, out, open, depth + 1);
		break;
	default:
		out += display_name(t);
		break;
	}
	// Only types on the current path stay in the set.
	open.erase(t);
}

} // namespace

// The text belongs to the type and is freed with it by vx_dwarf_type_destroy, so callers must not
// free it. If strdup fails the result is null and the next call renders again.
const char *
vx_type_pp(vx_type *type, vx_type_lang)
{
	if (type == nullptr)
		return nullptr;
	if (type->pp != nullptr)
		return type->pp;
	// The shared bottom type is in no reader's cache, so text stored on it would never be freed.
	if (type == vx_type_bottom())
		return "void";
	std::string out;
	std::unordered_set<vx_type *> open;
	render(type, out, open, 0);
	type->pp = strdup(out.c_str());
	return type->pp;
}
