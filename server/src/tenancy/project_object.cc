// Event routes of "configuration/project", "configuration/attribute" and
// "configuration/deduplication".
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <json-c/json.h>
#include "base/json_access.h"

#include "callstack/callstack.h"

#include "tenancy/attribute.h"
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "base/log.h"
#include "mox/configuration/types.h"
#include "mox/mox.h"
#include "objstore/ns.h"

namespace {

// The runtime project of a stored row.
rvl_project_t *
project_from_row(const mox_configuration_project *o, rvl_error_t *error)
{
	rvl_project_spec_t spec = {(uint64_t)o->pid, (uint64_t)o->universe,
	    o->name, (uint64_t)o->owner};
	return rvl_project_create(&spec, error);
}

// Where the store of a project withdrawn by a deletion not stored yet went
// on each disk: taken back when the deletion could not be stored, forgotten
// once it is. An entry stays while its store could not be taken back: the
// project stays out of service. A `fresh` store holds nothing of the
// project's (the one a start made for the records of a project whose store
// it could not take back): never taken back. Maintenance unit only.
struct store_aside {
	uint64_t pid;
	std::string name, group;
	const struct rvl_storage *storage;
	std::string to;
	bool fresh;
};
std::vector<store_aside> stores_aside;

struct store_deletion {
	uint64_t pid;
	std::string name, group;
	bool fresh;
};

void
store_moved(void *closure, const struct rvl_storage *storage, const char *to)
{
	auto *d = static_cast<store_deletion *>(closure);
	stores_aside.push_back(
	    {d->pid, d->name, d->group, storage, to, d->fresh});
}

bool
stores_left(uint64_t pid)
{
	return std::any_of(stores_aside.begin(), stores_aside.end(),
	    [pid](const store_aside &a) { return a.pid == pid; });
}

// The configured project as its store's records name it: by its id and
// the moment it was made, never by a name another may take.
std::string
owner_of(const mox_configuration_project *o)
{
	return "project " + std::to_string((uint64_t)o->pid) + " " +
	    std::to_string((long long)o->header.st.create);
}

// The universe's namespace, which holds the project's store, for a
// take-back: NULL with the reason in e.
rvl_ns_t *
parent_of(const mox_configuration_project *o, rvl_error_t *e)
{
	const rvl_project_tenancy_t *t = rvl_project_tenancy_get();
	struct rvl_universe *u =
	    t != NULL ? t->universe_from_id((uint64_t)o->universe) : NULL;
	if (u == NULL) {
		rvl_error_set(e, "universe not found", ENOENT);
		return NULL;
	}
	return t->universe_ns_open(u, NULL, 0, 0, e);
}

// Takes one store back: false, logged naming the folder, when it stays
// aside.
bool
store_back(rvl_ns_t *parent, const rvl_error_t *e, const store_aside &a)
{
	const char *group = a.group.empty() ? NULL : a.group.c_str();
	if (parent != NULL &&
	    rvl_ns_take_back(
	        parent, a.name.c_str(), group, a.storage, a.to.c_str())) {
		rvl_log(RVL_LOG_NOTICE,
		    "Project [%s]: its deletion is not stored; store taken "
		    "back on %s from %s/%s/%s.\n",
		    a.name.c_str(), a.storage->url, RVL_NS_SET_ASIDE,
		    a.group.c_str(), a.to.c_str());
		return true;
	}
	rvl_log(RVL_LOG_ERROR,
	    "Project [%s]: store left set aside as %s on %s (%s/%s/%s): %s; "
	    "the project stays out of service.\n",
	    a.name.c_str(), a.to.c_str(), a.storage->url, RVL_NS_SET_ASIDE,
	    a.group.c_str(), a.to.c_str(),
	    parent == NULL ? rvl_error_message(e) : rvl_strerror(errno));
	return false;
}

// The stores of the project whose deletion was not stored, moved back where
// they were, the last moved first: false when one stays aside (kept, to be
// tried again), or the project holds a fresh store (its records are not
// over its own store: a start takes that back).
bool
store_take_back(const mox_configuration_project *o)
{
	const uint64_t pid = (uint64_t)o->pid;
	if (rvl_project_tenancy_get() == NULL) {
		stores_aside.erase(
		    std::remove_if(stores_aside.begin(), stores_aside.end(),
		        [pid](const store_aside &a) { return a.pid == pid; }),
		    stores_aside.end());
		return true;
	}
	rvl_error_t e = {};
	rvl_ns_t *parent = parent_of(o, &e);
	const bool fresh = std::any_of(stores_aside.begin(), stores_aside.end(),
	    [pid](const store_aside &a) { return a.pid == pid && a.fresh; });
	bool all = !fresh;
	for (size_t i = stores_aside.size(); i-- > 0;) {
		const store_aside a = stores_aside[i];
		if (a.pid != pid || a.fresh)
			continue;
		if (fresh) {
			rvl_log(RVL_LOG_ERROR,
			    "Project [%s]: store left set aside as %s on %s; "
			    "the project stays out of service until the next "
			    "start takes it back.\n",
			    a.name.c_str(), a.to.c_str(), a.storage->url);
			continue;
		}
		if (store_back(parent, &e, a))
			stores_aside.erase(stores_aside.begin() + (ptrdiff_t)i);
		else
			all = false;
	}
	return all;
}

// The deletion is stored: the records of the project's moves go (its
// stores stay set aside), and so do the entries.
void
store_forget(uint64_t pid)
{
	for (const store_aside &a : stores_aside)
		if (a.pid == pid)
			rvl_ns_aside_forget(a.storage,
			    a.group.empty() ? NULL : a.group.c_str(),
			    a.to.c_str());
	stores_aside.erase(
	    std::remove_if(stores_aside.begin(), stores_aside.end(),
	        [pid](const store_aside &a) { return a.pid == pid; }),
	    stores_aside.end());
}

// A start: the moves recorded for a configured project, made by a deletion
// that was not stored before the process ended.
struct start_claim {
	const mox_configuration_project *o;
	rvl_ns_t *parent;
	rvl_error_t e;
	bool out; // a store stays aside
	// Its universe's store stays aside: nothing is taken back into the
	// store made under the universe's name, which moves aside as fresh.
	bool universe_out;
};

void
start_take_back(void *closure, const struct rvl_storage *storage,
    const char *group, const char *to, const char *name, bool fresh)
{
	auto *c = static_cast<start_claim *>(closure);
	store_aside a = {(uint64_t)c->o->pid, name, group != NULL ? group : "",
	    storage, to, false};
	// A fresh store held nothing: its record goes, the folder stays.
	if (fresh) {
		rvl_ns_aside_forget(storage, group, to);
		return;
	}
	if (c->universe_out)
		rvl_log(RVL_LOG_ERROR,
		    "Project [%s]: store left set aside as %s on %s "
		    "(%s/%s/%s): its universe's store is not back; the "
		    "project stays out of service.\n",
		    name, to, storage->url, RVL_NS_SET_ASIDE, a.group.c_str(),
		    to);
	else {
		if (c->parent == NULL)
			c->parent = parent_of(c->o, &c->e);
		if (store_back(c->parent, &c->e, a))
			return;
	}
	stores_aside.push_back(a);
	c->out = true;
}

bool
project_event(mox_model_t *, mox_op_t op, mox_object_header_t *h, void *,
    mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_project *>(h);
	switch (op) {
	case MOX_OP_CREATE: {
		// A start: a deletion not stored before the process ended
		// left the project's store aside. Taken back before anything
		// is made under its name; claimed whatever follows, so that
		// the start never takes it for a deletion stored.
		start_claim claim = {o, NULL, {}, false,
		    rvl_universe_store_out((uint64_t)o->universe)};
		rvl_ns_aside_claim(
		    owner_of(o).c_str(), start_take_back, &claim);
		// Its store lies in its universe's, set aside with it.
		claim.out = claim.out || claim.universe_out;
		if (rvl_project_tenancy_get() == NULL) {
			// Without universes nothing can hold the project; the
			// stored object still loads so that start-up goes on.
			rvl_log(RVL_LOG_WARNING,
			    "No universes for project [%s] yet.\n", o->name);
			return true;
		}
		rvl_error_t e;
		rvl_project_t *p = project_from_row(o, &e);
		// A universe or owner the row names that does not exist is
		// the row's; any other failure (its folders, its databases,
		// memory) is the host's.
		const rvl_project_tenancy_t *t = rvl_project_tenancy_get();
		if (p == NULL &&
		    (t->universe_from_id((uint64_t)o->universe) == NULL ||
		        t->user_from_uid((uint64_t)o->owner) == NULL))
			return mox_refuse_object(error, e.static_msg);
		if (p == NULL)
			return mox_refuse_error(error, &e, rvl_error_code(&e));
		h->owner = p;
		if (claim.out) {
			// Out of service until its store is back: the store
			// just made under its name for its records is moved
			// aside as fresh, to leave the name to the store.
			store_deletion d = {(uint64_t)o->pid, o->name,
			    p->universe != NULL && p->universe->name != NULL
			        ? p->universe->name
			        : "",
			    true};
			rvl_error_t me = {};
			if (!rvl_project_withdraw(p, &me, store_moved, &d,
			        owner_of(o).c_str(), true))
				rvl_log(RVL_LOG_ERROR,
				    "Project [%s]: the store made for its "
				    "records is not set aside: %s\n",
				    o->name, rvl_error_message(&me));
		}
		return true;
	}
	case MOX_OP_REFRESH:
	case MOX_OP_MUTATE: {
		auto *p = static_cast<rvl_project_t *>(h->owner);
		const rvl_project_tenancy_t *t = rvl_project_tenancy_get();
		if (p == NULL || t == NULL)
			return true;
		struct rvl_user *owner = t->user_from_uid((uint64_t)o->owner);
		if (owner == NULL)
			return mox_refuse_object(
			    error, "no such user was found");
		p->universe = t->universe_from_id((uint64_t)o->universe);
		p->owner = owner;
		return true;
	}
	case MOX_OP_WITHDRAW: {
		// Out of service, its store moved aside (where to is kept, to
		// be taken back): its records stay as they are until the
		// deletion is stored.
		auto *p = static_cast<rvl_project_t *>(h->owner);
		const rvl_project_tenancy_t *t = rvl_project_tenancy_get();
		struct rvl_universe *u = t != NULL
		    ? t->universe_from_id((uint64_t)o->universe)
		    : NULL;
		store_deletion deletion = {(uint64_t)o->pid,
		    o->name != NULL ? o->name : "",
		    u != NULL && u->name != NULL ? u->name : "", false};
		// The moves are recorded for the project, by its id: a start
		// after a crash takes them back or, the deletion stored,
		// finishes it. A store an earlier deletion left aside stays
		// known.
		const std::string owner = owner_of(o);
		rvl_error_t e = {};
		// A row without its project (one that could not be made) has
		// its store, if any, moved all the same.
		bool moved = p != NULL
		    ? rvl_project_withdraw(
		          p, &e, store_moved, &deletion, owner.c_str())
		    : t == NULL ||
		        rvl_project_store_move_aside((uint64_t)o->universe,
		            o->name, &e, store_moved, &deletion, owner.c_str());
		if (moved)
			return true;
		// Its store keeps its name on every disk and the project
		// serves on, unless a store stays aside (a move that could not
		// be taken back, or an earlier deletion's): the deletion fails
		// as the host's.
		if (p != NULL && !stores_left(deletion.pid))
			rvl_project_resume(p);
		return mox_refuse(error, "failed to set aside project store",
		    rvl_error_code(&e) != 0 ? rvl_error_code(&e) : EIO);
	}
	case MOX_OP_RESUME: {
		auto *p = static_cast<rvl_project_t *>(h->owner);
		// A store left aside on a disk keeps the project out of
		// service: it would write its reports to a fresh store.
		if (store_take_back(o) && p != NULL)
			rvl_project_resume(p);
		return true;
	}
	case MOX_OP_DELETE: {
		store_forget((uint64_t)o->pid);
		auto *p = static_cast<rvl_project_t *>(h->owner);
		if (p != NULL)
			rvl_project_delete(p);
		return true;
	}
	case MOX_OP_STATE:
		return false;
	default:
		return true;
	}
}

bool
attribute_event(mox_model_t *, mox_op_t op, mox_object_header_t *h,
    void *closure, mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_attribute *>(h);
	rvl_error_t e = {};
	switch (op) {
	case MOX_OP_CTOR:
		if (o->name != NULL && strpbrk(o->name, ";/") != NULL)
			return mox_refuse_object(
			    error, "Invalid attribute name", EINVAL);
		return true;
	case MOX_OP_CREATE: {
		if (rvldb_type_from_string(o->type != NULL ? o->type : "") ==
		    RVLDB_COLUMN_T_COUNT)
			return mox_refuse_object(error, "unknown column type");
		rvl_project_t *p = rvl_project_from_id((uint64_t)o->project);
		if (p == NULL)
			return mox_refuse_object(error, "project not found");
		// Its name or a name taken is the object's, as the attribute
		// code marks it; the column's files that cannot be made, and
		// every other failure, the host's.
		if (!rvl_attribute_insert(
		        p, o->name, o->format, o->description, o->type, &e))
			return mox_refuse_error(error, &e, rvl_error_code(&e));
		return true;
	}
	case MOX_OP_DELETE: {
		// A live attribute's project is loaded: not finding it is the
		// host's.
		rvl_project_t *p = rvl_project_from_id((uint64_t)o->project);
		if (p == NULL)
			return mox_refuse(error, "project not found");
		// Deleted with its project, its column stays in the store:
		// set aside with it, or found again when the deletion is
		// undone.
		if (!rvl_attribute_remove(p, o->name, &e,
		        !rvl_project_goes_with(closure, (uint64_t)o->project)))
			return mox_refuse_error(error, &e);
		return true;
	}
	case MOX_OP_MUTATE:
		return mox_refuse_object(
		    error, "attributes may only be deleted or created");
	case MOX_OP_STATE:
		return false;
	default:
		return true;
	}
}

// A deduplication rule set: call-stack rules added to one project's list,
// evaluated with the server-wide ones for every crash of the project.
bool
deduplication_event(mox_model_t *, mox_op_t op, mox_object_header_t *h, void *,
    mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_deduplication *>(h);
	if (op == MOX_OP_STATE)
		return false;
	if (op != MOX_OP_CREATE && op != MOX_OP_MUTATE && op != MOX_OP_DELETE)
		return true;
	if (op != MOX_OP_DELETE &&
	    (o->priority < INT32_MIN || o->priority > INT32_MAX))
		return mox_refuse_object(error, "priority is outside of range");
	if (o->project < 0 || o->project > (int64_t)UINT32_MAX)
		return mox_refuse_object(error, "project is outside of range");
	rvl_project_t *p = rvl_project_from_id((uint64_t)o->project);
	// A project that does not exist is the object's; one without its
	// rule list, or a live rule set not in it, the host's.
	if (p == NULL)
		return mox_refuse_object(error, "data in inconsistent state");
	if (p->rules == NULL)
		return mox_refuse(error, "data in inconsistent state");
	if (op == MOX_OP_DELETE) {
		if (o->name == NULL ||
		    !rvl_callstack_rules_ruleset_destroy(p->rules, o->name))
			return mox_refuse(error, "no such ruleset found");
		return true;
	}
	if (o->name != NULL && o->name[0] == '_')
		return mox_refuse_object(error, "reserved name");
	bool no_memory = false;
	json_object *rules = o->rules != NULL
	    ? rvl_json_parse_text(o->rules, strlen(o->rules), &no_memory)
	    : NULL;
	if (rules == NULL && no_memory)
		return mox_refuse(error, "allocation failure", ENOMEM);
	if (rules == NULL)
		return mox_refuse_object(error, "rules is invalid JSON");
	rvl_error_t e = {};
	rvl_callstack_ruleset_t *rs =
	    rvl_callstack_ruleset_from_json(o->name, o->languages, o->platforms,
	        rules, (int32_t)o->priority, o->enabled != 0, &e);
	json_object_put(rules);
	// The rule parser marks what is the object's (its rules' text).
	if (rs == NULL)
		return mox_refuse_error(error, &e, e.errnum);
	if (op == MOX_OP_MUTATE) {
		rvl_callstack_rules_replace(p->rules, rs);
		return true;
	}
	if (!rvl_callstack_rules_put(p->rules, rs, &e)) {
		rvl_callstack_ruleset_destroy(rs);
		return mox_refuse_error(error, &e, e.errnum);
	}
	return true;
}

} // namespace

bool
rvl_project_goes_with(const void *closure, uint64_t pid)
{
	const auto *cascade = static_cast<const mox_cascade_t *>(closure);
	if (cascade == NULL || cascade->root == NULL)
		return false;
	const mox_object_header_t *root = cascade->root;
	if (strcmp(root->path, "configuration/project") == 0)
		return (uint64_t)reinterpret_cast<
		           const mox_configuration_project *>(root)
		           ->pid == pid;
	if (strcmp(root->path, "configuration/universe") != 0)
		return false;
	rvl_project_t *p = rvl_project_from_id(pid);
	return p != NULL && p->universe != NULL &&
	    (int64_t)p->universe->id ==
	    reinterpret_cast<const mox_configuration_universe_t *>(root)->id;
}

void
_mox_i_register_deduplication_1(void)
{
	mox_route("configuration/deduplication", deduplication_event, 0);
}

void
_mox_i_register_project_1(void)
{
	mox_route("configuration/project", project_event, 0);
	mox_route_withdraws("configuration/project");
}

void
_mox_i_register_attribute_1(void)
{
	mox_route("configuration/attribute", attribute_event, 0);
}
