#pragma once
// Universes: the tenants. One runtime record per "configuration/universe"
// object, kept in an array that every request reads.
//
// Records change only on the maintenance unit. Readers on any unit may hold
// a record for the length of a request: a replaced or deleted record is
// freed only after an epoch grace period.

#include <stdint.h>
#include <time.h>

#include "base/array.h"
#include "core/ck_glue.h"
#include "base/error.h"
#include "mox/mox.h"

struct rvl_metric_counter;
struct rvl_metric_ns;
struct rvl_project;
struct rvl_ns;
struct rvl_storage;

// Monthly submission accounting (see configuration/limits.h). Updated
// atomically by the submission endpoint.
typedef struct rvl_limit {
	uint32_t counter;  // submissions admitted this month
	uint32_t rejected; // submissions refused this month
	uint32_t hard;     // 0: unlimited
} rvl_limit_t;

enum rvl_universe_metrics {
	RVL_UNIVERSE_METRIC_PROJECTS = 0,
	RVL_UNIVERSE_METRIC_USERS = 1,
	RVL_UNIVERSE_METRIC_COUNT = 2,
};

typedef struct rvl_universe {
	const char *name; // borrowed from the object
	uint64_t id;
	// rvl_project pointers; shared with the record that replaces this one.
	struct rvl_array *projects;
	struct {
		rvl_limit_t submissions;
	} limits;
	struct {
		struct rvl_metric_counter *metric[RVL_UNIVERSE_METRIC_COUNT];
		struct rvl_metric_ns *namespace_;
		struct rvl_metric_ns *projects;
	} metrics;
	struct {
		char *company_id;
	} intercom;
	time_t create_ts;
	rvl_ck_entry_t smr_entry;
} rvl_universe_t;

void rvl_universe_subsystem_init(struct json_object *json);
// Gives the object store its view of the universes and their projects.
void rvl_universe_objstore_install(void);

rvl_universe_t *rvl_universe_from_id(uint64_t id);
// Whether the store of the universe stays set aside (a deletion not stored
// could not take it back): its projects stay out of service. Maintenance
// unit only.
bool rvl_universe_store_out(uint64_t id);
// Case-insensitive.
rvl_universe_t *rvl_universe_get(const char *name);
rvl_universe_t *rvl_universe_first(void);
unsigned int rvl_universe_count(void);
struct rvl_array *rvl_universe_array(void);

bool rvl_universe_project_add(rvl_universe_t *u, struct rvl_project *p);
bool rvl_universe_project_remove(rvl_universe_t *u, struct rvl_project *p);
// Exact name comparison.
struct rvl_project *rvl_universe_project_get(
    rvl_universe_t *u, const char *name);

struct rvl_ns *rvl_universe_ns_open(const rvl_universe_t *u,
    struct rvl_storage *storage, uint32_t nsflags, int ioflags,
    rvl_error_t *error);
const char *rvl_universe_intercom_company_id_get(const rvl_universe_t *u);
time_t rvl_universe_create_ts_get(const rvl_universe_t *u);
// Bumps the universe's "users" counter by delta (+1 or -1).
void rvl_universe_users_add(rvl_universe_t *u, int delta);

// Flushes every project of every universe; bit 0 silences the per-project
// log lines. False when a project's flush failed (each failure logged).
bool rvl_universe_sync(int flags);

bool rvl_universe_event(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error);

// A superuser may change the universe; else a user with access to it and
// the administrator role. No user: false.
struct rvl_user;
bool rvl_universe_mutate_ok(
    const rvl_universe_t *u, const struct rvl_user *user);
