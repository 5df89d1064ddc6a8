/*
 * Orders row indices by a caller's comparison, working in place on an array of keys. The keys are
 * filled from a bitmap's rows, then sorted whole, split around one rank, or sorted for a single
 * page. The page case runs quickselect at the offset and again at the limit, so the final sort
 * touches only the page's keys. Pivots come from a 64-bit Mersenne Twister seeded with the wanted
 * rank, so the same keys and comparison take the same path each time.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "rvldb/rvldb.h"

namespace {

constexpr int kNN = 312;
constexpr int kMM = 156;
constexpr uint64_t kMatrixA = 0xB5026F5AA96619E9ull;
constexpr uint64_t kUpper = 0xFFFFFFFF80000000ull;
constexpr uint64_t kLower = 0x7FFFFFFFull;

// Sorted in place, without allocating: a comparison may leave the sort
// by throwing (the query machine's sort does once its time budget is spent),
// and the keys are then in some order.
void
sort_keys(rvldb_permutation_key *keys, uint64_t n, rvldb_permutation_cmp_t *cmp,
    void *closure)
{
	std::sort(keys, keys + n,
	    [&](const rvldb_permutation_key &a,
	        const rvldb_permutation_key &b) {
		    return cmp(&a, &b, closure) < 0;
	    });
}

// Three-way partition of keys[lo, hi] around keys[hi] after a random pivot
// was swapped there; returns the bounds of the equal part.
void
partition3(rvldb_permutation_key *k, uint64_t lo, uint64_t hi,
    rvldb_permutation_cmp_t *cmp, void *cl, uint64_t *eq_lo, uint64_t *eq_hi)
{
	// For 3 1 2 5 2 with the last 2 as pivot, the loop ends at 1 2 5 3 2 with lt = 1 and gt = 2.
	// The final swap gives 1 2 2 3 5, so the equal part is 1 to 2.
	uint64_t lt = lo, i = lo,
	         gt = hi; // [lo,lt) less, [lt,i) equal, [gt,hi) greater
	while (i < gt) {
		int c = cmp(&k[i], &k[hi], cl);
		if (c < 0) {
			std::swap(k[lt++], k[i++]);
		} else if (c > 0) {
			std::swap(k[i], k[--gt]);
		} else {
			i++;
		}
	}
	std::swap(k[gt], k[hi]);
	*eq_lo = lt;
	*eq_hi = gt; // the pivot now sits at gt, the last equal key
}

} // namespace

void
rvldb_rand_mt64_init(rvldb_rand_mt64 *g, uint64_t seed)
{
	g->array[0] = seed;
	for (int i = 1; i < kNN; i++)
		g->array[i] = 6364136223846793005ull *
		        (g->array[i - 1] ^ (g->array[i - 1] >> 62)) +
		    static_cast<uint64_t>(i);
	// Marks the state as used up, so the first draw generates a full block.
	g->index = kNN;
}

uint64_t
rvldb_rand_mt64_get(rvldb_rand_mt64 *g)
{
	static const uint64_t mag01[2] = {0, kMatrixA};
	if (g->index >= kNN) {
		int i;
		uint64_t x;
		for (i = 0; i < kNN - kMM; i++) {
			x = (g->array[i] & kUpper) | (g->array[i + 1] & kLower);
			g->array[i] =
			    g->array[i + kMM] ^ (x >> 1) ^ mag01[x & 1];
		}
		// From here on the partner word lies 156 places back and has already been renewed in this
		// pass, so the loops must run in this order.
		for (; i < kNN - 1; i++) {
			x = (g->array[i] & kUpper) | (g->array[i + 1] & kLower);
			g->array[i] =
			    g->array[i + (kMM - kNN)] ^ (x >> 1) ^ mag01[x & 1];
		}
		x = (g->array[kNN - 1] & kUpper) | (g->array[0] & kLower);
		g->array[kNN - 1] = g->array[kMM - 1] ^ (x >> 1) ^ mag01[x & 1];
		g->index = 0;
	}
	uint64_t x = g->array[g->index++];
	x ^= (x >> 29) & 0x5555555555555555ull;
	x ^= (x << 17) & 0x71D67FFFEDA60000ull;
	x ^= (x << 37) & 0xFFF7EEE000000000ull;
	x ^= x >> 43;
	return x;
}

rvldb_permutation *
rvldb_permutation_create(uint64_t capacity, rvldb_error *error)
{
	auto *p = static_cast<rvldb_permutation *>(calloc(1,
	    sizeof(rvldb_permutation) +
	        capacity * sizeof(rvldb_permutation_key)));
	if (p == nullptr) {
		rvldb_error_set(error, "permutation allocation failed", 0);
		return nullptr;
	}
	p->n_keys = capacity;
	return p;
}

rvldb_permutation *
rvldb_permutation_create_sb(rvldb_sb *sb, rvldb_error *error)
{
	if (sb == nullptr) {
		rvldb_error_set(error, "permutation failed, bitmap is null", 0);
		return nullptr;
	}
	// The count fixes the allocation size, and the fill loop below stops at n so that it cannot
	// run past it.
	uint64_t n = rvldb_sb_popcount(sb);
	if (n == 0) {
		rvldb_error_set(
		    error, "permutation failed, bitmap is empty", 0);
		return nullptr;
	}
	rvldb_permutation *p = rvldb_permutation_create(n, error);
	if (p == nullptr)
		return nullptr;
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, sb);
	uint64_t row, i = 0;
	while (i < n && rvldb_sb_iterator_next(&it, &row))
		p->keys[i++].index = row;
	return p;
}

void
rvldb_permutation_destroy(rvldb_permutation *p)
{
	free(p);
}

bool
rvldb_permutation_sort(rvldb_permutation *p, rvldb_permutation_cmp_t *cmp,
    void *closure, rvldb_error *error)
{
	if (p == nullptr)
		return rvldb_error_set(
		    error, "permutation NULL, can't sort", 0);
	sort_keys(p->keys, p->n_keys, cmp, closure);
	return true;
}

// Quickselect: afterwards keys[k] holds the key a full sort would put there, with no greater key
// before it and no smaller one after it. A k at or past n leaves the keys alone.
static bool
select_in(rvldb_permutation_key *keys, uint64_t n, uint64_t k,
    rvldb_permutation_cmp_t *cmp, void *closure)
{
	if (k >= n)
		return true;
	rvldb_rand_mt64 g;
	rvldb_rand_mt64_init(&g, k);
	uint64_t lo = 0, hi = n - 1;
	while (lo < hi) {
		// lo < hi keeps the divisor above zero. The pivot is drawn from lo to hi - 1 and moved to
		// hi, where partition3 expects it.
		uint64_t pivot = lo + rvldb_rand_mt64_get(&g) % (hi - lo);
		std::swap(keys[pivot], keys[hi]);
		uint64_t eq_lo, eq_hi;
		partition3(keys, lo, hi, cmp, closure, &eq_lo, &eq_hi);
		// k < eq_lo means eq_lo is at least 1, so the subtraction cannot wrap.
		if (k < eq_lo)
			hi = eq_lo - 1;
		else if (k <= eq_hi)
			return true;
		else
			lo = eq_hi + 1;
	}
	return true;
}

bool
rvldb_permutation_partition(rvldb_permutation *p, uint64_t k,
    rvldb_permutation_cmp_t *cmp, void *closure, rvldb_error *error)
{
	if (p == nullptr)
		return rvldb_error_set(
		    error, "permutation NULL, can't select", 0);
	if (!select_in(p->keys, p->n_keys, k, cmp, closure))
		return rvldb_error_set(error, "failed finding pivot index", 0);
	return true;
}

// Sorts just the page that starts at offset. With 10 keys, offset 4 and limit 3, the first
// selection moves the four lowest keys to the front, the second gathers the next three at
// positions 4 to 6, and only those are sorted. A limit of 0 sorts everything from offset on.
bool
rvldb_permutation_partial_sort(rvldb_permutation *p, uint64_t offset,
    uint64_t limit, rvldb_permutation_cmp_t *cmp, void *closure,
    rvldb_error *error)
{
	if (p == nullptr)
		return rvldb_error_set(
		    error, "permutation NULL, can't sort", 0);
	if (offset >= p->n_keys)
		return true;
	rvldb_permutation_key *keys = p->keys;
	uint64_t n = p->n_keys;
	if (offset > 0) {
		if (!select_in(keys, n, offset, cmp, closure))
			return rvldb_error_set(
			    error, "failed finding pivot index", 0);
		keys += offset;
		n -= offset;
	}
	if (limit > 0 && limit < n) {
		if (!select_in(keys, n, limit, cmp, closure))
			return rvldb_error_set(
			    error, "failed finding pivot index", 0);
		n = limit;
	}
	sort_keys(keys, n, cmp, closure);
	return true;
}
