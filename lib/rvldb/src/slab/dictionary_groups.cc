// Fingerprint groups of "sha256" dictionaries: merging texts into a group
// that reads as one "%064u" text, and unmerging them again.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dictionary.h"

namespace {

// What an unmerge reports as its group name: 64 zeros, the text of group number 0, which stands
// for ungrouped.
constexpr const char *kNoGroup =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Hashes the group number alone, so a rebuilt group hashes like the one it replaces.
unsigned long
group_hash_cb(const void *key, unsigned long seed)
{
	uint32_t id = static_cast<const group *>(key)->group_id;
	return dict_murmur64a(&id, sizeof(id), seed);
}

void
group_free(void *p)
{
	free(p);
}

// The members stay uninitialised and len is 0; the caller fills the array first and raises len
// afterwards.
group *
group_new(uint32_t id, uint32_t capacity)
{
	auto *g = static_cast<group *>(
	    malloc(sizeof(group) + sizeof(uint32_t) * capacity));
	if (g == nullptr)
		return nullptr;
	g->group_id = id;
	// Pads to 64 digits, which with the zero byte fills the 65-byte field exactly. A 32-bit number
	// has at most 10 digits, hence the 54 or more leading zeros that dict_merge looks for.
	snprintf(g->group_id_str, sizeof(g->group_id_str), "%064u", id);
	g->capacity = capacity;
	// malloc creates no atomic object, so one is constructed in place before its first store.
	new (&g->len) std::atomic<uint32_t>(0);
	return g;
}

// A short write counts as a failure, just like a missing descriptor.
bool
write_at(string_column *sc, uint64_t offset, const void *p, size_t n)
{
	rvldb_file_use file(sc->file.table);
	return file.fd() >= 0 &&
	    rvldb_io_pwrite(file.fd(), p, n, static_cast<off_t>(offset)) ==
	    static_cast<ssize_t>(n);
}

} // namespace

// Appends in place while there is room, otherwise builds a larger copy and swaps it into the
// index. A group built with 3 members has capacity 6: 3 more fit, and the next one forces a
// rebuild with 7 members and capacity 14.
bool
dict_group_add(
    string_column *sc, uint32_t group_id, const uint32_t *members, size_t count)
{
	group *old = dict_group_find(sc, group_id);
	if (old != nullptr) {
		uint32_t len = old->len.load();
		if (len + count <= old->capacity) {
			memcpy(&old->fingerprints[len], members,
			    count * sizeof(uint32_t));
			// Released after the copy, so a reader that loads len with acquire finds the new slots
			// filled.
			old->len.store(static_cast<uint32_t>(len + count),
			    std::memory_order_release);
			return true;
		}
	}
	std::vector<uint32_t> all;
	if (old != nullptr)
		all.assign(
		    old->fingerprints, old->fingerprints + old->len.load());
	all.insert(all.end(), members, members + count);
	std::sort(all.begin(), all.end());
	// The removal marker is the largest 32-bit value, so sorting gathers the markers at the end:
	// {5, marker, 2} becomes {2, 5}.
	while (!all.empty() && all.back() == kRemovedMember)
		all.pop_back();
	group *g = group_new(group_id,
	    static_cast<uint32_t>(2 * (all.size() > 0 ? all.size() : 1)));
	if (g == nullptr)
		return false;
	std::copy(all.begin(), all.end(), g->fingerprints);
	g->len.store(
	    static_cast<uint32_t>(all.size()), std::memory_order_release);
	unsigned long h = CK_HS_HASH(&sc->group_index, group_hash_cb, g);
	rvldb_hs_publish(g);
	if (old != nullptr) {
		void *previous = nullptr;
		if (!ck_hs_set(&sc->group_index, h, g, &previous)) {
			// No reader has seen the new block yet, so it can be freed at once.
			free(g);
			return false;
		}
		// Readers may still be walking the old block, so its release is deferred.
		rvldb_defer(group_free, old);
	} else {
		if (!ck_hs_put(&sc->group_index, h, g)) {
			free(g);
			return false;
		}
		// Counted only for a new number and after the insertion, as dict_grouping turns true from
		// this count.
		sc->n_groups.fetch_add(1, std::memory_order_acq_rel);
	}
	if (all.size() > sc->max_group_len.load())
		sc->max_group_len.store(static_cast<uint32_t>(all.size()));
	dict_notify_unique(sc, 0, g->group_id_str, 64);
	return true;
}

bool
dict_first_seen_set(
    void *md, uint32_t id, uint64_t first_seen, rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	string_value *v = dict_by_id(sc, id);
	if (v == nullptr)
		return rvldb_error_set(error, "could not find string id", 0);
	// This offset marks a text without a record in the table to patch.
	if (v->offset == ~uint64_t{0})
		return rvldb_error_set(
		    error, "could not find file offset to patch", 0);
	v->first_seen.store(first_seen);
	// The time sits 8 bytes into the record. The check value covers it too, so it must be renewed
	// with the same time.
	if (!write_at(sc, v->offset + 8, &first_seen, sizeof(first_seen)) ||
	    !dict_seal(sc, v, v->group.load(), first_seen))
		return rvldb_error_set(
		    error, "error writing first seen update to disk", errno);
	return true;
}

