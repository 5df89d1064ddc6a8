#pragma once
// Reference counts with optional tracking of every holder (function, line
// and identity), for debugging leaks and double releases.

#include <stddef.h>
#include <stdint.h>

struct json_object;

struct rvl_reference {
	struct rvl_reference *linkage;
	const char *fn;
	size_t line;
	const void *ctx;
};

typedef struct rvl_refcount {
	uint32_t count;
	unsigned int lock;          // guards list
	struct rvl_reference *list; // newest first, only while tracking
} rvl_refcount_t;

// Tracking is on when "refcount" holds "tracking": true.
void rvl_refcount_subsystem_init(struct json_object *json);
void rvl_refcount_configure(struct json_object *json); // the work of the above
void rvl_refcount_tracking_set(bool on);

void rvl_refcount_init(
    rvl_refcount_t *refs, const char *fn, size_t line, const void *ctx);
unsigned int rvl_refcount_add(
    rvl_refcount_t *refs, const char *fn, size_t line, const void *ctx);
unsigned int rvl_refcount_del(
    rvl_refcount_t *refs, const char *fn, size_t line, const void *ctx);
// Releases ctx's reference only while exactly `held` references are held
// (ctx's among them): false, and nothing released, when the count differs.
// A holder that decides from the count what to do before it lets go reads
// the object while its own reference still keeps it.
bool rvl_refcount_del_from(rvl_refcount_t *refs, uint32_t held, const char *fn,
    size_t line, const void *ctx);
