// Companion services: their configuration, the signed registration of this
// server with each of them and its timer, their descriptions, and the
// authentication of a service by its shared secret.
#include "http/svclayer/service.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <unordered_map>

#include <curl/curl.h>
#include <json-c/json.h>
#include <qf/json.h>

#include "base/cbuf.h"
#include "base/curl_glue.h"
#include "base/digest.h"
#include "base/json_access.h"
#include "base/log.h"
#include "core/pu.h"
#include "core/smr.h"
#include "core/timer.h"
#include "http/httpd.h"
#include "http/rest.h"
#include "http/svclayer.h"

// Turns service descriptors into repeated, signed registrations and checks logins coming the other
// way. A descriptor enters at rvl_service_reconcile, becomes a checked configuration, and either
// creates a service or replaces the configuration of the one already bearing that name.
// registration_send then posts a request, registration_result records the outcome and rearms the
// timer, and the timer sends again. That outcome also decides whether the service's endpoint is
// advertised. Requests to register now are queued to the layer's unit, because a transfer blocks.
// Logins share only the configured secret with this cycle and keep their own table of used nonces.
rvl_service_intervals rvl_service_schedule;

namespace {

// Outgoing registrations block the layer's unit for at most these.
#define SERVICE_CONNECT_TIMEOUT_MS 500L
// Curl counts the connect time within this limit, so one registration holds the unit for about 2 s
// at worst, not 2.5 s. Services are sent to one after another: four that never accept a connection
// cost about 4 * 500 ms = 2 s.
#define SERVICE_TRANSFER_TIMEOUT_MS 2000L
#define SERVICE_LOG_BODY_MAX 256

int64_t
wall_now(void)
{
	return (int64_t)time(nullptr);
}

void
hex_of(char out[65], const uint8_t hmac[RVL_SHA256_LEN])
{
	// Each snprintf writes two digits and a terminator that the next round overwrites. The byte
	// 0x0a at i = 1 gives "0a" in out[2] and out[3]; the last terminator lands in out[64], hence
	// the 65 characters.
	for (int i = 0; i < RVL_SHA256_LEN; i++)
		snprintf(out + 2 * i, 3, "%02x", hmac[i]);
}

bool
hex_parse(const char *text, uint8_t out[RVL_SHA256_LEN])
{
	// The exact length is checked first, so the loop below can index the text without looking for
	// its end. Missing text counts as malformed.
	if (text == nullptr || strlen(text) != 2 * RVL_SHA256_LEN)
		return false;
	for (int i = 0; i < RVL_SHA256_LEN; i++) {
		unsigned int v = 0;
		for (int j = 0; j < 2; j++) {
			char c = text[2 * i + j];
			unsigned int d;
			if (c >= '0' && c <= '9')
				d = (unsigned int)(c - '0');
			else if (c >= 'a' && c <= 'f')
				d = (unsigned int)(c - 'a' + 10);
			else if (c >= 'A' && c <= 'F')
				d = (unsigned int)(c - 'A' + 10);
			else
				return false;
			// The high digit comes first: "a7" gives 10, then 10 * 16 + 7 = 167. Both letter cases
			// are accepted, and a bad character fails the whole parse, possibly with out partly
			// filled.
			v = v * 16 + d;
		}
		out[i] = (uint8_t)v;
	}
	return true;
}

// The text belongs to the configuration current at the call, so use it at once or hold the
// configuration, as registration_send does; service_update may replace it.
const char *
name_of(const rvl_service *s)
{
	return rvl_service_cfg_get(s)->name.c_str();
}

void
timer_rearm(rvl_service *s, int64_t seconds)
{
	// rvl_service_destroy sets this flag before it frees the timer and nulls the pointer, so the
	// test must come before s->timer is used.
	if (s->flags.load() & RVL_SERVICE_F_DESTROYING) {
		rvl_log(RVL_LOG_DEBUG,
		    "[%s] Ignored timer rearm for destroying service.\n",
		    name_of(s));
		return;
	}
	// The layer's next scan arms it again (service_update).
	if (!rvl_io_timer_rearm(s->timer, seconds, name_of(s)))
		return;
	rvl_log(RVL_LOG_DEBUG, "[%s] Service timer rearmed for +%lu.\n",
	    name_of(s), (unsigned long)seconds);
}

// A service that has registered before retries at the "failing" interval; one that never has keeps
// the "first" interval.
int64_t
retry_interval(const rvl_service *s)
{
	return s->reg.last_success.load() != 0 ? rvl_service_schedule.failing
	                                       : rvl_service_schedule.first;
}

// The reply of a companion service to a registration.
bool
registration_reply_check(
    CURLcode rc, const char *curl_error, rvl_cbuf_t *reply, rvl_error_t *error)
{
	// The error buffer starts out empty and curl may leave it so, in which case the general text
	// for the code is used instead.
	if (rc != CURLE_OK)
		return rvl_error_set(error,
		    curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc),
		    (int)rc);
	size_t n = 0;
	const char *text = reply != nullptr ? rvl_cbuf_memory(reply, &n) : "";
	json_object *doc = rvl_json_parse_len(text, n);
	if (doc == nullptr)
		return rvl_error_set(
		    error, "non-json registration response", EINVAL);
	json_object *status;
	// Only an object whose "status" is exactly the string "ok" passes; {"status":true} or
	// {"status":"OK"} is a failure. The status text belongs to doc, so it is compared before doc
	// is released.
	bool ok = json_object_is_type(doc, json_type_object) &&
	    json_object_object_get_ex(doc, "status", &status) &&
	    json_object_is_type(status, json_type_string) &&
	    strcmp(json_object_get_string(status), "ok") == 0;
	json_object_put(doc);
	if (!ok)
		return rvl_error_set(error,
		    "registration response does not indicate status ok",
		    EINVAL);
	return true;
}

