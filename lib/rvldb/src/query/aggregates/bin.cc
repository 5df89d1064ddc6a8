// The bin fold: bucket counts of each group's numeric values.
#include <cinttypes>
#include <cstdlib>
#include <vector>

#include "fold.h"

namespace {

constexpr uint32_t kDefaultBuckets = 32;
constexpr uint32_t kMaxBuckets = 1024;

// Buckets from low to high; a span whose end does not fit in 64 bits
// saturates instead of being refused.
rvldb_bin_u64 *
bins_make(uint32_t buckets, uint64_t low, uint64_t high)
{
	auto *b = static_cast<rvldb_bin_u64 *>(
	    calloc(1, sizeof(rvldb_bin_u64) + sizeof(uint64_t) * buckets));
	if (b == nullptr)
		return nullptr;
	b->n_bucket = buckets;
	// For 0 to 100 in 32 buckets this is 100 / 32 + 1 = 4, so the buckets reach 128 and 100 falls
	// in bucket 25. Adding one also keeps the width at 1 when low equals high.
	b->interval = (high - low) / buckets + 1;
	b->low = low;
	unsigned __int128 top =
	    static_cast<unsigned __int128>(b->interval) * buckets + low;
	b->high =
	    top > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(top);
	return b;
}

} // namespace

bool
qvm_bin_aggregate(uint32_t index, rvldb_qvm *qvm, rvldb *, rvldb_column *column,
    const rvldb_qvm_modifier *modifiers, uint32_t n_modifiers,
    rvldb_iterator *groups, rvldb_error *error)
{
	// If a modifier is repeated, the last one wins.
	uint32_t buckets = kDefaultBuckets;
	bool ranged = false;
	uint64_t low = 0, high = 0;
	for (uint32_t i = 0; i < n_modifiers; i++) {
		if (modifiers[i].modifier == RVLDB_QUERY_P_M_RANGE) {
			ranged = true;
			low = modifiers[i].v.range.low;
			high = modifiers[i].v.range.high;
		} else if (modifiers[i].modifier == RVLDB_QUERY_P_M_LIMIT) {
			buckets = modifiers[i].v.limit;
		}
	}
	// Both bucket checks come before bins_make, which divides by the count and sizes its
	// allocation from it.
	if (buckets > kMaxBuckets)
		return rvldb_error_set(
		    error, "bucket granularity too high", buckets);
	if (buckets == 0)
		return rvldb_error_set(
		    error, "bucket count must be at least 1", 0);
	if (ranged && low != ~uint64_t{0} && low >= high)
		return rvldb_error_set(error, "range is invalid", 0);
	rvldb_slab_cache cache = {};
	// Shared by the groups to reuse its storage, so it must be cleared at the start of each.
	std::vector<uint64_t> values;
	return fold_groups(qvm, groups, error, [&](qvm_group *g) {
		values.clear();
		fold_numbers(column, g, &cache,
		    [&](uint64_t v) { values.push_back(v); });
		// A given range applies to every group alike. Otherwise each group gets its own span from
		// its smallest and largest value, which is why the values are gathered before the bins are
		// made.
		uint64_t lo = low, hi = high;
		if (!ranged) {
			// A group without values has no span: its slot stays empty and
			// the later groups are still computed.
			if (values.empty())
				return true;
			lo = ~uint64_t{0};
			hi = 0;
			for (uint64_t v : values) {
				lo = v < lo ? v : lo;
				hi = v > hi ? v : hi;
			}
		}
		rvldb_bin_u64 *b = bins_make(buckets, lo, hi);
		if (b == nullptr)
			return rvldb_error_set(
			    error, "bin allocation failed", 0);
		// Until the slot accepts the bins they belong to this function and must be freed here.
		if (!qvm_group_slot_set(g, index, b)) {
			free(b);
			return rvldb_error_set(
			    error, "bin allocation failed", 0);
		}
		for (uint64_t v : values)
			rvldb_bin_u64_record(b, v);
		return true;
	});
}

// Prints [start,end,count] for the buckets that hold something. With low 0 and width 4, bucket 2
// prints as [8,12,count]. A group without a slot prints nothing.
bool
qvm_bin_asprint(
    rvldb_cbuf **out, void *slot, rvldb_qvm_pp *, rvldb_error *error)
{
	auto *b = static_cast<rvldb_bin_u64 *>(slot);
	if (b == nullptr)
		return true;
	bool first = true;
	for (uint32_t i = 0; i < b->n_bucket; i++) {
		if (b->bucket[i].count == 0)
			continue;
		uint64_t start = b->low + i * b->interval;
		// The sum wraps when the end does not fit in 64 bits, and the largest value is printed
		// instead.
		uint64_t end = start + b->interval < start
		    ? ~uint64_t{0}
		    : start + b->interval;
		if (rvldb_cbuf_printf(out,
		        "%s[%" PRIu64 ",%" PRIu64 ",%" PRIu64 "]",
		        first ? "" : ",", start, end, b->bucket[i].count) < 0)
			return rvldb_error_set(error, "cbuf_printf failed", 0);
		first = false;
	}
	return true;
}

bool
qvm_bin_sort_value(
    rvldb_value *out, const rvldb_sort_expr *, void *, rvldb_error *)
{
	*out = {};
	// Bins have no single value to order by, so the sort value is null whatever the slot holds.
	out->type.type = RVLDB_TYPE_NULL;
	return true;
}
