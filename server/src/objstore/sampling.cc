// Backoff sampling sets: the "sampling" block, groups, the accept/reject
// decision, status and reset.
#include "objstore/sampling.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>
#include <qf/json.h>

#include "base/invariant.h"
#include "base/log.h"
#include "base/string_array.h"

namespace {

// Limits how often events of one group get through: the more a group has had accepted, the longer
// it must wait for the next. rvl_sampling_subsystem_init reads the global configuration,
// rvl_sampling_set_create ties a configuration and type-specific operations to a hash set, and
// rvl_sampling_set_event decides on each event, creating its group on first sight. Lookups go
// through a key built on the stack and take no lock; only insertion does, and the group counters
// are atomics. Status and reset find groups by the same lookup. A rejection is recognised by
// EAGAIN together with this text.
constexpr const char kBackoffTriggered[] = "Backoff triggered for event";

// Groups are stored behind their set's operations, so the hash set's own
// callbacks (which get no closure) can reach them when it grows.
struct group_node {
	const rvl_sampling_ops_t *ops;
	rvl_sampling_group_t group; // flexible identifier follows
};

// Process-wide state. Group times are stored as seconds since start, which lets them fit in 32
// bits.
struct {
	struct timespec start;
	bool keep_private;
	bool keep_whitelisted;
	rvl_sampling_config_t global_cfg;
} sampling_ctx;

int
coarse_clock(struct timespec *ts)
{
	// The coarse clock is cheap to read but advances only with the kernel tick, which is enough
	// for whole seconds.
	return clock_gettime(CLOCK_REALTIME_COARSE, ts);
}

rvl_sampling_clock_fn *sampling_clock = coarse_clock;

uint32_t
sampling_time(void)
{
	struct timespec now;
	sampling_clock(&now);
	int64_t d = now.tv_sec - sampling_ctx.start.tv_sec;
	// Rounds down to full seconds: from 100.9 to 103.1 the seconds differ by 3, but only 2 have
	// fully passed.
	if (now.tv_nsec < sampling_ctx.start.tv_nsec)
		d--;
	return (uint32_t)d;
}

unsigned long
node_hash(const void *p, unsigned long seed)
{
	auto *n = static_cast<const group_node *>(p);
	return n->ops->hash(&n->group, seed);
}

bool
node_compare(const void *a, const void *b)
{
	auto *x = static_cast<const group_node *>(a);
	auto *y = static_cast<const group_node *>(b);
	// Nodes of one set carry the same operations, so either node's would do. The hash set expects
	// true for equal.
	return x->ops->compare(&x->group, &y->group);
}

// A probe with the identifier, on the caller's stack.
struct probe {
	// Room for a node with the longest identifier. lookup copies without checking, so its callers
	// must keep the length within RVL_SAMPLING_ID_MAX.
	alignas(group_node) unsigned char bytes[sizeof(group_node) +
	    RVL_SAMPLING_ID_MAX];
	group_node *
	node()
	{
		return reinterpret_cast<group_node *>(bytes);
	}
};

group_node *
lookup(rvl_sampling_set_t *set, probe *p, const void *id, size_t len)
{
	// The probe serves only as the search key. The result is the stored group or null, and does
	// not point into the probe.
	group_node *n = p->node();
	n->ops = set->ops;
	n->group.id_len = (uint32_t)len;
	n->group.last_accept = 0;
	n->group.count = 0;
	memcpy(n->group.id, id, len);
	unsigned long h = CK_HS_HASH(&set->buckets, node_hash, n);
	return static_cast<group_node *>(ck_hs_get(&set->buckets, h, n));
}

// Resolves a key string to its group.
group_node *
key_group(
    rvl_sampling_set_t *set, const char *key, probe *p, rvl_error_t *error)
{
	char text[1024];
	// Leaves room for the terminator: 1023 characters fit, 1024 are refused.
	if (strlen(key) >= sizeof text) {
		rvl_error_set(error, "key string too long", EINVAL);
		return nullptr;
	}
	strcpy(text, key);
	char *words[32];
	size_t n = 0;
	// Splits the copy at spaces in place, so "  a b " gives the two words "a" and "b". An empty
	// key gives no words, and str_to_id decides what that means.
	for (char *s = text; *s != '\0';) {
		while (*s == ' ')
			s++;
		if (*s == '\0')
			break;
		// Tested only once another word has begun, so trailing spaces after the 32nd word are
		// accepted.
		if (n == 32) {
			rvl_error_set(error, "too many substrings", EINVAL);
			return nullptr;
		}
		words[n++] = s;
		while (*s != '\0' && *s != ' ')
			s++;
		if (*s == ' ')
			*s++ = '\0';
	}
	unsigned char id[RVL_SAMPLING_ID_MAX];
	// Passed in as the capacity and replaced by the identifier's length.
	size_t len = sizeof id;
	if (!set->ops->str_to_id(id, &len, set, words, n, error))
		return nullptr;
	group_node *g = lookup(set, p, id, len);
	if (g == nullptr)
		rvl_error_set(error, "Unknown sampling group", ENOENT);
	return g;
}

void
group_status(qf_json_writer *w, rvl_sampling_set_t *set, const group_node *g)
{
	qf_json_object_begin(w);
	if (set->ops->group_status_json != nullptr)
		set->ops->group_status_json(w, set, &g->group);
	// The two values are read separately, so under concurrent events they may belong to different
	// moments.
	qf_json_object_field(w, "count", QF_JSON_NUL_TERMINATED);
	qf_json_uint(w, __atomic_load_n(&g->group.count, __ATOMIC_RELAXED));
	qf_json_object_field(w, "last_accept", QF_JSON_NUL_TERMINATED);
	// Turns the stored offset back into seconds since the epoch: a start of 1000 and an offset of
	// 20 give 1020.
	qf_json_uint(w,
	    (uint64_t)sampling_ctx.start.tv_sec +
	        __atomic_load_n(&g->group.last_accept, __ATOMIC_RELAXED));
	qf_json_object_end(w);
}

void
group_reset(group_node *g)
{
	// The group stays in the set. Its next event counts as the first again and falls in the first
	// step, whose interval is 0, so it is accepted.
	__atomic_store_n(
	    &g->group.last_accept, sampling_time(), __ATOMIC_RELEASE);
	__atomic_store_n(&g->group.count, 0, __ATOMIC_RELEASE);
}

bool
read_u32(json_object *o, const char *key, uint32_t *out)
{
	json_object *v;
	// A missing key leaves the output alone, so the caller's preset value stands.
	if (!json_object_object_get_ex(o, key, &v))
		return false;
	// Read as 64 bits and then clamped: -5 becomes 0 and 5000000000 becomes UINT32_MAX, instead of
	// wrapping.
	int64_t x = json_object_get_int64(v);
	*out = x < 0 ? 0 : x > UINT32_MAX ? UINT32_MAX : (uint32_t)x;
	return true;
}

} // namespace

