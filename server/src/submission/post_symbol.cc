// Symbol uploads through api/post: they are stored in the project's
// symbol namespace, where the symbol-upload adapters hand them to the
// symbol store's installations.
#include <errno.h>

#include "tenancy/project.h"
#include "submission/post.h"
#include "symstore/symdb.h"

rvl_ns_t *
post_symbol_ns(post_handler_state *phs, rvl_error_t *error)
{
	rvl_symdb_t *db =
	    phs->project != nullptr ? phs->project->symdb : nullptr;
	rvl_ns_t *ns = db != nullptr ? rvl_symdb_ns_get(db) : nullptr;
	if (ns == nullptr)
		rvl_error_set(error, "symbol store is not available", EAGAIN);
	return ns;
}
