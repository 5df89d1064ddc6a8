/*
 * Namespaces: the nodes of the object store's directory tree. A namespace
 * exists once in memory and once per disk on which its directory exists
 * (a backend). A managed namespace hands out received identifiers (rxid),
 * transaction ids and attachment ids, keeps a table of its loaded objects
 * and persists its counters in a `_metadata` file; an unmanaged one is a
 * plain directory on exactly one disk.
 */
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/queue.h>

#include "base/array.h"
#include "core/ck_glue.h"
#include "base/error.h"
#include "base/lut.h"
#include "objstore/object.h"
#include "objstore/storage.h"

struct rvl_log_entry;

#define RVL_NS_F_UNMANAGED 0x1u
#define RVL_NS_F_OWNED \
	0x2u /* set by owners of project namespaces and symbol stores */
#define RVL_NS_F_TXID_APPLIED 0x4u

#define RVL_NS_C_RELOAD 0x1u
#define RVL_NS_C_DIRTY 0x2u
/* The owner's last flush of what it keeps for the namespace (a project's
 * column databases) failed: the namespace is not written closed, so that
 * the next start takes it as a crash's. */
#define RVL_NS_C_UNFLUSHED 0x4u

/* Transaction ids are below this; it also ends transaction-id ranges. */
#define RVL_NS_TXID_END (1ull << 40)
/* The attachment id that is never handed out. */
#define RVL_NS_ATTACH_UNKNOWN UINT64_MAX
/* The object table's in-flight marker (its default value). */
#define RVL_NS_INFLIGHT ((void *)UINT64_MAX)

typedef struct rvl_ns rvl_ns_t;

typedef struct rvl_ns_location {
	rvl_ns_t *parent;
	char *name;
	uint32_t flags;
} rvl_ns_location_t;

typedef struct rvl_ns_backend {
	rvl_storage_t *storage;
	/* The namespace's directory below the disk's ("" for the root's).
	 * No descriptor of it is held: rvl_ns_backend_dir_open opens it when
	 * needed, so that a server keeps hundreds of projects loaded under a
	 * modest descriptor limit. */
	char *path;
	void *delete_queue;
	void *delete_buffer;
	void *reservation;
} rvl_ns_backend_t;

typedef struct rvl_ns_ops {
	void (*clean)(rvl_ns_t *ns);
} rvl_ns_ops_t;

typedef struct rvl_ns_event_listener {
	void *cl;
	void (*ns_create)(rvl_ns_t *ns, void *cl);
	void (*object_create)(struct rvl_object *obj, void *cl);
	void (*object_delete)(struct rvl_object *obj, void *cl);
	void (*ns_delete)(rvl_ns_t *ns, void *cl);
	rvl_ck_entry_t smr;
	LIST_ENTRY(rvl_ns_event_listener) linkage;
} rvl_ns_event_listener_t;

struct rvl_ns {
	rvl_ns_location_t loc;
	pthread_mutex_t lock;
	/* Held by the making of a child, across its disk work; the children's
	 * list itself changes under `lock`, taken briefly, so that opening an
	 * existing child never waits for another's making. */
	pthread_mutex_t create_lock;
	struct rvl_array backends;
	rvl_lut_t objects;
	rvl_ns_backend_t *primary;
	int64_t task;
	rvl_storage_t
	    *task_storage; /* the disk whose periodic unit flushes it */
	void *context;
	const char *type;
	const rvl_ns_ops_t *ops;
	uint64_t next_rxid;
	uint64_t max_attach_id;
	uint32_t options;
	uint64_t next_txid;
	uint64_t synced_txid;
	/* Let go with its deleted project: a report of it is never kept for
	 * the loader's retries again (its store went with the project). Read
	 * and written under the loader's lock. */
	bool reports_gone;
	void *rp;
	LIST_HEAD(, rvl_ns_event_listener) listeners;
	LIST_HEAD(, rvl_ns) cache;
	LIST_ENTRY(rvl_ns) linkage;
};

