// Retention policies: the "rp" unit, the rules parser, installing and
// removing policies, the delete-all action and the status JSON.

#include "objstore/rp.h"

#include <errno.h>
#include <inttypes.h>
#include <json-c/json.h>
#include <qf/json.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/pu.h"
#include "core/smr.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/object_delete.h"

namespace {

// Declared ahead of its body because the initialiser of rp_ctx below takes its address.
bool delete_objects(rvl_ns_t *ns, const uint64_t *ids, uint32_t n,
    bool physical, rvl_error_t *error);

// State shared by the whole unit. rp_body publishes pu once the unit runs, and rvl_rp_delete_set
// may swap delete_fn at run time, so other threads load both atomically.
struct {
	rvl_pu_t *pu;
	rvl_rp_delete_fn *delete_fn = delete_objects;
} rp_ctx;

// Must keep action as its first member: delall_execute and delall_to_json cast the action pointer
// back to this record, and rules_free releases the whole record through that same pointer.
struct delete_all {
	rvl_rp_rule_action_t action; // first: the action is the record
	rvl_rp_rule_t *rule;
	bool phys_only;
};

// Publishes the unit before entering its loop, because rvl_rp_subsystem_init spins until the
// pointer is set and rp_send asserts it.
void
rp_body(void *)
{
	__atomic_store_n(&rp_ctx.pu, rvl_pu_current(), __ATOMIC_RELEASE);
	rvl_assert(rvl_pu_enter() == true);
}

void
delete_failed(void *, rvl_ns_t *ns, uint64_t id, const rvl_error_t *error)
{
	rvl_log(RVL_LOG_ERROR, "delete-all of %s id %lx failed: %s\n",
	    ns->loc.name, (unsigned long)id, rvl_error_message(error));
}

// The object deletion of the store: dispatched here, completed on the disks;
// objects that fail are only logged.
bool
delete_objects(rvl_ns_t *ns, const uint64_t *ids, uint32_t n, bool physical,
    rvl_error_t *error)
{
	// A true result means the deletion was started, not that the objects are gone; failures of
	// single objects arrive later in delete_failed.
	rvl_object_deletion_t *d = rvl_object_delete_ids(
	    ns, n, ids, physical ? RVL_OBJDEL_F_PHYSICAL : 0, error);
	if (d == nullptr) {
		// Objects deleted meanwhile by someone else leave nothing to do;
		// retrying them would back off for ever.
		if (rvl_error_code(error) == ENOENT) {
			RVL_NS_LOG(RVL_LOG_DEBUG, ns,
			    "None of %u objects left to delete.\n", n);
			return true;
		}
		return false;
	}
	// The callback and the reason are attached before the execute call, so that they are in place
	// for the first object handled.
	rvl_object_delete_callback_set(d, nullptr, nullptr, delete_failed);
	char path[512];
	// The path only adds detail to the recorded reason, so a failure to build it leaves the text
	// empty and the deletion goes on.
	if (rvl_ns_path(path, sizeof path, ns, nullptr) < 0)
		path[0] = '\0';
	rvl_object_delete_reason_set(d, "retention", "%s", path);
	if (!rvl_object_delete_execute(d, error)) {
		rvl_log(RVL_LOG_ERROR, "Unable to execute deletion: %s\n",
		    rvl_error_message(error));
		return false;
	}
	return true;
}

// Runs the action on one batch of object ids. The action interface has no error argument, so the
// reason of a failure is logged here and the caller learns only true or false.
bool
delall_execute(
    rvl_rp_rule_action_t *action, rvl_ns_t *ns, const uint64_t *ids, uint32_t n)
{
	auto *d = reinterpret_cast<delete_all *>(action);
	// An empty batch succeeds without reaching the delete function.
	if (n == 0)
		return true;
	rvl_error_t e = {};
	// Loaded afresh for each batch, so a function set by rvl_rp_delete_set takes effect from the
	// next batch on.
	rvl_rp_delete_fn *fn =
	    __atomic_load_n(&rp_ctx.delete_fn, __ATOMIC_ACQUIRE);
	bool ok = fn(ns, ids, n, d->phys_only, &e);
	if (!ok)
		RVL_NS_LOG(RVL_LOG_ERROR, ns,
		    "Unable to initiate deletion for %u objects: %s\n", n,
		    rvl_error_message(&e));
	return ok;
}

// Writes the action in the form parse_delete_all accepts: with phys_only set it gives
// {"type":"delete-all","subsets":["physical"]}, otherwise just the type.
void
delall_to_json(rvl_rp_rule_action_t *action, qf_json_writer *w)
{
	auto *d = reinterpret_cast<delete_all *>(action);
	qf_json_object_begin(w);
	qf_json_object_field(w, "type", QF_JSON_NUL_TERMINATED);
	qf_json_string(w, "delete-all", QF_JSON_NUL_TERMINATED);
	if (d->phys_only) {
		qf_json_object_field(w, "subsets", QF_JSON_NUL_TERMINATED);
		qf_json_array_begin(w);
		qf_json_array_element(w);
		qf_json_string(w, "physical", QF_JSON_NUL_TERMINATED);
		qf_json_array_end(w);
	}
	qf_json_object_end(w);
}

bool
parse_delete_all(rvl_rp_rule_action_t **out, rvl_rp_rule_t *rule,
    json_object *json, rvl_error_t *error)
{
	bool physical = false;
	json_object *subsets;
	// A missing or empty "subsets" leaves the deletion unrestricted, while a JSON null counts as
	// present and is refused as not being an array. Repeating "physical" has no further effect.
	if (json_object_object_get_ex(json, "subsets", &subsets)) {
		if (!json_object_is_type(subsets, json_type_array))
			return rvl_error_client_set(
			    error, "Invalid subsets form", EINVAL);
		for (size_t i = 0; i < json_object_array_length(subsets); i++) {
			json_object *s = json_object_array_get_idx(subsets, i);
			if (!json_object_is_type(s, json_type_string))
				return rvl_error_client_set(
				    error, "Invalid subset form", EINVAL);
			if (strcmp(json_object_get_string(s), "physical") != 0)
				return rvl_error_client_set(
				    error, "Unsupported subset", EINVAL);
			physical = true;
		}
	}
	// Allocated only after the subsets have passed, so the refusals above have nothing to release.
	auto *d = static_cast<delete_all *>(calloc(1, sizeof(delete_all)));
	if (d == nullptr)
		return rvl_error_set(error, "Out of memory", ENOMEM);
	d->action.type = RVL_RP_RULE_ACTION_DELETE_ALL;
	d->action.execute = delall_execute;
	d->action.to_json = delall_to_json;
	d->rule = rule;
	d->phys_only = physical;
	*out = &d->action;
	return true;
}

// Frees the rules and their actions but not their criteria: criteria_cleanup must have run first,
// or the criteria would be leaked.
void
rules_free(rvl_rp_rule_t *rules)
{
	while (rules != nullptr) {
		rvl_rp_rule_t *next = rules->next;
		for (rvl_rp_rule_action_t *a = rules->actions, *an;
		     a != nullptr; a = an) {
			an = a->next;
			free(a);
		}
		free(rules);
		rules = next;
	}
}

// Runs when SMR lets the policy go, after rvl_rp_free has cleaned up its criteria. The cast from
// the entry requires smr to stay the first member of rvl_rp_t.
void
policy_reclaim(rvl_ck_entry_t *entry)
{
	auto *rp = reinterpret_cast<rvl_rp_t *>(entry);
	rvl_log(RVL_LOG_DEBUG, "[%p] Freed.\n", (void *)rp);
	rules_free(rp->rules);
	free(rp);
}

// The "type" text of a criterion or an action, through the typed reader:
// missing gives `missing`, any other type than a string `invalid`.
bool
type_member(const char **type, json_object *obj, const char *missing,
    const char *invalid, rvl_error_t *error)
{
	// A local error keeps the reader's own message away from the caller; only its code is used, to
	// tell a missing member (ENOENT) from one of the wrong type.
	rvl_error_t e = {};
	size_t length;
	if (rvl_json_get_string_len(type, &length, obj, "type", &e))
		return true;
	return rvl_error_client_set(
	    error, rvl_error_code(&e) == ENOENT ? missing : invalid, EINVAL);
}

// Turns one element of the rules array into a rule of rp. On failure it leaves the partly filled
// rule in the list, and rvl_rp_implement releases everything.
bool
parse_rule(rvl_rp_t *rp, json_object *el, rvl_error_t *error)
{
	json_object *criteria, *actions;
	if (!json_object_is_type(el, json_type_object) ||
	    !json_object_object_get_ex(el, "criteria", &criteria))
		return rvl_error_client_set(error, "Missing criteria", EINVAL);
	if (!json_object_is_type(criteria, json_type_array))
		return rvl_error_client_set(
		    error, "Invalid criteria object type", EINVAL);
	if (!json_object_object_get_ex(el, "actions", &actions))
		return rvl_error_client_set(error, "Missing actions", EINVAL);
	if (!json_object_is_type(actions, json_type_array))
		return rvl_error_client_set(
		    error, "Invalid actions object type", EINVAL);
	auto *rule =
	    static_cast<rvl_rp_rule_t *>(calloc(1, sizeof(rvl_rp_rule_t)));
	if (rule == nullptr)
		return rvl_error_set(error, "Out of memory", ENOMEM);
	rule->rp = rp;
	// Linked at once, so that a failure below frees what was parsed.
	rule->next = rp->rules;
	// Rules, criteria and actions are each pushed at the head of their list, so they end up
	// reversed: rules A, B in the text are started and reported as B, A.
	rp->rules = rule;
	for (size_t i = 0; i < json_object_array_length(criteria); i++) {
		json_object *c = json_object_array_get_idx(criteria, i);
		if (c == nullptr)
			break;
		if (!json_object_is_type(c, json_type_object))
			return rvl_error_client_set(
			    error, "Criterion is not an object", EINVAL);
		const char *type;
		if (!type_member(&type, c, "Criterion missing type",
		        "Criterion type is not a string", error))
			return false;
		if (strcmp(type, "object-age") != 0)
			return rvl_error_client_set(
			    error, "Unrecognized criterion type", EINVAL);
		rvl_rp_rule_criterion_t *crit = nullptr;
		if (!parse_object_age(&crit, rule, c, error))
			return false;
		// Linked only once parsed in full, so criteria_cleanup meets only criteria whose cleanup
		// function can be called.
		crit->next = rule->criteria;
		rule->criteria = crit;
	}
	for (size_t i = 0; i < json_object_array_length(actions); i++) {
		json_object *a = json_object_array_get_idx(actions, i);
		if (a == nullptr)
			break;
		if (!json_object_is_type(a, json_type_object))
			return rvl_error_client_set(
			    error, "Action is not an object", EINVAL);
		const char *type;
		if (!type_member(&type, a, "Action missing type",
		        "Action type is not a string", error))
			return false;
		if (strcmp(type, "delete-all") != 0)
			return rvl_error_client_set(
			    error, "Unrecognized action type", EINVAL);
		rvl_rp_rule_action_t *action = nullptr;
		if (!parse_delete_all(&action, rule, a, error))
			return false;
		action->next = rule->actions;
		rule->actions = action;
	}
	return true;
}

// Ends the criteria but leaves the rules and actions for rules_free. It also runs on a policy
// refused during parsing, so a cleanup function must cope with a criterion that was never started.
void
criteria_cleanup(rvl_rp_t *rp)
{
	for (rvl_rp_rule_t *r = rp->rules; r != nullptr; r = r->next) {
		for (rvl_rp_rule_criterion_t *c = r->criteria, *cn;
		     c != nullptr; c = cn) {
			// The next pointer is read first because the cleanup may release the criterion.
			cn = c->next;
			rvl_log(
			    RVL_LOG_DEBUG, "[%p] Cleanup crit.\n", (void *)rp);
			c->cleanup(c);
		}
		// Emptied so that a later walk of the rule does not reach criteria already cleaned up.
		r->criteria = nullptr;
	}
}

// Runs on the retention unit, as remove_task does, so installations and removals of a namespace
// take effect in the order they were sent.
void *
start_task(rvl_pu_task_t *, void *cl)
{
	auto *rp = static_cast<rvl_rp_t *>(cl);
	rvl_log(RVL_LOG_DEBUG, "[%p] Processing rules.\n", (void *)rp);
	for (rvl_rp_rule_t *r = rp->rules; r != nullptr; r = r->next) {
		for (rvl_rp_rule_criterion_t *c = r->criteria; c != nullptr;
		     c = c->next) {
			rvl_log(
			    RVL_LOG_DEBUG, "[%p] Starting crit.\n", (void *)rp);
			c->start(rp->ns, c);
		}
	}
	// The swap is a single exchange: a reader of ns->rp finds the old policy or the new one, with
	// no gap between them. The old one is retired only after it has been replaced.
	auto *old = static_cast<rvl_rp_t *>(
	    __atomic_exchange_n(&rp->ns->rp, rp, __ATOMIC_ACQ_REL));
	if (old != nullptr)
		rvl_rp_free(&old);
	return nullptr;
}

// Removing from a namespace without a policy does nothing, so repeated removals are harmless.
void *
remove_task(rvl_pu_task_t *, void *cl)
{
	auto *ns = static_cast<rvl_ns_t *>(cl);
	auto *old = static_cast<rvl_rp_t *>(
	    __atomic_exchange_n(&ns->rp, nullptr, __ATOMIC_ACQ_REL));
	if (old != nullptr)
		rvl_rp_free(&old);
	return nullptr;
}

// Writes bare fields, so the caller must have opened a JSON object and must close it. The policy
// pointer is loaded once, which makes the state and the rules describe the same policy even if it
// is replaced meanwhile.
void
write_state(rvl_ns_t *ns, qf_json_writer *w, uint32_t flags)
{
	auto *rp =
	    static_cast<rvl_rp_t *>(__atomic_load_n(&ns->rp, __ATOMIC_ACQUIRE));
	qf_json_object_field(w, "state", QF_JSON_NUL_TERMINATED);
	if (rp == nullptr)
		qf_json_string(w, "not installed", QF_JSON_NUL_TERMINATED);
	else if (__atomic_load_n(&rp->flags, __ATOMIC_ACQUIRE) &
	    RVL_RP_F_QUIESCING)
		qf_json_string(w, "quiescing", QF_JSON_NUL_TERMINATED);
	else
		qf_json_string(w, "active", QF_JSON_NUL_TERMINATED);
	qf_json_object_field(w, "rules", QF_JSON_NUL_TERMINATED);
	qf_json_array_begin(w);
	// Without a policy the loop does not run and "rules" comes out as an empty array rather than
	// being left out.
	for (rvl_rp_rule_t *r = rp != nullptr ? rp->rules : nullptr;
	     r != nullptr; r = r->next) {
		qf_json_array_element(w);
		qf_json_object_begin(w);
		qf_json_object_field(w, "actions", QF_JSON_NUL_TERMINATED);
		qf_json_array_begin(w);
		for (rvl_rp_rule_action_t *a = r->actions; a != nullptr;
		     a = a->next) {
			qf_json_array_element(w);
			a->to_json(a, w);
		}
		qf_json_array_end(w);
		qf_json_object_field(w, "criteria", QF_JSON_NUL_TERMINATED);
		qf_json_array_begin(w);
		for (rvl_rp_rule_criterion_t *c = r->criteria; c != nullptr;
		     c = c->next) {
			qf_json_array_element(w);
			c->to_json(c, w);
		}
		qf_json_array_end(w);
		qf_json_object_end(w);
	}
	qf_json_array_end(w);
	// Bit 0 of flags asks for the children as well. It is passed down unchanged, so the report
	// then covers the whole cached subtree.
	if ((flags & 1) == 0)
		return;
	qf_json_object_field(w, "children", QF_JSON_NUL_TERMINATED);
	qf_json_object_begin(w);
	// Guards the cache list during the walk. The recursion locks a child while its parent is still
	// locked, so other code taking both must lock the parent first.
	rvl_ns_lock(ns);
	rvl_ns_t *c;
	LIST_FOREACH(c, &ns->cache, linkage)
	{
		if (rvl_ns_flags(c) & RVL_NS_F_UNMANAGED)
			continue;
		qf_json_object_field(w, c->loc.name, strlen(c->loc.name));
		qf_json_object_begin(w);
		write_state(c, w, flags);
		qf_json_object_end(w);
	}
	rvl_ns_unlock(ns);
	qf_json_object_end(w);
}

} // namespace

