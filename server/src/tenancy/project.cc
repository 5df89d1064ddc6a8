#include "tenancy/project.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/escape.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"
#include "callstack/callstack.h"
#include "core/metrics.h"
#include "core/pu.h"
#include "core/smr.h"
#include "libminidump/bp_minidump.h"
#include "objstore/journal.h"
#include "objstore/loader.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"
#include "objstore/sampling.h"
#include "objstore/storage.h"
#include "symstore/symdb.h"
#include "tenancy/attribute.h"
#include "tenancy/glue.h"
#include "tenancy/issue.h"
#include "tenancy/query_set.h"
#include "tenancy/scrubber.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"

namespace {

// A column-database failure with the system's reason when it has one
// ("failed to open metadata file: Too many open files").
std::string
rvldb_error_text(const rvldb_error &e)
{
	std::string text = e.message != NULL ? e.message : "failed";
	if (e.error > 0 && e.error < 4096)
		text = text + ": " + rvl_strerror((int)e.error);
	return text;
}

} // namespace

namespace {

constexpr uint32_t FLUSH_INTERVAL = 30;

const rvl_project_tenancy_t *tenancy;

// Indexed by project id; slot 0 is never used. Written on the maintenance
// unit only; readers on other units load a slot without locks.
std::mutex projects_mutex;
std::atomic<rvl_project_t *> *projects;
std::atomic<size_t> projects_length;
// "project_count" under the metrics root; null without metrics.
rvl_metric_counter_t *project_count;
std::atomic<rvl_histogram_predicate_t> histogram_predicate;
// Deleted records stay allocated for whoever still holds them.
std::mutex retired_mutex;
// Never destroyed: they must outlive every holder, even at exit.
std::vector<rvl_project_t *> &retired = *new std::vector<rvl_project_t *>;

// Databases stay open for the life of the process: a project created
// again under the same path reuses the handle instead of mapping the same
// files a second time.
std::mutex handles_mutex;
std::vector<std::pair<std::string, rvldb *>> &handles =
    *new std::vector<std::pair<std::string, rvldb *>>;

} // namespace

rvldb *
rvl_project_rvldb_open(const char *path, rvldb_error *e)
{
	std::lock_guard<std::mutex> g(handles_mutex);
	for (auto &h : handles)
		if (h.first == path)
			return h.second;
	rvldb *db = rvldb_open(path, RVLDB_OPEN_RECOVER, e);
	if (db != NULL)
		handles.emplace_back(path, db);
	return db;
}

namespace {

void proj_ns_clean(rvl_ns_t *ns);
const rvl_ns_ops_t proj_ns_ops = {proj_ns_clean};

bool
slot_store(uint64_t id, rvl_project_t *p)
{
	std::lock_guard<std::mutex> g(projects_mutex);
	size_t len = projects_length.load();
	if (id >= len) {
		size_t n = len == 0 ? 16 : len;
		while (n <= id)
			n *= 2;
		auto *grown =
		    new (std::nothrow) std::atomic<rvl_project_t *>[n];
		if (grown == NULL)
			return false;
		for (size_t i = 0; i < n; i++)
			grown[i].store(i < len ? projects[i].load() : NULL);
		auto *old = projects;
		projects = grown;
		projects_length.store(n);
		// Readers may still hold the old array; it is released after
		// they are gone.
		if (old != NULL && rvl_smr_current() != nullptr)
			rvl_smr_defer(
			    [](void *a) {
				    delete[] static_cast<
				        std::atomic<rvl_project_t *> *>(a);
			    },
			    old);
	}
	projects[id].store(p, std::memory_order_release);
	return true;
}

void
project_count_add(int64_t delta)
{
	if (project_count != NULL)
		rvl_metric_counter_add(project_count, (uint64_t)delta);
}

// The project's metrics namespace and its entries, in slot order.
void
metrics_register(rvl_project_t *p)
{
	rvl_metric_ns_t *projects = tenancy->universe_metrics != NULL
	    ? tenancy->universe_metrics(p->universe)
	    : NULL;
	if (projects == NULL)
		return;
	p->metrics.namespace_ = rvl_metric_ns(projects, p->name);
	if (p->metrics.namespace_ == NULL) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to register metrics of project \"%s\"\n", p->name);
		return;
	}
	static const char *const names[RVL_PROJECT_METRIC_COUNT] = {
	    "query_latency", "queries", "post", "post_fail", "post_bytes"};
	p->metrics.query_latency = rvl_metric_histogram(
	    p->metrics.namespace_, names[RVL_PROJECT_METRIC_QUERY_LATENCY]);
	for (int i = RVL_PROJECT_METRIC_QUERY_COUNT;
	     i < RVL_PROJECT_METRIC_COUNT; i++)
		p->metrics.counter[i] =
		    rvl_metric_counter(p->metrics.namespace_, names[i]);
}

