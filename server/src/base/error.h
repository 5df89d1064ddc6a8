#pragma once
// The error record every failing operation of the server fills.
//
// A failing operation returns false (or NULL, or a negative value) and fills
// the record passed as its last argument; a NULL record is always allowed.
// The setters return false so that an operation can end with
//   return rvl_error_set(e, "bad thing", EINVAL);

#include <stddef.h>
#include <stdint.h>

#define RVL_ERROR_MSG_SIZE 1024

// Bits of rvl_error::flags: msgbuf holds the (formatted) message; the
// failure is of an operation the server performs on its own storage (an
// open, write, flush, rename or directory of its disks); the failure is
// the request's own, as the code that refused it says (malformed input, a
// bound passed, a right refused, a conflict the request caused). A new
// set clears all three.
//
// Whose failure it is: the client's only when the refusing code marked it
// so (RVL_ERROR_F_CLIENT); every other failure, marked as storage or not
// and whatever its number, is the server's. A forgotten mark makes a
// refusal a 5xx and keeps a received report, never the reverse.
#define RVL_ERROR_F_FORMATTED 0x1u
#define RVL_ERROR_F_STORAGE 0x2u
#define RVL_ERROR_F_CLIENT 0x4u

struct rvl_error {
	const char *fn;
	size_t line;
	// A literal or an rvl_strerror() text, never owned. After a formatted
	// set it holds the format string.
	const char *static_msg;
	char msgbuf[RVL_ERROR_MSG_SIZE];
	uint32_t flags;
	int32_t errnum;
};
typedef struct rvl_error rvl_error_t;

bool _rvl_error_set(rvl_error_t *error, const char *message, int errnum,
    const char *fn, size_t line);
bool _rvl_error_printf(rvl_error_t *error, int errnum, const char *fn,
    size_t line, const char *format, ...) __attribute__((format(printf, 5, 6)));

#define rvl_error_set(ERROR, MESSAGE, ERRNUM) \
	_rvl_error_set((ERROR), (MESSAGE), (ERRNUM), __func__, __LINE__)
#define rvl_error_printf(ERROR, ERRNUM, ...) \
	_rvl_error_printf((ERROR), (ERRNUM), __func__, __LINE__, __VA_ARGS__)

// Marks a record just set as a failure of the server's own storage
// (RVL_ERROR_F_STORAGE); returns false, as the setters do.
bool rvl_error_storage(rvl_error_t *error);
bool rvl_error_is_storage(const rvl_error_t *error);
#define rvl_error_storage_set(ERROR, MESSAGE, ERRNUM) \
	(rvl_error_set((ERROR), (MESSAGE), (ERRNUM)), rvl_error_storage(ERROR))
#define rvl_error_storage_printf(ERROR, ERRNUM, ...)       \
	(rvl_error_printf((ERROR), (ERRNUM), __VA_ARGS__), \
	    rvl_error_storage(ERROR))

// Marks a record just set as the request's own failure
// (RVL_ERROR_F_CLIENT); returns false, as the setters do.
bool rvl_error_client(rvl_error_t *error);
bool rvl_error_is_client(const rvl_error_t *error);
#define rvl_error_client_set(ERROR, MESSAGE, ERRNUM) \
	(rvl_error_set((ERROR), (MESSAGE), (ERRNUM)), rvl_error_client(ERROR))
#define rvl_error_client_printf(ERROR, ERRNUM, ...)        \
	(rvl_error_printf((ERROR), (ERRNUM), __VA_ARGS__), \
	    rvl_error_client(ERROR))

// Makes a record just set say that what the server stored is damaged: its
// number becomes EBADMSG, its message and origin stay, and it is no longer
// the request's (a stored file that does not read is the server's, for
// good, whoever's bytes it once was). Returns false, as the setters do.
bool rvl_error_damaged(rvl_error_t *error);

// The message: "" for a record never set or cleared, never null.
const char *rvl_error_message(const rvl_error_t *error);
int rvl_error_code(const rvl_error_t *error);
void rvl_error_clear(rvl_error_t *error);

// When true (top-level switch "log_error_set"), every record that is set is
// also logged at DEBUG. Written once at start-up.
void rvl_error_log_set_enable(bool on);
