// The adapter of ProGuard mapping uploads: checked for size against the
// project's ProGuard cache, then installed for conversion.
#include <errno.h>

#include "services/buffer.h"
#include "objstore/object.h"
#include "adapters/symbols/symbol_upload.h"
#include "objstore/object_writer.h"
#include "symstore/proguard.h"
#include "symstore/symdb_upload.h"

namespace {

void
proguard_symbol_handler(
    rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	rvl_symdb_t *db = symbol_upload_symdb(obj);
	rvl_proguard_cache_t *cache =
	    db != nullptr ? rvl_symbol_proguard_cache(db) : nullptr;
	rvl_buffer_t *b =
	    cache != nullptr ? rvl_object_find_buffer(obj, error) : nullptr;
	rvl_proguard_cache_config_t config = {};
	if (cache != nullptr)
		rvl_proguard_cache_config_get(&config, cache);
	// The server's failures: no store, no cache, an upload it cannot
	// read. The upload's: nothing in it, or more than the cache keeps.
	bool refused = true;
	if (db == nullptr)
		rvl_error_set(error, "invalid object context", EINVAL);
	else if (cache == nullptr)
		rvl_error_set(error, "invalid object proguard cache", EINVAL);
	else if (b == nullptr) {
		// error holds the lookup's failure
	} else if (b->size <= 0)
		rvl_error_client_set(error, "object size zero", EINVAL);
	else if ((uint64_t)b->size > config.single_entry_size_limit)
		rvl_error_client_set(error, "object size too big", EINVAL);
	else
		refused = false;
	if (refused) {
		// Refused uploads are not kept either.
		rvl_object_writer_abort(w);
		return;
	}
	rvl_symdb_install_proguard(db, obj, w, error);
	rvl_object_writer_set_discard(w, "proguard not needed", nullptr);
}

const rvl_object_adapter_t proguard_symbol_adapter = {
    .handler = proguard_symbol_handler,
    .format = RVL_OBJECT_FORMAT_PROGUARD,
};

} // namespace

RVL_OBJECT_ADAPTER(proguard_symbol_adapter);
