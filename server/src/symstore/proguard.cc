// The ProGuard mapping cache: a keyed cache whose loader parses the
// mapping file named by a symbolication identifier.
#include "symstore/proguard.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>

#include "services/cache.h"
#include "base/json_access.h"
#include "symstore/symbolication_id.h"
#include "base/uuid.h"

namespace {

// Wraps the generic cache with callbacks that turn an identifier into a parsed mapping and free it
// again. A get checks the identifier and asks the cache, whose load callback finds the file under
// the context's directory. The entry limit below is shared by the caches of this kind and is read
// at creation, so the subsystem init has to run before the first create for a configured value to
// count.
uint64_t default_entry_count_limit = RVL_CACHE_DEFAULT_LIMIT;

void *
rvl_proguard_cache_entry_load(void *context, const char *key)
{
	auto *ctx = static_cast<rvl_proguard_cache_context_t *>(context);
	char path[4096];
	// No mapping results when the path cannot be built or the file is not readable; the caller of
	// the get sees a null pointer.
	if (!rvl_symbolication_path(
	        path, sizeof path, ctx->path, key, ".proguard") ||
	    access(path, R_OK) != 0)
		return nullptr;
	return proguard_mapping_from_file(path);
}

void
rvl_proguard_cache_entry_destroy(void *, void *mapping)
{
	proguard_mapping_destroy(static_cast<proguard_mapping *>(mapping));
}

// Frees the cache entry as well as its mapping, while the destroy callback above frees the mapping
// alone. The cast needs the record to sit at the very start of rvl_cache_entry_t.
void
rvl_proguard_mapping_reclaim(rvl_ck_entry_t *record)
{
	auto *e = reinterpret_cast<rvl_cache_entry_t *>(record);
	proguard_mapping_destroy(static_cast<proguard_mapping *>(e->object));
	free(e);
}

void
rvl_proguard_cache_entry_context_destroy(void *context)
{
	auto *ctx = static_cast<rvl_proguard_cache_context_t *>(context);
	free(ctx->path);
	free(ctx);
}

} // namespace

void
rvl_proguard_cache_subsystem_init(struct json_object *configuration)
{
	json_object *block, *limit;
	if (configuration == nullptr ||
	    !json_object_object_get_ex(configuration, "proguard", &block) ||
	    !json_object_object_get_ex(block, "entry_count_limit", &limit) ||
	    !json_object_is_type(limit, json_type_int))
		return;
	// Zero or a negative number keeps the previous limit; without this test, -1 would turn into a
	// huge unsigned count.
	int64_t v = json_object_get_int64(limit);
	if (v > 0)
		default_entry_count_limit = (uint64_t)v;
}

rvl_proguard_cache_t *
rvl_proguard_cache_create(const char *directory,
    const rvl_proguard_cache_config_t *config, rvl_error_t *error)
{
	auto *cache = static_cast<rvl_proguard_cache_t *>(
	    calloc(1, sizeof(rvl_proguard_cache_t)));
	auto *ctx = static_cast<rvl_proguard_cache_context_t *>(
	    calloc(1, sizeof(rvl_proguard_cache_context_t)));
	char *path = strdup(directory);
	// The three allocations are checked together; free accepts null, so whichever succeeded are
	// released.
	if (cache == nullptr || ctx == nullptr || path == nullptr) {
		free(cache);
		free(ctx);
		free(path);
		rvl_error_set(error, "Out of memory", ENOMEM);
		return nullptr;
	}
	ctx->path = path;
	// A null config and a zero limit both give the default of 33554432 bytes, which is 32 MiB. The
	// loader does not consult this value; it is kept for rvl_proguard_cache_config_get.
	ctx->config.single_entry_size_limit =
	    config != nullptr && config->single_entry_size_limit != 0
	    ? config->single_entry_size_limit
	    : RVL_PROGUARD_SINGLE_ENTRY_SIZE_LIMIT;
	rvl_cache_config_t cc = {rvl_proguard_cache_entry_destroy,
	    rvl_proguard_cache_entry_load,
	    rvl_proguard_cache_entry_context_destroy,
	    rvl_proguard_mapping_reclaim, default_entry_count_limit,
	    "proguard"};
	cache->cache = rvl_cache_create(ctx, &cc, error);
	if (cache->cache == nullptr) {
		// A failed creation leaves the context with this function, so the path and the context are
		// freed here.
		rvl_proguard_cache_entry_context_destroy(ctx);
		free(cache);
		return nullptr;
	}
	return cache;
}

proguard_mapping *
rvl_proguard_cache_get(
    rvl_proguard_cache_t *cache, const char *symbolication_id)
{
	if (cache == nullptr || symbolication_id == nullptr ||
	    !rvl_is_uuid_string(symbolication_id))
		return nullptr;
	return static_cast<proguard_mapping *>(
	    rvl_cache_get(cache->cache, symbolication_id));
}

void
rvl_proguard_cache_config_get(
    rvl_proguard_cache_config_t *out, const rvl_proguard_cache_t *cache)
{
	auto *ctx = static_cast<const rvl_proguard_cache_context_t *>(
	    rvl_cache_get_context(cache->cache));
	*out = ctx->config;
}

void
rvl_proguard_cache_destroy(rvl_proguard_cache_t *cache)
{
	if (cache == nullptr)
		return;
	// The context went to the cache with its own destroy callback, so only the wrapper is left to
	// free here.
	rvl_cache_destroy(cache->cache);
	free(cache);
}