typedef enum rvl_backing_type {
	RVL_BACKING_T_NS = 0,
	RVL_BACKING_T_OBJECT = 1,
	RVL_BACKING_T_FORK = 2,
	RVL_BACKING_T_COUNT = 3,
	RVL_BACKING_T_UNKNOWN = 4,
	RVL_BACKING_T_OBJECTS = 5,
	RVL_BACKING_T_ANY = 6,
} rvl_backing_type_t;

typedef struct rvl_backing_info {
	rvl_backing_type_t type;
	char name[256];
	rvl_ns_location_t ns;
	rvl_object_location_t obj;
} rvl_backing_info_t;

typedef struct rvl_ns_iterator {
	rvl_ns_t *ns;
	rvl_ns_backend_t *nsb;
	rvl_backing_type_t type;
	void *priv; /* the backend's walk state */
} rvl_ns_iterator_t;

void rvl_ns_root_preinit(void);
rvl_ns_t *rvl_ns_root_get(void);
void rvl_ns_subsystem_init(void);
void rvl_ns_root_init(void);
bool rvl_ns_backend_register(
    rvl_storage_t *storage, int ioflags, rvl_error_t *error);
rvl_ns_t *rvl_ns_open(rvl_ns_t *parent, rvl_storage_t *storage,
    const char *name, uint32_t nsflags, int ioflags, rvl_error_t *error);
void rvl_ns_close(rvl_ns_t *ns);
/* The folder at every disk's root that holds the stores of deleted
 * namespaces; no namespace may take its name. */
#define RVL_NS_SET_ASIDE "_deleted"
/* The child `name` of parent (NULL: the root) set aside: its directory on
 * every disk of parent moves to RVL_NS_SET_ASIDE[/group]/<name>.<UTC time>
 * at that disk's root ("-1", "-2", ... appended when taken), the
 * namespace's counters written out first. A disk where the directory is
 * absent is skipped. With an `owner` (the configured object whose change
 * the move serves, named by its id), each disk's move is recorded before
 * it is made: the file `<to>.aside` beside where the store goes, flushed,
 * holds the owner, the store's name and whether it holds nothing to take
 * back (`fresh`); a start reads the records (rvl_ns_aside_claim,
 * rvl_ns_aside_settle), so that no move outlives a crash unknown. All or
 * nothing: when the move fails on one disk, those made on the others are
 * taken back and false is returned. `moved` (when given) is told of every
 * directory left set aside when the call returns: every one on success; on
 * failure, a move that could not be taken back (its record kept). The
 * record stays in the tree as it is, for its owner to take the move back
 * (rvl_ns_take_back) or to let the record go (rvl_ns_let_go, and
 * rvl_ns_aside_forget for each disk) once the change the move serves is
 * stored. */
typedef void rvl_ns_moved_cb_t(
    void *closure, const rvl_storage_t *storage, const char *to);
bool rvl_ns_move_aside(rvl_ns_t *parent, const char *name, const char *group,
    rvl_error_t *error, rvl_ns_moved_cb_t *moved, void *closure,
    const char *owner = nullptr, bool fresh = false);
/* Once the change the move serves is stored: the child `name` of parent
 * leaves the tree, its flushes stop, its idle directories are closed; its
 * record stays allocated for whoever holds it, and its object tables (its
 * own and those below it) are freed after a grace period, finding nothing
 * from then on. Touches no disk. */
void rvl_ns_let_go(rvl_ns_t *parent, const char *name);
/* Takes back what rvl_ns_move_aside put at RVL_NS_SET_ASIDE[/group]/<to> on
 * `storage`: it becomes the child `name` of parent (NULL: the root) again,
 * and the record of the move goes. A store found back under its name
 * already (moved by hand), its set-aside name gone, counts as taken back.
 * False, with errno set, when it could not be moved back: the record
 * stays. */
bool rvl_ns_take_back(rvl_ns_t *parent, const char *name, const char *group,
    const rvl_storage_t *storage, const char *to);
