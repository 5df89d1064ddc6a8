// Library set-up: the allocator record, the type registry and the error record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"

namespace {

// Holds the process-wide state the other functions work from. Memory calls go through one
// allocator record that starts out on the C library's functions. Column types wait on a pending
// list until rvldb_init moves them into a lookup table, and only then does rvldb_type_interface
// find them. The rest translates between type codes, names and value types, releases values, and
// reports errors.
void *
libc_malloc(size_t size)
{
	return malloc(size);
}
void *
libc_realloc(void *p, size_t, size_t size, bool)
{
	return realloc(p, size);
}
void
libc_free(void *p, size_t, bool)
{
	free(p);
}

// The null deferral callback lasts until rvldb_init installs one; until then rvldb_defer runs its
// callback at once, in the calling thread.
rvldb_allocator g_allocator = {
    {libc_malloc, libc_realloc, libc_free}, {nullptr}};
rvldb_register *g_pending = nullptr;
std::mutex g_pending_mutex;
rvldb_lut g_types;
bool g_types_ready = false;

} // namespace

// Returns false in every case, so a failing function can report and return in one statement. Only
// the message pointer is stored, so the text must outlive the error record; string literals do.
bool
rvldb_error_set(rvldb_error *error, const char *message, uint64_t code)
{
	if (error != nullptr) {
		error->message = message;
		error->error = code;
	}
	return false;
}

const rvldb_allocator *
rvldb_allocator_get()
{
	return &g_allocator;
}
void *
rvldb_malloc(size_t size)
{
	return g_allocator.memory.malloc(size);
}
void *
rvldb_realloc(void *p, size_t old_size, size_t new_size, bool defer)
{
	return g_allocator.memory.realloc(p, old_size, new_size, defer);
}
void
rvldb_free(void *p, size_t size, bool defer)
{
	g_allocator.memory.free(p, size, defer);
}

void
rvldb_defer(rvldb_smr_cb_t *callback, void *pointer)
{
	if (g_allocator.smr.call != nullptr)
		g_allocator.smr.call(callback, pointer);
	else
		callback(pointer);
}

bool
_rvldb_column_register(
    rvldb_column_type type, const rvldb_column_interface *interface)
{
	// Plain malloc rather than rvldb_malloc, so a registration does not depend on which allocator
	// is installed at the time.
	auto *r = static_cast<rvldb_register *>(malloc(sizeof(rvldb_register)));
	if (r == nullptr)
		return false;
	std::lock_guard<std::mutex> lock(g_pending_mutex);
	r->type = type;
	r->interface = interface;
	r->linkage = g_pending;
	g_pending = r;
	return true;
}

bool
rvldb_init(const rvldb_allocator *allocator, rvldb_error *error)
{
	if (allocator == nullptr || allocator->smr.call == nullptr)
		return rvldb_error_set(
		    error, "deferred reclamation callback must be supplied", 0);
	// The malloc member decides for all three functions: a caller that sets it must supply realloc
	// and free as well, and one that leaves it null keeps the current set.
	if (allocator->memory.malloc != nullptr)
		g_allocator.memory = allocator->memory;
	g_allocator.smr = allocator->smr;
	// A later call replaces the allocator record and stops here, so a type has to be registered
	// before the first successful call to get into the table.
	if (g_types_ready)
		return true;
	// The built-in types register here rather than from constructors, so
	// that a static link cannot drop them.
	rvldb_fixed_width_register();
	rvldb_bitmap_register();
	rvldb_dictionary_register();
	if (!rvldb_lut_init(&g_types, 9))
		return rvldb_error_set(error, "registration failure", 0);
	// Locked only after the built-in types have registered: _rvldb_column_register takes this same
	// mutex, which is not recursive.
	std::lock_guard<std::mutex> lock(g_pending_mutex);
	for (rvldb_register *r = g_pending; r != nullptr; r = r->linkage) {
		if (!rvldb_lut_grow(&g_types, r->type))
			return rvldb_error_set(
			    error, "registration failure", 0);
		rvldb_lut_set(&g_types, r->type,
		    const_cast<rvldb_column_interface *>(r->interface));
	}
	// Set last, so that lookups answer null until the table is filled.
	g_types_ready = true;
	return true;
}

