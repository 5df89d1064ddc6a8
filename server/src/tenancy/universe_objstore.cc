// What the object store asks of tenancy: the top-level namespace of every
// universe and the "users" namespace for the start-up loader, the projects
// for the migrations and the loader's synchronisation, and the translation
// of a received id through a project's rows.

#include <fcntl.h>

#include "base/array.h"
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "base/log.h"
#include "objstore/objstore_tenancy.h"
#include "symstore/symdb.h"

namespace {

void
universe_ns_foreach(
    rvl_storage_t *storage, void (*cb)(rvl_ns_t *, void *), void *cl)
{
	struct rvl_array *universes = rvl_universe_array();
	rvl_array_reader r(universes);
	for (uint32_t i = 0; i < universes->length; i++) {
		auto *u = static_cast<rvl_universe_t *>(universes->value[i]);
		if (u == nullptr)
			break;
		rvl_error_t e = {};
		rvl_ns_t *ns =
		    rvl_universe_ns_open(u, storage, 0, O_RDWR | O_CREAT, &e);
		if (ns == nullptr) {
			rvl_log(RVL_LOG_ERROR,
			    "Can't open namespace of universe %s on %s: %s\n",
			    u->name, storage->url, rvl_error_message(&e));
			continue;
		}
		cb(ns, cl);
	}
}

rvl_ns_t *
user_ns_open(rvl_storage_t *storage, int ioflags, rvl_error_t *error)
{
	return rvl_ns_open(nullptr, storage, "users", 0, ioflags, error);
}

const rvl_objstore_tenancy_ops_t tenancy = {
    universe_ns_foreach,
    user_ns_open,
    rvl_project_objstore_foreach,
    rvl_project_object_id_from_rxid,
    rvl_symdb_ns_open,
};

} // namespace

void
rvl_universe_objstore_install(void)
{
	rvl_objstore_tenancy_set(&tenancy);
}
