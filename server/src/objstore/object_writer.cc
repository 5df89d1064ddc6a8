// The object writer: queued attribute values, the processing verdict and
// the commit of the queue to the object's row.

#include "objstore/object_writer.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/spare.h"
#include "objstore/object_delete.h"
#include "objstore/object_impl.h"
#include "qf/utf8.h"

// Under the address checker the space not yet carved is unaddressable, so
// that a value read or written past its end is caught as on the heap.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SPACE_CLOSE(P, N) ASAN_POISON_MEMORY_REGION((P), (N))
#define SPACE_OPEN(P, N) ASAN_UNPOISON_MEMORY_REGION((P), (N))
#else
#define SPACE_CLOSE(P, N) ((void)(P), (void)(N))
#define SPACE_OPEN(P, N) ((void)(P), (void)(N))
#endif

namespace {

const char *const flag_names[] = {"FAILURE_NOFLAGS", "ABORT", "RETAIN",
    "MAIN_OBJ", "PRECIOUS", "FINALIZED", "ORPHANED", "AWAITED"};

const rvl_object_attribute_ops_t *attribute_ops;

const rvl_object_attribute_ops_t *
attributes()
{
	const rvl_object_attribute_ops_t *ops =
	    __atomic_load_n(&attribute_ops, __ATOMIC_ACQUIRE);
	rvl_assert(ops != nullptr && "no attribute store installed");
	return ops;
}

} // namespace

struct rvl_object_writer_block {
	rvl_object_writer_block *next;
	size_t size;
	alignas(16) char space[];
};

namespace {

constexpr size_t kAlign = 16;
// A block past the writer's own space: at least this much, or the value
// that needs more.
constexpr size_t kBlockSize = 8192;

// `size` bytes of the writer's space, aligned; null (errno ENOMEM) when
// memory runs out.
void *
carve(rvl_object_writer_t *w, size_t size)
{
	if (size > SIZE_MAX - sizeof(rvl_object_writer_block) - kAlign) {
		errno = ENOMEM;
		return nullptr;
	}
	size_t rounded = (size + kAlign - 1) & ~(kAlign - 1);
	if (rounded > (size_t)(w->space_end - w->space_next)) {
		size_t n = rounded > kBlockSize ? rounded : kBlockSize;
		auto *b = static_cast<rvl_object_writer_block *>(
		    malloc(sizeof(rvl_object_writer_block) + n));
		if (b == nullptr)
			return nullptr;
		b->next = w->blocks;
		b->size = n;
		w->blocks = b;
		w->space_next = b->space;
		w->space_end = b->space + n;
		SPACE_CLOSE(b->space, n);
	}
	void *p = w->space_next;
	w->space_next += rounded;
	SPACE_OPEN(p, size);
	return p;
}

rvl_object_writer_kv_t *
kv_new(rvl_object_writer_t *w, const char *name, rvl_object_writer_type_t type,
    rvl_error_t *error)
{
	size_t n = strlen(name);
	auto *kv = static_cast<rvl_object_writer_kv_t *>(
	    carve(w, sizeof(rvl_object_writer_kv_t) + n + 1));
	if (kv == nullptr) {
		rvl_error_set(error, rvl_strerror(errno), errno);
		return nullptr;
	}
	memset(kv, 0, sizeof *kv);
	kv->type = type;
	memcpy(kv->key, name, n + 1);
	return kv;
}

// The writer last destroyed on this thread, kept for the next one made
// here (a unit makes and ends the writer of each report it receives).
// Unaddressable to the address checker while it waits.
void
writer_release(rvl_object_writer_t *w)
{
	SPACE_OPEN(w, sizeof *w);
	free(w);
}
thread_local rvl_spare<rvl_object_writer_t, writer_release> spare;

rvl_object_writer_t *
writer_take()
{
	rvl_object_writer_t *w = spare.take();
	if (w == nullptr)
		return static_cast<rvl_object_writer_t *>(
		    malloc(sizeof(rvl_object_writer_t)));
	SPACE_OPEN(w, sizeof *w);
	return w;
}

void
writer_give_back(rvl_object_writer_t *w)
{
	SPACE_CLOSE(w, sizeof *w);
	spare.give_back(w);
}

void
blocks_free(rvl_object_writer_t *w)
{
	while (rvl_object_writer_block *b = w->blocks) {
		w->blocks = b->next;
		SPACE_OPEN(b->space, b->size);
		free(b);
	}
	SPACE_OPEN(w->space, sizeof w->space);
}

// About two lines a second per call site: the line that opens a window
// and at most one more within it.
struct rate_limit {
	unsigned int lock;
	time_t window;
	unsigned int count;
};

bool
rate_ok(rate_limit *rl)
{
	time_t now = time(nullptr);
	while (__atomic_exchange_n(&rl->lock, 1u, __ATOMIC_ACQUIRE) != 0)
		;
	if (now != rl->window) {
		rl->window = now;
		rl->count = 0;
	}
	bool ok = rl->count++ < 2;
	__atomic_store_n(&rl->lock, 0u, __ATOMIC_RELEASE);
	return ok;
}

rate_limit set_limit, clear_limit;

const char *
ns_name(const rvl_object_t *obj)
{
	return obj->loc.ns != nullptr && obj->loc.ns->loc.name != nullptr
	    ? obj->loc.ns->loc.name
	    : "";
}

} // namespace

