#pragma once
// Converted source maps: loading, position lookup and the per-project
// cache that keeps them by symbolication identifier
// ("<directory>/<identifier>.sourcemap").
//
// The converted form is one JSON object:
//   {"files": [name, ...], "functions": [name, ...],
//    "mappings": [[gen_line, gen_col, file_index, src_line, src_col, name,
//                  function], ...]}
// with entries in ascending (gen_line, gen_col) order. An entry of two
// values, [gen_line, gen_col], is a segment of generated code that maps to
// no source (a bundler's glue): positions from it up to the next entry
// have no original. "function", present
// when the converter read the original source, is the index in "functions"
// of the named function enclosing the original position, or -1 for code
// outside any; "functions" and the seventh values may be missing (maps
// without their sources, and files converted before they were written). Coordinate bases, which
// the converter writes and crash reports are looked up in:
//   generated line   1-based
//   generated column 0-based
//   original line    1-based
//   original column  1-based
// (a standard version 3 source map is 0-based throughout; the converter adds
// one to the generated line and to both original coordinates).

#include <stddef.h>
#include <stdint.h>

#include "base/error.h"

struct rvl_cache;
struct rvl_histogram;

typedef struct rvl_sourcemap_obfuscated_location {
	uint64_t line;
	uint64_t column;
} rvl_sourcemap_obfuscated_location_t;

typedef struct rvl_sourcemap_original_location {
	uint64_t line;
	uint64_t column;
	const char *file; // one of the mapping's file names, or none
	char *name;       // owned, or none: the identifier at the position
	// One of the mapping's function names, or none; `function_known` when
	// the source was read, so that none means outside any named function.
	const char *function;
	bool function_known;
} rvl_sourcemap_original_location_t;

typedef struct rvl_sourcemap_mapping_tuple {
	rvl_sourcemap_obfuscated_location_t obfuscated;
	rvl_sourcemap_original_location_t original;
	bool unmapped; // a segment of no source: `original` is empty
} rvl_sourcemap_mapping_tuple_t;

typedef struct rvl_sourcemap_mapping {
	rvl_sourcemap_mapping_tuple_t **elements;
	size_t number_of_elements;
	char **original_file_names; // entries may be none
	size_t number_of_file_names;
	char **function_names;
	size_t number_of_function_names;
} rvl_sourcemap_mapping_t;

typedef struct rvl_sourcemap_cache_config {
	uint64_t entry_number_limit;      // 0: 32
	uint64_t single_entry_size_limit; // not used by the cache
} rvl_sourcemap_cache_config_t;

typedef struct rvl_sourcemap_cache_context {
	char *path;
} rvl_sourcemap_cache_context_t;

typedef struct rvl_sourcemap_cache {
	struct rvl_cache *cache;
} rvl_sourcemap_cache_t;

typedef struct rvl_sourcemap_cache_metrics {
	struct rvl_histogram *get;
	struct rvl_histogram *deobfuscate;
} rvl_sourcemap_cache_metrics_t;
extern rvl_sourcemap_cache_metrics_t rvl_sourcemap_cache_metrics;

// Registers "/cache/sourcemap/get" and "/cache/sourcemap/deobfuscate".
void rvl_sourcemap_cache_subsystem_init(void);

// None when the file is no converted source map, an entry's number does not
// convert, a file or function index is out of range or the entries are out
// of order.
rvl_sourcemap_mapping_t *rvl_sourcemap_mapping_from_file(const char *path);
void rvl_sourcemap_mapping_destroy(rvl_sourcemap_mapping_t *mapping);
// The entry at the position or the last one before it on its line;
// none before the line's first entry. The result belongs to the mapping.
const rvl_sourcemap_original_location_t *rvl_sourcemap_deobfuscate(
    const rvl_sourcemap_mapping_t *mapping,
    const rvl_sourcemap_obfuscated_location_t *location);
int rvl_sourcemap_original_location_cmp(
    const rvl_sourcemap_obfuscated_location_t *a,
    const rvl_sourcemap_obfuscated_location_t *b);

rvl_sourcemap_cache_t *rvl_sourcemap_cache_create(const char *directory,
    const rvl_sourcemap_cache_config_t *config, rvl_error_t *error);
// None for an identifier that is not UUID text. The mapping stays valid
// for the caller's current epoch read section.
rvl_sourcemap_mapping_t *rvl_sourcemap_cache_get(
    rvl_sourcemap_cache_t *cache, const char *symbolication_id);
// Releases every entry at once: only after a grace period.
void rvl_sourcemap_cache_destroy(rvl_sourcemap_cache_t *cache);
