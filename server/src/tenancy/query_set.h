#pragma once
// Saved queries: named sets of up to 32 query documents with time
// variables, stored per project, listed, and run together on the query
// units with one combined answer.

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <memory>

#include "base/error.h"

struct qf_json_writer;
struct rvl_cbuf;
struct rvl_project;
struct rvl_template;
struct json_object;

#define RVL_QUERY_MAX 32
#define RVL_QUERY_NAME_MAX_LEN 512

typedef struct rvl_query {
	char *name;
	uint64_t owner;
	uint64_t modify;
	char *payload;
	struct rvl_template *templates[RVL_QUERY_MAX];
	uint32_t n_templates;
	~rvl_query();
} rvl_query_t;

typedef struct rvl_query_set rvl_query_set_t;

rvl_query_set_t *rvl_query_set_create(void);
void rvl_query_set_destroy(rvl_query_set_t *set);
bool rvl_query_set_insert(
    rvl_query_set_t *set, std::shared_ptr<rvl_query_t> q, rvl_error_t *error);
bool rvl_query_set_remove(
    rvl_query_set_t *set, const char *name, rvl_error_t *error);
std::shared_ptr<rvl_query_t> rvl_query_set_find_by_name(
    rvl_query_set_t *set, const char *name);

// Builds a saved query from its queries text (an object of 1 to 32
// members, each with a "query" object and an optional "payload").
std::shared_ptr<rvl_query_t> rvl_query_build(const char *name, uint64_t owner,
    uint64_t modify, const char *queries, const char *payload,
    rvl_error_t *error);

// The query's owner, or NULL for no query or a uid that names no user.
struct rvl_user *rvl_query_owner(const rvl_query_t *query);

// flags bit 0: the stored queries; bit 1: the queries evaluated at now.
void rvl_query_set_json(struct qf_json_writer *w, struct rvl_project *p,
    uint32_t flags, time_t now);

// Runs every template of the query, evaluated at now, in parallel. The
// callback gets the combined document or, when a template failed, the
// first failed template's message; it runs on the calling unit, possibly
// before this returns (when no run could start). False: nothing started
// and the callback never runs.
typedef void rvl_query_execute_cb_t(
    struct rvl_cbuf *document, const char *error, void *closure);
// may_write: the caller may change rows (rvl_rvldb_json_run).
bool rvl_query_set_run(struct rvl_project *p, std::shared_ptr<rvl_query_t> q,
    const char *user_name, bool may_write, time_t now,
    rvl_query_execute_cb_t *cb, void *closure, rvl_error_t *error);

void _mox_i_register_query_1(void);
