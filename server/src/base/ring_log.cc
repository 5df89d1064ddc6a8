/*
 * Keeps the newest records in a circular array, overwriting the oldest once full. Adding and
 * copying out hold the same spin lock, which ring_lock releases at the end of its scope; making
 * and tearing down the ring take no lock, so no other thread may use it then.
 */
#include "base/ring_log.h"

#include <stdlib.h>
#include <string.h>

#include "base/invariant.h"
#include "base/pages.h"

namespace {

struct ring_lock {
	explicit ring_lock(unsigned int *word) : word(word)
	{
		// Waits on plain loads and retries the exchange only once the word reads 0, which spares
		// the other processors contended writes.
		while (__atomic_exchange_n(word, 1u, __ATOMIC_ACQUIRE) != 0) {
			while (__atomic_load_n(word, __ATOMIC_RELAXED) != 0)
				__builtin_ia32_pause();
		}
	}
	~ring_lock() { __atomic_store_n(word, 0u, __ATOMIC_RELEASE); }
	unsigned int *word;
};

} // namespace

bool
rvl_ring_log_init(struct rvl_ring_log *log, size_t entry_len, size_t num_items)
{
	rvl_assert(entry_len > 0);
	rvl_assert(num_items > 0);
	memset(log, 0, sizeof *log);
	log->entries =
	    static_cast<char *>(rvl_pages_alloc(num_items, entry_len));
	if (log->entries == NULL)
		return false;
	log->entry_len = entry_len;
	log->num_items = num_items;
	return true;
}

void
rvl_ring_log_deinit(struct rvl_ring_log *log)
{
	if (log == NULL)
		return;
	rvl_pages_free(log->entries, log->num_items, log->entry_len);
	log->entries = NULL;
	log->valid = log->start = 0;
}

void
rvl_ring_log_add(struct rvl_ring_log *log, const void *entry, size_t valid_len)
{
	rvl_assert(valid_len <= log->entry_len);
	ring_lock guard(&log->lock);
	// In a full ring of 4 with start 0 this gives (0 + 4) % 4 = 0, the oldest slot; start then
	// moves to 1 and valid stays 4.
	size_t slot = (log->start + log->valid) % log->num_items;
	memcpy(log->entries + slot * log->entry_len, entry, valid_len);
	if (log->valid == log->num_items)
		log->start = (log->start + 1) % log->num_items;
	else
		log->valid++;
}

void
rvl_ring_log_fill(struct rvl_ring_log *log, void *entries, size_t *num)
{
	ring_lock guard(&log->lock);
	if (*num > log->valid)
		*num = log->valid;
	char *out = static_cast<char *>(entries);
	for (size_t i = 0; i < *num; i++) {
		size_t slot = (log->start + i) % log->num_items;
		memcpy(out + i * log->entry_len,
		    log->entries + slot * log->entry_len, log->entry_len);
	}
}
