// The rvldb column database: databases, columns, typed values and the typed
// entry points through which every read, write and filter passes.
#pragma once


#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ck_malloc.h>

#include "rvldb/sb.h"
#include "rvldb/support.h"

struct rvldb_slab_cache;
struct rvldb_slab_offset;
typedef rvldb_slab_offset rvldb_slab_off_t;

typedef unsigned __int128 rvldb_u128_t;

struct qf_regex;

struct rvldb_error {
	const char *message;
	uint64_t error;
};

enum rvldb_error_type {
	RVLDB_ERROR_T_NONE = 0,
	RVLDB_ERROR_T_CORRUPT = 1,
};

// Fills the record (when there is one) and returns false.
bool rvldb_error_set(rvldb_error *error, const char *message, uint64_t code);

typedef void rvldb_smr_cb_t(void *);

struct rvldb_allocator {
	struct ck_malloc memory;
	struct {
		void (*call)(rvldb_smr_cb_t *callback, void *pointer);
	} smr;
};

struct rvldb_id {
	uint64_t value;
};

enum rvldb_column_type {
	RVLDB_COLUMN_T_DATE = 0,
	RVLDB_COLUMN_T_DICTIONARY = 1,
	RVLDB_COLUMN_T_U64 = 2,
	RVLDB_COLUMN_T_U32 = 3,
	RVLDB_COLUMN_T_U16 = 4,
	RVLDB_COLUMN_T_U8 = 5,
	RVLDB_COLUMN_T_BITMAP = 6,
	RVLDB_COLUMN_T_U128 = 7,
	RVLDB_COLUMN_T_UUID = 8,
	RVLDB_COLUMN_T_COUNT = 9,
};

enum rvldb_type {
	RVLDB_TYPE_UNKNOWN = 0,
	RVLDB_TYPE_NULL = 1,
	RVLDB_TYPE_BOOL = 2,
	RVLDB_TYPE_I8 = 3,
	RVLDB_TYPE_U8 = 4,
	RVLDB_TYPE_U16 = 5,
	RVLDB_TYPE_I16 = 6,
	RVLDB_TYPE_U32 = 7,
	RVLDB_TYPE_I32 = 8,
	RVLDB_TYPE_U64 = 9,
	RVLDB_TYPE_I64 = 10,
	RVLDB_TYPE_U128 = 11,
	RVLDB_TYPE_I128 = 12,
	RVLDB_TYPE_F32 = 13,
	RVLDB_TYPE_F64 = 14,
	RVLDB_TYPE_UUID = 15,
	RVLDB_TYPE_BINARY = 16,
	RVLDB_TYPE_VARBINARY = 17,
	RVLDB_TYPE_STRING = 18,
};

struct rvldb_type_desc {
	rvldb_type type;
};

struct rvldb_value {
	rvldb_type_desc type;
	struct {
		bool is_owned : 1;
		bool is_bijective : 1;
	} flags;
	union {
		bool bit;
		uint8_t u8;
		uint16_t u16;
		uint32_t u32;
		uint64_t u64;
		int8_t i8;
		int16_t i16;
		int32_t i32;
		int64_t i64;
		float f32;
		double f64;
		rvldb_u128_t *u128;
		__int128 *i128;
		uint8_t *uuid;
		char *string;
	} value;
};

// Value flags of get and key_value_get.
enum : unsigned {
	RVLDB_VALUE_COPY = 1,
	RVLDB_VALUE_BIJECTIVE = 2,
};

// Releases what the value owns and makes it NULL.
void rvldb_value_release(rvldb_value *value);

struct column_definition {
	char *version;
	char *name;
	char *tag;
	rvldb_column_type type;
	int32_t dictionary_version;
	char *options[16];
};

enum rvldb_column_usage {
	RVLDB_COLUMN_UNUSED = 0,
	RVLDB_COLUMN_USED = 1,
};

struct rvldb_column_stats {
	rvldb_column_usage usage;
};

enum rvldb_listen_event {
	RVLDB_E_UNIQUE = 0,
	RVLDB_E_CHANGE = 1,
	RVLDB_E_MARKER = 2,
};

struct rvldb_column;
struct rvldb;

typedef void rvldb_listener_cb_t(rvldb_column *column, void *argument,
    rvldb_listen_event event, const void *payload);

struct rvldb_listener_unique_event {
	rvldb_id row;
	const char *value;
	size_t value_len;
};

struct rvldb_listener_change_event {
	rvldb_id row;
	const char *old_value;
	size_t old_value_len;
	const char *new_value;
	size_t new_value_len;
};