// Matches whole words and is case-sensitive: ">=" and "at-least" both give RVL_RP_OP_GE, while
// "At-Least" gives RVL_RP_OP_UNKNOWN.
rvl_rp_op_t
rvl_rp_op_parse(const char *word)
{
	static const struct {
		const char *word;
		rvl_rp_op_t op;
	} words[] = {{"=", RVL_RP_OP_EQ}, {"==", RVL_RP_OP_EQ},
	    {"equal", RVL_RP_OP_EQ}, {">", RVL_RP_OP_GT},
	    {"greater-than", RVL_RP_OP_GT}, {">=", RVL_RP_OP_GE},
	    {"at-least", RVL_RP_OP_GE}, {"<=", RVL_RP_OP_LE},
	    {"at-most", RVL_RP_OP_LE}, {"<", RVL_RP_OP_LT},
	    {"less-than", RVL_RP_OP_LT}};
	for (const auto &w : words)
		if (strcmp(w.word, word) == 0)
			return w.op;
	return RVL_RP_OP_UNKNOWN;
}

const char *
rvl_rp_op_text(rvl_rp_op_t op)
{
	// Indexed by the operator's value, so the order must follow the enum. The unsigned comparison
	// sends negative values, like those past the end, to "unknown".
	static const char *const texts[] = {"unknown", "equal", "greater-than",
	    "at-least", "at-most", "less-than"};
	return (unsigned)op < sizeof texts / sizeof texts[0] ? texts[op]
	                                                     : texts[0];
}

