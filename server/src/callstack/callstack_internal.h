#pragma once
// What the call-stack record, its rulesets and its evaluation share, and no
// one else uses.

#include "callstack/callstack.h"

// Appends one message to the debug log document (when a log buffer is
// attached) and to the DEBUG log (when DEBUG is on), during an evaluation
// only. Formatted into at most 1024 bytes; formats nothing when neither
// would see it.
void callstack_debug(rvl_callstack_t *cs, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Whether callstack_debug would write anywhere.
bool callstack_debug_wanted(const rvl_callstack_t *cs);
void callstack_log_open(rvl_callstack_t *cs);
void callstack_log_close(rvl_callstack_t *cs);

// Drops the signature frames, the digest and the signature JSON.
void callstack_signature_clear(rvl_callstack_t *cs);
// Hashes the signature frames (and the folded attribute values) and writes
// the signature JSON; `hash` false writes the JSON only.
bool callstack_signature_step(
    rvl_callstack_t *cs, bool hash, rvl_error_t *error);

// The global list, for the iterator's "bound to the global list" test.
rvl_callstack_rules_t *callstack_global_rules(void);

// Ruleset list links, read with acquire loads.
static inline rvl_callstack_ruleset_t *
callstack_ruleset_next(const rvl_callstack_ruleset_t *rs)
{
	return rs->linkage.next.load(std::memory_order_acquire);
}
static inline rvl_callstack_ruleset_t *
callstack_rules_first(const rvl_callstack_rules_t *rules)
{
	return rules->head.load(std::memory_order_acquire);
}