void
rvl_sampling_clock_set(rvl_sampling_clock_fn *fn)
{
	sampling_clock = fn != nullptr ? fn : coarse_clock;
	// The start moves along with the clock. Times already stored in groups still count from the
	// old start, so the clock should be changed before groups exist.
	sampling_clock(&sampling_ctx.start);
}

const rvl_sampling_config_t *
rvl_sampling_global_config(void)
{
	return &sampling_ctx.global_cfg;
}

bool
rvl_sampling_configured(void)
{
	// The step count doubles as the marker: it is 0 until a configuration has been read.
	return sampling_ctx.global_cfg.n_backoffs > 0;
}

bool
rvl_sampling_config_init(rvl_sampling_config_t *config, uint32_t reset_interval,
    uint32_t buckets, uint32_t n_backoffs, rvl_error_t *error)
{
	config->reset_interval = reset_interval;
	config->n_buckets = buckets;
	config->n_backoffs = n_backoffs;
	// At least one element is requested, because calloc may return null for zero elements and that
	// would look like a failure.
	config->backoffs = static_cast<rvl_sampling_backoff_t *>(calloc(
	    n_backoffs == 0 ? 1 : n_backoffs, sizeof(rvl_sampling_backoff_t)));
	if (config->backoffs == nullptr)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	return true;
}

