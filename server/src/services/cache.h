/*
 * Keyed caches: objects looked up by text without a lock, loaded through a
 * callback on a miss, evicted least recently used (preferring entries idle
 * past an age threshold) and reclaimed after an epoch grace period.
 *
 * Lookups run on processing units inside an epoch read section; the objects
 * returned stay valid for that section.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/queue.h>

#include "core/ck_glue.h"
#include "base/error.h"

struct json_object;
struct rvl_metrics_ns;
struct rvl_metrics_counter;

typedef void (*rvl_cache_entry_destroy_fn_t)(void *context, void *object);
typedef void *(*rvl_cache_entry_load_fn_t)(void *context, const char *key);
typedef void (*rvl_cache_context_destroy_fn_t)(void *context);
/* Releases an entry (given by its epoch record) and its object. */
typedef void (*rvl_cache_entry_reclaim_fn_t)(rvl_ck_entry_t *entry);

typedef struct rvl_cache_config {
	rvl_cache_entry_destroy_fn_t destroy;
	rvl_cache_entry_load_fn_t load;
	rvl_cache_context_destroy_fn_t context_destroy;
	rvl_cache_entry_reclaim_fn_t entry_reclaim;
	uint64_t entry_count_limit;    /* 0 means RVL_CACHE_DEFAULT_LIMIT */
	const char *metrics_namespace; /* under "cache"; null for none */
} rvl_cache_config_t;

#define RVL_CACHE_DEFAULT_LIMIT 32

typedef struct rvl_cache_entry {
	rvl_ck_entry_t smr_entry; /* first: the reclaim callback gets it */
	TAILQ_ENTRY(rvl_cache_entry) linkage;
	uint64_t last_access; /* coarse monotonic milliseconds */
	void *object;
	char key[]; /* in the same allocation */
} rvl_cache_entry_t;

typedef struct rvl_cache rvl_cache_t;

/* Reads the "cache" block (thresholds) and registers the "cache" metrics. */
void rvl_cache_subsystem_init(struct json_object *configuration);

rvl_cache_t *rvl_cache_create(
    void *context, const rvl_cache_config_t *config, rvl_error_t *error);
void *rvl_cache_get(rvl_cache_t *cache, const char *key);
void *rvl_cache_get_context(const rvl_cache_t *cache);
/* Reclaims every entry at once; no other thread may use the cache then. */
void rvl_cache_destroy(rvl_cache_t *cache);