void
registration_result(rvl_service *s, bool ok, const rvl_error_t *error)
{
	const char *name = name_of(s);
	rvl_log(RVL_LOG_DEBUG, "[%s] registration %s%s%s\n", name,
	    ok ? "successful" : "failure", ok ? "" : ": ",
	    ok ? "" : rvl_error_message(error));
	// Cleared on both outcomes: while pending is nonzero, registration_send refuses to send and
	// the service would never register again.
	s->reg.pending.store(0);
	if (ok) {
		s->reg.last_success.store(wall_now());
		timer_rearm(s, rvl_service_schedule.heartbeat);
		s->flags.fetch_and(~RVL_SERVICE_F_REG_FAILING);
		return;
	}
	// While this flag is set, rvl_service_advertisement returns nothing, so clients stop being
	// given the endpoint until a registration succeeds. The failure count, time and message are
	// kept after a success, as history.
	s->flags.fetch_or(RVL_SERVICE_F_REG_FAILING);
	s->reg.failure_count.fetch_add(1);
	s->reg.last_failure.store(wall_now());
	{
		// The message is a string, not an atomic like the counters, so it shares this lock with
		// rvl_service_json.
		std::lock_guard<std::mutex> g(s->reg.msg_mtx);
		s->reg.failure_msg = rvl_error_message(error);
	}
	timer_rearm(s, retry_interval(s));
}

