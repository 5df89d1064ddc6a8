/*
 * Renders a loaded process snapshot as one JSON document or as plain text, handing the output to a
 * write callback the caller supplies. Both entry points walk the same data in the same order:
 * process, threads with their frames and variables, globals, then attached files. They share
 * vkif_render_value, so a value reads the same in either form. JSON passes through a qf_json
 * writer that reaches the callback by json_write; text passes through text_out, which remembers
 * the first failed write. Threads, frames and a frame's variables are linked lists followed by
 * `linkage`, and the snapshot is only read.
 */
#include "vostrak/render.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <qf/json.h>

namespace {

// Nesting of the JSON document: threads, frames, variables and the
// global-variable groups, with room to spare.
constexpr size_t kJsonLevels = 16;

// Unpadded lowercase digits: 255 gives "0xff" and 0 gives "0x0". The longest result is "0x" and 16
// digits, 19 bytes with the terminator, which fits the buffer.
std::string
hex(uint64_t v)
{
	char buf[24];
	std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
	return buf;
}

// An empty string counts as missing, just like null. The result is one of the two arguments, not a
// copy, so it lives only as long as that argument does.
const char *
text_or(const char *s, const char *fallback)
{
	return s != nullptr && *s != '\0' ? s : fallback;
}

// A character type, qualified or not ("const char", "volatile unsigned
// char").
bool
is_char_type(const char *type)
{
	// Repeats until a pass strips nothing, so qualifiers may come in either order: "volatile const
	// char" loses "volatile " in the first pass and "const " in the second. A null type skips the
	// loop and gives false.
	for (bool more = type != nullptr; more;) {
		more = false;
		for (const char *q : {"const ", "volatile "})
			if (std::strncmp(type, q, std::strlen(q)) == 0) {
				type += std::strlen(q);
				more = true;
			}
	}
	return type != nullptr &&
	    (std::strcmp(type, "char") == 0 ||
	        std::strcmp(type, "signed char") == 0 ||
	        std::strcmp(type, "unsigned char") == 0);
}

// An integer in decimal; a character type's printable code also as the
// character, as gdb shows it.
template <typename T>
std::string
integer(T v, const char *type)
{
	std::string s = std::to_string(v);
	if (!is_char_type(type))
		return s;
	// The character too, escaped as a debugger does.
	static const char named[] = {'a', 'b', 't', 'n', 'v', 'f', 'r'};
	// Only the low byte counts, so a signed char of -1 becomes 255 and is shown as -1 '\377'.
	const auto c = static_cast<unsigned char>(v);
	s += " '";
	// Quote and backslash are tested before the printable range they belong to, or they would go
	// out unescaped. Code 65 gives 65 'A'; code 10 takes named[3] and gives 10 '\n'.
	if (c == '\\' || c == '\'')
		s += std::string("\\") + static_cast<char>(c);
	else if (c >= 0x20 && c < 0x7f)
		s += static_cast<char>(c);
	else if (c >= 7 && c <= 13)
		s += std::string("\\") + named[c - 7];
	else {
		// Holds a backslash, three octal digits and the terminator exactly; an unsigned char never
		// needs more than three digits.
		char octal[5];
		std::snprintf(octal, sizeof octal, "\\%03o", c);
		s += octal;
	}
	return s + "'";
}

// Escapes only the double quote and the backslash; other bytes, line breaks included, go through
// unchanged. The argument must not be null.
std::string
quoted(const char *s)
{
	std::string out = "\"";
	for (; *s != '\0'; s++) {
		if (*s == '"' || *s == '\\')
			out += '\\';
		out += *s;
	}
	return out + "\"";
}

// One function serves the three floating types, because widening to long double loses nothing.
// With %Lg `digits` counts significant digits and trailing zeros are dropped, so 0.5 prints as
// "0.5" at any of the precisions used here.
std::string
floating(long double v, int digits)
{
	char buf[64];
	std::snprintf(buf, sizeof buf, "%.*Lg", digits, v);
	return buf;
}

// Each thread's lists of global variables, by object and unit.
template <typename F>
void
each_global(const global_variables_t *gv, F f)
{
	for (size_t i = 0; i < gv->objects.num; i++) {
		auto *o = static_cast<const global_variable_object_t *>(
		    gv->objects.data[i]);
		// Slots may be null at both levels. The test of `o` sits in the loop condition so that a
		// null object ends the loop before its unit list is read.
		for (size_t j = 0; o != nullptr && j < o->cus.num; j++) {
			auto *u = static_cast<const global_variable_cu_t *>(
			    o->cus.data[j]);
			if (u != nullptr)
				f(o->name, u);
		}
	}
}

// Visits the whole fault list before the other list, which puts fault threads first in both output
// forms. An empty list is a null head and adds nothing.
template <typename F>
void
each_thread(const vexlund_t *vx, F f)
{
	for (const vostrak_thread_t *l : {vx->thread.fault, vx->thread.other})
		for (const vostrak_thread_t *t = l; t != nullptr; t = t->linkage)
			f(t);
}

// JSON.

struct json_sink {
	vkif_render_write_fn *write;
	void *closure;
};

// Bridges the JSON writer to the caller's callback. An empty piece counts as written without a
// call, so the callback never sees a zero length from here.
bool
json_write(qf_json_writer *w, const char *data, size_t length)
{
	auto *s = static_cast<json_sink *>(w->userdata);
	return length == 0 || s->write(s->closure, data, length);
}

// Writes the member's name alone; the caller must follow it with exactly one value, or the
// document is malformed.
void
field(qf_json_writer *w, const char *name)
{
	qf_json_object_field(w, name, QF_JSON_NUL_TERMINATED);
}

// A null value drops the whole member, so a missing key means the snapshot had no text for it. An
// empty string is still written. Callers that want the key present in every case pass the value
// through text_or first.
void
field_text(qf_json_writer *w, const char *name, const char *value)
{
	if (value == nullptr)
		return;
	field(w, name);
	qf_json_string(w, value, std::strlen(value));
}

void
field_string(qf_json_writer *w, const char *name, const std::string &value)
{
	field(w, name);
	qf_json_string(w, value.data(), value.size());
}

void
field_uint(qf_json_writer *w, const char *name, uint64_t value)
{
	field(w, name);
	qf_json_uint(w, value);
}

void
field_bool(qf_json_writer *w, const char *name, bool value)
{
	field(w, name);
	qf_json_bool(w, value);
}

// Whether a frame's local is hidden at the frame's PC by a local of the
// same name in a deeper block (its `offset`: how many blocks enclose it).
bool
shadowed(const frame_t *f, const variable_t *v)
{
	// Members and variables shown without a frame, such as globals, are never marked.
	if (f == nullptr || v->depth != 0 || v->name == nullptr)
		return false;
	// With two locals `x` at offsets 0 and 2, the first is shadowed and the second is not; equal
	// offsets hide neither. Each call may scan the frame's whole list.
	for (const variable_t *o = f->variables; o != nullptr; o = o->linkage)
		if (o != v && o->depth == 0 && o->name != nullptr &&
		    o->offset > v->offset && std::strcmp(o->name, v->name) == 0)
			return true;
	return false;
}

// Calls `fn` for each variable of a frame a debugger lists: a parameter
// without a name (one the function does not use) is left out together
// with its members, as gdb leaves it out.
template <typename Fn>
void
each_listed(const frame_t *f, Fn fn)
{
	// Carried from a top-level variable to the members after it, so the list must keep each
	// variable directly ahead of its members. For depths 0 (no name), 1, 1, 0 (named), only the
	// last one reaches `fn`.
	bool unnamed = false;
	for (const variable_t *v = f->variables; v != nullptr; v = v->linkage) {
		if (v->depth == 0)
			unnamed = v->name == nullptr || *v->name == '\0';
		if (!unnamed)
			fn(v);
	}
}

// Writes one variable as an object in a flat array. Nesting is not expressed by JSON nesting but
// by `depth` and the order of the elements. Without a frame, as for globals, neither `scope` nor
// `shadowed` appears.
void
json_variable(
    qf_json_writer *w, const variable_t *v, const frame_t *f = nullptr)
{
	qf_json_array_element(w);
	qf_json_object_begin(w);
	field_text(w, "name", text_or(v->name, "?"));
	if (v->node != nullptr) {
		field_text(w, "type", v->node->type);
		// An address of 0 is treated as none and left out.
		if (v->node->address != 0)
			field_string(w, "address", hex(v->node->address));
	}
	if (v->depth > 0)
		field_uint(w, "depth", v->depth);
	// Written for unresolved variables too, as a placeholder such as "<optimized out>"; the
	// `error` member beside it then carries the recorded reason.
	field_string(w, "value", vkif_render_value(v));
	field_text(w, "error", v->error);
	if (f != nullptr && v->depth == 0 && v->offset > 0)
		field_uint(w, "scope", (uint64_t)v->offset);
	if (shadowed(f, v))
		field_bool(w, "shadowed", true);
	qf_json_object_end(w);
}

void
json_variables(qf_json_writer *w, const vostrak_array_t *vars)
{
	qf_json_array_begin(w);
	for (size_t i = 0; i < vars->num; i++)
		if (vars->data[i] != nullptr)
			json_variable(
			    w, static_cast<const variable_t *>(vars->data[i]));
	qf_json_array_end(w);
}

// Flattens objects and units into one array with an element per unit, so an object with two units
// appears twice under the same object name. With no units the array is empty but still present.
void
json_globals(qf_json_writer *w, const global_variables_t *gv)
{
	qf_json_array_begin(w);
	each_global(gv, [&](const char *object, const global_variable_cu_t *u) {
		qf_json_array_element(w);
		qf_json_object_begin(w);
		field_text(w, "object", object);
		field_text(w, "unit", u->name);
		field(w, "variables");
		json_variables(w, &u->variables);
		qf_json_object_end(w);
	});
	qf_json_array_end(w);
}

// The warning a capture left on an object (a frame whose variables could
// not be read says why), or null.
const char *
note_of(const vexlund_t *vx, uint64_t id)
{
	// The first matching annotation wins and later ones for the same id are ignored. The text
	// returned still belongs to the annotation.
	for (size_t i = 0; vx != nullptr && i < vx->annotations.num; i++) {
		const auto *a =
		    static_cast<const annotation_t *>(vx->annotations.data[i]);
		// A warning keeps its text in the annotation's one text field.
		if (a != nullptr && a->obj_id == id && a->type == 1 &&
		    a->json != nullptr)
			return a->json;
	}
	return nullptr;
}

void
json_frame(qf_json_writer *w, const frame_t *f, const vexlund_t *vx)
{
	qf_json_array_element(w);
	qf_json_object_begin(w);
	// The instruction pointer is preferred; a frame that has none, shown by 0, falls back on the
	// address its resolver recorded. frame_line makes the same choice, so both forms agree.
	field_string(w, "address", hex(f->registers.ip != 0
	                                   ? f->registers.ip
	                                   : f->resolver.address));
	field_text(w, "function", f->symbol);
	field_text(w, "object", f->basename);
	if (f->path != nullptr) {
		field_text(w, "file", f->path);
		field_text(w, "directory", f->directory);
		field_uint(w, "line", f->line);
	}
	// Always written, true or false, while the three flags after it appear only when set.
	field_bool(w, "inline", f->flags & VOSTRAK_FRAME_INLINE);
	if (f->flags & VOSTRAK_FRAME_FAULT)
		field_bool(w, "fault", true);
	if (f->flags & VOSTRAK_FRAME_GUESSED)
		field_bool(w, "guessed", true);
	if (f->flags & VOSTRAK_FRAME_TAILCALL)
		field_bool(w, "tailcall", true);
	if (f->si.num != 0) {
		field(w, "signal");
		qf_json_object_begin(w);
		field_uint(w, "number", (uint64_t)(uint32_t)f->si.num);
		field(w, "code");
		// Written as signed, since signal codes can be negative, as SI_TKILL is on Linux.
		qf_json_int(w, f->si.code);
		field_string(w, "address", hex(f->si.addr));
		qf_json_object_end(w);
	}
	field_text(w, "note", note_of(vx, f->id));
	field(w, "variables");
	qf_json_array_begin(w);
	// The frame goes along with each variable because scope and shadowing are judged against the
	// frame's other locals.
	each_listed(f, [&](const variable_t *v) { json_variable(w, v, f); });
	qf_json_array_end(w);
	qf_json_object_end(w);
}

// Writes the frames in list order without an index, so a frame's number is its position in the
// array. The snapshot is passed down only for looking up the frames' notes.
void
json_thread(
    qf_json_writer *w, const vostrak_thread_t *t, const vexlund_t *vx)
{
	qf_json_array_element(w);
	qf_json_object_begin(w);
	field_uint(w, "tid", (uint64_t)t->tid);
	field_text(w, "name", t->st.name);
	field_bool(w, "fault", t->fault);
	field(w, "frames");
	qf_json_array_begin(w);
	for (const frame_t *f = t->vexlund; f != nullptr; f = f->linkage)
		json_frame(w, f, vx);
	qf_json_array_end(w);
	field(w, "variables");
	json_globals(w, &t->variables);
	qf_json_object_end(w);
}

// Text.

struct text_out {
	vkif_render_write_fn *write;
	void *closure;
	bool ok = true;

