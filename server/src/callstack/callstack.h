#pragma once
// Call stacks and their signatures.
//
// A call stack carries the frames of one crashing thread (innermost first).
// Evaluation walks them from the outermost frame inwards, drops the frames
// that say nothing about the crash, applies the rulesets that apply to the
// stack (the project's and the global ones) and hashes what is left into a
// SHA-256 fingerprint: the signature that groups like crashes.
//
// Rulesets live in lists sorted by priority. A project list is changed only
// by the maintenance unit, while index and request units walk it without
// locks: a ruleset is complete before it is linked, and one that is unlinked
// is freed only after an epoch grace period.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "base/digest.h"
#include "base/error.h"

struct json_object;
struct qf_buf;
struct rvl_array;
struct rvl_cbuf;
struct rvl_set;
struct rvl_object_writer;

typedef enum rvl_callstack_action {
	RVL_CALLSTACK_SIG_UNKNOWN = 0,
	RVL_CALLSTACK_SIG_VALID = 1,
	RVL_CALLSTACK_SIG_UNCERTAIN = 2,
	RVL_CALLSTACK_SIG_DISCARD = 3,
} rvl_callstack_action_t;

typedef enum rvl_callstack_platform {
	RVL_CALLSTACK_PLATFORM_WINDOWS = 0,
	RVL_CALLSTACK_PLATFORM_MACOS = 1,
	RVL_CALLSTACK_PLATFORM_UNIX = 2,
	RVL_CALLSTACK_PLATFORM_FREEBSD = 3,
	RVL_CALLSTACK_PLATFORM_SUNOS = 4,
	RVL_CALLSTACK_PLATFORM_LINUX = 5,
	RVL_CALLSTACK_PLATFORM_ANDROID = 6,
	RVL_CALLSTACK_PLATFORM_IOS = 7,
	RVL_CALLSTACK_PLATFORM_UNKNOWN = 8, // in a rule: any platform
	RVL_CALLSTACK_PLATFORM_COUNT = 9,
} rvl_callstack_platform_t;

typedef enum rvl_callstack_json_mode {
	RVL_CALLSTACK_R_CALLSTACK = 0,
	RVL_CALLSTACK_R_MODULES = 1,
	RVL_CALLSTACK_R_FILES = 2,
} rvl_callstack_json_mode_t;

// Option bits of rvl_callstack::flags.
#define RVL_CALLSTACK_OPT_ESCAPED 0x1u
#define RVL_CALLSTACK_OPT_VERBOSE 0x2u
#define RVL_CALLSTACK_F_EVALUATING 0x4u // set by the evaluation only

// Frame state bit: the faulting frame.
#define RVL_CALLSTACK_STATE_FAULTED 0x1

typedef struct rvl_callstack_frame {
	int32_t line; // always 0: lines never enter a signature
	int32_t declaration;
	int32_t state;
	// A signature frame's texts are its input frame's, borrowed, unless
	// a rule rewrote them: those it owns (RVL_CALLSTACK_OWNS_*).
	uint32_t owns;
	char *source; // base name
	char *object; // base name
	char *function;
} rvl_callstack_frame_t;

#define RVL_CALLSTACK_OWNS_OBJECT 0x1u
#define RVL_CALLSTACK_OWNS_FUNCTION 0x2u

// Action bits of a rule, by letter.
#define RVL_CALLSTACK_A_PASS 0x1u            // p
#define RVL_CALLSTACK_A_NO_SOURCE 0x2u       // l
#define RVL_CALLSTACK_A_IGNORE 0x4u          // i
#define RVL_CALLSTACK_A_IGNORE_NF 0x8u       // I
#define RVL_CALLSTACK_A_SKIP_OBJECT 0x10u    // o
#define RVL_CALLSTACK_A_SKIP_OBJECT_NF 0x20u // F
#define RVL_CALLSTACK_A_TERMINATE 0x40u      // t
#define RVL_CALLSTACK_A_RESET 0x80u          // s
#define RVL_CALLSTACK_A_COMPLETE 0x100u      // q
#define RVL_CALLSTACK_A_REWRITE 0x200u       // r
#define RVL_CALLSTACK_A_ATTRIBUTE 0x400u     // a

