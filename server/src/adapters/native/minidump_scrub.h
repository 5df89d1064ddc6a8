/*
 * Scrubbing of uploaded minidumps, in place and before commit: directory
 * parts of module and memory-map paths are masked, the environment may be
 * wiped, and the project's scrubbers run over memory, register contexts and
 * the values of the "KVLS" trailer. The dump's size and layout never change.
 */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "base/error.h"

struct rvl_buffer;
struct rvl_object;

/* What the scrub asks of the project's scrubbers. */
typedef struct minidump_scrubbers {
	bool wipe_environ;
	/* Scrubs [start, end) in place; the number of strings scrubbed. */
	size_t (*scrub)(
	    void *closure, char *start, char *end, bool url_encoded);
	void *closure;
} minidump_scrubbers_t;

/* The scrub of the bytes of one payload (trailer included). */
bool minidump_scrub_bytes(uint8_t *mem, size_t size,
    const minidump_scrubbers_t *scrubbers, size_t *scrubbed,
    rvl_error_t *error);

/* The scrub with the scrubbers of the object's project; true at once when
 * none applies to minidumps. */
bool minidump_scrub(
    struct rvl_object *obj, struct rvl_buffer *buf, rvl_error_t *error);
