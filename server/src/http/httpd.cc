// Engine start-up, server templates, routes, listener bindings and the
// acceptance of connections.
#include "http/session.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <json-c/json.h>

#include "http/listener.h"
#include "core/pu.h"
#include "tenancy/session.h"
#include "core/signal.h"
#include "core/smr.h"
#include "http/credentials.h"
#include "http/index.h"
#include "http/rest.h"
#include "http/service.h"
#include "base/invariant.h"
#include "base/log.h"
#include "core/metrics.h"
#include "base/misc.h"

namespace {
// What a configuration without an "httpd" block gets.
const struct rvl_httpd_settings settings_defaults = {
    16384, 60, RVL_HTTPD_LINGER_TIMEOUT, false, 1024, {10, 256}, {}, 0};
} // namespace

// Holds the defaults from the start, and rvl_httpd_subsystem_init puts them back before it applies
// a configuration.
struct rvl_httpd_settings rvl_httpd_settings = settings_defaults;
httpd_metrics rvl_httpd_metrics;

// Selected when no route matches: the console page answers.
rvl_url_registration url_not_found = {
    nullptr,
    0,
    url_handler_index,
    {nullptr, nullptr},
    nullptr,
    nullptr,
    0,
};

namespace {

// Set by rvl_httpd_subsystem_init. rvl_httpd_create hangs each template's metrics below it, so the
// subsystem must be initialised before a template is created.
rvl_metric_ns_t *httpd_ns;

// The bindings of the calling unit.
thread_local LIST_HEAD(, rvl_httpd_listener) unit_bindings;
// Each thread prepares its own list head at its first listener event.
thread_local bool unit_bindings_initialised;

// Gives the clock the exact signature that the httpd_rate_limit_clock pointer needs.
uint64_t
monotonic_ms()
{
	return (uint64_t)rvl_monotonic_ms();
}

// Frees the entry and its copy of the path only. The route's closure is left alone and its cleanup
// is not called.
void
registration_free(rvl_url_registration *r)
{
	free(r->url);
	free(r);
}

// The map holds plain pointers, so the entries have to be freed one by one before the map goes.
void
template_free(rvl_httpd_t *h)
{
	if (h->routes != nullptr) {
		for (auto &e : *h->routes)
			registration_free(e.second);
		delete h->routes;
	}
	free(h);
}

// Turns an accepted connection into a session. The closure is the binding that listener_event
// passed to rvl_listen, and the session lives in the space reserved with the event. True means
// that the connection is kept.
bool
on_accept(rvl_io_event_t *event, rvl_listener_t *, struct rvl_ssl *ssl,
    const struct sockaddr *peer, socklen_t peer_len, void *closure)
{
	auto *binding = static_cast<rvl_httpd_listener_t *>(closure);
	rvl_httpd_session_t *s = session_of(event);

	rvl_metric_counter_add(rvl_httpd_metrics.requests, 1);
	rvl_log(RVL_LOG_DEBUG, "[%p] Initializing session %p. (client: %p)\n",
	    (void *)event, (void *)s, (void *)binding);
	// Tested before the session is set up, so there is no gauge or binding reference to undo and
	// destroying the event is enough. The connection has already been counted in requests.
	if (rvl_signal_shutdown_initiated()) {
		rvl_log(RVL_LOG_INFO,
		    "Shutdown has begun, no new connections will be "
		    "accepted.\n");
		rvl_io_event_destroy(event);
		return false;
	}
	rvl_metric_gauge_add(rvl_httpd_metrics.sessions, 1);
	// Clears the whole session, so every field must be set after this line.
	memset(s, 0, sizeof(*s));
	s->event = event;
	s->httpd_listener = binding;
	// A session can outlive the removal of its listener, so it holds its own reference to the
	// binding; the state bit records that it does.
	rvl_httpd_listener_addref(binding);
	s->state |= RVL_HTTPD_SESSION_F_LISTENER_REF;
	s->ssl = ssl;
	httpd_session_peer_set(s, peer, peer_len);
	rvl_httpd_t *h = binding->httpd;
	// A template with an accept handler takes over here: the session initialisation and the event
	// registration below are then the handler's concern, and a false result from it destroys the
	// session.
	if (h->accept_handler != nullptr) {
		if (!h->accept_handler(event, h->accept_closure)) {
			rvl_httpd_session_destroy(s);
			return false;
		}
		return true;
	}
	if (!rvl_httpd_session_init(s, event)) {
		rvl_log(RVL_LOG_ERROR,
		    "[%p] Failed to initialize session: connection dropped "
		    "(client: %p)\n",
		    (void *)s, (void *)binding);
		return false;
	}
	if (!rvl_io_event_add(&rvl_pu_current()->notify, event,
	        RVL_IO_EVENT_READ | RVL_IO_EVENT_WRITE | RVL_IO_EVENT_CLOSE)) {
		httpd_connection_error("[%p] failed to accept\n", (void *)s);
		rvl_httpd_session_destroy(s);
		return false;
	}
	// Data may have arrived before the registration (deferred accept).
	rvl_io_event_invoke_mask(event, RVL_IO_EVENT_READ);
	return true;
}

// Every route of the template becomes (or stops being) an endpoint of the
// listener in the own-endpoint registry.
void
endpoints_announce(rvl_httpd_t *h, rvl_listener_t *l, bool on)
{
	// The built-in routes are announced too, since rvl_httpd_create keeps them in the same map as
	// the caller's.
	for (const auto &e : *h->routes) {
		if (on) {
			rvl_service_endpoint_set(e.first.c_str(), l->id,
			    rvl_listener_port(l),
			    rvl_listener_uses_ssl(l) ? "https" : "http");
		} else {
			rvl_service_endpoint_unset(e.first.c_str(), l->id);
		}
	}
}

// Runs in each unit that is told of a listener, with the template as closure. A new listener gets
// a binding in this unit, and a removed one loses it. Bindings are looked up in the thread's own
// list, so both events for a listener must arrive on the same thread.
void
listener_event(
    rvl_listener_t *l, rvl_listener_observer_event_t event, void *closure)
{
	auto *h = static_cast<rvl_httpd_t *>(closure);

	if (!unit_bindings_initialised) {
		LIST_INIT(&unit_bindings);
		unit_bindings_initialised = true;
	}
	switch (event) {
	case RVL_LISTENER_EVENT_NEW: {
		auto *b = static_cast<rvl_httpd_listener_t *>(
		    calloc(1, sizeof(rvl_httpd_listener_t)));
		if (b == nullptr) {
			rvl_log(RVL_LOG_CRIT,
			    "Failed to start HTTPD for %s (%s:%s)\n",
			    rvl_listener_name(l),
			    rvl_listener_hostname(l) ?: "",
			    rvl_listener_service(l) ?: "");
			return;
		}
		b->httpd = h;
		// This first reference stands for the binding's place in the lists and is dropped by the
		// removal branch; sessions add their own.
		b->ref_count = 1;
		if (!rvl_listen(l,
		        RVL_PU_WORKLOAD_NETWORK | RVL_PU_WORKLOAD_CPU |
		            RVL_PU_WORKLOAD_RT | RVL_PU_WORKLOAD_IDLE,
		        sizeof(rvl_httpd_session_t), on_accept, b,
		        request_read)) {
			// Freed directly rather than through rvl_httpd_listener_delref, because the binding is
			// in neither list yet.
			free(b);
			rvl_log(RVL_LOG_ERROR,
			    "Failed to listen on listener %s\n",
			    rvl_listener_name(l));
			rvl_log(RVL_LOG_CRIT,
			    "Failed to start HTTPD for %s (%s:%s)\n",
			    rvl_listener_name(l),
			    rvl_listener_hostname(l) ?: "",
			    rvl_listener_service(l) ?: "");
			return;
		}
		// The binding keeps the listener alive from here until the removal branch gives the
		// reference back.
		rvl_listener_addref(l);
		b->listener = l;
		// Several units can bind the same listener, so the shared acceptor count decides whether
		// the endpoints are announced; the removal branch withdraws them by the matching test.
		if (rvl_listener_num_acceptors_incr(l))
			endpoints_announce(h, l, true);
		// The first binding to get a URL names the template. Later bindings leave it alone, and
		// removing a listener does not clear it.
		if (h->url == nullptr) {
			h->url = rvl_httpd_listener_url(b);
			rvl_log(RVL_LOG_DEBUG,
			    "[%s] Started HTTPD on %s:%s (URL %s)\n", h->type,
			    rvl_listener_hostname(l) ?: "",
			    rvl_listener_service(l) ?: "", h->url ?: "");
		}
		rvl_url_handler_listener_register(b);
		// The template's list is reached from several units and needs the lock; unit_bindings is
		// local to the thread and does not.
		pthread_mutex_lock(&h->mutex);
		LIST_INSERT_HEAD(&h->listeners, b, httpd_linkage);
		pthread_mutex_unlock(&h->mutex);
		LIST_INSERT_HEAD(&unit_bindings, b, linkage);
		break;
	}
	case RVL_LISTENER_EVENT_REMOVE: {
		rvl_httpd_listener_t *b = LIST_FIRST(&unit_bindings), *next;
		for (; b != nullptr; b = next) {
			// Read before the body runs, because the binding may be unlinked and released there.
			next = LIST_NEXT(b, linkage);
			// A unit's list mixes the bindings of all templates and listeners, so both have to
			// match.
			if (b->listener != l || b->httpd != h)
				continue;
			if (rvl_listener_num_acceptors_decr(l))
				endpoints_announce(h, l, false);
			// Sessions may still hold this binding. They find a null listener from now on, and
			// rvl_httpd_listener_url returns null for it.
			b->listener = nullptr;
			rvl_listener_delref(l);
			pthread_mutex_lock(&h->mutex);
			LIST_REMOVE(b, httpd_linkage);
			pthread_mutex_unlock(&h->mutex);
			rvl_url_handler_listener_unregister(b);
			LIST_REMOVE(b, linkage);
			// Comes last, after both unlinks: if no session holds the binding, this hands it over
			// to be freed.
			rvl_httpd_listener_delref(b);
		}
		break;
	}
	default:
		rvl_log(RVL_LOG_CRIT, "Unexpected listener event %u\n",
		    (unsigned)event);
		break;
	}
}

void
binding_free(void *closure)
{
	free(closure);
}

} // namespace

