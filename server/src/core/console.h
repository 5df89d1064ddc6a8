#pragma once
// The console command registry. Subsystems register their commands here; a
// console session (the socket console, or the in-process session used by
// tests) runs a command line against the registry and collects the output
// in the session's character buffer.

#include <stddef.h>
#include <stdint.h>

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

bool rvl_console_register(
    rvl_console_handler_t *handler, const char *word, const char *help);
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
rvl_console_session_state_t rvl_console_execute(
    rvl_console_session_t *session, const char *line);

// The socket console (console/socket.cc): started on the maintenance unit
// with the "console" block; its listener type is "console/socket", its
// default socket "<varprefix>/ravlend.socket".
void rvl_console_socket_subsystem_init(struct json_object *json);
// Removes the socket console's socket when it is still the one this server
// made (the daemon's last step at exit).
void rvl_console_socket_remove(void);

// Sessions that wait for another unit: float the session (nothing runs for
// it until it is resumed), and resume it on the maintenance unit.
bool rvl_console_float(rvl_console_session_t *session);
void rvl_console_resume(
    rvl_console_session_t *session, rvl_console_session_state_t state);

// The logged-in user of a session (a uid, -1 for none) and the attempt in
// progress; in-process sessions have neither.
struct rvl_auth_state;
struct rvl_auth_state *rvl_console_auth_state_get(
    rvl_console_session_t *session);
int64_t rvl_console_user(rvl_console_session_t *session);
void rvl_console_user_set(rvl_console_session_t *session, int64_t uid);
void rvl_console_auth_attempt_user_set(
    rvl_console_session_t *session, int64_t uid);
void rvl_console_auth_attempt_succeeded(rvl_console_session_t *session);
void rvl_console_auth_attempt_failed(rvl_console_session_t *session);
// The authentication dispatcher of console logins (maintenance unit).
struct rvl_auth_dispatch *rvl_console_auth_dp(void);

// The handler registered for a command word (newest first), or NULL.
rvl_console_handler_t *rvl_console_lookup(const char *word);
// Every command, newest registration first, until fn answers false.
void rvl_console_foreach(
    bool (*fn)(void *closure, const char *word, const char *help),
    void *closure);
// Attaches a floated session to the calling unit again: CONTINUE, or
// TERMINATE when that fails.
rvl_console_session_state_t rvl_console_pin(rvl_console_session_t *session);
