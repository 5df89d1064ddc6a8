// Dictionary string columns: each distinct text gets a 32-bit identifier; a
// slab maps rows to identifiers and the append-only "string" table keeps the
// texts with their first-seen times and groups. This file holds the column's
// operations; the table's records are read in dictionary_table.cc.
#include "dictionary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fw_common.h"

namespace {

// Keeps each distinct text once and a 32-bit identifier per row. A put looks the text up without a
// lock; a new text is appended to the table under the column's mutex, then published in the
// identifier map, the hash set and the counter, and only then named by the row's cell. Reads go
// the other way, from cell to map to text, where a group may replace the text. Opening loads the
// table before it scans the cells for identifiers without a text, and syncing writes texts before
// cells. Memory that lock-free readers may still hold is freed through rvldb_defer.
constexpr unsigned long kHashSeed = 64;

unsigned long
string_hash(const void *key, unsigned long seed)
{
	auto *text = static_cast<const char *>(key);
	return dict_murmur64a(text, strlen(text), seed);
}

// `a` is the set's object, `b` the key looked up.
bool
string_compare(const void *a, const void *b)
{
	rvldb_hs_received(a);
	return strcmp(static_cast<const char *>(a),
	           static_cast<const char *>(b)) == 0;
}

// Only group_id is hashed and compared, which lets dict_group_find probe with a key that holds
// nothing else.
unsigned long
group_hash(const void *key, unsigned long seed)
{
	uint32_t id = static_cast<const group *>(key)->group_id;
	return dict_murmur64a(&id, sizeof(id), seed);
}

bool
group_compare(const void *a, const void *b)
{
	rvldb_hs_received(a);
	return static_cast<const group *>(a)->group_id ==
	    static_cast<const group *>(b)->group_id;
}

// Both sets use CK_HS_MODE_SPMC, one writer beside many readers, so inserts must be serialised;
// string_put_flags holds sc->mutex for this.
bool
hs_insert(ck_hs_t *hs, ck_hs_hash_cb_t *hf, const void *object)
{
	rvldb_hs_publish(object);
	return ck_hs_put(hs, CK_HS_HASH(hs, hf, object), object);
}

// Needs the map and both sets to be initialised, but accepts a column whose slab is still null.
// That is why string_open undoes its early failures by hand and calls this only once those three
// exist.
void
column_destroy(void *p)
{
	auto *sc = static_cast<string_column *>(p);
	uint32_t n = dict_last_id(sc);
	// Values are freed through the map because the set holds pointers to v->value, which lies
	// inside the allocation and cannot be passed to free. An identifier without a value yields
	// null, which free ignores.
	for (uint32_t i = 1; i <= n; i++)
		free(rvldb_lut_get(&sc->lut.map, i));
	ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
	void *g;
	while (ck_hs_next(&sc->group_index, &it, &g))
		free(g);
	for (auto &head : sc->listeners) {
		for (string_listener *l = head.load(); l != nullptr;) {
			string_listener *next = l->linkage;
			free(l);
			l = next;
		}
	}
	ck_hs_destroy(&sc->string);
	ck_hs_destroy(&sc->group_index);
	rvldb_lut_deinit(&sc->lut.map);
	rvldb_file_delete(sc->file.table);
	rvldb_file_delete(sc->file.check);
	if (sc->sparse != nullptr)
		rvldb_slab_close(sc->sparse);
	delete sc;
}

// Scans the row cells once after loading: raises the identifier counter
// above every identifier a row holds (a torn table must not hand out an
// identifier rows still hold; the lookup table grows only when a text takes
// one), collects the identifiers rows hold whose text
// is lost, restores page summaries a damaged header lost bits of, finds
// the rows of unique texts, and sets the presence bits of every page.
bool
scan_cells(string_column *sc, rvldb_error *error)
{
	uint32_t high = sc->lut.index.load();
	// Only identifiers up to this bound may raise the counter, so one damaged cell with a huge
	// number cannot use up the identifier space. The sum is 64-bit and cannot wrap, and the bound
	// stays fixed while high rises.
	const uint64_t plausible = uint64_t{high} + kIdentifierSlack;
	std::vector<uint32_t> lost;
	bool ok = true;
	rvldb_slab_foreach_page(sc->sparse, ~uint64_t{0}, 0,
	    [&](rvldb_page_header *page, rvldb_slab_chunk *c, uint32_t) {
		    const auto *cells = reinterpret_cast<const uint32_t *>(
		        rvldb_page_payload(page));
		    uint32_t summary[kSummaryBits / 32] = {};
		    if (!rvldb_slab_presence_ensure(sc->sparse, c))
			    ok = false;
		    for (uint32_t i = 0; i < sc->sparse->pc; i++) {
			    uint32_t id = cells[i];
			    if (id == 0)
				    continue;
			    uint32_t bit = id % kSummaryBits;
			    summary[bit / 32] |= 1u << (bit % 32);
			    string_value *v = dict_by_id(sc, id);
			    if (v == nullptr) {
				    // With the counter at 100, a cell that holds 103 without a text raises high to
				    // 103, provided the slack allows it, and the next new text then gets 104.
				    if (id != kNoString && id <= plausible &&
				        id > high)
					    high = id;
				    // This drops only runs of equal neighbours to keep the vector short. Cells 7 7
				    // 9 7 push 7 9 7, and the sort and unique after the scan leave 7 9.
				    if (lost.empty() || lost.back() != id) {
					    try {
						    lost.push_back(id);
					    } catch (...) {
						    // An allocation failure becomes a flag, so no exception passes through
						    // the page walk; it is reported once the walk ends.
						    ok = false;
					    }
				    }
			    } else if (sc->unique) {
				    v->unique_row.store(page->low + i);
			    }
		    }
		    auto *stored = reinterpret_cast<uint32_t *>(page->remnant);
		    bool missing = false;
		    // Only bits absent from the stored summary matter; extra stored bits are kept. Stored
		    // 0101 against computed 0011 lacks 0010, so the OR makes it 0111.
		    for (uint32_t k = 0; k < kSummaryBits / 32; k++)
			    missing |= (stored[k] & summary[k]) != summary[k];
		    // The summary lives in the header, outside the checksum.
		    if (missing)
			    for (uint32_t k = 0; k < kSummaryBits / 32; k++)
				    __atomic_fetch_or(&stored[k], summary[k],
				        __ATOMIC_ACQ_REL);
	    });
	if (!ok)
		return rvldb_error_set(
		    error, "memory allocation failure", ENOMEM);
	if (high > sc->lut.index.load())
		sc->lut.index.store(high);
	// The order matters beyond removing duplicates: foreach_lost_cell searches this vector with
	// binary_search.
	std::sort(lost.begin(), lost.end());
	lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
	// Without a recovery state on the slab, lost texts make the open fail. Otherwise the list is
	// kept for string_corrupted, string_corrupted_rows and a repairing string_sync.
	if (!lost.empty() && sc->sparse->recovery == 0)
		return rvldb_error_set(error,
		    "rows hold identifiers the string table lost",
		    lost.front());
	sc->lost = std::move(lost);
	return true;
}

void *
string_open(const char *path, const char *, column_definition *def,
    uint64_t flags, void *, rvldb_error *error)
{
	auto *sc = new (std::nothrow) string_column;
	if (sc == nullptr) {
		rvldb_error_set(error, "internal allocation failure", errno);
		return nullptr;
	}
	// The plain new leaves simple members unset, so they get values here before any failure path
	// can reach column_destroy, which tests sc->sparse against null.
	sc->file.table = nullptr;
	sc->file.check = nullptr;
	sc->file.offset = 0;
	sc->sparse = nullptr;
	sc->lut.index.store(0);
	sc->max_group.store(0);
	sc->max_group_len.store(1);
	sc->n_groups.store(0);
	sc->listeners[0].store(nullptr);
	sc->listeners[1].store(nullptr);
	sc->sha256 = def->tag != nullptr && strcmp(def->tag, "sha256") == 0;
	sc->unique = rvldb_column_definition_unique(def);
	auto *alloc = const_cast<ck_malloc *>(&rvldb_allocator_get()->memory);
	memset(&sc->string, 0, sizeof(sc->string));
	memset(&sc->group_index, 0, sizeof(sc->group_index));
	sc->lut.map.block.store(nullptr);
	// The text maps start at the size the string table needs, as far as its
	// length tells (they grow when puts fill them).
	unsigned long capacity = 8192;
	char table[4200];
	int n = snprintf(table, sizeof(table), "%s/string", path);
	// The limit is below the buffer size on purpose. A path of at most 4095 characters leaves room
	// for the six of ".check" and the terminator, so the later snprintf calls on the same
	// directory fit unchecked.
	if (n < 0 || static_cast<size_t>(n) >= 4096) {
		rvldb_error_set(error, "string path construction failure", 0);
		delete sc;
		return nullptr;
	}
	struct stat st;
	// A record takes at least its header and one terminator byte, so the division gives an upper
	// bound on the number of texts. Room for 100 such records gives capacity 200, room for 10
	// gives 20, raised to 64, and large tables stop at 8192.
	if (stat(table, &st) == 0)
		capacity = static_cast<unsigned long>(std::clamp<uint64_t>(2 *
		        (static_cast<uint64_t>(st.st_size) /
		            (kRecordHeader + 1)),
		    64, 8192));
	if (!rvldb_lut_init(&sc->lut.map, 1024)) {
		rvldb_error_set(error, "failed to allocate reverse map", errno);
		delete sc;
		return nullptr;
	}
	if (!ck_hs_init(&sc->string, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC,
	        string_hash, string_compare, alloc, capacity, kHashSeed)) {
		rvldb_error_set(error, "failed to construct string map", 0);
		rvldb_lut_deinit(&sc->lut.map);
		delete sc;
		return nullptr;
	}
	if (!ck_hs_init(&sc->group_index, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC,
	        group_hash, group_compare, alloc, capacity, kHashSeed)) {
		rvldb_error_set(
		    error, "failed to construct group index map", 0);
		// From here on each failure must undo what was built before it; once both sets exist,
		// column_destroy does it all.
		ck_hs_destroy(&sc->string);
		rvldb_lut_deinit(&sc->lut.map);
		delete sc;
		return nullptr;
	}
	char file[4200];
	snprintf(file, sizeof(file), "%s/column", path);
	sc->sparse =
	    rvldb_slab_open(file, 32, rvldb_slab_flags_from_open(flags), error);
	if (sc->sparse == nullptr) {
		column_destroy(sc);
		return nullptr;
	}
	// The conversion works on the path before the table is opened below. Version 1 is written to
	// the metadata only after it succeeds, so a failed conversion is tried again at the next open.
	if (def->dictionary_version == 0) {
		if (!dict_table_convert_v0(path, table, error)) {
			column_destroy(sc);
			return nullptr;
		}
		def->dictionary_version = 1;
		if (!rvldb_column_metadata_write(path, def, nullptr, error)) {
			column_destroy(sc);
			return nullptr;
		}
	}
	char check[4200];
	snprintf(check, sizeof(check), "%s/string.check", path);
	sc->file.table = rvldb_file_new(table, O_RDWR | O_CREAT, 0644);
	sc->file.check = rvldb_file_new(check, O_RDWR | O_CREAT, 0644);
	if (sc->file.table == nullptr || sc->file.check == nullptr) {
		rvldb_error_set(error, "internal allocation failure", ENOMEM);
		column_destroy(sc);
		return nullptr;
	}
	// The load must come first: scan_cells resolves cells through the map and starts from the
	// counter that the load leaves.
	if (!dict_table_load(sc, error) || !scan_cells(sc, error)) {
		column_destroy(sc);
		return nullptr;
	}
	return sc;
}

// Before a store into the cell of `row` (on a placed page): its chunk has
// presence bits.
bool
ensure_presence(string_column *sc, uint64_t row)
{
	rvldb_slab_place at;
	// A row without a place has no chunk to prepare and counts as success.
	return !rvldb_slab_place_of(sc->sparse, row, &at) ||
	    rvldb_slab_presence_ensure(sc->sparse, at.chunk);
}

// After a store into the cell of `row`: its presence bit follows it.
void
note_cell(string_column *sc, uint64_t row, const uint32_t *cell)
{
	rvldb_slab_place at;
	if (rvldb_slab_place_of(sc->sparse, row, &at))
		rvldb_slab_presence_note(sc->sparse, at,
		    static_cast<uint32_t>(row % sc->sparse->pc), cell);
}

// Stores a text, or no value for a null text, in the row. Bit 0 of flags is set only when the text
// was new to the dictionary; timestamp becomes the first-seen time of a new text and is ignored
// for a known one.
bool
string_put_flags(void *md, const char *text, rvldb_id row, uint32_t *flags,
    uint64_t timestamp, rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	uint32_t dummy;
	if (flags == nullptr)
		flags = &dummy;
	*flags = 0;
	string_value *v = nullptr;
	bool created = false;
	if (text != nullptr) {
		v = dict_find(sc, text);
		// A unique column refuses any text the dictionary already knows, even when it is the row
		// itself that holds it.
		if (v != nullptr && sc->unique)
			return rvldb_error_set(
			    error, "attempt to put non-unique string", 0);
		if (v == nullptr) {
			std::lock_guard<std::mutex> lock(sc->mutex);
			// Another put may have added the text between the lookup without the lock and taking
			// the mutex, so the search is repeated before an identifier is given out.
			v = dict_find(sc, text);
			if (v != nullptr && sc->unique)
				return rvldb_error_set(error,
				    "attempt to put non-unique string", 0);
			if (v == nullptr) {
				// Identifiers start at 1, since 0 in a cell means no value, and kNoString is
				// reserved for rows without a cell. The number is not taken until the counter is
				// stored at the end, so a failure before that leaves it free.
				uint32_t id = sc->lut.index.load() + 1;
				if (id == kNoString)
					return rvldb_error_set(error,
					    "memory allocation failure", 12);
				v = dict_value_new(
				    text, strlen(text), id, timestamp);
				// The map grows before anything is written, so the slot for this identifier exists
				// when the value is published.
				if (v == nullptr ||
				    !rvldb_lut_grow_append(&sc->lut.map, id)) {
					free(v);
					return rvldb_error_set(error,
					    "memory allocation failure", 12);
				}
				// The record reaches the table before the identifier is
				// visible: a failed write leaves no row pointing at it.
				uint8_t header[kRecordHeader];
				uint32_t group_id = 0;
				// The record holds the identifier at byte 0, the group at 4, the first-seen time
				// at 8 and the length at 16, followed by the text. The length counts the
				// terminator: "abc" is stored as 4 bytes.
				memcpy(header, &id, 4);
				memcpy(header + 4, &group_id, 4);
				memcpy(header + 8, &timestamp, 8);
				memcpy(header + 16, &v->len, 8);
				uint64_t at = sc->file.offset;
				rvldb_file_use file(sc->file.table);
				ssize_t w1 = file.fd() < 0
				    ? -1
				    : rvldb_io_pwrite(file.fd(), header,
				          sizeof(header),
				          static_cast<off_t>(at));
				ssize_t w2 =
				    w1 == static_cast<ssize_t>(sizeof(header))
				    ? rvldb_io_pwrite(file.fd(), v->value,
				          v->len,
				          static_cast<off_t>(
				              at + kRecordHeader))
				    : -1;
				// A failed dict_seal is folded into w2, so it takes the same way out as a short or
				// failed write.
				if (w2 == static_cast<ssize_t>(v->len) &&
				    !dict_seal(sc, v, 0, timestamp))
					w2 = -1;
				if (w2 != static_cast<ssize_t>(v->len)) {
					// Saved before free and the calls after it can change it. A short write may
					// leave errno at 0, in which case EIO is reported.
					int err = errno;
					free(v);
					// Whatever part landed is overwritten by the next record.
					return rvldb_error_set(error,
					    "failed to persist string",
					    err ? err : EIO);
				}
				v->offset = at;
				v->unique_row.store(row.value);
				// The map comes before the set: once the set holds the text, another put can find
				// it and store its identifier in a cell, and readers of that cell go through the
				// map.
				rvldb_lut_set(&sc->lut.map, id, v);
				if (!hs_insert(
				        &sc->string, string_hash, v->value)) {
					// Undoes the map entry. The file offset has not moved yet, so the next record
					// overwrites the bytes already written.
					rvldb_lut_set(
					    &sc->lut.map, id, nullptr);
					free(v);
					return rvldb_error_set(error,
					    "memory allocation failure", 12);
				}
				sc->file.offset = at + kRecordHeader + v->len;
				// The release store pairs with the acquire load in dict_last_id: whoever sees the
				// new count also sees the grown map and the value in it.
				sc->lut.index.store(
				    id, std::memory_order_release);
				created = true;
			}
		}
	}
	uint32_t id = v != nullptr ? v->index : 0;
	rvldb_slab_place at;
	auto *cell = static_cast<uint32_t *>(
	    rvldb_slab_malloc(sc->sparse, row.value, &at));
	if (cell == nullptr)
		return rvldb_error_set(
		    error, "block allocation failure", errno);
	// Done before the store, so running out of memory here leaves the cell as it was.
	if (!rvldb_slab_presence_ensure(sc->sparse, at.chunk))
		return rvldb_error_set(error, "memory allocation failure", 12);
	// Read once, so that the choice of store and the event below agree. The old identifier is
	// needed only for a change event; without listeners a plain release store is enough.
	bool listening = sc->listeners[RVLDB_E_CHANGE].load(
	                     std::memory_order_acquire) != nullptr;
	uint32_t old = 0;
	if (listening)
		old = __atomic_exchange_n(cell, id, __ATOMIC_ACQ_REL);
	else
		__atomic_store_n(cell, id, __ATOMIC_RELEASE);
	rvldb_slab_presence_note(sc->sparse, at,
	    static_cast<uint32_t>(row.value % sc->sparse->pc), cell);
	rvldb_page_header *page = rvldb_slab_page_of(cell);
	// Bits are only added here, so the summary can name identifiers the page no longer holds but
	// must not miss one it does. A remainder of 37 sets bit 5 of word 1.
	if (id != 0) {
		auto *summary = reinterpret_cast<uint32_t *>(page->remnant);
		uint32_t bit = id % kSummaryBits;
		__atomic_fetch_or(
		    &summary[bit / 32], 1u << (bit % 32), __ATOMIC_ACQ_REL);
	}
	rvldb_slab_page_written(
	    sc->sparse, page, text != nullptr && *text != 0);
	if (listening) {
		// The old cell may have been 0 or name a lost text; the event then carries a null text and
		// length 0. The lengths given to listeners leave out the terminator.
		string_value *ov = dict_by_id(sc, old);
		rvldb_listener_change_event ev = {row, ov ? ov->value : nullptr,
		    ov ? ov->len - 1 : 0, v ? v->value : nullptr,
		    v ? v->len - 1 : 0};
		for (string_listener *l = sc->listeners[RVLDB_E_CHANGE].load();
		     l; l = l->linkage)
			l->listener(nullptr, l->cl, RVLDB_E_CHANGE, &ev);
	}
	if (created) {
		dict_notify_unique(sc, row.value, v->value, v->len - 1);
		*flags |= 1;
		return true;
	}
	// A known text may now sit in more than one row, so its single row is forgotten and
	// string_unique refuses it from here on. A text created by this call keeps the row set above.
	if (v != nullptr)
		v->unique_row.store(kUnknownRow);
	return true;
}

bool
string_put(void *md, const char *text, rvldb_id row, rvldb_error *error)
{
	return string_put_flags(md, text, row, nullptr, 0, error);
}

// Tells three cases apart: a row without a cell is an error, a cell without a readable text
// succeeds with a null result, and otherwise the caller receives its own copy to free.
bool
string_value_op(char **out, rvldb_slab_cache *cache, void *md, rvldb_id row,
    rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	uint32_t id = dict_cell(sc, row.value, cache);
	if (id == kNoString)
		return rvldb_error_set(error, "no data for ID", 0);
	*out = nullptr;
	string_value *v = dict_by_id(sc, id);
	if (v == nullptr)
		return true;
	const char *text = dict_read_text(sc, v, dict_grouping(sc));
	if (text == nullptr)
		return true;
	*out = strdup(text);
	if (*out == nullptr)
		return rvldb_error_set(error, "allocation failure", 0);
	return true;
}

// With copy set, the value owns a duplicate; without it, the value points into the dictionary's
// own memory and must not outlive it. The type is set last, so a failed copy leaves it untouched.
bool
fill_string(rvldb_value *out, const char *text, bool copy, bool bijective)
{
	if (copy) {
		out->value.string = strdup(text);
		if (out->value.string == nullptr)
			return false;
		out->flags.is_owned = true;
	} else {
		out->value.string = const_cast<char *>(text);
		out->flags.is_bijective = bijective;
	}
	out->type.type = RVLDB_TYPE_STRING;
	return true;
}

bool
string_get(rvldb_value *out, rvldb_slab_cache *cache, void *md, rvldb_id row,
    unsigned flags, rvldb_error *)
{
	auto *sc = static_cast<string_column *>(md);
	rvldb_value_release(out);
	string_value *v = dict_by_id(sc, dict_cell(sc, row.value, cache));
	if (v == nullptr)
		return true;
	const char *text = dict_read_text(sc, v, true);
	if (text != nullptr)
		fill_string(out, text, flags & RVLDB_VALUE_COPY, true);
	return true;
}

// Does not fail for missing data: a row without a cell gives kNoString, and a cell without a value
// gives 0.
bool
string_get_raw(uint32_t *out, rvldb_slab_cache *cache, void *md, rvldb_id row,
    rvldb_error *)
{
	*out = dict_cell(static_cast<string_column *>(md), row.value, cache);
	return true;
}

bool
string_exists(bool *out, void *md, rvldb_id row, rvldb_error *)
{
	auto *sc = static_cast<string_column *>(md);
	*out = dict_by_id(sc, dict_cell(sc, row.value, nullptr)) != nullptr;
	return true;
}

// Only the cell goes back to 0; the text keeps its identifier and its record, and the page's
// summary bit stays set.
bool
string_clear(void *md, rvldb_id row, rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	auto *cell = static_cast<uint32_t *>(
	    rvldb_slab_lookup(sc->sparse, row.value, nullptr, nullptr));
	if (cell == nullptr)
		return true;
	if (!ensure_presence(sc, row.value))
		return rvldb_error_set(error, "memory allocation failure", 12);
	// The presence bit follows the cell, so the store must come before note_cell, and the presence
	// bits must have been ensured before both.
	__atomic_store_n(cell, 0, __ATOMIC_RELEASE);
	note_cell(sc, row.value, cell);
	rvldb_slab_page_written(sc->sparse, rvldb_slab_page_of(cell), false);
	return true;
}

bool
string_unique(void *md, rvldb_id *row, const char *text, rvldb_error *error)
{
	string_value *v = dict_find(static_cast<string_column *>(md), text);
	if (v == nullptr)
		return rvldb_error_set(error, "unknown value", 0);
	uint64_t r = v->unique_row.load();
	if (r == kUnknownRow)
		return rvldb_error_set(error, "value not unique", 0);
	row->value = r;
	return true;
}

// A null text maps to key 0, the same number an empty cell holds. An empty text is a text like any
// other and has its own identifier once it was put.
bool
string_key_get(uint64_t *key, void *md, const char *text, rvldb_error *error)
{
	if (text == nullptr) {
		*key = 0;
		return true;
	}
	string_value *v = dict_find(static_cast<string_column *>(md), text);
	if (v == nullptr)
		return rvldb_error_set(error, "no such value", 0);
	*key = v->index;
	return true;
}

bool
string_key_value_get(rvldb_value *out, void *md, uint64_t key, unsigned flags,
    rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	string_value *v = dict_by_id(sc, key);
	if (v == nullptr)
		return rvldb_error_set(error, "no such key", 0);
	// The text is resolved before out is released, so an unknown key or group leaves the caller's
	// old value in place.
	const char *text = dict_read_text(sc, v, dict_grouping(sc));
	if (text == nullptr)
		return rvldb_error_set(error, "group consistency problem", 0);
	rvldb_value_release(out);
	if (!fill_string(out, text, flags & RVLDB_VALUE_COPY,
	        flags & RVLDB_VALUE_BIJECTIVE))
		return rvldb_error_set(error, "allocation failure", ENOMEM);
	return true;
}

// This is the highest identifier, not a count of texts: scan_cells may have raised it past
// identifiers whose texts are lost.
uint64_t
string_key_count(void *md)
{
	return static_cast<string_column *>(md)->lut.index.load(
	    std::memory_order_acquire);
}

void *
listen_add(void *md, rvldb_listen_event event, rvldb_listener_cb_t *cb,
    void *arg, rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	auto *l =
	    static_cast<string_listener *>(malloc(sizeof(string_listener)));
	if (l == nullptr) {
		rvldb_error_set(error, "listener allocation failure", 0);
		return nullptr;
	}
	// The mutex orders only those who change the list. Puts walk it without the lock, so the node
	// is filled in completely before the release store makes it the head.
	std::lock_guard<std::mutex> lock(sc->mutex);
	*l = {cb, arg, sc, event, sc->listeners[event].load()};
	sc->listeners[event].store(l, std::memory_order_release);
	return l;
}

void *
string_listen_unique(
    void *md, rvldb_listener_cb_t *cb, void *arg, rvldb_error *error)
{
	return listen_add(md, RVLDB_E_UNIQUE, cb, arg, error);
}

void *
string_listen_change(
    void *md, rvldb_listener_cb_t *cb, void *arg, rvldb_error *error)
{
	return listen_add(md, RVLDB_E_CHANGE, cb, arg, error);
}

void
listener_free(void *p)
{
	free(p);
}

// Unlinks the listener under the mutex but defers the free, because a put may be walking the list
// at that moment. The node's own linkage stays intact, so such a walker still reaches the rest.
void
string_listen_destroy(void *p)
{
	auto *l = static_cast<string_listener *>(p);
	string_column *sc = l->column;
	{
		std::lock_guard<std::mutex> lock(sc->mutex);
		string_listener *prev = nullptr;
		for (string_listener *it = sc->listeners[l->event].load(); it;
		     it = it->linkage) {
			if (it != l) {
				prev = it;
				continue;
			}
			if (prev == nullptr)
				sc->listeners[l->event].store(
				    l->linkage, std::memory_order_release);
			else
				prev->linkage = l->linkage;
			break;
		}
	}
	rvldb_defer(listener_free, l);
}

// Visits the cells of rows holding an identifier whose text the string
// table lost: fn(page, cell index).
template <class Fn>
void
foreach_lost_cell(string_column *sc, Fn &&fn)
{
	// Callers hold sc->mutex, as string_sync can empty sc->lost. The cells themselves are read
	// atomically because puts do not take the mutex to store them.
	rvldb_slab_foreach_page(
	    sc->sparse, ~uint64_t{0}, 0, [&](rvldb_page_header *page) {
		    auto *cells =
		        reinterpret_cast<uint32_t *>(rvldb_page_payload(page));
		    for (uint32_t i = 0; i < sc->sparse->pc; i++) {
			    uint32_t id =
			        __atomic_load_n(&cells[i], __ATOMIC_ACQUIRE);
			    if (id != 0 &&
			        std::binary_search(
			            sc->lost.begin(), sc->lost.end(), id))
				    fn(page, i);
		    }
	    });
}

bool
string_sync(void *md, unsigned flags, rvldb_progress_cb_t *progress,
    void *closure, rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	if (flags & RVLDB_SYNC_REPAIRED) {
		// Rows whose text is lost become rows without a value.
		std::lock_guard<std::mutex> lock(sc->mutex);
		if (!sc->lost.empty()) {
			foreach_lost_cell(
			    sc, [&](rvldb_page_header *page, uint32_t i) {
				    auto *cells = reinterpret_cast<uint32_t *>(
				        rvldb_page_payload(page));
				    // No call to ensure_presence is needed here: scan_cells made the presence bits
				    // of the pages it walked, and a failure there would have stopped the open.
				    __atomic_store_n(
				        &cells[i], 0, __ATOMIC_RELEASE);
				    note_cell(sc, page->low + i, &cells[i]);
				    rvldb_slab_page_written(
				        sc->sparse, page, false);
			    });
			// Emptied only after the cells are zeroed, since the walk searches this list; from
			// then on string_corrupted no longer reports lost texts.
			sc->lost.clear();
		}
	}
	// The texts reach the disk before the cells that name them.
	for (rvldb_file *f : {sc->file.table, sc->file.check}) {
		if (f == nullptr)
			continue;
		rvldb_file_use file(f);
		if (file.fd() < 0)
			return rvldb_error_set(error, "write-back failed",
			    errno != 0 ? errno : EIO);
		if (fdatasync(file.fd()) != 0)
			return rvldb_error_set(error, "write-back failed", errno);
	}
	return rvldb_slab_msync(sc->sparse, flags, progress, closure, error);
}

bool
string_page_offset(
    void *md, rvldb_id row, rvldb_slab_off_t *out, rvldb_error *error)
{
	if (!rvldb_slab_page_offset(
	        static_cast<string_column *>(md)->sparse, row.value, out))
		return rvldb_error_set(error, "slab_page_offset failure", 0);
	return true;
}

bool
string_corrupted(void *md, rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	if (rvldb_slab_corrupted(sc->sparse, error))
		return true;
	std::lock_guard<std::mutex> lock(sc->mutex);
	if (sc->lost.empty())
		return false;
	// rvldb_error_set returns false, as its use in failing returns shows, so the negation reports
	// true for corrupted while still filling in the error.
	return !rvldb_error_set(error,
	    "rows hold identifiers the string table lost", sc->lost.front());
}

bool
string_corrupted_rows(void *md, rvldb_sb *sb, rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	if (!rvldb_slab_corrupted_rows(sc->sparse, sb, error))
		return false;
	std::lock_guard<std::mutex> lock(sc->mutex);
	bool ok = true;
	if (!sc->lost.empty())
		foreach_lost_cell(sc, [&](rvldb_page_header *page, uint32_t i) {
			// After the first failure no more rows are added, though the walk itself runs to its
			// end. Each lost cell adds the half-open range of one row, so cell 3 of a page
			// starting at 4096 adds 4099 to 4100.
			ok = ok &&
			    rvldb_sb_set_range(
			        sb, page->low + i, page->low + i + 1, error);
		});
	return ok;
}

// A file that is already gone counts as removed. The column is handed over for destruction even
// when a removal fails, so md must not be used after this call, whatever it returns.
bool
string_unlink(void *md, const char *path, rvldb_error *error)
{
	auto *sc = static_cast<string_column *>(md);
	char table[4200];
	bool ok = true;
	int n = snprintf(table, sizeof(table), "%s/string", path);
	if (n < 0 || static_cast<size_t>(n) >= 4096)
		ok = rvldb_error_set(error, "path construction failed", 0);
	else if (unlink(table) != 0 && errno != ENOENT)
		ok = rvldb_error_set(error, "dictionary removal failed", errno);
	if (ok && n + 6 < static_cast<int>(sizeof(table))) {
		// The seven bytes include the terminator and start where the old one stood: "/d/string"
		// has n 9 and becomes "/d/string.check".
		memcpy(table + n, ".check", 7);
		if (unlink(table) != 0 && errno != ENOENT)
			ok = rvldb_error_set(
			    error, "dictionary removal failed", errno);
	}
	// The slab file is removed even if the dictionary files failed, but the first error is the one
	// reported.
	if (unlink(sc->sparse->file.path) != 0 && ok)
		ok = rvldb_error_set(error, "slab removal failed", errno);
	rvldb_defer(column_destroy, sc);
	return ok;
}

void
string_close(void *md)
{
	rvldb_defer(column_destroy, md);
}

rvldb_column_interface
make()
{
	rvldb_column_interface i = {};
	i.string.put = string_put;
	i.string.put_flags = string_put_flags;
	i.string.filter = dict_filter;
	i.string.regexec = dict_regexec;
	i.string.value = string_value_op;
	i.string.unique = string_unique;
	i.string.get_raw = string_get_raw;
	i.string.set_first_seen = dict_first_seen_set;
	i.string.merge = dict_merge;
	i.exists = string_exists;
	i.clear = string_clear;
	i.key_get = string_key_get;
	i.key_value_get = string_key_value_get;
	i.key_count = string_key_count;
	i.get = string_get;
	i.post_init = dict_post_init;
	i.open = string_open;
	i.unlink = string_unlink;
	i.sync = string_sync;
	i.page_offset = string_page_offset;
	i.statistics = dict_statistics;
	i.listen.create[RVLDB_E_UNIQUE] = string_listen_unique;
	i.listen.create[RVLDB_E_CHANGE] = string_listen_change;
	i.listen.destroy = string_listen_destroy;
	i.recovery.corrupted = string_corrupted;
	i.recovery.corrupted_rows = string_corrupted_rows;
	i.close = string_close;
	return i;
}

const rvldb_column_interface dictionary_interface = make();

} // namespace

