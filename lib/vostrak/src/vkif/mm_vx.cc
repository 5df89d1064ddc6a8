#include "vostrak/mm_vx.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "rovar/dwarf/constants.h"
#include "rovar/dwarf/types.h"
#include "rovar/process.h"
#include "vostrak/alloc.h"
#include "rovar/walk.h"

namespace {

constexpr size_t kPage = 4096;

char *
copy_text(const char *s)
{
	return s == nullptr ? nullptr : vkif_mem()->str_dup(s);
}

void
value_text_set(vostrak_variable_value_t *value, char *text)
{
	if (value->free_str)
		vkif_mem()->free(value->str);
	value->str = text;
	value->free_str = text != nullptr;
}

// Reads a text of at most `limit` bytes (terminator included) at an
// address of the process, page by page so that a short text near the end
// of its mapping reads; the buffer ends with a NUL. False when the bytes
// up to the text's end cannot be read.
bool
read_text(vx_process *p, uint64_t address, char *buffer, size_t limit,
    vx_error *error)
{
	size_t got = 0;
	while (got + 1 < limit) {
		size_t chunk = kPage - (address + got) % kPage;
		if (chunk > limit - 1 - got)
			chunk = limit - 1 - got;
		if (vx_process_read(p, address + got, buffer + got, chunk,
		        error) != static_cast<ssize_t>(chunk))
			return false;
		bool nul = std::memchr(buffer + got, '\0', chunk) != nullptr;
		got += chunk;
		if (nul)
			break;
	}
	buffer[got] = '\0';
	return true;
}

// A symbol name at an address, copied: symbol names belong to the traced
// process's objects, which may be closed before the value is written.
char *
symbol_text(vx_variable *v, uint64_t address)
{
	vx_unwind_cursor *c = vx_variable_cursor(v);
	if (c == nullptr)
		return nullptr;
	uint64_t offset = 0;
	const char *name = vx_symbol_name_offset(c, address, &offset);
	if (name == nullptr || offset == 0)
		return copy_text(name);
	// Inside the symbol: "name+offset", as a debugger shows it.
	return copy_text(
	    (std::string(name) + "+" + std::to_string(offset)).c_str());
}

// Characters shown per text, as gdb's default "print elements".
constexpr size_t kPrintElements = 200;
// Runs of more than this many alike characters are shown as a repeat.
constexpr size_t kRepeatThreshold = 10;

// One character escaped as gdb does inside quotes `quoter`. A wide
// character (a code point of char16_t, char32_t or wchar_t text) beyond
// ASCII is written in UTF-8 when it is printable.
void
escaped(std::string *out, uint32_t c, char quoter, bool wide = false)
{
	static const char named[] = {'a', 'b', 't', 'n', 'v', 'f', 'r'};
	if (c == '\\' || c == static_cast<unsigned char>(quoter)) {
		*out += '\\';
		*out += static_cast<char>(c);
	} else if (c >= 0x20 && c < 0x7f) {
		*out += static_cast<char>(c);
	} else if (c >= 7 && c <= 13) {
		*out += '\\';
		*out += named[c - 7];
	} else if (wide && c >= 0xa0 && c <= 0x10ffff &&
	    (c < 0xd800 || c > 0xdfff)) {
		char utf8[4];
		size_t n;
		if (c < 0x800) {
			utf8[0] = static_cast<char>(0xc0 | (c >> 6));
			n = 2;
		} else if (c < 0x10000) {
			utf8[0] = static_cast<char>(0xe0 | (c >> 12));
			utf8[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			n = 3;
		} else {
			utf8[0] = static_cast<char>(0xf0 | (c >> 18));
			utf8[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
			utf8[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			n = 4;
		}
		if (n == 2)
			utf8[1] = static_cast<char>(0x80 | (c & 0x3f));
		else
			utf8[n - 1] = static_cast<char>(0x80 | (c & 0x3f));
		out->append(utf8, n);
	} else {
		char octal[16];
		std::snprintf(octal, sizeof octal, "\\%03o", c);
		*out += octal;
	}
}

// n characters as gdb prints a string: quoted runs and repeated
// characters, separated by ", "; "..." when more were not shown. Wide
// text carries its prefix (u, U, L) before each quote.
template <typename Char>
char *
printed_text(const Char *s, size_t n, bool more, const char *prefix = "")
{
	const bool wide = sizeof(Char) > 1;
	std::string out;
	bool quoted = false;
	for (size_t i = 0; i < n;) {
		size_t run = 1;
		while (i + run < n && s[i + run] == s[i])
			run++;
		if (run > kRepeatThreshold) {
			if (quoted)
				out += '"';
			quoted = false;
			if (!out.empty())
				out += ", ";
			out += std::string(prefix) + '\'';
			escaped(&out, s[i], '\'', wide);
			out += "' <repeats " + std::to_string(run) + " times>";
		} else {
			if (!quoted)
				out += std::string(out.empty() ? "" : ", ") +
				    prefix + '"';
			quoted = true;
			for (size_t k = 0; k < run; k++)
				escaped(&out, s[i], '"', wide);
		}
		i += run;
	}
	if (quoted)
		out += '"';
	if (out.empty())
		out = std::string(prefix) + "\"\"";
	if (more)
		out += "...";
	return copy_text(out.c_str());
}

// The character type of wide text (char16_t, char32_t, wchar_t): its
// width in bytes and gdb's prefix for its literals; false for others.
bool
wide_character(vx_type *t, unsigned *width, const char **prefix)
{
	vx_type *e = t != nullptr ? vx_type_base(t) : nullptr;
	if (e == nullptr || e->h.kind != VX_TYPE_KIND_BASE ||
	    e->name == nullptr)
		return false;
	const std::string name = e->name;
	if (name == "char16_t" && e->encoding.n_bit == 16)
		*prefix = "u";
	else if (name == "char32_t" && e->encoding.n_bit == 32)
		*prefix = "U";
	else if (name == "wchar_t" && e->encoding.n_bit == 32)
		*prefix = "L";
	else
		return false;
	*width = e->encoding.n_bit / 8;
	return true;
}

// Wide text: an array variable's `count` characters (`array` set), or
// the characters at an address up to their NUL; nullptr when it does not
// read.
char *
printed_wide(vx_process *p, vx_variable *v, uint64_t address, uint64_t count,
    bool array, unsigned width, const char *prefix)
{
	uint32_t chars[kPrintElements + 1];
	const size_t limit = array
	    ? (count < kPrintElements ? count : kPrintElements)
	    : kPrintElements + 1;
	size_t n = 0;
	vx_error e = {};
	if (array) {
		uint8_t bytes[kPrintElements * 4];
		if (!vx_variable_bytes(v, p, bytes, limit * width))
			return nullptr;
		for (; n < limit; n++) {
			chars[n] = 0;
			std::memcpy(&chars[n], bytes + n * width, width);
		}
	}
	for (; !array && n < limit; n++) {
		uint32_t c = 0;
		if (vx_process_read(p, address + n * width, &c, width, &e) !=
		    static_cast<ssize_t>(width))
			return nullptr;
		if (c == 0)
			break;
		chars[n] = c;
	}
	bool more = array ? count > kPrintElements : n > kPrintElements;
	if (!array && more)
		n = kPrintElements;
	if (array && !more && n > 0 && chars[n - 1] == 0)
		n--;
	return printed_text(chars, n, more, prefix);
}

// The one-dimensional array of one-byte characters (char, signed or
// unsigned), shown as text as gdb does; its size in bytes.
bool
character_array(vx_variable *v, uint64_t *size)
{
	if (v->value.type != VX_VARIABLE_TYPE_ARRAY || v->type == nullptr)
		return false;
	vx_type *b = vx_type_base(v->type);
	if (b == nullptr || b->h.kind != VX_TYPE_KIND_ARRAY ||
	    b->k.arr.dim != nullptr)
		return false;
	vx_type *e = vx_type_base(b->k.arr.type);
	if (e == nullptr || e->h.kind != VX_TYPE_KIND_BASE ||
	    e->encoding.n_bit != 8 ||
	    (e->encoding.value != DW_ATE_signed_char &&
	        e->encoding.value != DW_ATE_unsigned_char))
		return false;
	*size = b->k.arr.block;
	return true;
}

// A character array's every byte: the last one left out when it is the
// terminating NUL, as gdb does.
char *
printed_array(vx_variable *v, uint64_t size)
{
	const size_t n = size < kPrintElements ? size : kPrintElements;
	unsigned char bytes[kPrintElements];
	// A frame's variable reads through its frame's process; a constant
	// or a value of pieces from its own bytes.
	vx_unwind_cursor *c = vx_variable_cursor(v);
	vx_process *p = c != nullptr ? c->process : vx_variable_process(v);
	if (!vx_variable_bytes(v, p, bytes, n))
		return nullptr;
	const bool more = size > kPrintElements;
	size_t shown = n;
	if (!more && shown > 0 && bytes[shown - 1] == '\0')
		shown--;
	return printed_text(bytes, shown, more);
}

// The NUL-terminated text at a character's address.
char *
printed_string(vx_variable *v)
{
	// Room to tell a text of exactly kPrintElements from a longer one.
	char buffer[kPrintElements + 2] = {};
	if (vx_variable_strncpy(buffer, v, sizeof buffer) <= 0)
		return nullptr;
	size_t n = std::strlen(buffer);
	const bool more = n > kPrintElements;
	return printed_text(reinterpret_cast<const unsigned char *>(buffer),
	    more ? kPrintElements : n, more);
}

bool
value_read_raw(vostrak_variable_value_t *value, vx_variable *v,
    const vostrak_variable_raw_interpreter_t *in)
{
	vx_process *p = vx_variable_process(v);
	if (p == nullptr) {
		VKIF_LOG(VOSTRAK_ERR,
		    "Failed to read raw variable %s without process\n",
		    v->name != nullptr ? v->name : "");
		return false;
	}
	value_text_set(value, nullptr);
	std::memset(&value->value, 0, sizeof value->value);
	value->vx_hint = 0;
	vx_error e = {};
	const size_t max = vkif_config_get()->max_string_length;
	uint64_t at = v->address;
	switch (in->type) {
	case VK_VARIABLE_RAW_SINT:
	case VK_VARIABLE_RAW_UINT: {
		value->vx_type = in->type == VK_VARIABLE_RAW_SINT
		    ? VOSTRAK_VX_LL
		    : VOSTRAK_VX_ULL;
		// Never past the value union: a larger size is cut.
		size_t n = in->size < sizeof value->value ? in->size
		                                          : sizeof value->value;
		if (vx_process_read(p, at, &value->value, n, &e) !=
		    static_cast<ssize_t>(n)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "Failed to read global variable data from address "
			    "%#llx: %s\n",
			    (unsigned long long)at, vx_error_message(&e));
			return false;
		}
		return true;
	}
	case VK_VARIABLE_RAW_STRING: {
		size_t width = v->dwarf != nullptr &&
		        v->dwarf->class_ == VX_DWARF_DEBUG_CLASS_32
		    ? 4
		    : 8;
		uint64_t pointer = 0;
		if (vx_process_read(p, at, &pointer, width, &e) !=
		    static_cast<ssize_t>(width)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "Failed to read global string location from "
			    "process: %s\n",
			    vx_error_message(&e));
			return false;
		}
		if (pointer == 0)
			return true;
		at = pointer;
		break;
	}
	case VK_VARIABLE_RAW_STRING_ARRAY:
		break;
	default:
		VKIF_LOG(VOSTRAK_ERR, "Invalid raw variable type %llu",
		    (unsigned long long)in->type);
		return false;
	}
	if (max == 0)
		return false;
	auto *buffer = static_cast<char *>(vkif_mem()->malloc(max));
	if (buffer == nullptr) {
		VKIF_LOG(VOSTRAK_ERR,
		    "Failed to create string buffer for global variable\n");
		return false;
	}
	if (!read_text(p, at, buffer, max, &e)) {
		VKIF_LOG(VOSTRAK_ERR,
		    "Failed to read global variable string %s from address "
		    "%#llx: %s\n",
		    v->name != nullptr ? v->name : "", (unsigned long long)at,
		    vx_error_message(&e));
		vkif_mem()->free(buffer);
		return false;
	}
	value->vx_type = VOSTRAK_VX_REFERENCE;
	value->vx_hint |= VOSTRAK_HINT_STRING;
	value_text_set(value, buffer);
	value->value.reference = v->address;
	return true;
}

bool
value_read_vx(vostrak_variable_value_t *value, vx_variable *v)
{
	const bool available = vx_variable_value(v);
	value->vx_type = v->value.type;
	value->vx_hint = v->hint;
	if (!available)
		return true;
	switch (v->value.type) {
	case VX_VARIABLE_TYPE_LL:
	case VX_VARIABLE_TYPE_ULL:
	case VX_VARIABLE_TYPE_DBL:
		std::memcpy(&value->value, &v->value.v, 8);
		break;
	case VX_VARIABLE_TYPE_FLT:
		std::memcpy(&value->value, &v->value.v, 4);
		break;
	case VX_VARIABLE_TYPE_LDBL:
		std::memcpy(&value->value, &v->value.v, 16);
		break;
	case VX_VARIABLE_TYPE_CFLT:
		std::memcpy(value->value.cflt, v->value.v.cflt,
		    sizeof value->value.cflt);
		break;
	case VX_VARIABLE_TYPE_CDBL:
		std::memcpy(value->value.cdbl, v->value.v.cdbl,
		    sizeof value->value.cdbl);
		break;
	case VX_VARIABLE_TYPE_CLDBL:
		std::memcpy(value->value.cldbl, v->value.v.cldbl,
		    sizeof value->value.cldbl);
		break;
	case VX_VARIABLE_TYPE_ENUM: {
		const char *label = nullptr;
		value->value.ll = vx_variable_enum(v, &label);
		if (label != nullptr) {
			char *copy = copy_text(label);
			if (copy == nullptr)
				VKIF_LOG(VOSTRAK_ERR,
				    "Unable to allocate enum name");
			value_text_set(value, copy);
		}
		break;
	}
	case VX_VARIABLE_TYPE_BOTTOM: {
		// A pointer to a member by the member it names, an integer
		// wider than 64 bits in decimal, a half-precision float:
		// kept as printed.
		vx_unwind_cursor *c = vx_variable_cursor(v);
		vx_process *p = c != nullptr ? c->process : vx_variable_process(v);
		std::string printed;
		if (vx_variable_member_function(v, p, &printed) ||
		    vx_variable_member_data(v, &printed) ||
		    vx_variable_wide_integer(v, p, &printed) ||
		    vx_variable_small_float(v, p, &printed)) {
			value_text_set(value, copy_text(printed.c_str()));
			value->vx_hint |= VOSTRAK_HINT_STRING | VOSTRAK_HINT_PRINTED;
		}
		break;
	}
	case VX_VARIABLE_TYPE_TUPLE:
	case VX_VARIABLE_TYPE_ARRAY:
		break;
	case VX_VARIABLE_TYPE_FUNCTION:
		value_text_set(value, symbol_text(v, v->address));
		break;
	case VX_VARIABLE_TYPE_REFERENCE:
		// A pointer's value is the address it holds.
		value->value.reference = v->value.v.ull;
		value_text_set(value, symbol_text(v, v->value.v.ull));
		break;
	default:
		VKIF_LOG(VOSTRAK_DEBUG, "Variable Ignored, vx_type:%d\n",
		    (int)v->value.type);
		break;
	}
	// Every byte is kept, escaped as gdb shows it: a NUL or a byte that is
	// not printable is data too.
	uint64_t size = 0;
	char *text = nullptr;
	unsigned width = 0;
	const char *prefix = nullptr;
	vx_type *vb = v->type != nullptr ? vx_type_base(v->type) : nullptr;
	vx_unwind_cursor *vc = vx_variable_cursor(v);
	vx_process *vp = vc != nullptr ? vc->process : vx_variable_process(v);
	if (character_array(v, &size)) {
		text = printed_array(v, size);
	} else if (v->value.type == VX_VARIABLE_TYPE_ARRAY && vb != nullptr &&
	    vb->h.kind == VX_TYPE_KIND_ARRAY && vb->k.arr.dim == nullptr &&
	    wide_character(vb->k.arr.type, &width, &prefix)) {
		text = printed_wide(vp, v, 0, vb->k.arr.end - vb->k.arr.start,
		    true, width, prefix);
	} else if (v->value.type == VX_VARIABLE_TYPE_REFERENCE &&
	    v->value.v.ull != 0 && vb != nullptr &&
	    vb->h.kind == VX_TYPE_KIND_POINTER &&
	    (vb->die == nullptr || vb->die->tag == DW_TAG_pointer_type) &&
	    wide_character(vb->k.target, &width, &prefix)) {
		text = printed_wide(
		    vp, v, v->value.v.ull, 0, false, width, prefix);
	} else if ((v->hint & VX_VARIABLE_HINT_STRING) &&
	    v->value.type != VX_VARIABLE_TYPE_ARRAY) {
		text = printed_string(v);
	}
	if (text != nullptr) {
		value_text_set(value, text);
		value->vx_hint |= VOSTRAK_HINT_STRING | VOSTRAK_HINT_PRINTED;
	}
	return true;
}

// The value kind BOTTOM: the variable has no type information (a symbol
// found in a symbol table), whether or not its value was read yet.
bool
untyped(vx_variable *v)
{
	if (v->value.type == VX_VARIABLE_TYPE_BOTTOM || v->type == nullptr)
		return true;
	vx_type *base = vx_type_base(v->type);
	return base == nullptr || base->h.kind == VX_TYPE_KIND_BOTTOM;
}

} // namespace

bool
vostrak_variable_value_read(vostrak_variable_value_t *value,
    vx_variable *vx_var, const vostrak_variable_raw_interpreter_t *interpreter)
{
	if (interpreter != nullptr && untyped(vx_var))
		return value_read_raw(value, vx_var, interpreter);
	return value_read_vx(value, vx_var);
}

bool
vostrak_mm_variable_populate(vkif_handle_t *h, variable_t *var,
    vx_variable *vx_var, mm_variable_t *node)
{
	if (node == nullptr) {
		node = vostrak_mm_variable_new(h, var);
		if (node == nullptr)
			return false;
	} else {
		node->id = vkif_get_obj_id(h);
	}
	if (vx_var == nullptr)
		return true;
	node->address = vx_var->address;
	node->bit_offset = vx_var->bit_size != 0 ? vx_var->bit_offset : 0;
	node->bit_size = vx_var->bit_size;
	const vostrak_variable_raw_interpreter_t *raw =
	    var != nullptr ? var->raw : nullptr;
	if (raw != nullptr && untyped(vx_var)) {
		node->type = copy_text(raw->name);
		node->n_bytes = raw->size;
		if (value_read_raw(&node->value, vx_var, raw) && var != nullptr)
			var->state |= VOSTRAK_VARIABLE_RESOLVED;
		return true;
	}
	const char *printed = vx_var->type != nullptr
	    ? vx_type_pp(vx_var->type, VX_TYPE_LANG_C)
	    : nullptr;
	node->type = copy_text(printed != nullptr ? printed : "void");
	if (vx_var->type != nullptr) {
		vx_type *base = vx_type_base(vx_var->type);
		const char *name = base != nullptr && base->name != nullptr &&
		        *base->name != '\0'
		    ? base->name
		    : vx_var->type->name;
		if (name != nullptr && *name != '\0')
			node->type_base = copy_text(name);
		uint64_t bits = vx_variable_sizeof(vx_var);
		node->n_bytes = bits / 8 + (bits % 8 != 0);
	}
	value_read_vx(&node->value, vx_var);
	return true;
}