// Sends one registration and handles its reply, on the layer's unit (the
// transfer blocks the unit for at most the timeouts above).
void
registration_send(const rvl_service_ptr &s)
{
	// Holding the configuration keeps name, secret and URL parts valid and consistent throughout
	// the transfer, even if service_update installs a new one meanwhile.
	rvl_service_cfg_ptr cfg = rvl_service_cfg_get(s.get());
	const char *name = cfg->name.c_str();
	// A copy: the transfer below may outlast the endpoint's text.
	const std::string rest_copy = rvl_rest_url();
	const char *rest = !rest_copy.empty() ? rest_copy.c_str() : nullptr;
	rvl_error_t error = {};

	// Returns without touching the timer: service_timer has already rearmed it before calling, so
	// a missing REST URL only skips this round.
	if (s->reg.pending.load() != 0 || rest == nullptr ||
	    (s->flags.load() & RVL_SERVICE_F_DESTROYING))
		return;
	char nonce[2 * RVL_SHA256_LEN + 1], hmac_hex[65];
	uint8_t hmac[RVL_SHA256_LEN];
	if (!rvl_hmac_gen(cfg->secret.c_str(), nonce, hmac, &error)) {
		rvl_log(RVL_LOG_DEBUG, "[%s] HMAC generation failed: %s\n",
		    name, rvl_error_message(&error));
		timer_rearm(s.get(), rvl_service_schedule.failing);
		return;
	}
	hex_of(hmac_hex, hmac);
	int length = 0;
	// The signature covers the nonce alone; the action and the URL are sent beside it.
	rvl_cbuf_t *body = rvl_cbuf_create_printf(256, &length,
	    "{\"action\":\"register\",\"nonce\":\"%s\",\"hmac\":\"%s\","
	    "\"url\":\"%s\"}",
	    nonce, hmac_hex, rest);
	if (body == nullptr) {
		rvl_log(RVL_LOG_INFO, "[%s] failed to send registration: %s\n",
		    name, rvl_strerror(ENOMEM));
		timer_rearm(s.get(), rvl_service_schedule.failing);
		return;
	}
	std::string url = cfg->server + cfg->resource + "/service";
	CURL *curl = curl_easy_init();
	rvl_cbuf_t *reply = rvl_cbuf_create(1024);
	if (curl == nullptr || reply == nullptr) {
		rvl_log(RVL_LOG_INFO, "[%s] failed to send registration: %s\n",
		    name, rvl_strerror(ENOMEM));
		if (curl != nullptr)
			curl_easy_cleanup(curl);
		if (reply != nullptr)
			rvl_cbuf_destroy(reply);
		rvl_cbuf_destroy(body);
		timer_rearm(s.get(), rvl_service_schedule.failing);
		return;
	}
	// Set only once the early returns are past, since from here on registration_result is sure to
	// run and clear it. Setting it earlier would leave it stuck after a failed allocation.
	s->reg.pending.store(wall_now());
	struct curl_slist *headers =
	    curl_slist_append(nullptr, "Content-Type: application/json");
	char curl_error[CURL_ERROR_SIZE] = "";
	curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
	curl_easy_setopt(curl, CURLOPT_POST, 1L);
	curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
	curl_easy_setopt(
	    curl, CURLOPT_CONNECTTIMEOUT_MS, SERVICE_CONNECT_TIMEOUT_MS);
	curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, SERVICE_TRANSFER_TIMEOUT_MS);
	// Keeps curl from using signals for its timeouts, which would be unsafe in a program with
	// several threads.
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
	rvl_curl_read_setup(curl, body, false);
	rvl_curl_write_setup(curl, &reply);
	// The HMAC answers for the secret: it stays out of the log.
	rvl_log(RVL_LOG_DEBUG,
	    "[%s] sending %d byte request: "
	    "{\"action\":\"register\",\"nonce\":\"%s\",\"url\":\"%s\"}\n",
	    url.c_str(), length, nonce, rest);
	CURLcode rc = curl_easy_perform(curl);
	size_t n = 0;
	const char *text = rvl_cbuf_memory(reply, &n);
	// The precision bounds the print to the bytes received, at most 256, so the reply needs no
	// terminator.
	rvl_log(RVL_LOG_DEBUG, "[%s] %zu byte response: %.*s\n", url.c_str(), n,
	    (int)(n < SERVICE_LOG_BODY_MAX ? n : SERVICE_LOG_BODY_MAX),
	    text != nullptr ? text : "");
	bool ok = registration_reply_check(rc, curl_error, reply, &error);
	registration_result(s.get(), ok, &error);
	// Freed only now: curl uses the header list and the error buffer during the transfer, and the
	// reply check reads both the buffer and the reply.
	curl_slist_free_all(headers);
	curl_easy_cleanup(curl);
	rvl_cbuf_destroy(reply);
	rvl_cbuf_destroy(body);
}

// The timer's payload: a weak reference, so that a timer firing after its
// service was destroyed finds nothing.
typedef std::weak_ptr<rvl_service> timer_payload;

void
service_timer(rvl_io_timer_t *timer)
{
	// The timer's payload is a slot holding a pointer to the weak reference, hence the two levels.
	auto *weak =
	    *static_cast<timer_payload **>(rvl_io_timer_payload(timer));
	// The strong reference obtained here also keeps the service alive through the blocking send
	// below.
	rvl_service_ptr s = weak->lock();

	if (s == nullptr || (s->flags.load() & RVL_SERVICE_F_DESTROYING))
		return;
	// Rearmed before sending, so the cycle goes on even when registration_send returns early. A
	// completed attempt rearms it again with the interval its result calls for.
	timer_rearm(s.get(),
	    s->reg.last_success.load() != 0 ? rvl_service_schedule.heartbeat
	                                    : rvl_service_schedule.first);
	if (s->reg.pending.load() == 0)
		registration_send(s);
}