void
dict_close(int fd)
{
	while (close(fd) != 0 && errno == EINTR) {
	}
}

// The structure and its text share one allocation, so a single free releases both. The stored len
// counts the terminator, 4 for "abc", which is why callers subtract 1. The offset stays at all
// ones until a record has been written.
string_value *
dict_value_new(
    const char *text, size_t len, uint32_t index, uint64_t first_seen)
{
	auto *v =
	    static_cast<string_value *>(malloc(sizeof(string_value) + len + 1));
	if (v == nullptr)
		return nullptr;
	new (&v->unique_row) std::atomic<uint64_t>(kUnknownRow);
	v->offset = ~uint64_t{0};
	v->index = index;
	new (&v->group) std::atomic<uint32_t>(0);
	new (&v->first_seen) std::atomic<uint64_t>(first_seen);
	v->len = len + 1;
	memcpy(v->value, text, len);
	v->value[len] = 0;
	return v;
}

bool
dict_value_insert(string_column *sc, string_value *v)
{
	return hs_insert(&sc->string, string_hash, v->value);
}

// The hash is taken from the text, and the set and map let go of the value before it is freed. The
// free is immediate, not deferred, so the caller must know that no reader still holds the value.
void
dict_value_drop(string_column *sc, string_value *v)
{
	unsigned long h = CK_HS_HASH(&sc->string, string_hash, v->value);
	ck_hs_remove(&sc->string, h, v->value);
	rvldb_lut_set(&sc->lut.map, v->index, nullptr);
	free(v);
}

