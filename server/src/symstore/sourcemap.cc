// Converted source maps: the loader of the converter's JSON form, the
// position lookup and the keyed cache over a project's directory.
#include "symstore/sourcemap.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>

#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"
#include "base/uuid.h"
#include "core/histogram.h"
#include "services/cache.h"
#include "symstore/symbolication_id.h"

// Turns a converted source map into a sorted array of tuples and answers position lookups by
// binary search over it. The loader fills the file and function tables first, because tuples point
// into them, then appends tuples in ascending generated position and gives up the whole mapping on
// a bad entry. The cache functions wrap that loader, keyed by identifier, and time their gets in
// the shared metrics. A mapping owns its tables and tuples, so a location returned by a lookup
// lives no longer than its mapping.
rvl_sourcemap_cache_metrics_t rvl_sourcemap_cache_metrics;

namespace {

// Frees the name, which the tuple owns. The file and function texts belong to the mapping's tables
// and are shared between tuples, so freeing them here would release them twice.
void
tuple_destroy(rvl_sourcemap_mapping_tuple_t *t)
{
	if (t == nullptr)
		return;
	free(t->original.name);
	free(t);
}

// A list of texts ("files", "functions"); an entry that is no string leaves
// none at its index, the first JSON null ends the list.
bool
texts_load(json_object *list, char ***texts, size_t *count)
{
	// The extra slot keeps the allocation non-empty for an empty list, so a null result means
	// failure. Zeroed slots also stand for entries that are not strings.
	size_t n = json_object_array_length(list);
	*texts = static_cast<char **>(calloc(n + 1, sizeof(char *)));
	if (*texts == nullptr)
		return false;
	for (size_t i = 0; i < n; i++) {
		json_object *f = json_object_array_get_idx(list, i);
		if (f == nullptr)
			break;
		(*count)++;
		// This index is already counted, so after a failed strdup the mapping's destroy still
		// walks all the slots filled so far; a null slot is harmless to free.
		if (!json_object_is_type(f, json_type_string))
			continue;
		(*texts)[i] = strdup(json_object_get_string(f));
		if ((*texts)[i] == nullptr)
			return false;
	}
	return true;
}

// One "mappings" entry; false fails the whole file, a null *out skips it.
bool
tuple_load(rvl_sourcemap_mapping_t *m, json_object *entry, size_t file_count,
    rvl_sourcemap_mapping_tuple_t **out)
{
	*out = nullptr;
	if (!json_object_is_type(entry, json_type_array))
		return true;
	size_t values = json_object_array_length(entry);
	// Two values make a segment without a source and six or more a mapped one. Other lengths, such
	// as 0 or 4, are skipped without failing the file.
	if (values != 2 && values < 6)
		return true;
	uint64_t gl, gc, sl, sc;
	int64_t file;
	if (!rvl_json_array_get_uint64(entry, 0, &gl) ||
	    !rvl_json_array_get_uint64(entry, 1, &gc))
		return false;
	// The segment is kept although it has no original: it ends the reach of the one before it,
	// which would otherwise claim its columns in a lookup.
	if (values == 2) {
		auto *t = static_cast<rvl_sourcemap_mapping_tuple_t *>(
		    calloc(1, sizeof(rvl_sourcemap_mapping_tuple_t)));
		if (t == nullptr)
			return false;
		t->obfuscated = {gl, gc};
		t->unmapped = true;
		*out = t;
		return true;
	}
	// The cast makes a negative index huge, so -1 fails the same bound check as an index past the
	// end.
	if (!rvl_json_array_get_int64(entry, 2, &file) ||
	    !rvl_json_array_get_uint64(entry, 3, &sl) ||
	    !rvl_json_array_get_uint64(entry, 4, &sc) ||
	    (uint64_t)file >= file_count)
		return false;
	auto *t = static_cast<rvl_sourcemap_mapping_tuple_t *>(
	    calloc(1, sizeof(rvl_sourcemap_mapping_tuple_t)));
	if (t == nullptr)
		return false;
	t->obfuscated = {gl, gc};
	t->original.line = sl;
	t->original.column = sc;
	// file_count is the length of the JSON array, while the table stops at its first null. With
	// files ["a.js", null, "b.js"] the length is 3 but the table holds 1, so index 2 is accepted
	// and gets no file name.
	t->original.file = (uint64_t)file < m->number_of_file_names
	    ? m->original_file_names[file]
	    : nullptr;
	json_object *name = json_object_array_get_idx(entry, 5);
	if (name != nullptr) {
		t->original.name = strdup(json_object_get_string(name));
		if (t->original.name == nullptr) {
			free(t);
			return false;
		}
	}
	// The seventh value is optional. An index of -1 marks the function as known but leaves it
	// without a name, which differs from a missing value, where function_known stays false.
	// Anything below -1 or past the table fails the file.
	if (json_object_array_get_idx(entry, 6) != nullptr) {
		int64_t fn;
		if (!rvl_json_array_get_int64(entry, 6, &fn) || fn < -1 ||
		    (fn >= 0 && (uint64_t)fn >= m->number_of_function_names)) {
			tuple_destroy(t);
			return false;
		}
		t->original.function_known = true;
		if (fn >= 0)
			t->original.function = m->function_names[fn];
	}
	*out = t;
	return true;
}

// Yields null when no path can be formed, the file is unreadable or its content is refused.
void *
rvl_sourcemap_cache_entry_load(void *context, const char *key)
{
	auto *ctx = static_cast<rvl_sourcemap_cache_context_t *>(context);
	char path[4096];
	if (!rvl_symbolication_path(
	        path, sizeof path, ctx->path, key, ".sourcemap") ||
	    access(path, R_OK) != 0)
		return nullptr;
	return rvl_sourcemap_mapping_from_file(path);
}

void
rvl_sourcemap_cache_entry_destroy(void *, void *mapping)
{
	rvl_sourcemap_mapping_destroy(
	    static_cast<rvl_sourcemap_mapping_t *>(mapping));
}

// Releases the mapping together with the cache entry that holds it. The record must be at the
// start of rvl_cache_entry_t for the cast to hold.
void
rvl_sourcemap_mapping_reclaim(rvl_ck_entry_t *record)
{
	auto *e = reinterpret_cast<rvl_cache_entry_t *>(record);
	rvl_sourcemap_mapping_destroy(
	    static_cast<rvl_sourcemap_mapping_t *>(e->object));
	free(e);
}

void
rvl_sourcemap_cache_entry_context_destroy(void *context)
{
	auto *ctx = static_cast<rvl_sourcemap_cache_context_t *>(context);
	free(ctx->path);
	free(ctx);
}

} // namespace