// Null brings back the built-in delete_objects, so the stored pointer is never null and
// delall_execute can call it unchecked.
void
rvl_rp_delete_set(rvl_rp_delete_fn *fn)
{
	__atomic_store_n(&rp_ctx.delete_fn, fn != nullptr ? fn : delete_objects,
	    __ATOMIC_RELEASE);
}

int64_t
rvl_rp_now(void)
{
	return (int64_t)time(nullptr);
}

// Only queues the task: true does not mean that it has run. Whatever cl points to must stay valid
// until then.
bool
rp_send(rvl_pu_task_cb_t *task, void *cl, rvl_pu_join_cb_t *join)
{
	rvl_pu_t *pu = __atomic_load_n(&rp_ctx.pu, __ATOMIC_ACQUIRE);
	rvl_assert(pu != nullptr && "retention unit not started");
	rvl_pu_send(pu, task, cl, join);
	return true;
}

void
rvl_rp_subsystem_init(json_object *json)
{
	// A missing section, and a threshold that is absent, unreadable or 0, all give 1.
	uint32_t gc = 1;
	if (json != nullptr &&
	    (!rvl_json_get_uint(&gc, json, "gc_threshold", nullptr) || gc == 0))
		gc = 1;
	rvl_log(RVL_LOG_NOTICE, "Initializing retention policy subsystem.\n");
	if (!rvl_pu_spawn(rp_body, nullptr, RVL_PU_WORKLOAD_CPU,
	        RVL_PU_F_EPOLL | RVL_PU_F_SMR, "rp")) {
		rvl_log(
		    RVL_LOG_EMERG, "Unable to start retention policy PU.\n");
		rvl_exit_failure();
	}
	// Waits until rp_body has published the unit, so that rp_send finds it as soon as this
	// function returns.
	while (__atomic_load_n(&rp_ctx.pu, __ATOMIC_ACQUIRE) == nullptr)
		rvl_pu_sleep_us(1);
	rvl_pu_gc_threshold_set(rp_ctx.pu, gc);
}