const rvl_object_attribute_ops_t *
rvl_object_attributes(void)
{
	return attributes();
}

void
rvl_object_attribute_ops_set(const rvl_object_attribute_ops_t *ops)
{
	__atomic_store_n(&attribute_ops, ops, __ATOMIC_RELEASE);
}

void *
rvl_object_project(rvl_ns_t *ns)
{
	return attributes()->project_from_ns(ns);
}

rvl_object_writer_t *
rvl_object_writer_create(rvl_object_t *obj, rvl_error_t *error)
{
	// The values' space is not cleared: each value clears its own.
	rvl_object_writer_t *w = writer_take();
	if (w == nullptr) {
		rvl_error_set(error, rvl_strerror(errno), errno);
		return nullptr;
	}
	memset(w, 0, offsetof(rvl_object_writer_t, space));
	w->space_next = w->space;
	w->space_end = w->space + sizeof w->space;
	SPACE_CLOSE(w->space, sizeof w->space);
	w->obj = obj;
	memset(w->signature, '0', 64);
	w->flags = 1u << RVL_OBJECT_WRITER_F_RETAIN;
	STAILQ_INIT(&w->values);
	STAILQ_INIT(&w->cleared);
	return w;
}

void
rvl_object_writer_destroy(rvl_object_writer_t *w)
{
	if (w == nullptr)
		return;
	rvl_object_writer_object_finalize(w);
	if (w->checked_free != nullptr)
		w->checked_free(w->checked);
	blocks_free(w);
	free(w->delete_reason_audit);
	writer_give_back(w);
}

void
_rvl_object_writer_set(
    rvl_object_writer_t *w, unsigned flag, const char *fn, size_t line)
{
	if ((w->flags & ~(1u << flag)) == 0)
		rvl_log(RVL_LOG_DEBUG, "%s:%zu: writer %p: setting %u(%s)\n",
		    fn, line, (void *)w, flag, flag_names[flag]);
	w->flags |= 1u << flag;
}

void
_rvl_object_writer_clear(
    rvl_object_writer_t *w, unsigned flag, const char *fn, size_t line)
{
	if (w->flags & (1u << flag))
		rvl_log(RVL_LOG_DEBUG, "%s:%zu: writer %p: clearing %u(%s)\n",
		    fn, line, (void *)w, flag, flag_names[flag]);
	w->flags &= ~(1u << flag);
}

bool
rvl_object_writer_has(const rvl_object_writer_t *w, unsigned flag)
{
	return (w->flags & (1u << flag)) != 0;
}

bool
rvl_object_writer_successful(const rvl_object_writer_t *w)
{
	return !rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_ABORT);
}
bool
rvl_object_writer_retaining(const rvl_object_writer_t *w)
{
	return rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_RETAIN);
}
bool
rvl_object_writer_is_main_obj(const rvl_object_writer_t *w)
{
	return rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_MAIN_OBJ);
}
bool
rvl_object_writer_orphaning(const rvl_object_writer_t *w)
{
	return rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_ORPHANED);
}

