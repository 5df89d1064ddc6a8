#pragma once
// The mox engine: typed configuration objects grouped into models, stored
// through a model's source (an SQLite database) and reported, change by
// change, to one event route per type.
//
// Every engine operation runs on the maintenance processing unit. Other units
// may keep pointers into live objects: a live object never moves, and text
// and blob buffers that a mutation or a delete replaces are freed only after
// an epoch grace period.

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "core/ck_glue.h"
#include "core/histogram.h"

struct json_object;
struct rvl_cbuf;
struct rvl_error;
struct sqlite3;

typedef struct mox_error {
	// A literal of the engine or of a type operation, or the SQLite
	// connection's own message text. Never owned.
	const char *message;
	// 0, except for "object dependencies are not met": parents found,
	// and a shortage's or the store's errno on some refusals of the host.
	int32_t error;
	// The refusal is the object's own, as the refusing code says: its
	// values, its references (a missing parent, another tenant's
	// object), its key taken by another object, a right refused, a limit.
	// api/mox answers it as the action's refusal, and at start-up a row
	// so refused may be skipped. Every other refusal, this left unset, is
	// the host's (its store, memory, descriptors, a state that should not
	// be): api/mox answers 507 or 503 and the start stops. A forgotten
	// mark costs a 5xx, never a change taken for the client's fault.
	bool object;
} mox_error_t;

// The host's refusal: sets a constant message and error number, clears
// the object's mark and returns false.
inline bool
mox_refuse(mox_error_t *error, const char *message, int32_t number = 0)
{
	error->message = message;
	error->error = number;
	error->object = false;
	return false;
}

// The object's own refusal (see mox_error::object).
inline bool
mox_refuse_object(mox_error_t *error, const char *message, int32_t number = 0)
{
	mox_refuse(error, message, number);
	error->object = true;
	return false;
}

// Refuses with the whole text of a runtime error record, a formatted one
// included (the text stays until this thread's next such refusal): the
// object's refusal when the record is marked the request's own
// (rvl_error_client), else the host's.
bool mox_refuse_error(
    mox_error_t *error, const struct rvl_error *e, int32_t number = 0);

typedef enum mox_op {
	MOX_OP_CTOR = 0,
	MOX_OP_CREATE = 1,
	MOX_OP_DELETE = 2,
	MOX_OP_REFRESH = 3,
	MOX_OP_MUTATE = 4,
	MOX_OP_STATE = 5,
	// A deletion not stored yet: the object is taken out of service in a
	// way MOX_OP_RESUME takes back; a refusal refuses the deletion.
	// Sent only to routes that asked for it (mox_route_withdraws).
	MOX_OP_WITHDRAW = 6,
	// The deletion was not stored: the object withdrawn serves again.
	// Cannot be refused.
	MOX_OP_RESUME = 7,
	MOX_OP_COUNT = 8,
} mox_op_t;

typedef enum mox_source_type {
	MOX_SOURCE_SQLITE = 0,
	MOX_SOURCE_COUNT = 1,
} mox_source_type_t;

typedef struct mox_source {
	mox_source_type_t type;
	struct sqlite3 *md;
} mox_source_t;

typedef struct mox_object_stat {
	time_t create;
	time_t modify;
} mox_object_stat_t;

// The first member of every configuration object.
typedef struct mox_object_header {
	const char *path; // "configuration/users"; never owned
	int32_t id;       // type id: index in the model's handler array
	mox_source_t *source;
	struct mox_object_header *previous; // mutable copies only
	// Free for the type's route; the engine stores the type descriptor
	// here when it retires the block.
	void *owner;
	int64_t ns; // tenant id, -1 when none ("namespace" in C++ is taken)
	mox_object_stat_t st;
	rvl_ck_entry_t smr_entry;
} mox_object_header_t;

// An object with nothing but the header.
typedef struct _mox_object {
	mox_object_header_t header;
} _mox_object_t;

typedef struct mox_reference {
	mox_object_header_t *header;
} mox_reference_t;

