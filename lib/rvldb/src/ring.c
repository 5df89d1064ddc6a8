/* The dirty-page ring: a Concurrency Kit multi-producer multi-consumer ring.
 * Its header is C only, so the ring lives behind these few functions. */
#include <ck_ring.h>
#include <stdbool.h>
#include <stdlib.h>

#include "ring.h"

struct rvldb_ring {
	ck_ring_t ring;
	ck_ring_buffer_t buffer[];
};

struct rvldb_ring *
rvldb_ring_create(unsigned int slots)
{
	struct rvldb_ring *r =
	    calloc(1, sizeof(*r) + sizeof(ck_ring_buffer_t) * slots);
	if (r != NULL)
		ck_ring_init(&r->ring, slots);
	return r;
}

void
rvldb_ring_destroy(struct rvldb_ring *r)
{
	free(r);
}

bool
rvldb_ring_enqueue(struct rvldb_ring *r, void *entry)
{
	return ck_ring_enqueue_mpmc(&r->ring, r->buffer, entry);
}

bool
rvldb_ring_dequeue(struct rvldb_ring *r, void **entry)
{
	return ck_ring_dequeue_mpmc(&r->ring, r->buffer, entry);
}
