/*
 * Fills, marks and reads an error record that the caller owns. A setter rewrites the message,
 * origin and number and drops the old marks; a marker such as rvl_error_storage then adds its bit.
 * That order matters, because a mark made before the set would be lost. The setters and markers
 * accept NULL and return false, while the readers and rvl_error_clear need a real record.
 */
#include "base/error.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/log.h"

static bool error_log_set;

void
rvl_error_log_set_enable(bool on)
{
	error_log_set = on;
}

// A macro, so that the origin of the record is the setter itself; the
// caller is named in the text.
#define error_log(ERROR)                                              \
	rvl_log(RVL_LOG_DEBUG, "%s:%zu: error %d: %s\n", (ERROR)->fn, \
	    (ERROR)->line, (ERROR)->errnum, rvl_error_message(ERROR))

bool
_rvl_error_set(rvl_error_t *error, const char *message, int errnum,
    const char *fn, size_t line)
{
	if (error == NULL)
		return false;
	// Without dropping RVL_ERROR_F_FORMATTED here, rvl_error_message would go on returning msgbuf,
	// which is emptied below, instead of the new static text.
	error->flags &=
	    ~(RVL_ERROR_F_FORMATTED | RVL_ERROR_F_STORAGE | RVL_ERROR_F_CLIENT);
	error->fn = fn;
	error->line = line;
	error->errnum = errnum;
	error->static_msg = message;
	error->msgbuf[0] = '\0';
	// Logging comes last because the macro reads the fields back from the record.
	if (error_log_set)
		error_log(error);
	return false;
}

bool
_rvl_error_printf(rvl_error_t *error, int errnum, const char *fn, size_t line,
    const char *format, ...)
{
	va_list ap;

	if (error == NULL)
		return false;
	va_start(ap, format);
	// A message longer than the buffer is cut to RVL_ERROR_MSG_SIZE - 1 bytes and still ends in a
	// NUL.
	vsnprintf(error->msgbuf, sizeof error->msgbuf, format, ap);
	va_end(ap);
	error->flags =
	    (error->flags & ~(RVL_ERROR_F_STORAGE | RVL_ERROR_F_CLIENT)) |
	    RVL_ERROR_F_FORMATTED;
	error->static_msg = format;
	error->fn = fn;
	error->line = line;
	error->errnum = errnum;
	if (error_log_set)
		error_log(error);
	return false;
}

bool
rvl_error_storage(rvl_error_t *error)
{
	if (error != NULL)
		error->flags |= RVL_ERROR_F_STORAGE;
	return false;
}

bool
rvl_error_is_storage(const rvl_error_t *error)
{
	return (error->flags & RVL_ERROR_F_STORAGE) != 0;
}

bool
rvl_error_client(rvl_error_t *error)
{
	if (error != NULL)
		error->flags |= RVL_ERROR_F_CLIENT;
	return false;
}

bool
rvl_error_is_client(const rvl_error_t *error)
{
	return (error->flags & RVL_ERROR_F_CLIENT) != 0;
}

bool
rvl_error_damaged(rvl_error_t *error)
{
	// A storage mark survives this; only the client mark is taken away.
	if (error != nullptr) {
		error->errnum = EBADMSG;
		error->flags &= ~RVL_ERROR_F_CLIENT;
	}
	return false;
}

const char *
rvl_error_message(const rvl_error_t *error)
{
	if (error->flags & RVL_ERROR_F_FORMATTED)
		return error->msgbuf;
	// A record never set (or cleared) has no message: the empty text, so
	// that error paths may always print or test it.
	return error->static_msg != NULL ? error->static_msg : "";
}

int
rvl_error_code(const rvl_error_t *error)
{
	return error->errnum;
}

void
rvl_error_clear(rvl_error_t *error)
{
	// All-zero fields mean no flags and a NULL static_msg, which rvl_error_message turns into the
	// empty text.
	memset(error, 0, sizeof *error);
}