	// Once a write fails, `ok` stays false and the callback is not called again. Callers can
	// therefore put line after line without checking and look at `ok` once at the end.
	void
	put(const std::string &s)
	{
		ok = ok && write(closure, s.data(), s.size());
	}
};

std::string
variable_line(
    const variable_t *v, unsigned indent, const frame_t *f = nullptr)
{
	// Two more spaces for each level: with indent 8, a member at depth 2 starts after 12 spaces.
	std::string s(indent + 2 * v->depth, ' ');
	s += text_or(v->name, "?");
	s += " = " + vkif_render_value(v);
	if (v->node != nullptr && v->node->type != nullptr)
		s += "  (" + std::string(v->node->type) + ")";
	if (shadowed(f, v))
		s += "  [shadowed]";
	return s + "\n";
}

// Puts out a heading for each unit, such as "libm.so [trig.c]", then its variables two columns
// further in. A missing object or unit name becomes "-".
void
text_globals(text_out *out, const global_variables_t *gv, unsigned indent)
{
	each_global(gv, [&](const char *object, const global_variable_cu_t *u) {
		out->put(std::string(indent, ' ') + text_or(object, "-") +
		    " [" + text_or(u->name, "-") + "]\n");
		for (size_t i = 0; i < u->variables.num; i++)
			if (u->variables.data[i] != nullptr)
				out->put(variable_line(
				    static_cast<const variable_t *>(
				        u->variables.data[i]),
				    indent + 2));
	});
}

std::string
frame_line(const frame_t *f, size_t index)
{
	char num[16];
	// Pads the index to three columns so that addresses line up through frame 999: index 7 gives
	// "#7" and three spaces.
	std::snprintf(num, sizeof num, "#%-3zu ", index);
	std::string s = std::string("  ") + num +
	    hex(f->registers.ip != 0 ? f->registers.ip : f->resolver.address) +
	    " in " + text_or(f->symbol, "??") + " (";
	bool first = true;
	// Only top-level, named variables with a nonzero fprm_offset go between the parentheses, as in
	// "(a=1, b=2)". They are not removed from the frame's variable listing, which follows
	// separately.
	for (const variable_t *v = f->variables; v != nullptr; v = v->linkage) {
		if (v->depth != 0 || v->fprm_offset == 0 ||
		    v->name == nullptr || *v->name == '\0')
			continue;
		s += std::string(first ? "" : ", ") + text_or(v->name, "?") +
		    "=" + vkif_render_value(v);
		first = false;
	}
	s += ")";
	if (f->path != nullptr)
		s += " at " + std::string(f->path) + ":" +
		    std::to_string(f->line);
	if (f->basename != nullptr)
		s += " from " + std::string(f->basename);
	if (f->flags & VOSTRAK_FRAME_INLINE)
		s += " [inlined]";
	if (f->flags & VOSTRAK_FRAME_TAILCALL)
		s += " [tailcall]";
	if (f->flags & VOSTRAK_FRAME_FAULT)
		s += " [fault]";
	if (f->flags & VOSTRAK_FRAME_GUESSED)
		s += " [guessed]";
	return s + "\n";
}

} // namespace

