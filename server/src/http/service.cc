// The own-endpoint registry: the server configuration document
// ({"version"}) and the endpoints document, each kept with a rendering that
// is replaced whole on every change and retired after a grace period.
#include "http/service.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "core/pu.h"
#include "core/smr.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/subsystems.h"

namespace {

struct rendering {
	char text[1];
};

struct document {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	struct json_object *json = nullptr;
	rendering *rendered = nullptr; // replaced atomically
	// A change memory ran out for left the document without a member
	// it should hold: it is not rendered again (readers get none).
	bool missing = false;
};

document config_doc, endpoints_doc;

// Renders the document; when memory runs out (or a member is missing) the
// rendering is withdrawn, so that readers fail rather than read a stale or
// short document. False then.
bool
render(document *d)
{
	const char *text = d->missing
	    ? nullptr
	    : rvl_json_text(
	          d->json, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED, nullptr);
	size_t n = text != nullptr ? strlen(text) : 0;
	auto *r = text != nullptr
	    ? static_cast<rendering *>(malloc(sizeof(rendering) + n))
	    : nullptr;
	if (r != nullptr)
		memcpy(r->text, text, n + 1);
	else
		rvl_log(RVL_LOG_ERROR,
		    "The own-endpoint registry is withdrawn: out of "
		    "memory\n");
	bool rendered = r != nullptr;
	rendering *old = __atomic_exchange_n(&d->rendered, r, __ATOMIC_ACQ_REL);
	if (old == nullptr)
		return rendered;
	rvl_pu_t *pu = rvl_pu_current();
	if (pu != nullptr && (pu->flags & RVL_PU_F_SMR) != 0)
		rvl_smr_defer(free, old);
	else
		free(old); // start-up: no reader yet
	return rendered;
}

struct json_object *
parse(const document *d)
{
	// Readers run inside their callers' read sections.
	rendering *r = __atomic_load_n(&d->rendered, __ATOMIC_ACQUIRE);
	if (r == nullptr)
		return nullptr;
	bool no_memory;
	return rvl_json_parse_text(r->text, strlen(r->text), &no_memory);
}

// A member memory ran out for: the registry withdraws its rendering for
// good rather than announce endpoints without it.
void
member_missing(document *d)
{
	rvl_log(RVL_LOG_ERROR, "Endpoint object allocation failure.\n");
	d->missing = true;
	render(d);
}

void documents_create(void);
pthread_once_t documents_once = PTHREAD_ONCE_INIT;

} // namespace

// Runs early in start-up; processes that serve HTTP without the whole
// start-up (tests) get the documents at the first announcement.
void
rvl_service_subsystem_init(struct json_object *)
{
	pthread_once(&documents_once, documents_create);
}

namespace {

void
documents_create(void)
{
	config_doc.json = json_object_new_object();
	endpoints_doc.json = json_object_new_object();
	struct json_object *version = json_object_new_string(rvl_version());
	if (config_doc.json == nullptr || endpoints_doc.json == nullptr ||
	    version == nullptr ||
	    json_object_object_add(config_doc.json, "version", version) != 0) {
		fprintf(stderr, "Error: %s\n", strerror(ENOMEM));
		rvl_exit_failure();
	}
	if (!render(&config_doc) || !render(&endpoints_doc)) {
		fprintf(stderr, "Error: %s\n", strerror(ENOMEM));
		rvl_exit_failure();
	}
}

} // namespace

bool
rvl_service_endpoint_set(
    const char *endpoint, int64_t id, uint16_t port, const char *protocol)
{
	struct json_object *array, *entry;

	rvl_service_subsystem_init(nullptr);
	pthread_mutex_lock(&endpoints_doc.lock);
	bool ok = true;
	if (!json_object_object_get_ex(endpoints_doc.json, endpoint, &array)) {
		array = json_object_new_array();
		rvl_json_put(endpoints_doc.json, endpoint, array, &ok);
		if (!ok) {
			member_missing(&endpoints_doc);
			pthread_mutex_unlock(&endpoints_doc.lock);
			return false;
		}
	}
	for (size_t i = 0; i < json_object_array_length(array); i++) {
		struct json_object *e = json_object_array_get_idx(array, i), *v;
		if (json_object_object_get_ex(e, "id", &v) &&
		    json_object_get_int64(v) == id) {
			rvl_log(RVL_LOG_WARNING,
			    "Can't set endpoint %s id %lld: already exists as: "
			    "%s\n",
			    endpoint, (long long)id,
			    json_object_to_json_string(e));
			pthread_mutex_unlock(&endpoints_doc.lock);
			return false;
		}
	}
	entry = json_object_new_object();
	ok = entry != nullptr;
	rvl_json_put(entry, "port", json_object_new_int(port), &ok);
	rvl_json_put_text(entry, "protocol", protocol, &ok);
	rvl_json_put(entry, "id", json_object_new_int64(id), &ok);
	rvl_json_push(array, entry, &ok);
	if (!ok) {
		member_missing(&endpoints_doc);
		pthread_mutex_unlock(&endpoints_doc.lock);
		return false;
	}
	rvl_log(RVL_LOG_DEBUG, "Setting endpoint %s id %lld: port %u, %s\n",
	    endpoint, (long long)id, (unsigned)port, protocol);
	ok = render(&endpoints_doc);
	pthread_mutex_unlock(&endpoints_doc.lock);
	return ok;
}

void
rvl_service_endpoint_unset(const char *endpoint, int64_t id)
{
	struct json_object *array;

	rvl_service_subsystem_init(nullptr);
	pthread_mutex_lock(&endpoints_doc.lock);
	if (!json_object_object_get_ex(endpoints_doc.json, endpoint, &array)) {
		rvl_log(RVL_LOG_WARNING,
		    "Trying to unset missing endpoint %s?\n", endpoint);
		pthread_mutex_unlock(&endpoints_doc.lock);
		return;
	}
	// Deleted in place: nothing to allocate.
	bool dropped = false;
	for (size_t i = 0; i < json_object_array_length(array);) {
		struct json_object *e = json_object_array_get_idx(array, i), *v;
		json_object_object_get_ex(e, "id", &v);
		if (json_object_get_int64(v) == id) {
			rvl_log(RVL_LOG_DEBUG,
			    "Unsetting endpoint %s id %lld\n", endpoint,
			    (long long)id);
			json_object_array_del_idx(array, i, 1);
			dropped = true;
			continue;
		}
		rvl_log(RVL_LOG_DEBUG, "Endpoint %s: keeping id %ld\n",
		    endpoint, (long)json_object_get_int64(v));
		i++;
	}
	if (!dropped) {
		rvl_log(RVL_LOG_WARNING, "Endpoint %s is missing id %lld\n",
		    endpoint, (long long)id);
	} else {
		if (json_object_array_length(array) == 0)
			json_object_object_del(endpoints_doc.json, endpoint);
		render(&endpoints_doc);
	}
	pthread_mutex_unlock(&endpoints_doc.lock);
}

struct json_object *
rvl_service_endpoints_to_json(void)
{
	rvl_service_subsystem_init(nullptr);
	return parse(&endpoints_doc);
}

struct json_object *
rvl_service_config_to_json(void)
{
	rvl_service_subsystem_init(nullptr);
	return parse(&config_doc);
}
