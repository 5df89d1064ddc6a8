/*
 * Looks up objects by text key in a concurrent hash set without locking, and fills misses through
 * the configured load callback. A miss loads outside the mutex, then takes it to check for the key
 * again, make room and insert; a thread that finds the key already present discards its own object
 * and returns the cached one. The set and the list hold the same entries, the set for lookups and
 * the list for the eviction scan. Evicted entries leave both under the mutex but are reclaimed
 * through rvl_smr_call, so callers need to be inside an epoch read section.
 */
#include "services/cache.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "core/ck_containers.h"
#include "core/smr.h"
#include "base/json_access.h"
#include "base/log.h"
#include "core/metrics.h"
#include "base/misc.h"
#include "core/set.h"

TAILQ_HEAD(rvl_cache_entries, rvl_cache_entry);

struct rvl_cache {
	void *context;
	pthread_mutex_t mutex; /* insertions and evictions */
	ck_hs_t map; /* of entry keys; one writer, lock-free readers */
	struct rvl_cache_entries entries; /* most recently inserted first */
	// Length of the entries list; changes only under the mutex, together with the set and the
	// list.
	uint32_t num_entries;
	rvl_cache_config_t config;
	struct {
		rvl_metric_ns_t *metrics_ns; /* null: no metrics */
		rvl_metric_counter_t *requests, *hits, *misses;
	} metrics;
};

