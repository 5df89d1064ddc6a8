/*
 * The object writer: the queue of attribute values and the verdict (keep,
 * discard, abort, orphan) of one object while it is received, indexed and
 * finalized. Finalisation commits the queue to the row of the object's
 * project through the attribute store.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include <atomic>

#include "base/error.h"

struct rvl_object;
struct rvl_ns;
struct rvldb;

#define RVL_OBJECT_WRITER_F_ABORT 1u
#define RVL_OBJECT_WRITER_F_RETAIN 2u
#define RVL_OBJECT_WRITER_F_MAIN_OBJ 3u
#define RVL_OBJECT_WRITER_F_PRECIOUS 4u
#define RVL_OBJECT_WRITER_F_FINALIZED 5u
#define RVL_OBJECT_WRITER_F_ORPHANED 6u
/* Its client waits for its indexing: not acknowledged before, so that a
 * failure refuses it whole rather than keep it for a later indexing. */
#define RVL_OBJECT_WRITER_F_AWAITED 7u

typedef enum rvl_object_writer_order {
	RVL_OBJECT_WRITER_O_FIFO = 0,
	RVL_OBJECT_WRITER_O_LIFO = 1,
} rvl_object_writer_order_t;

typedef enum rvl_object_writer_type {
	RVL_OBJECT_WRITER_T_STR = 0,
	RVL_OBJECT_WRITER_T_INT = 1,
	RVL_OBJECT_WRITER_T_BOOL = 2,
} rvl_object_writer_type_t;

typedef struct rvl_object_writer_kv {
	STAILQ_ENTRY(rvl_object_writer_kv) linkage;
	rvl_object_writer_type_t type;
	size_t val_len;
	union {
		char *s;
		uint64_t u;
		bool b;
	} data;
	char key[];
} rvl_object_writer_kv_t;

STAILQ_HEAD(rvl_object_writer_kv_list, rvl_object_writer_kv);

/* The memory of a writer's values and their texts: they are made one
 * after the other and all released with the writer, so they are carved
 * from the writer's own space and, past it, from blocks it keeps (the
 * block list). A value's text stays where it is until the writer goes. */
struct rvl_object_writer_block;
#define RVL_OBJECT_WRITER_SPACE 2048

typedef struct rvl_object_writer {
	struct rvl_object *obj;
	uint32_t flags;
	rvl_object_writer_order_t order;
	uint64_t timestamp;
	char signature[65];
	size_t object_size;
	uint32_t signature_flags;
	bool signature_locked;
	const char *delete_reason;
	char *delete_reason_audit;
	struct rvl_object_writer_kv_list values;
	struct rvl_object_writer_kv_list cleared;
	unsigned char finalize_bytes[32];
	/* What the format's pre-commit learnt of the content it checked, for
	 * its handler on the same writer (the live path); released with the
	 * writer by checked_free. */
	void *checked;
	void (*checked_free)(void *checked);
	/* Where the next value is carved (free up to space_end), and the
	 * blocks taken past the writer's own space. */
	char *space_next;
	char *space_end;
	struct rvl_object_writer_block *blocks;
	alignas(16) char space[RVL_OBJECT_WRITER_SPACE];
} rvl_object_writer_t;

/*
 * Where committed values go: the project bound to a namespace and its
 * attribute store. Tenancy installs the real table; until it is installed
 * a commit that needs it is a broken invariant.
 */
struct rvl_histogram;
typedef struct rvl_object_attribute_ops {
	void *(*project_from_ns)(struct rvl_ns *ns);
	bool (*store_int)(void *project, const char *name, uint64_t row,
	    uint64_t value, rvl_error_t *error);
	bool (*store_bool)(void *project, const char *name, uint64_t row,
	    bool value, rvl_error_t *error);
	bool (*store_str)(void *project, const char *name, uint64_t row,
	    const char *value, size_t len, uint32_t *flags, int64_t time,
	    rvl_error_t *error);
	bool (*clear_row)(
	    void *project, const char *name, uint64_t row, rvl_error_t *error);
	/* Clears every column of a row; names the failing column in column. */
	bool (*clear)(char *column, size_t column_size, void *project,
	    uint64_t row, rvl_error_t *error);
	/* The row's "timestamp", 0 when it has none. */
	uint64_t (*row_timestamp)(void *project, uint64_t row);
	/* The lowest row whose "_rxid" is rxid; false when none. */
	bool (*row_of_rxid)(void *project, uint64_t rxid, uint64_t *row);
	/* The project's sampling set, or null when it has none. */
	struct rvl_sampling_set *(*sampling_set)(void *project);
	/* Dictionary key of a value of a string column, and back. */
	bool (*key_get)(void *project, const char *column, const char *value,
	    size_t len, uint64_t *key);
	bool (*key_text)(void *project, const char *column, uint64_t key,
	    const char **text, size_t *len);
	/* The project's column database, or null when it has none. */
	struct rvldb *(*rvldb)(void *project);
	/* The slot of the project's ingest processing-time histogram (the
	   slot is null while the histogram is off); null when it has none. */
	struct rvl_histogram **(*ingest_histogram)(void *project);
	/* The project of a namespace, held while a row of it is written (let
	   go with project_release): null with no error set for a namespace of
	   no project, null with the reason set, the server's, for one whose
	   project is taken out of service by a deletion or deleted. Its
	   deletion waits for the rows held so to be written. */
	void *(*project_hold)(struct rvl_ns *ns, rvl_error_t *error);
	void (*project_release)(void *project);
	/* The project's count of crashes stored with missing symbols, or with
	   private_only of those with private ones missing. */
	std::atomic<uint32_t> *(*missing_symbols)(
	    void *project, bool private_only);
} rvl_object_attribute_ops_t;

