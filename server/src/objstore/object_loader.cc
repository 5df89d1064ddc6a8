// The object loader: one scan per disk over the namespace tree. Transacted
// objects are registered during the scan; objects that still need work
// (staged, ready, marked for re-index, or every transacted one when a
// re-index is asked) and fork files are collected in chunks, which the
// "object/index" units process once every disk is scanned.
//
// Scans run on the disks' dispatch units; every join, all scheduling and
// the console run on the maintenance unit.

#include "objstore/object_loader.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/config.h"
#include "core/maintainer.h"
#include "core/smr.h"
#include "core/timer.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "objstore/disk_object.h"
#include "objstore/loader.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/ns_reload.h"
#include "objstore/object_fork.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"
#include "objstore/objstore_tenancy.h"

namespace ol = rvl_object_loader;

ol::context ol::ctx;

namespace {

constexpr uint32_t default_batch_size = 512;
constexpr uint32_t state_bits =
    RVL_OBJECT_F_STAGE | RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX;

void
on_maintenance(void)
{
	rvl_assert(rvl_pu_current() == rvl_maintainer_pu_get());
}

void
list_init(ol::chunk_list *l)
{
	l->first = nullptr;
	l->last = &l->first;
}

void
list_push_head(ol::chunk_list *l, ol::chunk *c)
{
	c->next = l->first;
	if (l->first == nullptr)
		l->last = &c->next;
	l->first = c;
}

void
list_splice_tail(ol::chunk_list *dst, ol::chunk_list *src)
{
	if (src->first == nullptr)
		return;
	*dst->last = src->first;
	dst->last = src->last;
	list_init(src);
}

ol::chunk *
list_pop(ol::chunk_list *l)
{
	ol::chunk *c = l->first;
	if (c == nullptr)
		return nullptr;
	l->first = c->next;
	if (l->first == nullptr)
		l->last = &l->first;
	c->next = nullptr;
	return c;
}

ol::chunk *
chunk_new(ol::ns_task *t, bool fork)
{
	size_t item =
	    fork ? sizeof(rvl_backing_info_t) : sizeof(rvl_object_t *);
	auto *c = static_cast<ol::chunk *>(
	    calloc(1, sizeof(ol::chunk) + (size_t)ol::ctx.batch_size * item));
	rvl_assert(c != nullptr);
	c->item_len = item;
	c->ns = t->ns;
	c->nsb = t->nsb;
	rvl_log(RVL_LOG_DEBUG, "[%p] new %s chunk for %p\n", (void *)c,
	    fork ? "fork" : "object", (void *)t);
	return c;
}

// Appends one item to the task's current chunk of that kind; a full chunk
// joins the task's list.
void *
chunk_slot(ol::ns_task *t, bool fork)
{
	ol::chunk **cur = fork ? &t->cur_fork : &t->cur_obj;
	if (*cur == nullptr)
		*cur = chunk_new(t, fork);
	ol::chunk *c = *cur;
	void *slot = c->items + (size_t)c->valid_len * c->item_len;
	if (++c->valid_len == ol::ctx.batch_size) {
		list_push_head(fork ? &t->fork_chunks : &t->obj_chunks, c);
		*cur = nullptr;
	}
	return slot;
}

void
chunk_add_object(ol::ns_task *t, rvl_object_t *obj)
{
	*static_cast<rvl_object_t **>(chunk_slot(t, false)) = obj;
	t->num_objects_enqueued++;
}

void
chunk_add_fork(ol::ns_task *t, const rvl_backing_info_t *info)
{
	auto *copy = static_cast<rvl_backing_info_t *>(chunk_slot(t, true));
	*copy = *info;
	copy->obj.name = copy->name + (info->obj.name - info->name);
}

// Record references: one for the record until its storage task joins, one
// per namespace task until it is finalized.
void
record_addref(ol::record *r, void *holder)
{
	int32_t n = __atomic_add_fetch(&r->refs, 1, __ATOMIC_ACQ_REL);
	bool overload = n <= 0;
	rvl_assert(overload == false);
	rvl_log(RVL_LOG_DEBUG, "%p held by %p -> %d\n", (void *)r, holder, n);
}

void
records_reclaim(rvl_ck_entry_t *entry)
{
	auto *sr = reinterpret_cast<ol::storage_record *>(entry);
	free(sr->retired);
	sr->retired = nullptr;
}

void
record_delref(ol::record *r, void *holder)
{
	int32_t n = __atomic_sub_fetch(&r->refs, 1, __ATOMIC_ACQ_REL);
	rvl_assert(n >= 0);
	rvl_log(RVL_LOG_DEBUG, "%p rele by %p -> %d (%s)\n", (void *)r, holder,
	    n, n == 0 ? "true" : "false");
	if (n != 0)
		return;
	ol::storage_record *sr = &ol::ctx.srecords[r->storage->type];
	rvl_loader_delref(r);
	if (__atomic_sub_fetch(&sr->active, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	for (uint32_t i = 0; i < sr->count; i++) {
		ol::record *x = &sr->ol_records[i];
		if (x->storage == nullptr)
			continue;
		rvl_log(RVL_LOG_DEBUG, "[%s] %u namespaces processed.\n",
		    x->storage->url, x->num_found);
		rvl_assert(x->num_found == x->num_done && x->num_todo == 0);
	}
	// The console and status walk the array without its locks.
	sr->retired = sr->ol_records;
	__atomic_store_n(&sr->ol_records, nullptr, __ATOMIC_RELEASE);
	rvl_smr_call(&sr->smr, records_reclaim);
}

void
enqueue(ol::record *r, rvl_ns_t *ns)
{
	rvl_error_t e = {};
	rvl_ns_backend_t *nsb = rvl_ns_backend_open(ns, r->storage, 0, 0, &e);
	if (nsb == nullptr)
		return;
	auto *t = static_cast<ol::ns_task *>(calloc(1, sizeof(ol::ns_task)));
	rvl_assert(t != nullptr);
	t->ol_record = r;
	t->ns = ns;
	t->nsb = nsb;
	list_init(&t->obj_chunks);
	list_init(&t->fork_chunks);
	record_addref(r, t);
	pthread_mutex_lock(&r->lock);
	LIST_INSERT_HEAD(&r->n_tasks_todo, t, linkage);
	r->num_found++;
	r->num_todo++;
	pthread_mutex_unlock(&r->lock);
}

void
enqueue_cb(rvl_ns_t *ns, void *cl)
{
	enqueue(static_cast<ol::record *>(cl), ns);
}

void
scan_child(ol::ns_task *t, const rvl_backing_info_t *info)
{
	// A plain directory is left alone: opened as a namespace, it would
	// hold a descriptor for the server's life. One already open as a
	// managed namespace is loaded all the same.
	if ((info->ns.flags & RVL_NS_F_UNMANAGED) != 0) {
		rvl_ns_t *known = rvl_ns_child_lookup(t->ns, info->name);
		if (known == nullptr ||
		    (rvl_ns_flags(known) & RVL_NS_F_UNMANAGED) != 0) {
			rvl_log(RVL_LOG_DEBUG,
			    "Not processing unmanaged ns %s/%s\n",
			    t->ns->loc.name, info->name);
			return;
		}
	}
	rvl_error_t e = {};
	rvl_ns_t *child = rvl_ns_open(
	    t->ns, t->ol_record->storage, info->name, info->ns.flags, 0, &e);
	if (child == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Can't open ns %s sub-ns %s: %s\n",
		    t->ns->loc.name, info->name, rvl_error_message(&e));
		return;
	}
	if (rvl_ns_flags(child) & RVL_NS_F_UNMANAGED) {
		rvl_log(RVL_LOG_DEBUG, "Not processing unmanaged ns %s/%s\n",
		    t->ns->loc.name, info->name);
		return;
	}
	enqueue(t->ol_record, child);
}

void
scan_object(ol::ns_task *t, const rvl_backing_info_t *info)
{
	const rvl_object_location_t *loc = &info->obj;
	rvl_assert((loc->flags & ~RVL_OBJECT_F_MASK) == 0);
	uint64_t id = loc->id.value;
	t->num_objects++;
	if (loc->flags & RVL_OBJECT_F_STAGE)
		t->num_staged++;
	t->last_oid = id;
	if ((loc->flags & state_bits) == 0)
		ol::raise_next_txid(t->ns, id);

	rvl_error_t e = {};
	rvl_object_t *obj = rvl_object_open(
	    t->ns, id, loc->format, 0, loc->flags, &ol::ctx, &e);
	if (obj == nullptr) {
		// A received report that could not be opened (no descriptor,
		// the storage): indexed by a retry round, which forgets it
		// only when it is gone. Logged once per error, the others
		// counted in the next round's line.
		if ((loc->flags & RVL_OBJECT_F_READY) != 0) {
			rvl_object_loader_retry(t->ns, id, loc->format, 0,
			    RVL_OBJECT_F_READY, false);
			if (rvl_object_loader_kept(
			        "opening", rvl_error_message(&e)))
				RVL_NS_LOG(RVL_LOG_ERROR, t->ns,
				    "Unable to open obj %" PRIx64 ": %s (kept "
				    "for a retry round; further reports kept "
				    "so are counted in its line)\n",
				    id, rvl_error_message(&e));
			return;
		}
		RVL_NS_LOG(RVL_LOG_ERROR, t->ns,
		    "Unable to open obj %" PRIx64 ": %s\n", id,
		    rvl_error_message(&e));
		return;
	}
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if ((f & RVL_OBJECT_F_UNPUBLISHED) == 0) {
		// The same transaction id on a second disk: the first file found
		// stays the object; this one is left where it is.
		RVL_NS_LOG(RVL_LOG_ERROR, t->ns,
		    "Unable to finalize ns %s obj %" PRIx64 ": %s\n",
		    t->ns->loc.name, id, "transaction id already loaded");
		rvl_object_close(obj, &ol::ctx);
		return;
	}
	if (f & state_bits) {
		chunk_add_object(t, obj);
		return;
	}
	rvl_object_writer_t *w = rvl_object_writer_create(obj, &e);
	if (w == nullptr) {
		rvl_object_close(obj, &ol::ctx);
		RVL_NS_LOG(RVL_LOG_ERROR, t->ns,
		    "Unable to finalize ns %s obj %" PRIx64 ": %s\n",
		    t->ns->loc.name, id, rvl_error_message(&e));
		return;
	}
	// A transacted file was kept when it was indexed; the retention
	// masks of this start must not delete it again.
	rvl_object_writer_set_retain(w);
	bool result = false;
	bool done = rvl_object_finalize_now(w, &ol::ctx, &result, &e);
	rvl_object_writer_destroy(w);
	rvl_assert(done);
	if (!result) {
		RVL_NS_LOG(RVL_LOG_ERROR, t->ns,
		    "Unable to finalize ns %s obj %" PRIx64 ": %s\n",
		    t->ns->loc.name, id, rvl_error_message(&e));
		return;
	}
	if (cf.reprocess || rvl_ns_option(t->ns, RVL_NS_C_RELOAD)) {
		// The namespace's table holds the object; this reference is the
		// chunk's.
		rvl_object_addref(obj, &ol::ctx);
		chunk_add_object(t, obj);
	}
}

void
scan_fork(ol::ns_task *t, const rvl_backing_info_t *info)
{
	rvl_assert((info->obj.flags & ~RVL_OBJECT_F_MASK) == 0);
	t->num_forks++;
	chunk_add_fork(t, info);
}

void
task_flush_partial(ol::ns_task *t)
{
	if (t->cur_obj != nullptr)
		list_push_head(&t->obj_chunks, t->cur_obj);
	if (t->cur_fork != nullptr)
		list_push_head(&t->fork_chunks, t->cur_fork);
	t->cur_obj = t->cur_fork = nullptr;
}

void *
ns_task_run(rvl_pu_task_t *, void *cl)
{
	auto *t = static_cast<ol::ns_task *>(cl);
	rvl_ns_iterator_t it = {};
	if (!rvl_ns_iterator_init(&it, t->ns, t->nsb, RVL_BACKING_T_ANY)) {
		rvl_log(RVL_LOG_ERROR, "Unable to init iterator: %s\n",
		    rvl_strerror(errno));
		return t;
	}
	rvl_backing_info_t info;
	while (rvl_ns_iterator_next(&it, &info)) {
		switch (info.type) {
		case RVL_BACKING_T_NS:
			scan_child(t, &info);
			break;
		case RVL_BACKING_T_OBJECT:
			scan_object(t, &info);
			break;
		case RVL_BACKING_T_FORK:
			scan_fork(t, &info);
			break;
		default:
			rvl_assert(!"unhandled backing type specified");
		}
	}
	rvl_ns_iterator_destroy(&it);
	// Reports set aside are named at every start, and counted.
	int objdir = (rvl_ns_flags(t->ns) & RVL_NS_F_UNMANAGED) == 0
	    ? rvl_ns_backend_dir_open(t->nsb, "_objects")
	    : -1;
	if (objdir >= 0) {
		char path[4096];
		rvl_ns_path(path, sizeof path, t->ns, nullptr);
		rvl_disk_orphans_note(objdir, path);
		close(objdir);
	}
	task_flush_partial(t);
	if (rvl_ns_option(t->ns, RVL_NS_C_DIRTY)) {
		if (t->ns->ops != nullptr && t->ns->ops->clean != nullptr)
			t->ns->ops->clean(t->ns);
		rvl_ns_option_unset(t->ns, RVL_NS_C_DIRTY);
	}
	return t;
}

void
ns_task_reclaim(rvl_ck_entry_t *entry)
{
	free(reinterpret_cast<ol::ns_task *>(entry));
}

void schedule_namespaces(void);

void
ns_task_join(void *cl)
{
	on_maintenance();
	auto *t = static_cast<ol::ns_task *>(cl);
	ol::record *r = t->ol_record;
	ol::rows_recover(t->ns, &t->obj_chunks);
	list_splice_tail(&ol::ctx.obj_chunks, &t->obj_chunks);
	list_splice_tail(&ol::ctx.fork_chunks, &t->fork_chunks);

	pthread_mutex_lock(&r->lock);
	LIST_REMOVE(t, linkage);
	r->num_inprogress--;
	pthread_mutex_unlock(&r->lock);
	r->num_done++;
	RVL_NS_LOG(RVL_LOG_DEBUG, t->ns,
	    "%" PRIu64 " objects found (max txid: %" PRIx64 "), %" PRIu64
	    " forks found\n",
	    t->num_objects,
	    __atomic_load_n(&t->ns->next_txid, __ATOMIC_ACQUIRE), t->num_forks);
	if (t->num_staged > 0)
		RVL_NS_LOG(RVL_LOG_WARNING, t->ns,
		    "Namespace had %" PRIu64
		    " partially-received objects automatically reclaimed.\n",
		    t->num_staged);
	rvl_smr_call(&t->smr, ns_task_reclaim);
	record_delref(r, t);
	schedule_namespaces();
}

void retry_later(void);

void
schedule_record(ol::record *r)
{
	pthread_mutex_lock(&r->lock);
	ol::ns_task *t;
	while ((t = LIST_FIRST(&r->n_tasks_todo)) != nullptr) {
		LIST_REMOVE(t, linkage);
		LIST_INSERT_HEAD(&r->n_tasks_inprogress, t, linkage);
		r->num_todo--;
		r->num_inprogress++;
		if (rvl_pu_sched(r->dp, ns_task_run, t, ns_task_join))
			continue;
		// Refused (the disk's unit is busy with other work): it waits
		// for the next join, or for the retry when none is due.
		LIST_REMOVE(t, linkage);
		LIST_INSERT_HEAD(&r->n_tasks_todo, t, linkage);
		r->num_todo++;
		r->num_inprogress--;
		retry_later();
		break;
	}
	pthread_mutex_unlock(&r->lock);
}

void
schedule_namespaces(void)
{
	on_maintenance();
	for (auto &sr : ol::ctx.srecords) {
		ol::record *records =
		    __atomic_load_n(&sr.ol_records, __ATOMIC_ACQUIRE);
		if (records == nullptr)
			continue;
		for (uint32_t i = 0; i < sr.count; i++) {
			ol::record *r = &records[i];
			if (__atomic_load_n(&r->refs, __ATOMIC_ACQUIRE) > 0)
				schedule_record(r);
		}
	}
}

void *
storage_task_run(rvl_pu_task_t *, void *cl)
{
	auto *r = static_cast<ol::record *>(cl);
	const rvl_objstore_tenancy_ops_t *tenancy = rvl_objstore_tenancy();
	tenancy->universe_ns_foreach(r->storage, enqueue_cb, r);
	rvl_error_t e = {};
	rvl_ns_t *users =
	    tenancy->user_ns_open(r->storage, O_RDWR | O_CREAT, &e);
	if (users != nullptr)
		enqueue(r, users);
	else
		rvl_log(RVL_LOG_ERROR, "Can't open user namespace on %s: %s\n",
		    r->storage->url, rvl_error_message(&e));
	return r;
}

void
storage_task_join(void *cl)
{
	on_maintenance();
	record_delref(static_cast<ol::record *>(cl), cl);
	schedule_namespaces();
}

bool
start_scan(rvl_storage_t *storage, void *)
{
	rvl_log(RVL_LOG_INFO, "Objects being loaded from storage[%u]...\n",
	    storage->id);
	ol::storage_record *sr = &ol::ctx.srecords[storage->type];
	rvl_assert(storage->id < sr->count);
	ol::record *r = &sr->ol_records[storage->id];
	r->storage = storage;
	r->dp = rvl_storage_dispatcher(ol::ctx.dps, storage);
	r->refs = 0;
	LIST_INIT(&r->n_tasks_todo);
	LIST_INIT(&r->n_tasks_inprogress);
	record_addref(r, r);
	rvl_assert(pthread_mutex_init(&r->lock, nullptr) == 0);
	rvl_loader_addref(r);
	rvl_assert(rvl_pu_sched(r->dp, storage_task_run, r, storage_task_join));
	return true;
}

// Indexing: chunks go to the "object/index" units, objects first.
void *
object_chunk_run(rvl_pu_task_t *, void *cl)
{
	auto *c = static_cast<ol::chunk *>(cl);
	rvl_log(RVL_LOG_DEBUG, "[%p] Processing %u objects/forks\n", (void *)c,
	    c->valid_len);
	auto **items = reinterpret_cast<rvl_object_t **>(c->items);
	for (uint32_t i = 0; i < c->valid_len; i++) {
		rvl_object_t *obj = items[i];
		rvl_assert(obj->backend == nullptr || obj->backend == c->nsb);
		obj->backend = c->nsb;
		if (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
		    state_bits) {
			rvl_object_load(obj, &ol::ctx);
		} else {
			rvl_ns_reload_obj(obj);
			rvl_object_close(obj, &ol::ctx);
		}
	}
	return c;
}

void
fork_orphan(ol::chunk *c, const rvl_backing_info_t *info)
{
	rvl_object_t fork = {};
	fork.loc = info->obj;
	fork.backend = c->nsb;
	rvl_error_t e = {};
	if (!c->nsb->storage->ops->unlink_obj(&fork, &e))
		rvl_log(RVL_LOG_WARNING, "Unable to orphan fork %s: %s\n",
		    info->name, rvl_error_message(&e));
}

// Opens a fork found on disk beside its parent and hands it to start-up
// processing, which identifies it and publishes or finalizes it.
void
fork_load(ol::chunk *c, const rvl_backing_info_t *info, rvl_object_t *parent)
{
	const uint32_t state = RVL_OBJECT_F_STAGE | RVL_OBJECT_F_READY |
	    RVL_OBJECT_F_REINDEX | RVL_OBJECT_F_TX;
	uint64_t file_id = info->obj.id.value;
	// A fork finalized before its parent keeps the parent's received id in
	// its file name: the record names that file until it is finalized
	// again under the parent's transaction id.
	bool renamed = file_id != parent->loc.id.value;
	rvl_error_t e = {};
	rvl_object_fork_t *fork =
	    rvl_object_fork_open(parent, info->obj.name, info->obj.format,
	        renamed ? O_CREAT : 0, info->obj.flags & state, &ol::ctx, &e);
	if (fork != nullptr && renamed) {
		uint32_t f =
		    __atomic_load_n(&fork->obj.loc.flags, __ATOMIC_ACQUIRE);
		if ((f & (RVL_OBJECT_F_STAGE | RVL_OBJECT_F_READY)) == 0) {
			rvl_error_set(&e,
			    "fork of a received id in a final state", EINVAL);
			rvl_object_fork_close(fork, &ol::ctx);
			fork = nullptr;
		} else {
			fork->obj.loc.id.value = file_id;
		}
	}
	if (fork == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "Unable to open ns %s obj %" PRIx64 ":%s: %s\n",
		    c->ns->loc.name, file_id, info->obj.name,
		    rvl_error_message(&e));
		return;
	}
	rvl_assert(fork->obj.backend == parent->backend);
	rvl_object_load(&fork->obj, &ol::ctx);
}

void *
fork_chunk_run(rvl_pu_task_t *, void *cl)
{
	auto *c = static_cast<ol::chunk *>(cl);
	rvl_log(RVL_LOG_DEBUG, "[%p] Processing %u objects/forks\n", (void *)c,
	    c->valid_len);
	auto *items = reinterpret_cast<rvl_backing_info_t *>(c->items);
	const rvl_objstore_tenancy_ops_t *tenancy = rvl_objstore_tenancy();
	for (uint32_t i = 0; i < c->valid_len; i++) {
		const rvl_backing_info_t *info = &items[i];
		uint64_t id = info->obj.id.value;
		rvl_error_t e = {};
		if (rvl_object_id_is_rxid(id) &&
		    !tenancy->object_id_from_rxid(c->ns, id, &id, &e)) {
			// Named by the received id of its parent, which only the
			// project's rows translate: never taken for an orphan.
			rvl_log(RVL_LOG_DEBUG,
			    "[%s] parent id %" PRIx64 " not translated, kept\n",
			    info->name, id);
			continue;
		}
		// The parent is held while its fork is opened from it: a record
		// nobody holds may be folded back into its table's compact form
		// (and freed) at any time.
		rvl_object_t *parent = rvl_ns_object_get(c->ns, id, &ol::ctx);
		if (parent == nullptr ||
		    (__atomic_load_n(&parent->loc.flags, __ATOMIC_ACQUIRE) &
		        RVL_OBJECT_F_DELETED) != 0) {
			rvl_log(RVL_LOG_WARNING,
			    "Orphan fork: No object for ns %s obj %" PRIx64
			    ":%s\n",
			    c->ns->loc.name, id, info->obj.name);
			fork_orphan(c, info);
			if (parent != nullptr)
				rvl_object_close(parent, &ol::ctx);
			continue;
		}
		fork_load(c, info, parent);
		rvl_object_close(parent, &ol::ctx);
	}
	return c;
}

bool schedule_chunks(
    ol::chunk_list *l, rvl_pu_task_cb_t *run, rvl_pu_join_cb_t *join);
void object_chunk_join(void *cl);
void fork_chunk_join(void *cl);

void
after_chunk(bool objects)
{
	if (objects &&
	    schedule_chunks(
	        &ol::ctx.obj_chunks, object_chunk_run, object_chunk_join))
		return;
	if (!objects &&
	    schedule_chunks(
	        &ol::ctx.fork_chunks, fork_chunk_run, fork_chunk_join))
		return;
	if (ol::ctx.chunks_inflight != 0)
		return;
	if (objects && ol::ctx.fork_chunks.first != nullptr &&
	    schedule_chunks(
	        &ol::ctx.fork_chunks, fork_chunk_run, fork_chunk_join))
		return;
	if (ol::ctx.obj_chunks.first == nullptr &&
	    ol::ctx.fork_chunks.first == nullptr)
		rvl_loader_delref(&ol::ctx.chunks_inflight);
}

void
object_chunk_join(void *cl)
{
	on_maintenance();
	ol::ctx.chunks_inflight--;
	free(cl);
	after_chunk(true);
}

void
fork_chunk_join(void *cl)
{
	on_maintenance();
	ol::ctx.chunks_inflight--;
	free(cl);
	after_chunk(false);
}

bool
schedule_chunks(
    ol::chunk_list *l, rvl_pu_task_cb_t *run, rvl_pu_join_cb_t *join)
{
	on_maintenance();
	bool popped = false;
	ol::chunk *c;
	while ((c = list_pop(l)) != nullptr) {
		ol::ctx.chunks_inflight++;
		if (!rvl_object_sched(run, c, join)) {
			ol::ctx.chunks_inflight--;
			list_push_head(l, c);
			retry_later();
			break;
		}
		popped = true;
	}
	return popped;
}

// A refused task is retried on a timer: the units it was refused by may be
// busy with work other than the loader's, whose joins never reach here.
rvl_io_timer_t *retry_timer;

void
retry_run(rvl_io_timer_t *)
{
	schedule_namespaces();
	// Chunks still in flight schedule the rest when they join.
	if (rvl_loader_state() != RVL_LOADER_STATE_INDEXING ||
	    ol::ctx.chunks_inflight != 0)
		return;
	if (ol::ctx.obj_chunks.first != nullptr)
		schedule_chunks(
		    &ol::ctx.obj_chunks, object_chunk_run, object_chunk_join);
	else if (ol::ctx.fork_chunks.first != nullptr)
		schedule_chunks(
		    &ol::ctx.fork_chunks, fork_chunk_run, fork_chunk_join);
}

void
retry_later(void)
{
	if (retry_timer == nullptr)
		retry_timer = rvl_io_timer_delay_create(1, retry_run, 0);
	if (retry_timer == nullptr || rvl_io_timer_is_armed(retry_timer))
		return;
	if (!rvl_io_timer_reset(retry_timer, 1) ||
	    !rvl_io_timer_arm(retry_timer))
		rvl_log(
		    RVL_LOG_ERROR, "Unable to arm the loader's retry timer.\n");
}

void
read_config(json_object *json, unsigned *retry_interval)
{
	json_object *block;
	if (json == nullptr ||
	    !json_object_object_get_ex(json, "loader", &block))
		return;
	json_object *v;
	int64_t n = 0;
	if (json_object_object_get_ex(block, "retry_interval", &v)) {
		if (json_object_is_type(v, json_type_int) &&
		    (n = json_object_get_int64(v)) > 0 && n <= 86400)
			*retry_interval = (unsigned)n;
		else
			rvl_log(RVL_LOG_ERROR,
			    "Configuration error: Loader retry interval must "
			    "be a number of seconds from 1 to 86400, "
			    "ignoring.\n");
		if (!json_object_object_get_ex(block, "chunk_size", &v))
			return;
	}
	if (json_object_object_get_ex(block, "chunk_size", &v) &&
	    json_object_is_type(v, json_type_int) &&
	    (n = json_object_get_int64(v)) > 0 && n <= UINT32_MAX) {
		ol::ctx.batch_size = (uint32_t)n;
		return;
	}
	rvl_log(RVL_LOG_ERROR,
	    "Configuration error: Loader chunk size must be positive integer, "
	    "ignoring.\n");
}

} // namespace