void
histograms_register(rvl_project_t *p)
{
	const char *u = tenancy->universe_name != NULL
	    ? tenancy->universe_name(p->universe)
	    : "";
	rvl_histogram_predicate_t pred = histogram_predicate.load();
	if (!rvl_histogram_register(&p->histogram.ingest.processor, pred, p,
	        "/universe/%s/project/%s/ingest/processor", u, p->name) ||
	    !rvl_histogram_register(&p->histogram.query, pred, p,
	        "/universe/%s/project/%s/query", u, p->name))
		rvl_log(RVL_LOG_ERROR,
		    "Failed to register histograms of project \"%s\"\n",
		    p->name);
}

// Deletion takes the project out of what operators see; handles already
// taken stay usable.
void
observability_unregister(rvl_project_t *p)
{
	(void)rvl_histogram_unregister(&p->histogram.ingest.processor);
	(void)rvl_histogram_unregister(&p->histogram.query);
	rvl_metric_ns_t *projects = tenancy->universe_metrics != NULL
	    ? tenancy->universe_metrics(p->universe)
	    : NULL;
	if (projects != NULL && p->metrics.namespace_ != NULL)
		(void)rvl_metric_remove(projects, p->name);
}

void
flush_progress(void *)
{
	rvl_log(RVL_LOG_DEBUG, "Watchdog bump\n");
	rvl_pu_watchdog_end();
	rvl_pu_watchdog_begin();
}

void
flush_task(rvl_storage_t *, void *cl)
{
	rvl_project_flush(static_cast<rvl_project_t *>(cl));
}