void
rvl_object_writer_set_retain(rvl_object_writer_t *w)
{
	rvl_object_writer_clear(w, RVL_OBJECT_WRITER_F_ORPHANED);
	rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_RETAIN);
}

void
rvl_object_writer_set_orphan(rvl_object_writer_t *w)
{
	rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_RETAIN);
	rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_ORPHANED);
}

void
_rvl_object_writer_set_discard(const char *fn, size_t line,
    rvl_object_writer_t *w, const char *reason, const char *audit, ...)
{
	if (!rvl_object_writer_retaining(w))
		return;
	rvl_assert(reason != nullptr);
	if (w->delete_reason == nullptr) {
		w->delete_reason = reason;
		if (audit != nullptr) {
			va_list ap;
			va_start(ap, audit);
			if (vasprintf(&w->delete_reason_audit, audit, ap) < 0)
				w->delete_reason_audit = nullptr;
			va_end(ap);
		}
	}
	_rvl_object_writer_clear(w, RVL_OBJECT_WRITER_F_ORPHANED, fn, line);
	_rvl_object_writer_clear(w, RVL_OBJECT_WRITER_F_RETAIN, fn, line);
}

void
_rvl_object_writer_abort(rvl_object_writer_t *w, const char *fn, size_t line)
{
	rvl_log(RVL_LOG_DEBUG, "%s:%zu: consume aborted\n", fn, line);
	_rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_ABORT, fn, line);
	_rvl_object_writer_set_discard(fn, line, w, "index failure", nullptr);
}

void
rvl_object_writer_order_set(
    rvl_object_writer_t *w, rvl_object_writer_order_t order)
{
	w->order = order;
}

rvl_object_t *
rvl_object_writer_object(rvl_object_writer_t *w)
{
	return w->obj;
}
unsigned char *
rvl_object_writer_finalize_context(rvl_object_writer_t *w)
{
	return w->finalize_bytes;
}

bool
rvl_object_writer_store_timestamp(
    rvl_object_writer_t *w, uint64_t value, rvl_error_t *)
{
	rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_MAIN_OBJ);
	w->timestamp = value;
	return true;
}

bool
rvl_object_writer_store_size(rvl_object_writer_t *w, size_t size, rvl_error_t *)
{
	w->object_size = size;
	return true;
}

bool
rvl_object_writer_store_int(rvl_object_writer_t *w, const char *name,
    uint64_t value, rvl_error_t *error)
{
	if (strcmp(name, "timestamp") == 0)
		return rvl_object_writer_store_timestamp(w, value, error);
	if (strcmp(name, "object.size") == 0)
		return rvl_object_writer_store_size(w, (size_t)value, error);
	rvl_object_writer_kv_t *kv =
	    kv_new(w, name, RVL_OBJECT_WRITER_T_INT, error);
	if (kv == nullptr)
		return false;
	kv->data.u = value;
	STAILQ_INSERT_TAIL(&w->values, kv, linkage);
	return true;
}

bool
rvl_object_writer_store_bool(
    rvl_object_writer_t *w, const char *name, bool value, rvl_error_t *error)
{
	rvl_object_writer_kv_t *kv =
	    kv_new(w, name, RVL_OBJECT_WRITER_T_BOOL, error);
	if (kv == nullptr)
		return false;
	kv->data.b = value;
	STAILQ_INSERT_TAIL(&w->values, kv, linkage);
	return true;
}

bool
rvl_object_writer_store_signature(
    rvl_object_writer_t *w, const char *signature, rvl_error_t *error)
{
	if (w->signature_locked)
		return true;
	size_t n = strlen(signature);
	if (n >= sizeof w->signature)
		return rvl_error_set(error, "signature too long", EINVAL);
	memcpy(w->signature, signature, n + 1);
	return true;
}

bool
rvl_object_writer_clear_signature(rvl_object_writer_t *w, rvl_error_t *)
{
	if (!w->signature_locked) {
		memset(w->signature, '0', 64);
		w->signature[64] = '\0';
	}
	return true;
}

