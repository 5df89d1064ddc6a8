/*
 * Keeps a list of named histogram slots and switches each slot's ring of samples on and off at run
 * time. Registering links a node that points at the owner's slot; activating swaps a fresh ring
 * into that slot and deactivating swaps null in, which is what the recording side tests. Changes
 * to the list take the mutex, while listing, iteration and buffer views follow atomic pointers
 * with no lock. A ring or an unlinked node that such a reader may still hold is therefore handed
 * to rvl_smr_defer instead of being freed at once.
 */
#include "core/histogram.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include <qf/json.h>

#include "base/cbuf.h"
#include "core/smr.h"
#include "base/log.h"

namespace {

/* Newest first; readers walk it inside epoch sections, writers hold the mutex. */
rvl_histogram_node_t *registry_head;
std::mutex registry_mutex;

rvl_histogram_node_t *
registry_first(void)
{
	// Pairs with the release store in rvl_histogram_register, so a reader that sees a new head
	// also sees its name, slot and predicate filled in.
	return __atomic_load_n(&registry_head, __ATOMIC_ACQUIRE);
}

rvl_histogram_node_t *
registry_next(const rvl_histogram_node_t *node)
{
	return __atomic_load_n(&node->linkage, __ATOMIC_ACQUIRE);
}

rvl_histogram_superuser_fn_t superuser_fn;

bool
histogram_superuser(void *, const struct rvl_cred *cred)
{
	rvl_histogram_superuser_fn_t fn =
	    __atomic_load_n(&superuser_fn, __ATOMIC_ACQUIRE);
	// With no function installed the answer is false, so histograms on the default predicate stay
	// closed until rvl_histogram_superuser_fn_set has run.
	return cred != nullptr && fn != nullptr && fn(cred);
}

bool
allowed(const rvl_histogram_node_t *node, const struct rvl_cred *cred)
{
	return node->predicate(node->cl, cred);
}

void
ring_free(void *ring)
{
	free(ring);
}

void
node_free(void *argument)
{
	auto *node = static_cast<rvl_histogram_node_t *>(argument);

	// The ring was parked here at unregister, so one grace period covers it and the node; null
	// when the histogram was inactive.
	free(node->retired);
	free(node->name);
	free(node);
}

} // namespace

void
rvl_histogram_superuser_fn_set(rvl_histogram_superuser_fn_t fn)
{
	__atomic_store_n(&superuser_fn, fn, __ATOMIC_RELEASE);
}

bool
rvl_histogram_register(rvl_histogram_t **slot,
    rvl_histogram_predicate_t predicate, void *closure, const char *fmt, ...)
{
	char *name;
	va_list ap;

	va_start(ap, fmt);
	int r = vasprintf(&name, fmt, ap);
	va_end(ap);
	if (r < 0)
		return false;

	std::lock_guard<std::mutex> guard(registry_mutex);
	for (rvl_histogram_node_t *n = registry_head; n != nullptr;
	     n = n->linkage) {
		if (strcmp(n->name, name) != 0)
			continue;
		// A known name keeps its node and the predicate of its first registration; only the
		// closure and the slot change.
		free(name);
		n->cl = closure;
		__atomic_store_n(slot, nullptr, __ATOMIC_RELEASE);
		__atomic_store_n(&n->hr, slot, __ATOMIC_RELEASE);
		return true;
	}

	auto *node = static_cast<rvl_histogram_node_t *>(
	    calloc(1, sizeof *registry_head));
	if (node == nullptr) {
		free(name);
		return false;
	}
	node->name = name;
	node->hr = slot;
	node->predicate =
	    predicate != nullptr ? predicate : histogram_superuser;
	node->cl = closure;
	node->linkage = registry_head;
	__atomic_store_n(slot, nullptr, __ATOMIC_RELEASE);
	// Published last: a reader without the lock may follow the head as soon as this store lands.
	__atomic_store_n(&registry_head, node, __ATOMIC_RELEASE);
	rvl_log(RVL_LOG_DEBUG, "Created [%s]\n", name);
	return true;
}

bool
rvl_histogram_unregister(rvl_histogram_t **slot)
{
	rvl_histogram_node_t *node = nullptr;

	{
		std::lock_guard<std::mutex> guard(registry_mutex);
		rvl_histogram_node_t **link = &registry_head;

		// Walking the address of each link lets the head and a middle node be unlinked by the same
		// store. The removed node keeps its own linkage, so a reader standing on it can still go
		// on.
		for (; *link != nullptr; link = &(*link)->linkage) {
			if ((*link)->hr == slot)
				break;
		}
		if (*link == nullptr)
			return false;
		node = *link;
		__atomic_store_n(link, node->linkage, __ATOMIC_RELEASE);
		/* The owner's slot may be gone by the time the node is freed. */
		node->retired =
		    __atomic_exchange_n(slot, nullptr, __ATOMIC_ACQ_REL);
	}
	rvl_smr_defer(node_free, node);
	return true;
}

