/*
 * Logs an error to standard error and exits with status 1.
 */
#include <stdio.h>

#include "log.h"

int
main(int argc, char **argv)
{
	rvl_log_stderr(RVL_LOG_ERROR, "not yet\n");
	return 1;
}
