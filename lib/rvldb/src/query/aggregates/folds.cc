// The simple folds: unique, histogram, sum, range, count, head, tail, first,
// last, object and mean; and the registry of every kind.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fold.h"

// Turns each group's rows into one result slot per fold and later prints, sorts by or frees that
// slot. An aggregate function takes one of two paths: a single row-order scan over all wanted
// groups, when the machine planned one and the column allows it, or fold_groups, which visits one
// group at a time. The scan helpers report through `done` whether they ran, and the caller falls
// back to the second path when they did not. A slot holds either a number packed into the pointer
// itself or an allocated result, and the table at the end pairs each aggregate with the functions
// that understand its slot.
bool qvm_bin_aggregate(uint32_t, rvldb_qvm *, rvldb *, rvldb_column *,
    const rvldb_qvm_modifier *, uint32_t, rvldb_iterator *, rvldb_error *);
bool qvm_bin_asprint(rvldb_cbuf **, void *, rvldb_qvm_pp *, rvldb_error *);
bool qvm_bin_sort_value(
    rvldb_value *, const rvldb_sort_expr *, void *, rvldb_error *);
void qvm_free_slot(void *);
bool qvm_distribution_aggregate(uint32_t, rvldb_qvm *, rvldb *, rvldb_column *,
    const rvldb_qvm_modifier *, uint32_t, rvldb_iterator *, rvldb_error *);
bool qvm_distribution_asprint(
    rvldb_cbuf **, void *, rvldb_qvm_pp *, rvldb_error *);
bool qvm_distribution_sort_value(
    rvldb_value *, const rvldb_sort_expr *, void *, rvldb_error *);
void qvm_distribution_deinit(void *);

