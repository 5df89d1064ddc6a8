// The distribution fold: each group's values with their row counts, the
// most frequent first when printed.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

#include "fold.h"

namespace {

constexpr uint32_t kDefaultLimit = 64;

struct dist_key {
	rvldb_value value;
	uint64_t count;
};

struct dist {
	// Set from keys.size() once a group is folded, and includes the key for rows without a value.
	uint64_t n_keys;
	// Rows counted in the group, including those without a value.
	uint64_t count;
	// Rows whose key falls beyond limit, worked out only when printing.
	uint64_t tail_count;
	// Bounds the keys printed, not the keys kept.
	uint32_t limit;
	std::vector<dist_key> keys; // in order of first occurrence
};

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

dist *
dist_new(uint32_t limit)
{
	auto *d = new (std::nothrow) dist;
	if (d == nullptr)
		return nullptr;
	d->n_keys = d->count = d->tail_count = 0;
	d->limit = limit;
	return d;
}

// Every group's distribution of a plain dictionary in one row-order scan,
// the rows counted into one small array (a count per group and identifier),
// when that array is small: `done` when it ran.
bool
dist_scan(uint32_t index, rvldb_qvm *qvm, string_column *sc, uint32_t limit,
    bool *done, rvldb_error *error)
{
	constexpr uint64_t kMaxCells = uint64_t{1} << 22;
	auto &groups = qvm->results.partition.groups;
	const uint64_t n_groups = groups.n_entries;
	// Taken once, so an identifier at or past this bound is counted as having no text.
	const uint64_t n_ids = sc->lut.index.load() + 2;
	const uint64_t width = n_ids + 1; // the last slot: rows without a text
	*done = false;
	// Dividing avoids overflow in the product and keeps cell numbers within 32 bits. With a width
	// of 1003, 4181 groups pass and 4182 do not. Returning true with done unset sends the caller
	// on to the group-by-group fold.
	if (n_groups == 0 || width > kMaxCells / n_groups)
		return true;
	std::vector<dist *> of_group(n_groups);
	for (uint64_t gi = 0; gi < n_groups; gi++) {
		if (!fold_wanted(qvm, static_cast<uint32_t>(gi)))
			continue;
		dist *d = dist_new(limit);
		if (d == nullptr ||
		    !qvm_group_slot_set(groups.values[gi], index, d)) {
			// The slot did not take the record, so it is still owned here. Deleting null is
			// harmless.
			delete d;
			return rvldb_error_set(
			    error, "failed allocating dist", 0);
		}
		d->count = groups.values[gi]->rows.n_entries;
		of_group[gi] = d;
	}
	// Each identifier's slot: itself when it has a text, else the last.
	std::vector<uint32_t> slot(n_ids);
	for (uint64_t id = 0; id < n_ids; id++)
		slot[id] = dict_by_id(sc, id) != nullptr
		    ? static_cast<uint32_t>(id)
		    : static_cast<uint32_t>(n_ids);
	// Each unit's count per cell (group and slot), and its cells in order
	// of their first row: each group's values in order of first
	// occurrence. The units' counts join into the first's, the cells
	// first seen on a later unit following those of the units before it.
	const uint64_t cells = n_groups * width;
	struct unit {
		std::vector<uint32_t> count;
		std::vector<uint32_t> first;
	};
	std::vector<unit> units(fold_units(qvm, cells * sizeof(uint32_t)));
	for (unit &u : units)
		u.count.assign(cells, 0);
	if (!fold_scan_units(qvm, sc->sparse,
	        static_cast<uint32_t>(units.size()), error,
	        [&](uint32_t s, uint32_t gi, const uint8_t *cell) {
		        uint32_t id = fold_dict_id(cell);
		        // With 10 identifiers the width is 11, so identifier 3 in group 2 lands in cell 2
		        // * 11 + 3 = 25. Further down, 25 / 11 and 25 % 11 give back the group and the
		        // slot.
		        uint64_t c =
		            gi * width + (id < n_ids ? slot[id] : n_ids);
		        // Each unit writes only to its own arrays, so no counter is shared during the
		        // scan.
		        unit &u = units[s];
		        if (u.count[c]++ == 0)
			        u.first.push_back(static_cast<uint32_t>(c));
	        }))
		return false;
	std::vector<uint64_t> count(cells, 0);
	std::vector<uint32_t> first;
	for (unit &u : units) {
		for (uint32_t c : u.first) {
			// A zero total means no earlier unit saw this cell, which keeps the cell from being
			// listed twice.
			if (count[c] == 0)
				first.push_back(c);
			count[c] += u.count[c];
		}
		// Frees the unit's arrays as soon as they are merged.
		u = {};
	}
	for (uint32_t c : first) {
		uint64_t s = c % width;
		string_value *v = s < n_ids ? dict_by_id(sc, s) : nullptr;
		// of_group is null for groups that are not wanted, so this relies on the scan passing
		// cells of wanted groups only.
		of_group[c / width]->keys.push_back({dict_key(v), count[c]});
	}
	for (dist *d : of_group)
		if (d != nullptr)
			d->n_keys = d->keys.size();
	*done = true;
	return true;
}

} // namespace