bool
ns_bind(rvl_ns_t *ns, rvl_project_t *p)
{
	void *expected = NULL;
	if (!__atomic_compare_exchange_n(&ns->context, &expected, p, false,
	        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		rvl_assert(expected == p && "old == ctx");
	ns->type = "project";
	const rvl_ns_ops_t *old =
	    __atomic_exchange_n(&ns->ops, &proj_ns_ops, __ATOMIC_ACQ_REL);
	rvl_assert((old == NULL || old == &proj_ns_ops) &&
	    "oldops == NULL || oldops == ops");
	return true;
}

void
ns_unbind(rvl_ns_t *ns, rvl_project_t *p)
{
	void *expected = p;
	bool ok = __atomic_compare_exchange_n(&ns->context, &expected, NULL,
	    false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	rvl_assert(ok && "rvl_ns_context_cas(ns, prev, NULL, &old) == true");
}

void
record_free(rvl_project_t *p)
{
	rvl_attribute_set_destroy(p->attributes);
	rvl_query_set_destroy(p->queries);
	rvl_callstack_rules_free(p->rules);
	rvl_sampling_set_destroy(p->sampling.set);
	free(p->name);
	delete p;
}

// A project that never became visible keeps its symbol store on disk, as a
// deleted one does.
void
symdb_close(rvl_project_t *p)
{
	rvl_symdb_t *symdb = __atomic_load_n(&p->symdb, __ATOMIC_ACQUIRE);
	__atomic_store_n(&p->symdb, (rvl_symdb_t *)NULL, __ATOMIC_RELEASE);
	rvl_symdb_deinit(symdb);
}

// The count of a project's writers is waited on as a futex word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
    std::atomic<uint32_t>::is_always_lock_free);

uint32_t *
writers_word(rvl_project_t *p)
{
	return reinterpret_cast<uint32_t *>(&p->writers);
}

// One writer fewer: the last one of a project taken out of service wakes
// the deletion that waits for it.
void
writers_leave(rvl_project_t *p)
{
	if (p->writers.fetch_sub(1) == 1 &&
	    (p->withdrawn.load() || p->deleted.load()))
		(void)syscall(SYS_futex, writers_word(p), FUTEX_WAKE_PRIVATE,
		    INT32_MAX, NULL, NULL, 0);
}

// Takes the project's rows away from every writer: no writer gets a hold
// from now on, and those holding one finish their row (each holds it for
// one row's values). The deletion sleeps until the last one leaves; a
// wait past WRITERS_WAIT_LOG_S (a disk that does not answer) is logged
// once. Answers whether it was withdrawn already.
#define WRITERS_WAIT_LOG_S 10
bool
writers_stop(rvl_project_t *p)
{
	const bool was = p->withdrawn.exchange(true);
	const int64_t begun = rvl_monotonic_ms();
	bool logged = false;
	for (uint32_t n; (n = p->writers.load()) != 0;) {
		const struct timespec second = {1, 0};
		// Woken by the last writer, or the count changed meanwhile
		// (EAGAIN), or a second passed.
		(void)syscall(SYS_futex, writers_word(p), FUTEX_WAIT_PRIVATE, n,
		    &second, NULL, 0);
		const int64_t waited = (rvl_monotonic_ms() - begun) / 1000;
		if (!logged && waited >= WRITERS_WAIT_LOG_S &&
		    p->writers.load() != 0) {
			logged = true;
			rvl_log(RVL_LOG_WARNING,
			    "[%s] taken out of service: waiting for %u "
			    "writer(s) "
			    "of its rows to finish, %lld s so far (a disk that "
			    "does not answer holds them)\n",
			    p->name != NULL ? p->name : "", p->writers.load(),
			    (long long)waited);
		}
	}
	if (logged)
		rvl_log(RVL_LOG_NOTICE,
		    "[%s] its writers finished after %lld s\n",
		    p->name != NULL ? p->name : "",
		    (long long)((rvl_monotonic_ms() - begun) / 1000));
	return was;
}

// The disk whose folder of the project holds its column database already,
// when one does: with several disks, the project's folder may be on each,
// and the disk its namespace lists first may differ from one start to the
// next. NULL for a project whose database is made now.
rvl_storage_t *
database_disk(const rvl_project_t *p)
{
	struct search {
		const rvl_project_t *p;
		rvl_storage_t *found;
	} s = {p, NULL};
	rvl_storage_foreach(
	    [](rvl_storage_t *storage, void *cl) {
		    auto *s = static_cast<search *>(cl);
		    char path[4096];
		    int n = rvl_ns_path(path, sizeof path, s->p->ns, storage);
		    struct stat st;
		    if (n < 0 || (size_t)n + sizeof "/rvldb" > sizeof path)
			    return true;
		    memcpy(path + n, "/rvldb", sizeof "/rvldb");
		    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
			    return true;
		    s->found = storage;
		    return false;
	    },
	    &s);
	return s.found;
}

bool
step_fail(rvl_error_t *error, const char *message, int errnum = 0)
{
	return rvl_error_set(error, message, errnum);
}

} // namespace

namespace {

rvl_universe *
real_universe(uint64_t id)
{
	return rvl_universe_from_id(id);
}

const char *
real_universe_name(rvl_universe *u)
{
	return u->name;
}

rvl_metric_ns_t *
real_universe_metrics(rvl_universe *u)
{
	return u->metrics.projects;
}

rvl_user *
real_user(uint64_t uid)
{
	return rvl_user_from_uid((int64_t)uid);
}

void
real_project_remove(rvl_universe *u, rvl_project_t *p)
{
	(void)rvl_universe_project_remove(u, p);
}

rvl_ns_t *
real_universe_ns_open(rvl_universe *u, rvl_storage_t *storage, uint32_t nsflags,
    int ioflags, rvl_error_t *error)
{
	return rvl_universe_ns_open(u, storage, nsflags, ioflags, error);
}

rvl_callstack_rules_t *
project_rules(void *project)
{
	return static_cast<rvl_project_t *>(project)->rules;
}

const rvl_project_tenancy_t real_tenancy = {real_universe, real_universe_name,
    real_user, rvl_universe_project_add, real_project_remove,
    real_universe_ns_open, real_universe_metrics};

} // namespace

void
rvl_project_tenancy_set(const rvl_project_tenancy_t *ops)
{
	tenancy = ops;
}

const rvl_project_tenancy_t *
rvl_project_tenancy_get(void)
{
	return tenancy;
}

void
rvl_project_subsystem_init(struct json_object *json)
{
	rvl_log(RVL_LOG_NOTICE, "Initializing project objects.\n");
	if (!slot_store(0, NULL)) {
		rvl_log(RVL_LOG_EMERG, "Failed to initialize projects.\n");
		rvl_exit_failure();
	}
	rvl_scrub_subsystem_init(json);
	rvl_attribute_provider_install();
	rvl_project_tenancy_set(&real_tenancy);
	rvl_callstack_project_rules_set(project_rules);
	if (rvl_metric_root != NULL)
		project_count =
		    rvl_metric_counter(rvl_metric_root, "project_count");
}

void
rvl_project_histogram_predicate_set(rvl_histogram_predicate_t predicate)
{
	histogram_predicate.store(predicate);
}

void
rvl_project_metric_add(rvl_project_t *p, rvl_project_metric_t which, uint64_t n)
{
	rvl_metric_counter_t *c = p != NULL ? p->metrics.counter[which] : NULL;
	if (c != NULL)
		rvl_metric_counter_add(c, n);
}

void
rvl_project_query_started(rvl_project_t *p, rvl_tsc_t *stamp)
{
	rvl_histogram_start(&p->histogram.query, stamp);
}

void
rvl_project_query_answered(
    rvl_project_t *p, uint64_t latency_us, rvl_tsc_t stamp)
{
	if (p->metrics.query_latency != NULL)
		rvl_metric_histogram_record(
		    p->metrics.query_latency, (double)latency_us);
	rvl_project_metric_add(p, RVL_PROJECT_METRIC_QUERY_COUNT, 1);
	rvl_histogram_stop(&p->histogram.query, stamp);
}

const char *
rvl_project_name_get(const struct rvl_project *project)
{
	return project->name;
}

bool
rvl_project_objstore_foreach(
    bool (*cb)(const rvl_objstore_project_t *p, void *cl), void *cl)
{
	size_t n = projects_length.load(std::memory_order_acquire);
	for (size_t i = 1; i < n; i++) {
		rvl_project_t *p = projects[i].load(std::memory_order_acquire);
		if (p == NULL)
			continue;
		const char *u =
		    tenancy != NULL && tenancy->universe_name != NULL
		    ? tenancy->universe_name(p->universe)
		    : "";
		rvl_objstore_project_t op = {u, p->name, p->ns, p};
		if (!cb(&op, cl))
			return false;
	}
	return true;
}

bool
rvl_project_object_id_from_rxid(
    rvl_ns_t *ns, uint64_t rxid, uint64_t *txid, rvl_error_t *error)
{
	rvl_project_t *p = rvl_project_from_ns(ns);
	uint64_t row;
	// A project without rows yet has no transaction id column.
	if (p == NULL || rvldb_column_get(p->prvldb, "_tx") == NULL)
		return rvl_error_set(error, "rxid not found", ENOENT);
	if (!rvl_object_row_of_rxid(p->prvldb, rxid, &row, error))
		return false;
	rvl_smr_read_section rs;
	rvldb_error e = {};
	if (!rvldb_u64_value(txid, p->prvldb, "_tx", {row}, &e))
		return rvl_error_set(error, "lookup failure", EAGAIN);
	return true;
}

rvl_project_t *
rvl_project_from_id(uint64_t pid)
{
	if (pid == 0 || pid >= projects_length.load(std::memory_order_acquire))
		return NULL;
	return projects[pid].load(std::memory_order_acquire);
}

rvl_project_t *
rvl_project_from_ns(rvl_ns_t *ns)
{
	if (ns == NULL)
		return NULL;
	void *ctx = __atomic_load_n(&ns->context, __ATOMIC_ACQUIRE);
	const char *type = __atomic_load_n(&ns->type, __ATOMIC_ACQUIRE);
	if (ctx == NULL || type == NULL || strcmp(type, "project") != 0)
		return NULL;
	return static_cast<rvl_project_t *>(ctx);
}

rvl_project_t *
rvl_project_find(struct rvl_universe *u, const char *name)
{
	size_t n = projects_length.load(std::memory_order_acquire);
	for (size_t i = 1; name != NULL && i < n; i++) {
		rvl_project_t *p = projects[i].load(std::memory_order_acquire);
		if (p != NULL && p->universe == u && strcmp(p->name, name) == 0)
			return p;
	}
	return NULL;
}

void
rvl_project_foreach_name(
    struct rvl_universe *u, rvl_project_name_cb_t *cb, void *closure)
{
	size_t n = projects_length.load(std::memory_order_acquire);
	for (size_t i = 1; i < n; i++) {
		rvl_project_t *p = projects[i].load(std::memory_order_acquire);
		if (p != NULL && p->universe == u)
			cb(p->name, closure);
	}
}

rvldb *
rvl_project_rvldb_get(rvl_project_t *pr)
{
	return pr->prvldb;
}

bool
rvl_project_rvldb_corrupted(rvl_project_t *pr)
{
	rvldb_error e = {};
	return rvldb_corrupted(pr->prvldb, &e);
}

uint32_t
rvl_project_attribute_set_count(rvl_project_t *pr)
{
	return rvl_attribute_set_count(pr->attributes, 0);
}

rvl_ns_t *
rvl_project_ns_open(rvl_project_t *p, rvl_storage_t *storage, uint32_t nsflags,
    int ioflags, rvl_error_t *error)
{
	if (p == NULL || tenancy == NULL || tenancy->universe_ns_open == NULL) {
		rvl_error_set(error, "universes are not available", 0);
		return NULL;
	}
	rvl_ns_t *u = tenancy->universe_ns_open(
	    p->universe, storage, nsflags, ioflags, error);
	if (u == NULL)
		return NULL;
	return rvl_ns_open(
	    u, storage, p->name, nsflags | RVL_NS_F_OWNED, ioflags, error);
}

rvl_ns_t *
rvl_project_child_ns_open(rvl_project_t *p, rvl_storage_t *storage,
    const char *name, rvl_error_t *error)
{
	// The project's own directory must exist on that disk first: opening
	// a child makes it there while holding the project namespace's lock.
	if (rvl_ns_backend_open(p->ns, storage, 0, O_CREAT | O_RDWR, error) ==
	    NULL)
		return NULL;
	return rvl_ns_open(
	    p->ns, storage, name, RVL_NS_F_UNMANAGED, O_CREAT | O_RDWR, error);
}

int
rvl_project_child_dir(rvl_project_t *p, rvl_storage_t *storage,
    const char *name, char *path, size_t size, rvl_error_t *error)
{
	rvl_ns_backend_t *nsb =
	    rvl_ns_backend_open(p->ns, storage, 0, O_CREAT | O_RDWR, error);
	if (nsb == NULL)
		return -1;
	int n = rvl_ns_path(path, size, p->ns, storage);
	int m = n < 0 ? -1 : snprintf(path + n, size - (size_t)n, "/%s", name);
	if (m < 0 || (size_t)m >= size - (size_t)n) {
		rvl_error_set(error, "directory path too long", ENAMETOOLONG);
		return -1;
	}
	// Made and checked from the disk's descriptor, as the namespaces are:
	// no symbolic link on the way or at its end is followed.
	int err = 0;
	int dir = rvl_ns_backend_dir_open(nsb, NULL);
	if (dir < 0) {
		err = errno;
	} else {
		int fd = -1;
		if (mkdirat(dir, name, 0700) != 0 && errno != EEXIST)
			err = errno;
		else if ((fd = openat(dir, name,
		              O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
		                  O_CLOEXEC)) < 0)
			err = errno;
		if (fd >= 0)
			close(fd);
		close(dir);
	}
	if (err != 0) {
		rvl_error_printf(error, err, "failed to make %s: %s", path,
		    rvl_strerror(err));
		return -1;
	}
	return n + m;
}

rvl_project_t *
rvl_project_create(const rvl_project_spec_t *spec, rvl_error_t *error)
{
	if (tenancy == NULL) {
		step_fail(error, "universes are not available");
		return NULL;
	}
	rvl_project_t *p = new (std::nothrow) rvl_project_t();
	if (p == NULL) {
		step_fail(error, "out of memory", ENOMEM);
		return NULL;
	}
	p->id = spec->pid;
	p->disk.task = -1;
	p->name = strdup(spec->name);
	p->universe = tenancy->universe_from_id(spec->universe);
	p->attributes = rvl_attribute_set_create();
	p->queries = rvl_query_set_create();
	p->rules = rvl_callstack_rules_create();
	if (p->name == NULL || p->attributes == NULL || p->queries == NULL ||
	    p->rules == NULL) {
		step_fail(error, "out of memory", ENOMEM);
		record_free(p);
		return NULL;
	}
	if (p->universe == NULL) {
		step_fail(error, "failed to find universe for project");
		record_free(p);
		return NULL;
	}
	p->owner = tenancy->user_from_uid(spec->owner);
	if (p->owner == NULL) {
		step_fail(error, "failed to find owning user for project");
		record_free(p);
		return NULL;
	}

	// Everything that can fail comes first; the project becomes visible
	// (universe, namespace binding, flush task, id slot) only after.
	p->ns = rvl_project_ns_open(p, NULL, 0, O_CREAT | O_RDWR, error);
	if (p->ns == NULL) {
		step_fail(error, "failed to open project namespace",
		    rvl_error_code(error));
		record_free(p);
		return NULL;
	}
	// The databases stay on the disk that holds the project: a disk
	// chosen afresh at each start could be another one.
	p->rvldb_storage = rvl_rvldb_storage_configured();
	if (p->rvldb_storage == NULL)
		p->rvldb_storage = database_disk(p);
	if (p->rvldb_storage == NULL) {
		rvl_ns_backend_t *b =
		    rvl_ns_backend_open(p->ns, NULL, 0, O_RDWR, error);
		p->rvldb_storage =
		    b != NULL ? b->storage : rvl_rvldb_storage_get();
	}
	char path[4096];
	if (rvl_project_child_dir(
	        p, p->rvldb_storage, "rvldb", path, sizeof path, error) < 0) {
		RVL_NS_LOG(
		    RVL_LOG_ERROR, p->ns, "%s\n", rvl_error_message(error));
		step_fail(error, "failed to open rvldb namespace",
		    rvl_error_code(error));
		record_free(p);
		return NULL;
	}
	rvldb_error e = {};
	p->prvldb = rvl_project_rvldb_open(path, &e);
	if (p->prvldb == NULL) {
		RVL_NS_LOG(RVL_LOG_ERROR, p->ns,
		    "Failed to load project's rvldb attributes: %s\n",
		    rvldb_error_text(e).c_str());
		rvl_error_printf(
		    error, (int)e.error, "%s", rvldb_error_text(e).c_str());
		record_free(p);
		return NULL;
	}
	// Every committed object has its transaction id: those are the rows.
	rvldb_row_key_set(p->prvldb, "_tx");
	if (rvldb_corrupted(p->prvldb, &e)) {
		const char *column = rvldb_corrupted_column(p->prvldb);
		RVL_NS_LOG(RVL_LOG_ERROR, p->ns,
		    "Project's attributes rvldb is corrupted: %s (%s%s%s in "
		    "%s)\n",
		    e.message != NULL ? e.message : "damaged",
		    column != NULL ? "column \"" : "column list",
		    column != NULL ? column : "", column != NULL ? "\"" : "",
		    path);
	}
	if (!rvl_attribute_defaults(p, error)) {
		record_free(p);
		return NULL;
	}

	if (!rvl_issues_db_open(p, error)) {
		rvl_issues_db_close(p);
		record_free(p);
		return NULL;
	}
	p->symdb = rvl_symdb_init(p->ns, error);
	if (p->symdb == NULL) {
		rvl_issues_db_close(p);
		record_free(p);
		return NULL;
	}
	// Without a sampling configuration the project has no set.
	rvl_error_t se = {};
	p->sampling.set = rvl_object_sampling_set_create(p, &se);
	if (p->sampling.set == NULL && rvl_error_code(&se) != ENXIO) {
		step_fail(error, rvl_error_message(&se), rvl_error_code(&se));
		symdb_close(p);
		rvl_issues_db_close(p);
		record_free(p);
		return NULL;
	}
	// Its id's slot is made first (nothing is published in it yet).
	if (!slot_store(p->id, NULL)) {
		step_fail(error, "out of memory", ENOMEM);
		symdb_close(p);
		rvl_issues_db_close(p);
		record_free(p);
		return NULL;
	}
	// Whole before it is published: its metrics registered, bound to its
	// namespace (a report indexed there writes its rows), then found
	// through its universe and its id.
	metrics_register(p);
	histograms_register(p);
	ns_bind(p->ns, p);
	if (!tenancy->universe_project_add(p->universe, p)) {
		step_fail(error, "failed to cache project");
		// A writer may have found it through its namespace already:
		// waited for, and the record kept for whoever holds it.
		(void)writers_stop(p);
		ns_unbind(p->ns, p);
		observability_unregister(p);
		symdb_close(p);
		rvl_issues_db_close(p);
		std::lock_guard<std::mutex> g(retired_mutex);
		retired.push_back(p);
		return NULL;
	}
	// Its slot is made: nothing to fail.
	(void)slot_store(p->id, p);
	p->disk.storage = rvl_journal_storage_get();
	if (p->disk.storage != NULL) {
		p->disk.task = rvl_storage_pd_add_task(
		    p->disk.storage, flush_task, p, FLUSH_INTERVAL);
		rvl_assert(p->disk.task != -1 && "p->disk.task != -1");
	}
	project_count_add(1);
	return p;
}

bool
rvl_project_hold(rvl_project_t *p)
{
	p->writers.fetch_add(1);
	if (!p->withdrawn.load() && !p->deleted.load())
		return true;
	writers_leave(p);
	return false;
}

void
rvl_project_release(rvl_project_t *p)
{
	writers_leave(p);
}

bool
rvl_project_withdrawn(const rvl_project_t *p)
{
	return p->withdrawn.load() || p->deleted.load();
}

bool
rvl_project_withdraw(rvl_project_t *p, rvl_error_t *error,
    void (*moved)(void *, const struct rvl_storage *, const char *),
    void *closure, const char *owner, bool fresh)
{
	(void)writers_stop(p);
	// Written out whole before its store moves: taken back, or kept set
	// aside, it holds every row written.
	rvl_project_flush(p);
	rvl_ns_t *parent = p->ns->loc.parent;
	rvl_error_t e = {};
	if (rvl_ns_move_aside(parent, p->ns->loc.name,
	        parent != NULL ? parent->loc.name : NULL, &e, moved, closure,
	        owner, fresh))
		return true;
	rvl_log(RVL_LOG_ERROR, "[%s] store not set aside: %s\n",
	    p->name != NULL ? p->name : "", rvl_error_message(&e));
	if (error != NULL)
		*error = e;
	return false;
}

void
rvl_project_resume(rvl_project_t *p)
{
	p->withdrawn.store(false);
}

void
rvl_project_delete(rvl_project_t *p)
{
	if (p->deleted.exchange(true))
		return;
	// A project deleted without being withdrawn first (its universe's
	// deletion found it still listed) has its writers finish too, and its
	// rows written out.
	if (!writers_stop(p))
		rvl_project_flush(p);
	{
		std::lock_guard<std::mutex> g(retired_mutex);
		retired.push_back(p);
	}
	if (tenancy != NULL && tenancy->universe_project_remove != NULL)
		tenancy->universe_project_remove(p->universe, p);
	if (p->id < projects_length.load() && projects[p->id].load() == p)
		projects[p->id].store(NULL, std::memory_order_release);
	project_count_add(-1);
	observability_unregister(p);
	ns_unbind(p->ns, p);
	// Its reports kept to be indexed again went with its store.
	rvl_object_loader_forget(p->ns);
	// Its id goes to the next project created: no user's last project is
	// that one.
	rvl_user_project_forget((uint32_t)p->id);
	// The record and its column databases stay allocated for whoever
	// still holds them; the flush task stops, since the files moved.
	rvl_issues_db_close(p);
	// The symbol files read from its store are forgotten with it; the
	// symbol store is let go after readers in their read sections.
	rvl_symdb_t *symdb = __atomic_load_n(&p->symdb, __ATOMIC_ACQUIRE);
	__atomic_store_n(&p->symdb, (rvl_symdb_t *)NULL, __ATOMIC_RELEASE);
	if (symdb != NULL && rvl_symdb_symbol_root(symdb) != NULL)
		bp_minidump_symbols_forget(
		    (std::string(rvl_symdb_symbol_root(symdb)) + "/").c_str());
	rvl_symdb_deinit(symdb);
	if (p->disk.task != -1 && p->disk.storage != NULL)
		rvl_storage_pd_remove_task(p->disk.storage, p->disk.task);
	p->disk.task = -1;
	{
		std::lock_guard<std::mutex> g(handles_mutex);
		auto held = [p](const std::pair<std::string, rvldb *> &h) {
			return h.second == p->prvldb ||
			    h.second == p->issues.db;
		};
		handles.erase(
		    std::remove_if(handles.begin(), handles.end(), held),
		    handles.end());
	}
	// Written out as it was withdrawn: their columns' files are let go
	// (descriptors and mappings, once no reader holds a column); the
	// handles stay, empty, for whoever still holds the record.
	rvldb_close(p->prvldb);
	rvldb_close(p->issues.db);
	// Its store was moved aside as it was withdrawn; its namespace
	// leaves the tree: whoever creates a project of this name next
	// starts empty.
	rvl_ns_t *parent = p->ns->loc.parent;
	rvl_ns_let_go(parent, p->ns->loc.name);
}

bool
rvl_project_store_move_aside(uint64_t universe, const char *name,
    rvl_error_t *error,
    void (*moved)(void *, const struct rvl_storage *, const char *),
    void *closure, const char *owner)
{
	struct rvl_universe *u = tenancy != NULL && name != NULL
	    ? tenancy->universe_from_id(universe)
	    : NULL;
	if (u == NULL)
		return true;
	rvl_error_t e = {};
	rvl_ns_t *parent = tenancy->universe_ns_open(u, NULL, 0, 0, &e);
	if (parent == NULL && rvl_error_code(&e) == ENOENT)
		return true;
	if (parent != NULL &&
	    rvl_ns_move_aside(
	        parent, name, parent->loc.name, &e, moved, closure, owner))
		return true;
	rvl_log(RVL_LOG_ERROR, "[%s] store not set aside: %s\n", name,
	    rvl_error_message(&e));
	if (error != NULL)
		*error = e;
	return false;
}

namespace {

// How a failed synchronisation of one of the project's databases (its
// column database, or its issues database) is logged.
typedef void sync_failure_fn(
    const rvl_project_t *p, bool issues, const rvldb_error &e);

// The periodic flush's: the project, the database and the system's reason.
void
flush_failure_log(const rvl_project_t *p, bool issues, const rvldb_error &e)
{
	rvl_log(RVL_LOG_ERROR, "[%s] %s database: %s\n",
	    p->name != NULL ? p->name : "", issues ? "issue" : "column",
	    rvldb_error_text(e).c_str());
}

// The sync of every project's, under the project's namespace.
void
sync_failure_log(const rvl_project_t *p, bool issues, const rvldb_error &e)
{
	if (issues)
		RVL_NS_LOG(RVL_LOG_ERROR, p->ns, "Failed issues db sync: %s\n",
		    rvldb_error_text(e).c_str());
	else
		RVL_NS_LOG(RVL_LOG_ERROR, p->ns, "Failed prvldb sync: %s\n",
		    rvldb_error_text(e).c_str());
}

bool
project_flush(rvl_project_t *p, sync_failure_fn *failed)
{
	rvl_smr_section_t s = {};
	bool section = rvl_smr_current() != nullptr;
	if (section)
		rvl_smr_begin(&s);
	bool ok = true;
	rvldb_error e = {};
	if (p->prvldb != NULL &&
	    !rvl_rvldb_sync(p->prvldb, 0, flush_progress, NULL, &e)) {
		failed(p, false, e);
		ok = false;
	}
	e = {};
	if (p->issues.db != NULL &&
	    !rvl_rvldb_sync(p->issues.db, 0, flush_progress, NULL, &e)) {
		failed(p, true, e);
		ok = false;
	}
	// The pages a failed flush left dirty are written by the next one;
	// until one succeeds the namespace is not written closed.
	if (p->ns != NULL) {
		if (ok)
			rvl_ns_option_unset(p->ns, RVL_NS_C_UNFLUSHED);
		else
			rvl_ns_option_set(p->ns, RVL_NS_C_UNFLUSHED);
	}
	if (section)
		rvl_smr_end(&s);
	return ok;
}

} // namespace

bool
rvl_project_flush(rvl_project_t *p)
{
	return project_flush(p, flush_failure_log);
}

// One project of the sync of every universe: flag bit 0 leaves out the
// project's two INFO records around it (the supervisor's shutdown).
bool
rvl_project_sync(struct rvl_project *project, int flags)
{
	const bool quiet = (flags & 1) != 0;
	if (!quiet)
		RVL_NS_LOG(RVL_LOG_INFO, project->ns, "Flushing.\n");
	bool ok = project_flush(project, sync_failure_log);
	if (!quiet)
		RVL_NS_LOG(RVL_LOG_INFO, project->ns, "Done flushing.\n");
	return ok;
}

namespace {

void
proj_ns_clean(rvl_ns_t *ns)
{
	rvl_project_t *p = rvl_project_from_ns(ns);
	if (p == NULL || rvldb_column_get(p->prvldb, "_tx") == NULL)
		return;
	rvldb_sb *sb = rvldb_sb_create();
	if (sb == NULL) {
		rvl_log(RVL_LOG_ERROR, "Failed allocating bitmap.\n");
		return;
	}
	rvldb_error e = {};
	if (!rvldb_u64_gt(sb, p->prvldb, "timestamp", 0, &e)) {
		RVL_NS_LOG(RVL_LOG_ERROR, ns, "Timestamp filter failed: %s\n",
		    e.message);
		rvldb_sb_destroy(sb);
		return;
	}
	uint64_t max = 1;
	rvldb_column *tx = rvldb_column_get(p->prvldb, "_tx");
	rvldb_sb_sort(sb);
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, sb);
	uint64_t row;
	while (rvldb_sb_iterator_next(&it, &row)) {
		uint64_t v = 0;
		if (rvldb_column_u64_value(&v, NULL, tx, {row}, &e) && v > max)
			max = v;
	}
	rvl_log(RVL_LOG_DEBUG, "RVLDB update: max txid %" PRIx64 "\n", max);
	rvl_ns_metadata_set(ns, NULL, max, 0, 0);
	rvldb_sb_destroy(sb);
}

} // namespace