bool
rvl_histogram_activate(rvl_histogram_node_t *node, const struct rvl_cred *cred,
    uint32_t samples, rvl_error_t *error)
{
	// Zero passes this test and falls to the range check below. Together the two admit 64 to
	// 1048576: 32 is under the minimum of 33 and 2097152 is over the maximum. The recorder needs a
	// power of two because it masks its index with capacity - 1.
	if ((samples & (samples - 1)) != 0)
		return rvl_error_set(
		    error, "sample count must be a power of 2", (int)samples);
	if (samples < RVL_HISTOGRAM_SAMPLES_MIN ||
	    samples > RVL_HISTOGRAM_SAMPLES_MAX)
		return rvl_error_set(error,
		    "sample count is outside of supported range", (int)samples);
	if (!allowed(node, cred))
		return rvl_error_set(error, "permission denied", 0);

	auto *ring = static_cast<rvl_histogram_t *>(calloc(
	    1, sizeof(rvl_histogram_t) + (size_t)samples * sizeof(uint64_t)));
	if (ring == nullptr)
		return rvl_error_set(error, "allocation failure", 0);
	ring->capacity = samples;

	// The new ring starts at offset 0, so activating an active histogram drops its samples and may
	// change its size.
	rvl_histogram_t *old =
	    __atomic_exchange_n(node->hr, ring, __ATOMIC_ACQ_REL);
	if (old != nullptr)
		rvl_smr_defer(ring_free, old);
	return true;
}

bool
rvl_histogram_deactivate(
    rvl_histogram_node_t *node, const struct rvl_cred *cred, rvl_error_t *error)
{
	if (!allowed(node, cred))
		return rvl_error_set(error, "permission denied", 0);

	rvl_histogram_t *old =
	    __atomic_exchange_n(node->hr, nullptr, __ATOMIC_ACQ_REL);
	if (old != nullptr)
		rvl_smr_defer(ring_free, old);
	return true;
}

bool
rvl_histogram_to_json(rvl_cbuf_t **buffer, const struct rvl_cred *cred)
{
	// The list, a histogram's object and its buffer pair.
	qf_json_writer *w = rvl_cbuf_json_writer(buffer, 4, 0, false);
	if (w == nullptr)
		return false;
	// Names embed universe and project names, written as they are.
	qf_json_setopt(w, QF_JSON_OPT_UTF8, true);
	qf_json_array_begin(w);
	for (const rvl_histogram_node_t *n = registry_first(); n != nullptr;
	     n = registry_next(n)) {
		if (!allowed(n, cred))
			continue;
		// Loaded once, so "active" and "buffer" describe the same ring even if the slot is swapped
		// meanwhile.
		const rvl_histogram_t *h =
		    __atomic_load_n(n->hr, __ATOMIC_ACQUIRE);
		qf_json_array_element(w);
		qf_json_object_begin(w);
		qf_json_object_field(w, "name", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, n->name, QF_JSON_NUL_TERMINATED);
		qf_json_object_field(w, "active", QF_JSON_NUL_TERMINATED);
		qf_json_bool(w, h != nullptr);
		if (h != nullptr) {
			uint32_t offset =
			    __atomic_load_n(&h->offset, __ATOMIC_RELAXED);
			// With a capacity of 64, 10 samples are listed as [10, 64] and 100 samples as [64,
			// 64], the ring having wrapped.
			uint32_t limit =
			    offset < h->capacity ? offset : h->capacity;

			qf_json_object_field(
			    w, "buffer", QF_JSON_NUL_TERMINATED);
			qf_json_array_begin(w);
			qf_json_array_element(w);
			qf_json_uint(w, limit);
			qf_json_array_element(w);
			qf_json_uint(w, h->capacity);
			qf_json_array_end(w);
		}
		qf_json_object_end(w);
	}
	qf_json_array_end(w);
	return qf_json_destroy(w) == QF_ERR_NONE;
}

void
rvl_histogram_iterator_init(
    rvl_histogram_iterator_t *it, const struct rvl_cred *cred)
{
	it->node = registry_first();
	it->previous = it->node;
	it->cred = cred;
}

bool
rvl_histogram_iterator_next(const char **name, rvl_histogram_iterator_t *it)
{
	for (rvl_histogram_node_t *n = it->node; n != nullptr;
	     n = registry_next(n)) {
		if (!allowed(n, it->cred))
			continue;
		*name = n->name;
		it->previous = n;
		// The cursor moves on before returning, so the next call resumes after this node, while
		// previous keeps it for rvl_histogram_iterator_value.
		it->node = registry_next(n);
		return true;
	}
	it->node = nullptr;
	return false;
}

rvl_histogram_node_t *
rvl_histogram_iterator_value(rvl_histogram_iterator_t *it)
{
	return it->previous;
}

bool
rvl_histogram_buffer_init(
    rvl_histogram_buffer_t *view, const rvl_histogram_node_t *node)
{
	const rvl_histogram_t *h = __atomic_load_n(node->hr, __ATOMIC_ACQUIRE);

	if (h == nullptr)
		return false;
	uint32_t offset = __atomic_load_n(&h->offset, __ATOMIC_RELAXED);
	view->limit = offset < h->capacity ? offset : h->capacity;
	view->offset = 0;
	// The view points into the live ring and copies nothing, so it must not outlive the caller's
	// epoch section; recording may go on underneath it.
	view->values = h->values;
	return true;
}
