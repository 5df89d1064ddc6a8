/*
 * Retention policies: rules that delete stored objects once they are old
 * enough. A policy sits on a namespace (the root, a universe's or a
 * project's) and covers every project namespace below it; a rule has
 * criteria (which objects) and actions (what to do with them). All
 * evaluation runs on the one processing unit "rp".
 */
#pragma once

#include <stdint.h>

#include "core/pu_task.h"
#include "base/error.h"
#include "objstore/ns.h"

struct json_object;
struct qf_json_writer;

typedef enum rvl_rp_op {
	RVL_RP_OP_UNKNOWN = 0,
	RVL_RP_OP_EQ = 1,
	RVL_RP_OP_GT = 2,
	RVL_RP_OP_GE = 3,
	RVL_RP_OP_LE = 4,
	RVL_RP_OP_LT = 5,
} rvl_rp_op_t;

#define RVL_RP_F_QUIESCING 0x1u
#define RVL_RP_F_BACKOFF 0x2u

#define RVL_RP_RULE_CRIT_OBJECT_AGE 1
#define RVL_RP_RULE_ACTION_DELETE_ALL 1

typedef struct rvl_rp rvl_rp_t;
typedef struct rvl_rp_rule rvl_rp_rule_t;

typedef struct rvl_rp_rule_criterion {
	int type;
	struct rvl_rp_rule_criterion *next;
	void (*start)(rvl_ns_t *ns, struct rvl_rp_rule_criterion *crit);
	void (*object_create)(
	    struct rvl_rp_rule_criterion *crit, rvl_object_t *obj);
	void (*object_delete)(
	    struct rvl_rp_rule_criterion *crit, rvl_object_t *obj);
	void (*cleanup)(struct rvl_rp_rule_criterion *crit);
	void (*to_json)(
	    struct rvl_rp_rule_criterion *crit, struct qf_json_writer *w);
} rvl_rp_rule_criterion_t;

typedef struct rvl_rp_rule_action {
	int type;
	struct rvl_rp_rule_action *next;
	bool (*execute)(struct rvl_rp_rule_action *action, rvl_ns_t *ns,
	    const uint64_t *ids, uint32_t n);
	void (*to_json)(
	    struct rvl_rp_rule_action *action, struct qf_json_writer *w);
} rvl_rp_rule_action_t;

struct rvl_rp_rule {
	rvl_rp_t *rp;
	rvl_rp_rule_t *next;
	rvl_rp_rule_criterion_t *criteria;
	rvl_rp_rule_action_t *actions;
};

struct rvl_rp {
	rvl_ck_entry_t smr; /* first: the entry is the policy */
	rvl_ns_t *ns;
	rvl_rp_rule_t *rules;
	uint32_t flags;
};

void rvl_rp_subsystem_init(struct json_object *json);
/* Installs the rules on ns (null or "[]" removes its policy). */
bool rvl_rp_implement(rvl_ns_t *ns, const char *rules, rvl_error_t *error);
/* Writes "state" and "rules" (flags bit 0: and "children") into the
 * object the caller has open. */
bool rvl_rp_json(
    rvl_ns_t *ns, struct qf_json_writer *w, uint32_t flags, rvl_error_t *error);
void rvl_rp_free(rvl_rp_t **rp);
bool rp_send(rvl_pu_task_cb_t *task, void *cl, rvl_pu_join_cb_t *join);

rvl_rp_op_t rvl_rp_op_parse(const char *word);
const char *rvl_rp_op_text(rvl_rp_op_t op);

/* The object-age criterion, for the rules parser. */
bool parse_object_age(rvl_rp_rule_criterion_t **crit, rvl_rp_rule_t *rule,
    struct json_object *json, rvl_error_t *error);

/* Ages: the largest accepted, the "no time" marker, whether an object made
 * at ctime is old enough at now, and the time it will be (saturating at
 * the marker: an age beyond the clock's range never comes). */
#define RVL_RP_AGE_MAX (1ull << 40)
#define RVL_RP_TIME_NONE ((int64_t)0x1FFFFFFFF)
bool rvl_rp_age_reached(int64_t ctime, int64_t now, uint64_t age);
int64_t rvl_rp_age_due(int64_t ctime, uint64_t age);

/* How the delete-all action deletes: the store's object deletion, with
 * the reason "retention" and the namespace's path as audit text. Tests put
 * their own in its place (null puts the store's back). */
typedef bool rvl_rp_delete_fn(rvl_ns_t *ns, const uint64_t *ids, uint32_t n,
    bool physical, rvl_error_t *error);
void rvl_rp_delete_set(rvl_rp_delete_fn *fn);

/* Wall-clock seconds, as the criterion's timer counts them. */
int64_t rvl_rp_now(void);
