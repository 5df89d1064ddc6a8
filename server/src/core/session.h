#pragma once
// Login sessions: a random 32-character token, kept by the browser in a
// cookie or sent by scripts, mapped in memory to the user who logged in.
// Sessions live only in memory and never expire on the server.
//
// Lookups take no lock and no allocation. A session found by a lookup stays
// readable for the rest of the request: destroyed sessions are freed after
// an epoch grace period. Destroying a session twice, from any units, is
// harmless.

#include <stdint.h>
#include <time.h>

#include "core/ck_glue.h"
#include "error.h"

struct rvl_user;

#define RVL_SESSION_TOKEN_LEN 32

typedef struct rvl_session rvl_session_t;

typedef struct rvl_session_stat {
	char token[RVL_SESSION_TOKEN_LEN + 1];
	int64_t uid;
	time_t create;
	unsigned int expires;
	uint32_t actions;
	const char *metadata;
} rvl_session_stat_t;

typedef struct rvl_session_iterator {
	void *cursor;
} rvl_session_iterator_t;

// Start-up: the token set. Exits with status 1 when it cannot be made.
void rvl_session_subsystem_init(void);

// A new session for the user (NULL: a session without a user); resets the
// user's failed-login count. NULL with the error filled on failure.
rvl_session_t *rvl_session_create(struct rvl_user *user, unsigned int delta,
    const char *metadata, rvl_error_t *error);
// The session with this token; counts one action on it.
rvl_session_t *rvl_session_get(const char *token);
void rvl_session_destroy(rvl_session_t *session);
unsigned int rvl_session_destroy_uid(int64_t uid);
unsigned int rvl_session_destroy_superuser(void);

struct rvl_user *rvl_session_user_get(const rvl_session_t *session);
int64_t rvl_session_uid_get(const rvl_session_t *session);
// The 32 characters, not terminated.
const char *rvl_session_token_get(const rvl_session_t *session);
unsigned int rvl_session_expires_get(const rvl_session_t *session);
void rvl_session_stat(rvl_session_stat_t *out, const rvl_session_t *session);

// Every live session, newest first; the caller holds no lock, and sessions
// may come and go meanwhile (a destroyed one may still be returned).
void rvl_session_iterator_init(rvl_session_iterator_t *it);
bool rvl_session_iterator_next(rvl_session_iterator_t *it,
    rvl_session_t **session);
