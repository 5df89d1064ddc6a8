/*
 * Counts 64-bit values in equal-width buckets. The width and upper edge are derived once at
 * creation, so recording is a range check and one division.
 */
#include <cstdlib>

#include "rvldb/rvldb.h"

bool
rvldb_bin_u64_init(rvldb_bin_u64 **out, uint32_t buckets, uint64_t low,
    uint64_t high, rvldb_error *error)
{
	if (buckets == 0 || high < low)
		return rvldb_error_set(error, "bin ranges invalid", 0);
	// Rounds past the span: 0 to 10 in 5 buckets gives width 3 and a stored upper edge of 15.
	uint64_t interval = (high - low) / buckets + 1;
	unsigned __int128 top =
	    static_cast<unsigned __int128>(interval) * buckets + low;
	if (top > ~uint64_t{0})
		return rvldb_error_set(error, "bin ranges invalid", 0);
	auto *b = static_cast<rvldb_bin_u64 *>(
	    calloc(1, sizeof(rvldb_bin_u64) + sizeof(uint64_t) * buckets));
	if (b == nullptr)
		return rvldb_error_set(error, "bin allocation failed", 0);
	b->n_bucket = buckets;
	b->interval = interval;
	b->low = low;
	b->high = static_cast<uint64_t>(top);
	*out = b;
	return true;
}

void
rvldb_bin_u64_record(rvldb_bin_u64 *b, uint64_t v)
{
	if (v < b->low || v > b->high)
		return;
	uint64_t k = (v - b->low) / b->interval;
	// The upper edge itself is accepted: 15 / 3 is 5, one past the last bucket.
	if (k >= b->n_bucket)
		k = b->n_bucket - 1;
	b->bucket[k].count++;
}

void
rvldb_bin_u64_deinit(rvldb_bin_u64 *b)
{
	free(b);
}