namespace {

// Must agree with value_eq: two values that compare equal have to hash alike, or the set and map
// below would hold one value twice.
struct value_hash {
	size_t
	operator()(const rvldb_value &v) const
	{
		return qvm_value_hash(&v);
	}
};
struct value_eq {
	bool
	operator()(const rvldb_value &a, const rvldb_value &b) const
	{
		return qvm_value_equal(&a, &b);
	}
};

void
set_null(rvldb_value *out)
{
	*out = {};
	out->type.type = RVLDB_TYPE_NULL;
}

void
set_u64(rvldb_value *out, uint64_t v)
{
	*out = {};
	out->type.type = RVLDB_TYPE_U64;
	out->value.u64 = v;
}

// A null slot reads as 0, so a group whose fold stored nothing still prints a number. sort_number
// relies on the same reading.
bool
print_number(rvldb_cbuf **out, void *slot, rvldb_qvm_pp *, rvldb_error *error)
{
	if (rvldb_cbuf_printf(out, "%" PRIu64, number_of(slot)) < 0)
		return rvldb_error_set(error, "cbuf_printf failed", 0);
	return true;
}

bool
sort_number(
    rvldb_value *out, const rvldb_sort_expr *, void *slot, rvldb_error *)
{
	set_u64(out, number_of(slot));
	return true;
}

// unique over the groups the fold is for in one row-order scan, when a bit
// per such group and identifier is small: `done` when it ran.
bool
unique_scan(uint32_t index, rvldb_qvm *qvm, string_column *sc, bool *done,
    rvldb_error *error)
{
	// The limit is 2^25 bits, which is 4 MiB of seen bits per unit. With 1000 groups the scan runs
	// up to 33554 identifiers; past that the caller takes the stamp path.
	constexpr uint64_t kMaxBits = uint64_t{1} << 25;
	// Two more than the dictionary's index, so that 0 and the highest identifier are both valid
	// offsets into a group's run of bits.
	const uint64_t n_ids = sc->lut.index.load() + 2;
	*done = false;
	try {
		// The groups the fold is for, numbered densely (a sorted page
		// wants a few of many groups).
		const fold_wanted_groups wanted(qvm);
		const uint64_t n_groups = wanted.size();
		// Dividing the limit instead of multiplying the two counts keeps the test from
		// overflowing. No wanted groups also ends here, which keeps the division from seeing a
		// zero; `done` stays false and no error is set.
		if (n_groups == 0 || n_ids > kMaxBits / n_groups)
			return true;
		// Rounded up to whole words: 3 groups of 10 identifiers need 30 bits and get 1 word.
		const uint64_t words = (n_groups * n_ids + 63) / 64;
		// Looked up once per identifier here, not once per group and identifier when counting.
		// Entry 0 stays 0, so rows with identifier 0 may set a bit but never count.
		std::vector<uint8_t> text(n_ids, 0); // identifiers with a text
		for (uint64_t id = 1; id < n_ids; id++)
			text[id] = dict_by_id(sc, id) != nullptr;
		// A bit per group and identifier seen, on each unit.
		std::vector<std::vector<uint64_t>> seen(
		    fold_units(qvm, words * 8));
		for (auto &s : seen)
			s.assign(words, 0);
		// Each span writes only its own seen[s], so the units need no locking. If the ranges join
		// into fewer spans than there are entries, the spare ones stay zero and change nothing in
		// the merge.
		if (!fold_scan_units(qvm, sc->sparse,
		        static_cast<uint32_t>(seen.size()), error,
		        [&](uint32_t s, uint32_t gi, const uint8_t *cell) {
			        uint32_t id = fold_dict_id(cell);
			        if (id >= n_ids)
				        return;
			        // Each group owns a run of n_ids bits. With n_ids 10, group 2 and identifier 5
			        // give bit 25, and the count below recovers them as 25 / 10 = 2 and 25 % 10 =
			        // 5.
			        uint64_t bit = wanted.dense(gi) * n_ids + id;
			        seen[s][bit / 64] |= uint64_t{1} << (bit % 64);
		        }))
			return false;
		std::vector<uint64_t> distinct(n_groups, 0);
		// The units' bits are joined before anything is counted, since an identifier met in two
		// spans must count once for its group.
		std::vector<uint64_t> &all = seen[0];
		for (size_t s = 1; s < seen.size(); s++)
			for (uint64_t w = 0; w < words; w++)
				all[w] |= seen[s][w];
		// Visits set bits only: `bits & (bits - 1)` drops the lowest one each turn. Adding text[]
		// counts 1 for an identifier with a text and 0 for one without.
		for (uint64_t w = 0; w < words; w++)
			for (uint64_t bits = all[w]; bits != 0; bits &= bits - 1) {
				uint64_t bit = w * 64 +
				    static_cast<uint64_t>(__builtin_ctzll(bits));
				distinct[bit / n_ids] += text[bit % n_ids];
			}
		*done = true;
		// A count of 0 makes a null slot, which fold_set_every_group does not store; print_number
		// and sort_number read the absent slot as 0.
		return fold_set_every_group(qvm, index, error, [&](uint32_t gi) {
			return slot_number(distinct[wanted.dense(gi)]);
		});
	} catch (...) {
		// The vectors report a failed allocation by throwing; it is turned into an error result
		// here.
		return rvldb_error_set(error, "hash map allocation failure", 0);
	}
}

// unique: distinct values, the null value not counted.
bool
unique_aggregate(uint32_t index, rvldb_qvm *qvm, rvldb *, rvldb_column *column,
    const rvldb_qvm_modifier *, uint32_t, rvldb_iterator *groups,
    rvldb_error *error)
{
	string_column *plain = fold_plain_dictionary(column);
	if (plain != nullptr && fold_scannable(qvm)) {
		bool done = false;
		if (!unique_scan(index, qvm, plain, &done, error))
			return false;
		if (done)
			return true;
	}
	// Reached when the row-order scan is not planned or its bits would be too many. The memory
	// here is 4 bytes per identifier, whatever the number of groups.
	if (string_column *sc = plain) {
		// Raw identifiers with a stamp per group: no hashing, no copies.
		std::vector<uint32_t> stamp(sc->lut.index.load() + 2, 0);
		uint32_t group_stamp = 0;
		rvldb_slab_cache cache = {};
		return fold_groups(qvm, groups, error, [&](qvm_group *g) {
			// Raising the stamp empties the "seen" marks for the new group without clearing the
			// vector. It is raised before use, so the initial 0 never equals a group's stamp.
			group_stamp++;
			uint64_t n = 0;
			fold_cells(
			    sc->sparse, g, &cache, [&](const uint8_t *cell) {
				    uint32_t id = fold_dict_id(cell);
				    if (id == 0 || id >= stamp.size() ||
				        stamp[id] == group_stamp)
					    return;
				    // Stamped before the text lookup, so an identifier without a text is also
				    // looked up only once per group.
				    stamp[id] = group_stamp;
				    if (dict_by_id(sc, id) != nullptr)
					    n++;
			    });
			return qvm_group_slot_set(g, index, slot_number(n)) ||
			    rvldb_error_set(
			        error, "hash map allocation failure", 0);
		});
	}
	// Other columns: the values themselves are hashed, one set per group.
	rvldb_slab_cache cache = {};
	return fold_groups(qvm, groups, error, [&](qvm_group *g) {
		std::unordered_set<rvldb_value, value_hash, value_eq> seen;
		std::vector<rvldb_value> owned;
		seen.reserve(512);
		for (uint32_t i = 0; i < g->rows.n_entries; i++) {
			rvldb_value v = {};
			if (!rvldb_column_value_get(&v, &cache, column,
			        {g->rows.values[i]}, 0, nullptr) ||
			    v.type.type == RVLDB_TYPE_NULL)
				continue;
			// Tested before copying, so duplicates cost no copy. The set's key shares its memory
			// with the entry in `owned`, while `v` is released each turn; the copies must
			// therefore live as long as the set is searched.
			if (seen.count(v) == 0) {
				rvldb_value copy;
				qvm_value_copy(&copy, &v);
				owned.push_back(copy);
				seen.insert(copy);
			}
			rvldb_value_release(&v);
		}
		uint64_t n = seen.size();
		for (auto &v : owned)
			rvldb_value_release(&v);
		return qvm_group_slot_set(g, index, slot_number(n)) ||
		    rvldb_error_set(error, "hash map allocation failure", 0);
	});
}

// histogram: rows per distinct text; the newest label first.
struct histogram_node {
	// Allocated for the node and freed with it in histogram_deinit.
	char *label;
	uint32_t count;
	histogram_node *next;
};
struct histogram_list {
	rvldb_column_type type;
	// Number of nodes, kept while building so that sorting need not walk the list.
	uint64_t n_keys;
	histogram_node *nodes;
};

bool
histogram_aggregate(uint32_t index, rvldb_qvm *qvm, rvldb *,
    rvldb_column *column, const rvldb_qvm_modifier *, uint32_t,
    rvldb_iterator *groups, rvldb_error *error)
{
	rvldb_slab_cache cache = {};
	// Values are read without copies (dictionary texts by identity); a label
	// is made once per distinct value of a group.
	std::unordered_map<rvldb_value, histogram_node *, value_hash, value_eq>
	    seen;
	std::vector<rvldb_value> owned;
	seen.reserve(4096);
	bool ok = fold_groups(qvm, groups, error, [&](qvm_group *g) {
		// The map goes first: its keys use the memory of the copies in `owned`, which are released
		// right after. Both containers are reused from group to group to keep their storage.
		seen.clear();
		for (auto &v : owned)
			rvldb_value_release(&v);
		owned.clear();
		auto *list = static_cast<histogram_list *>(
		    calloc(1, sizeof(histogram_list)));
		// The slot gets the list while it is still empty. From here on the list belongs to the
		// slot, so the later error returns do not free it.
		if (list == nullptr || !qvm_group_slot_set(g, index, list)) {
			free(list);
			return rvldb_error_set(
			    error, "hash map allocation failure", 0);
		}
		list->type = RVLDB_COLUMN_T_DICTIONARY;
		rvldb_value v = {};
		for (uint32_t i = 0; i < g->rows.n_entries; i++) {
			rvldb_value_release(&v);
			// A row that cannot be read counts as null, so every row lands in some node. This
			// differs from unique, which leaves nulls out.
			if (!rvldb_column_value_get(&v, &cache, column,
			        {g->rows.values[i]}, 0, nullptr))
				v.type.type = RVLDB_TYPE_NULL;
			auto it = seen.find(v);
			if (it != seen.end()) {
				it->second->count++;
				continue;
			}
			rvldb_cbuf *label = rvldb_cbuf_create(64);
			if (label == nullptr) {
				rvldb_value_release(&v);
				return rvldb_error_set(
				    error, "memory allocation failure", ENOMEM);
			}
			// Strings are taken as they are; any other value, null included, gets its printed form
			// as label.
			if (v.type.type == RVLDB_TYPE_STRING)
				rvldb_cbuf_append(&label, v.value.string,
				    strlen(v.value.string));
			else
				rvldb_cbuf_print_value(&label, &v);
			auto *node = static_cast<histogram_node *>(
			    malloc(sizeof(histogram_node)));
			// The label needs its own memory because the buffer is destroyed just below. If the
			// node's allocation failed, `text` stays null too, so one test covers both failures.
			char *text = node != nullptr
			    ? strndup(label->payload, label->cursor.write)
			    : nullptr;
			rvldb_cbuf_destroy(label);
			if (text == nullptr) {
				free(node);
				rvldb_value_release(&v);
				return rvldb_error_set(
				    error, "memory allocation failure", ENOMEM);
			}
			node->label = text;
			node->count = 1;
			// New nodes go to the front: rows a, b, a give b with 1, then a with 2. A repeated
			// value raises its count but does not move its node.
			node->next = list->nodes;
			list->nodes = node;
			list->n_keys++;
			rvldb_value key;
			// The key must outlive this row, since `v` is released at the next turn of the loop.
			qvm_value_copy(&key, &v);
			owned.push_back(key);
			seen.emplace(key, node);
		}
		rvldb_value_release(&v);
		return true;
	});
	for (auto &v : owned)
		rvldb_value_release(&v);
	return ok;
}

bool
histogram_asprint(
    rvldb_cbuf **out, void *slot, rvldb_qvm_pp *, rvldb_error *error)
{
	auto *list = static_cast<histogram_list *>(slot);
	if (list == nullptr)
		return rvldb_cbuf_append(out, "[]", 2) ||
		    rvldb_error_set(error, "cbuf_printf failed", 0);
	// Each node prints as a pair, with a comma before all but the first: ["b",1],["a",2].
	for (histogram_node *n = list->nodes; n != nullptr; n = n->next) {
		if ((n != list->nodes && !rvldb_cbuf_append(out, ",", 1)) ||
		    !rvldb_cbuf_append(out, "[", 1) ||
		    !fold_print_stored(out, n->label) ||
		    rvldb_cbuf_printf(out, ",%u]", n->count) < 0)
			return rvldb_error_set(error, "cbuf_printf failed", 0);
	}
	return true;
}

// Groups sort by their number of distinct labels, not by their rows.
bool
histogram_sort_value(
    rvldb_value *out, const rvldb_sort_expr *, void *slot, rvldb_error *)
{
	if (slot == nullptr)
		set_null(out);
	else
		set_u64(out, static_cast<histogram_list *>(slot)->n_keys);
	return true;
}

// Needs a non-null slot. The next pointer is read before its node is freed.
void
histogram_deinit(void *slot)
{
	auto *list = static_cast<histogram_list *>(slot);
	for (histogram_node *n = list->nodes; n != nullptr;) {
		histogram_node *next = n->next;
		free(n->label);
		free(n);
		n = next;
	}
	free(list);
}

// Folds over values read as numbers.
template <class Fn>
bool
numbers(rvldb_qvm *qvm, rvldb_column *column, rvldb_iterator *groups,
    rvldb_error *error, Fn &&fn)
{
	rvldb_slab_cache cache = {};
	return fold_groups(qvm, groups, error, [&](qvm_group *g) {
		// `fn` gets the loop over the group's numbers as a callable, so it can set up its state
		// before the values and store the slot after them. One page cache serves all the groups.
		auto each = [&](auto &&use) {
			fold_numbers(column, g, &cache, use);
		};
		return fn(g, each);
	});
}

// A fold over every group's numbers in one row-order scan, for a plain
// fixed-width column: `done` when it ran. Acc is each group's accumulator
// (starting as `init`), add takes a row's value, merge joins two lanes' and
// slot gives the group's slot (null: none).
template <class Acc, class Add, class Merge, class Slot>
bool
numbers_scan(uint32_t index, rvldb_qvm *qvm, rvldb_column *column, Acc init,
    bool *done, rvldb_error *error, Add &&add, Merge &&merge, Slot &&slot)
{
	*done = false;
	// Without a planned scan or a plain number column, it returns true with `done` false: not an
	// error, but the sign for the caller to go group by group.
	rvldb_slab *slab =
	    fold_scannable(qvm) ? fold_plain_number_slab(column) : nullptr;
	if (slab == nullptr)
		return true;
	try {
		// Accumulators for the groups the fold is for only (a sorted
		// page's few of many groups stay in the nearest cache).
		const fold_wanted_groups wanted(qvm);
		const size_t n_groups = wanted.size();
		// Each unit's accumulators, joined into the first's.
		std::vector<fold_lanes<Acc>> units;
		// Sized for four lanes per group, the most fold_lanes uses. With a 16-byte Acc and 100000
		// groups that is 6.4 MB a unit, so the 64 MiB limit allows at most 10 units.
		uint32_t n_units = fold_units(qvm, n_groups * 4 * sizeof(Acc));
		units.reserve(n_units);
		for (uint32_t u = 0; u < n_units; u++)
			units.emplace_back(n_groups, init);
		if (!fold_scan_numbers(qvm, slab,
		        static_cast<uint32_t>(units.size()), error,
		        [&](uint32_t s, uint32_t gi, uint64_t v) {
			        // Lanes and spans split a group's values between several accumulators. `add`
			        // and `merge` must therefore give the same result in any order, and `init`
			        // must leave the other side unchanged when merged, since some accumulators
			        // never see a value.
			        add(units[s].next(wanted.dense(gi)), v);
		        }))
			return false;
		fold_lanes<Acc> &acc = units[0];
		// Lanes are folded first, because the loop after this one reads only each unit's first
		// lane.
		for (auto &u : units)
			u.merge(merge);
		for (size_t u = 1; u < units.size(); u++)
			for (size_t g = 0; g < n_groups; g++)
				merge(acc.acc[g], units[u].acc[g]);
		*done = true;
		// A null from `slot` is a valid answer meaning the group gets no slot, so a failed
		// allocation is reported separately through `ok`.
		bool ok = true;
		return fold_set_every_group(qvm, index, error,
		           [&](uint32_t gi) {
			           void *v = slot(acc.acc[wanted.dense(gi)], &ok);
			           return ok ? v : nullptr;
		           }) &&
		    (ok ||
		        rvldb_error_set(
		            error, "memory allocation failure", ENOMEM));
	} catch (...) {
		return rvldb_error_set(
		    error, "memory allocation failure", ENOMEM);
	}
}

// The sum is unsigned 64-bit and wraps past its maximum. A sum of 0 packs into a null pointer,
// which print_number shows as 0, the same as an absent slot.
bool
sum_aggregate(uint32_t index, rvldb_qvm *qvm, rvldb *, rvldb_column *column,
    const rvldb_qvm_modifier *, uint32_t, rvldb_iterator *groups,
    rvldb_error *error)
{
	bool done;
	if (!numbers_scan(
	        index, qvm, column, uint64_t{0}, &done, error,
	        [](uint64_t &sum, uint64_t v) { sum += v; },
	        [](uint64_t &a, uint64_t b) { a += b; },
	        [](uint64_t sum, bool *) { return slot_number(sum); }))
		return false;
	if (done)
		return true;
	return numbers(
	    qvm, column, groups, error, [&](qvm_group *g, auto &&each) {
		    uint64_t sum = 0;
		    each([&](uint64_t v) { sum += v; });
		    return qvm_group_slot_set(g, index, slot_number(sum));
	    });
}

struct range_ag {
	uint64_t low, high;
};

bool
range_aggregate(uint32_t index, rvldb_qvm *qvm, rvldb *, rvldb_column *column,
    const rvldb_qvm_modifier *, uint32_t, rvldb_iterator *groups,
    rvldb_error *error)
{
	// No slot is set for a dictionary column, so it prints as 0,0 and sorts as null.
	if (column->type == RVLDB_COLUMN_T_DICTIONARY)
		return true;
	// No value yet: low above high.
	bool done;
	// With low at the maximum and high at 0, the first value replaces both: 7 gives 7,7. After any
	// value low is at most high, so low above high marks exactly the groups without numbers, and
	// these get no slot.
	if (!numbers_scan(
	        index, qvm, column, range_ag{~uint64_t{0}, 0}, &done, error,
	        [](range_ag &r, uint64_t v) {
		        r.low = v < r.low ? v : r.low;
		        r.high = v > r.high ? v : r.high;
	        },
	        [](range_ag &a, const range_ag &b) {
		        a.low = b.low < a.low ? b.low : a.low;
		        a.high = b.high > a.high ? b.high : a.high;
	        },
	        [](const range_ag &r, bool *ok) -> void * {
		        if (r.low > r.high)
			        return nullptr;
		        auto *slot =
		            static_cast<range_ag *>(malloc(sizeof(range_ag)));
		        if (slot == nullptr)
			        *ok = false;
		        else
			        *slot = r;
		        return slot;
	        }))
		return false;
	if (done)
		return true;
	return numbers(
	    qvm, column, groups, error, [&](qvm_group *g, auto &&each) {
		    range_ag *r = nullptr;
		    bool ok = true;
		    each([&](uint64_t v) {
			    if (!ok)
				    return;
			    // Allocated at the first number only, so a group without numbers keeps no slot, as
			    // in the scan.
			    if (r == nullptr) {
				    r = static_cast<range_ag *>(
				        malloc(sizeof(range_ag)));
				    if (r == nullptr) {
					    ok = rvldb_error_set(error,
					        "memory allocation failure",
					        ENOMEM);
					    return;
				    }
				    *r = {~uint64_t{0}, 0};
				    ok = qvm_group_slot_set(g, index, r);
			    }
			    if (v < r->low)
				    r->low = v;
			    if (v > r->high)
				    r->high = v;
		    });
		    return ok;
	    });
}

bool
range_asprint(rvldb_cbuf **out, void *slot, rvldb_qvm_pp *, rvldb_error *error)
{
	auto *r = static_cast<range_ag *>(slot);
	int n = r == nullptr
	    ? rvldb_cbuf_printf(out, "0,0")
	    : rvldb_cbuf_printf(out, "%" PRIu64 ",%" PRIu64, r->low, r->high);
	return n >= 0 || rvldb_error_set(error, "cbuf_printf failed", 0);
}

// Sort argument 0 picks the low end; any other argument, or none, picks the high end.
bool
range_sort_value(
    rvldb_value *out, const rvldb_sort_expr *expr, void *slot, rvldb_error *)
{
	auto *r = static_cast<range_ag *>(slot);
	if (r == nullptr)
		set_null(out);
	else if (expr != nullptr && expr->type == RVLDB_SORT_EXPR_TYPE_UINT &&
	    expr->uint == 0)
		set_u64(out, r->low);
	else
		set_u64(out, r->high);
	return true;
}

// Needs only the size of each group's row list; the column is not read.
bool
count_aggregate(uint32_t index, rvldb_qvm *qvm, rvldb *, rvldb_column *,
    const rvldb_qvm_modifier *, uint32_t, rvldb_iterator *groups,
    rvldb_error *error)
{
	return fold_groups(qvm, groups, error, [&](qvm_group *g) {
		return qvm_group_slot_set(
		    g, index, slot_number(g->rows.n_entries));
	});
}

// head, tail, first and last: one text per group.
enum text_pick { HEAD, TAIL, FIRST, LAST };

// head and tail in one row-order scan (no group's rows placed): each
// unit notes the first (head) or last (tail) row of each group the fold is
// for in its span, the spans are joined in row order, and the text of that
// row is read. A span's head scan ends once it has met every group (a
// sorted page's large groups are all met within the first rows). `done`
// when it ran.
template <text_pick Pick>
bool
text_scan(uint32_t index, rvldb_qvm *qvm, rvldb_column *column, bool *done,
    rvldb_error *error)
{
	static_assert(Pick == HEAD || Pick == TAIL);
	// Marks a group not met in a span. It must differ from every row number, since it is compared
	// with the noted rows.
	constexpr uint64_t kNone = ~uint64_t{0};
	*done = false;
	if (!fold_scannable(qvm))
		return true;
	try {
		const fold_wanted_groups wanted(qvm);
		const uint64_t n_groups = wanted.size();
		std::vector<std::vector<uint64_t>> at(
		    fold_units(qvm, n_groups * sizeof(uint64_t)));
		for (auto &a : at)
			a.assign(n_groups, kNone);
		std::vector<uint64_t> met(at.size(), 0); // each span's groups met
		if (!fold_scan_rows_units(qvm, static_cast<uint32_t>(at.size()),
		        error, [&](uint32_t s, uint32_t gi, uint64_t row) {
			        uint64_t &r = at[s][wanted.dense(gi)];
			        if (Pick == TAIL) {
				        // Rows of a span arrive in ascending order, so overwriting leaves the last
				        // one. A tail scan can't stop early, because a later row may still replace
				        // the note.
				        r = row;
				        return true;
			        }
			        if (r == kNone) {
				        r = row;
				        met[s]++;
			        }
			        // False ends this span only and is not an error. With 3 wanted groups and rows
			        // of groups 0, 0, 2, 1, met goes 1, 1, 2, 3 and the scan stops at the fourth
			        // row.
			        return met[s] < n_groups;
		        }))
			return false;
		// Spans in row order: the first span's head, the last span's tail.
		std::vector<uint64_t> &row = at[0];
		// Spans follow one another in row order. If three spans note none, 40 and 90 for a group,
		// head keeps 40, the first one noted, and tail ends with 90.
		for (size_t s = 1; s < at.size(); s++)
			for (uint64_t g = 0; g < n_groups; g++)
				if (at[s][g] != kNone &&
				    (Pick == TAIL || row[g] == kNone))
					row[g] = at[s][g];
		*done = true;
		rvldb_slab_cache cache = {};
		auto &groups = qvm->results.partition.groups;
		qvm_budget_meter meter; // a text read a group
		for (uint32_t gi = 0; gi < groups.n_entries; gi++) {
			if (!fold_wanted(qvm, gi))
				continue;
			if (meter.spent(qvm, 1, error))
				return false;
			char *text = nullptr;
			uint64_t r = row[wanted.dense(gi)];
			// kNone is tested first because it is not a row to read. If the chosen row has no
			// text, the group gets no slot; no other row is tried.
			if (r == kNone ||
			    !rvldb_column_string_value(
			        &text, &cache, column, {r}, nullptr) ||
			    text == nullptr)
				continue;
			// The slot takes over `text`, to be freed later by qvm_free_slot. It is freed here
			// only when the slot could not be set.
			if (!qvm_group_slot_set(groups.values[gi], index, text)) {
				free(text);
				return rvldb_error_set(
				    error, "memory allocation failure", ENOMEM);
			}
		}
		return true;
	} catch (...) {
		return rvldb_error_set(
		    error, "memory allocation failure", ENOMEM);
	}
}

template <text_pick Pick>
bool
text_aggregate(uint32_t index, rvldb_qvm *qvm, rvldb *, rvldb_column *column,
    const rvldb_qvm_modifier *, uint32_t, rvldb_iterator *groups,
    rvldb_error *error)
{
	// first and last skip rows without a text, so their row can't be chosen from row numbers alone
	// and they always go group by group.
	if constexpr (Pick == HEAD || Pick == TAIL) {
		bool done = false;
		if (!text_scan<Pick>(index, qvm, column, &done, error))
			return false;
		if (done)
			return true;
	}
	rvldb_slab_cache cache = {};
	return fold_groups(qvm, groups, error, [&](qvm_group *g) {
		uint32_t n = g->rows.n_entries;
		char *text = nullptr;
		auto read = [&](uint32_t i) {
			if (!rvldb_column_string_value(&text, &cache, column,
			        {g->rows.values[i]}, nullptr))
				text = nullptr;
		};
		if (n == 0)
			return true;
		// The group's rows ascend, so head and tail read exactly one end, text or not. first and
		// last move inward until a row yields a text: for rows null, "x", "y", null, first gives
		// "x" and last gives "y", while head and tail give nothing.
		if (Pick == HEAD)
			read(0);
		else if (Pick == TAIL)
			read(n - 1);
		else if (Pick == FIRST)
			for (uint32_t i = 0; i < n && text == nullptr; i++)
				read(i);
		else
			for (uint32_t i = n; i-- > 0 && text == nullptr;)
				read(i);
		if (text == nullptr)
			return true;
		if (!qvm_group_slot_set(g, index, text)) {
			free(text);
			return false;
		}
		return true;
	});
}

bool
text_asprint(rvldb_cbuf **out, void *slot, rvldb_qvm_pp *, rvldb_error *error)
{
	// A group without a text prints nothing at all, not even quotes.
	if (slot == nullptr)
		return true;
	return fold_print_stored(out, static_cast<const char *>(slot)) ||
	    rvldb_error_set(error, "cbuf_printf failed", 0);
}

bool
text_sort_value(
    rvldb_value *out, const rvldb_sort_expr *, void *slot, rvldb_error *)
{
	set_null(out);
	if (slot != nullptr) {
		out->type.type = RVLDB_TYPE_STRING;
		// Points at the slot's own text, not at a copy, so the value is good only while the slot
		// lives.
		out->value.string = static_cast<char *>(slot);
	}
	return true;
}

// object: the largest row of the group.
bool
object_aggregate(uint32_t index, rvldb_qvm *qvm, rvldb *, rvldb_column *,
    const rvldb_qvm_modifier *, uint32_t, rvldb_iterator *groups,
    rvldb_error *error)
{
	return fold_groups(qvm, groups, error, [&](qvm_group *g) {
		// All ones stands for "no row yet". A group without rows keeps it, and object_asprint and
		// object_sort_value turn it into null.
		uint64_t max = ~uint64_t{0};
		for (uint32_t i = 0; i < g->rows.n_entries; i++)
			if (max == ~uint64_t{0} || g->rows.values[i] > max)
				max = g->rows.values[i];
		return qvm_group_slot_set(g, index, slot_number(max));
	});
}

bool
object_asprint(rvldb_cbuf **out, void *slot, rvldb_qvm_pp *, rvldb_error *error)
{
	uint64_t v = number_of(slot);
	// The row number prints as quoted lowercase hex: row 255 gives "ff".
	int n = v == ~uint64_t{0}
	    ? rvldb_cbuf_printf(out, "null")
	    : rvldb_cbuf_printf(out, "\"%" PRIx64 "\"", v);
	return n >= 0 || rvldb_error_set(error, "cbuf_printf failed", 0);
}

bool
object_sort_value(
    rvldb_value *out, const rvldb_sort_expr *, void *slot, rvldb_error *)
{
	uint64_t v = number_of(slot);
	if (v == ~uint64_t{0})
		set_null(out);
	else
		set_u64(out, v);
	return true;
}

// mean, in single precision as the documents have always shown it.
float
mean_of(void *slot)
{
	// The float's bits travel in the low 32 bits of the slot number, as mean_bits made them;
	// memcpy moves them without converting the value.
	uint32_t bits = static_cast<uint32_t>(number_of(slot));
	float f;
	memcpy(&f, &bits, 4);
	return f;
}

// The mean of n values summing to `sum`, as the bits of its float.
uint32_t
mean_bits(uint64_t sum, uint64_t n)
{
	// The sum stays an integer until this one division, so splitting the rows over lanes and units
	// does not change the rounding. Sum 3 over 2 values gives 1.5; no values give 0, not a
	// division by zero.
	float mean =
	    n == 0 ? 0.0f : static_cast<float>(sum) / static_cast<float>(n);
	uint32_t bits;
	memcpy(&bits, &mean, 4);
	return bits;
}

struct mean_ag {
	uint64_t sum, n;
};

bool
mean_aggregate(uint32_t index, rvldb_qvm *qvm, rvldb *, rvldb_column *column,
    const rvldb_qvm_modifier *, uint32_t, rvldb_iterator *groups,
    rvldb_error *error)
{
	bool done;
	if (!numbers_scan(
	        index, qvm, column, mean_ag{0, 0}, &done, error,
	        [](mean_ag &m, uint64_t v) {
		        m.sum += v;
		        m.n++;
	        },
	        [](mean_ag &a, const mean_ag &b) {
		        a.sum += b.sum;
		        a.n += b.n;
	        },
	        [](const mean_ag &m, bool *) {
		        return slot_number(mean_bits(m.sum, m.n));
	        }))
		return false;
	if (done)
		return true;
	return numbers(
	    qvm, column, groups, error, [&](qvm_group *g, auto &&each) {
		    uint64_t sum = 0, n = 0;
		    each([&](uint64_t v) {
			    sum += v;
			    n++;
		    });
		    return qvm_group_slot_set(
		        g, index, slot_number(mean_bits(sum, n)));
	    });
}

bool
mean_asprint(rvldb_cbuf **out, void *slot, rvldb_qvm_pp *, rvldb_error *error)
{
	// One digit before the point and 21 after it: 1.5 prints as 1.500000000000000000000e+00.
	// Widening the float to double is exact.
	return rvldb_cbuf_printf(
	           out, "%.*e", 21, static_cast<double>(mean_of(slot))) >= 0 ||
	    rvldb_error_set(error, "cbuf_printf failed", 0);
}

bool
mean_sort_value(
    rvldb_value *out, const rvldb_sort_expr *, void *slot, rvldb_error *)
{
	*out = {};
	out->type.type = RVLDB_TYPE_F32;
	out->value.f32 = mean_of(slot);
	return true;
}

} // namespace

