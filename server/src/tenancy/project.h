#pragma once
// Projects: the unit under which crash objects are stored, indexed and
// queried. A project owns a storage namespace under its universe, an
// attribute column database with its attribute registry, an issues
// database joined to it, its saved queries, its scrubbers and a periodic
// flush of both databases.

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include <atomic>

#include "core/ck_glue.h"
#include "base/error.h"
#include "objstore/objstore_tenancy.h"
#include "core/histogram.h"
#include "rvldb/rvldb.h"

struct json_object;
struct rvl_ns;
struct rvl_storage;
struct rvl_universe;
struct rvl_user;
struct rvl_attribute_set;
struct rvl_callstack_rules;
struct rvl_query_set;
struct rvl_scrubber;
struct rvl_symdb;
struct rvl_metric_ns;
struct rvl_metric_counter;
struct rvl_metric_histogram;

// What the metrics show of a project, in its metrics namespace (named after
// the project, under its universe's "projects"): the latency of every
// query answered, in microseconds ("query_latency"), and the counters of
// queries answered, submissions begun, submissions answered with an error
// and bytes submitted.
typedef enum rvl_project_metric {
	RVL_PROJECT_METRIC_QUERY_LATENCY = 0,
	RVL_PROJECT_METRIC_QUERY_COUNT = 1,
	RVL_PROJECT_METRIC_POST_COUNT = 2,
	RVL_PROJECT_METRIC_POST_FAIL_COUNT = 3,
	RVL_PROJECT_METRIC_POST_BYTES = 4,
	RVL_PROJECT_METRIC_COUNT = 5,
} rvl_project_metric_t;

typedef struct rvl_project_scrubber {
	struct rvl_scrubber *scrubber;
	struct rvl_project_scrubber *next;
	rvl_ck_entry_t smr;
} rvl_project_scrubber_t;

typedef struct rvl_project {
	char *name;
	rvldb *prvldb;
	struct {
		rvldb *db;
		rvldb_column *fingerprint_cl;
		struct {
			rvldb_listener *fp;
		} listeners;
		std::atomic<uint64_t> count;
	} issues;
	struct rvl_ns *ns;
	struct rvl_universe *universe;
	struct rvl_user *owner;
	uint64_t id;
	struct rvl_attribute_set *attributes;
	struct rvl_query_set *queries;
	// The symbol store, open from creation to deletion.
	struct rvl_symdb *symdb;
	// Submission sampling: the project's set of groups, when sampling is
	// configured (null otherwise), from creation on; and, while it has a
	// set, the count of its crashes stored with missing symbols and of
	// those among them with private ones missing (api/sampling "status").
	struct {
		struct rvl_sampling_set *set;
		std::atomic<uint32_t> missing_symbols;
		std::atomic<uint32_t> private_missing_symbols;
	} sampling;
	// The project's call-stack rulesets, read by the format adapters.
	struct rvl_callstack_rules *rules;
	std::atomic<rvl_project_scrubber_t *> scrubbers;
	// The disk of both column databases, fixed at creation.
	struct rvl_storage *rvldb_storage;
	alignas(64) struct {
		int64_t task;
		struct rvl_storage *storage;
	} disk;
	// Metric handles by rvl_project_metric (the latency slot holds no
	// counter), null when the metrics are not kept; they stay valid after
	// deletion, when the namespace leaves the rendered tree.
	struct {
		struct rvl_metric_histogram *query_latency;
		struct rvl_metric_counter *counter[RVL_PROJECT_METRIC_COUNT];
		struct rvl_metric_ns *namespace_;
	} metrics;
	// Latency histograms "/universe/%s/project/%s/ingest/processor" and
	// "/universe/%s/project/%s/query", registered from creation to
	// deletion.
	struct {
		struct {
			rvl_histogram_t *processor;
		} ingest;
		rvl_histogram_t *query;
	} histogram;
	// Set once the project is deleted: the flush stops and nothing new
	// is written through the record.
	std::atomic<bool> deleted;
	// Taken out of service by a deletion not stored yet
	// (rvl_project_withdraw): no row is written, no report taken.
	std::atomic<bool> withdrawn;
	// The writers of its rows at this moment (rvl_project_hold).
	std::atomic<uint32_t> writers;
} rvl_project_t;