// MurmurHash64A; rvldb links nothing of the server, so it keeps its own copy.
unsigned long
dict_murmur64a(const void *key, size_t len, uint64_t seed)
{
	const uint64_t m = 0xc6a4a7935bd1e995ull;
	const int r = 47;
	uint64_t h = seed ^ (len * m);
	const auto *data = static_cast<const uint8_t *>(key);
	// End of the whole 8-byte blocks: 11 bytes give one block and a tail of 3.
	const uint8_t *end = data + (len / 8) * 8;
	while (data != end) {
		uint64_t k;
		// The copy avoids an unaligned read, since texts can start at any address.
		memcpy(&k, data, 8);
		data += 8;
		k *= m;
		k ^= k >> r;
		k *= m;
		h ^= k;
		h *= m;
	}
	// The cases fall through, so a tail of 3 mixes in bytes 2, 1 and 0 and then multiplies once. A
	// length divisible by 8 matches no case and skips that multiplication.
	switch (len & 7) {
	case 7:
		h ^= uint64_t{data[6]} << 48;
		[[fallthrough]];
	case 6:
		h ^= uint64_t{data[5]} << 40;
		[[fallthrough]];
	case 5:
		h ^= uint64_t{data[4]} << 32;
		[[fallthrough]];
	case 4:
		h ^= uint64_t{data[3]} << 24;
		[[fallthrough]];
	case 3:
		h ^= uint64_t{data[2]} << 16;
		[[fallthrough]];
	case 2:
		h ^= uint64_t{data[1]} << 8;
		[[fallthrough]];
	case 1:
		h ^= uint64_t{data[0]};
		h *= m;
	}
	h ^= h >> r;
	h *= m;
	h ^= h >> r;
	return h;
}

