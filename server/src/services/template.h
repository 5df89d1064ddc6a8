/*
 * Time templates: query texts holding "$now" and "$now.minus(N)" expressions
 * that are filled in with the evaluation time each time the query runs.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <json-c/json.h>

#include "base/error.h"

/*
 * The configuration object graph's error record, which compiling reports
 * into. Until the graph's own header exists, the same two members here.
 */
#if __has_include("mox/mox.h")
#include "mox/mox.h"
#else
struct mox_error {
	const char *message; /* static text, not owned */
	int error;
};
#endif

#define RVL_TEMPLATE_MAX_VAR 32

typedef struct rvl_template_var {
	size_t offset; /* start of the expression in the query */
	size_t len;    /* length of the whole expression */
} rvl_template_var_t;

typedef struct rvl_template {
	char *name;
	char *query;
	char *payload; /* may be null; carried for the owner */
	rvl_template_var_t *variables;
	uint32_t n_variables;
} rvl_template_t;

typedef struct rvl_template_bound_var {
	char *value;
} rvl_template_bound_var_t;

typedef struct rvl_template_eval_ctx {
	time_t now;
	rvl_template_bound_var_t *variables;
	uint32_t n_variables;
} rvl_template_eval_ctx_t;

/* Compiles the "$now" pattern; exits with status 1 when that fails. */
void rvl_template_subsystem_init(struct json_object *configuration);

rvl_template_t *rvl_template_create(const char *name, const char *query,
    const char *payload, struct mox_error *error);
void rvl_template_destroy(rvl_template_t *t);

void rvl_template_eval_ctx_init_at(rvl_template_eval_ctx_t *ctx, time_t epoch);
void rvl_template_eval_ctx_deinit(rvl_template_eval_ctx_t *ctx);

/* Returns the query text with every expression replaced, owned by the caller. */
char *rvl_template_eval(const rvl_template_t *t,
    const rvl_template_eval_ctx_t *ctx, rvl_error_t *error);