bool
qvm_distribution_aggregate(uint32_t index, rvldb_qvm *qvm, rvldb *,
    rvldb_column *column, const rvldb_qvm_modifier *modifiers,
    uint32_t n_modifiers, rvldb_iterator *groups, rvldb_error *error)
{
	// Only the first modifier is read, and it is taken as the limit.
	uint32_t limit = n_modifiers > 0 ? modifiers[0].v.limit : kDefaultLimit;
	string_column *sc = fold_plain_dictionary(column);
	// Tries the single scan first. If that declines, the fold below visits each group's rows,
	// indexing a plain dictionary by identifier and hashing the values of other columns.
	if (sc != nullptr && fold_scannable(qvm)) {
		bool done = false;
		try {
			if (!dist_scan(index, qvm, sc, limit, &done, error))
				return false;
		} catch (...) {
			return rvldb_error_set(
			    error, "dist key insert failed", 0);
		}
		if (done)
			return true;
	}
	std::vector<uint32_t>
	    slot_of; // raw identifier -> key index + 1, per group
	std::vector<uint32_t> touched;
	if (sc != nullptr)
		slot_of.assign(sc->lut.index.load() + 2, 0);
	rvldb_slab_cache cache = {};
	return fold_groups(qvm, groups, error, [&](qvm_group *g) {
		dist *d = dist_new(limit);
		if (d == nullptr || !qvm_group_slot_set(g, index, d)) {
			delete d;
			return rvldb_error_set(
			    error, "failed allocating dist", 0);
		}
		try {
			if (sc != nullptr) {
				// Plays the part of slot_of for rows without a text, and starts at 0 again for
				// each group.
				uint32_t null_slot = 0;
				d->count += g->rows.n_entries;
				fold_cells(sc->sparse, g, &cache,
				    [&](const uint8_t *cell) {
					    uint32_t id = fold_dict_id(cell);
					    if (id < slot_of.size() &&
					        slot_of[id] !=
					            0) { // a text seen in the group
						    d->keys[slot_of[id] - 1]
						        .count++;
						    return;
					    }
					    string_value *v =
					        id < slot_of.size()
					        ? dict_by_id(sc, id)
					        : nullptr;
					    // k refers to the stored entry, so setting it below records the new key
					    // for later rows. Zero means not seen yet, which is why positions are
					    // stored plus one.
					    uint32_t &k = v != nullptr
					        ? slot_of[id]
					        : null_slot;
					    if (k == 0) {
						    if (v != nullptr)
							    touched.push_back(
							        id);
						    d->keys.push_back(
						        {dict_key(v), 0});
						    k = static_cast<uint32_t>(
						        d->keys.size());
					    }
					    d->keys[k - 1].count++;
				    });
				// Resets only the entries this group used, so the cost follows its distinct texts
				// and not the size of the dictionary.
				for (uint32_t id : touched)
					slot_of[id] = 0;
				touched.clear();
			} else {
				std::unordered_map<rvldb_value, size_t,
				    value_hash, value_eq>
				    seen;
				for (uint32_t i = 0; i < g->rows.n_entries;
				     i++) {
					rvldb_value v = {};
					// A value that cannot be read is counted under the null key.
					if (!rvldb_column_value_get(&v, &cache,
					        column, {g->rows.values[i]}, 0,
					        nullptr))
						v.type.type = RVLDB_TYPE_NULL;
					auto it = seen.find(v);
					if (it == seen.end()) {
						rvldb_value copy;
						// v is released at the end of each turn, so the key must be a copy.
						// qvm_distribution_deinit releases it through keys.
						qvm_value_copy(&copy, &v);
						d->keys.push_back({copy, 0});
						it = seen.emplace(copy,
						             d->keys.size() - 1)
						         .first;
					}
					d->keys[it->second].count++;
					d->count++;
					rvldb_value_release(&v);
				}
			}
		} catch (...) {
			return rvldb_error_set(
			    error, "dist key insert failed", 0);
		}
		d->n_keys = d->keys.size();
		return true;
	});
}

