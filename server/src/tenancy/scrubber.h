#pragma once
// Data scrubbers: per-project masks over submitted text, either an own
// POSIX extended expression or a built-in detector ("ssn", "ccn", "key"),
// or the request to drop the process environment ("env"). Every match is
// overwritten with '-' so the data keeps its length. Off unless the
// configuration block "data_scrub" enables it.

#include <stddef.h>
#include <stdint.h>

#include "base/error.h"

struct json_object;

#define RVL_SCRUB_FORMAT_MINIDUMP 1u
#define RVL_SCRUB_FORMAT_VXT 2u
#define RVL_SCRUB_FORMAT_JSON 4u
#define RVL_SCRUB_FORMAT_ALL 0xffffffffu

typedef struct rvl_scrubber rvl_scrubber_t;

// What a scrubber is built from (the configuration object's columns).
typedef struct rvl_scrubber_spec {
	int64_t id;
	const char *name;
	int64_t project;
	const char *regexp;
	const char *action;
	const char *builtin;
	const char *format;
	const char *target;
	bool enable;
} rvl_scrubber_spec_t;

void rvl_scrub_subsystem_init(struct json_object *json);
// For tests and the control endpoint: the master switch.
void rvl_scrub_enable_set(bool on);

rvl_scrubber_t *rvl_scrubber_create(
    const rvl_scrubber_spec_t *spec, rvl_error_t *error);
void rvl_scrubber_destroy(rvl_scrubber_t *s);

// text must be NUL-terminated at length; it is changed in place.
size_t rvl_scrub_data(
    const rvl_scrubber_t *s, uint32_t format, char *text, size_t length);
bool rvl_scrub_active(const rvl_scrubber_t *s, uint32_t format);
bool rvl_scrub_active_env(const rvl_scrubber_t *s, uint32_t format);
bool rvl_scrub_compare(const rvl_scrubber_t *s, const rvl_scrubber_t *previous);
uint32_t rvl_scrub_format(int object_format);

void _mox_i_register_scrubber_1(void);
