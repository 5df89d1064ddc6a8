#pragma once
// Regular expressions that come from outside: query filters, call-stack
// rules, scrubbers, histogram names, session resources, addresses.
//
// Patterns use the POSIX extended syntax (with the GNU word escapes \w \W
// \s \S \b \B), match leftmost-longest like regexec, '^' and '$' anchor
// the whole text only and '.' matches a newline. The engine compiles and
// matches in time linear in the pattern and the text, and a pattern whose
// compiled program would pass QF_REGEX_MEMORY_MAX bytes is refused, so no
// pattern can hold a thread: stacked and nested repetitions ("a*++++",
// "((a+)+)+", "(a|a)*") are simplified, counted repetitions are bounded
// (at most 1000 copies, also when nested, and QF_REGEX_COPIES_MAX in
// total) and nesting is bounded.
// Back-references are not supported.

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Memory one compiled pattern may take.
#define QF_REGEX_MEMORY_MAX (8u << 20)

// The deepest nesting of parenthesised groups.
#define QF_REGEX_NESTING_MAX 1000

// The copies all counted repetitions of a pattern ask for together.
#define QF_REGEX_COPIES_MAX 5000

// Compilation flags.
#define QF_REGEX_ICASE 1u // ignore letter case

// One matched span: [begin, end) in bytes from the start of the text.
struct qf_regex_span {
	size_t begin;
	size_t end;
};

struct qf_regex;

// The size of a buffer that holds any reason qf_regex_compile gives.
#define QF_REGEX_REASON_MAX 256

// Compiles `pattern`. Null on failure (a null pattern too), with the
// engine's reason and the part of the pattern it concerns (cut to fit) in
// `reason` (`size` bytes, zero-terminated) when reason is not null.
struct qf_regex *qf_regex_compile(const char *pattern, unsigned int flags,
    char *reason, size_t size);

// Releases a compiled pattern; null is ignored.
void qf_regex_free(struct qf_regex *re);

// The number of parenthesised groups of the pattern.
size_t qf_regex_groups(const struct qf_regex *re);

// Whether the pattern matches somewhere in the zero-terminated text.
bool qf_regex_matches(const struct qf_regex *re, const char *text);

// Searches the text of `length` bytes from byte `from` on ('^' matches only
// at byte 0 of the text). On a match, fills up to `n_spans` spans (span 0
// the whole match, then the groups; a group that took no part is
// {SIZE_MAX, SIZE_MAX}) and returns true.
bool qf_regex_search(const struct qf_regex *re, const char *text,
    size_t length, size_t from, struct qf_regex_span *spans, size_t n_spans);

#ifdef __cplusplus
}
#endif