void
ol::raise_next_txid(rvl_ns_t *ns, uint64_t id)
{
	uint64_t want = id + 1;
	uint64_t cur = __atomic_load_n(&ns->next_txid, __ATOMIC_ACQUIRE);
	while (cur < want &&
	    !__atomic_compare_exchange_n(&ns->next_txid, &cur, want, false,
	        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		;
}

void
rvl_object_loader_index(void)
{
	on_maintenance();
	if (ol::ctx.obj_chunks.first == nullptr &&
	    ol::ctx.fork_chunks.first == nullptr)
		return;
	// Held until the last chunk joins.
	rvl_loader_addref(&ol::ctx.chunks_inflight);
	if (ol::ctx.obj_chunks.first != nullptr)
		schedule_chunks(
		    &ol::ctx.obj_chunks, object_chunk_run, object_chunk_join);
	else
		schedule_chunks(
		    &ol::ctx.fork_chunks, fork_chunk_run, fork_chunk_join);
}

bool
rvl_object_loader_init(json_object *json, rvl_storage_dispatcher_set_t *dps)
{
	rvl_log(RVL_LOG_NOTICE, "Initializing object loading subsystem\n");
	for (auto &sr : ol::ctx.srecords) {
		free(sr.ol_records);
		sr = {};
	}
	ol::ctx.batch_size = default_batch_size;
	list_init(&ol::ctx.obj_chunks);
	list_init(&ol::ctx.fork_chunks);
	ol::ctx.chunks_inflight = 0;
	ol::ctx.dps = dps;
	unsigned retry_interval = 0;
	read_config(json, &retry_interval);
	ol::rows_configure(retry_interval);
	rvl_log(RVL_LOG_NOTICE, "Loading from disk with batch size %u...\n",
	    ol::ctx.batch_size);

	for (int t = 0; t < RVL_STORAGE_T_COUNT; t++) {
		ol::storage_record *sr = &ol::ctx.srecords[t];
		uint32_t n = dps->dp[t].n_dp;
		if (n == 0)
			continue;
		sr->ol_records =
		    static_cast<ol::record *>(calloc(n, sizeof(ol::record)));
		if (sr->ol_records == nullptr) {
			rvl_log(RVL_LOG_ERROR, "malloc srecord %d failed: %s\n",
			    t, rvl_strerror(errno));
			return false;
		}
		sr->active = sr->count = n;
	}
	rvl_object_loader_console_register();
	rvl_storage_foreach(start_scan, nullptr);
	return true;
}
