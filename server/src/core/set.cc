/*
 * Stores its own copies of texts in a Concurrency Kit hash set whose slots point straight at the
 * characters. With RVL_SET_F_ORDERED each copy sits inside an rvl_set_entry that also links it
 * into a list in insertion order, and block_of gets from the text back to the block to free.
 * Adding puts the copy in the hash set and then in the list; removing takes it out of both before
 * release frees it. The string functions split their input and add or remove each piece, and the
 * renderers walk the pointers that members collects.
 */
#include "core/set.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <vector>

#include "core/pu.h"
#include "core/smr.h"

#include "base/cbuf.h"
#include "base/escape.h"

struct rvl_set_entry {
	struct rvl_set_entry *prev, *next;
	char text[];
};

namespace {

unsigned long
set_hash(const void *key, unsigned long seed)
{
	const char *text = static_cast<const char *>(key);
	return (unsigned long)rvl_murmur_hash64a(text, strlen(text), seed);
}

bool
set_compare(const void *a, const void *b)
{
	return strcmp(static_cast<const char *>(a),
	           static_cast<const char *>(b)) == 0;
}

void *
hs_malloc(size_t size)
{
	return malloc(size);
}

// Ignores the flag that asks for a deferred free: this allocator serves sets without
// RVL_SET_F_SHARED, which have no concurrent readers that could still hold an old table.
void
hs_free(void *p, size_t, bool)
{
	free(p);
}

struct ck_malloc plain_allocator = {hs_malloc, NULL, hs_free};

// The process generator, for threads that are not processing units.
unsigned long
process_seed(void)
{
	unsigned long seed;
	if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
		seed = (unsigned long)random();
	return seed;
}

unsigned long
set_seed(void)
{
	rvl_pu_t *pu = rvl_pu_current();
	return pu != NULL ? (unsigned long)rvl_pu_rand(pu) : process_seed();
}

// For ordered sets only: text must be the text field of an entry, since the offset is subtracted
// unchecked.
struct rvl_set_entry *
entry_of(const char *text)
{
	return reinterpret_cast<struct rvl_set_entry *>(
	    const_cast<char *>(text) - offsetof(struct rvl_set_entry, text));
}

// The block that holds a member's text.
void *
block_of(rvl_set_t *set, const char *text)
{
	if (set->flags & RVL_SET_F_ORDERED)
		return entry_of(text);
	return const_cast<char *>(text);
}

void
release(rvl_set_t *set, const char *text)
{
	void *block = block_of(set, text);
	if (set->flags & RVL_SET_F_SHARED)
		rvl_smr_defer(free, block);
	else
		free(block);
}

// Members in insertion order when remembered, else in hash-set order.
std::vector<const char *>
members(rvl_set_t *set, bool ordered)
{
	std::vector<const char *> out;
	if (ordered && (set->flags & RVL_SET_F_ORDERED)) {
		for (auto *e = set->entries.head; e != NULL; e = e->next)
			out.push_back(e->text);
		return out;
	}
	ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
	void *v;
	while (ck_hs_next(&set->hs, &it, &v))
		out.push_back(static_cast<const char *>(v));
	return out;
}

// Works on a copy because each delimiter is overwritten with a terminator. A trailing delimiter
// gives a last empty piece: "a," yields "a" and "". When fn answers false the loop stops, and the
// pieces handled before are not undone.
template <typename Split>
bool
split_each(const char *input, const char *delimiters, Split fn)
{
	char *copy = strdup(input);
	if (copy == NULL)
		return false;
	bool ok = true;
	char *piece = copy;
	for (;;) {
		char *end = piece + strcspn(piece, delimiters);
		// Must be read before the terminator is written, or each piece would look like the last.
		bool last = *end == '\0';
		*end = '\0';
		if (!fn(piece)) {
			ok = false;
			break;
		}
		if (last)
			break;
		piece = end + 1;
	}
	free(copy);
	return ok;
}

} // namespace

// Mixes whole 8-byte words first, then the bytes left over: for 11 bytes the loop takes one word
// and the switch enters at case 3 for the last three. Words are read in native byte order, so
// results differ between little-endian and big-endian machines.
uint64_t
rvl_murmur_hash64a(const void *key, size_t len, uint64_t seed)
{
	const uint64_t m = 0xc6a4a7935bd1e995ULL;
	const int r = 47;
	uint64_t h = seed ^ (len * m);
	const unsigned char *data = static_cast<const unsigned char *>(key);
	const unsigned char *end = data + (len / 8) * 8;

	for (; data != end; data += 8) {
		uint64_t k;
		memcpy(&k, data, 8);
		k *= m;
		k ^= k >> r;
		k *= m;
		h ^= k;
		h *= m;
	}
	switch (len & 7) {
	case 7:
		h ^= (uint64_t)data[6] << 48;
		[[fallthrough]];
	case 6:
		h ^= (uint64_t)data[5] << 40;
		[[fallthrough]];
	case 5:
		h ^= (uint64_t)data[4] << 32;
		[[fallthrough]];
	case 4:
		h ^= (uint64_t)data[3] << 24;
		[[fallthrough]];
	case 3:
		h ^= (uint64_t)data[2] << 16;
		[[fallthrough]];
	case 2:
		h ^= (uint64_t)data[1] << 8;
		[[fallthrough]];
	case 1:
		h ^= (uint64_t)data[0];
		h *= m;
	}
	h ^= h >> r;
	h *= m;
	h ^= h >> r;
	return h;
}