// Parses on the calling thread, so that bad rules are reported at once and leave the installed
// policy untouched; the change itself is sent to the retention unit.
bool
rvl_rp_implement(rvl_ns_t *ns, const char *rules, rvl_error_t *error)
{
	rvl_error_clear(error);
	json_object *doc = nullptr;
	if (rules != nullptr) {
		bool no_memory;
		doc = rvl_json_parse_text(rules, strlen(rules), &no_memory);
		if (doc == nullptr && no_memory)
			return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		if (doc == nullptr)
			return rvl_error_client_set(
			    error, "Invalid retention policy JSON", EINVAL);
		if (!json_object_is_type(doc, json_type_array)) {
			json_object_put(doc);
			return rvl_error_client_set(
			    error, "Invalid JSON object type", EINVAL);
		}
	}
	// Null rules and an empty array both mean removal. In the first case doc is null, which
	// json_object_put accepts.
	if (doc == nullptr || json_object_array_length(doc) == 0) {
		json_object_put(doc);
		// Taken on the retention unit, after any installation sent
		// before it: taken here, a policy whose start task has not run
		// yet would be installed after its removal.
		return rp_send(remove_task, ns, nullptr);
	}
	auto *rp = static_cast<rvl_rp_t *>(calloc(1, sizeof(rvl_rp_t)));
	if (rp == nullptr) {
		json_object_put(doc);
		return rvl_error_set(error, "Out of memory", ENOMEM);
	}
	rp->ns = ns;
	bool ok = true;
	for (size_t i = 0; ok && i < json_object_array_length(doc); i++) {
		json_object *el = json_object_array_get_idx(doc, i);
		if (el == nullptr)
			break;
		ok = parse_rule(rp, el, error);
	}
	// Released whether or not parsing succeeded, so nothing in the policy may keep pointing into
	// the document.
	json_object_put(doc);
	if (!ok) {
		// No other thread has seen this policy, so a plain flag update and an immediate free are
		// enough, without the SMR delay of rvl_rp_free.
		rp->flags |= RVL_RP_F_QUIESCING;
		criteria_cleanup(rp);
		rules_free(rp->rules);
		free(rp);
		return false;
	}
	rvl_log(RVL_LOG_DEBUG, "[%s] Installing policy %p\n", ns->loc.name,
	    (void *)rp);
	// From here the policy belongs to start_task, which makes it the namespace's own.
	return rp_send(start_task, rp, nullptr);
}