typedef struct rvl_callstack_rule_match {
	const char *str; // as written in the rule; NULL: no criterion
	struct qf_regex *re;
} rvl_callstack_rule_match_t;

// One compiled rule. Its texts and compiled expressions follow it in the
// ruleset's rule block; `next` is the size of the whole record.
typedef struct rvl_callstack_rule {
	uint32_t index;
	uint16_t actions;
	rvl_callstack_platform_t platform;
	rvl_callstack_rule_match_t function;
	rvl_callstack_rule_match_t source;
	rvl_callstack_rule_match_t object;
	rvl_callstack_rule_match_t attribute; // plain text, never compiled
	struct {
		const char *match_str;
		const char *subst_str;
		size_t subst_len;
		struct qf_regex *re;
	} replace;
	uint32_t next;
} rvl_callstack_rule_t;

typedef struct rvl_callstack_ruleset {
	struct {
		// Readers follow `next` only; it is published with release
		// stores and left intact when the ruleset is unlinked.
		std::atomic<struct rvl_callstack_ruleset *> next;
		struct rvl_callstack_ruleset *prev;
	} linkage;
	uint64_t flags;
	char *name;
	char *path;
	char *languages;             // space-separated tokens, or NULL
	char *platforms;             // space-separated tokens, or NULL
	rvl_callstack_rule_t *rules; // one block of n_rule records
	uint32_t n_rule;
	int32_t priority;
	bool enabled;
} rvl_callstack_ruleset_t;

typedef struct rvl_callstack_rules {
	std::atomic<rvl_callstack_ruleset_t *> head;
} rvl_callstack_rules_t;

typedef struct rvl_callstack_rules_iterator {
	rvl_callstack_ruleset_t *custom;
	rvl_callstack_ruleset_t *global;
} rvl_callstack_rules_iterator_t;

typedef struct rvl_callstack {
	uint32_t flags;
	rvl_callstack_action_t result;
	rvl_callstack_rules_t *rules;
	struct rvl_set *attributes;
	struct rvl_cbuf *attributes_buffer;
	rvl_callstack_platform_t platform;
	const char *language;
	const char *name;
	const char *platform_string;
	struct {
		rvl_callstack_frame_t **frames;
		size_t length;
		size_t capacity;
	} input;
	struct {
		rvl_callstack_frame_t *frames; // `input.length` records
		size_t cursor; // signature frames are [cursor, length)
		size_t length;
	} fingerprint;
	uint32_t log_entries;
	struct rvl_cbuf **logbuf;
	struct rvl_sha256_session sha;
	struct qf_buf *json_buf;
	struct rvl_cbuf *mod_buf;
	struct rvl_object_writer *writer;
} rvl_callstack_t;

// Records and frames.
rvl_callstack_t *rvl_callstack_create(rvl_callstack_rules_t *rules,
    const char *name, const char *language, const char *platform,
    rvl_error_t *error);
void rvl_callstack_destroy(rvl_callstack_t *cs);
void rvl_callstack_reset(rvl_callstack_t *cs);
rvl_callstack_frame_t *rvl_callstack_frame_create(const char *source,
    const char *object, const char *function, int32_t line, int32_t declaration,
    int32_t state);
void rvl_callstack_frame_destroy(rvl_callstack_frame_t *frame);
bool rvl_callstack_set_frame_count(rvl_callstack_t *cs, size_t count);
// Frames are set in order 0, 1, 2...; any other index is refused.
bool rvl_callstack_set_frame(
    rvl_callstack_t *cs, rvl_callstack_frame_t *frame, size_t index);
bool rvl_callstack_set_from_json(rvl_callstack_t *cs, struct json_object *json,
    struct json_object *source_code, rvl_error_t *error);

// The members of one element of a JSON "stack" array that make its frame,
// each as text when it holds a string (a boolean as "true" or "false") and
// NULL when it is missing or of another type.
typedef struct rvl_callstack_json_frame {
	const char *function; // "funcName", or "address" without it
	const char *source;   // "sourceCode": an identifier in the sources
	const char *library;
	const char *state; // "callstack_state"
	const char *line;
	bool faulted; // "faulted" holds true
} rvl_callstack_json_frame_t;

// Whether `source_code` (a report's "sourceCode", NULL when missing) can be
// the sources of its frames: an object or nothing.
bool rvl_callstack_json_sources_check(
    struct json_object *source_code, rvl_error_t *error);