/* The installed attribute store; a broken invariant until installed. */
const rvl_object_attribute_ops_t *rvl_object_attributes(void);

void rvl_object_attribute_ops_set(const rvl_object_attribute_ops_t *ops);

rvl_object_writer_t *rvl_object_writer_create(
    struct rvl_object *obj, rvl_error_t *error);
void rvl_object_writer_destroy(rvl_object_writer_t *writer);

void _rvl_object_writer_set(
    rvl_object_writer_t *w, unsigned flag, const char *fn, size_t line);
void _rvl_object_writer_clear(
    rvl_object_writer_t *w, unsigned flag, const char *fn, size_t line);
#define rvl_object_writer_set(W, F) \
	_rvl_object_writer_set((W), (F), __func__, __LINE__)
#define rvl_object_writer_clear(W, F) \
	_rvl_object_writer_clear((W), (F), __func__, __LINE__)
bool rvl_object_writer_has(const rvl_object_writer_t *w, unsigned flag);
bool rvl_object_writer_successful(const rvl_object_writer_t *w);
bool rvl_object_writer_retaining(const rvl_object_writer_t *w);
bool rvl_object_writer_is_main_obj(const rvl_object_writer_t *w);
bool rvl_object_writer_orphaning(const rvl_object_writer_t *w);
void rvl_object_writer_set_retain(rvl_object_writer_t *w);
void rvl_object_writer_set_orphan(rvl_object_writer_t *w);
void _rvl_object_writer_set_discard(const char *fn, size_t line,
    rvl_object_writer_t *w, const char *reason, const char *audit, ...)
    __attribute__((format(printf, 5, 6)));
#define rvl_object_writer_set_discard(W, ...) \
	_rvl_object_writer_set_discard(__func__, __LINE__, (W), __VA_ARGS__)
void _rvl_object_writer_abort(
    rvl_object_writer_t *w, const char *fn, size_t line);
#define rvl_object_writer_abort(W) \
	_rvl_object_writer_abort((W), __func__, __LINE__)
void rvl_object_writer_order_set(
    rvl_object_writer_t *w, rvl_object_writer_order_t order);
struct rvl_object *rvl_object_writer_object(rvl_object_writer_t *w);
unsigned char *rvl_object_writer_finalize_context(rvl_object_writer_t *w);

bool rvl_object_writer_store_int(rvl_object_writer_t *w, const char *name,
    uint64_t value, rvl_error_t *error);
bool rvl_object_writer_store_timestamp(
    rvl_object_writer_t *w, uint64_t value, rvl_error_t *error);
bool rvl_object_writer_store_size(
    rvl_object_writer_t *w, size_t size, rvl_error_t *error);
bool rvl_object_writer_store_str(rvl_object_writer_t *w, const char *name,
    const char *value, size_t len, rvl_error_t *error);
bool rvl_object_writer_store_bool(
    rvl_object_writer_t *w, const char *name, bool value, rvl_error_t *error);
bool rvl_object_writer_store_signature(
    rvl_object_writer_t *w, const char *signature, rvl_error_t *error);
bool rvl_object_writer_clear_signature(
    rvl_object_writer_t *w, rvl_error_t *error);
/* Stores "_missing_symbol" (has_private) and, when the project samples
 * and the configuration keeps crashes with missing symbols, makes the
 * object precious. */
bool rvl_object_writer_store_missing_symbols(rvl_object_writer_t *w,
    bool has_whitelisted, bool has_private, rvl_error_t *error);
bool rvl_object_writer_clear_attr(
    rvl_object_writer_t *w, const char *name, rvl_error_t *error);

/* `size` bytes (aligned for any record) that live as long as the writer:
 * carved from its space, released with it, never on their own; null when
 * memory runs out. */
void *rvl_object_writer_memory(rvl_object_writer_t *w, size_t size);

bool rvl_object_writer_str_get(const char **value, size_t *len,
    const rvl_object_writer_t *w, const char *name);
bool rvl_object_writer_int_get(
    uint64_t *value, const rvl_object_writer_t *w, const char *name);
size_t rvl_object_writer_size_get(const rvl_object_writer_t *w);

/*
 * Sampling of submissions: the configured attributes ("sampling".
 * "object_attributes", at most 4) of an object form its sampling group;
 * true when the project's set samples the object out.
 */
struct json_object;
void rvl_object_sampling_attributes_init(struct json_object *json);
bool rvl_object_writer_sample(rvl_object_writer_t *w);
/* A project's sampling set over its objects, or null (ENXIO when sampling
 * is not configured). */
struct rvl_sampling_set *rvl_object_sampling_set_create(
    void *project, rvl_error_t *error);

bool rvl_object_writer_commit(rvl_object_writer_t *w, uint64_t txid,
    bool oid_is_txid, rvl_error_t *error);
bool rvl_object_writer_kvs_commit(rvl_object_writer_t *w,
    struct rvl_object *obj, uint64_t txid, bool oid_is_txid,
    rvl_error_t *error);
