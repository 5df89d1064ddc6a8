// Dictionary string columns: state shared by the dictionary's files.
#pragma once

extern "C" {
#include <ck_hs.h>
}

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "../hs_publish.h"
#include "../internal.h"
#include "rvldb/slab.h"

constexpr uint32_t kNoString = 0xFFFFFFFFu;
constexpr uint32_t kRemovedMember = 0xFFFFFFFFu;
constexpr uint64_t kUnknownRow = ~uint64_t{0};
constexpr uint64_t kRecordHeader = 24;
// Identifiers that a string table may skip (puts that failed after taking an
// identifier) before a record's identifier counts as damage on load.
constexpr uint64_t kIdentifierSlack = uint64_t{1} << 20;
constexpr uint32_t kSummaryBits = 320;

// A text of the dictionary; the hash set holds pointers to `value`.
struct string_value {
	std::atomic<uint64_t> unique_row;
	uint64_t offset;
	uint32_t index;
	std::atomic<uint32_t> group;
	std::atomic<uint64_t> first_seen;
	uint64_t len; // with the terminating zero byte
	char value[];
};

inline string_value *
string_value_of(const char *text)
{
	return reinterpret_cast<string_value *>(
	    const_cast<char *>(text) - offsetof(string_value, value));
}

struct group {
	uint32_t group_id;
	char group_id_str[65];
	uint32_t capacity;
	std::atomic<uint32_t> len;
	uint32_t fingerprints[];
};

struct string_listener {
	rvldb_listener_cb_t *listener;
	void *cl;
	struct string_column *column;
	rvldb_listen_event event;
	string_listener *linkage;
};

struct string_column {
	ck_hs_t string;
	bool unique;
	bool sha256;
	struct {
		rvldb_lut map;
		std::atomic<uint32_t> index;
	} lut;
	struct {
		rvldb_file *table; // "string": the records, appended
		uint64_t offset;
		// "string.check": a check value per identifier
		rvldb_file *check;
	} file;
	rvldb_slab *sparse;
	std::atomic<string_listener *> listeners[2];
	std::atomic<uint32_t> max_group;
	std::atomic<uint32_t> max_group_len;
	std::atomic<uint32_t> n_groups;
	ck_hs_t group_index;
	// Identifiers rows hold whose text the string table lost (sorted), until
	// a repaired sync clears those rows; guarded by `mutex`.
	std::vector<uint32_t> lost;
	std::mutex mutex;
};

inline bool
dict_grouping(const string_column *sc)
{
	return sc->n_groups.load(std::memory_order_acquire) > 0;
}

// The value a text keys a group or a fold entry by, borrowing the text;
// null without one.
inline rvldb_value
dict_key(const string_value *v)
{
	rvldb_value key = {};
	key.type.type = RVLDB_TYPE_NULL;
	if (v != nullptr) {
		key.type.type = RVLDB_TYPE_STRING;
		key.value.string = const_cast<char *>(v->value);
		key.flags.is_bijective = true;
	}
	return key;
}

// Text lookups.
string_value *dict_find(string_column *sc, const char *text);
string_value *dict_by_id(const string_column *sc, uint64_t id);
// The highest identifier that may have a text: the counter, bounded by the
// lookup table (identifiers rows hold beyond the table's end have none).
uint32_t dict_last_id(const string_column *sc);
group *dict_group_find(string_column *sc, uint32_t id);
// The group id of a group text ("%064u" with at least 54 leading zeros, not
// 64 zeros), or 0.
uint32_t dict_group_text_id(const char *text);
// The text a value reads as: its group's when grouping applies and it is
// grouped; null when the group is missing.
const char *dict_read_text(
    string_column *sc, string_value *v, bool apply_groups);
// The row's identifier, or kNoString when its page does not exist.
uint32_t dict_cell(string_column *sc, uint64_t row, rvldb_slab_cache *cache);

// Scans the slab with a sorted set of identifiers (the filter protocol).
bool dict_scan(rvldb_sb *sb, string_column *sc, std::vector<uint32_t> &ids,
    bool inclusive, rvldb_error *error);
bool dict_collect_texts(string_column *sc, const char *const *texts,
    size_t count, bool apply_groups, std::vector<uint32_t> *ids,
    rvldb_error *error);

// The on-disk string table (dictionary_table.cc).
// Converts a version-0 table ({u32 id, text\0} records) in place; true when
// there is no table.
bool dict_table_convert_v0(
    const char *dir, const char *table, rvldb_error *error);
// Loads the table's texts into the column; see the definition for what a
// damaged table loses.
bool dict_table_load(string_column *sc, rvldb_error *error);
// The check value of a record: CRC-32C of its header and text, never 0.
uint32_t dict_record_check(uint32_t index, uint32_t group_id,
    uint64_t first_seen, uint64_t len, const char *text);
// Writes the check value of a record with the given group and first-seen
// time (the fields a record's update rewrites).
bool dict_seal(string_column *sc, const string_value *v, uint32_t group_id,
    uint64_t first_seen);

// The column's texts, as the table's loading fills them (dictionary.cc).
// A new text of len bytes (without the zero byte), or null without memory.
string_value *dict_value_new(
    const char *text, size_t len, uint32_t index, uint64_t first_seen);
// Adds the text to the column's set of texts; false without memory.
bool dict_value_insert(string_column *sc, string_value *v);
// Forgets a loaded text whose record turned out to be in conflict.
void dict_value_drop(string_column *sc, string_value *v);
// close(2), retried on EINTR.
void dict_close(int fd);

bool dict_group_add(string_column *sc, uint32_t group_id,
    const uint32_t *members, size_t count);
void dict_notify_unique(
    string_column *sc, uint64_t row, const char *text, size_t len);
bool dict_first_seen_set(
    void *md, uint32_t id, uint64_t first_seen, rvldb_error *error);
bool dict_merge(
    rvldb_column *column, rvldb_merge_request *request, rvldb_error *error);
bool dict_filter(rvldb_sb *sb, void *md, const char *const *texts, size_t count,
    bool inclusive, rvldb_error *error);
bool dict_group_filter(rvldb_sb *sb, void *md, const char *const *texts,
    size_t count, bool inclusive, rvldb_error *error);
// Rows whose text contains the needle (a literal match without a regex).
bool dict_contains(rvldb_sb *sb, string_column *sc, const char *needle,
    bool inclusive, rvldb_error *error);
bool dict_regexec(rvldb_sb *sb, void *md, const qf_regex *re, bool inclusive,
    rvldb_error *error);
bool dict_post_init(rvldb *db, rvldb_column *column, rvldb_error *error);
bool dict_statistics(void *md, rvldb_column_stats *out, rvldb_error *error);

unsigned long dict_murmur64a(const void *key, size_t len, uint64_t seed);
