#pragma once
// The fixed order in which start-up brings every subsystem up.

#include <stddef.h>

struct json_object;

struct rvl_initialiser {
	const char *name;
	// Returns false only for the initialisers whose result start-up
	// checks; the others report and exit on their own.
	bool (*init)(struct json_object *json);
	// Logged at EMERG before exiting with status 1 when init fails; NULL
	// when the initialiser has logged the cause itself.
	const char *failure;
};

extern const struct rvl_initialiser rvl_initialisers[];
extern const size_t rvl_initialisers_count;

// Runs every initialiser in order on the calling (main) thread.
void rvl_initialisers_run(struct json_object *json);