bool
qvm_distribution_asprint(
    rvldb_cbuf **out, void *slot, rvldb_qvm_pp *, rvldb_error *error)
{
	auto *d = static_cast<dist *>(slot);
	if (d == nullptr)
		return rvldb_cbuf_printf(out, "{\"keys\":0}") >= 0 ||
		    rvldb_error_set(error, "cbuf_printf failed", 0);
	// Ties keep their order of first occurrence, so documents are stable.
	std::stable_sort(d->keys.begin(), d->keys.end(),
	    [](const dist_key &a, const dist_key &b) {
		    return a.count > b.count;
	    });
	// With counts 5, 3 and 2 and a limit of 2, the two printed keys cover 8 of 10 rows and the
	// tail is 2. "keys" still reports 3.
	size_t k = std::min<uint64_t>(d->n_keys, d->limit);
	uint64_t shown = 0;
	for (size_t i = 0; i < k; i++)
		shown += d->keys[i].count;
	d->tail_count = d->count - shown;
	bool ok =
	    rvldb_cbuf_printf(out, "{\"keys\":%" PRIu64 ",", d->n_keys) >= 0;
	if (ok && d->tail_count != 0)
		ok = rvldb_cbuf_printf(
		         out, "\"tail\":%" PRIu64 ",", d->tail_count) >= 0;
	ok = ok && rvldb_cbuf_append(out, "\"vals\":[", 8);
	for (size_t i = 0; ok && i < k; i++) {
		ok = (i == 0 || rvldb_cbuf_append(out, ",", 1)) &&
		    rvldb_cbuf_append(out, "[\"", 2) &&
		    fold_print_value(out, &d->keys[i].value) &&
		    rvldb_cbuf_printf(
		        out, "\",%" PRIu64 "]", d->keys[i].count) >= 0;
	}
	ok = ok && rvldb_cbuf_append(out, "]}", 2);
	return ok || rvldb_error_set(error, "cbuf_printf failed", 0);
}

// Groups sort by their number of distinct keys, and a group without a slot sorts as null.
bool
qvm_distribution_sort_value(
    rvldb_value *out, const rvldb_sort_expr *, void *slot, rvldb_error *)
{
	*out = {};
	out->type.type = RVLDB_TYPE_NULL;
	if (slot != nullptr) {
		out->type.type = RVLDB_TYPE_U64;
		out->value.u64 = static_cast<dist *>(slot)->n_keys;
	}
	return true;
}

// The slot must not be null. The keys' values are released first, because deleting the record
// frees only the vector that holds them.
void
qvm_distribution_deinit(void *slot)
{
	auto *d = static_cast<dist *>(slot);
	for (auto &k : d->keys)
		rvldb_value_release(&k.value);
	delete d;
}