// The set stores pointers to the text inside a value, so a hit is turned back into the value that
// surrounds it. A null result means the text is unknown.
string_value *
dict_find(string_column *sc, const char *text)
{
	unsigned long h = CK_HS_HASH(&sc->string, string_hash, text);
	auto *found =
	    static_cast<const char *>(ck_hs_get(&sc->string, h, text));
	rvldb_hs_received(found);
	return found != nullptr ? string_value_of(found) : nullptr;
}

// Both marker numbers, 0 for no value and kNoString for no cell, give null, so the result of
// dict_cell can be passed in unchecked. A lost text gives null too.
string_value *
dict_by_id(const string_column *sc, uint64_t id)
{
	if (id == 0 || id == kNoString)
		return nullptr;
	return static_cast<string_value *>(rvldb_lut_get(&sc->lut.map, id));
}

uint32_t
dict_last_id(const string_column *sc)
{
	// The counter first: a writer grows the table before it raises it.
	uint32_t n = sc->lut.index.load(std::memory_order_acquire);
	uint32_t capacity = rvldb_lut_capacity(&sc->lut.map);
	// Slot 0 is unused, so capacity - 1 is the highest identifier the map can hold. A counter
	// raised by scan_cells can lie beyond it: 5000 with capacity 1024 gives 1023. The test for 0
	// keeps the subtraction from wrapping.
	return capacity == 0 ? 0 : std::min(n, capacity - 1);
}

