// Key-value mutations: a "_kv" document ({"_set": {...}, "_clear": [...]})
// applied to an object's writer and merged into the accumulated document.
// A mutation may change only the object's own attributes: names beginning
// with "_" and the columns the store itself maintains are refused.

#include <errno.h>
#include <json-c/json.h>
#include <string.h>

#include "log.h"
#include "object.h"
#include "object_impl.h"
#include "object_writer.h"

namespace {

// Applies attribute changes to a writer one name at a time: a refused name is logged at debug
// level and skipped, and the rest still go through. Sets run before clears, and both use the same
// reserved-name check. Accepted sets are also recorded in the accumulated document when the caller
// passes one. Committing to the parent's row is a separate call, made once the writer holds the
// changes.
bool
reserved(const char *name)
{
	static const char *const system_columns[] = {"timestamp", "timestamp.received",
	    "object.size", "fingerprint", "callstack", "callstack.modules", "callstack.files"};
	if (name[0] == '_')
		return true;
	// Whole names are compared, so "callstack" needs its dotted columns listed beside it; a name
	// such as "callstack.other" passes.
	for (const char *c : system_columns)
		if (strcmp(name, c) == 0)
			return true;
	return false;
}

json_object *
member(json_object *doc, const char *key, json_type type)
{
	json_object *m;
	// A member of the wrong type counts as missing, so a malformed "_set" does not stop a good
	// "_clear".
	if (doc == nullptr || !json_object_object_get_ex(doc, key, &m) ||
	    !json_object_is_type(m, type))
		return nullptr;
	return m;
}

bool
set_one(rvl_object_writer_t *w, const char *name, json_object *v, rvl_error_t *error)
{
	if (reserved(name))
		return rvl_error_set(error, "reserved attribute name", EPERM);
	switch (json_object_get_type(v)) {
	case json_type_boolean:
		return rvl_object_writer_store_int(w, name, json_object_get_boolean(v) ? 1 : 0,
		    error);
	case json_type_int: {
		int64_t i = json_object_get_int64(v);
		// Integers are stored unsigned; -1 would otherwise become 18446744073709551615.
		if (i < 0)
			return rvl_error_set(error, "Invalid negative integer attribute", EINVAL);
		return rvl_object_writer_store_int(w, name, (uint64_t)i, error);
	}
	case json_type_string:
		return rvl_object_writer_store_str(w, name, json_object_get_string(v),
		    (size_t)json_object_get_string_len(v), error);
	// Null, fractions, lists and nested objects end up here.
	default:
		return rvl_error_set(error, "unsupported value type", EINVAL);
	}
}

} // namespace

void
rvl_object_kv_apply(rvl_object_writer_t *w, json_object *doc, json_object *prev)
{
	json_object *set = member(doc, "_set", json_type_object);
	json_object *clear = member(doc, "_clear", json_type_array);
	if (set == nullptr && clear == nullptr)
		return;
	json_object *prev_set = nullptr;
	if (prev != nullptr) {
		prev_set = member(prev, "_set", json_type_object);
		// Created only when this document sets something. The add hands the new object to prev, so
		// prev_set is a borrowed pointer.
		if (set != nullptr && prev_set == nullptr) {
			prev_set = json_object_new_object();
			json_object_object_add(prev, "_set", prev_set);
		}
		if (clear != nullptr && !json_object_object_get_ex(prev, "_clear", nullptr))
			json_object_object_add(prev, "_clear", json_object_new_object());
	}
	if (set != nullptr) {
		json_object_object_foreach(set, name, v) {
			rvl_error_t e;
			if (!set_one(w, name, v, &e)) {
				rvl_log(RVL_LOG_DEBUG, "Unable to set %s: %s\n", name,
				    rvl_error_message(&e));
				continue;
			}
			// The add takes over a reference while v still belongs to doc, so another one is taken
			// for it. Coming after set_one, this keeps refused names out of the accumulated
			// document.
			if (prev_set != nullptr)
				json_object_object_add(prev_set, name, json_object_get(v));
		}
	}
	if (clear == nullptr)
		return;
	for (size_t i = 0; i < json_object_array_length(clear); i++) {
		json_object *el = json_object_array_get_idx(clear, i);
		if (!json_object_is_type(el, json_type_string)) {
			rvl_log(RVL_LOG_DEBUG, "Ignoring non-string array element in _clear\n");
			continue;
		}
		const char *name = json_object_get_string(el);
		// A name in both lists is not cleared, even when set_one refused its value: the test looks
		// at the document, not at the result.
		if (set != nullptr && json_object_object_get_ex(set, name, nullptr)) {
			rvl_log(RVL_LOG_DEBUG, "Ignoring clear for %s due to simultaneous set\n", name);
			continue;
		}
		rvl_error_t e;
		if (reserved(name)) {
			rvl_log(RVL_LOG_DEBUG, "Unable to clear %s: reserved attribute name\n", name);
			continue;
		}
		if (set != nullptr && prev_set != nullptr)
			json_object_object_del(prev_set, name);
		if (!rvl_object_writer_clear_attr(w, name, &e))
			rvl_log(RVL_LOG_DEBUG, "Unable to clear %s: %s\n", name, rvl_error_message(&e));
	}
}

bool
rvl_object_kv_writer_commit(rvl_object_writer_t *w, rvl_object_t *parent, rvl_error_t *error)
{
	// The id is an rxid or a txid depending on this flag, so the two are passed on together.
	bool tx = (__atomic_load_n(&parent->loc.flags, __ATOMIC_ACQUIRE) & RVL_OBJECT_F_TX) != 0;
	return rvl_object_writer_kvs_commit(w, parent, parent->loc.id.value, tx, error);
}
