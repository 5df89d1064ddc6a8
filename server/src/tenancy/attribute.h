#pragma once
// The attribute registry of a project: built-in and custom attributes, one
// column each in the project's attribute database; the store operations
// through which committed objects write their values; the names submitters
// used that have no column ("disabled" attributes, bounded per project);
// the built-in query templates; and the JSON description of the columns.

#include <stddef.h>
#include <stdint.h>

#include "base/error.h"

struct rvl_cbuf;
struct rvl_project;

// At most this many disabled names are remembered per project; later ones
// are counted and dropped.
#define RVL_ATTRIBUTE_DISABLED_MAX 1024

typedef struct rvl_attribute_set rvl_attribute_set_t;

rvl_attribute_set_t *rvl_attribute_set_create(void);
void rvl_attribute_set_destroy(rvl_attribute_set_t *set);
// Adds the built-in attributes and opens (or makes) their columns. False
// when one cannot be had (memory, its column's files: a full disk is
// ENOSPC): a project is never without one.
bool rvl_attribute_defaults(struct rvl_project *p, rvl_error_t *error);
uint32_t rvl_attribute_set_count(rvl_attribute_set_t *set, uint32_t flags);
uint64_t rvl_attribute_disabled_dropped(rvl_attribute_set_t *set);

// A custom attribute (from its configuration object).
bool rvl_attribute_insert(struct rvl_project *p, const char *label,
    const char *format, const char *description, const char *type,
    rvl_error_t *error);
// Its column's files are removed unless `unlink` is false: the column then
// stays in the project's store, for the attribute made again.
bool rvl_attribute_remove(struct rvl_project *p, const char *label,
    rvl_error_t *error, bool unlink = true);

bool rvl_attribute_store_int(struct rvl_project *p, const char *name,
    uint64_t row, uint64_t value, rvl_error_t *error);
bool rvl_attribute_store_bool(struct rvl_project *p, const char *name,
    uint64_t row, bool value, rvl_error_t *error);
// len (size_t)-1: the value is NUL-terminated.
bool rvl_attribute_store_str(struct rvl_project *p, const char *name,
    uint64_t row, const char *value, size_t len, uint32_t *flags,
    int64_t timestamp, rvl_error_t *error);
bool rvl_attribute_clear_row(
    struct rvl_project *p, const char *name, uint64_t row, rvl_error_t *error);
bool rvl_attribute_clear(char *failed, size_t size, struct rvl_project *p,
    uint64_t row, rvl_error_t *error);

// "select", "unique" or "watcher"; NULL for other names.
const char *rvl_attribute_query(rvl_attribute_set_t *set, const char *name);

// flags bit 0: also the disabled names.
bool rvl_attribute_set_json(
    struct rvl_cbuf **b, struct rvl_project *p, uint32_t flags);

// Installs the store operations as the object writer's attribute store.
void rvl_attribute_provider_install(void);

void _mox_i_register_attribute_1(void);
