// The seam between the "configuration/ssl" object and the one TLS identity:
// its events arrive here on the maintenance unit.
#include "http/ssl_object.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "http/listener.h"
#include "base/log.h"
#include "mox/configuration/types.h"
#include "daemon/registrars.h"

namespace {

// Turns events on the stored TLS object into changes of the one identity the server uses. Create,
// mutate and refresh map the object's columns to plain parameters, build a record from them and
// publish it; delete publishes null. Withdraw comes before the delete, while a removal can still
// be refused, so it checks and changes nothing. rvl_ssl_object_create works the other way: it
// fills a new object from parameters and gives it to the store, whose create event comes back
// through the same handler.
const char path[] = "configuration/ssl";

// Borrows and copies nothing: the result points into the object's blobs and strings, so it must
// not outlive the object.
struct rvl_ssl_params
params_of(const mox_configuration_ssl_t *o)
{
	struct rvl_ssl_params p = {};

	p.id = o->id;
	p.name = o->name;
	p.key = reinterpret_cast<const char *>(o->key.data);
	p.key_length = o->key.length;
	p.cert = reinterpret_cast<const char *>(o->cert.data);
	p.cert_length = o->cert.length;
	p.chain = reinterpret_cast<const char *>(o->chain.data);
	p.chain_length = o->chain.length;
	p.password = o->password;
	// The range is tested before the cast, so a value too wide for int cannot be cut down to a
	// valid one. With four methods, 0 to 3 pass through; 4 or -5 becomes -1, which matches no
	// method.
	p.method = o->method >= 0 && o->method < RVL_SSL_METHOD_COUNT
	    ? (int)o->method
	    : -1;
	return p;
}

// Builds a record from the object and makes it the current one.
bool
build(const mox_configuration_ssl_t *o, mox_error_t *error)
{
	struct rvl_ssl_params p = params_of(o);
	rvl_error_t e = {};

	rvl_ssl_record_t *r = rvl_ssl_record_create(&p, &e);
	// The object's where the TLS code marked its certificate, chain or
	// key refused; memory, the library and the files are the host's.
	const char *m =
	    e.static_msg != nullptr ? e.static_msg : "unknown error";
	if (r == nullptr)
		return rvl_error_is_client(&e)
		    ? mox_refuse_object(error, m)
		    : mox_refuse(error, m, rvl_error_code(&e));
	// Reached with a complete record only, so a refused build leaves the current identity in
	// place.
	rvl_ssl_record_publish(r);
	return true;
}

bool
_rvl_ssl_event_1_handler(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *, mox_error_t *error)
{
	return rvl_ssl_event(model, op, object, error);
}

} // namespace

