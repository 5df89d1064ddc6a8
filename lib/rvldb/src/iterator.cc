/*
 * Puts a stepped range, an rvldb_sb, a permutation and a limit on another iterator behind one
 * interface that hands out uint64_t values. Each iterator is a heap record joining a function
 * table to a context of its own kind; callers go through the table, and rvldb_iterator_destroy
 * releases both parts.
 */
#include <cstdlib>

#include "rvldb/rvldb.h"

namespace {

struct range_ctx {
	uint64_t current, stop, step;
};

struct take_ctx {
	uint64_t n;
	// Owned: take_free destroys it along with the context.
	rvldb_iterator *chained;
};

struct sb_ctx {
	rvldb_sb_iterator_t it;
};

struct permutation_ctx {
	uint64_t current;
	// Borrowed: ctx_free releases the context alone, so the permutation must outlive the iterator.
	rvldb_permutation *permutation;
};

bool
range_next(rvldb_iterator *it, uint64_t *out)
{
	auto *c = static_cast<range_ctx *>(it->ctx);
	// The stop is exclusive: start 2, stop 9, step 3 gives 2, 5, 8.
	if (c->current >= c->stop)
		return false;
	*out = c->current;
	c->current += c->step;
	return true;
}
void
range_drop(rvldb_iterator *it, uint64_t n)
{
	auto *c = static_cast<range_ctx *>(it->ctx);
	c->current += n * c->step;
}
void
ctx_free(rvldb_iterator *it)
{
	free(it->ctx);
}
const rvldb_iterator_iface range_iface = {range_next, ctx_free, range_drop};

bool
take_next(rvldb_iterator *it, uint64_t *out)
{
	auto *c = static_cast<take_ctx *>(it->ctx);
	if (c->n == 0)
		return false;
	if (!c->chained->iface->next(c->chained, out)) {
		// Once the chained iterator runs dry, later calls end at the check above without asking it
		// again.
		c->n = 0;
		return false;
	}
	c->n--;
	return true;
}
void
take_drop(rvldb_iterator *it, uint64_t n)
{
	auto *c = static_cast<take_ctx *>(it->ctx);
	c->n = n > c->n ? 0 : c->n - n;
}
void
take_free(rvldb_iterator *it)
{
	auto *c = static_cast<take_ctx *>(it->ctx);
	rvldb_iterator_destroy(c->chained);
	free(c);
}
const rvldb_iterator_iface take_iface = {take_next, take_free, take_drop};

bool
sb_next(rvldb_iterator *it, uint64_t *out)
{
	return rvldb_sb_iterator_next(&static_cast<sb_ctx *>(it->ctx)->it, out);
}
void
no_drop(rvldb_iterator *, uint64_t)
{}
const rvldb_iterator_iface sb_iface = {sb_next, ctx_free, no_drop};

bool
permutation_next(rvldb_iterator *it, uint64_t *out)
{
	auto *c = static_cast<permutation_ctx *>(it->ctx);
	// Not a test for equality, because a drop can carry the position past the last key.
	if (c->current >= c->permutation->n_keys)
		return false;
	*out = c->permutation->keys[c->current++].index;
	return true;
}
void
permutation_drop(rvldb_iterator *it, uint64_t n)
{
	static_cast<permutation_ctx *>(it->ctx)->current += n;
}
const rvldb_iterator_iface permutation_iface = {
    permutation_next, ctx_free, permutation_drop};

// Takes over ctx, freeing it if the record cannot be allocated. A null ctx passes through as null,
// which lets the create functions hand over a failed allocation unchecked.
rvldb_iterator *
make(const rvldb_iterator_iface *iface, void *ctx)
{
	if (ctx == nullptr)
		return nullptr;
	auto *it =
	    static_cast<rvldb_iterator *>(malloc(sizeof(rvldb_iterator)));
	if (it == nullptr) {
		free(ctx);
		return nullptr;
	}
	it->iface = iface;
	it->ctx = ctx;
	return it;
}

} // namespace

rvldb_iterator *
rvldb_iterator_range_create(uint64_t start, uint64_t stop, uint64_t step)
{
	auto *c = static_cast<range_ctx *>(malloc(sizeof(range_ctx)));
	if (c != nullptr)
		*c = {start, stop, step};
	return make(&range_iface, c);
}

rvldb_iterator *
rvldb_iterator_take_create(rvldb_iterator *chained, uint64_t n)
{
	auto *c = static_cast<take_ctx *>(malloc(sizeof(take_ctx)));
	if (c == nullptr) {
		// The chained iterator belongs to this call even when it fails, so the caller must not
		// destroy it afterwards.
		rvldb_iterator_destroy(chained);
		return nullptr;
	}
	*c = {n, chained};
	// Allocated here rather than through make, which on failure would free the context but leave
	// the chained iterator behind.
	auto *it =
	    static_cast<rvldb_iterator *>(malloc(sizeof(rvldb_iterator)));
	if (it == nullptr) {
		rvldb_iterator_destroy(chained);
		free(c);
		return nullptr;
	}
	it->iface = &take_iface;
	it->ctx = c;
	return it;
}

rvldb_iterator *
rvldb_iterator_sb_create(rvldb_sb *sb)
{
	if (sb == nullptr)
		return nullptr;
	auto *c = static_cast<sb_ctx *>(malloc(sizeof(sb_ctx)));
	if (c != nullptr)
		rvldb_sb_iterator_init(&c->it, sb);
	return make(&sb_iface, c);
}

rvldb_iterator *
rvldb_iterator_permutation_create(rvldb_permutation *permutation)
{
	if (permutation == nullptr)
		return nullptr;
	auto *c =
	    static_cast<permutation_ctx *>(malloc(sizeof(permutation_ctx)));
	if (c != nullptr)
		*c = {0, permutation};
	return make(&permutation_iface, c);
}

void
rvldb_iterator_destroy(rvldb_iterator *it)
{
	if (it == nullptr)
		return;
	// The context goes first, since its free function reaches it through the record.
	it->iface->free(it);
	free(it);
}