const rvldb_column_interface *
rvldb_type_interface(rvldb_column_type type)
{
	if (!g_types_ready)
		return nullptr;
	return static_cast<const rvldb_column_interface *>(
	    rvldb_lut_get(&g_types, type));
}

namespace {

struct type_name {
	rvldb_column_type type;
	const char *name;
};

// The order in which names are compared.
const type_name kTypeNames[] = {
    {RVLDB_COLUMN_T_DATE, "date"},
    {RVLDB_COLUMN_T_DICTIONARY, "dictionary"},
    {RVLDB_COLUMN_T_U128, "uint128"},
    {RVLDB_COLUMN_T_U64, "uint64"},
    {RVLDB_COLUMN_T_U32, "uint32"},
    {RVLDB_COLUMN_T_U16, "uint16"},
    {RVLDB_COLUMN_T_U8, "uint8"},
    {RVLDB_COLUMN_T_BITMAP, "bitmap"},
    {RVLDB_COLUMN_T_UUID, "uuid"},
};

} // namespace

rvldb_column_type
rvldb_type_from_string(const char *name)
{
	for (const auto &t : kTypeNames)
		if (strcmp(name, t.name) == 0)
			return t.type;
	// The count of types stands for an unknown name; the match is exact, case included.
	return RVLDB_COLUMN_T_COUNT;
}

const char *
rvldb_type_from_value(rvldb_column_type type)
{
	for (const auto &t : kTypeNames)
		if (t.type == type)
			return t.name;
	return nullptr;
}

rvldb_type
rvldb_column_type_desc(const rvldb_column *column)
{
	if (column == nullptr)
		return RVLDB_TYPE_NULL;
	switch (column->type) {
	case RVLDB_COLUMN_T_DICTIONARY:
		return RVLDB_TYPE_STRING;
	case RVLDB_COLUMN_T_U64:
		return RVLDB_TYPE_U64;
	case RVLDB_COLUMN_T_U32:
		return RVLDB_TYPE_U32;
	case RVLDB_COLUMN_T_U16:
		return RVLDB_TYPE_U16;
	case RVLDB_COLUMN_T_U8:
		return RVLDB_TYPE_U8;
	case RVLDB_COLUMN_T_BITMAP:
		return RVLDB_TYPE_BOOL;
	case RVLDB_COLUMN_T_U128:
		return RVLDB_TYPE_U128;
	case RVLDB_COLUMN_T_UUID:
		return RVLDB_TYPE_UUID;
	default:
		return RVLDB_TYPE_NULL;
	}
}

void
rvldb_value_release(rvldb_value *v)
{
	// Only these four types keep their payload behind a pointer. It is released with free, so an
	// owned payload must come from malloc and not from a custom allocator.
	if (v->flags.is_owned) {
		switch (v->type.type) {
		case RVLDB_TYPE_STRING:
			free(v->value.string);
			break;
		case RVLDB_TYPE_U128:
			free(v->value.u128);
			break;
		case RVLDB_TYPE_I128:
			free(v->value.i128);
			break;
		case RVLDB_TYPE_UUID:
			free(v->value.uuid);
			break;
		default:
			break;
		}
	}
	// Resetting the value makes a second release harmless, since the ownership flag is now clear.
	v->type.type = RVLDB_TYPE_NULL;
	v->flags.is_owned = false;
	v->flags.is_bijective = false;
	v->value.u64 = 0;
}

void
_rvldb_invariant_failed(
    const char *expr, const char *reason, const char *file, int line)
{
	fprintf(stderr, "rvldb: '%s' failed at %s:%d: %s\n", expr, file, line,
	    reason);
	abort();
}