void
rvl_sourcemap_cache_subsystem_init(void)
{
	rvl_histogram_register(&rvl_sourcemap_cache_metrics.get, nullptr,
	    nullptr, "/cache/sourcemap/get");
	rvl_histogram_register(&rvl_sourcemap_cache_metrics.deobfuscate,
	    nullptr, nullptr, "/cache/sourcemap/deobfuscate");
}

// Also serves a half-loaded mapping: the counts cover just what was stored, and the zeroed struct
// makes tables that were never allocated harmless.
void
rvl_sourcemap_mapping_destroy(rvl_sourcemap_mapping_t *m)
{
	if (m == nullptr)
		return;
	for (size_t i = 0; i < m->number_of_elements; i++)
		tuple_destroy(m->elements[i]);
	free(m->elements);
	for (size_t i = 0; i < m->number_of_file_names; i++)
		free(m->original_file_names[i]);
	free(m->original_file_names);
	for (size_t i = 0; i < m->number_of_function_names; i++)
		free(m->function_names[i]);
	free(m->function_names);
	free(m);
}

rvl_sourcemap_mapping_t *
rvl_sourcemap_mapping_from_file(const char *path)
{
	rvl_error_t e;
	json_object *doc = rvl_json_file_read(-1, path, nullptr, &e);
	if (doc == nullptr)
		return nullptr;
	json_object *files, *mappings, *functions = nullptr;
	auto *m = static_cast<rvl_sourcemap_mapping_t *>(
	    calloc(1, sizeof(rvl_sourcemap_mapping_t)));
	// The order matters: both tables must be complete before tuple_load checks indexes against
	// them. "functions" may be absent, but when present it has to be an array.
	bool ok = m != nullptr && json_object_is_type(doc, json_type_object) &&
	    json_object_object_get_ex(doc, "mappings", &mappings) &&
	    json_object_is_type(mappings, json_type_array) &&
	    json_object_object_get_ex(doc, "files", &files) &&
	    json_object_is_type(files, json_type_array) &&
	    texts_load(
	        files, &m->original_file_names, &m->number_of_file_names) &&
	    (!json_object_object_get_ex(doc, "functions", &functions) ||
	        (json_object_is_type(functions, json_type_array) &&
	            texts_load(functions, &m->function_names,
	                &m->number_of_function_names)));
	if (ok) {
		size_t file_count = json_object_array_length(files);
		size_t n = json_object_array_length(mappings);
		m->elements = static_cast<rvl_sourcemap_mapping_tuple_t **>(
		    calloc(n + 1, sizeof(*m->elements)));
		ok = m->elements != nullptr;
		for (size_t i = 0; ok && i < n; i++) {
			json_object *entry =
			    json_object_array_get_idx(mappings, i);
			if (entry == nullptr)
				break;
			rvl_sourcemap_mapping_tuple_t *t;
			ok = tuple_load(m, entry, file_count, &t);
			// A skipped entry goes on to the next one, while a failure ends the loop through the
			// ok in its condition.
			if (!ok || t == nullptr)
				continue;
			// The lookup is a binary search: an entry out of order
			// would silently hide others, so the file is refused.
			if (m->number_of_elements > 0 &&
			    rvl_sourcemap_original_location_cmp(
			        &m->elements[m->number_of_elements - 1]
			             ->obfuscated,
			        &t->obfuscated) > 0) {
				tuple_destroy(t);
				ok = false;
				continue;
			}
			// Equal positions pass the order check, and the lookup then picks the last of them.
			m->elements[m->number_of_elements++] = t;
		}
	}
	// The document can go now because the texts were duplicated into the mapping.
	json_object_put(doc);
	if (!ok) {
		rvl_sourcemap_mapping_destroy(m);
		return nullptr;
	}
	return m;
}