struct rvldb_merge_request {
	size_t n_fingerprints;
	const char *const *fingerprints;
	bool merge;
	// Out: the group's text (65 bytes with the terminator).
	char group_name[65];
};

typedef void rvldb_progress_cb_t(void *closure);

enum : uint64_t {
	RVLDB_OPEN_CREATE = 1,
	RVLDB_OPEN_IGNORE = 2,
	RVLDB_OPEN_RECOVER = 4,
	RVLDB_OPEN_UNIQUE = 8,
	RVLDB_OPEN_GROUPS = 16,
};

enum : unsigned {
	RVLDB_SYNC_CHUNKS = 1,
	RVLDB_SYNC_REPAIRED = 4,
};

#define RVLDB_FW_GROUP(T)                                                  \
	struct {                                                           \
		bool (*put)(                                               \
		    void *md, T value, rvldb_id row, rvldb_error *error);  \
		bool (*filter)(rvldb_sb * sb, void *md, const T *values,   \
		    size_t count, bool inclusive, rvldb_error *error);     \
		bool (*gte)(                                               \
		    rvldb_sb * sb, void *md, T value, rvldb_error *error); \
		bool (*lte)(                                               \
		    rvldb_sb * sb, void *md, T value, rvldb_error *error); \
		bool (*gt)(                                                \
		    rvldb_sb * sb, void *md, T value, rvldb_error *error); \
		bool (*lt)(                                                \
		    rvldb_sb * sb, void *md, T value, rvldb_error *error); \
		bool (*value)(T * out, rvldb_slab_cache *cache, void *md,  \
		    rvldb_id row, rvldb_error *error);                     \
	}

typedef bool rvldb_string_cmp_fn(
    rvldb_sb *sb, void *md, const char *value, rvldb_error *error);
// Values between two bounds, each inclusive or strict: one pass for what
// a lower and an upper comparison on the column give together.
typedef bool rvldb_string_between_fn(rvldb_sb *sb, void *md, const char *lower,
    bool lower_inclusive, const char *upper, bool upper_inclusive,
    rvldb_error *error);

struct rvldb_column_interface {
	struct {
		bool (*put)(void *md, const char *value, rvldb_id row,
		    rvldb_error *error);
		bool (*put_flags)(void *md, const char *value, rvldb_id row,
		    uint32_t *flags, uint64_t timestamp, rvldb_error *error);
		bool (*filter)(rvldb_sb *sb, void *md,
		    const char *const *values, size_t count, bool inclusive,
		    rvldb_error *error);
		bool (*regexec)(rvldb_sb *sb, void *md, const qf_regex *re,
		    bool inclusive, rvldb_error *error);
		bool (*value)(char **out, rvldb_slab_cache *cache, void *md,
		    rvldb_id row, rvldb_error *error);
		rvldb_string_cmp_fn *gte;
		rvldb_string_cmp_fn *lte;
		rvldb_string_cmp_fn *gt;
		rvldb_string_cmp_fn *lt;
		rvldb_string_between_fn *between;
		bool (*unique)(void *md, rvldb_id *row, const char *value,
		    rvldb_error *error);
		bool (*get_raw)(uint32_t *out, rvldb_slab_cache *cache,
		    void *md, rvldb_id row, rvldb_error *error);
		bool (*set_first_seen)(void *md, uint32_t id,
		    uint64_t first_seen, rvldb_error *error);
		bool (*merge)(rvldb_column *column,
		    rvldb_merge_request *request, rvldb_error *error);
	} string;
	RVLDB_FW_GROUP(rvldb_u128_t) u128;
	RVLDB_FW_GROUP(uint64_t) u64;
	RVLDB_FW_GROUP(uint32_t) u32;
	RVLDB_FW_GROUP(uint16_t) u16;
	RVLDB_FW_GROUP(uint8_t) u8;
	struct {
		bool (*put)(
		    void *md, bool value, rvldb_id row, rvldb_error *error);
		bool (*filter)(
		    rvldb_sb *sb, void *md, bool value, rvldb_error *error);
		bool (*test)(void *md, rvldb_id row, rvldb_error *error);
	} bitmap;
	bool (*exists)(bool *out, void *md, rvldb_id row, rvldb_error *error);
	bool (*clear)(void *md, rvldb_id row, rvldb_error *error);
	bool (*key_get)(
	    uint64_t *key, void *md, const char *value, rvldb_error *error);
	bool (*key_value_get)(rvldb_value *out, void *md, uint64_t key,
	    unsigned flags, rvldb_error *error);
	uint64_t (*key_count)(void *md);
	bool (*get)(rvldb_value *out, rvldb_slab_cache *cache, void *md,
	    rvldb_id row, unsigned flags, rvldb_error *error);
	bool (*set)(const rvldb_value *value, void *md, rvldb_id row,
	    rvldb_error *error);
	bool (*post_init)(rvldb *db, rvldb_column *column, rvldb_error *error);
	void *(*open)(const char *path, const char *name,
	    column_definition *def, uint64_t flags, void *options,
	    rvldb_error *error);
	bool (*unlink)(void *md, const char *path, rvldb_error *error);
	bool (*sync)(void *md, unsigned flags, rvldb_progress_cb_t *progress,
	    void *closure, rvldb_error *error);
	bool (*page_offset)(
	    void *md, rvldb_id row, rvldb_slab_off_t *out, rvldb_error *error);
	bool (*statistics)(
	    void *md, rvldb_column_stats *out, rvldb_error *error);
	struct {
		void *(*create[2])(void *md, rvldb_listener_cb_t *callback,
		    void *argument, rvldb_error *error);
		void (*destroy)(void *listener);
	} listen;
	struct {
		bool (*corrupted)(void *md, rvldb_error *error);
		bool (*corrupted_rows)(
		    void *md, rvldb_sb *sb, rvldb_error *error);
	} recovery;
	void (*close)(void *md);
};