// Lets two calls through in a window of one second that starts with the first of them; refused
// calls do not extend it. With calls at 0, 100, 200 and 1000 ms, the first two pass, the third is
// refused and the fourth opens a new window.
bool
httpd_rate_limit_pass(struct httpd_rate_limit *rl)
{
	uint64_t now = httpd_rate_limit_clock();
	bool pass;

	pthread_mutex_lock(&rl->lock);
	// A count of 0 marks a limiter that has not been used, so its first call passes whatever the
	// clock reads.
	if (rl->count == 0 || now - rl->window_start_ms >= 1000) {
		rl->window_start_ms = now;
		rl->count = 1;
		pass = true;
	} else {
		pass = rl->count < 2;
		if (pass)
			rl->count++;
	}
	pthread_mutex_unlock(&rl->lock);
	return pass;
}

// The clock can be replaced through this pointer. A replacement must count in milliseconds and
// must not go back, since the window's age is an unsigned difference.
uint64_t (*httpd_rate_limit_clock)(void) = monotonic_ms;

namespace {
void settings_read(struct json_object *block);
void mimetypes_read(struct json_object *block);
} // namespace

// Prepares metrics, settings, MIME types and credentials. It must run before rvl_httpd_create,
// which uses the metric namespace made here. json may be null, which leaves the default settings
// in force.
void
rvl_httpd_subsystem_init(struct json_object *json)
{
	struct json_object *block = nullptr;

	rvl_session_subsystem_init();
	rvl_httpd_index_init(json);
	rvl_log(RVL_LOG_NOTICE, "Initializing httpd subsystem.\n");
	// Another subsystem may have created the metric root already; it is then shared and not
	// replaced.
	if (rvl_metric_root == nullptr) {
		rvl_metric_recorder = rvl_metric_recorder_create();
		rvl_metric_root = rvl_metric_recorder_root(rvl_metric_recorder);
	}
	httpd_ns = rvl_metric_ns(rvl_metric_root, "httpd");
	rvl_httpd_metrics.requests = rvl_metric_counter(httpd_ns, "requests");
	rvl_httpd_metrics.timeout = rvl_metric_counter(httpd_ns, "timeout");
	rvl_httpd_metrics.sessions = rvl_metric_gauge(httpd_ns, "sessions");
	rvl_metric_text_t *version = rvl_metric_text(httpd_ns, "version");
	rvl_metric_text_t *api = rvl_metric_text(httpd_ns, "api_version");
	// A metric that is missing here is fatal, because on_accept uses the counters without testing
	// them for null.
	if (rvl_httpd_metrics.requests == nullptr ||
	    rvl_httpd_metrics.timeout == nullptr ||
	    rvl_httpd_metrics.sessions == nullptr || version == nullptr ||
	    api == nullptr || !rvl_metric_text_set(version, rvl_version()) ||
	    !rvl_metric_text_set(api, RVL_HTTPD_API_VERSION)) {
		rvl_log(RVL_LOG_ERROR, "Failed to register httpd metrics.\n");
		rvl_exit_failure();
	}
	// Starting from the defaults keeps values of an earlier initialisation, including the per-type
	// entries, from surviving into this one.
	rvl_httpd_settings = settings_defaults;
	if (json != nullptr && json_object_object_get_ex(json, "httpd", &block))
		settings_read(block);
	// block is still null when there is no "httpd" object, which mimetypes_read accepts.
	mimetypes_read(block);
	rvl_httpd_credentials_init(json);
}

