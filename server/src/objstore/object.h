/*
 * The object record as the storage layer sees it: where an object's file is
 * (namespace, fork name, identifier, format, state flags), which disk holds
 * it, and the size and change time taken from the file. The object layer
 * (open, publish, index, finalize) builds on this record.
 */
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "core/ck_glue.h"
#include "core/pu_task.h"
#include "core/refcount.h"

struct rvl_buffer;
struct rvl_cbuf;
struct rvl_ns;
struct rvl_ns_backend;

/* Location flags; only the low 11 bits are ever set. */
#define RVL_OBJECT_F_CACHE_ONLY 0x1u
#define RVL_OBJECT_F_STAGE 0x2u
#define RVL_OBJECT_F_READY 0x4u
#define RVL_OBJECT_F_DELETED 0x8u
#define RVL_OBJECT_F_UNPUBLISHED 0x10u
#define RVL_OBJECT_F_ATTACHMENTS_LOADED 0x20u
#define RVL_OBJECT_F_REINDEX 0x40u
#define RVL_OBJECT_F_TX 0x200u
#define RVL_OBJECT_F_LOCATED 0x400u
/* With REINDEX: a second indexing at a start has begun ("retry."). */
#define RVL_OBJECT_F_RETRIED 0x800u
#define RVL_OBJECT_F_MASK 0xfffu

typedef enum rvl_object_format {
	RVL_OBJECT_FORMAT_VXT = 0,
	RVL_OBJECT_FORMAT_JSON = 1,
	RVL_OBJECT_FORMAT_MINIDUMP = 2,
	RVL_OBJECT_FORMAT_MINIDUMP_SYMBOL = 3,
	RVL_OBJECT_FORMAT_MINIDUMP_PDB = 4,
	RVL_OBJECT_FORMAT_PLCRASHREPORTER = 5,
	RVL_OBJECT_FORMAT_PROGUARD = 6,
	RVL_OBJECT_FORMAT_SOURCEMAP = 7,
	RVL_OBJECT_FORMAT_BLOB = 8,
	RVL_OBJECT_FORMAT_COUNT = 9,
	RVL_OBJECT_FORMAT_UNKNOWN = 10,
	RVL_OBJECT_FORMAT_ANY = 11,
} rvl_object_format_t;

typedef struct rvl_object_id {
	uint64_t value;
} rvl_object_id_t;

typedef struct rvl_object_location {
	struct rvl_ns *ns;
	const char *name;   /* fork name; NULL for a main object */
	rvl_object_id_t id; /* rxid until transacted, then txid */
	rvl_object_format_t format;
	uint32_t flags;
} rvl_object_location_t;

typedef struct rvl_object_stats {
	int64_t ost_size;
	int64_t ost_ctime;
} rvl_object_stats_t;

typedef struct rvl_object {
	rvl_ck_entry_t smr;
	rvl_refcount_t refs;
	rvl_object_location_t loc;
	struct rvl_buffer *buf;
	void *context;
	struct rvl_ns_backend *backend;
	uint32_t state;
	rvl_object_stats_t stat;
} rvl_object_t;

/* The file-name extension of a format; aborts for a format without one. */
const char *rvl_object_format_extension(rvl_object_format_t format);

/* Runtime state bits. */
#define RVL_OBJECT_S_MUTATING 0x1u
#define RVL_OBJECT_S_MUTATING_ATTACHMENTS 0x2u

/* Identifiers at or above this are rxids; transaction ids stay below. */
#define RVL_OBJECT_RXID_MIN (1ull << 40)
static inline bool
rvl_object_id_is_rxid(uint64_t id)
{
	return id >= RVL_OBJECT_RXID_MIN;
}

struct rvl_object_writer;
struct rvl_object_attachment;
struct json_object;
typedef struct rvl_error rvl_error_t;

/*
 * What a rendering hands back: the object asked for and the buffer (with a
 * reference for the receiver) whose content answers, with how to offer it.
 */
typedef struct rvl_marshal_object {
	struct {
		struct rvl_ns *ns;
		uint64_t id;
	} loc;
	rvl_object_t *obj;
	struct rvl_buffer *buf;
	const char *filename;
	const char *content_type;
	const char *content_encoding;
	const char *suffix;
} rvl_marshal_object_t;