struct rvldb_point_op_state {
	rvldb_column *column;
	rvldb_id row;
	rvldb_error *error;
};

struct rvldb_filter_op_state {
	rvldb_sb *orig_sb;
	rvldb_column *orig_column;
	rvldb_sb *filter_sb;
	rvldb_column *filter_column;
	rvldb_error *error;
	bool result;
};

typedef bool rvldb_column_row_filter_fn_t(rvldb_point_op_state *state);
typedef bool rvldb_column_filter_pre_fn_t(rvldb_filter_op_state *state);
typedef bool rvldb_column_filter_post_fn_t(rvldb_filter_op_state *state);

struct rvldb_column {
	rvldb_column_type type;
	rvldb_column_interface interface;
	struct {
		rvldb_column_row_filter_fn_t *row;
		rvldb_column_filter_pre_fn_t *filter_pre;
		rvldb_column_filter_post_fn_t *filter_post;
	} filters;
	void *md;
	char *tag;
	char *name;
	bool virtual_;
};

struct rvldb_column_alias {
	rvldb_column *join_dst;
	rvldb_column *join_src;
	rvldb_column *backing;
};

struct rvldb_rwlock {
	std::atomic<uint32_t> writer;
	std::atomic<uint32_t> n_readers;
};

enum : uint32_t { RVLDB_ROW_SEQ_SLOTS = 4096 };

struct rvldb {
	char *path;
	rvldb_lut column;
	std::atomic<uint32_t> n_column;
	rvldb_rwlock column_mutex;
	std::atomic<uint64_t> seq[RVLDB_ROW_SEQ_SLOTS];
	// The column whose set cells are the database's rows, or null (see
	// rvldb_row_key_set).
	std::atomic<const char *> row_key;
	// The list of the database's columns (library-internal).
	struct rvldb_catalog *catalog;
	// The columns' positions by name, under `column_mutex`
	// (library-internal; none: names are looked up one by one).
	struct rvldb_column_names *names;
	// Set by rvldb_close, under `column_mutex`: the table stays empty.
	bool closed;
};

struct rvldb_register {
	rvldb_column_type type;
	const rvldb_column_interface *interface;
	rvldb_register *linkage;
};

struct rvldb_listener {
	rvldb_column *cl;
	void *md;
};

// Library set-up.
bool rvldb_init(const rvldb_allocator *allocator, rvldb_error *error);
bool _rvldb_column_register(
    rvldb_column_type type, const rvldb_column_interface *interface);
const rvldb_allocator *rvldb_allocator_get();
void *rvldb_malloc(size_t size);
void *rvldb_realloc(void *p, size_t old_size, size_t new_size, bool defer);
void rvldb_free(void *p, size_t size, bool defer);
// Hands `pointer` to the deferred free; `callback` releases it once no
// reader can see it any more.
void rvldb_defer(rvldb_smr_cb_t *callback, void *pointer);

rvldb_column_type rvldb_type_from_string(const char *name);
const char *rvldb_type_from_value(rvldb_column_type type);
rvldb_type rvldb_column_type_desc(const rvldb_column *column);

