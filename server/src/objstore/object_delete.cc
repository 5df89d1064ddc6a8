// Object deletion requests: resolution of tuples, per-disk groups handed to
// the deletion queues, the per-object deletion (the row, or its deleted
// mark, first, then the files) and the completion on the requesting unit.

#include "objstore/object_delete.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"
#include "core/pu.h"
#include "core/smr.h"
#include "objstore/disk_object.h"
#include "objstore/ns.h"
#include "objstore/ns_delete.h"
#include "objstore/ns_reload.h"
#include "objstore/object_attachment.h"
#include "objstore/object_fork.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"
#include "objstore/storage.h"

// One disk's share of a request: the queue's record plus room for every
// object of the request.
struct objdel_backend {
	rvl_ns_backend_deletion_t d;
	rvl_object_deletion_t *objdel;
	uint32_t capacity;
};

struct rvl_object_deletion {
	rvl_ck_entry_t smr_entry;
	rvl_ns_t *ns;
	rvl_object_delete_join_cb_t *join_cb;
	rvl_object_delete_error_cb_t *error_cb;
	void *closure;
	uint32_t flags;
	uint32_t state;
	uint32_t found;
	rvl_pu_t *pu;
	uint32_t num_backends_todo;
	uint32_t n_disks;
	objdel_backend **disks; // indexed by storage id
	const char *reason;
	char *reason_audit;
	uint32_t tuple_count;
	size_t tuples_alloclen;
	rvl_object_tuples_t *tuples;
};

