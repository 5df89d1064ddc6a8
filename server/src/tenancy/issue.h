#pragma once
// Issues: one row per fingerprint of a project in a second column database
// joined to the attribute database on "fingerprint", with a workflow state,
// tickets (links to outside trackers or to other issues) with their
// assignees, and tag words. Rows follow new fingerprints as objects are
// committed; changes made through the API are written back and queued for
// the watchers.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "rvldb/qvm.h"

struct rvl_cbuf;
struct rvl_project;

typedef enum rvl_issue_state {
	RVL_ISSUE_STATE_OPEN = 0,
	RVL_ISSUE_STATE_IN_PROGRESS = 1,
	RVL_ISSUE_STATE_RESOLVED = 2,
	RVL_ISSUE_STATE_MUTED = 3,
	RVL_ISSUE_STATE_COUNT = 4,
} rvl_issue_state_t;

typedef enum rvl_issue_ticket_state {
	RVL_ISSUE_TICKET_STATE_OPEN = 0,
	RVL_ISSUE_TICKET_STATE_CLOSED = 1,
} rvl_issue_ticket_state_t;

typedef enum rvl_issue_semantic {
	RVL_ISSUE_S_UNION = 0,
	RVL_ISSUE_S_SET = 1,
	RVL_ISSUE_S_REMOVE = 2,
	RVL_ISSUE_S_RESET = 3,
} rvl_issue_semantic_t;

typedef enum rvl_issue_render_format {
	RVL_ISSUE_RENDER_FORMAT_TEXT = 0,
	RVL_ISSUE_RENDER_FORMAT_JSON = 1,
} rvl_issue_render_format_t;

// The watcher name of links between issues.
#define RVL_ISSUE_LINK_WATCHER "_vexlund"
// Load flag: stored tickets or tags that do not parse are ignored.
#define RVL_ISSUE_F_LENIENT 0x1u

struct rvl_issue_user {
	uint64_t uid;
	std::string username; // empty: none
	std::string email;
};

struct rvl_issue_ticket {
	bool has_id, has_url, has_watcher;
	std::string id; // "short"
	std::string url;
	std::string watcher;
	std::string metadata; // JSON text of an object, empty when none
	rvl_issue_ticket_state_t state;
	std::vector<rvl_issue_user> users; // newest first
	bool
	is_link() const
	{
		return has_watcher && watcher == RVL_ISSUE_LINK_WATCHER;
	}
};

typedef struct rvl_issue {
	uint32_t flags;
	uint32_t dirty;
	struct rvl_project *project;
	uint64_t id;
	uint64_t version;
	char *fingerprint;
	const char *literal_value[1];
	rvldb *db;
	rvldb_qvm *qvm;
	rvl_issue_state_t state;
	std::vector<rvl_issue_ticket> tickets; // newest first
	bool has_tags;
	std::vector<std::string> tags; // insertion order
} rvl_issue_t;

bool rvl_issues_db_open(struct rvl_project *p, rvl_error_t *error);
// Stops following new fingerprints and unlinks the issue columns.
void rvl_issues_db_close(struct rvl_project *p);

// own_table: "[" descriptions "]"; otherwise each description preceded by
// a comma under its joined name.
bool rvl_issues_set_json(
    struct rvl_cbuf **b, struct rvl_project *p, uint32_t flags, bool own_table);

void qvm_issues_cb(rvldb_qvm_column_actions *out,
    const rvldb_qvm_column_actions *requested, rvldb *db, rvldb_id row);

rvl_issue_t *rvl_issue_create(struct rvl_project *p, const char *fingerprint,
    uint64_t seq, uint32_t flags, rvl_error_t *error);
void rvl_issue_destroy(rvl_issue_t *issue);

bool rvl_issue_state_set(
    rvl_issue_t *issue, rvl_issue_state_t state, rvl_error_t *error);
bool rvl_issue_state_set_from_string(
    rvl_issue_t *issue, const char *text, rvl_error_t *error);
bool rvl_issue_ticket_from_string(rvl_issue_t *issue,
    rvl_issue_semantic_t ticket, rvl_issue_semantic_t assignee,
    const char *value, uint32_t flags, rvl_error_t *error);
bool rvl_issue_tags_from_string(rvl_issue_t *issue,
    rvl_issue_semantic_t semantic, const char *value, rvl_error_t *error);
bool rvl_issue_flush(rvl_issue_t *issue, uint32_t flags, rvl_error_t *error);
bool rvl_issue_render(
    struct rvl_cbuf **b, rvl_issue_t *issue, rvl_issue_render_format_t format);
void rvl_issue_publish(rvl_issue_t *issue);

typedef struct rvl_issue_event rvl_issue_event_t;
rvl_issue_event_t *rvl_issue_event_read(void);
void rvl_issue_event_extract(const rvl_issue_event_t *event,
    const char **fingerprint, uint32_t *project_id);
void rvl_issue_event_destroy(rvl_issue_event_t *event);

const char *rvl_issue_state_name(rvl_issue_state_t state);
// "set", "union", "remove", "reset"; false for another word.
bool rvl_issue_semantic_from_string(
    const char *text, rvl_issue_semantic_t *out);