/* out, the object's buffer, error: an adapter's `read` */
typedef bool rvl_object_adapter_read_t(
    struct rvl_cbuf **out, struct rvl_buffer *buf, rvl_error_t *error);

/* closure, target or null, asynchronous, error */
typedef void rvl_object_marshal_cb_t(void *closure,
    rvl_marshal_object_t *target, bool async, rvl_error_t *error);
/* The answer of a rendering that continues asynchronously. */
#define RVL_OBJECT_MARSHAL_ASYNC ((rvl_object_t *)UINTPTR_MAX)

/* The record of a main object. */
typedef struct rvl_trace {
	rvl_object_t obj;
	pthread_mutex_t lock;
	void *resources;
	uint16_t n_attachments;
	void *attachments;
} rvl_trace_t;

/*
 * A format adapter: how objects of one format are indexed. Adapters are
 * placed in the linker set `rvl_object_adapters_section` with
 * RVL_OBJECT_ADAPTER; every operation but `handler` may be absent.
 */
typedef struct _rvl_object_adapter {
	void (*handler)(
	    rvl_object_t *obj, struct rvl_object_writer *w, rvl_error_t *error);
	rvl_object_format_t format;
	/* Answers with the object, a published resource fork, null (error
	 * filled) or RVL_OBJECT_MARSHAL_ASYNC after starting a rendering. */
	rvl_object_t *(*marshal)(rvl_marshal_object_t *target,
	    const char *resource, rvl_object_marshal_cb_t *cb, void *closure,
	    size_t closure_len, rvl_error_t *error);
	bool (*init)(rvl_error_t *error);
	/* An rvl_object_adapter_read_t: the content as the client sent it,
	 * for formats whose files carry more (the key-value trailer). */
	void *read;
	bool (*pre_commit)(struct rvl_object_writer *w, struct rvl_buffer **buf,
	    rvl_error_t *error);
	bool (*resource_valid)(const char *name);
	bool (*load_attachments)(rvl_object_t *obj, rvl_error_t *error);
	/* The content of an inline attachment as a new buffer (one reference
	 * for the caller); fills the error whenever it gives none. */
	bool (*load_attachment)(rvl_object_t *parent,
	    struct rvl_object_attachment *a, struct rvl_buffer **out,
	    rvl_error_t *error);
	void (*finalize)(struct rvl_object_writer *w);
	/* Whether content of `size` bytes (at least that many when not
	 * `whole`) can be a report of the format; when not, the error says
	 * so (EMSGSIZE, naming the bound). Absent: no bound. */
	bool (*size_admit)(uint64_t size, bool whole, rvl_error_t *error);
} rvl_object_adapter_t;

#define RVL_OBJECT_ADAPTER(NAME)                                            \
	static const rvl_object_adapter_t *const NAME##_entry               \
	    __attribute__((used, section("rvl_object_adapters_section"))) = \
	        &NAME

/* A new main-object record (one reference, held by ctx; the flags as
 * given); NULL with the error filled when memory runs out. */
rvl_trace_t *rvl_trace_allocate(struct rvl_ns *ns, uint64_t id,
    uint32_t objflags, const char *fn, size_t line, void *ctx,
    rvl_error_t *error);
/* Frees a record that was never handed out. */
void rvl_trace_free(rvl_trace_t *trace);

typedef void rvl_object_publish_cb_t(
    void *cl, struct rvl_object_writer *w, rvl_error_t *error);

void rvl_object_subsystem_init(struct json_object *json);
const rvl_object_adapter_t *rvl_object_adapter_get(rvl_object_format_t format);

rvl_object_t *rvl_object_open(struct rvl_ns *ns, uint64_t id,
    rvl_object_format_t format, int oflags, uint32_t objflags, void *ctx,
    rvl_error_t *error);
void _rvl_object_addref(
    const char *fn, size_t line, rvl_object_t *obj, void *ctx);
void _rvl_object_close(
    const char *fn, size_t line, rvl_object_t *obj, void *ctx);
