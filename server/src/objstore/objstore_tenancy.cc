/*
 * Holds the tenancy table as a single pointer, not a copy: a release store publishes it filled in,
 * and an acquire load asserts it is set.
 */
#include "objstore/objstore_tenancy.h"

#include "base/invariant.h"

namespace {

const rvl_objstore_tenancy_ops_t *tenancy_ops;

} // namespace

void
rvl_objstore_tenancy_set(const rvl_objstore_tenancy_ops_t *ops)
{
	__atomic_store_n(&tenancy_ops, ops, __ATOMIC_RELEASE);
}

const rvl_objstore_tenancy_ops_t *
rvl_objstore_tenancy(void)
{
	const rvl_objstore_tenancy_ops_t *ops =
	    __atomic_load_n(&tenancy_ops, __ATOMIC_ACQUIRE);
	rvl_assert(
	    ops != nullptr && "no tenancy installed for the object store");
	return ops;
}
