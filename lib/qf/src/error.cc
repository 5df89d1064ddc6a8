/*
 * Maps an error code to a fixed text by table position, so the texts must stay in the order of the
 * enumeration's values, 0 to 15.
 */
#include "qf/error.h"

#include <stdio.h>
#include <stdlib.h>

#include "qf_assert.h"

const char *
qf_error_str(qf_error err)
{
	static const char *const texts[] = {
	    "no error",
	    "unknown error",
	    "system resources unavailable",
	    "out of memory",
	    "file system",
	    "access denied",
	    "file not found",
	    "invalid executable",
	    "is directory",
	    "file is busy",
	    "too big",
	    "invalid environ",
	    "not found",
	    "bad file descriptor",
	    "invalid encoding",
	    "invalid state",
	};
	// As unsigned, a negative value becomes huge and fails the same bound check.
	unsigned int i = (unsigned int)err;
	QF_ASSERT(i < sizeof texts / sizeof texts[0]);
	return texts[i];
}
