#include "tenancy/resource_override.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "tenancy/user.h"
#include "core/smr.h"
#include "base/json_access.h"
#include "base/log.h"
#include "mox/configuration/types.h"
#include "daemon/registrars.h"

namespace {

typedef mox_configuration_resource_override_t override_object;

struct override_entry {
	int64_t universe;
	int64_t uid; // 0: every user of the universe
	char *name;
	struct json_object *value;
	// Read by the units that create sessions without a lock; written only
	// by the maintenance unit, which runs every configuration event.
	override_entry *next;
};

// Newest first.
override_entry *overrides;

void
entry_free(void *p)
{
	auto *e = static_cast<override_entry *>(p);
	json_object_put(e->value);
	free(e->name);
	free(e);
}

// A text that is not JSON is taken as a JSON string holding that text, so
// a string resource may be stored quoted or bare.
// NULL when memory ran out.
struct json_object *
value_parse(const char *text)
{
	bool no_memory;
	struct json_object *v =
	    rvl_json_parse_text(text, strlen(text), &no_memory);
	if (v != nullptr || no_memory)
		return v;
	return json_object_new_string(text);
}

// The entry for the object, or NULL with the refusal's message.
override_entry *
entry_build(const override_object *o, mox_error_t *error)
{
	if (o->name == nullptr || o->value == nullptr) {
		mox_refuse_object(error, "resource not found");
		return nullptr;
	}
	struct json_object *value = value_parse(o->value);
	if (value == nullptr) {
		mox_refuse(error, "failed to create JSON object", ENOMEM);
		return nullptr;
	}
	rvl_error_t e = {};
	if (!rvl_session_resource_validate(o->name, value, &e)) {
		json_object_put(value);
		// The object's when the resource's check says so.
		const char *m = e.static_msg != nullptr
		    ? e.static_msg
		    : "invalid resource value";
		if (rvl_error_is_client(&e))
			mox_refuse_object(error, m, rvl_error_code(&e));
		else
			mox_refuse(error, m, rvl_error_code(&e));
		return nullptr;
	}
	auto *entry =
	    static_cast<override_entry *>(calloc(1, sizeof(override_entry)));
	if (entry == nullptr || (entry->name = strdup(o->name)) == nullptr) {
		free(entry);
		json_object_put(value);
		mox_refuse(error, "allocation failure", ENOMEM);
		return nullptr;
	}
	entry->universe = o->universe;
	entry->uid = o->uid;
	entry->value = value;
	return entry;
}

void
entry_push(override_entry *entry)
{
	entry->next = overrides;
	__atomic_store_n(&overrides, entry, __ATOMIC_RELEASE);
}

// Unlinks the entry; readers already on it still find the rest of the list
// through its next, and it is freed only after they are done.
void
entry_retire(override_entry *entry)
{
	for (override_entry **p = &overrides; *p != nullptr; p = &(*p)->next) {
		if (*p == entry) {
			__atomic_store_n(p, entry->next, __ATOMIC_RELEASE);
			rvl_smr_defer(entry_free, entry);
			return;
		}
	}
}

bool
same_key(const override_entry *e, const override_object *o)
{
	return e->uid == o->uid && e->universe == o->universe &&
	    strcmp(e->name, o->name != nullptr ? o->name : "") == 0;
}

bool
_resource_override_event_1_handler(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error)
{
	return rvl_resource_override_event(model, op, object, state, error);
}

// One pass of the application: the entries `pick` selects, newest first,
// so that among several of a kind the oldest, set last, wins.
template <typename Pick>
void
apply(rvl_session_t *session, int64_t uid, Pick pick)
{
	for (override_entry *e = __atomic_load_n(&overrides, __ATOMIC_ACQUIRE);
	     e != nullptr; e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
		if (!pick(e))
			continue;
		rvl_error_t error = {};
		if (!rvl_session_resource_set(
		        session, e->name, e->value, &error))
			rvl_log(RVL_LOG_WARNING,
			    "Failed to resource [%s] for UID %lld\n", e->name,
			    (long long)uid);
	}
}

} // namespace

void
_mox_i_register_resource_override_1(void)
{
	mox_route("configuration/resource_override",
	    _resource_override_event_1_handler, 0);
}

bool
rvl_resource_override_event(mox_model_t *, mox_op_t op,
    mox_object_header_t *object, void *, mox_error_t *error)
{
	auto *o = reinterpret_cast<override_object *>(object);
	auto *old = static_cast<override_entry *>(object->owner);

	switch (op) {
	case MOX_OP_CTOR:
		if (object->previous == nullptr && o->uid != 0 &&
		    rvl_user_from_uid(o->uid) == nullptr)
			return mox_refuse_object(error, "user not found");
		return true;
	case MOX_OP_CREATE: {
		object->owner = nullptr;
		for (override_entry *e = overrides; e != nullptr; e = e->next) {
			if (same_key(e, o))
				return mox_refuse_object(
				    error, "duplicate object creation attempt");
		}
		mox_error_t why = {};
		override_entry *entry = entry_build(o, &why);
		if (entry == nullptr) {
			// Kept in the configuration, without effect.
			rvl_log(RVL_LOG_WARNING, "Ignoring resource %s: %s\n",
			    o->name != nullptr ? o->name : "", why.message);
			return true;
		}
		entry_push(entry);
		object->owner = entry;
		return true;
	}
	case MOX_OP_MUTATE: {
		override_entry *entry = entry_build(o, error);
		if (entry == nullptr)
			return false;
		entry_push(entry);
		if (old != nullptr)
			entry_retire(old);
		object->owner = entry;
		return true;
	}
	case MOX_OP_DELETE:
		if (old != nullptr)
			entry_retire(old);
		object->owner = nullptr;
		return true;
	case MOX_OP_REFRESH:
		return true;
	default:
		return false;
	}
}

bool
rvl_resource_override_admissible(
    const mox_object_header_t *object, mox_error_t *error)
{
	auto *o = reinterpret_cast<const override_object *>(object);
	if (o->name == nullptr || o->value == nullptr)
		return true;
	struct json_object *value = value_parse(o->value);
	if (value == nullptr)
		return mox_refuse(error, "failed to create JSON object", ENOMEM);
	rvl_error_t e = {};
	bool ok = rvl_session_resource_validate(o->name, value, &e) ||
	    rvl_error_code(&e) != EACCES;
	json_object_put(value);
	// A refused right (EACCES) is the object's.
	return ok || mox_refuse_object(error, e.static_msg, EACCES);
}

bool
rvl_resource_override_set(rvl_session_t *session, rvl_error_t *)
{
	int64_t uid = rvl_session_uid_get(session);
	rvl_user_t *user = rvl_session_user_get(session);

	if (user == nullptr)
		return true;
	rvl_smr_read_section guard;
	apply(session, uid, [&](const override_entry *e) {
		return e->uid == 0 &&
		    (user->universe_id == 0 ||
		        e->universe == (int64_t)user->universe_id);
	});
	apply(session, uid,
	    [&](const override_entry *e) { return e->uid == uid; });
	return true;
}