group *
dict_group_find(string_column *sc, uint32_t id)
{
	struct {
		uint32_t group_id;
	} key = {id};
	// The callbacks cast the key to a group, which reads the right bytes only while group_id is
	// the first member.
	static_assert(offsetof(group, group_id) == 0);
	unsigned long h = CK_HS_HASH(&sc->group_index, group_hash, &key);
	auto *found =
	    static_cast<group *>(ck_hs_get(&sc->group_index, h, &key));
	rvldb_hs_received(found);
	return found;
}

uint32_t
dict_group_text_id(const char *text)
{
	size_t zeros = 0;
	while (text[zeros] == '0')
		zeros++;
	// Accepts exactly 64 characters with 54 to 63 leading zeros, leaving at most ten digits. 62
	// zeros followed by 42 give 42; 64 zeros are refused because 0 means no group.
	if (zeros < 54 || zeros == 64 || strlen(text) != 64)
		return 0;
	uint64_t v = 0;
	for (size_t i = zeros; i < 64; i++) {
		if (text[i] < '0' || text[i] > '9')
			return 0;
		v = v * 10 + static_cast<uint64_t>(text[i] - '0');
		// Ten digits can exceed 32 bits: a tail of 4294967295 is accepted, while 4294967296
		// returns 0.
		if (v > 0xFFFFFFFFull)
			return 0;
	}
	return static_cast<uint32_t>(v);
}