// True accepts the event and false refuses it, with the reason in error except for the state
// query, which sets none.
bool
rvl_ssl_event(
    mox_model_t *, mox_op_t op, mox_object_header_t *object, mox_error_t *error)
{
	// The cast holds only while the header is the first member of the object.
	auto *o = reinterpret_cast<mox_configuration_ssl_t *>(object);

	switch (op) {
	case MOX_OP_CTOR:
		return true;
	case MOX_OP_CREATE:
		// The lock counts only after the bootstrap: until then the creates come from objects being
		// loaded, and a locked server must still get its stored identity.
		if (rvl_ssl_loaded() && rvl_ssl_locked()) {
			rvl_log(RVL_LOG_WARNING,
			    "Rejected attempt to create SSL  record when SSL "
			    "records are locked.\n");
			return mox_refuse_object(error, "SSL records locked");
		}
		// There is one identity, so a second object is refused; changing the first goes through
		// mutate.
		if (rvl_ssl_get() != nullptr) {
			rvl_log(RVL_LOG_WARNING,
			    "Rejected attempt to create additional SSL "
			    "record.\n");
			return mox_refuse_object(
			    error, "Multiple records unsupported");
		}
		if (!build(o, error)) {
			rvl_log(RVL_LOG_WARNING,
			    "Failed to create create SSL record.\n");
			return false;
		}
		return true;
	// A deletion is refused before it is stored; the identity serves on
	// until it is.
	case MOX_OP_WITHDRAW:
		if (rvl_ssl_locked()) {
			rvl_log(RVL_LOG_WARNING,
			    "Rejected attempt to delete SSL  record when SSL "
			    "records are locked.\n");
			return mox_refuse_object(error, "SSL records locked");
		}
		if (rvl_ssl_get() == nullptr) {
			rvl_log(RVL_LOG_WARNING,
			    "Rejected attempt to delete SSL  record when SSL "
			    "record not present.\n");
			return mox_refuse(error, "Non-existent record");
		}
		// Without a plain administration listener, nothing could reach
		// the configuration to give the server a TLS identity again.
		if (rvl_listener_mox_nossl_count_get() == 0) {
			rvl_log(RVL_LOG_WARNING,
			    "Rejected attempt to delete SSL  record because "
			    "SSL still in use by MOX.\n");
			return mox_refuse_object(
			    error, "MOX console would be inaccessible");
		}
		return true;
	case MOX_OP_RESUME:
		return true;
	// Stored (or its creation undone): the identity goes.
	case MOX_OP_DELETE:
		// With null published, rvl_ssl_get returns NULL again, which lets a later create pass its
		// check for an existing record.
		rvl_ssl_record_publish(nullptr);
		return true;
	case MOX_OP_MUTATE:
	case MOX_OP_REFRESH: {
		const char *verb = op == MOX_OP_MUTATE ? "mutate" : "refresh";
		if (rvl_ssl_locked()) {
			rvl_log(RVL_LOG_WARNING,
			    "Rejected attempt to %s SSL  record when SSL "
			    "records are locked.\n",
			    verb);
			return mox_refuse_object(error, "SSL records locked");
		}
		if (rvl_ssl_get() == nullptr) {
			rvl_log(RVL_LOG_WARNING,
			    "Rejected attempt to %s SSL  record when SSL "
			    "record not present.\n",
			    verb);
			return mox_refuse(error, "Non-existent record");
		}
		rvl_log(RVL_LOG_DEBUG, "%s SSL record %lld / %s\n",
		    op == MOX_OP_MUTATE ? "Mutating" : "Refreshing",
		    (long long)o->id, o->name != nullptr ? o->name : "");
		// The whole record is rebuilt, whichever column changed. A mutation with a bad key is
		// refused here and the earlier identity serves on.
		return build(o, error);
	}
	case MOX_OP_STATE:
		return false;
	default:
		rvl_log(RVL_LOG_ERROR, "Unhandled MOX op %u\n", (unsigned)op);
		return mox_refuse(error, "Unhandled operation");
	}
}

bool
rvl_ssl_object_create(const struct rvl_ssl_params *p, mox_error_t *error)
{
	mox_object_handler_t *handler = mox_object_find(path, nullptr);
	if (handler == nullptr)
		return mox_refuse(error, "invalid model specified");
	auto *o = static_cast<mox_configuration_ssl_t *>(
	    malloc(handler->object.size));
	if (o == nullptr)
		return mox_refuse(error, "failed to allocate object", ENOMEM);
	// init must run before the fields are set: empty blobs are skipped below and keep what it gave
	// them, and deinit may meet a half-filled object.
	handler->object.init(o);
	auto blob = [](mox_blob_t *b, const char *data, size_t length) {
		// An empty blob counts as success; false means that memory ran out.
		if (data == nullptr || length == 0)
			return true;
		b->data = static_cast<uint8_t *>(malloc(length));
		if (b->data == nullptr)
			return false;
		memcpy(b->data, data, length);
		b->length = length;
		return true;
	};
	o->name = strdup(p->name != nullptr ? p->name : "");
	// Null is kept as null, since it means an unencrypted key, while a missing name becomes an
	// empty string.
	o->password = p->password != nullptr ? strdup(p->password) : nullptr;
	// Stored unchecked; params_of tests the range when the create event arrives.
	o->method = p->method;
	if (o->name == nullptr ||
	    (p->password != nullptr && o->password == nullptr) ||
	    !blob(&o->key, p->key, p->key_length) ||
	    !blob(&o->cert, p->cert, p->cert_length) ||
	    !blob(&o->chain, p->chain, p->chain_length)) {
		handler->object.deinit(o);
		free(o);
		return mox_refuse(error, "failed to allocate object", ENOMEM);
	}
	mox_reference_t ref = {};
	// Nothing here touches the object after this call, whichever way it ends: it is handed over
	// with its header.
	return mox_object_create_release(&o->header, &ref, error);
}

void
_mox_i_register_ssl_1(void)
{
	mox_route(path, _rvl_ssl_event_1_handler, 0);
	mox_route_withdraws(path);
}
