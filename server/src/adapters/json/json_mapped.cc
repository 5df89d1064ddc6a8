// Java and JavaScript frames of JSON reports translated through the
// project's ProGuard mappings and source maps: the frame elements, the two
// mapping kinds and the translation of a thread's "stack" array, shared by
// the call stack the handler stores and the "json.gz" rendering.
#include "adapters/json/json_report.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "base/json_access.h"
#include "base/misc.h"
#include "callstack/callstack.h"
#include "dumpkit/dumpkit.h"
#include "symstore/proguard.h"
#include "symstore/sourcemap.h"
#include "symstore/symdb.h"

namespace {

// Builds an element whose strings are its own copies and whose presence_flags say which fields
// count. A null name or source leaves its flag clear. It is all or nothing: if a copy cannot be
// made, the partly built element is destroyed and the result is null.
rvl_json_callstack_element_t *
element_create(const char *name, const char *source, int64_t line,
    bool has_line, int64_t column, bool has_column)
{
	auto *e = static_cast<rvl_json_callstack_element_t *>(
	    calloc(1, sizeof(rvl_json_callstack_element_t)));
	if (e == nullptr)
		return nullptr;
	bool ok = true;
	if (name != nullptr) {
		ok = (e->name = strdup(name)) != nullptr;
		e->presence_flags |= RVL_JSON_ELEMENT_NAME;
	}
	if (ok && source != nullptr) {
		// The source also serves as the object. Each field gets its own copy because
		// rvl_json_callstack_element_destroy frees both; one shared pointer would be freed twice.
		ok = (e->source = strdup(source)) != nullptr &&
		    (e->object = strdup(source)) != nullptr;
		e->presence_flags |=
		    RVL_JSON_ELEMENT_SOURCE | RVL_JSON_ELEMENT_OBJECT;
	}
	// Positions beyond 32 bits are no positions a report can carry.
	if (has_line && line >= INT32_MIN && line <= INT32_MAX) {
		// The range test above keeps this cast from changing the value. A line of 5000000000 is
		// dropped with its flag left clear, while the rest of the element stays.
		e->line = (int32_t)line;
		e->presence_flags |= RVL_JSON_ELEMENT_LINE;
	}
	if (has_column && column >= INT32_MIN && column <= INT32_MAX) {
		e->column = (int32_t)column;
		e->presence_flags |= RVL_JSON_ELEMENT_COLUMN;
	}
	// The zeroed allocation leaves fields not yet copied null, so destroying a half-filled element
	// is fine.
	if (!ok) {
		rvl_json_callstack_element_destroy(e);
		return nullptr;
	}
	return e;
}

// Makes an empty array with room for n elements. number_of_elements starts at 0, and the caller
// raises it with each element stored, so destroying a partly filled array frees just what was put
// in.
rvl_json_callstack_array_t *
array_of(size_t n)
{
	auto *a = static_cast<rvl_json_callstack_array_t *>(
	    calloc(1, sizeof(rvl_json_callstack_array_t)));
	if (a == nullptr)
		return nullptr;
	// At least one slot is requested, because calloc may return null for zero elements and that
	// would look like a lack of memory.
	a->callstack = static_cast<rvl_json_callstack_element_t **>(
	    calloc(n > 0 ? n : 1, sizeof(rvl_json_callstack_element_t *)));
	if (a->callstack == nullptr) {
		free(a);
		return nullptr;
	}
	return a;
}

// Presence is read from the flag and not from the value, since 0 is a line a frame can really
// have.
bool
has(const rvl_json_callstack_element_t *e, unsigned bit)
{
	return (e->presence_flags & bit) != 0;
}

// Through the symbol store's table: the adapter knows no project record.
rvl_symdb_t *
symdb_of(void *project)
{
	const rvl_dumpkit_symbol_store_ops_t *ops = rvl_dumpkit_symbol_store();
	return project != nullptr && ops != nullptr && ops->symdb != nullptr
	    ? ops->symdb(project)
	    : nullptr;
}

void *
json_proguard_load(rvl_symdb_t *symdb, const char *id)
{
	return rvl_proguard_cache_get(
	    symdb != nullptr ? rvl_symbol_proguard_cache(symdb) : nullptr, id);
}

void *
json_sourcemap_load(rvl_symdb_t *symdb, const char *id)
{
	return rvl_sourcemap_cache_get(
	    symdb != nullptr ? rvl_symbol_sourcemap_cache(symdb) : nullptr, id);
}

// The renderer calls this without testing the mapping, so it has to accept null.
void
json_mapping_destroy(void *)
{}

// One frame can become several, or none, as the mapping's result says. Null means no translation,
// and the renderer then copies the frame unchanged; an empty array instead makes the frame vanish
// from the rendered stack.
rvl_json_callstack_array_t *
json_proguard_deobfuscate(
    void *mapping, const rvl_json_callstack_element_t *element, rvl_error_t *)
{
	proguard_callstack_element frame = {
	    element->name, element->line, has(element, RVL_JSON_ELEMENT_LINE)};
	proguard_deobfuscation_result *r = proguard_deobfuscate(
	    static_cast<const proguard_mapping *>(mapping), &frame);
	if (r == nullptr)
		return nullptr;
	rvl_json_callstack_array_t *out = array_of(r->num_elements);
	for (size_t i = 0; out != nullptr && i < r->num_elements; i++) {
		const proguard_callstack_element *p = r->elements[i];
		// Names are copied here because the result that holds them is destroyed below. The
		// elements carry no source and no column.
		rvl_json_callstack_element_t *e = element_create(
		    p->name, nullptr, p->line, p->has_line, 0, false);
		if (e == nullptr) {
			rvl_json_callstack_array_destroy(out);
			out = nullptr;
			break;
		}
		out->callstack[out->number_of_elements++] = e;
	}
	proguard_deobfuscation_result_destroy(r);
	return out;
}

// The source-map entry of a frame: its line, and its column (reports give
// the 1-based column that JavaScript engines print; the converted map is
// keyed by 0-based generated columns).
const rvl_sourcemap_original_location_t *
sourcemap_location(void *mapping, const rvl_json_callstack_element_t *e)
{
	// Column 0 is refused along with negative positions: subtracting 1 from it as an unsigned
	// value would wrap to the largest 64-bit number. Column 15 is looked up as 14, while the line
	// is passed as it stands.
	if (!has(e, RVL_JSON_ELEMENT_LINE) ||
	    !has(e, RVL_JSON_ELEMENT_COLUMN) || e->line < 0 || e->column < 1)
		return nullptr;
	rvl_sourcemap_obfuscated_location_t at = {
	    (uint64_t)e->line, (uint64_t)e->column - 1};
	return rvl_sourcemap_deobfuscate(
	    static_cast<const rvl_sourcemap_mapping_t *>(mapping), &at);
}

rvl_json_callstack_array_t *
json_sourcemap_deobfuscate(
    void *mapping, const rvl_json_callstack_element_t *element, rvl_error_t *)
{
	const rvl_sourcemap_original_location_t *o =
	    sourcemap_location(mapping, element);
	if (o == nullptr)
		return nullptr;
	// A frame is named after the original function around its position
	// when the converter read the source. Otherwise it keeps its own name:
	// the name a source map gives at a position is that of the identifier
	// there, for a call the callee's (json_stack_deobfuscate names the
	// frame from its caller's call).
	const char *name = o->function_known && o->function != nullptr
	    ? o->function
	    : element->name;
	rvl_json_callstack_array_t *out = array_of(1);
	// The limits are tested on the map's own values before the casts, so a position too large for
	// an element is left out.
	rvl_json_callstack_element_t *e = out != nullptr
	    ? element_create(name, o->file, (int64_t)o->line,
	          o->line <= INT32_MAX, (int64_t)o->column,
	          o->column <= INT32_MAX)
	    : nullptr;
	if (e == nullptr) {
		rvl_json_callstack_array_destroy(out);
		return nullptr;
	}
	out->callstack[out->number_of_elements++] = e;
	return out;
}

const char *
json_sourcemap_callee_name(void *mapping,
    const rvl_json_callstack_element_t *callee,
    const rvl_json_callstack_element_t *caller)
{
	const rvl_sourcemap_original_location_t *own =
	    sourcemap_location(mapping, callee);
	if (own != nullptr && own->function_known)
		return nullptr;
	const rvl_sourcemap_original_location_t *o =
	    sourcemap_location(mapping, caller);
	return o != nullptr ? o->name : nullptr;
}

// A position member: an integer, or a string holding one (as the plain
// path's frames carry "line").
bool
position_of(json_object *frame, const char *member, int64_t *out)
{
	json_object *v;
	*out = 0;
	if (!json_object_object_get_ex(frame, member, &v))
		return false;
	if (json_object_is_type(v, json_type_int)) {
		*out = json_object_get_int64(v);
		return true;
	}
	// The string "42" gives 42. A null, a fraction or text that does not parse gives false, with
	// *out left at the 0 set on entry.
	long n;
	return json_object_is_type(v, json_type_string) &&
	    rvl_misc_strtol(&n, json_object_get_string(v), 10) &&
	    (*out = n, true);
}

} // namespace