// What projects need of universes and users, which live in their own
// area. Unset, creating a project fails with "universes are not available".
typedef struct rvl_project_tenancy {
	struct rvl_universe *(*universe_from_id)(uint64_t id);
	const char *(*universe_name)(struct rvl_universe *u);
	struct rvl_user *(*user_from_uid)(uint64_t uid);
	bool (*universe_project_add)(struct rvl_universe *u, rvl_project_t *p);
	void (*universe_project_remove)(
	    struct rvl_universe *u, rvl_project_t *p);
	struct rvl_ns *(*universe_ns_open)(struct rvl_universe *u,
	    struct rvl_storage *storage, uint32_t nsflags, int ioflags,
	    rvl_error_t *error);
	// The universe's "projects" metrics namespace; null (or an unset
	// operation): the project keeps no metrics.
	struct rvl_metric_ns *(*universe_metrics)(struct rvl_universe *u);
} rvl_project_tenancy_t;

void rvl_project_tenancy_set(const rvl_project_tenancy_t *ops);
const rvl_project_tenancy_t *rvl_project_tenancy_get(void);

void rvl_project_subsystem_init(struct json_object *json);

rvl_project_t *rvl_project_from_id(uint64_t pid);
const char *rvl_project_name_get(const struct rvl_project *project);
// Flushes the project's column databases; bit 0 of flags silences its log
// lines. False when a database's write-back failed (logged).
bool rvl_project_sync(struct rvl_project *project, int flags);
// The object store's walk over every project of every universe (stops when
// cb returns false, and then returns false), and the transaction id a
// received id names in a project's rows.
bool rvl_project_objstore_foreach(
    bool (*cb)(const rvl_objstore_project_t *p, void *cl), void *cl);
bool rvl_project_object_id_from_rxid(
    rvl_ns_t *ns, uint64_t rxid, uint64_t *txid, rvl_error_t *error);
rvl_project_t *rvl_project_from_ns(struct rvl_ns *ns);
rvl_project_t *rvl_project_find(struct rvl_universe *u, const char *name);
rvldb *rvl_project_rvldb_get(rvl_project_t *pr);
bool rvl_project_rvldb_corrupted(rvl_project_t *pr);
uint32_t rvl_project_attribute_set_count(rvl_project_t *pr);

// Builds and publishes a project. All or nothing: on failure every step
// already taken is undone and the error says which one failed.
typedef struct rvl_project_spec {
	uint64_t pid;
	uint64_t universe;
	const char *name;
	uint64_t owner;
} rvl_project_spec_t;
rvl_project_t *rvl_project_create(
    const rvl_project_spec_t *spec, rvl_error_t *error);
// A deletion of the project, in three steps: nothing irreversible happens
// before the deletion is stored.
// Withdraws the project: no row of it is written from now on (a writer
// gets no hold), the writers holding it are waited for, its databases are
// written out and its store is moved aside on every disk (rvl_ns_move_aside,
// each move recorded for `owner`, the configured project by its id) while
// its records stay as they are. False, with the reason in error, when the
// store could not be moved: the project stays withdrawn, for the caller to
// resume it (rvl_project_resume) when no disk's store was left aside.
// `moved` (when not NULL) is told where the store went on each disk, for
// rvl_ns_take_back (objstore/ns.h), and, on failure, where a move that
// could not be taken back left it.
bool rvl_project_withdraw(rvl_project_t *p, rvl_error_t *error = NULL,
    void (*moved)(void *, const struct rvl_storage *, const char *) = NULL,
    void *closure = NULL, const char *owner = NULL, bool fresh = false);
