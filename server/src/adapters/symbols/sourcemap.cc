// The adapter of source-map uploads, installed for conversion.
#include <errno.h>

#include "objstore/object.h"
#include "adapters/symbols/symbol_upload.h"
#include "objstore/object_writer.h"
#include "symstore/symdb_upload.h"

namespace {

// The upload's bytes are not examined here: with a database found, the object goes straight to the
// install, whose failure can reach the caller only through error, as the handler returns nothing.
void
sourcemap_symbol_handler(
    rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	rvl_symdb_t *db = symbol_upload_symdb(obj);
	if (db == nullptr) {
		rvl_error_set(error, "invalid object context", EINVAL);
		// The writer is aborted so that the refused upload is not kept.
		rvl_object_writer_abort(w);
		return;
	}
	rvl_symdb_install_sourcemap(db, obj, w, error);
}

const rvl_object_adapter_t sourcemap_symbol_adapter = {
    .handler = sourcemap_symbol_handler,
    .format = RVL_OBJECT_FORMAT_SOURCEMAP,
};

} // namespace

RVL_OBJECT_ADAPTER(sourcemap_symbol_adapter);
