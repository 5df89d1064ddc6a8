#include <fcntl.h>

#include <vector>

#include "core/maintainer.h"
#include "objstore/object_writer.h"
#include "objstore_env.h"
#include "objstore/objstore_tenancy.h"

namespace rvl_test {
// What the tenancy table of this program reports; tests fill them in.
std::vector<rvl_ns_t *> universe_list;
std::vector<rvl_objstore_project_t> project_list;
} // namespace rvl_test

// The loader checks that its joins run on the maintenance unit: this
// program's test thread is made that unit before the disks open (the
// signal handlers the namespaces register must come after it).
namespace {

void
universes(rvl_storage_t *storage, void (*cb)(rvl_ns_t *, void *), void *cl)
{
	for (rvl_ns_t *u : rvl_test::universe_list)
		if (rvl_ns_backend_open(u, storage, 0, 0, nullptr) != nullptr)
			cb(u, cl);
}

rvl_ns_t *
users(rvl_storage_t *storage, int ioflags, rvl_error_t *error)
{
	return rvl_ns_open(nullptr, storage, "users", 0, ioflags, error);
}

bool
projects(bool (*cb)(const rvl_objstore_project_t *, void *), void *cl)
{
	for (const rvl_objstore_project_t &p : rvl_test::project_list)
		if (!cb(&p, cl))
			return false;
	return true;
}

// Received ids translate through the stand-in project's rows, where a
// row is its object's transaction id.
bool
rxid_of_rows(rvl_ns_t *ns, uint64_t rxid, uint64_t *txid, rvl_error_t *error)
{
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	void *p = ops->project_from_ns(ns);
	if (p == nullptr || !ops->row_of_rxid(p, rxid, txid))
		return rvl_error_set(error, "rxid not found", ENOENT);
	return true;
}

rvl_ns_t *
symbols(rvl_ns_t *project_ns, rvl_error_t *error)
{
	return rvl_ns_open(project_ns, nullptr, "symbols", RVL_NS_F_OWNED,
	    O_RDWR | O_CREAT, error);
}

const rvl_objstore_tenancy_ops_t tenancy = {
    universes, users, projects, rxid_of_rows, symbols};

class LoaderEnv : public rvl_test::ObjstoreEnv {
	void
	before_disks() override
	{
		json_object *conf =
		    json_tokener_parse("{\"watchdog\": {\"interval\": 60, "
		                       "\"timeout\": 600}}");
		rvl_maintainer_setup(conf);
		json_object_put(conf);
		rvl_objstore_tenancy_set(&tenancy);
	}
};

::testing::Environment *const loader_env =
    ::testing::AddGlobalTestEnvironment(new LoaderEnv);

} // namespace