// Turns one variable into text for both output forms. The order of the tests matters: unresolved
// variables are dealt with first, as their value means nothing, then references, then text kept
// ready printed, and only then does the value's type decide. Structures and arrays without text
// give a placeholder. The variable itself must not be null, though its node may be.
std::string
vkif_render_value(const variable_t *v)
{
	const mm_variable_t *n = v->node;
	if (n == nullptr || !(v->state & VOSTRAK_VARIABLE_RESOLVED)) {
		// No location at this PC, a value at entry that no caller
		// recorded (or whose call is not known to have entered this
		// function), bits that no piece of the value holds, a
		// caller-saved register of an outer frame that no unwind rule
		// restored, or an array whose length is one of these: the
		// compiler kept no copy of it. So for a value the debugging
		// information computes with operations its types do not
		// define (a float's bits in integer arithmetic, operands of
		// two types, a conversion out of range): it is not
		// established.
		static const char *const kNoLocation[] = {
		    "no location entry found",
		    "no location associated with variable",
		    "call site parameter extraction failed",
		    "failed to resolve caller frame",
		    "unable to locate call site",
		    "DW_OP_entry_value requires frame",
		    "entry value of this form unsupported",
		    "no location for this part of the value",
		    "register not saved by the frame",
		    "array bound not established",
		    "operands of different types",
		    "operation not defined on a floating-point value",
		    "base type not known",
		    "conversion not established"};
		// Compares only the beginning of the error, so a message may add detail after one of these
		// reasons and still match. Any other error, or none at all, gives "<unavailable>".
		for (const char *why : kNoLocation)
			if (v->error != nullptr &&
			    std::strncmp(v->error, why, std::strlen(why)) == 0)
				return "<optimized out>";
		return "<unavailable>";
	}
	const vostrak_variable_value_t &val = n->value;
	if (val.vx_hint & VOSTRAK_HINT_REFERENCE) {
		// A reference: where it refers, then what is there; the
		// members of a structure follow as the reference's own.
		const std::string at = "@" + hex(n->address);
		// The value of a structure would only add "{...}", so the address stands alone.
		if (val.vx_type == VOSTRAK_VX_TUPLE)
			return at;
		// Works on local copies, leaving the snapshot unchanged. Clearing the reference hint is
		// what ends the recursion: the inner call skips this branch and renders the plain value. A
		// reference to an int 42 at 0x1000 gives "@0x1000: 42".
		mm_variable_t referred = *n;
		referred.value.vx_hint &= ~VOSTRAK_HINT_REFERENCE;
		variable_t shown = *v;
		shown.node = &referred;
		return at + ": " + vkif_render_value(&shown);
	}
	// Both parts are needed: `str` is also used for an enumerator or for the name beside an
	// address, and only the hint says that it is the text of the value.
	const bool text = (val.vx_hint & VOSTRAK_HINT_STRING) &&
	    val.str != nullptr;
	// Kept as gdb prints it, escapes and repeats included.
	if (text && (val.vx_hint & VOSTRAK_HINT_PRINTED))
		return val.str;
	switch (val.vx_type) {
	case VOSTRAK_VX_LL:
		return integer(val.value.ll, n->type);
	case VOSTRAK_VX_ULL:
		return integer(val.value.ull, n->type);
	case VOSTRAK_VX_FLT:
		// Nine, 17 and 21 significant digits are enough to tell apart any two values of float,
		// double and the x86 extended type. The float nearest 0.1 therefore shows as 0.100000001.
		return floating(val.value.flt, 9);
	case VOSTRAK_VX_DBL:
		return floating(val.value.dbl, 17);
	case VOSTRAK_VX_LDBL:
		return floating(val.value.ldbl, 21);
	case VOSTRAK_VX_CFLT:
		// The sign stays with the imaginary part, so 1 and -2 give "1 + -2i".
		return floating(val.value.cflt[0], 9) + " + " +
		    floating(val.value.cflt[1], 9) + "i";
	case VOSTRAK_VX_CDBL:
		return floating(val.value.cdbl[0], 17) + " + " +
		    floating(val.value.cdbl[1], 17) + "i";
	case VOSTRAK_VX_CLDBL:
		return floating(val.value.cldbl[0], 21) + " + " +
		    floating(val.value.cldbl[1], 21) + "i";
	case VOSTRAK_VX_ENUM:
		// A value that has no enumerator text falls back on its number.
		return val.str != nullptr ? std::string(val.str)
		                          : std::to_string(val.value.ll);
	case VOSTRAK_VX_REFERENCE:
	case VOSTRAK_VX_FUNCTION: {
		// A file keeps the text a pointer points to, not the pointer.
		if (text)
			return quoted(val.str);
		// Without the string hint, `str` is shown as a label after the address, as in "0x401136
		// <main>"; an empty label is dropped.
		std::string s = hex(val.value.reference);
		if (val.str != nullptr && *val.str != '\0')
			s += " <" + std::string(val.str) + ">";
		return s;
	}
	case VOSTRAK_VX_TUPLE:
		return "{...}";
	case VOSTRAK_VX_ARRAY:
		return text ? quoted(val.str) : "[...]";
	default:
		return text ? quoted(val.str) : "<unknown>";
	}
}