// The deletion was not stored: the project serves again (its store, moved
// back by the caller, where it was).
void rvl_project_resume(rvl_project_t *p);
// The deletion is stored: detaches the project, stops its flush and empties
// its databases; its namespace leaves the tree (rvl_ns_let_go). The record
// stays allocated for holders of the pointer.
void rvl_project_delete(rvl_project_t *p);
// A writer of the project's rows: false when the project is withdrawn or
// deleted (nothing may be written), else held until rvl_project_release.
bool rvl_project_hold(rvl_project_t *p);
void rvl_project_release(rvl_project_t *p);
// Whether the project is out of service for a deletion not stored yet.
bool rvl_project_withdrawn(const rvl_project_t *p);
// Whether the deletion whose route closure is `closure` (the cascade it is
// one of, or NULL) takes the project `pid` with it: the project's files of
// the deleted object then stay in its store, going with it or found again
// when the cascade is undone.
bool rvl_project_goes_with(const void *closure, uint64_t pid);
// Moves aside the store of the project `name` of universe `universe` that
// has no runtime record (one that could not be made), as a withdrawal does;
// true when there is none.
bool rvl_project_store_move_aside(uint64_t universe, const char *name,
    rvl_error_t *error,
    void (*moved)(void *, const struct rvl_storage *, const char *) = NULL,
    void *closure = NULL, const char *owner = NULL);

// Who may see and switch a project's latency histograms; the closure is
// the project. Installed by the owner of credentials before projects are
// made; unset, only superusers may.
void rvl_project_histogram_predicate_set(rvl_histogram_predicate_t predicate);

// Adds to one of the project's counters (not the latency slot); nothing
// for a null project.
void rvl_project_metric_add(
    rvl_project_t *p, rvl_project_metric_t which, uint64_t n);
// A query of the project: started takes the time-stamp counter when the
// query histogram is active; answered records the latency (microseconds)
// in "query_latency", counts it in "queries" and, when a stamp was taken,
// the elapsed cycles in the query histogram.
void rvl_project_query_started(rvl_project_t *p, rvl_tsc_t *stamp);
void rvl_project_query_answered(
    rvl_project_t *p, uint64_t latency_us, rvl_tsc_t stamp);

// One flush of both databases, as the periodic task runs it; false when a
// write-back failed (logged, and tried again by the next flush).
bool rvl_project_flush(rvl_project_t *p);

struct rvl_ns *rvl_project_ns_open(rvl_project_t *p,
    struct rvl_storage *storage, uint32_t nsflags, int ioflags,
    rvl_error_t *error);

// Column databases stay open for the life of the process: a project
// created again under the same path gets the handle already open.
rvldb *rvl_project_rvldb_open(const char *path, rvldb_error *error);

// A plain directory below the project's directory on one disk, made when
// missing: its path goes to path (size bytes) and its length is returned,
// or -1 with the error. Nothing is held open.
int rvl_project_child_dir(rvl_project_t *p, struct rvl_storage *storage,
    const char *name, char *path, size_t size, rvl_error_t *error);
// A plain directory below the project's namespace on one disk.
struct rvl_ns *rvl_project_child_ns_open(rvl_project_t *p,
    struct rvl_storage *storage, const char *name, rvl_error_t *error);

// Scrubbers of the project, newest first; readers walk inside a read
// section.
void rvl_project_scrubber_insert(rvl_project_t *p, struct rvl_scrubber *s);
void rvl_project_scrubber_remove(rvl_project_t *p, struct rvl_scrubber *s);
void rvl_project_scrubber_replace(
    rvl_project_t *p, struct rvl_scrubber *s, struct rvl_scrubber *previous);
bool rvl_project_scrubber_empty(rvl_project_t *p, uint32_t format);
bool rvl_project_scrubber_environ(rvl_project_t *p, uint32_t format);
size_t rvl_project_scrub_data(rvl_project_t *p, uint32_t format, char *start,
    char *end, bool url_encoded);

// The names of a universe's projects in id order, for reply envelopes.
typedef void rvl_project_name_cb_t(const char *name, void *closure);
void rvl_project_foreach_name(
    struct rvl_universe *u, rvl_project_name_cb_t *cb, void *closure);

// The project's owner may change it; else whoever may change its universe.
bool rvl_project_mutate_ok(const rvl_project_t *p, const struct rvl_user *user);