#define rvl_object_addref(O, C) _rvl_object_addref(__func__, __LINE__, (O), (C))
#define rvl_object_close(O, C) _rvl_object_close(__func__, __LINE__, (O), (C))
uint32_t rvl_object_refs(const rvl_object_t *obj);
/* Whether the object is a received report: a main object under its
 * received name ("ready.", "reindex."), whose row is not counted as stored
 * yet. A staged file (never completed) is none, nor a fork. */
bool rvl_object_received(const rvl_object_t *obj);
bool rvl_object_state_set(rvl_object_t *obj, uint32_t bits);
bool rvl_object_state_unset(rvl_object_t *obj, uint32_t bits);

struct rvl_buffer *_rvl_object_buffer_open(const char *fn, size_t line,
    rvl_object_t *obj, int oflags, rvl_error_t *error);
#define rvl_object_buffer_open(O, F, E) \
	_rvl_object_buffer_open(__func__, __LINE__, (O), (F), (E))
struct rvl_buffer *rvl_object_buffer_reopen(
    rvl_object_t *obj, rvl_error_t *error);
struct rvl_buffer *rvl_object_find_buffer(
    rvl_object_t *obj, rvl_error_t *error);
// Finds the object's file and its size and time, once; false with the
// error (ENOENT for a file that is not there) when it cannot be found.
bool rvl_object_metadata_load(rvl_object_t *obj, rvl_error_t *error);
void rvl_object_evict(rvl_object_t *obj);

bool rvl_object_commit(
    struct rvl_object_writer *w, struct rvl_buffer **buf, rvl_error_t *error);
bool rvl_object_publish(struct rvl_buffer **buf, struct rvl_object_writer **w,
    rvl_object_publish_cb_t *cb, void *cl, void *ctx, bool *finalized,
    rvl_error_t *error);
/* Whether rvl_object_publish_deferred may defer obj's publication: its
 * disk flushes each object before it is acknowledged ("sync" on) and the
 * caller is a unit with a loop to resume on. */
bool rvl_object_publish_defers(rvl_object_t *obj);
/* The end of a deferred publication, on the unit that began it, with what
 * rvl_object_publish would have returned and told. */
typedef void rvl_object_publish_resume_t(
    void *cl, bool published, bool finalized, rvl_error_t *error);
/* rvl_object_publish, except that the commit may wait for the disk's
 * next flush round (one flush for every object queued meanwhile): then
 * *deferred is set, true returned, *buf and *w taken, and `resume` runs
 * later on this unit once the object's data and ready name are on the
 * disk and it is published, or once it failed. Otherwise as
 * rvl_object_publish, and `resume` never runs. */
bool rvl_object_publish_deferred(struct rvl_buffer **buf,
    struct rvl_object_writer **w, rvl_object_publish_cb_t *cb, void *cl,
    void *ctx, bool *finalized, bool *deferred,
    rvl_object_publish_resume_t *resume, void *resume_cl, rvl_error_t *error);
bool rvl_object_finalize_now(
    struct rvl_object_writer *w, void *ctx, bool *result, rvl_error_t *error);
bool rvl_object_finalize(
    struct rvl_object_writer *w, void *ctx, rvl_error_t *error);
void rvl_object_consume(struct rvl_object_writer *w, rvl_error_t *error);
/* Processes an object found on disk at start-up (staged, ready or marked
 * for re-index) on an "object/index" unit and drops ctx's reference. */
void rvl_object_load(rvl_object_t *obj, void *ctx);
/* A report kept on disk, taken up by a retry round: with `indexed`, its row
 * `row` is written whole and its file is only given its final name;
 * otherwise it is indexed again (rvl_object_load). */
void rvl_object_retry(rvl_object_t *obj, uint64_t row, bool indexed, void *ctx);
/* Hands a task to the "object/index" group; the join runs on the caller. */
bool rvl_object_sched(rvl_pu_task_cb_t *task, void *cl, rvl_pu_join_cb_t *join);
void rvl_object_writer_object_finalize(struct rvl_object_writer *w);