// Databases.
rvldb *rvldb_open(const char *path, uint64_t flags, rvldb_error *error);
bool rvldb_load(rvldb *db, uint64_t flags, rvldb_error *error);
// Names the column that every row of the database holds (a transaction id,
// a unique key): its set cells are the rows. A query program then starts
// from those rows, so one without filters matches every row and no filter
// matches a row that was never written, though its page exists. The label
// must outlive the database; null forgets it.
void rvldb_row_key_set(rvldb *db, const char *label);
bool rvldb_sync(rvldb *db, unsigned flags, rvldb_progress_cb_t *progress,
    void *closure, rvldb_error *error);
// Closes a database whose files its owner is done with (a store moved
// away or deleted): every column leaves the table at once, and each is
// released (its files' descriptors closed, its mappings unmapped, nothing
// removed from disk) through the deferred free, once no reader can hold
// it. The handle itself stays allocated for whoever still holds it, as an
// empty database: lookups find no column, and whatever would add, remove
// or write a column or the column list under its path is refused ("database
// is closed"), since another database may now own that path. Nothing is
// synced: the owner syncs first what it means to keep. Closing twice is
// harmless.
void rvldb_close(rvldb *db);
bool rvldb_corrupted(rvldb *db, rvldb_error *error);
// The name of the first column whose files are damaged, for the message
// that says so; NULL when none is (the damage may be the column list's).
const char *rvldb_corrupted_column(rvldb *db);
bool rvldb_corrupted_rows(rvldb *db, rvldb_sb *sb, rvldb_error *error);
bool rvldb_clear(
    char *failed, size_t size, rvldb *db, rvldb_id row, rvldb_error *error);
uint32_t rvldb_column_count(rvldb *db);
rvldb_column *rvldb_column_at_index(rvldb *db, uint32_t index);
uint64_t rvldb_global_seq_get();
uint64_t rvldb_global_seq_alloc();
uint64_t rvldb_row_seq_get(rvldb *db, rvldb_id row);
void rvldb_row_seq_set(rvldb *db, rvldb_id row, uint64_t value);
bool rvldb_row_seq_cmpxchg(
    rvldb *db, rvldb_id row, uint64_t expected, uint64_t value);

// Columns.
bool rvldb_column_open(rvldb *db, const char *name, const char *tag,
    rvldb_column_type type, uint64_t flags, void *options, rvldb_error *error);
rvldb_column *rvldb_column_get(rvldb *db, const char *name);
const char *rvldb_column_tag(rvldb *db, const char *name);
rvldb_column_type rvldb_column_type_get(const rvldb_column *column);
bool rvldb_column_unlink(
    rvldb *db, rvldb_column *column, unsigned options, rvldb_error *error);
rvldb_column *rvldb_column_create(const char *name, const char *tag,
    rvldb_column_type type, const rvldb_column_interface *interface, void *md,
    bool is_virtual);
bool rvldb_column_add(rvldb *db, rvldb_column *column, rvldb_error *error);
void rvldb_column_free(rvldb_column *column);
bool rvldb_column_metadata_write(const char *dir, const column_definition *def,
    void *options, rvldb_error *error);
// Whether a column name may name a directory inside the database.
bool rvldb_column_name_valid(const char *name);

// Typed entry points.
bool rvldb_column_u128_put(
    rvldb_column *c, rvldb_u128_t v, rvldb_id row, rvldb_error *e);
bool rvldb_column_u64_put(
    rvldb_column *c, uint64_t v, rvldb_id row, rvldb_error *e);
bool rvldb_column_u32_put(
    rvldb_column *c, uint32_t v, rvldb_id row, rvldb_error *e);
bool rvldb_column_u16_put(
    rvldb_column *c, uint16_t v, rvldb_id row, rvldb_error *e);
bool rvldb_column_u8_put(
    rvldb_column *c, uint8_t v, rvldb_id row, rvldb_error *e);
bool rvldb_column_string_put(
    rvldb_column *c, const char *v, rvldb_id row, rvldb_error *e);
bool rvldb_string_put(
    rvldb *db, const char *name, const char *v, rvldb_id row, rvldb_error *e);
bool rvldb_column_string_put_flags(rvldb_column *c, const char *v, rvldb_id row,
    uint32_t *flags, uint64_t timestamp, rvldb_error *e);
bool rvldb_column_bitmap_put(
    rvldb_column *c, bool v, rvldb_id row, rvldb_error *e);
bool rvldb_bitmap_test(
    rvldb *db, const char *name, rvldb_id row, rvldb_error *e);
bool rvldb_column_clear(rvldb_column *c, rvldb_id row, rvldb_error *e);
bool rvldb_column_string_value(char **out, rvldb_slab_cache *cache,
    rvldb_column *c, rvldb_id row, rvldb_error *e);
