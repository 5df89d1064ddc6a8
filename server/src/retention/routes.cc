// Event routes of the three retention types: a policy per universe, per
// project and one for the whole instance, installed on the namespace it
// covers. The rules themselves are parsed and run by the retention unit.

#include <errno.h>
#include <inttypes.h>

#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "base/log.h"
#include "mox/configuration/types.h"
#include "mox/mox.h"
#include "daemon/registrars.h"
#include "objstore/ns.h"
#include "objstore/rp.h"

namespace {

// The id of the instance object whose policy the root holds; 0 for none.
// Configuration events arrive on one unit.
int64_t instance_id;

const char *
op_name(mox_op_t op)
{
	switch (op) {
	case MOX_OP_CTOR:
		return "MOX_OP_CTOR";
	case MOX_OP_CREATE:
		return "MOX_OP_CREATE";
	case MOX_OP_DELETE:
		return "MOX_OP_DELETE";
	case MOX_OP_MUTATE:
		return "MOX_OP_MUTATE";
	case MOX_OP_REFRESH:
		return "MOX_OP_REFRESH";
	default:
		return "MOX_OP_???";
	}
}

// The object's refusal (object), else the host's; logged either way.
bool
refuse(mox_error_t *error, const char *message, int32_t number, bool object)
{
	rvl_log(RVL_LOG_ERROR, "Request failed: %s\n", message);
	return object ? mox_refuse_object(error, message, number)
	              : mox_refuse(error, message, number);
}

// Installs (rules) or removes (null) the policy of ns. A namespace that
// is not there is the object's (it names no universe or project); the
// callers make it the host's when the one it names exists.
bool
implement(rvl_ns_t *ns, const char *rules, mox_error_t *error)
{
	if (ns == nullptr)
		return refuse(error, "unknown namespace", ENOENT, true);
	rvl_error_t e = {};
	// Rules the parser refuses are marked the object's there.
	if (!rvl_rp_implement(ns, rules, &e))
		return refuse(error, e.static_msg, rvl_error_code(&e),
		    rvl_error_is_client(&e));
	return true;
}

// The operations the universe and project policies share, on the
// namespace found for their object (null when it does not exist).
bool
scoped_event(mox_op_t op, rvl_ns_t *ns, const char *rules, mox_error_t *error)
{
	switch (op) {
	case MOX_OP_CTOR:
		return ns != nullptr
		    ? true
		    : refuse(error, "unknown namespace", ENOENT, true);
	case MOX_OP_CREATE:
	case MOX_OP_MUTATE:
		return implement(ns, rules, error);
	case MOX_OP_DELETE:
		return implement(ns, nullptr, error);
	case MOX_OP_STATE:
		return false;
	default:
		if (ns == nullptr)
			return refuse(error, "Invalid request", 0, false);
		// Named, though nothing is refused.
		mox_refuse(error, "Invalid request", 0);
		return true;
	}
}

bool
universe_retention_event(mox_model_t *, mox_op_t op, mox_object_header_t *h,
    void *, mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_universe_retention *>(h);
	rvl_log(RVL_LOG_DEBUG,
	    "%s/%d event for universe_retention (universe: %lld, rules: %s)\n",
	    op_name(op), (int)op, (long long)o->universe,
	    o->rules != nullptr ? o->rules : "");
	rvl_universe_t *u = rvl_universe_from_id((uint64_t)o->universe);
	rvl_error_t e = {};
	rvl_ns_t *ns =
	    u != nullptr ? rvl_universe_ns_open(u, nullptr, 0, 0, &e) : nullptr;
	bool ok = scoped_event(op, ns, o->rules, error);
	// The namespace of a universe that exists not opening is the host's.
	if (!ok && u != nullptr && ns == nullptr)
		error->object = false;
	return ok;
}

bool
project_retention_event(mox_model_t *, mox_op_t op, mox_object_header_t *h,
    void *, mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_project_retention *>(h);
	rvl_log(RVL_LOG_DEBUG,
	    "%s/%d event for project_retention (project: %lld, rules: %s)\n",
	    op_name(op), (int)op, (long long)o->project,
	    o->rules != nullptr ? o->rules : "");
	rvl_project_t *p = rvl_project_from_id((uint64_t)o->project);
	rvl_error_t e = {};
	rvl_ns_t *ns =
	    p != nullptr ? rvl_project_ns_open(p, nullptr, 0, 0, &e) : nullptr;
	bool ok = scoped_event(op, ns, o->rules, error);
	// The namespace of a project that exists not opening is the host's.
	if (!ok && p != nullptr && ns == nullptr)
		error->object = false;
	return ok;
}

bool
instance_retention_event(mox_model_t *, mox_op_t op, mox_object_header_t *h,
    void *, mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_instance_retention *>(h);
	rvl_log(RVL_LOG_DEBUG,
	    "%s/%d event for instance_retention (id: %lld, rules: %s)\n",
	    op_name(op), (int)op, (long long)o->id,
	    o->rules != nullptr ? o->rules : "");
	rvl_ns_t *root = rvl_ns_root_get();
	switch (op) {
	case MOX_OP_CTOR:
		if (instance_id != 0 && instance_id != o->id)
			return refuse(error,
			    "an instance retention policy is already installed",
			    EEXIST, true);
		return true;
	case MOX_OP_CREATE:
	case MOX_OP_MUTATE:
		if (!implement(root, o->rules, error))
			return false;
		instance_id = o->id;
		return true;
	case MOX_OP_DELETE:
		if (!implement(root, nullptr, error))
			return false;
		instance_id = 0;
		return true;
	case MOX_OP_STATE:
		return false;
	default:
		return refuse(error, "Invalid request", 0, false);
	}
}

} // namespace

void
_mox_i_register_universe_retention_1(void)
{
	mox_route(
	    "configuration/universe_retention", universe_retention_event, 0);
}

void
_mox_i_register_project_retention_1(void)
{
	mox_route(
	    "configuration/project_retention", project_retention_event, 0);
}

void
_mox_i_register_instance_retention_1(void)
{
	mox_route(
	    "configuration/instance_retention", instance_retention_event, 0);
}
