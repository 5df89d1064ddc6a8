#pragma once
// Broken invariants inside libqf: a message on standard error, then abort.

#include <stdio.h>
#include <stdlib.h>

#define QF_ASSERT(EXPR)                                                      \
	do {                                                                 \
		if (!(EXPR)) {                                               \
			fprintf(stderr, "Expression '%s' failed at %s:%d\n", \
			    #EXPR, __FILE__, __LINE__);                      \
			abort();                                             \
		}                                                            \
	} while (0)