// Returns false when the writer cannot be created, when closing it reports an error or when the
// final newline is refused. Output may already have reached the callback by then, so a false
// result does not mean that nothing was written.
bool
vkif_render_json(
    const vexlund_t *vx, vkif_render_write_fn *write, void *closure)
{
	// The writer keeps a pointer to this local, so it has to stay in scope until qf_json_destroy
	// has returned.
	json_sink sink = {write, closure};
	qf_json_writer *w =
	    qf_json_create(kJsonLevels, 0, false, json_write, &sink);
	if (w == nullptr)
		return false;
	// Text is UTF-8 as it stands (wide text's characters beyond
	// ASCII); only bytes that form no character are escaped.
	qf_json_setopt(w, QF_JSON_OPT_UTF8, true);
	qf_json_object_begin(w);
	field_text(w, "application", text_or(vx->application_name, ""));
	field(w, "path");
	// The path and the uname fields are fixed arrays; strnlen keeps the read inside them even when
	// one is filled to its last byte.
	qf_json_string(w, vx->path, strnlen(vx->path, sizeof vx->path));
	field_uint(w, "pid", (uint64_t)vx->pid);
	field_uint(w, "time", (uint64_t)vx->time);
	field(w, "system");
	qf_json_object_begin(w);
	const auto &u = vx->st.uname;
	field(w, "sysname");
	qf_json_string(w, u.sysname, strnlen(u.sysname, sizeof u.sysname));
	field(w, "nodename");
	qf_json_string(w, u.nodename, strnlen(u.nodename, sizeof u.nodename));
	field(w, "release");
	qf_json_string(w, u.release, strnlen(u.release, sizeof u.release));
	field(w, "machine");
	qf_json_string(w, u.machine, strnlen(u.machine, sizeof u.machine));
	qf_json_object_end(w);
	// The flag decides, not the address, because 0 is a real fault address: it is what reading
	// through a null pointer gives.
	if (vx->fault.set)
		field_string(w, "fault_address", hex(vx->fault.address));
	field(w, "threads");
	qf_json_array_begin(w);
	each_thread(
	    vx, [&](const vostrak_thread_t *t) { json_thread(w, t, vx); });
	qf_json_array_end(w);
	field(w, "globals");
	json_globals(w, &vx->variables);
	field(w, "files");
	qf_json_array_begin(w);
	for (size_t i = 0; i < vx->attached_files.num; i++) {
		auto *f = static_cast<const vostrak_file_t *>(
		    vx->attached_files.data[i]);
		if (f == nullptr)
			continue;
		qf_json_array_element(w);
		qf_json_object_begin(w);
		field_text(w, "name", text_or(f->name, ""));
		field_text(w, "link", f->link);
		field_uint(w, "size", f->md.size);
		if (f->flags & VOSTRAK_FILE_DAMAGED)
			field_bool(w, "damaged", true);
		qf_json_object_end(w);
	}
	qf_json_array_end(w);
	qf_json_object_end(w);
	// Closing comes first so that the writer is released whatever happens to the newline, which is
	// added only after a document that closed without error.
	return qf_json_destroy(w) == QF_ERR_NONE && write(closure, "\n", 1);
}

