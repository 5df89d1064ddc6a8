/*
 * Joins directory, identifier and suffix into a path, refusing null or non-UUID identifiers before
 * formatting and cut-off results after it.
 */
#include "symstore/symbolication_id.h"

#include <stdio.h>

#include "base/uuid.h"

bool
rvl_symbolication_path(char *buf, size_t size, const char *directory,
    const char *symbolication_id, const char *suffix)
{
	if (symbolication_id == nullptr ||
	    !rvl_is_uuid_string(symbolication_id))
		return false;
	int n =
	    snprintf(buf, size, "%s/%s%s", directory, symbolication_id, suffix);
	return n > 0 && (size_t)n < size;
}