namespace {

// A configured MIME file must be read; the installed one is read when it
// is there (a build tree or a test has none).
void
mimetypes_read(struct json_object *block)
{
	struct json_object *v;
	const char *path = RVL_HTTPD_MIMETYPES_DEFAULT;
	bool configured = false;

	if (block != nullptr &&
	    json_object_object_get_ex(block, "mimetypes", &v) &&
	    json_object_is_type(v, json_type_string)) {
		path = json_object_get_string(v);
		configured = true;
	}
	// Only the installed path may be absent. A configured path goes straight to the loader, so a
	// missing file there ends start-up, as does an installed file that fails to load. A
	// "mimetypes" value that is not a string counts as not configured.
	if (!configured && access(path, F_OK) != 0) {
		rvl_log(RVL_LOG_NOTICE,
		    "No MIME type mappings at %s: objects are served by their "
		    "stored types only.\n",
		    path);
		return;
	}
	if (!rvl_httpd_mimetypes_load(path))
		rvl_exit_failure();
}

// "header_timeout" (seconds, up to a day) and "min_body_rate" (bytes a
// second) of a block; 0 turns either off.
void
deadlines_read(
    struct json_object *block, const char *where, struct rvl_httpd_deadlines *d)
{
	// Pairs each key with its upper limit and the member it fills, so one loop can check and store
	// both.
	static const struct {
		const char *key;
		int64_t max;
		unsigned int rvl_httpd_deadlines::*field;
	} keys[] = {
	    {"header_timeout", 86400, &rvl_httpd_deadlines::header_timeout},
	    {"min_body_rate", 1 << 30, &rvl_httpd_deadlines::min_body_rate},
	};
	for (const auto &k : keys) {
		struct json_object *v;
		// A key that is absent leaves the value already in d, which is what lets a server type
		// inherit.
		if (!json_object_is_type(block, json_type_object) ||
		    !json_object_object_get_ex(block, k.key, &v))
			continue;
		int64_t n = json_object_get_int64(v);
		// json-c converts other types to a number, so the type is tested too: the string "30" is
		// refused although it would convert to 30.
		if (!json_object_is_type(v, json_type_int) || n < 0 ||
		    n > k.max) {
			rvl_log(RVL_LOG_ERROR,
			    "%s.%s must be an integer from 0 to %lld\n", where,
			    k.key, (long long)k.max);
			rvl_exit_failure();
		}
		d->*k.field = (unsigned int)n;
	}
}

// Treats bad values in two ways: a negative body_log_length is passed over and a small buffer size
// is raised, while a bad timeout, rate or server entry ends the process.
void
settings_read(struct json_object *block)
{
	struct json_object *v;

	if (json_object_object_get_ex(block, "log_http_connection_errors", &v))
		rvl_httpd_settings.log_connection_errors =
		    json_object_get_boolean(v);
	if (json_object_object_get_ex(block, "body_log_length", &v) &&
	    json_object_get_int64(v) >= 0)
		rvl_httpd_settings.body_log_length =
		    (size_t)json_object_get_int64(v);
	// A block without the key gives the floor, as does a small value.
	int64_t rb = 0;
	if (json_object_object_get_ex(block, "read_buffer_size", &v))
		rb = json_object_get_int64(v);
	// For example, 1000 becomes 4096 and 8192 stays as it is.
	rvl_httpd_settings.read_buffer_size = rb < 4096 ? 4096 : (size_t)rb;
	if (json_object_object_get_ex(block, "idle_timeout", &v)) {
		int64_t t = json_object_get_int64(v);
		// Unlike the deadlines, this timeout cannot be turned off with 0.
		if (!json_object_is_type(v, json_type_int) || t < 1 ||
		    t > 86400) {
			rvl_log(RVL_LOG_ERROR,
			    "httpd.idle_timeout must be an integer from 1 to "
			    "86400\n");
			rvl_exit_failure();
		}
		rvl_httpd_settings.idle_timeout = (unsigned int)t;
	}
	// Must come before "servers", whose entries start as copies of these values.
	deadlines_read(block, "httpd", &rvl_httpd_settings.deadlines);
	if (json_object_object_get_ex(block, "servers", &v) &&
	    json_object_is_type(v, json_type_object)) {
		json_object_object_foreach(v, type, entry)
		{
			auto &n = rvl_httpd_settings.n_by_type;
			// Checked before n grows, so the index below stays inside the array. The name must
			// leave room for its NUL, so snprintf does not cut it.
			if (n == RVL_HTTPD_DEADLINES_MAX ||
			    strlen(type) >=
			        sizeof rvl_httpd_settings.by_type[0].type) {
				rvl_log(RVL_LOG_ERROR,
				    "httpd.servers: too many entries, or a "
				    "type name too long: %s\n",
				    type);
				rvl_exit_failure();
			}
			auto &t = rvl_httpd_settings.by_type[n++];
			snprintf(t.type, sizeof t.type, "%s", type);
			// An entry changes only the keys it names: with a general header_timeout of 30, an
			// entry holding just min_body_rate 0 ends up with 30 and 0.
			t.deadlines = rvl_httpd_settings.deadlines;
			deadlines_read(entry, type, &t.deadlines);
		}
	}
}

} // namespace

