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
};

document config_doc, endpoints_doc;

void
render(document *d)
{
	const char *text = json_object_to_json_string_ext(
	    d->json, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED);
	size_t n = strlen(text);
	auto *r = static_cast<rendering *>(malloc(sizeof(rendering) + n));
	if (r == nullptr) {
		fprintf(stderr, "Out of memory\n");
		rvl_exit_failure();
	}
	memcpy(r->text, text, n + 1);
	rendering *old = __atomic_exchange_n(&d->rendered, r, __ATOMIC_ACQ_REL);
	if (old == nullptr)
		return;
	rvl_pu_t *pu = rvl_pu_current();
	if (pu != nullptr && (pu->flags & RVL_PU_F_SMR) != 0)
		rvl_smr_defer(free, old);
	else
		free(old); // start-up: no reader yet
}

struct json_object *
parse(const document *d)
{
	// Readers run inside their callers' read sections.
	rendering *r = __atomic_load_n(&d->rendered, __ATOMIC_ACQUIRE);
	if (r == nullptr)
		return nullptr;
	thread_local json_tokener *tok;
	if (tok == nullptr && (tok = json_tokener_new()) == nullptr)
		return nullptr;
	json_tokener_reset(tok);
	return json_tokener_parse_ex(tok, r->text, (int)strlen(r->text));
}

[[noreturn]] void
out_of_memory(void)
{
	rvl_log(RVL_LOG_ERROR, "Endpoint object allocation failure.\n");
	rvl_exit_failure();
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
	render(&config_doc);
	render(&endpoints_doc);
}

} // namespace

bool
rvl_service_endpoint_set(
    const char *endpoint, int64_t id, uint16_t port, const char *protocol)
{
	struct json_object *array, *entry;

	rvl_service_subsystem_init(nullptr);
	pthread_mutex_lock(&endpoints_doc.lock);
	if (!json_object_object_get_ex(endpoints_doc.json, endpoint, &array)) {
		if ((array = json_object_new_array()) == nullptr ||
		    json_object_object_add(
		        endpoints_doc.json, endpoint, array) != 0)
			out_of_memory();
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
	if ((entry = json_object_new_object()) == nullptr ||
	    json_object_object_add(entry, "port", json_object_new_int(port)) !=
	        0 ||
	    json_object_object_add(
	        entry, "protocol", json_object_new_string(protocol)) != 0 ||
	    json_object_object_add(entry, "id", json_object_new_int64(id)) !=
	        0 ||
	    json_object_array_add(array, entry) != 0)
		out_of_memory();
	rvl_log(RVL_LOG_DEBUG, "Setting endpoint %s id %lld: %s\n", endpoint,
	    (long long)id, json_object_to_json_string(entry));
	render(&endpoints_doc);
	pthread_mutex_unlock(&endpoints_doc.lock);
	return true;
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
	struct json_object *kept = json_object_new_array();
	if (kept == nullptr)
		out_of_memory();
	bool dropped = false;
	for (size_t i = 0; i < json_object_array_length(array); i++) {
		struct json_object *e = json_object_array_get_idx(array, i), *v;
		json_object_object_get_ex(e, "id", &v);
		if (json_object_get_int64(v) == id) {
			rvl_log(RVL_LOG_DEBUG,
			    "Unsetting endpoint %s id %lld\n", endpoint,
			    (long long)id);
			dropped = true;
			continue;
		}
		rvl_log(RVL_LOG_DEBUG, "Endpoint %s: keeping id %ld\n",
		    endpoint, (long)json_object_get_int64(v));
		json_object_array_add(kept, json_object_get(e));
	}
	if (!dropped) {
		rvl_log(RVL_LOG_WARNING, "Endpoint %s is missing id %lld: %s\n",
		    endpoint, (long long)id, json_object_to_json_string(array));
		json_object_put(kept);
	} else {
		json_object_object_del(endpoints_doc.json, endpoint);
		if (json_object_array_length(kept) > 0)
			json_object_object_add(
			    endpoints_doc.json, endpoint, kept);
		else
			json_object_put(kept);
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
