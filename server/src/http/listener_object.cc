// The seam between listener configuration objects and listener records:
// every create, change and delete of a "configuration/listener" object
// reaches rvl_listener_event on the maintenance unit.
#include "http/listener_object.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "mox/configuration/types.h"
#include "daemon/registrars.h"

namespace {

const char path[] = "configuration/listener";

struct rvl_listener_params
params_of(const mox_configuration_listener_t *o)
{
	struct rvl_listener_params p = {};

	p.id = o->id;
	p.groupname = o->groupname;
	p.protocol = (rvl_listener_protocol_t)o->protocol;
	p.type = o->type;
	p.address = o->address;
	p.dns_name = o->dns_name;
	p.service = o->service;
	// Columns are 64-bit; a value beyond int is refused like a negative one.
	auto narrow = [](int64_t v) {
		return v > INT32_MAX ? -1 : v < INT32_MIN ? -1 : (int)v;
	};
	p.backlog = narrow(o->backlog);
	p.ssl = o->ssl > 0 ? 1 : 0;
	p.concurrency = narrow(o->concurrency);
	p.undeletable = o->undeletable > 0 ? 1 : 0;
	return p;
}

// The listener messages are literals, as the mox error record needs. The
// object's refusal where the listener code marked it the request's (its
// values, a conflict, a locked or undeletable listener), else the host's.
bool
refuse(mox_error_t *error, const rvl_error_t *e)
{
	const char *m =
	    e->static_msg != nullptr ? e->static_msg : "unknown error";
	return rvl_error_is_client(e) ? mox_refuse_object(error, m)
	                              : mox_refuse(error, m, rvl_error_code(e));
}

bool
_rvl_listener_event_1_handler(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *, mox_error_t *error)
{
	return rvl_listener_event(model, op, object, error);
}

} // namespace

bool
rvl_listener_event(
    mox_model_t *, mox_op_t op, mox_object_header_t *object, mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_listener_t *>(object);
	struct rvl_listener_params p = params_of(o);
	rvl_error_t e = {};

	switch (op) {
	case MOX_OP_CTOR:
		return rvl_listener_request_valid(&p, &e) || refuse(error, &e);
	case MOX_OP_CREATE: {
		rvl_listener_t *l = rvl_listener_add(&p, &e);
		if (l == nullptr)
			return refuse(error, &e);
		object->owner = l;
		return true;
	}
	// A deletion is refused before it is stored (listeners locked, an
	// undeletable listener); the listener serves on until it is.
	case MOX_OP_WITHDRAW:
		return rvl_listener_removable(o->id, &e) || refuse(error, &e);
	case MOX_OP_RESUME:
		return true;
	// Stored (or its creation undone): it goes, whatever its flags.
	case MOX_OP_DELETE:
		return rvl_listener_tear_down(o->id, &e) || refuse(error, &e);
	case MOX_OP_MUTATE: {
		rvl_listener_t *l = rvl_listener_replace(&p, &e);
		if (l == nullptr)
			return refuse(error, &e);
		object->owner = l;
		return true;
	}
	case MOX_OP_STATE:
		return false;
	default:
		rvl_log(RVL_LOG_ERROR, "Unexpected MOX operation %u\n",
		    (unsigned)op);
		return mox_refuse(error, "Unexpected operation");
	}
}

bool
rvl_listener_object_create(
    const struct rvl_listener_params *p, mox_error_t *error)
{
	if (rvl_listener_seed_comparing()) {
		rvl_listener_seed_compare(p);
		return true;
	}
	mox_object_handler_t *handler = mox_object_find(path, nullptr);
	if (handler == nullptr)
		return mox_refuse(error, "invalid model specified");
	auto *o = static_cast<mox_configuration_listener_t *>(
	    malloc(handler->object.size));
	if (o == nullptr)
		return mox_refuse(error, "failed to allocate object", ENOMEM);
	handler->object.init(o);
	auto dup = [](const char *s) {
		return s != nullptr ? strdup(s) : nullptr;
	};
	o->groupname = dup(p->groupname);
	o->protocol = p->protocol;
	o->type = dup(p->type);
	o->address = dup(p->address);
	o->dns_name = dup(p->dns_name);
	o->service = dup(p->service);
	o->backlog = p->backlog;
	o->ssl = p->ssl;
	o->concurrency = p->concurrency;
	o->undeletable = p->undeletable;
	mox_reference_t ref = {};
	if ((p->groupname != nullptr && o->groupname == nullptr) ||
	    (p->type != nullptr && o->type == nullptr) ||
	    (p->address != nullptr && o->address == nullptr) ||
	    (p->dns_name != nullptr && o->dns_name == nullptr) ||
	    (p->service != nullptr && o->service == nullptr)) {
		handler->object.deinit(o);
		free(o);
		return mox_refuse(error, "failed to allocate object", ENOMEM);
	}
	return mox_object_create_release(&o->header, &ref, error);
}

void
_mox_i_register_listener_1(void)
{
	mox_route(path, _rvl_listener_event_1_handler, 0);
	mox_route_withdraws(path);
}
