// The adapter of PDB archives: a zip, tar or gzip archive of PDBs and
// symbol files, extracted into the symbol store. A bare PDB or anything
// else is refused.
#include <errno.h>

#include "base/log.h"
#include "objstore/object.h"
#include "adapters/symbols/symbol_upload.h"
#include "objstore/object_writer.h"
#include "symstore/symdb_upload.h"

namespace {

void
minidump_pdb_handler(
    rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	rvl_log(RVL_LOG_DEBUG, "checking pdb type\n");
	symbol_upload_kind_t kind;
	if (!symbol_upload_kind(obj, &kind, error))
		return;
	switch (kind) {
	case SYMBOL_UPLOAD_PDB:
		rvl_error_client_set(
		    error, "pdb files must be in zip/tar/gzip", EINVAL);
		break;
	case SYMBOL_UPLOAD_TAR:
	case SYMBOL_UPLOAD_GZIP:
	case SYMBOL_UPLOAD_ZIP: {
		rvl_log(RVL_LOG_DEBUG, "caught PDB archive file\n");
		rvl_symdb_t *db = symbol_upload_symdb(obj);
		if (db == nullptr)
			rvl_error_set(error, "invalid object context", EINVAL);
		else
			rvl_symdb_extract(db, obj, w, error);
		break;
	}
	default:
		rvl_error_client_set(error, "unsupported file type", EINVAL);
		break;
	}
}

const rvl_object_adapter_t minidump_pdb_adapter = {
    .handler = minidump_pdb_handler,
    .format = RVL_OBJECT_FORMAT_MINIDUMP_PDB,
};

} // namespace

RVL_OBJECT_ADAPTER(minidump_pdb_adapter);