// Returns a copy, found by an exact comparison of names; a type without an entry gets the general
// deadlines.
struct rvl_httpd_deadlines
rvl_httpd_deadlines_of(const char *type)
{
	for (unsigned int i = 0; i < rvl_httpd_settings.n_by_type; i++)
		if (strcmp(rvl_httpd_settings.by_type[i].type, type) == 0)
			return rvl_httpd_settings.by_type[i].deadlines;
	return rvl_httpd_settings.deadlines;
}

// Builds a template with its routes and subscribes it to listener updates. Null is returned on any
// failure. The caller's routes share one map with the built-in ones, so a path given twice, or
// "robots.txt" among them, makes the creation fail.
rvl_httpd_t *
rvl_httpd_create(const char *type,
    rvl_httpd_on_accept_handler_t *accept_handler, void *accept_closure,
    const rvl_httpd_route_t *routes, size_t n_route)
{
	char name[256];

	// snprintf returns the length it wanted, so a type of 250 characters fits with the prefix and
	// one of 251 is refused.
	if ((size_t)snprintf(name, sizeof(name), "http/%s", type) >=
	    sizeof(name)) {
		rvl_log(RVL_LOG_ERROR,
		    "HTTPD name %s exceeded maximum length.\n", type);
		return nullptr;
	}
	// The type name, with its NUL, sits at the end of the same allocation, so one free releases
	// both.
	size_t n = strlen(type) + 1;
	auto *h =
	    static_cast<rvl_httpd_t *>(calloc(1, sizeof(rvl_httpd_t) + n));
	if (h == nullptr)
		return nullptr;
	memcpy(h->type, type, n);
	h->accept_handler = accept_handler;
	h->accept_closure = accept_closure;
	pthread_mutex_init(&h->mutex, nullptr);
	LIST_INIT(&h->listeners);
	// calloc runs no constructors, so the map has to be a separate object made with new.
	h->routes = new (std::nothrow)
	    std::unordered_map<std::string, rvl_url_registration *>();
	if (h->routes == nullptr) {
		free(h);
		return nullptr;
	}
	h->routes->reserve(32);
	h->metrics.ns = rvl_metric_ns(httpd_ns, type);
	h->metrics.handlers =
	    h->metrics.ns ? rvl_metric_ns(h->metrics.ns, "handlers") : nullptr;

	bool ok = rvl_httpd_route(h, "robots.txt", url_handler_robots, nullptr,
	    nullptr, RVL_URL_F_ORIGIN_WILDCARD);
	for (size_t i = 0; ok && i < n_route; i++) {
		// Both paths are added after this loop, where a duplicate would make the whole creation
		// fail.
		rvl_assert(strcmp(routes[i].url, "/") != 0 &&
		    strcmp(routes[i].url, "index.html") != 0);
		ok = rvl_httpd_route(h, routes[i].url, routes[i].handler,
		    routes[i].closure, routes[i].cleanup, routes[i].flags);
	}
	ok = ok &&
	    rvl_httpd_route(h, "/", url_handler_index, nullptr, nullptr,
	        RVL_URL_F_ORIGIN_WILDCARD);
	ok = ok &&
	    rvl_httpd_route(h, "index.html", url_handler_index, nullptr,
	        nullptr, RVL_URL_F_ORIGIN_WILDCARD);
	if (!ok) {
		template_free(h);
		return nullptr;
	}
	// Left until last, because listener_event uses the route map as soon as a listener is
	// reported.
	if (!rvl_listener_register(name, listener_event, h)) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to register for listener updates\n");
		template_free(h);
		return nullptr;
	}
	return h;
}