/* The change a move served is stored: the record of the move of
 * RVL_NS_SET_ASIDE[/group]/<to> on `storage` goes (the store stays set
 * aside). A failure is logged. */
void rvl_ns_aside_forget(
    const rvl_storage_t *storage, const char *group, const char *to);
/* At a start, before rvl_ns_aside_settle: each recorded move aside whose
 * owner is `owner` (exactly), on every disk, is told to `each` once (its
 * disk, its group or NULL, where it went, the store's name and whether it
 * is fresh), for the owner, still configured, to take it back or forget
 * it. The number told; none once the start is settled. */
typedef void rvl_ns_aside_cb_t(void *closure, const rvl_storage_t *storage,
    const char *group, const char *to, const char *name, bool fresh);
size_t rvl_ns_aside_claim(
    const char *owner, rvl_ns_aside_cb_t *each, void *closure);
/* Once the start has loaded every configured object: the moves recorded
 * whose owner claimed none are those of deletions stored before the
 * process ended. Each is finished (a store still under its name moves to
 * where its record says) and its record goes; each logged in one line. */
void rvl_ns_aside_settle(void);
/* At a start, before rvl_ns_aside_settle: `run` is called with closure
 * once every configured object is loaded, as the settling begins (an owner
 * moving aside a store it had to make under its name, for instance). False,
 * and nothing called, once the start is settled. */
bool rvl_ns_aside_when_loaded(void (*run)(void *closure), void *closure);
/* The child of that name already open, or NULL; opens nothing. */
rvl_ns_t *rvl_ns_child_lookup(rvl_ns_t *parent, const char *name);
rvl_ns_backend_t *rvl_ns_backend_open(rvl_ns_t *ns, rvl_storage_t *storage,
    uint32_t nsflags, int ioflags, rvl_error_t *error);
/* Length of the path, or -1 (and an empty buffer) when it does not fit. */
/* The backend's directory, or the folder `sub` in it (when not NULL),
 * opened for the caller, who closes it: -1 with errno set on failure. No
 * symbolic link below the disk's directory is followed. */
int rvl_ns_backend_dir_open(const rvl_ns_backend_t *nsb, const char *sub);
int rvl_ns_path(
    char *buf, size_t size, const rvl_ns_t *ns, const rvl_storage_t *storage);
void rvl_ns_log_precursor(
    struct rvl_log_entry *le, int *off, int level, const rvl_ns_t *ns);
/* A log record prefixed with the namespace ("[ns /u/p] "). */
void rvl_ns_log(int level, const rvl_ns_t *ns, const char *fn, int line,
    const char *fmt, ...) __attribute__((format(printf, 5, 6)));
#define RVL_NS_LOG(LEVEL, NS, ...) \
	rvl_ns_log((LEVEL), (NS), __func__, __LINE__, __VA_ARGS__)
void rvl_ns_lock(rvl_ns_t *ns);
void rvl_ns_unlock(rvl_ns_t *ns);
void rvl_ns_flags_set(rvl_ns_t *ns, uint32_t flags);
/* Its flags as they stand: rvl_ns_flags_set may add one on another thread
 * meanwhile (a disk opened for it). */
static inline uint32_t
rvl_ns_flags(const rvl_ns_t *ns)
{
	return __atomic_load_n(&ns->loc.flags, __ATOMIC_ACQUIRE);
}
bool rvl_ns_option(rvl_ns_t *ns, uint32_t option);
bool rvl_ns_option_unset(rvl_ns_t *ns, uint32_t option);
void rvl_ns_option_set(rvl_ns_t *ns, uint32_t option);
void rvl_ns_metadata_set(rvl_ns_t *ns, rvl_ns_backend_t *nsb, uint64_t txid,
    uint64_t attach_id, uint32_t options);
void rvl_ns_sync_all(void);
uint64_t rvl_ns_allocate(rvl_ns_t *ns);
uint64_t rvl_ns_transact(rvl_ns_t *ns);
/* The next attachment id of the namespace; RVL_NS_ATTACH_UNKNOWN once the
 * ids are used up. */
