/*
 * Persistent counters: an unsigned 64-bit value kept in an 8-byte file of a
 * namespace and mapped into memory, so it survives restarts without writes.
 *
 * One owner updates a counter; loads and stores are plain memory accesses
 * and the kernel writes the page back to the file.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "base/error.h"

struct rvl_ns;
struct rvl_ns_backend;

typedef struct rvl_pcounter {
	uint64_t *data;
	struct rvl_ns_backend *nsb;
	struct rvl_ns *ns;
	char *name;
} rvl_pcounter_t;

/*
 * What a counter needs of the object store's namespaces. The object store
 * installs its operations at start-up; tests install a directory of their own.
 */
typedef struct rvl_pcounter_ns_ops {
	/* The namespace's first backend, opened read-write with create. */
	struct rvl_ns_backend *(*backend_open)(
	    struct rvl_ns *ns, rvl_error_t *error);
	/* The backend's directory, where counter files live, opened for the
	 * caller, who closes it: -1 with errno set on failure. */
	int (*backend_dirfd)(struct rvl_ns_backend *nsb);
	/* Prefix naming the namespace in log records. */
	const char *(*log_prefix)(struct rvl_ns *ns);
} rvl_pcounter_ns_ops_t;

void rvl_pcounter_ns_ops_set(const rvl_pcounter_ns_ops_t *ops);

bool rvl_pcounter_open(rvl_pcounter_t *pc, struct rvl_ns *ns, const char *name,
    uint64_t initial, bool *created);
void rvl_pcounter_close(rvl_pcounter_t *pc);
bool rvl_pcounter_unlink(rvl_pcounter_t *pc);

static inline uint64_t
rvl_pcounter_load(const rvl_pcounter_t *pc)
{
	return *pc->data;
}

static inline void
rvl_pcounter_store(rvl_pcounter_t *pc, uint64_t value)
{
	*pc->data = value;
}
