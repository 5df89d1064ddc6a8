// The engine's registry (models and their routes), the object table, the
// dependency queries and the deferred destruction of retired blocks.

#include "mox/engine.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/array.h"
#include "core/smr.h"
#include "base/log.h"
#include "base/error.h"

namespace {

// Models are registered at start-up only; lookups take no lock.
constexpr size_t kModelsMax = 32;
// Append-only: a slot is filled once and never cleared, so a model found by a lookup stays valid.
mox_model_t *models[kModelsMax];
size_t n_models;
// Serializes writers only; mox_model_get never takes it, which is why model_insert can call that
// function while holding it.
pthread_mutex_t models_mutex = PTHREAD_MUTEX_INITIALIZER;

// Includes the terminator, so the longest model name a path can carry is 511 bytes.
constexpr size_t kModelNameMax = 512;

[[noreturn]] void
fatal(void)
{
	rvl_exit_failure();
}

// Returns false when the table is full or the name is taken. Both checks and the append happen
// under one lock, so two callers cannot register the same name.
bool
model_insert(mox_model_t *model)
{
	bool ok = false;

	pthread_mutex_lock(&models_mutex);
	if (n_models < kModelsMax && mox_model_get(model->name) == NULL) {
		// The slot is published before the count. With two models present, models[2] is written
		// first and n_models becomes 3 afterwards, so a reader that sees 3 also sees the third
		// pointer.
		__atomic_store_n(&models[n_models], model, __ATOMIC_RELEASE);
		__atomic_store_n(&n_models, n_models + 1, __ATOMIC_RELEASE);
		ok = true;
	}
	pthread_mutex_unlock(&models_mutex);
	return ok;
}

// Runs as the reclamation callback set by mox_retire and recovers the header by subtracting the
// offset of smr_entry within it.
void
object_destroy(rvl_ck_entry_t *entry)
{
	auto *h = reinterpret_cast<mox_object_header_t *>(
	    reinterpret_cast<char *>(entry) -
	    offsetof(mox_object_header_t, smr_entry));
	auto *type = static_cast<const mox_object_t *>(h->owner);

	rvl_log(
	    RVL_LOG_DEBUG, "Destroy: %p (%s)\n", (const void *)type, h->path);
	type->deinit(h);
	// Plain free leaves mox_otable alone, so the block must have left the table before this runs;
	// a remaining entry would dangle.
	free(h);
}

} // namespace

bool
mox_refuse_error(mox_error_t *error, const struct rvl_error *e, int32_t number)
{
	// Static per thread, so the text outlives this call; the next call on the same thread
	// overwrites it.
	thread_local char text[RVL_ERROR_MSG_SIZE];
	const char *m = rvl_error_message(e);
	snprintf(text, sizeof text, "%s",
	    m != nullptr && *m != '\0' ? m : "unknown error");
	// An error the client caused is marked as the object's own refusal, which lets a load skip the
	// row; any other counts as the host's.
	if (e != nullptr && rvl_error_is_client(e))
		return mox_refuse_object(error, text, number);
	return mox_refuse(error, text, number);
}

// Holds plain pointers and owns nothing: removing an entry does not free its block.
struct rvl_array mox_otable;

void
mox_engine_init(void)
{
	if (!rvl_array_init(&mox_otable, 128)) {
		rvl_log(RVL_LOG_EMERG, "Failed to initialize object table.\n");
		fatal();
	}
}

// Builds the model completely before registering it, so a lookup never meets half-filled handlers.
// Every failure ends the process, and callers need not check for NULL.
mox_model_t *
mox_model_create(const char *name, mox_source_type_t type,
    const mox_object_t *descriptors, size_t count)
{
	rvl_log(RVL_LOG_INFO, "Creating model [%s].\n", name);
	size_t len = strlen(name);
	// The name is stored in the same block, behind the struct: a 3-byte name adds 4 bytes with its
	// terminator.
	auto *model = static_cast<mox_model_t *>(
	    calloc(1, sizeof(mox_model_t) + len + 1));
	if (model == NULL) {
		rvl_log(RVL_LOG_EMERG, "Failed to create model [%s]\n", name);
		fatal();
	}
	memcpy(model->name, name, len + 1);
	model->objects = static_cast<mox_object_handler_t *>(
	    calloc(count, sizeof(mox_object_handler_t)));
	// calloc may return NULL for zero elements, so an empty model is not taken for a failed
	// allocation.
	if (model->objects == NULL && count > 0) {
		rvl_log(RVL_LOG_EMERG, "Failed to allocate model [%s]\n", name);
		fatal();
	}
	model->source.type = type;
	model->source.store = NULL;
	model->n_objects = count;
	for (size_t i = 0; i < count; i++) {
		mox_object_handler_t *h = &model->objects[i];

		rvl_log(RVL_LOG_INFO, "Register: [%s/%s]\n", name,
		    descriptors[i].name);
		// A struct copy: the caller's array may go away, but pointers inside the descriptor still
		// refer to the caller's data.
		h->object = descriptors[i];
		h->cb = NULL;
		h->bytes = 0;
		rvl_histogram_register(&h->histogram.create, NULL, NULL,
		    "/mox/%s/create", descriptors[i].name);
		rvl_histogram_register(&h->histogram.delete_, NULL, NULL,
		    "/mox/%s/delete", descriptors[i].name);
		rvl_histogram_register(&h->histogram.mutate, NULL, NULL,
		    "/mox/%s/mutate", descriptors[i].name);
	}
	if (!model_insert(model)) {
		rvl_log(RVL_LOG_EMERG, "Failed to insert model [%s]\n", name);
		fatal();
	}
	return model;
}