void
qvm_free_slot(void *slot)
{
	free(slot);
}

// Each row lists the name, then the aggregate, print, sort and free functions, which must all
// agree on the slot's form. The last entry is null for folds that pack a number into the pointer,
// such as sum or mean: there is no memory behind it to free. A fold that allocates its slot needs
// a function there, histogram its own because its list and labels are separate allocations.
const qvm_aggregate_ops aggregates[RVLDB_QUERY_P_MARKER + 1] = {
    {"unique", unique_aggregate, print_number, sort_number, nullptr},
    {"histogram", histogram_aggregate, histogram_asprint, histogram_sort_value,
        histogram_deinit},
    {"sum", sum_aggregate, print_number, sort_number, nullptr},
    {"range", range_aggregate, range_asprint, range_sort_value, qvm_free_slot},
    {"count", count_aggregate, print_number, sort_number, nullptr},
    {"bin", qvm_bin_aggregate, qvm_bin_asprint, qvm_bin_sort_value,
        qvm_free_slot},
    {"head", text_aggregate<HEAD>, text_asprint, text_sort_value,
        qvm_free_slot},
    {"tail", text_aggregate<TAIL>, text_asprint, text_sort_value,
        qvm_free_slot},
    {"object", object_aggregate, object_asprint, object_sort_value, nullptr},
    {"first", text_aggregate<FIRST>, text_asprint, text_sort_value,
        qvm_free_slot},
    {"last", text_aggregate<LAST>, text_asprint, text_sort_value,
        qvm_free_slot},
    {"distribution", qvm_distribution_aggregate, qvm_distribution_asprint,
        qvm_distribution_sort_value, qvm_distribution_deinit},
    {"mean", mean_aggregate, mean_asprint, mean_sort_value, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
