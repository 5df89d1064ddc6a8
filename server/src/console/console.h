#pragma once
// The console command registry. Subsystems register their commands here; a
// console session (the socket console, or the in-process session used by
// tests) runs a command line against the registry and collects the output
// in the session's character buffer.

#include <stddef.h>

struct json_object;
struct rvl_cbuf;

typedef enum rvl_console_session_state {
	RVL_CONSOLE_SESSION_S_CONTINUE = 0,
	RVL_CONSOLE_SESSION_S_FLOATED = 1,
	RVL_CONSOLE_SESSION_S_FLUSH = 2,
	RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE = 3,
	RVL_CONSOLE_SESSION_S_TERMINATE = 4,
} rvl_console_session_state_t;

typedef struct rvl_console_session rvl_console_session_t;
typedef rvl_console_session_state_t rvl_console_handler_t(
    rvl_console_session_t *session, int argc, const char **argv);

// Reads the "console" block of the socket console (nothing to read until the
// socket console exists).
void rvl_console_subsystem_init(struct json_object *json);

bool rvl_console_register(rvl_console_handler_t *handler, const char *word,
    const char *help);
bool rvl_console_printf(rvl_console_session_t *session,
    rvl_console_session_state_t *state, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bool rvl_console_append(rvl_console_session_t *session,
    rvl_console_session_state_t *state, const void *bytes, size_t length);
struct rvl_cbuf **rvl_console_buffer(rvl_console_session_t *session);

// In-process sessions: run one command line; the output accumulates in the
// session's buffer. An unknown command word answers like the socket console
// would and leaves the state at continue.
rvl_console_session_t *rvl_console_session_create(void);
void rvl_console_session_destroy(rvl_console_session_t *session);
rvl_console_session_state_t rvl_console_execute(rvl_console_session_t *session,
    const char *line);