bool
rvl_sampling_config_backoff_set(rvl_sampling_config_t *config, uint32_t index,
    uint32_t count, uint32_t interval, rvl_error_t *error)
{
	rvl_assert(index < config->n_backoffs);
	// Steps must be set in ascending order, as each total builds on the one before; a zero total
	// shows a step that was skipped.
	rvl_assert(index == 0 || config->backoffs[index - 1].total != 0);
	if (count == 0)
		return rvl_error_set(
		    error, "Backoff count must be non-zero", EINVAL);
	// The first step must have interval 0, so that a new group's first event passes; each later
	// step must have a non-zero one.
	if ((index == 0) != (interval == 0))
		return rvl_error_set(
		    error, "Invalid interval for backoff", EINVAL);
	config->backoffs[index].interval = interval;
	// Totals are cumulative: counts of 3, 3, 5 and 5 are stored as 3, 6, 11 and 16.
	config->backoffs[index].total =
	    (index == 0 ? 0 : config->backoffs[index - 1].total) + count;
	return true;
}

void
rvl_sampling_subsystem_init(struct json_object *json)
{
	json_object *block, *v;

	// Taken even when no sampling is configured, since sampling_time measures from it for any set.
	sampling_clock(&sampling_ctx.start);
	if (!json_object_object_get_ex(json, "sampling", &block) ||
	    !json_object_object_get_ex(block, "type", &v))
		return;
	sampling_ctx.keep_private = false;
	sampling_ctx.keep_whitelisted = false;
	// Read before the type is checked, so these switches apply to other types as well. The
	// configuration says what to process and the fields say what to keep, hence the negation.
	json_object *ms;
	if (json_object_object_get_ex(block, "missing_symbols", &ms)) {
		json_object *b;
		if (json_object_object_get_ex(ms, "process_whitelisted", &b))
			sampling_ctx.keep_whitelisted =
			    !json_object_get_boolean(b);
		if (json_object_object_get_ex(ms, "process_private", &b))
			sampling_ctx.keep_private = !json_object_get_boolean(b);
	}
	if (!json_object_is_type(v, json_type_string) ||
	    strcmp(json_object_get_string(v), "backoff") != 0)
		return;
	uint32_t buckets = 0, reset = 0;
	read_u32(block, "buckets", &buckets);
	read_u32(block, "reset_interval", &reset);
	if (buckets == 0)
		buckets = 512;
	if (reset == 0)
		reset = 86400;
	// Pairs of count and interval in seconds: three events at once, three more at least 15 seconds
	// apart, five at 60 and five at 3600. After those 16 the group waits for the reset interval.
	static const uint32_t defaults[][2] = {
	    {3, 0}, {3, 15}, {5, 60}, {5, 3600}};
	json_object *arr = nullptr;
	bool have = json_object_object_get_ex(block, "backoffs", &arr) &&
	    json_object_is_type(arr, json_type_array);
	// A "backoffs" value that is not an array is treated as absent and gives the defaults, while
	// an empty array is fatal.
	size_t n = have ? json_object_array_length(arr) : 4;
	if (have && n == 0) {
		rvl_log(RVL_LOG_EMERG, "Zero-length backoff array.\n");
		rvl_exit_failure();
	}
	rvl_error_t e = {};
	rvl_sampling_config_t *cfg = &sampling_ctx.global_cfg;
	free(cfg->backoffs); // read once at start-up; tests read it again
	if (!rvl_sampling_config_init(cfg, reset, buckets, (uint32_t)n, &e)) {
		rvl_log(RVL_LOG_EMERG, "Failed to init config: %s\n",
		    rvl_error_message(&e));
		rvl_exit_failure();
	}
	for (uint32_t i = 0; i < n; i++) {
		// The index falls back to 0 past the fourth step, which keeps a longer configured array
		// from reading beyond the table; its values are replaced below.
		uint32_t count = defaults[i < 4 ? i : 0][0],
		         interval = defaults[i < 4 ? i : 0][1];
		if (have) {
			json_object *step = json_object_array_get_idx(arr, i);
			// Cleared so that defaults do not leak into configured steps. A missing count then
			// stays 0 and is refused.
			count = interval = 0;
			read_u32(step, "count", &count);
			read_u32(step, "interval", &interval);
		}
		if (!rvl_sampling_config_backoff_set(
		        cfg, i, count, interval, &e)) {
			rvl_log(RVL_LOG_EMERG, "Error setting backoff %u: %s\n",
			    i, rvl_error_message(&e));
			rvl_exit_failure();
		}
	}
	rvl_log(RVL_LOG_INFO, "Configured backoff sampling with %u backoffs.\n",
	    (unsigned)n);
}