mox_model_t *
mox_model_get(const char *name)
{
	// Pairs with the release store in model_insert: every slot below n is already filled.
	size_t n = __atomic_load_n(&n_models, __ATOMIC_ACQUIRE);

	for (size_t i = 0; i < n; i++) {
		mox_model_t *m = __atomic_load_n(&models[i], __ATOMIC_ACQUIRE);
		if (strcmp(m->name, name) == 0)
			return m;
	}
	return NULL;
}

// Attaches the one callback of a type. The model must have been created first, and a malformed
// path, an unknown type or a second route ends the process.
void
mox_route(const char *path, mox_router_cb_t *cb, uint64_t bytes)
{
	const char *slash = strchr(path, '/');
	if (slash == NULL) {
		rvl_log(RVL_LOG_EMERG,
		    "Path must be of form <namespace>/<object>.\n");
		fatal();
	}
	char name[kModelNameMax];
	// Splits at the first slash: "a/b" gives model "a" and type "b", and any further slash belongs
	// to the type.
	size_t len = (size_t)(slash - path);
	if (len >= sizeof name)
		len = sizeof name - 1;
	memcpy(name, path, len);
	name[len] = '\0';
	mox_model_t *model = mox_model_get(name);
	if (model == NULL) {
		rvl_log(RVL_LOG_EMERG, "No such model found.\n");
		fatal();
	}
	const char *type = slash + 1;
	if (*type == '\0') {
		rvl_log(RVL_LOG_EMERG, "Path missing object.\n");
		fatal();
	}
	rvl_log(RVL_LOG_INFO, "Searching for [%s/%s].\n", name, type);
	for (size_t i = 0; i < model->n_objects; i++) {
		mox_object_handler_t *h = &model->objects[i];
		if (strcmp(h->object.name, type) != 0)
			continue;
		if (h->cb != NULL) {
			rvl_log(RVL_LOG_EMERG,
			    "Path [%s] already has a route.\n", path);
			fatal();
		}
		h->cb = cb;
		h->bytes = bytes;
		return;
	}
	rvl_log(RVL_LOG_EMERG, "No such path [%s] found.\n", path);
	fatal();
}

// Must follow mox_route for the same path, since a type without a callback ends the process here.
void
mox_route_withdraws(const char *path)
{
	mox_object_handler_t *h = mox_object_find(path, NULL);
	if (h == NULL || h->cb == NULL) {
		rvl_log(RVL_LOG_EMERG, "No route for [%s].\n", path);
		fatal();
	}
	h->withdraws = true;
}

// Looks up a handler by "model/type" and returns NULL for a malformed or unknown path, where
// mox_route would end the process. The handler sits in the model's own array, so the pointer stays
// valid.
mox_object_handler_t *
mox_object_find(const char *path, mox_model_t **out)
{
	if (path == NULL)
		return NULL;
	const char *slash = strchr(path, '/');
	if (slash == NULL || (size_t)(slash - path) >= kModelNameMax ||
	    slash[1] == '\0')
		return NULL;
	char name[kModelNameMax];
	size_t len = (size_t)(slash - path);
	memcpy(name, path, len);
	name[len] = '\0';
	mox_model_t *model = mox_model_get(name);
	if (model == NULL)
		return NULL;
	// Set as soon as the model is known, so it is filled even when the type is not found; on the
	// earlier returns it is untouched.
	if (out != NULL)
		*out = model;
	for (size_t i = 0; i < model->n_objects; i++) {
		if (strcmp(model->objects[i].object.name, slash + 1) == 0)
			return &model->objects[i];
	}
	return NULL;
}

// The returned memory is uninitialized but already listed in mox_otable. The caller has to set up
// the header before anything walks the table, because the walks read each entry's path.
void *
mox_malloc(size_t n)
{
	void *block = malloc(n);

	if (block == NULL)
		return NULL;
	if (!rvl_array_append(&mox_otable, block)) {
		free(block);
		return NULL;
	}
	return block;
}

// Linear search; a block that is not listed is ignored.
void
mox_otable_remove(void *block)
{
	for (uint32_t i = 0; i < mox_otable.length; i++) {
		if (mox_otable.value[i] == block) {
			rvl_array_remove_at(&mox_otable, i);
			// Leaves at once, because the removal has moved another entry into slot i.
			return;
		}
	}
}