rvl_json_callstack_element_t *
json_frame_element(json_object *frame)
{
	const char *name;
	if (!rvl_json_get_string(&name, frame, "funcName", nullptr))
		return nullptr;
	// An unreadable position does not reject the frame; it just leaves that flag clear.
	int64_t line, column;
	bool has_line = position_of(frame, "line", &line);
	bool has_column = position_of(frame, "column", &column);
	return element_create(
	    name, nullptr, line, has_line, column, has_column);
}

const generic_callstack_config_t config_proguard = {json_proguard_load,
    json_mapping_destroy, json_proguard_deobfuscate, nullptr};
const generic_callstack_config_t config_sourcemap = {json_sourcemap_load,
    json_mapping_destroy, json_sourcemap_deobfuscate,
    json_sourcemap_callee_name};

void
rvl_json_callstack_element_destroy(rvl_json_callstack_element_t *e)
{
	if (e == nullptr)
		return;
	free(e->name);
	free(e->source);
	free(e->object);
	free(e);
}

void
rvl_json_callstack_array_destroy(rvl_json_callstack_array_t *a)
{
	if (a == nullptr)
		return;
	for (size_t i = 0; i < a->number_of_elements; i++)
		rvl_json_callstack_element_destroy(a->callstack[i]);
	free(a->callstack);
	free(a);
}

