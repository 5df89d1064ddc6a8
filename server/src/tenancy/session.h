#pragma once
// Login sessions: a random 32-character token, kept by the browser in a
// cookie or sent by scripts, mapped in memory to the user who logged in.
// Sessions live only in memory and never expire on the server.
//
// Lookups take no lock and no allocation. A session found by a lookup stays
// readable until the caller's read section ends: a destroyed session is let
// go by the token set after an epoch grace period, which does not wait for
// a request that runs on (a streamed body, a route handed to another unit).
// A request that keeps the session longer takes a reference inside the
// section (the credential check does, for the request's connection) and
// releases it when it ends; the record goes with the last reference.
// Destroying a session twice, from any units, is harmless.

#include <stdint.h>
#include <time.h>

#include "core/ck_glue.h"
#include "base/error.h"

struct json_object;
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
// The session with this token; counts one action on it. Called inside a
// read section, which every use of the record must be in unless a
// reference is held.
rvl_session_t *rvl_session_get(const char *token);
// Another reference on a session read inside a read section or already
// held (NULL: nothing); the record stays, ended or not, until as many
// releases.
void rvl_session_ref(rvl_session_t *session);
void rvl_session_release(rvl_session_t *session);
void rvl_session_destroy(rvl_session_t *session);
unsigned int rvl_session_destroy_uid(int64_t uid);
unsigned int rvl_session_destroy_all(void);

// The session's user, looked up now (NULL: none, or deleted since). The
// user's record is retired after a grace period when the user is changed
// or deleted: it is used inside the caller's read section, or within one
// task of the maintenance unit (the only unit that retires users; the
// frees run between its tasks).
struct rvl_user *rvl_session_user_get(const rvl_session_t *session);
int64_t rvl_session_uid_get(const rvl_session_t *session);
// The 32 characters, not terminated.
const char *rvl_session_token_get(const rvl_session_t *session);
unsigned int rvl_session_expires_get(const rvl_session_t *session);
void rvl_session_stat(rvl_session_stat_t *out, const rvl_session_t *session);

// Every live session, newest first; the caller holds no lock, and sessions
// may come and go meanwhile (a destroyed one may still be returned).
void rvl_session_iterator_init(rvl_session_iterator_t *it);
bool rvl_session_iterator_next(
    rvl_session_iterator_t *it, rvl_session_t **session);

// Session resources: named, validated settings a session carries (console
// asset overrides and the like). A handler makes a value from JSON
// (refusing what it does not accept), renders it as text and destroys it.
typedef void *rvl_session_resource_create_t(
    const char *name, struct json_object *value, void *md, rvl_error_t *error);
typedef const char *rvl_session_resource_render_t(
    const char *name, void *md, void *value);
typedef void rvl_session_resource_destroy_t(const char *name, void *value);

// Registering a name twice is a programming error and aborts.
void rvl_session_resource_register(const char *name, const char *description,
    void *md, rvl_session_resource_create_t *create,
    rvl_session_resource_render_t *render,
    rvl_session_resource_destroy_t *destroy);
// A text resource whose values must match the extended regular expression.
void rvl_session_resource_register_string(
    const char *name, const char *description, const char *regex);
// A text resource whose values must match the expression and pass `check`,
// which fills the error (errno EACCES for a value the server refuses
// outright, such as an asset URL outside the configured origins).
typedef bool rvl_session_resource_check_t(const char *value, rvl_error_t *error);
void rvl_session_resource_register_checked(const char *name,
    const char *description, const char *regex,
    rvl_session_resource_check_t *check);
bool rvl_session_resource_validate(
    const char *name, struct json_object *value, rvl_error_t *error);
// Replaces the session's value of the resource; on failure the old value
// stays. Unsetting an absent resource is no error.
bool rvl_session_resource_set(rvl_session_t *session, const char *name,
    struct json_object *value, rvl_error_t *error);
void rvl_session_resource_unset(rvl_session_t *session, const char *name);
// The rendered value, or NULL; valid for the caller's reclamation section.
const char *rvl_session_resource_get_string(
    const rvl_session_t *session, const char *name);

typedef struct rvl_session_resource_iterator {
	void *cursor;
} rvl_session_resource_iterator_t;
void rvl_session_resource_iterator_init(
    rvl_session_resource_iterator_t *it, const rvl_session_t *session);
bool rvl_session_resource_iterator_next(
    rvl_session_resource_iterator_t *it, const char **name, const char **value);