bool
rvl_object_writer_store_str(rvl_object_writer_t *w, const char *name,
    const char *value, size_t len, rvl_error_t *error)
{
	if (strcmp(name, "_mod_fingerprint") == 0 && !w->signature_locked) {
		if (len == 0)
			return rvl_object_writer_clear_signature(w, error);
		size_t zeros = 0;
		while (zeros < len && value[zeros] == '0')
			zeros++;
		// The value's own fault: it is left out of the row.
		if (zeros >= 54 && zeros != 64)
			return rvl_error_client_set(
			    error, "fingerprint matches group string", 0);
		if (len < sizeof w->signature) {
			memcpy(w->signature, value, len);
			w->signature[len] = '\0';
			w->signature_locked = true;
			return true;
		}
	}
	// Texts are stored as UTF-8 whatever the submitter sent: a byte that
	// is not part of a UTF-8 sequence becomes U+FFFD, so every answer
	// that shows the value is valid JSON.
	size_t repaired = qf_utf8_repaired_length(value, len);
	rvl_object_writer_kv_t *kv =
	    kv_new(w, name, RVL_OBJECT_WRITER_T_STR, error);
	if (kv == nullptr)
		return false;
	kv->data.s = static_cast<char *>(carve(w, repaired + 1));
	if (kv->data.s == nullptr)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	kv->val_len = qf_utf8_repair_into(kv->data.s, value, len);
	if (w->order == RVL_OBJECT_WRITER_O_LIFO)
		STAILQ_INSERT_HEAD(&w->values, kv, linkage);
	else
		STAILQ_INSERT_TAIL(&w->values, kv, linkage);
	return true;
}

bool
rvl_object_writer_clear_attr(
    rvl_object_writer_t *w, const char *name, rvl_error_t *error)
{
	rvl_object_writer_kv_t *kv;
	STAILQ_FOREACH(kv, &w->values, linkage)
	{
		if (strcmp(kv->key, name) == 0) {
			STAILQ_REMOVE(
			    &w->values, kv, rvl_object_writer_kv, linkage);
			STAILQ_INSERT_TAIL(&w->cleared, kv, linkage);
			return true;
		}
	}
	kv = kv_new(w, name, RVL_OBJECT_WRITER_T_BOOL, error);
	if (kv == nullptr)
		return false;
	STAILQ_INSERT_TAIL(&w->cleared, kv, linkage);
	return true;
}

void *
rvl_object_writer_memory(rvl_object_writer_t *w, size_t size)
{
	return carve(w, size);
}

bool
rvl_object_writer_str_get(const char **value, size_t *len,
    const rvl_object_writer_t *w, const char *name)
{
	if (strcmp(name, "fingerprint") == 0) {
		*value = w->signature;
		*len = strlen(w->signature);
		return true;
	}
	const rvl_object_writer_kv_t *kv;
	STAILQ_FOREACH(kv, &w->values, linkage)
	{
		if (strcmp(kv->key, name) != 0)
			continue;
		if (kv->type != RVL_OBJECT_WRITER_T_STR)
			return false;
		*value = kv->data.s;
		*len = kv->val_len;
		return true;
	}
	return false;
}

bool
rvl_object_writer_int_get(
    uint64_t *value, const rvl_object_writer_t *w, const char *name)
{
	if (strcmp(name, "timestamp") == 0) {
		*value = w->timestamp;
		return true;
	}
	if (strcmp(name, "object.size") == 0) {
		*value = w->object_size;
		return true;
	}
	const rvl_object_writer_kv_t *kv;
	STAILQ_FOREACH(kv, &w->values, linkage)
	{
		if (strcmp(kv->key, name) != 0)
			continue;
		if (kv->type != RVL_OBJECT_WRITER_T_INT)
			return false;
		*value = kv->data.u;
		return true;
	}
	return false;
}

size_t
rvl_object_writer_size_get(const rvl_object_writer_t *w)
{
	return w->object_size;
}

