// A query for global and thread-local variables by name, as the resolver
// takes them in batches.
#pragma once

#include <cstdint>

// Query flags: 0x1 the cached index, 0x2 the symbol tables, 0x4 a
// thread-local variable is wanted, 0x8 caches may be built at run time,
// 0x10 a failing query does not fail its batch.
enum : uint64_t {
	VX_GV_QUERY_INDEX = 0x1,
	VX_GV_QUERY_SYMTAB = 0x2,
	VX_GV_QUERY_TLS = 0x4,
	VX_GV_QUERY_RUNTIME = 0x8,
	VX_GV_QUERY_OPTIONAL = 0x10,
};
struct vx_variable;
struct vx_gv_query {
	const char *symbol;
	const char *object;
	const char *cu;
	uint64_t flags;
	void *closure;          // returned with each match
	vx_variable **populate; // the last variable built, or none
};