bool
service_startup(const rvl_service_ptr &s, rvl_error_t *error)
{
	// The slot holds only a pointer because a weak_ptr needs its constructor and destructor run;
	// rvl_service_destroy deletes the object. http_create arms the timer only after this function
	// has filled the slot, which service_timer reads without a null check.
	s->timer = rvl_io_timer_delay_create(
	    rvl_service_schedule.first, service_timer, sizeof(timer_payload *));
	if (s->timer == nullptr) {
		rvl_error_set(error, rvl_strerror(errno), errno);
		rvl_log(RVL_LOG_ERROR, "[%s] timer create failed: %s\n",
		    name_of(s.get()), rvl_error_message(error));
		return false;
	}
	*static_cast<timer_payload **>(rvl_io_timer_payload(s->timer)) =
	    new timer_payload(s);
	return true;
}

void
cfg_log(const char *what, const void *id, const rvl_service_cfg &c)
{
	// The shared secret itself never reaches a log: only its length.
	rvl_log(RVL_LOG_DEBUG,
	    "[%p/%s] %s: proxy=%s server='%s' resource='%s' "
	    "secret=<%zu bytes> gen=%u\n",
	    id, c.name.c_str(), what, c.proxy ? "true" : "false",
	    c.server.c_str(), c.resource.c_str(), c.secret.size(),
	    c.generation);
}

bool
http_create(const rvl_service_cfg_ptr &cfg, rvl_error_t *error)
{
	auto s = std::make_shared<rvl_service>();
	std::atomic_store(&s->cfg, cfg);
	cfg_log("Service created", s.get(), *cfg);
	// The caller gets the general "failed to start"; the detailed cause has already been logged by
	// service_startup. The service is not activated in that case.
	if (!service_startup(s, error)) {
		s->flags.fetch_or(RVL_SERVICE_F_START_FAILED);
		return rvl_error_set(error, "failed to start", EINVAL);
	}
	rvl_svclayer_service_activate(s);
	if (!rvl_io_timer_arm(s->timer))
		rvl_log(RVL_LOG_ERROR,
		    "[%s] Cannot arm the registration timer: %s; retrying at "
		    "the next scan\n",
		    name_of(s.get()), rvl_strerror(errno));
	// The first registration goes out at once rather than after the first interval; its result
	// then sets the timer.
	registration_send(s);
	return true;
}

bool
service_update(const rvl_service_ptr &s, const rvl_service_cfg_ptr &cfg,
    rvl_error_t *error)
{
	rvl_service_cfg_ptr old = rvl_service_cfg_get(s.get());
	if (old->name != cfg->name)
		return rvl_error_set(error, "name may not change", EINVAL);
	// Of two descriptors with one name in the same generation, the first wins. This holds for a
	// service just created too, since its configuration carries the current generation.
	if (old->generation == cfg->generation)
		return rvl_error_set(
		    error, "already updated in current generation", EINVAL);
	// The configuration is swapped whole, so a reader holding the old one keeps a consistent set
	// of values.
	std::atomic_store(&s->cfg, cfg);
	cfg_log("updated config", s.get(), *cfg);
	// Recovers from an earlier failure to arm. A timer already running is left alone, so an update
	// does not delay the next registration.
	if (!rvl_io_timer_is_armed(s->timer))
		timer_rearm(s.get(), retry_interval(s.get()));
	return true;
}

// Login nonces accepted, with the time they stop being accepted anyway.
std::mutex seen_mtx;
// Keyed by the nonce alone, so a nonce accepted from one service is refused from every other as
// well.
std::unordered_map<std::string, int64_t> seen_nonces;

// "<Unix seconds>-<at least 16 characters>", within the window of now.
bool
login_nonce_fresh(const char *nonce, int64_t now, int64_t *expiry)
{
	char *end = nullptr;
	// strtoll reports overflow through errno but never clears it on success, so an old error would
	// otherwise reject a good nonce.
	errno = 0;
	long long t = strtoll(nonce, &end, 10);
	if (errno != 0 || end == nonce || *end != '-' || strlen(end + 1) < 16)
		return false;
	// With now = 1000, times from 700 to 1300 pass. A nonce stamped 1300 expires at 1600, the last
	// second this test accepts it.
	if (t < now - RVL_SVCLAYER_LOGIN_WINDOW ||
	    t > now + RVL_SVCLAYER_LOGIN_WINDOW)
		return false;
	*expiry = (int64_t)t + RVL_SVCLAYER_LOGIN_WINDOW;
	return true;
}