namespace {

constexpr unsigned long map_initial_size = 32;

/* Process-wide thresholds, in milliseconds; written once at start-up. */
uint64_t access_update_threshold_ms = 10 * 1000;
uint64_t eviction_threshold_ms = 86400 * 1000;

/* The set holds pointers to the keys stored inside the entries. */
unsigned long
key_hash(const void *key, unsigned long seed)
{
	const char *k = static_cast<const char *>(key);
	return (unsigned long)rvl_murmur_hash64a(k, strlen(k), seed);
}

bool
key_compare(const void *a, const void *b)
{
	return strcmp(static_cast<const char *>(a),
	           static_cast<const char *>(b)) == 0;
}

// Steps back from the key to the entry around it. Valid only for pointers returned by the set,
// never for a caller's own key string.
rvl_cache_entry_t *
entry_of_key(void *key)
{
	return reinterpret_cast<rvl_cache_entry_t *>(
	    static_cast<char *>(key) - offsetof(rvl_cache_entry_t, key));
}

/* The process's "cache" metrics namespace, under the metrics root. */
rvl_metric_ns_t *cache_metrics_ns;

void
count(rvl_metric_counter_t *counter)
{
	if (counter != nullptr)
		rvl_metric_counter_add(counter, 1);
}

// Fails when there is no metrics root or a counter cannot be made, which in turn makes
// rvl_cache_create fail for a configuration that names a namespace.
bool
metrics_register(rvl_cache_t *cache, const char *name)
{
	if (cache_metrics_ns == nullptr && rvl_metric_root != nullptr)
		cache_metrics_ns = rvl_metric_ns(rvl_metric_root, "cache");
	if (cache_metrics_ns == nullptr)
		return false;
	cache->metrics.metrics_ns = rvl_metric_ns(cache_metrics_ns, name);
	if (cache->metrics.metrics_ns == nullptr)
		return false;
	cache->metrics.requests =
	    rvl_metric_counter(cache->metrics.metrics_ns, "requests");
	cache->metrics.hits =
	    rvl_metric_counter(cache->metrics.metrics_ns, "hits");
	cache->metrics.misses =
	    rvl_metric_counter(cache->metrics.metrics_ns, "misses");
	return cache->metrics.requests != nullptr &&
	    cache->metrics.hits != nullptr && cache->metrics.misses != nullptr;
}

// Stores a new access time only once the old one is older than the update threshold, so frequent
// hits do not keep writing to a shared entry. With 10000 ms and a stored 50000, a hit at 60000
// changes nothing and one at 60001 stores 60001. Eviction order is therefore only as fine as this
// threshold.
void
access_refresh(rvl_cache_entry_t *e)
{
	uint64_t now = rvl_msec_since_epoch();
	uint64_t seen = __atomic_load_n(&e->last_access, __ATOMIC_RELAXED);

	if (seen + access_update_threshold_ms >= now)
		return;
	// A failed exchange reloads seen, so the loop ends once another thread has stored this time or
	// a later one; the value never moves backwards.
	while (seen < now) {
		if (__atomic_compare_exchange_n(&e->last_access, &seen, now,
		        true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
			return;
		__builtin_ia32_pause();
	}
}

void *
map_get(rvl_cache_t *cache, const char *key, unsigned long h)
{
	return ck_hs_get(&cache->map, h, key);
}

/* Removes an entry from the set and the list; the caller holds the mutex. */
bool
entry_remove(rvl_cache_t *cache, rvl_cache_entry_t *e)
{
	unsigned long h = CK_HS_HASH(&cache->map, key_hash, e->key);

	// The set goes first: if it refuses, the entry stays in the list and in the count, and the two
	// structures still agree.
	if (ck_hs_remove(&cache->map, h, e->key) == nullptr) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to remove map entry: %s", e->key);
		return false;
	}
	TAILQ_REMOVE(&cache->entries, e, linkage);
	cache->num_entries--;
	return true;
}

/*
 * Makes room for one entry: every entry idle past the eviction threshold
 * goes; when none is, the least recently accessed one does.
 */
void
evict(rvl_cache_t *cache, struct rvl_cache_entries *removed)
{
	// With now at 100000000 and a threshold of 86400000, entries last accessed before 13600000 go.
	// If now is below the threshold the horizon is 0, no unsigned time lies below it, and only the
	// least recently accessed entry can go.
	uint64_t now = rvl_msec_since_epoch();
	uint64_t horizon =
	    now > eviction_threshold_ms ? now - eviction_threshold_ms : 0;
	rvl_cache_entry_t *e, *next, *oldest = nullptr;
	bool any = false;

	for (e = TAILQ_FIRST(&cache->entries); e != nullptr; e = next) {
		// Read before any removal, because joining the removed list overwrites the same linkage.
		next = TAILQ_NEXT(e, linkage);
		uint64_t access =
		    __atomic_load_n(&e->last_access, __ATOMIC_RELAXED);

		if (access < horizon) {
			if (entry_remove(cache, e)) {
				TAILQ_INSERT_TAIL(removed, e, linkage);
				any = true;
			}
			continue;
		}
		if (oldest == nullptr || access < oldest->last_access)
			oldest = e;
	}
	if (!any && oldest != nullptr && entry_remove(cache, oldest))
		TAILQ_INSERT_TAIL(removed, oldest, linkage);
}

} // namespace

void
rvl_cache_subsystem_init(struct json_object *configuration)
{
	json_object *block;

	// Done ahead of the early return, so the namespace exists even without a "cache" block.
	if (rvl_metric_root != nullptr)
		cache_metrics_ns = rvl_metric_ns(rvl_metric_root, "cache");
	if (configuration == nullptr ||
	    !json_object_object_get_ex(configuration, "cache", &block))
		return;
	// Configured in seconds, kept in milliseconds: 30 becomes 30000. Missing, zero or negative
	// values keep the defaults, and the cast widens before multiplying so that large values do not
	// overflow 32 bits.
	int32_t seconds;
	if (rvl_json_get_int(
	        &seconds, block, "entry_access_update_threshold", nullptr) &&
	    seconds > 0)
		access_update_threshold_ms = (uint64_t)seconds * 1000;
	if (rvl_json_get_int(
	        &seconds, block, "entry_eviction_threshold", nullptr) &&
	    seconds > 0)
		eviction_threshold_ms = (uint64_t)seconds * 1000;
}

// The callbacks load, destroy and entry_reclaim are called without a null test and must be set;
// context_destroy may be null. When creation fails, context is not destroyed and remains the
// caller's.
rvl_cache_t *
rvl_cache_create(
    void *context, const rvl_cache_config_t *config, rvl_error_t *error)
{
	auto *cache =
	    static_cast<rvl_cache_t *>(calloc(1, sizeof(rvl_cache_t)));

	if (cache == nullptr) {
		rvl_error_set(error, "Out of memory", errno);
		return nullptr;
	}
	cache->context = context;
	cache->config = *config;
	if (cache->config.entry_count_limit == 0)
		cache->config.entry_count_limit = RVL_CACHE_DEFAULT_LIMIT;
	TAILQ_INIT(&cache->entries);
	if (config->metrics_namespace != nullptr &&
	    !metrics_register(cache, config->metrics_namespace)) {
		free(cache);
		rvl_error_set(error, "Out of memory", ENOMEM);
		return nullptr;
	}

	int err = pthread_mutex_init(&cache->mutex, nullptr);
	if (err != 0) {
		free(cache);
		rvl_error_set(error, "Out of memory", err);
		return nullptr;
	}
	// SPMC mode allows one writer beside many readers, which is why each put and remove after
	// creation happens under the mutex.
	if (!rvl_ck_hs_init(&cache->map, CK_HS_MODE_OBJECT | CK_HS_MODE_SPMC,
	        key_hash, key_compare, map_initial_size)) {
		pthread_mutex_destroy(&cache->mutex);
		free(cache);
		rvl_error_set(error, "Failed to init hash-set", ENOMEM);
		return nullptr;
	}
	return cache;
}

void *
rvl_cache_get(rvl_cache_t *cache, const char *key)
{
	count(cache->metrics.requests);

	unsigned long h = CK_HS_HASH(&cache->map, key_hash, key);
	void *found = map_get(cache, key, h);
	if (found != nullptr) {
		rvl_cache_entry_t *e = entry_of_key(found);

		access_refresh(e);
		count(cache->metrics.hits);
		return e->object;
	}

	count(cache->metrics.misses);
	void *object = cache->config.load(cache->context, key);
	// A failed load is not remembered, so the next lookup of this key calls load again.
	if (object == nullptr)
		return nullptr;

	size_t klen = strlen(key);
	// One block holds the entry and its key: "abc" adds 4 bytes, terminator included.
	auto *entry = static_cast<rvl_cache_entry_t *>(
	    calloc(1, sizeof(rvl_cache_entry_t) + klen + 1));
	if (entry == nullptr) {
		cache->config.destroy(cache->context, object);
		return nullptr;
	}
	memcpy(entry->key, key, klen + 1);
	entry->object = object;
	entry->last_access = rvl_msec_since_epoch();

	struct rvl_cache_entries removed = TAILQ_HEAD_INITIALIZER(removed);
	pthread_mutex_lock(&cache->mutex);

	/* Another unit may have loaded the same key meanwhile: keep its object. */
	found = map_get(cache, key, h);
	if (found != nullptr) {
		void *cached = entry_of_key(found)->object;

		pthread_mutex_unlock(&cache->mutex);
		cache->config.destroy(cache->context, object);
		free(entry);
		return cached;
	}

	// Evicting before inserting keeps the count within the limit: at 32 of 32, one entry leaves
	// and the new one restores 32.
	if (cache->num_entries != 0 &&
	    cache->num_entries >= cache->config.entry_count_limit)
		evict(cache, &removed);

	// The set stores this pointer, so it must be the entry's own copy of the key. Readers can find
	// the entry from here on, hence object and last_access are filled in beforehand.
	bool put = ck_hs_put(&cache->map, h, entry->key);
	if (put) {
		TAILQ_INSERT_HEAD(&cache->entries, entry, linkage);
		cache->num_entries++;
	}
	pthread_mutex_unlock(&cache->mutex);

	/* Lock-free readers may still hold evicted entries' objects. */
	rvl_cache_entry_t *e, *next;
	for (e = TAILQ_FIRST(&removed); e != nullptr; e = next) {
		next = TAILQ_NEXT(e, linkage);
		rvl_smr_call(&e->smr_entry, cache->config.entry_reclaim);
	}

	// The entry never became visible to readers, so it can be freed at once without a grace
	// period. Evictions already made stand.
	if (!put) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to put key %s into the map\n", key);
		cache->config.destroy(cache->context, object);
		free(entry);
		return nullptr;
	}
	return object;
}

void *
rvl_cache_get_context(const rvl_cache_t *cache)
{
	return cache->context;
}

void
rvl_cache_destroy(rvl_cache_t *cache)
{
	rvl_cache_entry_t *e, *next;

	if (cache == nullptr)
		return;
	// Entries are reclaimed directly, without a grace period, and before the context, which is
	// still intact while their callbacks run.
	for (e = TAILQ_FIRST(&cache->entries); e != nullptr; e = next) {
		next = TAILQ_NEXT(e, linkage);
		cache->config.entry_reclaim(&e->smr_entry);
	}
	if (cache->config.context_destroy != nullptr)
		cache->config.context_destroy(cache->context);
	pthread_mutex_destroy(&cache->mutex);
	rvl_ck_hs_destroy(&cache->map);
	free(cache);
}