uint64_t rvl_ns_attach(rvl_ns_t *ns);
uint64_t rvl_ns_root_timestamp_get(void);
void rvl_ns_root_timestamp_set(uint64_t value);
void rvl_ns_event_add(rvl_ns_t *ns, rvl_ns_event_listener_t *listener);
void rvl_ns_event_del(rvl_ns_t *ns, rvl_ns_event_listener_t *listener);
rvl_ns_event_listener_t *rvl_ns_event_get(rvl_ns_t *ns, void *cl);
void rvl_ns_event_listener_kick(void);
bool rvl_ns_iterator_init(rvl_ns_iterator_t *it, rvl_ns_t *ns,
    rvl_ns_backend_t *nsb, rvl_backing_type_t type);
bool rvl_ns_iterator_next(rvl_ns_iterator_t *it, rvl_backing_info_t *info);
void rvl_ns_iterator_destroy(rvl_ns_iterator_t *it);
uint64_t rvl_ns_lut_clear_unused(
    rvl_ns_t *ns, uint64_t start, uint64_t *max_id, uint64_t *count);
int rvl_object_id_compare(uint64_t a, uint64_t b);

/*
 * The object table's slots: 0 (none), the in-flight marker, the record of
 * a retained object somebody uses, or, for a retained main object only the
 * namespace holds, one packed word with the low bit set: the object's
 * format, its disk (an index into the backends) and its change time in
 * seconds. The record is made again from the word when the object is
 * looked up, and packed again when its last user lets it go.
 */
static inline bool
rvl_ns_slot_packed(const void *v)
{
	return v != RVL_NS_INFLIGHT && ((uintptr_t)v & 1u) != 0;
}
/* Whether a slot holds an object, packed or as a record. */
static inline bool
rvl_ns_slot_present(const void *v)
{
	return v != NULL && v != RVL_NS_INFLIGHT;
}
/* The change time a slot holds (0 when unknown). */
int64_t rvl_ns_slot_ctime(const void *v);
/* The object under a transaction id with a reference held by ctx (a
 * record made from a packed word when need be), or NULL when the slot
 * holds none or the in-flight marker, or memory runs out. */
struct rvl_object *rvl_ns_object_get(rvl_ns_t *ns, uint64_t id, void *ctx);
/* Packs a retained main object's record into its slot when only the
 * namespace and the caller hold it and it carries nothing the packed word
 * cannot: true when the namespace's reference was dropped (the caller's
 * still holds the record, and its release frees it). */
bool rvl_ns_object_pack(struct rvl_object *obj);
/* Bytes of memory the object table of a namespace takes: its slots plus
 * the records in it. */
size_t rvl_ns_objects_footprint(rvl_ns_t *ns);
int rvl_object_compare(const struct rvl_object *a, const struct rvl_object *b);

/* Opens an internal unmanaged namespace under the root that must exist on
 * one disk only ("_license", "_migrations"): the directory is reused on
 * whichever disk has it, and created on the disk with id 0 otherwise. */
rvl_ns_t *rvl_ns_open_singleton(const char *name, rvl_error_t *error);
/* Registers the "namespace" console command. */
void rvl_ns_console_register(void);

/* Whether name may name a directory entry: not empty, ".", "..", and
 * without "/", control bytes or DEL. */
bool rvl_ns_name_valid(const char *name);
/* Shutdown has begun: metadata is written with "state=closed". */
void rvl_ns_shutdown_set(void);
/* Reads a `_metadata` file in dirfd into the out values; false when absent
 * or unreadable. */
struct rvl_ns_metadata {
	uint64_t txid;
	uint64_t attach_id;
	bool dirty;
	bool txid_applied;
	uint64_t timestamp;
	bool has_timestamp;
};
void rvl_ns_metadata_read(
    int dirfd, const char *ns_name, bool root, struct rvl_ns_metadata *out);