// Returns null when the value names a group that is not in the index, so callers must check. The
// returned text still belongs to the value or the group.
const char *
dict_read_text(string_column *sc, string_value *v, bool apply_groups)
{
	uint32_t g = v->group.load(std::memory_order_acquire);
	if (!apply_groups || g == 0)
		return v->value;
	group *gr = dict_group_find(sc, g);
	return gr != nullptr ? gr->group_id_str : nullptr;
}

uint32_t
dict_cell(string_column *sc, uint64_t row, rvldb_slab_cache *cache)
{
	auto *cell = static_cast<const uint32_t *>(
	    rvldb_slab_lookup(sc->sparse, row, cache, nullptr));
	// The acquire load pairs with the release store of a put, so a reader that sees an identifier
	// also sees the value published before it.
	return cell != nullptr ? __atomic_load_n(cell, __ATOMIC_ACQUIRE)
	                       : kNoString;
}

// string_put_flags calls this after its lock has gone out of scope, so a callback may add or
// remove listeners, which takes the same mutex, without blocking itself.
void
dict_notify_unique(
    string_column *sc, uint64_t row, const char *text, size_t len)
{
	rvldb_listener_unique_event ev = {{row}, text, len};
	for (string_listener *l = sc->listeners[RVLDB_E_UNIQUE].load(); l;
	     l = l->linkage)
		l->listener(nullptr, l->cl, RVLDB_E_UNIQUE, &ev);
}

bool
dict_statistics(void *md, rvldb_column_stats *out, rvldb_error *)
{
	// Judged by the slab alone; texts in the dictionary do not count as use.
	out->usage = rvldb_slab_used(static_cast<string_column *>(md)->sparse)
	    ? RVLDB_COLUMN_USED
	    : RVLDB_COLUMN_UNUSED;
	return true;
}

void
rvldb_dictionary_register()
{
	RVLDB_INVARIANT(_rvldb_column_register(
	                    RVLDB_COLUMN_T_DICTIONARY, &dictionary_interface),
	    "each built-in type is registered once, into its own slot");
}