bool
rvl_object_writer_commit(
    rvl_object_writer_t *w, uint64_t txid, bool oid_is_txid, rvl_error_t *error)
{
	rvl_object_t *obj = w->obj;
	if (obj->loc.name != nullptr)
		return rvl_object_fork_writer_commit(obj, w, error);
	if (w->timestamp == 0)
		return true;
	if (!rvl_object_writer_store_int(w, "_tx", txid, error))
		return false;
	return rvl_object_writer_kvs_commit(w, obj, txid, oid_is_txid, error);
}

namespace {

bool rows_commit(rvl_object_writer_t *w, rvl_object_t *obj,
    const rvl_object_attribute_ops_t *ops, void *project, uint64_t txid,
    bool oid_is_txid, rvl_error_t *error);

} // namespace

bool
rvl_object_writer_kvs_commit(rvl_object_writer_t *w, rvl_object_t *obj,
    uint64_t txid, bool oid_is_txid, rvl_error_t *error)
{
	const rvl_object_attribute_ops_t *ops = attributes();
	rvl_error_t held = {};
	void *project = ops->project_hold != nullptr
	    ? ops->project_hold(obj->loc.ns, &held)
	    : ops->project_from_ns(obj->loc.ns);
	if (project == nullptr) {
		// A namespace of no project has no rows to write; one whose
		// project is being deleted, or is deleted, does not take the
		// row: the report is not stored.
		if (rvl_error_code(&held) == 0 &&
		    rvl_error_message(&held)[0] == '\0')
			return true;
		if (error != nullptr)
			*error = held;
		return false;
	}
	bool r = rows_commit(w, obj, ops, project, txid, oid_is_txid, error);
	if (ops->project_release != nullptr)
		ops->project_release(project);
	return r;
}