// Adds a route and returns false if memory runs out or the path is taken; the earlier route then
// stays. The path is copied, while the closure is stored as given and must stay valid for as long
// as the route is used.
bool
rvl_httpd_route(rvl_httpd_t *h, const char *url, rvl_url_handler_t *handler,
    void *closure, rvl_url_handler_cleanup_t *cleanup, unsigned int flags)
{
	auto *r = static_cast<rvl_url_registration *>(
	    calloc(1, sizeof(rvl_url_registration)));

	if (r == nullptr)
		return false;
	r->url = strdup(url);
	if (r->url == nullptr) {
		free(r);
		return false;
	}
	r->url_length = strlen(url);
	r->handler = handler;
	r->closure = closure;
	r->cleanup = cleanup;
	r->flags = flags;
	// Metrics are optional here: without them the route works and is not counted.
	if (h->metrics.handlers != nullptr) {
		r->metrics.ns = rvl_metric_ns(h->metrics.handlers, url);
		if (r->metrics.ns != nullptr)
			r->metrics.metric =
			    rvl_metric_counter(r->metrics.ns, "requests");
	}
	// The map may throw when memory runs out. Catching it here frees the entry and lets the caller
	// see a plain false.
	try {
		if (!h->routes->emplace(std::string(url, r->url_length), r)
		         .second) {
			registration_free(r);
			return false;
		}
	} catch (...) {
		registration_free(r);
		return false;
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] Created route %s: %p(%p)\n", (void *)h,
	    url, (void *)handler, closure);
	return true;
}

