#pragma once
// The session record, shared by the session store (session.cc) and the
// per-session resources (session_resource.cc) only.

#include <pthread.h>
#include <stdint.h>
#include <sys/queue.h>
#include <time.h>

#include "core/ck_glue.h"
#include "core/refcount.h"
#include "tenancy/session.h"

struct rvl_session_resource;

struct rvl_session {
	char token[RVL_SESSION_TOKEN_LEN];
	int64_t uid;
	time_t create;
	unsigned int expires;
	uint32_t actions;
	char *metadata;
	// Newest first; changed under resources_mutex, read without it
	// (replaced nodes are retired through epoch reclamation).
	LIST_HEAD(, rvl_session_resource) resources;
	pthread_mutex_t resources_mutex;
	// Set under the mutex by the first destroy; later ones do nothing.
	bool dead;
	LIST_ENTRY(rvl_session) linkage;
	rvl_ck_entry_t smr_entry;
	// One reference is the token set's, let go a grace period after the
	// session ends; the others are requests' (rvl_session_ref). The
	// record goes with the last.
	rvl_refcount_t refs;
};

// Destroys every resource of a session that no reader can see any more.
void rvl_session_resources_free(struct rvl_session *session);