// Unlists the block before freeing it, so the table never holds a freed pointer. It frees
// immediately and runs no deinit; a block other units may still read goes through mox_retire.
void
mox_free(void *block)
{
	mox_otable_remove(block);
	free(block);
}

void
mox_object_stat(mox_object_stat_t *stat, const mox_object_header_t *h)
{
	stat->create = h->st.create;
	stat->modify = h->st.modify;
}

const char *
mox_reference_path(const mox_reference_t *reference)
{
	return reference->header->path;
}

int64_t
_mox_object_namespace(const mox_object_header_t *h)
{
	return h->ns;
}

// Returns false, with owner untouched, when the object's path names no registered type; otherwise
// the type's own callback decides.
bool
_mox_object_owner(const mox_object_header_t *h, int64_t *owner)
{
	mox_object_handler_t *handler = mox_object_find(h->path, NULL);

	if (handler == NULL)
		return false;
	return handler->object.owner(h, owner);
}

// Accepts 2 to 512 bytes of printable ASCII, space included. "a.b" passes, while ".a", "a..b",
// "a/b" and the three reserved names do not.
bool
mox_validate_not_path(const char *name)
{
	size_t len = strlen(name);

	if (len < 2 || len > 512)
		return false;
	if (strcmp(name, "_objects") == 0 || strcmp(name, "_metadata") == 0 ||
	    strcmp(name, "_limits") == 0)
		return false;
	if (name[0] == '.')
		return false;
	if (strstr(name, "..") != NULL || strchr(name, '/') != NULL)
		return false;
	for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
		// Bytes from 0x80 up fail as well, so any non-ASCII UTF-8 text is refused.
		if (*p < 0x20 || *p > 0x7e)
			return false;
	}
	return true;
}

mox_object_header_t *
mox_otable_at(size_t i)
{
	return static_cast<mox_object_header_t *>(mox_otable.value[i]);
}

size_t
mox_otable_length(void)
{
	return mox_otable.length;
}

namespace {

// a is b's child, or names it otherwise: b cannot go while a stands.
bool
depends_or_refers(const mox_object_handler_t *h, const mox_object_header_t *a,
    const mox_object_header_t *b)
{
	// Every type must supply depends, while refers is optional and is asked only when depends says
	// no.
	return h->object.depends(a, b) ||
	    (h->object.refers != NULL && h->object.refers(a, b));
}

// Asks the type of a, not that of b, since the dependent side knows its references. An object with
// an unregistered path counts as independent.
bool
depends_logged(const mox_object_header_t *a, const mox_object_header_t *b)
{
	mox_object_handler_t *h = mox_object_find(a->path, NULL);

	if (h == NULL)
		return false;
	rvl_log(RVL_LOG_DEBUG, "Does %p/%s depend on %p/%s?\n", (const void *)a,
	    a->path, (const void *)b, b->path);
	return depends_or_refers(h, a, b);
}

} // namespace

// Stops at the first direct dependent, so it is the cheaper choice when the number does not
// matter.
bool
mox_object_dependencies(const mox_object_header_t *b)
{
	for (size_t i = 0; i < mox_otable_length(); i++) {
		if (depends_logged(mox_otable_at(i), b))
			return true;
	}
	return false;
}

// Counts direct dependents, each once even if it is both a child and a reference.
unsigned int
mox_object_dependencies_count(const mox_object_header_t *b)
{
	unsigned int n = 0;

	for (size_t i = 0; i < mox_otable_length(); i++) {
		if (depends_logged(mox_otable_at(i), b))
			n++;
	}
	return n;
}

// Collects dependents of h at every depth, depth first. If b depends on h and c on b, the array
// receives b and then c.
void
mox_object_gather(const mox_object_header_t *h, struct rvl_array *array)
{
	for (size_t i = 0; i < mox_otable_length(); i++) {
		mox_object_header_t *a = mox_otable_at(i);
		// Keeps an object that refers to itself from being listed as its own dependent.
		if (a == h)
			continue;
		mox_object_handler_t *ha = mox_object_find(a->path, NULL);
		if (ha == NULL || !depends_or_refers(ha, a, h))
			continue;
		// Already gathered: its own dependents are there too.
		if (!rvl_array_append_unique(array, a))
			continue;
		// Recurses only for a newly added object, so a shared dependent is expanded once and a
		// cycle of references ends.
		mox_object_gather(a, array);
	}
}

void
mox_retire(mox_object_handler_t *handler, mox_object_header_t *block)
{
	// Must be set before the hand-over: object_destroy takes the deinit from it, and the block may
	// not be touched after rvl_smr_call. It points into the model's handler array, which has to
	// outlive the block.
	block->owner = &handler->object;
	rvl_smr_call(&block->smr_entry, object_destroy);
}
