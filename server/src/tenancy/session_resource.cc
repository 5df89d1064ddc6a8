// Session resources: the registry of resource handlers and each session's
// list of values.
#include "tenancy/session.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/queue.h>

#include <json-c/json.h>

#include "tenancy/session_internal.h"
#include "core/smr.h"
#include "base/log.h"
#include "qf/regex.h"

// md is handed to create and render but not to destroy, so a value must carry whatever its
// destruction needs.
struct rvl_session_resource_handler {
	char *name;
	char *description;
	void *md;
	rvl_session_resource_create_t *create;
	rvl_session_resource_render_t *render;
	rvl_session_resource_destroy_t *destroy;
	LIST_ENTRY(rvl_session_resource_handler) linkage;
};

// One named value on a session's list. The value was made by the handler's create and has to be
// freed by the same handler's destroy, hence the pointer kept here.
struct rvl_session_resource {
	char *name;
	void *value;
	const rvl_session_resource_handler *handler;
	rvl_ck_entry_t smr_entry;
	LIST_ENTRY(rvl_session_resource) linkage;
};

namespace {

// Handlers are registered at start-up and never removed: lookups walk the
// list without the mutex.
LIST_HEAD(, rvl_session_resource_handler)
handlers = LIST_HEAD_INITIALIZER(handlers);
pthread_mutex_t handlers_mutex = PTHREAD_MUTEX_INITIALIZER;

const rvl_session_resource_handler *
handler_find(const char *name)
{
	const rvl_session_resource_handler *h;

	LIST_FOREACH(h, &handlers, linkage)
	{
		if (strcmp(h->name, name) == 0)
			return h;
	}
	return nullptr;
}

// The handler's destroy is given the name, so the name is freed only after it.
void
resource_free(rvl_session_resource *r)
{
	r->handler->destroy(r->name, r->value);
	free(r->name);
	free(r);
}

// For a node already unlinked from a session still in use: readers walk the list without the
// mutex, so the free waits until their read sections have ended.
void
resource_retire(rvl_session_resource *r)
{
	rvl_smr_defer(
	    [](void *p) {
		    resource_free(static_cast<rvl_session_resource *>(p));
	    },
	    r);
}

// What a text resource's values must satisfy.
struct string_rule {
	// Compiled once at registration and kept for good, because the handler that refers to the rule
	// is never removed.
	qf_regex *regex;
	rvl_session_resource_check_t *check; // or NULL
};

// Checks the type, then the expression, then the rule's own check, which therefore sees only text
// that matched. The result is a fresh string object, so the stored value does not depend on the
// caller's JSON staying alive or unchanged.
void *
string_create(
    const char *, struct json_object *value, void *md, rvl_error_t *error)
{
	auto *rule = static_cast<const string_rule *>(md);

	if (value == nullptr || !json_object_is_type(value, json_type_string)) {
		rvl_error_client_set(
		    error, "resource must be a string", EINVAL);
		return nullptr;
	}
	if (!qf_regex_matches(rule->regex, json_object_get_string(value))) {
		rvl_error_client_set(
		    error, "regular expression validation failed", EINVAL);
		return nullptr;
	}
	if (rule->check != nullptr &&
	    !rule->check(json_object_get_string(value), error))
		return nullptr;
	struct json_object *copy =
	    json_object_new_string(json_object_get_string(value));
	if (copy == nullptr)
		rvl_error_set(error, "failed to create json object", ENOMEM);
	return copy;
}

// The text belongs to the json-c object and goes with it, so a caller may use it only as long as
// the value lives.
const char *
string_render(const char *, void *, void *value)
{
	return json_object_get_string(static_cast<struct json_object *>(value));
}

void
string_destroy(const char *, void *value)
{
	json_object_put(static_cast<struct json_object *>(value));
}

} // namespace

void
rvl_session_resource_register(const char *name, const char *description,
    void *md, rvl_session_resource_create_t *create,
    rvl_session_resource_render_t *render,
    rvl_session_resource_destroy_t *destroy)
{
	auto *h = static_cast<rvl_session_resource_handler *>(
	    calloc(1, sizeof(rvl_session_resource_handler)));
	if (h == nullptr || (h->name = strdup(name)) == nullptr ||
	    (h->description = strdup(description)) == nullptr) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to register resource handler %s\n", name);
		abort();
	}
	h->md = md;
	h->create = create;
	h->render = render;
	h->destroy = destroy;
	pthread_mutex_lock(&handlers_mutex);
	// Looked up under the mutex so that the duplicate check and the insertion are one step;
	// handler_find itself takes no lock.
	if (handler_find(name) != nullptr) {
		rvl_log(RVL_LOG_EMERG,
		    "Do not register a resource handler twice\n");
		abort();
	}
	LIST_INSERT_HEAD(&handlers, h, linkage);
	pthread_mutex_unlock(&handlers_mutex);
}

void
rvl_session_resource_register_string(
    const char *name, const char *description, const char *expression)
{
	rvl_session_resource_register_checked(
	    name, description, expression, nullptr);
}