// A blob column: owned bytes and their count.
typedef struct mox_blob {
	uint8_t *data;
	uint64_t length;
} mox_blob_t;

struct mox_model;

typedef bool mox_router_cb_t(struct mox_model *model, mox_op_t op,
    mox_object_header_t *object, void *closure, mox_error_t *error);

// The type descriptor: fifteen operations, size, flags, parent count and
// the references that are no parent link.
typedef struct mox_object {
	const char *name;
	bool (*ensure)(struct mox_model *, mox_source_t *, mox_error_t *);
	bool (*refresh)(struct mox_model *, mox_source_t *, mox_router_cb_t *,
	    void *closure, mox_error_t *);
	bool (*schema)(struct rvl_cbuf **);
	bool (*insert)(
	    struct mox_model *, mox_source_t *, void *object, mox_error_t *);
	bool (*delete_)(
	    struct mox_model *, mox_source_t *, void *object, mox_error_t *);
	void (*inherit)(void *a, void *b);
	void (*deinit)(void *object);
	void (*init)(void *object);
	bool (*depends)(const void *a, const void *b);
	bool (*key)(const void *a);
	bool (*match)(const void *a, const void *b, unsigned int mq);
	bool (*owner)(const void *a, int64_t *owner);
	bool (*namespace_)(const void *a, int64_t *ns);
	bool (*from_json)(void *object, struct json_object *json,
	    unsigned int flags, mox_error_t *);
	bool (*to_json)(
	    struct rvl_cbuf **, const void *object, mox_router_cb_t *state);
	uint64_t size;
	uint32_t flags;
	uint32_t n_parent;
	// a names b without being its child (no parent count, no namespace):
	// b is not deleted while a stands, and a cascade takes a along. NULL
	// when the type names nothing so.
	bool (*refers)(const void *a, const void *b);
} mox_object_t;

typedef struct mox_object_handler {
	mox_router_cb_t *cb; // NULL until a route is attached
	uint64_t bytes;
	// Its route takes MOX_OP_WITHDRAW and MOX_OP_RESUME.
	bool withdraws;
	struct {
		rvl_histogram_t *create;
		rvl_histogram_t *delete_;
		rvl_histogram_t *mutate;
	} histogram;
	mox_object_t object;
} mox_object_handler_t;

typedef struct mox_model {
	mox_object_handler_t *objects; // index = type id
	size_t n_objects;
	struct {
		mox_source_t *store; // set by mox_model_apply
		mox_source_type_t type;
	} source;
	char name[];
} mox_model_t;

// Decoder modes of from_json.
#define MOX_JSON_MUTATION 0u
#define MOX_JSON_FULL 1u
#define MOX_JSON_KEY 2u

// Bit 0 of match's mq: compare identity (primary id) only.
#define MOX_MATCH_IDENTITY 1u

// Registry and routes; every failure ends the process.
mox_model_t *mox_model_create(const char *name, mox_source_type_t type,
    const mox_object_t *descriptors, size_t count);
mox_model_t *mox_model_get(const char *name);
void mox_route(const char *path, mox_router_cb_t *cb, uint64_t bytes);
// The route of `path`, attached already, is told MOX_OP_WITHDRAW before a
// deletion is stored and MOX_OP_RESUME when it was not. A route that may
// refuse a deletion (its object's rules, a record that must stay) asks for
// it and refuses there: at MOX_OP_DELETE the deletion is stored already.
void mox_route_withdraws(const char *path);
mox_object_handler_t *mox_object_find(const char *path, mox_model_t **model);

// The object table.
void *mox_malloc(size_t n);
void mox_free(void *block);
void mox_object_stat(mox_object_stat_t *stat, const mox_object_header_t *h);
const char *mox_reference_path(const mox_reference_t *reference);
int64_t _mox_object_namespace(const mox_object_header_t *h);
bool _mox_object_owner(const mox_object_header_t *h, int64_t *owner);
bool mox_validate_not_path(const char *name);