bool rvldb_string_value(
    char **out, rvldb *db, const char *name, rvldb_id row, rvldb_error *e);
bool rvldb_column_u64_value(uint64_t *out, rvldb_slab_cache *cache,
    rvldb_column *c, rvldb_id row, rvldb_error *e);
bool rvldb_u64_value(
    uint64_t *out, rvldb *db, const char *name, rvldb_id row, rvldb_error *e);
bool rvldb_column_value_get(rvldb_value *out, rvldb_slab_cache *cache,
    rvldb_column *c, rvldb_id row, unsigned flags, rvldb_error *e);
bool rvldb_column_string_unique(
    rvldb_column *c, rvldb_id *row, const char *v, rvldb_error *e);
bool rvldb_column_string_get_raw(uint32_t *out, rvldb_slab_cache *cache,
    rvldb_column *c, rvldb_id row, rvldb_error *e);
bool rvldb_column_string_set_first_seen(
    rvldb_column *c, uint32_t id, uint64_t first_seen, rvldb_error *e);
bool rvldb_column_key_get(
    uint64_t *key, rvldb_column *c, const char *v, rvldb_error *e);
bool rvldb_key_get(
    uint64_t *key, rvldb *db, const char *name, const char *v, rvldb_error *e);
bool rvldb_column_key_value_get(rvldb_value *out, rvldb_column *c, uint64_t key,
    unsigned flags, rvldb_error *e);
bool rvldb_key_value_get(rvldb_value *out, rvldb *db, const char *name,
    uint64_t key, unsigned flags, rvldb_error *e);
bool rvldb_column_key_count(uint64_t *out, rvldb_column *c, rvldb_error *e);
bool rvldb_column_statistics(
    rvldb_column *c, rvldb_column_stats *out, rvldb_error *e);
bool rvldb_column_string_merge(
    rvldb_column *c, rvldb_merge_request *request, rvldb_error *e);
bool rvldb_u128_eq(rvldb_sb *sb, rvldb *db, const char *name,
    const rvldb_u128_t *values, size_t count, rvldb_error *e);
bool rvldb_u64_gt(
    rvldb_sb *sb, rvldb *db, const char *name, uint64_t value, rvldb_error *e);
// Equality compares stored texts byte for byte: a caller holding a plain
// text gives the forms it is stored in. Regular expressions, and the query
// machine's literal matches, see the text a stored dictionary text stands
// for, with the JSON escapes it is kept in decoded.
bool rvldb_string_eq(rvldb_sb *sb, rvldb *db, const char *name,
    const char *const *values, size_t count, rvldb_error *e);
bool rvldb_string_ne(rvldb_sb *sb, rvldb *db, const char *name,
    const char *const *values, size_t count, rvldb_error *e);
bool rvldb_string_lt(
    rvldb_sb *sb, rvldb *db, const char *name, const char *v, rvldb_error *e);
bool rvldb_string_lte(
    rvldb_sb *sb, rvldb *db, const char *name, const char *v, rvldb_error *e);
bool rvldb_string_gt(
    rvldb_sb *sb, rvldb *db, const char *name, const char *v, rvldb_error *e);
bool rvldb_string_gte(
    rvldb_sb *sb, rvldb *db, const char *name, const char *v, rvldb_error *e);
// Rows whose value lies between `lower` and `upper` (each bound inclusive or
// strict): what rvldb_string_gte (or _gt) then rvldb_string_lt (or _lte)
// give, in one pass over the pages the bounds do not settle.
bool rvldb_string_between(rvldb_sb *sb, rvldb *db, const char *name,
    const char *lower, bool lower_inclusive, const char *upper,
    bool upper_inclusive, rvldb_error *e);
bool rvldb_string_regexec(rvldb_sb *sb, rvldb *db, const char *name,
    const qf_regex *re, bool inclusive, rvldb_error *e);

rvldb_listener *rvldb_listener_create(rvldb *db, const char *name,
    rvldb_listen_event event, rvldb_listener_cb_t *callback, void *argument,
    rvldb_error *e);
void rvldb_listener_destroy(rvldb_listener *listener);
void rvldb_column_row_filter_set(
    rvldb_column *c, rvldb_column_row_filter_fn_t *hook);
void rvldb_column_filter_filter_set(rvldb_column *c,
    rvldb_column_filter_pre_fn_t *pre, rvldb_column_filter_post_fn_t *post);
bool rvldb_join(rvldb *dst, rvldb *src, const char *source_name,
    const char *column_name, rvldb_error *e);