// Prints headings for globals and attached files only when there are some, unlike the JSON form,
// which keeps empty arrays. A failed write does not stop the walk; the remaining lines are built
// but not sent, and the result is false.
bool
vkif_render_text(
    const vexlund_t *vx, vkif_render_write_fn *write, void *closure)
{
	text_out out = {write, closure};
	const auto &u = vx->st.uname;
	out.put("Process " + std::to_string(vx->pid) + " (" +
	    text_or(vx->application_name, "-") + ")  " +
	    std::string(vx->path, strnlen(vx->path, sizeof vx->path)) + "\n");
	out.put("System: " +
	    std::string(u.sysname, strnlen(u.sysname, sizeof u.sysname)) +
	    " " +
	    std::string(u.release, strnlen(u.release, sizeof u.release)) +
	    " " +
	    std::string(u.machine, strnlen(u.machine, sizeof u.machine)) +
	    "\n");
	if (vx->fault.set)
		out.put("Fault address: " + hex(vx->fault.address) + "\n");
	each_thread(vx, [&](const vostrak_thread_t *t) {
		out.put("\nThread " + std::to_string(t->tid) +
		    (t->st.name != nullptr
		            ? " \"" + std::string(t->st.name) + "\""
		            : std::string()) +
		    (t->fault ? " (fault)" : "") + "\n");
		// Starts again at 0 for each thread and counts inlined frames like any other.
		size_t index = 0;
		for (const frame_t *f = t->vexlund; f != nullptr;
		     f = f->linkage) {
			out.put(frame_line(f, index++));
			if (const char *note = note_of(vx, f->id))
				out.put("        note: " + std::string(note) +
				    "\n");
			if (f->si.num != 0)
				out.put("        signal " +
				    std::to_string(f->si.num) + " code " +
				    std::to_string(f->si.code) + " address " +
				    hex(f->si.addr) + "\n");
			each_listed(f, [&](const variable_t *v) {
				out.put(variable_line(v, 8, f));
			});
		}
		if (t->variables.objects.num != 0) {
			out.put("  Thread variables\n");
			text_globals(&out, &t->variables, 4);
		}
	});
	if (vx->variables.objects.num != 0) {
		out.put("\nGlobal variables\n");
		text_globals(&out, &vx->variables, 2);
	}
	if (vx->attached_files.num != 0) {
		out.put("\nAttached files\n");
		for (size_t i = 0; i < vx->attached_files.num; i++) {
			auto *f = static_cast<const vostrak_file_t *>(
			    vx->attached_files.data[i]);
			// A damaged file is listed without its size; the JSON form gives both the size and the
			// mark.
			if (f != nullptr && (f->flags & VOSTRAK_FILE_DAMAGED))
				out.put("  " + std::string(text_or(f->name, "-")) +
				    " (damaged: does not decode)\n");
			else if (f != nullptr)
				out.put("  " + std::string(text_or(f->name, "-")) +
				    " (" + std::to_string(f->md.size) +
				    " bytes)\n");
		}
	}
	return out.ok;
}
