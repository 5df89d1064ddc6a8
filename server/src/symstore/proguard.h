#pragma once
// Per-project caches of converted ProGuard mappings, loaded by symbolication
// identifier from "<directory>/<identifier>.proguard".
//
// A mapping returned by rvl_proguard_cache_get stays valid for the caller's
// current epoch read section: an evicted mapping is released only after the
// grace period.

#include <stdint.h>

#include "base/error.h"
#include <proguard/proguard.h>

struct json_object;
struct rvl_cache;

#define RVL_PROGUARD_SINGLE_ENTRY_SIZE_LIMIT 33554432ull

typedef struct rvl_proguard_cache_config {
	// Largest accepted ProGuard upload in bytes; 0 means the default.
	uint64_t single_entry_size_limit;
} rvl_proguard_cache_config_t;

typedef struct rvl_proguard_cache_context {
	char *path;
	rvl_proguard_cache_config_t config;
} rvl_proguard_cache_context_t;

typedef struct rvl_proguard_cache {
	struct rvl_cache *cache;
} rvl_proguard_cache_t;

// Reads "proguard"."entry_count_limit": a positive integer replaces the
// number of mappings every cache created afterwards keeps (32).
void rvl_proguard_cache_subsystem_init(struct json_object *configuration);
rvl_proguard_cache_t *rvl_proguard_cache_create(const char *directory,
    const rvl_proguard_cache_config_t *config, rvl_error_t *error);
// None for an identifier that is not a UUID text: identifiers come from
// crash reports and name a file.
proguard_mapping *rvl_proguard_cache_get(
    rvl_proguard_cache_t *cache, const char *symbolication_id);
void rvl_proguard_cache_config_get(
    rvl_proguard_cache_config_t *out, const rvl_proguard_cache_t *cache);
// Releases every entry at once: only when no unit can use the cache any
// more (after a grace period).
void rvl_proguard_cache_destroy(rvl_proguard_cache_t *cache);
