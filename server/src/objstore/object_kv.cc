// Key-value mutations: a "_kv" document ({"_set": {...}, "_clear": [...]})
// applied to an object's writer and merged into the accumulated document.
// A mutation may change only the object's own attributes: names beginning
// with "_" and the columns the store itself maintains are refused.

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <string.h>

#include "services/buffer.h"
#include "base/json_access.h"
#include "base/log.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/object_fork.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"

namespace {

// Matches the listed columns by whole name, so "object.size" is refused but "object.sizes" passes,
// while a leading "_" is enough on its own to refuse a name.
bool
reserved(const char *name)
{
	static const char *const system_columns[] = {"timestamp",
	    "timestamp.received", "object.size", "fingerprint", "callstack",
	    "callstack.modules", "callstack.files"};
	if (name[0] == '_')
		return true;
	for (const char *c : system_columns)
		if (strcmp(name, c) == 0)
			return true;
	return false;
}

// Null covers a null doc, an absent key and a value of the wrong type alike, so callers treat
// malformed parts as absent. The result is borrowed from doc and must not be released.
json_object *
member(json_object *doc, const char *key, json_type type)
{
	json_object *m;
	if (doc == nullptr || !json_object_object_get_ex(doc, key, &m) ||
	    !json_object_is_type(m, type))
		return nullptr;
	return m;
}

// Doubles, nulls, arrays and nested objects fall to the default case and are refused.
bool
set_one(rvl_object_writer_t *w, const char *name, json_object *v,
    rvl_error_t *error)
{
	if (reserved(name))
		return rvl_error_set(error, "reserved attribute name", EPERM);
	switch (json_object_get_type(v)) {
	case json_type_boolean:
		return rvl_object_writer_store_int(
		    w, name, json_object_get_boolean(v) ? 1 : 0, error);
	case json_type_int: {
		int64_t i = json_object_get_int64(v);
		// The store takes unsigned integers, so without this test -1 would be stored as
		// 18446744073709551615.
		if (i < 0)
			return rvl_error_set(error,
			    "Invalid negative integer attribute", EINVAL);
		return rvl_object_writer_store_int(w, name, (uint64_t)i, error);
	}
	case json_type_string:
		// The length comes from json-c rather than strlen, so text with an embedded NUL is passed
		// whole.
		return rvl_object_writer_store_str(w, name,
		    json_object_get_string(v),
		    (size_t)json_object_get_string_len(v), error);
	default:
		return rvl_error_set(error, "unsupported value type", EINVAL);
	}
}

} // namespace

// Applies doc to w and, when prev is given, records the accepted sets in prev, which is changed in
// place and stays the caller's. A refused attribute is logged and skipped without failing the
// call; false means only that prev could not be fully updated, so with a null prev the result is
// true.
bool
rvl_object_kv_apply(rvl_object_writer_t *w, json_object *doc, json_object *prev)
{
	json_object *set = member(doc, "_set", json_type_object);
	json_object *clear = member(doc, "_clear", json_type_array);
	if (set == nullptr && clear == nullptr)
		return true;
	json_object *prev_set = nullptr;
	bool merged = true;
	if (prev != nullptr) {
		prev_set = member(prev, "_set", json_type_object);
		if (set != nullptr && prev_set == nullptr) {
			prev_set = json_object_new_object();
			rvl_json_put(prev, "_set", prev_set, &merged);
			// A failed put leaves prev without this object, so the loop below must not write into
			// it.
			if (!merged)
				prev_set = nullptr;
		}
		if (clear != nullptr &&
		    !json_object_object_get_ex(prev, "_clear", nullptr))
			rvl_json_put(prev, "_clear", json_object_new_object(),
			    &merged);
	}
	if (set != nullptr) {
		json_object_object_foreach(set, name, v)
		{
			rvl_error_t e;
			if (!set_one(w, name, v, &e)) {
				rvl_log(RVL_LOG_DEBUG, "Unable to set %s: %s\n",
				    name, rvl_error_message(&e));
				continue;
			}
			// Reached only after the writer accepted the value, so a refused name such as "_x"
			// does not enter the accumulated document. The extra reference is needed because doc
			// and prev both hold the value and are released separately.
			if (prev_set != nullptr)
				rvl_json_put(prev_set, name, json_object_get(v),
				    &merged);
		}
	}
	if (clear == nullptr)
		return merged;
	for (size_t i = 0; i < json_object_array_length(clear); i++) {
		json_object *el = json_object_array_get_idx(clear, i);
		if (!json_object_is_type(el, json_type_string)) {
			rvl_log(RVL_LOG_DEBUG,
			    "Ignoring non-string array element in _clear\n");
			continue;
		}
		const char *name = json_object_get_string(el);
		// Set wins over clear: {"_set": {"a": 1}, "_clear": ["a"]} leaves a at 1. The test is on
		// the name being present in "_set", even if setting it was refused above.
		if (set != nullptr &&
		    json_object_object_get_ex(set, name, nullptr)) {
			rvl_log(RVL_LOG_DEBUG,
			    "Ignoring clear for %s due to simultaneous set\n",
			    name);
			continue;
		}
		rvl_error_t e;
		// Clears do not pass through set_one, so the reserved names need their own check here.
		if (reserved(name)) {
			rvl_log(RVL_LOG_DEBUG,
			    "Unable to clear %s: reserved attribute name\n",
			    name);
			continue;
		}
		if (set != nullptr && prev_set != nullptr)
			json_object_object_del(prev_set, name);
		if (!rvl_object_writer_clear_attr(w, name, &e))
			rvl_log(RVL_LOG_DEBUG, "Unable to clear %s: %s\n", name,
			    rvl_error_message(&e));
	}
	return merged;
}

