#pragma once
// The structures of the 22 configuration types, generated from types.def:
// the header, then one member per column in declaration order (integer:
// int64_t; text: an owned NUL-terminated string or NULL; blob: mox_blob_t).
// The event routes read their objects through these, as in obj->username.

#include <stdint.h>

#include "mox/mox.h"

#define MOX_CONFIGURATION_FIELD_INTEGER int64_t
#define MOX_CONFIGURATION_FIELD_TEXT char *
#define MOX_CONFIGURATION_FIELD_BLOB mox_blob_t

#define MOX_TYPE(ID, NAME, CLAUSES)               \
	typedef struct mox_configuration_##NAME { \
		mox_object_header_t header;
#define MOX_COLUMN(TYPE, COLUMN, KIND, SQL, ...) \
	MOX_CONFIGURATION_FIELD_##KIND COLUMN;
#define MOX_TYPE_END(NAME) \
	}                  \
	mox_configuration_##NAME##_t;
#include "mox/configuration/types.def"
#undef MOX_TYPE
#undef MOX_COLUMN
#undef MOX_TYPE_END

// Type ids, universe 0 to watcher_new 21.
enum mox_configuration_type_id {
#define MOX_TYPE(ID, NAME, CLAUSES) MOX_CONFIGURATION_##NAME = ID,
#define MOX_COLUMN(TYPE, COLUMN, KIND, SQL, ...)
#define MOX_TYPE_END(NAME)
#include "mox/configuration/types.def"
#undef MOX_TYPE
#undef MOX_COLUMN
#undef MOX_TYPE_END
	MOX_CONFIGURATION_TYPE_COUNT
};

// Registers the "configuration" model with its 22 descriptors in type-id
// order; the entry of the model registration walk.
void mox_model_configuration_register(void);

// The tenant (universe id) an object lies in, read from every reference
// its type's columns declare: the namespace column, each "references" word
// and the owner column, each referenced object's own tenant in turn. -1
// when no reference leads to a universe (server-wide objects). False when
// two references lie in different tenants. Works on objects not yet in
// the graph (a pending create, a modified copy).
bool mox_configuration_tenant(
    const mox_object_header_t *object, int64_t *tenant);

// Types that act on the whole server: ssl, universe, smtp, limits and
// listener. Their stored rows stop the start when they do not load, and
// api/mox refuses them to a non-superuser before anything else; who may
// write or read a type is the grant of api/mox (mox_api/api_rights.cc),
// which gives these, and every other type without a tenant, to superusers
// alone.
bool mox_configuration_server_wide(int32_t type_id);

// Whether a stored row whose handler refused it at start-up is skipped
// (logged, counted, left in the database) rather than stopping the start:
// a row a tenant can write whose handler marked the refusal as the
// object's own (mox_refuse_object, or a record marked the request's).
// Every other refusal is the host's (its store, memory, descriptors, or
// a refusal nobody marked), and rows of server-wide types and superusers'
// accounts stop the start.
bool mox_configuration_load_skippable(
    const mox_object_header_t *object, const mox_error_t *error);

// Rows skipped so since the start.
uint64_t mox_configuration_skipped(void);
