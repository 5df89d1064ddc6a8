/*
 * What the object store asks of tenancy: the namespaces of the universes
 * and of the users, and the projects with their namespaces. The start-up
 * loader walks them, the migrations and the loader's synchronisation visit
 * every project. Tenancy installs its table during start-up, before the
 * loader runs; a caller that finds none installed is a broken invariant.
 */
#pragma once

#include "base/error.h"
#include "objstore/ns.h"
#include "objstore/storage.h"

typedef struct rvl_objstore_project {
	const char *universe;
	const char *name;
	rvl_ns_t *ns;
	void *project; /* tenancy's own record */
} rvl_objstore_project_t;

typedef struct rvl_objstore_tenancy_ops {
	/* Calls cb with the top-level namespace of every universe that opens
	 * on storage; universes whose namespace does not open are skipped. */
	void (*universe_ns_foreach)(rvl_storage_t *storage,
	    void (*cb)(rvl_ns_t *ns, void *cl), void *cl);
	/* The "users" namespace on storage. */
	rvl_ns_t *(*user_ns_open)(
	    rvl_storage_t *storage, int ioflags, rvl_error_t *error);
	/* Calls cb for every project of every universe; stops when cb
	 * returns false and then returns false. */
	bool (*project_foreach)(
	    bool (*cb)(const rvl_objstore_project_t *p, void *cl), void *cl);
	/* The transaction id of the object that rxid named in ns, from the
	 * project's rows; false when it is not known (ENOENT) or could not
	 * be looked up (any other error). */
	bool (*object_id_from_rxid)(
	    rvl_ns_t *ns, uint64_t rxid, uint64_t *txid, rvl_error_t *error);
	/* The "symbols" namespace of a project's namespace, made when missing. */
	rvl_ns_t *(*symbols_ns_open)(rvl_ns_t *project_ns, rvl_error_t *error);
} rvl_objstore_tenancy_ops_t;

void rvl_objstore_tenancy_set(const rvl_objstore_tenancy_ops_t *ops);
const rvl_objstore_tenancy_ops_t *rvl_objstore_tenancy(void);