// Dependency queries over the object table.
bool mox_object_dependencies(const mox_object_header_t *b);
unsigned int mox_object_dependencies_count(const mox_object_header_t *b);
struct rvl_array;
void mox_object_gather(const mox_object_header_t *h, struct rvl_array *array);

// Object operations.
bool _mox_object_create(
    mox_object_header_t *buffer, mox_reference_t *out, mox_error_t *error);
// Create from a buffer made with the type's init (or mox_object_from_json),
// which is released in every case: the block, and the fields unless the new
// object took them over.
bool mox_object_create_release(
    mox_object_header_t *buffer, mox_reference_t *out, mox_error_t *error);
bool mox_object_get(
    mox_reference_t *out, const mox_object_header_t *key, mox_error_t *error);
mox_object_header_t *_mox_object_inherit(const mox_object_header_t *live);
bool _mox_object_mutate(
    mox_object_header_t *copy, void *closure, mox_error_t *error);
void mox_object_destroy(mox_object_header_t *object);
bool _mox_object_delete(
    mox_object_header_t *live, void *closure, mox_error_t *error);

// A deletion is stored before its route tears anything down: the route is
// told MOX_OP_WITHDRAW (when it asked for it) once the row is deleted in the
// transaction, MOX_OP_DELETE once the deletion is stored, and MOX_OP_RESUME
// instead when it could not be. MOX_OP_DELETE is never refused:
// a route's failure to tear its record down is logged.
// The closure of these events when the deletion is one of a cascade
// (mox_object_delete_cascade); otherwise NULL. `root` is the object whose
// deletion takes its dependents with it: a route keeps what goes with the
// root's store (its files in it) rather than destroy it.
typedef struct mox_cascade {
	const mox_object_header_t *root;
} mox_cascade_t;

// Told of each dependent once a cascade's outcome is known: deleted, or not
// (`why`: its own refusal, or that the cascade was undone).
typedef void mox_object_cascade_cb_t(void *closure,
    const mox_object_header_t *object, bool deleted, const char *why);
// Deletes the object and every object that depends on it, dependents first,
// all or none: in one transaction of the database, and when one of the
// deletions fails (the root's included: a store that cannot be set aside)
// every object deleted so far is restored, row and runtime record.
bool mox_object_delete_cascade(mox_reference_t *reference,
    mox_object_cascade_cb_t *each, void *closure, mox_error_t *error);

typedef bool mox_object_map_cb_t(
    void *closure, mox_reference_t *reference, mox_error_t *error);
bool mox_object_map(mox_reference_t *reference, mox_object_map_cb_t *cb,
    void *closure, mox_error_t *error);

mox_object_header_t *mox_object_from_json(const char *path,
    struct json_object *json, unsigned int flags, mox_error_t *error);
bool mox_object_set_json(mox_object_header_t *object, struct json_object *json,
    unsigned int flags, mox_error_t *error);
bool mox_object_to_json(
    struct rvl_cbuf **buffer, const mox_reference_t *reference);
int64_t _mox_pending_namespace(const mox_object_header_t *object);

typedef struct mox_object_iterator {
	const char *filter; // a type path, or NULL for every object
	size_t offset;
} mox_object_iterator_t;
void mox_object_iterator_init(mox_object_iterator_t *it, const char *filter);
bool mox_object_iterate(mox_object_iterator_t *it, mox_reference_t *out);

// Sources.
mox_source_t *mox_source_sqlite_open(const char *path, mox_error_t *error);
bool mox_source_close(mox_source_t *source, mox_error_t *error);

// Start-up, load and the schema document.
// The registration walk: models first, then routes; each list ends with a
// NULL entry. The daemon's start-up owns the lists (mox_models_section and
// mox_objects_section), since route registrars live in every area.
typedef void mox_registrar_t(void);
void mox_subsystem_init(
    mox_registrar_t *const *models, mox_registrar_t *const *routes);
bool mox_model_apply(
    const char *name, mox_source_t *source, mox_error_t *error);
bool mox_schema_print(struct rvl_cbuf **buffer, const char *name);

extern mox_registrar_t *const mox_models_section[];
extern mox_registrar_t *const mox_objects_section[];