// Full 64-bit comparison: positions that differ only above the low 32 bits
// are different positions.
int
rvl_sourcemap_original_location_cmp(
    const rvl_sourcemap_obfuscated_location_t *a,
    const rvl_sourcemap_obfuscated_location_t *b)
{
	if (a->line != b->line)
		return a->line < b->line ? -1 : 1;
	if (a->column != b->column)
		return a->column < b->column ? -1 : 1;
	return 0;
}

// A generated position belongs to the segment that starts at it or last
// before it on the same line: a frame's column lies anywhere inside the
// code a segment covers, not only where it starts. A segment of no source
// covers its code too: a frame there has no original.
const rvl_sourcemap_original_location_t *
rvl_sourcemap_deobfuscate(const rvl_sourcemap_mapping_t *m,
    const rvl_sourcemap_obfuscated_location_t *location)
{
	if (m == nullptr || location == nullptr)
		return nullptr;
	// The first entry after the position.
	size_t lo = 0, hi = m->number_of_elements;
	// Entries below lo start at or before the position, those from hi on start after it. With
	// starts (1,0), (1,10), (2,5) and position (1,12), mid 1 moves lo to 2, mid 2 moves hi to 2,
	// and the entry at index 1, (1,10), is the match.
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		if (rvl_sourcemap_original_location_cmp(
		        location, &m->elements[mid]->obfuscated) < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	// The position lies before the first segment, or the mapping is empty; lo - 1 would wrap
	// around.
	if (lo == 0)
		return nullptr;
	const rvl_sourcemap_mapping_tuple_t *t = m->elements[lo - 1];
	// A segment does not reach into the next line: with the starts above, (2,3) also lands on
	// (1,10) and has no original.
	return t->obfuscated.line == location->line && !t->unmapped
	    ? &t->original
	    : nullptr;
}

rvl_sourcemap_cache_t *
rvl_sourcemap_cache_create(const char *directory,
    const rvl_sourcemap_cache_config_t *config, rvl_error_t *error)
{
	auto *cache = static_cast<rvl_sourcemap_cache_t *>(
	    calloc(1, sizeof(rvl_sourcemap_cache_t)));
	auto *ctx = static_cast<rvl_sourcemap_cache_context_t *>(
	    calloc(1, sizeof(rvl_sourcemap_cache_context_t)));
	if (cache == nullptr || ctx == nullptr) {
		free(cache);
		free(ctx);
		rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		return nullptr;
	}
	ctx->path = strdup(directory);
	if (ctx->path == nullptr) {
		free(cache);
		free(ctx);
		rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		return nullptr;
	}
	rvl_cache_config_t cc = {rvl_sourcemap_cache_entry_destroy,
	    rvl_sourcemap_cache_entry_load,
	    rvl_sourcemap_cache_entry_context_destroy,
	    rvl_sourcemap_mapping_reclaim,
	    config != nullptr && config->entry_number_limit != 0
	        ? config->entry_number_limit
	        : RVL_CACHE_DEFAULT_LIMIT,
	    "sourcemap"};
	cache->cache = rvl_cache_create(ctx, &cc, error);
	if (cache->cache == nullptr) {
		// The cache did not take over the context on failure, so it is released here with its
		// path.
		rvl_sourcemap_cache_entry_context_destroy(ctx);
		free(cache);
		return nullptr;
	}
	return cache;
}

rvl_sourcemap_mapping_t *
rvl_sourcemap_cache_get(
    rvl_sourcemap_cache_t *cache, const char *symbolication_id)
{
	if (cache == nullptr || symbolication_id == nullptr ||
	    !rvl_is_uuid_string(symbolication_id))
		return nullptr;
	// The clock starts after the identifier check, so rejected identifiers leave no sample; a load
	// made during the get is part of the time.
	rvl_tsc_t start;
	rvl_histogram_start(&rvl_sourcemap_cache_metrics.get, &start);
	auto *m = static_cast<rvl_sourcemap_mapping_t *>(
	    rvl_cache_get(cache->cache, symbolication_id));
	rvl_histogram_stop(&rvl_sourcemap_cache_metrics.get, start);
	return m;
}

void
rvl_sourcemap_cache_destroy(rvl_sourcemap_cache_t *cache)
{
	if (cache == nullptr)
		return;
	// The context is released through the callback given at creation, which leaves the wrapper to
	// free.
	rvl_cache_destroy(cache->cache);
	free(cache);
}
