/*
 * Latency histograms: named slots that cost one pointer test until an
 * administrator activates them with a ring of time-stamp counter intervals.
 *
 * Listing, iteration and buffer views walk the registry without a lock and
 * must run inside an epoch read section: unregistered nodes and replaced
 * rings are freed only after a grace period.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "base/cbuf.h"
#include "core/ck_glue.h"
#include "core/tsc.h"
#include "base/error.h"

struct rvl_cred;

typedef struct rvl_histogram {
	rvl_ck_entry_t smr_entry;
	uint32_t capacity; /* a power of two */
	uint32_t offset;   /* samples recorded so far, wrapping */
	uint64_t values[];
} rvl_histogram_t;

/* May this credential see and change the histogram? */
typedef bool (*rvl_histogram_predicate_t)(
    void *closure, const struct rvl_cred *cred);

typedef struct rvl_histogram_node {
	struct rvl_histogram_node *linkage;
	char *name;
	rvl_histogram_t **hr;
	rvl_histogram_predicate_t predicate;
	void *cl;
	rvl_ck_entry_t smr_entry;
	rvl_histogram_t
	    *retired; /* the ring taken out of the slot at unregister */
} rvl_histogram_node_t;

typedef struct rvl_histogram_iterator {
	rvl_histogram_node_t *node;
	rvl_histogram_node_t *previous;
	const struct rvl_cred *cred;
} rvl_histogram_iterator_t;

typedef struct rvl_histogram_buffer {
	uint32_t limit;  /* valid samples: min(offset, capacity) */
	uint32_t offset; /* always 0 */
	const uint64_t *values;
} rvl_histogram_buffer_t;

/*
 * Whether a credential carries a login session whose user is a superuser:
 * the default predicate. The HTTP server, which owns credentials and
 * sessions, installs it at start-up; until then nobody passes it.
 */
typedef bool (*rvl_histogram_superuser_fn_t)(const struct rvl_cred *cred);
void rvl_histogram_superuser_fn_set(rvl_histogram_superuser_fn_t fn);

#define RVL_HISTOGRAM_SAMPLES_MIN 33
#define RVL_HISTOGRAM_SAMPLES_MAX 1999999

bool rvl_histogram_register(rvl_histogram_t **slot,
    rvl_histogram_predicate_t predicate, void *closure, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool rvl_histogram_unregister(rvl_histogram_t **slot);

bool rvl_histogram_activate(rvl_histogram_node_t *node,
    const struct rvl_cred *cred, uint32_t samples, rvl_error_t *error);
bool rvl_histogram_deactivate(rvl_histogram_node_t *node,
    const struct rvl_cred *cred, rvl_error_t *error);

bool rvl_histogram_to_json(rvl_cbuf_t **buffer, const struct rvl_cred *cred);

void rvl_histogram_iterator_init(
    rvl_histogram_iterator_t *it, const struct rvl_cred *cred);
bool rvl_histogram_iterator_next(
    const char **name, rvl_histogram_iterator_t *it);
rvl_histogram_node_t *rvl_histogram_iterator_value(
    rvl_histogram_iterator_t *it);

bool rvl_histogram_buffer_init(
    rvl_histogram_buffer_t *view, const rvl_histogram_node_t *node);

static inline void
_rvl_histogram_record(rvl_histogram_t *h, rvl_tsc_interval_t interval)
{
	uint32_t i = __atomic_fetch_add(&h->offset, 1, __ATOMIC_RELAXED);

	h->values[i & (h->capacity - 1)] = rvl_tsc_interval_value(interval);
}

static inline void
rvl_histogram_start(rvl_histogram_t **slot, rvl_tsc_t *stamp)
{
	if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != NULL)
		*stamp = rvl_tsc_get();
	else
		rvl_tsc_value_set(stamp, 0);
}

static inline void
rvl_histogram_stop(rvl_histogram_t **slot, rvl_tsc_t stamp)
{
	rvl_histogram_t *h;

	if (rvl_tsc_value(stamp) == 0)
		return;
	h = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
	if (h != NULL)
		_rvl_histogram_record(h, rvl_tsc_interval_since(stamp));
}