bool
rvl_sampling_keep_missing_symbols(bool has_whitelisted, bool has_private)
{
	// Each condition needs both its input and its switch; with both switches off the answer is
	// false.
	return (has_whitelisted && sampling_ctx.keep_whitelisted) ||
	    (has_private && sampling_ctx.keep_private);
}

rvl_sampling_set_t *
rvl_sampling_set_create(const rvl_sampling_config_t *config,
    const rvl_sampling_ops_t *ops, void *closure, rvl_error_t *error)
{
	if (config == nullptr) {
		if (!rvl_sampling_configured()) {
			rvl_error_set(error, "Sampling not configured", ENXIO);
			return nullptr;
		}
		config = &sampling_ctx.global_cfg;
	}
	auto *set = static_cast<rvl_sampling_set_t *>(
	    calloc(1, sizeof(rvl_sampling_set_t)));
	if (set == nullptr) {
		rvl_error_set(error, rvl_strerror(errno), errno);
		return nullptr;
	}
	set->closure = closure;
	// The configuration is pointed to and not copied, so it has to outlive the set.
	set->config = config;
	set->ops = ops;
	pthread_mutex_init(&set->lock, nullptr);
	// SPMC mode allows readers alongside one writer at a time, which is why insertions take the
	// set's lock and lookups do not.
	if (!rvl_ck_hs_init(&set->buckets, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC,
	        node_hash, node_compare, config->n_buckets)) {
		free(set);
		rvl_error_set(error, "Unable to initialize backoffs", ENOMEM);
		return nullptr;
	}
	return set;
}

void
rvl_sampling_set_destroy(rvl_sampling_set_t *set)
{
	if (set == nullptr)
		return;
	ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
	void *v;
	// Frees the groups along with the set, so no other thread may still be using it. The closure
	// is left to its owner.
	while (ck_hs_next(&set->buckets, &it, &v))
		free(v);
	rvl_ck_hs_destroy(&set->buckets);
	pthread_mutex_destroy(&set->lock);
	free(set);
}

bool
rvl_sampling_sampled_out(const rvl_error_t *error)
{
	// The code alone could come from another failure, so the text is compared as well.
	return error != nullptr && rvl_error_code(error) == EAGAIN &&
	    strcmp(rvl_error_message(error), kBackoffTriggered) == 0;
}