void
rvl_project_scrubber_insert(rvl_project_t *p, rvl_scrubber_t *s)
{
	auto *e = new rvl_project_scrubber_t();
	e->scrubber = s;
	// The entry of the same configuration object goes; the new one is
	// linked at the head.
	rvl_project_scrubber_t *old = NULL;
	for (rvl_project_scrubber_t *c = p->scrubbers.load(); c != NULL;
	     c = c->next)
		if (rvl_scrub_compare(c->scrubber, s)) {
			old = c;
			break;
		}
	if (old != NULL)
		rvl_project_scrubber_remove(p, old->scrubber);
	e->next = p->scrubbers.load();
	p->scrubbers.store(e, std::memory_order_release);
}

void
rvl_project_scrubber_remove(rvl_project_t *p, rvl_scrubber_t *s)
{
	rvl_project_scrubber_t *c = p->scrubbers.load();
	rvl_project_scrubber_t *prev = NULL;
	while (c != NULL && c->scrubber != s) {
		prev = c;
		c = c->next;
	}
	if (c == NULL)
		return;
	if (prev == NULL)
		p->scrubbers.store(c->next, std::memory_order_release);
	else
		__atomic_store_n(&prev->next, c->next, __ATOMIC_RELEASE);
	if (rvl_smr_current() != nullptr)
		rvl_smr_defer(
		    [](void *e) {
			    delete static_cast<rvl_project_scrubber_t *>(e);
		    },
		    c);
	else
		delete c;
}