// The mutations are committed under the parent's identifier, not the fork's, and follow the
// parent's TX flag.
bool
rvl_object_kv_writer_commit(
    rvl_object_writer_t *w, rvl_object_t *parent, rvl_error_t *error)
{
	bool tx = (__atomic_load_n(&parent->loc.flags, __ATOMIC_ACQUIRE) &
	              RVL_OBJECT_F_TX) != 0;
	return rvl_object_writer_kvs_commit(
	    w, parent, parent->loc.id.value, tx, error);
}

// The "_kv" fork of an object: a request fork carries one document; once
// consumed it holds the accumulated document of every mutation so far, so
// that re-indexing the object applies them again.

namespace {

bool
kv_writer_commit(rvl_object_writer_t *w, rvl_error_t *error)
{
	// The cast holds only because this writer was made for a fork, whose record begins with its
	// obj.
	rvl_object_fork_t *fork = rvl_object_fork_of(w->obj);
	if (fork->parent == nullptr)
		return rvl_error_set(
		    error, "fork with non-transacted parent", EINVAL);
	return rvl_object_kv_writer_commit(w, fork->parent, error);
}

// On success the caller owns the document and releases it with json_object_put.
json_object *
fork_document(rvl_object_t *obj, rvl_error_t *error)
{
	json_object *doc = nullptr;
	if (!rvl_object_to_json(obj, &doc, error))
		doc = nullptr;
	return doc;
}

// Writes the merged document into a new staged fork and commits it: its
// "ready." name is the request fork's, whose file then holds the merge.
bool
kv_write_merged(rvl_object_t *parent, json_object *merged, rvl_error_t *error)
{
	rvl_object_fork_t *next = rvl_object_kv_fork_open(
	    parent, O_CREAT | O_RDWR, RVL_OBJECT_F_STAGE, parent, error);
	if (next == nullptr)
		return false;
	// A failed writer leaves b null too, so both failures reach the same cleanup below.
	rvl_object_writer_t *nw = rvl_object_writer_create(&next->obj, error);
	rvl_buffer_t *b = nw != nullptr
	    ? rvl_object_buffer_open(&next->obj, O_CREAT | O_RDWR, error)
	    : nullptr;
	bool ok = false;
	if (b != nullptr) {
		size_t len = 0;
		const char *text = rvl_json_text(
		    merged, JSON_C_TO_STRING_PRETTY, &len);
		if (text == nullptr)
			rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		// A short write counts as failure, and the commit runs only once the whole text is in the
		// buffer.
		ok = text != nullptr &&
		    rvl_buffer_write(b, text, len, RVL_BUFFER_CURSOR) ==
		        (ssize_t)len &&
		    rvl_object_commit(nw, &b, error);
		// Supplies a message only where the failing step left none, as a short write may.
		if (!ok && rvl_error_message(error) == nullptr)
			rvl_error_set(error, "writing updated kv failed", 0);
		// The commit receives the address of b and may clear it, so b is closed here only if still
		// held.
		if (b != nullptr)
			rvl_buffer_close(b, &next->obj);
	}
	if (nw != nullptr)
		rvl_object_writer_destroy(nw);
	if (!ok) {
		// A separate error keeps a failed unlink from replacing the reason for the original
		// failure.
		rvl_error_t e = {};
		if (!rvl_object_unlink(&next->obj, &e))
			RVL_NS_LOG(RVL_LOG_ERROR, parent->loc.ns,
			    "Unable to unlink updated kv: %s\n",
			    rvl_error_message(&e));
	}
	rvl_object_fork_close(next, parent);
	return ok;
}

// Reads the accumulated document before the request, applies the request to w, then stores the
// merge. Any failure aborts w, since attributes may already have been added to it.
void
kv_consume(rvl_object_fork_t *fork, rvl_object_writer_t *w, rvl_error_t *error)
{
	rvl_object_t *parent = fork->parent;
	if (parent == nullptr) {
		rvl_error_set(error, "fork with non-transacted parent", EINVAL);
		rvl_object_writer_abort(w);
		return;
	}
	// Kept apart from the caller's error because having no accumulated document is normal for a
	// first mutation; prev then stays null and no merge is written.
	rvl_error_t pe = {};
	json_object *prev = nullptr;
	rvl_object_fork_t *acc =
	    rvl_object_kv_fork_open(parent, 0, 0, fork, &pe);
	if (acc != nullptr) {
		prev = fork_document(&acc->obj, &pe);
		rvl_object_fork_close(acc, fork);
	}
	json_object *doc = fork_document(&fork->obj, error);
	if (doc == nullptr) {
		rvl_object_writer_abort(w);
	} else {
		// A merge short of memory is not written over the last.
		if (!rvl_object_kv_apply(w, doc, prev)) {
			rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
			rvl_object_writer_abort(w);
		} else if (prev != nullptr &&
		    !kv_write_merged(parent, prev, error)) {
			rvl_object_writer_abort(w);
		}
	}
	// Runs on success and failure alike once the parent is known, as the fork's name may now stand
	// for the merged file.
	rvl_object_evict(&fork->obj);
	if (doc != nullptr)
		json_object_put(doc);
	if (prev != nullptr)
		json_object_put(prev);
}

// The initialisers are positional, so a slot added or moved in rvl_object_fork_ops must be matched
// here.
const rvl_object_fork_ops_t object_kv_fork_ops = {
    nullptr,
    kv_consume,
    nullptr,
    kv_writer_commit,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

// ctx is the holder of the returned reference, and the same pointer must be given to
// rvl_object_fork_close.
rvl_object_fork_t *
rvl_object_kv_fork_open(rvl_object_t *parent, int oflags, uint32_t objflags,
    void *ctx, rvl_error_t *error)
{
	if (__atomic_load_n(&parent->loc.flags, __ATOMIC_ACQUIRE) &
	    RVL_OBJECT_F_TX)
		objflags |= RVL_OBJECT_F_TX;
	rvl_object_fork_t *fork = rvl_object_fork_open(parent, "_kv",
	    RVL_OBJECT_FORMAT_JSON, oflags, objflags, ctx, error);
	if (fork != nullptr)
		rvl_object_fork_context_set(fork, &object_kv_fork_ops, nullptr);
	return fork;
}

// The result says whether the fork is of this kind; do_process says separately whether it awaits
// work, so a "_kv" fork that is neither READY nor REINDEX gives true with do_process false.
bool
rvl_object_kv_fork_identify(rvl_object_fork_t *fork, bool *do_process)
{
	*do_process = false;
	if (strcmp(fork->obj.loc.name, "_kv") != 0)
		return false;
	rvl_object_fork_context_set(fork, &object_kv_fork_ops, nullptr);
	uint32_t f = __atomic_load_n(&fork->obj.loc.flags, __ATOMIC_ACQUIRE);
	*do_process = (f & (RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX)) != 0;
	return true;
}

// Here w->obj is the parent itself, not a fork. Passing a null prev applies the accumulated
// document without altering it, and failures are at most logged, so re-indexing carries on without
// the mutations.
void
rvl_object_kv_fork_parent_load(rvl_object_writer_t *w)
{
	rvl_error_t e = {};
	rvl_object_fork_t *acc = rvl_object_kv_fork_open(w->obj, 0, 0, w, &e);
	if (acc == nullptr)
		return;
	json_object *doc = fork_document(&acc->obj, &e);
	if (doc == nullptr)
		rvl_log(RVL_LOG_DEBUG, "KV reload failed: %s\n",
		    rvl_error_message(&e));
	else
		rvl_object_kv_apply(w, doc, nullptr);
	if (doc != nullptr)
		json_object_put(doc);
	rvl_object_fork_close(acc, w);
}
