// Typed values as group keys and sort keys: hashing, equality, ordering.
#include <cstdlib>
#include <cstring>

#include "../slab/dictionary.h"
#include "qvm_internal.h"

namespace {

// Bytes a type keeps inside the value itself. Types not listed give 0, so strings and 16-byte
// values, which sit behind a pointer, must be handled before asking.
size_t
inline_size(rvldb_type t)
{
	switch (t) {
	case RVLDB_TYPE_BOOL:
		return sizeof(bool);
	case RVLDB_TYPE_I8:
	case RVLDB_TYPE_U8:
		return 1;
	case RVLDB_TYPE_I16:
	case RVLDB_TYPE_U16:
		return 2;
	case RVLDB_TYPE_I32:
	case RVLDB_TYPE_U32:
	case RVLDB_TYPE_F32:
		return 4;
	case RVLDB_TYPE_I64:
	case RVLDB_TYPE_U64:
	case RVLDB_TYPE_F64:
		return 8;
	default:
		return 0;
	}
}

template <class T>
int
cmp(T a, T b)
{
	return a < b ? -1 : a > b;
}

} // namespace

uint64_t
qvm_value_hash(const rvldb_value *v)
{
	rvldb_type t = v->type.type;
	if (t == RVLDB_TYPE_NULL || t == RVLDB_TYPE_UNKNOWN)
		return 0;
	if (t == RVLDB_TYPE_STRING) {
		// A bijective string is hashed by its address, which relies on one address for each
		// distinct text; qvm_value_equal compares two such strings by address too.
		if (v->flags.is_bijective)
			return dict_murmur64a(
			    &v->value.string, sizeof(char *), 64);
		return dict_murmur64a(
		    v->value.string, strlen(v->value.string), 64);
	}
	if (t == RVLDB_TYPE_U128 || t == RVLDB_TYPE_UUID ||
	    t == RVLDB_TYPE_I128)
		return dict_murmur64a(v->value.uuid, 16, 64 + t);
	// With the type in the seed, equal bytes of different types, such as U8 1 and I8 1, start from
	// different seeds.
	return dict_murmur64a(&v->value, inline_size(t), 64 + t);
}

// Compares type, then bytes: F64 0.0 and -0.0 are different group keys, though qvm_value_compare
// returns 0 for them, and two NaNs with the same bits are equal.
bool
qvm_value_equal(const rvldb_value *a, const rvldb_value *b)
{
	if (a->type.type != b->type.type)
		return false;
	switch (a->type.type) {
	case RVLDB_TYPE_NULL:
	case RVLDB_TYPE_UNKNOWN:
		return true;
	case RVLDB_TYPE_STRING:
		if (a->flags.is_bijective && b->flags.is_bijective)
			return a->value.string == b->value.string;
		return strcmp(a->value.string, b->value.string) == 0;
	case RVLDB_TYPE_U128:
	case RVLDB_TYPE_I128:
	case RVLDB_TYPE_UUID:
		return memcmp(a->value.uuid, b->value.uuid, 16) == 0;
	default:
		return memcmp(&a->value, &b->value,
		           inline_size(a->type.type)) == 0;
	}
}

// Nulls sort first and equal one another. Past that a's type alone picks the case, so both values
// must have the same type.
int
qvm_value_compare(const rvldb_value *a, const rvldb_value *b)
{
	bool an = a->type.type == RVLDB_TYPE_NULL,
	     bn = b->type.type == RVLDB_TYPE_NULL;
	if (an || bn)
		return an && bn ? 0 : an ? -1 : 1;
	switch (a->type.type) {
	case RVLDB_TYPE_BOOL:
		return cmp(a->value.bit, b->value.bit);
	case RVLDB_TYPE_U8:
		return cmp(a->value.u8, b->value.u8);
	case RVLDB_TYPE_U16:
		return cmp(a->value.u16, b->value.u16);
	case RVLDB_TYPE_U32:
		return cmp(a->value.u32, b->value.u32);
	case RVLDB_TYPE_U64:
		return cmp(a->value.u64, b->value.u64);
	case RVLDB_TYPE_I8:
		return cmp(a->value.i8, b->value.i8);
	case RVLDB_TYPE_I16:
		return cmp(a->value.i16, b->value.i16);
	case RVLDB_TYPE_I32:
		return cmp(a->value.i32, b->value.i32);
	case RVLDB_TYPE_I64:
		return cmp(a->value.i64, b->value.i64);
	case RVLDB_TYPE_F32:
		return cmp(a->value.f32, b->value.f32);
	case RVLDB_TYPE_F64:
		return cmp(a->value.f64, b->value.f64);
	case RVLDB_TYPE_U128:
	case RVLDB_TYPE_I128: {
		rvldb_u128_t x, y;
		memcpy(&x, a->value.u128, 16);
		memcpy(&y, b->value.u128, 16);
		return cmp(x, y);
	}
	case RVLDB_TYPE_UUID: {
		int c = memcmp(a->value.uuid, b->value.uuid, 16);
		return c < 0 ? -1 : c > 0;
	}
	case RVLDB_TYPE_STRING: {
		int c = strcmp(a->value.string, b->value.string);
		return c < 0 ? -1 : c > 0;
	}
	default:
		return 0;
	}
}

// The copy gets its own string or 16 bytes, except for bijective text, which stays shared. If
// allocation fails, out becomes an unowned null and the result is false.
bool
qvm_value_copy(rvldb_value *out, const rvldb_value *in)
{
	*out = *in;
	// The struct copy brought in's ownership flag along; out may claim ownership only once it has
	// a buffer of its own.
	out->flags.is_owned = false;
	switch (in->type.type) {
	case RVLDB_TYPE_STRING:
		if (in->flags.is_bijective)
			return true; // dictionary texts live as long as the column
		out->value.string = strdup(in->value.string);
		break;
	case RVLDB_TYPE_U128:
	case RVLDB_TYPE_I128:
	case RVLDB_TYPE_UUID:
		out->value.uuid = static_cast<uint8_t *>(malloc(16));
		if (out->value.uuid != nullptr)
			memcpy(out->value.uuid, in->value.uuid, 16);
		break;
	default:
		return true;
	}
	// One check serves both allocations, since string and uuid share the same storage.
	if (out->value.uuid == nullptr) {
		out->type.type = RVLDB_TYPE_NULL;
		return false;
	}
	out->flags.is_owned = true;
	return true;
}