void
rvl_project_scrubber_replace(
    rvl_project_t *p, rvl_scrubber_t *s, rvl_scrubber_t *previous)
{
	for (rvl_project_scrubber_t *c = p->scrubbers.load(); c != NULL;
	     c = c->next)
		if (c->scrubber == previous) {
			__atomic_store_n(&c->scrubber, s, __ATOMIC_RELEASE);
			return;
		}
}

bool
rvl_project_scrubber_empty(rvl_project_t *p, uint32_t format)
{
	for (rvl_project_scrubber_t *c = p->scrubbers.load(); c != NULL;
	     c = c->next)
		if (rvl_scrub_active(c->scrubber, format))
			return false;
	return true;
}

bool
rvl_project_scrubber_environ(rvl_project_t *p, uint32_t format)
{
	for (rvl_project_scrubber_t *c = p->scrubbers.load(); c != NULL;
	     c = c->next)
		if (rvl_scrub_active_env(c->scrubber, format))
			return true;
	return false;
}

size_t
rvl_project_scrub_data(
    rvl_project_t *p, uint32_t format, char *start, char *end, bool url_encoded)
{
	size_t total = 0;
	if (start >= end)
		return 0;
	std::string work;
	char *c = start;
	while (c < end) {
		char *run = c;
		while (c < end &&
		    ((*c >= 0x20 && *c <= 0x7e) || *c == '\r' || *c == '\n'))
			c++;
		size_t len = (size_t)(c - run);
		if (len >= 4) {
			rvl_log(RVL_LOG_DEBUG, "scrub string %.*s\n", (int)len,
			    run);
			work.assign(run, len);
			if (url_encoded)
				rvl_url_decode(work.data());
			size_t wlen = strlen(work.c_str());
			size_t n = 0;
			for (rvl_project_scrubber_t *s = p->scrubbers.load();
			     s != NULL; s = s->next)
				n += rvl_scrub_data(
				    s->scrubber, format, work.data(), wlen);
			if (n != 0) {
				total += n;
				if (url_encoded) {
					char *enc =
					    rvl_url_encode(work.c_str());
					size_t el =
					    enc != NULL ? strlen(enc) : 0;
					size_t k = el < len ? el : len;
					if (enc != NULL)
						memcpy(run, enc, k);
					else
						k = 0;
					memset(run + k, '-', len - k);
					free(enc);
				} else {
					memcpy(run, work.data(), len);
				}
			}
		}
		if (c < end)
			c++;
	}
	return total;
}