// The match is exact and case-sensitive. "minidump" gives none here because json_marshal handles
// it before asking.
const generic_callstack_config_t *
json_mapping_kind(const char *text)
{
	if (text == nullptr)
		return nullptr;
	if (strcmp(text, "proguard") == 0)
		return &config_proguard;
	if (strcmp(text, "sourcemap") == 0)
		return &config_sourcemap;
	return nullptr;
}

void *
json_mapping_load(const generic_callstack_config_t *kind, void *project,
    json_object *attributes)
{
	const char *id;
	if (kind == nullptr || attributes == nullptr ||
	    !json_object_is_type(attributes, json_type_object) ||
	    !rvl_json_get_string(&id, attributes, "symbolication_id", nullptr))
		return nullptr;
	return kind->load(symdb_of(project), id);
}

std::vector<rvl_json_callstack_array_t *>
json_stack_deobfuscate(
    const generic_callstack_config_t *kind, void *mapping, json_object *stack)
{
	// A missing stack or one that is no array counts as empty, so the result is an empty vector.
	size_t n = json_object_is_type(stack, json_type_array)
	    ? json_object_array_length(stack)
	    : 0;
	std::vector<rvl_json_callstack_element_t *> in(n, nullptr);
	std::vector<rvl_json_callstack_array_t *> out(n, nullptr);
	// All frames are read before any is translated, because naming frame k may need the position
	// of frame k + 1.
	for (size_t k = 0; k < n; k++)
		in[k] = json_frame_element(json_object_array_get_idx(stack, k));
	for (size_t k = 0; mapping != nullptr && k < n; k++) {
		if (in[k] == nullptr)
			continue;
		rvl_error_t ignored = {};
		// The error is dropped on purpose of the loop's contract: a frame that fails stays null
		// and the remaining frames are still tried.
		out[k] = kind->deobfuscate(mapping, in[k], &ignored);
		// Frames are innermost first: the next one is the caller.
		const char *callee = kind->callee_name != nullptr &&
		        out[k] != nullptr && out[k]->number_of_elements == 1 &&
		        k + 1 < n && in[k + 1] != nullptr
		    ? kind->callee_name(mapping, in[k], in[k + 1])
		    : nullptr;
		// If frame 0 is "t" and the map gives "render" at frame 1's position, frame 0 becomes
		// "render". The outermost frame has no caller and keeps its name, as does a frame whose
		// caller has no "funcName".
		if (callee != nullptr) {
			rvl_json_callstack_element_t *e = out[k]->callstack[0];
			char *copy = strdup(callee);
			// The old name is freed only once the copy exists, so a failed copy leaves the element
			// intact.
			if (copy != nullptr) {
				free(e->name);
				e->name = copy;
				e->presence_flags |= RVL_JSON_ELEMENT_NAME;
			}
		}
	}
	for (rvl_json_callstack_element_t *e : in)
		rvl_json_callstack_element_destroy(e);
	return out;
}

bool
add_generic_callstack_element(rvl_callstack_t *cs,
    const rvl_json_callstack_element_t *e, size_t *counter, rvl_error_t *error)
{
	// Absent strings are passed as null and an absent line as 0.
	rvl_callstack_frame_t *f = rvl_callstack_frame_create(
	    has(e, RVL_JSON_ELEMENT_SOURCE) ? e->source : nullptr,
	    has(e, RVL_JSON_ELEMENT_OBJECT) ? e->object : nullptr,
	    has(e, RVL_JSON_ELEMENT_NAME) ? e->name : nullptr,
	    has(e, RVL_JSON_ELEMENT_LINE) ? e->line : 0, 0,
	    *counter == 0 ? RVL_CALLSTACK_STATE_FAULTED : 0);
	if (f == nullptr)
		return rvl_error_set(error, "out of memory", ENOMEM);
	// The frame is still this function's to destroy when it could not be set. The counter moves
	// only after success, so a failure leaves it at the same index.
	if (!rvl_callstack_set_frame(cs, f, *counter)) {
		rvl_callstack_frame_destroy(f);
		return rvl_error_set(error, "out of memory", ENOMEM);
	}
	(*counter)++;
	return true;
}