// Adds the frame an element of a "stack" array makes, after those set.
bool rvl_callstack_add_json_frame(rvl_callstack_t *cs,
    const rvl_callstack_json_frame_t *element, struct json_object *source_code,
    rvl_error_t *error);
void rvl_callstack_set_object_writer(
    rvl_callstack_t *cs, struct rvl_object_writer *writer);
void rvl_callstack_logbuf_set(rvl_callstack_t *cs, struct rvl_cbuf **logbuf);
void rvl_callstack_setopt(rvl_callstack_t *cs, uint32_t flag, bool on);

rvl_callstack_platform_t rvl_callstack_platform_find(const char *text);
const char *rvl_callstack_platform_string(rvl_callstack_platform_t platform);
const char *rvl_callstack_action_string(rvl_callstack_action_t action);

// Evaluation and its results.
bool rvl_callstack_evaluate(
    rvl_callstack_t *cs, uint32_t options, rvl_error_t *error);
rvl_callstack_action_t rvl_callstack_signature_string(
    char sig[65], const rvl_callstack_t *cs);
const char *rvl_callstack_json(
    rvl_callstack_t *cs, rvl_callstack_json_mode_t mode, rvl_error_t *error);

// Rulesets and their lists.
rvl_callstack_ruleset_t *rvl_callstack_ruleset_from_json(const char *name,
    const char *languages, const char *platforms, struct json_object *json,
    int32_t priority, bool enabled, rvl_error_t *error);
bool rvl_callstack_ruleset_to_json(struct rvl_cbuf **cbuf,
    const rvl_callstack_ruleset_t *ruleset, rvl_error_t *error);
void rvl_callstack_ruleset_destroy(rvl_callstack_ruleset_t *ruleset);
bool rvl_callstack_ruleset_match(const rvl_callstack_ruleset_t *ruleset,
    const char *name, const char *language, const char *platform);

rvl_callstack_rules_t *rvl_callstack_rules_create(void);
bool rvl_callstack_rules_put(rvl_callstack_rules_t *rules,
    rvl_callstack_ruleset_t *ruleset, rvl_error_t *error);
bool rvl_callstack_rules_replace(
    rvl_callstack_rules_t *rules, rvl_callstack_ruleset_t *ruleset);
bool rvl_callstack_rules_ruleset_destroy(
    rvl_callstack_rules_t *rules, const char *name);
// Empties the list; the list itself stays.
void rvl_callstack_rules_destroy(rvl_callstack_rules_t *rules);
// Empties and frees a list made by rvl_callstack_rules_create.
void rvl_callstack_rules_free(rvl_callstack_rules_t *rules);
struct rvl_array *rvl_callstack_rules_get(rvl_callstack_rules_t *rules,
    const char *name, const char *language, const char *platform,
    rvl_error_t *error);

void rvl_callstack_rules_iterator_init(
    rvl_callstack_rules_iterator_t *it, rvl_callstack_rules_t *rules);
bool rvl_callstack_rules_iterator_next(
    rvl_callstack_ruleset_t **out, rvl_callstack_rules_iterator_t *it);

// The process-wide list, filled from the "callstack" configuration block at
// start-up.
rvl_callstack_rules_t *rvl_callstack_rules_global(void);
void rvl_callstack_subsystem_init(struct json_object *json);

// The ruleset list of a project (the record the object store's attribute
// operations find for a namespace). Tenancy installs the lookup when
// projects exist; before that the lookup logs an ERROR and answers NULL, and
// callers refuse what needs the rules.
typedef rvl_callstack_rules_t *rvl_callstack_project_rules_fn(void *project);
void rvl_callstack_project_rules_set(rvl_callstack_project_rules_fn *fn);
rvl_callstack_rules_t *rvl_callstack_project_rules(void *project);

// Stores a call stack's plain signature JSON as the "callstack" attribute
// and its signature as the object's fingerprint (unless locked); with the
// "callstack_verbose" switch also its lists of modules and source files. A
// call stack without signature JSON marks the object for discarding.
bool rvl_object_writer_store_callstack(
    struct rvl_object_writer *w, rvl_callstack_t *cs, rvl_error_t *error);
