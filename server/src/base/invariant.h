#pragma once
// Broken invariants: a message on standard error, then abort.

#include <stdio.h>
#include <stdlib.h>

[[noreturn]] void rvl_invariant_failed(
    const char *expr, const char *file, int line);

#define rvl_assert(EXPR) \
	((EXPR) ? (void)0 : rvl_invariant_failed(#EXPR, __FILE__, __LINE__))
