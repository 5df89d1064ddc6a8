#pragma once
// Size of an extended regular expression before it is compiled.
//
// The C library's compiler copies the operand of '+' and of a counted
// repetition ("{n,m}") once per required copy, so stacked or nested
// repetitions ("a++++", "((a+)+)+", "a{99}{99}") grow the compiled form
// exponentially, and compiling one pattern from outside can take minutes
// and gigabytes. qf_regex_fits estimates the compiled size from the text
// and says whether it stays within `limit` nodes; callers refuse patterns
// that do not fit before they reach regcomp.

#include <stdbool.h>
#include <stddef.h>

// A bound that lets every pattern a person writes through.
#define QF_REGEX_NODES_MAX 100000

bool qf_regex_fits(const char *pattern, size_t limit);