// Remembers the nonce; false when it was accepted before.
bool
login_nonce_take(const char *nonce, int64_t now, int64_t expiry)
{
	std::lock_guard<std::mutex> g(seen_mtx);
	// Entries go only once their expiry is strictly past: one expiring at 1600 is still held at
	// 1600, when login_nonce_fresh would accept it, and dropped from 1601. The sweep on each login
	// keeps the table to nonces that are still usable.
	for (auto it = seen_nonces.begin(); it != seen_nonces.end();)
		it = it->second < now ? seen_nonces.erase(it) : std::next(it);
	// emplace does not replace an existing key, so its flag is false for a repeat. Testing and
	// inserting under one lock lets just one of two simultaneous logins through.
	return seen_nonces.emplace(nonce, expiry).second;
}

} // namespace

rvl_service_cfg_ptr
rvl_service_cfg_get(const rvl_service *s)
{
	return std::atomic_load(&s->cfg);
}

rvl_service_cfg_ptr
rvl_service_cfg_create(const char *name, const char *server,
    const char *resource, const char *secret, bool proxy, rvl_error_t *error)
{
	const struct {
		const char *value, *missing, *empty;
	} fields[] = {
	    {name, "missing name", "empty name"},
	    {server, "missing server", "empty server"},
	    {resource, "missing resource", "empty resource"},
	    {secret, "missing secret", "empty secret"},
	};
	// Runs before the code below reads the strings, which relies on them being present and not
	// empty.
	for (const auto &f : fields) {
		if (f.value == nullptr) {
			rvl_error_set(error, f.missing, EINVAL);
			return nullptr;
		}
		if (f.value[0] == '\0') {
			rvl_error_set(error, f.empty, EINVAL);
			return nullptr;
		}
	}
	if (resource[0] != '/') {
		rvl_error_set(error, "resource must begin with /", EINVAL);
		return nullptr;
	}
	if (strncmp(server, "http://", 7) != 0 &&
	    strncmp(server, "https://", 8) != 0) {
		rvl_error_set(error, "invalid server", EINVAL);
		return nullptr;
	}
	auto c = std::make_shared<rvl_service_cfg>();
	c->generation = rvl_svclayer_generation();
	c->proxy = proxy;
	c->name = name;
	c->server = server;
	if (c->server.back() == '/')
		c->server.pop_back();
	c->resource = resource;
	c->secret = secret;
	return c;
}

bool
rvl_service_reconcile(json_object *d, rvl_error_t *error)
{
	// The order here is not the parameter order of rvl_service_cfg_create, so the call below
	// passes values 0, 2, 3, 1.
	const char *keys[] = {"name", "secret", "server", "resource"};
	const char *missing[] = {"missing name", "missing secret",
	    "missing server", "missing resource"};
	const char *values[4];
	for (int i = 0; i < 4; i++) {
		json_object *v;
		if (!json_object_object_get_ex(d, keys[i], &v) ||
		    !json_object_is_type(v, json_type_string))
			return rvl_error_set(error, missing[i], EINVAL);
		values[i] = json_object_get_string(v);
	}
	json_object *proxy;
	if (!json_object_object_get_ex(d, "proxy", &proxy) ||
	    !json_object_is_type(proxy, json_type_boolean))
		return rvl_error_set(error, "missing proxy", EINVAL);
	rvl_service_cfg_ptr cfg = rvl_service_cfg_create(values[0], values[2],
	    values[3], values[1], json_object_get_boolean(proxy), error);
	if (cfg == nullptr)
		return false;
	// The configuration is checked in full before the lookup, so a bad descriptor leaves an
	// existing service as it was.
	rvl_service_ptr s = rvl_svclayer_service_get(values[0]);
	if (s != nullptr)
		return service_update(s, cfg, error);
	return http_create(cfg, error);
}

void
rvl_service_destroy(const rvl_service_ptr &s)
{
	// Set first, so that sends and rearms started from now on stop at the flag.
	s->flags.fetch_or(RVL_SERVICE_F_DESTROYING);
	rvl_svclayer_service_deactivate(s.get());
	// Timer and payload are freed only on the layer's unit, where service_timer could otherwise be
	// using them. The reference is deleted before the timer because its address is stored in the
	// timer's payload.
	if (s->timer != nullptr && rvl_svclayer_on_unit()) {
		delete *static_cast<timer_payload **>(
		    rvl_io_timer_payload(s->timer));
		rvl_io_timer_destroy(s->timer);
		s->timer = nullptr;
	}
}