void _rvl_object_index_addref(void *ctx, const char *fn, size_t line);
bool _rvl_object_index_delref(void *ctx, const char *fn, size_t line);
#define rvl_object_index_addref(C) \
	_rvl_object_index_addref((C), __func__, __LINE__)
#define rvl_object_index_delref(C) \
	_rvl_object_index_delref((C), __func__, __LINE__)
uint32_t rvl_object_index_pending(void);

/* Reads len bytes at off of a buffer, through its read operation or its
 * mapping; a range beyond the buffer's size fails. */
bool rvl_buffer_pread(struct rvl_buffer *buf, void *dst, size_t len,
    int64_t off, rvl_error_t *error);
/* Appends len bytes at off of a buffer to *out. */
bool rvl_buffer_read_cbuf_impl(struct rvl_cbuf **out, struct rvl_buffer *buf,
    size_t len, int64_t off, rvl_error_t *error);

/* The content for delivery: a fork's own reader (an attachment without
 * its metadata), else the whole buffer. */
bool rvl_buffer_read_cbuf(
    struct rvl_cbuf **out, struct rvl_buffer *buf, rvl_error_t *error);

/* The "KVLS" key-value trailer: the writer's string values (but the
 * routing parameters) moved to the end of the content at the write cursor;
 * read back into a writer from a mapped file (the content length out may
 * be null; a file without a trailer has none to read); the content without
 * it. False, with the server's failure, when a value of the trailer could
 * not be taken (memory ran out): no row is written without it. */
bool rvl_object_append_kvs(
    struct rvl_object_writer *w, struct rvl_buffer *buf, rvl_error_t *error);
bool rvl_object_set_footer_kv(struct rvl_object_writer *w, const void *memory,
    size_t length, size_t *content_length, rvl_error_t *error);
size_t rvl_object_footer_content_size(
    rvl_object_t *obj, struct rvl_buffer *buf);
bool rvl_object_footer_read(
    struct rvl_cbuf **out, struct rvl_buffer *buf, rvl_error_t *error);

/* Applies a "_kv" document ("_set" object, "_clear" array) to a writer,
 * merging it into prev (the accumulated document) when given. Names
 * beginning with "_" and the store's own columns are refused. False when
 * memory ran out for the merge (prev is then short of it). */
bool rvl_object_kv_apply(struct rvl_object_writer *w, struct json_object *doc,
    struct json_object *prev);
/* Commits a mutation's values, and only those, into its parent's row. */
bool rvl_object_kv_writer_commit(
    struct rvl_object_writer *w, rvl_object_t *parent, rvl_error_t *error);

/* The content mapped read-only (flags must be 0; the mapping failure value
 * on error), or read as one JSON document. */
void *rvl_object_mmap(rvl_object_t *obj, int flags, rvl_error_t *error);
bool rvl_object_to_json(
    rvl_object_t *obj, struct json_object **out, rvl_error_t *error);
/* An identifier outside the transaction-id space is an rxid: replaced by
 * the row whose "_rxid" holds it, when there is one. */
void rvl_object_id_from_oidish(void *project, uint64_t *id);
/* A client's identifier text: "rx" and rxid text, rxid text of 32 or 36
 * characters, or a hexadecimal row number (translated through the row's
 * "_tx" when that names another object). */
bool rvl_object_id_from_oidstr(
    void *project, const char *text, uint64_t *id, rvl_error_t *error);
/* The object whose "_rxid" holds the rxid given as UUID text. */
bool rvl_object_id_from_rxid(
    void *project, const char *text, uint64_t *id, rvl_error_t *error);
/* The lowest row whose "_rxid" holds value, in a project or a database. */
struct rvldb;
bool rvl_object_row_of_rxid(struct rvldb *db, unsigned __int128 value,
    uint64_t *row, rvl_error_t *error);
bool object_id_from_u128(
    void *project, unsigned __int128 value, uint64_t *id, rvl_error_t *error);

/* Retention masks: one bit per format that has one. */
uint32_t rvl_object_retain_success(void);
uint32_t rvl_object_retain_failed(void);
bool rvl_object_retain_apply(
    uint32_t *mask, const char *word, rvl_error_t *error);
