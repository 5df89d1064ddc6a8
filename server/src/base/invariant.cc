/*
 * Prints the failed expression and its place, then aborts the process.
 */
#include "base/invariant.h"

void
rvl_invariant_failed(const char *expr, const char *file, int line)
{
	fprintf(stderr, "Expression '%s' failed at %s:%d\n", expr, file, line);
	abort();
}