void
rvl_service_restart(const rvl_service_ptr &s, const char *reason)
{
	rvl_log(
	    RVL_LOG_INFO, "[%s] Restarting: %s\n", name_of(s.get()), reason);
	// A heap copy of the reference keeps the service alive until the queued call runs, which then
	// deletes it. A lambda passed as a plain function cannot capture, so the copy travels as the
	// argument.
	auto *held = new rvl_service_ptr(s);
	rvl_svclayer_pu_send(
	    [](void *cl) -> void * {
		    auto *p = static_cast<rvl_service_ptr *>(cl);
		    registration_send(*p);
		    delete p;
		    return nullptr;
	    },
	    held, nullptr);
}

void
rvl_service_ravlend_register(struct rvl_service *one)
{
	if (rvl_rest_url().empty())
		return;
	rvl_service_ptr *held = nullptr;
	if (one != nullptr) {
		// Turns the raw pointer into an owning reference and checks that it is still the active
		// service of that name; a replaced or deactivated one is ignored.
		rvl_service_ptr s = rvl_svclayer_service_get(name_of(one));
		if (s.get() != one)
			return;
		held = new rvl_service_ptr(s);
	} else {
		rvl_svclayer_alldescriptors_reset();
	}
	rvl_svclayer_pu_send(
	    [](void *cl) -> void * {
		    auto *p = static_cast<rvl_service_ptr *>(cl);
		    if (p != nullptr) {
			    registration_send(*p);
			    delete p;
		    } else {
			    // The list is read when the call runs, so it reflects the services active then,
			    // not when it was queued.
			    for (const auto &s : rvl_svclayer_services())
				    registration_send(s);
		    }
		    return nullptr;
	    },
	    held, nullptr);
}

std::string
rvl_service_advertisement(const rvl_service *s)
{
	// A service that has not yet completed a first attempt has neither flag and is advertised
	// already.
	if (s->flags.load() &
	    (RVL_SERVICE_F_REG_FAILING | RVL_SERVICE_F_DESTROYING))
		return "";
	rvl_service_cfg_ptr c = rvl_service_cfg_get(s);
	return c->proxy ? c->resource : c->server + c->resource;
}

void
rvl_service_json(qf_json_writer *w, const rvl_service *s, bool detail)
{
	rvl_service_cfg_ptr c = rvl_service_cfg_get(s);
	uint32_t flags = s->flags.load();
	// A failed start outranks the other flags. "active" means only that no failure is recorded, so
	// it also covers a service still waiting for its first reply.
	const char *state = (flags & RVL_SERVICE_F_START_FAILED) ? "failed"
	    : (flags & (RVL_SERVICE_F_REG_FAILING | RVL_SERVICE_F_DESTROYING))
	    ? "down"
	    : "active";
	std::string endpoint = rvl_service_advertisement(s);

	qf_json_object_begin(w);
	qf_json_object_field(w, "name", QF_JSON_NUL_TERMINATED);
	qf_json_string(w, c->name.data(), c->name.size());
	qf_json_object_field(w, "state", QF_JSON_NUL_TERMINATED);
	qf_json_string(w, state, QF_JSON_NUL_TERMINATED);
	if (!endpoint.empty()) {
		qf_json_object_field(w, "endpoint", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, endpoint.data(), endpoint.size());
	}
	if (detail) {
		qf_json_object_field(w, "registration", QF_JSON_NUL_TERMINATED);
		qf_json_object_begin(w);
		qf_json_object_field(w, "last_success", QF_JSON_NUL_TERMINATED);
		qf_json_int(w, s->reg.last_success.load());
		qf_json_object_field(w, "pending", QF_JSON_NUL_TERMINATED);
		qf_json_int(w, s->reg.pending.load());
		qf_json_object_field(w, "failures", QF_JSON_NUL_TERMINATED);
		qf_json_uint(w, s->reg.failure_count.load());
		qf_json_object_field(w, "last_failure", QF_JSON_NUL_TERMINATED);
		qf_json_int(w, s->reg.last_failure.load());
		{
			std::lock_guard<std::mutex> g(
			    const_cast<std::mutex &>(s->reg.msg_mtx));
			if (!s->reg.failure_msg.empty()) {
				qf_json_object_field(w, "last_failure_msg",
				    QF_JSON_NUL_TERMINATED);
				qf_json_string(w, s->reg.failure_msg.data(),
				    s->reg.failure_msg.size());
			}
		}
		qf_json_object_end(w);
		// The secret is deliberately absent from this block.
		qf_json_object_field(w, "config", QF_JSON_NUL_TERMINATED);
		qf_json_object_begin(w);
		qf_json_object_field(w, "proxy", QF_JSON_NUL_TERMINATED);
		qf_json_bool(w, c->proxy);
		qf_json_object_field(w, "server", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, c->server.data(), c->server.size());
		qf_json_object_field(w, "resource", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, c->resource.data(), c->resource.size());
		qf_json_object_end(w);
	}
	qf_json_object_end(w);
}