// Picks the session's route by exact match on the first len bytes of key, with no matching of
// prefixes. Afterwards s->ur is never null, since url_not_found stands in for a miss.
void
httpd_route_select(rvl_httpd_session_t *s, const char *key, size_t len)
{
	rvl_httpd_t *h = s->httpd_listener->httpd;
	rvl_url_registration *r = &url_not_found;

	auto it = h->routes->find(std::string(key, len));
	if (it != h->routes->end()) {
		r = it->second;
		if (r->metrics.metric != nullptr)
			rvl_metric_counter_add(r->metrics.metric, 1);
	}
	// The old route's cleanup needs its closure, so it runs before s->ur is overwritten. Choosing
	// the same route again skips it and keeps the handler's state.
	if (s->ur != r && s->ur != nullptr && s->ur->cleanup != nullptr)
		s->ur->cleanup(&s->request, s->ur->closure, 0);
	s->ur = r;
	s->ur_tsc = 0; // latency histograms are not kept per route yet
}

// Null until a binding has supplied a URL. The string belongs to the template.
const char *
rvl_httpd_url(const rvl_httpd_t *h)
{
	return h->url;
}

const char *
rvl_httpd_type(const rvl_httpd_t *h)
{
	return h->type;
}

rvl_httpd_t *
rvl_httpd_listener_httpd(rvl_httpd_listener_t *b)
{
	return b->httpd;
}

