#pragma once

typedef enum {
	QF_ERR_NONE = 0,
	QF_ERR_UNKNOWN = 1,
	QF_ERR_SYS_RESOURCES = 2,
	QF_ERR_NOMEM = 3,
	QF_ERR_FILESYSTEM = 4,
	QF_ERR_ACCESS = 5,
	QF_ERR_FILE_NOT_FOUND = 6,
	QF_ERR_INVALID_EXE = 7,
	QF_ERR_IS_DIR = 8,
	QF_ERR_FILE_BUSY = 9,
	QF_ERR_TOO_BIG = 10,
	QF_ERR_INVALID_ENVIRON = 11,
	QF_ERR_NOT_FOUND = 12,
	QF_ERR_BAD_FD = 13,
	QF_ERR_INVALID_ENCODING = 14,
	QF_ERR_INVALID_STATE = 15,
} qf_error;

// The text of a code; a value outside the enumeration aborts.
const char *qf_error_str(qf_error err);
