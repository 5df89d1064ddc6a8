#include "vostrak/mm_vx.h"

#include <cctype>
#include <cstring>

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
	return copy_text(vx_symbol_name_address(c, address));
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
	case VX_VARIABLE_TYPE_TUPLE:
	case VX_VARIABLE_TYPE_ARRAY:
	case VX_VARIABLE_TYPE_BOTTOM:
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
	if (!(v->hint & VX_VARIABLE_HINT_STRING))
		return true;
	const size_t max = vkif_config_get()->max_string_length;
	if (max == 0)
		return true;
	auto *buffer = static_cast<char *>(vkif_mem()->malloc(max));
	if (buffer == nullptr)
		return true;
	std::memset(buffer, 0, max);
	ssize_t n = vx_variable_strncpy(buffer, v, max);
	if (n <= 0 || buffer[0] == '\0') {
		vkif_mem()->free(buffer);
		return true;
	}
	buffer[max - 1] = '\0';
	for (char *c = buffer; *c != '\0'; c++)
		if (!std::isprint(static_cast<unsigned char>(*c)))
			*c = '?';
	value_text_set(value, buffer);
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