json_object *
rvl_svclayer_services_to_json(void)
{
	json_object *a = json_object_new_array();
	if (a == nullptr)
		return nullptr;
	bool ok = true;
	for (const auto &s : rvl_svclayer_services()) {
		json_object *o = json_object_new_object();
		bool in = o != nullptr;
		rvl_json_put_text(o, "name", name_of(s.get()), &in);
		std::string endpoint = rvl_service_advertisement(s.get());
		if (!endpoint.empty())
			rvl_json_put_text(o, "endpoint", endpoint.c_str(), &in);
		rvl_json_push(a, o, &ok);
		// One entry that could not be built fails the whole list, so the caller gets a complete
		// array or null, never a shortened one. The caller releases the array.
		ok = ok && in;
	}
	if (ok)
		return a;
	json_object_put(a);
	return nullptr;
}

rvl_svclayer_auth_t
rvl_svclayer_authenticate(const char *name, const char *hmac, const char *nonce,
    char server_hmac[65], char server_nonce[65], const char **reason)
{
	// Both answers start empty, so the failure returns leave no half-filled proof behind.
	server_hmac[0] = server_nonce[0] = '\0';
	rvl_service_ptr s = rvl_svclayer_service_get(name);
	if (s == nullptr) {
		*reason = "unknown service name";
		return RVL_SVCLAYER_AUTH_UNKNOWN;
	}
	rvl_service_cfg_ptr c = rvl_service_cfg_get(s.get());
	uint8_t given[RVL_SHA256_LEN], mine[RVL_SHA256_LEN];
	rvl_error_t error = {};
	// The nonce is checked as text exactly as received, and a malformed signature gets the same
	// reason as a wrong one.
	if (!hex_parse(hmac, given) ||
	    !rvl_hmac_check(c->secret.c_str(), nonce, given, &error)) {
		*reason = "hmac mismatch";
		return RVL_SVCLAYER_AUTH_FAILED;
	}
	if (!rvl_hmac_gen(c->secret.c_str(), server_nonce, mine, &error)) {
		server_nonce[0] = '\0';
		*reason = "HMAC generation failed";
		return RVL_SVCLAYER_AUTH_FAILED;
	}
	hex_of(server_hmac, mine);
	return RVL_SVCLAYER_AUTH_OK;
}

bool
rvl_svclayer_login(const rvl_httpd_request *request, bool *success)
{
	const char *name =
	    rvl_httpd_request_header_get(request, "X-Service-Name");
	const char *nonce =
	    rvl_httpd_request_header_get(request, "X-Service-Nonce");
	const char *hmac =
	    rvl_httpd_request_header_get(request, "X-Service-HMAC");

	*success = false;
	if (name == nullptr || nonce == nullptr || hmac == nullptr)
		return false;
	char server_hmac[65], server_nonce[65];
	const char *reason = nullptr;
	int64_t now = wall_now(), expiry = 0;
	// The order matters: the nonce is recorded only after the signature and the time have passed,
	// so a rejected request neither uses up a nonce nor grows the table. The first branch is empty
	// because reason is already set.
	if (rvl_svclayer_authenticate(name, hmac, nonce, server_hmac,
	        server_nonce, &reason) != RVL_SVCLAYER_AUTH_OK) {
	} else if (!login_nonce_fresh(nonce, now, &expiry)) {
		reason = "stale or malformed nonce";
	} else if (!login_nonce_take(nonce, now, expiry)) {
		reason = "nonce already used";
	} else {
		*success = true;
	}
	if (!*success)
		rvl_log(RVL_LOG_DEBUG, "failure: %s\n", reason);
	// True means that a service login was attempted, even a failed one; the caller must look at
	// *success.
	return true;
}