// Null once the listener has been removed, even if sessions still hold the binding.
struct rvl_listener *
rvl_httpd_listener_listener(rvl_httpd_listener_t *b)
{
	return b->listener;
}

// The caller owns the string and releases it with free. The result is null when the listener is
// gone or memory runs out, and a listener without a host name or service gives an empty part in
// its place.
char *
rvl_httpd_listener_url(rvl_httpd_listener_t *b)
{
	char *out = nullptr;
	rvl_listener_t *l = b->listener;

	if (l == nullptr)
		return nullptr;
	if (asprintf(&out, "%s://%s:%s/",
	        rvl_listener_uses_ssl(l) ? "https" : "http",
	        rvl_listener_hostname(l) ?: "",
	        rvl_listener_service(l) ?: "") < 0)
		return nullptr;
	return out;
}

// Relaxed order is enough because the caller must already be covered by a reference, so the count
// cannot be 0 here.
void
rvl_httpd_listener_addref(rvl_httpd_listener_t *b)
{
	__atomic_add_fetch(&b->ref_count, 1, __ATOMIC_RELAXED);
}

// The acquire and release order makes what other threads wrote to the binding visible before the
// last drop. Freeing is deferred, so readers inside an SMR section can finish, but the caller must
// not use b after this.
void
rvl_httpd_listener_delref(rvl_httpd_listener_t *b)
{
	if (__atomic_sub_fetch(&b->ref_count, 1, __ATOMIC_ACQ_REL) == 0)
		rvl_smr_defer(binding_free, b);
}

// The length of the body serves as the mark that the answer was given, so no other state is
// needed. The code used gives status 503.
rvl_url_handler_status_t
rvl_httpd_not_implemented(
    const rvl_httpd_request_t *, rvl_httpd_response_t *response, void *)
{
	// Called once per part for multipart bodies: answer once.
	if (rvl_cbuf_length(*rvl_httpd_response_body_get(response)) == 0) {
		rvl_httpd_response_header_set(
		    response, "Content-Type", "application/json");
		rvl_httpd_response_error_printf(
		    response, RVL_HTTPD_E_STATUS_UNAVAIL, "not implemented");
	}
	return RVL_URL_OK;
}