// Resolves every name before changing anything, then rewrites the records, empties the old group
// slots and, for a merge, builds one new group. Without the merge flag the texts become ungrouped.
bool
dict_merge(
    rvldb_column *column, rvldb_merge_request *request, rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(column->md);
	if (column->tag == nullptr || strcmp(column->tag, "sha256") != 0 ||
	    !sc->sha256)
		return rvldb_error_set(
		    error, "trying merge operation on non sha256 column", 0);
	if (request->n_fingerprints >= (uint64_t{1} << 32))
		return rvldb_error_set(
		    error, "trying to merge too many fingerprints", 0);
	// Held to the end, so two merges cannot take the same group number or edit the same slots at
	// once.
	std::lock_guard<std::mutex> lock(sc->mutex);
	std::vector<string_value *> values;
	try {
		for (size_t i = 0; i < request->n_fingerprints; i++) {
			const char *t = request->fingerprints[i];
			if (t == nullptr)
				return rvldb_error_set(
				    error, "fingerprint not found", 0);
			uint32_t gid = dict_group_text_id(t);
			// Catches text shaped like a group name that yields no number; 64 zeros pass on to the
			// ordinary text lookup.
			if (gid == 0 && strlen(t) == 64 &&
			    strspn(t, "0") >= 54 && strspn(t, "0") < 64)
				return rvldb_error_set(
				    error, "invalid group string", 0);
			if (gid != 0) {
				// A group name stands for its live members: merging group 3 {5, 9} with text 2
				// gives a new group {2, 5, 9} and leaves group 3 with markers only.
				group *g = dict_group_find(sc, gid);
				if (g == nullptr)
					return rvldb_error_set(
					    error, "group string not found", 0);
				size_t live = 0;
				uint32_t n = g->len.load();
				for (uint32_t k = 0; k < n; k++) {
					if (g->fingerprints[k] ==
					    kRemovedMember)
						continue;
					string_value *v =
					    dict_by_id(sc, g->fingerprints[k]);
					if (v == nullptr)
						return rvldb_error_set(error,
						    "inconsitent group to "
						    "fingerprint mapping",
						    0);
					values.push_back(v);
					live++;
				}
				if (live == 0)
					return rvldb_error_set(error,
					    "tried to merge empty group", 0);
				continue;
			}
			string_value *v = dict_find(sc, t);
			if (v == nullptr)
				return rvldb_error_set(
				    error, "fingerprint not found", 0);
			values.push_back(v);
		}
	} catch (...) {
		return rvldb_error_set(error, "memory allocation error", 12);
	}
	uint32_t new_group = 0;
	if (request->merge) {
		uint32_t max = sc->max_group.load();
		if (max == 0xFFFFFFFFu)
			return rvldb_error_set(error,
			    "group space exhausted - no new groups possible",
			    0);
		new_group = max + 1;
		// Raised before any write, so a later failure skips a number instead of reusing it.
		sc->max_group.store(new_group);
	}
	// A text may be named twice, or both directly and through its group. A second pass over it
	// would find its old slot already removed and fail. Address order suffices to bring duplicates
	// together.
	std::sort(values.begin(), values.end());
	values.erase(std::unique(values.begin(), values.end()), values.end());
	std::vector<uint32_t> members;
	for (string_value *v : values) {
		uint32_t previous = v->group.load();
		// The group number sits 4 bytes into the record; 0 is written for an unmerge.
		if (!write_at(
		        sc, v->offset + 4, &new_group, sizeof(new_group)) ||
		    !dict_seal(sc, v, new_group, v->first_seen.load()))
			return rvldb_error_set(
			    error, "error writing merge update to disk", errno);
		if (previous != 0) {
			group *g = dict_group_find(sc, previous);
			bool removed = false;
			if (g != nullptr) {
				uint32_t n = g->len.load();
				for (uint32_t k = 0; k < n; k++) {
					if (g->fingerprints[k] == v->index) {
						// The slot is marked rather than closed up, because readers walk the array
						// without the mutex and skip markers.
						__atomic_store_n(
						    &g->fingerprints[k],
						    kRemovedMember,
						    __ATOMIC_RELEASE);
						removed = true;
					}
				}
			}
			if (!removed) {
				v->group.store(0, std::memory_order_release);
				return rvldb_error_set(
				    error, "invalid group index state", 0);
			}
		}
		if (!request->merge)
			v->group.store(0, std::memory_order_release);
		else
			members.push_back(v->index);
	}
	if (request->merge) {
		// The group exists before any member points at it, so readers never
		// find a member whose group is missing.
		if (!dict_group_add(
		        sc, new_group, members.data(), members.size()))
			return rvldb_error_set(
			    error, "invalid group_index state", 0);
		for (string_value *v : values)
			v->group.store(new_group, std::memory_order_release);
		snprintf(request->group_name, sizeof(request->group_name),
		    "%064u", new_group);
	} else {
		// The 65 bytes include the terminating zero.
		memcpy(request->group_name, kNoGroup, 65);
	}
	return true;
}