// Takes the policy from the caller and clears the caller's pointer; a null policy is ignored. The
// flag is set before the criteria are cleaned up, so they can see that the policy is ending, and
// the memory waits for policy_reclaim because write_state may still be reading it.
void
rvl_rp_free(rvl_rp_t **rpp)
{
	rvl_rp_t *rp = *rpp;
	*rpp = nullptr;
	if (rp == nullptr)
		return;
	rvl_log(RVL_LOG_DEBUG, "[%p] Quiescing.\n", (void *)rp);
	__atomic_or_fetch(&rp->flags, RVL_RP_F_QUIESCING, __ATOMIC_ACQ_REL);
	criteria_cleanup(rp);
	rvl_smr_call(&rp->smr, policy_reclaim);
}

bool
rvl_rp_json(rvl_ns_t *ns, qf_json_writer *w, uint32_t flags, rvl_error_t *)
{
	// The section spans the whole write, so that a policy replaced meanwhile is not reclaimed
	// while its rules are being read.
	rvl_smr_record_t *rec = rvl_smr_current();
	rvl_smr_section_t section;
	if (rec != nullptr)
		rvl_smr_section_begin(rec, &section, __func__, __LINE__);
	write_state(ns, w, flags);
	if (rec != nullptr)
		rvl_smr_section_close(rec, &section, __func__, __LINE__);
	return true;
}