namespace {

const rvl_object_tup_t *
tuple_at(const rvl_object_tuples_t *list, size_t off)
{
	return reinterpret_cast<const rvl_object_tup_t *>(list->tuples + off);
}

bool
default_grow(rvl_object_tuples_t **list, size_t *alloclen, size_t want, void *,
    rvl_error_t *error)
{
	size_t size = (want + 4095) / 4096 * 4096;
	if (*alloclen >= size)
		return true;
	auto *grown = static_cast<rvl_object_tuples_t *>(realloc(*list, size));
	if (grown == nullptr)
		return rvl_error_set(error, "Out of memory", ENOMEM);
	memset(reinterpret_cast<unsigned char *>(grown) + *alloclen, 0,
	    size - *alloclen);
	*list = grown;
	*alloclen = size;
	return true;
}

bool
is_fork(const rvl_object_t *obj)
{
	return obj->loc.name != nullptr;
}

// The slot of a main object taken for deletion holds the in-flight
// marker until the deletion ends. Start-up settles in-flight slots as
// empty, and a slot may name another record by then: neither stops the
// server. Logged once per object, with its namespace.
void
slot_lost(rvl_ns_t *ns, uint64_t id, const char *what)
{
	RVL_NS_LOG(RVL_LOG_ERROR, ns,
	    "Object %" PRIx64 " taken for deletion was %s, but its entry "
	    "holds another object meanwhile, which is kept.\n",
	    id, what);
}

// Empties the slot of a deleted main object: the marker it was left
// with, or nothing when start-up settled it as empty meanwhile.
void
release_slot(rvl_ns_t *ns, uint64_t id, rvl_object_t *obj)
{
	if (rvl_lut_del(&ns->objects, id, RVL_NS_INFLIGHT, false))
		return;
	void *v = rvl_lut_get(&ns->objects, id);
	if (v == nullptr || v == obj) {
		if (v == obj)
			(void)rvl_lut_del(&ns->objects, id, obj, false);
		return;
	}
	slot_lost(ns, id, "deleted");
}

// Gives a main object taken for deletion back its entry: the marker the
// request left, or an entry settled as empty meanwhile. An entry holding
// another object keeps it; this record goes with the namespace's
// reference, its file stays for the next start.
void
entry_give_back(rvl_ns_t *ns, rvl_object_t *obj)
{
	uint64_t id = obj->loc.id.value;
	if (rvl_lut_claim(&ns->objects, id, obj))
		return;
	slot_lost(ns, id, "given back");
	rvl_object_close(obj, ns);
}

void
report_error(rvl_object_deletion_t *d, uint64_t id, const rvl_error_t *e)
{
	if (d->error_cb != nullptr)
		d->error_cb(d->closure, d->ns, id, e);
}

// Gives an object taken by d back to readers: a main object returns to its
// namespace's table, a fork to its parent's list (or is closed). A bare
// record made from a row only was never visible and is just closed.
void
put_back(rvl_object_deletion_t *d, rvl_object_t *obj)
{
	void *expected = d;
	bool mine = __atomic_compare_exchange_n(&obj->context, &expected,
	    nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	rvl_assert(mine && "Expression 'old == ctx' failed");
	if (is_fork(obj)) {
		rvl_object_fork_t *fork = rvl_object_fork_of(obj);
		if (fork->ops != nullptr && fork->ops->restore != nullptr)
			fork->ops->restore(fork);
		else
			rvl_object_close(obj, d);
		return;
	}
	if (obj->backend == nullptr) {
		rvl_object_close(obj, d);
		return;
	}
	__atomic_and_fetch(
	    &obj->loc.flags, ~RVL_OBJECT_F_DELETED, __ATOMIC_ACQ_REL);
	entry_give_back(d->ns, obj);
}

void
objdel_reclaim(rvl_ck_entry_t *entry)
{
	auto *d = reinterpret_cast<rvl_object_deletion_t *>(entry);
	bool executed = (d->flags & RVL_OBJDEL_F_EXECUTED) != 0;
	for (uint32_t i = 0; i < d->n_disks; i++) {
		objdel_backend *b = d->disks[i];
		if (b == nullptr)
			continue;
		if (!executed)
			rvl_ns_delete_unreserve(b->d.nsb, b);
		for (uint32_t j = 0; j < b->d.n_objects; j++) {
			rvl_object_t *obj = b->d.objects[j];
			void *expected = d;
			__atomic_compare_exchange_n(&obj->context, &expected,
			    nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
			rvl_object_close(obj, d);
		}
		free(b->d.objects);
		free(b);
	}
	free(d->disks);
	free(d->tuples);
	free(d->reason_audit);
	free(d);
}

void
join_now(rvl_object_deletion_t *d)
{
	rvl_log(RVL_LOG_DEBUG, "[%p] joined\n", (void *)d);
	if (d->join_cb != nullptr)
		d->join_cb(d->closure);
	rvl_smr_call(&d->smr_entry, objdel_reclaim);
}

void *
join_task(rvl_pu_task_t *, void *cl)
{
	join_now(static_cast<rvl_object_deletion_t *>(cl));
	return nullptr;
}

void
objdel_join(rvl_object_deletion_t *d)
{
	if (rvl_pu_current() == d->pu || d->pu == nullptr)
		join_now(d);
	else
		rvl_pu_send(d->pu, join_task, d, nullptr);
}

void deletion_done(
    rvl_ns_backend_deletion_t *bd, const rvl_error_t *error, void *cl);
bool deletion_one(rvl_object_t *obj, void *cl);

uint32_t
disk_count(void)
{
	return rvl_storage_disk_count();
}

// Takes obj into d: claims it, counts it in its disk's group and records
// the tuple that named it. On failure a main object goes back to its table.
bool
enqueue(rvl_object_deletion_t *d, rvl_object_t *obj,
    const rvl_object_tup_t *tup, rvl_error_t *error)
{
	rvl_ns_backend_t *nsb =
	    obj->backend != nullptr ? obj->backend : d->ns->primary;
	uint32_t n = disk_count();
	bool ok = true;
	if (n == 0)
		ok = rvl_error_set(error, "Empty storage set", EINVAL);
	else if (nsb == nullptr || nsb->storage->id >= n)
		ok = rvl_error_set(error, "Storage id out of range", ERANGE);
	if (ok && d->disks == nullptr) {
		d->disks = static_cast<objdel_backend **>(
		    calloc(n, sizeof(objdel_backend *)));
		d->n_disks = n;
		if (d->disks == nullptr)
			ok = rvl_error_set(error, "Out of memory", ENOMEM);
	}
	objdel_backend *b = ok ? d->disks[nsb->storage->id] : nullptr;
	if (ok && b == nullptr) {
		b = static_cast<objdel_backend *>(
		    calloc(1, sizeof(objdel_backend)));
		rvl_object_t **objects = b != nullptr
		    ? static_cast<rvl_object_t **>(
		          calloc(d->tuple_count, sizeof(rvl_object_t *)))
		    : nullptr;
		if (objects == nullptr) {
			free(b);
			ok = rvl_error_set(error, "Out of memory", ENOMEM);
		} else if (!rvl_ns_delete_reserve(nsb, b, error)) {
			free(objects);
			free(b);
			ok = false;
		} else {
			b->objdel = d;
			b->capacity = d->tuple_count;
			b->d.nsb = nsb;
			b->d.objects = objects;
			b->d.delete_one = deletion_one;
			b->d.done = deletion_done;
			b->d.cl = b;
			d->disks[nsb->storage->id] = b;
			d->num_backends_todo++;
		}
	}
	if (!ok) {
		if (!is_fork(obj) && obj->backend != nullptr &&
		    (d->flags & RVL_OBJDEL_F_RVLDB) == 0)
			entry_give_back(d->ns, obj);
		return false;
	}
	void *expected = nullptr;
	bool claimed = __atomic_compare_exchange_n(&obj->context, &expected, d,
	    false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	rvl_assert(claimed && "Expression 'old == ctx' failed");
	__atomic_or_fetch(
	    &obj->loc.flags, RVL_OBJECT_F_DELETED, __ATOMIC_ACQ_REL);
	rvl_object_addref(obj, d);
	rvl_assert(b->d.n_objects < b->capacity);
	b->d.objects[b->d.n_objects++] = obj;
	if (!rvl_object_tuples_append(
	        &d->tuples, &d->tuples_alloclen, tup, nullptr, nullptr, error))
		return false; // the object is the request's now and goes back with its group

	d->found++;
	return true;
}

bool
resolve_rvldb(
    rvl_object_deletion_t *d, const rvl_object_tup_t *tup, rvl_error_t *error)
{
	if (tup->type != RVL_OBJECT_T_OBJECT)
		return rvl_error_set(
		    error, "Invalid RVLDB-only non-object tuple", EINVAL);
	uint64_t id = tup->id;
	void *project = rvl_object_project(d->ns);
	if (project != nullptr &&
	    id < __atomic_load_n(&d->ns->next_txid, __ATOMIC_ACQUIRE)) {
		void *v = rvl_lut_get(&d->ns->objects, id);
		if (rvl_ns_slot_present(v)) {
			RVL_NS_LOG(RVL_LOG_DEBUG, d->ns,
			    "Object %lx still exists, skipping\n",
			    (unsigned long)id);
			return true;
		}
		const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
		if (ops->row_timestamp != nullptr &&
		    ops->row_timestamp(project, id) != 0) {
			rvl_object_t *bare = rvl_object_open(d->ns, id,
			    RVL_OBJECT_FORMAT_BLOB, O_CREAT, 0, d, error);
			if (bare == nullptr)
				return false;
			// The record stands for a row only: it has no file.
			bare->backend = nullptr;
			if (!enqueue(d, bare, tup, error)) {
				rvl_object_close(bare, d);
				return false;
			}
			return true;
		}
	}
	RVL_NS_LOG(RVL_LOG_DEBUG, d->ns, "Object %lx not in RVLDB, skipping\n",
	    (unsigned long)id);
	return true;
}

bool resolve_held(rvl_object_deletion_t *d, const rvl_object_tup_t *tup,
    rvl_object_t *obj, rvl_error_t *error);

bool
resolve_phys(
    rvl_object_deletion_t *d, const rvl_object_tup_t *tup, rvl_error_t *error)
{
	uint64_t id = tup->id;
	void *v = rvl_lut_get(&d->ns->objects, id);
	if (v == RVL_NS_INFLIGHT) {
		RVL_NS_LOG(RVL_LOG_DEBUG, d->ns,
		    "Object %lx not found, skipping\n", (unsigned long)id);
		return true;
	}
	if (v == nullptr) {
		if ((d->flags & RVL_OBJDEL_F_PHYSICAL) ||
		    tup->type != RVL_OBJECT_T_OBJECT) {
			RVL_NS_LOG(RVL_LOG_DEBUG, d->ns,
			    "Object %lx not found, skipping\n",
			    (unsigned long)id);
			return true;
		}
		return resolve_rvldb(d, tup, error);
	}
	// The lookup's own reference keeps the record while it is taken
	// apart (a packed slot gets its record back here).
	rvl_object_t *obj = rvl_ns_object_get(d->ns, id, d);
	if (obj == nullptr) {
		RVL_NS_LOG(RVL_LOG_DEBUG, d->ns,
		    "Object %lx not found, skipping\n", (unsigned long)id);
		return true;
	}
	bool ok = resolve_held(d, tup, obj, error);
	rvl_object_close(obj, d);
	return ok;
}

bool
resolve_held(rvl_object_deletion_t *d, const rvl_object_tup_t *tup,
    rvl_object_t *obj, rvl_error_t *error)
{
	uint64_t id = tup->id;
	switch (tup->type) {
	case RVL_OBJECT_T_OBJECT:
		if (!rvl_lut_del(&d->ns->objects, id, obj, true)) {
			RVL_NS_LOG(RVL_LOG_DEBUG, d->ns,
			    "Object %lx not found, skipping\n",
			    (unsigned long)id);
			return true;
		}
		return enqueue(d, obj, tup, error);
	case RVL_OBJECT_T_RESOURCE: {
		rvl_object_fork_t *fork =
		    rvl_object_resource_take(obj, tup->name, tup->name_len);
		if (fork == nullptr) {
			RVL_NS_LOG(RVL_LOG_DEBUG, d->ns,
			    "Resource %lx:%.*s not found, skipping\n",
			    (unsigned long)id, (int)tup->name_len, tup->name);
			return true;
		}
		if (!enqueue(d, &fork->obj, tup, error)) {
			fork->ops->restore(fork);
			return false;
		}
		return true;
	}
	case RVL_OBJECT_T_ATTACHMENT: {
		rvl_object_fork_t *fork = rvl_object_attachment_take(obj,
		    tup->name_len > 0 ? tup->name : nullptr, tup->name_len,
		    tup->aid);
		if (fork == nullptr) {
			if (tup->name_len > 0)
				RVL_NS_LOG(RVL_LOG_DEBUG, d->ns,
				    "Object %lx attachment %.*s not found, "
				    "skipping\n",
				    (unsigned long)id, (int)tup->name_len,
				    tup->name);
			else
				RVL_NS_LOG(RVL_LOG_DEBUG, d->ns,
				    "Object %lx attachment #%lx not found, "
				    "skipping\n",
				    (unsigned long)id, (unsigned long)tup->aid);
			return true;
		}
		if (!enqueue(d, &fork->obj, tup, error)) {
			fork->ops->restore(fork);
			return false;
		}
		return true;
	}
	default:
		return rvl_error_set(
		    error, "unknown deletion tuple type", EINVAL);
	}
}

// Completes every disk group of d with error: their objects go back.
void
fail_all(rvl_object_deletion_t *d, const rvl_error_t *error)
{
	for (uint32_t i = 0; i < d->n_disks; i++)
		if (d->disks[i] != nullptr)
			deletion_done(&d->disks[i]->d, error, d->disks[i]);
}

bool
deletion_one(rvl_object_t *obj, void *cl)
{
	auto *b = static_cast<objdel_backend *>(cl);
	uint32_t s = RVL_OBJDEL_S_QUEUED;
	__atomic_compare_exchange_n(&b->objdel->state, &s,
	    (uint32_t)RVL_OBJDEL_S_PROCESSING, false, __ATOMIC_ACQ_REL,
	    __ATOMIC_ACQUIRE);
	rvl_object_delete_one(&b->d, obj);
	return true;
}

void
deletion_done(rvl_ns_backend_deletion_t *bd, const rvl_error_t *error, void *cl)
{
	auto *b = static_cast<objdel_backend *>(cl);
	rvl_object_deletion_t *d = b->objdel;
	uint32_t state = __atomic_load_n(&d->state, __ATOMIC_ACQUIRE);
	rvl_log(RVL_LOG_DEBUG, "delback %p objdel %p state %d->%d %s%s\n",
	    (void *)bd, (void *)d, (int)state, (int)RVL_OBJDEL_S_COMPLETE,
	    error != nullptr ? "error: " : "",
	    error != nullptr ? rvl_error_message(error) : "");
	if (error != nullptr) {
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] delete failure, restoring %u objects, calling back "
		    "%p\n",
		    (void *)d, bd->n_objects, (void *)d->error_cb);
		for (uint32_t i = 0; i < bd->n_objects; i++)
			put_back(d, bd->objects[i]);
		for (size_t off = 0; off < d->tuples->valid_len;) {
			const rvl_object_tup_t *t = tuple_at(d->tuples, off);
			report_error(d, t->id, error);
			off += RVL_OBJECT_TUP_SIZE + t->name_len;
		}
	}
	if (__atomic_sub_fetch(&d->num_backends_todo, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	rvl_object_index_delref(d);
	__atomic_store_n(
	    &d->state, (uint32_t)RVL_OBJDEL_S_COMPLETE, __ATOMIC_RELEASE);
	objdel_join(d);
}

// Deletes every resource and attachment of a main object and its "_kv"
// fork; failures go to the log only.
void
delete_children(rvl_object_t *obj)
{
	rvl_trace_t *trace = rvl_trace_of(obj);
	for (;;) {
		pthread_mutex_lock(&trace->lock);
		auto *r =
		    static_cast<rvl_object_resource_t *>(trace->resources);
		pthread_mutex_unlock(&trace->lock);
		if (r == nullptr)
			break;
		rvl_error_t e = {};
		rvl_object_resource_delete(r, true, &e);
	}
	rvl_object_attachments_delete_all(obj);
	rvl_error_t e = {};
	rvl_object_fork_t *kv = rvl_object_kv_fork_open(obj, 0, 0, obj, &e);
	if (kv != nullptr) {
		rvl_error_t ue = {};
		if (!rvl_object_fork_delete(kv, &ue))
			rvl_log(RVL_LOG_DEBUG, "Unable to unlink: %s\n",
			    rvl_error_message(&ue));
		rvl_object_fork_close(kv, obj);
	}
}

// Tests make the deletion of one main object abort the server:
// RVL_TEST_DELETE_ABORT holds its transaction id in hexadecimal. Read from
// the environment only.
void
test_delete_fault(const rvl_object_t *obj)
{
	static const char *spec = getenv("RVL_TEST_DELETE_ABORT");
	if (spec == nullptr || is_fork(obj) ||
	    strtoull(spec, nullptr, 16) != obj->loc.id.value)
		return;
	RVL_NS_LOG(RVL_LOG_NOTICE, obj->loc.ns,
	    "test: deleting object %" PRIx64 " aborts\n", obj->loc.id.value);
	abort();
}

bool
gone_already(const rvl_error_t *e)
{
	// The disk reports a failed unlink with the system's text.
	const char *m = rvl_error_message(e);
	return rvl_error_code(e) == ENOENT ||
	    (m != nullptr && strcmp(m, rvl_strerror(ENOENT)) == 0);
}

} // namespace

rvl_object_tup_t *
rvl_object_tuples_append_size(rvl_object_tuples_t **list, size_t *alloclen,
    size_t tuple_len, rvl_object_tuples_grow_cb_t *grow, void *cl,
    rvl_error_t *error)
{
	rvl_assert(tuple_len >= RVL_OBJECT_TUP_SIZE);
	rvl_assert((*list == nullptr) == (*alloclen == 0));
	size_t used = *list != nullptr
	    ? RVL_OBJECT_TUPLES_HEADER + (*list)->valid_len
	    : RVL_OBJECT_TUPLES_HEADER;
	if (!(grow != nullptr ? grow : default_grow)(
	        list, alloclen, used + tuple_len, cl, error))
		return nullptr;
	rvl_object_tuples_t *l = *list;
	auto *t =
	    reinterpret_cast<rvl_object_tup_t *>(l->tuples + l->valid_len);
	l->tuple_count++;
	l->valid_len += tuple_len;
	return t;
}

bool
rvl_object_tuples_append(rvl_object_tuples_t **list, size_t *alloclen,
    const rvl_object_tup_t *tuple, rvl_object_tuples_grow_cb_t *grow, void *cl,
    rvl_error_t *error)
{
	size_t len = RVL_OBJECT_TUP_SIZE + tuple->name_len;
	rvl_object_tup_t *t =
	    rvl_object_tuples_append_size(list, alloclen, len, grow, cl, error);
	if (t == nullptr)
		return false;
	memcpy(t, tuple, len);
	return true;
}

size_t
rvl_object_tup_sprint(
    const rvl_object_tup_t *t, char **buf, size_t *left, rvl_error_t *error)
{
	int n;
	switch (t->type) {
	case RVL_OBJECT_T_OBJECT:
		n = snprintf(*buf, *left, " %lx", (unsigned long)t->id);
		break;
	case RVL_OBJECT_T_RESOURCE:
		n = snprintf(*buf, *left, " %lx:%.*s", (unsigned long)t->id,
		    (int)t->name_len, t->name);
		break;
	case RVL_OBJECT_T_ATTACHMENT:
		if (t->name_len == 0)
			n = snprintf(*buf, *left, " %lx:_attachment-%lx",
			    (unsigned long)t->id, (unsigned long)t->aid);
		else
			n = snprintf(*buf, *left, " %lx:_attachment=%.*s",
			    (unsigned long)t->id, (int)t->name_len, t->name);
		break;
	default:
		return 0;
	}
	if (n < 0) {
		rvl_error_set(error, rvl_strerror(errno), errno);
		return 0;
	}
	size_t w = (size_t)n < *left ? (size_t)n : (*left > 0 ? *left - 1 : 0);
	*buf += w;
	*left -= w;
	return w;
}

rvl_object_deletion_t *
rvl_object_delete_init(rvl_ns_t *ns, const rvl_object_tuples_t *tuples,
    uint32_t flags, rvl_error_t *error)
{
	if (tuples == nullptr || tuples->tuple_count == 0) {
		rvl_error_set(error, "No objects specified", EINVAL);
		return nullptr;
	}
	auto *d = static_cast<rvl_object_deletion_t *>(
	    calloc(1, sizeof(rvl_object_deletion_t)));
	if (d == nullptr) {
		rvl_error_set(error, "Out of memory", ENOMEM);
		return nullptr;
	}
	if ((flags & (RVL_OBJDEL_F_PHYSICAL | RVL_OBJDEL_F_RVLDB)) ==
	    (RVL_OBJDEL_F_PHYSICAL | RVL_OBJDEL_F_RVLDB))
		flags &= ~(RVL_OBJDEL_F_PHYSICAL | RVL_OBJDEL_F_RVLDB);
	d->flags = flags & (RVL_OBJDEL_F_PHYSICAL | RVL_OBJDEL_F_RVLDB);
	d->tuple_count = tuples->tuple_count;
	d->ns = ns;
	d->pu = rvl_pu_current();
	rvl_object_index_addref(d);

	bool ok = true;
	size_t off = 0;
	for (uint32_t i = 0; ok && i < tuples->tuple_count; i++) {
		if (tuples->valid_len - off < RVL_OBJECT_TUP_SIZE) {
			ok = rvl_error_set(
			    error, "truncated deletion tuple", EINVAL);
			break;
		}
		const rvl_object_tup_t *t = tuple_at(tuples, off);
		if (tuples->valid_len - off - RVL_OBJECT_TUP_SIZE <
		    t->name_len) {
			ok = rvl_error_set(
			    error, "truncated deletion tuple", EINVAL);
			break;
		}
		ok = (d->flags & RVL_OBJDEL_F_RVLDB)
		    ? resolve_rvldb(d, t, error)
		    : resolve_phys(d, t, error);
		off += RVL_OBJECT_TUP_SIZE + t->name_len;
	}
	if (ok && d->found > 0)
		return d;
	if (ok)
		rvl_error_set(error, "No such objects", ENOENT);
	if (d->num_backends_todo > 0) {
		// The groups complete with the error, which puts their objects
		// back and finishes the request; no callback is set yet.
		fail_all(d, error);
		return nullptr;
	}
	rvl_object_index_delref(d);
	__atomic_store_n(
	    &d->state, (uint32_t)RVL_OBJDEL_S_COMPLETE, __ATOMIC_RELEASE);
	objdel_join(d);
	return nullptr;
}

rvl_object_deletion_t *
rvl_object_delete_ids(rvl_ns_t *ns, uint32_t count, const uint64_t *ids,
    uint32_t flags, rvl_error_t *error)
{
	rvl_assert(count >= 1);
	rvl_object_tuples_t *list = nullptr;
	size_t alloclen = 0;
	for (uint32_t i = 0; i < count; i++) {
		rvl_object_tup_t *t = rvl_object_tuples_append_size(&list,
		    &alloclen, RVL_OBJECT_TUP_SIZE, nullptr, nullptr, error);
		if (t == nullptr) {
			free(list);
			return nullptr;
		}
		t->type = RVL_OBJECT_T_OBJECT;
		t->id = ids[i];
		t->aid = UINT64_MAX;
		t->name_len = 0;
	}
	rvl_object_deletion_t *d =
	    rvl_object_delete_init(ns, list, flags, error);
	free(list);
	return d;
}

void
rvl_object_delete_callback_set(rvl_object_deletion_t *d, void *closure,
    rvl_object_delete_join_cb_t *join_cb,
    rvl_object_delete_error_cb_t *error_cb)
{
	d->closure = closure;
	d->join_cb = join_cb;
	d->error_cb = error_cb;
}

void
rvl_object_delete_reason_set(
    rvl_object_deletion_t *d, const char *reason, const char *audit_fmt, ...)
{
	d->reason = reason;
	if (audit_fmt == nullptr)
		return;
	va_list ap;
	va_start(ap, audit_fmt);
	char *text = nullptr;
	if (vasprintf(&text, audit_fmt, ap) < 0)
		text = nullptr;
	va_end(ap);
	free(d->reason_audit);
	d->reason_audit = text;
}

uint32_t
rvl_object_delete_found(const rvl_object_deletion_t *d)
{
	return d->found;
}

bool
rvl_object_delete_execute(rvl_object_deletion_t *d, rvl_error_t *)
{
	{
		char text[512];
		char *p = text;
		size_t left = sizeof text;
		int n =
		    snprintf(p, left, "Delete request (%u objects):", d->found);
		if (n > 0 && (size_t)n < left) {
			p += n;
			left -= (size_t)n;
		}
		rvl_error_t e;
		for (size_t off = 0; off < d->tuples->valid_len && left > 1;) {
			const rvl_object_tup_t *t = tuple_at(d->tuples, off);
			if (rvl_object_tup_sprint(t, &p, &left, &e) == 0)
				break;
			off += RVL_OBJECT_TUP_SIZE + t->name_len;
		}
		rvl_log(RVL_LOG_DEBUG, "%s\n", text);
		rvl_log(RVL_LOG_DEBUG, "[objdel %p] scheduled %u objects\n",
		    (void *)d, d->found);
	}
	d->flags |= RVL_OBJDEL_F_EXECUTED;
	__atomic_store_n(
	    &d->state, (uint32_t)RVL_OBJDEL_S_QUEUED, __ATOMIC_RELEASE);
	// Groups may complete (and free the request) while later ones are
	// dispatched: take the list first.
	uint32_t n = d->n_disks;
	objdel_backend *groups[n > 0 ? n : 1];
	for (uint32_t i = 0; i < n; i++)
		groups[i] = d->disks[i];
	for (uint32_t i = 0; i < n; i++)
		if (groups[i] != nullptr)
			rvl_ns_backend_deletion_dispatch(&groups[i]->d);
	return true;
}

void
rvl_object_delete_one(rvl_ns_backend_deletion_t *bd, rvl_object_t *obj)
{
	rvl_object_deletion_t *d =
	    static_cast<objdel_backend *>(bd->cl)->objdel;
	rvl_ns_t *ns = obj->loc.ns;
	void *project = rvl_object_project(ns);
	bool has_backend = obj->backend != nullptr;
	bool unlink = has_backend;
	bool clear = !is_fork(obj) && project != nullptr &&
	    (!has_backend || (d->flags & RVL_OBJDEL_F_PHYSICAL) == 0);
	uint64_t id = obj->loc.id.value;
	rvl_log(RVL_LOG_DEBUG, "Deleting phys=%s rvldb=%s.\n",
	    unlink ? "true" : "false", clear ? "true" : "false");

	// A fatal signal while a main object is deleted sets its file aside,
	// so that the next start does not delete it (and die) again.
	if (unlink && !is_fork(obj))
		rvl_disk_object_crash_guard_arm_deletion(obj);
	test_delete_fault(obj);
	// The row goes before the file, or, when it stays, is marked deleted
	// before: a kill between the two leaves a file whose row is gone or
	// marked, which the next start finds and deletes again, never a row
	// that no file stands for.
	rvl_error_t e = {};
	bool failed = false;
	bool marked = false;            // the row stays, marked deleted
	const bool row_changed = clear; // cleared, or partly
	if (clear) {
		char column[256] = "";
		const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
		if (ops->clear == nullptr) {
			rvl_error_set(&e, "attribute store cannot clear rows",
			    EOPNOTSUPP);
			failed = true;
		} else if (!ops->clear(
		               column, sizeof column, project, id, &e)) {
			rvl_log(RVL_LOG_ERROR,
			    "Clearing row failed in %s: %s\n", column,
			    rvl_error_message(&e));
			failed = true;
		}
		if (failed && unlink) {
			// The files go all the same: the row stays, marked.
			rvl_error_clear(&e);
			failed = false;
			clear = false;
		}
	}
	if (unlink && !clear && !is_fork(obj)) {
		rvl_error_t me;
		marked = rvl_object_rvldb_set_deleted(
		    project, id, d->reason, d->reason_audit, &me);
		if (!marked)
			rvl_log(RVL_LOG_DEBUG, "Marking deleted failed: %s",
			    rvl_error_message(&me));
	}
	if (!failed && unlink && !rvl_object_delete_phys(obj, &e)) {
		rvl_log(RVL_LOG_ERROR, "Unable to unlink: %s\n",
		    rvl_error_message(&e));
		failed = true;
	}
	rvl_disk_object_crash_guard_disarm();
	if (!failed && !unlink) {
		// A row only: nothing else holds the record.
		rvl_object_close(obj, d);
	} else if (!failed && !is_fork(obj)) {
		release_slot(ns, id, obj);
		rvl_object_publish_delete(obj);
		rvl_object_close(obj, ns);
	}
	if (!failed) {
		rvl_log(
		    RVL_LOG_DEBUG, "Object %lx deleted.\n", (unsigned long)id);
		return;
	}
	bool main_kept = has_backend && !is_fork(obj) && project != nullptr;
	if (has_backend)
		put_back(d, obj);
	else
		rvl_object_close(obj, d);
	if (main_kept) {
		// The file stays, back in its table: its row comes back,
		// written again from the file when it was cleared (or only
		// partly).
		rvl_error_t re = {};
		if (marked &&
		    !rvl_object_rvldb_set_retained(project, id, &re))
			RVL_NS_LOG(RVL_LOG_ERROR, ns,
			    "Object %" PRIx64 " kept: its row stays marked "
			    "deleted: %s\n",
			    id, rvl_error_message(&re));
		if (row_changed &&
		    (rvl_smr_current() == nullptr ||
		        rvl_ns_reload(ns, id, id, 0, nullptr, false, &re) ==
		            RVL_NS_RELOAD_FAILED))
			RVL_NS_LOG(RVL_LOG_ERROR, ns,
			    "Object %" PRIx64 " kept without its row, which "
			    "a reload of its namespace writes again: %s\n",
			    id, rvl_error_message(&re));
	}
	rvl_log(RVL_LOG_DEBUG, "Deletion failed for obj %lx: %s\n",
	    (unsigned long)id, rvl_error_message(&e));
	report_error(d, id, &e);
}

bool
rvl_object_delete_phys(rvl_object_t *obj, rvl_error_t *error)
{
	rvl_assert(rvl_error_message(error) == nullptr ||
	    rvl_error_message(error)[0] == '\0');
	rvl_object_evict(obj);
	if (is_fork(obj)) {
		rvl_object_fork_t *fork = rvl_object_fork_of(obj);
		if (fork->ops != nullptr && fork->ops->delete_fork != nullptr)
			fork->ops->delete_fork(fork, error);
		else
			rvl_object_unlink(obj, error);
	} else {
		rvl_object_unlink(obj, error);
		delete_children(obj);
	}
	const char *m = rvl_error_message(error);
	return m == nullptr || m[0] == '\0' || gone_already(error);
}

bool
rvl_object_rvldb_set_retained(void *project, uint64_t id, rvl_error_t *error)
{
	if (project == nullptr)
		return rvl_error_set(error, "invalid namespace", EINVAL);
	return rvl_object_attributes()->store_bool(
	    project, "_deleted", id, false, error);
}

bool
rvl_object_rvldb_set_deleted(void *project, uint64_t id, const char *reason,
    const char *audit, rvl_error_t *error)
{
	if (project == nullptr)
		return rvl_error_set(error, "invalid namespace", EINVAL);
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	int64_t now = (int64_t)time(nullptr);
	bool ok = ops->store_bool(project, "_deleted", id, true, error);
	// A project without the reason columns keeps the mark alone.
	rvl_error_t e = {};
	if (reason != nullptr &&
	    !ops->store_str(project, "_delete_reason", id, reason,
	        strlen(reason), nullptr, now, &e) &&
	    rvl_error_code(&e) != ENOENT)
		ok = false, *error = e;
	if (audit != nullptr &&
	    !ops->store_str(project, "_delete_reason_audit", id, audit,
	        strlen(audit), nullptr, now, &e) &&
	    rvl_error_code(&e) != ENOENT)
		ok = false, *error = e;
	return ok;
}