// Packs the expression and the check into a string_rule and registers it as md, where
// string_create reads it back. A bad expression aborts here, at registration, instead of failing
// at the first value.
void
rvl_session_resource_register_checked(const char *name,
    const char *description, const char *expression,
    rvl_session_resource_check_t *check)
{
	auto *rule = static_cast<string_rule *>(calloc(1, sizeof(string_rule)));
	if (rule == nullptr)
		abort();
	rule->regex = qf_regex_compile(expression, 0, nullptr, 0);
	rule->check = check;
	if (rule->regex == nullptr) {
		rvl_log(RVL_LOG_EMERG, "Invalid expression for resource %s\n",
		    name);
		abort();
	}
	rvl_session_resource_register(name, description, rule, string_create,
	    string_render, string_destroy);
}

// A dry run: the handler makes the value and destroys it at once, so true means that create
// accepted it, and no session is touched.
bool
rvl_session_resource_validate(
    const char *name, struct json_object *value, rvl_error_t *error)
{
	const rvl_session_resource_handler *h = handler_find(name);

	if (h == nullptr)
		return rvl_error_client_set(
		    error, "resource not found", ENOENT);
	if (error != nullptr)
		rvl_error_clear(error);
	void *v = h->create(name, value, h->md, error);
	if (v == nullptr)
		return false;
	h->destroy(name, v);
	return true;
}

bool
rvl_session_resource_set(rvl_session_t *s, const char *name,
    struct json_object *value, rvl_error_t *error)
{
	rvl_log(RVL_LOG_DEBUG, "RESOURCE [%p] [%s] = [%s]\n", (void *)s, name,
	    value != nullptr ? json_object_to_json_string(value) : "null");
	const rvl_session_resource_handler *h = handler_find(name);
	if (h == nullptr)
		return rvl_error_set(error, "resource not found", ENOENT);
	// Stands in case create fails without filling the error; cleared again on success.
	rvl_error_set(error, "unknown internal error", 0);
	void *v = h->create(name, value, h->md, error);
	if (v == nullptr)
		return false;
	auto *r = static_cast<rvl_session_resource *>(
	    calloc(1, sizeof(rvl_session_resource)));
	if (r == nullptr || (r->name = strdup(name)) == nullptr) {
		// No node owns the value yet, so it goes back through the handler directly. When the node
		// itself could not be allocated, r is NULL, which free accepts.
		free(r);
		h->destroy(name, v);
		return rvl_error_set(error, "allocation failure", ENOMEM);
	}
	r->value = v;
	r->handler = h;

	rvl_session_resource *old;
	pthread_mutex_lock(&s->resources_mutex);
	LIST_FOREACH(old, &s->resources, linkage)
	{
		if (strcmp(old->name, name) == 0)
			break;
	}
	// The new node goes in before the old one comes out, so the list holds the name at every
	// moment and a walk started in between finds the new value first. Replacing a in the list a, b
	// gives a', a, b and then a', b. When the name was absent, the loop left old NULL and nothing
	// is removed.
	LIST_INSERT_HEAD(&s->resources, r, linkage);
	if (old != nullptr)
		LIST_REMOVE(old, linkage);
	pthread_mutex_unlock(&s->resources_mutex);
	if (old != nullptr)
		resource_retire(old);
	if (error != nullptr)
		rvl_error_clear(error);
	return true;
}

void
rvl_session_resource_unset(rvl_session_t *s, const char *name)
{
	rvl_session_resource *r;

	pthread_mutex_lock(&s->resources_mutex);
	LIST_FOREACH(r, &s->resources, linkage)
	{
		if (strcmp(r->name, name) == 0) {
			LIST_REMOVE(r, linkage);
			break;
		}
	}
	pthread_mutex_unlock(&s->resources_mutex);
	// r is the node just unlinked, or NULL when the loop ran to the end without a match.
	if (r != nullptr)
		resource_retire(r);
}

const char *
rvl_session_resource_get_string(const rvl_session_t *s, const char *name)
{
	const rvl_session_resource *r;

	// No mutex here: the caller's read section is what keeps a replaced node, and the text
	// rendered from it, in memory.
	LIST_FOREACH(r, &s->resources, linkage)
	{
		if (strcmp(r->name, name) == 0)
			return r->handler->render(
			    r->name, r->handler->md, r->value);
	}
	return nullptr;
}

void
rvl_session_resource_iterator_init(
    rvl_session_resource_iterator_t *it, const rvl_session_t *s)
{
	it->cursor = LIST_FIRST(&s->resources);
}

// Name and value point into the node and the cursor is a bare pointer to the next one, so the read
// section must span the whole walk.
bool
rvl_session_resource_iterator_next(
    rvl_session_resource_iterator_t *it, const char **name, const char **value)
{
	auto *r = static_cast<const rvl_session_resource *>(it->cursor);

	if (r == nullptr)
		return false;
	*name = r->name;
	*value = r->handler->render(r->name, r->handler->md, r->value);
	it->cursor = LIST_NEXT(r, linkage);
	return true;
}

void
rvl_session_resources_free(struct rvl_session *s)
{
	rvl_session_resource *r;

	// Takes the head each time, because the link of a freed node cannot be read any more. The
	// nodes are freed without a grace period, as session_free comes here only after the last
	// reference is gone.
	while ((r = LIST_FIRST(&s->resources)) != nullptr) {
		LIST_REMOVE(r, linkage);
		resource_free(r);
	}
}