bool
rvl_sampling_set_event(
    rvl_sampling_set_t *set, const void *id, size_t len, rvl_error_t *error)
{
	// Without a set there is no limit, and each event is accepted.
	if (set == nullptr)
		return true;
	if (len > RVL_SAMPLING_ID_MAX) {
		__atomic_add_fetch(&set->failures, 1, __ATOMIC_RELAXED);
		return rvl_error_set(
		    error, "sampling group identifier too long", EINVAL);
	}
	uint32_t t = sampling_time();
	probe p;
	group_node *g = lookup(set, &p, id, len);
	uint32_t count = 1, elapsed = 0;
	bool fresh = false;
	if (g == nullptr) {
		// The set keeps the pointer, so the new group needs heap memory and cannot be the probe on
		// the stack.
		auto *n =
		    static_cast<group_node *>(malloc(sizeof(group_node) + len));
		if (n == nullptr) {
			__atomic_add_fetch(&set->failures, 1, __ATOMIC_RELAXED);
			return rvl_error_set(error, rvl_strerror(errno), errno);
		}
		n->ops = set->ops;
		n->group.id_len = (uint32_t)len;
		n->group.last_accept = t;
		n->group.count = 1;
		memcpy(n->group.id, id, len);
		unsigned long h = CK_HS_HASH(&set->buckets, node_hash, n);
		pthread_mutex_lock(&set->lock);
		fresh = ck_hs_put(&set->buckets, h, n);
		pthread_mutex_unlock(&set->lock);
		if (fresh) {
			g = n;
		} else {
			// Another unit inserted it meanwhile.
			free(n);
			// Counts insertions that did not take place, not lookups that found nothing.
			__atomic_add_fetch(&set->misses, 1, __ATOMIC_RELAXED);
			g = lookup(set, &p, id, len);
			// ck_hs_put also fails when the table cannot grow; then there is no group from another
			// unit to find either.
			if (g == nullptr) {
				__atomic_add_fetch(
				    &set->failures, 1, __ATOMIC_RELAXED);
				return rvl_error_set(error,
				    "Internal error looking up group", EINVAL);
			}
		}
	}
	if (!fresh) {
		// The event is counted before the decision, so concurrent callers each get a number of
		// their own. A rejection takes it back below.
		count =
		    __atomic_add_fetch(&g->group.count, 1, __ATOMIC_ACQ_REL);
		elapsed = t -
		    __atomic_load_n(&g->group.last_accept, __ATOMIC_ACQUIRE);
		// Measured from the last accepted event, as rejections leave last_accept alone. With
		// 86400, a gap of 86401 seconds starts the group over at the first step.
		if (elapsed > set->config->reset_interval) {
			__atomic_store_n(
			    &g->group.last_accept, t, __ATOMIC_RELEASE);
			__atomic_store_n(&g->group.count, 1, __ATOMIC_RELEASE);
			count = 1;
			elapsed = 0;
		}
	}
	// The first step whose total covers the count applies. With totals 3, 6, 11 and 16, the 4th
	// event uses the second step, and the 17th finds none and keeps the maximum, so it is refused
	// until the reset interval has passed.
	uint32_t interval = UINT32_MAX;
	for (uint32_t i = 0; i < set->config->n_backoffs; i++) {
		if (set->config->backoffs[i].total >= count) {
			interval = set->config->backoffs[i].interval;
			break;
		}
	}
	// A gap equal to the interval is enough. If a 4th event comes after 10 seconds where 15 are
	// needed, the count returns to 3 and the next event is tried as the 4th again.
	if (elapsed < interval) {
		__atomic_sub_fetch(&g->group.count, 1, __ATOMIC_ACQ_REL);
		__atomic_add_fetch(&set->rejects, 1, __ATOMIC_RELAXED);
		return rvl_error_set(error, kBackoffTriggered, EAGAIN);
	}
	__atomic_add_fetch(&set->accepts, 1, __ATOMIC_RELAXED);
	uint32_t last =
	    __atomic_load_n(&g->group.last_accept, __ATOMIC_ACQUIRE);
	// Moves the time forward only. A failed exchange reloads last, and the loop ends once another
	// unit has stored the same or a later time.
	while (t > last &&
	    !__atomic_compare_exchange_n(&g->group.last_accept, &last, t, false,
	        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		;
	return true;
}

bool
rvl_sampling_set_status_json(rvl_sampling_set_t *set, qf_json_writer *w,
    const struct rvl_string_array *keys, rvl_error_t *error)
{
	const rvl_sampling_config_t *c = set->config;

	qf_json_object_begin(w);
	qf_json_object_field(w, "reset_interval", QF_JSON_NUL_TERMINATED);
	qf_json_uint(w, c->reset_interval);
	qf_json_object_field(w, "backoffs", QF_JSON_NUL_TERMINATED);
	qf_json_array_begin(w);
	for (uint32_t i = 0; i < c->n_backoffs; i++) {
		qf_json_array_element(w);
		qf_json_object_begin(w);
		qf_json_object_field(w, "count", QF_JSON_NUL_TERMINATED);
		// Undoes the running totals, so 3, 6, 11 and 16 are shown as the configured 3, 3, 5 and 5.
		qf_json_uint(w,
		    c->backoffs[i].total -
		        (i == 0 ? 0 : c->backoffs[i - 1].total));
		qf_json_object_field(w, "interval", QF_JSON_NUL_TERMINATED);
		qf_json_uint(w, c->backoffs[i].interval);
		qf_json_object_end(w);
	}
	qf_json_array_end(w);
	const struct {
		const char *name;
		uint32_t *v;
	} counters[] = {
	    {"misses", &set->misses},
	    {"failures", &set->failures},
	    {"accepts", &set->accepts},
	    {"rejects", &set->rejects},
	};
	for (const auto &k : counters) {
		qf_json_object_field(w, k.name, QF_JSON_NUL_TERMINATED);
		qf_json_uint(w, __atomic_load_n(k.v, __ATOMIC_RELAXED));
	}
	if (set->ops->status_json != nullptr)
		set->ops->status_json(w, set);
	qf_json_object_field(w, "groups", QF_JSON_NUL_TERMINATED);
	qf_json_array_begin(w);
	if (keys != nullptr && keys->n_strings > 0) {
		for (size_t i = 0; i < keys->n_strings; i++) {
			probe p;
			// Each key has its own error, so an unknown one yields an entry with "id" and "error"
			// while the others are still reported.
			rvl_error_t e = {};
			group_node *g =
			    key_group(set, keys->strings[i], &p, &e);
			qf_json_array_element(w);
			if (g != nullptr) {
				group_status(w, set, g);
				continue;
			}
			qf_json_object_begin(w);
			qf_json_object_field(w, "id", QF_JSON_NUL_TERMINATED);
			qf_json_string(
			    w, keys->strings[i], QF_JSON_NUL_TERMINATED);
			qf_json_object_field(
			    w, "error", QF_JSON_NUL_TERMINATED);
			qf_json_string(
			    w, rvl_error_message(&e), QF_JSON_NUL_TERMINATED);
			qf_json_object_end(w);
		}
	} else {
		ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
		void *v;
		// This iterator may run while another thread inserts, so the listing does not take the
		// set's lock.
		while (ck_hs_next_spmc(&set->buckets, &it, &v)) {
			qf_json_array_element(w);
			group_status(w, set, static_cast<group_node *>(v));
		}
	}
	qf_json_array_end(w);
	qf_json_object_end(w);
	(void)error;
	return true;
}

bool
rvl_sampling_set_reset(rvl_sampling_set_t *set,
    const struct rvl_string_array *keys, rvl_error_t *error)
{
	if (!rvl_sampling_configured())
		return rvl_error_set(error, "Sampling not configured", ENXIO);
	if (keys != nullptr && keys->n_strings > 0) {
		for (size_t i = 0; i < keys->n_strings; i++) {
			probe p;
			group_node *g =
			    key_group(set, keys->strings[i], &p, error);
			// Stops at the first key that cannot be resolved; groups named before it have already
			// been reset.
			if (g == nullptr)
				return false;
			group_reset(g);
		}
		return true;
	}
	// With no keys given, all groups in the set are reset.
	ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
	void *v;
	while (ck_hs_next_spmc(&set->buckets, &it, &v))
		group_reset(static_cast<group_node *>(v));
	return true;
}

const unsigned char *
rvl_sampling_group_id(const rvl_sampling_group_t *group, size_t *len)
{
	*len = group->id_len;
	// The identifier is raw bytes inside the group without a terminator, so it must be read by its
	// length and only while the group exists.
	return group->id;
}

void *
rvl_sampling_set_private(rvl_sampling_set_t *set)
{
	return set->closure;
}