namespace {

// A row that could not be written whole. A received report's row is not
// counted as stored yet: it is taken back (every column of it cleared), so
// that no query finds part of it while the report is kept and indexed
// again. A row that stands already (a mutation of a stored report, a
// stored report indexed again) keeps the values written so far.
void
row_refused(const rvl_object_attribute_ops_t *ops, void *project,
    rvl_object_t *obj, bool received, uint64_t row, const char *attr,
    const rvl_error_t *why)
{
	bool taken_back = false;
	char column[64] = "";
	rvl_error_t e = {};
	if (received && ops->clear != nullptr)
		taken_back =
		    ops->clear(column, sizeof column, project, row, &e);
	else if (received)
		rvl_error_set(&e, "the attribute store clears no row", ENOTSUP);
	uint64_t since = 0;
	char note[RVL_LOG_RECURRING_NOTE_SIZE];
	const bool logged =
	    rvl_log_recurring("row write", rvl_error_message(why), &since);
	const char *more = rvl_log_recurring_note(note, since);
	if (!received)
		rvl_log(logged ? RVL_LOG_ERROR : RVL_LOG_DEBUG,
		    "%s: object %016jx, row %jx: attribute %s could not be "
		    "set (%s): the row keeps the values written before%s\n",
		    ns_name(obj), (uintmax_t)obj->loc.id.value, (uintmax_t)row,
		    attr, rvl_error_message(why), more);
	else if (taken_back)
		rvl_log(logged ? RVL_LOG_ERROR : RVL_LOG_DEBUG,
		    "%s: report %016jx, row %jx: attribute %s could not be "
		    "set (%s): its row is taken back and the report kept to "
		    "be indexed again%s\n",
		    ns_name(obj), (uintmax_t)obj->loc.id.value, (uintmax_t)row,
		    attr, rvl_error_message(why), more);
	else
		rvl_log(RVL_LOG_ERROR,
		    "%s: report %016jx, row %jx: attribute %s could not be "
		    "set (%s), and its row could not be taken back (column "
		    "%s: %s): the report is kept and its next indexing "
		    "writes that row again%s\n",
		    ns_name(obj), (uintmax_t)obj->loc.id.value, (uintmax_t)row,
		    attr, rvl_error_message(why), column, rvl_error_message(&e),
		    more);
}

bool
rows_commit(rvl_object_writer_t *w, rvl_object_t *obj,
    const rvl_object_attribute_ops_t *ops, void *project, uint64_t txid,
    bool oid_is_txid, rvl_error_t *error)
{
	uint64_t row = oid_is_txid ? txid : obj->loc.id.value;
	int64_t ctime = obj->stat.ost_ctime;
	rvl_error_t e = {};
	// A received report's own row, written now for the first time (or
	// over what an earlier try left): whole, or taken back.
	const bool received = w->obj == obj && rvl_object_received(obj);
	// The row refused at `attr`: taken back (a received report's), the
	// failure handed on.
	auto refuse = [&](const char *attr) {
		row_refused(ops, project, obj, received, row, attr, &e);
		if (error != nullptr)
			*error = e;
		return false;
	};
	// A value that fails as its own fault (an attribute not defined, a
	// number its column cannot hold) is left out, logged at `limit`'s
	// rate (an attribute not defined at all only where `log_absent`),
	// and the row goes on: true. Any other failure (the column
	// database's storage, its memory) fails the commit: the report is
	// indexed again rather than kept with part of its row.
	auto left_out = [&](const char *key, const char *what,
	                    rate_limit *limit, bool log_absent) {
		if (!rvl_error_is_client(&e))
			return refuse(key);
		if ((log_absent || rvl_error_code(&e) != ENOENT) &&
		    rate_ok(limit))
			rvl_log(RVL_LOG_WARNING, "%s id %jx attr %s: %s: %s\n",
			    ns_name(obj), (uintmax_t)row, key, what,
			    rvl_error_message(&e));
		return true;
	};

	// The fingerprint goes in before the values it was computed from (the
	// call stack among them): rows are read column by column while they
	// are written, and a query that meets a call stack evaluated again
	// never pairs it with the fingerprint of the evaluation before.
	const bool main_row = w->obj == obj && rvl_object_writer_is_main_obj(w);
	if (main_row) {
		const char *attr = "object.size";
		bool ok =
		    ops->store_int(project, attr, row, w->object_size, &e);
		if (ok) {
			attr = "fingerprint";
			ok = ops->store_str(project, attr, row, w->signature,
			    strlen(w->signature), &w->signature_flags, ctime,
			    &e);
		}
		if (!ok)
			return refuse(attr);
	}

	// Every value, or none: the first that fails other than as the
	// value's own fault ends the row.
	rvl_object_writer_kv_t *kv;
	STAILQ_FOREACH(kv, &w->values, linkage)
	{
		// The row's own size and fingerprint win over an attribute of
		// the same name, as they always did.
		if (main_row &&
		    (strcmp(kv->key, "fingerprint") == 0 ||
		        strcmp(kv->key, "object.size") == 0))
			continue;
		bool ok = true;
		switch (kv->type) {
		case RVL_OBJECT_WRITER_T_INT:
			ok = ops->store_int(
			    project, kv->key, row, kv->data.u, &e);
			break;
		case RVL_OBJECT_WRITER_T_BOOL:
			ok = ops->store_bool(
			    project, kv->key, row, kv->data.b, &e);
			break;
		case RVL_OBJECT_WRITER_T_STR:
			ok = ops->store_str(project, kv->key, row, kv->data.s,
			    kv->val_len, nullptr, ctime, &e);
			break;
		}
		if (!ok &&
		    !left_out(kv->key, "value left out", &set_limit, false))
			return false;
	}
	STAILQ_FOREACH(kv, &w->cleared, linkage)
	{
		if (!ops->clear_row(project, kv->key, row, &e) &&
		    !left_out(kv->key, "failed to clear", &clear_limit, true))
			return false;
	}

	// A mutation (a fork writing into its parent's row) commits its own
	// values only: no size, signature, retention mark or time stamp.
	if (w->obj != obj)
		return true;
	if (!rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_PRECIOUS) &&
	    rvl_object_writer_retaining(w) && rvl_object_writer_sample(w))
		rvl_object_writer_set_discard(w, "sampling", nullptr);
	const char *attr = "timestamp";
	bool marked = rvl_object_writer_retaining(w)
	    ? rvl_object_rvldb_set_retained(project, row, &e)
	    : rvl_object_rvldb_set_deleted(
	          project, row, w->delete_reason, w->delete_reason_audit, &e);
	if (marked && ops->store_int(project, attr, row, w->timestamp, &e))
		return true;
	return refuse(marked ? attr : "retention mark");
}

} // namespace