rvl_set_t *
rvl_set_create(unsigned long count, uint32_t flags)
{
	rvl_set_t *set = static_cast<rvl_set_t *>(calloc(1, sizeof *set));
	if (set == NULL)
		return NULL;
	set->flags = flags;
	struct ck_malloc *allocator =
	    (flags & RVL_SET_F_SHARED) ? rvl_ck_malloc_get() : &plain_allocator;
	// Twice the expected members leaves room before the table has to grow: 8 asks for 16, and 0
	// for 2.
	unsigned long size = count > 0 ? count * 2 : 2;
	if (!ck_hs_init(&set->hs, CK_HS_MODE_SPMC, set_hash, set_compare,
	        allocator, size, set_seed())) {
		free(set);
		return NULL;
	}
	return set;
}

// Frees at once even for a shared set, so no reader may still be using it.
void
rvl_set_destroy(rvl_set_t *set)
{
	if (set == NULL)
		return;
	if (set->flags & RVL_SET_F_ORDERED) {
		for (auto *e = set->entries.head; e != NULL;) {
			auto *next = e->next;
			free(e);
			e = next;
		}
	} else {
		for (const char *text : members(set, false))
			free(const_cast<char *>(text));
	}
	ck_hs_destroy(&set->hs);
	free(set);
}

bool
rvl_set_exists(rvl_set_t *set, const char *text)
{
	unsigned long h = CK_HS_HASH(&set->hs, set_hash, text);
	return ck_hs_get(&set->hs, h, text) != NULL;
}

// True means the text is a member afterwards: adding a duplicate succeeds and keeps its old place
// in the order. False means a NULL text, or an allocation or insertion that failed.
bool
rvl_set_add(rvl_set_t *set, const char *text)
{
	if (text == NULL)
		return false;
	if (rvl_set_exists(set, text))
		return true;
	size_t len = strlen(text) + 1;
	char *copy;
	struct rvl_set_entry *e = NULL;
	if (set->flags & RVL_SET_F_ORDERED) {
		e = static_cast<struct rvl_set_entry *>(
		    malloc(sizeof *e + len));
		if (e == NULL)
			return false;
		copy = e->text;
	} else {
		copy = static_cast<char *>(malloc(len));
		if (copy == NULL)
			return false;
	}
	// The copy must be complete before ck_hs_put, which makes it visible to lookups.
	memcpy(copy, text, len);
	unsigned long h = CK_HS_HASH(&set->hs, set_hash, copy);
	if (!ck_hs_put(&set->hs, h, copy)) {
		free(e != NULL ? static_cast<void *>(e) : copy);
		return false;
	}
	if (e != NULL) {
		e->next = NULL;
		e->prev = set->entries.tail;
		if (set->entries.tail != NULL)
			set->entries.tail->next = e;
		else
			set->entries.head = e;
		set->entries.tail = e;
	}
	return true;
}

bool
rvl_set_remove(rvl_set_t *set, const char *text)
{
	unsigned long h = CK_HS_HASH(&set->hs, set_hash, text);
	// This returns the set's own copy. The caller's text may be another buffer with equal
	// characters, so only member may lead to the entry and be freed.
	const char *member =
	    static_cast<const char *>(ck_hs_remove(&set->hs, h, text));
	if (member == NULL)
		return false;
	if (set->flags & RVL_SET_F_ORDERED) {
		struct rvl_set_entry *e = entry_of(member);
		if (e->prev != NULL)
			e->prev->next = e->next;
		else
			set->entries.head = e->next;
		if (e->next != NULL)
			e->next->prev = e->prev;
		else
			set->entries.tail = e->prev;
	}
	release(set, member);
	return true;
}

bool
rvl_set_union_from_string(
    rvl_set_t *set, const char *input, const char *delimiters)
{
	if (input == NULL || input[0] == '\0')
		return true;
	return split_each(input, delimiters,
	    [set](const char *piece) { return rvl_set_add(set, piece); });
}

bool
rvl_set_remove_from_string(
    rvl_set_t *set, const char *input, const char *delimiters)
{
	if (input == NULL || input[0] == '\0')
		return true;
	// A piece that is not a member is no error, so false comes only from a failed copy of the
	// input.
	return split_each(input, delimiters, [set](const char *piece) {
		rvl_set_remove(set, piece);
		return true;
	});
}

bool
rvl_set_render_string(
    struct rvl_cbuf **buffer, rvl_set_t *set, const char *delimiter)
{
	bool first = true;
	// Follows hash-set order even for an ordered set. A member that cannot be escaped is skipped,
	// and first changes only after output, so a skipped one leaves no stray delimiter.
	for (const char *text : members(set, false)) {
		char *escaped;
		if (!rvl_string_quote_escape(&escaped, text))
			continue;
		rvl_cbuf_printf(
		    buffer, "%s%s", first ? "" : delimiter, escaped);
		free(escaped);
		first = false;
	}
	return true;
}

bool
rvl_set_render_csv(struct rvl_cbuf **buffer, rvl_set_t *set)
{
	return rvl_set_render_string(buffer, set, ",");
}

bool
rvl_set_render_json(struct rvl_cbuf **buffer, rvl_set_t *set)
{
	bool first = true;
	rvl_cbuf_printf(buffer, "[");
	for (const char *text : members(set, true)) {
		// The full JSON escaper: members may hold control bytes from
		// outside input.
		char *escaped;
		if (!rvl_string_json_escape(&escaped, text))
			continue;
		rvl_cbuf_printf(buffer, "%s\"%s\"", first ? "" : ",", escaped);
		free(escaped);
		first = false;
	}
	rvl_cbuf_printf(buffer, "]");
	return true;
}
