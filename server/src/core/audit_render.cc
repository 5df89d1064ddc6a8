/* The audit log's entries as JSON, for the audit handler. */
#include <inttypes.h>
#include <stdlib.h>

#include "cbuf.h"
#include "core/audit_internal.h"
#include "escape.h"

namespace {

/* A text member: escaped between quotes, or the bare word null. */
int
print_text(rvl_cbuf_t **buffer, const char *prefix, const char *text)
{
	// The prefix already holds the comma, key and colon, so this branch writes a complete member
	// too.
	if (text == nullptr)
		return rvl_cbuf_printf(buffer, "%snull", prefix);
	char *escaped = nullptr;
	// Returns -1 so that an escaping failure looks like a failed write to the caller's >= 0 test.
	if (!rvl_string_json_escape(&escaped, text))
		return -1;
	int r = rvl_cbuf_printf(buffer, "%s\"%s\"", prefix, escaped);
	free(escaped);
	return r;
}

// Evaluation order is output order, and the first failure skips the remaining members. The caller
// then gives up with an unfinished object in the buffer.
bool
entry_to_json(rvl_cbuf_t **b, const mox_audit_entry_object_t *o)
{
	return rvl_cbuf_printf(b, "{\n    \"id\" : %lld", (long long)o->id) >=
	    0 &&
	    print_text(b, ",\n    \"subsystem\" : ", o->subsystem) >= 0 &&
	    rvl_cbuf_printf(b, ",\n    \"timestamp\" : %lld",
	        (long long)o->timestamp) >= 0 &&
	    rvl_cbuf_printf(b, ",\n    \"uid\" : %lld", (long long)o->uid) >=
	    0 &&
	    print_text(b, ",\n    \"username\" : ", o->username) >= 0 &&
	    rvl_cbuf_printf(b, ",\n    \"namespace\" : %lld",
	        (long long)o->namespace_id) >= 0 &&
	    rvl_cbuf_printf(
	        b, ",\n    \"result\" : %lld", (long long)o->result) >= 0 &&
	    print_text(b, ",\n    \"universe\" : ", o->universe) >= 0 &&
	    print_text(b, ",\n    \"message\" : ", o->message) >= 0 &&
	    rvl_cbuf_printf(
	        b, ",\n    \"__create\":%jd,", (intmax_t)o->create) >= 0 &&
	    rvl_cbuf_printf(
	        b, "\n    \"__modify\":%jd,", (intmax_t)o->modify) >= 0 &&
	    rvl_cbuf_printf(b, "\n    \"__state\" : {\n") >= 0 &&
	    rvl_cbuf_printf(b, "    }\n") >= 0 &&
	    rvl_cbuf_printf(b, "}\n") >= 0;
}

} // namespace

using namespace rvl_audit_detail;

// On false the buffer may hold a truncated array, so its content must not be used as JSON.
bool
rvl_audit_render(rvl_cbuf_t **buffer, int64_t universe_id)
{
	bool first = true;

	if (rvl_cbuf_printf(buffer, "[") < 0)
		return false;
	// No lock is taken. An entry unlinked during the walk keeps its linkage, so the loop still
	// reaches the end.
	for (const audit_entry_t *e =
	         __atomic_load_n(&log_head, __ATOMIC_ACQUIRE);
	     e != nullptr; e = __atomic_load_n(&e->linkage, __ATOMIC_ACQUIRE)) {
		// With universe_id 7, entries of namespace 0 are left out as well; only a universe_id of 0
		// turns the filter off.
		if (universe_id != 0 && e->object.namespace_id != universe_id)
			continue;
		// The comma goes before each entry but the first one written, so two matches give [a,b]
		// and none gives [].
		if (!first && rvl_cbuf_printf(buffer, ",") < 0)
			return false;
		if (!entry_to_json(buffer, &e->object))
			return false;
		first = false;
	}
	return rvl_cbuf_printf(buffer, "]") >= 0;
}
